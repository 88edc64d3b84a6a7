// Two closes of one engine at once: the engine's own (after the server asked it to
// leave) and the program's may run side by side, and neither returns before the session
// is down. A program stops its runtime right after its close: a close that returned
// early would cut the session's teardown off, its member left on the server.

#include "oru/room/rtc_engine/engine.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include "../../../base/tests/async_support.hpp"
#include "held_session.hpp"
#include "log_capture.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An engine over a held session; the bounds are far past what the test needs.
struct CloseHarness {
    asio::io_context io;
    std::shared_ptr<testing::HeldConnection> connection;
    std::shared_ptr<RtcSession> session;
    std::shared_ptr<RtcEngine> engine;
    std::optional<base::ChannelReceiver<EngineEvent>> events;

    CloseHarness() {
        EngineTimings timings;
        timings.close_bound = 30s;
        timings.close_task_bound = 30s;
        timings.library_call = 30s;
        auto held = testing::make_held_session(io.get_executor(), timings);
        connection = held.connection;
        session = held.session;
        auto [e, ev] = RtcEngine::start(io.get_executor(), session, std::move(*held.events), timings);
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
        oru::test::run(io, engine->on_session_event(testing::server_leave(proto::DisconnectReason::RoomDeleted)));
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
        h.connection->hold();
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

// A program's close with a bound of its own, shorter than the teardown it finds under way.
TEST(EngineClose, ASecondCloseWhoseDeadlinePassesWhileTheFirstRunsReturnsAtItsDeadlineAndTellsNoEndOfItsOwn) {
    CloseHarness h;
    h.connection->hold();
    h.engine_close();
    ASSERT_TRUE(h.run_until([&] { return h.connection->waiting() > 0; })) << "no close reached the connection";

    constexpr auto bound = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto program =
        base::spawn(h.io.get_executor(), [](std::shared_ptr<RtcEngine> e, CloseDeadline by) -> asio::awaitable<void> {
            co_await e->close(proto::DisconnectReason::ClientInitiated, by);
        }(h.engine, started + bound));
    ASSERT_TRUE(h.run_until([&] { return program.is_finished(); }, 5s)) << "the second close kept past its deadline";
    EXPECT_GE(std::chrono::steady_clock::now() - started, bound) << "the second close returned before its deadline";
    EXPECT_FALSE(h.connection->is_closed());
    EXPECT_TRUE(h.disconnects().empty()) << "an end was reported while the first close still ran";

    h.connection->release();
    ASSERT_TRUE(h.run_until([&] { return h.connection->is_closed(); }));
    h.settle();
    EXPECT_EQ(h.disconnects(), std::vector<proto::DisconnectReason>{proto::DisconnectReason::RoomDeleted});
}

// An engine let go by its last owner without its close leaves as the close would, on
// the executor: its connection closed, said once in the log. One closed before it is
// let go is left as its close left it, not closed again.
TEST(EngineRelease, AnEngineLetGoWithoutItsCloseClosesItsSessionOnce) {
    for (const bool closed_first : {false, true}) {
        SCOPED_TRACE(closed_first ? "closed first" : "let go without its close");
        CloseHarness h;
        LogCapture lines("rtc_engine");
        if (closed_first) {
            auto closing = h.program_close();
            ASSERT_TRUE(h.run_until([&] { return closing.is_finished(); }));
            ASSERT_TRUE(h.connection->is_closed());
            std::lock_guard lock(h.connection->mutex);
            h.connection->closed = false;  // so that a second close would show
        }
        std::weak_ptr<RtcSession> session = h.session;
        h.session.reset();
        h.engine.reset();
        ASSERT_TRUE(h.run_until([&] { return session.expired(); })) << "the session outlived its engine";
        h.settle();
        EXPECT_EQ(h.connection->is_closed(), !closed_first);
        EXPECT_EQ(lines.count("warning engine released without its close: leaving the room"), closed_first ? 0u : 1u)
            << lines.text();
    }
}

}  // namespace
}  // namespace oru::room::rtc_engine
