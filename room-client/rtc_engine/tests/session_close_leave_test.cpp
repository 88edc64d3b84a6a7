// A session's close tells the server the member leaves, unless the server has already
// told it to go: either way the signalling is closed.

#include "oru/room/rtc_engine/session.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "../../signal_client/tests/fake_transport.hpp"
#include "one_connection_session.hpp"

#include <gtest/gtest.h>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace sc = signal_client;

TEST(SessionClose, LeavesUnlessTheServerAskedToDisconnect) {
    // Each round builds its own session, link and signalling client, so the messages and close
    // calls counted below belong to that round alone.
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "the server asked to disconnect" : "the client leaves by itself");
        testing::OneConnectionSession h(std::make_shared<webrtc_binding::testing::IdlePeerConnection>(),
                                        std::make_shared<base::ManualClock>());
        // The test keeps its own pointer to the link, so it can still read what was sent and how
        // often it was closed after the session has shut down.
        auto link = std::make_shared<sc::testing::FakeConnection>();
        auto inner = std::make_shared<sc::SignalClientInner>();
        inner->options.timings.close_grace = std::chrono::milliseconds(300);
        auto [stream, messages] = sc::signal_stream_spawn(h.io.get_executor(), link);
        // The state is set to Connected by hand, with a stream over the fake link, so a leave has
        // somewhere to go without a real join.
        inner->state = sc::SignalLifecycleState{sc::SignalLifecycleState::Kind::Connected, std::move(stream)};
        auto [signal_tx, signal_rx] = base::make_channel<sc::SignalEvent>();
        // The client needs a task handle to own; this coroutine returns at once, so it adds no
        // work of its own.
        auto no_task = []() -> asio::awaitable<void> { co_return; };
        h.session->signal_client =
            std::make_shared<sc::SignalClient>(inner, signal_tx, base::spawn(h.io.get_executor(), no_task()));
        // This flag is the only difference between the two rounds and has to be set before the
        // close starts.
        h.session->state().disconnect_requested = asked;

        oru::test::run(h.io, session_close(h.session, proto::DisconnectReason::ClientInitiated));
        link->end();

        const auto sent = link->sent();
        if (asked) {
            EXPECT_TRUE(sent.empty()) << "a leave went to a server that had asked the member to go";
        } else {
            // A fatal check, because the next line indexes the first message.
            ASSERT_EQ(sent.size(), 1u);
            const auto* leave = std::get_if<proto::signal_request::Leave>(&sent[0].message);
            ASSERT_NE(leave, nullptr);
            EXPECT_EQ(leave->reason, static_cast<std::int32_t>(proto::DisconnectReason::ClientInitiated));
            EXPECT_EQ(leave->action, 0);
            EXPECT_FALSE(leave->can_reconnect);
        }
        EXPECT_EQ(link->close_calls(), 1) << "the signalling was not closed";
        EXPECT_EQ(inner->state.kind, sc::SignalLifecycleState::Kind::Closed);
    }
}

}  // namespace
}  // namespace oru::room::rtc_engine
