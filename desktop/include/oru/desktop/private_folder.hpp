#pragma once
// Folders that hold the user's own files (downloads, pictures, the tray's icons):
// made for the user alone and refused when something else stands in their place.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace oru::desktop {

// Makes `folder` (and its parents) and checks that it is a real folder owned by this
// user with no access for others (tightening it when needed). The folder, or why not.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_folder(const std::filesystem::path& folder);

// `name` under the user's cache: $XDG_CACHE_HOME/Oru, else ~/.cache/Oru; none without either.
[[nodiscard]] std::optional<std::filesystem::path> user_cache_folder(std::string_view name);

}  // namespace oru::desktop
