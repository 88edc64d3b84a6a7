// The role hierarchy on every role, member and overwrite route: a moderator may act
// only below their own highest role, never on the owner; the owner may do anything.

#include "fixture.hpp"

#include "oru/model/common/permissions.hpp"

#include <gtest/gtest.h>

namespace oru::chat::testing {
namespace {

using model::Permission;

// The members are built in the order they stand here: the server must run before the client
// connects to it, and the client must exist before the four sign-ups use it. Moving an account
// above `http` would use a client that is not built yet. Each test of this fixture gets its own
// server, so changes to roles and members don't leak from one test into another.
struct Hierarchy : ::testing::Test {
    ServerProcess server;
    HttpClient http{server};
    Account alice = sign_up(http, "alice");  // owner
    Account bob = sign_up(http, "bob");      // moderator
    Account dave = sign_up(http, "dave");    // moderator too: the same rank as bob
    Account carol = sign_up(http, "carol");  // plain member
    std::string guild, channel, low, mods, admins;

    // Alice creates the guild and is therefore its owner; the ids used later come from the
    // replies. A failed ASSERT here ends the set-up, and GoogleTest then skips the test body, so
    // no test runs with empty ids in its paths.
    void SetUp() override {
        auto made = http.request("POST", "/v1/guilds", R"({"name":"Hall"})", alice.token);
        ASSERT_EQ(made.status, 200u) << made.body;
        guild = str(at(made.json(), "guild"), "id");
        channel = str(at(made.json(), "channels").as_array().at(0), "id");
        // Each member joins through an invite of their own: alice's token creates the code, the
        // joining account's token redeems it.
        for (const auto* who : {&bob, &dave, &carol}) {
            auto code = str(http.request("POST", "/v1/guilds/" + guild + "/invites", "{}", alice.token).json(), "code");
            ASSERT_EQ(http.request("POST", "/v1/invites/" + code, {}, who->token).status, 200u);
        }
        // Created in this order, they stand low < mods < admins.
        low = role("low", permission_bits({Permission::ADD_REACTIONS}));
        // This role carries the rights that the rank rows of the table need, so a 403 there comes
        // from rank and not from a missing right. MANAGE_MESSAGES, MANAGE_GUILD and ADMINISTRATOR
        // are left out because other rows try to hand out exactly those. Adding one of them here
        // would change what those rows prove.
        mods =
            role("mods", permission_bits({Permission::MANAGE_ROLES, Permission::KICK_MEMBERS, Permission::BAN_MEMBERS,
                                          Permission::MANAGE_CHANNELS, Permission::MANAGE_NICKNAMES}));
        // Nobody holds this role at first. It is the target above bob until the owner gives it to
        // dave late in the table.
        admins = role("admins", permission_bits({Permission::ADMINISTRATOR}));
        // The same single role for both makes them equals, while carol gets none and so stays
        // below them.
        for (const auto* who : {&bob, &dave})
            ASSERT_EQ(http.request("PUT", roles_of(*who) + mods, {}, alice.token).status, 200u);
    }
    // Returns the new role's id. ASSERT needs a function returning void, so a refused request is
    // recorded with EXPECT and the function goes on to read the reply. Both arguments are pasted
    // into the JSON unescaped and must hold no quotes or backslashes.
    std::string role(const std::string& name, const std::string& permissions) {
        auto r = http.request("POST", "/v1/guilds/" + guild + "/roles",
                              R"({"name":")" + name + R"(","permissions":")" + permissions + R"("})", alice.token);
        EXPECT_EQ(r.status, 200u) << r.body;
        return str(r.json(), "id");
    }
    // Ends in a slash so that a role id can be appended directly, as in `roles_of(bob) + admins`.
    std::string roles_of(const Account& who) { return "/v1/guilds/" + guild + "/members/" + who.id + "/roles/"; }
    // Builds a complete JSON object with one overwrite that always denies SEND_MESSAGES; `allow`
    // is "0" unless a caller passes permission bits. The row that creates a channel drops the
    // opening brace with `substr(1)` and joins the rest to its own fields, so the text must keep
    // starting with exactly one brace.
    std::string overwrite(const std::string& type, const std::string& id, const std::string& allow = "0") {
        return R"({"permissionOverwrites":[{"target":{"type":")" + type + R"(","id":")" + id + R"("},"allow":")" +
               allow + R"(","deny":")" + permission_bits({Permission::SEND_MESSAGES}) + R"("}]})";
    }
};

// The rows share one guild and run from top to bottom, so their order matters. Carol is kicked
// only after the rows that need her as a member, dave gets the administrator role only after the
// rows that treat him as an equal, and bob is banned last because his token drives most rows. The
// row moving `low` to position 2 relies on `mods` standing there.
TEST_F(Hierarchy, EveryRouteActsOnlyBelowTheActorsHighestRole) {
    const std::string g = "/v1/guilds/" + guild;
    // The actor is a reference to one of the fixture's accounts, which outlive the table. Paths
    // and bodies are put together before the first request, so they can use only ids that the
    // set-up already fetched.
    struct Case {
        const char* what;
        const Account& actor;
        std::string method, path, body;
        unsigned status;
    } cases[] = {
        // Handing out roles: the administrator role above the moderator is out of reach.
        {"give self a higher role", bob, "PUT", roles_of(bob) + admins, "", 403},
        {"give self a lower role", bob, "PUT", roles_of(bob) + low, "", 200},
        {"give a lower member a lower role", bob, "PUT", roles_of(carol) + low, "", 200},
        {"give a lower member the own role", bob, "PUT", roles_of(carol) + mods, "", 403},
        {"edit the roles of an equal", bob, "PUT", roles_of(dave) + low, "", 403},
        {"take a role from the owner", bob, "DELETE", roles_of(alice) + low, "", 403},
        // Editing, moving and deleting roles.
        {"rename a higher role", bob, "PATCH", g + "/roles/" + admins, R"({"name":"x"})", 403},
        {"rename the own top role", bob, "PATCH", g + "/roles/" + mods, R"({"name":"x"})", 403},
        {"rename a lower role", bob, "PATCH", g + "/roles/" + low, R"({"name":"lower"})", 200},
        {"move a lower role up to the own", bob, "PATCH", g + "/roles/" + low, R"({"position":2})", 403},
        {"reorder a lower role to the top", bob, "PATCH", g + "/roles", R"([{"id":")" + low + R"(","position":9}])",
         403},
        {"reorder a higher role down", bob, "PATCH", g + "/roles", R"([{"id":")" + admins + R"(","position":1}])", 403},
        {"delete the own top role", bob, "DELETE", g + "/roles/" + mods, "", 403},
        // Permission overwrites of roles and members.
        {"overwrite for a higher role", bob, "PATCH", "/v1/channels/" + channel, overwrite("role", admins), 403},
        {"overwrite for the owner", bob, "PATCH", "/v1/channels/" + channel, overwrite("member", alice.id), 403},
        {"overwrite for a lower role", bob, "PATCH", "/v1/channels/" + channel, overwrite("role", low), 200},
        {"remove an overwrite of a lower role", bob, "PATCH", "/v1/channels/" + channel,
         R"({"permissionOverwrites":[]})", 200},
        // An overwrite allows or denies only what the actor holds there.
        {"allow oneself a right one lacks", bob, "PATCH", "/v1/channels/" + channel,
         overwrite("member", bob.id, permission_bits({Permission::MANAGE_MESSAGES})), 403},
        {"allow a lower role the administrator right", bob, "PATCH", "/v1/channels/" + channel,
         overwrite("role", low, permission_bits({Permission::ADMINISTRATOR})), 403},
        {"a new channel allowing a lower role a right one lacks", bob, "POST", g + "/channels",
         R"({"kind":"text","name":"side",)" +
             overwrite("role", low, permission_bits({Permission::MANAGE_GUILD})).substr(1),
         403},
        {"allow a lower role a right one holds", bob, "PATCH", "/v1/channels/" + channel,
         overwrite("role", low, permission_bits({Permission::KICK_MEMBERS})), 200},
        {"remove it again", bob, "PATCH", "/v1/channels/" + channel, R"({"permissionOverwrites":[]})", 200},
        // Acting on members.
        {"clear an equal's profile", bob, "DELETE", g + "/members/" + dave.id + "/nick", "", 403},
        {"clear a lower member's profile", bob, "DELETE", g + "/members/" + carol.id + "/nick", "", 200},
        {"kick an equal", bob, "DELETE", g + "/members/" + dave.id, "", 403},
        {"ban an equal", bob, "PUT", g + "/bans/" + dave.id, "{}", 403},
        {"ban the owner", bob, "PUT", g + "/bans/" + alice.id, "{}", 403},
        {"kick a lower member", bob, "DELETE", g + "/members/" + carol.id, "", 204},
        // The owner stands above every role.
        {"owner hands out the administrator role", alice, "PUT", roles_of(dave) + admins, "", 200},
        {"owner edits the top role", alice, "PATCH", g + "/roles/" + admins, R"({"name":"chiefs"})", 200},
        // Now dave outranks bob.
        {"ban a higher member", bob, "PUT", g + "/bans/" + dave.id, "{}", 403},
        {"ban a lower member", dave, "PUT", g + "/bans/" + bob.id, "{}", 204},
    };
    // EXPECT lets the table continue after a wrong status. Since later rows build on earlier ones,
    // the first failure reported is the one to look at; those after it may only follow from it.
    for (const auto& c : cases) {
        auto r = http.request(c.method, c.path, c.body, c.actor.token);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    }
    // The refused self-promotion left bob without the administrator role.
    auto members = http.request("GET", g + "/members", {}, alice.token).json();
    // The last row's ban must also have removed bob from the member list, not just answered 204.
    for (const auto& m : members.as_array())
        if (str(at(m, "user"), "id") == bob.id) ADD_FAILURE() << "bob is still a member after his ban";
}

}  // namespace
}  // namespace oru::chat::testing
