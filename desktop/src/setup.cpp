/*
 * Runs work on a separate thread with a stack size the caller picks, and carries out start-up
 * steps in order until one fails.
 */
#include "oru/desktop/setup.hpp"

#include <pthread.h>

#include "oru/base/log.hpp"

namespace oru::desktop {

[[nodiscard]] std::expected<void, std::string> run_with_stack(std::size_t stack_bytes,
                                                              const std::function<void()>& work) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::unexpected("unable to create thread with 8MiB stack");
    pthread_t thread;
    // A size the system refuses, such as one below its minimum, skips the thread's creation. The
    // thread gets only the address of the caller's `work`, not a copy.
    const bool made =
        pthread_attr_setstacksize(&attr, stack_bytes) == 0 && pthread_create(
                                                                  &thread, &attr,
                                                                  [](void* p) -> void* {
                                                                      (*static_cast<const std::function<void()>*>(p))();
                                                                      return nullptr;
                                                                  },
                                                                  const_cast<std::function<void()>*>(&work)) == 0;
    pthread_attr_destroy(&attr);
    if (!made) return std::unexpected("unable to create thread with 8MiB stack");
    // Waiting here keeps `work` alive while the thread uses it, and means it has finished on
    // return.
    pthread_join(thread, nullptr);
    return {};
}

[[nodiscard]] std::expected<void, std::string> run_setup(std::span<const SetupStep> steps) {
    auto log = base::logger("oru_desktop");
    for (const auto& step : steps) {
        log->debug("setup: {}", step.name);
        // If the second of three steps fails, its error is returned unchanged and the third never
        // runs; the first is not undone.
        if (auto done = step.run(); !done) return done;
    }
    return {};
}

}  // namespace oru::desktop
