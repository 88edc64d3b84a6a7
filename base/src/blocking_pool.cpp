/*
 * Runs blocking work on a fixed set of named threads fed from one bounded queue. A job is called
 * exactly once: with no error on a worker, or with the refusal on the thread that offered it.
 * Stopping refuses new jobs, lets the workers empty the queue and then joins them.
 */
#include "oru/base/blocking_pool.hpp"

#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/thread_name.hpp"

namespace oru::base {

std::string blocking_error_text(const BlockingError& error) {
    switch (error.kind) {
        case BlockingError::Kind::full: return "the blocking pool is full";
        case BlockingError::Kind::stopped: return "the blocking pool has stopped";
        case BlockingError::Kind::failed: break;
    }
    return error.message.empty() ? std::string("unknown exception") : error.message;
}

// A refusal, whether full or stopped, reads as a cancelled task; a failure reads as a panic, with
// its message when there is one.
std::string blocking_task_text(const BlockingError& error) {
    if (error.kind != BlockingError::Kind::failed) return fmt::format("task {} was cancelled", error.task);
    if (error.message.empty()) return fmt::format("task {} panicked", error.task);
    return fmt::format("task {} panicked with message {}", error.task, error.message);
}

BlockingPool::BlockingPool(std::string name, std::size_t threads, std::size_t max_queued)
    : name_(std::move(name)), max_queued_(max_queued) {
    // With no worker, accepted jobs would wait forever.
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, i] {
            name_this_thread(fmt::format("{}-{}", name_, i));
            worker();
        });
    }
}

BlockingPool::~BlockingPool() { stop(); }

// The limit counts waiting jobs, not running ones: 2 busy threads and a limit of 4 allow 6
// accepted jobs at once. The refused job is called after the unlock, so it may use the pool
// itself; it is still intact, being moved from only when accepted.
void BlockingPool::enqueue(Job job) {
    std::optional<BlockingError> refused;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            refused = BlockingError{BlockingError::Kind::stopped, {}};
        else if (queue_.size() >= max_queued_)
            refused = BlockingError{BlockingError::Kind::full, {}};
        else
            queue_.push_back(std::move(job));
    }
    if (refused)
        job(std::move(refused));
    else
        wake_.notify_one();
}

bool BlockingPool::post(std::move_only_function<void()> work) {
    bool accepted = true;
    // A refusal runs the job at once, on this thread: only then is `accepted` touched.
    enqueue([work = std::move(work), &accepted](std::optional<BlockingError> refused) mutable {
        if (refused) {
            accepted = false;
            return;
        }
        // An exception leaving a worker's thread function would end the process, so it is logged
        // here.
        try {
            work();
        } catch (const std::exception& e) {
            logger("base::blocking")->error("blocking work failed: {}", e.what());
        } catch (...) {
            logger("base::blocking")->error("blocking work failed: {}", "unknown exception");
        }
    });
    return accepted;
}

void BlockingPool::worker() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Checked after the wait rather than `stopping_`, so jobs queued before the stop still
            // run.
            if (queue_.empty()) return;  // stopping, and nothing left to run
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job(std::nullopt);
    }
}

void BlockingPool::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex: otherwise a worker that had just found nothing to do could miss the
        // wake-up and sleep on.
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) {
        // Lets `stop` be called again, as the destructor does after an explicit stop.
        if (!t.joinable()) continue;
        // A pool thread that ends the pool cannot join itself; it is the last to go.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

}  // namespace oru::base
