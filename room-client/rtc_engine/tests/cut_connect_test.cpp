// A restart's connect cut off by a close once it is past its join: the session's
// signalling leaves and closes within the deadline the close left it, not within the
// close grace, even when the link takes none of its writes.

#include "oru/room/rtc_engine/session.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/busy_library.hpp"
#include "../../signal_client/tests/fake_transport.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace sc = signal_client;
using namespace std::chrono_literals;

TEST(ACutSessionConnect, LeavesPastItsJoinWithinTheDeadlineItWasCutWith) {
    const auto connector = std::make_shared<sc::testing::StallingConnector>();
    const sc::testing::ScopedConnector registration(connector);
    ASSERT_TRUE(registration.registered()) << "another connector was left registered";
    // The library is busy past the join: the connect waits there for its first peer
    // connection when the close cuts it off.
    const auto library = std::make_shared<wb::testing::BusyFactory>();
    struct Released {
        wb::testing::BusyThread& thread;
        ~Released() {
            thread.release();
            thread.flush();
        }
    } released{*library->thread};
    library->thread->park(20s);
    wb::PeerConnectionFactory factory{library};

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
    while (!connector->last) io.run_one_for(10ms);
    proto::SignalResponse joined;
    proto::JoinResponse join;
    join.participant.emplace().sid = "PA_me";
    join.participant->identity = "me";
    joined.message.emplace<proto::signal_response::Join>(std::move(join));
    connector->last->push(joined);
    while (connector->last->received.load() == 0) io.run_one_for(10ms);
    io.run_for(50ms);
    ASSERT_EQ(library->counts->connections.load(), 0) << "the library made a connection while it was busy";

    const auto cut_at = std::chrono::steady_clock::now();
    options.signal.cut_deadline->store(cut_at + 300ms);
    connecting.cancel();
    (void)oru::test::run(io, connecting.join());
    const auto took = std::chrono::steady_clock::now() - cut_at;
    // The leave takes the 300 ms (the link never takes it); the close has what is left.
    EXPECT_LT(took, 450ms) << "the cut connect's leave kept to the close grace";
    EXPECT_TRUE(connector->last->sent().empty());
}

}  // namespace
}  // namespace oru::room::rtc_engine
