// Commands that go through the client core's operations, run against the stand-in
// chat service: reactions, and the six images of a raw-body set_image.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client_support.hpp"
#include "fixture.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/desktop/commands.hpp"
#include "oru/json/document.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace ct = oru::chat::testing;
namespace od = oru::desktop;
using namespace std::chrono_literals;

namespace {

struct Service : oru::test::ServiceWithGuild {
    std::string message;
    oru::test::ClientHarness h;

    Service() : ServiceWithGuild("images") {
        auto posted = http.request("POST", "/v1/channels/" + channel + "/messages", R"({"content":"hi"})", alice.token);
        EXPECT_EQ(posted.status, 200u) << posted.body;
        message = ct::str(posted.json(), "id");
        h.sign_in(base(), alice.token, alice_user());
    }

    od::CommandResult invoke(od::InvokeMessage call) {
        return h.run([&](cc::ClientPtr client) {
            return od::run_command(od::CommandContext{client, nullptr, nullptr}, std::move(call));
        });
    }
    od::CommandResult invoke_json(std::string command, std::string args) {
        return invoke(od::InvokeMessage{std::move(command), oru::json::Value::parse(args).value()});
    }
    od::CommandResult set_image(std::vector<std::pair<std::string, std::string>> headers, std::string bytes) {
        return invoke(od::InvokeMessage{"set_image", od::RawBody{std::move(bytes), std::move(headers)}});
    }
    std::size_t reactors(const std::string& emoji_key) {
        const auto users =
            http.request("GET", "/v1/channels/" + channel + "/messages/" + message + "/reactions/" + emoji_key, "",
                         alice.token)
                .json();
        return users.as_array().size();
    }
};

const std::string png("\x89PNG\r\n\x1a\n0000", 12);

}  // namespace

TEST(ServiceCommands, ReactAndUnreactReachTheService) {
    Service s;
    const std::string args =
        fmt::format(R"({{"channelId":"{}","messageId":"{}","emoji":"👍"}})", s.channel, s.message);
    auto added = s.invoke_json("react", args);
    ASSERT_TRUE(added) << added.error().json;
    EXPECT_EQ(*added, "null");
    EXPECT_EQ(s.reactors("%F0%9F%91%8D"), 1u);
    ASSERT_TRUE(s.invoke_json("unreact", args));
    EXPECT_EQ(s.reactors("%F0%9F%91%8D"), 0u);

    auto bad = s.invoke_json(
        "react", fmt::format(R"({{"channelId":"{}","messageId":"{}","emoji":"ab"}})", s.channel, s.message));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), od::reject(cc::field_error("emoji", "not a single emoji")));
}

TEST(ServiceCommands, SetImageForEachKind) {
    Service s;
    auto user_image = [&](const std::string& kind, std::string bytes) -> std::optional<std::string> {
        auto r = s.set_image({{"x-kind", kind}, {"x-content-type", "image/png"}}, std::move(bytes));
        EXPECT_TRUE(r) << kind << ": " << r.error().json;
        if (!r) return std::nullopt;
        auto user = oru::json::from_text<m::User>(*r);
        EXPECT_TRUE(user) << *r;
        return kind == "avatar" ? user->avatar : user->banner;
    };
    EXPECT_TRUE(user_image("avatar", png));
    EXPECT_TRUE(user_image("banner", png));
    EXPECT_FALSE(user_image("avatar", ""));  // no bytes: removed

    const std::vector<std::pair<std::string, std::string>> guild_headers{
        {"x-kind", "icon"}, {"x-content-type", "image/png"}, {"x-guild-id", s.guild}};
    auto icon = s.set_image(guild_headers, png);
    ASSERT_TRUE(icon) << icon.error().json;
    EXPECT_TRUE(oru::json::from_text<m::Guild>(*icon).value().icon);

    auto member = s.set_image({{"x-kind", "member-avatar"}, {"x-content-type", "image/png"}, {"x-guild-id", s.guild}}, png);
    ASSERT_TRUE(member) << member.error().json;
    EXPECT_TRUE(oru::json::from_text<m::Member>(*member).value().avatar);

    // Without a usable type header the bytes go as octet-stream, which the service refuses.
    auto untyped = s.set_image({{"x-kind", "guild-banner"}, {"x-content-type", "image/p\xC3\xA9"}, {"x-guild-id", s.guild}}, png);
    ASSERT_FALSE(untyped);
    EXPECT_NE(untyped.error().json.find("40000"), std::string::npos) << untyped.error().json;
}

TEST(ServiceCommands, SetImageRefusesUnusableHeadersBeforeAnyRequest) {
    Service s;
    const auto kind_error = od::reject(m::ClientError::protocol("image: x-kind"));
    const auto guild_error = od::reject(m::ClientError::protocol("image: x-guild-id"));
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        od::Rejection want;
    } cases[] = {
        {{}, kind_error},
        {{{"x-kind", "Avatar"}}, kind_error},
        {{{"x-kind", " avatar"}}, kind_error},
        {{{"x-kind", "avatar\n"}}, kind_error},
        {{{"x-kind", "emoji"}}, kind_error},
        {{{"x-kind", "icon"}}, guild_error},
        {{{"x-kind", "icon"}, {"x-guild-id", ""}}, guild_error},
        {{{"x-kind", "member-banner"}, {"x-guild-id", "12a"}}, guild_error},
        {{{"x-kind", "guild-banner"}, {"x-guild-id", "18446744073709551616"}}, guild_error},
        {{{"x-kind", "icon"}, {"x-guild-id", "1\x7f"}}, guild_error},
    };
    auto image_requests = [&] {
        std::size_t n = 0;
        const auto log = s.http.request("GET", "/__control/requests").json();
        for (const auto& e : log.as_array())
            n += ct::str(e, "method") == "PUT" || ct::str(e, "method") == "DELETE";
        return n;
    };
    const auto before = image_requests();
    for (const auto& c : cases) {
        auto r = s.set_image(c.headers, png);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want) << (c.headers.empty() ? "none" : c.headers[0].second);
    }
    // A JSON call has no headers at all.
    auto json_call = s.invoke_json("set_image", "{}");
    ASSERT_FALSE(json_call);
    EXPECT_EQ(json_call.error(), kind_error);
    // The user kinds ignore whatever the guild header holds.
    auto avatar = s.set_image({{"x-kind", "avatar"}, {"x-guild-id", "nonsense"}}, "");
    EXPECT_TRUE(avatar) << avatar.error().json;
    // Only that last removal reached the service.
    EXPECT_EQ(image_requests(), before + 1);
}
