// The audit log's entries for role and channel edits say what changed: each property
// the edit changed, with its value before and after, and nothing the edit left as it
// was; a moderator's removal of another's message is logged too.

#include "fixture.hpp"
#include "scenes.hpp"

#include "oru/model/common/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace oru::chat::testing {
namespace {

using model::Permission;

// One change as "key: old -> new", the values as JSON text.
struct Change {
    // Values are kept as JSON text so that one type can hold strings, numbers and booleans alike.
    // A string keeps its quotes: a name reads "crew" with them, a colour reads 0 and a flag reads
    // false.
    std::string key, old_value, new_value;
    // Equality covers all three strings, so a change with the right key and a wrong value does not
    // pass.
    bool operator==(const Change&) const = default;
    // Sorting looks at the key alone, which is enough while no key occurs twice in one entry. Two
    // changes with the same key would have no fixed order after std::sort, and comparing the
    // sorted lists could then fail by chance.
    bool operator<(const Change& o) const { return key < o.key; }
};

// GoogleTest prints a Change through this operator when a comparison fails. It has to stay in the
// namespace of Change to be found.
std::ostream& operator<<(std::ostream& os, const Change& c) {
    return os << c.key << ": " << c.old_value << " -> " << c.new_value;
}

// The members are built in the order they are declared, and each needs the one before: the client
// needs a running server, and the sign-up needs the client. Changing the order would use a member
// before it exists.
struct RoleAudit : ::testing::Test {
    ServerProcess server;
    HttpClient http{server};
    Account alice = sign_up(http, "alice");
    std::string guild;

    // The guild is made here and not in a constructor because ASSERT_EQ returns from the function
    // on failure, which a constructor does not allow.
    void SetUp() override {
        auto made = http.request("POST", "/v1/guilds", R"({"name":"Hall"})", alice.token);
        ASSERT_EQ(made.status, 200u) << made.body;
        guild = str(at(made.json(), "guild"), "id");
    }
};

TEST_F(RoleAudit, ARoleEditLogsEachChangedPropertyWithItsOldAndNewValue) {
    // Permission sets travel as strings in JSON, so these values are put between quotes both in
    // the bodies and in the expected changes.
    const std::string reactions = permission_bits({Permission::ADD_REACTIONS});
    const std::string more = permission_bits({Permission::ADD_REACTIONS, Permission::SEND_MESSAGES});
    struct Case {
        const char* name;
        std::string body;
        std::vector<Change> changes;  // "{position}" stands for the new role's position
    };
    // Each case lists the full set of expected changes, so a property that is logged without
    // having changed fails the test just as a missing one does. For the colour beyond 24 bits,
    // 33488896 is 0x1FF0000; its low 24 bits are 0xFF0000, which is 16711680.
    const std::vector<Case> cases = {
        {"rename", R"({"name":"helpers"})", {{"name", R"("crew")", R"("helpers")"}}},
        {"colour", R"({"color":16711680})", {{"color", "0", "16711680"}}},
        // Only 24 bits of colour are kept, and the log shows the kept value.
        {"colour beyond 24 bits", R"({"color":33488896})", {{"color", "0", "16711680"}}},
        {"shown apart and mentionable",
         R"({"hoist":true,"mentionable":true})",
         {{"hoist", "false", "true"}, {"mentionable", "false", "true"}}},
        {"rights", R"({"permissions":")" + more + R"("})", {{"permissions", '"' + reactions + '"', '"' + more + '"'}}},
        {"moved", R"({"position":1})", {{"position", "{position}", "1"}}},
        // Values sent but equal to the role's are no change.
        {"renamed, the rest sent as it was",
         R"({"name":"helpers","color":0,"hoist":false,"mentionable":false,"permissions":")" + reactions + R"("})",
         {{"name", R"("crew")", R"("helpers")"}}},
        {"everything at once",
         R"({"name":"helpers","color":255,"hoist":true,"mentionable":true,"permissions":")" + more + R"("})",
         {{"name", R"("crew")", R"("helpers")"},
          {"color", "0", "255"},
          {"hoist", "false", "true"},
          {"mentionable", "false", "true"},
          {"permissions", '"' + reactions + '"', '"' + more + '"'}}},
    };
    const std::string g = "/v1/guilds/" + guild;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh role for each case, so each edit starts from the same values.
        auto made =
            http.request("POST", g + "/roles", R"({"name":"crew","permissions":")" + reactions + R"("})", alice.token);
        ASSERT_EQ(made.status, 200u) << made.body;
        const auto role = str(made.json(), "id");
        // The server chooses the position, so it is known only once the role exists. It is kept as
        // text to take the place of "{position}" in the expected changes.
        const auto position = std::to_string(num(made.json(), "position"));
        auto edited = http.request("PATCH", g + "/roles/" + role, c.body, alice.token);
        ASSERT_EQ(edited.status, 200u) << edited.body;

        // One entry is asked for, and the checks on its action and target make sure that it is the
        // edit just made and not an earlier entry of the group.
        auto log = http.request("GET", g + "/audit-log?group=roles&limit=1", {}, alice.token);
        ASSERT_EQ(log.status, 200u) << log.body;
        // The page needs a name of its own because entries, entry and targets all refer into it.
        // Taking them straight from log.json() would leave them pointing into a value that is
        // already gone.
        const auto page = log.json();
        const auto& entries = at(page, "entries").as_array();
        ASSERT_EQ(entries.size(), 1u) << log.body;
        const auto& entry = entries[0];
        EXPECT_EQ(str(entry, "action"), "role.update");
        EXPECT_EQ(str(entry, "actorId"), alice.id);
        const auto& targets = at(entry, "targets").as_array();
        ASSERT_EQ(targets.size(), 1u) << entry.to_text();
        EXPECT_EQ(str(targets[0], "kind"), "role");
        EXPECT_EQ(str(targets[0], "id"), role);
        // The target carries the name the role has after the edit, so a rename from crew to
        // helpers is logged under helpers.
        EXPECT_EQ(str(targets[0], "name"), str(edited.json(), "name"));

        std::vector<Change> got;
        for (const auto& ch : at(entry, "changes").as_array())
            got.push_back({str(ch, "key"), at(ch, "old").to_text(), at(ch, "new").to_text()});
        // The expected changes are copied because the cases are const and the placeholder has to
        // be filled in. If the new role got position 3, the "moved" case expects 3 -> 1.
        auto want = c.changes;
        for (auto& w : want)
            if (w.old_value == "{position}") w.old_value = position;
        // Both sides are sorted, so the order in which the server lists the changes does not
        // matter.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << entry.to_text();
    }
}

// The newest entry of a group, with its changes as "key · target: old -> new" (an
// absent side as "-").
struct Logged {
    // This stays a default value when the group has no entries.
    json::Value entry;
    std::vector<Change> changes;
};

// The result is sorted by key, so callers sort what they expect before comparing more than one
// change. The status is checked with EXPECT because ASSERT cannot be used in a function that
// returns a value.
Logged newest(HttpClient& http, const std::string& guild, const std::string& group, const Account& who) {
    auto log = http.request("GET", "/v1/guilds/" + guild + "/audit-log?group=" + group + "&limit=1", {}, who.token);
    EXPECT_EQ(log.status, 200u) << log.body;
    Logged out;
    const auto page = log.json();
    const auto& entries = at(page, "entries").as_array();
    if (entries.empty()) return out;
    // The entry is copied out, since page ends with this function and the caller goes on reading
    // the entry.
    out.entry = entries[0];
    for (const auto& ch : at(out.entry, "changes").as_array()) {
        // A side that is absent becomes a bare -, which no JSON text can equal: a string holding a
        // dash would have quotes, and a null would read null.
        auto side = [&](const char* k) {
            const auto* v = ch.find(k);
            return v ? v->to_text() : std::string("-");
        };
        std::string key = str(ch, "key");
        // The target becomes part of the key because one edit can change the same property for
        // several targets. Hiding a channel from one role and from another gives two changes
        // called "deny", and only the suffix tells them apart and gives them a fixed order.
        if (const auto* t = ch.find("target"); t && !t->is_null())
            key += " · " + str(*t, "kind") + ":" + str(*t, "id") + ":" + str(*t, "name");
        out.changes.push_back({key, side("old"), side("new")});
    }
    std::sort(out.changes.begin(), out.changes.end());
    return out;
}

// Every case makes a channel called plans, may prepare it with a first edit, then makes the edit
// under test and reads the newest entry of the channels group.
TEST(ChannelAudit, AChannelEditLogsWhatChangedAndEachOverwriteByWhomItIsFor) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto bob = sign_up(http, "bob");
    auto hall = make_hall(http, alice);
    invite(http, hall, alice, bob);
    const std::string g = "/v1/guilds/" + hall.guild;
    auto role = http.request("POST", g + "/roles", R"({"name":"staff"})", alice.token);
    ASSERT_EQ(role.status, 200u) << role.body;
    const auto staff = str(role.json(), "id");
    const auto view = permission_bits({Permission::VIEW_CHANNEL});
    const auto send = permission_bits({Permission::SEND_MESSAGES});
    // This adds the quotes that a string has as JSON text, so that expected values match what
    // to_text gives.
    const auto q = [](const std::string& t) { return '"' + t + '"'; };
    auto overwrite = [](const std::string& type, const std::string& id, const std::string& allow,
                        const std::string& deny) {
        return R"({"target":{"type":")" + type + R"(","id":")" + id + R"("},"allow":")" + allow + R"(","deny":")" +
               deny + R"("})";
    };
    const auto everyone_hidden = overwrite("role", hall.guild, "0", view);
    const auto staff_sees = overwrite("role", staff, view, "0");
    // The role for everyone has the guild's own id, which is why the overwrite that hides the
    // channel names hall.guild as its role.
    const std::string everyone_t = " · role:" + hall.guild + ":@everyone";
    const std::string staff_t = " · role:" + staff + ":staff";
    // A request calls this kind of target "member", while the log calls it "user".
    const std::string bob_t = " · user:" + bob.id + ":bob";

    struct Case {
        const char* name;
        // This edit may leave an entry of its own, which is passed over because only the newest
        // one is read.
        std::string before;  // an edit made first, not looked at
        std::string body;
        std::vector<Change> changes;
    };
    // An overwrite that is new or removed is logged only for the side that holds rights: hiding
    // the channel from everyone gives a "deny" from - to the right, and nothing for the allow of
    // "0". When an overwrite stays and its right moves from one side to the other, both sides are
    // logged, with "0" as the empty value.
    const std::vector<Case> cases = {
        {"rename", "", R"({"name":"staff-room"})", {{"name", q("plans"), q("staff-room")}}},
        {"topic set", "", R"({"topic":"what we do"})", {{"topic", "-", q("what we do")}}},
        {"made private for staff",
         "",
         R"({"permissionOverwrites":[)" + everyone_hidden + "," + staff_sees + "]}",
         {{"deny" + everyone_t, "-", q(view)}, {"allow" + staff_t, "-", q(view)}}},
        {"a member may no longer send",
         "",
         R"({"permissionOverwrites":[)" + overwrite("member", bob.id, "0", send) + "]}",
         {{"deny" + bob_t, "-", q(send)}}},
        {"public again",
         R"({"permissionOverwrites":[)" + everyone_hidden + "," + staff_sees + "]}",
         R"({"permissionOverwrites":[)" + staff_sees + "]}",
         {{"deny" + everyone_t, q(view), "-"}}},
        {"an overwrite's deny moves to allow",
         R"({"permissionOverwrites":[)" + overwrite("role", staff, "0", send) + "]}",
         R"({"permissionOverwrites":[)" + overwrite("role", staff, send, "0") + "]}",
         {{"allow" + staff_t, q("0"), q(send)}, {"deny" + staff_t, q(send), q("0")}}},
        {"sent as it was", "", R"({"name":"plans","permissionOverwrites":[]})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh channel for each case, so each edit starts from the same values.
        auto made = http.request("POST", g + "/channels", R"({"kind":"text","name":"plans"})", alice.token);
        ASSERT_EQ(made.status, 200u) << made.body;
        const auto channel = str(made.json(), "id");
        if (!c.before.empty()) {
            ASSERT_EQ(http.request("PATCH", "/v1/channels/" + channel, c.before, alice.token).status, 200u);
        }
        auto edited = http.request("PATCH", "/v1/channels/" + channel, c.body, alice.token);
        ASSERT_EQ(edited.status, 200u) << edited.body;

        auto got = newest(http, hall.guild, "channels", alice);
        // This holds for the case "sent as it was" too: the edit is still logged as a
        // channel.update for this channel, with an empty list of changes.
        EXPECT_EQ(str(got.entry, "action"), "channel.update");
        const auto& targets = at(got.entry, "targets").as_array();
        ASSERT_EQ(targets.size(), 1u) << got.entry.to_text();
        EXPECT_EQ(str(targets[0], "id"), channel);
        auto want = c.changes;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got.changes, want) << got.entry.to_text();
    }
}

// The first edit changes the path alone and the second changes the user limit alone, so each
// should add an entry to one group only: voice for the path, channels for the limit.
TEST(ChannelAudit, AVoiceChannelsPathHasItsOwnEntryItsOtherSettingsAreAChannelUpdate) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto hall = make_hall(http, alice);
    auto made = http.request("POST", "/v1/guilds/" + hall.guild + "/channels", R"({"kind":"voice","name":"Lounge"})",
                             alice.token);
    ASSERT_EQ(made.status, 200u) << made.body;
    const auto channel = "/v1/channels/" + str(made.json(), "id");

    // The audio profile and the bitrate are sent with the values a new voice channel already has.
    // Other values would count as changes and bring a channel entry with them, which the check
    // further down rules out.
    ASSERT_EQ(http.request("PATCH", channel, R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"direct"}})",
                           alice.token)
                  .status,
              200u);
    auto path = newest(http, hall.guild, "voice", alice);
    EXPECT_EQ(str(path.entry, "action"), "voice.path_change");
    EXPECT_EQ(path.changes, (std::vector<Change>{{"path", R"("server")", R"("direct")"}})) << path.entry.to_text();
    // The path alone changed: no channel entry beside it.
    EXPECT_EQ(newest(http, hall.guild, "channels", alice).entry.find("action")->to_text(), R"("channel.create")");

    // The path is sent again, but it is "direct" by now and so is no change. That leaves maxUsers
    // as the only difference.
    ASSERT_EQ(http.request("PATCH", channel,
                           R"({"voice":{"maxUsers":5,"audioProfile":"voice","maxBitrateKbps":0,"path":"direct"}})",
                           alice.token)
                  .status,
              200u);
    auto limit = newest(http, hall.guild, "channels", alice);
    EXPECT_EQ(str(limit.entry, "action"), "channel.update");
    // The old side is absent and not 0, so a channel without a user limit has no value to show.
    EXPECT_EQ(limit.changes, (std::vector<Change>{{"maxUsers", "-", "5"}})) << limit.entry.to_text();
}

// Both messages are by bob, so the two deletes differ in who asks for them: first alice, who made
// the guild, then the author.
TEST(MessageAudit, AModeratorDeletingAnothersMessageIsLoggedTheAuthorsOwnDeleteIsNot) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto bob = sign_up(http, "bob");
    auto hall = make_hall(http, alice);
    invite(http, hall, alice, bob);
    const auto by_bob = post_text(http, hall.channel, bob, "spam");
    const auto own = post_text(http, hall.channel, bob, "oops");
    const auto path = "/v1/channels/" + hall.channel + "/messages/";

    ASSERT_EQ(http.request("DELETE", path + by_bob, {}, alice.token).status, 204u);
    auto got = newest(http, hall.guild, "messages", alice);
    ASSERT_EQ(str(got.entry, "action"), "message.delete") << got.entry.to_text();
    EXPECT_EQ(str(got.entry, "actorId"), alice.id);
    const auto& targets = at(got.entry, "targets").as_array();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(str(targets[0], "kind"), "message");
    EXPECT_EQ(str(targets[0], "id"), by_bob);
    // The target names only the message, so the entry's options say whose it was and in which
    // channel.
    const auto& options = at(got.entry, "options");
    EXPECT_EQ(str(options, "authorId"), bob.id);
    EXPECT_EQ(str(options, "channelId"), hall.channel);
    // The id is kept because a second message.delete entry would have the same action as this one;
    // only its id would show that something was added.
    const auto first = str(got.entry, "id");

    ASSERT_EQ(http.request("DELETE", path + own, {}, bob.token).status, 204u);
    EXPECT_EQ(str(newest(http, hall.guild, "messages", alice).entry, "id"), first) << "no entry for an own delete";
}

// Making a bot, giving it a new token and removing it are each logged, with the bot
// as the target.
TEST(BotAudit, MakingAResettingAndRemovingABotAreEachLoggedWithTheBot) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto hall = make_hall(http, alice);
    const auto bots = "/v1/guilds/" + hall.guild + "/bots";
    auto made = http.request("POST", bots, R"({"name":"Weather Bot"})", alice.token);
    ASSERT_EQ(made.status, 200u) << made.body;
    // The log names a bot by the id of its user, which is also the id used in the bot's own paths.
    const auto bot = str(at(at(made.json(), "bot"), "user"), "id");
    struct Step {
        const char* action;
        const char* method;
        std::string path;
        unsigned status;
    };
    // The bot is already made at this point, since the other two paths need its id. The first step
    // therefore has no method and only checks the entry, and its status of 0 is never read.
    // Removal has to come last, as a token can be reset only while the bot exists.
    const std::vector<Step> steps = {
        {"bot.create", nullptr, {}, 0},
        {"bot.token_reset", "POST", bots + "/" + bot + "/token", 200u},
        {"bot.delete", "DELETE", bots + "/" + bot, 204u},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.action);
        if (step.method) {
            auto done = http.request(step.method, step.path, {}, alice.token);
            ASSERT_EQ(done.status, step.status) << done.body;
        }
        auto got = newest(http, hall.guild, "community", alice);
        ASSERT_EQ(str(got.entry, "action"), step.action) << got.entry.to_text();
        EXPECT_EQ(str(got.entry, "actorId"), alice.id);
        const auto& targets = at(got.entry, "targets").as_array();
        ASSERT_EQ(targets.size(), 1u) << got.entry.to_text();
        EXPECT_EQ(str(targets[0], "kind"), "bot");
        EXPECT_EQ(str(targets[0], "id"), bot);
        // The name is also expected after the removal, so the entry must be able to name a bot
        // that is gone.
        EXPECT_EQ(str(targets[0], "name"), "Weather Bot");
    }
}

// Moving roles or channels in the order is one entry naming those whose place changed;
// an order sent back as it was logs nothing.
TEST(OrderAudit, AReorderNamesWhatMovedAndAnUnchangedOrderIsNotLogged) {
    // Roles and channels go through the same steps, so what differs between them is kept in a
    // table: the log group, the action, the target's kind, the path and the extra fields.
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto hall = make_hall(http, alice);
    const auto g = "/v1/guilds/" + hall.guild;
    struct Kind {
        const char* group;
        const char* action;
        const char* target;
        std::string list;   // where they are made and reordered
        // It starts with a comma because it follows the name. A channel body becomes
        // {"name":"one","kind":"text"}, and a role body stays {"name":"one"}.
        const char* extra;  // the body's other fields for a new one
    };
    const std::vector<Kind> kinds = {
        {"roles", "role.reorder", "role", g + "/roles", ""},
        {"channels", "channel.reorder", "channel", g + "/channels", R"(,"kind":"text")"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.action);
        // The order of creation is kept, so index 0 is "one" and index 1 is "two" in the checks
        // below.
        std::vector<std::pair<std::string, long long>> made;  // id and position
        for (const char* name : {"one", "two"}) {
            auto r =
                http.request("POST", k.list, std::string(R"({"name":")") + name + '"' + k.extra + "}", alice.token);
            ASSERT_EQ(r.status, 200u) << r.body;
            made.push_back({str(r.json(), "id"), static_cast<long long>(num(r.json(), "position"))});
        }
        // The text is longer than the opening bracket once an item has been written, so a comma
        // goes before every item but the first. Ids 7 and 8 at places 2 and 3 give
        // [{"id":"7","position":2},{"id":"8","position":3}].
        const auto body = [](const std::vector<std::pair<std::string, long long>>& order) {
            std::string out = "[";
            for (const auto& [id, position] : order)
                out += (out.size() > 1 ? "," : "") + std::string(R"({"id":")") + id + R"(","position":)" +
                       std::to_string(position) + "}";
            return out + "]";
        };
        // The newest entry so far is remembered by its id. Sending the same places back must
        // succeed and still leave that entry the newest.
        const auto before = str(newest(http, hall.guild, k.group, alice).entry, "id");
        ASSERT_EQ(http.request("PATCH", k.list, body(made), alice.token).status, 204u);
        EXPECT_EQ(str(newest(http, hall.guild, k.group, alice).entry, "id"), before) << "nothing moved";

        // "two" moves to a place of its own; "one" is sent where it is.
        auto order = made;
        // Adding to the last position keeps "two" behind "one" and off its place: positions 1 and
        // 2 become 1 and 7.
        order[1].second += 5;
        ASSERT_EQ(http.request("PATCH", k.list, body(order), alice.token).status, 204u);
        auto got = newest(http, hall.guild, k.group, alice);
        ASSERT_EQ(str(got.entry, "action"), k.action) << got.entry.to_text();
        EXPECT_EQ(str(got.entry, "actorId"), alice.id);
        const auto& targets = at(got.entry, "targets").as_array();
        // Both ids were sent, but the entry may name only the one whose position differs from
        // before.
        ASSERT_EQ(targets.size(), 1u) << got.entry.to_text();
        EXPECT_EQ(str(targets[0], "kind"), k.target);
        EXPECT_EQ(str(targets[0], "id"), made[1].first);
        EXPECT_EQ(str(targets[0], "name"), "two");
    }
}

}  // namespace
}  // namespace oru::chat::testing
