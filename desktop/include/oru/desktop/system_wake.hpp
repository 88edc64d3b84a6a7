#pragma once

// Tells when the machine has woken from sleep or its network has come back, so that a
// voice rejoin waiting between attempts can try again at once. Listens on the system
// bus to the login manager's PrepareForSleep and the network manager's StateChanged,
// from those services only; without a system bus (a container, CI) it tells nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace oru::desktop {

class SystemWakeWatch {
public:
    using OnWake = std::function<void(std::string_view why)>;  // "resume" or "network"

    // Starts the watch on a thread of its own; `on_wake` runs there. An empty
    // `bus_address` is the system bus.
    static std::unique_ptr<SystemWakeWatch> start(OnWake on_wake, std::string bus_address = {});
    ~SystemWakeWatch();
    SystemWakeWatch(const SystemWakeWatch&) = delete;
    SystemWakeWatch& operator=(const SystemWakeWatch&) = delete;

    // Waits (bounded) until the watch listens; false when it could not reach its bus.
    [[nodiscard]] bool wait_listening(std::chrono::milliseconds limit);

    struct Inner;

private:
    explicit SystemWakeWatch(std::shared_ptr<Inner> inner);
    std::shared_ptr<Inner> inner_;
};

// The network manager's state numbers that mean some connectivity (local, site, global).
[[nodiscard]] bool network_state_is_connected(std::uint32_t state);

}  // namespace oru::desktop
