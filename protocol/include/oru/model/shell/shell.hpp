#pragma once

// Records the desktop shell writes: where a deep link points, the updater's status,
// and a local ICE candidate for the media server.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "oru/model/common/ids.hpp"
#include "oru/wire/shell.hpp"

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

// One global key binding: the action it triggers, the key by its code name and the
// modifiers that must be held.
struct KeybindSpec {
    std::string action;
    std::string code;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;

    friend bool operator==(const KeybindSpec&, const KeybindSpec&) = default;
};

// The key held for push-to-talk: its code and the name shown for it.
struct PttBinding {
    std::string code;
    std::string label;

    friend bool operator==(const PttBinding&, const PttBinding&) = default;
};

// Names one inline tile and its viewport: a user's stream (camera false) or camera.
struct VideoKey {
    Snowflake user_id;
    bool camera = false;

    friend bool operator==(const VideoKey&, const VideoKey&) = default;
};

// A rectangle in physical pixels of the main window's web view, from its top-left corner.
struct InlineRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const InlineRect&, const InlineRect&) = default;
};

// One inline video tile over the main window: whose video, camera or stream, where,
// and the visible part when the tile is partly hidden.
struct InlineTile {
    Snowflake user_id;
    bool camera = false;
    InlineRect rect;
    std::optional<InlineRect> clip;

    friend bool operator==(const InlineTile&, const InlineTile&) = default;
};

// The camera picture inside a stream viewer window.
struct ViewerCamera {
    Corner corner = Corner::topLeft;
    double size = 0;
    bool swap = false;

    friend bool operator==(const ViewerCamera&, const ViewerCamera&) = default;
};

}  // namespace oru::model
