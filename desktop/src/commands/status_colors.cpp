// Status colours: the ready-made sets, and the warnings for a set that stands out too
// little from the background or whose colours are too close to each other.

#include "status_colors.hpp"

#include <array>
#include <cmath>

#include "oru/codec/account/preferences.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace {

namespace m = model;

// An index into colors means the same status as in status_names and in check_status_colors, so the
// order must change in step.
struct Preset {
    std::string_view name;
    std::array<std::string_view, 4> colors;  // online, idle, doNotDisturb, offline
};
// The first set is the default: check_status_colors takes its colours for statuses the user left
// unset. Moving another set to the front changes what those users see.
constexpr std::array<Preset, 5> presets = {{
    {"varsayilan", {"#5ee6b0", "#f5c451", "#ff6b6b", "#8c95b2"}},
    {"klasik", {"#23a55a", "#f0b232", "#f23f43", "#80848e"}},
    {"renkKorDostu", {"#009e73", "#f0e442", "#d55e00", "#999999"}},
    {"pastel", {"#7bd88f", "#ffd479", "#ff8a8a", "#a0a4ab"}},
    {"canli", {"#00e676", "#ffc400", "#ff1744", "#9e9e9e"}},
}};
constexpr std::array<std::string_view, 4> status_names = {"online", "idle", "doNotDisturb", "offline"};

struct Rgb {
    double r, g, b;  // 0 to 1
};

std::optional<Rgb> parse_color(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    int v[6];
    for (int i = 0; i < 6; ++i) {
        const char c = text[1 + i];
        if (c >= '0' && c <= '9')
            v[i] = c - '0';
        else if (c >= 'a' && c <= 'f')
            v[i] = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v[i] = c - 'A' + 10;
        else
            return std::nullopt;
    }
    // Two digits make one channel: in "#ff6b6b" the pair 6b is 6 * 16 + 11 = 107, and 107 / 255 is
    // about 0.42.
    return Rgb{(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0, (v[4] * 16 + v[5]) / 255.0};
}

// Undoes the sRGB gamma. The callers pass different cut-offs, yet for 8-bit channels both fall
// between 10 / 255 = 0.0392 and 11 / 255 = 0.0431, so the same branch is taken either way.
double linear(double c, double threshold) { return c <= threshold ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double luminance(const Rgb& c) {
    return 0.2126 * linear(c.r, 0.03928) + 0.7152 * linear(c.g, 0.03928) + 0.0722 * linear(c.b, 0.03928);
}

// Symmetric in its arguments. It runs from 1 for equal colours to 1.05 / 0.05 = 21 for black and
// white, and the 0.05 keeps the divisor above zero.
double contrast(const Rgb& a, const Rgb& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::array<double, 3> lab(const Rgb& c) {
    const double r = linear(c.r, 0.04045), g = linear(c.g, 0.04045), b = linear(c.b, 0.04045);
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    const double y = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 1.0;
    const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    // The straight part avoids the cube root's steep rise near zero. Both parts meet at the
    // cut-off: cbrt(216 / 24389) = 6 / 29, and (8 + 16) / 116 is the same.
    auto f = [](double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; };
    return {116.0 * f(y) - 16.0, 500.0 * (f(x) - f(y)), 200.0 * (f(y) - f(z))};
}

// Euclidean distance in CIE Lab; black and white are about 100 apart.
double difference(const Rgb& a, const Rgb& b) {
    const auto la = lab(a), lb = lab(b);
    return std::sqrt((la[0] - lb[0]) * (la[0] - lb[0]) + (la[1] - lb[1]) * (la[1] - lb[1]) +
                     (la[2] - lb[2]) * (la[2] - lb[2]));
}

boost::asio::awaitable<CommandResult> status_color_presets(const CommandContext&, const InvokeMessage&) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& p : presets) {
        w.begin_object();
        w.key("name");
        w.string(p.name);
        w.key("colors");
        m::StatusColors colors;
        // For the default set the record stays empty, which check_status_colors reads as the
        // default colours; the loop below still writes them out by status name.
        if (p.name != presets[0].name)
            colors = {std::string(p.colors[0]), std::string(p.colors[1]), std::string(p.colors[2]),
                      std::string(p.colors[3])};
        w.raw(json::to_text(colors));
        for (std::size_t i = 0; i < 4; ++i) {
            w.key(status_names[i]);
            w.string(p.colors[i]);
        }
        w.end_object();
    }
    w.end_array();
    co_return out;
}

boost::asio::awaitable<CommandResult> status_color_warnings(const CommandContext&, const InvokeMessage& call) {
    ORU_TRY_ARG(colors, command_arg_record<m::StatusColors>(arg(call, "colors")));
    ORU_TRY_ARG(background, command_arg_string(arg(call, "background")));
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& warning : check_status_colors(colors, background)) {
        w.begin_object();
        w.key("kind");
        // Presence of the second index decides the kind: {0, 2} becomes tooSimilar with first
        // online and second doNotDisturb, {3, nullopt} becomes lowContrast for offline.
        if (warning.second) {
            w.string("tooSimilar");
            w.key("first");
            w.string(status_names[warning.first]);
            w.key("second");
            w.string(status_names[*warning.second]);
        } else {
            w.string("lowContrast");
            w.key("status");
            w.string(status_names[warning.first]);
        }
        w.end_object();
    }
    w.end_array();
    co_return out;
}

constexpr Entry status_color_entries[] = {
    {"status_color_presets", status_color_presets},
    {"status_color_warnings", status_color_warnings},
};

}  // namespace

std::vector<StatusColorWarning> check_status_colors(const model::StatusColors& colors, std::string_view background) {
    const std::array<const std::optional<std::string>*, 4> given = {&colors.online, &colors.idle,
                                                                    &colors.do_not_disturb, &colors.offline};
    std::array<std::optional<Rgb>, 4> parsed;
    // Only an absent colour falls back on the default set; one that is given but does not parse
    // stays empty and is skipped below.
    for (std::size_t i = 0; i < 4; ++i)
        parsed[i] = parse_color(*given[i] ? std::string_view(**given[i]) : presets[0].colors[i]);
    std::vector<StatusColorWarning> out;
    // A contrast of exactly 3 still passes. On "#ffffff" the default online colour reaches about
    // 1.05 / 0.67 = 1.6 and is reported.
    if (auto bg = parse_color(background))
        for (std::size_t i = 0; i < 4; ++i)
            if (parsed[i] && contrast(*parsed[i], *bg) < 3.0) out.push_back({i, std::nullopt});
    // Starting j after i tests each of the six pairs once and no colour with itself, so first is
    // below second in a warning.
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = i + 1; j < 4; ++j)
            if (parsed[i] && parsed[j] && difference(*parsed[i], *parsed[j]) < 20.0) out.push_back({i, j});
    return out;
}

std::span<const Entry> status_color_commands() { return status_color_entries; }

}  // namespace oru::desktop::commands
