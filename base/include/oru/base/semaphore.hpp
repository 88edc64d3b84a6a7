#pragma once

// A counting semaphore with first-come-first-served acquisition: a request waits
// while an earlier one is still waiting, even when enough permits are free for it.
// A cancelled acquisition takes no permit and does not hold up the ones behind it.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace oru::base {

namespace detail {
struct SemaphoreState;
}

// Permits taken from a semaphore; they go back when the permit is destroyed.
class SemaphorePermit {
public:
    SemaphorePermit(SemaphorePermit&& other) noexcept;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    ~SemaphorePermit();

    [[nodiscard]] std::size_t count() const { return count_; }
    // Gives the permits back now.
    void release();

private:
    friend class Semaphore;
    SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count);

    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    // Acquisitions still waiting are resumed with operation_aborted; permits
    // already handed out stay valid.
    ~Semaphore();

    // Waits in line for `count` permits. A request for more permits than the
    // semaphore has in all (free and handed out) could never be met and would hold up
    // the line behind it for good: it fails at once with invalid_argument. The wait
    // owns the semaphore's state, so it may be awaited after the semaphore is gone
    // (and then ends with operation_aborted).
    [[nodiscard]] boost::asio::awaitable<SemaphorePermit> acquire(std::size_t count = 1);
    // Takes `count` permits when they are free and nobody waits before.
    [[nodiscard]] std::optional<SemaphorePermit> try_acquire(std::size_t count = 1);
    // Adds permits, waking the waiters in line that they satisfy.
    void add_permits(std::size_t count);
    [[nodiscard]] std::size_t available() const;

private:
    static SemaphorePermit make_permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count);

    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace oru::base
