#pragma once

// Plan limits: what a plan tier or a guild plan allows, the document the service sends
// them in, and the built-in limits of each tier.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oru/wire/common.hpp"
#include "oru/model/common/enums.hpp"

namespace oru::model {

inline constexpr std::size_t limit_key_count = 24;

// The text of an unbounded limit.
inline constexpr std::string_view unlimited_text = "unlimited";

enum class LimitKind : std::uint8_t { count, bytes, kbps, quality_list, quality, flag };
enum class LimitScope : std::uint8_t { account, guild };

[[nodiscard]] LimitKind limit_kind(LimitKey key);
[[nodiscard]] LimitScope limit_scope(LimitKey key);

// Which of the 24 keys a key text names (exact, case-sensitive), or none.
[[nodiscard]] std::optional<LimitKey> document_limit_key_from_name(std::string_view name);

// A count or a size in bytes: a whole number, or no bound at all.
struct LimitCount {
    std::optional<std::uint64_t> max;  // none: unlimited

    [[nodiscard]] static LimitCount unlimited() { return {}; }
    [[nodiscard]] static LimitCount of(std::uint64_t n) { return LimitCount{n}; }
    [[nodiscard]] bool is_unlimited() const { return !max.has_value(); }
    // Whether the limit lets `count` things exist.
    [[nodiscard]] bool allows(std::uint64_t count) const { return !max || count <= *max; }

    friend bool operator==(const LimitCount&, const LimitCount&) = default;
};

// A stream or camera quality: a resolution and a frame rate, shown as "720p30".
struct StreamQuality {
    StreamResolution resolution = StreamResolution::r720p;
    std::uint32_t fps = 30;

    friend bool operator==(const StreamQuality&, const StreamQuality&) = default;
};

// "720p30", "source60".
[[nodiscard]] std::string format_stream_quality(const StreamQuality& q);
// The resolution's name directly followed by one or more digits of frame rate.
[[nodiscard]] std::optional<StreamQuality> parse_stream_quality(std::string_view text);
// The height cap of a resolution in lines; none for "source".
[[nodiscard]] std::optional<std::uint32_t> stream_resolution_height(StreamResolution r);

// A limit value as it arrives, before its key's rule is applied: a whole number of 0
// or more, a switch, a text, or a list of texts.
using LimitRawValue = std::variant<std::uint64_t, bool, std::string, std::vector<std::string>>;

// A limit value of its kind: count and bytes as LimitCount, kbit/s as u32, a quality
// list, one quality, a switch.
using LimitValue = std::variant<LimitCount, std::uint32_t, std::vector<StreamQuality>, StreamQuality, bool>;

// Checks a raw value against the rule of its key. The error is the reason (for a count
// "expected a whole number or \"unlimited\""); readers wrap it with the key.
[[nodiscard]] std::expected<LimitValue, std::string> parse_limit_value(LimitKey key, const LimitRawValue& raw);

// The plan limits document: each of the 24 entries set or unset. The empty document has
// every entry unset.
struct LimitsDocument {
    std::optional<LimitCount> max_file_size_bytes;
    std::optional<LimitCount> storage_quota_bytes;
    std::optional<std::vector<StreamQuality>> max_stream;
    std::optional<LimitCount> max_stream_viewers;
    std::optional<StreamQuality> max_camera;
    std::optional<bool> hd_media;
    std::optional<bool> translation;
    std::optional<LimitCount> max_owned_guilds;
    std::optional<bool> profile_banner;
    std::optional<bool> guild_profile;
    std::optional<bool> member_tag;
    std::optional<bool> external_emoji;
    std::optional<bool> server_stream;
    std::optional<LimitCount> max_members;
    std::optional<LimitCount> max_concurrent_voice;
    std::optional<std::uint32_t> max_voice_bitrate_kbps;
    std::optional<LimitCount> max_concurrent_streams;
    std::optional<LimitCount> max_bots;
    std::optional<std::uint32_t> max_music_bitrate_kbps;
    std::optional<LimitCount> custom_emoji_slots;
    std::optional<LimitCount> audit_log_retention_days;
    std::optional<bool> vanity_invite;
    std::optional<bool> guild_banner;
    std::optional<bool> tag_styling;

    [[nodiscard]] bool empty() const;
    // The entry of a key, or none when it is unset.
    [[nodiscard]] std::optional<LimitValue> get(LimitKey key) const;
    // Stores a value under its key; a value of another kind than the key's is refused
    // and leaves the document unchanged.
    bool set(LimitKey key, LimitValue value);
    void unset(LimitKey key);

    friend bool operator==(const LimitsDocument&, const LimitsDocument&) = default;
};

// Stores a value under the limit a name names: the step the document readers take
// for each member. A name outside the table fails with "unknown entitlement `{}`".
[[nodiscard]] std::expected<void, std::string> store_limit_value(LimitsDocument& doc, std::string_view name,
                                                                 LimitValue value);

// The limits of a plan with every entry given.
struct PlanLimits {
    LimitCount max_file_size_bytes;
    LimitCount storage_quota_bytes;
    std::vector<StreamQuality> max_stream;
    LimitCount max_stream_viewers;
    StreamQuality max_camera;
    bool hd_media = false;
    bool translation = false;
    LimitCount max_owned_guilds;
    bool profile_banner = false;
    bool guild_profile = false;
    bool member_tag = false;
    bool external_emoji = false;
    bool server_stream = false;
    LimitCount max_members;
    LimitCount max_concurrent_voice;
    std::uint32_t max_voice_bitrate_kbps = 0;
    LimitCount max_concurrent_streams;
    LimitCount max_bots;
    std::uint32_t max_music_bitrate_kbps = 0;
    LimitCount custom_emoji_slots;
    LimitCount audit_log_retention_days;
    bool vanity_invite = false;
    bool guild_banner = false;
    bool tag_styling = false;

    friend bool operator==(const PlanLimits&, const PlanLimits&) = default;
};

// The built-in limits of a tier; any tier but the three known ones gets free's.
[[nodiscard]] PlanLimits default_tier_limits(TierId tier);

// The entries of `doc` whose key belongs to `scope`; `doc` is not changed.
[[nodiscard]] LimitsDocument apply_limits_document(const LimitsDocument& doc, LimitScope scope);

// `base` with every entry that `doc` sets put over it (lists replaced whole).
[[nodiscard]] PlanLimits overlay_limits(PlanLimits base, const LimitsDocument& doc);

// The limits of one tier as the service states them.
struct TierLimits {
    TierId id = TierId::free;
    LimitsDocument limits;

    friend bool operator==(const TierLimits&, const TierLimits&) = default;
};

// The signed-in user's tier and limits.
struct MyEntitlements {
    TierId tier = TierId::free;
    std::optional<std::uint64_t> tier_until;
    LimitsDocument limits;
    std::vector<TierLimits> tiers;
    LimitsDocument community;
    std::optional<std::uint32_t> direct_voice_max_members;

    friend bool operator==(const MyEntitlements&, const MyEntitlements&) = default;
};

// The limits that hold for an account: its tier's built-in limits with the account
// entries of its own limits document put over them.
[[nodiscard]] PlanLimits entitlement_limits(const MyEntitlements& entitlements);

}  // namespace oru::model
