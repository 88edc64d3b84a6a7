#pragma once

// What a private X display shows, read pixel by pixel: the end-to-end tests look at
// the viewer windows a program opens there.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/x_display.hpp"

namespace oru::test::voice {

using namespace std::chrono_literals;

// The colour (0xRRGGBB) of one pixel of the display's screen.
inline std::optional<std::uint32_t> screen_pixel(const std::string& display, int x, int y) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return std::nullopt;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    std::optional<std::uint32_t> rgb;
    if (image != nullptr) {
        rgb = static_cast<std::uint32_t>(image->f.get_pixel(image, 0, 0)) & 0xffffff;
        image->f.destroy_image(image);
    }
    XCloseDisplay(d);
    return rgb;
}

// Whether the pixel turns (or stays) near the colour within the bound.
inline bool pixel_becomes(const std::string& display, int x, int y, std::uint32_t want, std::chrono::seconds bound) {
    auto near = [](std::uint32_t a, std::uint32_t b) {
        for (int shift : {0, 8, 16})
            if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 60)
                return false;
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        auto p = screen_pixel(display, x, y);
        if (p && near(*p, want)) return true;
        std::this_thread::sleep_for(100ms);  // polling the screen, bounded
    }
    return false;
}

// A coarse picture of the screen for a failure's message: rows of sampled colours.
inline std::string screen_samples(const std::string& display, int width, int height) {
    std::string out;
    for (int y = height / 10; y < height; y += height / 5) {
        out += '\n';
        for (int x = width / 16; x < width; x += width / 8) {
            auto p = screen_pixel(display, x, y);
            out += p ? fmt::format(" {:06x}", *p) : std::string(" ------");
        }
    }
    return out;
}

}  // namespace oru::test::voice
