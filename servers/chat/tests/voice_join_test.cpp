// Voice: the join grant (a token for the media server's room of a voice channel,
// signed with the key the two stand-ins share), the voice states the guild sees,
// moderation, the member's own state and the connection numbers.

#include "fixture.hpp"
#include "scenes.hpp"

#include "oru/media_token/token.hpp"
#include "oru/model/common/permissions.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace oru::chat::testing {
namespace {

const media_token::Key shared_key(48, 'q');

// The body the media server posts of a participant's event in a room, signed as it signs.
std::string media_event(const std::string& room, const std::string& identity, const std::string& event,
                        const std::string& connection) {
    return media_event_body(room, identity, event, connection, shared_key);
}

struct KeyFile {
    KeyFile() : path(std::filesystem::temp_directory_path() / ("oru-media-key-" + std::to_string(::getpid()))) {
        std::ofstream(path) << std::string(shared_key.begin(), shared_key.end());
    }
    ~KeyFile() { std::filesystem::remove(path); }
    std::filesystem::path path;
};

std::string channel_of_kind(const json::Value& created, const std::string& kind) {
    for (const auto& c : at(created, "channels").as_array())
        if (str(c, "kind") == kind) return str(c, "id");
    return {};
}

// A key left out or null.
bool absent(const json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    return found == nullptr || found->is_null();
}

// The next voiceStateUpdate a gateway client is sent.
std::optional<json::Value> next_voice_state(GatewayClient& gw) {
    for (;;) {
        auto f = gw.until_op("dispatch", std::chrono::seconds(20));
        if (!f) return std::nullopt;
        const auto& ev = at(at(*f, "d"), "event");
        if (str(ev, "t") == "voiceStateUpdate") return at(ev, "d");
    }
}

// The next dispatch of that event type a gateway client is sent, skipping others.
std::optional<json::Value> next_dispatch_of(GatewayClient& gw, std::string_view type) {
    for (;;) {
        auto f = gw.until_op("dispatch", std::chrono::seconds(20));
        if (!f) return std::nullopt;
        const auto& ev = at(at(*f, "d"), "event");
        if (str(ev, "t") == type) return at(ev, "d");
    }
}

// The member's voice state in the guild's snapshot; null when not listed.
json::Value listed_state_of(HttpClient& http, const std::string& guild, const Account& asker, const Account& who) {
    auto snapshot = http.request("GET", "/v1/guilds/" + guild, {}, asker.token).json();
    for (const auto& s : at(snapshot, "voiceStates").as_array())
        if (str(s, "userId") == who.id) return s;
    return json::Value{};
}

// A report of the media server about the connection of a grant.
int media_report(HttpClient& http, const json::Value& grant, const Account& who, const char* name) {
    auto token = media_token::sign({.room = str(grant, "room"),
                                    .identity = who.id,
                                    .name = name,
                                    .expires_at = media_token::unix_now() + 60,
                                    .metadata = str(grant, "connectionId")},
                                   shared_key);
    return static_cast<int>(http.request("POST", "/v1/voice/media-events", R"({"event":")" + token + "\"}").status);
}

// A guild owned by ann with bob as a plain member, two voice channels and a text
// channel, served with voice turned on; both watch the gateway.
struct VoiceWorld {
    KeyFile key;
    ServerProcess server;
    HttpClient http{server};
    Account ann = sign_up(http, "ann");
    Account bob = sign_up(http, "bob");
    std::string guild, voice, lounge, text;
    GatewayClient ann_gw{server}, bob_gw{server};

    explicit VoiceWorld(std::vector<std::string> more_args = {})
        : server([&] {
              std::vector<std::string> args{"--media-url", "http://127.0.0.1:7880", "--media-key-file",
                                            key.path.string()};
              args.insert(args.end(), more_args.begin(), more_args.end());
              return args;
          }()) {
        auto created = http.request("POST", "/v1/guilds", R"({"name":"Hall"})", ann.token).json();
        guild = str(at(created, "guild"), "id");
        voice = channel_of_kind(created, "voice");
        text = channel_of_kind(created, "text");
        invite(http, Hall{guild, text}, ann, bob);
        auto made =
            http.request("POST", "/v1/guilds/" + guild + "/channels", R"({"name":"Lounge","kind":"voice"})", ann.token);
        EXPECT_EQ(made.status, 200u) << made.body;
        lounge = str(made.json(), "id");
        identify(ann_gw, ann.token);
        identify(bob_gw, bob.token);
    }

    HttpReply join(const Account& who, const std::string& channel,
                   const std::string& body = R"({"selfMute":false,"selfDeaf":false})") {
        return http.request("POST", "/v1/channels/" + channel + "/voice/join", body, who.token);
    }
    // The state that `gw` is told next, skipping those of other users.
    json::Value state_of(GatewayClient& gw, const Account& who) {
        for (;;) {
            auto s = next_voice_state(gw);
            if (!s) {
                ADD_FAILURE() << "no voice state for " << who.username;
                return json::Value::object();
            }
            if (str(*s, "userId") == who.id) return *s;
        }
    }
};

TEST(VoiceJoin, GrantsASignedTokenForTheChannelsRoomAndTellsTheGuild) {
    VoiceWorld w;
    auto reply = w.join(w.ann, w.voice, R"({"selfMute":false,"selfDeaf":true})");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto grant = reply.json();
    EXPECT_EQ(str(grant, "url"), "http://127.0.0.1:7880");
    EXPECT_EQ(str(grant, "identity"), w.ann.id);
    EXPECT_EQ(str(grant, "room"), "v_" + w.guild + "_" + w.voice);
    auto verified = media_token::verify(str(grant, "token"), shared_key, media_token::unix_now());
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->room, str(grant, "room"));
    EXPECT_EQ(verified->identity, w.ann.id);
    EXPECT_EQ(verified->name, "ann");
    EXPECT_EQ(verified->metadata, str(grant, "connectionId"));
    EXPECT_GT(verified->expires_at, media_token::unix_now());

    // Bob sees ann arrive, deafened (and so muted), on that connection.
    auto seen = w.state_of(w.bob_gw, w.ann);
    EXPECT_EQ(str(seen, "channelId"), w.voice);
    EXPECT_EQ(str(seen, "guildId"), w.guild);
    EXPECT_EQ(str(seen, "connectionId"), str(grant, "connectionId"));
    EXPECT_TRUE(at(seen, "selfMute").as_bool());
    EXPECT_TRUE(at(seen, "selfDeaf").as_bool());
    // And a fresh snapshot of the guild lists her.
    auto snapshot = w.http.request("GET", "/v1/guilds/" + w.guild, {}, w.bob.token).json();
    ASSERT_EQ(at(snapshot, "voiceStates").as_array().size(), 1u);
    EXPECT_EQ(str(at(snapshot, "voiceStates").as_array()[0], "userId"), w.ann.id);

    auto outsider = sign_up(w.http, "cid");
    EXPECT_EQ(w.join(w.ann, w.text).status, 400u);
    EXPECT_EQ(w.join(outsider, w.voice).status, 404u);  // not a member
    EXPECT_EQ(w.http.request("POST", "/v1/channels/" + w.voice + "/voice/join", "{}").status, 401u);
}

TEST(VoiceJoin, WithoutAMediaServerVoiceIsUnavailable) {
    ServerProcess server;
    HttpClient http(server);
    auto ann = sign_up(http, "ann");
    auto created = http.request("POST", "/v1/guilds", R"({"name":"Hall"})", ann.token).json();
    auto reply =
        http.request("POST", "/v1/channels/" + channel_of_kind(created, "voice") + "/voice/join", {}, ann.token);
    EXPECT_EQ(reply.status, 503u);
}

TEST(VoiceJoin, AShortKeyFileIsRefusedAtStart) {
    auto path = std::filesystem::temp_directory_path() / ("oru-short-key-" + std::to_string(::getpid()));
    std::ofstream(path) << "short";
    EXPECT_ANY_THROW(ServerProcess({"--media-url", "http://x", "--media-key-file", path.string()}));
    std::filesystem::remove(path);
}

TEST(VoiceJoin, TheAccountsOtherSignInKeepsItsRoomUnlessReplaced) {
    VoiceWorld w;
    auto first = w.join(w.ann, w.voice);
    ASSERT_EQ(first.status, 200u);
    auto login = w.http.request("POST", "/v1/auth/login", R"({"username":"ann","password":"correct horse"})");
    ASSERT_EQ(login.status, 200u) << login.body;
    auto second_token = str(login.json(), "token");

    auto refused = w.http.request("POST", "/v1/channels/" + w.voice + "/voice/join",
                                  R"({"selfMute":false,"selfDeaf":false})", second_token);
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(num(refused.json(), "code"), 40921u);
    EXPECT_EQ(str(refused.json(), "otherDevice"), "desktop");

    // The same sign-in joining again (a rejoin) is no other device.
    auto again = w.join(w.ann, w.voice);
    ASSERT_EQ(again.status, 200u);
    auto replaced = w.http.request("POST", "/v1/channels/" + w.voice + "/voice/join",
                                   R"({"selfMute":false,"selfDeaf":false,"replaceOtherDevice":true})", second_token);
    ASSERT_EQ(replaced.status, 200u);
    EXPECT_GT(std::stoull(str(replaced.json(), "connectionId")), std::stoull(str(again.json(), "connectionId")));
    // Another sign-in may always go to another room: the account moves there.
    auto elsewhere = w.join(w.ann, w.lounge);
    ASSERT_EQ(elsewhere.status, 200u);
    auto stats = w.http.request("GET", "/v1/channels/" + w.voice + "/voice/stats", {}, w.bob.token).json();
    EXPECT_TRUE(at(stats, "members").as_array().empty());
}

TEST(VoiceJoin, JoiningInAnotherGuildEndsTheFirstConnectionThere) {
    VoiceWorld w;
    auto other = w.http.request("POST", "/v1/guilds", R"({"name":"Annex"})", w.ann.token).json();
    auto first = w.join(w.ann, w.voice);
    ASSERT_EQ(first.status, 200u);
    w.state_of(w.bob_gw, w.ann);
    ASSERT_EQ(w.join(w.ann, channel_of_kind(other, "voice")).status, 200u);
    auto gone = w.state_of(w.bob_gw, w.ann);
    EXPECT_TRUE(absent(gone, "channelId"));
    EXPECT_EQ(str(gone, "connectionId"), str(first.json(), "connectionId"));
    EXPECT_TRUE(absent(gone, "movedBy"));
}

TEST(VoiceJoin, OwnStateUpdatesAreToldAndAnsweredWithTheState) {
    VoiceWorld w;
    EXPECT_EQ(
        w.http.request("PATCH", "/v1/guilds/" + w.guild + "/voice-states/@me", R"({"selfMute":true})", w.ann.token)
            .status,
        404u);  // not in voice
    auto grant = w.join(w.ann, w.voice).json();
    w.state_of(w.bob_gw, w.ann);
    auto conn = str(grant, "connectionId");
    auto reply =
        w.http.request("PATCH", "/v1/guilds/" + w.guild + "/voice-states/@me",
                       R"({"selfMute":true,"watching":["9","5","9"],"connectionId":")" + conn + "\"}", w.ann.token);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_TRUE(at(reply.json(), "selfMute").as_bool());
    EXPECT_FALSE(at(reply.json(), "selfDeaf").as_bool());
    auto seen = w.state_of(w.bob_gw, w.ann);
    EXPECT_TRUE(at(seen, "selfMute").as_bool());
    ASSERT_EQ(at(seen, "watching").as_array().size(), 2u);
    EXPECT_EQ(at(seen, "watching").as_array()[0].as_string(), "5");

    struct Case {
        const char* body;
        unsigned status;
    } cases[] = {
        {R"({"selfMute":"yes"})", 400}, {R"({"connectionId":"1"})", 404},  // another connection
        {R"({"watching":[5]})", 400},   {R"([true])", 400},
        {R"({"selfDeaf":false})", 200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(w.http.request("PATCH", "/v1/guilds/" + w.guild + "/voice-states/@me", c.body, w.ann.token).status,
                  c.status)
            << c.body;
}

TEST(VoiceJoin, ServerMuteNeedsThePermissionAndOutlastsARejoin) {
    VoiceWorld w;
    ASSERT_EQ(w.join(w.bob, w.voice).status, 200u);
    w.state_of(w.ann_gw, w.bob);
    w.state_of(w.bob_gw, w.bob);
    const auto path = "/v1/guilds/" + w.guild + "/voice-states/";
    EXPECT_EQ(w.http.request("PATCH", path + w.ann.id, R"({"serverMute":true})", w.bob.token).status, 403u);
    EXPECT_EQ(w.http.request("PATCH", path + w.bob.id, R"({"serverMute":true,"serverDeaf":true})", w.ann.token).status,
              204u);
    auto muted = w.state_of(w.bob_gw, w.bob);
    EXPECT_TRUE(at(muted, "serverMute").as_bool());
    EXPECT_TRUE(at(muted, "serverDeaf").as_bool());

    auto rejoined = w.join(w.bob, w.voice);
    ASSERT_EQ(rejoined.status, 200u);
    auto after = w.state_of(w.bob_gw, w.bob);
    EXPECT_TRUE(at(after, "serverMute").as_bool());
    EXPECT_EQ(w.http.request("PATCH", path + w.bob.id, R"({"serverDeaf":false})", w.ann.token).status, 204u);
    auto undeafened = w.state_of(w.bob_gw, w.bob);
    EXPECT_TRUE(at(undeafened, "serverMute").as_bool());
    EXPECT_FALSE(at(undeafened, "serverDeaf").as_bool());
}

// Stands where the media server would: takes the notices posted to it, one HTTP request
// a connection, and answers each with 200 (the first ones with the statuses given).
class NoticeTaker {
public:
    explicit NoticeTaker(std::vector<unsigned> first_answers = {})
        : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), answers_(std::move(first_answers)) {
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                auto socket = acceptor_.accept(ec);
                if (ec) return;
                std::string text;
                boost::asio::read_until(socket, boost::asio::dynamic_buffer(text), "\r\n\r\n", ec);
                const auto head = text.find("\r\n\r\n");
                const auto length_at = text.find("Content-Length: ");
                if (ec || head == std::string::npos || length_at == std::string::npos) continue;
                const auto length = std::stoul(text.substr(length_at + 16));
                if (text.size() < head + 4 + length)
                    boost::asio::read(socket, boost::asio::dynamic_buffer(text),
                                      boost::asio::transfer_exactly(head + 4 + length - text.size()), ec);
                std::lock_guard lock(mutex_);
                const auto status = notices_.size() < answers_.size() ? answers_[notices_.size()] : 200u;
                const auto answer =
                    "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                boost::asio::write(socket, boost::asio::buffer(answer), ec);
                notices_.push_back({text.substr(0, text.find(' ', 5)), text.substr(head + 4, length)});
                changed_.notify_all();
            }
        });
    }
    ~NoticeTaker() {
        // Wakes the thread's accept, then lets the socket go.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        boost::system::error_code ec;
        acceptor_.close(ec);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // The request line's start ("POST /path") and the body of the next notice, within the bound.
    std::optional<std::pair<std::string, std::string>> next(std::chrono::seconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return taken_ < notices_.size(); })) return std::nullopt;
        return notices_[taken_++];
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<unsigned> answers_;
    std::vector<std::pair<std::string, std::string>> notices_;
    std::size_t taken_ = 0;
    std::thread thread_;
};

bool names(const std::vector<std::string>& sources, const std::string& source) {
    return std::find(sources.begin(), sources.end(), source) != sources.end();
}

// Ann's guild with bob as a plain member, served with voice by a chat server whose media
// server takes its notices.
struct NoticeWorld {
    KeyFile key;
    NoticeTaker media;
    ServerProcess server{{"--media-url", media.url(), "--media-key-file", key.path.string()}};
    HttpClient http{server};
    Account ann = sign_up(http, "ann");
    Account bob = sign_up(http, "bob");
    std::string guild, voice, text;

    NoticeWorld() {
        auto created = http.request("POST", "/v1/guilds", R"({"name":"Hall"})", ann.token).json();
        guild = str(at(created, "guild"), "id");
        voice = channel_of_kind(created, "voice");
        text = channel_of_kind(created, "text");
        invite(http, Hall{guild, text}, ann, bob);
    }
    // Bob's grant for the voice channel (asked through `via`, once the server restarted).
    json::Value join_bob() { return join_bob(http); }
    json::Value join_bob(HttpClient& via) {
        auto reply = via.request("POST", "/v1/channels/" + voice + "/voice/join",
                                 R"({"selfMute":false,"selfDeaf":false})", bob.token);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return reply.json();
    }
    // The order the media server is told next: the grant its token carries. The asks of
    // who is present, which a chat server starting makes, are passed over unless wanted.
    std::optional<media_token::MediaGrant> next_order(const std::string& what, bool asks_too = false) {
        for (;;) {
            auto taken = media.next();
            if (!taken) {
                ADD_FAILURE() << what << ": the media server was not told";
                return std::nullopt;
            }
            EXPECT_EQ(taken->first, "POST /rtc/permission") << what;
            auto body = json::Value::parse(taken->second);
            auto grant = media_token::verify(body && body->is_object() ? str(*body, "permission") : "", shared_key,
                                             media_token::unix_now());
            if (!grant) {
                ADD_FAILURE() << what << ": not an order signed with the shared key: " << taken->second;
                return std::nullopt;
            }
            if (grant->purpose != "present" || asks_too) return *grant;
        }
    }
};

// A member the moderators silenced gets no microphone, nor its screen's sound, from the
// media server (its screen's picture and its camera stay): not in the grant it gets
// while muted, and not in the room it is already in, which the media server is told of
// at once. Lifting the mute gives them back.
TEST(VoiceJoin, AServerMutedMemberMayPublishNoSoundButItsPictures) {
    NoticeWorld w;
    const auto join = [&] {
        const auto body = w.join_bob();
        auto grant = media_token::verify(str(body, "token"), shared_key, media_token::unix_now());
        EXPECT_TRUE(grant);
        // What the reply tells the client it may publish is what the token lets it.
        const auto& grants = at(body, "grants");
        std::set<std::string> listed;
        for (const auto& source : at(grants, "canPublishSources").as_array()) {
            const auto name = source.as_string();
            listed.insert(name == "screenShare"        ? "screen_share"
                          : name == "screenShareAudio" ? "screen_share_audio"
                                                       : name);
        }
        if (at(grants, "canPublishCamera").as_bool()) listed.insert("camera");
        const auto& carried = grant ? grant->can_publish_sources : std::vector<std::string>{};
        EXPECT_EQ(listed, std::set<std::string>(carried.begin(), carried.end())) << body.to_text();
        return grant.value_or(media_token::MediaGrant{});
    };
    const auto moderate = [&](bool mute) {
        auto reply = w.http.request("PATCH", "/v1/guilds/" + w.guild + "/voice-states/" + w.bob.id,
                                    mute ? R"({"serverMute":true})" : R"({"serverMute":false})", w.ann.token);
        EXPECT_EQ(reply.status, 204u) << reply.body;
    };
    const auto notice = [&] { return w.next_order("bob's rights").value_or(media_token::MediaGrant{}); };

    auto before = join();
    EXPECT_TRUE(before.can_publish);
    EXPECT_TRUE(names(before.can_publish_sources, "microphone"));
    EXPECT_TRUE(before.purpose.empty());

    moderate(true);
    auto muted = notice();
    EXPECT_EQ(muted.purpose, "permission");
    EXPECT_EQ(muted.room, before.room);
    EXPECT_EQ(muted.identity, w.bob.id);
    EXPECT_GE(muted.issued_at, before.issued_at);
    const auto silenced = [](const media_token::MediaGrant& grant) {
        EXPECT_FALSE(names(grant.can_publish_sources, "microphone"));
        EXPECT_FALSE(names(grant.can_publish_sources, "screen_share_audio"));
        EXPECT_TRUE(names(grant.can_publish_sources, "screen_share"));
        EXPECT_TRUE(names(grant.can_publish_sources, "camera"));
        EXPECT_TRUE(grant.can_publish);
    };
    silenced(muted);

    // Joining again while muted: the new token carries no sound either, and the media
    // room ends the connection it replaces, still muted.
    const auto again = join();
    silenced(again);
    auto replaced = notice();
    EXPECT_EQ(replaced.purpose, "replace");
    EXPECT_EQ(replaced.metadata, before.metadata);
    EXPECT_NE(replaced.metadata, again.metadata);

    moderate(false);
    const auto heard = [](const media_token::MediaGrant& grant) {
        EXPECT_TRUE(names(grant.can_publish_sources, "microphone"));
        EXPECT_TRUE(names(grant.can_publish_sources, "screen_share_audio"));
    };
    heard(notice());
    heard(join());
}

// A change of permissions reaches the media room of each member in voice that it
// touches: a channel's overwrite, a role's permissions, a role given or taken. The room
// is told what the member may publish now; one that may no longer connect is taken out
// of it, and its voice ends as a disconnect ends it.
TEST(VoiceJoin, APermissionChangeReachesTheMediaRoomOfTheMembersItTouches) {
    using model::Permission;
    NoticeWorld w;
    auto& http = w.http;
    const auto &ann = w.ann, &bob = w.bob;
    const auto &guild = w.guild, &voice = w.voice;
    auto speakers =
        http.request("POST", "/v1/guilds/" + guild + "/roles",
                     R"({"name":"speakers","permissions":")" + permission_bits({Permission::SPEAK}) + "\"}", ann.token);
    ASSERT_EQ(speakers.status, 200u) << speakers.body;
    const auto speakers_id = str(speakers.json(), "id");
    // The everyone role's permissions without the flags named.
    model::Permissions everyone;
    const auto roles = http.request("GET", "/v1/guilds/" + guild + "/roles", {}, ann.token).json();
    for (const auto& role : roles.as_array())
        if (str(role, "id") == guild) everyone = model::Permissions{std::stoull(str(role, "permissions"))};
    ASSERT_TRUE(everyone.has(Permission::CONNECT) && everyone.has(Permission::SPEAK));
    const auto everyone_without = [&](std::initializer_list<Permission> flags) {
        auto p = everyone;
        for (auto f : flags) p &= ~model::Permissions::of(f);
        return R"({"permissions":")" + std::to_string(p.bits) + "\"}";
    };
    const auto joined = w.join_bob();
    const auto connection = str(joined, "connectionId");
    const auto room = str(joined, "room");

    // In order; each is answered by the notice the media server is told next. One that
    // changes none of bob's rights in voice tells it nothing, so the next one's notice is
    // the next change's.
    struct Step {
        const char* what;
        std::string method, path, body;
        const char* purpose;  // nullptr: no notice
        bool microphone = false;
    } steps[] = {
        {"everyone loses a right of no use in voice", "PATCH", "/v1/guilds/" + guild + "/roles/" + guild,
         everyone_without({Permission::ADD_REACTIONS}), nullptr},
        {"an overwrite denies bob speech", "PATCH", "/v1/channels/" + voice,
         R"({"permissionOverwrites":[{"target":{"type":"member","id":")" + bob.id + R"("},"allow":"0","deny":")" +
             permission_bits({Permission::SPEAK}) + R"("}]})",
         "permission", false},
        {"the overwrite is lifted", "PATCH", "/v1/channels/" + voice, R"({"permissionOverwrites":[]})", "permission",
         true},
        {"everyone loses speech", "PATCH", "/v1/guilds/" + guild + "/roles/" + guild,
         everyone_without({Permission::ADD_REACTIONS, Permission::SPEAK}), "permission", false},
        {"bob is given a role that speaks", "PUT",
         "/v1/guilds/" + guild + "/members/" + bob.id + "/roles/" + speakers_id, "", "permission", true},
        {"the role is taken from bob", "DELETE", "/v1/guilds/" + guild + "/members/" + bob.id + "/roles/" + speakers_id,
         "", "permission", false},
        {"everyone loses connecting", "PATCH", "/v1/guilds/" + guild + "/roles/" + guild,
         everyone_without({Permission::ADD_REACTIONS, Permission::SPEAK, Permission::CONNECT}), "remove", false},
    };
    for (const auto& step : steps) {
        auto reply = http.request(step.method, step.path, step.body, ann.token);
        ASSERT_EQ(reply.status / 100, 2u) << step.what << ": " << reply.body;
        if (!step.purpose) continue;
        auto grant = w.next_order(step.what);
        ASSERT_TRUE(grant);
        EXPECT_EQ(grant->purpose, step.purpose) << step.what;
        EXPECT_EQ(grant->room, room) << step.what;
        EXPECT_EQ(grant->identity, bob.id) << step.what;
        if (grant->purpose == "remove") {
            EXPECT_EQ(grant->metadata, connection) << step.what;
        } else {
            EXPECT_EQ(names(grant->can_publish_sources, "microphone"), step.microphone) << step.what;
            EXPECT_TRUE(names(grant->can_publish_sources, "screen_share")) << step.what;
        }
    }
    // Bob's voice ended: nothing is left to disconnect, and he may not join again.
    EXPECT_EQ(http.request("DELETE", "/v1/guilds/" + guild + "/voice-states/" + bob.id, {}, ann.token).status, 404u);
    EXPECT_EQ(http.request("POST", "/v1/channels/" + voice + "/voice/join", R"({"selfMute":false,"selfDeaf":false})",
                           bob.token)
                  .status,
              403u);
}

TEST(VoiceJoin, AModeratorMovesAndDisconnectsAMember) {
    VoiceWorld w;
    auto grant = w.join(w.bob, w.voice).json();
    w.state_of(w.ann_gw, w.bob);
    w.state_of(w.bob_gw, w.bob);
    const auto path = "/v1/guilds/" + w.guild + "/voice-states/" + w.bob.id;
    const auto move_to = [&](const std::string& channel, const Account& who) {
        return w.http.request("POST", path + "/move", R"({"channelId":")" + channel + "\"}", who.token).status;
    };
    EXPECT_EQ(move_to(w.lounge, w.bob), 403u);  // no right to move people
    EXPECT_EQ(move_to(w.text, w.ann), 400u);
    EXPECT_EQ(move_to(w.lounge, w.ann), 204u);
    for (auto* gw : {&w.ann_gw, &w.bob_gw}) {
        auto moved = w.state_of(*gw, w.bob);
        EXPECT_EQ(str(moved, "channelId"), w.lounge);
        EXPECT_EQ(str(moved, "movedBy"), w.ann.id);
        EXPECT_EQ(str(moved, "connectionId"), str(grant, "connectionId"));
    }
    // The member's client follows with a join of the new channel: a new connection.
    auto followed = w.join(w.bob, w.lounge);
    ASSERT_EQ(followed.status, 200u);
    auto arrived = w.state_of(w.ann_gw, w.bob);
    EXPECT_TRUE(absent(arrived, "movedBy"));
    w.state_of(w.bob_gw, w.bob);

    EXPECT_EQ(w.http.request("DELETE", path + "?connectionId=" + str(grant, "connectionId"), {}, w.ann.token).status,
              404u);
    EXPECT_EQ(w.http.request("DELETE", path, {}, w.bob.token).status, 403u);
    EXPECT_EQ(w.http.request("DELETE", path + "?connectionId=" + str(followed.json(), "connectionId"), {}, w.ann.token)
                  .status,
              204u);
    auto dropped = w.state_of(w.bob_gw, w.bob);
    EXPECT_TRUE(absent(dropped, "channelId"));
    EXPECT_EQ(str(dropped, "movedBy"), w.ann.id);
    EXPECT_EQ(w.http.request("DELETE", path, {}, w.ann.token).status, 404u);  // nothing left to drop
}

// Voice moderation follows the role hierarchy: a moderator mutes, moves and
// disconnects only members below their highest role (and themselves), never the owner.
TEST(VoiceJoin, AModeratorActsOnlyOnMembersBelowThem) {
    using model::Permission;
    using model::Permissions;
    VoiceWorld w;
    Permissions p;
    for (auto f : {Permission::MUTE_MEMBERS, Permission::DEAFEN_MEMBERS, Permission::MOVE_MEMBERS})
        p |= Permissions::of(f);
    auto role = w.http.request("POST", "/v1/guilds/" + w.guild + "/roles",
                               R"({"name":"movers","permissions":")" + std::to_string(p.bits) + R"("})", w.ann.token);
    ASSERT_EQ(role.status, 200u) << role.body;
    ASSERT_EQ(w.http
                  .request("PUT", "/v1/guilds/" + w.guild + "/members/" + w.bob.id + "/roles/" + str(role.json(), "id"),
                           {}, w.ann.token)
                  .status,
              200u);
    ASSERT_EQ(w.join(w.ann, w.voice).status, 200u);
    ASSERT_EQ(w.join(w.bob, w.voice).status, 200u);
    const auto path = "/v1/guilds/" + w.guild + "/voice-states/";
    struct Case {
        const char* what;
        std::string method, path, body;
        unsigned status;
    } cases[] = {
        {"mute the owner", "PATCH", path + w.ann.id, R"({"serverMute":true})", 403},
        {"deafen the owner", "PATCH", path + w.ann.id, R"({"serverDeaf":true})", 403},
        {"move the owner", "POST", path + w.ann.id + "/move", R"({"channelId":")" + w.lounge + "\"}", 403},
        {"disconnect the owner", "DELETE", path + w.ann.id, "", 403},
        {"mute oneself", "PATCH", path + w.bob.id, R"({"serverMute":true})", 204},
        {"move oneself", "POST", path + w.bob.id + "/move", R"({"channelId":")" + w.lounge + "\"}", 204},
    };
    for (const auto& c : cases) {
        auto r = w.http.request(c.method, c.path, c.body, w.bob.token);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    }
}

// An account that switches channels without pause (each switch has the media server end
// one connection and take another) is answered 429 past what a person does, with the
// time to wait; others are not held up, and once it waits, it switches again. The same
// for a moderator moving a member back and forth.
TEST(VoiceJoin, ABurstOfSwitchesIsAnsweredTooManyPastTheLimitAndTheServerStaysResponsive) {
    struct Case {
        const char* what;
        // Bob's switch to the channel.
        HttpReply (*make)(VoiceWorld& w, const std::string& channel);
    } cases[] = {
        {"joins", [](VoiceWorld& w, const std::string& channel) { return w.join(w.bob, channel); }},
        {"moves",
         [](VoiceWorld& w, const std::string& channel) {
             return w.http.request("POST", "/v1/guilds/" + w.guild + "/voice-states/" + w.bob.id + "/move",
                                   R"({"channelId":")" + channel + "\"}", w.ann.token);
         }},
    };
    for (const auto& c : cases) {
        VoiceWorld w;
        ASSERT_EQ(w.join(w.bob, w.voice).status, 200u) << c.what;
        std::string in = w.voice;
        // Bob's switch to the channel he is not in.
        const auto switch_over = [&] {
            const auto& to = in == w.voice ? w.lounge : w.voice;
            auto reply = c.make(w, to);
            if (reply.status / 100 == 2) in = to;
            return reply;
        };
        constexpr int tries = 300;
        int taken = 0, refused = 0;
        std::uint64_t retry_after = 0;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < tries; ++i) {
            auto reply = switch_over();
            if (reply.status / 100 == 2) {
                ++taken;
            } else if (reply.status == 429u) {
                ++refused;
                retry_after = num(reply.json(), "retryAfterMs");
                EXPECT_GT(retry_after, 0u) << c.what << ": " << reply.body;
                EXPECT_LE(retry_after, 10'000u) << c.what << ": " << reply.body;
            } else {
                ADD_FAILURE() << c.what << ": " << reply.status << " " << reply.body;
            }
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::printf("[figure] %s: %d in %lld ms, %d taken, %d answered 429\n", c.what, tries,
                    static_cast<long long>(took.count()), taken, refused);
        EXPECT_GE(taken, 20) << c.what << ": a person's switches must get through";
        EXPECT_LE(taken, 100) << c.what;
        EXPECT_EQ(taken + refused, tries) << c.what;

        // Another account is not held up, nor, moved by the same moderator, another member.
        EXPECT_EQ(w.join(w.ann, w.lounge).status, 200u) << c.what;
        if (std::string_view(c.what) == "moves") {
            auto moved = w.http.request("POST", "/v1/guilds/" + w.guild + "/voice-states/" + w.ann.id + "/move",
                                        R"({"channelId":")" + w.voice + "\"}", w.ann.token);
            EXPECT_EQ(moved.status / 100, 2u) << "the moderator's move of another member: " << moved.body;
        }
        // Waiting as told, the switches go through again (bounded).
        bool again = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!again && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::uint64_t>(retry_after, 50)));
            again = switch_over().status / 100 == 2;
        }
        EXPECT_TRUE(again) << c.what << ": no switch goes through after the wait";
    }
}

// A moderator moves everyone in a channel to another, one after the other: none of the
// forty is refused, though that is more moves in a moment than the limit on switches.
TEST(VoiceJoin, AModeratorMovesAWholeChannelOfFortyAtOnce) {
    VoiceWorld w;
    constexpr int crowd = 40;
    std::vector<Account> members;
    for (int i = 0; i < crowd; ++i) {
        members.push_back(sign_up(w.http, "member" + std::to_string(i)));
        invite(w.http, Hall{w.guild, w.text}, w.ann, members.back());
        ASSERT_EQ(w.join(members.back(), w.voice).status, 200u) << members.back().username;
    }
    const auto started = std::chrono::steady_clock::now();
    int refused = 0;
    for (const auto& m : members) {
        auto moved = w.http.request("POST", "/v1/guilds/" + w.guild + "/voice-states/" + m.id + "/move",
                                    R"({"channelId":")" + w.lounge + "\"}", w.ann.token);
        if (moved.status == 429u) ++refused;
        EXPECT_EQ(moved.status, 204u) << m.username << ": " << moved.body;
    }
    std::printf(
        "[figure] %d members moved in %lld ms, %d answered 429\n", crowd,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()),
        refused);
    const auto lounge = w.http.request("GET", "/v1/channels/" + w.lounge + "/voice/stats", {}, w.ann.token).json();
    EXPECT_EQ(at(lounge, "members").as_array().size(), static_cast<std::size_t>(crowd));
}

TEST(VoiceJoin, ConnectionNumbersAreKeptPerMemberAndShown) {
    VoiceWorld w;
    const auto stats_path = "/v1/channels/" + w.voice + "/voice/stats";
    const std::string good = R"({"rttMs":41.6,"lossInPct":0.5,"lossOutPct":0,"jitterMs":3.2,"health":"good"})";
    EXPECT_EQ(w.http.request("PUT", stats_path, good, w.ann.token).status, 400u);  // not in the channel
    auto grant = w.join(w.ann, w.voice).json();
    ASSERT_EQ(w.join(w.bob, w.voice).status, 200u);
    EXPECT_EQ(w.http.request("PUT", stats_path, good, w.ann.token).status, 204u);

    auto room = w.http.request("GET", stats_path, {}, w.bob.token).json();
    const auto& members = at(room, "members").as_array();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(str(members[0], "userId"), w.ann.id);
    EXPECT_EQ(str(members[0], "status"), "live");
    EXPECT_EQ(str(members[0], "connectionId"), str(grant, "connectionId"));
    EXPECT_EQ(num(at(members[0], "stats"), "rttMs"), 42u);
    EXPECT_EQ(str(at(members[0], "stats"), "health"), "good");
    EXPECT_EQ(str(members[1], "status"), "none");
    EXPECT_EQ(members[1].find("stats"), nullptr);

    struct Case {
        const char* body;
    } refused[] = {
        {R"({"rttMs":null,"lossInPct":-1,"lossOutPct":0,"jitterMs":1,"health":"good"})"},
        {R"({"rttMs":null,"lossInPct":101,"lossOutPct":0,"jitterMs":1,"health":"good"})"},
        {R"({"rttMs":null,"lossInPct":1,"lossOutPct":0,"jitterMs":1,"health":"great"})"},
        {R"({"rttMs":null,"lossInPct":1,"lossOutPct":0,"health":"good"})"},
        {R"({"rttMs":"5","lossInPct":1,"lossOutPct":0,"jitterMs":1,"health":"good"})"},
        {R"({"rttMs":null,"lossInPct":1,"lossOutPct":0,"jitterMs":1,"health":"good","connectionId":"7"})"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(w.http.request("PUT", stats_path, c.body, w.ann.token).status, 400u) << c.body;
    EXPECT_EQ(w.http
                  .request("PUT", stats_path,
                           R"({"rttMs":null,"lossInPct":1,"lossOutPct":0,"jitterMs":1,"health":"poor"})", w.ann.token)
                  .status,
              204u);
    auto later = w.http.request("GET", stats_path, {}, w.bob.token).json();
    EXPECT_EQ(at(at(later, "members").as_array()[0], "stats").find("rttMs")->is_null(), true);
}

TEST(VoiceJoin, TheMediaServerEndsAConnectionWhoseParticipantLeft) {
    VoiceWorld w;
    auto grant = w.join(w.ann, w.voice).json();
    w.state_of(w.bob_gw, w.ann);
    auto event_for = [&](const std::string& connection, const media_token::Key& key, const std::string& room) {
        auto token = media_token::sign({.room = room,
                                        .identity = w.ann.id,
                                        .name = "participantLeft",
                                        .expires_at = media_token::unix_now() + 60,
                                        .metadata = connection},
                                       key);
        return w.http.request("POST", "/v1/voice/media-events", R"({"event":")" + token + "\"}").status;
    };
    const auto room = str(grant, "room");
    const auto conn = str(grant, "connectionId");
    EXPECT_EQ(event_for(conn, media_token::Key(48, 'x'), room), 401u);  // not signed with the shared key
    // Reports about another room or another connection change nothing.
    EXPECT_EQ(event_for(conn, shared_key, "v_" + w.guild + "_" + w.lounge), 204u);
    EXPECT_EQ(event_for("12345", shared_key, room), 204u);
    auto stats = w.http.request("GET", "/v1/channels/" + w.voice + "/voice/stats", {}, w.bob.token).json();
    EXPECT_EQ(at(stats, "members").as_array().size(), 1u);

    EXPECT_EQ(event_for(conn, shared_key, room), 204u);
    auto gone = w.state_of(w.bob_gw, w.ann);
    EXPECT_TRUE(absent(gone, "channelId"));
    EXPECT_TRUE(absent(gone, "movedBy"));
    stats = w.http.request("GET", "/v1/channels/" + w.voice + "/voice/stats", {}, w.bob.token).json();
    EXPECT_TRUE(at(stats, "members").as_array().empty());
}

// A client that fails after its grant (no sound device, no route to the media server) never
// reaches the media room: its place in the channel ends once the grace is over, so the
// guild does not see it there for the rest of its session. One the media server reported in
// the room stays.
TEST(VoiceJoin, AConnectionWhoseParticipantNeverReachesTheMediaRoomEndsAfterTheGrace) {
    VoiceWorld w({"--media-join-grace-ms", "400"});
    auto report_joined = [&](const json::Value& grant, const Account& who) {
        auto token = media_token::sign({.room = str(grant, "room"),
                                        .identity = who.id,
                                        .name = "participantJoined",
                                        .expires_at = media_token::unix_now() + 60,
                                        .metadata = str(grant, "connectionId")},
                                       shared_key);
        return w.http.request("POST", "/v1/voice/media-events", R"({"event":")" + token + "\"}").status;
    };
    auto listed = [&] {
        std::set<std::string> users;
        auto snapshot = w.http.request("GET", "/v1/guilds/" + w.guild, {}, w.ann.token).json();
        for (const auto& s : at(snapshot, "voiceStates").as_array()) users.insert(str(s, "userId"));
        return users;
    };
    auto bobs = w.join(w.bob, w.lounge).json();
    ASSERT_EQ(report_joined(bobs, w.bob), 204u);
    const auto started = std::chrono::steady_clock::now();
    auto anns = w.join(w.ann, w.voice).json();
    EXPECT_EQ(str(w.state_of(w.bob_gw, w.ann), "channelId"), w.voice);
    EXPECT_EQ(listed(), (std::set<std::string>{w.ann.id, w.bob.id}));

    // Ann's client never arrives: the guild sees her leave, and only her.
    auto gone = w.state_of(w.bob_gw, w.ann);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
    EXPECT_TRUE(absent(gone, "channelId"));
    EXPECT_EQ(str(gone, "connectionId"), str(anns, "connectionId"));
    EXPECT_EQ(listed(), std::set<std::string>{w.bob.id});
}

// The media server reports that bob's participant left its room, or is back on the same
// connection (a client's full restart), each report stamped with where it stands among
// that server's reports. The chat server lists him again when he is back and may still be
// there, holding him to what he may do now; one told after a later one is stale, and one
// for a connection he may no longer be on has the media server let go of it.
TEST(VoiceJoin, TheMediaServersReportsOfAMemberLeavingAndBackAreAppliedInTheOrderMade) {
    NoticeWorld w;
    const auto grant = w.join_bob();
    const auto connection = str(grant, "connectionId");
    const auto room = str(grant, "room");
    GatewayClient ann_gw{w.server};
    identify(ann_gw, w.ann.token);
    const auto report = [&](const char* name, std::uint64_t order) {
        return [&, name, order] {
            auto token = media_token::sign({.room = room,
                                            .identity = w.bob.id,
                                            .name = name,
                                            .expires_at = media_token::unix_now() + 60,
                                            .metadata = connection,
                                            .issue_order = order},
                                           shared_key);
            return w.http.request("POST", "/v1/voice/media-events", R"({"event":")" + token + "\"}");
        };
    };
    const auto listed = [&] {
        const auto stats = w.http.request("GET", "/v1/channels/" + w.voice + "/voice/stats", {}, w.ann.token).json();
        for (const auto& m : at(stats, "members").as_array())
            if (str(m, "connectionId") == connection) return true;
        return false;
    };
    const auto as_ann = [&](const std::string& method, const std::string& path, const std::string& body) {
        return [&, method, path, body] { return w.http.request(method, path, body, w.ann.token); };
    };
    const auto bob_state = "/v1/guilds/" + w.guild + "/voice-states/" + w.bob.id;
    // In order. Each step's order, when it has one, is the one the media server is told
    // next; a step that tells it nothing is shown so by the next step's.
    struct Step {
        const char* what;
        std::function<HttpReply()> act;
        bool listed;
        const char* purpose = nullptr;  // of the order the media server is told
        bool microphone = false;        // that the order lets bob publish
        bool of_ann = false;            // the order is about ann, not bob
    } steps[] = {
        {"his join's report", report("participantJoined", 10), true},
        {"a leave made before it", report("participantLeft", 5), true},
        {"his leave", report("participantLeft", 20), false},
        {"a join made before the leave", report("participantJoined", 15), false},
        {"a mute while he is away", as_ann("PATCH", bob_state, R"({"serverMute":true})"), false},
        {"back on his connection", report("participantJoined", 30), true, "permission", false},
        {"the mute lifted", as_ann("PATCH", bob_state, R"({"serverMute":false})"), true, "permission", true},
        {"his leave again", report("participantLeft", 40), false},
        {"connecting denied him while he is away",
         as_ann("PATCH", "/v1/channels/" + w.voice,
                R"({"permissionOverwrites":[{"target":{"type":"member","id":")" + w.bob.id +
                    R"("},"allow":"0","deny":")" + permission_bits({model::Permission::CONNECT}) + R"("}]})"),
         false},
        {"back on his connection, denied it", report("participantJoined", 50), false, "remove"},
        // Listed nowhere now: taken out again.
        {"back once more", report("participantJoined", 60), false, "remove"},
        // Ann mutes herself in voice: the order is hers, so bob's last step told nothing.
        {"ann's own mute",
         [&] {
             EXPECT_EQ(w.http
                           .request("POST", "/v1/channels/" + w.voice + "/voice/join",
                                    R"({"selfMute":false,"selfDeaf":false})", w.ann.token)
                           .status,
                       200u);
             return as_ann("PATCH", "/v1/guilds/" + w.guild + "/voice-states/" + w.ann.id, R"({"serverMute":true})")();
         },
         false, "permission", false, true},
    };
    for (const auto& step : steps) {
        const auto reply = step.act();
        ASSERT_EQ(reply.status / 100, 2u) << step.what << ": " << reply.body;
        EXPECT_EQ(listed(), step.listed) << step.what;
        if (!step.purpose) continue;
        const auto order = w.next_order(step.what);
        ASSERT_TRUE(order) << step.what;
        EXPECT_EQ(order->purpose, step.purpose) << step.what;
        EXPECT_EQ(order->room, room) << step.what;
        EXPECT_EQ(order->identity, step.of_ann ? w.ann.id : w.bob.id) << step.what;
        if (order->purpose == "remove")
            EXPECT_EQ(order->metadata, connection) << step.what;
        else
            EXPECT_EQ(names(order->can_publish_sources, "microphone"), step.microphone) << step.what;
    }
    // The guild saw him join, leave, come back and leave again, and no more.
    std::vector<bool> seen;
    while (seen.size() < 4) {
        auto state = next_voice_state(ann_gw);
        if (!state) break;
        if (str(*state, "userId") == w.bob.id) seen.push_back(!absent(*state, "channelId"));
    }
    EXPECT_EQ(seen, (std::vector<bool>{false, true, true, false})) << "in the channel, state by state";
}

// Bob's participant left the media room, and may come back on his token. His ban, his
// removal from the guild or his channel's deletion has the media server let go of that
// connection at once, so that the token is refused rather than taken out once back.
TEST(VoiceJoin, WhatEndsAnAbsentMembersPlaceHasTheMediaServerLetGoOfItAtOnce) {
    struct Case {
        const char* what;
        std::string (*path)(const NoticeWorld& w);
        const char* method;
    } cases[] = {
        {"banned", [](const NoticeWorld& w) { return "/v1/guilds/" + w.guild + "/bans/" + w.bob.id; }, "PUT"},
        {"kicked", [](const NoticeWorld& w) { return "/v1/guilds/" + w.guild + "/members/" + w.bob.id; }, "DELETE"},
        {"his channel deleted", [](const NoticeWorld& w) { return "/v1/channels/" + w.voice; }, "DELETE"},
    };
    for (const auto& c : cases) {
        NoticeWorld w;
        const auto grant = w.join_bob();
        auto left = media_token::sign({.room = str(grant, "room"),
                                       .identity = w.bob.id,
                                       .name = "participantLeft",
                                       .expires_at = media_token::unix_now() + 60,
                                       .metadata = str(grant, "connectionId")},
                                      shared_key);
        ASSERT_EQ(w.http.request("POST", "/v1/voice/media-events", R"({"event":")" + left + "\"}").status, 204u)
            << c.what;
        auto reply = w.http.request(c.method, c.path(w), {}, w.ann.token);
        ASSERT_EQ(reply.status / 100, 2u) << c.what << ": " << reply.body;
        const auto order = w.next_order(c.what);
        ASSERT_TRUE(order) << c.what;
        EXPECT_EQ(order->purpose, "remove") << c.what;
        EXPECT_EQ(order->room, str(grant, "room")) << c.what;
        EXPECT_EQ(order->identity, w.bob.id) << c.what;
        EXPECT_EQ(order->metadata, str(grant, "connectionId")) << c.what;
    }
}

// A chat server starting asks the media server to report who is in its rooms (it lists
// nobody after a restart), again while the media server cannot answer, and no more once
// it refuses.
TEST(VoiceJoin, AChatServerStartingAsksTheMediaServerWhoIsPresentUntilItAnswers) {
    struct Case {
        const char* what;
        std::vector<unsigned> answers;  // the media server's first answers (then 200)
        std::size_t asks;               // how often it is asked
    } cases[] = {
        {"answering at once", {}, 1},
        {"unavailable twice", {503, 503}, 3},
        {"refusing", {403}, 1},
    };
    for (const auto& c : cases) {
        KeyFile key;
        NoticeTaker media(c.answers);
        ServerProcess server{{"--media-url", media.url(), "--media-key-file", key.path.string()}};
        for (std::size_t i = 0; i < c.asks; ++i) {
            auto taken = media.next();
            ASSERT_TRUE(taken) << c.what << ": ask " << i + 1 << " was not made";
            EXPECT_EQ(taken->first, "POST /rtc/permission") << c.what;
            auto body = json::Value::parse(taken->second);
            auto order = media_token::verify(body && body->is_object() ? str(*body, "permission") : "", shared_key,
                                             media_token::unix_now());
            ASSERT_TRUE(order) << c.what << ": " << taken->second;
            EXPECT_EQ(order->purpose, "present") << c.what;
            EXPECT_EQ(order->room, "*") << c.what;
        }
        // Past the pauses it would wait before asking again.
        EXPECT_FALSE(media.next(std::chrono::seconds(2))) << c.what << ": asked once more";
    }
}

// Bob's participant is in the media room on a connection the chat server lists nowhere,
// and the media server reports his join (at the chat server's start it reports everyone
// present so). One granted before the chat server restarted is listed again, as one back
// on its token is, when it is his newest and he may still be there; otherwise, and for
// one this run of the chat server ended, the media server is told to let go of it.
TEST(VoiceJoin, AJoinReportedOnAConnectionListedNowhereIsListedOnlyWhenGrantedBeforeARestart) {
    constexpr int forged = -1;  // a connection never granted ("4242", below every real one)
    constexpr int none = -2;
    struct Order {
        const char* purpose;
        int connection;  // which of bob's grants the order names (none: it names none)
    };
    struct Case {
        const char* what;
        int grants_before;  // bob's grants before the restart: a second replaces the first
        bool restart;
        // After the restart: what is done, and how many orders the media server gets for it.
        int (*meanwhile)(NoticeWorld& w, HttpClient& http, std::vector<json::Value>& grants);
        std::vector<int> reported;  // the connection each join report names, in turn
        std::vector<Order> orders;  // what the media server is told of the reports
        int listed;                 // bob's connection listed at the end (none: none)
    } cases[] = {
        {"stayed through the restart", 1, true, nullptr, {0}, {{"permission", none}}, 0},
        {"stayed, banned while the chat server was away",
         1,
         true,
         [](NoticeWorld& w, HttpClient& http, std::vector<json::Value>&) {
             auto reply = http.request("PUT", "/v1/guilds/" + w.guild + "/bans/" + w.bob.id, {}, w.ann.token);
             EXPECT_EQ(reply.status / 100, 2u) << reply.body;
             return 0;
         },
         {0},
         {{"remove", 0}},
         none},
        {"stayed, granted again since",
         1,
         true,
         [](NoticeWorld& w, HttpClient& http, std::vector<json::Value>& grants) {
             grants.push_back(w.join_bob(http));
             return 0;
         },
         {0},
         {{"remove", 0}},
         1},
        // A replace the media server never carried out: both of bob's connections are in
        // the room, the older reported first.
        {"both connections from before, the older first",
         2,
         true,
         nullptr,
         {0, 1},
         {{"permission", none}, {"remove", 0}, {"permission", none}},
         1},
        {"both connections from before, the newer first",
         2,
         true,
         nullptr,
         {1, 0},
         {{"permission", none}, {"remove", 0}},
         1},
        {"granted since and disconnected",
         0,
         false,
         [](NoticeWorld& w, HttpClient& http, std::vector<json::Value>& grants) {
             grants.push_back(w.join_bob(http));
             auto reply =
                 http.request("DELETE", "/v1/guilds/" + w.guild + "/voice-states/" + w.bob.id, {}, w.ann.token);
             EXPECT_EQ(reply.status, 204u) << reply.body;
             return 1;
         },
         {0},
         {{"remove", 0}},
         none},
        {"never granted, beside his listed connection", 1, false, nullptr, {forged}, {{"remove", forged}}, 0},
    };
    for (const auto& c : cases) {
        NoticeWorld w;
        std::vector<json::Value> grants;
        for (int i = 0; i < c.grants_before; ++i) grants.push_back(w.join_bob());
        for (int i = 1; i < c.grants_before; ++i) ASSERT_EQ(w.next_order(c.what)->purpose, "replace") << c.what;
        if (c.restart) w.server.restart();
        HttpClient http{w.server};
        for (int n = c.meanwhile ? c.meanwhile(w, http, grants) : 0; n > 0; --n)
            ASSERT_TRUE(w.next_order(c.what)) << c.what;
        const auto connection_of = [&](int which) {
            return which == forged ? std::string("4242") : str(grants.at(which), "connectionId");
        };
        const auto room = str(grants.front(), "room");
        for (int which : c.reported) {
            ASSERT_EQ(http.request("POST", "/v1/voice/media-events",
                                   media_event(room, w.bob.id, "participantJoined", connection_of(which)))
                          .status,
                      204u)
                << c.what;
        }
        for (const auto& expected : c.orders) {
            const auto order = w.next_order(c.what);
            ASSERT_TRUE(order) << c.what;
            EXPECT_EQ(order->purpose, expected.purpose) << c.what;
            EXPECT_EQ(order->room, room) << c.what;
            EXPECT_EQ(order->identity, w.bob.id) << c.what;
            EXPECT_EQ(order->metadata, expected.connection == none ? "" : connection_of(expected.connection)) << c.what;
        }
        const auto stats = http.request("GET", "/v1/channels/" + w.voice + "/voice/stats", {}, w.ann.token).json();
        std::vector<std::string> listed;
        for (const auto& m : at(stats, "members").as_array())
            if (str(m, "userId") == w.bob.id) listed.push_back(str(m, "connectionId"));
        EXPECT_EQ(listed, c.listed == none ? std::vector<std::string>{} : std::vector{connection_of(c.listed)})
            << c.what;
    }
}

// After a restart bob's join report lists his connection from before it; then the chat
// server ends it (or it ends by itself and is let go of), and the same signed report
// arrives again: a try the media server made again after its answer timed out, or a
// second answer to the ask of who is present. The media server has ended the connection,
// so the report is stale: it is answered "remove" and lists nobody. One for a connection
// still listed changes nothing.
TEST(VoiceJoin, AJoinReportToldAgainAfterTheChatServerEndedTheConnectionListsNothing) {
    // A report of bob's, signed as the media server signs it.
    const auto report = [](NoticeWorld& w, const std::string& event, const std::string& room,
                           const std::string& connection) { return media_event(room, w.bob.id, event, connection); };
    using Report = decltype(report);
    const auto disconnect = [](NoticeWorld& w, HttpClient& http) {
        auto reply = http.request("DELETE", "/v1/guilds/" + w.guild + "/voice-states/" + w.bob.id, {}, w.ann.token);
        EXPECT_EQ(reply.status, 204u) << reply.body;
    };
    using Disconnect = decltype(disconnect);
    struct Case {
        const char* what;
        // Done between the two deliveries; the purposes of the orders it makes, in turn.
        std::vector<std::string> (*meanwhile)(NoticeWorld& w, HttpClient& http, const Report& report,
                                              const Disconnect& disconnect, const std::string& room,
                                              const std::string& connection);
        std::vector<std::string> told_again;  // the orders the report told again makes
        bool listed;                          // bob's connection from before listed at the end
    } cases[] = {
        {"disconnected by a moderator",
         [](NoticeWorld& w, HttpClient& http, const Report&, const Disconnect& disconnect, const std::string&,
            const std::string&) {
             disconnect(w, http);
             return std::vector<std::string>{"remove"};
         },
         {"remove"},
         false},
        // Its leave keeps it among the departed, which the disconnect lets go of.
        {"left, then disconnected while away",
         [](NoticeWorld& w, HttpClient& http, const Report& report, const Disconnect& disconnect,
            const std::string& room, const std::string& connection) {
             EXPECT_EQ(
                 http.request("POST", "/v1/voice/media-events", report(w, "participantLeft", room, connection)).status,
                 204u);
             disconnect(w, http);
             return std::vector<std::string>{"remove"};
         },
         {"remove"},
         false},
        {"granted again since, then disconnected",
         [](NoticeWorld& w, HttpClient& http, const Report&, const Disconnect& disconnect, const std::string&,
            const std::string&) {
             (void)w.join_bob(http);
             disconnect(w, http);
             return std::vector<std::string>{"replace", "remove"};
         },
         {"remove"},
         false},
        {"still listed", nullptr, {}, true},
    };
    for (const auto& c : cases) {
        NoticeWorld w;
        const auto grant = w.join_bob();
        const auto room = str(grant, "room");
        const auto connection = str(grant, "connectionId");
        w.server.restart();
        HttpClient http{w.server};
        const auto joined = report(w, "participantJoined", room, connection);
        ASSERT_EQ(http.request("POST", "/v1/voice/media-events", joined).status, 204u) << c.what;
        const auto taken_in = w.next_order(c.what);
        ASSERT_TRUE(taken_in) << c.what;
        EXPECT_EQ(taken_in->purpose, "permission") << c.what;
        const auto expect_orders = [&](const std::vector<std::string>& purposes, bool of_that_connection) {
            for (const auto& purpose : purposes) {
                const auto order = w.next_order(c.what);
                ASSERT_TRUE(order) << c.what;
                EXPECT_EQ(order->purpose, purpose) << c.what;
                if (of_that_connection) {
                    EXPECT_EQ(order->metadata, connection) << c.what;
                }
            }
        };
        if (c.meanwhile) expect_orders(c.meanwhile(w, http, report, disconnect, room, connection), false);
        ASSERT_EQ(http.request("POST", "/v1/voice/media-events", joined).status, 204u) << c.what;
        expect_orders(c.told_again, true);
        // A report of an older connection of bob's from before the restart is answered
        // "remove" in every case: the first order after the one told again, so the report
        // told again made no other.
        ASSERT_EQ(http.request("POST", "/v1/voice/media-events", report(w, "participantJoined", room, "4242")).status,
                  204u)
            << c.what;
        const auto fence = w.next_order(c.what);
        ASSERT_TRUE(fence) << c.what;
        EXPECT_EQ(fence->purpose, "remove") << c.what;
        EXPECT_EQ(fence->metadata, "4242") << c.what;
        const auto stats = http.request("GET", "/v1/channels/" + w.voice + "/voice/stats", {}, w.ann.token).json();
        std::vector<std::string> listed;
        for (const auto& m : at(stats, "members").as_array())
            if (str(m, "userId") == w.bob.id) listed.push_back(str(m, "connectionId"));
        EXPECT_EQ(listed, c.listed ? std::vector{connection} : std::vector<std::string>{}) << c.what;
    }
}

// Ann server-mutes and deafens bob, and the chat server restarts while he stays in the
// call: listed again, he is held to both (the media server is told he may publish no sound
// and hear nothing), and so is a grant he asks for after. Lifting them lasts too.
TEST(VoiceJoin, AServerMuteAndDeafenHoldThroughAChatServerRestart) {
    NoticeWorld w;
    const auto first = w.join_bob();
    const auto moderate = [&](HttpClient& http, const std::string& body) {
        auto reply = http.request("PATCH", "/v1/guilds/" + w.guild + "/voice-states/" + w.bob.id, body, w.ann.token);
        EXPECT_EQ(reply.status, 204u) << reply.body;
        return w.next_order(body);
    };
    ASSERT_TRUE(moderate(w.http, R"({"serverMute":true,"serverDeaf":true})"));
    w.server.restart();
    HttpClient http{w.server};
    ASSERT_EQ(http.request("POST", "/v1/voice/media-events",
                           media_event(str(first, "room"), w.bob.id, "participantJoined", str(first, "connectionId")))
                  .status,
              204u);
    const auto listed = w.next_order("listed again");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->purpose, "permission");
    EXPECT_FALSE(names(listed->can_publish_sources, "microphone"));
    EXPECT_FALSE(listed->can_subscribe);

    const auto again = w.join_bob(http);
    auto token = media_token::verify(str(again, "token"), shared_key, media_token::unix_now());
    ASSERT_TRUE(token);
    EXPECT_FALSE(names(token->can_publish_sources, "microphone"));
    EXPECT_FALSE(token->can_subscribe);
    ASSERT_TRUE(w.next_order("the first replaced"));

    ASSERT_TRUE(moderate(http, R"({"serverMute":false,"serverDeaf":false})"));
    w.server.restart();
    HttpClient after{w.server};
    token = media_token::verify(str(w.join_bob(after), "token"), shared_key, media_token::unix_now());
    ASSERT_TRUE(token);
    EXPECT_TRUE(names(token->can_publish_sources, "microphone"));
    EXPECT_TRUE(token->can_subscribe);
}

// Bob's connection from before the restart, listed again on the media server's report,
// holds no sign-in: his client asking again (as after it lost its place) is not refused
// as another device, and the old connection is replaced in the room.
TEST(VoiceJoin, AConnectionListedAgainAfterARestartGivesWayToTheAccountsNextGrant) {
    NoticeWorld w;
    const auto first = w.join_bob();
    w.server.restart();
    HttpClient http{w.server};
    ASSERT_EQ(http.request("POST", "/v1/voice/media-events",
                           media_event(str(first, "room"), w.bob.id, "participantJoined", str(first, "connectionId")))
                  .status,
              204u);
    ASSERT_EQ(w.next_order("listed again")->purpose, "permission");
    (void)w.join_bob(http);  // answered 200, not 409
    const auto order = w.next_order("granted again");
    ASSERT_TRUE(order);
    EXPECT_EQ(order->purpose, "replace");
    EXPECT_EQ(order->metadata, str(first, "connectionId"));
}

// A channel of one: bob leaves it and carl takes his seat. Bob back on his token is not
// listed past the limit, and the media server lets go of him; ann, who may move members,
// is let back in past it as she would be let in at a grant.
TEST(VoiceJoin, AMemberBackInAChannelFilledMeanwhileKeepsToItsUserLimit) {
    struct Case {
        const char* who;
        bool may_move_members;
    } cases[] = {{"bob", false}, {"ann", true}};
    for (const auto& c : cases) {
        NoticeWorld w;
        auto patched = w.http.request(
            "PATCH", "/v1/channels/" + w.voice,
            R"({"voice":{"maxUsers":1,"audioProfile":"voice","maxBitrateKbps":0,"path":"server"}})", w.ann.token);
        ASSERT_EQ(patched.status / 100, 2u) << patched.body;
        const Account& away = c.may_move_members ? w.ann : w.bob;
        Account carl = sign_up(w.http, "carl");
        invite(w.http, Hall{w.guild, w.text}, w.ann, carl);
        const auto join = [&](const Account& who) {
            return w.http.request("POST", "/v1/channels/" + w.voice + "/voice/join",
                                  R"({"selfMute":false,"selfDeaf":false})", who.token);
        };
        const auto grant = join(away).json();
        const auto report = [&](const char* name) {
            auto token = media_token::sign({.room = str(grant, "room"),
                                            .identity = away.id,
                                            .name = name,
                                            .expires_at = media_token::unix_now() + 60,
                                            .metadata = str(grant, "connectionId"),
                                            .issue_order = media_token::next_issue_order()},
                                           shared_key);
            return w.http.request("POST", "/v1/voice/media-events", R"({"event":")" + token + "\"}").status;
        };
        const auto listed = [&] {
            std::vector<std::string> ids;
            const auto stats =
                w.http.request("GET", "/v1/channels/" + w.voice + "/voice/stats", {}, w.ann.token).json();
            for (const auto& m : at(stats, "members").as_array()) ids.push_back(str(m, "userId"));
            return ids;
        };
        ASSERT_EQ(report("participantLeft"), 204u) << c.who;
        ASSERT_TRUE(listed().empty()) << c.who;
        ASSERT_EQ(join(carl).status, 200u) << c.who;
        ASSERT_EQ(report("participantJoined"), 204u) << c.who;
        const auto ids = listed();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), away.id), c.may_move_members ? 1 : 0) << c.who;
        EXPECT_EQ(std::count(ids.begin(), ids.end(), carl.id), 1) << c.who;
        const auto order = w.next_order(c.who);
        ASSERT_TRUE(order) << c.who;
        EXPECT_EQ(order->purpose, c.may_move_members ? "permission" : "remove") << c.who;
        EXPECT_EQ(order->identity, away.id) << c.who;
    }
}

TEST(VoiceJoin, TheMediaServersStreamReportsShowInTheSharersVoiceState) {
    VoiceWorld w;
    auto grant = w.join(w.ann, w.voice).json();
    w.state_of(w.bob_gw, w.ann);
    const auto report = [&](const char* name) {
        auto token = media_token::sign({.room = str(grant, "room"),
                                        .identity = w.ann.id,
                                        .name = name,
                                        .expires_at = media_token::unix_now() + 60,
                                        .metadata = str(grant, "connectionId")},
                                       shared_key);
        return w.http.request("POST", "/v1/voice/media-events", R"({"event":")" + token + "\"}").status;
    };
    EXPECT_EQ(report("streamStarted"), 204u);
    auto live = w.state_of(w.bob_gw, w.ann);
    EXPECT_TRUE(at(live, "streaming").as_bool());
    EXPECT_FALSE(absent(live, "streamingSince")) << live.to_text();
    EXPECT_EQ(str(live, "channelId"), w.voice);
    EXPECT_EQ(report("streamEnded"), 204u);
    auto ended = w.state_of(w.bob_gw, w.ann);
    EXPECT_FALSE(at(ended, "streaming").as_bool());
    EXPECT_TRUE(absent(ended, "streamingSince")) << ended.to_text();
    EXPECT_EQ(str(ended, "channelId"), w.voice);
}

// The media server tells of bob's camera: the guild sees it on, from his desktop client,
// and off again once the camera's track goes, he leaves the room, or a moderator moves him
// (the camera stays behind in the old room). A second start or end changes nothing.
TEST(VoiceJoin, TheMediaServersCameraReportsShowInTheMembersVoiceState) {
    enum class Off { ended, left, moved };
    for (const auto off : {Off::ended, Off::left, Off::moved}) {
        SCOPED_TRACE(static_cast<int>(off));
        VoiceWorld w;
        auto grant = w.join(w.bob, w.voice).json();
        w.state_of(w.ann_gw, w.bob);
        ASSERT_EQ(media_report(w.http, grant, w.bob, "cameraStarted"), 204);
        auto on = w.state_of(w.ann_gw, w.bob);
        EXPECT_TRUE(at(on, "camera").as_bool()) << on.to_text();
        EXPECT_EQ(str(on, "cameraSource"), "desktop");
        EXPECT_EQ(str(on, "channelId"), w.voice);
        ASSERT_EQ(media_report(w.http, grant, w.bob, "cameraStarted"), 204);
        if (off == Off::ended) {
            ASSERT_EQ(media_report(w.http, grant, w.bob, "cameraEnded"), 204);
        } else if (off == Off::left) {
            ASSERT_EQ(media_report(w.http, grant, w.bob, "participantLeft"), 204);
        } else {
            ASSERT_EQ(w.http
                          .request("POST", "/v1/guilds/" + w.guild + "/voice-states/" + w.bob.id + "/move",
                                   R"({"channelId":")" + w.lounge + "\"}", w.ann.token)
                          .status,
                      204u);
        }
        // The next state told is the one that turns the camera off: the repeated start told none.
        auto gone = w.state_of(w.ann_gw, w.bob);
        EXPECT_FALSE(at(gone, "camera").as_bool()) << gone.to_text();
        EXPECT_TRUE(absent(gone, "cameraSource")) << gone.to_text();
        if (off == Off::ended) {
            EXPECT_EQ(str(gone, "channelId"), w.voice);
            ASSERT_EQ(media_report(w.http, grant, w.bob, "cameraEnded"), 204);
        }
        const auto listed = listed_state_of(w.http, w.guild, w.ann, w.bob);
        if (off != Off::left) {
            EXPECT_FALSE(at(listed, "camera").as_bool()) << listed.to_text();
        }
        // Back on the same connection (a client's full restart), bob shows no camera until
        // the media server tells of one again.
        if (off == Off::left) {
            ASSERT_EQ(media_report(w.http, grant, w.bob, "participantJoined"), 204);
            const auto back = listed_state_of(w.http, w.guild, w.ann, w.bob);
            ASSERT_EQ(str(back, "channelId"), w.voice) << back.to_text();
            EXPECT_FALSE(at(back, "camera").as_bool()) << back.to_text();
            EXPECT_TRUE(absent(back, "cameraSource")) << back.to_text();
            ASSERT_EQ(media_report(w.http, grant, w.bob, "participantLeft"), 204);
        }
        // The start of a connection that is gone shows nothing.
        if (off != Off::ended) {
            ASSERT_EQ(media_report(w.http, grant, w.bob, "cameraStarted"), 204);
            const auto after = listed_state_of(w.http, w.guild, w.ann, w.bob);
            EXPECT_TRUE(after.is_null() || !at(after, "camera").as_bool()) << after.to_text();
        }
    }
}

// Bob shares directly in the voice channel and ann watches; then bob leaves it one way or
// another and is in the lounge, where the media server carries a share of his. Ann's
// session ends with the leave, and the share left behind is gone: it neither takes a
// watch when bob is back nor, once over, clears the stream he has started since.
TEST(VoiceJoin, ASharerWhoLeavesTheChannelEndsTheirDirectShareThere) {
    enum class Way { switches, moved, leaves };
    for (const auto way : {Way::switches, Way::moved, Way::leaves}) {
        SCOPED_TRACE(static_cast<int>(way));
        VoiceWorld w;
        ASSERT_EQ(w.join(w.ann, w.voice).status, 200u);
        auto first = w.join(w.bob, w.voice).json();
        ASSERT_EQ(
            w.http.request("PUT", "/v1/channels/" + w.voice + "/voice/p2p", R"({"audio":false})", w.bob.token).status,
            200u);
        const auto watch = [&] {
            return w.http.request("POST", "/v1/channels/" + w.voice + "/voice/p2p/watch",
                                  R"({"userId":")" + w.bob.id + "\"}", w.ann.token);
        };
        auto watched = watch();
        ASSERT_EQ(watched.status, 200u) << watched.body;
        const auto session = str(watched.json(), "sessionId");

        if (way == Way::switches) {
            ASSERT_EQ(w.join(w.bob, w.lounge).status, 200u);
        } else if (way == Way::moved) {
            ASSERT_EQ(w.http
                          .request("POST", "/v1/guilds/" + w.guild + "/voice-states/" + w.bob.id + "/move",
                                   R"({"channelId":")" + w.lounge + "\"}", w.ann.token)
                          .status,
                      204u);
        } else {
            ASSERT_EQ(media_report(w.http, first, w.bob, "participantLeft"), 204);
        }
        auto ended = next_dispatch_of(w.ann_gw, "p2pSignal");
        ASSERT_TRUE(ended);
        EXPECT_EQ(str(*ended, "sessionId"), session);
        EXPECT_EQ(str(*ended, "kind"), "end");
        EXPECT_EQ(str(*ended, "reason"), "left");
        if (way == Way::moved) {
            // The state in the new channel shows no stream of the share left behind.
            for (;;) {
                auto state = w.state_of(w.ann_gw, w.bob);
                if (absent(state, "channelId") || str(state, "channelId") != w.lounge) continue;
                EXPECT_TRUE(absent(state, "stream")) << state.to_text();
                EXPECT_FALSE(at(state, "streaming").as_bool()) << state.to_text();
                break;
            }
        }

        // Bob's client follows into the lounge and shares through the media server there.
        auto lounge = w.join(w.bob, w.lounge).json();
        ASSERT_EQ(media_report(w.http, lounge, w.bob, "streamStarted"), 204);
        // Ann's watch has the service look for shares that are over: bob's is gone already.
        auto again = watch();
        EXPECT_EQ(again.status, 404u) << again.body;
        const auto listed = listed_state_of(w.http, w.guild, w.ann, w.bob);
        EXPECT_TRUE(at(listed, "streaming").as_bool()) << listed.to_text();

        // Back in the voice channel, bob shares nothing directly there.
        ASSERT_EQ(w.join(w.bob, w.voice).status, 200u);
        auto back = watch();
        EXPECT_EQ(back.status, 404u) << back.body;
        EXPECT_NE(back.body.find("40401"), std::string::npos) << back.body;
    }
}

// Bob shares directly, and the media server then carries a share of his on the same
// connection. When the direct share ends, by its lease running out or by bob stopping
// it, its viewers' sessions end but the stream the media server carries stays shown.
TEST(VoiceJoin, AnEndedDirectShareLeavesTheStreamTheMediaServerCarriesSince) {
    for (const bool expires : {true, false}) {
        SCOPED_TRACE(expires ? "the lease runs out" : "bob stops it");
        VoiceWorld w({"--p2p-lease-secs", "1"});
        ASSERT_EQ(w.join(w.ann, w.voice).status, 200u);
        auto grant = w.join(w.bob, w.voice).json();
        auto shared =
            w.http.request("PUT", "/v1/channels/" + w.voice + "/voice/p2p", R"({"audio":false})", w.bob.token);
        ASSERT_EQ(shared.status, 200u) << shared.body;
        EXPECT_EQ(num(shared.json(), "leaseSecs"), 1u);
        ASSERT_EQ(media_report(w.http, grant, w.bob, "streamStarted"), 204);
        const auto carried = listed_state_of(w.http, w.guild, w.ann, w.bob);
        EXPECT_FALSE(absent(carried, "streamingSince")) << carried.to_text();
        if (expires) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            auto watched = w.http.request("POST", "/v1/channels/" + w.voice + "/voice/p2p/watch",
                                          R"({"userId":")" + w.bob.id + "\"}", w.ann.token);
            EXPECT_EQ(watched.status, 404u) << watched.body;
        } else {
            ASSERT_EQ(w.http.request("DELETE", "/v1/channels/" + w.voice + "/voice/p2p", "", w.bob.token).status, 204u);
        }
        const auto listed = listed_state_of(w.http, w.guild, w.ann, w.bob);
        EXPECT_TRUE(absent(listed, "stream")) << listed.to_text();
        EXPECT_TRUE(at(listed, "streaming").as_bool()) << listed.to_text();
        EXPECT_FALSE(absent(listed, "streamingSince")) << listed.to_text();
        // The media server's end of its stream is what ends the streaming then.
        ASSERT_EQ(media_report(w.http, grant, w.bob, "streamEnded"), 204);
        EXPECT_FALSE(at(listed_state_of(w.http, w.guild, w.ann, w.bob), "streaming").as_bool());
    }
}

// The other way round: the media server's stream ends while bob's direct share runs on,
// which his state still shows as streaming.
TEST(VoiceJoin, AStreamTheMediaServerEndsLeavesTheDirectShareStreaming) {
    VoiceWorld w;
    auto grant = w.join(w.bob, w.voice).json();
    ASSERT_EQ(w.http.request("PUT", "/v1/channels/" + w.voice + "/voice/p2p", R"({"audio":false})", w.bob.token).status,
              200u);
    ASSERT_EQ(media_report(w.http, grant, w.bob, "streamStarted"), 204);
    ASSERT_EQ(media_report(w.http, grant, w.bob, "streamEnded"), 204);
    const auto listed = listed_state_of(w.http, w.guild, w.ann, w.bob);
    EXPECT_TRUE(at(listed, "streaming").as_bool()) << listed.to_text();
    EXPECT_TRUE(absent(listed, "streamingSince")) << listed.to_text();
    ASSERT_FALSE(absent(listed, "stream")) << listed.to_text();
    EXPECT_EQ(str(at(listed, "stream"), "mode"), "p2p");
}

// Bob's direct share's lease runs out while his client is still in the channel (its
// renewals did not get through). What finds the share over, his next renewal or a
// watch, ends its sessions for the viewer and for bob's client, which still holds them.
TEST(VoiceJoin, ADirectShareWhoseLeaseRanOutEndsItsSessionsOnBothSides) {
    for (const bool renewal : {true, false}) {
        SCOPED_TRACE(renewal ? "bob's renewal" : "a watch");
        VoiceWorld w({"--p2p-lease-secs", "1"});
        ASSERT_EQ(w.join(w.ann, w.voice).status, 200u);
        ASSERT_EQ(w.join(w.bob, w.voice).status, 200u);
        const auto share = [&] {
            return w.http.request("PUT", "/v1/channels/" + w.voice + "/voice/p2p", R"({"audio":false})", w.bob.token);
        };
        const auto watch = [&] {
            return w.http.request("POST", "/v1/channels/" + w.voice + "/voice/p2p/watch",
                                  R"({"userId":")" + w.bob.id + "\"}", w.ann.token);
        };
        ASSERT_EQ(share().status, 200u);
        auto watched = watch();
        ASSERT_EQ(watched.status, 200u) << watched.body;
        const auto session = str(watched.json(), "sessionId");
        auto asked = next_dispatch_of(w.bob_gw, "p2pSignal");
        ASSERT_TRUE(asked);
        ASSERT_EQ(str(*asked, "kind"), "watch");
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));

        if (renewal) {
            auto renewed = share();
            ASSERT_EQ(renewed.status, 200u) << renewed.body;
        } else {
            EXPECT_EQ(watch().status, 404u);
        }
        for (auto* gw : {&w.ann_gw, &w.bob_gw}) {
            auto ended = next_dispatch_of(*gw, "p2pSignal");
            ASSERT_TRUE(ended);
            EXPECT_EQ(str(*ended, "sessionId"), session);
            EXPECT_EQ(str(*ended, "kind"), "end");
            EXPECT_EQ(str(*ended, "reason"), "expired");
        }
        // A renewal that found the share over starts it afresh: it takes a new watch.
        if (renewal) {
            EXPECT_EQ(watch().status, 200u);
        }
    }
}

// A share has room for eight viewers. One who leaves voice (here its media connection is
// reported gone) gives its place back: the share takes the next viewer.
TEST(VoiceJoin, AViewerWhoLeavesVoiceGivesTheirPlaceAtTheShareBack) {
    VoiceWorld w;
    ASSERT_EQ(w.join(w.bob, w.voice).status, 200u);
    ASSERT_EQ(w.http.request("PUT", "/v1/channels/" + w.voice + "/voice/p2p", R"({"audio":false})", w.bob.token).status,
              200u);
    std::vector<Account> viewers{w.ann};
    for (int i = 0; i < 8; ++i) {
        viewers.push_back(sign_up(w.http, "viewer" + std::to_string(i)));
        invite(w.http, Hall{w.guild, w.text}, w.ann, viewers.back());
    }
    std::vector<json::Value> grants;
    for (const auto& v : viewers) {
        auto joined = w.join(v, w.voice);
        ASSERT_EQ(joined.status, 200u) << joined.body;
        grants.push_back(joined.json());
    }
    const auto watch = [&](const Account& who) {
        return w.http.request("POST", "/v1/channels/" + w.voice + "/voice/p2p/watch",
                              R"({"userId":")" + w.bob.id + "\"}", who.token);
    };
    for (std::size_t i = 0; i < 8; ++i) ASSERT_EQ(watch(viewers[i]).status, 200u) << i;
    auto full = watch(viewers[8]);
    ASSERT_EQ(full.status, 400u) << full.body;
    ASSERT_NE(full.body.find("40403"), std::string::npos) << full.body;

    ASSERT_EQ(media_report(w.http, grants[0], viewers[0], "participantLeft"), 204);
    auto room = watch(viewers[8]);
    EXPECT_EQ(room.status, 200u) << room.body;
}

// Bob joined before the server restarted, and his connection was listed again on the
// media server's report, so it holds no sign-in. Ann joins afresh and watches the share
// bob announces then; bob has a second sign-in too.
struct ListedBackShare {
    VoiceWorld w;
    // Made after the restart: the connections of the world's own clients went with it.
    std::optional<HttpClient> http_after;
    std::optional<GatewayClient> bob_a, bob_b, ann_gw;
    std::string bob_b_token, session;

    void set_up() {
        auto first = w.join(w.bob, w.voice).json();
        w.server.restart();
        auto& http = http_after.emplace(w.server);
        ASSERT_EQ(
            http.request("POST", "/v1/voice/media-events",
                         media_event(str(first, "room"), w.bob.id, "participantJoined", str(first, "connectionId")))
                .status,
            204u);
        // Ann's grant went with the restart; she joins afresh, on her sign-in.
        ASSERT_EQ(http.request("POST", "/v1/channels/" + w.voice + "/voice/join",
                               R"({"selfMute":false,"selfDeaf":false})", w.ann.token)
                      .status,
                  200u);
        auto login =
            http.request("POST", "/v1/auth/login", R"({"username":"bob","password":")" + w.bob.password + R"("})");
        ASSERT_EQ(login.status, 200u) << login.body;
        bob_b_token = str(login.json(), "token");
        identify(bob_a.emplace(w.server), w.bob.token);
        identify(bob_b.emplace(w.server), bob_b_token);
        identify(ann_gw.emplace(w.server), w.ann.token);
        auto shared = http.request("PUT", "/v1/channels/" + w.voice + "/voice/p2p", R"({"audio":false})", w.bob.token);
        ASSERT_EQ(shared.status, 200u) << shared.body;
        auto watched = http.request("POST", "/v1/channels/" + w.voice + "/voice/p2p/watch",
                                    R"({"userId":")" + w.bob.id + "\"}", w.ann.token);
        ASSERT_EQ(watched.status, 200u) << watched.body;
        session = str(watched.json(), "sessionId");
    }
};

// The service cannot tell which of bob's devices is in the call: a signal of his share
// reaches every one of them.
TEST(VoiceJoin, ASignalToAConnectionListedBackGoesToEveryDeviceOfItsUser) {
    ListedBackShare s;
    ASSERT_NO_FATAL_FAILURE(s.set_up());
    for (auto* gw : {&*s.bob_a, &*s.bob_b}) {
        auto asked = next_dispatch_of(*gw, "p2pSignal");
        ASSERT_TRUE(asked) << "a device of bob's got no watch";
        EXPECT_EQ(str(*asked, "kind"), "watch");
        EXPECT_EQ(str(*asked, "sessionId"), s.session);
    }
}

// Bob's second sign-in joins the channel and so takes the listed-back connection over.
// Nothing says which sign-in held it, so the share ends as on a leave: ann hears "left",
// and the device now in voice gets nothing of a share it does not hold.
TEST(VoiceJoin, AShareOfAConnectionListedBackEndsWhenAnotherSignInTakesItOver) {
    ListedBackShare s;
    ASSERT_NO_FATAL_FAILURE(s.set_up());
    for (auto* gw : {&*s.bob_a, &*s.bob_b}) ASSERT_TRUE(next_dispatch_of(*gw, "p2pSignal"));
    // Answered without being asked to replace another device: the connection holds no sign-in.
    auto took = s.http_after->request("POST", "/v1/channels/" + s.w.voice + "/voice/join",
                                      R"({"selfMute":false,"selfDeaf":false})", s.bob_b_token);
    ASSERT_EQ(took.status, 200u) << took.body;
    auto ended = next_dispatch_of(*s.ann_gw, "p2pSignal");
    ASSERT_TRUE(ended) << "the viewer was not told";
    EXPECT_EQ(str(*ended, "sessionId"), s.session);
    EXPECT_EQ(str(*ended, "kind"), "end");
    EXPECT_EQ(str(*ended, "reason"), "left");
    EXPECT_EQ(
        s.http_after->request("POST", "/v1/voice/p2p/" + s.session, R"({"kind":"candidate","data":"c"})", s.w.bob.token)
            .status,
        404u);
    auto again = s.http_after->request("POST", "/v1/channels/" + s.w.voice + "/voice/p2p/watch",
                                       R"({"userId":")" + s.w.bob.id + "\"}", s.w.ann.token);
    EXPECT_EQ(again.status, 404u) << again.body;
    EXPECT_NE(again.body.find("40401"), std::string::npos) << again.body;
    for (auto f = s.bob_b->until_op("dispatch", std::chrono::milliseconds(300)); f;
         f = s.bob_b->until_op("dispatch", std::chrono::milliseconds(300)))
        EXPECT_NE(str(at(at(*f, "d"), "event"), "t"), "p2pSignal") << "the device in voice now got " << f->to_text();
}

}  // namespace
}  // namespace oru::chat::testing
