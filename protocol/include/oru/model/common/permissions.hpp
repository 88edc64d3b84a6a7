#pragma once

// Permission bit sets of roles, channel overwrites and computed member rights.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace oru::model {

// The named permission bits, in bit order (bit 0 first).
enum class Permission : std::uint8_t {
    VIEW_CHANNEL,
    SEND_MESSAGES,
    READ_MESSAGE_HISTORY,
    ATTACH_FILES,
    EMBED_LINKS,
    ADD_REACTIONS,
    MENTION_EVERYONE,
    MANAGE_MESSAGES,
    CONNECT,
    SPEAK,
    STREAM,
    USE_VOICE_ACTIVITY,
    PRIORITY_SPEAKER,
    MUTE_MEMBERS,
    DEAFEN_MEMBERS,
    MOVE_MEMBERS,
    MANAGE_CHANNELS,
    MANAGE_ROLES,
    MANAGE_GUILD,
    KICK_MEMBERS,
    BAN_MEMBERS,
    CREATE_INVITE,
    MANAGE_WEBHOOKS_AND_BOTS,
    VIEW_AUDIT_LOG,
    ADMINISTRATOR,
    MANAGE_NICKNAMES,
    MANAGE_WEBHOOKS,
    CHANGE_TAG,
    MANAGE_EXPRESSIONS,
};

inline constexpr std::size_t permission_count = 29;

inline constexpr std::array<std::string_view, permission_count> permission_names = {
    "VIEW_CHANNEL",
    "SEND_MESSAGES",
    "READ_MESSAGE_HISTORY",
    "ATTACH_FILES",
    "EMBED_LINKS",
    "ADD_REACTIONS",
    "MENTION_EVERYONE",
    "MANAGE_MESSAGES",
    "CONNECT",
    "SPEAK",
    "STREAM",
    "USE_VOICE_ACTIVITY",
    "PRIORITY_SPEAKER",
    "MUTE_MEMBERS",
    "DEAFEN_MEMBERS",
    "MOVE_MEMBERS",
    "MANAGE_CHANNELS",
    "MANAGE_ROLES",
    "MANAGE_GUILD",
    "KICK_MEMBERS",
    "BAN_MEMBERS",
    "CREATE_INVITE",
    "MANAGE_WEBHOOKS_AND_BOTS",
    "VIEW_AUDIT_LOG",
    "ADMINISTRATOR",
    "MANAGE_NICKNAMES",
    "MANAGE_WEBHOOKS",
    "CHANGE_TAG",
    "MANAGE_EXPRESSIONS",
};

// An unsigned 64-bit set of permission bits, carried in JSON as a decimal string.
// Bits beyond the 29 named ones are kept as they came.
struct Permissions {
    std::uint64_t bits = 0;

    constexpr Permissions() = default;
    constexpr explicit Permissions(std::uint64_t b) : bits(b) {}

    [[nodiscard]] static constexpr std::uint64_t bit(Permission p) {
        return std::uint64_t{1} << static_cast<unsigned>(p);
    }
    [[nodiscard]] static constexpr Permissions of(Permission p) { return Permissions{bit(p)}; }
    // Every named flag: what the guild owner and an administrator hold.
    [[nodiscard]] static constexpr Permissions all() { return Permissions{(std::uint64_t{1} << permission_count) - 1}; }

    [[nodiscard]] constexpr bool has(Permission p) const { return (bits & bit(p)) != 0; }
    [[nodiscard]] constexpr bool empty() const { return bits == 0; }

    constexpr Permissions& operator|=(Permissions o) {
        bits |= o.bits;
        return *this;
    }
    constexpr Permissions& operator&=(Permissions o) {
        bits &= o.bits;
        return *this;
    }
    friend constexpr Permissions operator|(Permissions a, Permissions b) { return Permissions{a.bits | b.bits}; }
    friend constexpr Permissions operator&(Permissions a, Permissions b) { return Permissions{a.bits & b.bits}; }
    friend constexpr Permissions operator~(Permissions a) { return Permissions{~a.bits}; }
    friend constexpr bool operator==(Permissions, Permissions) = default;
};

// "Permissions(1025)".
[[nodiscard]] std::string debug_string(Permissions p);

}  // namespace oru::model
