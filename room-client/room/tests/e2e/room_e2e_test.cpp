// Two rooms against the stand-in media server with real media: a tone published by
// one reaches the other, mutes travel both ways, and the room survives a dropped
// socket (resume, same sid) and a server-asked restart (new sid, track republished);
// a server-asked disconnect closes it, an unanswered publish fails at the limit, and
// reliable data sent across a drop arrives once, in order.

#include "oru/room/room/room.hpp"

#include "oru/base/log.hpp"
#include "oru/room/rtc_engine/session.hpp"
#include "oru/webrtc_binding/media_sections.hpp"
#include "oru/webrtc_binding/streams.hpp"

#include "../../../../media-bridge/tests/goertzel.hpp"
#include "fixture.hpp"
#include "../log_capture.hpp"
#include "../room_tasks.hpp"
#include "test_runtime.hpp"
#include "rtc_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>
#include <filesystem>
#include <functional>
#include <utility>
#include <fstream>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
using media_server::testing::MediaServerFixture;
using namespace std::chrono_literals;

using Runtime = media_server::testing::TestRuntime;

// The last two seconds of a remote audio track, mono.
struct Listener final : wb::AudioSink {
    std::mutex mutex;
    std::vector<std::int16_t> audio;
    std::uint32_t rate = 48000;
    std::atomic<std::uint64_t> frames{0};
    void on_data(const std::int16_t* samples, std::uint32_t sample_rate, std::uint32_t channels,
                 std::uint32_t count) override {
        std::lock_guard lock(mutex);
        rate = sample_rate;
        for (std::uint32_t i = 0; i < count; ++i) audio.push_back(samples[static_cast<std::size_t>(i) * channels]);
        const std::size_t keep = static_cast<std::size_t>(rate) * 2;
        if (audio.size() > 2 * keep) audio.erase(audio.begin(), audio.end() - static_cast<std::ptrdiff_t>(keep));
        frames += count;
    }
    void clear() {
        std::lock_guard lock(mutex);
        audio.clear();
    }
    // The last half second carries the 440 Hz tone above -50 dBFS.
    bool hears_tone() {
        std::lock_guard lock(mutex);
        const std::size_t half = rate / 2;
        if (audio.size() < half) return false;
        std::vector<std::int16_t> last(audio.end() - static_cast<std::ptrdiff_t>(half), audio.end());
        double sum = 0;
        for (auto x : last) sum += static_cast<double>(x) * x;
        const double rms = std::sqrt(sum / static_cast<double>(last.size()));
        const double dbfs = 20 * std::log10(std::max(rms, 1e-9) / 32768.0);
        const double tone = test::goertzel_power(last, 440, rate);
        return dbfs > -50 && tone > 100 * test::goertzel_power(last, 1000, rate);
    }
};

// A real-time 440 Hz source: one 10 ms block per 10 ms.
class Tone {
public:
    Tone() : source_(wb::NativeAudioSource::create({}, 48000, 1, 0)) {
        thread_ = std::thread([this] {
            std::vector<std::int16_t> block(480);
            std::size_t n = 0;
            auto next = std::chrono::steady_clock::now();
            while (!stop_) {
                for (auto& x : block)
                    x = static_cast<std::int16_t>(
                        9000 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n++) / 48000.0));
                source_->capture_frame(block.data(), block.size(), 48000, 1, 480, nullptr, nullptr);
                next += 10ms;
                std::this_thread::sleep_until(next);  // pacing a real-time source, not waiting for an event
            }
        });
    }
    ~Tone() {
        stop_ = true;
        thread_.join();
    }
    const std::shared_ptr<wb::NativeAudioSource>& source() const { return source_; }

private:
    std::shared_ptr<wb::NativeAudioSource> source_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The metadata the n-th frame of a pattern carries, when it carries any: each value
// names the frame, so a receiver can tell that the two travelled together.
wb::FrameMetadata pattern_metadata(std::uint32_t n) {
    return wb::FrameMetadata{.user_timestamp = 1'700'000'000'000'000ull + n, .frame_id = n + 1, .user_data = {}};
}

// A real-time synthetic camera: frames of one flat colour (Y, U, V) at 30 a second.
class Pattern {
public:
    Pattern(const wb::PeerConnectionFactory& factory, std::int32_t width, std::int32_t height,
            bool with_metadata = false)
        : source_(factory.create_video_source(width, height, false)) {
        thread_ = std::thread([this, width, height, with_metadata] {
            auto next = std::chrono::steady_clock::now();
            std::int64_t t = 0;
            std::uint32_t n = 0;
            while (!stop_) {
                auto buffer = wb::I420Buffer::create(width, height);
                std::fill_n(buffer->data(0), buffer->stride(0) * buffer->rows(0), std::uint8_t{200});
                std::fill_n(buffer->data(1), buffer->stride(1) * buffer->rows(1), std::uint8_t{60});
                std::fill_n(buffer->data(2), buffer->stride(2) * buffer->rows(2), std::uint8_t{170});
                wb::VideoFrame frame{buffer, t, 0, 0};
                if (with_metadata) frame.frame_metadata = pattern_metadata(n++);
                source_->on_captured_frame(frame);
                t += 33333;
                next += 33ms;
                std::this_thread::sleep_until(next);  // pacing a real-time source, not waiting for an event
            }
        });
    }
    ~Pattern() {
        stop_ = true;
        thread_.join();
    }
    const std::shared_ptr<wb::bridge::VideoTrackSource>& source() const { return source_; }

private:
    std::shared_ptr<wb::bridge::VideoTrackSource> source_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What a remote video track decodes: the last frame's size and its mean luma.
struct Watcher final : wb::bridge::VideoSink {
    std::mutex mutex;
    std::int32_t width = 0, height = 0;
    double luma = 0, u = 0;
    std::atomic<std::uint64_t> frames{0};
    void on_frame(const wb::VideoFrame& frame) override {
        const auto& b = *frame.i420();
        double sum = 0, sum_u = 0;
        for (std::int32_t i = 0; i < b.rows(0); ++i)
            sum += b.data(0)[static_cast<std::size_t>(i) * b.stride(0) + b.width() / 2];
        for (std::int32_t i = 0; i < b.rows(1); ++i)
            sum_u += b.data(1)[static_cast<std::size_t>(i) * b.stride(1) + b.stride(1) / 2];
        std::lock_guard lock(mutex);
        width = b.width();
        height = b.height();
        luma = sum / b.rows(0);
        u = sum_u / b.rows(1);
        ++frames;
    }
    bool sees(std::int32_t w, std::int32_t h) {
        std::lock_guard lock(mutex);
        return width == w && height == h && std::abs(luma - 200) < 12 && std::abs(u - 60) < 12;
    }
    std::string seen() {
        std::lock_guard lock(mutex);
        return fmt::format("{} frames, last {}x{} luma {:.0f} u {:.0f}", frames.load(), width, height, luma, u);
    }
};

struct Member {
    std::shared_ptr<Room> room;
    std::optional<base::ChannelReceiver<RoomEvent>> events;
    std::vector<RoomEvent> seen;  // every event read so far
};

class RoomE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media_server::ServerConfig config;
        config.departure_timeout = 20s;
        server_ = new MediaServerFixture(config, media_server::make_rtc_backend());
        factory_ = new wb::PeerConnectionFactory(wb::PeerConnectionFactory::create(false, true));
    }
    static void TearDownTestSuite() {
        delete factory_;
        delete server_;
    }
    static MediaServerFixture& server() { return *server_; }

    void TearDown() override {
        for (auto& m : members_) close(m);
    }

    // The room's other way to join, a publisher and a subscriber connection.
    static RoomConnectOptions two_connections() {
        RoomConnectOptions options;
        options.single_pc_mode = false;
        return options;
    }

    // A publishes a two-layer picture; B asks for each layer and receives its size.
    void viewer_asks_each_layer(const std::string& room, const RoomConnectOptions& connect);

    Member& join(const std::string& room, const std::string& identity, RoomConnectOptions options = {}) {
        auto token = server().token(room, identity, "name " + identity);
        auto joined = runtime_.run(Room::connect(server().url(), token, std::move(options), *factory_));
        if (!joined) throw std::runtime_error("join failed: " + joined.error().text());
        return members_.emplace_back(Member{joined->first, std::move(joined->second), {}});
    }

    void close(Member& m) {
        if (!m.room) return;
        runtime_.run([](std::shared_ptr<Room> r) -> asio::awaitable<void> { co_await r->close(); }(m.room));
    }

    // Reads events until one satisfies `match` (bounded); every event read is kept.
    std::optional<RoomEvent> next(Member& m, const std::function<bool(const RoomEvent&)>& match,
                                  std::chrono::seconds bound = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()) + 1s;
            auto event = runtime_.run(
                [](base::ChannelReceiver<RoomEvent>* rx,
                   std::chrono::seconds bound) -> asio::awaitable<std::optional<RoomEvent>> {
                    using namespace asio::experimental::awaitable_operators;
                    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
                    auto first = co_await (rx->receive() || timer.async_wait(asio::use_awaitable));
                    if (first.index() == 1) co_return std::nullopt;
                    auto& got = std::get<0>(first);
                    if (!got) co_return std::nullopt;
                    co_return std::move(*got);
                }(&*m.events, left),
                left + 5s);
            if (!event) return std::nullopt;
            m.seen.push_back(*event);
            if (match(*event)) return event;
        }
        return std::nullopt;
    }

    template <class E>
    std::optional<E> next_of(Member& m, const std::function<bool(const E&)>& match = {},
                             std::chrono::seconds bound = 30s) {
        auto event = next(
            m,
            [&](const RoomEvent& e) {
                const auto* x = std::get_if<E>(&e);
                return x && (!match || match(*x));
            },
            bound);
        if (!event) return std::nullopt;
        return std::get<E>(*event);
    }

    template <class E>
    static std::size_t count_of(const Member& m, const std::function<bool(const E&)>& match = {}) {
        std::size_t n = 0;
        for (const auto& e : m.seen)
            if (const auto* x = std::get_if<E>(&e); x && (!match || match(*x))) ++n;
        return n;
    }

    bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds bound = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!check()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);  // polling an outside state, bounded
        }
        return true;
    }

    LocalPublication publish_tone(Member& m, const Tone& tone, RoomConnectOptions = {}) {
        auto track = create_local_audio_track("tone", *factory_, tone.source());
        PublishOptions options;
        options.source = TrackSource::Microphone;
        auto published = runtime_.run(m.room->publish_track(track, options));
        if (!published) throw std::runtime_error("publish failed: " + published.error().text());
        return *published;
    }

    // A's tone, published and heard at B: the publication and B's listener.
    struct HeardTone {
        LocalPublication publication;
        std::shared_ptr<Listener> heard;
    };
    HeardTone publish_heard_tone(Member& a, Member& b, const Tone& tone) {
        auto publication = publish_tone(a, tone);
        auto heard = listen(b, publication.state->sid);
        if (!wait_until([&] { return heard->hears_tone(); })) throw std::runtime_error("B never heard A's tone");
        return {std::move(publication), std::move(heard)};
    }

    // B's subscription to the track `sid`, with a listener on it.
    std::shared_ptr<Listener> listen(Member& b, const std::string& sid) {
        auto subscribed =
            next_of<ev::TrackSubscribed>(b, [&](const ev::TrackSubscribed& e) { return e.track.sid == sid; });
        if (!subscribed) throw std::runtime_error("the track never reached the subscriber");
        auto listener = std::make_shared<Listener>();
        subscribed->track.rtc_track.add_audio_sink(listener);
        return listener;
    }

    // Signalling upgrades on either join path so far.
    std::uint64_t upgrades() {
        auto counts = server().control_get("upgrades");
        std::uint64_t total = 0;
        for (const char* path : {"/rtc", "/rtc/v1"})
            if (const auto* n = counts.find(path)) total += n->as_u64();
        return total;
    }
    // Every join path and its validate endpoint answer `status` (0: as usual again).
    void refuse_signalling(unsigned status) {
        const auto code = std::to_string(status);
        for (std::string path : {"/rtc", "/rtc/v1"}) {
            server().control("status",
                             R"({"path":")" + path + R"(","kind":"upgrade","body":"refused","status":)" + code + "}");
            server().control("status", R"({"path":")" + path +
                                           R"(/validate","kind":"validate","body":"refused","status":)" + code + "}");
        }
    }
    // A server setting put back when the test ends, whatever way it ends.
    struct Restore {
        explicit Restore(std::function<void()> f) : undo(std::move(f)) {}
        // A moved hold is put back once, by its last owner.
        Restore(Restore&& other) noexcept : undo(std::exchange(other.undo, nullptr)) {}
        ~Restore() {
            if (undo) undo();
        }
        std::function<void()> undo;
    };
    // Drops the member's signalling and has the server hold what follows: the resume
    // gets no answer in time, and the restart's join then waits at the server. `held`
    // tells whether that join reached the server (the member listed under a new sid)
    // within the bound; the hold lasts as long as the returned Restore.
    [[nodiscard]] Restore hold_the_restarts_join(const std::string& identity, bool& held) {
        const auto first_sid = server_sid(identity);
        server().control("config", R"({"reconnectDelayMs":7000,"joinDelayMs":8000})");
        Restore restore{[] { server().control("config", R"({"reconnectDelayMs":0,"joinDelayMs":0})"); }};
        server().control("inject", R"({"identity":")" + identity + R"(","action":"drop"})");
        held = wait_until(
            [&] {
                const auto sid = server_sid(identity);
                return !sid.empty() && sid != first_sid;
            },
            15s);
        return restore;
    }
    // The server answers every add_track 2.5 s late while the returned Restore lives: a
    // restart's republish is then out for a while.
    [[nodiscard]] Restore hold_add_track() {
        server().control("requests/rule", R"({"request":"add_track","delayMs":2500})");
        return Restore{[] { server().control("requests/rule", R"({"request":"add_track","delayMs":0})"); }};
    }
    // Has the server restart the member's session and waits until the restart has joined
    // (the member listed under a new sid) and a second more, so that its republish is
    // out; the new sid, or none when the restart never joined.
    std::string restart_until_its_republish_is_out(const std::string& identity) {
        const auto before = server_sid(identity);
        server().control("inject", R"({"identity":")" + identity +
                                       R"(","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
        const bool joined = wait_until([&] {
            const auto sid = server_sid(identity);
            return !sid.empty() && sid != before;
        });
        if (!joined) return {};
        std::this_thread::sleep_for(1s);
        return server_sid(identity);
    }

    // How many AddTrack requests the server has had from `identity`, and how many
    // tracks it lists for it.
    std::size_t add_tracks_asked(const std::string& identity) {
        std::size_t n = 0;
        const auto list = server().control_get("requests");
        for (const auto& line : list.as_array())
            if (const auto& text = line.as_string();
                text.starts_with(identity + ": ") && text.find("AddTrack") != text.npos)
                ++n;
        return n;
    }
    std::size_t server_tracks(const std::string& identity) {
        auto p = server().participant(identity);
        return p.is_null() ? 0 : p.find("tracks")->as_array().size();
    }
    // Once the member's `asks`-th AddTrack is at the server (answered late, as
    // hold_add_track has it), a network change starts a reconnect, which waits for the
    // networks to settle (the member's `network_settle`, longer than the answer's delay)
    // and holds the sender back meanwhile; the answer goes out over the live signalling,
    // and right after it the server asks for a full reconnect.
    void answer_then_restart(Member& m, const std::string& identity, std::size_t asks) {
        ASSERT_TRUE(wait_until([&] { return add_tracks_asked(identity) == asks; }, 15s))
            << "the publish never reached the server";
        // What the library reports when the address the connection used goes away.
        auto s = m.room->engine()->session();
        ASSERT_TRUE(s && s->rtc_tx);
        ASSERT_TRUE(s->rtc_tx->send(rtc_engine::RtcEvent{rtc_engine::rtc_event::LocalCandidatesRemoved{
            {wb::Candidate{"192.0.2.7", 50000, "udp", "local"}}, proto::SignalTarget::Publisher}}));
        ASSERT_TRUE(wait_until([&] { return server_tracks(identity) == 1; }, 10s)) << "the server never answered";
        server().control("inject", R"({"identity":")" + identity +
                                       R"(","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
    }

    // Whether the server lists nobody in `room`.
    bool room_empty(const std::string& room) {
        const auto list = server().participants();
        for (const auto& p : list.as_array())
            if (p.find("room")->as_string() == room) return false;
        return true;
    }

    void publish_overtaken_by_restarts(const std::string& room, const std::string& identity, int overtakes);

    std::string server_sid(const std::string& identity) {
        auto p = server().participant(identity);
        return p.is_null() ? std::string() : p.find("sid")->as_string();
    }

    static MediaServerFixture* server_;
    static wb::PeerConnectionFactory* factory_;
    Runtime runtime_;
    std::deque<Member> members_;  // closed by TearDown
};

MediaServerFixture* RoomE2e::server_ = nullptr;
wb::PeerConnectionFactory* RoomE2e::factory_ = nullptr;

TEST_F(RoomE2e, AToneReachesTheOtherSideAndMutesTravelBothWays) {
    auto& a = join("tone", "a1");
    auto& b = join("tone", "b1");
    // The first two events of a connect.
    auto first = next(a, [](const RoomEvent&) { return true; });
    ASSERT_TRUE(first && std::holds_alternative<ev::Connected>(*first));
    auto second = next(a, [](const RoomEvent&) { return true; });
    ASSERT_TRUE(second && std::holds_alternative<ev::ConnectionStateChanged>(*second));
    ASSERT_TRUE(
        next_of<ev::ParticipantConnected>(a, [](const auto& e) { return e.participant.state->identity == "b1"; }));
    // A room joined with the default options carries its media over one connection:
    // everything below travels that way.
    EXPECT_TRUE(server().participant("a1").find("singlePc")->as_bool());
    EXPECT_TRUE(server().participant("b1").find("singlePc")->as_bool());

    Tone tone;
    auto publication = publish_tone(a, tone);
    EXPECT_TRUE(publication.state->sid.starts_with("TR_"));
    ASSERT_TRUE(next_of<ev::LocalTrackPublished>(a));
    auto heard = listen(b, publication.state->sid);
    EXPECT_TRUE(wait_until([&] { return heard->hears_tone(); })) << "no 440 Hz tone above -50 dBFS at the subscriber";
    // The server told A that somebody subscribed to its track.
    auto subscribed = next_of<ev::LocalTrackSubscribed>(a);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->track, *publication.state->local_track);

    // A mutes: B sees the publication muted, then unmuted.
    auto muting = runtime_.run(a.room->set_track_muted(publication.state->sid, true));
    ASSERT_TRUE(muting) << muting.error().text();
    auto muted = next_of<ev::TrackMuted>(b);
    ASSERT_TRUE(muted);
    EXPECT_EQ(std::get<RemotePublication>(muted->publication).state->sid, publication.state->sid);
    ASSERT_TRUE(runtime_.run(a.room->set_track_muted(publication.state->sid, false)));
    ASSERT_TRUE(next_of<ev::TrackUnmuted>(b));

    ASSERT_TRUE(next_of<ev::TrackUnmuted>(a));  // A's own mute and unmute, read past

    // The server asks A to mute: A mutes its own track, reports it, and B sees it.
    server().control(
        "inject", R"({"identity":"a1","action":"mute","trackSid":")" + publication.state->sid + R"(","muted":true})");
    auto self_muted = next_of<ev::TrackMuted>(a);
    ASSERT_TRUE(self_muted);
    EXPECT_TRUE(std::holds_alternative<LocalParticipant>(self_muted->participant));
    EXPECT_FALSE(publication.state->local_track->state->rtc_track.enabled());
    EXPECT_TRUE(next_of<ev::TrackMuted>(b));
    EXPECT_TRUE(wait_until(
        [&] { return server().participant("a1").find("tracks")->as_array().at(0).find("muted")->as_bool(); }));

    // The server's speaker and quality reports reach A about itself.
    server().control("inject", R"({"identity":"a1","action":"speakers"})");
    auto speakers = next_of<ev::ActiveSpeakersChanged>(a);
    ASSERT_TRUE(speakers);
    ASSERT_EQ(speakers->speakers.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<LocalParticipant>(speakers->speakers[0]));
    EXPECT_TRUE(a.room->local_participant().state->speaking);
    server().control("inject", R"({"identity":"a1","action":"quality","quality":3})");
    auto quality = next_of<ev::ConnectionQualityChanged>(a);
    ASSERT_TRUE(quality);
    EXPECT_EQ(quality->quality, ConnectionQuality::Lost);
}

TEST_F(RoomE2e, APublishedTrackMutedDirectlyTellsTheServerAndTheRoomAndTheRoomCanUnmuteIt) {
    auto& a = join("trackmute", "a9");
    auto& b = join("trackmute", "b9");
    Tone tone;
    auto publication = publish_tone(a, tone);
    ASSERT_TRUE(next_of<ev::TrackPublished>(b));
    const auto server_muted = [&] {
        return server().participant("a9").find("tracks")->as_array().at(0).find("muted")->as_bool();
    };
    auto track = *publication.state->local_track;

    // The program mutes the track itself, not through the room.
    track.set_muted(true);
    auto muted = next_of<ev::TrackMuted>(a);
    ASSERT_TRUE(muted);
    EXPECT_TRUE(std::holds_alternative<LocalParticipant>(muted->participant));
    EXPECT_EQ(std::get<LocalPublication>(muted->publication), publication);
    EXPECT_TRUE(wait_until(server_muted));
    EXPECT_TRUE(next_of<ev::TrackMuted>(b));
    EXPECT_FALSE(track.state->rtc_track.enabled());

    // The room's unmute finds the track muted and undoes it, the server told again.
    ASSERT_TRUE(runtime_.run(a.room->set_track_muted(publication.state->sid, false)));
    EXPECT_TRUE(track.state->rtc_track.enabled());
    EXPECT_FALSE(track.is_muted());
    ASSERT_TRUE(next_of<ev::TrackUnmuted>(a));
    EXPECT_TRUE(wait_until([&] { return !server_muted(); }));
    EXPECT_TRUE(next_of<ev::TrackUnmuted>(b));
}

TEST_F(RoomE2e, ADroppedSocketResumesWithTheSameSidAndTheToneComesBack) {
    auto& a = join("drop", "a2");
    auto& b = join("drop", "b2");
    Tone tone;
    const auto [publication, heard] = publish_heard_tone(a, b, tone);
    const auto sid_before = a.room->local_participant().state->sid;

    server().control("inject", R"({"identity":"a2","action":"drop"})");
    ASSERT_TRUE(next_of<ev::Reconnecting>(a));
    ASSERT_TRUE(next_of<ev::Reconnected>(a));
    const auto back = std::chrono::steady_clock::now();
    EXPECT_EQ(a.room->local_participant().state->sid, sid_before);
    EXPECT_EQ(server_sid("a2"), sid_before);
    EXPECT_EQ(server().participant("a2").find("resumes")->as_u64(), 1u);
    EXPECT_TRUE(wait_until([&] { return server().participant("a2").find("syncStates")->as_u64() >= 1; }));
    // Who may subscribe to A's tracks is told again.
    EXPECT_TRUE(wait_until([&] { return server().participant("a2").find("permissionUpdates")->as_u64() == 1; }));

    heard->clear();
    EXPECT_TRUE(wait_until([&] { return heard->hears_tone(); }, 5s)) << "the tone did not come back within 5 s";
    EXPECT_LT(std::chrono::steady_clock::now() - back, 5s + 500ms);
    // B never saw A leave.
    (void)next(
        b, [](const RoomEvent&) { return false; }, 1s);
    EXPECT_EQ(count_of<ev::ParticipantDisconnected>(b), 0u);
    EXPECT_EQ(count_of<ev::TrackUnpublished>(b), 0u);
}

TEST_F(RoomE2e, ASecondDropDuringTheResumeIsRecoveredAndLaterJoinsAreSeen) {
    // A comes back under a new session while its server-side predecessor still waits out
    // its departure timeout: the server takes the identity back from it.
    auto& a = join("twice", "a10");
    server().control("inject", R"({"identity":"a10","action":"drop"})");
    ASSERT_TRUE(next_of<ev::Reconnecting>(a));
    // The state sync follows the server's answer to the resume; the peer wait after it
    // lasts at least its grace period, so this drop falls inside the resume.
    ASSERT_TRUE(wait_until([&] {
        auto p = server().participant("a10");
        return !p.is_null() && p.find("syncStates")->as_u64() >= 1;
    }));
    server().control("inject", R"({"identity":"a10","action":"drop"})");
    ASSERT_TRUE(next_of<ev::Reconnected>(a, {}, 60s));
    // A's signalling is alive again: it hears of C at once, not only once its media
    // fails for want of a server that still knows it.
    auto& c = join("twice", "c10");
    (void)c;
    EXPECT_TRUE(next_of<ev::ParticipantConnected>(
        a, [](const auto& e) { return e.participant.state->identity == "c10"; }, 5s))
        << "A never heard of C after the second drop";
    EXPECT_TRUE(wait_until([&] {
        auto p = server().participant("a10");
        return !p.is_null() && p.find("connected")->as_bool();
    }));
}

TEST_F(RoomE2e, AServerAskedReconnectRestartsUnderANewSidAndRepublishes) {
    auto& a = join("restart", "a3");
    auto& b = join("restart", "b3");
    Tone tone;
    const auto [publication, heard] = publish_heard_tone(a, b, tone);
    const auto sid_before = a.room->local_participant().state->sid;
    // Kept now: the republish takes the track out of the old publication.
    const auto track_before = *publication.state->local_track;

    server().control("inject", R"({"identity":"a3","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
    ASSERT_TRUE(next_of<ev::Reconnecting>(a));
    auto republished = next_of<ev::LocalTrackRepublished>(a);
    ASSERT_TRUE(republished);
    EXPECT_EQ(republished->previous_sid, publication.state->sid);
    const auto new_sid = republished->publication.state->sid;
    EXPECT_NE(new_sid, publication.state->sid);
    ASSERT_TRUE(next_of<ev::Reconnected>(a));
    // Who may subscribe to A's tracks is told again.
    EXPECT_TRUE(wait_until([&] { return server().participant("a3").find("permissionUpdates")->as_u64() == 1; }));
    EXPECT_NE(a.room->local_participant().state->sid, sid_before);
    EXPECT_EQ(server_sid("a3"), a.room->local_participant().state->sid);
    // The same track object carries on under its new publication.
    EXPECT_EQ(republished->track, track_before);

    auto heard_again = listen(b, new_sid);
    EXPECT_TRUE(wait_until([&] { return heard_again->hears_tone(); }))
        << "the republished tone never reached the subscriber";
}

// A publish the server answers while a reconnect holds the sender back, the session
// that answered then replaced by a full restart: here the reconnect follows a network
// change (it waits for the networks to settle first, the session still up), and the
// server asks for a full reconnect right after its answer. The track ends published on
// the new session, once, under the sid that session gave it, and is heard there.
TEST_F(RoomE2e, APublishAnsweredJustBeforeARestartIsPublishedOnTheNewSession) {
    RoomConnectOptions options;
    options.timings.network_settle = 6s;
    options.timings.publish_timeout = 20s;
    auto& a = join("answered-restart", "ar1", options);
    auto& b = join("answered-restart", "ar2");
    Tone tone;
    auto track = create_local_audio_track("tone", *factory_, tone.source());
    PublishOptions publish;
    publish.source = TrackSource::Microphone;
    const auto first_sid = server_sid("ar1");
    auto result = std::make_shared<std::promise<std::expected<LocalPublication, RoomError>>>();
    auto published = result->get_future();
    {
        auto answers = hold_add_track();
        asio::co_spawn(
            runtime_.io(),
            [](std::shared_ptr<Room> room, LocalTrack track, PublishOptions options,
               auto done) -> asio::awaitable<void> {
                done->set_value(co_await room->publish_track(std::move(track), std::move(options)));
            }(a.room, track, publish, result),
            asio::detached);
        answer_then_restart(a, "ar1", 1);
    }
    ASSERT_EQ(published.wait_for(40s), std::future_status::ready) << "the publish never ended";
    auto publication = published.get();
    ASSERT_TRUE(publication) << publication.error().text();
    ASSERT_NE(server_sid("ar1"), first_sid) << "no restart replaced the session";
    EXPECT_EQ(server_sid("ar1"), a.room->local_participant().state->sid);
    ASSERT_TRUE(wait_until([&] { return server_tracks("ar1") == 1; }, 10s))
        << "the new session never heard of the track: " << server().participant("ar1").to_text();
    const auto server_track = server().participant("ar1").find("tracks")->as_array().at(0).find("sid")->as_string();
    EXPECT_EQ(publication->state->sid, server_track);
    EXPECT_EQ(track.state->sid, server_track);
    const auto locals = a.room->local_participant().state->publications;
    ASSERT_EQ(locals.size(), 1u);
    EXPECT_EQ(locals.begin()->first, server_track);
    EXPECT_TRUE(next_of<ev::Reconnected>(a, {}, 20s));
    auto heard = listen(b, server_track);
    EXPECT_TRUE(wait_until([&] { return heard->hears_tone(); }, 15s)) << "the track never reached the other side";
    // Published once: nothing else is asked for it later.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(server_tracks("ar1"), 1u);
}

// The same publish, its ask again on the new session still waiting for the answer when
// the server asks for a full reconnect once more, `overtakes` times in a row: each ask,
// on a session no answer can come over any more, is let go at once and asked on the
// session that replaced it, and the track ends published once on the last one, long
// before an ask's time limit.
void RoomE2e::publish_overtaken_by_restarts(const std::string& room, const std::string& identity, int overtakes) {
    RoomConnectOptions options;
    options.timings.network_settle = 6s;
    options.timings.publish_timeout = 20s;
    auto& a = join(room, identity, options);
    auto& b = join(room, identity + "-b");
    Tone tone;
    auto track = create_local_audio_track("tone", *factory_, tone.source());
    PublishOptions publish;
    publish.source = TrackSource::Microphone;
    auto result = std::make_shared<std::promise<std::expected<LocalPublication, RoomError>>>();
    auto published = result->get_future();
    std::string overtaken_sid;
    std::chrono::steady_clock::time_point overtaken;
    {
        auto answers = hold_add_track();
        asio::co_spawn(
            runtime_.io(),
            [](std::shared_ptr<Room> room, LocalTrack track, PublishOptions options,
               auto done) -> asio::awaitable<void> {
                done->set_value(co_await room->publish_track(std::move(track), std::move(options)));
            }(a.room, track, publish, result),
            asio::detached);
        auto sid = server_sid(identity);
        answer_then_restart(a, identity, 1);
        for (int overtake = 1; overtake <= overtakes; ++overtake) {
            // The ask again reaches the new session's server, which holds its answer back.
            const auto asks = static_cast<std::size_t>(overtake) + 1;
            ASSERT_TRUE(wait_until([&] { return add_tracks_asked(identity) == asks; }, 15s))
                << "the publish was not asked again after restart " << overtake;
            overtaken_sid = server_sid(identity);
            ASSERT_NE(overtaken_sid, sid) << "restart " << overtake << " replaced no session";
            sid = overtaken_sid;
            ASSERT_EQ(server_tracks(identity), 0u) << "the ask on the new session was answered";
            server().control("inject", R"({"identity":")" + identity +
                                           R"(","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
            overtaken = std::chrono::steady_clock::now();
        }
    }
    ASSERT_EQ(published.wait_for(40s), std::future_status::ready) << "the publish never ended";
    const auto took = std::chrono::steady_clock::now() - overtaken;
    auto publication = published.get();
    ASSERT_TRUE(publication) << publication.error().text();
    EXPECT_LT(took, 12s) << "the overtaken ask waited out its time limit";
    const auto last_sid = server_sid(identity);
    ASSERT_NE(last_sid, overtaken_sid) << "the last restart never replaced the session";
    EXPECT_EQ(last_sid, a.room->local_participant().state->sid);
    ASSERT_TRUE(wait_until([&] { return server_tracks(identity) == 1; }, 10s))
        << "the last session never heard of the track: " << server().participant(identity).to_text();
    const auto server_track = server().participant(identity).find("tracks")->as_array().at(0).find("sid")->as_string();
    EXPECT_EQ(publication->state->sid, server_track);
    EXPECT_EQ(track.state->sid, server_track);
    const auto locals = a.room->local_participant().state->publications;
    ASSERT_EQ(locals.size(), 1u);
    EXPECT_EQ(locals.begin()->first, server_track);
    auto heard = listen(b, server_track);
    EXPECT_TRUE(wait_until([&] { return heard->hears_tone(); }, 15s)) << "the track never reached the other side";
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(server_tracks(identity), 1u);
}

TEST_F(RoomE2e, APublishAskedAgainAndOvertakenByAnotherRestartIsPublishedOnTheLastSession) {
    publish_overtaken_by_restarts("answered-restarts", "as1", 1);
}

TEST_F(RoomE2e, APublishAskedAgainAndOvertakenByTwoMoreRestartsIsPublishedOnTheLastSession) {
    publish_overtaken_by_restarts("answered-restarts-3", "at1", 2);
}

// The same for the republish of an earlier restart: its publish is answered by the
// session of that restart, which a second restart replaces before the sender is made.
// The track ends republished on the last session, once, and is heard there.
TEST_F(RoomE2e, ARepublishAnsweredJustBeforeASecondRestartIsPublishedOnTheLastSession) {
    RoomConnectOptions options;
    options.timings.network_settle = 6s;
    options.timings.publish_timeout = 20s;
    auto& a = join("answered-republish", "ap1", options);
    auto& b = join("answered-republish", "ap2");
    Tone tone;
    const auto publication = publish_heard_tone(a, b, tone).publication;
    const auto track_before = *publication.state->local_track;
    std::string second_sid;
    {
        auto answers = hold_add_track();
        second_sid = restart_until_its_republish_is_out("ap1");
        ASSERT_FALSE(second_sid.empty()) << "the first restart never joined";
        answer_then_restart(a, "ap1", 2);
    }
    ASSERT_TRUE(wait_until(
        [&] {
            const auto sid = server_sid("ap1");
            return !sid.empty() && sid != second_sid && server_tracks("ap1") == 1;
        },
        20s))
        << "the track was not published on the last session: " << server().participant("ap1").to_text();
    const auto server_track = server().participant("ap1").find("tracks")->as_array().at(0).find("sid")->as_string();
    auto republished = next_of<ev::LocalTrackRepublished>(
        a, [&](const ev::LocalTrackRepublished& e) { return e.publication.state->sid == server_track; }, 20s);
    ASSERT_TRUE(republished) << "no republish names the last session's track";
    EXPECT_EQ(republished->previous_sid, publication.state->sid);
    EXPECT_EQ(republished->track, track_before);
    EXPECT_EQ(track_before.state->sid, server_track);
    const auto locals = a.room->local_participant().state->publications;
    ASSERT_EQ(locals.size(), 1u);
    EXPECT_EQ(locals.begin()->first, server_track);
    auto heard = listen(b, server_track);
    EXPECT_TRUE(wait_until([&] { return heard->hears_tone(); }, 15s)) << "the track never reached the other side";
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(server_tracks("ap1"), 1u);
}

// A second restart while the first one's republish waits for the server's answer: the
// track is published again on the last session, once, and heard again; the room ends
// connected. The first republish's ask, overtaken, is let go at once: the track is back
// long before that ask's time limit.
TEST_F(RoomE2e, ARestartDuringTheFirstRestartsRepublishStillRepublishesTheTrackOnce) {
    RoomConnectOptions options;
    options.timings.publish_timeout = 30s;
    auto& a = join("restart-twice", "a18", options);
    auto& b = join("restart-twice", "b18");
    Tone tone;
    const auto publication = publish_heard_tone(a, b, tone).publication;
    // Kept now: the republish takes the track out of the old publication.
    const auto track_before = *publication.state->local_track;
    auto answers = hold_add_track();
    const auto second_sid = restart_until_its_republish_is_out("a18");
    ASSERT_FALSE(second_sid.empty()) << "the first restart never joined";
    ASSERT_TRUE(next_of<ev::Reconnecting>(a));
    ASSERT_TRUE(server().participant("a18").find("tracks")->as_array().empty()) << "the republish was answered";
    server().control("inject", R"({"identity":"a18","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
    ASSERT_TRUE(wait_until(
        [&] {
            const auto sid = server_sid("a18");
            return !sid.empty() && sid != second_sid && server_tracks("a18") == 1;
        },
        15s))
        << "the track was not published on the last session: " << server().participant("a18").to_text();
    const auto server_track = server().participant("a18").find("tracks")->as_array().at(0).find("sid")->as_string();
    auto republished = next_of<ev::LocalTrackRepublished>(
        a, [&](const ev::LocalTrackRepublished& e) { return e.publication.state->sid == server_track; }, 20s);
    ASSERT_TRUE(republished) << "no republish event names the server's track";
    EXPECT_EQ(republished->track, track_before);
    // Connected again once every track is published again, and only once.
    EXPECT_TRUE(next_of<ev::Reconnected>(a, {}, 15s)) << "no Reconnected after the last republish";
    EXPECT_EQ(count_of<ev::Reconnected>(a), 1u);
    EXPECT_EQ(a.room->connection_state(), ConnectionState::Connected);
    const auto locals = a.room->local_participant().state->publications;
    ASSERT_EQ(locals.size(), 1u);
    EXPECT_EQ(locals.begin()->first, server_track);
    auto heard_again = listen(b, server_track);
    EXPECT_TRUE(wait_until([&] { return heard_again->hears_tone(); }, 15s))
        << "the twice-restarted side's tone never reached the other side";
    // Nothing more is published later (an answer of an earlier session's request).
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(server().participant("a18").find("tracks")->as_array().size(), 1u);
}

// A second restart whose joins get no answer until the first restart's republish has
// passed its time limit: the overtaken track is published by the restart that finally
// joins, and the room says Reconnected once, after the track is back.
TEST_F(RoomE2e, ARestartWhoseJoinOutlastsThePublishLimitStillRepublishesTheTrack) {
    RoomConnectOptions options;
    options.timings.publish_timeout = 4s;
    auto& a = join("restart-slow", "rs1", options);
    auto& b = join("restart-slow", "rs2");
    Tone tone;
    const auto publication = publish_heard_tone(a, b, tone).publication;
    const auto track_before = *publication.state->local_track;
    auto answers = hold_add_track();
    const auto second_sid = restart_until_its_republish_is_out("rs1");
    ASSERT_FALSE(second_sid.empty()) << "the first restart never joined";
    ASSERT_TRUE(next_of<ev::Reconnecting>(a));
    ASSERT_TRUE(server().participant("rs1").find("tracks")->as_array().empty()) << "the republish was answered";
    server().control("config", R"({"joinDelayMs":8000})");
    Restore joins{[&] { server().control("config", R"({"joinDelayMs":0})"); }};
    server().control("inject", R"({"identity":"rs1","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
    // The first republish's limit passes while the second restart is still joining.
    std::this_thread::sleep_for(5s);
    EXPECT_NE(a.room->connection_state(), ConnectionState::Connected) << "connected while the restart still joins";
    server().control("config", R"({"joinDelayMs":0})");
    ASSERT_TRUE(wait_until(
        [&] {
            const auto sid = server_sid("rs1");
            return !sid.empty() && sid != second_sid && server_tracks("rs1") == 1;
        },
        40s))
        << "the track was not published on the last session: " << server().participant("rs1").to_text();
    const auto server_track = server().participant("rs1").find("tracks")->as_array().at(0).find("sid")->as_string();
    ASSERT_TRUE(next_of<ev::Reconnected>(a, {}, 15s)) << "no Reconnected after the last republish";
    // The republish that names the server's track came before the room said Reconnected.
    EXPECT_EQ(
        count_of<ev::LocalTrackRepublished>(
            a, [&](const auto& e) { return e.publication.state->sid == server_track && e.track == track_before; }),
        1u);
    (void)next(
        a, [](const RoomEvent&) { return false; }, 3s);
    EXPECT_EQ(count_of<ev::Reconnected>(a), 1u);
    EXPECT_EQ(a.room->connection_state(), ConnectionState::Connected);
    const auto locals = a.room->local_participant().state->publications;
    ASSERT_EQ(locals.size(), 1u);
    EXPECT_EQ(locals.begin()->first, server_track);
}

// A dropped signalling connection while a restart's republish waits for the server's
// answer: the server answers over the connection that is gone, and the resume that
// follows must still leave the track published on both sides, heard by the other side,
// with one Reconnected.
TEST_F(RoomE2e, AResumeDuringARestartsRepublishKeepsTheTrackPublished) {
    auto& a = join("resume-republish", "rr1");
    auto& b = join("resume-republish", "rr2");
    Tone tone;
    const auto publication = publish_heard_tone(a, b, tone).publication;
    const auto track_before = *publication.state->local_track;
    std::optional<Restore> answers{hold_add_track()};
    const auto second_sid = restart_until_its_republish_is_out("rr1");
    ASSERT_FALSE(second_sid.empty()) << "the restart never joined";
    ASSERT_TRUE(server().participant("rr1").find("tracks")->as_array().empty()) << "the republish was answered";
    const auto resumes = server().participant("rr1").find("resumes")->as_u64();
    server().control("inject", R"({"identity":"rr1","action":"drop"})");
    ASSERT_TRUE(wait_until([&] {
        auto p = server().participant("rr1");
        return !p.is_null() && p.find("resumes")->as_u64() > resumes && p.find("connected")->as_bool();
    })) << "the member never resumed";
    EXPECT_EQ(server_sid("rr1"), second_sid) << "a restart, not a resume";
    answers.reset();
    // Past the publish's time limit, had the answer been waited for in vain.
    auto republished = next_of<ev::LocalTrackRepublished>(a, {}, 30s);
    ASSERT_TRUE(republished) << "the track was not published again";
    EXPECT_EQ(republished->track, track_before);
    EXPECT_EQ(count_of<ev::Reconnected>(a), 0u) << "Reconnected before the track was published again";
    ASSERT_TRUE(next_of<ev::Reconnected>(a, {}, 15s)) << "no Reconnected after the republish";
    const auto server_track = republished->publication.state->sid;
    (void)next(
        a, [](const RoomEvent&) { return false; }, 3s);
    EXPECT_EQ(count_of<ev::Reconnected>(a), 1u);
    EXPECT_EQ(a.room->connection_state(), ConnectionState::Connected);
    const auto locals = a.room->local_participant().state->publications;
    ASSERT_EQ(locals.size(), 1u) << "the client lost the track the server still publishes";
    EXPECT_EQ(locals.begin()->first, server_track);
    const auto listed = server().participant("rr1").find("tracks")->as_array();
    ASSERT_EQ(listed.size(), 1u) << server().participant("rr1").to_text();
    EXPECT_EQ(listed.at(0).find("sid")->as_string(), server_track);
    auto heard_again = listen(b, server_track);
    EXPECT_TRUE(wait_until([&] { return heard_again->hears_tone(); }, 15s))
        << "the resumed side's tone never reached the other side";
}

// A restart that gives up (its joins refused) while the restart before it still waits
// for its republish's answer: the track the room could not bring back is let go, and
// its failure is told as an error, once; the room ends Disconnected, never Reconnected.
TEST_F(RoomE2e, ARestartThatGivesUpDuringARepublishLetsItsTrackGoWithAnError) {
    auto& a = join("restart-gives-up", "rg1");
    Tone tone;
    std::weak_ptr<LocalTrackState> held = publish_tone(a, tone).state->local_track->state;
    auto answers = hold_add_track();
    ASSERT_FALSE(restart_until_its_republish_is_out("rg1").empty()) << "the first restart never joined";
    ASSERT_TRUE(server().participant("rg1").find("tracks")->as_array().empty()) << "the republish was answered";
    LogCapture lines("room");
    refuse_signalling(401);
    Restore signalling{[&] { refuse_signalling(0); }};
    server().control("inject", R"({"identity":"rg1","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
    ASSERT_TRUE(next_of<ev::Disconnected>(a, {}, 30s)) << "the room never gave up";
    EXPECT_TRUE(wait_until([&] { return lines.count("failed to republish track tone") > 0; }, 5s)) << lines.text();
    EXPECT_EQ(lines.count("error failed to republish track tone after rtc_engine restarted: "), 1u) << lines.text();
    EXPECT_EQ(count_of<ev::LocalTrackRepublished>(a), 0u);
    EXPECT_EQ(count_of<ev::Reconnected>(a), 0u);
    // The events read so far hold the track too.
    a.seen.clear();
    while (a.events->try_receive()) {}
    EXPECT_TRUE(wait_until([&] { return held.expired(); }, 5s)) << "the room still holds the track";
}

// A leave while a restart's republish waits for the server's answer: the room does not
// say it is connected again on its way out, and lets the track it was bringing back go,
// also when a later restart, still joining, left it waiting for its own republish.
TEST_F(RoomE2e, ALeaveDuringARestartsRepublishEndsWithDisconnectedOnly) {
    struct Case {
        int restarts;
        bool parked;  // a further restart's join held, the track left for its republish
    };
    for (const auto& c : {Case{1, false}, Case{2, false}, Case{1, true}}) {
        SCOPED_TRACE(fmt::format("{} restarts{}", c.restarts, c.parked ? ", the track parked" : ""));
        const std::string id = fmt::format("lr{}{}", c.restarts, c.parked ? "p" : "");
        auto& a = join(fmt::format("leave-republish-{}", id), id);
        Tone tone;
        std::weak_ptr<LocalTrackState> held = publish_tone(a, tone).state->local_track->state;
        auto answers = hold_add_track();
        for (int i = 0; i < c.restarts; ++i)
            ASSERT_FALSE(restart_until_its_republish_is_out(id).empty()) << "restart " << i + 1 << " never joined";
        ASSERT_TRUE(server().participant(id).find("tracks")->as_array().empty()) << "the republish was answered";
        std::optional<Restore> joins;
        if (c.parked) {
            LogCapture lines("room");
            server().control("config", R"({"joinDelayMs":20000})");
            joins.emplace([] { server().control("config", R"({"joinDelayMs":0})"); });
            server().control("inject", R"({"identity":")" + id +
                                           R"(","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
            ASSERT_TRUE(wait_until([&] { return lines.count("overtaken by a later restart") > 0; }, 10s))
                << lines.text();
        }
        const auto queued = [&] {
            std::vector<RoomEvent> events;
            for (auto e = a.events->try_receive(); e; e = a.events->try_receive()) events.push_back(std::move(*e));
            return events;
        };
        // What the restarts raised is read first: only what follows the leave counts.
        for (const auto& e : queued()) EXPECT_FALSE(std::holds_alternative<ev::Reconnected>(e)) << "not republished";
        close(a);
        auto after = queued();
        std::size_t disconnected = 0;
        for (const auto& e : after) {
            EXPECT_FALSE(std::holds_alternative<ev::Reconnected>(e)) << "Reconnected during the leave";
            if (const auto* changed = std::get_if<ev::ConnectionStateChanged>(&e)) {
                EXPECT_EQ(changed->state, ConnectionState::Disconnected);
            }
            disconnected += std::holds_alternative<ev::Disconnected>(e);
        }
        EXPECT_EQ(disconnected, 1u);
        // The events read hold the track too.
        after.clear();
        a.seen.clear();
        while (a.events->try_receive()) {}
        EXPECT_TRUE(wait_until([&] { return held.expired(); }, 5s)) << "the room still holds the track it parked";
    }
}

// After a resume the program takes its track down and at once publishes the same track
// again: the new publication is a track of its own, and it is the one the server keeps
// once the old one's removal has gone through.
TEST_F(RoomE2e, ATrackPublishedAgainAtOnceAfterAResumeIsANewTrack) {
    auto& a = join("quick-republish", "qr1");
    auto& b = join("quick-republish", "qr2");
    Tone tone;
    const auto publication = publish_heard_tone(a, b, tone).publication;
    const auto first_sid = publication.state->sid;
    const auto track = *publication.state->local_track;
    server().control("inject", R"({"identity":"qr1","action":"drop"})");
    ASSERT_TRUE(next_of<ev::Reconnecting>(a));
    ASSERT_TRUE(next_of<ev::Reconnected>(a));
    ASSERT_EQ(server().participant("qr1").find("resumes")->as_u64(), 1u);
    auto down = runtime_.run(a.room->unpublish_track(first_sid));
    ASSERT_TRUE(down) << down.error().text();
    PublishOptions options;
    options.source = TrackSource::Microphone;
    auto again = runtime_.run(a.room->publish_track(track, options));
    ASSERT_TRUE(again) << again.error().text();
    const auto second_sid = again->state->sid;
    EXPECT_NE(second_sid, first_sid) << "the new publication got the old track's record";
    std::this_thread::sleep_for(3s);
    const auto listed = server().participant("qr1").find("tracks")->as_array();
    ASSERT_EQ(listed.size(), 1u) << server().participant("qr1").to_text();
    EXPECT_EQ(listed.at(0).find("sid")->as_string(), second_sid);
}

// A resume the server does not answer in time ends in a full restart: the member's
// microphone, published again on the new connections, is negotiated and sends, so the
// other side hears it again soon after.
TEST_F(RoomE2e, ARestartAfterAFailedResumeCarriesTheRestartedSidesAudio) {
    for (const bool one_connection : {true, false}) {
        SCOPED_TRACE(one_connection ? "one connection" : "two connections");
        const std::string room = one_connection ? "resume-fails-1" : "resume-fails-2";
        const std::string ida = one_connection ? "a15" : "a16", idb = one_connection ? "b15" : "b16";
        auto& a = join(room, ida, one_connection ? RoomConnectOptions{} : two_connections());
        auto& b = join(room, idb, one_connection ? RoomConnectOptions{} : two_connections());
        Tone tone;
        const auto publication = publish_heard_tone(a, b, tone).publication;
        LogCapture lines("rtc_engine");
        server().control("config", R"({"reconnectDelayMs":8000})");
        Restore restore{[&] { server().control("config", R"({"reconnectDelayMs":0})"); }};
        server().control("inject", R"({"identity":")" + ida + R"(","action":"drop"})");
        ASSERT_TRUE(next_of<ev::Reconnecting>(a));
        auto republished = next_of<ev::LocalTrackRepublished>(a, {}, 40s);
        ASSERT_TRUE(republished) << lines.text();
        const auto since = std::chrono::steady_clock::now();
        ASSERT_NE(lines.text().find("resuming connection failed"), std::string::npos) << lines.text();
        auto heard_again = listen(b, republished->publication.state->sid);
        EXPECT_TRUE(wait_until([&] { return heard_again->hears_tone(); }, 15s))
            << "the restarted side's tone never reached the other side; the server: "
            << server().participant(ida).to_text() << "\n"
            << lines.text();
        EXPECT_LT(std::chrono::steady_clock::now() - since, 5s) << "heard only after 5 s";
    }
}

// Over one connection the subscriber's own microphone has a section beside those it
// receives in. A member who comes back under a new sid again and again, each time with
// its track published anew, takes a fresh receive section each time, and once the
// sections B joined with are used up the next must still not go into B's microphone's
// (where the server could never send it): B hears A after every return.
TEST_F(RoomE2e, OverOneConnectionAMemberRejoiningAgainAndAgainIsHeardBesideTheSubscribersOwnTrack) {
    auto& b = join("rejoins", "b14");
    Tone own;
    (void)publish_tone(b, own);
    ASSERT_TRUE(next_of<ev::LocalTrackPublished>(b));
    auto& a = join("rejoins", "a14");
    Tone tone;
    auto publication = publish_tone(a, tone);
    auto sid = publication.state->sid;
    for (int rejoin = 0; rejoin <= 4; ++rejoin) {
        auto subscribed = next_of<ev::TrackSubscribed>(
            b, [&](const ev::TrackSubscribed& e) { return e.track.sid == sid; }, 15s);
        ASSERT_TRUE(subscribed) << "A's track never reached B after " << rejoin
                                << " rejoin(s); the server: " << server().participant("b14").to_text();
        auto heard = std::make_shared<Listener>();
        subscribed->track.rtc_track.add_audio_sink(heard);
        EXPECT_TRUE(wait_until([&] { return heard->hears_tone(); }, 10s))
            << "B did not hear A's track after " << rejoin << " rejoin(s)";
        if (rejoin == 4 || HasFailure()) break;
        server().control("inject",
                         R"({"identity":"a14","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
        auto republished = next_of<ev::LocalTrackRepublished>(a);
        ASSERT_TRUE(republished) << "A's track was not published again after rejoin " << rejoin + 1;
        sid = republished->publication.state->sid;
        ASSERT_TRUE(next_of<ev::Reconnected>(a));
    }
}

TEST_F(RoomE2e, TheLowerClientProtocolIsWhatOthersSeeOfTheParticipant) {
    RoomConnectOptions lower;
    lower.use_client_protocol_1 = true;
    auto& a = join("protocol", "a12", lower);
    auto& b = join("protocol", "b12");
    // B finds A in its join: A announced protocol 1.
    auto seen = b.room->remote_participant_by_identity("a12");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->state->client_protocol, 1);
    auto back =
        next_of<ev::ParticipantConnected>(a, [](const auto& e) { return e.participant.state->identity == "b12"; });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->participant.state->client_protocol, 2);
}

TEST_F(RoomE2e, AJoinIsRetriedButNotAfterTheServerRejectsTheCredentials) {
    RoomConnectOptions options;
    options.join_retries = 2;
    const auto token = server().token("retry", "r1");
    struct Case {
        unsigned status;
        std::uint64_t attempts;
    } cases[] = {{503, 3}, {401, 1}, {403, 1}};
    for (const auto& c : cases) {
        refuse_signalling(c.status);
        const auto before = upgrades();
        auto joined = runtime_.run(Room::connect(server().url(), token, options, *factory_));
        refuse_signalling(0);
        ASSERT_FALSE(joined) << c.status;
        EXPECT_NE(joined.error().text().find(std::to_string(c.status)), std::string::npos) << joined.error().text();
        EXPECT_EQ(upgrades() - before, c.attempts) << c.status;
    }
    // Once the server takes it again, the same token joins.
    auto& r = join("retry", "r1", options);
    EXPECT_TRUE(r.room->local_participant().state->sid.starts_with("PA_"));
}

TEST_F(RoomE2e, ACredentialRefusedAfterADropEndsTheResumeWithoutAFullJoin) {
    auto& a = join("refused", "a13");
    LogCapture lines("rtc_engine");
    refuse_signalling(401);
    Restore restore{[&] { refuse_signalling(0); }};
    const auto before = upgrades();
    server().control("inject", R"({"identity":"a13","action":"drop"})");
    auto gone = next_of<ev::Disconnected>(a);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->reason, proto::DisconnectReason::JoinFailure);
    EXPECT_NE(lines.text().find("authentication rejected during resume (signal failure: client error: 401"),
              std::string::npos)
        << lines.text();
    // The resume's upgrade was the only one: the refusal cost no restart.
    EXPECT_EQ(upgrades() - before, 1u);
    EXPECT_EQ(lines.text().find("restarting connection"), std::string::npos) << lines.text();
}

// A drop after which the server refuses every connection: the resume and the restarts run
// out their attempts, the room ends once, and nothing tries again, also not the close.
TEST_F(RoomE2e, ARoomWhoseEveryReconnectIsRefusedGivesUpOnceAfterItsAttempts) {
    auto& a = join("exhausted", "a40");
    LogCapture lines("rtc_engine");
    refuse_signalling(503);
    Restore restore{[&] { refuse_signalling(0); }};
    const auto before = upgrades();
    server().control("inject", R"({"identity":"a40","action":"drop"})");
    ASSERT_TRUE(next_of<ev::Reconnecting>(a));
    auto gone = next_of<ev::Disconnected>(a, {}, 120s);
    ASSERT_TRUE(gone) << lines.text();
    EXPECT_EQ(upgrades() - before, 10u) << lines.text();
    EXPECT_EQ(lines.count("failed to reconnect to the deruvur room"), 1u) << lines.text();
    EXPECT_EQ(a.room->connection_state(), ConnectionState::Disconnected);
    const auto after = upgrades();
    EXPECT_FALSE(next_of<ev::Disconnected>(a, {}, 1s)) << "the room ended twice";
    const auto start = std::chrono::steady_clock::now();
    close(a);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the close of an ended room waited";
    EXPECT_EQ(upgrades(), after) << "the room tried again after it gave up";
}

// The server asks the client to go (a leave with the action Disconnect) while it holds
// the resume's answer: the room ends with the server's reason and no restart follows. A
// leave asking to resume instead ends that resume, and a restart brings the room back
// under a new session.
TEST_F(RoomE2e, AServersLeaveDuringTheResumeEndsTheRoomOrRestartsItAsItAsks) {
    struct Case {
        const char* identity;
        const char* leave;
        bool ends;
    } cases[] = {
        {"a41", R"("reason":4,"leaveAction":0,"canReconnect":false)", true},
        {"a42", R"("reason":3,"leaveAction":1,"canReconnect":true)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        auto& a = join("leave-in-resume", c.identity);
        LogCapture lines("rtc_engine");
        const auto sid = server_sid(c.identity);
        server().control("config", R"({"reconnectDelayMs":4000})");
        Restore restore{[&] { server().control("config", R"({"reconnectDelayMs":0})"); }};
        server().control("inject", std::string(R"({"identity":")") + c.identity + R"(","action":"drop"})");
        ASSERT_TRUE(next_of<ev::Reconnecting>(a));
        ASSERT_TRUE(wait_until(
            [&] {
                auto p = server().participant(c.identity);
                return !p.is_null() && p.find("resumes")->as_u64() >= 1 && p.find("connected")->as_bool();
            },
            15s));
        const auto before = upgrades();
        server().control("inject",
                         std::string(R"({"identity":")") + c.identity + R"(","action":"leave",)" + c.leave + "}");
        if (c.ends) {
            auto gone = next_of<ev::Disconnected>(a, {}, 20s);
            ASSERT_TRUE(gone) << lines.text();
            EXPECT_EQ(gone->reason, proto::DisconnectReason::ParticipantRemoved);
            EXPECT_EQ(lines.count("server requested disconnect during resume"), 1u) << lines.text();
            EXPECT_FALSE(next_of<ev::Reconnected>(a, {}, 1s)) << lines.text();
            EXPECT_EQ(upgrades(), before) << "a restart followed the server's disconnect";
        } else {
            server().control("config", R"({"reconnectDelayMs":0})");
            ASSERT_TRUE(next_of<ev::Reconnected>(a, {}, 30s)) << lines.text();
            EXPECT_EQ(a.room->connection_state(), ConnectionState::Connected);
            EXPECT_NE(server_sid(c.identity), sid) << "the room came back without a restart";
            EXPECT_EQ(count_of<ev::Disconnected>(a), 0u);
        }
        close(a);
    }
}

// A leave while the server holds the resume's answer: the resume's stream is open, so the
// leave goes out on it, and the server, reading it meanwhile, lets the member go at once
// (the departure timeout here is 20 s).
TEST_F(RoomE2e, LeavingWhileTheResumeWaitsForItsAnswerLeavesNobody) {
    auto& a = join("resuming", "a16");
    server().control("config", R"({"reconnectDelayMs":15000})");
    Restore restore{[&] { server().control("config", R"({"reconnectDelayMs":0})"); }};
    server().control("inject", R"({"identity":"a16","action":"drop"})");
    ASSERT_TRUE(next_of<ev::Reconnecting>(a));
    ASSERT_TRUE(wait_until(
        [&] {
            auto p = server().participant("a16");
            return !p.is_null() && p.find("resumes")->as_u64() >= 1 && p.find("connected")->as_bool();
        },
        15s))
        << "the resume never reached the server";
    const auto start = std::chrono::steady_clock::now();
    close(a);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms) << "the close outlasted the exit's bound";
    EXPECT_TRUE(wait_until([&] { return room_empty("resuming"); }, 1s)) << server().participants().to_text();
}

// A leave while the reconnect attempts fail one after another: the attempts end with the
// leave, and the room reports the leave, once, not the attempts running out.
TEST_F(RoomE2e, LeavingDuringFailingReconnectAttemptsEndsThemAndReportsTheLeave) {
    auto& a = join("exhausting", "a17");
    LogCapture lines("rtc_engine");
    refuse_signalling(503);
    Restore restore{[&] { refuse_signalling(0); }};
    const auto before = upgrades();
    server().control("inject", R"({"identity":"a17","action":"drop"})");
    ASSERT_TRUE(next_of<ev::Reconnecting>(a));
    // The resume's attempt and at least two restarts' have failed.
    ASSERT_TRUE(wait_until([&] { return upgrades() - before >= 3; }, 20s)) << lines.text();
    // A restart that fails on its own, not in a close, is a fault of the connection.
    EXPECT_GE(lines.count("error restarting connection failed"), 1u) << lines.text();
    const auto start = std::chrono::steady_clock::now();
    close(a);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms) << "the close outlasted the exit's bound";
    // The close has waited for the reconnect task, so its outcome is already written:
    // the close cancelled it, and the attempts did not run out.
    EXPECT_EQ(lines.count("debug reconnection cancelled"), 1u) << lines.text();
    EXPECT_EQ(lines.count("failed to reconnect"), 0u) << lines.text();
    const auto after = upgrades();
    auto gone = next_of<ev::Disconnected>(a, {}, 5s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->reason, proto::DisconnectReason::ClientInitiated);
    EXPECT_FALSE(next_of<ev::Disconnected>(a, {}, 1s)) << "a second disconnect";
    std::this_thread::sleep_for(3s);  // longer than the wait before the next attempt would be
    EXPECT_EQ(upgrades(), after) << "an attempt came after the leave";
    EXPECT_EQ(lines.count("failed to reconnect"), 0u) << lines.text();
}

// A leave while the restart's join is held at the server longer than the close's bound:
// the close returns at once, and the member the restart had asked for is gone from the
// server at once (the departure timeout here is 20 s).
TEST_F(RoomE2e, LeavingWhileARestartWaitsForItsJoinReturnsAtOnceAndLeavesNobody) {
    auto& a = join("halfway", "a14");
    bool held = false;
    const auto hold = hold_the_restarts_join("a14", held);
    ASSERT_TRUE(held) << "the restart never reached the server";
    ASSERT_TRUE(next_of<ev::Reconnecting>(a));
    const auto start = std::chrono::steady_clock::now();
    close(a);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "the close waited for the restart's join";
    EXPECT_TRUE(wait_until([&] { return room_empty("halfway"); }, 1s)) << server().participants().to_text();
}

// Two leaves while the restart's join is held: the first ends the restart and leaves,
// the second answers at once that the room is closed, and the room reports one
// disconnect.
TEST_F(RoomE2e, TwoLeavesDuringARestartLeaveOnceAndTheSecondAnswersAlreadyClosed) {
    auto& a = join("halfway-twice", "a19");
    bool held = false;
    const auto hold = hold_the_restarts_join("a19", held);
    ASSERT_TRUE(held) << "the restart never reached the server";
    ASSERT_TRUE(next_of<ev::Reconnecting>(a));
    using Result = std::expected<void, RoomError>;
    const auto start = std::chrono::steady_clock::now();
    auto [first, second] = runtime_.run([](std::shared_ptr<Room> r) -> asio::awaitable<std::pair<Result, Result>> {
        auto executor = co_await asio::this_coro::executor;
        auto running = base::spawn(
            executor, [](std::shared_ptr<Room> r) -> asio::awaitable<Result> { co_return co_await r->close(); }(r));
        co_await asio::post(executor, asio::use_awaitable);
        auto again = co_await r->close();
        auto ended = co_await running.join();
        co_return std::pair<Result, Result>{ended ? std::move(*ended) : Result{}, std::move(again)};
    }(a.room));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "the leaves waited for the restart's join";
    EXPECT_TRUE(first) << first.error().text();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "already closed");
    EXPECT_TRUE(wait_until([&] { return room_empty("halfway-twice"); }, 1s)) << server().participants().to_text();
    std::size_t disconnected = 0;
    for (;;) {
        auto e = a.events->try_receive();
        if (!e) break;
        disconnected += std::holds_alternative<ev::Disconnected>(*e);
    }
    EXPECT_EQ(disconnected, 1u);
    EXPECT_EQ(a.room->connection_state(), ConnectionState::Disconnected);
}

// A program's exit during a slow restart: the exit gives the whole shutdown 3 s, the
// room's close started at once, and then ends the runtime the room runs on. The close
// has ended by then, its leave sent: nobody is left listed on the server.
TEST_F(RoomE2e, AnExitDuringASlowRestartEndsWithinTheExitsBoundAndLeavesNobody) {
    constexpr auto exit_bound = 3000ms;
    {
        Runtime own;
        auto token = server().token("exiting", "a15", "name a15");
        auto joined = own.run(Room::connect(server().url(), token, {}, *factory_));
        ASSERT_TRUE(joined) << joined.error().text();
        auto room = joined->first;
        bool held = false;
        const auto hold = hold_the_restarts_join("a15", held);
        ASSERT_TRUE(held) << "the restart never reached the server";
        auto closing = base::spawn(own.io().get_executor(), [](std::shared_ptr<Room> r) -> asio::awaitable<void> {
            (void)co_await r->close();
        }(room));
        auto closed = own.run(closing.join_for(exit_bound), 10s);
        EXPECT_TRUE(closed) << "the close outlasted the exit's bound";
        room.reset();
    }  // the runtime ends here, as the program's does
    EXPECT_TRUE(wait_until([&] { return room_empty("exiting"); }, 1s)) << server().participants().to_text();
}

TEST_F(RoomE2e, AServerAskedDisconnectClosesTheRoomWithTheReason) {
    auto& a = join("gone", "a4");
    Tone published_tone;
    auto publication = publish_tone(a, published_tone);
    LogCapture lines("room");
    server().control("inject", R"({"identity":"a4","action":"leave","reason":5,"leaveAction":0})");
    auto gone = next_of<ev::Disconnected>(a);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->reason, proto::DisconnectReason::RoomDeleted);
    EXPECT_NE(lines.text().find("info Disconnected from room \"gone\" with reason: RoomDeleted"), std::string::npos)
        << lines.text();
    // The room closes itself: its track is taken down.
    auto unpublished = next_of<ev::LocalTrackUnpublished>(a);
    ASSERT_TRUE(unpublished);
    EXPECT_EQ(unpublished->publication, publication);
    EXPECT_EQ(a.room->connection_state(), ConnectionState::Disconnected);
    EXPECT_EQ(
        count_of<ev::ConnectionStateChanged>(a, [](const auto& e) { return e.state == ConnectionState::Disconnected; }),
        1u);
    // Publishing on a closed room fails at once.
    Tone tone;
    auto track = create_local_audio_track("late", *factory_, tone.source());
    auto published = runtime_.run(a.room->publish_track(track, {}));
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().text(), "already closed");
}

TEST_F(RoomE2e, ClosingEndsEveryEventStreamAfterTheEventsAlreadyQueued) {
    auto& a = join("ending", "a9");
    auto second = a.room->subscribe();
    Tone tone;
    (void)publish_tone(a, tone);
    close(a);
    // Each stream yields what is queued, the close's own events last, and then ends.
    const auto drain = [](base::ChannelReceiver<RoomEvent>& rx) {
        std::vector<std::string> names;
        for (;;) {
            auto e = rx.try_receive();
            if (!e) {
                EXPECT_EQ(e.error(), base::ChannelError::disconnected) << "the stream is still open";
                return names;
            }
            names.emplace_back(room_event_name(*e));
        }
    };
    for (auto* rx : {&*a.events, &second}) {
        const auto names = drain(*rx);
        ASSERT_GE(names.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
                  (std::vector<std::string>{"LocalTrackUnpublished", "ConnectionStateChanged", "Disconnected"}));
    }
    // A subscription taken after the close has ended already.
    auto late = a.room->subscribe();
    EXPECT_TRUE(drain(late).empty());
}

TEST_F(RoomE2e, OnlyOneCloseRunsAndEveryOtherAnswersAlreadyClosed) {
    auto& a = join("once", "a11");
    Tone tone;
    (void)publish_tone(a, tone);
    LogCapture lines("room");
    using Result = std::expected<void, RoomError>;
    auto [first, during] = runtime_.run([](std::shared_ptr<Room> r) -> asio::awaitable<std::pair<Result, Result>> {
        auto executor = co_await asio::this_coro::executor;
        auto running = base::spawn(
            executor, [](std::shared_ptr<Room> r) -> asio::awaitable<Result> { co_return co_await r->close(); }(r));
        // Let the first close begin, then ask again while it runs.
        co_await asio::post(executor, asio::use_awaitable);
        auto second = co_await r->close();
        auto ended = co_await running.join();
        co_return std::pair<Result, Result>{ended ? std::move(*ended) : Result{}, std::move(second)};
    }(a.room));
    EXPECT_TRUE(first) << first.error().text();
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().text(), "already closed");
    // The close returned with the room's engine-event task already ended.
    EXPECT_NE(lines.text().find("room_task closed"), std::string::npos) << lines.text();
    auto after = runtime_.run(a.room->close());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "already closed");
    // One set of closing events, then the end of the stream.
    std::size_t disconnected = 0;
    for (;;) {
        auto e = a.events->try_receive();
        if (!e) break;
        disconnected += std::holds_alternative<ev::Disconnected>(*e);
    }
    EXPECT_EQ(disconnected, 1u);
    a.room.reset();  // closed here already
}

// A room the program lets go without its close (an error path, say) leaves as a
// close would: the others see the member go at once rather than keep it listed, and
// the session's tasks and signalling end instead of holding each other for good.
TEST_F(RoomE2e, ARoomLetGoWithoutItsCloseLeavesAndItsSessionEnds) {
    auto& a = join("dropped", "da");
    auto& b = join("dropped", "db");
    ASSERT_TRUE(wait_until([&] { return b.room->remote_participant_by_identity("da").has_value(); }, 10s));
    std::weak_ptr<rtc_engine::RtcSession> session = a.room->engine()->session();
    std::weak_ptr<signal_client::SignalClient> signalling = session.lock()->signal_client;
    std::weak_ptr<rtc_engine::RtcEngine> engine = a.room->engine();
    std::weak_ptr<Room> room = a.room;
    auto tasks = RoomTasks::ends(*a.room, 5s);
    ASSERT_FALSE(tasks.empty());
    LogCapture lines("rtc_engine");
    a.room.reset();
    a.events.reset();
    EXPECT_TRUE(room.expired());
    EXPECT_TRUE(wait_until([&] { return engine.expired(); }, 2s));
    auto left = next_of<ev::ParticipantDisconnected>(
        b, [](const ev::ParticipantDisconnected& e) { return e.participant.state->identity == "da"; }, 5s);
    ASSERT_TRUE(left) << "the other member still lists the room let go";
    EXPECT_FALSE(b.room->remote_participant_by_identity("da"));
    EXPECT_TRUE(server().participant("da").is_null());
    // Its tasks have ended and its signalling is let go with them.
    EXPECT_TRUE(wait_until([&] { return session.expired() && signalling.expired(); }, 5s));
    for (auto& [what, ending] : tasks) {
        auto ended = runtime_.run(std::move(ending));
        EXPECT_TRUE(ended || ended.error().kind != base::TaskError::Kind::timed_out) << what << " is still running";
    }
    const auto text = lines.text();
    const std::string line = "released without its close";
    const auto first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
}

TEST_F(RoomE2e, AnUnansweredPublishFailsAtTheLimitAfterTheSend) {
    RoomConnectOptions options;
    options.timings.publish_timeout = 1500ms;
    auto& a = join("silent", "a5", options);
    server().control("requests/rule", R"({"request":"add_track","ignore":true})");
    Tone tone;
    auto track = create_local_audio_track("unanswered", *factory_, tone.source());
    const auto start = std::chrono::steady_clock::now();
    auto published = runtime_.run(a.room->publish_track(track, {}));
    const auto took = std::chrono::steady_clock::now() - start;
    server().control("requests/rule", R"({"request":"add_track","ignore":false})");
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().text(),
              "engine: internal error: track publication timed out, no response received from the server");
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 1500ms + 5s);
    // The pending entry is gone: the same track can be published again.
    auto again = runtime_.run(a.room->publish_track(track, {}));
    EXPECT_TRUE(again) << again.error().text();

    // Closing takes the track down before the room's last events.
    close(a);
    auto first = next(a, [](const RoomEvent& e) {
        return std::holds_alternative<ev::LocalTrackUnpublished>(e) || std::holds_alternative<ev::Disconnected>(e);
    });
    ASSERT_TRUE(first && std::holds_alternative<ev::LocalTrackUnpublished>(*first));
    EXPECT_EQ(std::get<ev::LocalTrackUnpublished>(*first).publication, *again);
    auto gone = next_of<ev::Disconnected>(a);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->reason, proto::DisconnectReason::ClientInitiated);
    EXPECT_FALSE(track.state->transceiver);
}

TEST_F(RoomE2e, ReliableDataSentAcrossADropArrivesOnceInOrder) {
    auto& a = join("data", "a6");
    auto& b = join("data", "b6");
    ASSERT_TRUE(runtime_.run(a.room->publish_data({'u', 'p'}, true, std::nullopt)));
    ASSERT_TRUE(next_of<ev::DataReceived>(b));
    for (int i = 0; i < 100; ++i) {
        if (i == 50) server().control("inject", R"({"identity":"a6","action":"drop"})");
        auto text = std::to_string(i);
        auto sent =
            runtime_.run(a.room->publish_data(std::vector<std::uint8_t>(text.begin(), text.end()), true, "seq"));
        ASSERT_TRUE(sent) << i << ": " << sent.error().text();
    }
    std::vector<std::string> got;
    while (got.size() < 100) {
        auto data =
            next_of<ev::DataReceived>(b, [](const auto& e) { return e.topic == std::optional<std::string>("seq"); });
        ASSERT_TRUE(data) << "only " << got.size() << " packets arrived";
        got.emplace_back(data->payload->begin(), data->payload->end());
        ASSERT_TRUE(data->participant);
        EXPECT_EQ(data->participant->state->identity, "a6");
    }
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
    // Nothing more: no packet came twice.
    EXPECT_FALSE(next_of<ev::DataReceived>(b, {}, 2s));
}

TEST_F(RoomE2e, APublishedVideoTrackArrivesDecodedAtTheSentSizeThroughTheServer) {
    auto& a = join("video", "a7", two_connections());
    auto& b = join("video", "b7", two_connections());
    ASSERT_TRUE(
        next_of<ev::ParticipantConnected>(a, [](const auto& e) { return e.participant.state->identity == "b7"; }));
    Pattern pattern(*factory_, 640, 360);
    auto track = create_local_video_track("camera", *factory_, pattern.source());
    PublishOptions options;
    options.source = TrackSource::Camera;
    // The picture keeps its size while the bandwidth estimate grows.
    options.degradation_preference = DegradationPreference::MaintainResolution;
    auto published = runtime_.run(a.room->publish_track(track, options));
    ASSERT_TRUE(published) << published.error().text();
    EXPECT_EQ(published->state->info.type, static_cast<std::int32_t>(proto::TrackType::Video));
    // The server was told of the two simulcast layers at the source's size.
    auto announced = server().participant("a7").find("tracks")->as_array().at(0);
    EXPECT_EQ(announced.find("width")->as_u64(), 640u);
    EXPECT_EQ(announced.find("height")->as_u64(), 360u);
    EXPECT_EQ(announced.find("layers")->as_u64(), 2u);
    EXPECT_EQ(announced.find("source")->as_u64(), 1u);
    // The sender carries them, the full layer first, with the chosen preference.
    auto parameters = track.state->transceiver->sender().parameters();
    ASSERT_EQ(parameters.encodings.size(), 2u);
    EXPECT_EQ(parameters.encodings[0].rid, "h");
    EXPECT_EQ(parameters.encodings[1].rid, "q");
    EXPECT_EQ(parameters.degradation_preference, std::optional<std::int32_t>(2));

    auto subscribed = next_of<ev::TrackSubscribed>(
        b, [&](const ev::TrackSubscribed& e) { return e.track.sid == published->state->sid; });
    ASSERT_TRUE(subscribed) << "the video track never reached the subscriber";
    EXPECT_EQ(subscribed->track.rtc_track.kind(), wb::MediaType::Video);
    auto watcher = std::make_shared<Watcher>();
    subscribed->track.rtc_track.add_video_sink(watcher);
    EXPECT_TRUE(wait_until([&] { return watcher->sees(640, 360); }, 60s)) << watcher->seen();
    subscribed->track.rtc_track.remove_video_sink(watcher.get());

    ASSERT_TRUE(runtime_.run(a.room->unpublish_track(published->state->sid)));
    EXPECT_FALSE(track.state->transceiver);
    EXPECT_TRUE(next_of<ev::TrackUnpublished>(b));
}

// A video track published with encodings of its own is published again after a restart
// with those same encodings, not with the layers its size would give.
TEST_F(RoomE2e, ARestartRepublishesAVideoTrackWithTheEncodingsItWasPublishedWith) {
    auto& a = join("video-encodings", "ve1");
    Pattern pattern(*factory_, 640, 360);
    auto track = create_local_video_track("camera", *factory_, pattern.source());
    PublishOptions options;
    options.source = TrackSource::Camera;
    wb::RtpEncodingParameters own;
    own.max_bitrate = 250000;
    own.max_framerate = 15;
    auto published = runtime_.run(a.room->publish_track(track, options, std::vector{own}));
    ASSERT_TRUE(published) << published.error().text();
    const auto sent = [&] {
        std::vector<std::pair<std::optional<std::uint64_t>, std::optional<double>>> out;
        for (const auto& e : track.state->transceiver->sender().parameters().encodings)
            out.emplace_back(e.max_bitrate, e.max_framerate);
        return out;
    };
    const decltype(sent()) expected{{250000, 15.0}};
    ASSERT_EQ(sent(), expected) << "the first publish did not use the encodings given";

    server().control("inject", R"({"identity":"ve1","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
    auto republished = next_of<ev::LocalTrackRepublished>(a);
    ASSERT_TRUE(republished);
    ASSERT_TRUE(next_of<ev::Reconnected>(a));
    ASSERT_TRUE(track.state->transceiver) << "the republished track has no sender";
    EXPECT_EQ(sent(), expected);
    // The server was told of the one layer too.
    const auto announced = server().participant("ve1").find("tracks")->as_array();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced.at(0).find("layers")->as_u64(), 1u);
}

// A viewer asking for each layer receives a picture of that layer's size.
TEST_F(RoomE2e, AViewersQualityRequestDecidesTheSizeOfThePictureItReceives) {
    viewer_asks_each_layer("layers", two_connections());
}

void RoomE2e::viewer_asks_each_layer(const std::string& room, const RoomConnectOptions& connect) {
    auto& a = join(room, room + "-a", connect);
    auto& b = join(room, room + "-b", connect);
    ASSERT_TRUE(next_of<ev::ParticipantConnected>(
        a, [&](const auto& e) { return e.participant.state->identity == room + "-b"; }));
    Pattern pattern(*factory_, 640, 360);
    auto track = create_local_video_track("camera", *factory_, pattern.source());
    PublishOptions options;
    options.source = TrackSource::Camera;
    options.degradation_preference = DegradationPreference::MaintainResolution;
    auto published = runtime_.run(a.room->publish_track(track, options));
    ASSERT_TRUE(published) << published.error().text();
    const auto sid = published->state->sid;
    auto subscribed = next_of<ev::TrackSubscribed>(b, [&](const ev::TrackSubscribed& e) { return e.track.sid == sid; });
    ASSERT_TRUE(subscribed) << "the video track never reached the subscriber";
    RemoteTrack current = subscribed->track;
    auto watcher = std::make_shared<Watcher>();
    current.rtc_track.add_video_sink(watcher);
    ASSERT_TRUE(wait_until([&] { return watcher->sees(640, 360); }, 60s)) << watcher->seen();
    struct Step {
        proto::VideoQuality quality;
        std::int32_t width, height;
    };
    for (const auto& step : {Step{proto::VideoQuality::Low, 160, 90}, Step{proto::VideoQuality::Medium, 320, 180},
                             Step{proto::VideoQuality::High, 640, 360}}) {
        SCOPED_TRACE(step.width);
        ASSERT_TRUE(runtime_.run(b.room->set_video_quality(sid, step.quality)));
        // The server may put the track on the connection anew to scale it: the picture
        // is then on the new track.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!watcher->sees(step.width, step.height) && std::chrono::steady_clock::now() < deadline) {
            auto again = next_of<ev::TrackSubscribed>(
                b, [&](const ev::TrackSubscribed& e) { return e.track.sid == sid; }, 1s);
            if (!again) continue;
            current.rtc_track.remove_video_sink(watcher.get());
            current = again->track;
            watcher = std::make_shared<Watcher>();
            current.rtc_track.add_video_sink(watcher);
        }
        EXPECT_TRUE(watcher->sees(step.width, step.height)) << watcher->seen();
    }
    current.rtc_track.remove_video_sink(watcher.get());
}

// Against a server that tells publishers which layers anyone receives.
class RoomDynacastE2e : public RoomE2e {
protected:
    static void SetUpTestSuite() {
        media_server::ServerConfig config;
        config.dynacast = true;
        server_ = new MediaServerFixture(config, media_server::make_rtc_backend());
        factory_ = new wb::PeerConnectionFactory(wb::PeerConnectionFactory::create(false, true));
    }
};

TEST_F(RoomDynacastE2e, ALayerNobodyReceivesIsPausedAndATrackTurnedOffAndOnAgainResumes) {
    auto dynacast = two_connections();
    dynacast.dynacast = true;
    auto& a = join("dynacast", "a10", dynacast);
    auto& b = join("dynacast", "b10", two_connections());
    ASSERT_TRUE(
        next_of<ev::ParticipantConnected>(a, [](const auto& e) { return e.participant.state->identity == "b10"; }));
    Pattern pattern(*factory_, 640, 360);
    auto track = create_local_video_track("camera", *factory_, pattern.source());
    PublishOptions options;
    options.source = TrackSource::Camera;
    auto published = runtime_.run(a.room->publish_track(track, options));
    ASSERT_TRUE(published) << published.error().text();
    const auto sid = published->state->sid;
    // Which layers the publisher sends. It announced two, the full ("h") and a quarter
    // ("q"); the server receives both and takes in the full one, the quarter paused.
    auto layers = [&] {
        std::string out;
        for (const auto& e : track.state->transceiver->sender().parameters().encodings)
            out += e.rid + (e.active ? "=on " : "=off ");
        return out;
    };
    auto subscribed = next_of<ev::TrackSubscribed>(b, [&](const ev::TrackSubscribed& e) { return e.track.sid == sid; });
    ASSERT_TRUE(subscribed) << "the video track never reached the subscriber";
    auto watcher = std::make_shared<Watcher>();
    subscribed->track.rtc_track.add_video_sink(watcher);
    EXPECT_TRUE(wait_until([&] { return watcher->sees(640, 360); }, 60s)) << watcher->seen();
    EXPECT_TRUE(wait_until([&] { return layers() == "h=on q=off "; })) << layers();

    // Nobody receives the track: it is paused altogether, and nothing arrives.
    ASSERT_TRUE(runtime_.run(b.room->set_track_enabled(sid, false)));
    EXPECT_TRUE(wait_until([&] { return layers() == "h=off q=off "; })) << layers();
    std::this_thread::sleep_for(500ms);  // frames already on their way
    const auto paused_at = watcher->frames.load();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(watcher->frames.load(), paused_at + 2) << "frames kept coming while paused";

    // Wanted again: the layer resumes and the picture comes back, on the track the
    // server puts on the connection anew.
    subscribed->track.rtc_track.remove_video_sink(watcher.get());
    ASSERT_TRUE(runtime_.run(b.room->set_track_enabled(sid, true)));
    EXPECT_TRUE(wait_until([&] { return layers() == "h=on q=off "; })) << layers();
    auto again = next_of<ev::TrackSubscribed>(b, [&](const ev::TrackSubscribed& e) { return e.track.sid == sid; });
    ASSERT_TRUE(again) << "the track did not come back";
    auto resumed = std::make_shared<Watcher>();
    again->track.rtc_track.add_video_sink(resumed);
    EXPECT_TRUE(wait_until([&] { return resumed->frames.load() > 10 && resumed->sees(640, 360); }, 30s))
        << resumed->seen();
    again->track.rtc_track.remove_video_sink(resumed.get());
}

// Options that join a room encrypted with one shared key: with `data`, its data too
// (the `encryption` option), else its media only (the older `e2ee` option).
RoomConnectOptions encrypted_with(const std::string& key, bool data = true) {
    wb::KeyProviderOptions store;
    store.shared_key = true;
    store.ratchet_salt = {'s', 'a', 'l', 't'};
    KeyProvider provider(std::make_shared<wb::KeyProvider>(std::move(store)));
    if (!provider.set_shared_key(0, std::vector<std::uint8_t>(key.begin(), key.end())))
        throw std::runtime_error("the key was refused");
    RoomConnectOptions options;
    (data ? options.encryption : options.e2ee) = E2eeOptions{provider, EncryptionType::Gcm};
    return options;
}

class RoomTrailerE2e : public RoomE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(RoomTrailerE2e, AVideoTracksTrailerMetadataReachesTheSubscribersDecodedFrames) {
    const bool encrypted = GetParam();
    const std::string room = encrypted ? "trailer-encrypted" : "trailer";
    const std::string a_id = encrypted ? "a9" : "a8";
    const std::string b_id = encrypted ? "b9" : "b8";
    auto& a = join(room, a_id, encrypted ? encrypted_with("one key") : RoomConnectOptions{});
    auto& b = join(room, b_id, encrypted ? encrypted_with("one key") : RoomConnectOptions{});
    ASSERT_TRUE(
        next_of<ev::ParticipantConnected>(a, [&](const auto& e) { return e.participant.state->identity == b_id; }));
    Pattern pattern(*factory_, 320, 240, true);
    auto track = create_local_video_track("camera", *factory_, pattern.source());
    PublishOptions options;
    options.source = TrackSource::Camera;
    options.trailer_user_timestamp = true;
    options.trailer_frame_id = true;
    auto published = runtime_.run(a.room->publish_track(track, options));
    ASSERT_TRUE(published) << published.error().text();
    EXPECT_EQ(published->state->info.packet_trailer_features, (std::vector<std::int32_t>{0, 1}));
    ASSERT_TRUE(track.state->packet_trailer_handler()) << "publishing made no trailer handler for the sender";
    EXPECT_TRUE(track.state->packet_trailer_handler()->enabled());

    auto subscribed = next_of<ev::TrackSubscribed>(
        b, [&](const ev::TrackSubscribed& e) { return e.track.sid == published->state->sid; });
    ASSERT_TRUE(subscribed) << "the video track never reached the subscriber";
    EXPECT_EQ(subscribed->publication.state->info.packet_trailer_features, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(subscribed->publication.state->info.encryption, encrypted ? 1 : 0);
    ASSERT_TRUE(subscribed->track.rtc_track.packet_trailer_handler());
    // The stream the program makes for the track reads the trailer without being told.
    wb::NativeVideoStream stream(subscribed->track.rtc_track, 0);
    std::optional<wb::FrameMetadata> got;
    std::uint64_t frames = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!got && std::chrono::steady_clock::now() < deadline) {
        std::optional<wb::VideoFrame> frame;
        try {
            frame = runtime_.run(stream.next(), 15s);
        } catch (const std::runtime_error&) {
            break;  // no frame for that long: reported below
        }
        if (!frame) break;
        ++frames;
        if (frame->frame_metadata && frame->frame_metadata->frame_id) got = frame->frame_metadata;
    }
    stream.close();
    ASSERT_TRUE(got) << frames << " frames decoded, none with the trailer's metadata";
    ASSERT_GE(*got->frame_id, 1u);
    // The values of one sent frame, together.
    EXPECT_EQ(got->user_timestamp, pattern_metadata(*got->frame_id - 1).user_timestamp);
    EXPECT_FALSE(got->user_data);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, RoomTrailerE2e, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// Whether `m` was told that decrypting `identity`'s media failed.
bool told_decryption_failed(const Member& m, const std::string& identity) {
    for (const auto& e : m.seen) {
        const auto* changed = std::get_if<ev::E2eeStateChanged>(&e);
        if (!changed || changed->state != wb::FrameCryptionState::DecryptionFailed) continue;
        if (std::visit([](const auto& p) { return p.state->identity; }, changed->participant) == identity) return true;
    }
    return false;
}

// An encrypted room's audio through the media server: A's tone, sealed with the room's
// key, reaches B sealed and plays once B opens it. C holds another key: it hears
// nothing of A, and its room says that A's media did not decrypt.
TEST_F(RoomE2e, EncryptedAudioPlaysWithTheRoomsKeyAndNotWithAnother) {
    auto& a = join("sealed-audio", "a20", encrypted_with("the room's key"));
    auto& b = join("sealed-audio", "b20", encrypted_with("the room's key"));
    auto& c = join("sealed-audio", "c20", encrypted_with("another key"));
    Tone tone;
    auto publication = publish_tone(a, tone);
    EXPECT_EQ(publication.state->info.encryption, 1);
    auto at_b = listen(b, publication.state->sid);
    auto at_c = listen(c, publication.state->sid);
    EXPECT_TRUE(wait_until([&] { return at_b->hears_tone(); })) << "the tone did not play with the room's key";
    EXPECT_TRUE(next_of<ev::E2eeStateChanged>(c, [](const ev::E2eeStateChanged& e) {
        return e.state == wb::FrameCryptionState::DecryptionFailed;
    })) << "C was not told that A's media did not decrypt";
    EXPECT_TRUE(told_decryption_failed(c, "a20"));
    EXPECT_FALSE(told_decryption_failed(b, "a20"));
    // Once C's track has played two seconds (silence where nothing opened), B still
    // hears the tone and C has heard nothing of it.
    EXPECT_TRUE(wait_until([&] { return at_c->frames.load() > 2 * 48000u; })) << "C's track played nothing at all";
    EXPECT_TRUE(at_b->hears_tone());
    EXPECT_FALSE(at_c->hears_tone()) << "audio sealed with another key played";
}

// A remote track follows its publication's mute and is turned off when it is
// unpublished: in an encrypted room its receiver decrypts through a frame transform,
// which must survive the track being turned off and on.
TEST_F(RoomE2e, AnEncryptedRemoteTrackMutedUnmutedAndUnpublishedKeepsPlayingUntilItGoes) {
    auto& a = join("sealed-mute", "a22", encrypted_with("the room's key"));
    auto& b = join("sealed-mute", "b22", encrypted_with("the room's key"));
    Tone tone;
    auto publication = publish_tone(a, tone);
    const auto sid = publication.state->sid;
    auto at_b = listen(b, sid);
    ASSERT_TRUE(wait_until([&] { return at_b->hears_tone(); })) << "the tone did not play with the room's key";
    ASSERT_TRUE(runtime_.run(a.room->set_track_muted(sid, true)));
    ASSERT_TRUE(next_of<ev::TrackMuted>(b));
    ASSERT_TRUE(runtime_.run(a.room->set_track_muted(sid, false)));
    ASSERT_TRUE(next_of<ev::TrackUnmuted>(b));
    at_b->frames = 0;
    EXPECT_TRUE(wait_until([&] { return at_b->frames.load() > 48000u && at_b->hears_tone(); }))
        << "the tone did not come back after the unmute";
    ASSERT_TRUE(runtime_.run(a.room->unpublish_track(sid)));
    EXPECT_TRUE(next_of<ev::TrackUnpublished>(b));
}

// A member who joins while another's track is muted gets it muted, off, and hears it
// once it is unmuted: turning a received track on in an encrypted room is as safe as
// turning it off.
TEST_F(RoomE2e, AnEncryptedTrackThatArrivesMutedIsOffAndPlaysOnceUnmuted) {
    auto& a = join("sealed-late", "a23", encrypted_with("the room's key"));
    Tone tone;
    auto publication = publish_tone(a, tone);
    const auto sid = publication.state->sid;
    ASSERT_TRUE(runtime_.run(a.room->set_track_muted(sid, true)));
    auto& b = join("sealed-late", "b23", encrypted_with("the room's key"));
    auto subscribed = next_of<ev::TrackSubscribed>(b, [&](const ev::TrackSubscribed& e) { return e.track.sid == sid; });
    ASSERT_TRUE(subscribed) << "the track never reached the subscriber";
    EXPECT_TRUE(subscribed->track.is_muted());
    EXPECT_FALSE(subscribed->track.rtc_track.enabled()) << "a track that arrived muted was on";
    auto at_b = std::make_shared<Listener>();
    subscribed->track.rtc_track.add_audio_sink(at_b);
    ASSERT_TRUE(runtime_.run(a.room->set_track_muted(sid, false)));
    ASSERT_TRUE(next_of<ev::TrackUnmuted>(b));
    EXPECT_TRUE(subscribed->track.rtc_track.enabled());
    EXPECT_TRUE(wait_until([&] { return at_b->frames.load() > 48000u && at_b->hears_tone(); }))
        << "the tone did not play after the unmute";
}

// In an encrypted room a member who publishes in the clear is not heard by those who
// hold the key: the plain media does not open, so it does not play.
TEST_F(RoomE2e, PlainAudioInAnEncryptedRoomDoesNotPlay) {
    auto& a = join("sealed-plain", "a21");
    auto& b = join("sealed-plain", "b21", encrypted_with("the room's key"));
    Tone tone;
    auto publication = publish_tone(a, tone);
    EXPECT_EQ(publication.state->info.encryption, 0);
    auto at_b = listen(b, publication.state->sid);
    EXPECT_TRUE(next_of<ev::E2eeStateChanged>(b, [](const ev::E2eeStateChanged& e) {
        return e.state == wb::FrameCryptionState::DecryptionFailed;
    })) << "B was not told that A's media did not decrypt";
    EXPECT_TRUE(told_decryption_failed(b, "a21"));
    EXPECT_TRUE(wait_until([&] { return at_b->frames.load() > 2 * 48000u; })) << "B's track played nothing at all";
    EXPECT_FALSE(at_b->hears_tone()) << "plain audio played in an encrypted room";
}

// Each restart republishes the encrypted track under a new sid: the sender keeps one
// cryptor, under the new sid, the old one goes once, and the track plays again for a
// member with the room's key and never for one with another key.
TEST_F(RoomE2e, AnEncryptedTrackRepublishedByTwoRestartsKeepsOneCryptorAndPlaysOnlyForTheKey) {
    auto& a = join("sealed-restart", "a-sr", encrypted_with("the room's key"));
    auto& b = join("sealed-restart", "b-sr", encrypted_with("the room's key"));
    auto& c = join("sealed-restart", "c-sr", encrypted_with("another key"));
    Tone tone;
    LogCapture removals("room::e2ee::manager");
    auto publication = publish_tone(a, tone);
    ASSERT_EQ(publication.state->info.encryption, 1);
    auto sid = publication.state->sid;
    const auto m = a.room->e2ee_manager();
    ASSERT_TRUE(wait_until([&] { return m->frame_cryptor_count() == 1u && m->frame_cryptor("a-sr", sid); }));
    auto first = listen(b, sid);
    ASSERT_TRUE(wait_until([&] { return first->hears_tone(); }));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto before = removals.count("debug removing frame cryptor for a-sr\n");
        server().control("inject",
                         R"({"identity":"a-sr","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
        ASSERT_TRUE(next_of<ev::Reconnecting>(a));
        auto republished = next_of<ev::LocalTrackRepublished>(a, {}, 40s);
        ASSERT_TRUE(republished);
        EXPECT_EQ(republished->previous_sid, sid);
        sid = republished->publication.state->sid;
        ASSERT_TRUE(next_of<ev::Reconnected>(a));
        EXPECT_TRUE(wait_until([&] { return m->frame_cryptor_count() == 1u && m->frame_cryptor("a-sr", sid); }))
            << m->frame_cryptor_count();
        // B's and C's receivers of the old track go, and A's sender once: the capture
        // hears all three rooms of this process, whose lines come in no set order.
        const auto removed = [&] { return removals.count("debug removing frame cryptor for a-sr\n"); };
        EXPECT_TRUE(wait_until([&] { return removed() >= before + 3; })) << removals.text();
        EXPECT_EQ(removed(), before + 3) << removals.text();
        auto at_b = listen(b, sid);
        auto at_c = listen(c, sid);
        EXPECT_TRUE(wait_until([&] { return at_b->hears_tone(); })) << "B did not hear the republished tone";
        EXPECT_TRUE(wait_until([&] { return at_c->frames.load() > 2 * 48000u; }));
        EXPECT_FALSE(at_c->hears_tone()) << "the republished track went out in the clear";
    }
}

// The room's default, one connection: the server takes in the publisher's layered
// picture before its first packet and scales the copy it sends once the answer is in.
TEST_F(RoomE2e, OverOneConnectionALayeredPictureReachesTheViewerAtEachLayerAsked) {
    viewer_asks_each_layer("layers-one", RoomConnectOptions{});
}

TEST_F(RoomE2e, OverOneConnectionAnH264PictureReachesTheViewerLayeredOrNot) {
    for (const bool layered : {false, true}) {
        SCOPED_TRACE(layered ? "layered" : "one layer");
        const std::string room = layered ? "h264-layered" : "h264";
        auto& a = join(room, room + "-a");
        auto& b = join(room, room + "-b");
        ASSERT_TRUE(next_of<ev::ParticipantConnected>(
            a, [&](const auto& e) { return e.participant.state->identity == room + "-b"; }));
        Pattern pattern(*factory_, 640, 360);
        auto track = create_local_video_track("camera", *factory_, pattern.source());
        PublishOptions options;
        options.source = TrackSource::Camera;
        options.video_codec = VideoCodec::H264;
        options.simulcast = layered;
        auto published = runtime_.run(a.room->publish_track(track, options));
        ASSERT_TRUE(published) << published.error().text();
        const auto sid = published->state->sid;
        auto subscribed =
            next_of<ev::TrackSubscribed>(b, [&](const ev::TrackSubscribed& e) { return e.track.sid == sid; });
        ASSERT_TRUE(subscribed) << "the video track never reached the subscriber";
        auto watcher = std::make_shared<Watcher>();
        subscribed->track.rtc_track.add_video_sink(watcher);
        EXPECT_TRUE(wait_until([&] { return watcher->frames.load() > 10 && watcher->sees(640, 360); }, 30s))
            << watcher->seen();
        subscribed->track.rtc_track.remove_video_sink(watcher.get());
    }
}

// Each picture that joins the one connection is negotiated in a new offer of the
// viewer's, which lists its decoders' formats VP8 first. The picture already passed on
// undecoded must keep its own codec through every such offer: sent as VP8 for a moment,
// its sender is set to VP8 for good and refuses every H.264 frame after it.
TEST_F(RoomE2e, OverOneConnectionAnH264PictureKeepsComingWhileOtherPicturesComeAndGo) {
    auto& a = join("h264-others", "h264-others-a");
    auto& b = join("h264-others", "h264-others-b");
    ASSERT_TRUE(next_of<ev::ParticipantConnected>(
        a, [&](const auto& e) { return e.participant.state->identity == "h264-others-b"; }));
    const auto publish = [&](const Pattern& pattern, const std::string& name, TrackSource source) {
        auto track = create_local_video_track(name, *factory_, pattern.source());
        PublishOptions options;
        options.source = source;
        options.video_codec = VideoCodec::H264;
        options.simulcast = false;
        return runtime_.run(a.room->publish_track(track, options));
    };
    Pattern camera(*factory_, 640, 360);
    auto published = publish(camera, "camera", TrackSource::Camera);
    ASSERT_TRUE(published) << published.error().text();
    const auto sid = published->state->sid;
    auto subscribed = next_of<ev::TrackSubscribed>(b, [&](const ev::TrackSubscribed& e) { return e.track.sid == sid; });
    ASSERT_TRUE(subscribed) << "the camera never reached the subscriber";
    auto watcher = std::make_shared<Watcher>();
    subscribed->track.rtc_track.add_video_sink(watcher);
    ASSERT_TRUE(wait_until([&] { return watcher->frames.load() > 10 && watcher->sees(640, 360); }, 30s))
        << watcher->seen();
    Pattern other(*factory_, 320, 180);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        auto second = publish(other, "screen", TrackSource::ScreenShare);
        ASSERT_TRUE(second) << second.error().text();
        const auto second_sid = second->state->sid;
        ASSERT_TRUE(next_of<ev::TrackSubscribed>(b, [&](const ev::TrackSubscribed& e) {
            return e.track.sid == second_sid;
        })) << "the second picture never reached the subscriber";
        ASSERT_TRUE(runtime_.run(a.room->unpublish_track(second_sid)));
        const auto before = watcher->frames.load();
        EXPECT_TRUE(wait_until([&] { return watcher->frames.load() > before + 30; }, 10s))
            << "the camera stopped once another picture came and went: " << watcher->seen();
    }
    subscribed->track.rtc_track.remove_video_sink(watcher.get());
}

// Threads of this process named `name` (the library names its encoder and decoder queues).
int threads_named(std::string_view name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) ++n;
    }
    return n;
}

// The video streams a connection's library still holds, sending and receiving.
struct VideoStreams {
    int sending = 0, receiving = 0;
};
VideoStreams video_streams(Runtime& runtime, const Room& room) {
    auto stats = runtime.run(room.engine()->session()->publisher->peer_connection().get_stats());
    if (!stats) throw std::runtime_error("no statistics: " + stats.error().text());
    VideoStreams out;
    for (const auto& entry : *stats) {
        if (const auto* o = std::get_if<model::rtc_stats::OutboundRtpStats>(&entry); o && o->rtp_stream.kind == "video")
            ++out.sending;
        if (const auto* i = std::get_if<model::rtc_stats::InboundRtpStats>(&entry); i && i->rtp_stream.kind == "video")
            ++out.receiving;
    }
    return out;
}

// The video streams the connection that carries a member's remote media receives (its
// only one, or the receiving one of two).
std::size_t video_received(Runtime& runtime, const Room& room) {
    const auto session = room.engine()->session();
    const auto& carrier = session->subscriber ? session->subscriber : session->publisher;
    auto stats = runtime.run(carrier->peer_connection().get_stats());
    if (!stats) throw std::runtime_error("no statistics: " + stats.error().text());
    std::size_t out = 0;
    for (const auto& entry : *stats)
        if (const auto* i = std::get_if<model::rtc_stats::InboundRtpStats>(&entry); i && i->rtp_stream.kind == "video")
            ++out;
    return out;
}

// The media sections of the publisher's negotiated description.
std::size_t publisher_media_sections(const Room& room) {
    auto description = room.engine()->session()->publisher->peer_connection().current_local_description();
    return description ? wb::media_sections(description->to_string()) : 0;
}

// The media sections of the receiving connection's negotiated description (none on one
// connection).
std::size_t viewer_media_sections(const Room& room) {
    const auto& subscriber = room.engine()->session()->subscriber;
    if (!subscriber) return 0;
    auto description = subscriber->peer_connection().current_local_description();
    return description ? wb::media_sections(description->to_string()) : 0;
}

// A camera switched off and on again, a new track each time, leaves no video encoder
// behind at its publisher and no decoder at its viewer, and no media section in the
// publisher's negotiations (each would be memory and work lost per restart, and the
// sections would in the end pass the limit a description may hold); the viewer
// receives the last start at its full size.
TEST_F(RoomE2e, ACameraStartedAgainAndAgainLeavesNoEncoderNorDecoderBehind) {
    struct Case {
        const char* room;
        bool single_pc;
    };
    for (const auto& c : {Case{"restarts-one", true}, Case{"restarts-two", false}}) {
        SCOPED_TRACE(c.room);
        RoomConnectOptions connect;
        connect.single_pc_mode = c.single_pc;
        const std::string a_id = std::string("a-") + c.room;
        auto& a = join(c.room, a_id, connect);
        auto& b = join(c.room, std::string("b-") + c.room, connect);
        // 720p: sent in three layers.
        Pattern pattern(*factory_, 1280, 720);
        constexpr int starts = 4;
        std::optional<int> encoders_after_first, decoders_after_first;
        std::optional<std::size_t> receiving_after_first;
        std::optional<std::size_t> sections_after_second, viewer_sections_after_first;
        for (int i = 0; i < starts; ++i) {
            SCOPED_TRACE(fmt::format("start {}", i));
            auto track = create_local_video_track("camera", *factory_, pattern.source());
            PublishOptions options;
            options.source = TrackSource::Camera;
            options.degradation_preference = DegradationPreference::MaintainResolution;
            auto published = runtime_.run(a.room->publish_track(track, options));
            ASSERT_TRUE(published) << published.error().text();
            const auto sid = published->state->sid;
            ASSERT_EQ(track.state->transceiver->sender().parameters().encodings.size(), 3u);
            auto subscribed =
                next_of<ev::TrackSubscribed>(b, [&](const ev::TrackSubscribed& e) { return e.track.sid == sid; });
            ASSERT_TRUE(subscribed) << "the camera never reached the viewer";
            auto watcher = std::make_shared<Watcher>();
            subscribed->track.rtc_track.add_video_sink(watcher);
            if (i + 1 == starts) {
                EXPECT_TRUE(wait_until([&] { return watcher->frames.load() > 30 && watcher->sees(1280, 720); }, 60s))
                    << watcher->seen();
            } else {
                EXPECT_TRUE(wait_until([&] { return watcher->frames.load() > 10; })) << watcher->seen();
            }
            // The server knows this start's camera and no earlier one.
            auto tracks = server().participant(a_id).find("tracks")->as_array();
            ASSERT_EQ(tracks.size(), 1u);
            EXPECT_EQ(tracks.at(0).find("sid")->as_string(), sid);
            subscribed->track.rtc_track.remove_video_sink(watcher.get());

            ASSERT_TRUE(runtime_.run(a.room->unpublish_track(sid)));
            ASSERT_TRUE(next_of<ev::TrackUnpublished>(b));
            // Once the renegotiations are done, neither side holds a stream of it.
            EXPECT_TRUE(wait_until([&] { return video_streams(runtime_, *a.room).sending == 0; }, 10s))
                << "the publisher still holds " << video_streams(runtime_, *a.room).sending << " video send streams";
            // The stopped camera's section is rejected and the next start takes it over;
            // only the first camera's may stay, when it carries the connection's transport
            // (nothing else was published before it), so the count is taken after the
            // second stop.
            if (i < 2) {
                EXPECT_TRUE(wait_until([&] { return publisher_media_sections(*a.room) > 0; }, 10s));
                sections_after_second = publisher_media_sections(*a.room);
            } else {
                EXPECT_TRUE(
                    wait_until([&] { return publisher_media_sections(*a.room) <= *sections_after_second; }, 10s))
                    << "the publisher negotiates " << publisher_media_sections(*a.room)
                    << " media sections, after the second stop " << *sections_after_second;
            }
            // So is the section the server sent it to the viewer in, on the viewer's own
            // receiving connection.
            if (!c.single_pc) {
                if (!viewer_sections_after_first) {
                    EXPECT_TRUE(wait_until([&] { return viewer_media_sections(*b.room) > 0; }, 10s));
                    viewer_sections_after_first = viewer_media_sections(*b.room);
                } else {
                    EXPECT_TRUE(
                        wait_until([&] { return viewer_media_sections(*b.room) <= *viewer_sections_after_first; }, 10s))
                        << "the viewer receives in " << viewer_media_sections(*b.room)
                        << " media sections, after the first stop " << *viewer_sections_after_first;
                }
            }
            if (!receiving_after_first) receiving_after_first = video_received(runtime_, *b.room);
            EXPECT_TRUE(wait_until([&] { return video_received(runtime_, *b.room) <= *receiving_after_first; }, 10s))
                << "the viewer holds " << video_received(runtime_, *b.room)
                << " video receive streams, after the first stop " << *receiving_after_first;
            // The same in threads: the process (both members and the server) has as many
            // encoder and decoder queues after each stop as after the first.
            if (!encoders_after_first) {
                encoders_after_first = threads_named("EncoderQueue");
                decoders_after_first = threads_named("DecodingQueue");
            } else {
                EXPECT_TRUE(wait_until(
                    [&] {
                        return threads_named("EncoderQueue") <= *encoders_after_first &&
                               threads_named("DecodingQueue") <= *decoders_after_first;
                    },
                    10s))
                    << "EncoderQueue " << threads_named("EncoderQueue") << " (after the first stop "
                    << *encoders_after_first << "), DecodingQueue " << threads_named("DecodingQueue")
                    << " (after the first stop " << *decoders_after_first << ")";
            }
        }
        close(a);
        close(b);
    }
}

// A camera taken down again and again leaves no track at the server, on one connection
// and on two: right after each publish, before any offer carried it, and at a person's
// pace, once the viewer has it (published alone, its section is the one the connection's
// transport goes by). Published once more it is the member's only track, and the viewer
// gets it.
TEST_F(RoomE2e, ACameraTakenDownAgainAndAgainLeavesNoTrackAtTheServer) {
    const struct Case {
        const char* room;
        bool single_pc;
        bool viewer_first;  // each start reaches the viewer before it is taken down
        int turns;
    } cases[] = {
        {"quick-two", false, false, 40},
        {"quick-one", true, false, 40},
        {"paced-two", false, true, 8},
        {"paced-one", true, true, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        RoomConnectOptions connect;
        connect.single_pc_mode = c.single_pc;
        const std::string a_id = std::string("a-") + c.room;
        auto& a = join(c.room, a_id, connect);
        auto& b = join(c.room, std::string("b-") + c.room, connect);
        Pattern pattern(*factory_, 640, 360);
        PublishOptions options;
        options.source = TrackSource::Camera;
        const auto tracks_of_a = [&] { return server().participant(a_id).find("tracks")->as_array().size(); };
        const auto reaches_b = [&](const std::string& sid) {
            return next_of<ev::TrackSubscribed>(b, [&](const ev::TrackSubscribed& e) { return e.track.sid == sid; });
        };
        for (int i = 0; i < c.turns; ++i) {
            SCOPED_TRACE(fmt::format("turn {}", i));
            auto track = create_local_video_track("camera", *factory_, pattern.source());
            auto published = runtime_.run(a.room->publish_track(track, options));
            ASSERT_TRUE(published) << published.error().text();
            const auto sid = published->state->sid;
            if (c.viewer_first) {
                ASSERT_TRUE(reaches_b(sid)) << "the camera never reached the viewer";
            }
            ASSERT_TRUE(runtime_.run(a.room->unpublish_track(sid)));
            if (c.viewer_first) {
                ASSERT_TRUE(next_of<ev::TrackUnpublished>(
                    b, [&](const ev::TrackUnpublished& e) { return e.publication.state->sid == sid; }));
            }
        }
        EXPECT_TRUE(wait_until([&] { return tracks_of_a() == 0; }, 10s))
            << "the server still lists " << tracks_of_a() << " tracks of a";

        auto track = create_local_video_track("camera", *factory_, pattern.source());
        auto published = runtime_.run(a.room->publish_track(track, options));
        ASSERT_TRUE(published) << published.error().text();
        EXPECT_TRUE(reaches_b(published->state->sid)) << "the camera never reached the viewer";
        EXPECT_EQ(tracks_of_a(), 1u);
        close(a);
        close(b);
    }
}

// A remote camera taken down leaves no receiver behind at its viewer, on one connection
// as on two, without waiting for some later negotiation; published again, it reaches the
// viewer and plays.
TEST_F(RoomE2e, ARemoteCameraTakenDownLeavesNoReceiverAtTheViewer) {
    const struct Case {
        const char* room;
        bool single_pc;
    } cases[] = {{"gone-one", true}, {"gone-two", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        RoomConnectOptions connect;
        connect.single_pc_mode = c.single_pc;
        auto& a = join(c.room, std::string("a-") + c.room, connect);
        auto& b = join(c.room, std::string("b-") + c.room, connect);
        Pattern pattern(*factory_, 640, 360);
        PublishOptions options;
        options.source = TrackSource::Camera;
        for (int turn = 0; turn < 2; ++turn) {
            SCOPED_TRACE(fmt::format("turn {}", turn));
            auto track = create_local_video_track("camera", *factory_, pattern.source());
            auto published = runtime_.run(a.room->publish_track(track, options));
            ASSERT_TRUE(published) << published.error().text();
            const auto sid = published->state->sid;
            auto subscribed =
                next_of<ev::TrackSubscribed>(b, [&](const ev::TrackSubscribed& e) { return e.track.sid == sid; });
            ASSERT_TRUE(subscribed) << "the camera never reached the viewer";
            auto watcher = std::make_shared<Watcher>();
            subscribed->track.rtc_track.add_video_sink(watcher);
            EXPECT_TRUE(wait_until([&] { return watcher->frames.load() > 10; })) << watcher->seen();
            subscribed->track.rtc_track.remove_video_sink(watcher.get());
            EXPECT_EQ(video_received(runtime_, *b.room), 1u);

            ASSERT_TRUE(runtime_.run(a.room->unpublish_track(sid)));
            ASSERT_TRUE(next_of<ev::TrackUnpublished>(
                b, [&](const ev::TrackUnpublished& e) { return e.publication.state->sid == sid; }));
            EXPECT_TRUE(wait_until([&] { return video_received(runtime_, *b.room) == 0; }, 10s))
                << "the viewer still receives " << video_received(runtime_, *b.room) << " video streams";
        }
        close(a);
        close(b);
    }
}

namespace dt = data_track;

// Sends a frame (payload n, 0x5A) until the subscriber reads one starting with n: the
// data-track channel is lossy and keeps only the newest frame, so one may be lost. What
// was read, or nothing after a bounded number of tries.
std::optional<std::vector<std::uint8_t>> pass_data_frame(Runtime& runtime, const dt::LocalDataTrack& track,
                                                         dt::FanOutReceiver<dt::DataTrackFrame>& rx, std::uint8_t n) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        (void)track.try_push(dt::DataTrackFrame{dt::SharedBytes(std::vector<std::uint8_t>{n, 0x5A}), std::nullopt});
        for (;;) {
            auto got = runtime.run(
                [](dt::FanOutReceiver<dt::DataTrackFrame>* rx) -> asio::awaitable<std::optional<dt::DataTrackFrame>> {
                    using namespace asio::experimental::awaitable_operators;
                    asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
                    for (;;) {
                        auto first = co_await (rx->receive() || timer.async_wait(asio::use_awaitable));
                        if (first.index() == 1) co_return std::nullopt;
                        auto& frame = std::get<0>(first);
                        if (!frame) co_return std::nullopt;
                        if (*frame) co_return std::move(**frame);  // else a lag report: read on
                    }
                }(&rx));
            if (!got) break;
            auto bytes = got->payload.to_vector();
            if (!bytes.empty() && bytes[0] == n) return bytes;
        }
    }
    return std::nullopt;
}

// Data tracks are sealed only when the room's data is (the `encryption` option). Under
// the media-only `e2ee` option a track is announced and sent in the clear, as the peers
// of such a room send and read it: a member without any key reads it as it was sent.
TEST_F(RoomE2e, DataTrackFramesAreSealedOnlyWhenTheRoomsDataIs) {
    const struct {
        const char* what;
        bool data;
    } cases[] = {{"media only (e2ee)", false}, {"media and data (encryption)", true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto suffix = std::to_string(n++);
        auto& a = join("sealed-data-" + suffix, "dta" + suffix, encrypted_with("the room's key", c.data));
        // The reader opens sealed frames with the room's key, and has no key otherwise.
        auto& b = join("sealed-data-" + suffix, "dtb" + suffix,
                       c.data ? encrypted_with("the room's key") : RoomConnectOptions{});
        auto published = runtime_.run(a.room->publish_data_track(dt::DataTrackOptions{"pose", nullptr, std::nullopt}));
        ASSERT_TRUE(published);
        std::optional<dt::LocalDataTrack> track(std::move(*published));
        EXPECT_EQ(track->info().uses_e2ee, c.data);
        auto announced = next_of<ev::RemoteDataTrackPublished>(b);
        ASSERT_TRUE(announced);
        EXPECT_EQ(announced->track.info().uses_e2ee, c.data);
        auto subscribed =
            runtime_.run([](dt::RemoteDataTrack track) -> asio::awaitable<std::optional<dt::SubscribeResult>> {
                auto subscribing = track.subscribe(dt::DataTrackSubscribeOptions{16});
                co_return co_await std::move(subscribing);
            }(announced->track));
        ASSERT_TRUE(subscribed && *subscribed) << (subscribed ? (*subscribed).error().text() : "");
        for (std::uint8_t i = 1; i <= 3; ++i) {
            auto frame = pass_data_frame(runtime_, *track, **subscribed, i);
            ASSERT_TRUE(frame) << "frame " << int(i) << " never arrived as it was sent";
            EXPECT_EQ(*frame, (std::vector<std::uint8_t>{i, 0x5A}));
        }
        track.reset();
        close(a);
        close(b);
    }
}

// The room's record after its connect: both data channels at their 2 MiB low
// threshold and the sid the join named. The sid's waiters are answered by the server's
// next record of the room (here the join of a restart), not by the join itself.
TEST_F(RoomE2e, AJoinedRoomStartsAtItsLowThresholdsAndLeavesItsSidToTheServersNextRecord) {
    auto& a = join("room-record", "rr1");
    const auto info = a.room->room_info();
    EXPECT_EQ(info.lossy_buffered_amount_low_threshold, 2097152u);
    EXPECT_EQ(info.reliable_buffered_amount_low_threshold, 2097152u);
    ASSERT_TRUE(info.sid && info.sid->starts_with("RM_")) << info.sid.value_or("(none)");
    auto answer = std::make_shared<std::promise<std::expected<std::string, RoomError>>>();
    auto sid = answer->get_future();
    asio::co_spawn(
        runtime_.io(),
        [](std::shared_ptr<Room> room, decltype(answer) answer) -> asio::awaitable<void> {
            auto waiting = room->sid();
            answer->set_value(co_await std::move(waiting));
        }(a.room, answer),
        asio::detached);
    EXPECT_EQ(sid.wait_for(300ms), std::future_status::timeout) << "the join answered the sid's waiters";

    server().control("inject", R"({"identity":"rr1","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
    ASSERT_TRUE(next_of<ev::Reconnected>(a));
    ASSERT_EQ(sid.wait_for(5s), std::future_status::ready) << "the restart's record did not answer the sid's waiters";
    auto got = sid.get();
    ASSERT_TRUE(got) << got.error().text();
    // The server made the room anew for the restart's join: its sid is that room's.
    EXPECT_EQ(std::optional<std::string>(*got), a.room->room_info().sid);
    EXPECT_EQ(a.room->room_info().reliable_buffered_amount_low_threshold, 2097152u);
}

}  // namespace
}  // namespace oru::room::room
