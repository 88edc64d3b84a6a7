// The gateway client against the stand-in chat service: while the service cuts the
// socket again and again, a second session of the same user posts, reacts and edits;
// afterwards the listening client's store holds exactly what the service holds.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "client_support.hpp"
#include "fixture.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/document.hpp"
#include "oru/json/writer.hpp"
#include "oru/codec/common/api_error.hpp"

namespace gw = oru::client_core::gateway;
namespace cc = oru::client_core;
namespace m = oru::model;
namespace ct = oru::chat::testing;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A client whose gateway reconnects quickly.
struct Runtime : oru::test::ClientHarness {
    // `adjust` runs after the short reconnect times are set, so a test can override them as well
    // as change other settings.
    explicit Runtime(std::function<void(cc::ClientConfig&)> adjust = {})
        : ClientHarness(
              [adjust](cc::ClientConfig& config) {
                  config.gateway_reconnect_base = 10ms;
                  config.gateway_reconnect_max = 50ms;
                  if (adjust) adjust(config);
              },
              gateway_hooks()) {}
    // Static because its result is an argument to the base class constructor, which runs before
    // the `Runtime` object exists.
    static cc::ClientHooks gateway_hooks() {
        cc::ClientHooks hooks;
        hooks.start_gateway = gw::start_gateway;
        return hooks;
    }
};

// The part of a message that is compared between service and store: id, text, and a count for each
// emoji. The own flag of a reaction is left out, so a difference there would go unnoticed. The
// stream operator lets a failed check print readable values.
struct Summary {
    std::uint64_t id;
    std::string content;
    std::vector<std::pair<std::string, std::uint32_t>> reactions;
    friend bool operator==(const Summary&, const Summary&) = default;
    friend std::ostream& operator<<(std::ostream& o, const Summary& s) {
        o << s.id << ":" << s.content << "[";
        for (auto& [e, n] : s.reactions) o << e << "x" << n << " ";
        return o << "]";
    }
};

// A custom emoji is reduced to its id, so two names for the same id compare equal.
std::string emoji_text(const m::EmojiRef& e) {
    if (auto* u = std::get_if<m::UnicodeEmoji>(&e)) return u->name;
    return std::to_string(std::get<m::CustomEmojiRef>(e).id.value);
}

}  // namespace

// Each of the 50 rounds posts a message, reacts to it, edits the one before and then drops the
// socket, so the events fall close to a disconnect. The final comparison shows whether any was
// lost, doubled or applied out of order.
TEST(GatewayServer, StoreMatchesTheServiceAfterFiftyDropsUnderTraffic) {
    ct::ServerProcess server;
    ct::HttpClient http(server);
    auto alice = ct::sign_up(http, "alice");
    // Logging in again gives a second token for the same user. The client under test signs in with
    // `alice.token`, while this one makes the posts, so the client has to learn of them through
    // its gateway.
    auto login = http.request("POST", "/v1/auth/login", R"({"username":"alice","password":"correct horse"})");
    ASSERT_EQ(login.status, 200u) << login.body;
    const std::string sender = ct::str(login.json(), "token");

    Runtime rt;
    auto me = oru::json::from_text<m::User>(ct::at(login.json(), "user").to_text());
    ASSERT_TRUE(me);
    const std::string base = fmt::format("http://{}:{}", server.host(), server.port());
    rt.sign_in(base, alice.token, *me);
    ASSERT_TRUE(rt.until([&] {
        return rt.on_strand([&] { return rt.client->connection_status(); }).state ==
               m::GatewayConnectionState::connected;
    }));

    auto guild = http.request("POST", "/v1/guilds", R"({"name":"drops"})", sender);
    ASSERT_EQ(guild.status, 200u) << guild.body;
    const auto guild_value = guild.json();
    const auto& channels = ct::at(guild_value, "channels").as_array();
    ASSERT_FALSE(channels.empty());
    const std::string channel = ct::str(channels[0], "id");
    const m::Snowflake channel_id{std::stoull(channel)};
    // The guild was made over HTTP, so the store knows its channel once the gateway event has been
    // applied. Waiting here keeps the cache from being asked for a channel the store has not yet
    // heard of.
    ASSERT_TRUE(rt.until([&] {
        return rt.on_strand([&] {
            return rt.client->with_store([&](cc::Store& s) { return s.channel_guild(channel_id).has_value(); });
        });
    }));
    // `held` below reads the messages from this cache entry and returns an empty list while there
    // is none.
    rt.on_strand([&] { return rt.client->with_store([&](cc::Store& s) { s.ensure_channel_cache(channel_id); }); });

    std::string previous;
    for (int i = 0; i < 50; ++i) {
        auto posted = http.request("POST", "/v1/channels/" + channel + "/messages",
                                   fmt::format(R"({{"content":"message {}"}})", i), sender);
        ASSERT_EQ(posted.status, 200u) << posted.body;
        const std::string id = ct::str(posted.json(), "id");
        ASSERT_EQ(http.request("PUT", "/v1/channels/" + channel + "/messages/" + id + "/reactions/%F0%9F%91%8D/@me", "",
                               sender)
                          .status /
                      100,
                  2u);
        // The edit reaches back to the message posted before the previous drop. After the loop,
        // messages 0 to 48 read "edited 0" to "edited 48", and the last still reads "message 49".
        if (!previous.empty()) {
            ASSERT_EQ(http.request("PATCH", "/v1/channels/" + channel + "/messages/" + previous,
                                   fmt::format(R"({{"content":"edited {}"}})", i - 1), sender)
                          .status,
                      200u);
        }
        // Must follow the edit, which needs the id of the round before.
        previous = id;
        // Every drop hits a live connection: the next one waits for the reconnect.
        const auto before = rt.connected_events;
        // The count was read before this request, so a reconnect that finishes quickly is still
        // seen as an increase.
        ASSERT_EQ(http.request("POST", "/__control/gateway/drop", "{}").status / 100, 2u);
        ASSERT_TRUE(rt.until([&] { return rt.connected_events > before; })) << "no reconnect after drop " << i;
    }

    // The limit of 100 lets one page hold all 50 messages, so no paging is needed.
    auto listed = http.request("GET", "/v1/channels/" + channel + "/messages?limit=100", "", sender);
    ASSERT_EQ(listed.status, 200u) << listed.body;
    std::vector<Summary> expected;
    const auto listed_value = listed.json();
    for (const auto& v : listed_value.as_array()) {
        auto msg = oru::json::from_text<m::Message>(v.to_text());
        ASSERT_TRUE(msg) << msg.error().text();
        Summary s{msg->id.value, msg->content, {}};
        for (const auto& r : msg->reactions) s.reactions.emplace_back(emoji_text(r.emoji), r.count);
        expected.push_back(std::move(s));
    }
    // Sorted by ascending id because `held` returns messages in the order the store keeps them.
    // The comparison therefore checks that order too.
    std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.id < b.id; });
    ASSERT_EQ(expected.size(), 50u);

    // Builds the same summaries from the store, where reactions live apart from the messages, in
    // `reaction_details` under the message id. A message without an entry there gets an empty
    // reaction list.
    auto held = [&] {
        return rt.on_strand([&] {
            return rt.client->with_store([&](cc::Store& s) {
                std::vector<Summary> out;
                auto it = s.channel_messages.find(channel_id);
                if (it == s.channel_messages.end()) return out;
                for (const auto& msg : it->second.messages) {
                    Summary sm{msg.id.value, msg.content, {}};
                    if (auto r = s.reaction_details.find(msg.id); r != s.reaction_details.end())
                        for (const auto& x : r->second.first) sm.reactions.emplace_back(emoji_text(x.emoji), x.count);
                    out.push_back(std::move(sm));
                }
                return out;
            });
        });
    };
    // The last events may still be on their way, so this waits for equality. The check after it
    // repeats the comparison in order to print both lists when they differ.
    EXPECT_TRUE(rt.until([&] { return held() == expected; }));
    EXPECT_EQ(held(), expected);
}

TEST(GatewayServer, WithheldHeartbeatAcksLeadToAReconnectAndResume) {
    // A short heartbeat interval makes the missing acks show well within the 20 second waits
    // below.
    ct::ServerProcess server({"--heartbeat-ms", "300"});
    ct::HttpClient http(server);
    auto alice = ct::sign_up(http, "alice");
    Runtime rt;
    const auto me = oru::test::test_user(std::stoull(alice.id), "alice");
    rt.sign_in(fmt::format("http://{}:{}", server.host(), server.port()), alice.token, me);
    ASSERT_TRUE(rt.until([&] {
        return rt.on_strand([&] { return rt.client->connection_status(); }).state ==
               m::GatewayConnectionState::connected;
    }));
    ASSERT_EQ(http.request("POST", "/__control/gateway/heartbeat-acks", R"({"withhold":true})").status / 100, 2u);
    // Unanswered heartbeats end the attempt: the client reports reconnecting.
    EXPECT_TRUE(rt.until(
        [&] {
            return rt.on_strand([&] { return rt.client->connection_status(); }).state ==
                   m::GatewayConnectionState::reconnecting;
        },
        20s));
    // The acks come back before the wait for `connected`, so the new connection is not ended by
    // the same silence.
    ASSERT_EQ(http.request("POST", "/__control/gateway/heartbeat-acks", R"({"withhold":false})").status / 100, 2u);
    EXPECT_TRUE(rt.until(
        [&] {
            return rt.on_strand([&] { return rt.client->connection_status(); }).state ==
                   m::GatewayConnectionState::connected;
        },
        20s));
}

// Each close code the server may send leads to its next step: a resume, a fresh
// identify, or the end of the session with the error it names.
TEST(GatewayServer, CloseCodesLeadToTheirNextStep) {
    ct::ServerProcess server;
    ct::HttpClient http(server);
    auto alice = ct::sign_up(http, "alice");
    const auto me = oru::test::test_user(std::stoull(alice.id), "alice");
    const std::string base = fmt::format("http://{}:{}", server.host(), server.port());
    // The writer escapes the reason, which matters because one case below passes a JSON text as
    // the reason. An `ASSERT` in a lambda leaves just the lambda, so after a failed close the test
    // goes on to its next wait.
    auto close = [&](std::uint16_t code, std::string_view reason) {
        std::string body;
        oru::json::Writer w(body);
        w.begin_object();
        w.key("code");
        w.u64(code);
        w.key("reason");
        w.string(reason);
        w.end_object();
        ASSERT_EQ(http.request("POST", "/__control/gateway/close", body).status / 100, 2u) << code;
    };

    {
        // The least waits of 4000 and 4008 are the client's settings (1 s and 5 s by
        // default), shortened here; each is still kept.
        Runtime rt([](cc::ClientConfig& config) {
            config.gateway_reset_wait = 300ms;
            config.gateway_rate_limit_wait = 600ms;
        });
        rt.sign_in(base, alice.token, me);
        ASSERT_TRUE(rt.until([&] {
            return rt.on_strand([&] { return rt.client->connection_status(); }).state ==
                   m::GatewayConnectionState::connected;
        }));
        // The first snapshot has to be in before the loop takes its baselines. Arriving later, it
        // would look like a fresh identify in the first step.
        ASSERT_TRUE(rt.until([&] { return rt.snapshots > 0; }));
        // `fresh_identify` says whether a new snapshot is expected after the close, and
        // `least_wait` is the shortest time allowed before the client is connected again.
        struct Reconnect {
            std::uint16_t code;
            bool fresh_identify;
            std::chrono::milliseconds least_wait;
        };
        // All steps share one client, so their order counts: the second 4000 follows the fresh
        // identify of 4003 and shows that the new session can be resumed as well.
        for (const auto [code, fresh, least_wait] :
             {Reconnect{4000, false, 300ms}, Reconnect{4009, false, 0ms}, Reconnect{1001, false, 0ms},
              Reconnect{4008, false, 600ms}, Reconnect{4003, true, 0ms}, Reconnect{4000, false, 300ms}}) {
            while (rt.next_event(50ms)) {}  // the reports of the previous step, so that only this reconnect counts
            const auto connected = rt.connected_events;
            const auto snapshots = rt.snapshots;
            // Taken before the request is sent, so the measured time includes the request itself.
            // There is a lower bound here; the upper one is the timeout of `until`.
            const auto closed_at = std::chrono::steady_clock::now();
            close(code, "");
            ASSERT_TRUE(rt.until([&] { return rt.connected_events > connected; })) << code;
            EXPECT_GE(std::chrono::steady_clock::now() - closed_at, least_wait) << code;
            // A fresh identify brings a ready, whose snapshot comes before the connected report.
            EXPECT_EQ(rt.snapshots > snapshots, fresh) << code;
            EXPECT_TRUE(rt.errors.empty()) << code;
        }
    }

    // A close that ends the session. The reason can carry an API error body, and `error` is what
    // the client must report for the pair of code and reason.
    struct Ending {
        std::uint16_t code;
        std::string reason;
        m::ClientError error;
    };
    // With 4004 the error is read from the reason: this body gives `Forbidden`, while a reason
    // that is not JSON falls back to `Unauthorized`. The other codes are reported as they came.
    const auto forbidden = oru::json::to_text(m::api_error_to_body(m::ApiError::Forbidden{}));
    const Ending endings[] = {
        {4001, "", m::ClientError::gateway_closed(4001)},
        {4012, "", m::ClientError::gateway_closed(4012)},
        {4999, "", m::ClientError::gateway_closed(4999)},
        {4004, forbidden, m::ClientError::from_api(m::ApiError::Forbidden{})},
        {4004, "not json", m::ClientError::from_api(m::ApiError::Unauthorized{})},
    };
    for (const auto& e : endings) {
        // Each ending signs the user out, so each case needs a client of its own.
        Runtime rt;
        rt.sign_in(base, alice.token, me);
        ASSERT_TRUE(rt.until([&] {
            return rt.on_strand([&] { return rt.client->connection_status(); }).state ==
                   m::GatewayConnectionState::connected;
        }));
        close(e.code, e.reason);
        ASSERT_TRUE(rt.until([&] { return !rt.errors.empty(); })) << e.code;
        EXPECT_EQ(rt.errors.front(), e.error) << e.code << " " << e.reason;
        EXPECT_EQ(rt.on_strand([&] { return rt.client->connection_status(); }).state,
                  m::GatewayConnectionState::offline)
            << e.code;
        // The end of the session also clears the signed-in user from the store, not just the
        // connection state.
        EXPECT_FALSE(rt.on_strand([&] { return rt.client->with_store([](cc::Store& s) { return s.me.has_value(); }); }))
            << e.code;
    }
}

TEST(GatewayServer, OwnProfileChangeReloadsTheEntitlements) {
    ct::ServerProcess server;
    ct::HttpClient http(server);
    auto alice = ct::sign_up(http, "alice");
    const auto me = oru::test::test_user(std::stoull(alice.id), "alice");
    Runtime rt;
    rt.sign_in(fmt::format("http://{}:{}", server.host(), server.port()), alice.token, me);
    ASSERT_TRUE(rt.until([&] {
        return rt.on_strand([&] { return rt.client->connection_status(); }).state ==
               m::GatewayConnectionState::connected;
    }));
    // Baseline taken once connected, so that the wait below needs a further load after the profile
    // change.
    const auto before = rt.entitlements;
    // The change goes straight to the service, past the client, which can hear of it through its
    // gateway.
    ASSERT_EQ(http.request("PATCH", "/v1/users/@me", R"({"displayName":"Alice A"})", alice.token).status, 200u);
    ASSERT_TRUE(rt.until([&] { return rt.entitlements > before; }, 10s));
    EXPECT_TRUE(rt.on_strand([&] { return rt.client->snapshot(); }).entitlements.has_value());
}

// A frame the client cannot read closes the connection, and resuming replays it; the
// client identifies afresh after the same failure at the same place, and hears the
// events that follow.
TEST(GatewayServer, AnUnreadableFrameReplayedOnResumeLeadsToAFreshIdentify) {
    oru::test::ServiceWithGuild svc;
    auto& http = svc.http;
    const auto& alice = svc.alice;
    const auto me = svc.alice_user();
    const std::string base = svc.base();
    // Fragments without braces, spliced into the request body after the user id. The oversize
    // frame of 200000 bytes is well above the limit of 64 * 1024 = 65536 set for the client below.
    const std::string kinds[] = {R"("kind":"invalidUtf8")", R"("kind":"oversize","bytes":200000)"};
    for (const auto& kind : kinds) {
        Runtime rt([](cc::ClientConfig& config) { config.gateway_message_max = 64 * 1024; });
        rt.sign_in(base, alice.token, me);
        ASSERT_TRUE(rt.until([&] {
            return rt.on_strand([&] { return rt.client->connection_status(); }).state ==
                   m::GatewayConnectionState::connected;
        }));
        ASSERT_TRUE(rt.until([&] { return rt.snapshots > 0; }));
        // A resume brings no new snapshot, so a higher count is the sign that the client gave up
        // resuming and identified afresh.
        const auto snapshots = rt.snapshots;
        ASSERT_EQ(http.request("POST", "/__control/gateway/unreadable",
                               fmt::format(R"({{"userId":"{}",{}}})", alice.id, kind))
                          .status /
                      100,
                  2u)
            << kind;
        EXPECT_TRUE(rt.until([&] { return rt.snapshots > snapshots; }, 10s)) << kind << ": no fresh identify";
        // Made after the recovery, so this guild can reach the store through an event on the new
        // session. It proves that the client is listening again, not merely connected.
        auto guild = http.request("POST", "/v1/guilds", R"({"name":"after"})", alice.token);
        ASSERT_EQ(guild.status, 200u) << guild.body;
        const m::Snowflake guild_id{std::stoull(ct::str(ct::at(guild.json(), "guild"), "id"))};
        EXPECT_TRUE(rt.until(
            [&] {
                return rt.on_strand(
                    [&] { return rt.client->with_store([&](cc::Store& s) { return s.guilds.contains(guild_id); }); });
            },
            10s))
            << kind << ": the event after the unreadable frame never came";
        // The client must recover without reporting an error for the unreadable frame.
        EXPECT_TRUE(rt.errors.empty()) << kind;
    }
}

namespace {

// How many requests the service logged for that method and path.
std::size_t logged(ct::HttpClient& http, const std::string& method, const std::string& path) {
    // The log covers the service's whole run, so a caller that wants the requests of one phase
    // subtracts an earlier count. Each matching entry adds the comparison's true as 1, and the
    // path must match in full.
    std::size_t n = 0;
    const auto log = http.request("GET", "/__control/requests").json();
    for (const auto& e : log.as_array()) n += ct::str(e, "method") == method && ct::str(e, "path") == path;
    return n;
}

}  // namespace

// Messages posted while the client was away, when it comes back with a fresh identify
// (no replay): the cached channel catches up from its newest message.
TEST(GatewayServer, FreshIdentifyCatchesUpACachedChannel) {
    oru::test::ServiceWithGuild svc;
    // Between the close and the fresh identify at least a second passes.
    Runtime rt([](cc::ClientConfig& config) {
        // Base and maximum are equal, so the wait does not depend on how many attempts came
        // before. The three posts after the close have to fit into this gap.
        config.gateway_reconnect_base = 2s;
        config.gateway_reconnect_max = 2s;
    });
    rt.sign_in(svc.base(), svc.alice.token, svc.alice_user());
    ASSERT_TRUE(rt.until([&] {
        return rt.on_strand([&] { return rt.client->connection_status(); }).state ==
               m::GatewayConnectionState::connected;
    }));
    const m::Snowflake channel_id{std::stoull(svc.channel)};
    ASSERT_TRUE(rt.until([&] {
        return rt.on_strand([&] {
            return rt.client->with_store([&](cc::Store& s) { return s.channel_guild(channel_id).has_value(); });
        });
    }));
    rt.on_strand([&] { return rt.client->with_store([&](cc::Store& s) { s.ensure_channel_cache(channel_id); }); });
    const std::string path = "/v1/channels/" + svc.channel + "/messages";
    auto post = [&](int i) {
        ASSERT_EQ(svc.http.request("POST", path, fmt::format(R"({{"content":"m{}"}})", i), svc.alice.token).status,
                  200u);
    };
    // Counts the cached messages and gives 0 when the channel has no entry, so waiting for a
    // number also covers a channel that was dropped.
    auto held = [&] {
        return rt.on_strand([&] {
            return rt.client->with_store([&](cc::Store& s) {
                auto it = s.channel_messages.find(channel_id);
                return it == s.channel_messages.end() ? std::size_t{0} : it->second.messages.size();
            });
        });
    };
    for (int i = 0; i < 3; ++i) post(i);
    // All three must be cached before the close, because the catch-up starts from the newest one
    // held, here "m2".
    ASSERT_TRUE(rt.until([&] { return held() == 3; }));

    const auto connected = rt.connected_events;
    // Code 4003 makes the client identify afresh, so "m3" to "m5" are not replayed and have to be
    // fetched.
    ASSERT_EQ(svc.http.request("POST", "/__control/gateway/close", R"({"code":4003,"reason":""})").status / 100, 2u);
    for (int i = 3; i < 6; ++i) post(i);
    ASSERT_TRUE(rt.until([&] { return rt.connected_events > connected; }));
    // Three messages from before and three fetched make 6. A catch-up that started too early and
    // added duplicates would overshoot this number.
    EXPECT_TRUE(rt.until([&] { return held() == 6; }, 10s)) << "held " << held();
    const auto newest = rt.on_strand([&] {
        return rt.client->with_store(
            [&](cc::Store& s) { return s.channel_messages[channel_id].messages.back().content; });
    });
    // The fetched messages must stand after the ones already held, with the last post at the end.
    EXPECT_EQ(newest, "m5");
}

// How much a catch-up fetches is bounded per channel: a channel that missed more than
// five pages is dropped from the cache (it is loaded afresh when opened), one that
// missed exactly a page takes a second, empty page and stays, and a cached channel
// with no message is dropped without a request.
TEST(GatewayServer, CatchingUpFetchesAtMostFivePagesAndDropsWhatItCannotComplete) {
    oru::test::ServiceWithGuild svc;
    // The service refuses the client's returns until every missed message is posted,
    // however long posting them takes; then the client is back within a second.
    Runtime rt([](cc::ClientConfig& config) {
        config.gateway_reconnect_base = 100ms;
        config.gateway_reconnect_max = 500ms;
    });
    rt.sign_in(svc.base(), svc.alice.token, svc.alice_user());
    ASSERT_TRUE(rt.until([&] { return rt.client->connection_status().state == m::GatewayConnectionState::connected; }));
    auto made = svc.http.request("POST", "/v1/guilds/" + svc.guild + "/channels", R"({"kind":"text","name":"two"})",
                                 svc.alice.token);
    ASSERT_EQ(made.status, 200u) << made.body;
    const auto second = ct::str(made.json(), "id");
    auto quiet = svc.http.request("POST", "/v1/guilds/" + svc.guild + "/channels", R"({"kind":"text","name":"three"})",
                                  svc.alice.token);
    ASSERT_EQ(quiet.status, 200u) << quiet.body;
    const auto third = ct::str(quiet.json(), "id");
    // `missed` is how many messages are posted while the client is away, `pages` how many message
    // requests the catch-up may make, and `kept` whether the channel stays cached. With 100
    // messages a page, 501 leaves one over after five pages. Exactly 100 fills a page, so the
    // client has to ask once more to learn that nothing follows.
    struct Case {
        std::string channel;
        int missed;
        std::size_t pages;
        bool kept;
    } cases[] = {
        {svc.channel, 501, 5, false},  // five full pages, the sixth never asked for
        {second, 100, 2, true},        // a full page, then an empty one
        {third, 0, 0, false},          // cached without a message: no request at all
    };
    auto cached = [&](const std::string& channel) {
        const m::Snowflake id{std::stoull(channel)};
        return rt.on_strand(
            [&] { return rt.client->with_store([&](cc::Store& s) { return s.channel_messages.contains(id); }); });
    };
    // An empty string stands for both a channel that is not cached and one cached without
    // messages.
    auto newest = [&](const std::string& channel) {
        const m::Snowflake id{std::stoull(channel)};
        return rt.on_strand([&] {
            return rt.client->with_store([&](cc::Store& s) {
                auto it = s.channel_messages.find(id);
                return it == s.channel_messages.end() || it->second.messages.empty()
                           ? std::string{}
                           : it->second.messages.back().content;
            });
        });
    };
    auto post = [&](const std::string& channel, const std::string& content) {
        return svc.http
            .request("POST", "/v1/channels/" + channel + "/messages", fmt::format(R"({{"content":"{}"}})", content),
                     svc.alice.token)
            .status;
    };
    for (const auto& c : cases) {
        const m::Snowflake id{std::stoull(c.channel)};
        ASSERT_TRUE(rt.until([&] {
            return rt.on_strand(
                [&] { return rt.client->with_store([&](cc::Store& s) { return s.channel_guild(id).has_value(); }); });
        })) << c.channel;
        rt.on_strand([&] { return rt.client->with_store([&](cc::Store& s) { s.ensure_channel_cache(id); }); });
        ASSERT_TRUE(cached(c.channel));
        // The third channel is skipped here on purpose: it must be cached but hold no message,
        // which leaves a catch-up no starting point.
        if (c.missed > 0) {
            ASSERT_EQ(post(c.channel, "seen"), 200u);
            // "seen" has to arrive before the close. It is the message the catch-up starts from,
            // and it does not count among the missed ones.
            ASSERT_TRUE(rt.until([&] { return newest(c.channel) == "seen"; })) << c.channel;
        }
    }

    const auto connected = rt.connected_events;
    // Message requests already logged for each channel, in the order of `cases`, so that the
    // checks below count what the catch-up adds.
    const auto asked_before = [&] {
        std::vector<std::size_t> n;
        for (const auto& c : cases) n.push_back(logged(svc.http, "GET", "/v1/channels/" + c.channel + "/messages"));
        return n;
    }();
    // Refusing comes before the close. The other way round, the client could return before the
    // missed messages are posted and receive some of them as live events.
    ASSERT_EQ(svc.http.request("POST", "/__control/gateway/refuse", R"({"refuse":true})").status, 204u);
    ASSERT_EQ(svc.http.request("POST", "/__control/gateway/close", R"({"code":4003,"reason":""})").status / 100, 2u);
    for (const auto& c : cases)
        for (int i = 0; i < c.missed; ++i) ASSERT_EQ(post(c.channel, fmt::format("m{}", i)), 200u);
    // The sign-in accounts for one request to this path, so a second shows an attempt to return
    // while refused.
    ASSERT_TRUE(rt.until([&] { return logged(svc.http, "GET", "/v1/gateway") > 1; }))
        << "the client never tried to come back while refused";
    ASSERT_EQ(rt.connected_events, connected) << "the client came back before the missed messages were all posted";
    // Lifted once all 601 messages are posted, so the catch-up meets the full number in each
    // channel.
    ASSERT_EQ(svc.http.request("POST", "/__control/gateway/refuse", R"({"refuse":false})").status, 204u);
    ASSERT_TRUE(rt.until([&] { return rt.connected_events > connected; }, 20s));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto path = "/v1/channels/" + c.channel + "/messages";
        // For a channel that is to be dropped this waits for the drop. For the kept one it holds
        // from the start, and the wait for the pages below does the work.
        EXPECT_TRUE(rt.until([&] { return cached(c.channel) == c.kept; }, 10s)) << c.channel;
        EXPECT_TRUE(rt.until([&] { return logged(svc.http, "GET", path) - asked_before[i] >= c.pages; }, 10s))
            << c.channel;
    }
    (void)rt.until([] { return false; }, 300ms);  // room for a request too many
    // The first pass waited for at least the expected number of requests. After the pause this one
    // demands the exact number, so a sixth page, or a request for the channel without messages,
    // fails here.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(logged(svc.http, "GET", "/v1/channels/" + c.channel + "/messages") - asked_before[i], c.pages)
            << c.channel;
        EXPECT_EQ(cached(c.channel), c.kept) << c.channel;
    }
    // The 100 missed messages run from "m0" to "m99", so the newest shows that the full page was
    // added after "seen".
    EXPECT_EQ(newest(second), "m99");
}

// A resume replays what was missed: it reloads only the entitlements, not the
// settings documents a ready loads.
TEST(GatewayServer, ResumeReloadsOnlyTheEntitlements) {
    ct::ServerProcess server;
    ct::HttpClient http(server);
    auto alice = ct::sign_up(http, "alice");
    Runtime rt;
    rt.sign_in(fmt::format("http://{}:{}", server.host(), server.port()), alice.token,
               oru::test::test_user(std::stoull(alice.id), "alice"));
    ASSERT_TRUE(rt.until([&] { return rt.connected_events > 0; }));
    // Each round waits for its reconnect, so the two drops give two separate resumes.
    for (int i = 0; i < 2; ++i) {
        const auto before = rt.connected_events;
        ASSERT_EQ(http.request("POST", "/__control/gateway/drop", "{}").status / 100, 2u);
        ASSERT_TRUE(rt.until([&] { return rt.connected_events > before; }));
    }
    // One load from the sign-in and one from each of the two resumes make 3.
    ASSERT_TRUE(rt.until([&] { return logged(http, "GET", "/v1/users/@me/entitlements") == 3; }, 10s))
        << logged(http, "GET", "/v1/users/@me/entitlements");
    (void)rt.until([] { return false; }, 200ms);  // room for a late extra fetch
    EXPECT_EQ(logged(http, "GET", "/v1/users/@me/entitlements"), 3u);
    // Still the single load of the first ready: the two resumes added none here or for the
    // notification settings.
    EXPECT_EQ(logged(http, "GET", "/v1/users/@me/preferences"), 1u);
    EXPECT_EQ(logged(http, "GET", "/v1/users/@me/notification-settings"), 1u);
}

// A friend who shares no guild with the user: the signed-in client's store holds the
// friend's presence from the ready on and follows the friend's later changes.
TEST(GatewayServer, AFriendSharingNoGuildIsFollowedFromSignIn) {
    ct::ServerProcess server;
    ct::HttpClient http(server);
    auto alice = ct::sign_up(http, "alice");
    auto bob = ct::sign_up(http, "bob");
    // Alice asks, and Bob accepts from his side with a request that names her id. Both must be
    // done before the client signs in, so that its ready already lists the friend.
    ASSERT_EQ(http.request("POST", "/v1/users/@me/relationships", R"({"username":"bob"})", alice.token).status, 200u);
    ASSERT_EQ(http.request("PUT", "/v1/users/@me/relationships/" + alice.id, {}, bob.token).status, 200u);
    // Bob is online before Alice's client connects, so his presence can be part of her ready. The
    // connection stays open to the end of the test, because the later change is sent over it.
    ct::GatewayClient bob_gateway(server);
    ct::identify(bob_gateway, bob.token);

    Runtime rt;
    rt.sign_in(fmt::format("http://{}:{}", server.host(), server.port()), alice.token,
               oru::test::test_user(std::stoull(alice.id), "alice"));
    const m::Snowflake bob_id{std::stoull(bob.id)};
    // Gives no value both when Bob is not among the relationships and when his presence is
    // unknown. Neither equals a status, so the waits below carry on in both cases.
    auto bob_shows = [&] {
        return rt.on_strand([&] {
            return rt.client->with_store([&](cc::Store& s) -> std::optional<m::PresenceStatus> {
                for (const auto& r : s.relationships)
                    if (r.user.id == bob_id && r.presence) return r.presence->status;
                return std::nullopt;
            });
        });
    };
    ASSERT_TRUE(rt.until([&] { return bob_shows() == m::PresenceStatus::online; }, 10s));
    // The status sent stays `online`; it is the idle flag that must make Bob show as idle in
    // Alice's store.
    bob_gateway.send(R"({"op":"updatePresence","d":{"status":"online","idle":true}})");
    EXPECT_TRUE(rt.until([&] { return bob_shows() == m::PresenceStatus::idle; }, 10s));
}
