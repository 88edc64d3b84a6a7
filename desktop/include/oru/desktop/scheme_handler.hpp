#pragma once
// Links of the scheme "vell" opened anywhere on the desktop start this program (or
// reach the running one): a desktop entry that handles x-scheme-handler/vell, made
// the default handler unless the user chose another.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace oru::desktop {

inline constexpr std::string_view scheme_handler_file = "oru-vell-handler.desktop";

// The entry that starts `program` with the link as its argument.
[[nodiscard]] std::string scheme_handler_entry(const std::filesystem::path& program);

// "mimeapps.list" with this program as the handler of x-scheme-handler/vell, unless
// it already names a handler for it (then nullopt: the user's choice stays).
[[nodiscard]] std::optional<std::string> with_default_handler(std::string_view mimeapps);

// Writes the entry into `applications` (replacing it whole) and, where no handler is
// chosen yet, the default into `mimeapps_path`.
[[nodiscard]] std::expected<void, std::string> register_scheme_handler(const std::filesystem::path& applications,
                                                                       const std::filesystem::path& mimeapps_path,
                                                                       const std::filesystem::path& program);

}  // namespace oru::desktop
