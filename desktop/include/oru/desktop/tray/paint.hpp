#pragma once
// The tray's pictures, painted in software at the exact size asked for: the
// program's logo recoloured for the voice state, with a status ring, a microphone
// or headphone badge, and an attention dot or count badge. Pictures are cached by
// their key and size, so each look is painted once.

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "oru/desktop/badge.hpp"

namespace oru::desktop {

enum class BadgeKind : std::uint8_t { none = 0, dot = 1, count = 2 };
enum class IconState : std::uint8_t { idle = 0, connecting = 1, in_voice = 2, speaking = 3, muted = 4, deafened = 5 };

// Everything a tray picture shows apart from its size: bits 0-7 the badge kind,
// 8-15 the count shown (1 to 10; 10 is any count above nine), 16-23 the state.
struct IconKey {
    std::uint32_t bits = 0;
    static IconKey of(BadgeKind kind, std::uint8_t count, IconState state) {
        return {static_cast<std::uint32_t>(kind) | static_cast<std::uint32_t>(count) << 8 |
                static_cast<std::uint32_t>(state) << 16};
    }
    [[nodiscard]] BadgeKind kind() const { return static_cast<BadgeKind>(bits & 0xff); }
    [[nodiscard]] std::uint8_t count() const { return static_cast<std::uint8_t>((bits >> 8) & 0xff); }
    [[nodiscard]] IconState state() const { return static_cast<IconState>((bits >> 16) & 0xff); }
    friend auto operator<=>(const IconKey&, const IconKey&) = default;
};

// The program's logo: 128 by 128 straight-alpha RGBA, row by row.
[[nodiscard]] std::span<const std::uint8_t> tray_logo();

// One tray picture of n by n pixels, as straight-alpha RGBA bytes.
[[nodiscard]] std::vector<std::uint8_t> paint_tray_icon(IconKey key, std::uint32_t n);

// The taskbar's count badge: a red disc with the count, g by g.
[[nodiscard]] std::vector<std::uint8_t> paint_overlay_badge(std::uint8_t count, std::uint32_t g);

// What the taskbar shows for the main window while notifications wait: the program's
// plain logo, 2g by 2g, with the count badge (g by g) laid over its lower right
// quarter. (An X11 taskbar has no overlay of its own; it shows the window's icon.)
[[nodiscard]] std::vector<std::uint8_t> paint_taskbar_icon(std::uint8_t count, std::uint32_t g);

// The painted pictures by key and size; emptied whole when a new picture would
// make it hold more than 48.
class TrayPictureCache {
public:
    [[nodiscard]] std::vector<std::uint8_t> tray_icon_for(IconKey key, std::uint32_t size);
    [[nodiscard]] std::size_t size() const { return pictures_.size(); }

private:
    std::map<std::pair<IconKey, std::uint32_t>, std::vector<std::uint8_t>> pictures_;
};

}  // namespace oru::desktop
