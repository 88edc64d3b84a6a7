#pragma once

// What other threads (a media library's) reach an event loop through, held so that it
// never outlives the loop. A callback such a thread calls may post into the loop: a
// channel's send wakes a coroutine parked there, a post goes to a strand. Once the loop
// is destroyed, that post lands in freed memory, and the library can call late (a
// candidate gathered after the room was dropped, a connection closed at the library's
// own end). So the value is let go when the loop ends: while the loop shuts down, still
// able to take what letting go of the value posts, which it then destroys with the rest
// of its queued work. After that, a call finds nothing and does nothing.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace oru::base {

// The end of one execution context (an io_context, a thread pool), for threads that do
// not run it. One per context, made on first use.
class LoopLife {
public:
    // One value held until the context ends.
    class Held {
    public:
        virtual void let_go() noexcept = 0;

    protected:
        ~Held() = default;
    };

    // The life of the context that `loop` runs on.
    [[nodiscard]] static std::shared_ptr<LoopLife> of(const boost::asio::any_io_executor& loop);

    // Lets `held` go when the context ends, or at once when it has ended already.
    void keep(const std::shared_ptr<Held>& held) {
        {
            std::lock_guard lock(mutex_);
            if (!ended_) {
                if (held_.size() >= prune_at_) {
                    std::erase_if(held_, [](const auto& weak) { return weak.expired(); });
                    prune_at_ = std::max<std::size_t>(16, held_.size() * 2);
                }
                held_.push_back(held);
                return;
            }
        }
        held->let_go();
    }

    [[nodiscard]] bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    // Called by the context as it shuts down (and by tests standing in for one).
    void end() noexcept {
        std::vector<std::weak_ptr<Held>> held;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            held.swap(held_);
        }
        for (const auto& weak : held)
            if (auto alive = weak.lock()) alive->let_go();
    }

private:
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::vector<std::weak_ptr<Held>> held_;
    std::size_t prune_at_ = 16;
};

namespace detail {

// Registered in a context on first use, so it shuts down before the context's own
// scheduler (services shut down newest first): posts made while it ends its values
// still find a scheduler that queues them, and destroys them with the rest.
class LoopLifeService final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit LoopLifeService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), life(std::make_shared<LoopLife>()) {}
    void shutdown() override { life->end(); }

    const std::shared_ptr<LoopLife> life;
};

}  // namespace detail

inline std::shared_ptr<LoopLife> LoopLife::of(const boost::asio::any_io_executor& loop) {
    auto& context = boost::asio::query(loop, boost::asio::execution::context);
    return boost::asio::use_service<detail::LoopLifeService>(context).life;
}

// A value (a channel's sending side, a weak reference to a session) used from other
// threads while its loop lives. Copies share the value.
template <typename T>
class LoopBound {
public:
    LoopBound(const boost::asio::any_io_executor& loop, T value) : hold_(std::make_shared<Hold>(std::move(value))) {
        LoopLife::of(loop)->keep(hold_);
    }

    // Runs `use` on the value unless its loop has ended; true when it ran. The loop's
    // end waits for a use under way, and for no more than that: a thread that comes back
    // for the value without pause would otherwise win the lock again and again (a mutex
    // is not fair), and hold the end up for as long as it keeps calling. `use` must not
    // reach this value again.
    template <typename Use>
    bool with(Use&& use) const {
        if (hold_->ending.load(std::memory_order_acquire)) return false;
        std::lock_guard lock(hold_->mutex);
        if (!hold_->value) return false;
        std::forward<Use>(use)(*hold_->value);
        return true;
    }

private:
    struct Hold final : LoopLife::Held {
        explicit Hold(T v) : value(std::move(v)) {}
        void let_go() noexcept override {
            // Seen by a use before it asks for the lock, so that only the uses already
            // waiting for it come before the end.
            ending.store(true, std::memory_order_release);
            std::optional<T> gone;  // destroyed after the lock is released
            std::lock_guard lock(mutex);
            gone.swap(value);
        }
        std::atomic<bool> ending{false};
        std::mutex mutex;
        std::optional<T> value;
    };

    std::shared_ptr<Hold> hold_;
};

}  // namespace oru::base
