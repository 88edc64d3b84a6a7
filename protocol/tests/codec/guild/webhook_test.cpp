// Webhook tokens, the webhook request bodies and the audit log.

#include "oru/codec/guild/webhook.hpp"
#include "oru/codec/moderation/audit_log.hpp"
#include "codec_test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace m = oru::model;
using namespace codec_test;

constexpr std::string_view full_webhook =
    R"({"id":"1","guildId":"2","channelId":"3","name":"hook","avatar":"a.png","creatorId":"4","createdAt":5})";

TEST(WebhookToken, ReadsAndWritesTheTokenButNeverShowsItInTheDebugForm) {
    const std::string doc = std::string(R"({"token":"s3cr3t","webhook":)") + std::string(full_webhook) + "}";
    auto token = json::from_text<m::WebhookToken>(doc);
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(token->token, "s3cr3t");
    EXPECT_EQ(token->webhook.name, "hook");
    EXPECT_EQ(json::to_text(*token),
              std::string(R"({"webhook":)") + std::string(full_webhook) + R"(,"token":"s3cr3t"})");
    const auto debug = json::debug_text(*token);
    EXPECT_EQ(debug.find("s3cr3t"), std::string::npos) << debug;
    EXPECT_NE(debug.find("<redacted>"), std::string::npos) << debug;
    EXPECT_EQ(message_of<m::WebhookToken>(std::string(R"({"webhook":)") + std::string(full_webhook) + "}"),
              "missing field `token`");
    EXPECT_EQ(message_of<m::WebhookToken>(R"(["x"])"), "invalid type: string \"x\", expected struct Webhook");
}

// The send-through-webhook body comes from the front end's arguments (a value tree).
TEST(ExecuteWebhookRequest, FrontEndArgumentsAreWrittenUnderTheMainKeys) {
    struct Case {
        std::string_view argument;
        std::string_view body;
    };
    const Case cases[] = {
        {R"({})", R"({"content":""})"},
        {R"({"content":null,"embeds":null,"plain":null,"allowedMentions":null})", R"({"content":""})"},
        {R"({"content":42,"plain":false,"embeds":[]})", R"({"content":"42"})"},
        {R"({"content":true,"plain":true})", R"({"content":"true","plain":true})"},
        {R"({"content":"hi","avatar_url":"u","allowed_mentions":{"parse":["users"]},"username":"bot"})",
         R"({"content":"hi","username":"bot","avatarUrl":"u","allowedMentions":{"parse":["users"]}})"},
        {R"({"content":"x","embeds":[{"title":"t"}],"extra":[1,2]})", R"({"content":"x","embeds":[{"title":"t"}]})"},
        // The shown name and avatar link are loose text too.
        {R"({"username":7,"avatarUrl":true})", R"({"content":"","username":"7","avatarUrl":"true"})"},
        {R"({"username":[]})", "error: data did not match any variant of untagged enum Stringish"},
        // A blank name or link is none: the service then shows the webhook's own. Text
        // that says something is kept as given, untrimmed.
        {R"({"username":"","avatarUrl":" \t\n"})", R"({"content":""})"},
        {R"({"username":"\u3000\u00a0","avatar_url":"\u2028"})", R"({"content":""})"},
        {R"({"username":" bot ","avatarUrl":"\u200b"})",
         "{\"content\":\"\",\"username\":\" bot \",\"avatarUrl\":\"\u200b\"}"},
        {R"({"username":null,"avatarUrl":0})", R"({"content":"","avatarUrl":"0"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite<m::ExecuteWebhookRequest>(c.argument, Source::value), c.body) << c.argument;
    }
    // The same from text and buffered content; a blank name given twice is still a
    // repeated key.
    expect_rewrites<m::ExecuteWebhookRequest>(
        {
            {R"({"username":"  ","avatarUrl":"a"})", R"({"content":"","avatarUrl":"a"})"},
            {R"({"username":"","username":"x"})", "error: duplicate field `username`"},
        },
        {Source::text, Source::content});
    EXPECT_EQ(message_of<m::ExecuteWebhookRequest>(Source::value, R"({"avatarUrl":"a","avatar_url":"b"})"),
              "duplicate field `avatarUrl`");
    EXPECT_EQ(message_of<m::ExecuteWebhookRequest>(Source::value, R"({"content":[]})"),
              "data did not match any variant of untagged enum Stringish");
    EXPECT_EQ(message_of<m::ExecuteWebhookRequest>(Source::value, R"({"plain":"yes"})"),
              R"(invalid type: string "yes", expected a boolean)");
}

TEST(EditAndUpdateWebhookRequests, WriteOnlyWhatIsPresent) {
    EXPECT_EQ(rewrite<m::EditWebhookMessageRequest>(R"({"embeds":[]})", Source::value), R"({"embeds":[]})");
    EXPECT_EQ(rewrite<m::EditWebhookMessageRequest>(R"({})", Source::value), "{}");
    EXPECT_EQ(rewrite<m::EditWebhookMessageRequest>(
                  R"({"allowed_mentions":{"parse":[],"users":["+7"]},"plain":false,"content":null})", Source::value),
              R"({"plain":false,"allowedMentions":{"parse":[],"users":["7"]}})");
    EXPECT_EQ(
        message_of<m::EditWebhookMessageRequest>(Source::value, R"({"allowedMentions":null,"allowed_mentions":null})"),
        "duplicate field `allowedMentions`");
    EXPECT_EQ(rewrite<m::UpdateWebhookRequest>(R"({})", Source::value), "{}");
    EXPECT_EQ(rewrite<m::UpdateWebhookRequest>(R"({"channelId":"9","name":"n"})", Source::value),
              R"({"name":"n","channelId":"9"})");
}

TEST(AllowedMentions, ParseKindsAndUsers) {
    EXPECT_EQ(json::to_text(m::AllowedMentions{}), R"({"parse":[]})");
    EXPECT_EQ(json::to_text(m::AllowedMentions{{m::MentionParse::everyone}, {m::Snowflake{5}, m::Snowflake{6}}}),
              R"({"parse":["everyone"],"users":["5","6"]})");
    // Kinds this client does not know are kept as unknown; an id must be a decimal string.
    EXPECT_EQ(rewrite<m::AllowedMentions>(R"({"parse":["roles",{"users":null}],"users":null})", Source::value),
              R"({"parse":["unknown","users"]})");
    EXPECT_EQ(message_of<m::AllowedMentions>(Source::value, R"({"users":[5]})"),
              "invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string");
    EXPECT_EQ(message_of<m::AllowedMentions>(Source::value, R"({"parse":"users"})"),
              R"(invalid type: string "users", expected a sequence)");
}

// ---- Audit log -------------------------------------------------------------------

TEST(AuditLogPage, AbsentKeysTakeTheirDefaultsAndAllFourAreWritten) {
    for (const auto s : sources) {
        auto page = read_from<m::AuditLogPage>(s, R"({"entries":[]})");
        ASSERT_TRUE(page) << source_name(s) << ": " << page.error().message;
        EXPECT_TRUE(page->users.empty());
        EXPECT_FALSE(page->has_more);
        EXPECT_EQ(page->days, 90u);
        EXPECT_EQ(json::to_text(*page), R"({"entries":[],"users":[],"hasMore":false,"days":90})");
        EXPECT_EQ(message_of<m::AuditLogPage>(s, R"({"users":[]})"), "missing field `entries`");
        EXPECT_EQ(message_of<m::AuditLogPage>(s, R"({"entries":[],"days":null})"), "invalid type: null, expected u32");
    }
    EXPECT_EQ(message_of<m::AuditLogPage>("[]"), "invalid length 0, expected struct AuditLogPage with 4 elements");
    EXPECT_EQ(rewrite<m::AuditLogPage>(R"([[],[{"id":"3","username":"u"}],true])"),
              R"({"entries":[],"users":[{"id":"3","username":"u","displayName":null,"avatar":null,"banner":null,)"
              R"("bio":null,"bot":false}],"hasMore":true,"days":90})");
}

TEST(AuditLogEntry, WriterLeavesOutAbsentAndFalseKeysButKeepsTheLists) {
    struct Case {
        std::string_view entry;
        std::string_view written;
    };
    const Case cases[] = {
        {R"({"id":"e1","at":5,"action":"member.kick","group":"members"})",
         R"({"id":"e1","at":5,"action":"member.kick","group":"members","targets":[],"changes":[],"options":{}})"},
        {R"({"id":"e1","at":5,"action":"a","group":"voice","actorId":"7","actorBot":false,"reason":null})",
         R"({"id":"e1","at":5,"action":"a","group":"voice","actorId":"7","targets":[],"changes":[],"options":{}})"},
        {R"({"reason":"spam","actorBot":true,"id":"e2","at":1,"action":"x.y","group":"roles","actorId":null})",
         R"({"id":"e2","at":1,"action":"x.y","group":"roles","actorBot":true,"targets":[],"changes":[],)"
         R"("options":{},"reason":"spam"})"},
        // Options are written by key in byte order; a key given twice keeps its last value.
        {R"({"id":"e","at":0,"action":"a","group":"channels","options":{"b":1,"a":{"z":null,"y":[2.5]},"b":3}})",
         R"({"id":"e","at":0,"action":"a","group":"channels","targets":[],"changes":[],)"
         R"("options":{"a":{"y":[2.5],"z":null},"b":3}})"},
        // An action the front end does not know is carried unchanged.
        {R"({"id":"e","at":0,"action":"future.thing","group":"audit","targets":[{"kind":"sticker","id":"4"}]})",
         R"({"id":"e","at":0,"action":"future.thing","group":"unknown","targets":[{"kind":"unknown","id":"4"}],)"
         R"("changes":[],"options":{}})"},
    };
    for (const auto& c : cases) {
        for (const auto s : sources) {
            EXPECT_EQ(rewrite<m::AuditLogEntry>(c.entry, s), c.written) << source_name(s) << ": " << c.entry;
        }
    }
}

TEST(AuditLogEntry, RefusedValues) {
    struct Case {
        std::string_view entry;
        std::string_view message;
    };
    const Case cases[] = {
        {R"({"id":1,"at":5,"action":"a","group":"roles"})", "invalid type: integer `1`, expected a string"},
        {R"({"id":"e","at":5,"action":"a","group":"roles","actorBot":null})", "invalid type: null, expected a boolean"},
        {R"({"id":"e","at":-1,"action":"a","group":"roles"})", "invalid value: integer `-1`, expected u64"},
        {R"({"id":"e","at":5,"action":"a"})", "missing field `group`"},
        {R"({"id":"e","at":5,"action":"a","group":"roles","options":[]})", "invalid type: sequence, expected a map"},
        {R"({"id":"e","at":5,"action":"a","group":"roles","targets":null})", "invalid type: null, expected a sequence"},
    };
    for (const auto& c : cases) {
        for (const auto s : sources) {
            EXPECT_EQ(message_of<m::AuditLogEntry>(s, c.entry), c.message) << source_name(s) << ": " << c.entry;
        }
    }
    // A value tree holds each key once, so only text and buffered content see a repeat.
    const auto twice = R"({"id":"e","at":5,"action":"a","group":"roles","group":"voice"})";
    EXPECT_EQ(message_of<m::AuditLogEntry>(Source::text, twice), "duplicate field `group`");
    EXPECT_EQ(message_of<m::AuditLogEntry>(Source::content, twice), "duplicate field `group`");
    EXPECT_EQ(message_of<m::AuditLogEntry>(R"({"id":"e","at":5,"action":"a","group":7})"), "expected value");
}

TEST(AuditChange, NullValuesReadAsNoneAndValuesComeBackAsTheyWere) {
    EXPECT_EQ(rewrite<m::AuditChange>(R"({"key":"name","old":null,"new":"x"})"), R"({"key":"name","new":"x"})");
    EXPECT_EQ(rewrite<m::AuditChange>(R"({"new":{"b":[true,-1],"a":"\u00e9"},"key":"k","target":null})"),
              "{\"key\":\"k\",\"new\":{\"a\":\"\xc3\xa9\",\"b\":[true,-1]}}");
    EXPECT_EQ(rewrite<m::AuditChange>(R"({"key":"k","target":{"kind":"role","id":"5","name":"mods"},"old":0})"),
              R"({"key":"k","target":{"kind":"role","id":"5","name":"mods"},"old":0})");
    EXPECT_EQ(rewrite<m::AuditChange>(R"(["k",["channel"],[1],false])"),
              R"({"key":"k","target":{"kind":"channel"},"old":[1],"new":false})");
    EXPECT_EQ(message_of<m::AuditChange>(R"({"key":"k","old":1,"old":2})"), "duplicate field `old`");
    EXPECT_EQ(message_of<m::AuditChange>(R"({"key":"k","old":[1,}"})"),
              message_of<m::AuditChange>(R"({"key":"k","old":[1,})"));
    EXPECT_NE(message_of<m::AuditChange>(R"({"key":"k","old":[1,})"), "<read>");
}

TEST(AuditTarget, KindsByNameWithTheFallback) {
    struct Case {
        std::string_view target;
        std::string_view written;
    };
    const Case cases[] = {
        {R"({"kind":{"role":null}})", R"({"kind":"role"})"},
        {R"({"kind":"bot","id":null,"name":null})", R"({"kind":"bot"})"},
        {R"({"kind":"Role"})", R"({"kind":"unknown"})"},
        {R"(["emoji","8","party"])", R"({"kind":"emoji","id":"8","name":"party"})"},
        {R"({"id":"1"})", "error: missing field `kind`"},
        {R"([])", "error: invalid length 0, expected struct AuditTarget with 3 elements"},
        {R"({"kind":{"role":1}})", "error: invalid type: integer `1`, expected unit"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite<m::AuditTarget>(c.target), c.written) << c.target;
}

}  // namespace
