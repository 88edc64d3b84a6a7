// The engine's runtime: every handle the bridge gives out keeps its threads running (the
// program may let go of its factory and connections first and still use, and later drop,
// a track, stream, sender, receiver, transceiver or data channel); runtimes come and go
// independently; the engine's log lines follow the program's log level; random UUIDs.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <string>
#include <mutex>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "call_support.hpp"
#include "oru/base/log.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "rtc_base/logging.h"
#include "objects.hpp"
#include "rtc_runtime.hpp"

namespace wb = oru::webrtc_binding;
namespace asio = boost::asio;
using oru::media_bridge::RtcRuntime;
using oru::test::Loop;
using namespace std::chrono_literals;

namespace {

bool runtimes_end(int count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (RtcRuntime::live_count() != count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return RtcRuntime::live_count() == count;
}

// The runtimes alive once those of earlier tests have ended: their last connections are
// let go of on threads of their own, which may still be ending them.
int settled_runtimes() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int last = RtcRuntime::live_count();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        const int now = RtcRuntime::live_count();
        if (now == last) break;
        last = now;
    }
    return last;
}

}  // namespace

TEST(HandleLifetime, EveryKindOfHandleOutlivesItsFactoryAndConnections) {
    oru::media_bridge::install_bridge();
    Loop loop;
    const int runtimes_before = settled_runtimes();
    std::optional<wb::MediaStreamTrack> audio;
    std::optional<wb::MediaStreamTrack> video;
    std::optional<wb::RtpSender> sender;
    std::optional<wb::RtpTransceiver> transceiver;
    std::optional<wb::RtpReceiver> receiver;
    std::optional<wb::MediaStream> stream;
    std::optional<wb::DataChannel> channel;
    {
        auto factory = wb::PeerConnectionFactory::create(false, true);
        ASSERT_TRUE(factory.handle());
        audio = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
        video = factory.create_video_track("cam", factory.create_video_source(64, 48, false));
        auto offerer = factory.create_peer_connection({});
        auto answerer = factory.create_peer_connection({});
        ASSERT_TRUE(offerer.has_value() && answerer.has_value());
        auto added = offerer->add_track(*audio, {"shared"});
        ASSERT_TRUE(added.has_value());
        sender = std::move(*added);
        auto video_transceiver = offerer->add_transceiver(*video, {});
        ASSERT_TRUE(video_transceiver.has_value());
        transceiver = std::move(*video_transceiver);
        auto made_channel = offerer->create_data_channel("chat", {});
        ASSERT_TRUE(made_channel.has_value());
        channel = std::move(*made_channel);
        // The answerer's receivers carry the offerer's stream once the offer is applied.
        auto* a = &*offerer;
        auto* b = &*answerer;
        const bool applied = loop.run([a, b]() -> asio::awaitable<bool> {
            auto offer = co_await a->create_offer({});
            if (!offer) co_return false;
            auto remote = wb::SessionDescription::parse(offer->to_string(), wb::SdpType::Offer);
            if (!remote) co_return false;
            co_return (co_await b->set_remote_description(std::move(*remote))).has_value();
        }());
        ASSERT_TRUE(applied);
        for (auto& r : answerer->receivers()) {
            auto streams = r.streams();
            if (!streams.empty() && !r.track()->id().empty() && r.track()->kind() == wb::MediaType::Audio) {
                receiver = r;
                stream = streams.front();
            }
        }
        ASSERT_TRUE(receiver && stream);
    }  // the factory and both connections are gone here

    EXPECT_EQ(RtcRuntime::live_count(), runtimes_before + 1);
    // Each of these calls crosses to the engine's threads.
    EXPECT_TRUE(audio->set_enabled(false));
    EXPECT_FALSE(audio->enabled());
    EXPECT_EQ(video->id(), "cam");
    EXPECT_EQ(sender->track()->id(), "mic");
    (void)sender->parameters();  // read on the engine's worker thread
    EXPECT_EQ(transceiver->sender().track()->id(), "cam");
    // Closing the connection stopped its transceivers.
    EXPECT_EQ(transceiver->direction(), wb::RtpTransceiverDirection::Stopped);
    EXPECT_EQ(receiver->track()->kind(), wb::MediaType::Audio);
    EXPECT_EQ(stream->id(), "shared");
    EXPECT_EQ(stream->audio_tracks().size(), 1U);
    EXPECT_EQ(channel->label(), "chat");
    // Never opened, the channel refuses what it is given, on the engine's thread.
    const std::uint8_t byte = 1;
    EXPECT_FALSE(channel->send({std::span<const std::uint8_t>(&byte, 1), true}).has_value());

    // Dropped in an order unlike the one they were made in, and the engine ends with
    // the last of them.
    channel.reset();
    stream.reset();
    audio.reset();
    receiver.reset();
    sender.reset();
    video.reset();
    EXPECT_EQ(RtcRuntime::live_count(), runtimes_before + 1);
    transceiver.reset();
    EXPECT_TRUE(runtimes_end(runtimes_before));
}

TEST(RtcRuntimes, EachFactoryHasItsOwnAndTheLastOneEndsTheEngine) {
    oru::media_bridge::install_bridge();
    const int before = settled_runtimes();
    std::optional<wb::PeerConnectionFactory> first = wb::PeerConnectionFactory::create(false, false);
    std::optional<wb::PeerConnectionFactory> second = wb::PeerConnectionFactory::create(false, false);
    EXPECT_EQ(RtcRuntime::live_count(), before + 2);
    first.reset();
    EXPECT_EQ(RtcRuntime::live_count(), before + 1);
    // The second runtime still works after the first has cleaned up after itself.
    {
        auto pc = second->create_peer_connection({});
        ASSERT_TRUE(pc.has_value());
        Loop loop;
        auto* only = &*pc;
        EXPECT_TRUE(
            loop.run([only]() -> asio::awaitable<bool> { co_return (co_await only->create_offer({})).has_value(); }()));
    }
    second.reset();
    EXPECT_TRUE(runtimes_end(before));
}

// Holds the library's signalling thread from a connection's job until `release`, or
// for `bound` at most, as a hostile peer's flood does; returns once the thread is held.
class HeldSignaling {
public:
    HeldSignaling(const wb::PeerConnection& on, std::chrono::milliseconds bound) {
        std::promise<void> held;
        auto holding = held.get_future();
        on.post_in_library([state = state_, bound,
                            held = std::make_shared<std::promise<void>>(std::move(held))](const wb::PeerConnection&) {
            held->set_value();
            std::unique_lock lock(state->mutex);
            state->changed.wait_for(lock, bound, [&] { return state->released; });
        });
        holding.wait();
    }
    ~HeldSignaling() { release(); }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Times the calls handed to it; longest() prints the longest as a figure and returns it.
class LongestLibraryCall {
public:
    template <typename F>
    void operator()(F call) {
        const auto started = std::chrono::steady_clock::now();
        call();
        longest_ = std::max(longest_, std::chrono::steady_clock::now() - started);
    }
    std::chrono::steady_clock::duration longest(const char* what) const {
        std::printf("[figure] the longest %s while the library is busy: %lld ms\n", what,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count()));
        return longest_;
    }

private:
    std::chrono::steady_clock::duration longest_{};
};

// The last handle of a connection let go of while a busy peer holds the library's
// signalling thread: the caller (the runtime thread, which chat shares) goes on at once,
// what it asks the library next finds the connection closed, and the engine still ends
// once the library is free.
TEST(ConnectionRelease, TheLastHandleGoesWithoutWaitingForABusyLibrary) {
    oru::media_bridge::install_bridge();
    const int before = settled_runtimes();
    std::optional<wb::RtpTransceiver> section;
    {
        auto factory = wb::PeerConnectionFactory::create(false, false);
        auto busy = factory.create_peer_connection({});
        auto made = factory.create_peer_connection({});
        ASSERT_TRUE(busy.has_value() && made.has_value());
        std::optional<wb::PeerConnection> dropped = std::move(*made);
        made = std::unexpected(wb::RtcError{});
        auto added = dropped->add_transceiver_for_media(wb::MediaType::Audio, {});
        ASSERT_TRUE(added.has_value());
        section = std::move(*added);

        HeldSignaling held(*busy, 3s);
        const auto started = std::chrono::steady_clock::now();
        dropped.reset();
        const auto took = std::chrono::steady_clock::now() - started;
        std::printf("[figure] the last handle of a connection let go of while the library is busy: %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_LT(took, 100ms);
        held.release();
        EXPECT_EQ(section->direction(), wb::RtpTransceiverDirection::Stopped);
    }
    section.reset();
    EXPECT_TRUE(runtimes_end(before));
}

namespace {

struct QuietAudioSink final : wb::AudioSink {
    void on_data(const std::int16_t*, std::uint32_t, std::uint32_t, std::uint32_t) override {}
};
struct QuietVideoSink final : wb::bridge::VideoSink {
    void on_frame(const wb::VideoFrame&) override {}
};

}  // namespace

// A track switched off and on, its volume set and its sinks added and removed while a
// busy peer holds the library's signalling thread: each call returns at once and the
// track answers what it was last asked; the library gets the changes, in their order,
// once it is free.
TEST(BusyLibraryTrack, ChangesAreQueuedAndAnsweredAtOnce) {
    oru::media_bridge::install_bridge();
    auto factory = wb::PeerConnectionFactory::create(false, false);
    auto audio = factory.create_audio_track("mic", wb::NativeAudioSource::create({}, 48000, 1, 20));
    auto video = factory.create_video_track("cam", factory.create_video_source(64, 48, false));
    auto busy = factory.create_peer_connection({});
    ASSERT_TRUE(busy.has_value());
    auto audio_sink = std::make_shared<QuietAudioSink>();
    auto video_sink = std::make_shared<QuietVideoSink>();
    LongestLibraryCall timed;
    {
        HeldSignaling held(*busy, 1500ms);
        timed([&] { EXPECT_TRUE(audio.set_enabled(false)); });
        timed([&] { EXPECT_TRUE(audio.set_enabled(true)); });
        timed([&] { EXPECT_FALSE(audio.set_enabled(true)); });
        timed([&] { EXPECT_TRUE(audio.set_enabled(false)); });
        timed([&] { EXPECT_FALSE(audio.enabled()); });
        timed([&] { audio.set_volume(0.5); });
        timed([&] { audio.add_audio_sink(audio_sink); });
        timed([&] { audio.remove_audio_sink(audio_sink.get()); });
        timed([&] { video.add_video_sink(video_sink); });
        timed([&] { video.remove_video_sink(video_sink.get()); });
        timed([&] { EXPECT_TRUE(video.set_enabled(false)); });
        timed([&] { EXPECT_FALSE(video.enabled()); });
        timed([&] { EXPECT_EQ(video.id(), "cam"); });
    }
    EXPECT_LT(timed.longest("track call"), 100ms);
    // Asked of the library itself, after the queued changes.
    EXPECT_FALSE(oru::media_bridge::engine_track(*audio.handle())->enabled());
    EXPECT_FALSE(oru::media_bridge::engine_track(*video.handle())->enabled());
    EXPECT_FALSE(audio.enabled());
}

// A received track's handle made while a busy peer holds the library's signalling
// thread (the program looks a receiver's track up on its runtime), its flag and state
// read and the flag changed: none of it waits, the handle answers the library's
// defaults, and once the library is free the change is applied as for received audio
// (by the volume, never the library's own flag).
TEST(BusyLibraryTrack, AReceivedTracksHandleIsMadeAndReadWithoutWaiting) {
    oru::media_bridge::install_bridge();
    auto factory = wb::PeerConnectionFactory::create(false, false);
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc.has_value());
    auto section = pc->add_transceiver_for_media(wb::MediaType::Audio, {});
    ASSERT_TRUE(section.has_value());
    auto receiver = section->receiver();
    std::optional<wb::MediaStreamTrack> track;
    LongestLibraryCall timed;
    {
        HeldSignaling held(*pc, 1500ms);
        timed([&] { track = receiver.track(); });
        ASSERT_TRUE(track);
        timed([&] { EXPECT_EQ(track->state(), wb::TrackState::Live); });
        timed([&] { EXPECT_TRUE(track->enabled()); });
        timed([&] { EXPECT_TRUE(track->set_enabled(false)); });
        timed([&] { EXPECT_FALSE(track->enabled()); });
    }
    EXPECT_LT(timed.longest("received track call"), 100ms);
    // Asked of the library itself, after the queued jobs: its flag untouched.
    EXPECT_TRUE(oru::media_bridge::engine_track(*track->handle())->enabled());
    EXPECT_FALSE(track->enabled());
    EXPECT_EQ(track->state(), wb::TrackState::Live);
    // The connection's close ends its received tracks: the handle hears of it.
    pc->close();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (track->state() != wb::TrackState::Ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(track->state(), wb::TrackState::Ended);
}

// A data channel's state and id asked while a busy peer holds the library's signalling
// thread (the room's runtime asks them between its other work): both answer at once with
// what the library last reported (the calls' tests see them follow an opening and a
// close).
TEST(BusyLibraryDataChannel, ItsStateAndIdAnswerWithoutWaiting) {
    oru::media_bridge::install_bridge();
    auto factory = wb::PeerConnectionFactory::create(false, false);
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc.has_value());
    auto channel = pc->create_data_channel("chat", wb::DataChannelInit{true, std::nullopt, std::nullopt, "", true, 7});
    ASSERT_TRUE(channel.has_value());
    LongestLibraryCall timed;
    {
        HeldSignaling held(*pc, 1500ms);
        timed([&] { EXPECT_EQ(channel->state(), wb::DataChannelState::Connecting); });
        timed([&] { EXPECT_EQ(channel->id(), 7); });
        timed([&] { EXPECT_EQ(channel->label(), "chat"); });
    }
    EXPECT_LT(timed.longest("data channel call"), 50ms);
}

// A program that lets go of its last connection while the library is busy and ends at
// once still ends cleanly: its end waits for the release still running.
TEST(ConnectionReleaseDeathTest, AProgramEndingRightAfterItsLastConnectionEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            oru::media_bridge::install_bridge();
            {
                auto factory = wb::PeerConnectionFactory::create(false, false);
                auto made_busy = factory.create_peer_connection({});
                auto made_dropped = factory.create_peer_connection({});
                if (!made_busy || !made_dropped) std::_Exit(3);
                std::optional<wb::PeerConnection> busy = std::move(*made_busy);
                std::optional<wb::PeerConnection> dropped = std::move(*made_dropped);
                made_busy = made_dropped = std::unexpected(wb::RtcError{});
                // Held past the program's end: never let go of here (kept in storage
                // the leak check reads, so it is held, not lost).
                static HeldSignaling* volatile held = nullptr;
                held = new HeldSignaling(*busy, 300ms);
                (void)held;
                dropped.reset();
                busy.reset();
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Ending a runtime stops the worker first, then the signalling thread, then the network
// thread: each one's last task sees its own thread told to quit in that order.
TEST(RtcRuntimes, ThreadsStopWorkerThenSignalingThenNetwork) {
    auto runtime = RtcRuntime::create();
    std::mutex mutex;
    std::vector<std::string> stopped;
    std::atomic<int> running = 0;
    const auto hold_until_quit = [&](rtc::Thread* thread, std::string name) {
        thread->PostTask([&, thread, name] {
            ++running;
            while (!thread->IsQuitting()) std::this_thread::sleep_for(1ms);
            std::lock_guard lock(mutex);
            stopped.push_back(name);
        });
    };
    hold_until_quit(runtime->network_thread(), "network");
    hold_until_quit(runtime->signaling_thread(), "signaling");
    hold_until_quit(runtime->worker_thread(), "worker");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (running.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(running.load(), 3);
    runtime.reset();
    EXPECT_EQ(stopped, (std::vector<std::string>{"worker", "signaling", "network"}));
}

// The engine's sink is installed with the first factory; a debug level set only later
// still brings the engine's verbose lines into the program's log.
TEST(EngineLog, FollowsTheLogLevelSetAfterTheFirstFactory) {
    oru::media_bridge::install_bridge();
    auto log = oru::base::logger("webrtc_binding");
    const auto level = log->level();
    log->set_level(spdlog::level::info);
    { auto factory = wb::PeerConnectionFactory::create(false, false); }
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    log->sinks().push_back(ring);
    RTC_LOG(LS_VERBOSE) << "engine line at info 8c1f";
    log->set_level(spdlog::level::debug);
    RTC_LOG(LS_VERBOSE) << "engine line at debug 8c1f";
    log->set_level(level);
    std::erase(log->sinks(), ring);
    const auto lines = ring->last_formatted();
    const auto seen = [&](std::string_view text) {
        return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_FALSE(seen("engine line at info 8c1f"));
    EXPECT_TRUE(seen("engine line at debug 8c1f"));
}

// Bytes that are not UTF-8 reach the program's log as U+FFFD, one per invalid subpart;
// the valid text around them is kept as it was.
TEST(EngineLog, InvalidUtf8BecomesTheReplacementCharacter) {
    oru::media_bridge::install_bridge();
    auto log = oru::base::logger("webrtc_binding");
    const auto level = log->level();
    { auto factory = wb::PeerConnectionFactory::create(false, false); }
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    ring->set_pattern("%v");
    log->sinks().push_back(ring);
    log->set_level(spdlog::level::debug);
    RTC_LOG(LS_INFO) << "bad 5e0d [\xff|\xe0\x80|\xc3\xa9|\xf0\x9f\x98]";
    log->set_level(level);
    std::erase(log->sinks(), ring);
    const auto lines = ring->last_formatted();
    const auto line = std::ranges::find_if(lines, [](const std::string& l) { return l.contains("bad 5e0d"); });
    ASSERT_NE(line, lines.end());
    EXPECT_TRUE(line->contains("[\uFFFD|\uFFFD\uFFFD|\u00E9|\uFFFD]")) << *line;
}

TEST(RandomUuid, IsAVersionFourUuidInLowerCase) {
    oru::media_bridge::install_bridge();
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto uuid = wb::create_random_uuid();
        ASSERT_EQ(uuid.size(), 36U) << uuid;
        for (std::size_t at = 0; at < uuid.size(); ++at) {
            const char c = uuid[at];
            if (at == 8 || at == 13 || at == 18 || at == 23)
                EXPECT_EQ(c, '-') << uuid;
            else
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << uuid;
        }
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 64U);
}
