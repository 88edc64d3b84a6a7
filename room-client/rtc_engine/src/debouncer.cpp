/*
 * Runs a piece of work once, after a delay during which no trigger came; each trigger starts the
 * delay over. The handle and its detached task share only two channels, one for triggers and one
 * for the cancel. The delay first runs from the task's start, so the work is done even if nobody
 * triggers. Cancelling or dropping the handle before the delay is up ends the task without the
 * work, and once the work begins further triggers are refused.
 */
#include "oru/room/rtc_engine/debouncer.hpp"

#include "oru/base/random.hpp"
#include "oru/base/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;

enum class Wake { cancelled, triggered, triggers_ended, expired, none };

// One look at the sources, starting at a random one so none has priority.
Wake look(base::ChannelReceiver<std::monostate>& cancel, base::ChannelReceiver<std::monostate>* triggers,
          const asio::steady_timer& timer) {
    auto first = base::system_random()->below(3);
    for (std::uint64_t i = 0; i < 3; ++i) {
        switch ((first + i) % 3) {
            case 0:
                // A cancel value, or the handle gone without sending one.
                if (auto got = cancel.try_receive(); got || got.error() != base::ChannelError::empty)
                    return Wake::cancelled;
                break;
            case 1:
                if (!triggers) break;
                // Takes one trigger per look; several waiting ones are drained by the loop, each
                // setting the timer anew.
                if (auto got = triggers->try_receive(); got)
                    return Wake::triggered;
                else if (got.error() != base::ChannelError::empty)
                    return Wake::triggers_ended;
                break;
            default:
                // Compares the clock with the expiry rather than waiting on the timer, so a look
                // never suspends.
                if (timer.expiry() <= std::chrono::steady_clock::now()) return Wake::expired;
        }
    }
    return Wake::none;
}

// The parameters are taken by value because the task outlives the call that spawned it. With a
// delay of 100 ms and triggers at 40 and 90 ms, the work starts at about 190 ms.
asio::awaitable<void> debounce_task(std::chrono::nanoseconds delay, base::ChannelReceiver<std::monostate> triggers,
                                    Debouncer::Work work, base::ChannelReceiver<std::monostate> cancel) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto* trigger_source = &triggers;  // none once every trigger sender is gone
    timer.expires_after(delay);
    for (;;) {
        switch (look(cancel, trigger_source, timer)) {
            case Wake::cancelled: co_return;
            case Wake::expired:
                // Closed before the work starts: a trigger taken while it runs would be
                // lost (this task runs the work once), whereas a refused one tells the
                // caller to ask anew, after what the running work already saw.
                triggers.close();
                co_await work();
                co_return;
            // The end of the triggers restarts the delay one last time. The source is then
            // dropped, since a closed channel would report its end at every look and the timer
            // would never run out.
            case Wake::triggers_ended: trigger_source = nullptr; [[fallthrough]];
            case Wake::triggered: timer.expires_after(delay); continue;
            case Wake::none: break;
        }
        // The waits only wake the loop; the next look decides what happened. as_tuple makes the
        // timer's cancellation, when another wait finishes first, a plain result instead of an
        // exception.
        if (trigger_source) {
            (void)co_await (cancel.ready() || trigger_source->ready() ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        } else {
            (void)co_await (cancel.ready() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        }
    }
}

}  // namespace

Debouncer Debouncer::spawn(const asio::any_io_executor& executor, std::chrono::nanoseconds delay, Work work) {
    auto [trigger_tx, trigger_rx] = base::make_channel<std::monostate>();
    auto [cancel_tx, cancel_rx] = base::make_channel<std::monostate>();
    (void)base::spawn_detached(executor,
                               debounce_task(delay, std::move(trigger_rx), std::move(work), std::move(cancel_rx)),
                               "rtc_engine", "debounced work");
    return Debouncer(std::move(cancel_tx), std::move(trigger_tx));
}

// Exchanged rather than just moved: a moved-from optional stays engaged, and the old handle's
// destructor would then try to cancel through it.
Debouncer::Debouncer(Debouncer&& other) noexcept
    : cancel_(std::exchange(other.cancel_, std::nullopt)), triggers_(std::exchange(other.triggers_, std::nullopt)) {}

Debouncer& Debouncer::operator=(Debouncer&& other) noexcept {
    // Without this test a self-assignment would cancel its own task. Otherwise the task held so
    // far is cancelled before its senders are replaced.
    if (this != &other) {
        cancel();
        cancel_ = std::exchange(other.cancel_, std::nullopt);
        triggers_ = std::exchange(other.triggers_, std::nullopt);
    }
    return *this;
}

Debouncer::~Debouncer() { cancel(); }

// A second call finds nothing to send. Work that has already started is not stopped, as the task
// no longer looks at the cancel by then.
void Debouncer::cancel() {
    if (cancel_) {
        (void)cancel_->send(std::monostate{});
        cancel_.reset();
    }
    triggers_.reset();
}

// Refused after a cancel, on a moved-from handle, or once the task has closed its end to run the
// work. The caller then needs a new Debouncer.
std::expected<void, DebouncerClosed> Debouncer::trigger() const {
    if (!triggers_ || !triggers_->send(std::monostate{})) return std::unexpected(DebouncerClosed{});
    return {};
}

}  // namespace oru::room::rtc_engine
