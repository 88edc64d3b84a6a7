// A data folder written by an earlier version of the service (the first schema)
// opens with the newest one: the accounts, sessions, guilds and messages it held
// stay, and what the later versions added works on them.

#include "scenes.hpp"
#include "schema.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace oru::chat::testing {
namespace {

// Runs SQL on an open database; the error text when it fails.
std::string run_sql(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return {};
    std::string text = error ? error : "failed";
    sqlite3_free(error);
    return text;
}

std::vector<std::string> column(sqlite3* db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
}

// Rewrites the folder's database as the first schema held it: the first step's
// tables with their columns, the rows copied over, and that version number.
void as_first_schema(const std::filesystem::path& dir) {
    const auto current = dir / "chat.sqlite3", first = dir / "first.sqlite3";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(first.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(run_sql(db, std::string(schema_migrations()[0])), "");
    ASSERT_EQ(run_sql(db, "ATTACH DATABASE '" + current.string() + "' AS old"), "");
    for (const auto& table : column(db, "SELECT name FROM main.sqlite_master WHERE type = 'table'")) {
        std::string columns;
        for (const auto& c : column(db, "SELECT name FROM pragma_table_info('" + table + "')"))
            columns += (columns.empty() ? "" : ", ") + c;
        ASSERT_EQ(
            run_sql(db, "INSERT INTO main." + table + "(" + columns + ") SELECT " + columns + " FROM old." + table), "")
            << table;
    }
    ASSERT_EQ(run_sql(db, "DETACH DATABASE old"), "");
    ASSERT_EQ(run_sql(db, "PRAGMA user_version = 1"), "");
    sqlite3_close(db);
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(dir / ("chat.sqlite3" + std::string(suffix)));
    std::filesystem::rename(first, current);
}

TEST(Upgrade, AFolderOfTheFirstSchemaKeepsItsDataAndGainsWhatCameLater) {
    ServerProcess server;
    HttpClient http(server);
    auto alice = sign_up(http, "alice");
    auto bob = sign_up(http, "bob");
    auto hall = make_hall(http, alice);
    invite(http, hall, alice, bob);
    const auto kept = post_text(http, hall.channel, bob, "written before the upgrade");
    ASSERT_EQ(http.request("PUT", "/v1/channels/" + hall.channel + "/messages/" + kept + "/reactions/%F0%9F%91%8D/@me",
                           {}, alice.token)
                  .status,
              204u);
    server.stop();
    as_first_schema(server.data_dir());
    server.restart();
    HttpClient again(server);  // the restarted service listens on a port of its own

    // The stored sessions still sign their users in, and the history reads as it was.
    EXPECT_EQ(str(again.request("GET", "/v1/users/@me", {}, alice.token).json(), "username"), "alice");
    auto history = again.request("GET", "/v1/channels/" + hall.channel + "/messages", {}, bob.token);
    ASSERT_EQ(history.status, 200u) << history.body;
    const auto messages = history.json();
    ASSERT_EQ(messages.as_array().size(), 1u);
    const auto& message = messages.as_array()[0];
    EXPECT_EQ(str(message, "content"), "written before the upgrade");
    EXPECT_EQ(at(message, "reactions").as_array().size(), 1u);
    // A password sign-in works on the kept account.
    auto login = again.request("POST", "/v1/auth/login", R"({"username":"bob","password":")" + bob.password + "\"}");
    EXPECT_EQ(login.status, 200u) << login.body;

    // What later versions added works on the old rows: bans, bots, the administrator flag.
    EXPECT_EQ(again.request("PUT", "/v1/guilds/" + hall.guild + "/bans/" + bob.id, "{}", alice.token).status, 204u);
    EXPECT_EQ(again.request("GET", "/v1/channels/" + hall.channel + "/messages", {}, bob.token).status, 404u);
    EXPECT_EQ(again.request("POST", "/v1/guilds/" + hall.guild + "/bots", R"({"name":"helper"})", alice.token).status,
              200u);
    EXPECT_EQ(again.request("POST", "/__control/admin", R"({"username":"alice","admin":true})").status, 204u);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((server.data_dir() / "chat.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    EXPECT_EQ(column(db, "PRAGMA user_version"), std::vector<std::string>{std::to_string(schema_migrations().size())});
    sqlite3_close(db);
}

}  // namespace
}  // namespace oru::chat::testing
