#include "oru/base/notify.hpp"

#include <boost/system/system_error.hpp>

#include "oru/base/detail/wait_queue.hpp"

namespace oru::base {

namespace detail {

struct NotifyState final : WaitState {
    bool permit = false;
    bool gone = false;  // the Notify was destroyed
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->gone = true;
    state_->abort_all(wakeups);
}

namespace {

// The wait owns the state, so it may be awaited after the Notify is gone; it then
// ends with operation_aborted, as a wait does that the Notify's end interrupts.
boost::asio::awaitable<void> notified_from(std::shared_ptr<detail::NotifyState> state) {
    bool gone = false;
    // The permit is taken in the same locked step that decides not to wait.
    co_await detail::wait_until(state, [&gone](detail::NotifyState& s) {
        if (s.gone) return gone = true;
        if (!s.permit) return false;
        s.permit = false;
        return true;
    });
    if (gone) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace

boost::asio::awaitable<void> Notify::notified() { return notified_from(state_); }

void Notify::notify_one() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) {
        state_->permit = true;
    } else {
        state_->wake_one(wakeups);
    }
}

void Notify::notify_waiters() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->wake_all(wakeups);
}

}  // namespace oru::base
