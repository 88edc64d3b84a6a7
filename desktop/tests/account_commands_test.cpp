// The account and guild-extras commands driven through oru-cli against the stand-in
// chat service, several users each in their own program: webhooks executed by URL,
// custom emoji, GIF pages, the directory and join requests, reports, ownership,
// account deletion and restore, and the audit log of it all.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli_session.hpp"

namespace {

using namespace oru_cli_test;

// A one-pixel PNG.
constexpr std::string_view png_base64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

struct Extras : HallGuild {
    // The actions of the guild's audit log, newest first, as the owner reads them.
    std::vector<std::string> audit_actions(Cli& reader, const std::string& query = "{}") {
        auto page = reader.call("audit_log", ids(",\"query\":" + query));
        EXPECT_TRUE(page.ok) << page.text;
        std::vector<std::string> out;
        if (page.ok)
            for (const auto& e : page.value.find("entries")->as_array()) out.push_back(ct::str(e, "action"));
        return out;
    }
};

// The texts the client writes in its notifications follow the user's languages; a
// locale that names none of the interface languages gives English.
TEST_F(Extras, NotificationsFollowTheUsersLanguage) {
    struct Language {
        const char* name;
        std::optional<std::string> before;
    };
    std::vector<Language> saved = {{"LANGUAGE", {}}, {"LC_ALL", {}}, {"LC_MESSAGES", {}}, {"LANG", {}}};
    for (auto& l : saved)
        if (const char* v = std::getenv(l.name)) l.before = v;
    auto restore = [&] {
        for (const auto& l : saved)
            if (l.before)
                ::setenv(l.name, l.before->c_str(), 1);
            else
                ::unsetenv(l.name);
    };
    struct Case {
        const char* lang;
        const char* user;
        const char* title;
    };
    for (const auto& c :
         {Case{"C.UTF-8", "dave", "Friend request"}, Case{"de_DE.UTF-8", "erin", "Freundschaftsanfrage"}}) {
        SCOPED_TRACE(c.lang);
        for (const auto& l : saved) ::unsetenv(l.name);
        ::setenv("LANG", c.lang, 1);
        Cli user(server, ct::sign_up(http, c.user));
        restore();
        auto asked = http.request("POST", "/v1/users/@me/relationships", fmt::format(R"({{"username":"{}"}})", c.user),
                                  bob.token);
        ASSERT_EQ(asked.status, 200u) << asked.body;
        const auto shown = user.client_event("notification");
        EXPECT_NE(shown.find(fmt::format("\"{}\"", c.title)), std::string::npos) << shown;
    }
}

TEST_F(Extras, WebhookRunsByItsUrlAndItsOldTokenStopsWorking) {
    Cli owner(server, alice);
    Cli member(server, bob);
    auto made = owner.call("create_webhook", fmt::format(R"({{"channelId":"{}","name":"  Herald \t"}})", channel));
    ASSERT_TRUE(made.ok) << made.text;
    const auto hook = ct::str(ct::at(made.value, "webhook"), "id");
    EXPECT_EQ(ct::str(ct::at(made.value, "webhook"), "name"), "Herald");
    const auto token = ct::str(made.value, "token");

    // The URL carries the token; posting to it needs no account, and the message
    // reaches the members in the webhook's name.
    auto url = owner.call("webhook_url", fmt::format(R"({{"webhookId":"{}","token":"{}"}})", hook, token));
    ASSERT_TRUE(url.ok) << url.text;
    const auto path = url.value.as_string().substr(base().size());
    EXPECT_EQ(path, "/v1/webhooks/" + hook + "/" + token);
    auto posted = http.request("POST", path, R"({"content":"deploy done"})");
    ASSERT_EQ(posted.status, 200u) << posted.body;
    const auto seen = member.gateway("messageCreate", "deploy done");
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.find(R"("username":"Herald")"), std::string::npos) << seen;
    EXPECT_NE(seen.find(R"("webhookId":")" + hook), std::string::npos) << seen;

    // A wrong token, or the token after a rotation, posts nothing.
    EXPECT_EQ(http.request("POST", "/v1/webhooks/" + hook + "/" + token + "x", R"({"content":"x"})").status, 401u);
    auto rotated = owner.call("rotate_webhook_token", fmt::format(R"({{"webhookId":"{}"}})", hook));
    ASSERT_TRUE(rotated.ok) << rotated.text;
    EXPECT_EQ(http.request("POST", path, R"({"content":"stale"})").status, 401u);
    EXPECT_EQ(
        http.request("POST", "/v1/webhooks/" + hook + "/" + ct::str(rotated.value, "token"), R"({"content":"fresh"})")
            .status,
        200u);

    // The manager's own messages in the webhook's name: sent, edited, deleted.
    auto sent = owner.call("send_webhook_message",
                           fmt::format(R"({{"webhookId":"{}","request":{{"content":5,"username":"   "}}}})", hook));
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_EQ(ct::str(sent.value, "content"), "5");
    const auto message = ct::str(sent.value, "id");
    auto edited = owner.call(
        "edit_webhook_message",
        fmt::format(R"({{"webhookId":"{}","messageId":"{}","request":{{"content":"six"}}}})", hook, message));
    ASSERT_TRUE(edited.ok) << edited.text;
    EXPECT_EQ(ct::str(edited.value, "content"), "six");
    EXPECT_FALSE(member.gateway("messageUpdate", "six").empty());
    auto gone =
        owner.call("delete_webhook_message", fmt::format(R"({{"webhookId":"{}","messageId":"{}"}})", hook, message));
    ASSERT_TRUE(gone.ok) << gone.text;
    EXPECT_EQ(gone.value.to_text(), "null");

    // Eleven embeds are refused before anything is sent.
    const auto before = requests("/v1/webhooks/");
    std::string embeds;
    for (int i = 0; i < 11; ++i) embeds += std::string(i ? "," : "") + R"({"title":"t"})";
    auto many =
        owner.call("send_webhook_message",
                   fmt::format(R"({{"webhookId":"{}","request":{{"content":"x","embeds":[{}]}}}})", hook, embeds));
    EXPECT_FALSE(many.ok);
    EXPECT_EQ(code_of(many), "40000");
    EXPECT_EQ(requests("/v1/webhooks/"), before);

    // The picture, renamed and moved webhooks, and who may manage them.
    auto pictured = owner.raw_call("set_webhook_avatar", std::string(png_base64),
                                   fmt::format(R"({{"x-webhook-id":"{}","x-content-type":"image/png"}})", hook));
    ASSERT_TRUE(pictured.ok) << pictured.text;
    EXPECT_FALSE(lacks(pictured.value, "avatar"));
    auto cleared = owner.raw_call("set_webhook_avatar", "", fmt::format(R"({{"x-webhook-id":"{}"}})", hook));
    ASSERT_TRUE(cleared.ok) << cleared.text;
    EXPECT_TRUE(lacks(cleared.value, "avatar"));
    auto bad_id = owner.raw_call("set_webhook_avatar", std::string(png_base64), R"({"x-webhook-id":"-1"})");
    EXPECT_FALSE(bad_id.ok);
    EXPECT_NE(bad_id.text.find("webhook avatar: x-webhook-id"), std::string::npos) << bad_id.text;
    auto renamed =
        owner.call("update_webhook", fmt::format(R"({{"webhookId":"{}","request":{{"name":"Crier"}}}})", hook));
    ASSERT_TRUE(renamed.ok) << renamed.text;
    EXPECT_EQ(ct::str(renamed.value, "name"), "Crier");
    auto listed = owner.call("list_webhooks", fmt::format(R"({{"channelId":"{}"}})", channel));
    ASSERT_TRUE(listed.ok) << listed.text;
    ASSERT_EQ(listed.value.as_array().size(), 1u);
    auto refused = member.call("list_webhooks", fmt::format(R"({{"channelId":"{}"}})", channel));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(code_of(refused), "40300");
    ASSERT_TRUE(owner.call("delete_webhook", fmt::format(R"({{"webhookId":"{}"}})", hook)).ok);
    EXPECT_EQ(owner.call("list_webhooks", fmt::format(R"({{"channelId":"{}"}})", channel)).value.to_text(), "[]");

    // Newest first, each step of the webhook's life, after the invites the members
    // joined through.
    EXPECT_EQ(audit_actions(owner, R"({"group":"community"})"),
              (std::vector<std::string>{"webhook.delete", "webhook.update", "webhook.token_rotate", "webhook.create",
                                        "invite.create", "invite.create"}));
}

TEST_F(Extras, CustomEmojiIsUploadedAndUsedInAReactionById) {
    Cli owner(server, alice);
    Cli member(server, bob);
    // "b%C3%BCro+1": the name "büro+1" decodes and is sent on; the service refuses it
    // as an emoji name.
    auto odd = owner.raw_call(
        "create_emoji", std::string(png_base64),
        fmt::format(R"({{"x-guild-id":"{}","x-name":"b%C3%BCro+1","x-content-type":"image/png"}})", guild));
    EXPECT_FALSE(odd.ok);
    EXPECT_EQ(code_of(odd), "40000");
    EXPECT_EQ(requests("/v1/guilds/" + guild + "/emojis"), 1u);
    for (const auto& [headers, text] : std::vector<std::pair<std::string, std::string>>{
             {R"({"x-name":"party"})", "emoji: x-guild-id"},
             {fmt::format(R"({{"x-guild-id":"{}","x-name":"pa%zzrty"}})", guild), "emoji: x-name"},
             {fmt::format(R"({{"x-guild-id":"{}","x-name":"%FF"}})", guild), "emoji: x-name"},
         }) {
        auto r = owner.raw_call("create_emoji", std::string(png_base64), headers);
        EXPECT_FALSE(r.ok) << headers;
        EXPECT_NE(r.text.find(text), std::string::npos) << r.text;
    }
    auto empty = owner.raw_call("create_emoji", "", fmt::format(R"({{"x-guild-id":"{}","x-name":"party"}})", guild));
    EXPECT_NE(empty.text.find("emoji: no image"), std::string::npos) << empty.text;

    auto made =
        owner.raw_call("create_emoji", std::string(png_base64),
                       fmt::format(R"({{"x-guild-id":"{}","x-name":"party","x-content-type":"image/png"}})", guild));
    ASSERT_TRUE(made.ok) << made.text;
    const auto emoji = ct::str(made.value, "id");
    EXPECT_EQ(ct::str(made.value, "name"), "party");
    EXPECT_FALSE(member.gateway("guildEmojisUpdate", "\"party\"").empty());

    // A member reacts with it by id; the reaction carries the stored name.
    auto msg = http.request("POST", "/v1/channels/" + channel + "/messages", R"({"content":"cake"})", carol.token);
    ASSERT_EQ(msg.status, 200u);
    const auto message = ct::str(msg.json(), "id");
    auto reacted = member.call("react", fmt::format(R"({{"channelId":"{}","messageId":"{}","emoji":"whatever:{}"}})",
                                                    channel, message, emoji));
    ASSERT_TRUE(reacted.ok) << reacted.text;
    const auto added = owner.gateway("messageReactionAdd", emoji);
    EXPECT_NE(added.find(R"("name":"party")"), std::string::npos) << added;
    auto unknown = member.call(
        "react", fmt::format(R"({{"channelId":"{}","messageId":"{}","emoji":"x:12345"}})", channel, message));
    EXPECT_FALSE(unknown.ok);

    // The guild's snapshot lists it; a rename and a deletion reach the members.
    auto snapshot = member.call("refresh_guild", ids());
    ASSERT_TRUE(snapshot.ok) << snapshot.text;
    EXPECT_NE(snapshot.value.find("emojis")->to_text().find("party"), std::string::npos);
    auto renamed = owner.call("rename_emoji", ids(fmt::format(R"(,"emojiId":"{}","name":"fiesta")", emoji)));
    ASSERT_TRUE(renamed.ok) << renamed.text;
    EXPECT_FALSE(member.gateway("guildEmojisUpdate", "fiesta").empty());
    EXPECT_FALSE(member.call("rename_emoji", ids(fmt::format(R"(,"emojiId":"{}","name":"mine")", emoji))).ok);
    auto deleted = owner.call("delete_emoji", ids(fmt::format(R"(,"emojiId":"{}")", emoji)));
    ASSERT_TRUE(deleted.ok) << deleted.text;
    EXPECT_FALSE(member.gateway("guildEmojisUpdate", R"("emojis":[])").empty());
}

TEST_F(Extras, GifPagesFollowTheirCursorsToTheEnd) {
    Cli user(server, bob);
    auto status = user.call("gif_status");
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_TRUE(status.value.find("available")->as_bool());
    auto categories = user.call("gif_categories", R"({"locale":"en"})");
    ASSERT_TRUE(categories.ok) << categories.text;
    EXPECT_GT(categories.value.as_array().size(), 1u);

    // Trending, page by page: every GIF once, and the last page without a cursor.
    std::set<std::string> seen;
    std::string cursor;
    int pages = 0;
    for (; pages < 20; ++pages) {
        auto page = user.call(
            "trending_gifs", cursor.empty() ? R"({"limit":7})" : fmt::format(R"({{"limit":7,"cursor":"{}"}})", cursor));
        ASSERT_TRUE(page.ok) << page.text;
        for (const auto& g : page.value.find("gifs")->as_array()) EXPECT_TRUE(seen.insert(ct::str(g, "id")).second);
        if (lacks(page.value, "next")) break;
        cursor = ct::str(page.value, "next");
    }
    EXPECT_GT(pages, 1);
    EXPECT_EQ(seen.size(), 30u);

    auto cats = user.call("search_gifs", R"({"query":"  kitten ","limit":50})");
    ASSERT_TRUE(cats.ok) << cats.text;
    ASSERT_FALSE(cats.value.find("gifs")->as_array().empty());
    for (const auto& g : cats.value.find("gifs")->as_array()) EXPECT_TRUE(ct::str(g, "id").starts_with("cat-"));
    const auto before = requests("/v1/gifs/search");
    auto blank = user.call("search_gifs", R"({"query":" \t "})");
    EXPECT_FALSE(blank.ok);
    EXPECT_NE(blank.text.find(R"("field":"q")"), std::string::npos) << blank.text;
    EXPECT_EQ(requests("/v1/gifs/search"), before);
}

TEST_F(Extras, DirectoryJoinAndJoinRequests) {
    Cli owner(server, alice);
    auto dave_account = ct::sign_up(http, "dave");
    auto erin_account = ct::sign_up(http, "erin");
    Cli dave(server, dave_account);
    Cli erin(server, erin_account);

    auto opened = owner.call(
        "set_guild_access", ids(R"(,"access":"public","description":"Board games","category":"gaming","locale":null)"));
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(opened.value.to_text(), "null");
    auto found = dave.call("discover_guilds", R"({"query":{"q":" board ","category":"gaming"}})");
    ASSERT_TRUE(found.ok) << found.text;
    ASSERT_EQ(found.value.find("guilds")->as_array().size(), 1u);
    EXPECT_EQ(ct::str(found.value.find("guilds")->as_array()[0], "id"), guild);
    EXPECT_EQ(dave.call("discover_guilds", R"({"query":{"category":"music"}})").value.find("guilds")->to_text(), "[]");
    auto card = dave.call("guild_preview", ids());
    ASSERT_TRUE(card.ok) << card.text;
    EXPECT_EQ(ct::num(card.value, "memberCount"), 3u);

    auto joined = dave.call("join_guild", ids());
    ASSERT_TRUE(joined.ok) << joined.text;
    EXPECT_EQ(ct::str(ct::at(joined.value, "guild"), "id"), guild);
    EXPECT_FALSE(owner.gateway("guildMemberAdd", dave_account.id).empty());

    // By request only: joining is refused with the code that says so; a request
    // reaches the moderators and, approved, lets the requester in.
    ASSERT_TRUE(owner.call("set_guild_access", ids(R"(,"access":"request")")).ok);
    auto refused = erin.call("join_guild", ids());
    EXPECT_EQ(code_of(refused), "40925");
    auto asked = erin.call("request_join", ids(R"(,"message":"  let me in  ")"));
    ASSERT_TRUE(asked.ok) << asked.text;
    EXPECT_EQ(ct::str(asked.value, "message"), "let me in");
    EXPECT_FALSE(owner.gateway("joinRequestCreate", guild).empty());
    auto waiting = owner.call("join_requests", ids(R"(,"limit":10)"));
    ASSERT_TRUE(waiting.ok) << waiting.text;
    ASSERT_EQ(waiting.value.as_array().size(), 1u);
    EXPECT_EQ(ct::str(waiting.value.as_array()[0], "userId"), erin_account.id);
    EXPECT_EQ(code_of(dave.call("approve_join_request", ids(",\"userId\":\"" + erin_account.id + "\""))), "40300");
    ASSERT_TRUE(owner.call("approve_join_request", ids(",\"userId\":\"" + erin_account.id + "\"")).ok);
    // The guild arrives, then the word that the request was approved.
    EXPECT_NE(erin.client_event("guild").find(guild), std::string::npos);
    EXPECT_NE(erin.gateway("joinRequestUpdate", guild).find("approved"), std::string::npos);

    // A request withdrawn, then one rejected.
    auto frank_account = ct::sign_up(http, "frank");
    Cli frank(server, frank_account);
    ASSERT_TRUE(frank.call("request_join", ids()).ok);
    ASSERT_TRUE(frank.call("withdraw_join_request", ids()).ok);
    EXPECT_EQ(code_of(frank.call("withdraw_join_request", ids())), "40400");
    ASSERT_TRUE(frank.call("request_join", ids(R"(,"message":null)")).ok);
    ASSERT_TRUE(
        owner.call("reject_join_request", ids(",\"userId\":\"" + frank_account.id + "\",\"reason\":\" spam \"")).ok);
    EXPECT_NE(frank.gateway("joinRequestUpdate", "rejected").find(guild), std::string::npos);
    EXPECT_EQ(owner.call("join_requests", ids()).value.to_text(), "[]");

    const auto log = audit_actions(owner, R"({"group":"members"})");
    EXPECT_EQ(log, (std::vector<std::string>{"join_request.reject", "join_request.approve"}));
}

TEST_F(Extras, ReportsOwnershipAndAccountDeletion) {
    Cli owner(server, alice);
    Cli mod(server, bob);
    auto msg = http.request("POST", "/v1/channels/" + channel + "/messages", R"({"content":"rude"})", carol.token);
    ASSERT_EQ(msg.status, 200u);
    auto filed = mod.call("report", fmt::format(R"({{"target":{{"kind":"message","channelId":"{}","messageId":"{}"}},)"
                                                R"("reason":"harassment","details":"  \n "}})",
                                                channel, ct::str(msg.json(), "id")));
    ASSERT_TRUE(filed.ok) << filed.text;
    ASSERT_TRUE(filed.value.is_string()) << filed.text;
    const auto report = filed.value.as_string();
    auto open = owner.call("guild_reports", ids(R"(,"status":"open")"));
    ASSERT_TRUE(open.ok) << open.text;
    ASSERT_EQ(open.value.as_array().size(), 1u);
    EXPECT_EQ(ct::str(open.value.as_array()[0], "id"), report);
    EXPECT_TRUE(lacks(open.value.as_array()[0], "details"));
    EXPECT_EQ(ct::str(ct::at(open.value.as_array()[0], "snapshot"), "content"), "rude");
    EXPECT_EQ(code_of(mod.call("guild_reports", ids())), "40300");
    ASSERT_TRUE(owner.call("set_report_status", ids(",\"reportId\":\"" + report + "\",\"status\":\"resolved\"")).ok);
    EXPECT_EQ(owner.call("guild_reports", ids(R"(,"status":"open")")).value.to_text(), "[]");
    EXPECT_EQ(owner.call("guild_reports", ids(R"(,"status":"resolved","limit":5)")).value.as_array().size(), 1u);

    // The owner cannot leave the account while owning the guild.
    auto owning = owner.call("delete_account", fmt::format(R"({{"password":"{}"}})", alice.password));
    EXPECT_FALSE(owning.ok);
    EXPECT_NE(owning.text.find(guild), std::string::npos) << owning.text;
    // Ownership moves with the right password only.
    EXPECT_FALSE(owner.call("transfer_guild", ids(",\"userId\":\"" + bob.id + "\",\"password\":\"wrong\"")).ok);
    auto handed =
        owner.call("transfer_guild", ids(fmt::format(R"(,"userId":"{}","password":"{}")", bob.id, alice.password)));
    ASSERT_TRUE(handed.ok) << handed.text;
    EXPECT_EQ(ct::str(ct::at(mod.call("refresh_guild", ids()).value, "guild"), "ownerId"), bob.id);

    // Now the deletion is taken: the session ends, a sign-in is refused in the grace
    // period with the day it is due, a restore signs in again.
    auto deleted = owner.call("delete_account", fmt::format(R"({{"password":"{}"}})", alice.password));
    ASSERT_TRUE(deleted.ok) << deleted.text;
    EXPECT_EQ(owner.call("get_consents").text.find("\"ok\""), std::string::npos);
    auto login = owner.call(
        "login", fmt::format(R"({{"serverUrl":"{}","username":"alice","password":"{}"}})", base(), alice.password));
    EXPECT_EQ(code_of(login), "40303");
    EXPECT_NE(login.text.find("deletionDueAt"), std::string::npos) << login.text;
    auto restored =
        owner.call("restore_account",
                   fmt::format(R"({{"serverUrl":"{}","username":" alice ","password":"{}"}})", base(), alice.password));
    ASSERT_TRUE(restored.ok) << restored.text;
    EXPECT_EQ(ct::str(restored.value, "username"), "alice");
    EXPECT_EQ(ct::str(restored.value, "serverUrl"), base());

    // Deleted again and made due: the account is gone.
    ASSERT_TRUE(owner.call("delete_account", fmt::format(R"({{"password":"{}"}})", alice.password)).ok);
    EXPECT_EQ(http.request("POST", "/__control/deletion-due", R"({"username":"alice"})").status, 204u);
    EXPECT_EQ(
        code_of(owner.call("restore_account", fmt::format(R"({{"serverUrl":"{}","username":"alice","password":"{}"}})",
                                                          base(), alice.password))),
        "40100");

    Cli heir(server, bob);
    EXPECT_EQ(audit_actions(heir)[0], "guild.transfer");
}

TEST_F(Extras, AuditLogFiltersByUserAndPagesNewestFirst) {
    Cli owner(server, alice);
    {
        Cli member(server, carol);
        EXPECT_EQ(code_of(member.call("audit_log", ids(R"(,"query":{})"))), "40300");
    }
    ASSERT_TRUE(owner.call("ban_member", ids(fmt::format(R"(,"userId":"{}","reason":"spam")", carol.id))).ok);
    ASSERT_TRUE(owner.call("unban_member", ids(fmt::format(R"(,"userId":"{}")", carol.id))).ok);
    ASSERT_TRUE(owner.call("kick_member", ids(fmt::format(R"(,"userId":"{}")", bob.id))).ok);

    EXPECT_EQ(audit_actions(owner, fmt::format(R"({{"user":"{}"}})", carol.id)),
              (std::vector<std::string>{"member.unban", "member.ban"}));
    // The invites the members joined through are in the log too, apart from the members'.
    const auto community = audit_actions(owner, R"({"group":"community"})");
    EXPECT_NE(std::find(community.begin(), community.end(), "invite.create"), community.end());
    auto first = owner.call("audit_log", ids(R"(,"query":{"limit":2,"group":"members"})"));
    ASSERT_TRUE(first.ok) << first.text;
    const auto& entries = first.value.find("entries")->as_array();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(ct::str(entries[0], "action"), "member.kick");
    EXPECT_TRUE(first.value.find("hasMore")->as_bool());
    EXPECT_NE(first.value.find("users")->to_text().find("\"bob\""), std::string::npos);
    auto second = owner.call("audit_log", ids(fmt::format(R"(,"query":{{"limit":2,"group":"members","before":"{}"}})",
                                                          ct::str(entries[1], "id"))));
    ASSERT_TRUE(second.ok) << second.text;
    ASSERT_EQ(second.value.find("entries")->as_array().size(), 1u);
    EXPECT_EQ(ct::str(second.value.find("entries")->as_array()[0], "action"), "member.ban");
    EXPECT_EQ(ct::str(second.value.find("entries")->as_array()[0], "reason"), "spam");
    EXPECT_FALSE(second.value.find("hasMore")->as_bool());
}

TEST_F(Extras, PasswordsSessionsAndGuildDeletion) {
    Cli owner(server, alice);
    Cli member(server, bob);
    Cli second(server, bob);  // bob's other device

    // A reset asked for from the sign-in screen: the code from the mail, a resend that
    // keeps working, then the new password signs in; the old one no longer does.
    auto asked = member.call("request_password_reset", fmt::format(R"({{"serverUrl":"{}","login":"bob"}})", base()));
    ASSERT_TRUE(asked.ok) << asked.text;
    EXPECT_EQ(asked.text.find("ticket"), std::string::npos) << "the ticket stays in the client: " << asked.text;
    ASSERT_TRUE(member.call("resend_password_reset").ok);
    auto code = ct::str(http.request("GET", "/__control/mailbox?email=" + bob.email).json(), "code");
    std::string wrong = code == "000000" ? "111111" : "000000";
    EXPECT_FALSE(
        member
            .call("confirm_password_reset", fmt::format(R"({{"code":"{}","newPassword":"a new long secret"}})", wrong))
            .ok);
    auto confirmed = member.call("confirm_password_reset",
                                 fmt::format(R"({{"code":"{}","newPassword":"a new long secret"}})", code));
    ASSERT_TRUE(confirmed.ok) << confirmed.text;
    EXPECT_EQ(ct::str(confirmed.value, "username"), "bob");
    // It signed in afresh: a new session whose gateway sees the guild once its ready
    // is in. What the member's gateway is later expected to carry waits for that ready,
    // as a change made before it shows only in its snapshot, not as a dispatch.
    EXPECT_FALSE(member.client_event("snapshot", guild).empty());
    // Nothing is pending any more: the commands refuse before sending anything.
    const auto resets = requests("/v1/auth/password-reset");
    EXPECT_FALSE(member.call("resend_password_reset").ok);
    EXPECT_FALSE(member.call("confirm_password_reset", R"({"code":"123456","newPassword":"a new long secret"})").ok);
    EXPECT_EQ(requests("/v1/auth/password-reset"), resets);
    // A reset taken back cannot be confirmed.
    ASSERT_TRUE(member.call("request_password_reset", fmt::format(R"({{"serverUrl":"{}","login":"bob"}})", base())).ok);
    EXPECT_EQ(member.call("cancel_password_reset").value.to_text(), "null");
    EXPECT_FALSE(member.call("confirm_password_reset", R"({"code":"123456","newPassword":"a third long one"})").ok);
    EXPECT_EQ(
        http.request("POST", "/v1/auth/login", R"({"username":"bob","password":")" + bob.password + R"("})").status /
            100,
        4u);

    // A password change needs the current one and answers how many other sessions ended.
    EXPECT_FALSE(
        member.call("change_password", R"({"currentPassword":"not it","newPassword":"yet another secret"})").ok);
    auto changed =
        member.call("change_password", R"({"currentPassword":"a new long secret","newPassword":"yet another secret"})");
    ASSERT_TRUE(changed.ok) << changed.text;
    ASSERT_EQ(changed.value.kind(), json::Value::Kind::u64) << changed.text;
    // Signing the other sessions out ends the one just signed in elsewhere.
    auto elsewhere = http.request("POST", "/v1/auth/login", R"({"username":"bob","password":"yet another secret"})");
    ASSERT_EQ(elsewhere.status, 200u) << elsewhere.body;
    const auto token = ct::str(elsewhere.json(), "token");
    auto others = member.call("logout_others");
    ASSERT_TRUE(others.ok) << others.text;
    EXPECT_EQ(others.value.to_text(), "1");
    EXPECT_EQ(http.request("GET", "/v1/users/@me", {}, token).status, 401u);
    EXPECT_TRUE(member.call("get_consents").ok);  // this session stays

    // The chosen status reaches the guild's other members.
    ASSERT_TRUE(owner.call("set_status", R"({"status":"doNotDisturb"})").ok);
    EXPECT_FALSE(member.gateway("presenceUpdate", "doNotDisturb").empty());
    EXPECT_FALSE(owner.call("set_status", R"({"status":"away"})").ok);

    // Deleting the guild: the owner only, with the password; the members are told.
    EXPECT_EQ(code_of(member.call("delete_guild", ids(fmt::format(R"(,"password":"{}")", "yet another secret")))),
              "40300");
    EXPECT_FALSE(owner.call("delete_guild", ids(R"(,"password":"wrong")")).ok);
    auto gone = owner.call("delete_guild", ids(fmt::format(R"(,"password":"{}")", alice.password)));
    ASSERT_TRUE(gone.ok) << gone.text;
    EXPECT_EQ(gone.value.to_text(), "null");
    EXPECT_FALSE(member.gateway("guildDelete", guild).empty());
    EXPECT_EQ(http.request("GET", "/v1/guilds/" + guild, {}, alice.token).status, 404u);
}

TEST_F(Extras, PersonalAndNotificationSettingsFollowTheAccount) {
    Cli laptop(server, bob);
    Cli desk(server, bob);
    // A change answers what the service kept; the other device reads it on a refresh,
    // and the held copy answers without asking the service.
    auto colours = laptop.call("update_personal_settings", R"({"patch":{"statusColors":{"online":"#00ff00"}}})");
    ASSERT_TRUE(colours.ok) << colours.text;
    EXPECT_EQ(ct::str(ct::at(colours.value, "statusColors"), "online"), "#00ff00");
    auto refreshed = desk.call("refresh_personal_settings");
    ASSERT_TRUE(refreshed.ok) << refreshed.text;
    EXPECT_EQ(ct::str(ct::at(refreshed.value, "statusColors"), "online"), "#00ff00");
    const auto preferences = requests("/v1/users/@me/preferences");
    EXPECT_EQ(desk.call("get_personal_settings").value.to_text(), refreshed.value.to_text());
    EXPECT_FALSE(desk.call("update_personal_settings", R"({"patch":{"statusColors":5}})").ok);
    EXPECT_FALSE(desk.call("update_personal_settings", "{}").ok);
    EXPECT_EQ(requests("/v1/users/@me/preferences"), preferences);

    auto quiet = laptop.call("update_notification_settings", R"({"patch":{"global":{"desktop":false}}})");
    ASSERT_TRUE(quiet.ok) << quiet.text;
    EXPECT_FALSE(ct::at(ct::at(quiet.value, "global"), "desktop").as_bool());
    auto held = laptop.call("get_notification_settings");
    ASSERT_TRUE(held.ok) << held.text;
    EXPECT_EQ(held.value.to_text(), quiet.value.to_text());
    EXPECT_FALSE(laptop.call("update_notification_settings", R"({"patch":{"global":{"desktop":"no"}}})").ok);
    EXPECT_FALSE(laptop.call("set_viewing_channel", R"({"channelId":"12x"})").ok);
    EXPECT_TRUE(laptop.call("set_viewing_channel", fmt::format(R"({{"channelId":"{}"}})", channel)).ok);
    EXPECT_TRUE(laptop.call("set_viewing_channel", R"({"channelId":null})").ok);

    // A plan changed on the service shows once the entitlements are fetched again;
    // until then the held copy stays.
    auto before = laptop.call("get_entitlements");
    ASSERT_TRUE(before.ok) << before.text;
    ASSERT_EQ(http.request("POST", "/__control/tier", R"({"username":"bob","tier":"quorin"})").status, 204u);
    EXPECT_EQ(laptop.call("get_entitlements").value.to_text(), before.value.to_text());
    auto fetched = laptop.call("refresh_entitlements");
    ASSERT_TRUE(fetched.ok) << fetched.text;
    EXPECT_EQ(ct::str(fetched.value, "tier"), "quorin");
    EXPECT_EQ(laptop.call("get_entitlements").value.to_text(), fetched.value.to_text());
    EXPECT_EQ(laptop.call("set_away", R"({"away":true})").value.to_text(), "null");
    EXPECT_FALSE(laptop.call("set_away", R"({"away":"yes"})").ok);

    // The colour presets and the warnings for colours too close to the background.
    auto presets = laptop.call("status_color_presets");
    ASSERT_TRUE(presets.ok) << presets.text;
    EXPECT_EQ(presets.value.as_array().size(), 5u);
    auto warnings = laptop.call(
        "status_color_warnings",
        R"({"colors":{"online":"#000000","idle":"#010101","doNotDisturb":"#ff0000","offline":"#777777"},"background":"#000000"})");
    ASSERT_TRUE(warnings.ok) << warnings.text;
    EXPECT_NE(warnings.value.to_text().find(R"({"kind":"lowContrast","status":"online"})"), std::string::npos)
        << warnings.text;
}

TEST_F(Extras, LinkedIdsNameAndConsent) {
    Cli owner(server, alice);
    Cli member(server, bob);
    const auto before = requests("/v1/guilds/" + guild + "/linked-ids");
    for (const auto* bad : {"12345678901234", "123456789012345678901", "12345678901234a", "1234567 89012345"}) {
        auto r = owner.call("set_linked_id",
                            ids(fmt::format(R"(,"provider":"tessel","externalId":"{}","userId":"{}")", bad, bob.id)));
        EXPECT_NE(r.text.find("15 to 20 digits"), std::string::npos) << bad << ": " << r.text;
    }
    EXPECT_EQ(requests("/v1/guilds/" + guild + "/linked-ids"), before);
    auto set =
        owner.call("set_linked_id",
                   ids(fmt::format(R"(,"provider":"tessel","externalId":" 123456789012345 ","userId":"{}")", bob.id)));
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(ct::str(set.value, "externalId"), "123456789012345");
    EXPECT_EQ(requests("/v1/guilds/" + guild + "/linked-ids/tessel/123456789012345"), 1u);
    auto all = owner.call("linked_ids", ids());
    ASSERT_TRUE(all.ok) << all.text;
    ASSERT_EQ(all.value.as_array().size(), 1u);
    auto mine = member.call("my_linked_ids", ids());
    ASSERT_TRUE(mine.ok) << mine.text;
    EXPECT_EQ(mine.value.as_array().size(), 1u);
    ASSERT_TRUE(member.call("remove_my_linked_id", ids(R"(,"provider":"tessel")")).ok);
    EXPECT_EQ(owner.call("linked_ids", ids()).value.to_text(), "[]");
    // A manager removes another member's link too; a member may not.
    ASSERT_TRUE(
        owner
            .call("set_linked_id",
                  ids(fmt::format(R"(,"provider":"tessel","externalId":"123456789012345","userId":"{}")", bob.id)))
            .ok);
    const auto link = ids(R"(,"provider":"tessel","externalId":"123456789012345")");
    EXPECT_EQ(code_of(member.call("remove_linked_id", link)), "40300");
    auto unlinked = owner.call("remove_linked_id", link);
    ASSERT_TRUE(unlinked.ok) << unlinked.text;
    EXPECT_EQ(unlinked.value.to_text(), "null");
    EXPECT_EQ(owner.call("linked_ids", ids()).value.to_text(), "[]");

    // Someone who left still has a name for their old messages, from the client's memory.
    EXPECT_EQ(owner.call("former_author", ids(",\"userId\":\"" + carol.id + "\"")).value.to_text(), "null");
    ASSERT_EQ(http.request("DELETE", "/v1/guilds/" + guild + "/members/@me", {}, carol.token).status / 100, 2u);
    ASSERT_FALSE(owner.gateway("guildMemberRemove", carol.id).empty());
    auto former = owner.call("former_author", ids(",\"userId\":\"" + carol.id + "\""));
    ASSERT_TRUE(former.ok) << former.text;
    EXPECT_EQ(ct::str(former.value, "username"), "carol") << former.text;

    // The user name: trimmed, confirmed with the password, and unique.
    auto renamed =
        member.call("change_username", fmt::format(R"({{"username":" bobby ","password":"{}"}})", bob.password));
    ASSERT_TRUE(renamed.ok) << renamed.text;
    EXPECT_EQ(ct::str(renamed.value, "username"), "bobby");
    EXPECT_FALSE(member.call("change_username", R"({"username":"carol","password":"correct horse"})").ok);
    auto free =
        member.call("check_availability", fmt::format(R"({{"serverUrl":"{}","username":" bob ","email":""}})", base()));
    ASSERT_TRUE(free.ok) << free.text;
    EXPECT_TRUE(free.value.find("username")->as_bool());

    // The e-mail consent, given and withdrawn.
    auto consents = member.call("get_consents");
    ASSERT_TRUE(consents.ok) << consents.text;
    EXPECT_FALSE(consents.value.find("emailTransfer")->as_bool());
    auto given = member.call("set_email_consent", R"({"give":true})");
    ASSERT_TRUE(given.ok) << given.text;
    EXPECT_TRUE(given.value.find("emailTransfer")->as_bool());
    EXPECT_FALSE(lacks(given.value, "emailTransferAt"));
    auto withdrawn = member.call("set_email_consent", R"({"give":false})");
    EXPECT_FALSE(lacks(withdrawn.value, "emailTransferWithdrawnAt"));
    EXPECT_FALSE(member.call("set_email_consent", R"({"give":"true"})").ok);
}

}  // namespace

namespace {

using namespace oru_cli_test;

// The validation error of a confirmation that is no longer (or never was) open.
bool ticket_expired(const Cli::Reply& r) {
    return !r.ok && r.text.find(R"("field":"ticket")") != std::string::npos &&
           r.text.find("expired: sign in again") != std::string::npos;
}

// Sign-up leaves a confirmation open: another mail can be asked for (the confirmation
// keeps working, its ticket never shown), and a confirmation given up cannot be used.
TEST_F(Extras, VerificationMailIsSentAgainAndAnOpenConfirmationIsGivenUp) {
    Cli cli{Cli::SignedOut{}};
    const auto verifies = [&] { return requests("/v1/auth/verify-email"); };
    const auto at_start = verifies();  // the fixture's own sign-ups
    // Nothing open: refused before anything is sent.
    EXPECT_TRUE(ticket_expired(cli.call("resend_verification"))) << "nothing is pending";
    EXPECT_EQ(verifies(), at_start);
    EXPECT_EQ(cli.call("cancel_verification").value.to_text(), "null");

    const auto sign_up = [&](const std::string& name) {
        return cli.call("register", fmt::format(R"({{"serverUrl":"{}","username":"{}","email":"{}@oru.invalid",)"
                                                R"("password":"a long secret","inviteCode":null,)"
                                                R"("acceptTerms":true,"abroadTransferConsent":true}})",
                                                base(), name, name));
    };
    auto made = sign_up("dave");
    ASSERT_TRUE(made.ok) << made.text;

    auto again = cli.call("resend_verification");
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(ct::str(again.value, "email"), "dave@oru.invalid");
    EXPECT_EQ(again.value.find("expiresAt")->kind(), json::Value::Kind::u64) << again.text;
    EXPECT_EQ(again.value.find("resendAfterMs")->kind(), json::Value::Kind::u64) << again.text;
    EXPECT_EQ(again.value.find("verified"), nullptr) << "left out while false: " << again.text;
    EXPECT_EQ(again.text.find("ticket"), std::string::npos) << "the ticket stays in the client: " << again.text;
    EXPECT_EQ(requests("/v1/auth/verify-email/resend"), 1u);
    // The new mail's code confirms the address and signs the user in.
    const auto code_now = ct::str(http.request("GET", "/__control/mailbox?email=dave@oru.invalid").json(), "code");
    EXPECT_FALSE(code_now.empty());
    auto verified = cli.call("verify_email", fmt::format(R"({{"code":"{}"}})", code_now));
    ASSERT_TRUE(verified.ok) << verified.text;
    EXPECT_EQ(ct::str(verified.value, "username"), "dave");

    // Another sign-up, given up: its code no longer confirms anything, and nothing is sent.
    ASSERT_TRUE(cli.call("logout").ok);
    ASSERT_TRUE(sign_up("erin").ok);
    const auto code = ct::str(http.request("GET", "/__control/mailbox?email=erin@oru.invalid").json(), "code");
    EXPECT_EQ(cli.call("cancel_verification").value.to_text(), "null");
    const auto before = verifies();
    EXPECT_TRUE(ticket_expired(cli.call("verify_email", fmt::format(R"({{"code":"{}"}})", code))));
    EXPECT_TRUE(ticket_expired(cli.call("resend_verification")));
    EXPECT_EQ(verifies(), before);
    EXPECT_EQ(http.request("POST", "/v1/auth/login", R"({"username":"erin","password":"a long secret"})").status / 100,
              4u)
        << "the address was never confirmed";
}

// The desktop's handler for web links, set up for one program: a script that writes
// down every address it is handed.
struct FakeOpener {
    std::filesystem::path dir;
    std::filesystem::path log;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;

    FakeOpener() {
        char tmpl[] = "/tmp/oru-opener-XXXXXX";
        dir = ::mkdtemp(tmpl);
        log = dir / "opened";
        std::filesystem::create_directories(dir / "data" / "applications");
        std::filesystem::create_directories(dir / "config");
        const auto script = dir / "opener.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::ofstream(dir / "data" / "applications" / "oru-test-opener.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
               "x-scheme-handler/vell;x-scheme-handler/ftp;\n";
        std::ofstream mime(dir / "config" / "mimeapps.list");
        mime << "[Default Applications]\n";
        for (const char* s : {"http", "https", "mailto", "vell", "ftp"})
            mime << "x-scheme-handler/" << s << "=oru-test-opener.desktop\n";
        // The program started next finds only this handler.
        set("XDG_DATA_HOME", (dir / "data").string());
        set("XDG_CONFIG_HOME", (dir / "config").string());
        set("XDG_DATA_DIRS", (dir / "none").string());
        set("XDG_CONFIG_DIRS", (dir / "none").string());
    }
    ~FakeOpener() {
        for (const auto& [name, value] : saved)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    // The addresses handed over so far, once `count` of them are there (bounded).
    std::vector<std::string> opened(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::vector<std::string> lines;
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count || std::chrono::steady_clock::now() > until) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
};

// Web links reach the desktop's handler in their normal form; nothing else reaches it.
TEST(LinkCommands, OnlyWebLinksReachTheDesktopsHandler) {
    FakeOpener opener;
    Cli cli{Cli::SignedOut{}};
    const std::pair<const char*, const char*> refused[] = {
        {R"("mailto:a@example.org")", "only web links open"},
        {R"("vell://channel/1/2")", "only web links open"},
        {R"x("javascript:alert(1)")x", "only web links open"},
        {R"("ftp://example.org/x")", "only web links open"},
        {R"("  ")", "not a link"},
        {R"("example.org")", "not a link"},
    };
    for (const auto& [url, why] : refused) {
        auto r = cli.call("open_link", fmt::format(R"({{"url":{}}})", url));
        EXPECT_FALSE(r.ok) << url;
        EXPECT_NE(r.text.find(why), std::string::npos) << url << ": " << r.text;
        EXPECT_NE(r.text.find(R"("field":"url")"), std::string::npos) << r.text;
    }
    // Not text: the argument error, not the link check.
    auto number = cli.call("open_link", R"({"url":5})");
    EXPECT_FALSE(number.ok);
    EXPECT_EQ(number.text.find("not a link"), std::string::npos) << number.text;

    EXPECT_EQ(cli.call("open_link", R"({"url":"  https://example.org/a b?q=1 2  "})").value.to_text(), "null");
    EXPECT_EQ(cli.call("open_link", R"({"url":"HTTP://Example.ORG"})").value.to_text(), "null");
    auto seen = opener.opened(2);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"http://example.org/", "https://example.org/a%20b?q=1%202"}));
}

// A command line is text, where a key can come twice: a record argument given a field
// twice is refused as the frame's argument error, and nothing of it is stored.
TEST(CommandLines, ARecordFieldGivenTwiceIsRefusedAndNothingIsStored) {
    Cli cli{Cli::SignedOut{}};
    auto before = cli.call("get_audio_settings");
    ASSERT_TRUE(before.ok) << before.text;
    auto twice = cli.call("set_audio_settings", R"({"settings":{"inputGain":1,"inputGain":2}})");
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.value.to_text(),
              R"("invalid args `settings` for command `set_audio_settings`: duplicate field `inputGain`")")
        << twice.text;
    EXPECT_EQ(cli.call("get_audio_settings").value, before.value);
    // The same record once: stored.
    auto once = cli.call("set_audio_settings", R"({"settings":{"inputGain":2}})");
    ASSERT_TRUE(once.ok) << once.text;
    EXPECT_EQ(cli.call("get_audio_settings").value.find("inputGain")->to_text(), "2.0");
}

}  // namespace
