// Request bodies of the role, guild, channel and report calls.

#include "oru/codec/common/requests.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/moderation/reports.hpp"
#include "oru/codec/shell/payloads.hpp"
#include "codec_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace m = oru::model;
using namespace codec_test;

TEST(RoleRequests, CreateWritesEveryKeyAndUpdateOnlyWhatIsSet) {
    EXPECT_EQ(json::to_text(m::CreateRoleRequest{"mods", {}, {}, {}, {}}),
              R"({"name":"mods","permissions":null,"color":null,"hoist":null,"mentionable":null})");
    EXPECT_EQ(json::to_text(m::CreateRoleRequest{"a", m::Permissions{8}, 0xFF0000u, false, true}),
              R"({"name":"a","permissions":"8","color":16711680,"hoist":false,"mentionable":true})");

    m::UpdateRoleRequest update;
    EXPECT_EQ(json::to_text(update), "{}");
    update.position = -3;
    EXPECT_EQ(json::to_text(update), R"({"position":-3})");
    update = {"n", m::Permissions{1024}, 0u, false, false, 2};
    EXPECT_EQ(json::to_text(update),
              R"({"name":"n","permissions":"1024","color":0,"hoist":false,"mentionable":false,"position":2})");

    EXPECT_EQ(json::to_text(std::vector<m::RolePositionUpdate>{}), "[]");
    EXPECT_EQ(json::to_text(std::vector<m::RolePositionUpdate>{{m::Snowflake{5}, 1}, {m::Snowflake{4}, -1}}),
              R"([{"id":"5","position":1},{"id":"4","position":-1}])");

    EXPECT_EQ(json::to_text(m::SetGuildNickRequest{}), R"({"nick":null})");
    EXPECT_EQ(json::to_text(m::SetGuildNickRequest{"Zed"}), R"({"nick":"Zed"})");
}

TEST(UpdateGuildRequest, ClearedPropertiesAreWrittenAsNull) {
    m::UpdateGuildRequest request;
    EXPECT_EQ(json::to_text(request), "{}");
    request.member_tags = false;
    EXPECT_EQ(json::to_text(request), R"({"memberTags":false})");
    request = {};
    request.description = m::Patch<std::string>::cleared();
    EXPECT_EQ(json::to_text(request), R"({"description":null})");
    request = {"G",
               m::GuildAccess::public_,
               m::Patch<std::string>::set(""),
               m::Patch<m::GuildCategory>::set(m::GuildCategory::tech),
               m::Patch<m::Locale>::cleared(),
               true};
    EXPECT_EQ(json::to_text(request),
              R"({"name":"G","access":"public","description":"","category":"tech","locale":null,"memberTags":true})");
    EXPECT_EQ(json::to_text(m::NameRequest{""}), R"({"name":""})");
}

TEST(UpdateGuildRequest, FrontEndArgumentKeepsTheThreeStates) {
    auto request = json::from_value<m::UpdateGuildRequest>(
        *json::Value::parse(R"({"description":null,"category":"music","access":"request"})"));
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_TRUE(request->description.is_cleared());
    ASSERT_TRUE(request->category.is_set());
    EXPECT_EQ(request->category.value(), m::GuildCategory::music);
    EXPECT_TRUE(request->locale.is_unchanged());
    EXPECT_EQ(json::to_text(*request), R"({"access":"request","description":null,"category":"music"})");
    EXPECT_EQ(message_of<m::UpdateGuildRequest>(Source::value, R"({"locale":"xx"})"),
              "unknown variant `xx`, expected one of `tr`, `en`, `de`, `fr`, `es`");
}

TEST(UpdateChannelRequest, PatchOfParentAndTopic) {
    struct Case {
        std::string_view argument;
        std::string_view body;
    };
    const Case cases[] = {
        {R"({})", "{}"},
        {R"({"topic":null})", R"({"topic":null})"},
        {R"({"parentId":null,"name":null,"position":null})", R"({"parentId":null})"},
        {R"({"parentId":"+12","topic":"t","position":-1,"nameAlign":"center"})",
         R"({"parentId":"12","position":-1,"topic":"t","nameAlign":"center"})"},
        {R"({"voice":{"audioProfile":"studio","maxBitrateKbps":256},"permissionOverwrites":[]})",
         R"({"voice":{"maxUsers":null,"audioProfile":"studio","maxBitrateKbps":256,"forcePushToTalk":false},)"
         R"("permissionOverwrites":[]})"},
        {R"({"parentId":12})",
         "error: invalid type: integer `12`, expected an unsigned 64-bit integer as a decimal "
         "string"},
        {R"({"topic":5})", "error: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite<m::UpdateChannelRequest>(c.argument, Source::value), c.body) << c.argument;
    }
}

TEST(ReasonAndReportRequests, OptionalKeysAreLeftOut) {
    EXPECT_EQ(json::to_text(m::ReasonRequest{}), "{}");
    EXPECT_EQ(json::to_text(m::ReasonRequest{"spam"}), R"({"reason":"spam"})");

    m::CreateReportRequest report{m::ReportTargetMessage{m::Snowflake{1}, m::Snowflake{2}}, m::ReportReason::spam, {}};
    EXPECT_EQ(json::to_text(report),
              R"({"target":{"kind":"message","channelId":"1","messageId":"2"},"reason":"spam"})");
    report = {m::ReportTargetUser{m::Snowflake{9}}, m::ReportReason::selfHarm, "see \"bio\""};
    EXPECT_EQ(json::to_text(report),
              R"({"target":{"kind":"user","userId":"9"},"reason":"selfHarm","details":"see \"bio\""})");
    EXPECT_EQ(json::to_text(m::UpdateReportRequest{m::ReportStatus::dismissed}), R"({"status":"dismissed"})");
}

}  // namespace
