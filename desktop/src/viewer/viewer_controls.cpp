// The viewer window's menu, volume steps and title texts.

#include "oru/desktop/viewer/viewer_controls.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "oru/client_core/store.hpp"

namespace oru::desktop {

namespace {

// Rows of the shell's texts.
constexpr std::size_t title_row = 16, menu_volume_label = 17, title_volume = 18, unmute_row = 19, mute_row = 20,
                      full_screen_row = 21, leave_full_screen_row = 22, close_row = 23;

// Replaces the first {percent} only, whose length is the 9 below; a row without it comes back
// unchanged.
std::string fill_percent(std::string_view row, std::string_view percent) {
    std::string out(row);
    if (auto at = out.find("{percent}"); at != std::string::npos) out.replace(at, 9, percent);
    return out;
}

}  // namespace

// Negative volumes and NaN give 0. The cap comes before the cast because converting a double too
// large for the integer type is undefined, so an infinite volume gives 4294967295.
std::uint32_t volume_percent(float volume) {
    const double p = std::round(static_cast<double>(volume) * 100);
    return p <= 0 || std::isnan(p) ? 0 : static_cast<std::uint32_t>(std::min(p, 4294967295.0));
}

// 50 reads "%50" in Turkish and "50%" in English; elsewhere a no-break space keeps the number and
// its sign on one line.
std::string percent_text(Locale locale, std::uint32_t percent) {
    switch (locale) {
        case Locale::tr: return fmt::format("%{}", percent);
        case Locale::en: return fmt::format("{}%", percent);
        default: return fmt::format("{}\u00a0%", percent);
    }
}

// NaN is replaced first, since std::max and std::min would pass it through. The result lies in 0
// to 2 in steps of a hundredth: 0.004 settles at exactly 0, which viewer_menu_choice takes as
// muted.
float settle_viewer_volume(float volume) {
    float v = std::isnan(volume) ? 0.0F : std::max(volume, 0.0F);
    v = std::min(v, 2.0F);
    return std::round(v * 100.0F) / 100.0F;
}

// The sum is not bounded here; change_volume settles it, so one notch up from 1.98 gives 2.03 and
// ends at 2.
float wheel_volume(float current, float notches) { return notches * 0.05F + current; }

// The ids must match those viewer_menu_choice reads. An item with an empty id becomes a separator
// in open_menu.
std::vector<ViewerMenuItem> viewer_menu_items(Locale locale, float volume, bool full_screen) {
    const auto p = volume_percent(volume);
    std::vector<ViewerMenuItem> items;
    items.push_back(
        {"viewer-label", fill_percent(shell_text(locale, menu_volume_label), percent_text(locale, p)), false});
    items.push_back({});
    items.push_back({"viewer-mute", std::string(shell_text(locale, p == 0 ? unmute_row : mute_row))});
    items.push_back({});
    // A level is checked only when it equals the rounded percent, so a volume between two levels
    // leaves them all unchecked.
    for (const auto level : viewer_levels)
        items.push_back({fmt::format("viewer-level:{}", level), percent_text(locale, level), true, true, level == p});
    items.push_back({});
    items.push_back(
        {"viewer-fullscreen", std::string(shell_text(locale, full_screen ? leave_full_screen_row : full_screen_row))});
    items.push_back({"viewer-close", std::string(shell_text(locale, close_row))});
    return items;
}

ViewerChoice viewer_menu_choice(std::string_view id, float volume, float last_volume) {
    using K = ViewerChoice::Kind;
    if (id == "viewer-fullscreen") return {K::full_screen};
    if (id == "viewer-close") return {K::close};
    // change_volume stores only volumes above 0 as the last one, so muting at 0.8 and unmuting
    // returns to 0.8.
    if (id == "viewer-mute") return {K::volume, volume == 0.0F ? last_volume : 0.0F};
    constexpr std::string_view level = "viewer-level:";
    if (id.starts_with(level) && id.size() > level.size()) {
        auto rest = id.substr(level.size());
        // std::from_chars takes no leading plus.
        if (rest.starts_with('+')) rest.remove_prefix(1);
        std::uint32_t n = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
        // The whole rest must be a number that fits: "50x", a lone "+" or an overflow gives the
        // default choice.
        if (rest.empty() || ec != std::errc{} || end != rest.data() + rest.size()) return {};
        return {K::volume, static_cast<float>(n) / 100.0F};
    }
    return {};
}

// The first guild found to list the user decides, even if a later one has a nick; a user listed in
// none is shown by id.
std::string viewer_member_name(const client_core::Store& store, model::Snowflake user_id) {
    for (const auto& [guild_id, guild] : store.guilds) {
        const auto* entry = store.listed_member(guild_id, user_id);
        if (!entry) continue;
        if (entry->member.nick) return *entry->member.nick;
        if (entry->user.display_name) return *entry->user.display_name;
        return entry->user.username;
    }
    return fmt::format("{}", user_id.value);
}

std::string viewer_window_title(Locale locale, std::string_view name) {
    std::string out(shell_text(locale, title_row));
    if (auto at = out.find("{name}"); at != std::string::npos) out.replace(at, 6, name);
    return out;
}

std::string viewer_volume_title(Locale locale, std::string_view plain, float volume) {
    const auto label = fill_percent(shell_text(locale, title_volume), percent_text(locale, volume_percent(volume)));
    return fmt::format("{} \u00b7 {}", plain, label);
}

}  // namespace oru::desktop
