// The session tasks' reaction to a handler that never returns or that breaks: the
// handlers here are the real ones; only the library under them (a hand-made bridge) or
// the signalling client's state lock holds them up.

#include "oru/room/rtc_engine/engine.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../base/tests/resident_memory.hpp"
#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "../../signal_client/tests/fake_transport.hpp"
#include "fake_bridge.hpp"
#include "log_capture.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace bridge = webrtc_binding::bridge;
using namespace std::chrono_literals;

// What the library does with a remote description.
enum class Remote { hold_first, throw_first };

// A connection whose first remote description never completes (or throws); later ones
// complete at once. The held completion can be given late, as the library would.
struct FakeConnection final : wb::testing::IdlePeerConnection {
    explicit FakeConnection(Remote mode) : mode(mode) {}
    Remote mode;
    std::mutex mutex;
    int remote_calls = 0;
    Done held;
    std::function<void()> on_close;

    void close() override {
        if (on_close) on_close();
    }

    void set_remote_description(std::unique_ptr<bridge::SessionDescription>, Done done) override {
        {
            std::lock_guard lock(mutex);
            if (remote_calls++ == 0) {
                if (mode == Remote::throw_first) throw std::runtime_error("library fault");
                held = std::move(done);
                return;
            }
        }
        done({});
    }
    void answer_late() {
        Done done;
        {
            std::lock_guard lock(mutex);
            done = std::move(held);
        }
        if (done) done({});
    }
};

// The handler's limit is far below the library call's own, so only the watchdog can
// end a stuck handler within these tests' time.
EngineTimings stuck_timings() {
    EngineTimings t;
    t.watchdog = 100ms;
    t.handler_limit = 300ms;
    t.close_task_bound = 1s;
    t.library_call = 20s;
    return t;
}

asio::awaitable<void> nothing() { co_return; }

// A session with one publisher transport over the fake connection and a signalling
// client that is never connected.
struct WatchdogHarness {
    asio::io_context io;
    LogCapture capture{"rtc_engine::rtc_session"};
    std::shared_ptr<FakeConnection> fake;
    std::shared_ptr<RtcSession> session;
    std::optional<base::ChannelReceiver<SessionEvent>> events;
    std::optional<base::ChannelReceiver<DataChannelEvent>> dc_events;
    CloseSender close;

    explicit WatchdogHarness(Remote mode) : fake(std::make_shared<FakeConnection>(mode)) {
        install_fake_bridge();
        auto [dc_tx, dc_rx] = base::make_channel<DataChannelEvent>();
        auto [tx, rx] = base::make_channel<SessionEvent>();
        events.emplace(std::move(rx));
        dc_events.emplace(std::move(dc_rx));
        session = std::make_shared<RtcSession>(io.get_executor(), dc_tx, tx);
        session->options.timings = stuck_timings();
        wb::PeerConnection pc(std::make_shared<wb::PeerObserverHandlers>(), fake);
        session->publisher = std::make_unique<PeerTransport>(std::move(pc), proto::SignalTarget::Publisher, false,
                                                             session->options.timings);
        auto [signal_tx, signal_rx] = base::make_channel<signal_client::SignalEvent>();
        (void)signal_rx;
        session->signal_client = std::make_shared<signal_client::SignalClient>(
            std::make_shared<signal_client::SignalClientInner>(), signal_tx, base::spawn(io.get_executor(), nothing()));
    }

    // The next session event, or none within the bound.
    std::optional<SessionEvent> next_event(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (auto got = events->try_receive()) return std::move(*got);
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            io.restart();
            io.run_one_for(10ms);
        }
    }
    bool task_ended(const base::TaskHandle<void>& task, std::chrono::milliseconds bound) {
        auto joined = oru::test::run(io, task.join_for(bound));
        return joined.has_value();
    }
};

proto::SignalResponse answer(std::string sdp) {
    proto::SignalResponse response;
    response.message.emplace<proto::signal_response::Answer>(
        proto::SessionDescription{"answer", std::move(sdp), 0, {}});
    return response;
}

signal_client::SignalEvent message(proto::SignalResponse response) {
    return {signal_client::SignalEvent::Message{std::move(response)}};
}

const se::Close* close_of(const std::optional<SessionEvent>& event) {
    return event ? std::get_if<se::Close>(&event->value) : nullptr;
}

// A stuck handler is reported at the watchdog, cancelled at the limit, and the session
// is asked to resume; the event queued behind it is still handled, over a transport
// whose state the cancelled handler left free; the lines name the message by its kind
// and size. A handler that throws asks for a full reconnect instead, and its task reads
// nothing more.
TEST(SessionWatchdog, ASignalHandlerThatSticksOrBreaks) {
    const std::string first = "Answer (sdp bytes: 9)";
    const struct Case {
        const char* name;
        Remote mode;
        std::vector<std::string> lines;
        const char* source;
        CloseAction action;
        bool goes_on;
    } cases[] = {
        {"stuck",
         Remote::hold_first,
         {"error signal_event taking too much time: " + first, "error handler cancelled after 300 ms: " + first},
         "signal event handler timed out",
         CloseAction::Resume,
         true},
        {"broken",
         Remote::throw_first,
         {"error signal event handler panicked: library fault"},
         "signal event handler panicked: library fault",
         CloseAction::Reconnect,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchdogHarness h(c.mode);
        auto [tx, rx] = base::make_channel<signal_client::SignalEvent>();
        auto task = base::spawn(h.io.get_executor(), signal_task(h.session, std::move(rx), h.close.subscribe()));
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(tx.send(message(answer("v=0 first"))));
        ASSERT_TRUE(tx.send(message(answer("v=0 second"))));

        auto closed = h.next_event(5s);
        const auto took = std::chrono::steady_clock::now() - started;
        auto* close = close_of(closed);
        ASSERT_NE(close, nullptr) << (closed ? closed->debug() : "no event");
        EXPECT_EQ(close->source, c.source);
        EXPECT_EQ(close->action, c.action);
        EXPECT_EQ(close->reason, proto::DisconnectReason::UnknownReason);
        EXPECT_EQ(close->reconnect_reason, 0u);
        EXPECT_FALSE(close->retry_now);
        if (c.mode == Remote::hold_first) {
            EXPECT_GE(took, stuck_timings().handler_limit);
            EXPECT_LT(took, 5s);
        }
        const auto log = h.capture.text();
        for (const auto& line : c.lines) EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
        EXPECT_EQ(log.find("failed to handle signal"), std::string::npos) << log;

        auto after = h.next_event(c.goes_on ? 2s : 500ms);
        if (c.goes_on) {
            ASSERT_TRUE(after);
            EXPECT_TRUE(std::holds_alternative<se::RefreshPublishingLayers>(after->value)) << after->debug();
            // The library's late answer to the cancelled call goes nowhere.
            h.fake->answer_late();
            EXPECT_FALSE(h.next_event(200ms));
            h.close.fire();
        } else {
            EXPECT_FALSE(after) << after->debug();
        }
        EXPECT_TRUE(h.task_ended(task, 1s));
        std::lock_guard lock(h.fake->mutex);
        EXPECT_EQ(h.fake->remote_calls, c.goes_on ? 2 : 1);
    }
}

// A stuck handler of a large message, an answer of a megabyte: the watchdog's lines name
// it by its kind and size and never write it out (its text form alone would hold more
// than the message).
TEST(SessionWatchdog, AStuckHandlerOfALargeMessageIsNamedNotWrittenOut) {
    WatchdogHarness h(Remote::hold_first);
    auto [tx, rx] = base::make_channel<signal_client::SignalEvent>();
    auto task = base::spawn(h.io.get_executor(), signal_task(h.session, std::move(rx), h.close.subscribe()));
    const auto large = answer("v=0 " + std::string(1000000, 'x'));
    const std::string named = "Answer (sdp bytes: 1000004)";
    ASSERT_TRUE(tx.send(message(large)));
    auto closed = h.next_event(5s);
    ASSERT_NE(close_of(closed), nullptr) << (closed ? closed->debug() : "no event");
    const auto log = h.capture.text();
    EXPECT_NE(log.find("error signal_event taking too much time: " + named + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("error handler cancelled after 300 ms: " + named + "\n"), std::string::npos) << log;
    EXPECT_LT(log.size(), 1000u) << "the answer is not written out";
    h.fake->answer_late();
    h.close.fire();
    EXPECT_TRUE(h.task_ended(task, 1s));
}

// A server's message goes through the session's watched handler and the engine's on its
// way to the room without its text form being made for the watchdogs: room metadata of
// control characters, each of which prints as a five-byte escape, would make that text
// five times the message. Only the process's peak says whether it was made.
TEST(SessionWatchdog, AServerMessageIsHandedOnWithoutItsTextBeingMade) {
    constexpr std::size_t metadata_bytes = 8 << 20;
    constexpr double text_mib = 5.0 * metadata_bytes / (1 << 20);
    WatchdogHarness h(Remote::hold_first);
    auto [engine, engine_events] =
        RtcEngine::start(h.io.get_executor(), nullptr, std::move(*h.events), h.session->options.timings);
    auto [tx, rx] = base::make_channel<signal_client::SignalEvent>();
    auto task = base::spawn(h.io.get_executor(), signal_task(h.session, std::move(rx), h.close.subscribe()));
    proto::SignalResponse update;
    update.message.emplace<proto::signal_response::RoomUpdate>(
        proto::RoomUpdate{proto::Room{.sid = "RM_1", .metadata = std::string(metadata_bytes, '\x01')}});
    oru::test::reset_resident_peak();
    const double before = oru::test::resident_mib("VmHWM");
    ASSERT_TRUE(tx.send(message(std::move(update))));
    auto arrived = oru::test::run(h.io, engine_events.receive());
    const double peak = oru::test::resident_mib("VmHWM");
    ASSERT_TRUE(arrived);
    auto* room = std::get_if<se::RoomUpdate>(&arrived->value);
    ASSERT_NE(room, nullptr) << arrived->watched().text();
    EXPECT_EQ(room->room.metadata.size(), metadata_bytes);
    std::printf("[figure] a room update of %zu MiB of metadata (%.0f MiB as text) handed on: peak %.1f -> %.1f MiB\n",
                metadata_bytes >> 20, text_mib, before, peak);
    if (peak >= 0 && before >= 0) {
        EXPECT_LT(peak - before, text_mib / 2) << "MiB taken on the way";
    }
    h.close.fire();
    EXPECT_TRUE(h.task_ended(task, 1s));
    oru::test::run(h.io, engine->close(proto::DisconnectReason::ClientInitiated));
}

// The debug line of a server's description quotes only its start: the server chose
// its length.
TEST(SessionDebugLines, AServersHugeAnswerIsOnlyBegunInItsLine) {
    WatchdogHarness h(Remote::hold_first);
    LogCapture debug_lines("rtc_engine::rtc_session", spdlog::level::debug);
    auto [tx, rx] = base::make_channel<signal_client::SignalEvent>();
    auto task = base::spawn(h.io.get_executor(), signal_task(h.session, std::move(rx), h.close.subscribe()));
    ASSERT_TRUE(tx.send(message(answer("v=0 huge " + std::string(1'000'000, 'x')))));
    for (int i = 0; i < 500 && debug_lines.count("received publisher answer") == 0; ++i) {
        h.io.restart();
        h.io.run_one_for(10ms);
    }
    const auto log = debug_lines.text();
    EXPECT_EQ(debug_lines.count("debug received publisher answer: SessionDescription { r#type: \"answer\", sdp: "
                                "\"v=0 huge xxx"),
              1u)
        << log.substr(0, 500);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 8192u) << line.substr(0, 200);
    h.fake->answer_late();
    h.close.fire();
    EXPECT_TRUE(h.task_ended(task, 2s));
}

// The same for the peer-connection events: an offer that cannot be sent while the
// signalling client's state is held (a resume that does not end) is cancelled at the
// limit and the session asked to resume; the buffered-amount report behind it still
// reaches the data-channel task.
TEST(SessionWatchdog, AStuckPeerConnectionHandlerIsCancelledAndTheSessionResumes) {
    WatchdogHarness h(Remote::hold_first);
    auto held = h.session->signal_client->inner()->state_lock.try_write();
    ASSERT_TRUE(held);
    auto [tx, rx] = base::make_channel<RtcEvent>();
    auto task = base::spawn(h.io.get_executor(), rtc_session_task(h.session, std::move(rx), h.close.subscribe()));
    wb::SessionDescription offer(std::make_unique<wb::testing::TextDescription>("v=0 offer", 0));
    ASSERT_TRUE(tx.send({rtc_event::Offer{std::move(offer), proto::SignalTarget::Publisher}}));
    ASSERT_TRUE(tx.send({rtc_event::DataChannelBufferedAmountChange{42, DataPacketKind::Lossy}}));

    auto closed = h.next_event(5s);
    auto* close = close_of(closed);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->source, "rtc event handler timed out");
    EXPECT_EQ(close->action, CloseAction::Resume);
    const auto log = h.capture.text();
    const std::string debug = "Offer (publisher)";
    EXPECT_NE(log.find("error rtc_event is taking too much time: " + debug + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("error handler cancelled after 300 ms: " + debug + "\n"), std::string::npos) << log;

    for (int i = 0; i < 200; ++i) {
        if (auto got = h.dc_events->try_receive()) {
            auto* report = std::get_if<dc_event::BufferedAmountChange>(&got->value);
            ASSERT_NE(report, nullptr);
            EXPECT_EQ(report->sent, 42u);
            EXPECT_EQ(report->kind, DataPacketKind::Lossy);
            break;
        }
        ASSERT_LT(i, 199) << "the event behind the stuck one was never handled";
        h.io.restart();
        h.io.run_one_for(10ms);
    }
    // Freeing the lock later wakes no waiter of the cancelled handler: its stale offer
    // does not go on to the signalling client (which, unconnected, would drop it).
    LogCapture signal_log("signal_client");
    held.reset();
    oru::test::settle(h.io);
    EXPECT_EQ(signal_log.text(), "");
    h.close.fire();
    EXPECT_TRUE(h.task_ended(task, 1s));
    EXPECT_FALSE(h.next_event(100ms));
}

// A session task stopped while its handler is stuck in a call, as a close stops it once
// its wait has passed (the close signal, then a cancel), takes that handler with it:
// the call's late end does nothing more on the closed session, and nothing but the
// test holds the session.
TEST(SessionWatchdog, ACancelledSessionTaskTakesItsStuckHandlerWithIt) {
    const struct Case {
        const char* name;
        const char* overrun;
    } cases[] = {
        // A publisher answer whose remote description the library holds.
        {"signal", "error signal_event taking too much time: Answer (sdp bytes: 9)\n"},
        // An offer that waits for the signalling client's state, held by a resume.
        {"rtc", "error rtc_event is taking too much time: Offer (publisher)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchdogHarness h(Remote::hold_first);
        h.session->options.timings.handler_limit = 20s;
        const bool signal = std::string_view(c.name) == "signal";
        auto lock = h.session->signal_client->inner()->state_lock.try_write();
        ASSERT_TRUE(lock);
        if (signal) lock.reset();
        auto [signal_tx, signal_rx] = base::make_channel<signal_client::SignalEvent>();
        auto [rtc_tx, rtc_rx] = base::make_channel<RtcEvent>();
        auto task =
            signal
                ? base::spawn(h.io.get_executor(), signal_task(h.session, std::move(signal_rx), h.close.subscribe()))
                : base::spawn(h.io.get_executor(), rtc_session_task(h.session, std::move(rtc_rx), h.close.subscribe()));
        if (signal) {
            ASSERT_TRUE(signal_tx.send(message(answer("v=0 first"))));
        } else {
            wb::SessionDescription offer(std::make_unique<wb::testing::TextDescription>("v=0 offer", 0));
            ASSERT_TRUE(rtc_tx.send({rtc_event::Offer{std::move(offer), proto::SignalTarget::Publisher}}));
        }
        for (int i = 0; i < 200 && h.capture.count(c.overrun) == 0; ++i) {
            h.io.restart();
            h.io.run_one_for(10ms);
        }
        ASSERT_EQ(h.capture.count(c.overrun), 1u) << h.capture.text();

        h.close.fire();
        EXPECT_FALSE(h.task_ended(task, 200ms)) << "the handler was not stuck";
        task.cancel();
        auto ended = oru::test::run(h.io, task.join_for(1s));
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().kind, base::TaskError::Kind::cancelled);
        oru::test::settle(h.io);
        EXPECT_EQ(h.session.use_count(), 1) << "a handler still holds the session";

        LogCapture signal_log("signal_client");
        if (signal)
            h.fake->answer_late();
        else
            lock.reset();
        EXPECT_FALSE(h.next_event(300ms));
        EXPECT_EQ(signal_log.text(), "");
        EXPECT_EQ(h.capture.count("left behind"), 0u) << h.capture.text();
    }
}

// A signalling client over a link that takes what is sent to it, as if connected.
std::shared_ptr<signal_client::testing::FakeConnection> connect_signalling(WatchdogHarness& h) {
    namespace sc = signal_client;
    auto link = std::make_shared<sc::testing::FakeConnection>();
    auto inner = std::make_shared<sc::SignalClientInner>();
    inner->options.timings.close_grace = 300ms;
    auto [stream, messages] = sc::signal_stream_spawn(h.io.get_executor(), link);
    inner->state = sc::SignalLifecycleState{sc::SignalLifecycleState::Kind::Connected, std::move(stream)};
    auto [signal_tx, signal_rx] = base::make_channel<sc::SignalEvent>();
    h.session->signal_client =
        std::make_shared<sc::SignalClient>(inner, signal_tx, base::spawn(h.io.get_executor(), nothing()));
    return link;
}

// Marks `ended` once `inner` has returned or thrown.
asio::awaitable<void> marking_end(asio::awaitable<void> inner, std::shared_ptr<bool> ended) {
    struct Mark {
        std::shared_ptr<bool> ended;
        ~Mark() { *ended = true; }
    } mark{std::move(ended)};
    co_await std::move(inner);
}

struct StuckSignalTask {
    base::ChannelSender<signal_client::SignalEvent> tx;
    std::shared_ptr<bool> ended;
};

// The session's signal task, installed as the session's own, with its handler stuck in
// the library's remote description of a publisher answer.
StuckSignalTask stick_signal_task(WatchdogHarness& h) {
    auto [signal_tx, signal_rx] = base::make_channel<signal_client::SignalEvent>();
    auto close = std::make_unique<CloseSender>();
    auto ended = std::make_shared<bool>(false);
    SessionHandle handle;
    handle.signal_task.emplace(base::spawn(
        h.io.get_executor(), marking_end(signal_task(h.session, std::move(signal_rx), close->subscribe()), ended)));
    handle.close_signal = std::move(close);
    h.session->state().handle.emplace(std::move(handle));
    EXPECT_TRUE(signal_tx.send(message(answer("v=0 first"))));
    for (int i = 0; i < 10; ++i) {
        h.io.restart();
        h.io.run_one_for(10ms);
    }
    return {std::move(signal_tx), std::move(ended)};
}

// With the close's own timings, a session task stuck in a handler is cancelled in time
// for its wait for that handler to run out before the close goes on: the task has ended
// when the connection is closed, and the session's close still ends by its deadline.
TEST(SessionWatchdog, ASessionCloseWaitsForATaskItCancelledBeforeClosingTheConnection) {
    WatchdogHarness h(Remote::hold_first);
    EngineTimings t;
    t.library_call = 20s;
    h.session->options.timings = t;
    auto stuck = stick_signal_task(h);
    std::optional<bool> task_ended_at_close;
    h.fake->on_close = [&] { task_ended_at_close = *stuck.ended; };

    const auto started = std::chrono::steady_clock::now();
    oru::test::run(h.io, session_close(h.session, proto::DisconnectReason::ClientInitiated));
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(task_ended_at_close.has_value()) << "the connection was never closed";
    EXPECT_TRUE(*task_ended_at_close) << "the connection was closed with the cancelled task still running";
    EXPECT_LE(took, t.close_bound + 200ms);
    EXPECT_EQ(h.capture.count("a session task did not end within"), 1u) << h.capture.text();
    EXPECT_EQ(h.capture.count("left behind"), 0u) << h.capture.text();
}

// A close with too little time to wait for a stuck task before it cancels it says so,
// rather than reporting a wait of none.
TEST(SessionWatchdog, ASessionCloseWithNoTimeToWaitSaysSoWhenItCancelsATask) {
    WatchdogHarness h(Remote::hold_first);
    EngineTimings t;
    t.library_call = 20s;
    h.session->options.timings = t;
    auto stuck = stick_signal_task(h);
    oru::test::run(h.io, session_close(h.session, proto::DisconnectReason::ClientInitiated,
                                       std::chrono::steady_clock::now() + 300ms));
    EXPECT_EQ(h.capture.count("no time left to wait for it; cancelled"), 1u) << h.capture.text();
    EXPECT_EQ(h.capture.count("within 0 ms"), 0u) << h.capture.text();
}

// The room's close while a restart takes the old session down, its signal handler stuck
// in the library: the close ends that session before it reports the end, within its own
// time: the member leaves once, its connection and its signalling are closed, and the
// stuck task is cancelled and ends. A close whose deadline comes before the restart's own
// teardown deadline cuts that teardown off and takes its remaining steps itself; one with
// no time left says so rather than reporting waits of none; a teardown already sending
// its leave is let finish it. The cut is quiet: nothing reports a failure, also when the
// close's own end of the old session is slow enough for a back-off to run out meanwhile.
// The restart then stops: it joins no new session after the close, and the loop ends as
// cancelled.
TEST(SessionWatchdog, ACloseDuringARestartEndsTheSessionTheRestartTakesDown) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> close_in;
        int send_delay_ms;
        bool leaves_and_closes;  // a close with no time left has none for the leave
        bool real_backoff = false;
    };
    for (const Case& c :
         {Case{"default deadline", std::nullopt, 0, true}, Case{"deadline before the teardown's", 400ms, 0, true},
          Case{"no time left", 0ms, 0, false}, Case{"teardown sending its leave at the cut", std::nullopt, 800, true},
          Case{"slow sends outlast the back-off", 1200ms, 400, true, true},
          // The close's own leave is cut by its deadline.
          Case{"sends slower than the deadline", 1200ms, 2000, false}}) {
        SCOPED_TRACE(c.name);
        WatchdogHarness h(Remote::hold_first);
        LogCapture engine_lines("rtc_engine", spdlog::level::debug);
        EngineTimings t;
        t.library_call = 20s;
        if (!c.real_backoff) t.backoff_delay = [](std::uint32_t) { return 1ms; };
        h.session->options.timings = t;
        auto link = connect_signalling(h);
        auto stuck = stick_signal_task(h);
        link->send_delay_ms = c.send_delay_ms;
        int pc_closes = 0;
        h.fake->on_close = [&] { ++pc_closes; };
        auto [engine, engine_events] = RtcEngine::start(h.io.get_executor(), h.session, std::move(*h.events), t);
        // The room's replies are dropped with the events: the loop goes on at once.
        const auto drain = [&] {
            while (auto e = engine_events.try_receive())
                EXPECT_FALSE(std::holds_alternative<engine_event::Disconnected>(e->value)) << "ended before the close";
        };
        session_emit_close(*h.session, "test", proto::DisconnectReason::UnknownReason, 0, CloseAction::Reconnect,
                           false);
        for (int i = 0; i < 300 && engine_lines.count("restarting connection... attempt: 1") == 0; ++i) {
            h.io.restart();
            h.io.run_one_for(5ms);
            drain();
        }
        ASSERT_EQ(engine_lines.count("restarting connection... attempt: 1"), 1u) << engine_lines.text();
        for (int i = 0; i < 20; ++i) {
            h.io.restart();
            h.io.run_one_for(10ms);
            drain();
        }
        ASSERT_FALSE(h.session->state().closed) << "the restart's teardown was not held up by the stuck handler";

        const auto started = std::chrono::steady_clock::now();
        const auto bound = c.close_in.value_or(t.close_bound);
        if (c.close_in)
            oru::test::run(h.io, engine->close(proto::DisconnectReason::ClientInitiated, started + *c.close_in));
        else
            oru::test::run(h.io, engine->close(proto::DisconnectReason::ClientInitiated));
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_TRUE(h.session->state().closed);
        EXPECT_EQ(pc_closes, 1) << "the old session's connection was left open, or closed twice";
        if (c.leaves_and_closes) {
            const auto sent = link->sent();
            EXPECT_EQ(std::ranges::count_if(sent,
                                            [](const auto& r) {
                                                return std::get_if<proto::signal_request::Leave>(&r.message) != nullptr;
                                            }),
                      1)
                << "the member should leave once";
            EXPECT_EQ(link->close_calls(), 1) << "the signalling was left open";
            EXPECT_FALSE(link->aborted.load()) << "the signalling was aborted with time left to close it";
        }
        // A close with no time left still gives the reconnect loop, already ending on the
        // close's wake-up, the short wait a cancelled handler gets.
        EXPECT_LE(took, std::max<std::chrono::milliseconds>(bound, t.handler_cancel_wait) + 200ms);
        bool disconnected = false;
        while (auto e = engine_events.try_receive())
            disconnected = disconnected || std::holds_alternative<engine_event::Disconnected>(e->value);
        EXPECT_TRUE(disconnected);
        // Past the close, the restart goes no further than the old session's teardown,
        // and the stuck task, cancelled, ends.
        const auto settle_until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < settle_until &&
               (!*stuck.ended || engine_lines.count("engine closed while the restart left the old session") == 0 ||
                engine_lines.count("reconnection cancelled") == 0)) {
            h.io.restart();
            h.io.run_one_for(10ms);
        }
        EXPECT_TRUE(*stuck.ended) << "the old session's stuck task outlived the close";
        EXPECT_EQ(engine_lines.count("engine closed while the restart left the old session"), 1u)
            << engine_lines.text();
        EXPECT_EQ(engine_lines.count("no peer connection factory"), 0u)
            << "the restart went on to connect after the close: " << engine_lines.text();
        EXPECT_EQ(engine_lines.count("of the old session failed"), 0u) << engine_lines.text();
        EXPECT_EQ(engine_lines.count("failed to reconnect"), 0u) << engine_lines.text();
        EXPECT_EQ(engine_lines.count("reconnection cancelled"), 1u) << engine_lines.text();
        EXPECT_EQ(engine_lines.count("within 0 ms"), 0u) << engine_lines.text();
        EXPECT_EQ(h.capture.count("within 0 ms"), 0u) << h.capture.text();
        EXPECT_EQ(engine_lines.count("left behind"), 0u) << engine_lines.text();
        EXPECT_EQ(h.capture.count("left behind"), 0u) << h.capture.text();
    }
}

// The server's answers to requests that wait for them reach their waiter by request id;
// an answer nobody waits for, or one about a data-track publish, does not.
TEST(SessionReplies, AnswersGoToTheWaiterOfTheirRequestId) {
    WatchdogHarness h(Remote::hold_first);
    auto request = h.session->pending_requests.wait(5);
    auto other = h.session->pending_requests.wait(6);
    auto stored = h.session->blob_store_waiters.wait(3);
    auto fetched = h.session->blob_fetch_waiters.wait(4);
    auto [tx, rx] = base::make_channel<signal_client::SignalEvent>();
    auto task = base::spawn(h.io.get_executor(), signal_task(h.session, std::move(rx), h.close.subscribe()));
    namespace sr = proto::signal_response;
    auto respond = [&](auto set) {
        proto::SignalResponse response;
        set(response.message);
        ASSERT_TRUE(tx.send(message(std::move(response))));
    };
    respond([](auto& m) { m.template emplace<sr::RequestResponse>(proto::RequestResponse{.request_id = 9}); });
    respond([](auto& m) {
        m.template emplace<sr::RequestResponse>(proto::RequestResponse{.request_id = 5, .reason = 2, .message = "no"});
    });
    respond(
        [](auto& m) { m.template emplace<sr::StoreDataBlobResponse>(proto::StoreDataBlobResponse{.request_id = 3}); });
    respond([](auto& m) {
        m.template emplace<sr::GetDataBlobResponse>(
            proto::GetDataBlobResponse{.request_id = 4, .blob = proto::DataBlob{{}, {1, 2}}});
    });
    auto got = oru::test::run(h.io, request.receive());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->reason, 2);
    EXPECT_EQ(got->message, "no");
    auto blob_stored = oru::test::run(h.io, stored.receive());
    ASSERT_TRUE(blob_stored);
    EXPECT_EQ(blob_stored->request_id, 3u);
    auto blob = oru::test::run(h.io, fetched.receive());
    ASSERT_TRUE(blob && blob->blob);
    EXPECT_EQ(blob->blob->contents, (proto::Bytes{1, 2}));
    // 9 went to nobody; 6 still waits, once.
    EXPECT_TRUE(h.session->pending_requests.deliver(6, proto::RequestResponse{.request_id = 6, .message = "six"}));
    EXPECT_FALSE(h.session->pending_requests.deliver(6, proto::RequestResponse{.request_id = 6}));
    auto six = oru::test::run(h.io, other.receive());
    ASSERT_TRUE(six);
    EXPECT_EQ(six->message, "six");
    h.close.fire();
    EXPECT_TRUE(h.task_ended(task, 1s));
}

// The server's answer to a track publication reaches the publish that waits for its
// cid; an answer with no track record ends that publish with an error at once.
TEST(SessionReplies, ATrackAnswerWithoutItsRecordEndsItsPublishWithAnError) {
    WatchdogHarness h(Remote::hold_first);
    auto [good_tx, good] = base::make_oneshot<TrackReply>();
    auto [empty_tx, empty] = base::make_oneshot<TrackReply>();
    ASSERT_TRUE(
        oru::test::run(h.io, session_expect_track(h.session, proto::AddTrackRequest{.cid = "c1"}, std::move(good_tx))));
    ASSERT_TRUE(oru::test::run(
        h.io, session_expect_track(h.session, proto::AddTrackRequest{.cid = "c2"}, std::move(empty_tx))));
    auto [tx, rx] = base::make_channel<signal_client::SignalEvent>();
    auto task = base::spawn(h.io.get_executor(), signal_task(h.session, std::move(rx), h.close.subscribe()));
    auto answer = [&](std::string cid, std::optional<proto::TrackInfo> track) {
        proto::SignalResponse response;
        response.message.emplace<proto::signal_response::TrackPublished>(
            proto::TrackPublishedResponse{std::move(cid), std::move(track)});
        ASSERT_TRUE(tx.send(message(std::move(response))));
    };
    answer("c2", std::nullopt);
    answer("c1", proto::TrackInfo{.sid = "TR_one"});
    auto got = oru::test::run(h.io, good.receive());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->sid, "TR_one");
    auto refused = oru::test::run(h.io, empty.receive());
    ASSERT_TRUE(refused) << "the waiting publish was dropped as if cancelled";
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error(), "the server's answer carried no track");
    h.close.fire();
    EXPECT_TRUE(h.task_ended(task, 1s));
}

// Frames on the data channel that are no data packet at all (a server's or a fellow
// participant's garbage) are each refused; the log gets one line per interval for
// them, with the count of those held back, not one line per frame.
TEST(SessionWatchdog, AFloodOfGarbageFramesWritesOneLine) {
    base::reset_log_limits();
    WatchdogHarness h(Remote::hold_first);
    auto [tx, rx] = base::make_channel<RtcEvent>();
    auto task = base::spawn(h.io.get_executor(), rtc_session_task(h.session, std::move(rx), h.close.subscribe()));
    constexpr int frames = 2000;
    for (int i = 0; i < frames; ++i)
        ASSERT_TRUE(tx.send({rtc_event::Data{std::vector<std::uint8_t>(64, 0xff), true, DataPacketKind::Reliable}}));
    ASSERT_TRUE(tx.send({rtc_event::Data{std::vector<std::uint8_t>(64, 0xff), false, DataPacketKind::Lossy}}));
    for (int i = 0; i < 2000 && h.capture.count("failed to handle rtc event") == 0; ++i) {
        h.io.restart();
        h.io.run_one_for(10ms);
    }
    // Every frame is taken off the channel before the task is asked to end.
    h.io.restart();
    h.io.run_for(300ms);
    h.close.fire();
    EXPECT_TRUE(h.task_ended(task, 2s));
    EXPECT_EQ(h.capture.count("failed to handle rtc event"), 1u) << h.capture.text().substr(0, 2000);
    EXPECT_LT(h.capture.text().size(), 400u) << h.capture.text().substr(0, 2000);
}

// An incoming data packet keeps its share of the inbound budget in the event the room
// gets, and gives it back only when that event is gone; a reliable overrun makes the
// session ask for a full reconnect.
TEST(SessionWatchdog, DataEventsCarryTheirBudgetToTheRoomAndAReliableOverrunReconnects) {
    WatchdogHarness h(Remote::hold_first);
    auto [tx, rx] = base::make_channel<RtcEvent>();
    auto task = base::spawn(h.io.get_executor(), rtc_session_task(h.session, std::move(rx), h.close.subscribe()));
    base::Semaphore budget(1000);
    auto permit = budget.try_acquire(600);
    ASSERT_TRUE(permit);
    proto::DataPacket packet;
    proto::UserPacket user;
    user.payload.assign(10, 0x61);
    packet.value = std::move(user);
    ASSERT_TRUE(tx.send({rtc_event::Data{proto::encode_DataPacket(packet).first, true, DataPacketKind::Lossy,
                                         std::make_shared<base::SemaphorePermit>(std::move(*permit))}}));
    auto event = h.next_event(2s);
    ASSERT_TRUE(event);
    ASSERT_TRUE(std::holds_alternative<se::Data>(event->value)) << event->debug();
    ASSERT_TRUE(event->budget);
    EXPECT_EQ(budget.available(), 400u);
    event.reset();
    EXPECT_EQ(budget.available(), 1000u);

    ASSERT_TRUE(tx.send({rtc_event::ReliableDataOverrun{}}));
    auto closed = h.next_event(2s);
    const auto* close = close_of(closed);
    ASSERT_NE(close, nullptr) << (closed ? closed->debug() : "no event");
    EXPECT_EQ(close->action, CloseAction::Reconnect);
    h.close.fire();
    EXPECT_TRUE(h.task_ended(task, 2s));
}

// A room update without its room record is malformed: it says so in the log, once
// however often the server sends it, and raises nothing; a whole one still reaches
// the room.
TEST(SessionWatchdog, ARoomUpdateWithoutItsRoomIsAnErrorOnce) {
    base::reset_log_limits();
    WatchdogHarness h(Remote::hold_first);
    auto [tx, rx] = base::make_channel<signal_client::SignalEvent>();
    auto task = base::spawn(h.io.get_executor(), signal_task(h.session, std::move(rx), h.close.subscribe()));
    for (int i = 0; i < 50; ++i) {
        proto::SignalResponse empty;
        empty.message.emplace<proto::signal_response::RoomUpdate>();
        ASSERT_TRUE(tx.send(message(std::move(empty))));
    }
    proto::SignalResponse whole;
    whole.message.emplace<proto::signal_response::RoomUpdate>().room.emplace().sid = "RM_whole";
    ASSERT_TRUE(tx.send(message(std::move(whole))));
    auto event = h.next_event(2s);
    ASSERT_TRUE(event);
    const auto* update = std::get_if<se::RoomUpdate>(&event->value);
    ASSERT_NE(update, nullptr) << event->debug();
    EXPECT_EQ(update->room.sid, "RM_whole");
    h.close.fire();
    EXPECT_TRUE(h.task_ended(task, 2s));
    EXPECT_FALSE(h.events->try_receive());
    EXPECT_EQ(h.capture.count("error failed to handle signal: Internal(\"room update without its room\")"), 1u)
        << h.capture.text().substr(0, 1000);
}

// A server's candidates the library cannot read, each a long line or one of a
// megabyte: the log gets one short line for them all, the line only begun in it.
TEST(SessionWatchdog, MalformedCandidatesWriteOneShortLine) {
    const struct {
        const char* what;
        int times;
        std::size_t length;
    } cases[] = {
        {"a thousand long candidates", 1000, 3000},
        {"one candidate of a megabyte", 1, 1000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base::reset_log_limits();
        WatchdogHarness h(Remote::hold_first);
        auto [tx, rx] = base::make_channel<signal_client::SignalEvent>();
        auto task = base::spawn(h.io.get_executor(), signal_task(h.session, std::move(rx), h.close.subscribe()));
        const std::string init =
            R"({"candidate":"candidate:)" + std::string(c.length, 'x') + R"(","sdpMid":"0","sdpMLineIndex":0})";
        for (int i = 0; i < c.times; ++i) {
            proto::SignalResponse trickle;
            trickle.message.emplace<proto::signal_response::Trickle>(proto::TrickleRequest{init, 0, false});
            ASSERT_TRUE(tx.send(message(std::move(trickle))));
        }
        for (int i = 0; i < 2000 && h.capture.count("failed to handle signal") == 0; ++i) {
            h.io.restart();
            h.io.run_one_for(10ms);
        }
        h.io.restart();
        h.io.run_for(200ms);
        h.close.fire();
        EXPECT_TRUE(h.task_ended(task, 2s));
        const auto log = h.capture.text();
        EXPECT_EQ(h.capture.count("failed to handle signal: Internal(\"Failed to parse sdp: candidate:xxx"), 1u)
            << log.substr(0, 500);
        EXPECT_LT(log.size(), 400u) << log.substr(0, 500);
    }
}

}  // namespace
}  // namespace oru::room::rtc_engine
