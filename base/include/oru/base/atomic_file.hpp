#pragma once

// Whole-file writes that never leave a half-written file: the bytes go to a
// temporary file beside the target, are flushed to disk, and the temporary file
// is then renamed over the target. Within the process, writes to one path take
// turns. Reads take the whole file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace oru::base {

// Replaces `target` with `contents`. A new file is readable by its owner only.
// The folder must exist. On failure the target is unchanged and no temporary file
// is left; the error's message() is the system's text.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                                     std::string_view contents);

// The whole content of a file.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace oru::base
