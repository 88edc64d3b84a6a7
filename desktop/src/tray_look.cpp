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
        chars.resize(31);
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
    for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
        out.replace(at, key.size(), value);
    return out;
}

// Mentions, direct messages and requests, added without wrapping around.
std::uint32_t notifying_count(const TrayLook& look) {
    std::uint32_t n = look.mentions;
    for (std::uint32_t more : {look.dms, look.requests}) n = more > UINT32_MAX - n ? UINT32_MAX : n + more;
    return n;
}

}  // namespace

std::string tray_tooltip(const TrayLook& look) {
    const Locale l = look.language;
    std::optional<std::string> name;
    if (look.channel_name) name = short_channel_name(*look.channel_name);
    std::optional<std::string> voice;
    auto line = [&](std::size_t with, std::size_t without) {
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
        parts.push_back(voice.value_or(std::string(shell_text(l, 12))));
        parts.emplace_back(shell_text(l, look.deafened ? 10 : 11));
    } else if (voice) {
        parts.push_back(*voice);
    }
    const std::uint32_t n = notifying_count(look);
    if (n != 0) parts.push_back(plural_text(l, n));
    else if (look.unread != 0) parts.emplace_back(shell_text(l, 15));
    if (parts.empty()) return "Vell";
    return fmt::format("Vell \u2014 {}", fmt::join(parts, " \u00B7 "));
}

bool TrayLookState::voice_changed(const model::VoiceStatus& voice, const ChannelName& channel_name) {
    look_.status = voice.state;
    look_.muted = voice.self_mute;
    look_.deafened = voice.self_deaf;
    if (voice.channel_id && voice.channel_id != channel_) {
        channel_ = voice.channel_id;
        look_.channel_name = channel_name ? channel_name(*voice.channel_id) : std::nullopt;
    } else if (!voice.channel_id && channel_) {
        channel_.reset();
        look_.channel_name.reset();
    }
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
    if (!look.badge) return fmt::format("oru-tray-{}", look.size);
    // Named by what the badge shows: counts above 9 all read "9+".
    std::string text = badge_text(*look.badge);
    if (text.ends_with('+')) text.replace(text.size() - 1, 1, "plus");
    return fmt::format("oru-tray-{}-badge-{}", look.size, text);
}

std::uint32_t TrayLookState::notifying() const { return notifying_count(look_); }

bool TrayLookState::attention_changed(const model::Attention& counts) {
    const std::uint32_t before = notifying();
    look_.mentions = counts.mentions;
    look_.dms = counts.dms;
    look_.requests = counts.requests;
    look_.unread = counts.unread;
    const std::uint32_t now = notifying();
    const auto badge = static_cast<std::uint8_t>(std::min<std::uint32_t>(now, UINT8_MAX));
    if (now == 0) icons_.badge.reset();
    else if (now > before || icons_.badge) icons_.badge = badge;
    return true;
}

bool TrayLookState::main_window_focused() {
    if (!icons_.badge) return false;
    icons_.badge.reset();
    return true;
}

}  // namespace oru::desktop
