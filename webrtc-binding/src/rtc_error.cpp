#include "oru/webrtc_binding/rtc_error.hpp"

#include <fmt/format.h>

namespace oru::webrtc_binding {

const char* rtc_error_kind_name(RtcErrorKind kind) {
    switch (kind) {
        case RtcErrorKind::Internal: return "Internal";
        case RtcErrorKind::InvalidSdp: return "InvalidSdp";
        case RtcErrorKind::InvalidState: return "InvalidState";
    }
    return "Internal";
}

std::string RtcError::text() const {
    return fmt::format("an RtcError occurred: {} - {}", rtc_error_kind_name(kind), message);
}

}  // namespace oru::webrtc_binding
