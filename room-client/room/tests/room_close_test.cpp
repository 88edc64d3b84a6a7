// The program's close of a room beside the engine's own close (after the server asked
// it to leave), in either order: the program's close returns only once the session is
// down, and the program is told of the end once.

#include "oru/room/room/e2ee_manager.hpp"
#include "oru/room/room/room.hpp"

#include "../../rtc_engine/tests/held_session.hpp"
#include "room_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace re = rtc_engine;
using namespace std::chrono_literals;

// A room over an engine whose session is held, with the room task reading the
// engine's events as a connect starts it.
struct HeldRoom {
    // Declared first, so it is destroyed last: the connection, engine and room below were made
    // with its executor and must go before it.
    asio::io_context io;
    std::shared_ptr<re::testing::HeldConnection> connection;
    std::shared_ptr<re::RtcEngine> engine;
    std::shared_ptr<EventDispatcher> dispatcher = std::make_shared<EventDispatcher>();
    std::shared_ptr<Room> room;
    std::optional<base::ChannelReceiver<RoomEvent>> events;

    HeldRoom() {
        RoomConnectOptions options;
        // The three bounds lie far above the 5 s that run_until waits by default, so a close still
        // held in a test cannot end by running out of time; if it returns, something let it go.
        options.timings.close_bound = 30s;
        options.timings.close_task_bound = 30s;
        options.timings.library_call = 30s;
        auto held = re::testing::make_held_session(io.get_executor(), options.timings);
        connection = held.connection;
        auto [e, engine_events] =
            re::RtcEngine::start(io.get_executor(), held.session, std::move(*held.events), options.timings);
        engine = e;
        room = std::make_shared<Room>(io.get_executor(), engine, options, make_local_participant("PA_me", "me"),
                                      dispatcher);
        room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
        // Registered before the room task is spawned, so whatever that task raises finds this
        // receiver already there.
        events.emplace(event_dispatcher_register(*dispatcher));
        // Handing the task to the room makes it one of those the room's close waits for.
        RoomTasks::add_task(
            *room,
            base::spawn(io.get_executor(), run_engine_events(std::move(engine_events), room_event_handlers(room), 10s)),
            "room task");
    }
    // A failed ASSERT leaves a test while the connection is still held; releasing here lets the
    // parked close go. After a full run of the first test this is a second release.
    ~HeldRoom() { connection->release(); }

    // The condition is tested before the clock, so one that already holds returns true without
    // running anything. False means the bound passed first.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // An io_context that ran out of work stays stopped, and without the restart later
            // calls would return at once and the loop would spin. Running one handler at a time
            // has `done` looked at after each.
            io.restart();
            io.run_one_for(10ms);
        }
        return true;
    }
    // The condition never holds, so this runs the context for the whole 100 ms. It comes before
    // checks that something has not happened, to give it time to happen.
    void settle() {
        (void)run_until([] { return false; }, 100ms);
    }
    // Only queues the leave; nothing of it runs until the test next runs the context.
    void engine_close() {
        asio::co_spawn(io, engine->on_session_event(re::testing::server_leave(proto::DisconnectReason::RoomDeleted)),
                       asio::detached);
    }
    // Empties the receiver, so the count covers the time since the previous call, and events of
    // other kinds are dropped.
    std::size_t disconnects() {
        std::size_t n = 0;
        while (auto e = events->try_receive()) n += std::holds_alternative<ev::Disconnected>(*e);
        return n;
    }
};

TEST(RoomClose, TheProgramsCloseBesideTheEnginesOwnReturnsOnceTheSessionIsDownAndTellsTheEndOnce) {
    const struct {
        const char* what;
        bool engine_first;
    } cases[] = {{"the engine's own close first", true}, {"the program's close first", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeldRoom h;
        // Held before either close starts, so whichever comes first parks in the connection.
        h.connection->hold();
        std::optional<std::expected<void, RoomError>> closed;
        auto program_close = [&] {
            // The room and the result are parameters, not captures: they live in the coroutine's
            // frame, while the lambda is gone once this statement ends.
            asio::co_spawn(
                h.io,
                [](std::shared_ptr<Room> room,
                   std::optional<std::expected<void, RoomError>>& out) -> asio::awaitable<void> {
                    auto closing = room->close();
                    out = co_await std::move(closing);
                }(h.room, closed),
                asio::detached);
        };
        if (c.engine_first)
            h.engine_close();
        else
            program_close();
        // The second close starts only once the first is parked in the connection, which makes the
        // two overlap in both cases.
        ASSERT_TRUE(h.run_until([&] { return h.connection->waiting() > 0; })) << "no close reached the connection";
        if (c.engine_first)
            program_close();
        else
            h.engine_close();
        h.settle();
        EXPECT_FALSE(closed) << "the program's close returned before the session was down";
        EXPECT_EQ(h.disconnects(), 0u) << "the end was told before the session was down";

        h.connection->release();
        ASSERT_TRUE(h.run_until([&] { return closed.has_value(); }));
        // The outer optional says that the close returned, the inner expected that it succeeded:
        // here it must, in either order.
        EXPECT_TRUE(*closed);
        EXPECT_TRUE(h.connection->is_closed());
        // Time for a second Disconnected to arrive, which would make the count 2.
        h.settle();
        EXPECT_EQ(h.disconnects(), 1u);
    }
}

// A room task that ends only when the test lets it, cancelled or not: the close that
// waits for it stays in the middle of ending the room's tasks.
asio::awaitable<void> held_task(base::WatchReceiver<bool> go) {
    auto waiting = go.changed();
    (void)co_await std::move(waiting);
}

TEST(RoomClose, TheProgramsCloseWhileTheRoomClosesItselfReturnsOnlyOnceTheRoomsTasksHaveEnded) {
    // The connection is not held here, so the session goes down freely and only the held task
    // keeps the room's close from finishing.
    HeldRoom h;
    auto [go, go_rx] = base::make_watch(false);
    bool task_done = false;
    RoomTasks::add_task(*h.room,
                        base::spawn(h.io.get_executor(),
                                    [](base::WatchReceiver<bool> rx, bool& done) -> asio::awaitable<void> {
                                        auto holding = held_task(std::move(rx));
                                        co_await std::move(holding);
                                        done = true;
                                    }(std::move(go_rx), task_done)),
                        "held task");
    h.engine_close();
    // The poll that finds the Disconnected also consumes it, so the count of 0 at the end of the
    // test means that no second one came.
    ASSERT_TRUE(h.run_until([&] { return h.disconnects() == 1; })) << "the server's end never reached the program";
    // The room's own close has begun and now waits for the held task.
    h.settle();

    std::optional<std::expected<void, RoomError>> closed;
    bool task_done_at_return = false;
    asio::co_spawn(
        h.io,
        [](std::shared_ptr<Room> room, std::optional<std::expected<void, RoomError>>& out, const bool& done,
           bool& done_at_return) -> asio::awaitable<void> {
            auto closing = room->close();
            out = co_await std::move(closing);
            // Copied as soon as the close returns; reading `task_done` later from the test could
            // see a task that ended only after it.
            done_at_return = done;
        }(h.room, closed, task_done, task_done_at_return),
        asio::detached);
    h.settle();
    EXPECT_FALSE(closed) << "the program's close returned while the room's tasks were still running";

    go.send(true);
    ASSERT_TRUE(h.run_until([&] { return closed.has_value(); }));
    EXPECT_TRUE(task_done_at_return);
    // Stops the test if the close succeeded, as error() may only be read when there is no value.
    ASSERT_FALSE(*closed);
    EXPECT_TRUE(std::holds_alternative<room_error::AlreadyClosed>(closed->error().value));
    h.settle();
    EXPECT_EQ(h.disconnects(), 0u) << "the end was told again";
}

}  // namespace
}  // namespace oru::room::room
