#include "oru/desktop/placement.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "oru/base/atomic_file.hpp"
#include "oru/json/value.hpp"

namespace oru::desktop {

namespace {

constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();

std::optional<std::int64_t> integer(const json::Value& v) {
    if (v.kind() == json::Value::Kind::u64) {
        if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v.as_u64());
    }
    if (v.kind() == json::Value::Kind::i64) return v.as_i64();
    return std::nullopt;
}

std::optional<std::int32_t> as_i32(const json::Value* v) {
    if (!v) return std::nullopt;
    auto n = integer(*v);
    if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > i32_max) return std::nullopt;
    return static_cast<std::int32_t>(*n);
}

std::optional<std::uint32_t> as_u32(const json::Value* v) {
    if (!v) return std::nullopt;
    auto n = integer(*v);
    if (!n || *n < 0 || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::int64_t saturate(std::int64_t v) { return std::min(v, i32_max); }

}  // namespace

std::string write_place(const Place& p) {
    return fmt::format(R"({{"x":{},"y":{},"width":{},"height":{},"maximized":{}}})", p.x, p.y, p.width, p.height,
                       p.maximized);
}

std::optional<Place> read_place(std::string_view text) {
    auto parsed = json::Value::parse(text);
    if (!parsed) return std::nullopt;
    const json::Value *x, *y, *w, *h, *m;
    if (parsed->is_object()) {
        x = parsed->find("x");
        y = parsed->find("y");
        w = parsed->find("width");
        h = parsed->find("height");
        m = parsed->find("maximized");
    } else if (parsed->is_array()) {
        const auto& a = parsed->as_array();
        if (a.size() < 4 || a.size() > 5) return std::nullopt;
        x = &a[0], y = &a[1], w = &a[2], h = &a[3];
        m = a.size() == 5 ? &a[4] : nullptr;
    } else {
        return std::nullopt;
    }
    Place p;
    auto px = as_i32(x), py = as_i32(y);
    auto pw = as_u32(w), ph = as_u32(h);
    if (!px || !py || !pw || !ph) return std::nullopt;
    p.x = *px, p.y = *py, p.width = *pw, p.height = *ph;
    if (m) {
        if (m->kind() != json::Value::Kind::boolean) return std::nullopt;
        p.maximized = m->as_bool();
    }
    return p;
}

bool plausible_size(std::uint32_t width, std::uint32_t height) { return width >= 200 && height >= 200; }

std::optional<Place> fit_place(const Place& stored, std::span<const MonitorRect> monitors) {
    if (!plausible_size(stored.width, stored.height) || stored.width > static_cast<std::uint32_t>(i32_max))
        return std::nullopt;
    const std::int64_t px = saturate(std::int64_t{stored.x} + stored.width / 2);
    const std::int64_t py = saturate(std::int64_t{stored.y} + 20);
    for (const auto& m : monitors) {
        const std::int64_t mw = std::min<std::int64_t>(m.width, i32_max);
        const std::int64_t mh = std::min<std::int64_t>(m.height, i32_max);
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

std::expected<void, std::string> save_place(const std::filesystem::path& path, const Place& place) {
    // The data folder may not exist yet on a first run that never signed in.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    auto written = base::write_file_atomic(path, write_place(place));
    if (!written) return std::unexpected(written.error().message());
    return {};
}

}  // namespace oru::desktop
