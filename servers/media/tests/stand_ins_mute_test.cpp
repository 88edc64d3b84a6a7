// The two stand-ins together: the chat server grants the voice tokens and takes the
// moderators' actions, and tells the media server (over its permission route, signed
// with the key both hold) what a member may still publish, and which voice connections
// it ended. A member muted, denied speech or connecting, moved, disconnected, kicked or
// banned, or whose channel or guild went, is not heard in the room its own client stays in,
// nor on a connection a newer one of its account replaced, nor on its old token once it
// left. A member back on its token at once after a leave (a client's full restart) is
// listed by the chat server again, within a moderator's reach, though the notice of it was
// not taken at first; so is one in its room through a restart of the chat server.

#include "fixture.hpp"
#include "rtc_backend.hpp"
#include "rtc_client.hpp"

#include "../../chat/tests/fixture.hpp"
#include "../../chat/tests/scenes.hpp"

#include "oru/model/common/permissions.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <sys/socket.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>

namespace oru::media_server {
namespace {

namespace wb = webrtc_binding;
namespace proto = room::proto;
namespace chat = oru::chat::testing;
using testing::MediaServerFixture;
using testing::Observed;
using testing::RtcTestClient;
using namespace std::chrono_literals;

struct KeyFile {
    explicit KeyFile(const media_token::Key& key)
        : path(std::filesystem::temp_directory_path() / ("oru-stand-ins-key-" + std::to_string(::getpid()))) {
        std::ofstream(path, std::ios::binary) << std::string(key.begin(), key.end());
    }
    ~KeyFile() { std::filesystem::remove(path); }
    std::filesystem::path path;
};

double rms(const std::vector<std::int16_t>& audio) {
    double sum = 0;
    for (auto x : audio) sum += static_cast<double>(x) * x;
    return audio.empty() ? 0 : std::sqrt(sum / static_cast<double>(audio.size()));
}

std::string channel_of_kind(const json::Value& created, const std::string& kind) {
    for (const auto& c : chat::at(created, "channels").as_array())
        if (chat::str(c, "kind") == kind) return chat::str(c, "id");
    return {};
}

std::unique_ptr<RtcTestClient> join_connected(const std::string& url, const std::string& token,
                                              const std::string& who) {
    auto c = std::make_unique<RtcTestClient>(url, token);
    c->negotiate();
    const bool up = c->wait([](const Observed& o) {
        return o.publisher == wb::PeerConnectionState::Connected && o.subscriber == wb::PeerConnectionState::Connected;
    });
    EXPECT_TRUE(up) << who << " did not connect";
    return c;
}
std::unique_ptr<RtcTestClient> join_connected(const json::Value& grant) {
    return join_connected(chat::str(grant, "url"), chat::str(grant, "token"), chat::str(grant, "identity"));
}

bool has_tone(const Observed& o) { return testing::has_tone(o.audio, o.audio_rate); }

// Whether the client hears the tone within the bound, counting only what comes from now.
bool hears(RtcTestClient& client, std::chrono::seconds bound) {
    client.change([](Observed& o) { o.audio.clear(); });
    return client.wait(has_tone, bound);
}

// The level each ear hears, window by window (250 ms), from `since` until two windows in
// a row are quiet at every ear (`quiet`), or until `bound` has passed.
struct Silence {
    bool quiet = false;
    std::vector<double> levels;  // the last window's, per ear
    std::chrono::milliseconds took{};
};
Silence falls_silent(const std::vector<RtcTestClient*>& ears, std::chrono::steady_clock::time_point since,
                     std::chrono::milliseconds bound) {
    const auto window = [](RtcTestClient& c) {
        const auto level = c.read([](const Observed& o) { return rms(o.audio); });
        c.change([](Observed& o) { o.audio.clear(); });
        return level;
    };
    for (auto* ear : ears) (void)window(*ear);
    Silence s;
    s.levels.assign(ears.size(), 0);
    int quiet = 0;
    while (quiet < 2 && std::chrono::steady_clock::now() - since < bound) {
        std::this_thread::sleep_for(250ms);  // one window of each one's audio
        bool all_quiet = true;
        for (std::size_t i = 0; i < ears.size(); ++i) {
            s.levels[i] = window(*ears[i]);
            all_quiet = all_quiet && s.levels[i] < 100;
        }
        quiet = all_quiet ? quiet + 1 : 0;
    }
    s.quiet = quiet == 2;
    s.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    return s;
}

// The two stand-ins with a guild: ann owns it, bob is a member, and its voice channel's
// grants come from the chat server, for the media server in this process.
class StandIns : public ::testing::Test {
public:
    StandIns() : StandIns(false) {}
    // With `report_departures` the media server tells the chat server of each participant
    // that leaves its room for good, as a deployment's does.
    explicit StandIns(bool report_departures)
        : webhook_file(report_departures ? std::filesystem::temp_directory_path() /
                                               ("oru-stand-ins-webhook-" + std::to_string(::getpid()))
                                         : std::filesystem::path()),
          media{ServerConfig{.webhook_url_file = webhook_file.string()}, make_rtc_backend()} {
        if (report_departures) point_webhook_at_chat_server();
        auto created = http->request("POST", "/v1/guilds", R"({"name":"Hall"})", ann.token).json();
        hall = chat::Hall{chat::str(chat::at(created, "guild"), "id"), channel_of_kind(created, "text")};
        voice = channel_of_kind(created, "voice");
        chat::invite(*http, hall, ann, bob);
    }
    ~StandIns() override {
        if (!webhook_file.empty()) std::filesystem::remove(webhook_file);
    }

    // The media server's webhook names the chat server where it listens now, or the
    // address given; its file is replaced whole, never seen half written.
    void point_webhook_at_chat_server() {
        point_webhook_at("http://" + server.host() + ":" + std::to_string(server.port()) + "/v1/voice/media-events");
    }
    void point_webhook_at(const std::string& address) {
        auto next = webhook_file;
        next += ".next";
        std::ofstream(next) << address << "\n";
        std::filesystem::rename(next, webhook_file);
    }
    // The chat server restarts, listening elsewhere: until the webhook names its new
    // address, the media server cannot tell it anything.
    void restart_chat_server() {
        server.restart();
        http = std::make_unique<chat::HttpClient>(server);
    }

    // The member's grant for a voice channel (the guild's own one by default).
    json::Value grant_of(const chat::Account& who, const std::string& channel = {}) {
        auto reply = http->request("POST", "/v1/channels/" + (channel.empty() ? voice : channel) + "/voice/join",
                                   R"({"selfMute":false,"selfDeaf":false})", who.token);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return reply.json();
    }
    std::string room_of(const std::string& channel) const { return "v_" + hall.guild + "_" + channel; }
    // Bob talking on a fresh grant in the guild's voice channel, and a listener there the
    // chat server does not know of (so that nothing it does to bob touches the listener).
    struct BobTalking {
        std::unique_ptr<RtcTestClient> listener;
        json::Value grant;
        std::unique_ptr<RtcTestClient> talker;
        bool heard = false;  // whether the listener hears him
    };
    BobTalking bob_talking() {
        BobTalking scene;
        scene.listener = join_connected(media.url(), media.token(room_of(voice), "listener"), "the listener");
        scene.grant = grant_of(bob);
        scene.talker = join_connected(scene.grant);
        scene.talker->publish_tone("mic-bob");
        scene.heard = hears(*scene.listener, 30s);
        return scene;
    }
    // Waits (bounded) until the member is in no media room, or not in the one named.
    bool gone_from_media(const chat::Account& who, const std::string& room = {}) const {
        return media.wait_for([&](const json::Value& list) {
            for (const auto& p : list.as_array())
                if (chat::str(p, "identity") == who.id && (room.empty() || chat::str(p, "room") == room)) return false;
            return true;
        });
    }

    std::filesystem::path webhook_file;  // where the media server reads the chat server's address
    MediaServerFixture media{{}, make_rtc_backend()};
    KeyFile key{media.key()};
    chat::ServerProcess server{{"--media-url", media.url(), "--media-key-file", key.path.string()}};
    std::unique_ptr<chat::HttpClient> http = std::make_unique<chat::HttpClient>(server);
    chat::Account ann = chat::sign_up(*http, "ann");
    chat::Account bob = chat::sign_up(*http, "bob");
    chat::Hall hall;
    std::string voice;  // the guild's voice channel
};

// Ann listens in the voice channel; bob talks there. Ann mutes bob through the chat
// server; bob's client keeps sending its microphone on the token it joined with, and
// asks the media server to unmute its track.
TEST_F(StandIns, AMemberMutedThroughTheChatServerIsNotHeardThoughItsClientKeepsTalking) {
    auto listener = join_connected(grant_of(ann));
    auto talker = join_connected(grant_of(bob));
    talker->publish_tone("mic-bob");
    ASSERT_TRUE(listener->wait(has_tone)) << "ann does not hear bob before the mute";
    const auto track_sid = [&] {
        const auto p = media.participant(bob.id);
        const auto* tracks = p.is_object() ? p.find("tracks") : nullptr;
        return tracks && tracks->is_array() && !tracks->as_array().empty()
                   ? tracks->as_array()[0].find("sid")->as_string()
                   : std::string{};
    };
    ASSERT_TRUE(media.wait_for([&](const json::Value&) { return !track_sid().empty(); }))
        << "bob's track is not listed";
    const auto sid = track_sid();

    const auto muted_at = std::chrono::steady_clock::now();
    const auto moderate = [&](bool mute) {
        auto reply = http->request("PATCH", "/v1/guilds/" + hall.guild + "/voice-states/" + bob.id,
                                   mute ? R"({"serverMute":true})" : R"({"serverMute":false})", ann.token);
        EXPECT_EQ(reply.status, 204u) << reply.body;
    };
    moderate(true);
    proto::SignalRequest unmute;
    unmute.message.emplace<proto::signal_request::Mute>(proto::MuteTrackRequest{sid, false});
    talker->request(std::move(unmute));

    // Silent within 5 s: two windows in a row without the tone's level in them.
    const auto silence = falls_silent({listener.get()}, muted_at, 5s);
    std::printf("[figure] listener rms %.1f, %lld ms after the moderator's mute\n", silence.levels[0],
                static_cast<long long>(silence.took.count()));
    EXPECT_TRUE(silence.quiet) << "bob is still heard after the mute (rms " << silence.levels[0] << ")";
    EXPECT_TRUE(talker->read([](const Observed& o) { return o.signal_closes == 0; }))
        << "the muted member was cut off rather than silenced";

    // Lifted through the chat server, bob is heard again.
    moderate(false);
    EXPECT_TRUE(listener->wait(has_tone)) << "bob is not heard again after the mute was lifted";
}

// What the server answered to the track the client asked to publish under `cid`: the
// track published, or refused with this reason; none yet.
struct PublishAnswer {
    bool published = false;
    std::optional<std::int32_t> refused;
};
PublishAnswer publish_answer_to(const Observed& o, const std::string& cid) {
    namespace sr = proto::signal_response;
    PublishAnswer answer;
    for (const auto& m : o.messages) {
        if (const auto* published = std::get_if<sr::TrackPublished>(&m.message); published && published->cid == cid)
            answer.published = true;
        if (const auto* refusal = std::get_if<sr::RequestResponse>(&m.message)) {
            const auto* add = std::get_if<proto::AddTrackRequest>(&refusal->request);
            if (add && add->cid == cid) answer.refused = refusal->reason;
        }
    }
    return answer;
}
void ask_to_publish(RtcTestClient& client, const std::string& cid, proto::TrackType type, proto::TrackSource source) {
    proto::AddTrackRequest add;
    add.cid = cid;
    add.name = cid;
    add.type = static_cast<std::int32_t>(type);
    add.source = static_cast<std::int32_t>(source);
    proto::SignalRequest request;
    request.message.emplace<proto::signal_request::AddTrack>(std::move(add));
    client.request(std::move(request));
}

// Bob shares his screen with its sound, and ann hears it. Ann mutes bob: a mute
// silences all of his sound, so within 5 s ann no longer hears his screen's either, and
// a new screen sound is refused, while his screen's picture may still be published.
// Lifted, his screen's sound is heard again.
TEST_F(StandIns, AMutedMembersScreenSoundIsNotHeardThoughItsPictureMayStay) {
    auto listener = join_connected(grant_of(ann));
    auto sharer = join_connected(grant_of(bob));
    sharer->publish_tone("screen-sound-bob", false, proto::TrackType::Audio, proto::TrackSource::ScreenShareAudio);
    ASSERT_TRUE(hears(*listener, 30s)) << "ann does not hear bob's screen before the mute";

    const auto moderate = [&](bool mute) {
        auto reply = http->request("PATCH", "/v1/guilds/" + hall.guild + "/voice-states/" + bob.id,
                                   mute ? R"({"serverMute":true})" : R"({"serverMute":false})", ann.token);
        EXPECT_EQ(reply.status, 204u) << reply.body;
    };
    const auto muted_at = std::chrono::steady_clock::now();
    moderate(true);
    const auto silence = falls_silent({listener.get()}, muted_at, 5s);
    std::printf("[figure] rms of bob's screen sound at ann %.1f, %lld ms after the moderator's mute\n",
                silence.levels[0], static_cast<long long>(silence.took.count()));
    EXPECT_TRUE(silence.quiet) << "bob's screen is still heard after the mute (rms " << silence.levels[0] << ")";

    // Muted, his client asks for more: no sound, but the picture.
    ask_to_publish(*sharer, "screen-sound-again", proto::TrackType::Audio, proto::TrackSource::ScreenShareAudio);
    ask_to_publish(*sharer, "screen-picture", proto::TrackType::Video, proto::TrackSource::ScreenShare);
    ASSERT_TRUE(sharer->wait([](const Observed& o) {
        return publish_answer_to(o, "screen-sound-again").published ||
               publish_answer_to(o, "screen-sound-again").refused.has_value();
    })) << "no answer to the screen sound asked for while muted";
    const auto sound = sharer->read([](const Observed& o) { return publish_answer_to(o, "screen-sound-again"); });
    EXPECT_FALSE(sound.published) << "a muted member published its screen's sound";
    EXPECT_EQ(sound.refused, static_cast<std::int32_t>(proto::RequestResponseReason::NotAllowed));
    EXPECT_TRUE(sharer->wait([](const Observed& o) { return publish_answer_to(o, "screen-picture").published; }))
        << "a muted member may not publish its screen's picture";

    moderate(false);
    EXPECT_TRUE(hears(*listener, 30s)) << "bob's screen is not heard again after the mute was lifted";
}

// Bob talks in the voice channel; ann, its owner, denies him speech there with an
// overwrite of the channel. His client keeps talking on the token it joined with;
// within 5 s ann no longer hears him, and once the overwrite is lifted she does again.
TEST_F(StandIns, AMemberDeniedSpeechByAChannelOverwriteIsNotHeardUntilItIsLifted) {
    auto listener = join_connected(grant_of(ann));
    auto talker = join_connected(grant_of(bob));
    talker->publish_tone("mic-bob");
    ASSERT_TRUE(hears(*listener, 30s)) << "ann does not hear bob before the overwrite";

    const auto overwrite = [&](const std::string& overwrites) {
        auto reply = http->request("PATCH", "/v1/channels/" + voice, R"({"permissionOverwrites":)" + overwrites + "}",
                                   ann.token);
        EXPECT_EQ(reply.status, 200u) << reply.body;
    };
    const auto denied_at = std::chrono::steady_clock::now();
    overwrite(R"([{"target":{"type":"member","id":")" + bob.id + R"("},"allow":"0","deny":")" +
              chat::permission_bits({model::Permission::SPEAK}) + R"("}])");
    const auto silence = falls_silent({listener.get()}, denied_at, 5s);
    std::printf("[figure] rms of bob at ann %.1f, %lld ms after the overwrite denying him speech\n", silence.levels[0],
                static_cast<long long>(silence.took.count()));
    EXPECT_TRUE(silence.quiet) << "bob is still heard though denied speech (rms " << silence.levels[0] << ")";
    EXPECT_TRUE(talker->read([](const Observed& o) { return o.signal_closes == 0; }))
        << "a member denied speech was cut off rather than silenced";

    overwrite("[]");
    EXPECT_TRUE(hears(*listener, 30s)) << "bob is not heard again after the overwrite was lifted";
}

// Bob listens while ann talks. Ann deafens bob through the chat server: his client,
// which keeps its subscriptions, hears nothing more, nor does a fresh grant issued while
// he is deafened; lifted, he hears again.
TEST_F(StandIns, AMemberDeafenedThroughTheChatServerHearsNothingUntilItIsLifted) {
    auto talker = join_connected(grant_of(ann));
    auto listener = join_connected(grant_of(bob));
    talker->publish_tone("mic-ann");
    ASSERT_TRUE(listener->wait(has_tone)) << "bob does not hear ann before the deafen";
    const auto deafen = [&](bool deaf) {
        auto reply = http->request("PATCH", "/v1/guilds/" + hall.guild + "/voice-states/" + bob.id,
                                   deaf ? R"({"serverDeaf":true})" : R"({"serverDeaf":false})", ann.token);
        EXPECT_EQ(reply.status, 204u) << reply.body;
    };
    const auto deafened_at = std::chrono::steady_clock::now();
    deafen(true);
    const auto silence = falls_silent({listener.get()}, deafened_at, 5s);
    std::printf("[figure] ann's rms at bob %.1f, %lld ms after the moderator's deafen\n", silence.levels[0],
                static_cast<long long>(silence.took.count()));
    EXPECT_TRUE(silence.quiet) << "bob still hears ann after the deafen (rms " << silence.levels[0] << ")";

    // A fresh grant while deafened says so, and hears nothing either.
    listener.reset();
    const auto may_hear = [](const json::Value& grant) { return chat::at(chat::at(grant, "grants"), "canSubscribe"); };
    const auto deaf_grant = grant_of(bob);
    EXPECT_FALSE(may_hear(deaf_grant).as_bool()) << "the join answer lets a deafened member hear";
    auto again = join_connected(deaf_grant);
    EXPECT_FALSE(hears(*again, 5s)) << "a grant issued while deafened hears ann";

    deafen(false);
    EXPECT_TRUE(hears(*again, 30s)) << "bob does not hear ann again after the deafen was lifted";
    EXPECT_TRUE(may_hear(grant_of(bob)).as_bool()) << "the join answer does not let a member hear once undeafened";
}

// Ann deafens bob, disconnects him and lifts the deafen while he is out of voice (so the
// media server hears nothing of the lift), and bob joins again: all within one second of
// the clock, as a moderator's quick toggle and a client's rejoin can be. The fresh grant,
// issued after the deafen, lets him hear.
TEST_F(StandIns, AMemberDeafenedDisconnectedAndLiftedWithinOneSecondHearsOnItsNextGrant) {
    auto talker = join_connected(grant_of(ann));
    talker->publish_tone("mic-ann");
    auto listener = join_connected(grant_of(bob));
    ASSERT_TRUE(hears(*listener, 30s)) << "bob does not hear ann at first";
    const auto deafen = [&](bool deaf) {
        auto reply = http->request("PATCH", "/v1/guilds/" + hall.guild + "/voice-states/" + bob.id,
                                   deaf ? R"({"serverDeaf":true})" : R"({"serverDeaf":false})", ann.token);
        EXPECT_EQ(reply.status, 204u) << reply.body;
    };
    // Begin just after a second of the clock begins, so that all of it falls in one.
    const auto into_second = std::chrono::system_clock::now().time_since_epoch() % 1s;
    std::this_thread::sleep_for(1s - into_second + 10ms);
    const auto began = std::chrono::system_clock::now();
    deafen(true);
    auto gone = http->request("DELETE", "/v1/guilds/" + hall.guild + "/voice-states/" + bob.id, {}, ann.token);
    EXPECT_EQ(gone.status, 204u) << gone.body;
    deafen(false);
    const auto fresh = grant_of(bob);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - began);
    const bool one_second =
        std::chrono::floor<std::chrono::seconds>(began) == std::chrono::floor<std::chrono::seconds>(began + took);
    std::printf("[figure] deafen, disconnect, lift and a fresh grant in %lld ms (%s)\n",
                static_cast<long long>(took.count()), one_second ? "within one second" : "across a second");

    listener.reset();
    auto again = join_connected(fresh);
    EXPECT_TRUE(hears(*again, 30s)) << "bob does not hear ann on the grant issued after the deafen was lifted";
}

// Ann disconnects bob through the chat server and then mutes him; bob's client does
// not leave and keeps talking. The media server drops him, his old token does not
// bring him back, and joining again through the chat server he is still muted.
TEST_F(StandIns, AMemberDisconnectedAndThenMutedIsNotHeardFromTheRoomItWasIn) {
    auto listener = join_connected(grant_of(ann));
    const auto first = grant_of(bob);
    auto talker = join_connected(first);
    talker->publish_tone("mic-bob");
    ASSERT_TRUE(hears(*listener, 30s)) << "ann does not hear bob before the disconnect";

    auto gone = http->request("DELETE", "/v1/guilds/" + hall.guild + "/voice-states/" + bob.id, {}, ann.token);
    EXPECT_EQ(gone.status, 204u) << gone.body;
    auto muted = http->request("PATCH", "/v1/guilds/" + hall.guild + "/voice-states/" + bob.id,
                               R"({"serverMute":true})", ann.token);
    EXPECT_EQ(muted.status, 204u) << muted.body;
    EXPECT_TRUE(talker->wait([](const Observed& o) { return o.signal_closes > 0; }, 5s))
        << "bob's client was not taken out of the room";
    EXPECT_TRUE(gone_from_media(bob)) << "bob is still in the media room";
    EXPECT_FALSE(hears(*listener, 3s)) << "ann still hears bob after disconnecting and muting him";

    // His old token no longer joins.
    EXPECT_THROW(RtcTestClient(chat::str(first, "url"), chat::str(first, "token")), std::runtime_error)
        << "the ended connection's token joined again";
    EXPECT_FALSE(media.participant(bob.id).is_object());
    talker.reset();

    // Back through the chat server, the mute holds even if his client talks.
    auto again = join_connected(grant_of(bob));
    again->publish_tone("mic-bob-again");
    EXPECT_FALSE(hears(*listener, 4s)) << "bob is heard again though still muted";
}

// Ann moves bob to the lounge; bob's client does not follow and keeps talking in the
// voice channel's media room. Within 5 s ann no longer hears him there nor he her, his
// old token does not join that room again, the room lets his connection go, and he
// joins the lounge's room through the chat server.
TEST_F(StandIns, AMemberMovedAwayIsNotHeardInTheRoomItWasMovedOutOf) {
    auto made = http->request("POST", "/v1/guilds/" + hall.guild + "/channels", R"({"name":"Lounge","kind":"voice"})",
                              ann.token);
    ASSERT_EQ(made.status, 200u) << made.body;
    const auto lounge = chat::str(made.json(), "id");

    auto listener = join_connected(grant_of(ann));
    const auto first = grant_of(bob);
    auto talker = join_connected(first);
    talker->publish_tone("mic-bob");
    listener->publish_tone("mic-ann");
    ASSERT_TRUE(listener->wait(has_tone, 30s)) << "ann does not hear bob before the move";
    ASSERT_TRUE(talker->wait(has_tone, 30s)) << "bob does not hear ann before the move";

    const auto moved_at = std::chrono::steady_clock::now();
    auto moved = http->request("POST", "/v1/guilds/" + hall.guild + "/voice-states/" + bob.id + "/move",
                               R"({"channelId":")" + lounge + "\"}", ann.token);
    ASSERT_EQ(moved.status, 204u) << moved.body;

    // Silent both ways within 5 s, while bob's connection is still there: two windows in
    // a row without the tone's level in them at either end.
    const auto silence = falls_silent({listener.get(), talker.get()}, moved_at, 4500ms);
    std::printf("[figure] rms of bob at ann %.1f, of ann at bob %.1f, %lld ms after the move\n", silence.levels[0],
                silence.levels[1], static_cast<long long>(silence.took.count()));
    EXPECT_TRUE(silence.quiet) << "bob is still heard (rms " << silence.levels[0] << ") or still hears (rms "
                               << silence.levels[1] << ") in the room he was moved out of";
    EXPECT_TRUE(talker->read([](const Observed& o) { return o.signal_closes == 0; }))
        << "a client following the move has no time to leave by itself";

    // His old token does not join the old room again.
    EXPECT_THROW(RtcTestClient(chat::str(first, "url"), chat::str(first, "token")), std::runtime_error)
        << "the moved connection's token joined the old room again";
    // The room lets his connection go.
    EXPECT_TRUE(talker->wait([](const Observed& o) { return o.signal_closes > 0; }, 15s))
        << "bob's client was not taken out of the old room";
    EXPECT_TRUE(gone_from_media(bob)) << "bob is still in a media room";
    talker.reset();

    // Through the chat server he joins the lounge, and is there.
    const auto there = grant_of(bob, lounge);
    EXPECT_EQ(chat::str(there, "room"), room_of(lounge));
    auto again = join_connected(there);
    const auto in_lounge = media.participant(bob.id);
    ASSERT_TRUE(in_lounge.is_object()) << "bob is not in the lounge's room";
    EXPECT_EQ(chat::str(in_lounge, "room"), room_of(lounge));
}

// Ann takes connecting from the everyone role, the only one bob holds.
chat::HttpReply everyone_may_no_longer_connect(StandIns& s) {
    model::Permissions everyone;
    const auto roles = s.http->request("GET", "/v1/guilds/" + s.hall.guild + "/roles", {}, s.ann.token).json();
    for (const auto& role : roles.as_array())
        if (chat::str(role, "id") == s.hall.guild)
            everyone = model::Permissions{std::stoull(chat::str(role, "permissions"))};
    EXPECT_TRUE(everyone.has(model::Permission::CONNECT));
    everyone &= ~model::Permissions::of(model::Permission::CONNECT);
    return s.http->request("PATCH", "/v1/guilds/" + s.hall.guild + "/roles/" + s.hall.guild,
                           R"({"permissions":")" + std::to_string(everyone.bits) + "\"}", s.ann.token);
}

// Ways bob's voice ends on the chat server without his client leaving the room: it stays
// there and keeps talking. Each is the request that ends it.
struct Ending {
    const char* name;
    chat::HttpReply (*end)(StandIns& scene);
};
const Ending endings[] = {
    {"Kicked",
     [](StandIns& s) {
         return s.http->request("DELETE", "/v1/guilds/" + s.hall.guild + "/members/" + s.bob.id, {}, s.ann.token);
     }},
    {"Banned",
     [](StandIns& s) {
         return s.http->request("PUT", "/v1/guilds/" + s.hall.guild + "/bans/" + s.bob.id, {}, s.ann.token);
     }},
    {"ChannelDeleted",
     [](StandIns& s) { return s.http->request("DELETE", "/v1/channels/" + s.voice, {}, s.ann.token); }},
    {"GuildDeleted",
     [](StandIns& s) {
         return s.http->request("POST", "/v1/guilds/" + s.hall.guild + "/delete",
                                R"({"password":")" + s.ann.password + "\"}", s.ann.token);
     }},
    {"LeftTheGuild",
     [](StandIns& s) {
         return s.http->request("DELETE", "/v1/guilds/" + s.hall.guild + "/members/@me", {}, s.bob.token);
     }},
    // The everyone role, the only one he holds, may no longer connect.
    {"EveryoneMayNoLongerConnect", everyone_may_no_longer_connect},
    // His account joins another channel: his voice state is there now, and he is not heard
    // where it no longer says he is (his client is let go after the grace a client that
    // follows has to leave by itself).
    {"JoinedAnotherChannel",
     [](StandIns& s) {
         auto made = s.http->request("POST", "/v1/guilds/" + s.hall.guild + "/channels",
                                     R"({"name":"Lounge","kind":"voice"})", s.ann.token);
         EXPECT_EQ(made.status, 200u) << made.body;
         return s.http->request("POST", "/v1/channels/" + chat::str(made.json(), "id") + "/voice/join",
                                R"({"selfMute":false,"selfDeaf":false})", s.bob.token);
     }},
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class StandInsEnding : public StandIns, public ::testing::WithParamInterface<Ending> {};

// Within 5 s the room no longer carries him to a listener there (one the chat server
// does not know of, so that nothing of the ending touches it), his client is taken
// out, and his old token no longer joins.
TEST_P(StandInsEnding, AMemberWhoseVoiceEndsIsNoLongerCarriedInItsRoomThoughItsClientStays) {
    const auto& ending = GetParam();
    auto [listener, first, talker, heard] = bob_talking();
    ASSERT_TRUE(heard) << "the listener does not hear bob before his voice ends";

    const auto ended_at = std::chrono::steady_clock::now();
    auto reply = ending.end(*this);
    ASSERT_EQ(reply.status / 100, 2u) << reply.body;

    const auto silence = falls_silent({listener.get()}, ended_at, 5s);
    std::printf("[figure] %s: rms of bob at the listener %.1f, %lld ms after\n", ending.name, silence.levels[0],
                static_cast<long long>(silence.took.count()));
    EXPECT_TRUE(silence.quiet) << "bob is still heard (rms " << silence.levels[0] << ")";
    EXPECT_THROW(RtcTestClient(chat::str(first, "url"), chat::str(first, "token")), std::runtime_error)
        << "the ended connection's token joined again";
    EXPECT_TRUE(talker->wait([](const Observed& o) { return o.signal_closes > 0; }, 10s))
        << "bob's client was not taken out of the room";
    EXPECT_TRUE(gone_from_media(bob, room_of(voice))) << "bob is still in the media room";
}

INSTANTIATE_TEST_SUITE_P(Endings, StandInsEnding, ::testing::ValuesIn(endings),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// The reason of the last leave the server sent the client; none when it sent none.
std::optional<std::int32_t> last_leave_reason(const Observed& o) {
    std::optional<std::int32_t> reason;
    for (const auto& m : o.messages)
        if (const auto* leave = std::get_if<proto::signal_response::Leave>(&m.message)) reason = leave->reason;
    return reason;
}

// A client that comes back on a grant's token, as a full reconnect does, and talks; none
// when the media server refuses the token.
std::unique_ptr<RtcTestClient> back_on_token(const json::Value& grant, const std::string& track) {
    std::unique_ptr<RtcTestClient> client;
    try {
        client = join_connected(grant);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
    client->publish_tone(track);
    return client;
}

// Ways bob's account gets a newer voice connection in the very channel his first one is
// in, and the moderator's act that follows. The chat server shows only the newer one; the
// first must end in the media room with it, or no moderator could reach it.
struct Replacing {
    const char* name;
    bool other_device;  // a second sign-in takes the voice over; otherwise his own asks again
    chat::HttpReply (*moderate)(StandIns& scene);
};
const Replacing replacings[] = {
    {"JoinedAgainThenDisconnected", false,
     [](StandIns& s) {
         return s.http->request("DELETE", "/v1/guilds/" + s.hall.guild + "/voice-states/" + s.bob.id, {}, s.ann.token);
     }},
    {"TakenOverByAnotherDeviceThenBanned", true,
     [](StandIns& s) {
         return s.http->request("PUT", "/v1/guilds/" + s.hall.guild + "/bans/" + s.bob.id, {}, s.ann.token);
     }},
};

void PrintTo(const Replacing& replacing, std::ostream* out) { *out << replacing.name; }

class StandInsReplaced : public StandIns, public ::testing::WithParamInterface<Replacing> {};

// Bob talks on his first connection, heard by a listener the chat server does not know
// of. A newer connection of his replaces it: his first client is told so and taken out,
// its token no longer joins, and the newer connection (used by the other device) stays.
// After the moderator's act nothing of bob is heard, and the first token still does not
// bring him back.
TEST_P(StandInsReplaced, TheReplacedConnectionEndsInTheRoomAndModerationReachesTheMember) {
    const auto& replacing = GetParam();
    auto [listener, first, talker, heard] = bob_talking();
    ASSERT_TRUE(heard) << "the listener does not hear bob before the newer connection";

    std::unique_ptr<RtcTestClient> device;
    if (replacing.other_device) {
        auto login = http->request("POST", "/v1/auth/login",
                                   R"({"username":")" + bob.username + R"(","password":")" + bob.password + "\"}");
        ASSERT_EQ(login.status, 200u) << login.body;
        auto taken = http->request("POST", "/v1/channels/" + voice + "/voice/join",
                                   R"({"selfMute":false,"selfDeaf":false,"replaceOtherDevice":true})",
                                   chat::str(login.json(), "token"));
        ASSERT_EQ(taken.status, 200u) << taken.body;
        device = join_connected(taken.json());
        device->publish_tone("mic-bob-other-device");
    } else {
        (void)grant_of(bob);  // asked for, never used
    }
    EXPECT_TRUE(talker->wait([](const Observed& o) { return o.signal_closes > 0; }, 10s))
        << "bob's first client was not taken out of the room";
    EXPECT_EQ(talker->read(last_leave_reason), static_cast<std::int32_t>(proto::DisconnectReason::DuplicateIdentity))
        << "bob's first client was not told a newer connection replaced it";
    talker.reset();
    auto back = back_on_token(first, "mic-bob-back");
    EXPECT_EQ(back, nullptr) << "the replaced connection's token joined again";
    if (device) {
        EXPECT_TRUE(hears(*listener, 30s)) << "bob's other device is not heard";
        EXPECT_TRUE(device->read([](const Observed& o) { return o.signal_closes == 0; }))
            << "the newer connection was cut off with the one it replaced";
    }

    const auto acted_at = std::chrono::steady_clock::now();
    auto reply = replacing.moderate(*this);
    ASSERT_EQ(reply.status / 100, 2u) << reply.body;
    const auto silence = falls_silent({listener.get()}, acted_at, 5s);
    std::printf("[figure] %s: rms of bob at the listener %.1f, %lld ms after the moderator's act\n", replacing.name,
                silence.levels[0], static_cast<long long>(silence.took.count()));
    EXPECT_TRUE(silence.quiet) << "bob is still heard (rms " << silence.levels[0] << ")";
    back.reset();
    EXPECT_EQ(back_on_token(first, "mic-bob-back-again"), nullptr)
        << "the replaced connection's token joined again after the moderator's act";
    EXPECT_TRUE(gone_from_media(bob, room_of(voice))) << "bob is still in the media room";
}

INSTANTIATE_TEST_SUITE_P(Replaced, StandInsReplaced, ::testing::ValuesIn(replacings),
                         [](const ::testing::TestParamInfo<Replacing>& info) { return std::string(info.param.name); });

// Ways bob's client leaves the media room for good, the media server reporting each to
// the chat server, which ends his voice connection there.
// The leave a client sends of itself, as its session's close does.
proto::SignalRequest client_leave() {
    proto::SignalRequest leave;
    leave.message.emplace<proto::signal_request::Leave>(proto::LeaveRequest{
        .can_reconnect = false, .reason = static_cast<std::int32_t>(proto::DisconnectReason::ClientInitiated)});
    return leave;
}

struct Leaving {
    const char* name;
    void (*leave)(StandIns& scene, RtcTestClient& talker);
};
const Leaving leavings[] = {
    // He sends a leave and does not join again within the departure timeout (a full
    // restart does, at once: see below).
    {"SentLeave",
     [](StandIns& s, RtcTestClient& talker) {
         (void)s.media.control("config", R"({"departureTimeoutMs":300})");
         talker.request(client_leave());
     }},
    // His signalling connection breaks and he does not resume within the departure timeout.
    {"GoneForTheDepartureTimeout",
     [](StandIns& s, RtcTestClient&) {
         (void)s.media.control("config", R"({"departureTimeoutMs":300})");
         (void)s.media.control(
             "inject", R"({"room":")" + s.room_of(s.voice) + R"(","identity":")" + s.bob.id + R"(","action":"drop"})");
     }},
};

void PrintTo(const Leaving& leaving, std::ostream* out) { *out << leaving.name; }

class StandInsLeft : public StandIns, public ::testing::WithParamInterface<Leaving> {
public:
    StandInsLeft() : StandIns(true) {}
};

// Bob talks, heard by a listener the chat server does not know of, and leaves. His old
// token, good for hours, does not bring him back into the room where the chat server
// lists him no more (out of any moderator's reach); a new grant does, and he is heard.
TEST_P(StandInsLeft, AMemberWhoLeftDoesNotComeBackOnItsOldTokenButOnANewGrant) {
    const auto& leaving = GetParam();
    auto [listener, first, talker, heard] = bob_talking();
    ASSERT_TRUE(heard) << "the listener does not hear bob before he leaves";

    leaving.leave(*this, *talker);
    ASSERT_TRUE(gone_from_media(bob)) << "bob never left the media room";
    // Past the departure timeout of 300 ms, with room for a slow server to tell the issuer.
    std::this_thread::sleep_for(3s);
    const auto back = back_on_token(first, "mic-bob-back");
    EXPECT_EQ(back, nullptr) << "the token of the connection that left joined again";
    talker.reset();

    auto again = back_on_token(grant_of(bob), "mic-bob-again");
    ASSERT_NE(again, nullptr) << "bob's new grant did not join";
    EXPECT_TRUE(hears(*listener, 30s)) << "bob is not heard on his new grant";
}

class StandInsReporting : public StandIns {
public:
    StandInsReporting() : StandIns(true) {}

    // Whether the chat server lists bob in the channel, on the grant's connection when one
    // is named.
    bool bob_listed(const json::Value& grant = {}) {
        const auto stats = http->request("GET", "/v1/channels/" + voice + "/voice/stats", {}, ann.token).json();
        for (const auto& m : chat::at(stats, "members").as_array())
            if (chat::str(m, "userId") == bob.id &&
                (grant.is_null() || chat::str(m, "connectionId") == chat::str(grant, "connectionId")))
                return true;
        return false;
    }
    // Waits (bounded) until the chat server lists bob, or does not.
    bool bob_listed_within(bool listed, std::chrono::seconds bound, const json::Value& grant = {}) {
        const auto since = std::chrono::steady_clock::now();
        for (;;) {
            if (bob_listed(grant) == listed) return true;
            if (std::chrono::steady_clock::now() - since > bound) return false;
            std::this_thread::sleep_for(100ms);
        }
    }
    // Bob's client back on his old token, talking: refused, or taken out within 10 s, and
    // the listener silent within 5 s of his coming back (written as a figure under
    // `what`). His client, if he got one, is given back to be ended after the caller's
    // checks.
    std::unique_ptr<RtcTestClient> bob_back_and_taken_out(const json::Value& grant, RtcTestClient& listener,
                                                          std::string_view what) {
        // His client may be taken out before its media connects: it is not waited for.
        const auto back_at = std::chrono::steady_clock::now();
        std::unique_ptr<RtcTestClient> back;
        try {
            back = std::make_unique<RtcTestClient>(chat::str(grant, "url"), chat::str(grant, "token"));
            back->negotiate();
            back->publish_tone("mic-bob-back");
        } catch (const std::runtime_error&) {
            back.reset();
        }
        if (back) {
            EXPECT_TRUE(back->wait([](const Observed& o) { return o.signal_closes > 0; }, 10s))
                << "bob's client, back on his token, was not taken out of the room";
        }
        const auto silence = falls_silent({&listener}, back_at, 5s);
        std::printf("[figure] %.*s: bob back %s, rms at the listener %.1f, %lld ms after\n",
                    static_cast<int>(what.size()), what.data(), back ? "and taken out" : "refused", silence.levels[0],
                    static_cast<long long>(silence.took.count()));
        EXPECT_TRUE(silence.quiet) << "bob is heard on his old token (rms " << silence.levels[0] << ")";
        return back;
    }
    // A moderator mutes bob through the chat server: the listener no longer hears him
    // within 5 s (written as a figure under `what`).
    void bob_muted_and_silent(RtcTestClient& listener, std::string_view what) {
        const auto muted_at = std::chrono::steady_clock::now();
        auto reply = http->request("PATCH", "/v1/guilds/" + hall.guild + "/voice-states/" + bob.id,
                                   R"({"serverMute":true})", ann.token);
        ASSERT_EQ(reply.status, 204u) << reply.body;
        const auto silence = falls_silent({&listener}, muted_at, 5s);
        std::printf("[figure] %.*s: rms of bob at the listener %.1f, %lld ms after the moderator's mute\n",
                    static_cast<int>(what.size()), what.data(), silence.levels[0],
                    static_cast<long long>(silence.took.count()));
        EXPECT_TRUE(silence.quiet) << "bob is still heard after the mute (rms " << silence.levels[0] << ")";
    }
    // Bob talking, heard, and then leaving as a client's full restart does: the chat server
    // lists him no more.
    BobTalking bob_left() {
        auto scene = bob_talking();
        EXPECT_TRUE(scene.heard) << "the listener does not hear bob before he leaves";
        EXPECT_TRUE(bob_listed()) << "the chat server does not list bob in the channel he is in";
        scene.talker->request(client_leave());
        EXPECT_TRUE(gone_from_media(bob)) << "bob never left the media room";
        EXPECT_TRUE(bob_listed_within(false, 5s)) << "the chat server still lists bob 5 s after his leave";
        scene.talker.reset();
        return scene;
    }
};

// A client's full restart closes the session it replaces with a leave and joins again at
// once on the same token: it is back in the call. A leave reaches the chat server at once
// all the same (the guild sees who left the channel when they leave it), and so does the
// join back: the chat server lists the member again, and a moderator's mute reaches it.
TEST_F(StandInsReporting, ALeaveIsToldAtOnceAndAClientBackAtOnceOnItsTokenIsListedAndModeratedAgain) {
    auto [listener, first, talker, heard] = bob_left();
    ASSERT_TRUE(heard);

    auto back = back_on_token(first, "mic-bob-back");
    ASSERT_NE(back, nullptr) << "the restart's join on its own token was refused";
    EXPECT_TRUE(hears(*listener, 30s)) << "bob is not heard after his restart";
    EXPECT_TRUE(bob_listed_within(true, 5s, first)) << "the chat server does not list bob back on his connection";
    bob_muted_and_silent(*listener, "restarted bob");
}

// What befalls bob between his leave and his join back on the same token.
struct Away {
    const char* name;
    chat::HttpReply (*act)(StandIns& scene);
};
const Away aways[] = {
    {"DisconnectedByAModerator",
     [](StandIns& s) {
         return s.http->request("DELETE", "/v1/guilds/" + s.hall.guild + "/voice-states/" + s.bob.id, {}, s.ann.token);
     }},
    {"Banned",
     [](StandIns& s) {
         return s.http->request("PUT", "/v1/guilds/" + s.hall.guild + "/bans/" + s.bob.id, {}, s.ann.token);
     }},
    {"EveryoneMayNoLongerConnect", everyone_may_no_longer_connect},
    // The channel holds one, and carl takes the seat bob left.
    {"HisSeatTaken",
     [](StandIns& s) {
         auto limited =
             s.http->request("PATCH", "/v1/channels/" + s.voice,
                             R"({"voice":{"maxUsers":1,"audioProfile":"voice","maxBitrateKbps":0}})", s.ann.token);
         EXPECT_EQ(limited.status / 100, 2u) << limited.body;
         auto carl = chat::sign_up(*s.http, "carl");
         chat::invite(*s.http, s.hall, s.ann, carl);
         return s.http->request("POST", "/v1/channels/" + s.voice + "/voice/join",
                                R"({"selfMute":false,"selfDeaf":false})", carl.token);
     }},
    // His account asks for a newer grant (and does not use it).
    {"GrantedAgain",
     [](StandIns& s) {
         return s.http->request("POST", "/v1/channels/" + s.voice + "/voice/join",
                                R"({"selfMute":false,"selfDeaf":false})", s.bob.token);
     }},
};

void PrintTo(const Away& away, std::ostream* out) { *out << away.name; }

class StandInsAway : public StandInsReporting, public ::testing::WithParamInterface<Away> {};

// Bob leaves; before his client is back on his token, the chat server ends what that
// connection stood on. Coming back, he is refused or taken out at once: within 5 s the
// listener no longer hears him, the chat server does not list him on that connection,
// and his token does not bring him back.
TEST_P(StandInsAway, AMemberWhoseGrantEndedWhileAwayIsNotTakenBackOnItsToken) {
    const auto& away = GetParam();
    auto [listener, first, talker, heard] = bob_left();
    ASSERT_TRUE(heard);

    auto reply = away.act(*this);
    ASSERT_EQ(reply.status / 100, 2u) << reply.body;
    auto back = bob_back_and_taken_out(first, *listener, away.name);
    EXPECT_FALSE(bob_listed(first)) << "the chat server lists bob on his old connection again";
    back.reset();
    EXPECT_EQ(back_on_token(first, "mic-bob-again"), nullptr) << "bob's old token joined again";
    EXPECT_TRUE(gone_from_media(bob, room_of(voice))) << "bob is still in the media room";
}

// A webhook address where the chat server does not answer: each connection is taken and
// closed at once, and counted.
class StandInsDeadWebhook {
public:
    StandInsDeadWebhook() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                auto socket = acceptor_.accept(ec);
                if (ec) return;
                socket.close(ec);
                std::lock_guard lock(mutex_);
                ++tries_;
                changed_.notify_all();
            }
        });
    }
    ~StandInsDeadWebhook() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/voice/media-events";
    }
    // Whether at least `count` tries came within the bound.
    bool tried(int count, std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return tries_ >= count; });
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int tries_ = 0;
    std::thread thread_;
};

// Bob's client restarts (a leave, then back on his token) while the chat server does not
// answer: the join notice that would list him again is not taken. It is told again once
// the chat server answers: he is listed, and a moderator's mute reaches him.
TEST_F(StandInsReporting, AJoinNoticeTheChatServerDidNotTakeIsToldAgainAndListsTheMember) {
    auto [listener, first, talker, heard] = bob_left();
    ASSERT_TRUE(heard);
    StandInsDeadWebhook dead;
    point_webhook_at(dead.url());
    auto back = back_on_token(first, "mic-bob-back");
    ASSERT_NE(back, nullptr) << "the restart's join on its own token was refused";
    ASSERT_TRUE(dead.tried(2, 15s)) << "the join notice was not told again after its first try failed";
    EXPECT_FALSE(bob_listed(first));
    const auto answering_at = std::chrono::steady_clock::now();
    point_webhook_at_chat_server();
    ASSERT_TRUE(bob_listed_within(true, 15s, first)) << "the chat server does not list bob back on his connection";
    std::printf("[figure] join notice told again: bob listed %lld ms after the chat server answers\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - answering_at)
                                           .count()));
    bob_muted_and_silent(*listener, "bob listed on a notice told again");
}

// Bob in the media room while the chat server restarts: it lists nobody after its start,
// and learns of him from the media server, which it cannot tell anything until its webhook
// names the chat server's new address.
struct Restart {
    const char* name;
    bool left_before;       // his client restarts just before (a leave), back on his token after
    bool banned_meanwhile;  // banned on the restarted chat server before it heard of him
};
const Restart restarts[] = {
    {"StayingInTheRoom", false, false},
    {"BackOnHisTokenAfterIt", true, false},
    {"BannedBeforeItHeardOfHim", false, true},
};

void PrintTo(const Restart& restart, std::ostream* out) { *out << restart.name; }

class StandInsRestart : public StandInsReporting, public ::testing::WithParamInterface<Restart> {};

// Listed again, he is within a moderator's reach: a mute silences him at the listener
// within 5 s. Banned meanwhile, he is taken out instead, and his token no longer joins.
TEST_P(StandInsRestart, AMemberInItsMediaRoomThroughAChatServerRestartIsListedAgainOrTakenOut) {
    const auto& restart = GetParam();
    auto scene = restart.left_before ? bob_left() : bob_talking();
    ASSERT_TRUE(scene.heard) << "the listener does not hear bob before the restart";
    if (!restart.left_before) {
        ASSERT_TRUE(bob_listed(scene.grant)) << "bob is not listed before the restart";
    }

    restart_chat_server();
    if (restart.banned_meanwhile) {
        auto reply = http->request("PUT", "/v1/guilds/" + hall.guild + "/bans/" + bob.id, {}, ann.token);
        ASSERT_EQ(reply.status / 100, 2u) << reply.body;
    }
    const auto answering_at = std::chrono::steady_clock::now();
    point_webhook_at_chat_server();
    if (restart.left_before) {
        scene.talker = back_on_token(scene.grant, "mic-bob-back");
        ASSERT_NE(scene.talker, nullptr) << "bob's join on his own token was refused";
        ASSERT_TRUE(hears(*scene.listener, 30s)) << "bob is not heard back on his token";
    }
    const auto since = [&] {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answering_at)
                .count());
    };
    if (restart.banned_meanwhile) {
        EXPECT_TRUE(scene.talker->wait([](const Observed& o) { return o.signal_closes > 0; }, 15s))
            << "bob's client was not taken out of the room";
        const auto silence = falls_silent({scene.listener.get()}, answering_at, 15s);
        std::printf("[figure] %s: bob taken out, rms at the listener %.1f, %lld ms after the chat server answers\n",
                    restart.name, silence.levels[0], static_cast<long long>(silence.took.count()));
        EXPECT_TRUE(silence.quiet) << "bob is still heard (rms " << silence.levels[0] << ")";
        EXPECT_FALSE(bob_listed()) << "the restarted chat server lists bob, banned";
        scene.talker.reset();
        EXPECT_EQ(back_on_token(scene.grant, "mic-bob-again"), nullptr) << "bob's token joined again";
        EXPECT_TRUE(gone_from_media(bob, room_of(voice))) << "bob is still in the media room";
        return;
    }
    ASSERT_TRUE(bob_listed_within(true, 15s, scene.grant)) << "the restarted chat server does not list bob";
    std::printf("[figure] %s: bob listed by the restarted chat server %lld ms after it answers\n", restart.name,
                since());
    bob_muted_and_silent(*scene.listener, restart.name);
}

// Waits (bounded) for the gateway to tell a voice state of the member's whose camera is
// on or off as asked, skipping the others; the state, or none.
std::optional<json::Value> camera_told(chat::GatewayClient& gw, const chat::Account& who, bool on) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        auto frame = gw.until_op("dispatch", 1s);
        if (!frame) continue;
        const auto& event = chat::at(chat::at(*frame, "d"), "event");
        if (chat::str(event, "t") != "voiceStateUpdate") continue;
        const auto& state = chat::at(event, "d");
        if (chat::str(state, "userId") == who.id && chat::at(state, "camera").as_bool() == on) return state;
    }
    return std::nullopt;
}

// Bob turns his camera on in the voice channel and off again, then on and leaves: ann,
// outside the room, is told each change through her gateway, as the media server tells
// the chat server of the camera's track.
TEST_F(StandInsReporting, AMembersCameraInTheRoomShowsInTheVoiceStateTheGuildIsTold) {
    chat::GatewayClient ann_gw(server);
    (void)chat::identify(ann_gw, ann.token);
    auto grant = grant_of(bob);
    auto bob_client = join_connected(grant);

    bob_client->publish_picture("cam-bob");
    auto on = camera_told(ann_gw, bob, true);
    ASSERT_TRUE(on) << "ann is not told that bob's camera is on";
    EXPECT_EQ(chat::str(*on, "cameraSource"), "desktop");
    EXPECT_EQ(chat::str(*on, "channelId"), voice);

    ASSERT_TRUE(bob_client->unpublish("cam-bob"));
    auto off = camera_told(ann_gw, bob, false);
    ASSERT_TRUE(off) << "ann is not told that bob's camera is off";
    EXPECT_EQ(chat::str(*off, "channelId"), voice);
    EXPECT_EQ(off->find("cameraSource"), nullptr) << off->to_text();

    bob_client->publish_picture("cam-bob-again");
    ASSERT_TRUE(camera_told(ann_gw, bob, true)) << "ann is not told that bob's camera is on again";
    bob_client->request(client_leave());
    auto left = camera_told(ann_gw, bob, false);
    ASSERT_TRUE(left) << "ann is not told that bob's camera went with him";
    const auto* channel = left->find("channelId");
    EXPECT_TRUE(!channel || channel->is_null()) << left->to_text();
}

// Waits (bounded) until the guild's snapshot lists bob with his camera on.
bool camera_listed_within(StandIns& s, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto reply = s.http->request("GET", "/v1/guilds/" + s.hall.guild, {}, s.ann.token);
        const auto guild = reply.status == 200 ? reply.json() : json::Value::object();
        if (const auto* states = guild.find("voiceStates"); states && states->is_array())
            for (const auto& state : states->as_array())
                if (chat::str(state, "userId") == s.bob.id && chat::at(state, "camera").as_bool()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// The chat server restarts while bob's camera is on: the media server tells it again who
// is in the room, and that his camera is on, which the guild's snapshot shows.
TEST_F(StandInsReporting, AMembersCameraIsShownAgainByAChatServerThatRestarted) {
    auto bob_client = join_connected(grant_of(bob));
    bob_client->publish_picture("cam-bob");
    ASSERT_TRUE(camera_listed_within(*this, 10s)) << "bob's camera is not shown before the restart";
    restart_chat_server();
    point_webhook_at_chat_server();
    EXPECT_TRUE(camera_listed_within(*this, 15s)) << "the restarted chat server does not show bob's camera";
}

INSTANTIATE_TEST_SUITE_P(ChatServerRestarted, StandInsRestart, ::testing::ValuesIn(restarts),
                         [](const ::testing::TestParamInfo<Restart>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(WhileAway, StandInsAway, ::testing::ValuesIn(aways),
                         [](const ::testing::TestParamInfo<Away>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Left, StandInsLeft, ::testing::ValuesIn(leavings),
                         [](const ::testing::TestParamInfo<Leaving>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oru::media_server
