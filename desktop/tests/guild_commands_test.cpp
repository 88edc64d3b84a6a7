// The guild, message and settings commands driven through oru-cli against the
// stand-in chat service, with an owner and members each in their own program: the
// replies, the dispatches each of them receives and the refusals.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "cli_session.hpp"
#include "client_support.hpp"
#include "fixture.hpp"
#include "oru/json/value.hpp"
#include "oru/model/common/permissions.hpp"

namespace ct = oru::chat::testing;
namespace json = oru::json;
using oru::test::ChildProcess;

namespace {

using namespace oru_cli_test;

// The payload of the next "interactionCreate" the bot receives; null when none comes.
json::Value next_interaction(ct::GatewayClient& bot) {
    // The 20 seconds bound each wait for one frame, not the whole search, so other dispatches
    // arriving in between lengthen the total time.
    while (auto frame = bot.until_op("dispatch", std::chrono::seconds(20))) {
        const auto& event = ct::at(ct::at(*frame, "d"), "event");
        // Dispatches of other kinds are read and dropped here, so a later wait on the same client
        // cannot find them. The payload goes out by value and does not depend on the frame, which
        // ends with this turn of the loop.
        if (ct::str(event, "t") == "interactionCreate") return ct::at(event, "d");
    }
    // Callers check is_object() on the result, which turns this null into a test failure before
    // any field is read.
    return {};
}

// An owner and two members of one guild, each with their own program.
struct Guild : HallGuild {
    // A message of the bot with one button, "go".
    ct::HttpReply post_with_button(const std::string& bot_token, const std::string& method = "POST",
                                   const std::string& message = {}) {
        // With no message id the path ends in "/messages" and a POST makes a new message. With id
        // "42" and PATCH it ends in "/messages/42" and the same body puts the button back on that
        // message.
        return http.request(
            method, "/v1/channels/" + channel + "/messages" + (message.empty() ? "" : "/" + message),
            R"({"content":"pick","components":[{"components":[{"type":"button","style":"primary","label":"Go","customId":"go"}]}]})",
            bot_token);
    }
};

// The steps build on one another: bob's role is made, given, taken and given again, and the bans
// after that are made with the rights it carries. Moving a step changes what the later refusals
// prove.
TEST_F(Guild, RolesMembersAndBans) {
    Cli owner(server, alice);
    Cli mod(server, bob);
    // The owner makes a moderator role and an administrator role above it.
    auto mods = owner.call(
        "create_role", ids(fmt::format(R"(,"request":{{"name":"mods","permissions":"{}"}})",
                                       bits({oru::model::Permission::MANAGE_ROLES, oru::model::Permission::BAN_MEMBERS,
                                             oru::model::Permission::KICK_MEMBERS}))));
    // Checks whose value is read further down use ASSERT, which ends the test at once; EXPECT is
    // kept for results that nothing later depends on.
    ASSERT_TRUE(mods.ok) << mods.text;
    EXPECT_EQ(ct::str(mods.value, "name"), "mods");
    // The request can also be written as an array, with the fields by position instead of by name.
    // Here the name comes first, then the permissions, a null for a field left unset, and true in
    // the fourth place, which is read back below as "hoist".
    auto admins = owner.call("create_role", ids(fmt::format(R"(,"request":["admins","{}",null,true])",
                                                            bits({oru::model::Permission::ADMINISTRATOR}))));
    ASSERT_TRUE(admins.ok) << admins.text;
    EXPECT_TRUE(admins.value.find("hoist")->as_bool());
    const auto mods_id = ct::str(mods.value, "id"), admins_id = ct::str(admins.value, "id");

    auto given = owner.call("set_member_role",
                            ids(fmt::format(R"(,"userId":"{}","roleId":"{}","assigned":true)", bob.id, mods_id)));
    ASSERT_TRUE(given.ok) << given.text;
    // The ids are searched for in the text of the whole array, so the check holds wherever in the
    // list the role stands.
    EXPECT_NE(given.value.find("roleIds")->to_text().find(mods_id), std::string::npos) << given.text;
    // An empty string stands for a dispatch that did not come. This one is read from bob's own
    // program, so it shows that the change reaches the member concerned and not just the owner who
    // made it.
    EXPECT_FALSE(mod.gateway("guildMemberUpdate").empty());

    // The moderator cannot hand himself the role above his own.
    auto climb = mod.call("set_member_role",
                          ids(fmt::format(R"(,"userId":"{}","roleId":"{}","assigned":true)", bob.id, admins_id)));
    // Bob holds MANAGE_ROLES at this point, so the refusal is not for a missing right to manage
    // roles. Without the role given above, this check would pass for the wrong reason.
    EXPECT_FALSE(climb.ok);
    EXPECT_EQ(code_of(climb), "40300");
    // Taking a role away answers the member as it now stands.
    auto taken = owner.call("set_member_role",
                            ids(fmt::format(R"(,"userId":"{}","roleId":"{}","assigned":false)", bob.id, mods_id)));
    ASSERT_TRUE(taken.ok) << taken.text;
    // The list is empty rather than missing once the last role is gone, and no role that every
    // member might hold shows up in it.
    EXPECT_EQ(taken.value.find("roleIds")->to_text(), "[]");
    // Bob gets the role back because the ban and the unban below run through his program and need
    // its BAN_MEMBERS bit.
    ASSERT_TRUE(owner
                    .call("set_member_role",
                          ids(fmt::format(R"(,"userId":"{}","roleId":"{}","assigned":true)", bob.id, mods_id)))
                    .ok);

    // A ban with a reason padded by white space keeps the text; the banned member
    // cannot come back through an invite until the ban is lifted.
    auto ban = mod.call("ban_member", ids(fmt::format(R"(,"userId":"{}","reason":" \u3000spam  here\t")", carol.id)));
    ASSERT_TRUE(ban.ok) << ban.text;
    // A command with nothing to report succeeds with a null value, so ok has to be checked on its
    // own.
    EXPECT_EQ(ban.value.to_text(), "null");
    // To the other members a ban looks like a departure: the owner's program is told with the same
    // dispatch name as a removal.
    EXPECT_FALSE(owner.gateway("guildMemberRemove").empty());
    auto bans = owner.call("list_bans", ids());
    ASSERT_TRUE(bans.ok) << bans.text;
    ASSERT_EQ(bans.value.as_array().size(), 1u);
    // Only the ends are trimmed. The input starts with a space and the wide space U+3000 and ends
    // with a tab; all three go, while the two spaces between the words stay.
    EXPECT_EQ(ct::str(bans.value.as_array()[0], "reason"), "spam  here");
    // The owner reads the list, yet the entry names bob, who gave the ban, so the field follows
    // the caller of ban_member and not the reader.
    EXPECT_EQ(ct::str(bans.value.as_array()[0], "bannedBy"), bob.id);
    // join gives the HTTP status of carol's attempt. 403 here and 200 after the unban show that
    // the ban alone kept her out, and the second join makes her a member again for the next ban.
    EXPECT_EQ(join(carol), 403u);
    ASSERT_TRUE(mod.call("unban_member", ids(fmt::format(R"(,"userId":"{}")", carol.id))).ok);
    EXPECT_EQ(join(carol), 200u);
    // A blank reason is no reason.
    ASSERT_TRUE(owner.call("ban_member", ids(fmt::format(R"(,"userId":"{}","reason":"   ")", carol.id))).ok);
    // Index 0 is the new ban, since the first one was lifted and the list holds no other. The
    // three spaces are trimmed to nothing and stored as null, not as an empty string.
    EXPECT_EQ(owner.call("list_bans", ids()).value.as_array()[0].find("reason")->to_text(), "null");

    // Nobody acts on the owner; a member without the right is refused.
    EXPECT_EQ(code_of(mod.call("kick_member", ids(fmt::format(R"(,"userId":"{}")", alice.id)))), "40300");
    // The role carries three bits, for managing roles, banning and kicking, and none of them opens
    // the list of bots.
    EXPECT_EQ(code_of(mod.call("list_bots", ids())), "40300");

    // Nudges reach the nudged member, at most one every few seconds.
    ASSERT_TRUE(mod.call("nudge_member", ids(fmt::format(R"(,"userId":"{}")", alice.id))).ok);
    // The second argument narrows the search to a dispatch containing that text, here the id of
    // bob, who sent the nudge.
    EXPECT_FALSE(owner.gateway("nudge", bob.id).empty());
    auto again = mod.call("nudge_member", ids(fmt::format(R"(,"userId":"{}")", alice.id)));
    // The second nudge follows at once, well inside the pause between two nudges, so no sleep is
    // needed to provoke the refusal.
    EXPECT_EQ(code_of(again), "42900");
    // find gives a null pointer for a missing key, so this checks that the refusal tells the
    // caller how long to wait.
    EXPECT_NE(again.value.find("retryAfterMs"), nullptr) << again.text;

    // The service makes a role but its reply does not read: the answer says the role
    // was made, so that nobody makes it twice.
    ASSERT_EQ(http.request("POST", "/__control/faults",
                           R"({"method":"POST","pathPrefix":"/v1/guilds/)" + guild +
                               R"(/roles","status":200,"body":"{\"id\":","after":true,"times":1})")
                  .status,
              204u);
    // The fault set above lets the service carry out the request and then replaces the reply with
    // a JSON text cut off after "id". It applies once and to POST only, so the GET that counts the
    // roles below gets a true answer.
    auto garbled = owner.call("create_role", ids(R"(,"request":{"name":"once"})"));
    EXPECT_FALSE(garbled.ok);
    // The code differs from that of a refusal, because the caller must not simply try again: the
    // role exists although its reply could not be read.
    EXPECT_EQ(code_of(garbled), "10005");
    EXPECT_NE(garbled.text.find("the change was made"), std::string::npos) << garbled.text;
    // Each comparison adds 0 or 1. A client that repeated the request by itself after the
    // unreadable reply would bring the count to 2.
    std::size_t made = 0;
    // The roles are read straight from the service and not through the program, so the count does
    // not rest on anything the client keeps.
    const auto roles = http.request("GET", "/v1/guilds/" + guild + "/roles", {}, alice.token).json();
    for (const auto& r : roles.as_array()) made += ct::str(r, "name") == "once";
    EXPECT_EQ(made, 1u);

    // Roles edited, reordered and deleted.
    auto renamed = owner.call(
        "update_role", ids(fmt::format(R"(,"roleId":"{}","request":{{"name":"chiefs","color":null}})", admins_id)));
    ASSERT_TRUE(renamed.ok) << renamed.text;
    // Renaming keeps the id, which is why admins_id still serves for the reordering and the
    // deletion that follow.
    EXPECT_EQ(ct::str(renamed.value, "name"), "chiefs");
    EXPECT_TRUE(owner.call("reorder_roles", ids(fmt::format(R"(,"positions":[["{}",5]])", admins_id))).ok);
    EXPECT_TRUE(owner.call("delete_role", ids(fmt::format(R"(,"roleId":"{}")", admins_id))).ok);
    EXPECT_FALSE(mod.gateway("guildRoleDelete").empty());
}

// Each refusal has to come from the program itself. That is shown by comparing the service's
// request counts before and after, since an error text alone could also have come back from the
// service.
TEST_F(Guild, ArgumentsAndLocalChecksRefuseBeforeAnyRequest) {
    Cli owner(server, alice);
    // What these commands would reach (the client's own background requests aside).
    auto reached = [&] {
        // Counts are taken by path prefix and added up. The channel prefix names channel 1 because
        // the table below uses that made-up id, so requests for the real channel are not counted.
        return requests("/v1/guilds/") + requests("/v1/channels/1/") + requests("/v1/users/@me/translation") +
               requests("/v1/admin/");
    };
    const auto before = reached();
    // Several rows sit just past a limit. 4294967296 is 2 to the power 32, one more than 32
    // unsigned bits can hold; 256 is one more than a byte can hold; and the list of languages has
    // eleven entries. "Nick" shows that the names of the parts are matched with their case.
    struct Case {
        const char* command;
        std::string args;
        std::string rejection;  // a part of the rejection's text
    } cases[] = {
        {"ban_member", R"({"guildId":7,"userId":"1"})", "invalid args `guildId` for command `ban_member`"},
        {"set_member_role", ids(R"(,"userId":"1","roleId":"2","assigned":"yes")"), "invalid args `assigned`"},
        {"create_role", ids(R"(,"request":{"color":1})"), "missing field `name`"},
        {"update_role", ids(R"(,"roleId":"2","request":{"color":4294967296})"), "invalid args `request`"},
        {"create_bot", ids(), "missing required key name"},
        {"clear_guild_profile", ids(R"(,"userId":"1","part":"Nick")"), "part: nick, avatar, banner or tag"},
        {"set_guild_tag", ids(R"(,"tag":[])"), "invalid args `tag`"},
        {"wear_tag", R"({"guildId":""})", "invalid args `guildId`"},
        {"vote_poll", R"({"channelId":"1","messageId":"2","answerIds":[256]})", "invalid args `answerIds`"},
        {"click_component", R"({"channelId":"1","messageId":"2","customId":"a\tb"})", "not a valid customId"},
        {"remove_reaction", R"({"channelId":"1","messageId":"2","emoji":"ab","userId":"3"})", "not a single emoji"},
        {"update_translation_settings", R"({"languages":["a","b","c","d","e","f","g","h","i","j","k"]})",
         "too many languages"},
        {"translate_message", R"({"channelId":"1","messageId":"2","lang":"EN_us_x"})", "not a language code"},
        {"edit_message", R"({"channelId":"1","messageId":"2","content":" "})", "must not be blank"},
        {"edit_message_with", R"({"channelId":"1","messageId":"2","content":"a\u0007"})", "control characters"},
        {"admin_set_plan", ids(R"(,"plan":"gold")"), "invalid args `plan`"},
        {"reorder_channels", ids(R"(,"positions":[{"id":"1"}])"), "missing field `position`"},
    };
    for (const auto& c : cases) {
        auto r = owner.call(c.command, c.args);
        // EXPECT and the command's name in the message let the remaining rows run when one fails,
        // and show which one it was.
        EXPECT_FALSE(r.ok) << c.command;
        // Only a part of the text is compared, so a row states what matters in the rejection and
        // leaves the rest of the wording free.
        EXPECT_NE(r.value.to_text().find(c.rejection), std::string::npos) << c.command << ": " << r.text;
    }
    // The away flag is the client's own while no stream is watched.
    EXPECT_EQ(owner.call("set_away", R"({"away":true})").value.to_text(), "null");
    // The flag has to be a JSON boolean; a string is not read as one.
    EXPECT_FALSE(owner.call("set_away", R"({"away":"yes"})").ok);
    // This covers the whole table and both set_away calls, so it must come before the entitlements
    // are fetched.
    EXPECT_EQ(reached(), before);
    // Entitlements: fetched, kept, and answered from what is kept.
    auto fetched = owner.call("refresh_entitlements");
    ASSERT_TRUE(fetched.ok) << fetched.text;
    // The kept copy is compared as text with the whole reply, so a field lost while keeping it
    // would show.
    EXPECT_EQ(owner.call("get_entitlements").value.to_text(), fetched.value.to_text());
    // Signed out, the commands say so and send nothing.
    ASSERT_TRUE(owner.call("logout").ok);
    // A new baseline is needed, because the first one was taken before the entitlements and the
    // logout, which may send requests of their own.
    const auto signed_out = reached();
    EXPECT_EQ(code_of(owner.call("list_bans", ids())), "10003");
    // The arguments are well formed, so the refusal can only come from being signed out and not
    // from the argument checks tried above.
    EXPECT_EQ(code_of(owner.call("end_poll", R"({"channelId":"1","messageId":"2"})")), "10003");
    EXPECT_EQ(reached(), signed_out);
}

TEST_F(Guild, BotsAndTheirTokens) {
    Cli owner(server, alice);
    // The backslash and n reach the program as a JSON escape, since the raw string does not turn
    // them into a line break. The program reads a name ending in a space and a newline, and both
    // are trimmed together with the leading spaces.
    auto made = owner.call("create_bot", ids(R"(,"name":"  helper bot \n")"));
    ASSERT_TRUE(made.ok) << made.text;
    const auto token = ct::str(made.value, "token");
    // bot_user refers to data read from made, which lives to the end of the test.
    const auto& bot_user = ct::at(ct::at(made.value, "bot"), "user");
    EXPECT_EQ(ct::str(bot_user, "displayName"), "helper bot");
    EXPECT_TRUE(bot_user.find("bot")->as_bool());
    const auto bot_id = ct::str(bot_user, "id");
    // A new bot joins the guild as a member, so the owner's program sees the same dispatch as for
    // a person.
    EXPECT_FALSE(owner.gateway("guildMemberAdd").empty());

    // The token signs the bot in, and the service keeps no copy of it in the clear.
    EXPECT_EQ(ct::str(http.request("GET", "/v1/users/@me", {}, token).json(), "id"), bot_id);
    auto listed = owner.call("list_bots", ids());
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_EQ(listed.value.find("bots")->as_array().size(), 1u);
    // to_text gives a number without quotes, so this also shows that the limit is sent as a number
    // and not as a string.
    EXPECT_EQ(listed.value.find("maxBots")->to_text(), "10");
    // The whole reply is searched, not one field, so the token would be found wherever it appeared
    // in the list.
    EXPECT_EQ(listed.value.to_text().find(token), std::string::npos);

    // A click on the bot's button reaches the bot, signed in with its token.
    ct::GatewayClient bot_gateway(server);
    // The bot must be signed in to the gateway before the click, or there is no connection to
    // receive the interaction.
    ct::identify(bot_gateway, token);
    // The message is posted with the bot's own token, which makes the bot its author and the one a
    // click on its button goes to.
    auto posted = post_with_button(token);
    ASSERT_EQ(posted.status, 200u) << posted.body;
    Cli member(server, bob);
    // target is a piece of an object without its braces, so that further fields can follow it. In
    // the format strings "{{" writes one brace and "{}" takes the argument: "{{{},..." becomes an
    // opening brace, the two ids and then the rest.
    const auto target = fmt::format(R"("channelId":"{}","messageId":"{}")", channel, ct::str(posted.json(), "id"));
    // The click is started without waiting for its reply, because the reply depends on the bot,
    // and the bot is played by this same test. A plain call would block here before the callback
    // below could be sent.
    const int click = member.start_call("click_component", fmt::format(R"({{{},"customId":"go"}})", target));
    const auto interaction = next_interaction(bot_gateway);
    ASSERT_TRUE(interaction.is_object());
    EXPECT_EQ(ct::str(interaction, "customId"), "go");
    EXPECT_EQ(ct::str(ct::at(interaction, "user"), "id"), bob.id);
    // The callback has to come before finish, which waits for the click's reply and would
    // otherwise run into the service's time limit.
    ASSERT_EQ(http.request("POST", "/v1/interactions/" + ct::str(interaction, "id") + "/callback",
                           R"({"kind":"deferred"})", token)
                  .status,
              204u);
    auto clicked = member.finish(click);
    ASSERT_TRUE(clicked.ok) << clicked.text;
    EXPECT_EQ(ct::str(clicked.value, "kind"), "deferred");
    // The message has no component with this customId, so the click is refused at once without any
    // answer from a bot, and a plain call is enough.
    EXPECT_EQ(code_of(member.call("click_component", fmt::format(R"({{{},"customId":"gone"}})", target))), "40000");

    // A new token ends the old one; deleting the bot ends the new one.
    auto reset = owner.call("reset_bot_token", ids(fmt::format(R"(,"botId":"{}")", bot_id)));
    ASSERT_TRUE(reset.ok) << reset.text;
    const auto fresh = ct::str(reset.value, "token");
    EXPECT_NE(fresh, token);
    // Both tokens are tried: the old one must fail and the fresh one work, so a reset that left
    // both valid or neither would be noticed.
    EXPECT_EQ(http.request("GET", "/v1/users/@me", {}, token).status, 401u);
    EXPECT_EQ(http.request("GET", "/v1/users/@me", {}, fresh).status, 200u);
    ASSERT_TRUE(owner.call("delete_bot", ids(fmt::format(R"(,"botId":"{}")", bot_id))).ok);
    EXPECT_EQ(http.request("GET", "/v1/users/@me", {}, fresh).status, 401u);
    // Deleting the same bot again reports that it was not found, so a repeated deletion is not
    // taken for a success.
    EXPECT_EQ(code_of(owner.call("delete_bot", ids(fmt::format(R"(,"botId":"{}")", bot_id)))), "40400");
}

// One message and one button serve four clicks, each with a different outcome: updated, ephemeral,
// deferred and no answer at all. Every click must be finished before the next starts, because
// click and interaction are reused.
TEST_F(Guild, AClickWaitsForTheBotsAnswer) {
    Cli owner(server, alice);
    auto made = owner.call("create_bot", ids(R"(,"name":"picker")"));
    ASSERT_TRUE(made.ok) << made.text;
    const auto token = ct::str(made.value, "token");
    ct::GatewayClient bot(server);
    ct::identify(bot, token);
    auto posted = post_with_button(token);
    ASSERT_EQ(posted.status, 200u) << posted.body;
    const auto message_id = ct::str(posted.json(), "id");
    // The arguments are built once and stay right for all the clicks, because the message keeps
    // its id through the bot's update and the PATCH.
    const auto click_args =
        fmt::format(R"({{"channelId":"{}","messageId":"{}","customId":"go"}})", channel, message_id);
    // Generous for the answered paths: the bot here is this test, on a busy machine.
    ASSERT_EQ(http.request("POST", "/__control/interactions", R"({"waitMs":30000})").status, 204u);
    // The wait set above is 30 seconds, longer than the 20 that next_interaction gives one frame,
    // so an interaction that does not come fails the test before the service gives up.
    Cli member(server, bob);
    // The last argument is the token the answer is sent with, which lets the test answer as the
    // bot and also as somebody it was not meant for.
    auto answer = [&](const std::string& id, const std::string& body, const std::string& as) {
        return http.request("POST", "/v1/interactions/" + id + "/callback", body, as).status;
    };

    // The bot updates its message: the clicking user gets it in the answer and the
    // channel sees the edit.
    int click = member.start_call("click_component", click_args);
    auto interaction = next_interaction(bot);
    ASSERT_TRUE(interaction.is_object());
    // The id is kept apart because several answers are tried on this one click and interaction is
    // overwritten by the next.
    const auto first = ct::str(interaction, "id");
    // Only the bot the click went to may answer, and only with a known kind.
    EXPECT_EQ(answer(first, R"({"kind":"deferred"})", bob.token), 404u);
    // Refused answers do not use up the click. After one 404 and two 400s the valid answer below
    // is still accepted. An "updated" answer without a message is refused just like an unknown
    // kind.
    EXPECT_EQ(answer(first, R"({"kind":"pong"})", token), 400u);
    EXPECT_EQ(answer(first, R"({"kind":"updated"})", token), 400u);
    // The empty list of components takes the button away, so the message must be given a new one
    // before anybody can click "go" again.
    EXPECT_EQ(answer(first, R"({"kind":"updated","message":{"content":"picked","components":[]}})", token), 204u);
    auto updated = member.finish(click);
    ASSERT_TRUE(updated.ok) << updated.text;
    // The clicking user's answer carries the interaction's id, which ties it to the dispatch the
    // bot received.
    EXPECT_EQ(ct::str(updated.value, "id"), first);
    EXPECT_EQ(ct::str(updated.value, "kind"), "updated");
    EXPECT_EQ(ct::str(ct::at(updated.value, "message"), "content"), "picked");
    // The text "picked" picks out the edit made by the bot's answer and not some other change to
    // the message.
    EXPECT_FALSE(owner.gateway("messageUpdate", "picked").empty());
    // Answered once: a second answer finds nothing waiting.
    EXPECT_EQ(answer(first, R"({"kind":"deferred"})", token), 404u);

    // The button is gone with the update; a fresh one for the next clicks.
    ASSERT_EQ(post_with_button(token, "PATCH", message_id).status, 200u);

    // A message for the clicking user alone: in the answer, not in the channel.
    click = member.start_call("click_component", click_args);
    // The dispatches of the edits in between are skipped by next_interaction, so the one found
    // here belongs to the second click.
    interaction = next_interaction(bot);
    ASSERT_TRUE(interaction.is_object());
    EXPECT_EQ(answer(ct::str(interaction, "id"), R"({"kind":"ephemeral","message":{"content":"only for you"}})", token),
              204u);
    auto ephemeral = member.finish(click);
    ASSERT_TRUE(ephemeral.ok) << ephemeral.text;
    EXPECT_EQ(ct::str(ephemeral.value, "kind"), "ephemeral");
    EXPECT_TRUE(ct::at(ephemeral.value, "message").find("ephemeral")->as_bool());
    EXPECT_EQ(ct::str(ct::at(ephemeral.value, "message"), "content"), "only for you");
    // The history is fetched over HTTP as alice, who did not click, and its whole body is
    // searched, so the text would be found in any message.
    const auto history = http.request("GET", "/v1/channels/" + channel + "/messages", {}, alice.token).body;
    EXPECT_EQ(history.find("only for you"), std::string::npos) << history;

    // Deferred: the answer carries no message.
    click = member.start_call("click_component", click_args);
    interaction = next_interaction(bot);
    ASSERT_TRUE(interaction.is_object());
    EXPECT_EQ(answer(ct::str(interaction, "id"), R"({"kind":"deferred"})", token), 204u);
    auto deferred = member.finish(click);
    ASSERT_TRUE(deferred.ok) << deferred.text;
    EXPECT_EQ(ct::str(deferred.value, "kind"), "deferred");
    EXPECT_TRUE(lacks(deferred.value, "message"));

    // A bot that stays silent fails the click once the wait is over; its late answer
    // finds nothing.
    ASSERT_EQ(http.request("POST", "/__control/interactions", R"({"waitMs":200})").status, 204u);
    // A plain call works here: the wait was cut to 200 ms and the service ends the click by
    // itself, with no answer from the bot.
    auto silent = member.call("click_component", click_args);
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(code_of(silent), "50400") << silent.text;
    // The interaction was still sent to the bot and is waiting in its connection. It is read only
    // now, after the click has failed, so the answer below is certain to be late.
    interaction = next_interaction(bot);
    ASSERT_TRUE(interaction.is_object());
    EXPECT_EQ(answer(ct::str(interaction, "id"), R"({"kind":"deferred"})", token), 404u);
}

// Bob votes and reacts on a message of alice's, and the order of these steps matters to the later
// lists: who reacted first decides the pages, and whose reaction is left decides what the removals
// act on.
TEST_F(Guild, PollsAndReactions) {
    Cli owner(server, alice);
    Cli voter(server, bob);
    // A poll needs no text.
    auto sent = owner.call(
        "send_draft",
        fmt::format(
            R"({{"channelId":"{}","draft":{{"content":"","poll":{{"question":"Tea?","answers":[{{"text":"yes"}},{{"text":"no"}}]}}}}}})",
            channel));
    ASSERT_TRUE(sent.ok) << sent.text;
    // The id of a sent message is taken from the client's "messageAck" event and not from the
    // reply to the command.
    const auto ack = owner.client_event("messageAck");
    ASSERT_FALSE(ack.empty());
    const auto posted = voter.gateway("messageCreate");
    // This wait does more than check the text: bob's client has to have received the poll before
    // it can refuse two answers by itself in the next step.
    ASSERT_NE(posted.find("Tea?"), std::string::npos) << posted;
    const auto message = ct::str(ct::at(ct::at(*json::Value::parse(ack), "payload"), "message"), "id");
    const auto target = fmt::format(R"("channelId":"{}","messageId":"{}")", channel, message);

    // The member's client knows the poll: a second answer is refused without a request.
    const auto before = requests("/v1/channels/" + channel + "/messages/" + message + "/poll");
    auto two = voter.call("vote_poll", fmt::format(R"({{{},"answerIds":[1,2]}})", target));
    EXPECT_EQ(code_of(two), "40000");
    EXPECT_NE(two.text.find("this poll allows one answer"), std::string::npos);
    // The count for the poll's path is unchanged, so the refusal came from bob's client and not
    // from the service.
    EXPECT_EQ(requests("/v1/channels/" + channel + "/messages/" + message + "/poll"), before);
    ASSERT_TRUE(voter.call("vote_poll", fmt::format(R"({{{},"answerIds":[2]}})", target)).ok);
    EXPECT_FALSE(owner.gateway("messagePollVote").empty());
    auto voters = owner.call("poll_voters", fmt::format(R"({{{},"answerId":2,"limit":10}})", target));
    ASSERT_TRUE(voters.ok) << voters.text;
    // Bob's refused attempt with answers 1 and 2 left nothing behind; the single entry comes from
    // the vote that followed.
    ASSERT_EQ(voters.value.as_array().size(), 1u);
    EXPECT_EQ(ct::str(voters.value.as_array()[0], "id"), bob.id);
    // Only its author ends a poll; the ended poll comes back closed.
    EXPECT_EQ(code_of(voter.call("end_poll", fmt::format("{{{}}}", target))), "40300");
    // Here the format string adds only the outer braces around target, since the command needs no
    // other field.
    auto ended = owner.call("end_poll", fmt::format("{{{}}}", target));
    ASSERT_TRUE(ended.ok) << ended.text;
    EXPECT_TRUE(ct::at(ended.value, "poll").find("closed")->as_bool());
    // Apart from the reply, the owner's client also reports the change as an event of its own.
    EXPECT_FALSE(owner.client_event("poll").empty());

    // A moderator takes another user's reaction away; the list of reactors follows.
    ASSERT_TRUE(voter.call("react", fmt::format(R"({{{},"emoji":"👍"}})", target)).ok);
    // Alice reacts after bob on purpose; the paging below expects bob on the first page and alice
    // on the next.
    ASSERT_TRUE(owner.call("react", fmt::format(R"({{{},"emoji":"👍"}})", target)).ok);
    // Page by page, in the order of reacting.
    auto reactors = owner.call("reaction_users", fmt::format(R"({{{},"emoji":"👍","limit":1}})", target));
    ASSERT_TRUE(reactors.ok) << reactors.text;
    ASSERT_EQ(reactors.value.as_array().size(), 1u);
    EXPECT_EQ(ct::str(reactors.value.as_array()[0], "id"), bob.id);
    // The page starts after the user named, so passing bob's id gives alice and not bob again. The
    // plus sign in front of the id is accepted too.
    auto next = owner.call("reaction_users", fmt::format(R"({{{},"emoji":"👍","after":"+{}"}})", target, bob.id));
    ASSERT_TRUE(next.ok) << next.text;
    ASSERT_EQ(next.value.as_array().size(), 1u);
    EXPECT_EQ(ct::str(next.value.as_array()[0], "id"), alice.id);
    // Alice takes back her own reaction, so that bob's is the only one left for the moderator's
    // removal and the list can end up empty.
    ASSERT_TRUE(owner.call("unreact", fmt::format(R"({{{},"emoji":"👍"}})", target)).ok);
    EXPECT_EQ(
        code_of(voter.call("remove_reaction", fmt::format(R"({{{},"emoji":"👍","userId":"{}"}})", target, alice.id))),
        "40300");
    ASSERT_TRUE(owner.call("remove_reaction", fmt::format(R"({{{},"emoji":"👍","userId":"{}"}})", target, bob.id)).ok);
    EXPECT_FALSE(voter.gateway("messageReactionRemove").empty());
    // An emoji without reactions gives an empty list and not an error.
    EXPECT_EQ(owner.call("reaction_users", fmt::format(R"({{{},"emoji":"👍"}})", target)).value.to_text(), "[]");
    // A custom emoji reacts by the id of one the guild has; an unknown id is refused.
    EXPECT_FALSE(voter.call("react", fmt::format(R"({{{},"emoji":"party:123"}})", target)).ok);
    // raw_call takes the body as base64 text and the headers as a JSON object. The guild and the
    // emoji's name travel in headers, because the body holds nothing but the image.
    auto emoji = owner.raw_call(
        "create_emoji",
        "iVBORw0KGgo=", fmt::format(R"({{"x-guild-id":"{}","x-name":"party","x-content-type":"image/png"}})", guild));
    ASSERT_TRUE(emoji.ok) << emoji.text;
    // A custom emoji is written as its name, a colon and its id, here with the id the service has
    // just given out. The reaction also gives clear_reactions something to remove.
    ASSERT_TRUE(
        voter.call("react", fmt::format(R"({{{},"emoji":"party:{}"}})", target, ct::str(emoji.value, "id"))).ok);
    ASSERT_TRUE(owner.call("clear_reactions", fmt::format("{{{}}}", target)).ok);
    EXPECT_FALSE(voter.gateway("messageReactionRemoveAll").empty());
}

// A tag can belong to the guild, be worn by a user or be set for one member of a guild, and each
// has its own command. The replies are checked one after the other to show that changing one part
// leaves the others alone.
TEST_F(Guild, ProfilesTagsAndChannels) {
    Cli owner(server, alice);
    Cli member(server, bob);
    auto tagged = owner.call("set_guild_tag", ids(R"(,"tag":["HALL"])"));
    ASSERT_TRUE(tagged.ok) << tagged.text;
    // Only the text was given, in the array form, yet the reply has a full style, so the missing
    // colours are filled in on the way.
    const auto& style = ct::at(ct::at(tagged.value, "tag"), "style");
    EXPECT_EQ(ct::num(style, "background"), 5195493u);
    auto worn = member.call("wear_tag", ids());
    ASSERT_TRUE(worn.ok) << worn.text;
    EXPECT_EQ(ct::str(ct::at(worn.value, "tag"), "text"), "HALL");
    // Leaving guildId out takes the worn tag off. An empty string would not do, as it is refused
    // as an invalid argument.
    auto bare = member.call("wear_tag", "{}");
    ASSERT_TRUE(bare.ok) << bare.text;
    EXPECT_TRUE(lacks(bare.value, "tag")) << bare.text;
    auto own_tag = member.call("set_member_tag", ids(R"(,"tag":{"text":"me","style":{"background":1,"textColor":2}})"));
    ASSERT_TRUE(own_tag.ok) << own_tag.text;
    EXPECT_EQ(ct::str(ct::at(own_tag.value, "tag"), "text"), "me");
    auto nick = member.call("set_guild_nick", ids(R"(,"nick":"Bobby")"));
    ASSERT_TRUE(nick.ok) << nick.text;
    EXPECT_EQ(ct::str(nick.value, "nick"), "Bobby");
    EXPECT_FALSE(owner.gateway("guildMemberUpdate", "Bobby").empty());
    // The owner clears another member's nickname. Naming a part limits the change to it, so the
    // member tag set above must survive.
    auto cleared = owner.call("clear_guild_profile", ids(fmt::format(R"(,"userId":"{}","part":"nick")", bob.id)));
    ASSERT_TRUE(cleared.ok) << cleared.text;
    EXPECT_TRUE(lacks(cleared.value, "nick")) << cleared.text;
    EXPECT_FALSE(lacks(cleared.value, "tag")) << "only the nickname goes";
    // Without a part the whole guild profile is cleared, and a member may do that to his own.
    auto whole = member.call("clear_guild_profile", ids(fmt::format(R"(,"userId":"{}")", bob.id)));
    ASSERT_TRUE(whole.ok) << whole.text;
    EXPECT_TRUE(lacks(whole.value, "tag")) << whole.text;
    auto untagged = owner.call("clear_guild_tag", ids());
    ASSERT_TRUE(untagged.ok) << untagged.text;
    EXPECT_TRUE(lacks(untagged.value, "tag")) << untagged.text;

    auto me = member.call("update_me", R"({"request":{"displayName":"Robert","bio":null}})");
    ASSERT_TRUE(me.ok) << me.text;
    EXPECT_EQ(ct::str(me.value, "displayName"), "Robert");
    auto settings = owner.call("update_guild", ids(R"(,"request":{"name":"Great Hall","description":null})"));
    ASSERT_TRUE(settings.ok) << settings.text;
    EXPECT_EQ(ct::str(settings.value, "name"), "Great Hall");
    // The name is valid and the guild is one bob belongs to, so the refusal is about his rights
    // and not about the request.
    EXPECT_EQ(code_of(member.call("update_guild", ids(R"(,"request":{"name":"Mine"})"))), "40300");

    // Channels: edited, moved, deleted; the member sees each change.
    auto edited = owner.call("update_channel",
                             fmt::format(R"({{"channelId":"{}","request":{{"name":"lobby","topic":"hi"}}}})", channel));
    ASSERT_TRUE(edited.ok) << edited.text;
    EXPECT_EQ(ct::str(edited.value, "topic"), "hi");
    EXPECT_FALSE(member.gateway("channelUpdate", "lobby").empty());
    EXPECT_EQ(code_of(member.call("update_channel",
                                  fmt::format(R"({{"channelId":"{}","request":{{"name":"x"}}}})", channel))),
              "40300");
    // The positions are given as objects here, while reorder_roles was given pairs of id and
    // number.
    EXPECT_TRUE(
        owner.call("reorder_channels", ids(fmt::format(R"(,"positions":[{{"id":"{}","position":3}}])", channel))).ok);
    // The deletion comes last, since the edits and the reordering above need the channel to exist.
    ASSERT_TRUE(owner.call("delete_channel", fmt::format(R"({{"channelId":"{}"}})", channel)).ok);
    EXPECT_FALSE(member.gateway("channelDelete").empty());
}

// The relationship is followed through its states, with the kind read from the side of whoever
// made the call: alice's request is "outgoing" to her, bob's acceptance makes it "friend" and the
// block makes it "blocked".
TEST_F(Guild, FriendsConversationsAndAdministration) {
    Cli owner(server, alice);
    Cli other(server, bob);
    auto asked = owner.call("add_friend", R"({"username":"  bob "})");
    ASSERT_TRUE(asked.ok) << asked.text;
    EXPECT_EQ(ct::str(asked.value, "kind"), "outgoing");
    EXPECT_FALSE(other.gateway("relationshipAdd").empty());
    // Bob accepts by naming alice, the one who asked; the request has no id of its own in the
    // call.
    auto friends = other.call("accept_friend", fmt::format(R"({{"userId":"{}"}})", alice.id));
    ASSERT_TRUE(friends.ok) << friends.text;
    EXPECT_EQ(ct::str(friends.value, "kind"), "friend");
    auto dm = owner.call("open_dm", fmt::format(R"({{"recipientIds":["{}"]}})", bob.id));
    ASSERT_TRUE(dm.ok) << dm.text;
    // Bob leaves the conversation that alice opened, using the id from her reply, so both ends are
    // shown to mean the same channel.
    ASSERT_TRUE(other.call("leave_dm", fmt::format(R"({{"channelId":"{}"}})", ct::str(dm.value, "id"))).ok);
    auto blocked = owner.call("block_user", fmt::format(R"({{"userId":"{}"}})", bob.id));
    ASSERT_TRUE(blocked.ok) << blocked.text;
    EXPECT_EQ(ct::str(blocked.value, "kind"), "blocked");
    EXPECT_TRUE(owner.call("unblock_user", fmt::format(R"({{"userId":"{}"}})", bob.id)).ok);

    // The administrator's views: refused to anyone without the flag.
    EXPECT_EQ(code_of(owner.call("admin_overview")), "40300");
    ASSERT_EQ(http.request("POST", "/__control/admin", R"({"username":"alice","admin":true})").status, 204u);
    // The flag was set on the service while alice's program was running, and it counts at once,
    // without signing in again.
    auto overview = owner.call("admin_overview");
    ASSERT_TRUE(overview.ok) << overview.text;
    // The three are alice, bob and carol. Carol has an account but no program running in this
    // test, so accounts are counted and not connections.
    EXPECT_EQ(ct::num(overview.value, "users"), 3u);
    EXPECT_EQ(ct::num(overview.value, "guilds"), 1u);
    auto users = owner.call("admin_users");
    ASSERT_TRUE(users.ok) << users.text;
    EXPECT_EQ(users.value.as_array().size(), 3u);
    auto guilds = owner.call("admin_guilds", R"({"includeReview":true})");
    ASSERT_TRUE(guilds.ok) << guilds.text;
    ASSERT_EQ(guilds.value.as_array().size(), 1u);
    EXPECT_EQ(ct::str(guilds.value.as_array()[0], "ownerUsername"), "alice");
    auto plan = owner.call("admin_set_plan", ids(R"(,"plan":"pro")"));
    ASSERT_TRUE(plan.ok) << plan.text;
    EXPECT_EQ(ct::str(ct::at(plan.value, "guild"), "plan"), "pro");
    // Bob is refused even now, which shows that the flag was given to alice alone and did not open
    // the views to all.
    EXPECT_EQ(code_of(other.call("admin_users")), "40300");
}

}  // namespace

namespace {

// Transcripts and translations are both asked for twice, with the service's requests counted in
// between, to show that the second answer comes from what the client has kept.
TEST_F(Guild, TranslationsTranscriptsAndRawBodies) {
    Cli owner(server, alice);
    // A voice message through the raw-body line form.
    auto uploaded =
        owner.raw_call("upload_voice", "AAAAGGZ0eXBtcDQy",
                       fmt::format(R"({{"x-channel-id":"{}","x-content-type":"audio/mp4","x-upload-id":"u1",)"
                                   R"("x-voice-duration-ms":"2500","x-voice-waveform":"AAECAw"}})",
                                   channel));
    ASSERT_TRUE(uploaded.ok) << uploaded.text;
    const auto attachment = ct::str(uploaded.value, "id");
    // The voice message is uploaded first and then sent by its id; the message needs text in
    // "content" as well, because the translation below works on it.
    ASSERT_TRUE(
        owner
            .call("send_message", fmt::format(R"({{"channelId":"{}","content":"hello there","attachmentIds":["{}"]}})",
                                              channel, attachment))
            .ok);
    const auto ack = owner.client_event("messageAck");
    const auto message = ct::str(ct::at(ct::at(*json::Value::parse(ack), "payload"), "message"), "id");
    const auto target = fmt::format(R"("channelId":"{}","messageId":"{}")", channel, message);

    auto queued = owner.call("request_transcript", fmt::format(R"({{{},"attachmentId":"{}"}})", target, attachment));
    ASSERT_TRUE(queued.ok) << queued.text;
    EXPECT_EQ(ct::str(queued.value, "status"), "queued");
    // The wait is needed before asking again: the dispatch brings the finished transcript to the
    // client, and until then a second request could still find it queued.
    EXPECT_FALSE(owner.gateway("attachmentTranscript").empty());
    const auto path = "/v1/channels/" + channel + "/messages/" + message;
    // The count is taken after the first request, so only one sent by the second call could raise
    // it.
    const auto asked = requests(path + "/attachments");
    auto done = owner.call("request_transcript", fmt::format(R"({{{},"attachmentId":"{}"}})", target, attachment));
    ASSERT_TRUE(done.ok) << done.text;
    EXPECT_EQ(ct::str(done.value, "status"), "done");
    // The length comes from the header of the upload: 2500 milliseconds become 2.5 seconds in the
    // text.
    EXPECT_EQ(ct::str(ct::at(done.value, "transcript"), "text"), "A voice message of 2.5 seconds.");
    EXPECT_EQ(requests(path + "/attachments"), asked) << "a done transcript is answered by the client";

    // Translation needs the user's consent; a translation is asked for once.
    auto settings = owner.call("translation_settings");
    ASSERT_TRUE(settings.ok) << settings.text;
    EXPECT_FALSE(settings.value.find("consented")->as_bool());
    // Missing consent has a code of its own, 40307, apart from the 40300 for a missing right, so
    // the two cases can be told apart.
    EXPECT_EQ(code_of(owner.call("translate_message", fmt::format(R"({{{},"lang":"de"}})", target))), "40307");
    auto consent = owner.call("set_translation_consent", R"({"given":true})");
    ASSERT_TRUE(consent.ok) << consent.text;
    EXPECT_TRUE(consent.value.find("consented")->as_bool());
    auto patched = owner.call("update_translation_settings", R"({"languages":["de","pt-br"],"auto":true})");
    ASSERT_TRUE(patched.ok) << patched.text;
    // The languages come back in the order given, with "pt-br" unchanged.
    EXPECT_EQ(patched.value.find("languages")->to_text(), R"(["de","pt-br"])");
    auto translated = owner.call("translate_message", fmt::format(R"({{{},"lang":" DE "}})", target));
    ASSERT_TRUE(translated.ok) << translated.text;
    // The language was given as " DE " and comes back as "de", so it is trimmed and put into lower
    // case before it is used.
    EXPECT_EQ(ct::str(translated.value, "text"), "[de] hello there");
    const auto translations = requests(path + "/translation");
    auto cached = owner.call("translate_message", fmt::format(R"({{{},"lang":"de"}})", target));
    // "de" gives the same text as " DE " did, and the count below does not move, so both spellings
    // lead to the same kept translation.
    EXPECT_EQ(cached.value.to_text(), translated.value.to_text());
    EXPECT_EQ(requests(path + "/translation"), translations);
    EXPECT_FALSE(owner.call("set_translation_consent", R"({"given":false})").value.find("consented")->as_bool());

    // A body that is not base64 is refused by the program itself.
    auto broken = owner.raw_call("upload_voice", "@@@", "{}");
    // The headers are empty too, yet the error names the body, so the base64 is checked before any
    // missing header is reported.
    EXPECT_FALSE(broken.ok);
    EXPECT_NE(broken.text.find("body_base64 is not base64"), std::string::npos) << broken.text;
}

}  // namespace

namespace {

TEST_F(Guild, InvitesChannelsAndDeletedMessages) {
    Cli owner(server, alice);
    Cli member(server, bob);
    // Dana signs up here because alice, bob and carol already belong to the guild; the preview and
    // the join need somebody from outside.
    const auto dana = ct::sign_up(http, "dana");
    Cli guest(server, dana);

    // A one-use invite: listed, previewed by its padded code, used once, then gone.
    auto made = owner.call("create_invite", ids(R"(,"options":{"maxUses":1,"unknown":true})"));
    ASSERT_TRUE(made.ok) << made.text;
    const auto code = ct::str(made.value, "code");
    // The options also contained a key the command does not know. It is passed over instead of
    // failing the call, and the known one still takes effect.
    EXPECT_EQ(ct::num(made.value, "maxUses"), 1u);
    auto listed = owner.call("list_invites", ids());
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_NE(listed.value.to_text().find(code), std::string::npos) << listed.text;
    // A preview may name the server to ask. It does not count as a use: the invite is good for one
    // only, and the join below still succeeds.
    auto preview = guest.call("preview_invite", fmt::format(R"({{"code":"  {} ","serverUrl":"{}"}})", code, base()));
    ASSERT_TRUE(preview.ok) << preview.text;
    EXPECT_EQ(ct::str(preview.value, "guildName"), "Hall");
    auto joined = guest.call("join_invite", fmt::format(R"({{"code":" {} "}})", code));
    ASSERT_TRUE(joined.ok) << joined.text;
    EXPECT_EQ(ct::str(ct::at(joined.value, "guild"), "id"), guild);
    // The search is for dana's id, since a guildMemberAdd for another member would prove nothing
    // about this join.
    EXPECT_FALSE(owner.gateway("guildMemberAdd", dana.id).empty());
    // The join was the one use allowed, so the code is no longer found, not even for a preview.
    EXPECT_EQ(code_of(member.call("preview_invite", fmt::format(R"({{"code":"{}"}})", code))), "40400");

    // Only its maker or a manager removes an invite.
    auto other = owner.call("create_invite", ids());
    ASSERT_TRUE(other.ok) << other.text;
    const auto second = ct::str(other.value, "code");
    EXPECT_EQ(code_of(member.call("delete_invite", fmt::format(R"({{"code":"{}"}})", second))), "40300");
    auto removed = owner.call("delete_invite", fmt::format(R"({{"code":"{}"}})", second));
    ASSERT_TRUE(removed.ok) << removed.text;
    EXPECT_EQ(removed.value.to_text(), "null");
    // Dana is a member by now, but the answer is still that the code was not found and not that
    // she has already joined.
    EXPECT_EQ(code_of(guest.call("join_invite", fmt::format(R"({{"code":"{}"}})", second))), "40400");

    // Channels are made by those who manage them, and the members see them arrive.
    const auto request = R"(,"request":{"kind":"text","name":"news"})";
    // The same request is sent by both users, so the only difference between the refusal and the
    // success is who asks.
    EXPECT_EQ(code_of(member.call("create_channel", ids(request))), "40300");
    auto created = owner.call("create_channel", ids(request));
    ASSERT_TRUE(created.ok) << created.text;
    EXPECT_EQ(ct::str(created.value, "name"), "news");
    EXPECT_FALSE(member.gateway("channelCreate", ct::str(created.value, "id")).empty());

    // A message is deleted by its author or a moderator, and everyone is told.
    auto posted = http.request("POST", "/v1/channels/" + channel + "/messages", R"({"content":"oops"})", alice.token);
    // The message is posted over HTTP with alice's token, so the id comes straight from the reply
    // and no event has to be awaited.
    ASSERT_EQ(posted.status, 200u) << posted.body;
    const auto message = fmt::format(R"({{"channelId":"{}","messageId":"{}"}})", channel, ct::str(posted.json(), "id"));
    // The refused attempt must come first: once the message is gone bob would get 40400, and
    // nothing would be learned about his rights.
    EXPECT_EQ(code_of(member.call("delete_message", message)), "40300");
    auto deleted = owner.call("delete_message", message);
    ASSERT_TRUE(deleted.ok) << deleted.text;
    EXPECT_FALSE(member.gateway("messageDelete", ct::str(posted.json(), "id")).empty());
    EXPECT_EQ(code_of(owner.call("delete_message", message)), "40400");

    // Only a message the outbox gave up on can be retried or dropped.
    EXPECT_EQ(code_of(owner.call("retry_message", R"({"nonce":"01HZZZZZZZZZZZZZZZZZZZZZZZ"})")), "40400");
    // The nonce belongs to no message in the outbox, so both commands report that there is nothing
    // to find.
    EXPECT_EQ(code_of(owner.call("discard_message", R"({"nonce":"01HZZZZZZZZZZZZZZZZZZZZZZZ"})")), "40400");
}

// Downloads go to a directory made for this test, so the files in it can be counted at the end and
// every one of them must come from a command run here.
TEST_F(Guild, AttachmentsReachOnlyTheSessionsOwnServer) {
    // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array and
    // not a pointer to a string literal.
    char tmpl[] = "/tmp/oru-downloads-XXXXXX";
    const std::filesystem::path downloads = ::mkdtemp(tmpl);
    ::setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
    // The program takes over the environment as it starts, so the download directory has to be set
    // before this line.
    Cli owner(server, alice);
    // "hello, file" in base64.
    auto uploaded = owner.raw_call("upload_attachment", "aGVsbG8sIGZpbGU=",
                                   fmt::format(R"({{"x-channel-id":"{}","x-filename":"notes.txt",)"
                                               R"("x-content-type":"text/plain","x-upload-id":"u2"}})",
                                               channel));
    ASSERT_TRUE(uploaded.ok) << uploaded.text;
    ASSERT_TRUE(owner
                    .call("send_message", fmt::format(R"({{"channelId":"{}","content":"file","attachmentIds":["{}"]}})",
                                                      channel, ct::str(uploaded.value, "id")))
                    .ok);
    const auto ack = owner.client_event("messageAck");
    // The parsed event is kept under a name because the address of the attachment lies four steps
    // down in it.
    const auto message = *json::Value::parse(ack);
    const auto url =
        ct::str(ct::at(ct::at(ct::at(message, "payload"), "message"), "attachments").as_array().at(0), "url");

    auto text = owner.call("attachment_text", fmt::format(R"({{"url":"{}"}})", url));
    ASSERT_TRUE(text.ok) << text.text;
    EXPECT_EQ(text.value.as_string(), "hello, file");
    auto bytes = owner.call("attachment_bytes", fmt::format(R"({{"url":"{}"}})", url));
    // The bytes come back as base64 under "ok_base64", so the raw text of the reply is searched.
    // The value is the same string that was uploaded.
    EXPECT_NE(bytes.text.find(R"("ok_base64":"aGVsbG8sIGZpbGU=")"), std::string::npos) << bytes.text;

    // Saved under the last part of the name offered, never over an existing file.
    auto first = owner.call("download_attachment", fmt::format(R"({{"url":"{}","filename":"../up/notes.txt"}})", url));
    ASSERT_TRUE(first.ok) << first.text;
    // From "../up/notes.txt" only "notes.txt" is used, so a name with a path in it cannot place
    // the file outside the download directory.
    EXPECT_EQ(std::filesystem::path(first.value.as_string()), downloads / "notes.txt");
    auto second = owner.call("download_attachment", fmt::format(R"({{"url":"{}","filename":"notes.txt"}})", url));
    ASSERT_TRUE(second.ok) << second.text;
    // When the name is taken, a number goes in front of the extension, so the file keeps its type:
    // "notes.txt" becomes "notes (2).txt".
    EXPECT_EQ(std::filesystem::path(second.value.as_string()), downloads / "notes (2).txt");
    std::ifstream in(downloads / "notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello, file");

    // Another host's address is refused before anything is fetched.
    const auto fetched = requests("/v1/attachments/");
    // One set of arguments serves all three commands; the two that save nothing are called above
    // without a filename and accept the extra field.
    for (const char* command : {"download_attachment", "attachment_text", "attachment_bytes"}) {
        auto foreign = owner.call(command, R"({"url":"http://example.invalid/v1/attachments/1/x","filename":"x"})");
        EXPECT_NE(foreign.text.find("not an attachment of this server"), std::string::npos) << command << foreign.text;
    }
    // An unchanged count also rules out that the path was taken from the foreign address and asked
    // of the session's own server.
    EXPECT_EQ(requests("/v1/attachments/"), fetched);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(downloads)) ++files;
    // The two are "notes.txt" and "notes (2).txt". The refused foreign download adds nothing, and
    // neither do the commands that only return the content.
    EXPECT_EQ(files, 2u) << "no temporary file is left behind";
    std::filesystem::remove_all(downloads);
}

}  // namespace
