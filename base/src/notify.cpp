#include "oru/base/notify.hpp"

#include "oru/base/detail/wait_queue.hpp"

namespace oru::base {

namespace detail {

struct NotifyState final : WaitState {
    bool permit = false;
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->abort_all(wakeups);
}

boost::asio::awaitable<void> Notify::notified() {
    // The permit is taken in the same locked step that decides not to wait.
    co_await detail::wait_until(state_, [](detail::NotifyState& s) {
        if (!s.permit) return false;
        s.permit = false;
        return true;
    });
}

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
