#pragma once
// One user's oru-cli for the end-to-end command tests: signed in against the stand-in
// chat service, with its replies and the events it prints, each wait bounded.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "client_support.hpp"
#include "fixture.hpp"
#include "oru/json/value.hpp"
#include "oru/model/common/permissions.hpp"

namespace oru_cli_test {

namespace ct = oru::chat::testing;
namespace json = oru::json;
using oru::test::ChildProcess;

// One user's oru-cli, signed in.
class Cli {
public:
    Cli(const ct::ServerProcess& server, const ct::Account& account)
        : data_(make_dir()),
          proc_({ORU_CLI_PATH, "--data", data_.string(), "--credentials", "memory"}, ChildProcess::End::terminate) {
        const std::string base = "http://" + server.host() + ":" + std::to_string(server.port());
        auto r = call("login", fmt::format(R"({{"serverUrl":"{}","username":"{}","password":"{}"}})", base,
                                           account.username, account.password));
        EXPECT_TRUE(r.ok) << r.text;
        // The gateway's ready comes before anything the tests look for.
        EXPECT_FALSE(client_event("snapshot").empty());
    }
    // A program that has signed in to nothing yet.
    struct SignedOut {};
    explicit Cli(SignedOut)
        : data_(make_dir()),
          proc_({ORU_CLI_PATH, "--data", data_.string(), "--credentials", "memory"}, ChildProcess::End::terminate) {}
    ~Cli() {
        std::error_code ec;
        std::filesystem::remove_all(data_, ec);
    }

    struct Reply {
        bool ok = false;
        json::Value value;  // the answer, or the rejection
        std::string text;   // the whole line
    };
    Reply call(const std::string& command, const std::string& args = "{}") {
        return send(fmt::format(R"("command":"{}","args":{})", command, args));
    }
    // A raw-body command: the bytes in base64 and the headers.
    Reply raw_call(const std::string& command, const std::string& base64, const std::string& headers) {
        return send(fmt::format(R"("command":"{}","body_base64":"{}","headers":{})", command, base64, headers));
    }
    Reply send(const std::string& members) { return finish(start(members)); }
    // A command sent without waiting for its reply; `finish` waits for it.
    int start(const std::string& members) {
        const int id = next_id_++;
        proc_.send(fmt::format(R"({{"id":{},{}}})", id, members));
        return id;
    }
    int start_call(const std::string& command, const std::string& args) {
        return start(fmt::format(R"("command":"{}","args":{})", command, args));
    }
    Reply finish(int id) {
        const auto line = proc_.wait_for(fmt::format(R"({{"id":{},)", id));
        Reply r;
        r.text = line;
        auto parsed = json::Value::parse(line);
        if (!parsed) {
            ADD_FAILURE() << "command " << id << ": no reply";
            return r;
        }
        if (const auto* ok = parsed->find("ok")) {
            r.ok = true;
            r.value = *ok;
        } else if (const auto* error = parsed->find("error")) {
            r.value = *error;
        }
        return r;
    }
    // The next gateway dispatch of that name, or client event of that kind (holding
    // the given text), from where the last search stopped; empty when none comes in
    // time.
    std::string gateway(const std::string& name, const std::string& holding = {}) {
        return event(R"("payload":{"t":")" + name + "\"", holding);
    }
    std::string client_event(const std::string& kind, const std::string& holding = {}) {
        return event(R"({"event":")" + kind + "\"", holding);
    }

private:
    std::string event(const std::string& needle, const std::string& holding) {
        for (; cursor_ < proc_.seen.size(); ++cursor_)
            if (is_event(proc_.seen[cursor_], needle, holding)) return proc_.seen[cursor_++];
        for (;;) {
            auto line = proc_.wait_for("\"event\"", std::chrono::seconds(10));
            cursor_ = proc_.seen.size();
            if (line.empty()) return {};
            if (is_event(line, needle, holding)) return line;
        }
    }

    static bool is_event(const std::string& line, const std::string& needle, const std::string& holding) {
        return line.starts_with("{\"event\"") && line.find(needle) != std::string::npos &&
               line.find(holding) != std::string::npos;
    }
    static std::filesystem::path make_dir() {
        char tmpl[] = "/tmp/oru-cli-guild-XXXXXX";
        return ::mkdtemp(tmpl);
    }
    std::filesystem::path data_;
    ChildProcess proc_;
    std::size_t cursor_ = 0;
    int next_id_ = 1;
};

// An owner (alice) and two members (bob, carol) of one guild, "Hall", on a stand-in
// of their own; each test starts the users' programs it needs.
struct HallGuild : ::testing::Test {
    ct::ServerProcess server;
    ct::HttpClient http{server};
    ct::Account alice = ct::sign_up(http, "alice");
    ct::Account bob = ct::sign_up(http, "bob");
    ct::Account carol = ct::sign_up(http, "carol");
    std::string guild, channel;

    void SetUp() override {
        auto made = http.request("POST", "/v1/guilds", R"({"name":"Hall"})", alice.token);
        ASSERT_EQ(made.status, 200u) << made.body;
        guild = ct::str(ct::at(made.json(), "guild"), "id");
        channel = ct::str(ct::at(made.json(), "channels").as_array().at(0), "id");
        ASSERT_EQ(join(bob), 200u);
        ASSERT_EQ(join(carol), 200u);
    }
    // Joins through a fresh invite of the owner's; the status of the join.
    unsigned join(const ct::Account& who) {
        auto code = ct::str(http.request("POST", "/v1/guilds/" + guild + "/invites", "{}", alice.token).json(), "code");
        return http.request("POST", "/v1/invites/" + code, {}, who.token).status;
    }
    // The guild's id as the arguments' first member, then `extra`.
    std::string ids(const std::string& extra = {}) const {
        return fmt::format(R"({{"guildId":"{}"{}}})", guild, extra);
    }
    std::string base() const { return "http://" + server.host() + ":" + std::to_string(server.port()); }
    // How many requests the service saw whose path starts with `prefix`.
    std::size_t requests(const std::string& prefix) {
        std::size_t n = 0;
        const auto log = http.request("GET", "/__control/requests").json();
        for (const auto& e : log.as_array()) n += ct::str(e, "path").starts_with(prefix);
        return n;
    }
};

inline std::string code_of(const Cli::Reply& r) {
    const auto* code = r.value.is_object() ? r.value.find("code") : nullptr;
    return code ? code->to_text() : r.text;
}

// The record has no value under `key` (the key left out, or null).
inline bool lacks(const json::Value& record, std::string_view key) {
    const auto* v = record.find(key);
    return !v || v->is_null();
}

inline std::string bits(std::initializer_list<oru::model::Permission> ps) {
    oru::model::Permissions p;
    for (auto f : ps) p |= oru::model::Permissions::of(f);
    return std::to_string(p.bits);
}

}  // namespace oru_cli_test
