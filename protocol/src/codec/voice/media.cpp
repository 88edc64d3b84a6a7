/*
 * Turns a resolution's name into the enumerator at the same index of the name table, and fails
 * with the table's own message for unknown names.
 */
#include "oru/codec/voice/media.hpp"

namespace oru::codec {

[[nodiscard]] json::Result<model::CameraResolution> camera_resolution_from_name(std::string_view name) {
    constexpr json::NameTable table = json::name_table<model::CameraResolution>();
    if (const auto index = table.match(name)) return static_cast<model::CameraResolution>(*index);
    return json::fail(table.unknown(name));
}

}  // namespace oru::codec
