// The audit log's entry for a role edit says what changed: each property the edit
// changed, with its value before and after, and nothing the edit left as it was.

#include "fixture.hpp"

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
    std::string key, old_value, new_value;
    bool operator==(const Change&) const = default;
    bool operator<(const Change& o) const { return key < o.key; }
};

std::ostream& operator<<(std::ostream& os, const Change& c) {
    return os << c.key << ": " << c.old_value << " -> " << c.new_value;
}

struct RoleAudit : ::testing::Test {
    ServerProcess server;
    HttpClient http{server};
    Account alice = sign_up(http, "alice");
    std::string guild;

    void SetUp() override {
        auto made = http.request("POST", "/v1/guilds", R"({"name":"Hall"})", alice.token);
        ASSERT_EQ(made.status, 200u) << made.body;
        guild = str(at(made.json(), "guild"), "id");
    }
};

TEST_F(RoleAudit, ARoleEditLogsEachChangedPropertyWithItsOldAndNewValue) {
    const std::string reactions = permission_bits({Permission::ADD_REACTIONS});
    const std::string more = permission_bits({Permission::ADD_REACTIONS, Permission::SEND_MESSAGES});
    struct Case {
        const char* name;
        std::string body;
        std::vector<Change> changes;  // "{position}" stands for the new role's position
    };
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
        const auto position = std::to_string(num(made.json(), "position"));
        auto edited = http.request("PATCH", g + "/roles/" + role, c.body, alice.token);
        ASSERT_EQ(edited.status, 200u) << edited.body;

        auto log = http.request("GET", g + "/audit-log?group=roles&limit=1", {}, alice.token);
        ASSERT_EQ(log.status, 200u) << log.body;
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
        EXPECT_EQ(str(targets[0], "name"), str(edited.json(), "name"));

        std::vector<Change> got;
        for (const auto& ch : at(entry, "changes").as_array())
            got.push_back({str(ch, "key"), at(ch, "old").to_text(), at(ch, "new").to_text()});
        auto want = c.changes;
        for (auto& w : want)
            if (w.old_value == "{position}") w.old_value = position;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << entry.to_text();
    }
}

}  // namespace
}  // namespace oru::chat::testing
