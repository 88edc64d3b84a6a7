#pragma once

// Calls from C libraries (GTK, GLib, PulseAudio, libnotify, libsecret) must never see
// an exception: unwinding through C frames ends the process. Every such callback runs
// its body through `guarded`, which catches, logs under the callback's area and
// answers a fallback value.

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

namespace oru::base {

namespace detail {
// Logs the exception being handled; never throws.
void log_callback_exception(std::string_view area, std::exception_ptr error) noexcept;
}  // namespace detail

// Runs `body` and returns its result, or `fallback` when it throws.
template <typename R, typename F>
R guarded(std::string_view area, R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        detail::log_callback_exception(area, std::current_exception());
        return fallback;
    }
}

// Runs `body`, which returns nothing; a throw is logged.
template <typename F>
requires std::is_void_v<std::invoke_result_t<F>>
void guarded(std::string_view area, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
        detail::log_callback_exception(area, std::current_exception());
    }
}

}  // namespace oru::base
