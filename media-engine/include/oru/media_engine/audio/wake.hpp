#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace oru::media_engine::audio {

// Wakes one parked thread. `wake` is an atomic exchange plus a futex wake only when
// the thread was waiting, so device callbacks can call it without a lock.
class WakeSignal {
public:
    void wake();
    // Parks until woken or the timeout passes; a wake that came before is consumed.
    void park(std::chrono::milliseconds timeout);

private:
    // 0 idle, 1 woken, 2 waiting
    std::atomic<std::uint32_t> state_{0};
};

using WakeHandle = std::shared_ptr<WakeSignal>;

}  // namespace oru::media_engine::audio
