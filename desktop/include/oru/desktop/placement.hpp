#pragma once
// The main window's last normal placement ("window.json" in the data folder) and
// the rules that put it back on a monitor that still exists.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oru::desktop {

struct Place {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool maximized = false;
    friend bool operator==(const Place&, const Place&) = default;
};

struct MonitorRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// {"x":..,"y":..,"width":..,"height":..,"maximized":..}, compact.
[[nodiscard]] std::string write_place(const Place& place);
// An object, or an array holding the fields by position; "maximized" optional.
[[nodiscard]] std::optional<Place> read_place(std::string_view text);

// The place to apply, clamped to the monitor that holds the point half way along
// its top edge, 20 pixels down; nullopt when the place is implausible or off every
// monitor.
[[nodiscard]] std::optional<Place> fit_place(const Place& stored, std::span<const MonitorRect> monitors);

// Whether a tracked size is one to keep (both sides at least 200).
[[nodiscard]] bool plausible_size(std::uint32_t width, std::uint32_t height);

// "window.json" in the data folder.
[[nodiscard]] std::filesystem::path window_place_path(const std::filesystem::path& data_folder);
[[nodiscard]] std::optional<Place> load_place(const std::filesystem::path& path);
// Replaces the file whole (a crash never leaves half of it).
[[nodiscard]] std::expected<void, std::string> save_place(const std::filesystem::path& path, const Place& place);

}  // namespace oru::desktop
