/*
 * Covers plan limits from raw input to the values in force. A key fixes both the scope of a limit
 * and the kind of value it takes, and parsing and storing refuse a value of another kind. A limits
 * document holds only the entries that were set; laid over a tier's defaults, it replaces those
 * entries and leaves the rest. The later tests rely on the free tier's numbers, so changing a
 * default also affects the overlay expectations.
 */
#include "oru/model/common/limits.hpp"

#include <gtest/gtest.h>

namespace {

using oru::wire::EnumInfo;

using namespace oru::model;

using Raw = LimitRawValue;

TEST(LimitKeys, TwentyFourNamesInTableOrderWithTheirScopes) {
    // Keeps the table of wire names and the key count in step when a key is added.
    EXPECT_EQ(EnumInfo<LimitKey>::wire.size(), limit_key_count);
    EXPECT_EQ(document_limit_key_from_name("max_members"), LimitKey::max_members);
    EXPECT_EQ(document_limit_key_from_name("tag_styling"), LimitKey::tag_styling);
    // Names are matched exactly: another spelling style or a trailing space makes the key unknown.
    EXPECT_EQ(document_limit_key_from_name("maxMembers"), std::nullopt);
    EXPECT_EQ(document_limit_key_from_name("max_members "), std::nullopt);
    EXPECT_EQ(limit_scope(LimitKey::server_stream), LimitScope::account);
    EXPECT_EQ(limit_scope(LimitKey::max_members), LimitScope::guild);
    EXPECT_EQ(limit_kind(LimitKey::storage_quota_bytes), LimitKind::bytes);
    EXPECT_EQ(limit_kind(LimitKey::max_bots), LimitKind::count);
    EXPECT_EQ(limit_kind(LimitKey::max_music_bitrate_kbps), LimitKind::kbps);
    EXPECT_EQ(limit_kind(LimitKey::max_stream), LimitKind::quality_list);
    EXPECT_EQ(limit_kind(LimitKey::max_camera), LimitKind::quality);
    EXPECT_EQ(limit_kind(LimitKey::guild_banner), LimitKind::flag);
}

// The reason defaults to an empty text because accepted rows never look at it.
struct ParseCase {
    const char* name;
    LimitKey key;
    Raw raw;
    std::optional<LimitValue> value;  // none: refused
    const char* reason = "";
};

class ParseLimitValue : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLimitValue, AcceptsOnlyTheKeysKind) {
    const auto& c = GetParam();
    const auto result = parse_limit_value(c.key, c.raw);
    if (c.value) {
        // The error is streamed only if the assertion fails, so it is not asked for on a result
        // that holds a value.
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
        EXPECT_EQ(*result, *c.value) << c.name;
    } else {
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.reason) << c.name;
    }
}

// Shared by the rows that give a count key something other than a number or the exact word
// "unlimited".
const char* count_reason = "expected a whole number or \"unlimited\"";
using Qualities = std::vector<StreamQuality>;

// Raw values are written with their exact types because the type decides how they are read: true,
// the number 1 and the text "true" are different inputs, and only the first fits a flag. A bit
// rate of 4294967296 is one more than 32 bits can hold and must be refused, not cut to 0. One bad
// entry refuses a whole quality list, while an empty list is valid. The tests are named by index
// since the row names contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLimitValue,
    ::testing::Values(
        ParseCase{"count number", LimitKey::max_members, Raw{std::uint64_t{5000}}, LimitValue{LimitCount::of(5000)}},
        ParseCase{"count zero", LimitKey::max_bots, Raw{std::uint64_t{0}}, LimitValue{LimitCount::of(0)}},
        ParseCase{"count unlimited", LimitKey::max_owned_guilds, Raw{std::string("unlimited")},
                  LimitValue{LimitCount::unlimited()}},
        ParseCase{"bytes unlimited", LimitKey::storage_quota_bytes, Raw{std::string("unlimited")},
                  LimitValue{LimitCount::unlimited()}},
        ParseCase{"count other text", LimitKey::max_members, Raw{std::string("Unlimited")}, std::nullopt, count_reason},
        ParseCase{"count bool", LimitKey::max_members, Raw{true}, std::nullopt, count_reason},
        ParseCase{"count list", LimitKey::max_members, Raw{std::vector<std::string>{}}, std::nullopt, count_reason},
        ParseCase{"kbps", LimitKey::max_voice_bitrate_kbps, Raw{std::uint64_t{510}}, LimitValue{std::uint32_t{510}}},
        ParseCase{"kbps too large", LimitKey::max_voice_bitrate_kbps, Raw{std::uint64_t{4294967296ULL}}, std::nullopt,
                  "expected a bit rate in kbit/s (a whole number up to 4294967295)"},
        ParseCase{"kbps unlimited", LimitKey::max_music_bitrate_kbps, Raw{std::string("unlimited")}, std::nullopt,
                  "expected a bit rate in kbit/s (a whole number up to 4294967295)"},
        ParseCase{"flag", LimitKey::server_stream, Raw{false}, LimitValue{false}},
        ParseCase{"flag as text", LimitKey::server_stream, Raw{std::string("true")}, std::nullopt,
                  "expected true or false"},
        ParseCase{"flag as number", LimitKey::hd_media, Raw{std::uint64_t{1}}, std::nullopt, "expected true or false"},
        ParseCase{"quality", LimitKey::max_camera, Raw{std::string("1080p30")},
                  LimitValue{StreamQuality{StreamResolution::r1080p, 30}}},
        ParseCase{"quality without fps", LimitKey::max_camera, Raw{std::string("1080p")}, std::nullopt,
                  "expected a stream quality such as \"720p30\""},
        ParseCase{"quality list", LimitKey::max_stream, Raw{std::vector<std::string>{"720p30", "source60"}},
                  LimitValue{Qualities{{StreamResolution::r720p, 30}, {StreamResolution::source, 60}}}},
        ParseCase{"empty quality list", LimitKey::max_stream, Raw{std::vector<std::string>{}}, LimitValue{Qualities{}}},
        ParseCase{"quality list with a bad entry", LimitKey::max_stream,
                  Raw{std::vector<std::string>{"720p30", "4k60"}}, std::nullopt,
                  "expected a list of stream qualities such as [\"720p30\"]"},
        ParseCase{"quality list as text", LimitKey::max_stream, Raw{std::string("720p30")}, std::nullopt,
                  "expected a list of stream qualities such as [\"720p30\"]"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(StreamQuality, TextForm) {
    EXPECT_EQ(format_stream_quality({StreamResolution::r1440p, 60}), "1440p60");
    EXPECT_EQ(format_stream_quality({StreamResolution::source, 60}), "source60");
    EXPECT_EQ(parse_stream_quality("2160p144"), (StreamQuality{StreamResolution::r2160p, 144}));
    // The resolution is matched with regard to case, and the frame rate must be a plain number:
    // the cases that follow refuse a sign and a number too large to hold.
    EXPECT_EQ(parse_stream_quality("720P30"), std::nullopt);
    EXPECT_EQ(parse_stream_quality("720p-1"), std::nullopt);
    EXPECT_EQ(parse_stream_quality("720p99999999999"), std::nullopt);
    EXPECT_EQ(stream_resolution_height(StreamResolution::r1080p), 1080u);
    // Source quality has no fixed height, so callers must handle an empty answer.
    EXPECT_EQ(stream_resolution_height(StreamResolution::source), std::nullopt);
}

TEST(LimitsDocument, StoresOnlyValuesOfTheKeysKind) {
    LimitsDocument doc;
    EXPECT_TRUE(doc.empty());
    EXPECT_TRUE(doc.set(LimitKey::max_members, LimitCount::of(7)));
    // A flag does not fit a count key. The call reports false and leaves the earlier value of 7 in
    // place, which the next line confirms.
    EXPECT_FALSE(doc.set(LimitKey::max_members, true));
    EXPECT_EQ(doc.max_members, LimitCount::of(7));
    EXPECT_EQ(doc.get(LimitKey::max_members), LimitValue{LimitCount::of(7)});
    // An entry that was never set reads as empty, not as a zero limit.
    EXPECT_EQ(doc.get(LimitKey::max_bots), std::nullopt);
    EXPECT_FALSE(doc.empty());
    // Removing the only entry makes the document empty again, so unset leaves no trace behind.
    doc.unset(LimitKey::max_members);
    EXPECT_TRUE(doc.empty());

    EXPECT_TRUE(store_limit_value(doc, "tag_styling", false).has_value());
    // An empty optional does not equal false, so this proves that the flag was stored. Set to
    // false and not set are different states, and the overlay depends on that.
    EXPECT_EQ(doc.tag_styling, false);
    const auto unknown = store_limit_value(doc, "max_widgets", true);
    ASSERT_FALSE(unknown.has_value());
    // Storing by name fails with a text that quotes the key, so the caller can tell which entry
    // was refused.
    EXPECT_EQ(unknown.error(), "unknown entitlement `max_widgets`");
}

TEST(DefaultTierLimits, FreeVelmoraQuorin) {
    const PlanLimits free = default_tier_limits(TierId::free);
    EXPECT_EQ(free.max_stream, (Qualities{{StreamResolution::r720p, 30}}));
    EXPECT_EQ(free.max_stream_viewers, LimitCount::of(5));
    // The byte limits are built on powers of 1024: 25 × 1024 × 1024 here, and 1024 × 1024 × 1024
    // for the storage quota on the next line.
    EXPECT_EQ(free.max_file_size_bytes, LimitCount::of(26214400));
    EXPECT_EQ(free.storage_quota_bytes, LimitCount::of(1073741824));
    EXPECT_EQ(free.max_camera, (StreamQuality{StreamResolution::r720p, 30}));
    EXPECT_EQ(free.max_owned_guilds, LimitCount::of(10));
    // One flag that is on makes the whole expression true, so this requires each of them to be
    // off. The next check joins its flags with && to require that both are on.
    EXPECT_FALSE(free.server_stream || free.translation || free.hd_media || free.profile_banner || free.guild_profile ||
                 free.external_emoji);
    EXPECT_TRUE(free.member_tag && free.tag_styling);
    EXPECT_FALSE(free.vanity_invite || free.guild_banner);
    EXPECT_EQ(free.max_members, LimitCount::of(5000));
    EXPECT_EQ(free.max_voice_bitrate_kbps, 510u);
    EXPECT_EQ(free.max_music_bitrate_kbps, 256u);
    EXPECT_EQ(free.audit_log_retention_days, LimitCount::of(90));
    // A tier that is not recognised gets the free limits, never more.
    EXPECT_EQ(default_tier_limits(TierId::unknown), free);

    const PlanLimits velmora = default_tier_limits(TierId::velmora);
    EXPECT_EQ(velmora.max_stream, (Qualities{{StreamResolution::r1440p, 60}}));
    EXPECT_EQ(velmora.max_camera, (StreamQuality{StreamResolution::r1080p, 30}));
    EXPECT_EQ(velmora.storage_quota_bytes, LimitCount::of(10737418240ULL));
    EXPECT_TRUE(velmora.max_owned_guilds.is_unlimited());
    EXPECT_TRUE(velmora.server_stream && velmora.translation && velmora.external_emoji);

    const PlanLimits quorin = default_tier_limits(TierId::quorin);
    EXPECT_EQ(quorin.max_stream, (Qualities{{StreamResolution::source, 60}}));
    EXPECT_TRUE(quorin.max_stream_viewers.is_unlimited());
    EXPECT_TRUE(quorin.storage_quota_bytes.is_unlimited());
    // Storage is unlimited in this tier, but a single file still has a bound: 10 × 1024 × 1024 ×
    // 1024 bytes.
    EXPECT_EQ(quorin.max_file_size_bytes, LimitCount::of(10737418240ULL));
    EXPECT_EQ(quorin.max_camera, velmora.max_camera);
}

TEST(LimitsOverlay, ScopeFilterAndOverlay) {
    // Mixes entries of both scopes on purpose, so that the filter has something to remove
    // whichever scope is asked for.
    LimitsDocument doc;
    doc.server_stream = true;  // account
    doc.max_stream_viewers = LimitCount::unlimited();
    doc.max_stream = Qualities{{StreamResolution::r1080p, 60}, {StreamResolution::r720p, 30}};
    doc.max_members = LimitCount::of(1);  // guild
    doc.vanity_invite = true;             // guild

    // The filter returns a new document in which entries of the other scope are unset, not set to
    // zero or false. An overlay with the result therefore leaves those limits at their defaults.
    const LimitsDocument account = apply_limits_document(doc, LimitScope::account);
    EXPECT_EQ(account.server_stream, true);
    EXPECT_FALSE(account.max_members.has_value());
    EXPECT_FALSE(account.vanity_invite.has_value());
    const LimitsDocument guild = apply_limits_document(doc, LimitScope::guild);
    EXPECT_EQ(guild.max_members, LimitCount::of(1));
    EXPECT_FALSE(guild.server_stream.has_value());
    EXPECT_EQ(doc.max_members, LimitCount::of(1));  // input untouched

    // The overlay does not look at scopes: the guild entry max_members = 1 replaces the default of
    // 5000 as well. A caller that wants one scope only has to filter first.
    const PlanLimits over = overlay_limits(default_tier_limits(TierId::free), doc);
    EXPECT_TRUE(over.server_stream);
    EXPECT_TRUE(over.max_stream_viewers.is_unlimited());
    EXPECT_EQ(over.max_stream, *doc.max_stream);  // replaced whole
    EXPECT_EQ(over.max_members, LimitCount::of(1));
    EXPECT_EQ(over.max_camera, default_tier_limits(TierId::free).max_camera);  // unset entry kept

    MyEntitlements ent;
    ent.tier = TierId::free;
    ent.limits = doc;
    // Starts from the tier's defaults and lays over only the account entries of the document. That
    // is why max_members stays at 5000 here, though the unfiltered overlay above gave 1 from the
    // same document.
    const PlanLimits effective = entitlement_limits(ent);
    EXPECT_TRUE(effective.server_stream);
    EXPECT_EQ(effective.max_members, LimitCount::of(5000));  // guild entries are not the account's
    EXPECT_FALSE(effective.vanity_invite);
}

}  // namespace
