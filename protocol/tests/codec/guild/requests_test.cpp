// Command arguments read from value trees.

#include "oru/codec/account/settings.hpp"
#include "oru/codec/guild/discovery.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/message/requests.hpp"
#include "oru/codec/moderation/audit_log.hpp"
#include "oru/codec/message/interactions.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;
using oru::model::ChannelPositionUpdate;

constexpr Source tree = Source::value;

TEST(CreateRoleRequest, OnlyTheNameIsRequired) {
    EXPECT_EQ(must_read<m::CreateRoleRequest>(R"({"name":"x"})", tree), (m::CreateRoleRequest{"x", {}, {}, {}, {}}));
    EXPECT_EQ(must_read<m::CreateRoleRequest>(R"(["x"])", tree), (m::CreateRoleRequest{"x", {}, {}, {}, {}}));
    expect_errors<m::CreateRoleRequest>(
        {
            {"[]", "invalid length 0, expected struct CreateRoleRequest with 5 elements"},
            {R"(["x",null,null,null,null,1])", "invalid length 6, expected fewer elements in array"},
            {R"({"name":"x","color":"#fff"})", "invalid type: string \"#fff\", expected u32"},
            {R"({"name":"x","permissions":8})",
             "invalid type: integer `8`, expected an unsigned 64-bit integer as a decimal string"},
            {"null", "invalid type: null, expected struct CreateRoleRequest"},
        },
        tree);
}

TEST(ChannelPositionUpdate, TheParentHasThreeStates) {
    const auto not_given = must_read<ChannelPositionUpdate>(R"({"id":"5","position":2})", tree);
    EXPECT_TRUE(not_given.parent_id.is_unchanged());
    EXPECT_FALSE(not_given.lock_permissions);
    EXPECT_TRUE(
        must_read<ChannelPositionUpdate>(R"({"id":"5","position":2,"parentId":null})", tree).parent_id.is_cleared());
    const auto moved = must_read<ChannelPositionUpdate>(R"({"id":"5","position":2,"parentId":"9"})", tree);
    ASSERT_TRUE(moved.parent_id.is_set());
    EXPECT_EQ(moved.parent_id.value(), m::Snowflake{9});
    EXPECT_TRUE(must_read<ChannelPositionUpdate>(R"(["5",2])", tree).parent_id.is_unchanged());
    expect_errors<ChannelPositionUpdate>(
        {
            {R"(["5"])", "invalid length 1, expected struct ChannelPositionUpdate with 4 elements"},
            {R"({"id":"5","position":2,"lockPermissions":null})", "invalid type: null, expected a boolean"},
            {R"({"id":"5","position":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        },
        tree);
}

TEST(ChannelPositionUpdate, WrittenForTheServiceWithTheParentInItsStateAndTheLockOnlyWhenSet) {
    using P = json::Patch<m::Snowflake>;
    const struct {
        ChannelPositionUpdate item;
        const char* text;
    } cases[] = {
        {{m::Snowflake{5}, 2, P{}, false}, R"({"id":"5","position":2})"},
        {{m::Snowflake{5}, 2, P::cleared(), false}, R"({"id":"5","position":2,"parentId":null})"},
        {{m::Snowflake{5}, 2, P::set(m::Snowflake{9}), false}, R"({"id":"5","position":2,"parentId":"9"})"},
        {{m::Snowflake{5}, 2, P::cleared(), true}, R"({"id":"5","position":2,"parentId":null,"lockPermissions":true})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::to_text(c.item), c.text);
        EXPECT_EQ(must_read<ChannelPositionUpdate>(c.text), c.item) << c.text;
    }
}

TEST(CreateChannelRequest, WrittenWithNullsForAbsentValuesButNoAlignmentUnlessGiven) {
    m::CreateChannelRequest bare;
    bare.name = "n";
    EXPECT_EQ(json::to_text(bare), R"({"kind":"text","name":"n","parentId":null,"position":null,"topic":null,)"
                                   R"("voice":null,"permissionOverwrites":null})");
    m::CreateChannelRequest aligned = bare;
    aligned.name_align = m::ChannelNameAlign::center;
    const std::string text = json::to_text(aligned);
    EXPECT_TRUE(text.ends_with(R"("permissionOverwrites":null,"nameAlign":"center"})")) << text;
}

TEST(CreateChannelRequest, KindAlignmentAndVoiceSettings) {
    const auto c = must_read<m::CreateChannelRequest>(R"({"kind":"forum","name":"n","nameAlign":"middle"})", tree);
    EXPECT_EQ(c.kind, m::ChannelKind::unknown);
    EXPECT_EQ(c.name_align, m::ChannelNameAlign::left);
    const auto voice = must_read<m::CreateChannelRequest>(
        R"({"kind":{"voice":null},"name":"v","voice":{"audioProfile":"hdVoice","maxBitrateKbps":96},)"
        R"("permissionOverwrites":[{"target":{"type":"role","id":"1"},"allow":"1","deny":"0"}]})",
        tree);
    EXPECT_EQ(voice.kind, m::ChannelKind::voice);
    ASSERT_TRUE(voice.voice.has_value());
    EXPECT_EQ(voice.voice->max_users, std::nullopt);
    EXPECT_EQ(voice.voice->audio_profile, m::AudioProfile::hdVoice);
    ASSERT_TRUE(voice.permission_overwrites.has_value());
    EXPECT_EQ(voice.permission_overwrites->size(), 1u);
    expect_errors<m::CreateChannelRequest>(
        {
            {R"({"kind":"text","name":"v","voice":[]})",
             "invalid length 0, expected struct VoiceSettings with 5 elements"},
            {R"({"kind":"text","name":"v","voice":{"audioProfile":null,"maxBitrateKbps":1}})",
             "invalid type: null, expected string or map"},
            {R"({"kind":"text","name":"v","voice":{"audioProfile":"voice","maxBitrateKbps":1,"forcePushToTalk":null}})",
             "invalid type: null, expected a boolean"},
            {R"({"kind":{},"name":"v"})", "invalid value: map, expected map with a single key"},
            {R"({"kind":1,"name":"v"})", "invalid type: integer `1`, expected string or map"},
        },
        tree);
}

TEST(SmallArguments, SendGifAuditLogQueryAttentionAndMentionParse) {
    EXPECT_EQ(must_read<m::SendGif>(R"(["p","id1"])", tree), (m::SendGif{"p", "id1", std::nullopt}));
    EXPECT_EQ(message_of<m::SendGif>(R"(["p"])", tree), "invalid length 1, expected struct SendGif with 3 elements");
    EXPECT_EQ(must_read<m::AuditLogQuery>(R"({"before":"123"})", tree), (m::AuditLogQuery{{}, "123", {}, {}}));
    EXPECT_EQ(must_read<m::AuditLogQuery>(R"({"group":"Voice","user":"4"})", tree).group, m::AuditGroup::unknown);
    EXPECT_EQ(must_read<m::Attention>("{}", tree), m::Attention{});
    EXPECT_EQ(must_read<m::Attention>("[]", tree), m::Attention{});
    EXPECT_EQ(must_read<m::Attention>("[1,2,3,4]", tree), (m::Attention{1, 2, 3, 4}));
    EXPECT_EQ(message_of<m::Attention>("[1,2,3,4,5]", tree), "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(message_of<m::Attention>("3", tree), "invalid type: integer `3`, expected struct Attention");
    EXPECT_EQ(must_read<m::MentionParse>(R"({"everyone":null})", tree), m::MentionParse::everyone);
    EXPECT_EQ(must_read<m::MentionParse>(R"("roles")", tree), m::MentionParse::unknown);
    EXPECT_EQ(must_read<m::RolePositionUpdate>(R"({"id":"3","position":-1,"extra":[1]})", tree),
              (m::RolePositionUpdate{m::Snowflake{3}, -1}));
}

}  // namespace

namespace {

using namespace codec_test;
namespace m = oru::model;

TEST(CreateInviteRequest, NoLimitsAreWrittenAsNull) {
    EXPECT_EQ(json::to_text(m::CreateInviteRequest{}), R"({"maxUses":null,"maxAgeSecs":null,"channelId":null})");
    EXPECT_EQ(json::to_text(m::CreateInviteRequest{5, 3600, m::Snowflake{9}}),
              R"({"maxUses":5,"maxAgeSecs":3600,"channelId":"9"})");
    EXPECT_EQ(must_read<m::CreateInviteRequest>(R"({"maxUses":null,"channelId":"9"})", Source::value),
              (m::CreateInviteRequest{std::nullopt, std::nullopt, m::Snowflake{9}}));
    EXPECT_EQ(message_of<m::CreateInviteRequest>(R"({"maxUses":-1})", Source::value),
              "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(json::to_text(m::CreateBotRequest{"helper"}), R"({"name":"helper"})");
    EXPECT_EQ(json::to_text(m::ComponentInteractionRequest{"btn\"1"}), R"({"customId":"btn\"1"})");
}

TEST(DiscoveryQuery, EveryKeyIsOptional) {
    EXPECT_EQ(must_read<m::DiscoveryQuery>("{}", Source::value), m::DiscoveryQuery{});
    const auto q = must_read<m::DiscoveryQuery>(
        R"({"q":"chess","category":"boardgames","sort":"trending","locale":"de","limit":20,"cursor":null})",
        Source::value);
    EXPECT_EQ(q.category, m::GuildCategory::unknown);
    EXPECT_EQ(q.sort, m::DiscoverySort::unknown);
    EXPECT_EQ(q.locale, m::Locale::de);
    EXPECT_EQ(q.limit, 20u);
    EXPECT_EQ(q.cursor, std::nullopt);
    EXPECT_EQ(message_of<m::DiscoveryQuery>(R"({"locale":"it"})", Source::value),
              "unknown variant `it`, expected one of `tr`, `en`, `de`, `fr`, `es`");
}

// The edit arguments as the commands read them: unchanged, cleared or set, required keys
// named in table order, numbers in their ranges.
TEST(EditArguments, ReadFromTheCommandArguments) {
    expect_rewrites<m::UpdateMeRequest>({
        {"{}", "{}"},
        {R"({"bio":null,"tagGuildId":null})", R"({"bio":null,"tagGuildId":null})"},
        {R"({"clearAvatar":null})", "error: invalid type: null, expected a boolean"},
    });
    expect_rewrites<m::UpdateGuildRequest>({
        {R"({"description":null,"name":null,"access":null,"memberTags":null,"category":null,"locale":null})",
         R"({"description":null,"category":null,"locale":null})"},
    });
    expect_rewrites<m::CreateRoleRequest>({
        {R"({"permissions":"8"})", "error: missing field `name`"},
        {R"({"name":"x","permissions":8})",
         "error: invalid type: integer `8`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"name":"x","permissions":"+8","color":16777215})",
         R"({"name":"x","permissions":"8","color":16777215,"hoist":null,"mentionable":null})"},
        {R"({"name":"x","color":-1})", "error: invalid value: integer `-1`, expected u32"},
        {R"({"name":"x","color":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"name":null})", "error: invalid type: null, expected a string"},
    });
    expect_rewrites<m::UpdateRoleRequest>({
        {R"({"name":null,"hoist":null,"position":-2147483648})", R"({"position":-2147483648})"},
        {R"({"position":2147483648})", "error: invalid value: integer `2147483648`, expected i32"},
    });
    expect_rewrites<m::RolePositionUpdate>({
        {R"({"position":2})", "error: missing field `id`"},
        {"{}", "error: missing field `id`"},
        {R"({"id":"7","position":2.5})", "error: invalid type: floating point `2.5`, expected i32"},
    });
    expect_rewrites<m::ChannelPositionUpdate>({
        {R"({"id":"7","position":0,"parentId":null})", R"({"id":"7","position":0,"parentId":null})"},
        {R"({"id":"7","position":0})", R"({"id":"7","position":0})"},
        {R"({"id":"7","position":0,"lockPermissions":null})", "error: invalid type: null, expected a boolean"},
    });
    expect_rewrites<m::UpdateChannelRequest>({
        {R"({"voice":null,"permissionOverwrites":null,"name":null,"position":null,"nameAlign":null,"parentId":null,"topic":null})",
         R"({"parentId":null,"topic":null})"},
    });
    expect_rewrites<m::SendGif>({
        {R"({"provider":"p","id":"i","query":null})", R"({"provider":"p","id":"i"})"},
        {R"({"provider":"p","id":5})", "error: invalid type: integer `5`, expected a string"},
        {"{}", "error: missing field `provider`"},
    });
}

TEST(CreateChannelRequest, ReadFromTheCommandArgument) {
    const std::string rest = R"("parentId":null,"position":null,"topic":null,"voice":null,"permissionOverwrites":null)";
    expect_rewrites<m::CreateChannelRequest>({
        {"{}", "error: missing field `kind`"},
        {R"({"kind":"text"})", "error: missing field `name`"},
        {R"({"kind":"forum","name":"x"})", R"({"kind":"unknown","name":"x",)" + rest + "}"},
        {R"({"kind":"voice","name":"x","parentId":null,"position":null,"voice":null,"nameAlign":null})",
         R"({"kind":"voice","name":"x",)" + rest + "}"},
        {R"({"kind":"text","name":"x","parentId":5})",
         "error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"kind":"text","name":"x","parentId":"18446744073709551616"})",
         R"(error: invalid value: string "18446744073709551616", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"kind":"text","name":"x","parentId":"+5","position":-1,"nameAlign":"middle"})",
         R"({"kind":"text","name":"x","parentId":"5","position":-1,"topic":null,"voice":null,"permissionOverwrites":null,"nameAlign":"left"})"},
        {R"({"kind":"text","name":"x","nameAlign":"center"})",
         R"({"kind":"text","name":"x",)" + rest + R"(,"nameAlign":"center"})"},
        {R"({"kind":"text","name":"x","position":1.5})", "error: invalid type: floating point `1.5`, expected i32"},
        {R"({"kind":"text","name":"x","position":2147483648})",
         "error: invalid value: integer `2147483648`, expected i32"},
        {R"({"kind":"text","name":"x","permissionOverwrites":{}})", "error: invalid type: map, expected a sequence"},
    });
    // A null kind is refused (the text reader words it as the JSON library does).
    for (const auto s : sources) {
        EXPECT_TRUE(rewrite<m::CreateChannelRequest>(R"({"kind":null,"name":"x"})", s).starts_with("error: "));
    }
}

// Queries and tags as the commands read them: unknown names take the catch-all where the
// enumeration has one, the style's decorations never fail the tag.
TEST(QueryAndTagArguments, ReadFromTheCommandArguments) {
    expect_rewrites<m::AuditLogQuery>({
        {"{}", R"({"limit":null,"before":null,"user":null,"group":null})"},
        {R"({"limit":50,"before":"123","group":null})", R"({"limit":50,"before":"123","user":null,"group":null})"},
        {R"({"before":123})", "error: invalid type: integer `123`, expected a string"},
        {R"({"user":123})",
         "error: invalid type: integer `123`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"group":"bans","user":"+4"})", R"({"limit":null,"before":null,"user":"4","group":"unknown"})"},
    });
    expect_rewrites<m::DiscoveryQuery>({
        {R"({"q":null,"sort":"online","limit":24})",
         R"({"q":null,"category":null,"locale":null,"sort":"online","cursor":null,"limit":24})"},
        {R"({"category":"arts","sort":"hot"})",
         R"({"q":null,"category":"unknown","locale":null,"sort":"unknown","cursor":null,"limit":null})"},
        {R"({"category":"art","locale":"de"})",
         R"({"q":null,"category":"art","locale":"de","sort":null,"cursor":null,"limit":null})"},
        {R"({"locale":"it"})", "error: unknown variant `it`, expected one of `tr`, `en`, `de`, `fr`, `es`"},
        {R"({"limit":-1})", "error: invalid value: integer `-1`, expected u32"},
    });
    expect_rewrites<m::GuildTag>({
        {R"({"text":"ab"})",
         R"({"text":"ab","style":{"shape":"pill","font":"sans","background":5195493,"textColor":16777215}})"},
        {R"({"text":"ab","style":null})", "error: invalid type: null, expected struct TagStyle"},
        {R"({"text":5})", "error: invalid type: integer `5`, expected a string"},
        {R"({"style":{"background":1,"textColor":2}})", "error: missing field `text`"},
    });
    expect_rewrites<m::TagStyle>({
        {R"({"background":1,"textColor":2})", R"({"shape":"pill","font":"sans","background":1,"textColor":2})"},
        {R"({"background":1})", "error: missing field `textColor`"},
        {R"({"background":1,"textColor":2,"gradient":"x","emoji":7,"shape":3,"font":null})",
         R"({"shape":"pill","font":"sans","background":1,"textColor":2})"},
        {R"({"background":null,"textColor":2})", "error: invalid type: null, expected u32"},
    });
    expect_rewrites<m::CreatePoll>({
        {R"({"question":"q","answers":[]})", R"({"question":"q","answers":[],"durationHours":24})"},
        {R"({"question":"q"})", "error: missing field `answers`"},
        {R"({"answers":[]})", "error: missing field `question`"},
        {R"({"question":"q","answers":[],"allowMultiselect":null})", "error: invalid type: null, expected a boolean"},
        {R"({"question":"q","answers":[{"text":"a","emoji":null}],"durationHours":0})",
         R"({"question":"q","answers":[{"text":"a"}],"durationHours":0})"},
        {R"({"question":"q","answers":[{"emoji":"x"}]})", "error: missing field `text`"},
        {R"({"question":"q","answers":null})", "error: invalid type: null, expected a sequence"},
    });
}

// Voice settings, overwrites and the tray's counts as the commands read them.
TEST(ChannelAndTrayArguments, ReadFromTheCommandArguments) {
    expect_rewrites<m::VoiceSettings>({
        {"{}", "error: missing field `audioProfile`"},
        {R"({"audioProfile":"voice"})", "error: missing field `maxBitrateKbps`"},
        {R"({"audioProfile":"music","maxBitrateKbps":64})",
         "error: unknown variant `music`, expected one of `voice`, `hdVoice`, `studio`"},
        {R"({"audioProfile":"studio","maxBitrateKbps":64,"path":"relay","maxUsers":null})",
         R"({"maxUsers":null,"audioProfile":"studio","maxBitrateKbps":64,"forcePushToTalk":false,"path":"unknown"})"},
        {R"({"audioProfile":"studio","maxBitrateKbps":64,"forcePushToTalk":null})",
         "error: invalid type: null, expected a boolean"},
        {R"({"audioProfile":"studio","maxBitrateKbps":64.0})",
         "error: invalid type: floating point `64.0`, expected u32"},
        {R"({"audioProfile":"studio","maxBitrateKbps":-1})", "error: invalid value: integer `-1`, expected u32"},
        {R"({"audioProfile":"hdVoice","maxBitrateKbps":4294967295})",
         R"({"maxUsers":null,"audioProfile":"hdVoice","maxBitrateKbps":4294967295,"forcePushToTalk":false})"},
    });
    const std::string role = R"("target":{"type":"role","id":"1"})";
    expect_rewrites<m::PermissionOverwrite>({
        {"{" + role + R"(,"allow":8,"deny":"0"})",
         "error: invalid type: integer `8`, expected an unsigned 64-bit integer as a decimal string"},
        {"{" + role + R"(,"allow":"+8","deny":"0"})", "{" + role + R"(,"allow":"8","deny":"0"})"},
        {"{" + role + R"(,"allow":"8"})", "error: missing field `deny`"},
        {R"({"allow":"8","deny":"0"})", "error: missing field `target`"},
        {R"({"target":{"type":"everyone","id":"1"},"allow":"8","deny":"0"})",
         "error: unknown variant `everyone`, expected `role` or `member`"},
        {R"({"target":null,"allow":"8","deny":"0"})",
         "error: invalid type: null, expected adjacently tagged enum OverwriteTarget"},
    });
    expect_rewrites<m::Attention>({
        {"{}", R"({"mentions":0,"dms":0,"requests":0,"unread":0})"},
        {R"({"dms":3})", R"({"mentions":0,"dms":3,"requests":0,"unread":0})"},
        {R"({"unread":null})", "error: invalid type: null, expected u32"},
        {R"({"requests":1.5})", "error: invalid type: floating point `1.5`, expected u32"},
    });
}

}  // namespace
