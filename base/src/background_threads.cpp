/*
 * Starts named threads that receive a stop token, and keeps them in one process-wide list under a
 * mutex until they are joined. Each thread sets a shared flag as its last step; the next start
 * collects flagged threads, and the final join takes whatever is left.
 */
#include "oru/base/background_threads.hpp"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "oru/base/thread_name.hpp"

namespace oru::base {

namespace {

struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

std::mutex threads_mutex;
std::list<Running>& threads() {
    static std::list<Running> running;
    return running;
}

}  // namespace

bool start_background_thread(std::string name, std::function<void(std::stop_token)> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Declared before the lock, so it is destroyed after the unlock and the joins happen outside
    // the mutex.
    std::list<Running> finished;
    std::lock_guard lock(threads_mutex);
    // Threads that have ended are joined here, so the list stays short.
    auto& running = threads();
    for (auto it = running.begin(); it != running.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), running, it);
        it = next;
    }
    try {
        running.push_back(
            Running{std::jthread([name = std::move(name), work = std::move(work), done](std::stop_token stop) {
                        name_this_thread(name);
                        work(stop);
                        done->store(true);
                    }),
                    done});
    } catch (const std::system_error&) {
        // The system refused a new thread; nothing was added to the list.
        return false;
    }
    return true;
}

void join_background_threads() {
    std::list<Running> running;
    {
        std::lock_guard lock(threads_mutex);
        // Taken out of the shared list so that the mutex is free while the threads are joined.
        running.swap(threads());
    }
    // All are asked to stop before the first join, so they wind down side by side.
    for (auto& r : running) r.thread.request_stop();
    // (The jthreads join as the list ends.)
}

}  // namespace oru::base
