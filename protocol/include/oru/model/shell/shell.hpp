#pragma once

// Records the desktop shell writes: where a deep link points, the updater's status,
// and a local ICE candidate for the media server.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "oru/model/common/ids.hpp"

namespace oru::model {

struct DeepLinkChannel {
    Snowflake guild_id;
    Snowflake channel_id;
    std::optional<Snowflake> message_id;

    friend bool operator==(const DeepLinkChannel&, const DeepLinkChannel&) = default;
};

struct DeepLinkDm {
    Snowflake channel_id;
    std::optional<Snowflake> message_id;

    friend bool operator==(const DeepLinkDm&, const DeepLinkDm&) = default;
};

struct DeepLinkFriendRequests {
    friend bool operator==(DeepLinkFriendRequests, DeepLinkFriendRequests) = default;
};

// What a link of the program's scheme points at.
using DeepLinkTarget = std::variant<DeepLinkChannel, DeepLinkDm, DeepLinkFriendRequests>;

struct UpdateStatus {
    std::string state;  // a state name the updater sets
    std::optional<std::string> version;
    std::optional<float> progress;
    std::optional<std::uint32_t> restart_in;
    bool startup = false;

    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// A local ICE candidate as the media server's signalling takes it.
struct IceCandidateJson {
    std::string sdp_mid;
    std::int32_t sdp_m_line_index = 0;
    std::string candidate;

    friend bool operator==(const IceCandidateJson&, const IceCandidateJson&) = default;
};

}  // namespace oru::model
