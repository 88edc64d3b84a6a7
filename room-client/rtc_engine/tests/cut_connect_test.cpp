// A restart's connect cut off by a close once it is past its join: the session's
// signalling leaves and closes within the deadline the close left it, not within the
// close grace, even when the link takes none of its writes; driven alone, and through
// the engine's restart.

#include "oru/room/rtc_engine/engine.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/busy_library.hpp"
#include "../../signal_client/tests/fake_transport.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace sc = signal_client;
using namespace std::chrono_literals;

// Drives `io` until `seen` holds, within the tests' wait bound; whether it came.
template <typename Seen>
bool run_until_seen(asio::io_context& io, Seen seen) {
    const auto bound = std::chrono::steady_clock::now() + oru::test::wait_bound;
    while (!seen()) {
        if (std::chrono::steady_clock::now() >= bound) return false;
        io.run_one_for(10ms);
    }
    return true;
}

// Lets `link` take writes again at `at`.
base::TaskHandle<void> link_back_at(asio::io_context& io, std::shared_ptr<sc::testing::FakeConnection> link,
                                    std::chrono::steady_clock::time_point at) {
    return base::spawn(io.get_executor(),
                       [](std::shared_ptr<sc::testing::FakeConnection> link,
                          std::chrono::steady_clock::time_point at) -> asio::awaitable<void> {
                           asio::steady_timer timer(co_await asio::this_coro::executor, at);
                           co_await timer.async_wait(asio::use_awaitable);
                           link->hold_sends = false;
                       }(std::move(link), at));
}

// Waits for `link_back` and gives a write still alive once the link is back the time to
// complete.
void run_past_link_back(asio::io_context& io, base::TaskHandle<void>& link_back) {
    (void)oru::test::run(io, link_back.join());
    io.restart();
    io.run_for(100ms);
}

// A connect over a link that holds its writes, with a library kept busy past the join:
// the connect waits there for its first peer connection when a close cuts it off.
struct StalledConnect {
    std::shared_ptr<sc::testing::StallingConnector> connector = std::make_shared<sc::testing::StallingConnector>();
    sc::testing::ScopedConnector registration{connector};
    std::shared_ptr<wb::testing::BusyFactory> library = std::make_shared<wb::testing::BusyFactory>();
    struct Released {
        wb::testing::BusyThread& thread;
        ~Released() {
            thread.release();
            thread.flush();
        }
    } released{*library->thread};

    StalledConnect() { library->thread->park(20s); }

    // Once the connect has reached the link (`what` names it): the server's join, read,
    // and the library still busy. Runs on `io` until then.
    void join_and_wait(asio::io_context& io, const char* what) {
        ASSERT_TRUE(run_until_seen(io, [&] { return connector->last != nullptr; })) << what << " never connected";
        proto::SignalResponse joined;
        proto::JoinResponse join;
        join.participant.emplace().sid = "PA_me";
        join.participant->identity = "me";
        joined.message.emplace<proto::signal_response::Join>(std::move(join));
        connector->last->push(joined);
        ASSERT_TRUE(run_until_seen(io, [&] { return connector->last->received.load() > 0; }))
            << what << " never read its join";
        io.run_for(50ms);
        ASSERT_EQ(library->counts->connections.load(), 0) << "the library made a connection while it was busy";
    }
};

TEST(ACutSessionConnect, LeavesPastItsJoinWithinTheDeadlineItWasCutWith) {
    StalledConnect stalled;
    ASSERT_TRUE(stalled.registration.registered()) << "another connector was left registered";
    const auto& connector = stalled.connector;
    wb::PeerConnectionFactory factory{stalled.library};

    asio::io_context io;
    EngineOptions options;
    options.signal.single_pc_mode = false;
    options.signal.timings.close_grace = 3000ms;
    options.signal.timings.join_wait = 30000ms;
    options.signal.cut_deadline = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(
        std::chrono::steady_clock::time_point::max());
    auto connecting = base::spawn(
        io.get_executor(), [](EngineOptions options, wb::PeerConnectionFactory factory) -> asio::awaitable<void> {
            (void)co_await session_connect("ws://stalled.invalid", "token", std::move(options), std::move(factory));
        }(options, factory));
    stalled.join_and_wait(io, "the connect");
    if (::testing::Test::HasFatalFailure()) return;

    const auto cut_at = std::chrono::steady_clock::now();
    // Back 600 ms after the cut, past its deadline: a write not given up by then reaches
    // the server.
    auto link_back = link_back_at(io, connector->last, cut_at + 600ms);
    options.signal.cut_deadline->store(cut_at + 300ms);
    connecting.cancel();
    (void)oru::test::run(io, connecting.join());
    const auto took = std::chrono::steady_clock::now() - cut_at;
    // The leave takes the 300 ms (the link never takes it); the close has what is left.
    EXPECT_LT(took, 450ms) << "the cut connect's leave kept to the close grace";
    run_past_link_back(io, link_back);
    EXPECT_TRUE(connector->last->sent().empty()) << "a write reached the server after the cut's deadline";
}

// The same through the engine: a close that cuts off a full restart whose connect is
// past its join leaves the restart's session by the close's own deadline, which the
// restart hands to the connect it cancels, not by the close grace. The engine's close
// does not wait for that leave past its deadline, so the time is read off the link:
// when its last write ends.
TEST(ACutRestart, LeavesPastItsJoinByTheDeadlineOfTheCloseThatCutIt) {
    StalledConnect stalled;
    ASSERT_TRUE(stalled.registration.registered()) << "another connector was left registered";
    const auto& connector = stalled.connector;

    // The session in place: its signalling lost (Offline), its connection idle.
    asio::io_context io;
    auto [dc_tx, dc_rx] = base::make_channel<DataChannelEvent>();
    auto [session_tx, session_rx] = base::make_channel<SessionEvent>();
    auto session = std::make_shared<RtcSession>(io.get_executor(), dc_tx, session_tx);
    session->options.signal.single_pc_mode = false;
    session->options.signal.timings.close_grace = 3000ms;
    session->options.signal.timings.join_wait = 30000ms;
    session->options.signal.timings.write_limit = 5000ms;
    session->publisher =
        std::make_unique<PeerTransport>(wb::PeerConnection(std::make_shared<wb::PeerObserverHandlers>(),
                                                           std::make_shared<wb::testing::IdlePeerConnection>()),
                                        proto::SignalTarget::Publisher, false, session->options.timings);
    auto inner = std::make_shared<sc::SignalClientInner>();
    inner->url = "ws://stalled.invalid";
    inner->token = "token";
    inner->state.kind = sc::SignalLifecycleState::Kind::Offline;
    auto [signal_tx, signal_rx] = base::make_channel<sc::SignalEvent>();
    session->signal_client = std::make_shared<sc::SignalClient>(
        inner, signal_tx, base::spawn(io.get_executor(), []() -> asio::awaitable<void> { co_return; }()));
    auto engine = RtcEngine::start(io.get_executor(), session, std::move(session_rx), session->options.timings,
                                   wb::PeerConnectionFactory{stalled.library})
                      .first;

    // The server asks for a full reconnect; the restart's connect gets its join and then
    // waits for the busy library.
    ASSERT_TRUE(session_tx.send(
        {session_event::Close{"test", proto::DisconnectReason::UnknownReason, 0, CloseAction::Reconnect, true}}));
    stalled.join_and_wait(io, "the restart");
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_GT(connector->last->sends_running.load(), 0) << "the link holds none of the restart's writes";

    const auto cut_at = std::chrono::steady_clock::now();
    // Back 600 ms after the cut, past the close's deadline: a write not given up by then
    // reaches the server.
    auto link_back = link_back_at(io, connector->last, cut_at + 600ms);
    auto closing = base::spawn(io.get_executor(),
                               [](std::shared_ptr<RtcEngine> engine, CloseDeadline deadline) -> asio::awaitable<void> {
                                   co_await engine->close(proto::DisconnectReason::ClientInitiated, deadline);
                               }(engine, cut_at + 300ms));
    const auto left_bound = cut_at + 2s;
    while ((!closing.is_finished() || connector->last->sends_running.load() > 0) &&
           std::chrono::steady_clock::now() < left_bound)
        io.run_one_for(10ms);
    const auto took = std::chrono::steady_clock::now() - cut_at;
    std::printf(
        "[figure] a restart cut past its join by a close with 300 ms left: its last write ended %lld ms "
        "after the cut\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(closing.is_finished()) << "the engine's close did not end";
    EXPECT_LT(took, 450ms) << "the cut restart's leave kept to the close grace, not to the close's deadline";
    run_past_link_back(io, link_back);
    EXPECT_TRUE(connector->last->sent().empty()) << "a write reached the server after the close's deadline";
}

}  // namespace
}  // namespace oru::room::rtc_engine
