#pragma once

// The user's audio configuration (devices, voice processing, the microphone gate, the
// three gains, how remote audio is buffered) and what the audio side reports back:
// the devices it found and the levels it measures.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "oru/model/common/enums.hpp"

namespace oru::model {

// The gate follows the measured noise floor.
struct GateAuto {
    friend bool operator==(GateAuto, GateAuto) = default;
};
// The gate opens above a fixed level, in decibels.
struct GateManual {
    float threshold_db = 0.0f;
    friend bool operator==(GateManual, GateManual) = default;
};
// The gate follows the push-to-talk key and closes this long after its release.
struct GatePushToTalk {
    std::uint32_t release_ms = 0;
    friend bool operator==(GatePushToTalk, GatePushToTalk) = default;
};
// Tagged by "mode": "auto", "manual" or "pushToTalk", in this order.
using GateSetting = std::variant<GateAuto, GateManual, GatePushToTalk>;

struct AudioSettings {
    std::optional<std::string> input_device;   // none: the default device
    std::optional<std::string> output_device;  // none: the default device
    bool echo_cancellation = true;
    NoiseSuppressionLevel noise_suppression = NoiseSuppressionLevel::standard;
    bool auto_gain = true;
    bool high_pass = true;
    GateSetting gate = GateAuto{};
    float input_gain = 1.0f;  // no range when read; brought into range when applied
    float output_volume = 1.0f;
    float effects_volume = 0.6f;
    JitterModeSetting jitter_mode = JitterModeSetting::balanced;

    friend bool operator==(const AudioSettings&, const AudioSettings&) = default;
};

// One capture or playback device as the device list reports it.
struct AudioDevice {
    std::string id;
    std::string name;
    bool is_default = false;

    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// The capture level before and after voice processing, and whether the gate is open.
struct AudioLevels {
    float input_db = -100.0f;
    float voice_db = -100.0f;
    bool speaking = false;

    friend bool operator==(const AudioLevels&, const AudioLevels&) = default;
};

}  // namespace oru::model
