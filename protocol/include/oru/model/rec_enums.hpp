/*
 * Ties enumerators to their wire texts through EnumInfo specialisations. Each enum is declared
 * first, then the macro gives it a name, a text array and an optional catch-all index. Enumerators
 * have no explicit values, so they count from zero and match positions in the array; both lists
 * must keep the same order.
 */
#pragma once

// Enumerations of the front end's command arguments and settings records.

#include <cstdint>
#include <optional>
#include <string_view>

#include "oru/model/enum_info.hpp"

namespace oru::model {

enum class NoiseSuppressionLevel : std::uint8_t { off, light, standard, strong };
enum class JitterModeSetting : std::uint8_t { lowLatency, balanced, stable };
// What the client plays; not the order of SoundEvent.
enum class SoundEffect : std::uint8_t {
    join, leave, userJoin, userLeave, mute, unmute, message, nudge, shareStart, shareStop,
    shareViewerJoin, notification, mention, deafen, undeafen
};
// The underscore and the r prefix only make valid identifiers: auto is a keyword and a name cannot
// start with a digit. r720p is value 1, and wire[1] is "720p".
enum class ShareResolutionCap : std::uint8_t { auto_, r720p, r1080p, r1440p, r2160p, source };
enum class ShareAudioChoice : std::uint8_t { none, app, system };
enum class CameraLayer : std::uint8_t { low, medium, high };
// unknown has value 3, the catch-all index given below; a value inserted before it changes that
// number too.
enum class DiscoverySort : std::uint8_t { online, members, new_, unknown };

}  // namespace oru::model

// The array takes its length from the arguments, not from the enum, so a new enumerator needs its
// text at the same position.
#define ORU_REC_WIRE_ENUM(E, CATCH_ALL, ...)                                                \
    template <>                                                                             \
    struct oru::model::EnumInfo<oru::model::E> {                                            \
        static constexpr std::string_view name = #E;                                        \
        static constexpr auto wire = std::to_array<std::string_view>({__VA_ARGS__});         \
        static constexpr std::optional<std::size_t> catch_all = CATCH_ALL;                  \
    };

ORU_REC_WIRE_ENUM(NoiseSuppressionLevel, std::nullopt, "off", "light", "standard", "strong")
ORU_REC_WIRE_ENUM(JitterModeSetting, std::nullopt, "lowLatency", "balanced", "stable")
ORU_REC_WIRE_ENUM(SoundEffect, std::nullopt, "join", "leave", "userJoin", "userLeave", "mute",
                  "unmute", "message", "nudge", "shareStart", "shareStop", "shareViewerJoin",
                  "notification", "mention", "deafen", "undeafen")
ORU_REC_WIRE_ENUM(ShareResolutionCap, std::nullopt, "auto", "720p", "1080p", "1440p", "2160p",
                  "source")
ORU_REC_WIRE_ENUM(ShareAudioChoice, std::nullopt, "none", "app", "system")
ORU_REC_WIRE_ENUM(CameraLayer, std::nullopt, "low", "medium", "high")
ORU_REC_WIRE_ENUM(DiscoverySort, 3, "online", "members", "new", "unknown")

#undef ORU_REC_WIRE_ENUM
