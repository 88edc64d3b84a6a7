#pragma once
// Start-up pieces of the desktop program that need no window: the application
// context built on a thread with a large stack, the setup hook's steps run in
// order (each logged at debug level as it starts), and the main window's inner size
// kept as one atomic value for the inline video view.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace oru::desktop {

inline constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it. An
// error when the thread cannot be made ("unable to create thread with 8MiB stack").
[[nodiscard]] std::expected<void, std::string> run_with_stack(std::size_t stack_bytes,
                                                              const std::function<void()>& work);

// One step of the setup hook; a step that fails ends the setup with its error.
struct SetupStep {
    std::string_view name;
    std::function<std::expected<void, std::string>()> run;
};
// Runs the steps in order, each complete before the next; logs "setup: {name}" at
// debug level (target oru_desktop) as each starts; stops at the first failure.
[[nodiscard]] std::expected<void, std::string> run_setup(std::span<const SetupStep> steps);

// The main window's inner size in physical pixels, width in the upper 32 bits and
// height in the lower: written in one store, read whole from any thread.
class InnerSize {
public:
    static constexpr std::uint32_t default_width = 1280;
    static constexpr std::uint32_t default_height = 800;
    void store(std::uint32_t width, std::uint32_t height) {
        value_.store((std::uint64_t{width} << 32) | height, std::memory_order_relaxed);
    }
    [[nodiscard]] std::uint32_t width() const { return static_cast<std::uint32_t>(load() >> 32); }
    [[nodiscard]] std::uint32_t height() const { return static_cast<std::uint32_t>(load()); }
    // Both halves of one store.
    [[nodiscard]] std::uint64_t load() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{(std::uint64_t{default_width} << 32) | default_height};
};

}  // namespace oru::desktop
