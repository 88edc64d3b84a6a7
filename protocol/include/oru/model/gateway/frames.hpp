#pragma once

// The gateway's frame operations and the payloads of the frames the client and the
// service exchange before and around the dispatched events.

#include <cstdint>
#include <optional>
#include <string>

#include "oru/model/common/token.hpp"
#include "oru/wire/common.hpp"
#include "oru/wire/gateway.hpp"

namespace oru::model {

struct Hello {
    std::uint64_t heartbeat_interval_ms = 0;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct Heartbeat {
    std::uint64_t last_seq = 0;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
struct Resume {
    Token token;  // a secret: its diagnostic form never shows it
    std::string session_id;
    std::uint64_t last_seq = 0;
    friend bool operator==(const Resume&, const Resume&) = default;
};
// The client's description of itself, sent when a gateway session identifies.
struct ClientInfo {
    Platform os = Platform::unknown;
    std::optional<std::string> version;
    std::optional<DeviceForm> form;
    std::optional<std::string> locale;
    friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};
struct InvalidSession {
    bool resumable = false;
    friend bool operator==(const InvalidSession&, const InvalidSession&) = default;
};

}  // namespace oru::model
