#include "oru/room/rtc_engine/engine.hpp"

#include "oru/base/log.hpp"

#include "../../../base/tests/async_support.hpp"
#include "log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include <sstream>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

EngineTimings fast_timings() {
    EngineTimings t;
    t.watchdog = 50ms;
    t.handler_limit = 200ms;
    t.close_task_bound = 2s;
    return t;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(Watchdog, OutcomesOfAHandler) {
    asio::io_context io;
    LogCapture capture("rtc_engine::watchdog_test");
    auto timings = fast_timings();
    auto run = [&](asio::awaitable<void> handler) {
        return oru::test::run(io,
                              run_watched(std::move(handler), capture.log, "slow: {}", {"Event", {}, "n", 1}, timings));
    };
    EXPECT_EQ(run([]() -> asio::awaitable<void> { co_return; }()).kind, HandlerOutcome::Kind::done);

    auto failed = run([]() -> asio::awaitable<void> {
        throw std::runtime_error("broken handler");
        co_return;
    }());
    EXPECT_EQ(failed.kind, HandlerOutcome::Kind::failed);
    EXPECT_NE(failed.failure.find("broken handler"), std::string::npos) << failed.failure;

    // Past the watchdog but within the limit: one error line, then done.
    EXPECT_EQ(run(sleep_for(100ms)).kind, HandlerOutcome::Kind::done);
    auto log = capture.text();
    EXPECT_NE(log.find("error slow: Event (n: 1)\n"), std::string::npos) << log;

    // Never ending: cancelled at the limit instead of freezing the caller.
    auto start = std::chrono::steady_clock::now();
    auto stuck = run(sleep_for(1h));
    EXPECT_EQ(stuck.kind, HandlerOutcome::Kind::overran);
    EXPECT_GE(std::chrono::steady_clock::now() - start, timings.handler_limit);
    EXPECT_NE(capture.text().find("handler cancelled after 200 ms: Event (n: 1)\n"), std::string::npos);
}

// A handler that will not be stopped: the watchdog waits for it a last bound after
// the cancel, says so, and lets the caller go on.
TEST(Watchdog, AHandlerThatIgnoresItsCancelIsLeftBehindWithAnErrorLine) {
    asio::io_context io;
    LogCapture capture("rtc_engine::watchdog_test");
    auto timings = fast_timings();
    timings.close_task_bound = 100ms;
    auto stopped = std::make_shared<bool>(false);
    auto stubborn = [](std::shared_ptr<bool> stopped) -> asio::awaitable<void> {
        try {
            co_await sleep_for(1h);
        } catch (const boost::system::system_error&) {}
        co_await asio::this_coro::reset_cancellation_state();
        co_await sleep_for(1h);
        *stopped = true;
    };
    const auto start = std::chrono::steady_clock::now();
    auto outcome =
        oru::test::run(io, run_watched(stubborn(stopped), capture.log, "slow: {}", {"Event", "publisher"}, timings));
    EXPECT_EQ(outcome.kind, HandlerOutcome::Kind::overran);
    EXPECT_LT(std::chrono::steady_clock::now() - start, timings.handler_limit + 2s);
    EXPECT_FALSE(*stopped);
    EXPECT_NE(
        capture.text().find("error handler still running 100 ms after its cancel, left behind: Event (publisher)\n"),
        std::string::npos)
        << capture.text();
}

// The task that waits on a handler is cancelled (its session closes): the handler is
// cancelled with it, and one that will not stop is waited for a short bound, named as
// left behind, and the waiting task still ends.
TEST(Watchdog, CancellingTheWaitingTaskCancelsItsHandler) {
    const struct Case {
        const char* name;
        bool stubborn;
    } cases[] = {{"stops on its cancel", false}, {"ignores its cancel", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        LogCapture capture("rtc_engine::watchdog_test");
        auto timings = fast_timings();
        timings.handler_limit = 1h;
        timings.handler_cancel_wait = 100ms;
        struct Seen {
            bool started = false, cancelled = false, ended = false;
        };
        auto seen = std::make_shared<Seen>();
        auto handler = [](std::shared_ptr<Seen> seen, bool stubborn) -> asio::awaitable<void> {
            seen->started = true;
            try {
                co_await sleep_for(1h);
            } catch (const boost::system::system_error&) {
                seen->cancelled = true;
            }
            if (stubborn) {
                co_await asio::this_coro::reset_cancellation_state();
                co_await sleep_for(1h);
            }
            seen->ended = true;
        };
        auto waiting = base::spawn(
            io.get_executor(),
            [](asio::awaitable<void> handler, std::shared_ptr<spdlog::logger> log,
               EngineTimings timings) -> asio::awaitable<void> {
                auto watched = run_watched(std::move(handler), log, "slow: {}", {"Event", "publisher"}, timings);
                (void)co_await std::move(watched);
            }(handler(seen, c.stubborn), capture.log, timings));
        io.run_for(100ms);
        ASSERT_TRUE(seen->started);
        ASSERT_FALSE(waiting.is_finished());

        const auto start = std::chrono::steady_clock::now();
        waiting.cancel();
        auto ended = oru::test::run(io, waiting.join_for(2s));
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().kind, base::TaskError::Kind::cancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_TRUE(seen->cancelled);
        EXPECT_EQ(seen->ended, !c.stubborn);
        EXPECT_EQ(capture.count("error handler still running 100 ms after its task was cancelled, left behind: "
                                "Event (publisher)\n"),
                  c.stubborn ? 1u : 0u)
            << capture.text();
    }
}

struct EngineHarness {
    asio::io_context io;
    std::shared_ptr<RtcEngine> engine;
    std::optional<base::ChannelReceiver<EngineEvent>> events;
    struct Request {
        bool retry_now, full;
        proto::DisconnectReason reason;
        std::uint32_t reconnect_reason;
    };
    std::vector<Request> requests;

    std::optional<base::ChannelSender<SessionEvent>> session_tx;

    // `handle_disconnects`: the test takes the reconnect requests; without it the
    // engine runs its own reconnect loop.
    explicit EngineHarness(bool handle_disconnects = true, EngineTimings timings = fast_timings()) {
        session_tx.emplace(make(handle_disconnects, timings));
    }
    base::ChannelSender<SessionEvent> make(bool handle_disconnects, EngineTimings timings) {
        auto [tx, rx] = base::make_channel<SessionEvent>();
        auto [e, ev] = RtcEngine::start(io.get_executor(), nullptr, std::move(rx), timings);
        engine = e;
        events.emplace(std::move(ev));
        if (!handle_disconnects) return tx;
        engine->set_disconnect_handler(
            [this](bool retry_now, bool full, proto::DisconnectReason reason, std::uint32_t rr) {
                requests.push_back({retry_now, full, reason, rr});
            });
        return tx;
    }
    void send(auto payload) { ASSERT_TRUE(session_tx->send(SessionEvent{std::move(payload)})); }
    EngineEvent next() {
        auto got = oru::test::run(io, events->receive());
        if (!got) throw std::runtime_error("engine events ended");
        return std::move(*got);
    }
};

TEST(EngineTask, ForwardsEventsInOrderAndTurnsClosesIntoReconnectRequests) {
    EngineHarness h;
    h.send(se::TrackMuted{"TR_a", true});
    h.send(se::Close{"pc_state failed", proto::DisconnectReason::UnknownReason, 3, CloseAction::Resume, false});
    h.send(se::Close{"handler", proto::DisconnectReason::SignalClose, 1, CloseAction::Reconnect, true});
    h.send(se::LocalTrackSubscribed{"TR_b"});
    auto first = h.next();
    ASSERT_TRUE(std::holds_alternative<se::TrackMuted>(first.value));
    auto second = h.next();
    ASSERT_TRUE(std::holds_alternative<se::LocalTrackSubscribed>(second.value));
    ASSERT_EQ(h.requests.size(), 2u);
    EXPECT_FALSE(h.requests[0].full);
    EXPECT_FALSE(h.requests[0].retry_now);
    EXPECT_EQ(h.requests[0].reconnect_reason, 3u);
    EXPECT_TRUE(h.requests[1].full);
    EXPECT_TRUE(h.requests[1].retry_now);
    EXPECT_EQ(h.requests[1].reason, proto::DisconnectReason::SignalClose);
    EXPECT_EQ(h.requests[1].reconnect_reason, 1u);
}

TEST(EngineTask, ADisconnectClosesTheEngineAndLaterClosesAreIgnored) {
    EngineHarness h;
    h.send(
        se::Close{"server request to leave", proto::DisconnectReason::RoomDeleted, 0, CloseAction::Disconnect, true});
    auto disconnected = h.next();
    auto* payload = std::get_if<engine_event::Disconnected>(&disconnected.value);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->reason, proto::DisconnectReason::RoomDeleted);
    EXPECT_FALSE(h.engine->running());
    EXPECT_TRUE(h.engine->closed());
    // The engine task has ended: nothing more is read, and no reconnect is asked for.
    (void)h.session_tx->send(SessionEvent{se::Close{"late", {}, 0, CloseAction::Reconnect, false}});
    oru::test::settle(h.io);
    EXPECT_TRUE(h.requests.empty());
    // A closed engine refuses data at once.
    auto refused = oru::test::run(h.io, h.engine->publish_data({}, DataPacketKind::Reliable));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "connection error: engine is closed");
    // So does a signalling request: it is not silently taken as sent.
    auto request = oru::test::run(h.io, h.engine->send_request(proto::SignalRequest{}));
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().text(), "connection error: engine is closed");
    // Closing again reports the disconnect again.
    oru::test::run(h.io, h.engine->close(proto::DisconnectReason::ClientInitiated));
    auto again = h.next();
    ASSERT_TRUE(std::holds_alternative<engine_event::Disconnected>(again.value));
}

// The warning names a loss that will be recovered: a session torn down with a closed
// engine reports its end too, and that is neither logged nor recovered.
TEST(EngineTask, ASessionCloseIsLoggedOnlyWhileTheEngineMayRecover) {
    EngineHarness h;
    LogCapture capture("rtc_engine");
    auto close_event = [] {
        return SessionEvent{
            se::Close{"pc_state failed", proto::DisconnectReason::SignalClose, 0, CloseAction::Resume, false}};
    };
    oru::test::run(h.io, h.engine->on_session_event(close_event()));
    EXPECT_NE(capture.text().find("warning received session close: pc_state failed SignalClose Resume"),
              std::string::npos)
        << capture.text();
    EXPECT_EQ(h.requests.size(), 1u);
    oru::test::run(h.io, h.engine->close(proto::DisconnectReason::ClientInitiated));
    const auto before = capture.text().size();
    oru::test::run(h.io, h.engine->on_session_event(close_event()));
    EXPECT_EQ(capture.text().find("received session close", before), std::string::npos) << capture.text();
    EXPECT_EQ(h.requests.size(), 1u);
}

// Runs `io` until `done` holds, bounded.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + oru::test::wait_bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.restart();
        io.run_one_for(10ms);
    }
    return true;
}

// A close whose time is already spent (its session's close took it all) still lets the
// engine task end on its signal between events, rather than cancelling it at once and
// reporting it stuck; the room hears the end once, after what the task handed on.
TEST(EngineTask, ACloseWithItsTimeSpentStillLetsTheEngineTaskEndOnItsSignal) {
    EngineHarness h;
    LogCapture capture("rtc_engine", spdlog::level::debug);
    oru::test::settle(h.io);
    // Enough queued events that the task is still handling them when the close waits.
    for (int i = 0; i < 2000; ++i) h.send(se::TrackMuted{"TR_" + std::to_string(i), true});
    oru::test::run(h.io, h.engine->close(proto::DisconnectReason::ClientInitiated, std::chrono::steady_clock::now()));
    oru::test::settle(h.io);
    const auto log = capture.text();
    EXPECT_EQ(capture.count("did not end"), 0u) << log;
    EXPECT_EQ(capture.count("debug engine task closed"), 1u) << "the engine task was cancelled: " << log;
    int disconnected = 0, after = 0;
    while (auto e = h.events->try_receive()) {
        if (std::holds_alternative<engine_event::Disconnected>(e->value))
            ++disconnected;
        else if (disconnected > 0)
            ++after;
    }
    EXPECT_EQ(disconnected, 1);
    EXPECT_EQ(after, 0);
}

// The close ends the reconnect loop before it returns, whichever wait the loop is in:
// an owner stops its runtime right after the close, and a loop still parked then (in a
// wait of the engine's own) would keep the engine, and its session, alive for good.
// The close wakes the loop rather than running into its bound: with the bound set past
// the run's own limit, a loop left waiting for it fails the run.
TEST(EngineRecovery, CloseEndsTheReconnectLoopWhereverItWaits) {
    enum class Step { settling, resuming_unanswered, backing_off, restarting_unanswered };
    auto timings = fast_timings();
    timings.close_task_bound = 1h;
    timings.close_bound = 1h;
    for (auto step : {Step::settling, Step::resuming_unanswered, Step::backing_off, Step::restarting_unanswered}) {
        SCOPED_TRACE(static_cast<int>(step));
        LogCapture capture("rtc_engine");
        EngineHarness h(false, timings);
        h.send(se::Close{"pc_state failed", proto::DisconnectReason::UnknownReason, 0, CloseAction::Resume, false,
                         step == Step::settling});
        std::optional<RecoveryReply> held;
        if (step == Step::settling) {
            // The loop waits for the new networks first.
            ASSERT_TRUE(run_until(h.io, [&] {
                return capture.text().find("received session close") != std::string::npos;
            })) << capture.text();
            oru::test::settle(h.io);
        } else {
            auto resuming = h.next();
            auto* payload = std::get_if<engine_event::Resuming>(&resuming.value);
            ASSERT_NE(payload, nullptr);
            held.emplace(std::move(payload->tx));
        }
        if (step == Step::backing_off || step == Step::restarting_unanswered) {
            held->fire();
            // Without a session the resume fails at once; the loop then waits before
            // its next attempt.
            ASSERT_TRUE(run_until(h.io, [&] {
                return capture.text().find("resuming connection failed") != std::string::npos;
            })) << capture.text();
        }
        if (step == Step::restarting_unanswered) {
            auto restarting = h.next();
            auto* payload = std::get_if<engine_event::Restarting>(&restarting.value);
            ASSERT_NE(payload, nullptr);
            held.emplace(std::move(payload->tx));
        }
        std::weak_ptr<RtcEngine> weak = h.engine;
        ASSERT_NO_THROW(oru::test::run(h.io, h.engine->close(proto::DisconnectReason::ClientInitiated)))
            << "the close waited for the reconnect loop instead of ending it";
        EXPECT_EQ(capture.text().find("did not end"), std::string::npos) << capture.text();
        h.engine.reset();
        EXPECT_TRUE(weak.expired()) << "the reconnect loop outlived the close";
    }
}

}  // namespace
}  // namespace oru::room::rtc_engine
