#pragma once

// Calls a handle makes on the library's signalling thread, where the library's objects
// answer directly: made from another thread, each of their calls would wait until that
// thread is free.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "oru/webrtc_binding/bridge.hpp"
#include "oru/webrtc_binding/rtc_error.hpp"

namespace oru::webrtc_binding {

// How long an asynchronous engine call may take before the caller gives up with an
// Internal error "<operation> timed out" (the engine finishes it and the late result
// is dropped).
inline constexpr std::chrono::milliseconds kDefaultCallBound{15000};

namespace detail {

// Runs `job` on the library object's thread and resumes the caller on its executor once
// it ran and what it held was let go of there, at most `bound` later: then an Internal
// error "<operation> timed out" (the job still runs), or "<operation> cancelled" when
// the library dropped it unrun.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RtcError>> run_in_library(bridge::LibraryObject& library,
                                                                                   std::move_only_function<void()> job,
                                                                                   std::string_view operation,
                                                                                   std::chrono::milliseconds bound);

}  // namespace detail

// The library calls of a handle type `Self` (a connection, a section), which reaches its
// library object through a private `get()` it lets this class use.
template <typename Self>
class LibraryCalls {
public:
    // Hands `call(handle)` to the library's signalling thread and returns at once: for
    // work whose result nobody waits for. Jobs run in the order given, with those handed
    // over through the same connection before, and what the job holds is let go of on
    // that thread.
    template <typename F>
    void post_in_library(F call) const {
        self().get().post_to_library([call = std::move(call), handle = self()]() mutable { call(handle); });
    }

    // Runs `call(handle)` there and resumes the caller with its result on the caller's
    // executor, at most `bound` later (then an Internal error "<operation> timed out";
    // the call still runs and its result is dropped).
    template <typename F>
    [[nodiscard]] auto in_library(F call, std::string_view operation,
                                  std::chrono::milliseconds bound = kDefaultCallBound) const
        -> boost::asio::awaitable<std::expected<std::invoke_result_t<F&, const Self&>, RtcError>> {
        using R = std::invoke_result_t<F&, const Self&>;
        auto result = std::make_shared<std::optional<R>>();
        // Made and called in statements of their own, then awaited: g++ 12 destroys a
        // temporary argument of a coroutine twice when the call sits in a co_await
        // expression.
        std::move_only_function<void()> job = [call = std::move(call), handle = self(), result]() mutable {
            result->emplace(call(handle));
        };
        auto running = detail::run_in_library(self().get(), std::move(job), operation, bound);
        auto ran = co_await std::move(running);
        if (!ran) co_return std::unexpected(std::move(ran.error()));
        co_return std::move(**result);
    }

private:
    const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace oru::webrtc_binding
