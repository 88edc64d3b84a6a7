#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace oru::media::testing {

// A thread parked without a timeout until its end, as an audio thread waits for its
// next block, that runs in itself what it is handed: the real-time tests need a thread
// that changed its own priority or signal mask first, or that settles its mask again
// later, and only the thread itself can do either.
class ParkedThread {
public:
    // `last` runs in the thread once it is let go, before it ends.
    explicit ParkedThread(std::function<void()> last = {}) : last_(std::move(last)) {
        thread_ = std::thread([this] { park(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return id_ != 0; });
    }
    ParkedThread(const ParkedThread&) = delete;
    ParkedThread& operator=(const ParkedThread&) = delete;
    ~ParkedThread() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }

    pid_t id() const { return id_; }

    // Runs `step` in the thread and waits for it; what it returned.
    template <class Step>
    auto run(Step step) -> decltype(step()) {
        decltype(step()) result{};
        run_void([&] { result = step(); });
        return result;
    }

private:
    void run_void(std::function<void()> step) {
        std::unique_lock lock(mutex_);
        step_ = std::move(step);
        changed_.notify_all();
        changed_.wait(lock, [this] { return !step_; });
    }

    void park() {
        std::unique_lock lock(mutex_);
        id_ = static_cast<pid_t>(syscall(SYS_gettid));
        changed_.notify_all();
        for (;;) {
            changed_.wait(lock, [this] { return step_ || done_; });
            if (done_) break;
            step_();
            step_ = nullptr;
            changed_.notify_all();
        }
        lock.unlock();
        if (last_) last_();
    }

    std::function<void()> last_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> step_;
    pid_t id_ = 0;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace oru::media::testing
