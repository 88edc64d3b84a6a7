#pragma once
// For tests of what a program does when it can start no thread.

#include <pthread.h>

#include <cstddef>

namespace oru::test {

// Threads made while it lives ask for a stack larger than the address space, so none
// starts.
struct NoThreadCanStart {
    pthread_attr_t saved{};
    NoThreadCanStart() {
        pthread_getattr_default_np(&saved);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 48);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~NoThreadCanStart() {
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }
    NoThreadCanStart(const NoThreadCanStart&) = delete;
    NoThreadCanStart& operator=(const NoThreadCanStart&) = delete;
};

}  // namespace oru::test
