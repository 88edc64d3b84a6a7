#include "oru/room/rtc_engine/watchdog.hpp"

#include "oru/base/task.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <exception>
#include <iterator>

namespace oru::room::rtc_engine {

std::string WatchedEvent::text() const {
    std::string out(kind);
    if (target.empty() && counted.empty()) return out;
    out += " (";
    out += target;
    if (!target.empty() && !counted.empty()) out += ", ";
    if (!counted.empty()) fmt::format_to(std::back_inserter(out), "{}: {}", counted, count);
    out += ')';
    return out;
}

namespace {

boost::asio::awaitable<HandlerOutcome> watch(const base::TaskHandle<void>& task,
                                             const std::shared_ptr<spdlog::logger>& log, std::string_view overrun_line,
                                             const WatchedEvent& event, const EngineTimings& timings) {
    auto outcome = co_await task.join_for(timings.watchdog);
    if (!outcome && outcome.error().kind == base::TaskError::Kind::timed_out) {
        log->error(fmt::runtime(overrun_line), event.text());
        auto rest = timings.handler_limit > timings.watchdog ? timings.handler_limit - timings.watchdog
                                                             : std::chrono::milliseconds(0);
        outcome = co_await task.join_for(rest);
        if (!outcome && outcome.error().kind == base::TaskError::Kind::timed_out) {
            log->error("handler cancelled after {} ms: {}", timings.handler_limit.count(), event.text());
            task.cancel();
            // A handler that ignores the cancel gets a last bound and is then left behind:
            // waiting for it without end would stop every later event (a close among them)
            // behind one library call that never returns.
            auto after_cancel = co_await task.join_for(timings.close_task_bound);
            if (!after_cancel && after_cancel.error().kind == base::TaskError::Kind::timed_out)
                log->error("handler still running {} ms after its cancel, left behind: {}",
                           timings.close_task_bound.count(), event.text());
            co_return HandlerOutcome{HandlerOutcome::Kind::overran, {}};
        }
    }
    if (outcome) co_return HandlerOutcome{};
    auto& error = outcome.error();
    co_return HandlerOutcome{HandlerOutcome::Kind::failed,
                             error.kind == base::TaskError::Kind::cancelled ? std::string("cancelled") : error.message};
}

}  // namespace

boost::asio::awaitable<HandlerOutcome> run_watched(boost::asio::awaitable<void> handler,
                                                   const std::shared_ptr<spdlog::logger>& log,
                                                   std::string_view overrun_line, WatchedEvent event,
                                                   const EngineTimings& timings) {
    auto task = base::spawn(co_await boost::asio::this_coro::executor, std::move(handler));
    std::exception_ptr stopped;
    try {
        co_return co_await watch(task, log, overrun_line, event, timings);
    } catch (...) {
        stopped = std::current_exception();
    }
    // The caller was cancelled (its session is closing): its handler goes with it, or it
    // would act on what the close has already taken down once its library call returns.
    // The wait for it must not see the caller's cancel again.
    co_await boost::asio::this_coro::reset_cancellation_state();
    task.cancel();
    auto ended = co_await task.join_for(timings.handler_cancel_wait);
    if (!ended && ended.error().kind == base::TaskError::Kind::timed_out)
        log->error("handler still running {} ms after its task was cancelled, left behind: {}",
                   timings.handler_cancel_wait.count(), event.text());
    std::rethrow_exception(stopped);
}

}  // namespace oru::room::rtc_engine
