#pragma once
// Whether the web view's compositing has a GPU to run on. Without one, accelerated
// compositing goes through a software GL rasterizer: it costs the web process over
// a hundred MiB and slows every frame, where the web engine's own CPU drawing does
// the same work for far less.

#include <filesystem>
#include <string_view>

namespace oru::desktop {

// True when `dev` holds a DRM render node ("dri/renderD*") or the NVIDIA device
// ("nvidia0"), and software GL was not asked for (`libgl_always_software` is the
// value of LIBGL_ALWAYS_SOFTWARE, empty when unset).
[[nodiscard]] bool gpu_available(const std::filesystem::path& dev, std::string_view libgl_always_software);

}  // namespace oru::desktop
