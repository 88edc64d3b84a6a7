#pragma once

// The room stack's tests capture "level message" lines (see base/tests/log_capture.hpp).

#include "../../../base/tests/log_capture.hpp"

namespace oru::room::rtc_engine {

using ::oru::test::CaptureSink;
using ::oru::test::LogCapture;

}  // namespace oru::room::rtc_engine
