// What a publisher says of its track reaches its own answer and everyone else's record
// of it.

#include "fixture.hpp"
#include "raw_member.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace oru::media_server
