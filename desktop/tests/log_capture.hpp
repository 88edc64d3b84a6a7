#pragma once

// Captures what one logger writes (the message alone, unless told otherwise) while the
// capture lives.

#include <string_view>

#include "../../base/tests/log_capture.hpp"

struct LogCapture : oru::test::LogCapture {
    explicit LogCapture(std::string_view target, Form form = Form::message)
        : oru::test::LogCapture(target, std::nullopt, form) {}
};
