/*
 * Prepares a folder that only the current user can enter, and works out where the user's cache
 * folder lies without creating it.
 */
#include "oru/desktop/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace oru::desktop {

[[nodiscard]] std::expected<std::filesystem::path, std::string> private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    struct stat st {};
    // lstat does not follow a link, so a symbolic link to a folder is refused here, before the
    // owner and mode are looked at.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("not a folder: " + folder.string());
    if (st.st_uid != ::getuid()) return std::unexpected("another user owns " + folder.string());
    // Any group or other bit triggers the change: 0755 leaves 0055 and becomes 0700.
    if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected("cannot make " + folder.string() + " private");
    return folder;
}

std::optional<std::filesystem::path> user_cache_folder(std::string_view name) {
    std::filesystem::path base;
    // A relative or empty value is ignored and HOME is tried next.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        base = cache;
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        base = std::filesystem::path(home) / ".cache";
    else
        return std::nullopt;
    return base / "Oru" / std::string(name);
}

}  // namespace oru::desktop
