// The voice commands that go to the service for a member or a room (disconnecting a
// member, the room's statistics) and the direct call's pair commands, each driven
// through the page's command layer: the request it makes, what it answers, and how
// it fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client_support.hpp"
#include "media_state.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/desktop/commands.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/json/value.hpp"
#include "raw_server.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace od = oru::desktop;
using m::Snowflake;
using namespace std::chrono_literals;

namespace {

std::string reply(int status, const std::string& body) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                       body.size(), body);
}

const std::string not_found = R"({"code":40400,"message":"not found"})";
const std::string forbidden = R"({"code":40300,"message":"missing permissions"})";

// The service as the commands meet it: guild 10, where member 5 is in voice and may be
// disconnected, member 6 is in voice above this user, and nobody else is; the room of
// channel 20 has statistics, channel 21 is no voice channel.
struct Service {
    std::mutex mutex;
    std::vector<std::string> heard;  // "METHOD target"
    std::string last_head, last_body;
    oru::test::RawServer server{[this](const std::string& head, const std::string& body) -> std::optional<std::string> {
        const auto line = head.substr(0, head.find(" HTTP/"));
        {
            std::lock_guard lock(mutex);
            heard.push_back(line);
            last_head = head;
            last_body = body;
        }
        if (line == "DELETE /v1/guilds/10/voice-states/5" ||
            line == "DELETE /v1/guilds/10/voice-states/5?connectionId=77")
            return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        if (line == "DELETE /v1/guilds/10/voice-states/6") return reply(403, forbidden);
        if (line == "GET /v1/channels/20/voice/stats")
            return reply(200, R"({"members":[{"userId":"5","device":"desktop","connectionId":"77","status":"live",)"
                              R"("ageMs":1200,"stats":{"rttMs":40,"lossInPct":0.5,"lossOutPct":0,"jitterMs":3,)"
                              R"("health":"good"}}],"liveSecs":61})");
        if (line == "GET /v1/channels/23/voice/stats")
            return reply(200, R"({"members":[{"userId":"6","status":"live"}],"liveSecs":0})");
        if (line == "GET /v1/channels/21/voice/stats")
            return reply(400, R"({"code":40000,"message":"validation failed",)"
                              R"("errors":[{"field":"channelId","message":"not a voice channel"}]})");
        return reply(404, not_found);
    }};
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex);
        return std::exchange(heard, {});
    }
    // Whether the last request carried a body or said what type one has.
    bool last_had_body() {
        std::lock_guard lock(mutex);
        std::string head = last_head;
        std::ranges::transform(head, head.begin(), [](unsigned char ch) { return std::tolower(ch); });
        return !last_body.empty() || head.find("\r\ncontent-type:") != std::string::npos;
    }
};

struct Commands {
    oru::test::ClientHarness h;

    od::CommandResult run(std::string name, const std::string& args, std::shared_ptr<od::Viewers> viewers = nullptr) {
        return h.run([&](cc::ClientPtr client) {
            return od::run_command(od::CommandContext{client, nullptr, nullptr, std::move(viewers)},
                                   od::InvokeMessage{std::move(name), oru::json::Value::parse(args).value()});
        });
    }
};

// The error's code as the page reads it.
std::string code_of(const od::CommandResult& result) {
    if (result) return "(no error)";
    auto json = oru::json::Value::parse(result.error().json);
    if (!json) return result.error().json;
    const auto* code = json->find("code");
    return code ? code->to_text() : result.error().json;
}

}  // namespace

TEST(VoiceMemberCommands, DisconnectingAMemberAsksTheServiceAndAnswersItsRefusals) {
    Service service;
    Commands c;
    const auto signed_out = c.run("disconnect_voice_member", R"({"guildId":"10","userId":"5"})");
    EXPECT_EQ(code_of(signed_out), "10003") << (signed_out ? *signed_out : signed_out.error().json);
    EXPECT_TRUE(service.requests().empty());

    c.h.sign_in(service.server.url(""), "t", oru::test::test_user(1, "me"));
    struct Case {
        const char* args;
        const char* request;  // none: refused before any request
        std::string code;     // empty: done
    };
    const Case cases[] = {
        {R"({"guildId":"10","userId":"5"})", "DELETE /v1/guilds/10/voice-states/5", ""},
        {R"({"guildId":"10","userId":"5","connectionId":"77"})", "DELETE /v1/guilds/10/voice-states/5?connectionId=77",
         ""},
        {R"({"guildId":"10","userId":"5","connectionId":null})", "DELETE /v1/guilds/10/voice-states/5", ""},
        // Not in voice (or not with that connection): the service knows no such member.
        {R"({"guildId":"10","userId":"9"})", "DELETE /v1/guilds/10/voice-states/9", "40400"},
        {R"({"guildId":"10","userId":"5","connectionId":"78"})", "DELETE /v1/guilds/10/voice-states/5?connectionId=78",
         "40400"},
        // Without the right to move members there.
        {R"({"guildId":"10","userId":"6"})", "DELETE /v1/guilds/10/voice-states/6", "40300"},
        {R"({"guildId":"10"})", nullptr, "invalid args"},
        {R"({"guildId":"ten","userId":"5"})", nullptr, "invalid args"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.args);
        const auto result = c.run("disconnect_voice_member", k.args);
        if (k.code.empty()) {
            ASSERT_TRUE(result) << result.error().json;
            EXPECT_EQ(*result, "null");
        } else if (k.code == "invalid args") {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().json.find("invalid args"), std::string::npos) << result.error().json;
        } else {
            EXPECT_EQ(code_of(result), k.code) << (result ? *result : result.error().json);
        }
        EXPECT_EQ(service.requests(), k.request ? std::vector<std::string>{k.request} : std::vector<std::string>{});
        if (k.request) {
            EXPECT_FALSE(service.last_had_body()) << "the DELETE carries a body or a content type";
        }
    }
}

TEST(VoiceMemberCommands, TheRoomsStatisticsComeFromTheServiceAsThePageReadsThem) {
    Service service;
    Commands c;
    // Signed out: no request, the signed-out error.
    const auto signed_out = c.run("voice_room_stats", R"({"channelId":"20"})");
    EXPECT_EQ(code_of(signed_out), "10003") << (signed_out ? *signed_out : signed_out.error().json);
    EXPECT_TRUE(service.requests().empty());

    c.h.sign_in(service.server.url(""), "t", oru::test::test_user(1, "me"));
    const auto stats = c.run("voice_room_stats", R"({"channelId":"20"})");
    ASSERT_TRUE(stats) << stats.error().json;
    auto read = oru::json::Value::parse(*stats);
    ASSERT_TRUE(read) << *stats;
    EXPECT_EQ(read->find("liveSecs")->to_text(), "61");
    const auto& members = read->find("members")->as_array();
    ASSERT_EQ(members.size(), 1u) << *stats;
    EXPECT_EQ(members[0].find("userId")->as_string(), "5");
    EXPECT_EQ(members[0].find("connectionId")->as_string(), "77");
    EXPECT_EQ(members[0].find("stats")->find("rttMs")->to_text(), "40");
    EXPECT_EQ(service.requests(), std::vector<std::string>{"GET /v1/channels/20/voice/stats"});

    // A member the service gives without its device or figures: a desktop, and no
    // figures written.
    const auto bare = c.run("voice_room_stats", R"({"channelId":"23"})");
    ASSERT_TRUE(bare) << bare.error().json;
    auto bare_read = oru::json::Value::parse(*bare);
    ASSERT_TRUE(bare_read) << *bare;
    const auto& bare_members = bare_read->find("members")->as_array();
    ASSERT_EQ(bare_members.size(), 1u) << *bare;
    EXPECT_EQ(bare_members[0].find("device")->as_string(), "desktop") << *bare;
    for (const char* absent : {"connectionId", "ageMs", "stats"})
        EXPECT_EQ(bare_members[0].find(absent), nullptr) << absent;
    (void)service.requests();

    struct Case {
        const char* args;
        const char* request;
        std::string code;
    };
    const Case refused[] = {
        {R"({"channelId":"21"})", "GET /v1/channels/21/voice/stats", "40000"},
        {R"({"channelId":"22"})", "GET /v1/channels/22/voice/stats", "40400"},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.args);
        EXPECT_EQ(code_of(c.run("voice_room_stats", k.args)), k.code);
        EXPECT_EQ(service.requests(), std::vector<std::string>{k.request});
    }
    const auto no_channel = c.run("voice_room_stats", "{}");
    ASSERT_FALSE(no_channel);
    EXPECT_NE(no_channel.error().json.find("invalid args"), std::string::npos) << no_channel.error().json;
    EXPECT_TRUE(service.requests().empty());
}

namespace {

// In a direct call of guild 10's channel 20 with two pairs: pair 5 with member 2, which
// this client offers and which has given up, and pair 6 with member 3, still connecting.
struct DirectCall : Commands {
    DirectCall() {
        h.sign_in("http://127.0.0.1:1", "t", oru::test::test_user(1, "me"));
        h.on_strand([&] {
            const auto long_ago = cc::DirectClock::now() - 60s;
            cc::DirectCall call{Snowflake{10},
                                Snowflake{20},
                                {.table = cc::DirectPairTable(Snowflake{1}, Snowflake{10}, Snowflake{20}, 10)}};
            (void)call.record.table.open_pair(Snowflake{5}, Snowflake{2}, Snowflake{1}, long_ago);
            (void)call.record.table.expire(cc::DirectClock::now());
            (void)call.record.table.open_pair(Snowflake{6}, Snowflake{3}, Snowflake{3}, cc::DirectClock::now());
            oru::test::media_state(*h.client).direct_call = std::move(call);
        });
    }
    // Each pair's peer and state, from the command's answer.
    std::vector<std::string> pairs() {
        const auto listed = run("direct_pairs", "{}");
        EXPECT_TRUE(listed);
        if (!listed) return {};
        auto read = oru::json::Value::parse(*listed);
        EXPECT_TRUE(read && read->is_array()) << *listed;
        std::vector<std::string> out;
        if (read && read->is_array())
            for (const auto& pair : read->as_array())
                out.push_back(pair.find("peerId")->as_string() + " " + pair.find("state")->as_string());
        return out;
    }
};

}  // namespace

TEST(DirectPairCommands, TheListIsEmptyOutsideADirectCall) {
    Commands c;
    c.h.sign_in("http://127.0.0.1:1", "t", oru::test::test_user(1, "me"));
    EXPECT_EQ(c.run("direct_pairs", "{}"), od::CommandResult("[]"));
    // A retry with no call behind it changes nothing and is no error.
    EXPECT_EQ(c.run("retry_direct_pair", R"({"userId":"2"})"), od::CommandResult("null"));
    EXPECT_EQ(c.run("direct_pairs", "{}"), od::CommandResult("[]"));
}

TEST(DirectPairCommands, ARetryRestartsOnlyAPairThatGaveUp) {
    DirectCall call;
    const auto listed = call.run("direct_pairs", "{}");
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->find(R"("pairId":"5","guildId":"10","channelId":"20","peerId":"2")"), std::string::npos)
        << *listed;
    EXPECT_EQ(call.pairs(), (std::vector<std::string>{"2 failed", "3 connecting"}));
    // This client offers for the pair it opened with itself as offerer, the peer for the
    // other; neither pair has closed (a failed pair stays listed), so neither says why.
    auto read = oru::json::Value::parse(*listed);
    ASSERT_TRUE(read && read->is_array() && read->as_array().size() == 2) << *listed;
    for (const auto& [i, offers] : {std::pair{0, true}, std::pair{1, false}}) {
        const auto& pair = read->as_array()[i];
        ASSERT_NE(pair.find("weOffer"), nullptr) << *listed;
        EXPECT_EQ(pair.find("weOffer")->to_text(), offers ? "true" : "false") << *listed;
        EXPECT_EQ(pair.find("closed"), nullptr) << *listed;
    }

    // An unknown member and a pair still trying: nothing changes.
    for (const char* user : {"44", "3"}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(call.run("retry_direct_pair", fmt::format(R"({{"userId":"{}"}})", user)), od::CommandResult("null"));
        EXPECT_EQ(call.pairs(), (std::vector<std::string>{"2 failed", "3 connecting"}));
    }
    EXPECT_EQ(call.run("retry_direct_pair", R"({"userId":"2"})"), od::CommandResult("null"));
    EXPECT_EQ(call.pairs(), (std::vector<std::string>{"2 connecting", "3 connecting"}));

    const auto bad = call.run("retry_direct_pair", R"({"userId":2})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().json.find("invalid args `userId`"), std::string::npos) << bad.error().json;
}

TEST(DirectPairCommands, TheConsentIsStoredAsGivenAndNeedsABoolean) {
    Commands c;
    const auto consent = [&] {
        return c.h.on_strand([&] { return oru::test::media_state(*c.h.client).direct_voice_consent; });
    };
    ASSERT_FALSE(consent());
    EXPECT_EQ(c.run("set_direct_voice_consent", R"({"accepted":true})"), od::CommandResult("null"));
    EXPECT_TRUE(consent());
    EXPECT_EQ(c.run("set_direct_voice_consent", R"({"accepted":true})"), od::CommandResult("null"));
    EXPECT_TRUE(consent());
    for (const char* args : {R"({"accepted":"yes"})", "{}", R"({"accepted":null})"}) {
        SCOPED_TRACE(args);
        const auto refused = c.run("set_direct_voice_consent", args);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().json.find("invalid args `accepted`"), std::string::npos) << refused.error().json;
        EXPECT_TRUE(consent()) << "a refused call changed the consent";
    }
    EXPECT_EQ(c.run("set_direct_voice_consent", R"({"accepted":false})"), od::CommandResult("null"));
    EXPECT_FALSE(consent());
}

namespace {

struct IdleTiles final : od::InlineRenderer {
    bool finished() const override { return false; }
    void wake() override {}
};

}  // namespace

// Signing out, or deleting the account (which ends the session too), ends the inline
// view as leaving voice does: a tile's own hold (the own share's picture is filled
// while one is held) goes with it.
TEST(SignOutCommand, TheInlineViewIsHiddenAndLetsGoOfWhatItHeld) {
    for (const auto& [command, args] :
         {std::pair{"logout", "{}"}, std::pair{"delete_account", R"({"password":"pw"})"}}) {
        SCOPED_TRACE(command);
        oru::test::RawServer service{[](const std::string& head, const std::string&) -> std::optional<std::string> {
            if (head.starts_with("POST /v1/users/@me/delete ") || head.starts_with("POST /v1/auth/logout "))
                return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            return reply(404, not_found);
        }};
        Commands c;
        c.h.sign_in(service.url(""), "t", oru::test::test_user(1, "me"));
        auto viewers = std::make_shared<od::Viewers>();
        const auto& view = viewers->inline_view();
        view->set_renderer_starter(
            [](std::shared_ptr<od::InlineView>) -> std::expected<std::unique_ptr<od::InlineRenderer>, std::string> {
                return std::make_unique<IdleTiles>();
            });
        std::weak_ptr<cc::FrameSource> held;
        {
            auto wish = std::make_shared<cc::FrameSource>();
            held = wish;
            ASSERT_TRUE(view->show({Snowflake{1}, false}, wish, false, wish));
        }
        ASSERT_TRUE(view->rendering());
        EXPECT_EQ(c.run(command, args, viewers), od::CommandResult("null"));
        EXPECT_FALSE(c.h.client->session_info()) << "the session did not end";
        EXPECT_TRUE(held.expired()) << "the tile still holds the own share's picture";
        EXPECT_FALSE(view->rendering());
    }
}
