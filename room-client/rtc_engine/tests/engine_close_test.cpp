// Two closes of one engine at once: the engine's own (after the server asked it to
// leave) and the program's may run side by side, and neither returns before the session
// is down. A program stops its runtime right after its close: a close that returned
// early would cut the session's teardown off, its member left on the server.

#include "oru/room/rtc_engine/engine.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "fake_bridge.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
using namespace std::chrono_literals;

// A connection whose calls on the library's thread wait, once held, until let go.
struct HeldConnection final : wb::testing::IdlePeerConnection {
    std::mutex mutex;
    bool holding = false;
    bool closed = false;
    std::vector<std::move_only_function<void()>> held;

    void post_to_library(std::move_only_function<void()> job) override {
        {
            std::lock_guard lock(mutex);
            if (holding) {
                held.push_back(std::move(job));
                return;
            }
        }
        job();
    }
    void close() override {
        std::lock_guard lock(mutex);
        closed = true;
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex);
        return held.size();
    }
    bool is_closed() {
        std::lock_guard lock(mutex);
        return closed;
    }
    void release() {
        std::vector<std::move_only_function<void()>> jobs;
        {
            std::lock_guard lock(mutex);
            holding = false;
            jobs.swap(held);
        }
        for (auto& job : jobs) job();
    }
};

asio::awaitable<void> nothing() { co_return; }

// An engine over a session with one publisher connection and a signalling client that
// is never connected; the bounds are far past what the test needs.
struct CloseHarness {
    asio::io_context io;
    std::shared_ptr<HeldConnection> connection = std::make_shared<HeldConnection>();
    std::shared_ptr<RtcSession> session;
    std::shared_ptr<RtcEngine> engine;
    std::optional<base::ChannelReceiver<EngineEvent>> events;

    CloseHarness() {
        install_fake_bridge();
        EngineTimings timings;
        timings.close_bound = 30s;
        timings.close_task_bound = 30s;
        timings.library_call = 30s;
        auto [dc_tx, dc_rx] = base::make_channel<DataChannelEvent>();
        (void)dc_rx;
        auto [tx, rx] = base::make_channel<SessionEvent>();
        session = std::make_shared<RtcSession>(io.get_executor(), dc_tx, tx);
        session->options.timings = timings;
        wb::PeerConnection pc(std::make_shared<wb::PeerObserverHandlers>(), connection);
        session->publisher =
            std::make_unique<PeerTransport>(std::move(pc), proto::SignalTarget::Publisher, true, timings);
        auto [signal_tx, signal_rx] = base::make_channel<signal_client::SignalEvent>();
        (void)signal_rx;
        session->signal_client = std::make_shared<signal_client::SignalClient>(
            std::make_shared<signal_client::SignalClientInner>(), signal_tx, base::spawn(io.get_executor(), nothing()));
        auto [e, ev] = RtcEngine::start(io.get_executor(), session, std::move(rx), timings);
        engine = e;
        events.emplace(std::move(ev));
    }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io.restart();
            io.run_one_for(10ms);
        }
        return true;
    }
    // Runs whatever is ready, for a moment.
    void settle() {
        (void)run_until([] { return false; }, 100ms);
    }

    base::TaskHandle<void> program_close() {
        return base::spawn(io.get_executor(), [](std::shared_ptr<RtcEngine> e) -> asio::awaitable<void> {
            co_await e->close(proto::DisconnectReason::ClientInitiated);
        }(engine));
    }
    // What the engine task does with the server's leave: the engine's own close, detached.
    void engine_close() {
        oru::test::run(io, engine->on_session_event(
                               SessionEvent{se::Close{"server request to leave", proto::DisconnectReason::RoomDeleted,
                                                      0, CloseAction::Disconnect, true}}));
    }
    std::vector<proto::DisconnectReason> disconnects() {
        std::vector<proto::DisconnectReason> out;
        while (auto e = events->try_receive())
            if (auto* gone = std::get_if<engine_event::Disconnected>(&e->value)) out.push_back(gone->reason);
        return out;
    }
};

TEST(EngineClose, ACloseThatBeginsWhileAnotherRunsReturnsOnlyOnceTheSessionIsDown) {
    const struct {
        const char* what;
        bool engine_first;
    } cases[] = {{"the engine's own close first", true}, {"the program's close first", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CloseHarness h;
        h.connection->holding = true;
        std::optional<base::TaskHandle<void>> program;
        if (c.engine_first)
            h.engine_close();
        else
            program.emplace(h.program_close());
        // The first close is taking the connection down, in the library.
        ASSERT_TRUE(h.run_until([&] { return h.connection->waiting() > 0; })) << "no close reached the connection";
        if (c.engine_first)
            program.emplace(h.program_close());
        else
            h.engine_close();
        h.settle();
        EXPECT_FALSE(program->is_finished()) << "the program's close returned before the session was down";
        EXPECT_TRUE(h.disconnects().empty()) << "an end was reported before the session was down";

        h.connection->release();
        ASSERT_TRUE(h.run_until([&] { return program->is_finished(); }));
        EXPECT_TRUE(h.connection->is_closed());
        h.settle();
        // One end, told by the close that took the session down.
        const auto told =
            c.engine_first ? proto::DisconnectReason::RoomDeleted : proto::DisconnectReason::ClientInitiated;
        EXPECT_EQ(h.disconnects(), std::vector<proto::DisconnectReason>{told});

        // A close after both have ended has nothing left to close: it returns at once
        // and reports the end again.
        auto later = h.program_close();
        ASSERT_TRUE(h.run_until([&] { return later.is_finished(); }, 1s));
        EXPECT_EQ(h.disconnects(), std::vector<proto::DisconnectReason>{proto::DisconnectReason::ClientInitiated});
    }
}

}  // namespace
}  // namespace oru::room::rtc_engine
