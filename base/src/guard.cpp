#include "oru/base/guard.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "oru/base/log.hpp"

namespace oru::base::detail {

namespace {

std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

void log_callback_exception(std::string_view area, std::exception_ptr error) noexcept {
    try {
        logger(area)->error("a callback ended with an exception: {}", exception_text(error));
    } catch (...) {
        // The logger itself failed (out of memory): standard error is all that is left.
        std::fputs("a callback ended with an exception, and logging it failed\n", stderr);
    }
}

}  // namespace oru::base::detail
