#pragma once

// Runs one event handler as a task of its own under a watchdog: an error line when it
// passes the watchdog, and, past the hard limit, the handler is cancelled so the task
// that waits for it never freezes. Cancelling the task that waits cancels the handler.

#include "oru/room/rtc_engine/watched_event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace oru::room::rtc_engine {

struct EngineTimings {
    // A handler running longer is reported once at error level.
    std::chrono::milliseconds watchdog{10000};
    // A handler still running then is cancelled.
    std::chrono::milliseconds handler_limit{30000};
    // How long a close waits for each task before it cancels it.
    std::chrono::milliseconds close_task_bound{5000};
    // How long a handler is waited for once the task running it is cancelled (and the
    // handler with it); one still running then is left behind. A close keeps this wait,
    // and a little more, for its own wait after cancelling a session task.
    std::chrono::milliseconds handler_cancel_wait{250};
    // The whole of a close, every wait in it, the leave included: what a program's exit
    // can count on. Below the 3 s the exit gives the whole shutdown, which starts the
    // room's close at once.
    std::chrono::milliseconds close_bound{2500};
    // How long the negotiation loop waits for the publisher's answer.
    std::chrono::milliseconds answer_wait{10000};
    // The publisher's connection wait of a data publish.
    std::chrono::milliseconds publisher_wait{15000};
    // Each library call (offer, answer, descriptions, candidates).
    std::chrono::milliseconds library_call{15000};
    // How long publishing a track waits for the server's TrackInfo.
    std::chrono::milliseconds publish_timeout{10000};
    // How long taking down a track that no offer has carried yet waits for an offer to
    // carry it, so that the server sees it go.
    std::chrono::milliseconds unoffered_removal_wait{3000};
    // How long the ICE restart after a network change waits for the networks to settle:
    // the library notices an address go before the new one and its route are up.
    std::chrono::milliseconds network_settle{1000};
    // A recovery lost again within this time did not last: the next one waits the
    // back-off of the number of such losses in a row.
    std::chrono::milliseconds recovery_lasting{5000};
    // The jittered wait after failed reconnect attempt n, and the pause before the
    // recovery of the n-th quick loss in a row. Empty: drawn from the wall clock within
    // the cap of n, as `reconnect_backoff_delay` does. Tests fix it.
    std::function<std::chrono::milliseconds(std::uint32_t)> backoff_delay;
};

struct HandlerOutcome {
    enum class Kind { done, failed, overran };
    Kind kind = Kind::done;
    std::string failure;  // failed: the handler's failure text
};

// `overrun_line` has one placeholder, for the event's description.
[[nodiscard]] boost::asio::awaitable<HandlerOutcome> run_watched(boost::asio::awaitable<void> handler,
                                                                 const std::shared_ptr<spdlog::logger>& log,
                                                                 std::string_view overrun_line, WatchedEvent event,
                                                                 const EngineTimings& timings);

}  // namespace oru::room::rtc_engine
