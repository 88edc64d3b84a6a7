#include "oru/model/common/limits.hpp"

#include <limits>
#include <utility>

namespace oru::model {

using oru::wire::enum_from_wire_exact;
using oru::wire::EnumInfo;
using oru::wire::wire_name;

namespace {

// Calls `f` with the entry of `key` in a LimitsDocument or a PlanLimits (both name
// their entries alike).
template <class Limits, class F>
decltype(auto) with_entry(Limits& limits, LimitKey key, F&& f) {
    switch (key) {
        case LimitKey::max_file_size_bytes: return f(limits.max_file_size_bytes);
        case LimitKey::storage_quota_bytes: return f(limits.storage_quota_bytes);
        case LimitKey::max_stream: return f(limits.max_stream);
        case LimitKey::max_stream_viewers: return f(limits.max_stream_viewers);
        case LimitKey::max_camera: return f(limits.max_camera);
        case LimitKey::hd_media: return f(limits.hd_media);
        case LimitKey::translation: return f(limits.translation);
        case LimitKey::max_owned_guilds: return f(limits.max_owned_guilds);
        case LimitKey::profile_banner: return f(limits.profile_banner);
        case LimitKey::guild_profile: return f(limits.guild_profile);
        case LimitKey::member_tag: return f(limits.member_tag);
        case LimitKey::external_emoji: return f(limits.external_emoji);
        case LimitKey::server_stream: return f(limits.server_stream);
        case LimitKey::max_members: return f(limits.max_members);
        case LimitKey::max_concurrent_voice: return f(limits.max_concurrent_voice);
        case LimitKey::max_voice_bitrate_kbps: return f(limits.max_voice_bitrate_kbps);
        case LimitKey::max_concurrent_streams: return f(limits.max_concurrent_streams);
        case LimitKey::max_bots: return f(limits.max_bots);
        case LimitKey::max_music_bitrate_kbps: return f(limits.max_music_bitrate_kbps);
        case LimitKey::custom_emoji_slots: return f(limits.custom_emoji_slots);
        case LimitKey::audit_log_retention_days: return f(limits.audit_log_retention_days);
        case LimitKey::vanity_invite: return f(limits.vanity_invite);
        case LimitKey::guild_banner: return f(limits.guild_banner);
        case LimitKey::tag_styling: break;
    }
    return f(limits.tag_styling);
}

constexpr auto all_keys() {
    std::array<LimitKey, limit_key_count> keys{};
    for (std::size_t i = 0; i < limit_key_count; ++i) keys[i] = static_cast<LimitKey>(i);
    return keys;
}

constexpr std::string_view count_reason = "expected a whole number or \"unlimited\"";
constexpr std::string_view kbps_reason = "expected a bit rate in kbit/s (a whole number up to 4294967295)";
constexpr std::string_view flag_reason = "expected true or false";
constexpr std::string_view quality_reason = "expected a stream quality such as \"720p30\"";
constexpr std::string_view quality_list_reason = "expected a list of stream qualities such as [\"720p30\"]";

}  // namespace

LimitKind limit_kind(LimitKey key) {
    switch (key) {
        case LimitKey::max_file_size_bytes:
        case LimitKey::storage_quota_bytes: return LimitKind::bytes;
        case LimitKey::max_stream: return LimitKind::quality_list;
        case LimitKey::max_camera: return LimitKind::quality;
        case LimitKey::max_voice_bitrate_kbps:
        case LimitKey::max_music_bitrate_kbps: return LimitKind::kbps;
        case LimitKey::max_stream_viewers:
        case LimitKey::max_owned_guilds:
        case LimitKey::max_members:
        case LimitKey::max_concurrent_voice:
        case LimitKey::max_concurrent_streams:
        case LimitKey::max_bots:
        case LimitKey::custom_emoji_slots:
        case LimitKey::audit_log_retention_days: return LimitKind::count;
        default: return LimitKind::flag;
    }
}

LimitScope limit_scope(LimitKey key) {
    return static_cast<std::size_t>(key) <= static_cast<std::size_t>(LimitKey::server_stream) ? LimitScope::account
                                                                                              : LimitScope::guild;
}

std::optional<LimitKey> document_limit_key_from_name(std::string_view name) {
    return enum_from_wire_exact<LimitKey>(name);
}

std::string format_stream_quality(const StreamQuality& q) {
    return std::string(wire_name(q.resolution)) + std::to_string(q.fps);
}

std::optional<StreamQuality> parse_stream_quality(std::string_view text) {
    for (std::size_t i = 0; i < EnumInfo<StreamResolution>::wire.size(); ++i) {
        const std::string_view name = EnumInfo<StreamResolution>::wire[i];
        if (!text.starts_with(name)) continue;
        const std::string_view digits = text.substr(name.size());
        if (digits.empty()) return std::nullopt;
        std::uint64_t fps = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            fps = fps * 10 + static_cast<std::uint64_t>(c - '0');
            if (fps > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        }
        return StreamQuality{static_cast<StreamResolution>(i), static_cast<std::uint32_t>(fps)};
    }
    return std::nullopt;
}

std::optional<std::uint32_t> stream_resolution_height(StreamResolution r) {
    switch (r) {
        case StreamResolution::r720p: return 720;
        case StreamResolution::r1080p: return 1080;
        case StreamResolution::r1440p: return 1440;
        case StreamResolution::r2160p: return 2160;
        case StreamResolution::source: break;
    }
    return std::nullopt;
}

[[nodiscard]] std::expected<LimitValue, std::string> parse_limit_value(LimitKey key, const LimitRawValue& raw) {
    switch (limit_kind(key)) {
        case LimitKind::count:
        case LimitKind::bytes:
            if (const auto* n = std::get_if<std::uint64_t>(&raw)) return LimitCount::of(*n);
            if (const auto* s = std::get_if<std::string>(&raw); s && *s == unlimited_text)
                return LimitCount::unlimited();
            return std::unexpected(std::string(count_reason));
        case LimitKind::kbps:
            if (const auto* n = std::get_if<std::uint64_t>(&raw); n && *n <= std::numeric_limits<std::uint32_t>::max())
                return static_cast<std::uint32_t>(*n);
            return std::unexpected(std::string(kbps_reason));
        case LimitKind::flag:
            if (const auto* b = std::get_if<bool>(&raw)) return *b;
            return std::unexpected(std::string(flag_reason));
        case LimitKind::quality:
            if (const auto* s = std::get_if<std::string>(&raw)) {
                if (auto q = parse_stream_quality(*s)) return *q;
            }
            return std::unexpected(std::string(quality_reason));
        case LimitKind::quality_list:
            if (const auto* list = std::get_if<std::vector<std::string>>(&raw)) {
                std::vector<StreamQuality> out;
                out.reserve(list->size());
                for (const auto& text : *list) {
                    auto q = parse_stream_quality(text);
                    if (!q) return std::unexpected(std::string(quality_list_reason));
                    out.push_back(*q);
                }
                return out;
            }
            return std::unexpected(std::string(quality_list_reason));
    }
    return std::unexpected(std::string(count_reason));
}

bool LimitsDocument::empty() const { return *this == LimitsDocument{}; }

std::optional<LimitValue> LimitsDocument::get(LimitKey key) const {
    return with_entry(*this, key, [](const auto& entry) -> std::optional<LimitValue> {
        if (!entry) return std::nullopt;
        return LimitValue{*entry};
    });
}

bool LimitsDocument::set(LimitKey key, LimitValue value) {
    return with_entry(*this, key, [&value](auto& entry) {
        using T = typename std::remove_reference_t<decltype(entry)>::value_type;
        auto* held = std::get_if<T>(&value);
        if (!held) return false;
        entry = std::move(*held);
        return true;
    });
}

void LimitsDocument::unset(LimitKey key) {
    with_entry(*this, key, [](auto& entry) { entry.reset(); });
}

[[nodiscard]] std::expected<void, std::string> store_limit_value(LimitsDocument& doc, std::string_view name,
                                                                 LimitValue value) {
    const auto key = document_limit_key_from_name(name);
    if (!key || !doc.set(*key, std::move(value))) {
        return std::unexpected("unknown entitlement `" + std::string(name) + "`");
    }
    return {};
}

PlanLimits default_tier_limits(TierId tier) {
    PlanLimits l;
    // What every tier shares.
    l.max_members = LimitCount::of(5000);
    l.max_concurrent_voice = LimitCount::of(250);
    l.max_voice_bitrate_kbps = 510;
    l.max_music_bitrate_kbps = 256;
    l.max_bots = LimitCount::of(10);
    l.max_concurrent_streams = LimitCount::of(10);
    l.custom_emoji_slots = LimitCount::of(100);
    l.audit_log_retention_days = LimitCount::of(90);
    l.vanity_invite = false;
    l.guild_banner = false;
    l.tag_styling = true;
    l.member_tag = true;

    const bool paid = tier == TierId::velmora || tier == TierId::quorin;
    l.translation = paid;
    l.hd_media = paid;
    l.profile_banner = paid;
    l.guild_profile = paid;
    l.external_emoji = paid;
    l.server_stream = paid;

    switch (tier) {
        case TierId::velmora:
            l.max_stream = {StreamQuality{StreamResolution::r1440p, 60}};
            l.max_stream_viewers = LimitCount::of(50);
            l.max_file_size_bytes = LimitCount::of(524288000);
            l.storage_quota_bytes = LimitCount::of(10737418240ULL);
            l.max_camera = StreamQuality{StreamResolution::r1080p, 30};
            l.max_owned_guilds = LimitCount::unlimited();
            break;
        case TierId::quorin:
            l.max_stream = {StreamQuality{StreamResolution::source, 60}};
            l.max_stream_viewers = LimitCount::unlimited();
            l.max_file_size_bytes = LimitCount::of(10737418240ULL);
            l.storage_quota_bytes = LimitCount::unlimited();
            l.max_camera = StreamQuality{StreamResolution::r1080p, 30};
            l.max_owned_guilds = LimitCount::unlimited();
            break;
        case TierId::free:
        case TierId::unknown:
            l.max_stream = {StreamQuality{StreamResolution::r720p, 30}};
            l.max_stream_viewers = LimitCount::of(5);
            l.max_file_size_bytes = LimitCount::of(26214400);
            l.storage_quota_bytes = LimitCount::of(1073741824);
            l.max_camera = StreamQuality{StreamResolution::r720p, 30};
            l.max_owned_guilds = LimitCount::of(10);
            break;
    }
    return l;
}

LimitsDocument apply_limits_document(const LimitsDocument& doc, LimitScope scope) {
    LimitsDocument out;
    for (const LimitKey key : all_keys()) {
        if (limit_scope(key) != scope) continue;
        if (auto value = doc.get(key)) out.set(key, std::move(*value));
    }
    return out;
}

PlanLimits overlay_limits(PlanLimits base, const LimitsDocument& doc) {
    for (const LimitKey key : all_keys()) {
        with_entry(doc, key, [&](const auto& entry) {
            if (!entry) return;
            with_entry(base, key, [&](auto& target) {
                using Target = std::remove_cvref_t<decltype(target)>;
                if constexpr (std::is_same_v<Target, std::remove_cvref_t<decltype(*entry)>>) target = *entry;
            });
        });
    }
    return base;
}

PlanLimits entitlement_limits(const MyEntitlements& entitlements) {
    return overlay_limits(default_tier_limits(entitlements.tier),
                          apply_limits_document(entitlements.limits, LimitScope::account));
}

}  // namespace oru::model
