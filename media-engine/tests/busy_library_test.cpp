// The direct engines run on the client's executor, which chat and every command share:
// while a hostile peer keeps the library's signalling thread busy, their library calls
// (a connection made, a track added, a sender's bitrate, a close, a viewer's sections,
// the receivers of a share's sound) must not wait for it there.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "../../webrtc-binding/tests/support/busy_library.hpp"
#include "oru/base/log.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/p2p/p2p.hpp"
#include "oru/media_engine/video/screen_share.hpp"
#include "oru/room/room/handlers.hpp"
#include "oru/room/room/room.hpp"
#include "support/direct_notes.hpp"
#include "support/notes.hpp"

namespace md = oru::media_engine::direct;
namespace mp = oru::media_engine::p2p;
namespace wb = oru::webrtc_binding;
namespace cc = oru::client_core;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using oru::testing::DirectNotes;

class ShareNotes final : public mp::P2pListener, public oru::testing::Notes {
public:
    void send_offer(std::uint64_t session, std::string) override { note("offer " + std::to_string(session)); }
    void send_answer(std::uint64_t session, std::string) override { note("answer " + std::to_string(session)); }
    void send_candidate(std::uint64_t, std::string) override {}
    void peer_failed(std::uint64_t session) override { note("failed " + std::to_string(session)); }
    void viewer_refused(std::uint64_t session) override { note("refused " + std::to_string(session)); }
};

// The library's thread held for 1.5 s while the engine's commands run, and a 20 ms
// timer of others on the same executor, which lets the library go when it fires.
class BusyLibrary : public ::testing::Test {
protected:
    BusyLibrary() { oru::media_bridge::install_webrtc_runtime(); }
    ~BusyLibrary() override { fake->thread->flush(); }

    // Gives the share a track that holds a transceiver with `sender` on it.
    void give_busy_track(oru::media_engine::video::ScreenShare& share,
                         const std::shared_ptr<wb::testing::BusySender>& sender) {
        namespace rr = oru::room::room;
        share.track = rr::LocalTrack{std::make_shared<rr::LocalTrackState>(
            "screen", rr::TrackKind::Video, rr::TrackSource::ScreenShare,
            wb::MediaStreamTrack(std::make_shared<wb::testing::BusyTrack>(fake->thread, "video", "screen")))};
        share.track->state->transceiver.emplace(
            std::make_shared<wb::testing::BusyTransceiver>(fake->thread, fake->counts, "0", sender));
    }
    // The share's ceilings find no sender: they change nothing and say so.
    void expect_ceilings_find_no_sender(const oru::media_engine::video::ScreenShare& share);

    // Runs the executor until `done` is set (by work spawned on it) or the bound.
    void run_until(const bool& done) {
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + kBusyFor + 10s;
        while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
    }
    void park_and_time_others() {
        fake->thread->park(kBusyFor);
        others_.start([this] {
            others_fired_ = true;
            fake->thread->release();
        });
    }
    void expect_others_on_time(const char* what) { others_.expect_on_time(what); }

    static constexpr std::chrono::milliseconds kBusyFor{1500};
    asio::io_context io;
    std::shared_ptr<wb::testing::BusyFactory> fake = std::make_shared<wb::testing::BusyFactory>();
    wb::PeerConnectionFactory factory{fake};
    wb::testing::OthersTimer others_{io};
    bool others_fired_ = false;
};

// An offer, a remote offer and the end of both pairs: each makes its connection, adds
// the call's voice, sets the senders' bitrate or closes, while the library is busy.
TEST_F(BusyLibrary, ADirectCallsPairsAreMadeAndClosedWithoutHoldingTheExecutor) {
    auto relay = std::make_shared<DirectNotes>();
    auto engine = md::new_direct_voice_engine(io.get_executor(), factory, relay, {});
    md::direct_voice_media_up(*engine, md::RoomMediaUp{});
    bool settled = false;
    asio::co_spawn(io, md::direct_voice_flush(*engine), [&](std::exception_ptr) { settled = true; });
    run_until(settled);
    ASSERT_TRUE(settled);

    park_and_time_others();
    md::direct_voice_offer(*engine, 7, "2", {});
    md::direct_voice_remote_offer(*engine, 8, "3", "v=0\r\n", {});
    md::direct_voice_remove_pair(*engine, 7);
    md::direct_voice_close(*engine);
    bool done = false;
    asio::co_spawn(io, md::direct_voice_flush(*engine), [&](std::exception_ptr) { done = true; });
    run_until(done);

    expect_others_on_time("a direct call's pairs");
    ASSERT_TRUE(done);
    fake->thread->flush();
    const auto& counts = *fake->counts;
    EXPECT_EQ(counts.off_thread.load(), 0) << "library calls made from the executor";
    EXPECT_EQ(counts.connections.load(), 2);
    EXPECT_EQ(counts.tracks_added.load(), 2);
    // The first pair's sender got the call's bitrate; both connections were closed.
    EXPECT_GE(counts.parameters_read.load(), 1);
    EXPECT_GE(counts.parameters_set.load(), 1);
    EXPECT_EQ(counts.closes.load(), 2);
    EXPECT_TRUE(md::direct_voice_pairs(*engine).empty());
    // The stand-in's descriptions are no SDP the engine can use: each pair fails once.
    EXPECT_EQ(relay->count("lost 7"), 1u);
    EXPECT_EQ(relay->count("lost 8"), 1u);
}

// The call's jitter mode changes while the library is busy: a pair's receiver gets its
// new delay on the library's thread, and the caller (the voice part, on the executor
// chat shares) does not wait.
TEST_F(BusyLibrary, ADirectCallsJitterModeReachesItsPairsWithoutHoldingTheCaller) {
    auto relay = std::make_shared<DirectNotes>();
    auto engine = md::new_direct_voice_engine(io.get_executor(), factory, relay, {});
    md::direct_voice_media_up(*engine, md::RoomMediaUp{});
    md::direct_voice_offer(*engine, 7, "2", {});
    bool made = false;
    asio::co_spawn(io, md::direct_voice_flush(*engine), [&](std::exception_ptr) { made = true; });
    run_until(made);
    ASSERT_TRUE(made);
    ASSERT_TRUE(fake->last);
    // The peer's voice arrives: the library reports its section, from its thread.
    auto remote = std::make_shared<wb::testing::BusyTrack>(fake->thread, "audio", "peer-voice");
    auto receiver = std::make_shared<wb::testing::BusyReceiver>(fake->thread, fake->counts, remote);
    fake->thread->call([&] {
        auto observer = fake->last->observer.lock();
        ASSERT_TRUE(observer);
        observer->on_track(
            std::make_shared<wb::testing::BusyTransceiver>(fake->thread, fake->counts, "0", nullptr, receiver));
    });
    bool stored = false;
    asio::co_spawn(io, md::direct_voice_flush(*engine), [&](std::exception_ptr) { stored = true; });
    run_until(stored);
    ASSERT_TRUE(stored);
    fake->thread->flush();
    const int delays_before = fake->counts->jitter_delays.load();
    const int off_before = fake->counts->off_thread.load();

    park_and_time_others();
    bool done = false;
    asio::post(io, [&] {
        md::apply_jitter_mode_direct(*engine, 2);
        done = true;
    });
    run_until(done);
    run_until(others_fired_);

    expect_others_on_time("a direct call's jitter mode");
    ASSERT_TRUE(done);
    fake->thread->flush();
    EXPECT_EQ(fake->counts->off_thread.load(), off_before) << "library calls made from the executor";
    EXPECT_EQ(fake->counts->jitter_delays.load(), delays_before + 1);
    md::direct_voice_close(*engine);
    bool closed = false;
    asio::co_spawn(io, md::direct_voice_flush(*engine), [&](std::exception_ptr) { closed = true; });
    run_until(closed);
}

// The call's microphone track is made while the library is busy: the executor goes on,
// and the track is made on the library's thread once it is free.
TEST_F(BusyLibrary, ADirectCallsMicrophoneIsMadeWithoutHoldingTheExecutor) {
    auto relay = std::make_shared<DirectNotes>();
    auto engine = md::new_direct_voice_engine(io.get_executor(), factory, relay, {});
    park_and_time_others();
    md::direct_voice_media_up(*engine, md::RoomMediaUp{});
    bool done = false;
    asio::co_spawn(io, md::direct_voice_flush(*engine), [&](std::exception_ptr) { done = true; });
    run_until(done);

    expect_others_on_time("a direct call's microphone");
    ASSERT_TRUE(done);
    fake->thread->flush();
    EXPECT_EQ(fake->counts->off_thread.load(), 0) << "library calls made from the executor";
    EXPECT_EQ(fake->counts->tracks_made.load(), 1);
    md::direct_voice_close(*engine);
}

// A viewer asks to watch our direct share: its connection and sections are made (the
// stand-in library refuses the section, so the viewer is refused) and closed again.
TEST_F(BusyLibrary, ADirectShareViewerIsServedWithoutHoldingTheExecutor) {
    auto listener = std::make_shared<ShareNotes>();
    auto engine = mp::new_p2p_engine(io.get_executor(), factory, listener, {});
    mp::P2pShare share;
    share.width = 1280;
    share.height = 720;
    mp::p2p_set_share(*engine, share);

    park_and_time_others();
    mp::p2p_post_watch(*engine, 5, {});
    bool done = false;
    asio::co_spawn(io, mp::p2p_flush(*engine), [&](std::exception_ptr) { done = true; });
    run_until(done);

    expect_others_on_time("a direct share's viewer");
    ASSERT_TRUE(done);
    fake->thread->flush();
    const auto& counts = *fake->counts;
    EXPECT_EQ(counts.off_thread.load(), 0) << "library calls made from the executor";
    EXPECT_EQ(counts.connections.load(), 1);
    EXPECT_EQ(counts.transceivers_added.load(), 1);
    EXPECT_EQ(counts.closes.load(), 1);
    EXPECT_EQ(listener->count("refused 5"), 1u);
}

// The share's settings change while the library is busy: each viewer's sender gets
// the new encoder ceilings on the library's thread, and the caller does not wait.
TEST_F(BusyLibrary, ADirectSharesNewSettingsReachItsViewersWithoutHoldingTheCaller) {
    fake->gives_sections = true;
    auto listener = std::make_shared<ShareNotes>();
    auto engine = mp::new_p2p_engine(io.get_executor(), factory, listener, {});
    mp::P2pShare share;
    share.viewer_sources = std::make_shared<oru::media_engine::video::ShareFanout>();
    share.width = 1280;
    share.height = 720;
    mp::p2p_set_share(*engine, share);
    mp::p2p_post_watch(*engine, 5, {});
    bool served = false;
    asio::co_spawn(io, mp::p2p_flush(*engine), [&](std::exception_ptr) { served = true; });
    run_until(served);
    ASSERT_TRUE(served);
    fake->thread->flush();
    ASSERT_EQ(listener->count("offer 5"), 1u) << "the viewer was not offered the share";
    ASSERT_TRUE(fake->last && fake->last->last_sender);
    const int set_before = fake->counts->parameters_set.load();

    auto changed = share;
    changed.width = 1920;
    changed.height = 1080;
    changed.fps = 15;
    park_and_time_others();
    bool done = false;
    asio::post(io, [&] {
        mp::p2p_set_share(*engine, changed);
        done = true;
    });
    run_until(done);
    run_until(others_fired_);  // the change itself returns at once

    expect_others_on_time("a direct share's new settings");
    ASSERT_TRUE(done);
    fake->thread->flush();
    EXPECT_EQ(fake->counts->off_thread.load(), 0) << "library calls made from the executor";
    EXPECT_EQ(fake->counts->parameters_set.load(), set_before + 1);
    const auto& encodings = fake->last->last_sender->parameters_.encodings;
    ASSERT_EQ(encodings.size(), 1u);
    EXPECT_EQ(encodings[0].max_bitrate, mp::share_ceiling_bps(1920, 1080, 15, false));
    EXPECT_EQ(encodings[0].max_framerate, 15.0);
}

// A room share's new settings while the library is busy: its sender's ceilings are
// rewritten on the library's thread, and the caller (the voice part, on the executor
// chat shares, under its lock) does not wait.
TEST_F(BusyLibrary, ARoomSharesNewCeilingsReachItsSenderWithoutHoldingTheCaller) {
    namespace mv = oru::media_engine::video;
    namespace rr = oru::room::room;
    auto sender = std::make_shared<wb::testing::BusySender>(fake->thread, fake->counts);
    rr::LocalTrack track{std::make_shared<rr::LocalTrackState>(
        "screen", rr::TrackKind::Video, rr::TrackSource::ScreenShare,
        wb::MediaStreamTrack(std::make_shared<wb::testing::BusyTrack>(fake->thread, "video", "screen")))};
    track.state->transceiver.emplace(
        std::make_shared<wb::testing::BusyTransceiver>(fake->thread, fake->counts, "0", sender));
    mv::CaptureOptions options;
    options.fps = 15;
    options.content = mv::ShareContent::Detail;

    park_and_time_others();
    bool done = false;
    asio::post(io, [&] {
        mv::set_share_ceilings(track.state->transceiver, 1920, 1080, options);
        done = true;
    });
    run_until(done);
    run_until(others_fired_);

    expect_others_on_time("a room share's new ceilings");
    ASSERT_TRUE(done);
    fake->thread->flush();
    EXPECT_EQ(fake->counts->off_thread.load(), 0) << "library calls made from the executor";
    EXPECT_EQ(fake->counts->parameters_set.load(), 1);
    const auto& encodings = sender->parameters_.encodings;
    ASSERT_EQ(encodings.size(), 1u);
    EXPECT_EQ(encodings[0].max_bitrate, mv::share_max_bitrate(1920, 1080, 15, mv::ShareContent::Detail));
    EXPECT_EQ(encodings[0].max_framerate, 15.0);
    EXPECT_EQ(sender->parameters_.degradation_preference,
              static_cast<std::int32_t>(rr::DegradationPreference::MaintainResolution));
}

// The share's log, as its lines are written.
struct ShareLog {
    std::shared_ptr<spdlog::logger> logger = oru::base::logger("media_engine::video::share");
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    ShareLog() {
        sink->set_pattern("%v");
        logger->sinks().push_back(sink);
    }
    ~ShareLog() { std::erase(logger->sinks(), sink); }
    std::vector<std::string> lines() {
        auto lines = sink->last_formatted();
        for (auto& line : lines)
            while (!line.empty() && line.back() == '\n') line.pop_back();
        return lines;
    }
};

// A sender that refuses the new ceilings: the warning names the library's error in its
// debug form, kind and quoted message, and nothing says the ceilings were set.
TEST_F(BusyLibrary, ASendersRefusalOfTheCeilingsIsLoggedInItsDebugForm) {
    namespace mv = oru::media_engine::video;
    auto sender = std::make_shared<wb::testing::BusySender>(fake->thread, fake->counts);
    sender->refusal = wb::write_rtc_error({wb::kEngineInvalidState, "no encodings"});
    std::optional<wb::RtpTransceiver> transceiver{
        std::make_shared<wb::testing::BusyTransceiver>(fake->thread, fake->counts, "0", sender)};
    ShareLog log;
    mv::set_share_ceilings(transceiver, 1280, 720, mv::CaptureOptions{});
    fake->thread->flush();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"screen share: setting the encoder's ceilings: RtcError { "
                                                    "error_type: InvalidState, message: \"no encodings\" }"});
    EXPECT_EQ(fake->counts->parameters_set.load(), 0);
}

void BusyLibrary::expect_ceilings_find_no_sender(const oru::media_engine::video::ScreenShare& share) {
    namespace mv = oru::media_engine::video;
    ShareLog log;
    const auto found = mv::share_sender(share);
    EXPECT_FALSE(found);
    mv::set_share_ceilings(found, 1920, 1080, mv::CaptureOptions{});
    fake->thread->flush();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"screen share: no sender to change"});
    EXPECT_EQ(fake->counts->parameters_set.load(), 0);
}

// A share whose track is no longer published in its room (its publication went with
// the unpublish, the track stays with the share) has no sender: the ceilings change
// nothing and say so.
TEST_F(BusyLibrary, AnUnpublishedSharesCeilingsFindNoSender) {
    namespace mv = oru::media_engine::video;
    // A sender left on the track itself is no sender of any room's.
    mv::ScreenShare share;
    give_busy_track(share, std::make_shared<wb::testing::BusySender>(fake->thread, fake->counts));
    expect_ceilings_find_no_sender(share);
}

// The room's unpublish of the share's track has taken its sender while the share still
// records its publication in that room (the stop under way, or a change racing it):
// the ceilings find no sender through the room and change nothing, though the sender
// the room took is still there.
TEST_F(BusyLibrary, ASharesCeilingsFindNoSenderOnceItsRoomTookItWhileThePublicationIsStillRecorded) {
    namespace mv = oru::media_engine::video;
    namespace rr = oru::room::room;
    namespace re = oru::room::rtc_engine;
    // A room that never connected: its engine has no session, so the removal of the
    // sender fails once the room has taken it off the track.
    auto [engine_tx, engine_rx] = oru::base::make_channel<re::EngineEvent>();
    const rr::RoomConnectOptions options;
    auto engine = std::make_shared<re::RtcEngine>(io.get_executor(), std::move(engine_tx), options.timings);
    auto room =
        std::make_shared<rr::Room>(io.get_executor(), engine, options, rr::make_local_participant("PA_me", "me"),
                                   std::make_shared<rr::EventDispatcher>());
    mv::ScreenShare share;
    give_busy_track(share, std::make_shared<wb::testing::BusySender>(fake->thread, fake->counts));
    share.track->state->sid = "TR_screen";
    rr::LocalPublication publication{std::make_shared<rr::PublicationState>()};
    publication.state->sid = "TR_screen";
    rr::set_publication_track(publication, share.track);
    rr::participant_add_publication(room->local_participant(), publication, [](std::string, bool) {});
    share.publication.emplace(room, "TR_screen");
    ASSERT_TRUE(mv::share_sender(share)) << "the published share's sender was not found through its room";

    bool unpublished = false;
    asio::co_spawn(io, room->unpublish_track("TR_screen"), [&](std::exception_ptr, auto) { unpublished = true; });
    run_until(unpublished);
    ASSERT_TRUE(unpublished);
    ASSERT_TRUE(share.publication) << "the share still records its publication";

    expect_ceilings_find_no_sender(share);

    bool closed = false;
    asio::co_spawn(io, room->close(), [&](std::exception_ptr, auto) { closed = true; });
    run_until(closed);
}

}  // namespace
