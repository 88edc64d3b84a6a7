// What a publisher says of its track reaches its own answer and everyone else's record
// of it.

#include "fixture.hpp"
#include "raw_member.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace oru::media_server {
namespace {

namespace proto = room::proto;
namespace sr = proto::signal_response;
namespace rq = proto::signal_request;
using testing::MediaServerFixture;
using testing::RawMember;

TEST(TrackRecord, StereoAndTheAudioFeaturesAreKeptAsPublished) {
    MediaServerFixture server;
    RawMember publisher(server.port(), server.token("r", "1"));
    ASSERT_TRUE(publisher.next(sr::Join));
    RawMember other(server.port(), server.token("r", "2"));
    ASSERT_TRUE(other.next(sr::Join));

    struct Case {
        bool stereo;
        std::vector<std::int32_t> features;  // TF_STEREO 0, TF_NO_DTX 1, TF_ECHO_CANCELLATION 3
    };
    for (const auto& c : {Case{true, {0, 1}}, Case{false, {3}}, Case{false, {}}}) {
        const auto cid = "mic-" + std::to_string(c.features.size()) + (c.stereo ? "s" : "m");
        proto::SignalRequest r;
        proto::AddTrackRequest add;
        add.cid = cid;
        add.name = "mic";
        add.type = static_cast<std::int32_t>(proto::TrackType::Audio);
        add.source = static_cast<std::int32_t>(proto::TrackSource::Microphone);
        add.stereo = c.stereo;
        add.audio_features = c.features;
        r.message.emplace<rq::AddTrack>(std::move(add));
        publisher.send(r);

        auto published = publisher.next(sr::TrackPublished);
        ASSERT_TRUE(published) << cid;
        const auto& answer = std::get<sr::TrackPublished>(published->message);
        ASSERT_EQ(answer.cid, cid);
        ASSERT_TRUE(answer.track);
        EXPECT_EQ(answer.track->stereo, c.stereo) << cid;
        EXPECT_EQ(answer.track->audio_features, c.features) << cid;

        // The other member's record of the publisher carries the same.
        std::optional<proto::TrackInfo> seen;
        for (int i = 0; i < 5 && !seen; ++i) {
            auto update = other.next(sr::Update);
            ASSERT_TRUE(update) << cid;
            for (const auto& p : std::get<sr::Update>(update->message).participants)
                for (const auto& t : p.tracks)
                    if (t.sid == answer.track->sid) seen = t;
        }
        ASSERT_TRUE(seen) << cid;
        EXPECT_EQ(seen->stereo, c.stereo) << cid;
        EXPECT_EQ(seen->audio_features, c.features) << cid;
    }
}

// A track asked for again over a resumed connection: it is answered with the track
// already made only when that track's answer went out over the connection that broke.
// Once heard (at first, or as the answer to the ask again), the same cid asked again is
// a new publication of the same track.
TEST(TrackRecord, AnAddTrackAskedAgainAfterAResumeGetsTheOldTrackOnlyWhenItsAnswerWasLost) {
    struct Case {
        const char* what;
        bool answer_lost;
    };
    for (const auto& c : {Case{"answer lost with the connection", true}, Case{"answer heard", false}}) {
        SCOPED_TRACE(c.what);
        MediaServerFixture server;
        const auto token = server.token("r", "1");
        proto::SignalRequest ask;
        proto::AddTrackRequest add;
        add.cid = "mic";
        add.name = "mic";
        add.type = static_cast<std::int32_t>(proto::TrackType::Audio);
        add.source = static_cast<std::int32_t>(proto::TrackSource::Microphone);
        ask.message.emplace<rq::AddTrack>(std::move(add));
        const auto listed = [&] { return server.participant("1").find("tracks")->as_array(); };

        std::string sid;
        {
            RawMember first(server.port(), token);
            auto joined = first.next(sr::Join);
            ASSERT_TRUE(joined);
            sid = std::get<sr::Join>(joined->message).participant->sid;
            if (c.answer_lost) server.control("requests/rule", R"({"request":"add_track","delayMs":1500})");
            first.send(ask);
            if (c.answer_lost) {
                // The connection goes while the server still works on the ask.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                server.control("inject", R"({"identity":"1","action":"drop"})");
                EXPECT_TRUE(first.closed(std::chrono::seconds(5)));
            } else {
                auto published = first.next(sr::TrackPublished);
                ASSERT_TRUE(published);
                server.control("inject", R"({"identity":"1","action":"drop"})");
                EXPECT_TRUE(first.closed(std::chrono::seconds(5)));
            }
        }
        RawMember::Options resuming;
        resuming.target = "/rtc?reconnect=1&sid=" + sid;
        RawMember back(server.port(), token, resuming);
        ASSERT_TRUE(back.next(sr::Reconnect));
        ASSERT_TRUE(server.wait_for([&](const json::Value&) { return listed().size() == 1; }))
            << server.participant("1").to_text();
        const auto first_track = listed().at(0).find("sid")->as_string();
        server.control("requests/rule", R"({"request":"add_track","delayMs":0})");

        back.send(ask);
        auto again = back.next(sr::TrackPublished);
        ASSERT_TRUE(again);
        const auto& answer = std::get<sr::TrackPublished>(again->message);
        EXPECT_EQ(answer.cid, "mic");
        ASSERT_TRUE(answer.track);
        if (c.answer_lost) {
            EXPECT_EQ(answer.track->sid, first_track);
            EXPECT_EQ(listed().size(), 1u) << server.participant("1").to_text();
            // This answer went out over a live connection: the next ask is a new track.
            back.send(ask);
            auto third = back.next(sr::TrackPublished);
            ASSERT_TRUE(third);
            const auto& newer = std::get<sr::TrackPublished>(third->message);
            ASSERT_TRUE(newer.track);
            EXPECT_NE(newer.track->sid, first_track) << "the old track was handed out again once heard";
            EXPECT_EQ(listed().size(), 2u) << server.participant("1").to_text();
        } else {
            EXPECT_NE(answer.track->sid, first_track) << "a track published again got the old one";
            EXPECT_EQ(listed().size(), 2u) << server.participant("1").to_text();
        }
    }
}

}  // namespace
}  // namespace oru::media_server
