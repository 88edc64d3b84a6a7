// Commands that go through the client core's operations, run against the stand-in
// chat service: reactions, and the six images of a raw-body set_image.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "client_support.hpp"
#include "fixture.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/desktop/commands.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/json/document.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace ct = oru::chat::testing;
namespace od = oru::desktop;
using namespace std::chrono_literals;

namespace {

// A service with a guild, one message of Alice's in its channel and a client signed in as her. The
// base is built before the members and destroyed after them, so the service is there for as long
// as the client harness lives.
struct Service : oru::test::ServiceWithGuild {
    std::string message;
    oru::test::ClientHarness h;

    Service() : ServiceWithGuild("images") {
        auto posted = http.request("POST", "/v1/channels/" + channel + "/messages", R"({"content":"hi"})", alice.token);
        EXPECT_EQ(posted.status, 200u) << posted.body;
        message = ct::str(posted.json(), "id");
        h.sign_in(base(), alice.token, alice_user());
    }

    // Runs the command to its end through the harness and returns its result. The context carries
    // the client and null for the next two members, so this suits commands that work with the
    // client alone.
    od::CommandResult invoke(od::InvokeMessage call) {
        return h.run([&](cc::ClientPtr client) {
            return od::run_command(od::CommandContext{client, nullptr, nullptr}, std::move(call));
        });
    }
    // `args` has to be valid JSON: `value()` throws on a failed parse, before any command runs.
    od::CommandResult invoke_json(std::string command, std::string args) {
        return invoke(od::InvokeMessage{std::move(command), oru::json::Value::parse(args).value()});
    }
    // The bytes travel as a raw body with headers, not as JSON arguments; an empty `bytes` asks
    // for the image's removal.
    od::CommandResult set_image(std::vector<std::pair<std::string, std::string>> headers, std::string bytes) {
        return invoke(od::InvokeMessage{"set_image", od::RawBody{std::move(bytes), std::move(headers)}});
    }
    // Asks the service itself, past the client under test, how many users reacted. `emoji_key`
    // goes into the path as it is, so the caller must percent-encode it.
    std::size_t reactors(const std::string& emoji_key) {
        const auto users =
            http.request("GET", "/v1/channels/" + channel + "/messages/" + message + "/reactions/" + emoji_key, "",
                         alice.token)
                .json();
        return users.as_array().size();
    }
};

// The eight-byte PNG signature and four filler characters: no picture that could be decoded, yet
// enough for the service to take it as image/png. The length is given explicitly so that it does
// not depend on the text's ending.
const std::string png("\x89PNG\r\n\x1a\n0000", 12);

}  // namespace

TEST(ServiceCommands, ReactAndUnreactReachTheService) {
    Service s;
    // The command gets the emoji as plain UTF-8. Its four bytes, F0 9F 91 8D, are the
    // percent-encoded key that `reactors` is asked with below.
    const std::string args = fmt::format(R"({{"channelId":"{}","messageId":"{}","emoji":"👍"}})", s.channel, s.message);
    auto added = s.invoke_json("react", args);
    ASSERT_TRUE(added) << added.error().json;
    EXPECT_EQ(*added, "null");
    EXPECT_EQ(s.reactors("%F0%9F%91%8D"), 1u);
    ASSERT_TRUE(s.invoke_json("unreact", args));
    EXPECT_EQ(s.reactors("%F0%9F%91%8D"), 0u);

    // Two letters are not one emoji, and the rejection names the field at fault. Comparing the
    // whole rejection also pins the form in which the page receives it.
    auto bad = s.invoke_json(
        "react", fmt::format(R"({{"channelId":"{}","messageId":"{}","emoji":"ab"}})", s.channel, s.message));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), od::reject(cc::field_error("emoji", "not a single emoji")));
}

TEST(ServiceCommands, ListMessagesTakesAPageBeforeOrAfterAMessageButNotBoth) {
    Service s;
    // The ids are kept in posting order: `ids[0]` is the fixture's "hi", `ids[1]` is "two" and
    // `ids[2]` is "three".
    std::vector<std::string> ids{s.message};
    for (const char* text : {"two", "three"}) {
        auto posted = s.http.request("POST", "/v1/channels/" + s.channel + "/messages",
                                     fmt::format(R"({{"content":"{}"}})", text), s.alice.token);
        ASSERT_EQ(posted.status, 200u) << posted.body;
        ids.push_back(ct::str(posted.json(), "id"));
    }
    // Turns a reply into its message ids in the order received, so the comparison checks the order
    // of a page as well as its content. A reply that does not parse is reported here and gives an
    // empty list.
    const auto page_ids = [](const std::string& reply) {
        std::vector<std::string> out;
        auto page = oru::json::from_text<std::vector<m::Message>>(reply);
        EXPECT_TRUE(page) << reply;
        if (page)
            for (const auto& message : *page) out.push_back(std::to_string(message.id.value));
        return out;
    };
    // The bound itself is left out of the page: before "three" come "hi" and "two", oldest first,
    // and after "hi" come "two" and "three". A bound sent as null counts as not given, so the
    // third case is a plain "after".
    struct Case {
        std::string bounds;
        std::vector<std::string> want;
    } cases[] = {
        {fmt::format(R"("before":"{}")", ids[2]), {ids[0], ids[1]}},
        {fmt::format(R"("after":"{}")", ids[0]), {ids[1], ids[2]}},
        {fmt::format(R"("before":null,"after":"{}")", ids[1]), {ids[2]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bounds);
        auto page = s.invoke_json("list_messages", fmt::format(R"({{"channelId":"{}",{}}})", s.channel, c.bounds));
        ASSERT_TRUE(page) << page.error().json;
        EXPECT_EQ(page_ids(*page), c.want);
    }
    // Here both bounds hold real ids, and the command rejects the call instead of picking one of
    // them.
    auto both = s.invoke_json(
        "list_messages", fmt::format(R"({{"channelId":"{}","before":"{}","after":"{}"}})", s.channel, ids[2], ids[0]));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), od::reject_text("invalid args `before`, `after` for command `list_messages`: a page is "
                                            "asked before a message or after one, not both"));
}

TEST(ServiceCommands, SetImageForEachKind) {
    Service s;
    // Sends one image for the signed-in user and returns the matching field of the user in the
    // reply. No value can mean a refusal as well as an image now absent, so a refusal is reported
    // separately by the first expectation.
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

    // The guild kinds need to know which guild is meant, so these calls add `x-guild-id`. The
    // reply follows the kind: the icon gives back the guild, the member avatar a member.
    const std::vector<std::pair<std::string, std::string>> guild_headers{
        {"x-kind", "icon"}, {"x-content-type", "image/png"}, {"x-guild-id", s.guild}};
    auto icon = s.set_image(guild_headers, png);
    ASSERT_TRUE(icon) << icon.error().json;
    EXPECT_TRUE(oru::json::from_text<m::Guild>(*icon).value().icon);

    auto member =
        s.set_image({{"x-kind", "member-avatar"}, {"x-content-type", "image/png"}, {"x-guild-id", s.guild}}, png);
    ASSERT_TRUE(member) << member.error().json;
    EXPECT_TRUE(oru::json::from_text<m::Member>(*member).value().avatar);

    // Without a usable type header the bytes go as octet-stream, which the service refuses.
    auto untyped =
        s.set_image({{"x-kind", "guild-banner"}, {"x-content-type", "image/p\xC3\xA9"}, {"x-guild-id", s.guild}}, png);
    // The type header ends in two bytes outside ASCII. That does not stop the command by itself,
    // unlike a bad kind or guild id; the error comes from the service and carries its code.
    ASSERT_FALSE(untyped);
    EXPECT_NE(untyped.error().json.find("40000"), std::string::npos) << untyped.error().json;
}

// Each bad header must give its exact rejection, and the service's own request log shows that
// nothing was sent for it. The kind is looked at first: without a usable one the guild header is
// never the reported fault.
TEST(ServiceCommands, SetImageRefusesUnusableHeadersBeforeAnyRequest) {
    Service s;
    const auto kind_error = od::reject(m::ClientError::protocol("image: x-kind"));
    const auto guild_error = od::reject(m::ClientError::protocol("image: x-guild-id"));
    // Kinds are matched to the letter: a capital, a leading space or a trailing newline is
    // refused, and so is a name outside the known ones. Guild ids must be decimal digits that fit
    // 64 bits; 18446744073709551616 is 2 to the power 64, one more than the largest value that
    // does.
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
    // Counts the PUT and DELETE entries of the log, each comparison adding 0 or 1. Reading the log
    // is a GET, so asking does not change the count.
    auto image_requests = [&] {
        std::size_t n = 0;
        const auto log = s.http.request("GET", "/__control/requests").json();
        for (const auto& e : log.as_array()) n += ct::str(e, "method") == "PUT" || ct::str(e, "method") == "DELETE";
        return n;
    };
    // Taken after the fixture's own set-up, so that the final check sees just what this test
    // caused.
    const auto before = image_requests();
    for (const auto& c : cases) {
        auto r = s.set_image(c.headers, png);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want) << (c.headers.empty() ? "none" : c.headers[0].second);
    }
    // A JSON call has no headers at all.
    auto json_call = s.invoke_json("set_image", "{}");
    // It is rejected exactly as a raw call without `x-kind` is.
    ASSERT_FALSE(json_call);
    EXPECT_EQ(json_call.error(), kind_error);
    // The user kinds ignore whatever the guild header holds.
    auto avatar = s.set_image({{"x-kind", "avatar"}, {"x-guild-id", "nonsense"}}, "");
    EXPECT_TRUE(avatar) << avatar.error().json;
    // Only that last removal reached the service.
    EXPECT_EQ(image_requests(), before + 1);
}

// Each call is answered with null whether or not an indicator went out, so the test has to count
// requests at the service to tell the two apart.
TEST(ServiceCommands, TypingIndicatorsGoOutOncePerChannelAndInterval) {
    oru::test::ServiceWithGuild svc("typing");
    auto second = svc.http.request("POST", "/v1/guilds/" + svc.guild + "/channels",
                                   R"({"kind":"text","name":"second"})", svc.alice.token);
    ASSERT_EQ(second.status, 200u) << second.body;
    auto third = svc.http.request("POST", "/v1/guilds/" + svc.guild + "/channels", R"({"kind":"text","name":"third"})",
                                  svc.alice.token);
    ASSERT_EQ(third.status, 200u) << third.body;
    const auto path = [](const std::string& channel) { return "/v1/channels/" + channel + "/typing"; };
    // Matches on the path alone, whatever the service replied. A refused indicator is therefore
    // counted too, which the last check relies on.
    const auto sent = [&](const std::string& channel) {
        std::size_t n = 0;
        const auto log = svc.http.request("GET", "/__control/requests").json();
        for (const auto& e : log.as_array()) n += ct::str(e, "path") == path(channel);
        return n;
    };

    // A slow and a quick interval: one to stay within, one to step past.
    for (auto interval : {std::chrono::milliseconds(60'000), std::chrono::milliseconds(100)}) {
        SCOPED_TRACE(interval.count());
        // Both rounds share one service, and the slow one plants a fault in it; clearing here lets
        // each round start without any.
        svc.http.request("DELETE", "/__control/faults");
        // A new client for each round, so no interval begun in the earlier round carries over.
        oru::test::ClientHarness h([&](cc::ClientConfig& c) { c.typing_interval = interval; });
        h.sign_in(svc.base(), svc.alice.token, svc.alice_user());
        const auto typing = [&](const std::string& channel) {
            return h.run([&](cc::ClientPtr client) {
                return od::run_command(
                    od::CommandContext{client, nullptr, nullptr},
                    od::InvokeMessage{"send_typing",
                                      oru::json::Value::parse(R"({"channelId":")" + channel + "\"}").value()});
            });
        };
        const auto first = ct::str(second.json(), "id"), failing = ct::str(third.json(), "id");
        // The service's log runs on through both rounds, so each count is compared with its value
        // at the start of the round.
        const auto before_first = sent(first), before_other = sent(svc.channel), before_failing = sent(failing);
        for (int i = 0; i < 3; ++i) {
            auto r = typing(first);
            ASSERT_TRUE(r) << r.error().json;
            EXPECT_EQ(*r, "null");
            // In the quick round a pause of 150 ms takes each call past the 100 ms interval. In
            // the slow round the three calls follow at once and fall within one minute.
            if (interval.count() < 1000) std::this_thread::sleep_for(interval + 50ms);
        }
        ASSERT_TRUE(typing(svc.channel));
        if (interval.count() < 1000) {
            EXPECT_EQ(sent(first), before_first + 3);  // each call past the interval sends
            continue;
        }
        // Three calls were answered but one request was made: the first began the interval and the
        // other two stayed inside it.
        EXPECT_EQ(sent(first), before_first + 1);
        EXPECT_EQ(sent(svc.channel), before_other + 1);  // another channel has its own interval

        // A refused indicator is the command's error; the next within the interval
        // sends nothing all the same.
        ASSERT_EQ(
            svc.http
                .request(
                    "POST", "/__control/faults",
                    fmt::format(
                        R"({{"method":"POST","pathPrefix":"{}","status":500,"body":{{"code":0,"message":"down"}}}})",
                        path(failing)))
                .status,
            204u);
        // The fault is tied to this channel's path, so the indicator goes out and comes back with
        // status 500.
        auto refused = typing(failing);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().json.find("down"), std::string::npos) << refused.error().json;
        auto quiet = typing(failing);
        ASSERT_TRUE(quiet) << quiet.error().json;
        EXPECT_EQ(*quiet, "null");
        // One more request for two calls: the refused one began the interval even though it
        // failed, and the second stayed within it.
        EXPECT_EQ(sent(failing), before_failing + 1);
    }
}

// Writes the session and preferences files by hand, starts a client over them and checks that the
// session is restored, that the preferences are read, and that saving one change keeps the rest of
// the file.
TEST(ServiceCommands, ADataFolderOfTheEarlierBuildKeepsItsSessionAndPreferences) {
    oru::test::ServiceWithGuild svc("kept");
    // The files as the earlier build left them, in place before the program starts,
    // and its secret in the credential store.
    std::filesystem::path folder;
    // `folder` is captured by reference and still empty here; it gets its value in the
    // configuration callback below, before the first write.
    const auto write = [&](const char* name, const std::string& text) {
        std::ofstream(folder / name, std::ios::binary) << text;
    };
    // The callback is handed the configuration, from which the harness's data folder can be
    // learnt. The folder is also kept for reading the preferences back at the end.
    oru::test::ClientHarness h([&](cc::ClientConfig& config) {
        const auto* files = dynamic_cast<const cc::FileStorage*>(config.storage.get());
        ASSERT_NE(files, nullptr);
        folder = files->data_folder();
        std::filesystem::create_directories(folder);
        write("session.json", fmt::format(R"({{
  "serverUrl": "{}",
  "user": {{
    "id": "{}",
    "username": "alice",
    "displayName": null,
    "avatar": null,
    "banner": null,
    "bio": null,
    "bot": false
  }}
}})",
                                          svc.base(), svc.alice.id));
        write("preferences.json",
              R"({"selfMute": true, "audio": {"noiseSuppression": "off"}, "userVolumes": {"7": {"voice": 0.5}}})");
    });
    // The session file names the server and the user but holds no token. The restore needs both
    // halves, so the token has to be stored before `session_restore` runs.
    ASSERT_TRUE(h.credentials->set("Oru", "session", svc.alice.token));
    const auto run = [&](const char* command, const char* args) {
        return h.run([&](cc::ClientPtr client) {
            return od::run_command(od::CommandContext{client, nullptr, nullptr},
                                   od::InvokeMessage{command, oru::json::Value::parse(args).value()});
        });
    };

    auto restored = run("session_restore", "{}");
    ASSERT_TRUE(restored) << restored.error().json;
    auto me = oru::json::Value::parse(*restored);
    ASSERT_TRUE(me && me->is_object()) << *restored;
    EXPECT_EQ(ct::str(*me, "id"), svc.alice.id);
    // The file gives user 7 a voice volume and no stream volume; the reply fills in 1.0 for the
    // missing one and keeps the stored 0.5.
    EXPECT_EQ(*run("get_user_volumes", "{}"), R"({"7":{"voice":0.5,"stream":1.0}})");

    // A change saves the file again with what it held before.
    ASSERT_TRUE(run("set_user_volume", R"({"userId":"8","volume":2})"));
    // The client is shut down before the file is read, so the read does not run alongside a client
    // still at work.
    h.run([](cc::ClientPtr client) { return client->shutdown(); });
    std::ifstream in(folder / "preferences.json");
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto prefs = oru::json::Value::parse(saved);
    ASSERT_TRUE(prefs && prefs->is_object()) << saved;
    // The volume change touched neither `selfMute` nor the audio settings, so finding them shows
    // that the save did not drop the other preferences. User 7 must remain beside the new user 8.
    EXPECT_TRUE(prefs->find("selfMute")->as_bool()) << saved;
    EXPECT_EQ(ct::str(*prefs->find("audio"), "noiseSuppression"), "off") << saved;
    EXPECT_NE(prefs->find("userVolumes")->find("7"), nullptr) << saved;
    EXPECT_NE(prefs->find("userVolumes")->find("8"), nullptr) << saved;
}

namespace {

// Leaves the session stored as the program stores it (the file here, the token in the
// harness's credential store): for the harness to adjust its configuration with.
std::function<void(cc::ClientConfig&)> stored_session_of(const oru::test::ServiceWithGuild& svc) {
    // The returned function holds a reference to `svc`, so the service must still exist when the
    // harness calls it. It writes the session file alone; a test that wants the session restored
    // must add the token itself.
    return [&svc](cc::ClientConfig& config) {
        const auto folder = dynamic_cast<const cc::FileStorage*>(config.storage.get())->data_folder();
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "session.json", std::ios::binary)
            << fmt::format(R"({{"serverUrl": "{}", "user": {{"id": "{}", "username": "alice", "displayName": null,
 "avatar": null, "banner": null, "bio": null, "bot": false}}}})",
                           svc.base(), svc.alice.id);
    };
}

// The window's command context: one launch restore for every call.
od::CommandContext window_context(cc::ClientPtr client) {
    // Copies of the context share the one `LaunchRestore` through its pointer. The launch restore
    // and the page's call must be given the same context, since two made separately would not know
    // of each other.
    return od::CommandContext{std::move(client), nullptr, nullptr, nullptr, std::make_shared<od::LaunchRestore>()};
}

// The page's "session_restore" through that context; none when it has not answered
// within the bound.
std::optional<od::CommandResult> page_restore(oru::test::ClientHarness& h, const od::CommandContext& window) {
    // Starts the command on the client's executor and waits on the test's thread, so a call that
    // never answers fails the test after 15 seconds instead of hanging it.
    auto answer = boost::asio::co_spawn(
        h.client->executor(),
        od::run_command(window, od::InvokeMessage{"session_restore", oru::json::Value::parse("{}").value()}),
        boost::asio::use_future);
    // Leaving here drops the future without waiting for the command, because a future from
    // `use_future` does not block when destroyed.
    if (answer.wait_for(15s) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

}  // namespace

// The stored session comes back at launch, before the page asks; the page's
// call then answers with that session.
TEST(ServiceCommands, TheLaunchRestoreBringsTheSessionBackAndThePageJoinsIt) {
    oru::test::ServiceWithGuild svc("launch");
    oru::test::ClientHarness h(stored_session_of(svc));
    // Needed before the restore starts, as the restore finds its token here.
    ASSERT_TRUE(h.credentials->set("Oru", "session", svc.alice.token));
    const auto window = window_context(h.client);

    // On its own, with no call from the page.
    od::start_launch_restore(window);
    // The session is read on the client's strand, not from the test's thread. The loop polls up to
    // 500 times, 10 ms apart, so it gives the restore about 5 seconds.
    const auto signed_in = [&] { return h.on_strand([&] { return h.client->session_info().has_value(); }); };
    for (int i = 0; i < 500 && !signed_in(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(signed_in()) << "the launch restore brought no session back";
    auto joined = page_restore(h, window);
    // The outer optional says whether there was an answer, the inner result whether it was a
    // success; checking them in turn keeps the failure messages apart.
    ASSERT_TRUE(joined) << "the page's call did not answer";
    ASSERT_TRUE(*joined) << joined->error().json;
    auto me = oru::json::Value::parse(**joined);
    ASSERT_TRUE(me && me->is_object()) << **joined;
    EXPECT_EQ(ct::str(*me, "id"), svc.alice.id);

    // A second launch restore, joined at once by the page's call, finds the
    // session in place and changes nothing.
    od::start_launch_restore(window);
    // No polling this time: the page's call may arrive while the second restore is still running,
    // and must give the same user either way.
    auto again = page_restore(h, window);
    ASSERT_TRUE(again && *again) << (again ? again->error().json : "no answer");
    EXPECT_EQ(ct::str(oru::json::Value::parse(**again).value(), "id"), svc.alice.id);
}

// Neither a session file nor a token is put in place. Having nothing to restore is a success with
// the reply "null", not an error, and the client stays signed out.
TEST(ServiceCommands, TheLaunchRestoreWithNoStoredSessionLeavesThePageSignedOut) {
    oru::test::ServiceWithGuild svc("nothing stored");
    oru::test::ClientHarness h;
    const auto window = window_context(h.client);
    od::start_launch_restore(window);
    auto answer = page_restore(h, window);
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error().json : "no answer");
    EXPECT_EQ(**answer, "null");
    EXPECT_FALSE(h.on_strand([&] { return h.client->session_info(); }));
}

// A launch restore that throws still ends for the page: its call answers from the
// session the restore put in place instead of waiting for ever, and begins none again.
TEST(ServiceCommands, ALaunchRestoreThatThrowsStillLetsThePageCallAnswer) {
    oru::test::ServiceWithGuild svc("throws");
    // Shared with the hook, which counts in the client's work while the test reads the number at
    // the end; hence an atomic.
    auto gateway_starts = std::make_shared<std::atomic<int>>(0);
    cc::ClientHooks hooks;
    hooks.start_gateway = [gateway_starts](
                              cc::ClientPtr, std::uint64_t, std::string, std::string,
                              oru::base::ChannelReceiver<cc::GatewayCommand>) -> oru::base::TaskHandle<void> {
        // Counted before the throw, so a failed start counts as well.
        ++*gateway_starts;
        throw std::runtime_error("no gateway here");
    };
    oru::test::ClientHarness h(stored_session_of(svc), std::move(hooks));
    ASSERT_TRUE(h.credentials->set("Oru", "session", svc.alice.token));
    const auto window = window_context(h.client);
    od::start_launch_restore(window);
    auto answer = page_restore(h, window);
    ASSERT_TRUE(answer) << "the page's call still waits for the launch restore";
    ASSERT_TRUE(*answer) << answer->error().json;
    // The user comes back although starting the gateway threw: the session was already in place by
    // then.
    EXPECT_EQ(ct::str(oru::json::Value::parse(**answer).value(), "id"), svc.alice.id);
    // A second start would mean that the page's call had begun a restore of its own.
    EXPECT_EQ(gateway_starts->load(), 1);
}

// Goes through the three outcomes in order, each building on the state the last one left: a
// refusal with a viewer open, a deletion that closes it, and a call made when already signed out.
TEST(ServiceCommands, DeletingTheAccountClosesTheViewerWindowsOnlyOnceTheServiceTookIt) {
    oru::test::ServiceWithGuild world;
    // Alice owns the guild; Bob, who owns none, may delete his account.
    const auto bob = ct::sign_up(world.http, "bob");
    oru::test::ClientHarness h;
    h.sign_in(world.base(), bob.token, oru::test::test_user(std::stoull(bob.id), bob.username));
    // Held by the test and by each command context, so the test can count the windows that the
    // command closes.
    auto viewers = std::make_shared<od::Viewers>();
    int closed = 0;
    (void)viewers->opened([&] { ++closed; });
    auto delete_account = [&](const std::string& password) {
        return h.run([&](cc::ClientPtr client) {
            return od::run_command(
                od::CommandContext{client, nullptr, nullptr, viewers},
                od::InvokeMessage{"delete_account",
                                  oru::json::Value::parse(fmt::format(R"({{"password":"{}"}})", password)).value()});
        });
    };

    // Refused by the service: the session and the viewer stay.
    auto refused = delete_account("not the password");
    // A wrong password leaves everything as it was: no close callback has run, one viewer is
    // counted, and the client still has its handle to the service.
    ASSERT_FALSE(refused);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(viewers->open_count(), 1u);
    EXPECT_TRUE(h.on_strand([&] { return h.client->session_rest_handle(); }));

    auto deleted = delete_account(bob.password);
    ASSERT_TRUE(deleted) << deleted.error().json;
    EXPECT_EQ(*deleted, "null");
    // The callback ran once and the viewer is no longer counted, so one closing is not reported
    // twice.
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(viewers->open_count(), 0u);
    EXPECT_FALSE(h.on_strand([&] { return h.client->session_rest_handle(); }));

    // Signed out: nothing is sent and a viewer opened since stays open.
    (void)viewers->opened([&] { ++closed; });
    // The password is the right one, so the rejection comes from the missing session. `closed`
    // staying at 1 shows that the viewer opened just above was not closed by a failed call.
    auto signed_out = delete_account(bob.password);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), od::reject(m::ClientError::not_signed_in()));
    EXPECT_EQ(closed, 1);
}
