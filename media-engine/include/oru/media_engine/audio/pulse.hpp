#pragma once

#include <memory>
#include <optional>
#include <string>

#include "oru/media_engine/audio/devices.hpp"

namespace oru::media_engine::audio {

// The device layer over the PulseAudio client library's asynchronous API (it serves
// PipeWire's PulseAudio server too). Device ids are "pulse:" and the device name.
// `server` names a server explicitly; none uses the environment's default.
[[nodiscard]] std::expected<std::shared_ptr<DeviceHost>, VoiceError> make_pulse_host(
    std::optional<std::string> server = std::nullopt);

}  // namespace oru::media_engine::audio
