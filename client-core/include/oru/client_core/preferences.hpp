#pragma once

// The local voice and audio preferences kept in "preferences.json", and the record of
// "session.json". Both are read leniently: every preference may be missing and takes
// its default; only "serverUrl" and a push-to-talk binding's "code" and "label" are
// required.

#include <cstdint>
#include <expected>
#include <string_view>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/shell/snapshot.hpp"
#include "oru/model/account/user.hpp"

namespace oru::client_core {

using model::JitterModeSetting;
using model::NoiseSuppressionLevel;

struct GateAuto {
    friend bool operator==(GateAuto, GateAuto) = default;
};
struct GateManual {
    float threshold_db = 0.0f;
    friend bool operator==(GateManual, GateManual) = default;
};
struct GatePushToTalk {
    std::uint32_t release_ms = 0;
    friend bool operator==(GatePushToTalk, GatePushToTalk) = default;
};
using GateSetting = std::variant<GateAuto, GateManual, GatePushToTalk>;

struct AudioSettings {
    std::optional<std::string> input_device;
    std::optional<std::string> output_device;
    bool echo_cancellation = true;
    NoiseSuppressionLevel noise_suppression = NoiseSuppressionLevel::standard;
    bool auto_gain = true;
    bool high_pass = true;
    GateSetting gate = GateAuto{};
    float input_gain = 1.0f;
    float output_volume = 1.0f;
    float effects_volume = 0.6f;
    JitterModeSetting jitter_mode = JitterModeSetting::balanced;

    friend bool operator==(const AudioSettings&, const AudioSettings&) = default;
};

struct PttBinding {
    std::string code;
    std::string label;
    friend bool operator==(const PttBinding&, const PttBinding&) = default;
};

// The local preferences (not the personal settings the service keeps).
struct Preferences {
    AudioSettings audio;
    bool self_mute = false;
    bool self_deaf = false;
    std::map<model::Snowflake, model::UserVolumes> user_volumes;  // ascending user id
    std::optional<PttBinding> ptt_binding;
    std::optional<std::string> camera_device;

    friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The content of "session.json": never the token.
struct SessionFile {
    std::string server_url;
    std::optional<model::User> user;
    friend bool operator==(const SessionFile&, const SessionFile&) = default;
};

// Pretty-printed JSON of the two files: two spaces per level, one member per line,
// ": " after a key, {} for an empty object, no line break after the last brace.
[[nodiscard]] std::string preferences_file_text(const Preferences& preferences);
[[nodiscard]] std::string session_file_text(const SessionFile& file);

// Reading; the error is the reader's message (the record is named "struct
// Preferences" / "struct SessionFile" in it).
[[nodiscard]] std::expected<Preferences, std::string> read_preferences_text(std::string_view text);
[[nodiscard]] std::expected<SessionFile, std::string> read_session_file_text(std::string_view text);

// Re-indents compact JSON text as the files are written.
[[nodiscard]] std::string pretty_json(std::string_view compact);

}  // namespace oru::client_core
