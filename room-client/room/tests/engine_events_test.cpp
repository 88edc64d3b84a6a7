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

#include "log_capture.hpp"

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace re = rtc_engine;
using namespace std::chrono_literals;

re::EngineEvent speakers(std::string sid) {
    proto::SpeakerInfo speaker;
    speaker.sid = std::move(sid);
    return re::EngineEvent{re::se::SpeakersChanged{{speaker}}};
}

re::EngineEvent disconnected() { return re::EngineEvent{re::engine_event::Disconnected{}}; }

std::string first_speaker(const re::EngineEvent& event) {
    const auto* changed = std::get_if<re::se::SpeakersChanged>(&event.value);
    return changed && !changed->speakers.empty() ? changed->speakers.front().sid : std::string("other");
}

// Runs the task over `events` with handlers that record their start and end, sleep
// `slow` for the speaker "slow" and throw for the speaker "boom".
struct EventRun {
    std::vector<std::string> seen;
    std::string log;

    void go(std::vector<re::EngineEvent> events, std::chrono::milliseconds watchdog) {
        asio::io_context io;
        auto [tx, rx] = base::make_channel<re::EngineEvent>();
        for (auto& e : events) ASSERT_TRUE(tx.send(std::move(e)));
        LogCapture capture("room");
        EngineEventHandlerMaker make = [this, &io](re::EngineEvent event) -> std::optional<asio::awaitable<void>> {
            return [](EventRun* run, asio::io_context* io, std::string name) -> asio::awaitable<void> {
                run->seen.push_back(name + " start");
                if (name == "slow") {
                    asio::steady_timer timer(*io, 300ms);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                if (name == "boom") throw std::runtime_error("boom");
                run->seen.push_back(name + " end");
            }(this, &io, first_speaker(event));
        };
        auto done = asio::co_spawn(io, run_engine_events(std::move(rx), std::move(make), watchdog), asio::use_future);
        io.run_for(5s);
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the task never ended";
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
    auto slow = speakers("slow");
    const auto slow_text = slow.debug();
    std::vector<re::EngineEvent> events;
    events.push_back(std::move(slow));
    events.push_back(speakers("next"));
    events.push_back(disconnected());
    run.go(std::move(events), 50ms);
    EXPECT_EQ(run.seen, (std::vector<std::string>{"slow start", "slow end", "next start", "next end", "other start",
                                                  "other end"}));
    EXPECT_EQ(run.count("error engine_event is taking too much time: " + slow_text), 1u) << run.log;
    EXPECT_EQ(run.count("taking too much time"), 1u) << run.log;
    EXPECT_EQ(run.count("debug room_task closed"), 1u) << run.log;
}

TEST(RoomEngineEvents, AFailingHandlerEndsTheTaskBeforeTheNextEvent) {
    EventRun run;
    std::vector<re::EngineEvent> events;
    events.push_back(speakers("boom"));
    events.push_back(speakers("next"));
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
    events.push_back(speakers("late"));
    run.go(std::move(events), 1s);
    EXPECT_EQ(run.seen, (std::vector<std::string>{"first start", "first end", "other start", "other end"}));
    EXPECT_EQ(run.count("taking too much time"), 0u) << run.log;
}

}  // namespace
}  // namespace oru::room::room
