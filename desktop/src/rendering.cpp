/*
 * Tells from device files whether a GPU can be used, unless the environment value asks for
 * software rendering.
 */
#include "oru/desktop/rendering.hpp"

namespace oru::desktop {

namespace fs = std::filesystem;

bool gpu_available(const fs::path& dev, std::string_view libgl_always_software) {
    if (!libgl_always_software.empty() && libgl_always_software != "0" && libgl_always_software != "false")
        return false;
    std::error_code ec;
    if (fs::exists(dev / "nvidia0", ec)) return true;
    // A missing or unreadable folder sets `ec`, which ends the loop and gives false instead of
    // throwing.
    for (fs::directory_iterator it(dev / "dri", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

}  // namespace oru::desktop
