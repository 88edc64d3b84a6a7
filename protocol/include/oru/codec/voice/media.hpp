#pragma once

// Names of the screen-share, camera, gate and statistics enumerations.

#include "oru/json/enum.hpp"
#include "oru/json/error.hpp"
#include "oru/wire/media.hpp"

#include <string_view>

namespace oru::codec {

// The camera quality named by a camera command's argument; a name outside the three
// fails with the unknown-variant error that lists them.
[[nodiscard]] json::Result<model::CameraResolution> camera_resolution_from_name(std::string_view name);

}  // namespace oru::codec
