/*
 * Turns voice state and attention counts into an icon key, a tooltip and an icon name.
 * TrayLookState gathers the changes in one TrayLook and calls refresh_key after those that can
 * affect the icon; a new channel name or language does not. The end of speaking is delayed:
 * speaking_changed hands out a hold number, and the look stays speaking until speaking_hold_over
 * is called with that number or the voice connection leaves the connected state.
 */
#include "oru/desktop/tray_look.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "oru/base/utf8.hpp"
#include "oru/desktop/badge.hpp"

namespace oru::desktop {

namespace {

using model::VoiceConnectionState;

// White space as Unicode counts it.
bool is_space(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trimmed; more than 32 characters keep the first 31, trimmed at their end, and "…".
std::string short_channel_name(std::string_view name) {
    // Worked on as code points, so the limit counts characters and a cut cannot split a UTF-8
    // sequence.
    std::u32string chars;
    for (std::size_t at = 0; at < name.size();) {
        const auto unit = base::decode_utf8_at(name, at);
        chars.push_back(unit.scalar);
        at += unit.length;
    }
    auto trim_end = [&] {
        while (!chars.empty() && is_space(chars.back())) chars.pop_back();
    };
    trim_end();
    std::size_t start = 0;
    while (start < chars.size() && is_space(chars[start])) ++start;
    chars.erase(0, start);
    bool cut = false;
    if (chars.size() > 32) {
        // With the ellipsis the result has at most 32 characters: a name of 32 stays whole, one of
        // 33 keeps 31.
        chars.resize(31);
        // The cut may fall just after a space, which would otherwise stand before the ellipsis.
        trim_end();
        cut = true;
    }
    std::string out;
    for (char32_t c : chars) base::append_utf8(out, c);
    if (cut) out += "\u2026";
    return out;
}

std::string fill(std::string_view text, std::string_view key, std::string_view value) {
    std::string out(text);
    // The search resumes after the inserted value, so a channel that is itself named "{channel}"
    // is not replaced again without end.
    for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
        out.replace(at, key.size(), value);
    return out;
}

}  // namespace

std::uint32_t notification_count(const TrayLook& look) {
    std::uint32_t n = look.mentions;
    // Stops at the maximum instead of wrapping round to a small count, which could hide the badge.
    for (std::uint32_t more : {look.dms, look.requests}) n = more > UINT32_MAX - n ? UINT32_MAX : n + more;
    return n;
}

IconKey tray_icon_key(const TrayLook& look) {
    IconState state = IconState::idle;
    switch (look.status) {
        case VoiceConnectionState::idle: state = IconState::idle; break;
        case VoiceConnectionState::connecting:
        case VoiceConnectionState::reconnecting: state = IconState::connecting; break;
        case VoiceConnectionState::connected:
            // Deafened wins over muted, and muted over speaking. These flags affect the icon only
            // while connected.
            state = look.deafened   ? IconState::deafened
                    : look.muted    ? IconState::muted
                    : look.speaking ? IconState::speaking
                                    : IconState::in_voice;
            break;
    }
    const std::uint32_t n = notification_count(look);
    // Held to 10 so that it fits the byte and larger counts share one key: 10 and 500 give the
    // same icon.
    if (n > 0) return IconKey::of(BadgeKind::count, static_cast<std::uint8_t>(std::min<std::uint32_t>(n, 10)), state);
    // Unread messages show a dot only when there is nothing to count.
    if (look.unread != 0) return IconKey::of(BadgeKind::dot, 0, state);
    return IconKey::of(BadgeKind::none, 0, state);
}

std::string tray_tooltip(const TrayLook& look) {
    const Locale l = look.language;
    std::optional<std::string> name;
    if (look.channel_name) name = short_channel_name(*look.channel_name);
    std::optional<std::string> voice;
    auto line = [&](std::size_t with, std::size_t without) {
        // Uses the text with the channel's name when one is known, otherwise the one without.
        voice = name ? fill(shell_text(l, with), "{channel}", *name) : std::string(shell_text(l, without));
    };
    switch (look.status) {
        case VoiceConnectionState::connecting: line(4, 5); break;
        case VoiceConnectionState::connected: line(6, 7); break;
        case VoiceConnectionState::reconnecting: line(8, 9); break;
        case VoiceConnectionState::idle: break;
    }
    std::vector<std::string> parts;
    if (look.deafened || look.muted) {
        // Mute and deafen are shown even with no voice line, as when idle; text 12 then takes its
        // place.
        parts.push_back(voice.value_or(std::string(shell_text(l, 12))));
        parts.emplace_back(shell_text(l, look.deafened ? 10 : 11));
    } else if (voice) {
        parts.push_back(*voice);
    }
    const std::uint32_t n = notification_count(look);
    if (n != 0)
        parts.push_back(plural_text(l, n));
    else if (look.unread != 0)
        parts.emplace_back(shell_text(l, 15));
    if (parts.empty()) return "Vell";
    return fmt::format("Vell \u2014 {}", fmt::join(parts, " \u00B7 "));
}

bool TrayLookState::voice_changed(const model::VoiceStatus& voice, const ChannelName& channel_name) {
    look_.status = voice.state;
    look_.muted = voice.self_mute;
    look_.deafened = voice.self_deaf;
    if (voice.state != VoiceConnectionState::connected) {
        look_.speaking = false;
        // Forgets a pending hold, so its number has no effect if it arrives later.
        hold_.reset();
    }
    // The name is looked up only when the channel changes; while it stays the same, new names come
    // through channel_renamed.
    if (voice.channel_id && voice.channel_id != channel_) {
        channel_ = voice.channel_id;
        look_.channel_name = channel_name ? channel_name(*voice.channel_id) : std::nullopt;
    } else if (!voice.channel_id && channel_) {
        channel_.reset();
        look_.channel_name.reset();
    }
    refresh_key();
    return true;
}

bool TrayLookState::channel_renamed(model::Snowflake id, std::string name) {
    if (!channel_ || *channel_ != id) return false;
    look_.channel_name = std::move(name);
    return true;
}

bool TrayLookState::language_changed(Locale language) {
    look_.language = language;
    return true;
}

std::string tray_icon_name(const TrayIconLook& look) {
    std::string name = fmt::format("oru-tray-{}", look.size);
    // Indexed by the numeric value of IconState, so the order here must follow that enum.
    constexpr const char* states[] = {"", "-connecting", "-voice", "-speaking", "-muted", "-deafened"};
    const auto state = static_cast<std::size_t>(look.key.state());
    if (state < std::size(states)) name += states[state];
    if (look.key.kind() == BadgeKind::dot) name += "-dot";
    if (look.key.kind() == BadgeKind::count) {
        // Named by what the badge shows: counts above 9 all read "9+".
        std::string text = badge_text(look.key.count());
        // Spells out the plus sign, so "9+" ends the name as "-badge-9plus".
        if (text.ends_with('+')) text.replace(text.size() - 1, 1, "plus");
        name += "-badge-" + text;
    }
    return name;
}

bool TrayLookState::attention_changed(const model::Attention& counts) {
    look_.mentions = counts.mentions;
    look_.dms = counts.dms;
    look_.requests = counts.requests;
    look_.unread = counts.unread;
    refresh_key();
    return true;
}

// Tells whether there is anything to count; unread messages alone give false.
bool TrayLookState::main_window_focused() const { return notification_count(look_) != 0; }

std::optional<std::uint64_t> TrayLookState::speaking_changed(bool speaking) {
    if (look_.status != VoiceConnectionState::connected) return std::nullopt;
    if (speaking) {
        // Speaking again cancels the pending hold, so a short pause does not change the icon.
        hold_.reset();
        look_.speaking = true;
        refresh_key();
        return std::nullopt;
    }
    // Nothing to end, or a hold is already running: no second number is handed out.
    if (!look_.speaking || hold_) return std::nullopt;
    // Each hold gets a new number. If hold 1 was cancelled and hold 2 is pending, a late call with
    // 1 does not match and leaves the look speaking.
    hold_ = ++holds_;
    return hold_;
}

bool TrayLookState::speaking_hold_over(std::uint64_t hold) {
    if (hold_ != hold) return false;
    hold_.reset();
    look_.speaking = false;
    refresh_key();
    return true;
}

}  // namespace oru::desktop
