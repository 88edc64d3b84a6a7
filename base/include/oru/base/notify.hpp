#pragma once

// Wakes waiting tasks. notify_one wakes the longest-waiting task, or, with none
// waiting, stores one permit that the next notified() takes at once, so a
// notification sent just before the wait is not lost. Permits do not add up.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace oru::base {

namespace detail {
struct NotifyState;
}

class Notify {
public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;
    // Waiters still parked are resumed with operation_aborted.
    ~Notify();

    // Completes when notified; takes the stored permit if there is one.
    [[nodiscard]] boost::asio::awaitable<void> notified();

    void notify_one();
    // Wakes every task waiting now; stores no permit.
    void notify_waiters();

private:
    std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace oru::base
