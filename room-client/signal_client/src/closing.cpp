// Closing the signalling client, and what keeps every close within its deadline: a
// send that comes once the close has begun writes nothing, and a write still running
// when the deadline passes is given up, so that no write on a link that takes nothing
// holds the close until the write's own limit.

#include "closing.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <optional>

namespace oru::room::signal_client {

namespace asio = boost::asio;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using CloseInput = SignalLifecycleInput::Kind;

namespace closing {

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point by) {
    const auto now = std::chrono::steady_clock::now();
    if (by <= now) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(by - now);
}

asio::awaitable<void> leave_and_close(SignalStream stream, std::chrono::milliseconds grace) {
    const auto by = std::chrono::steady_clock::now() + grace;
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    (void)co_await (signal_stream_send(stream, leave_request(proto::DisconnectReason::ClientInitiated)) ||
                    timer.async_wait(use_awaitable));
    co_await signal_stream_close(std::move(stream), true, time_left(by));
}

asio::awaitable<std::expected<void, SignalError>> write_unless_close_overdue(const SignalClientInner& inner,
                                                                             const SignalStream& stream,
                                                                             proto::SignalRequest request) {
    // Subscribed before the look: a close that runs out of time in between is still seen.
    auto watch = inner.close_overdue.subscribe();
    if (watch.borrow()) co_return std::unexpected(SignalError{signal_error::SendError{}});
    // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
    auto writing = signal_stream_send(stream, std::move(request));
    auto overtaken = watch.changed();
    auto first = co_await (std::move(writing) || std::move(overtaken));
    if (first.index() == 1) co_return std::unexpected(SignalError{signal_error::SendError{}});
    co_return std::move(std::get<0>(first));
}

}  // namespace closing

namespace {

// The state lock for writing, or none once `by` has passed.
asio::awaitable<std::optional<base::AsyncRwLock::WriteGuard>> write_lock_by(SignalClientInner& inner,
                                                                            std::chrono::steady_clock::time_point by) {
    asio::steady_timer timer(co_await asio::this_coro::executor, closing::time_left(by));
    auto locking = inner.state_lock.write();
    auto first = co_await (std::move(locking) || timer.async_wait(use_awaitable));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

// Counts a close among those in flight until it is done with the state, or until it
// ends otherwise (cancelled).
class CloseInFlight {
public:
    explicit CloseInFlight(SignalClientInner& inner) : inner_(&inner) { ++inner.closes_in_flight; }
    CloseInFlight(const CloseInFlight&) = delete;
    CloseInFlight& operator=(const CloseInFlight&) = delete;
    ~CloseInFlight() { end(); }
    void end() {
        if (inner_) --inner_->closes_in_flight;
        inner_ = nullptr;
    }

private:
    SignalClientInner* inner_;
};

}  // namespace

proto::SignalRequest leave_request(proto::DisconnectReason reason) {
    proto::SignalRequest request;
    request.message.emplace<proto::signal_request::Leave>(proto::LeaveRequest{
        .can_reconnect = false, .reason = static_cast<std::int32_t>(reason), .action = 0, .regions = {}});
    return request;
}

asio::awaitable<void> signal_close(SignalClient& client) {
    return signal_close(client, client.inner_->options.timings.close_grace);
}

asio::awaitable<void> signal_close(SignalClient& client, std::chrono::milliseconds bound) {
    auto& inner = *client.inner_;
    // Before the state is asked for: a send that comes from here on neither takes the
    // state ahead of the close, should the close's wait for it run out, nor is written
    // after the close has asked the stream to end. Counted in flight first, so that a
    // resume that takes the state ahead of this close leaves the flag set.
    CloseInFlight in_flight(inner);
    inner.close_started = true;
    // The stream's close and the ping task's end share the one bound.
    const auto by = std::chrono::steady_clock::now() + std::min(inner.options.timings.close_grace, bound);
    bool go_on = false;
    std::optional<SignalStream> stream;
    std::optional<base::TaskHandle<void>> task;
    const auto take_task = [&] {
        std::lock_guard lock(client.task_mutex_);
        if (!task) task.swap(client.task_);
    };
    {
        // A write in progress holds the state (on a link that takes nothing, until the
        // write's own limit): past the bound every send still writing gives its write up
        // and the ping task is stopped, which lets the state go. What may hold it then
        // does no waiting on the peer.
        auto write = co_await write_lock_by(inner, by);
        if (!write) {
            inner.close_overdue.send(true);
            take_task();
            if (task) {
                task->cancel();
                (void)co_await task->join();
                task.reset();
            }
            write.emplace(co_await inner.state_lock.write());
        }
        auto outcome = signal_lifecycle_step(inner.state, SignalLifecycleInput{CloseInput::Close, std::nullopt});
        go_on = accepted(outcome);
        stream = handed_back(outcome);
        if (go_on)
            inner.closed_by = by;
        else
            in_flight.end();
    }
    if (go_on) {
        if (stream) co_await signal_stream_close(std::move(*stream), true, closing::time_left(by));
        auto write = co_await inner.state_lock.write();
        (void)signal_lifecycle_step(inner.state, SignalLifecycleInput{CloseInput::CloseComplete, std::nullopt});
        in_flight.end();
    }
    take_task();
    if (task) {
        // The ping task ends with its stream; one that does not is stopped, so a
        // close never hangs.
        auto ended = co_await task->join_for(closing::time_left(by));
        if (!ended && ended.error().kind == base::TaskError::Kind::timed_out) {
            task->cancel();
            (void)co_await task->join();
        }
    }
    // What the queue still holds is left with the client: drops not yet told are now.
    signal_report_queue_drops(inner);
}

}  // namespace oru::room::signal_client
