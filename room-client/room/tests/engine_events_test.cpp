// The room's engine-event task: one handler at a time in the engine's order, a slow
// handler reported once and still waited for, a failing one ending the task.

#include "oru/room/room/room.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../../base/tests/resident_memory.hpp"
#include "log_capture.hpp"

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace re = rtc_engine;
using namespace std::chrono_literals;

// Builds a SpeakersChanged event with exactly one speaker. The sid doubles as the name by which
// the handlers in EventRun choose what to do: "slow" sleeps, "boom" throws, and other texts finish
// at once.
re::EngineEvent speakers(std::string sid) {
    proto::SpeakerInfo speaker;
    speaker.sid = std::move(sid);
    return re::EngineEvent{re::se::SpeakersChanged{{speaker}}};
}

re::EngineEvent disconnected() { return re::EngineEvent{re::engine_event::Disconnected{}}; }

// Events of another kind and empty speaker lists both give "other", which is how a disconnect
// appears in `seen`. The emptiness test has to come before front(), which is undefined on an empty
// vector.
std::string first_speaker(const re::EngineEvent& event) {
    const auto* changed = std::get_if<re::se::SpeakersChanged>(&event.value);
    return changed && !changed->speakers.empty() ? changed->speakers.front().sid : std::string("other");
}

// Runs the task over `events` with handlers that record their start and end, sleep
// `slow` for the speaker "slow" and throw for the speaker "boom".
struct EventRun {
    std::vector<std::string> seen;
    std::string log;

    // Returns void because the ASSERT macros need it, so results are left in `seen` and `log`. The
    // sender `tx` stays alive until the end, so the task cannot end because the channel closed:
    // `events` must hold a disconnect or a "boom", or the run fails as never ended.
    void go(std::vector<re::EngineEvent> events, std::chrono::milliseconds watchdog) {
        asio::io_context io;
        auto [tx, rx] = base::make_channel<re::EngineEvent>();
        for (auto& e : events) ASSERT_TRUE(tx.send(std::move(e)));
        LogCapture capture("room");
        EngineEventHandlerMaker make = [this, &io](re::EngineEvent event) -> std::optional<asio::awaitable<void>> {
            // The coroutine lambda captures nothing and takes its data as parameters, which are
            // copied into the coroutine frame. Captures would live in the lambda temporary, which
            // is gone before the body first runs.
            return [](EventRun* run, asio::io_context* io, std::string name) -> asio::awaitable<void> {
                run->seen.push_back(name + " start");
                if (name == "slow") {
                    // With the 50ms watchdog of the first test, 300ms passes the limit several
                    // times over, so a report repeated at each interval would show up in the
                    // counts.
                    asio::steady_timer timer(*io, 300ms);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                if (name == "boom") throw std::runtime_error("boom");
                run->seen.push_back(name + " end");
            }(this, &io, first_speaker(event));
        };
        auto done = asio::co_spawn(io, run_engine_events(std::move(rx), std::move(make), watchdog), asio::use_future);
        // Returns as soon as no work is left; the five seconds only bound a task that hangs.
        // Readiness is tested before get(), which would otherwise block forever, since nothing
        // runs `io` any more.
        io.run_for(5s);
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the task never ended";
        // Rethrows whatever escaped the task, so the "boom" test also requires the task to end
        // without letting the handler's exception out.
        done.get();
        log = capture.text();
    }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};

TEST(RoomEngineEvents, ASlowHandlerIsReportedOnceAndTheNextEventWaitsForIt) {
    EventRun run;
    std::vector<re::EngineEvent> events;
    events.push_back(speakers("slow"));
    events.push_back(speakers("next"));
    events.push_back(disconnected());
    run.go(std::move(events), 50ms);
    EXPECT_EQ(run.seen, (std::vector<std::string>{"slow start", "slow end", "next start", "next end", "other start",
                                                  "other end"}));
    // The whole line is matched first, then only its phrase: the second count would also catch a
    // report for another event or with other wording.
    EXPECT_EQ(run.count("error engine_event is taking too much time: SpeakersChanged (speakers: 1)\n"), 1u) << run.log;
    EXPECT_EQ(run.count("taking too much time"), 1u) << run.log;
    EXPECT_EQ(run.count("debug room_task closed"), 1u) << run.log;
}

// The watchdog's line is not made from the event's text: room metadata of control
// characters, each printed as a five-byte escape, would make that text five times the
// event, for every event whether a handler is slow or not.
TEST(RoomEngineEvents, AnEventIsHandledWithoutItsTextBeingMade) {
    // 8 << 20 is 8 MiB, so the text would take 5 * 8 = 40 MiB. The bound below is half of that, 20
    // MiB, which leaves room for a further copy of the event but not for its text.
    constexpr std::size_t metadata_bytes = 8 << 20;
    constexpr double text_mib = 5.0 * metadata_bytes / (1 << 20);
    asio::io_context io;
    auto [tx, rx] = base::make_channel<re::EngineEvent>();
    ASSERT_TRUE(tx.send(re::EngineEvent{
        re::se::RoomUpdate{proto::Room{.sid = "RM_1", .metadata = std::string(metadata_bytes, '\x01')}}}));
    ASSERT_TRUE(tx.send(disconnected()));
    std::size_t handled = 0;
    EngineEventHandlerMaker make = [&handled](re::EngineEvent event) -> std::optional<asio::awaitable<void>> {
        // The size is read before the event is moved into the coroutine, and shows that the
        // metadata arrived whole.
        if (const auto* update = std::get_if<re::se::RoomUpdate>(&event.value)) handled = update->room.metadata.size();
        return [](re::EngineEvent) -> asio::awaitable<void> { co_return; }(std::move(event));
    };
    // Reset only once the events are built and queued, so their memory already counts in `before`
    // and the difference is what handling them adds.
    oru::test::reset_resident_peak();
    const double before = oru::test::resident_mib("VmHWM");
    auto done = asio::co_spawn(io, run_engine_events(std::move(rx), std::move(make), 1s), asio::use_future);
    io.run_for(5s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the task never ended";
    done.get();
    const double peak = oru::test::resident_mib("VmHWM");
    EXPECT_EQ(handled, metadata_bytes);
    std::printf("[figure] a room update of %zu MiB of metadata (%.0f MiB as text) handled: peak %.1f -> %.1f MiB\n",
                metadata_bytes >> 20, text_mib, before, peak);
    // A negative figure from either reading skips the bound; the handled size is still checked.
    if (peak >= 0 && before >= 0) {
        EXPECT_LT(peak - before, text_mib / 2) << "MiB taken for the event";
    }
}

TEST(RoomEngineEvents, AFailingHandlerEndsTheTaskBeforeTheNextEvent) {
    EventRun run;
    std::vector<re::EngineEvent> events;
    events.push_back(speakers("boom"));
    events.push_back(speakers("next"));
    // No disconnect is queued here, so the exception from "boom" is what has to end the task, with
    // "next" still waiting in the channel.
    run.go(std::move(events), 1s);
    EXPECT_EQ(run.seen, (std::vector<std::string>{"boom start"}));
    EXPECT_EQ(run.count("error engine event handler panicked: boom"), 1u) << run.log;
    EXPECT_EQ(run.count("room_task closed"), 0u) << run.log;
}

TEST(RoomEngineEvents, EventsAfterTheDisconnectAreNotHandled) {
    EventRun run;
    std::vector<re::EngineEvent> events;
    events.push_back(speakers("first"));
    events.push_back(disconnected());
    // Queued before the task starts, so "late" is already there when the disconnect is handled.
    // The disconnect still gets its own handler, seen as "other".
    events.push_back(speakers("late"));
    run.go(std::move(events), 1s);
    EXPECT_EQ(run.seen, (std::vector<std::string>{"first start", "first end", "other start", "other end"}));
    EXPECT_EQ(run.count("taking too much time"), 0u) << run.log;
}

}  // namespace
}  // namespace oru::room::room
