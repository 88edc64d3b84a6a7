#pragma once

// The shell's own reply records (command answers that are not a shared record) and
// the payloads of the shell's window events.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oru/json/value.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/wire/common.hpp"
#include "oru/wire/gateway.hpp"
#include "oru/wire/enum_info.hpp"

// Where the in-game overlay sits along one axis of its monitor's work area.
ORU_WIRE_ENUM(oru::model, OverlayAlign, ORU_NO_CATCH_ALL, (start, center, end), ("start", "center", "end"))

namespace oru::model {

// Registration or a resend of the verification mail; not the server's ticket.
struct EmailVerificationState {
    std::string email;
    std::uint64_t expires_at = 0;  // Unix milliseconds
    std::uint64_t resend_after_ms = 0;
    bool verified = false;  // written only when true
    friend bool operator==(const EmailVerificationState&, const EmailVerificationState&) = default;
};

// A password reset in progress, for the login it was asked for.
struct PasswordResetState {
    std::string login;
    std::uint64_t expires_at = 0;
    std::uint64_t resend_after_ms = 0;
    friend bool operator==(const PasswordResetState&, const PasswordResetState&) = default;
};

struct MessageQueued {
    std::string nonce;
    friend bool operator==(const MessageQueued&, const MessageQueued&) = default;
};

struct ShareResult {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool audio = false;
    friend bool operator==(const ShareResult&, const ShareResult&) = default;
};

struct OsPermissions {
    bool screen = false;
    bool input = false;
    friend bool operator==(const OsPermissions&, const OsPermissions&) = default;
};

struct ShellCapabilities {
    bool inline_stream = false;
    std::string share_picker;
    bool stream_audio = false;
    bool global_push_to_talk = false;
    bool self_update = false;
    bool overlay = false;
    friend bool operator==(const ShellCapabilities&, const ShellCapabilities&) = default;
};

struct StreamVisibility {
    bool main = false;
    bool popout = false;
    friend bool operator==(const StreamVisibility&, const StreamVisibility&) = default;
};

// join_voice: joined, or the user is in voice on another device (none: joined).
struct VoiceJoinOutcome {
    std::optional<VoiceDevice> other_device;
    friend bool operator==(const VoiceJoinOutcome&, const VoiceJoinOutcome&) = default;
};

// "inline://video-size"
struct InlineVideoSize {
    std::string user_id;  // decimal digits
    bool camera = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const InlineVideoSize&, const InlineVideoSize&) = default;
};

// "volume://stream"
struct StreamVolume {
    Snowflake user_id;
    float volume = 1.0f;
    friend bool operator==(const StreamVolume&, const StreamVolume&) = default;
};

// "overlay://speaking"
struct OverlaySpeaking {
    Snowflake user_id;
    bool speaking = false;
    friend bool operator==(const OverlaySpeaking&, const OverlaySpeaking&) = default;
};

// "overlay://placed": the place within the free width and height of the work area.
struct OverlayPlaced {
    double x = 0;
    double y = 0;
    friend bool operator==(const OverlayPlaced&, const OverlayPlaced&) = default;
};

// "overlay://state" and the reply of overlay_state. `view` and `people` are the
// front end's own values, written back as given.
struct OverlayState {
    json::Value view;
    json::Value people;
    std::vector<Snowflake> speaking;
    bool placing = false;
    std::array<OverlayAlign, 2> align{OverlayAlign::start, OverlayAlign::start};  // horizontal, vertical
    friend bool operator==(const OverlayState&, const OverlayState&) = default;
};

// Client event payloads written by the shell.
struct RoomCamera {
    Snowflake user_id;
    bool live = false;
    std::optional<CameraSource> source;  // null when not known
    // The camera is there but its track is muted: its member paused it.
    bool paused = false;
    friend bool operator==(const RoomCamera&, const RoomCamera&) = default;
};

struct P2pWatchEnded {
    Snowflake user_id;
    P2pEndReason reason = P2pEndReason::other;
    bool failed = false;
    friend bool operator==(const P2pWatchEnded&, const P2pWatchEnded&) = default;
};

}  // namespace oru::model
