// The local participant's publications as others read them: the room's copy of the
// map and its lookup by sid, read beside publishes and unpublishes on another thread,
// and the list of published tracks a resume's sync request carries.

#include "oru/room/room/room.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "../../signal_client/tests/fake_transport.hpp"
#include "fake_track.hpp"
#include "publishing_room.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace re = rtc_engine;
namespace wb = webrtc_binding;
using namespace std::chrono_literals;

wb::MediaStreamTrack native_track(std::string kind, std::string id) {
    return wb::MediaStreamTrack(std::make_shared<FakeTrack>(std::move(kind), std::move(id)));
}

// The native id is derived from the name, "mic" giving "mic-native", so a reader can tell whether
// a track and its native track belong together.
LocalTrack audio_track(const std::string& name) {
    return LocalTrack{std::make_shared<LocalTrackState>(name, TrackKind::Audio, TrackSource::Microphone,
                                                        native_track("audio", name + "-native"))};
}

// The room of the publish tests, publishing and unpublishing under the sids the test
// gives.
struct Publishing : publishing::PublishingRoom {
    // Counts the AddTrack requests queued so far; publish() compares counts to notice its own
    // request.
    std::size_t add_tracks_asked() { return queued<proto::signal_request::AddTrack>().size(); }

    // Publishes `track`, the server answering its AddTrack under `sid`.
    LocalPublication publish(const LocalTrack& track, const std::string& sid) {
        // Taken before the publish starts, so the wait below ends on this publish's request and
        // not on one left from an earlier call.
        const auto asked = add_tracks_asked();
        // Only started here, not run to its end: the publish completes after the server's answer,
        // which can be built only once the request with its cid is queued.
        auto publishing = oru::test::start(io, room->publish_track(track, PublishOptions{}));
        run_until([&] { return add_tracks_asked() > asked; });
        const auto added = queued<proto::signal_request::AddTrack>();
        // An empty queue gives a default request, because back() on an empty vector is undefined.
        const auto last = added.empty() ? proto::AddTrackRequest{} : added.back();
        proto::TrackInfo info;
        info.sid = sid;
        info.name = last.name;
        info.type = last.type;
        info.source = last.source;
        proto::SignalResponse response;
        // The answer repeats the request's cid and copies its name, type and source, so the sid is
        // the one value the test chooses.
        response.message.emplace<proto::signal_response::TrackPublished>(
            proto::TrackPublishedResponse{last.cid, std::move(info)});
        EXPECT_TRUE(oru::test::run(io, re::session_on_signal_event(session, std::move(response))));
        auto published = oru::test::drive(io, publishing);
        // The message is evaluated only when the expectation fails, which is the only time error()
        // may be read. ASSERT cannot be used, as the function returns a value, so a failed publish
        // hands back an empty publication.
        EXPECT_TRUE(published) << published.error().text();
        return published ? *published : LocalPublication{};
    }

    [[nodiscard]] std::expected<LocalPublication, RoomError> unpublish(const LocalTrack& track,
                                                                       const std::string& sid) {
        // The sender's removal is the engine's business; without a section to take
        // down the unpublish is the room's alone.
        track.state->transceiver.reset();
        return oru::test::run(io, room->unpublish_track(sid));
    }
};

TEST(LocalPublications, TheCopyAndTheLookupFollowPublishAndUnpublish) {
    Publishing p;
    EXPECT_TRUE(p.room->local_participant_publications().empty());
    EXPECT_FALSE(p.room->local_participant_publication("TR_mic"));

    const auto mic = audio_track("mic");
    const auto music = audio_track("music");
    const auto mic_publication = p.publish(mic, "TR_mic");
    const auto music_publication = p.publish(music, "TR_music");
    // Deliberately not const-refreshed later: the same map is examined again after the unpublish
    // to show that it does not follow the room.
    auto copy = p.room->local_participant_publications();
    EXPECT_EQ(copy,
              (std::map<std::string, LocalPublication>{{"TR_mic", mic_publication}, {"TR_music", music_publication}}));
    EXPECT_EQ(p.room->local_participant_publication("TR_mic"), mic_publication);
    EXPECT_EQ(p.room->local_publication_track(mic_publication), mic);
    EXPECT_FALSE(p.room->local_participant_publication("TR_other"));

    ASSERT_TRUE(p.unpublish(mic, "TR_mic"));
    // The copy taken before is the program's own: the unpublish leaves it whole, and
    // its entries are the room's publications, whose track is detached now.
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_FALSE(p.room->local_publication_track(copy.at("TR_mic")));
    EXPECT_EQ(p.room->local_participant_publications(),
              (std::map<std::string, LocalPublication>{{"TR_music", music_publication}}));
    EXPECT_FALSE(p.room->local_participant_publication("TR_mic"));
    EXPECT_EQ(p.room->local_participant_publication("TR_music"), music_publication);
}

// A program's task on a thread of its own looks for a track while the room's tasks
// publish and unpublish: under ThreadSanitizer the reads race with nothing.
TEST(LocalPublications, AReaderOnAnotherThreadSeesWholePublicationsWhilePublishesRun) {
    Publishing p;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> seen{0};
    std::atomic<std::size_t> wrong{0};
    // The reader only counts what it finds; the verdict is given on the test's thread after the
    // join.
    std::thread reader([&] {
        while (!stop.load()) {
            for (const auto& [sid, publication] : p.room->local_participant_publications()) {
                if (publication.state->sid != sid) ++wrong;
                // A publication may be unpublished after the map was copied, so a missing track is
                // accepted and simply not counted as seen.
                if (auto track = p.room->local_publication_track(publication)) {
                    // For track "t1" the native id must be "t1-native"; a mismatch would mean that
                    // parts of two tracks were mixed.
                    if (track->state->rtc_track.id() != track->state->name + "-native") ++wrong;
                    ++seen;
                }
            }
            // TR_0 comes and goes between rounds, so finding nothing is fine, but what is found
            // must carry that sid.
            if (auto found = p.room->local_participant_publication("TR_0"); found && found->state->sid != "TR_0")
                ++wrong;
        }
    });
    for (int round = 0; round < 20; ++round) {
        // Twenty rounds share three names and sids: round 4 publishes a new track "t1" under TR_1
        // again, so sids are reused after their unpublish.
        const auto track = audio_track("t" + std::to_string(round % 3));
        const auto sid = "TR_" + std::to_string(round % 3);
        p.publish(track, sid);
        // Listed until the reader has come upon it at least once.
        const auto before = seen.load();
        // The publication stays up while this thread only yields, so the reader has up to five
        // seconds to meet it; the deadline keeps a failure from hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (seen.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // EXPECT rather than ASSERT, since returning early would destroy a std::thread that is
        // still joinable and terminate the program.
        EXPECT_GT(seen.load(), before) << sid;
        EXPECT_TRUE(p.unpublish(track, sid));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_TRUE(p.room->local_participant_publications().empty());
}

TEST(SyncStatePublishedTracks, ListsEachPublicationWithATrackUnderItsNativeIdAndTheTracksMute) {
    // `record_muted` goes into the publication's TrackInfo and `track_muted` onto the track
    // itself, so a case can make the two disagree. Without a `track`, `track_muted` is not used.
    struct Entry {
        std::string sid;
        std::optional<std::pair<TrackKind, std::string>> track;  // kind and native id
        bool record_muted;
        bool track_muted;
    };
    const struct Case {
        const char* what;
        std::vector<Entry> publications;
        std::vector<std::tuple<std::string, std::string, bool>> listed;  // cid, sid, muted
    } cases[] = {
        {"no publication", {}, {}},
        {"a publication without its track is left out", {{"TR_a", std::nullopt, false, false}}, {}},
        {"the native track's id, not the sid or the name",
         {{"TR_a", std::pair{TrackKind::Audio, "native-a"}, false, false},
          {"TR_b", std::nullopt, false, false},
          {"TR_v", std::pair{TrackKind::Video, "native-v"}, false, false}},
         {{"native-a", "TR_a", false}, {"native-v", "TR_v", false}}},
        {"the track's mute overrides a stale record, either way",
         {{"TR_a", std::pair{TrackKind::Audio, "native-a"}, false, true},
          {"TR_v", std::pair{TrackKind::Video, "native-v"}, true, false}},
         {{"native-a", "TR_a", true}, {"native-v", "TR_v", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new participant for each case, so no publication carries over into the next.
        auto participant = make_local_participant("PA_me", "me");
        for (const auto& entry : c.publications) {
            LocalPublication publication{std::make_shared<PublicationState>()};
            publication.state->sid = entry.sid;
            proto::TrackInfo info;
            info.sid = entry.sid;
            info.name = "name-" + entry.sid;
            info.muted = entry.record_muted;
            publication.state->set_info(info);
            if (entry.track) {
                const auto& [kind, id] = *entry.track;
                LocalTrack track{
                    std::make_shared<LocalTrackState>("name-" + entry.sid, kind, TrackSource::Camera,
                                                      native_track(kind == TrackKind::Audio ? "audio" : "video", id))};
                // Applied after the record was stored and before the track is attached, so the
                // record keeps its own, possibly stale, mute value.
                track.set_muted(entry.track_muted);
                publication.state->local_track = track;
            }
            participant.state->publications.emplace(entry.sid, publication);
        }
        std::vector<std::tuple<std::string, std::string, bool>> listed;
        for (const auto& response : sync_state_published_tracks(participant)) {
            ASSERT_TRUE(response.track);
            // The name is derived from the sid, TR_a giving "name-TR_a", so this catches an entry
            // whose fields come from different publications.
            EXPECT_EQ(response.track->name, "name-" + response.track->sid);
            listed.emplace_back(response.cid, response.track->sid, response.track->muted);
        }
        // Compares order as well as content, and the extra or missing entries of a publication
        // without a track would show here too.
        EXPECT_EQ(listed, c.listed);
    }
}

}  // namespace
}  // namespace oru::room::room
