/*
 * Stores the main window's place as a small JSON file and decides whether a stored place still
 * fits the monitors present. load_place reads and parses the file, fit_place checks the result
 * against the monitors, and save_place writes it back. Reading treats every failure as having no
 * stored place, while saving reports its error.
 */
#include "oru/desktop/placement.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "oru/base/atomic_file.hpp"
#include "oru/json/document.hpp"
#include "oru/json/record_impl.hpp"

// "window.json": read by the record rules, so a key given twice or text after the
// object makes the file count as absent.
ORU_JSON_DECLARE_RECORD(oru::desktop::Place)

template <>
struct oru::json::RecordTable<oru::desktop::Place> {
    using R = oru::desktop::Place;
    static constexpr std::string_view name = "Place";
    // Only `maximized` has a default for a missing key. The names must match those write_place
    // puts out.
    static constexpr auto fields =
        json::fields(json::field("x", &R::x), json::field("y", &R::y), json::field("width", &R::width),
                     json::field("height", &R::height), json::field("maximized", &R::maximized).or_default());
};
ORU_JSON_DEFINE_RECORD(oru::desktop::Place)

namespace oru::desktop {

namespace {

constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();

// Caps the upper end only; sums are made in 64 bits first, so they cannot wrap before the cap.
std::int64_t saturate(std::int64_t v) { return std::min(v, i32_max); }

}  // namespace

std::string write_place(const Place& p) {
    return fmt::format(R"({{"x":{},"y":{},"width":{},"height":{},"maximized":{}}})", p.x, p.y, p.width, p.height,
                       p.maximized);
}

std::optional<Place> read_place(std::string_view text) {
    auto read = json::from_text<Place>(text);
    if (!read) return std::nullopt;
    return *read;
}

bool plausible_size(std::uint32_t width, std::uint32_t height) { return width >= 200 && height >= 200; }

// Tests one point, halfway across and 20 pixels below the top, so a window partly off the screen
// is kept. At x 1500 and width 800 the point is 1900, inside a 1920 wide monitor at 0; at x 1800
// it is 2200, and without a monitor there the result is empty.
std::optional<Place> fit_place(const Place& stored, std::span<const MonitorRect> monitors) {
    if (!plausible_size(stored.width, stored.height) || stored.width > static_cast<std::uint32_t>(i32_max))
        return std::nullopt;
    const std::int64_t px = saturate(std::int64_t{stored.x} + stored.width / 2);
    const std::int64_t py = saturate(std::int64_t{stored.y} + 20);
    for (const auto& m : monitors) {
        const std::int64_t mw = std::min<std::int64_t>(m.width, i32_max);
        const std::int64_t mh = std::min<std::int64_t>(m.height, i32_max);
        // Right and bottom edges are exclusive, so a point on the border of two adjoining monitors
        // belongs to one. The first match caps the size but leaves the position alone.
        if (m.x <= px && px < saturate(m.x + mw) && m.y <= py && py < saturate(m.y + mh)) {
            Place out = stored;
            out.width = static_cast<std::uint32_t>(std::min<std::int64_t>(stored.width, mw));
            out.height = static_cast<std::uint32_t>(std::min<std::int64_t>(stored.height, mh));
            return out;
        }
    }
    return std::nullopt;
}

std::filesystem::path window_place_path(const std::filesystem::path& data_folder) {
    return data_folder / "window.json";
}

std::optional<Place> load_place(const std::filesystem::path& path) {
    auto text = base::read_file(path);
    if (!text) return std::nullopt;
    return read_place(*text);
}

[[nodiscard]] std::expected<void, std::string> save_place(const std::filesystem::path& path, const Place& place) {
    // The data folder may not exist yet on a first run that never signed in.
    std::error_code ec;
    // The error is not checked here: if the folder is still missing, the write below fails and
    // reports it.
    std::filesystem::create_directories(path.parent_path(), ec);
    auto written = base::write_file_atomic(path, write_place(place));
    if (!written) return std::unexpected(written.error().message());
    return {};
}

}  // namespace oru::desktop
