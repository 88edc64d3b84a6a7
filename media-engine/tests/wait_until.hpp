#pragma once
// Polling, bounded, for what the media engine's own threads make happen (pictures
// decoded, tracks published): the tests' thread has no loop to be told on.

#include <chrono>
#include <functional>
#include <thread>

namespace oru::media_engine::test {

inline bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace oru::media_engine::test
