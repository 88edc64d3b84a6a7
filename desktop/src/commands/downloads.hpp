#pragma once
// The files this program saved in this run: only these are shown or opened.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "modules.hpp"

namespace oru::desktop::commands {

// Remembers a file just saved into the downloads folder.
void mark_downloaded_file(const std::filesystem::path& path);
// The path when this run saved it and it is still a file; otherwise the reason
// ("not a file Oru downloaded", "the file is gone").
[[nodiscard]] std::expected<std::filesystem::path, std::string> check_downloaded_path(std::string_view text);
// A name that would run as a program or script: a ":" anywhere, or a risky last
// extension (trailing dots and spaces ignored, any case).
[[nodiscard]] bool is_risky_file_name(std::string_view name);

std::span<const Entry> download_commands();

}  // namespace oru::desktop::commands
