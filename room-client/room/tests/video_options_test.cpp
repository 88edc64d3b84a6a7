// How published video is sent: encodings from the source's size and the options, the
// layers announced to the server, the codec order, and dynacast's layer switching.

#include "oru/room/room/room.hpp"
#include "oru/room/room/video_options.hpp"

#include "oru/base/log_limit.hpp"

#include "../../../webrtc-binding/tests/support/busy_library.hpp"
#include "fake_track.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>

namespace oru::room::room {
namespace {

namespace wb = webrtc_binding;

// The part of an encoding that the table below compares.
struct Layer {
    std::string rid;
    std::uint64_t bitrate;
    double fps;
    double scale;
};

// An unset optional reads as 0. No expected row holds a 0, so a field the code forgot to set fails
// its comparison.
std::vector<Layer> layers_of(const std::vector<wb::RtpEncodingParameters>& encodings) {
    std::vector<Layer> out;
    for (const auto& e : encodings)
        out.push_back(
            {e.rid, e.max_bitrate.value_or(0), e.max_framerate.value_or(0), e.scale_resolution_down_by.value_or(0)});
    return out;
}

// One row of the table: a source, the options it is published with, and the encodings wanted,
// largest picture first. `screen` tells a screen share from a camera, which get different bitrates
// and frame rates at the same size.
struct EncodingCase {
    const char* name;
    std::uint32_t width, height;
    bool screen;
    VideoPublishOptions options;
    std::vector<Layer> expected;
};

VideoPublishOptions with_codec(VideoCodec codec) {
    VideoPublishOptions o;
    o.video_codec = codec;
    return o;
}
// Sets the encoding as a caller would, which takes the place of the preset for the top layer and
// is not scaled by codec.
VideoPublishOptions with_encoding(VideoCodec codec, VideoEncoding encoding) {
    auto o = with_codec(codec);
    o.video_encoding = encoding;
    return o;
}
VideoPublishOptions without_simulcast() {
    VideoPublishOptions o;
    o.simulcast = false;
    return o;
}

// Names are given from the smallest layer up: one layer is q, two are h and q, three are f, h and
// q. The scale is the source's size over the layer's, so 1280x720 sent at 640x360 has scale 2, and
// 640x480 sent 360 high has 480/360. For the 320x240 source, AV1 takes 0.7 of the table's 225000,
// which is 157500, and VP9 takes 0.85, which is 191250. In the slow screen's row the lower layer
// has half the width and height, and a quarter of the 1000000 bits.
TEST(VideoEncodings, FollowThePresetTablesAndTheLayerRules) {
    const std::vector<EncodingCase> cases{
        {"720p camera",
         1280,
         720,
         false,
         {},
         {{"f", 3000000, 30, 1.0}, {"h", 450000, 20, 2.0}, {"q", 160000, 15, 4.0}}},
        {"VGA camera", 640, 480, false, {}, {{"h", 450000, 25, 1.0}, {"q", 225000, 20, 480.0 / 360.0}}},
        {"small source", 320, 240, false, {}, {{"q", 225000, 20, 1.0}}},
        {"portrait twin",
         720,
         1280,
         false,
         {},
         {{"f", 3000000, 30, 1.0}, {"h", 450000, 20, 2.0}, {"q", 160000, 15, 4.0}}},
        {"1080p screen", 1920, 1080, true, {}, {{"h", 3000000, 30, 1.0}, {"q", 150000, 3, 2.0}}},
        {"av1 scales the table", 320, 240, false, with_codec(VideoCodec::Av1), {{"q", 157500, 20, 1.0}}},
        {"vp9 scales the table", 320, 240, false, with_codec(VideoCodec::Vp9), {{"q", 191250, 20, 1.0}}},
        {"an explicit encoding is not scaled",
         320,
         240,
         false,
         with_encoding(VideoCodec::Av1, {400000, 12}),
         {{"q", 400000, 12, 1.0}}},
        {"no simulcast", 1280, 720, false, without_simulcast(), {{"q", 3000000, 30, 1.0}}},
        // A screen shared below 3 frames a second: the lower layer's divisor would be 0.
        {"slow screen",
         1920,
         1080,
         true,
         with_encoding(VideoCodec::Vp8, {1000000, 2}),
         {{"h", 1000000, 2, 1.0}, {"q", 250000, 3, 2.0}}},
        {"zero-sized source", 0, 0, false, {}, {{"q", 80000, 15, 1.0}}},
        // The default layers that are not smaller than the source are left out.
        {"360p camera", 640, 360, false, {}, {{"h", 800000, 25, 1.0}, {"q", 160000, 15, 2.0}}},
        {"540p camera", 960, 540, false, {}, {{"f", 1700000, 30, 1.0}, {"h", 450000, 20, 1.5}, {"q", 160000, 15, 3.0}}},
        {"360p screen", 640, 360, true, {}, {{"q", 400000, 5, 1.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = layers_of(video_encodings_for(c.width, c.height, c.options, c.screen));
        // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
        // `i`.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].rid, c.expected[i].rid) << i;
            EXPECT_EQ(got[i].bitrate, c.expected[i].bitrate) << i;
            EXPECT_DOUBLE_EQ(got[i].fps, c.expected[i].fps) << i;
            // Compares within a few rounding steps, because a scale such as 480/360 has no exact
            // binary form.
            EXPECT_DOUBLE_EQ(got[i].scale, c.expected[i].scale) << i;
        }
    }
}

// With a scalable mode the codec carries the layers inside one stream, so there is a single
// encoding, but the server still has to hear of each spatial layer. Their number comes from the
// digits after L in the mode.
TEST(VideoEncodings, AScalableModeGivesOneEncodingAnnouncedAsItsSpatialLayers) {
    VideoPublishOptions options;
    options.scalability_mode = "L3T3_KEY";
    const auto encodings = video_encodings_for(1280, 720, options, false);
    ASSERT_EQ(encodings.size(), 1u);
    EXPECT_EQ(encodings[0].scalability_mode, std::optional<std::string>("L3T3_KEY"));
    const auto layers = video_layers_for(1280, 720, encodings);
    ASSERT_EQ(layers.size(), 3u);
    // Smallest first, the reverse of the order simulcast layers come in. Each step up doubles both
    // sides, ending at the source's own 1280x720.
    const std::uint32_t widths[] = {320, 640, 1280}, heights[] = {180, 360, 720};
    const std::int32_t qualities[] = {0, 1, 2};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(layers[i].width, widths[i]);
        EXPECT_EQ(layers[i].height, heights[i]);
        // The one encoding's 3000000 is split evenly over the three layers.
        EXPECT_EQ(layers[i].bitrate, 1000000u);
        EXPECT_EQ(layers[i].quality, qualities[i]);
    }
    // Layered even with simulcast off: the server is told of the codec's layers.
    options.simulcast = false;
    // The encodings and layers made before the switch are passed again, so the flag is the only
    // thing that differs.
    EXPECT_TRUE(simulcast_codec_for(options, "cid", encodings, layers));
}

// No two layers of one picture are announced at the same size.
TEST(VideoEncodings, EachSimulcastLayerIsAnnouncedSmallerThanTheOneAboveIt) {
    // Mixes sizes that equal a default layer (640x360), sizes just above one (720x405), another
    // aspect ratio and a portrait picture, as these are where a lower layer could come out as
    // large as the source.
    const std::pair<std::uint32_t, std::uint32_t> sources[] = {{640, 360}, {720, 405},  {854, 480}, {640, 480},
                                                               {960, 540}, {1280, 720}, {400, 640}};
    for (const auto& [width, height] : sources) {
        SCOPED_TRACE(::testing::Message() << width << "x" << height);
        for (const bool screen : {false, true}) {
            const auto encodings = video_encodings_for(width, height, VideoPublishOptions{}, screen);
            const auto layers = video_layers_for(width, height, encodings);
            ASSERT_FALSE(layers.empty());
            // The top layer is announced at the source's exact size, whatever the presets say.
            EXPECT_EQ(layers.front().width, width);
            EXPECT_EQ(layers.front().height, height);
            for (std::size_t i = 1; i < layers.size(); ++i) {
                // Strictly less: an equal width would mean the same picture sent twice. The
                // quality must fall along with it, so that no two layers share one.
                EXPECT_LT(layers[i].width, layers[i - 1].width) << i;
                EXPECT_LT(layers[i].quality, layers[i - 1].quality) << i;
            }
        }
    }
    // The caller's own lower layers follow the same rule.
    VideoPublishOptions own;
    // The second preset is as large as the 640x360 source and is dropped, which leaves the source
    // itself and the 320x180 layer.
    own.simulcast_presets = std::vector<VideoPreset>{{320, 180, {100000, 15}}, {640, 360, {300000, 20}}};
    const auto layers = video_layers_for(640, 360, video_encodings_for(640, 360, own, false));
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[1].width, 320u);
}

// Simulcast layers come largest first and their quality counts down from 2 to 0. Sizes are the
// source divided by each encoding's scale: 1280 / 4 = 320 for the last one.
TEST(VideoEncodings, SimulcastLayersAreAnnouncedAtTheirSizesWithTheCodecEntry) {
    VideoPublishOptions options;
    const auto encodings = video_encodings_for(1280, 720, options, false);
    const auto layers = video_layers_for(1280, 720, encodings);
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0].quality, 2);
    EXPECT_EQ(layers[0].width, 1280u);
    EXPECT_EQ(layers[1].quality, 1);
    EXPECT_EQ(layers[1].width, 640u);
    EXPECT_EQ(layers[1].height, 360u);
    EXPECT_EQ(layers[2].quality, 0);
    EXPECT_EQ(layers[2].width, 320u);
    EXPECT_EQ(layers[2].bitrate, 160000u);
    // The entry names the codec in lower case, and carries the given cid and the announced layers
    // unchanged.
    auto codec = simulcast_codec_for(options, "cid-1", encodings, layers);
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->codec, "vp8");
    EXPECT_EQ(codec->cid, "cid-1");
    EXPECT_EQ(codec->layers, layers);
    // One plain layer: no entry.
    options.simulcast = false;
    const auto single = video_encodings_for(1280, 720, options, false);
    EXPECT_FALSE(simulcast_codec_for(options, "cid-1", single, video_layers_for(1280, 720, single)));
    // No encodings at all: one High layer at the source's size.
    const auto none = video_layers_for(800, 600, {});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].quality, 2);
    EXPECT_EQ(none[0].width, 800u);
    // A layer's bitrate comes from its encoding, so without encodings there is none to announce.
    EXPECT_EQ(none[0].bitrate, 0u);
}

// Only a leading L counts, so S2T1 has one layer. A zero, a missing number and one too large for
// 32 bits also give 1, so the result can be used as a divisor.
TEST(VideoEncodings, SpatialLayerCountReadsTheDigitsAfterL) {
    const std::pair<const char*, std::uint32_t> cases[] = {{"L3T3", 3}, {"L1T3", 1},   {"S2T1", 1},           {"L", 1},
                                                           {"L0T1", 1}, {"L12T2", 12}, {"L99999999999T1", 1}, {"", 1}};
    for (const auto& [mode, count] : cases) EXPECT_EQ(spatial_layer_count(mode), count) << mode;
}

// The H264 entry with 42e01f moves ahead of the one with 42001f although it is listed last, while
// entries of other codecs are left out.
TEST(VideoSender, CodecOrderPutsBaselineH264FirstAndDropsOtherCodecs) {
    const std::vector<wb::RtpCodecCapability> caps{
        {"video/H264", 90000, std::nullopt, "profile-level-id=42001f"},
        {"video/VP8", 90000, std::nullopt, std::nullopt},
        {"video/H264", 90000, std::nullopt, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
    };
    const auto h264 = preferred_codecs(VideoCodec::H264, caps);
    ASSERT_EQ(h264.size(), 2u);
    EXPECT_EQ(h264[0], caps[2]);
    EXPECT_EQ(h264[1], caps[0]);
    const auto vp8 = preferred_codecs(VideoCodec::Vp8, caps);
    ASSERT_EQ(vp8.size(), 1u);
    EXPECT_EQ(vp8[0], caps[1]);
    // A codec that the capabilities lack gives an empty list, not the list of the others.
    EXPECT_TRUE(preferred_codecs(VideoCodec::Av1, caps).empty());
}

// Without a preference, source number 1 keeps the frame rate, 3 keeps the resolution, and 0
// balances the two. A given preference wins: the last check uses source 3 and still gets what was
// asked for.
TEST(VideoSender, DegradationFollowsTheSourceUnlessOneIsGiven) {
    EXPECT_EQ(degradation_for(std::nullopt, 1), DegradationPreference::MaintainFramerate);
    EXPECT_EQ(degradation_for(std::nullopt, 3), DegradationPreference::MaintainResolution);
    EXPECT_EQ(degradation_for(std::nullopt, 0), DegradationPreference::Balanced);
    EXPECT_EQ(degradation_for(DegradationPreference::MaintainFramerateAndResolution, 3),
              DegradationPreference::MaintainFramerateAndResolution);
}

// Builds encodings with just a name and an active flag, the two fields that dynacast's switching
// is tested on here.
std::vector<wb::RtpEncodingParameters> encodings(std::initializer_list<std::pair<const char*, bool>> list) {
    std::vector<wb::RtpEncodingParameters> out;
    for (const auto& [rid, active] : list) {
        wb::RtpEncodingParameters e;
        e.rid = rid;
        e.active = active;
        out.push_back(e);
    }
    return out;
}

std::vector<bool> actives(const std::vector<wb::RtpEncodingParameters>& list) {
    std::vector<bool> out;
    for (const auto& e : list) out.push_back(e.active);
    return out;
}

// Takes any number as the quality, with no range check, so that tests can pass values no layer
// has, such as -1 or 7.
proto::SubscribedQuality q(std::int32_t quality, bool enabled) { return proto::SubscribedQuality{quality, enabled}; }

// Layers are matched by name (q is 0, h is 1, f is 2), and one that the update doesn't mention
// keeps its state. `changed` tells whether a flag really flipped.
TEST(Dynacast, QualitiesSwitchOnlyTheLayersTheyName) {
    // One layer: the Low entry switches it, Medium and High leave it.
    auto single = encodings({{"", true}});
    EXPECT_FALSE(apply_subscribed_qualities(single, {q(1, false), q(2, false)}).changed);
    EXPECT_EQ(actives(single), std::vector<bool>{true});
    EXPECT_TRUE(apply_subscribed_qualities(single, {q(0, false)}).changed);
    EXPECT_EQ(actives(single), std::vector<bool>{false});

    auto three = encodings({{"q", true}, {"h", true}, {"f", true}});
    auto first = apply_subscribed_qualities(three, {q(2, false)});
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(actives(three), (std::vector<bool>{true, true, false}));
    EXPECT_EQ(first.labels, "q(Low)=ON, h(Medium)=ON, f(High)=off");
    // The same list again changes nothing.
    EXPECT_FALSE(apply_subscribed_qualities(three, {q(2, false)}).changed);
    // Off and unknown qualities match no layer; the first entry of a quality decides.
    EXPECT_FALSE(apply_subscribed_qualities(three, {q(3, false), q(7, false), q(-1, false)}).changed);
    // The list is changed in place, so f is still off from the call above. Of the two entries for
    // quality 1 the first turns h off, and the later `true` has no effect.
    EXPECT_TRUE(apply_subscribed_qualities(three, {q(1, false), q(1, true)}).changed);
    EXPECT_EQ(actives(three), (std::vector<bool>{true, false, false}));
}

// The room's dynacast handler runs on the executor chat shares: while a busy peer holds
// the library's thread, the sender's layers are switched there, and the room goes on.
TEST(Dynacast, LayersAreSwitchedOnTheLibrarysThreadWithoutWaitingForIt) {
    // Never run in this test, so the result below cannot depend on work posted to this executor.
    boost::asio::io_context io;
    auto room = std::make_shared<Room>(io.get_executor(), nullptr, RoomConnectOptions{},
                                       make_local_participant("PA_me", "me"), std::make_shared<EventDispatcher>());
    auto thread = std::make_shared<wb::testing::BusyThread>();
    auto counts = std::make_shared<wb::testing::BusyCounts>();
    auto sender = std::make_shared<wb::testing::BusySender>(thread, counts);
    LocalTrack track{std::make_shared<LocalTrackState>("cam", TrackKind::Video, TrackSource::Camera,
                                                       wb::MediaStreamTrack(std::make_shared<FakeTrack>("video")))};
    // The room reaches the sender through the track's transceiver, so this has to be set before
    // the layers are switched.
    track.state->transceiver.emplace(std::make_shared<wb::testing::BusyTransceiver>(thread, counts, "0", sender));

    // Keeps the library's thread busy far longer than the 100 ms allowed below, so a call that
    // waited for it would fail the time check.
    thread->park(std::chrono::milliseconds(1500));
    const auto started = std::chrono::steady_clock::now();
    const auto set = room->set_publishing_layers(track, {q(0, false)});
    const auto took = std::chrono::steady_clock::now() - started;
    // Success here means that the switch was handed over. It says nothing yet about the sender,
    // whose thread is still held.
    EXPECT_TRUE(set.has_value());
    EXPECT_LT(took, std::chrono::milliseconds(100));
    thread->release();
    // Must come before the sender is read: until the queued work has run, its encodings may still
    // be the old ones.
    thread->flush();
    EXPECT_EQ(actives(sender->parameters_.encodings), std::vector<bool>{false});
    // One switch sets the parameters once, and the next check wants no call to have reached the
    // sender from another thread.
    EXPECT_EQ(counts->parameters_set, 1);
    EXPECT_EQ(counts->off_thread, 0);

    // Without a sender the failure is told at once.
    LocalTrack bare{std::make_shared<LocalTrackState>("cam", TrackKind::Video, TrackSource::Camera,
                                                      wb::MediaStreamTrack(std::make_shared<FakeTrack>("video")))};
    const auto none = room->set_publishing_layers(bare, {q(0, true)});
    // Stops the test if there is a value, because reading `error()` of a successful result is
    // undefined.
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), "room failure: cannot set publishing layers: no transceiver");
}

// An empty update switches nothing but still returns labels, so they describe the state of every
// layer and not only what changed. An unnamed layer is labelled High, even though the Low entry is
// the one that switches a single layer.
TEST(Dynacast, LabelsNameEachLayerWithItsQualityAndState) {
    auto list = encodings({{"q", true}, {"h", false}, {"f", true}});
    EXPECT_EQ(apply_subscribed_qualities(list, {}).labels, "q(Low)=ON, h(Medium)=off, f(High)=ON");
    auto unnamed = encodings({{"", true}});
    EXPECT_EQ(apply_subscribed_qualities(unnamed, {}).labels, "(High)=ON");
}

// A quality already in the list has its flag overwritten where it stands, and a new one goes to
// the end. Here 2 turns from false to true in second place, then 1 is added after it. Unlike
// switching layers, where the first entry of a quality decides, the latest flag counts.
TEST(Dynacast, UpdatesMergeIntoTheRememberedList) {
    std::vector<proto::SubscribedQuality> stored;
    merge_subscribed_qualities(stored, {q(0, true), q(2, false)});
    merge_subscribed_qualities(stored, {q(2, true)});
    EXPECT_EQ(stored, (std::vector<proto::SubscribedQuality>{q(0, true), q(2, true)}));
    merge_subscribed_qualities(stored, {q(1, false)});
    EXPECT_EQ(stored, (std::vector<proto::SubscribedQuality>{q(0, true), q(2, true), q(1, false)}));
}

// Only a layer's quality is remembered: a server naming Off or numbers of its own, update
// after update, leaves the list at the three layers, each with its last flag.
TEST(Dynacast, QualitiesOfNoLayerAreNotRemembered) {
    LocalTrackState track("cam", TrackKind::Video, TrackSource::Camera,
                          wb::MediaStreamTrack(std::make_shared<FakeTrack>("video")));
    for (std::int32_t round = 0; round < 20; ++round) {
        std::vector<proto::SubscribedQuality> update;
        // The numbers run on from -3 in the first round to 9996 in the last, without repeats.
        // Qualities 0, 1 and 2 therefore come up once, in the first round at n = 3, 4 and 5, with
        // the flags false, true and false.
        for (std::int32_t n = 0; n < 500; ++n) update.push_back(q(round * 500 + n - 3, n % 2 == 0));
        track.remember_qualities(update);
    }
    // 3 is Off and -1 is no quality, so neither is kept. The entry for 1 finds its flag already
    // true.
    track.remember_qualities({q(3, true), q(-1, true), q(1, true)});
    const auto stored = track.subscribed_qualities();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (std::vector<proto::SubscribedQuality>{q(0, false), q(1, true), q(2, false)}));
}

// This is the text for the log only. 3 reads as Off and numbers outside 0 to 3 read as High,
// though such numbers switch no layer.
TEST(Dynacast, ACodecEntryReadsAsItsCodecAndItsQualitiesWithMadeUpNumbersAsHigh) {
    struct Case {
        proto::SubscribedCodec codec;
        std::string text;
    };
    const Case cases[] = {
        {{"vp8", {q(0, true), q(1, true), q(2, false)}}, "vp8:[Low=true, Medium=true, High=false]"},
        {{"vp8", {}}, "vp8:[]"},
        {{"h264", {q(9, true)}}, "h264:[High=true]"},
        {{"av1", {q(-1, false), q(3, true)}}, "av1:[High=false, Off=true]"},
    };
    for (const auto& c : cases) EXPECT_EQ(subscribed_codec_text(c.codec), c.text);
}

// Codec names match whatever their case: the server's "VP8" is found for `VideoCodec::Vp8`. While
// there are codec entries the flat list is not looked at, even when none of them matches.
TEST(Dynacast, TheUpdatesCodecEntryIsChosenByNameElseTheFirstElseTheFlatList) {
    proto::SubscribedQualityUpdate update;
    update.track_sid = "TR_v";
    update.subscribed_qualities = {q(0, true)};
    update.subscribed_codecs = {proto::SubscribedCodec{"H264", {q(2, false)}},
                                proto::SubscribedCodec{"VP8", {q(1, true), q(0, false)}}};
    {
        // Clears the limiter's memory, so that a similar line logged by an earlier test cannot
        // hold this one back.
        base::reset_log_limits();
        LogCapture lines("room");
        (void)dynacast_qualities(update, VideoCodec::Vp8);
        // The line keeps the server's spelling and order of the entries, next to the lower-case
        // name that is searched for.
        EXPECT_NE(
            lines.text().find("info dynacast: SFU quality update for TR_v: subscribed_codecs=\"H264:[High=false]; "
                              "VP8:[Medium=true, Low=false]\", looking for codec 'vp8'\n"),
            std::string::npos)
            << lines.text();
    }
    EXPECT_EQ(dynacast_qualities(update, VideoCodec::Vp8),
              (std::vector<proto::SubscribedQuality>{q(1, true), q(0, false)}));
    EXPECT_EQ(dynacast_qualities(update, VideoCodec::H264), std::vector<proto::SubscribedQuality>{q(2, false)});
    // No AV1 entry exists, so the first one, H264's, is used.
    EXPECT_EQ(dynacast_qualities(update, VideoCodec::Av1), std::vector<proto::SubscribedQuality>{q(2, false)});
    update.subscribed_codecs.clear();
    update.subscribed_qualities.push_back(q(7, false));
    {
        base::reset_log_limits();
        LogCapture lines("room");
        // With the codec entries gone the flat list is returned as it came, including the unknown
        // 7. Numbers that match no layer are left for later steps to ignore.
        EXPECT_EQ(dynacast_qualities(update, VideoCodec::Vp8),
                  (std::vector<proto::SubscribedQuality>{q(0, true), q(7, false)}));
        EXPECT_NE(lines.text().find("info dynacast: SFU quality update for TR_v (legacy): [Low=true, High=false]"),
                  std::string::npos)
            << lines.text();
    }
    update.subscribed_qualities.clear();
    // With neither kind of list the result is empty, which switches no layer.
    EXPECT_TRUE(dynacast_qualities(update, VideoCodec::Vp8).empty());
}

// The server chooses how often it sends quality updates and what their names and lists
// hold: a hundred updates with a codec name of a megabyte, or a list of a hundred
// thousand qualities, write one short line and the count of the rest.
TEST(Dynacast, AFloodOfHugeUpdatesWritesOneShortLineWithACount) {
    proto::SubscribedQualityUpdate with_codecs;
    with_codecs.track_sid = "TR_v";
    with_codecs.subscribed_codecs = {proto::SubscribedCodec{std::string(1'000'000, 'c'), {q(1, true)}}};
    proto::SubscribedQualityUpdate legacy;
    legacy.track_sid = std::string(1'000'000, 't');
    legacy.subscribed_qualities.assign(100'000, q(0, true));
    // The two forms of update are logged by different lines, so each has to be shown to be limited
    // and cut short.
    for (const auto* update : {&with_codecs, &legacy}) {
        SCOPED_TRACE(update->subscribed_codecs.empty() ? "legacy" : "codecs");
        base::reset_log_limits();
        LogCapture lines("room");
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i) (void)dynacast_qualities(*update, VideoCodec::Vp8);
        // Each interval of the limiter the hundred span lets one more line through: one on
        // a quick machine, two where the thread sanitizer's build took ten seconds.
        const auto intervals = 1 + (std::chrono::steady_clock::now() - began) / base::kLogLimitInterval;
        // Writes out the counts of held-back lines now. It must come before the text is read, or
        // the suppressed updates would be missing from the sum.
        base::write_held_back_counts(true);
        const auto text = lines.text();
        // The lines written, and the updates the held-back counts account for.
        std::int64_t written = 0;
        std::uint64_t held = 0;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.find("dynacast: SFU quality update for ") == std::string::npos) continue;
            // The cut on the message matters too, as a failure would otherwise print a line of a
            // megabyte.
            EXPECT_LT(line.size(), 1000u) << line.substr(0, 1000);
            // Drops the first word, the level. A held-back line then starts with its count, which
            // is where `std::stoull` reads it, stopping at the space that follows.
            const auto body = line.substr(line.find(' ') + 1);
            // Both kinds of line contain the update's text, so the count line has to be recognised
            // first, or it would be taken for a written update.
            if (body.find(" more like this not logged since: dynacast: SFU quality update for ") != std::string::npos)
                held += std::stoull(body);
            else
                ++written;
        }
        EXPECT_GE(written, 1) << text.substr(0, 1000);
        EXPECT_LE(written, intervals) << text.substr(0, 1000);
        // No update may vanish: on a quick machine one line is written and 99 are counted as held
        // back.
        EXPECT_EQ(static_cast<std::uint64_t>(written) + held, 100u) << text.substr(0, 1000);
    }
}

}  // namespace
}  // namespace oru::room::room
