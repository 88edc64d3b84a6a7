// Two `oru-room room` processes against the stand-in media server: a tone published
// by one is heard by the other, mutes travel, and the room lives through a dropped
// socket, a server-asked restart, a server-asked disconnect, an unanswered publish
// and reliable data sent across a drop.

#include "fixture.hpp"
#include "room_host_process.hpp"
#include "rtc_backend.hpp"

#include "oru/base/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

namespace oru::room::room {
namespace {

using media_server::testing::MediaServerFixture;
using media_server::testing::RoomHost;
using namespace std::chrono_literals;

std::string text_of(const json::Value& event, std::string_view key) {
    const auto* v = event.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

class RoomHostsE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media_server::ServerConfig config;
        config.departure_timeout = 20s;
        server_ = new MediaServerFixture(config, media_server::make_rtc_backend());
    }
    static void TearDownTestSuite() { delete server_; }
    static MediaServerFixture& server() { return *server_; }

    // A host joined to `room`; its Connected line is read (its sid kept).
    struct Joined {
        std::unique_ptr<RoomHost> host;
        std::string sid;
    };
    // `key`: joins end-to-end encrypted with that shared key (data packets too).
    Joined join(const std::string& room, const std::string& identity, const char* key = nullptr) {
        // The child takes the key from the environment it is forked with.
        if (key) {
            ::setenv("ORU_ROOM_E2EE_KEY", key, 1);
            ::setenv("ORU_ROOM_E2EE_SALT", "room-hosts-test-salt", 1);
        }
        struct Unset {
            ~Unset() {
                ::unsetenv("ORU_ROOM_E2EE_KEY");
                ::unsetenv("ORU_ROOM_E2EE_SALT");
            }
        } unset;
        auto host = std::make_unique<RoomHost>(server().url(), server().token(room, identity, identity), false, "room");
        auto connected = host->next("Connected", 30s);
        if (connected.is_null()) throw std::runtime_error(identity + " never connected");
        return Joined{std::move(host), text_of(connected, "sid")};
    }

    // The reply to `command` (bounded).
    static json::Value ask(RoomHost& host, const std::string& command, std::chrono::seconds bound = 30s) {
        host.command(command);
        return host.next("reply", bound);
    }
    static bool ok(const json::Value& reply) {
        return !reply.is_null() && reply.find("ok") && reply.find("ok")->as_bool();
    }

    // A's tone published; its sid.
    static std::string publish_tone(RoomHost& a) {
        auto reply = ask(a, R"({"cmd":"publish_tone","name":"tone"})");
        if (!ok(reply)) throw std::runtime_error("publish failed: " + reply.to_text());
        return text_of(reply, "sid");
    }

    // Waits until B's subscription to `sid` carries a level above -50 dBFS; false
    // after the bound.
    static bool hears(RoomHost& b, const std::string& sid, std::chrono::milliseconds bound = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            auto levels = ask(b, R"({"cmd":"levels"})");
            if (levels.is_null()) return false;
            for (const auto& t : levels.find("tracks")->as_array())
                if (text_of(t, "sid") == sid && t.find("dbfs")->as_f64() > -50) return true;
            std::this_thread::sleep_for(50ms);  // polling the other process's meter, bounded
        }
        return false;
    }

    std::string server_sid(const std::string& identity) {
        auto p = server().participant(identity);
        return p.is_null() ? std::string() : p.find("sid")->as_string();
    }

    static MediaServerFixture* server_;
};

MediaServerFixture* RoomHostsE2e::server_ = nullptr;

TEST_F(RoomHostsE2e, AToneIsHeardAndMutesTravelBothWays) {
    auto a = join("h-tone", "ha1");
    auto b = join("h-tone", "hb1");
    auto sid = publish_tone(*a.host);
    EXPECT_TRUE(hears(*b.host, sid)) << "no tone above -50 dBFS at B";

    ASSERT_TRUE(ok(ask(*a.host, R"({"cmd":"mute","sid":")" + sid + R"(","muted":true})")));
    auto muted = b.host->next("TrackMuted", 30s);
    ASSERT_FALSE(muted.is_null());
    EXPECT_EQ(text_of(muted, "sid"), sid);
    EXPECT_FALSE(muted.find("local")->as_bool());
    ASSERT_TRUE(ok(ask(*a.host, R"({"cmd":"mute","sid":")" + sid + R"(","muted":false})")));
    ASSERT_FALSE(b.host->next("TrackUnmuted", 30s).is_null());
    ASSERT_FALSE(a.host->next("TrackUnmuted", 30s).is_null());  // A's own mute and unmute, read past

    // The server asks A to mute: A mutes its own track and tells the server.
    server().control("inject", R"({"identity":"ha1","action":"mute","trackSid":")" + sid + R"(","muted":true})");
    auto self_muted = a.host->next("TrackMuted", 30s);
    ASSERT_FALSE(self_muted.is_null()) << "A never muted its own track";
    EXPECT_EQ(text_of(self_muted, "sid"), sid);
    EXPECT_TRUE(self_muted.find("local")->as_bool());
    EXPECT_TRUE(server().wait_for([](const json::Value&) {
        auto p = server().participant("ha1");
        return !p.is_null() && p.find("tracks")->as_array().at(0).find("muted")->as_bool();
    }));
    auto seen_muted = b.host->next("TrackMuted", 30s);
    ASSERT_FALSE(seen_muted.is_null());
    EXPECT_EQ(text_of(seen_muted, "sid"), sid);
}

TEST_F(RoomHostsE2e, ADroppedSocketResumesUnderTheSameSidAndBNeverSeesALeave) {
    auto a = join("h-drop", "ha2");
    auto b = join("h-drop", "hb2");
    auto sid = publish_tone(*a.host);
    ASSERT_TRUE(hears(*b.host, sid));

    server().control("inject", R"({"identity":"ha2","action":"drop"})");
    ASSERT_FALSE(a.host->next("Reconnecting", 30s).is_null());
    auto back = a.host->next("Reconnected", 30s);
    ASSERT_FALSE(back.is_null());
    const auto since = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(back, "sid"), a.sid);
    EXPECT_EQ(server_sid("ha2"), a.sid);
    EXPECT_EQ(server().participant("ha2").find("resumes")->as_u64(), 1u);
    EXPECT_TRUE(hears(*b.host, sid, 5s)) << "the tone did not come back within 5 s";
    EXPECT_LT(std::chrono::steady_clock::now() - since, 5s + 1s);
    // Every event B printed before its last levels reply was read on the way.
    EXPECT_EQ(b.host->count("ParticipantDisconnected"), 0u);
    EXPECT_EQ(b.host->count("TrackUnpublished"), 0u);
}

// After a resume the room takes out everyone the participant updates since did not
// name (who left while the link was down is announced to a socket that is gone). One
// who joins while the resume waits for its ICE restart is named alone: the server's
// whole list after its answer is what keeps everyone else in.
TEST_F(RoomHostsE2e, AJoinDuringAResumeTakesNobodyElseOutOfTheRoom) {
    auto a = join("h-resume-list", "hl1");
    auto b = join("h-resume-list", "hl2");
    auto c = join("h-resume-list", "hl3");
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(a.host->next("ParticipantConnected", 30s).is_null());
    publish_tone(*a.host);

    // The publisher's ICE restart offer waits, so the resume is still collecting when
    // the newcomer's record arrives.
    server().control("requests/rule", R"({"request":"offer","delayMs":2500})");
    struct Undelay {
        ~Undelay() { server().control("requests/rule", R"({"request":"offer","delayMs":0})"); }
    } undelay;
    server().control("inject", R"({"identity":"hl1","action":"drop"})");
    ASSERT_FALSE(a.host->next("Reconnecting", 30s).is_null());
    ASSERT_TRUE(server().wait_for([&](const json::Value&) {
        auto p = server().participant("hl1");
        return !p.is_null() && p.find("resumes")->as_u64() == 1;
    }));
    auto d = join("h-resume-list", "hl4");
    ASSERT_FALSE(a.host->next("Reconnected", 30s).is_null());
    // What the resume brings is reported within a moment of it.
    EXPECT_TRUE(a.host->next("none", 3s).is_null());
    EXPECT_EQ(a.host->count("ParticipantDisconnected"), 0u);
    EXPECT_EQ(a.host->count("ParticipantConnected"), 3u);
}

TEST_F(RoomHostsE2e, AServerAskedReconnectComesBackUnderANewSidWithTheTrackRepublished) {
    auto a = join("h-restart", "ha3");
    auto b = join("h-restart", "hb3");
    auto sid = publish_tone(*a.host);
    ASSERT_TRUE(hears(*b.host, sid));

    server().control("inject", R"({"identity":"ha3","action":"leave","reason":0,"leaveAction":2,"canReconnect":true})");
    auto republished = a.host->next("LocalTrackRepublished", 30s);
    ASSERT_FALSE(republished.is_null());
    EXPECT_EQ(text_of(republished, "previousSid"), sid);
    const auto new_sid = text_of(republished, "sid");
    EXPECT_NE(new_sid, sid);
    auto back = a.host->next("Reconnected", 30s);
    ASSERT_FALSE(back.is_null());
    EXPECT_NE(text_of(back, "sid"), a.sid);
    EXPECT_EQ(server_sid("ha3"), text_of(back, "sid"));
    EXPECT_TRUE(hears(*b.host, new_sid)) << "the republished tone never reached B";
}

TEST_F(RoomHostsE2e, AServerAskedDisconnectClosesTheRoomWithTheReason) {
    auto a = join("h-gone", "ha4");
    server().control("inject", R"({"identity":"ha4","action":"leave","reason":5,"leaveAction":0})");
    auto gone = a.host->next("Disconnected", 30s);
    ASSERT_FALSE(gone.is_null());
    EXPECT_EQ(text_of(gone, "reason"), "RoomDeleted");
    EXPECT_EQ(a.host->wait_exit(), 0);
}

TEST_F(RoomHostsE2e, AnIgnoredAddTrackFailsTenSecondsAfterTheSend) {
    auto a = join("h-silent", "ha5");
    server().control("requests/rule", R"({"request":"add_track","ignore":true})");
    const auto start = std::chrono::steady_clock::now();
    auto reply = ask(*a.host, R"({"cmd":"publish_tone","name":"unanswered"})", 40s);
    const auto took = std::chrono::steady_clock::now() - start;
    server().control("requests/rule", R"({"request":"add_track","ignore":false})");
    ASSERT_FALSE(reply.is_null());
    EXPECT_FALSE(reply.find("ok")->as_bool());
    EXPECT_EQ(text_of(reply, "error"),
              "engine: internal error: track publication timed out, no response received from the server");
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 10s + 10s);
}

TEST_F(RoomHostsE2e, HundredReliablePacketsSentAcrossADropArriveOnceInOrder) {
    auto a = join("h-data", "ha6");
    auto b = join("h-data", "hb6");
    ASSERT_FALSE(a.host->next("ParticipantConnected", 30s).is_null());
    for (int i = 0; i < 100; ++i) {
        if (i == 50) server().control("inject", R"({"identity":"ha6","action":"drop"})");
        auto reply =
            ask(*a.host, R"({"cmd":"data","reliable":true,"topic":"seq","text":")" + std::to_string(i) + "\"}");
        ASSERT_TRUE(ok(reply)) << i << ": " << reply.to_text();
    }
    for (int i = 0; i < 100; ++i) {
        auto data = b.host->next("DataReceived", 30s);
        ASSERT_FALSE(data.is_null()) << "only " << i << " packets arrived";
        EXPECT_EQ(text_of(data, "text"), std::to_string(i));
        EXPECT_EQ(text_of(data, "topic"), "seq");
        EXPECT_EQ(text_of(*data.find("participant"), "identity"), "ha6");
    }
    // B has read every line it printed up to its reply: nothing came twice.
    ASSERT_TRUE(ok(ask(*b.host, R"({"cmd":"levels"})")));
    EXPECT_EQ(b.host->count("DataReceived"), 100u);
}

TEST_F(RoomHostsE2e, EncryptedDataReachesOnlyTheHoldersOfTheKey) {
    // What the stand-in relays, read from its log.
    auto log = base::logger("media_server");
    std::ostringstream seen;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(seen);
    log->sinks().push_back(sink);
    const auto level = log->level();
    log->set_level(spdlog::level::debug);
    struct Restore {
        std::shared_ptr<spdlog::logger> log;
        std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
        spdlog::level::level_enum level;
        ~Restore() {
            std::erase(log->sinks(), sink);
            log->set_level(level);
        }
    } restore{log, sink, level};

    auto a = join("h-e2ee", "ha7", "correct horse battery staple");
    auto b = join("h-e2ee", "hb7", "correct horse battery staple");
    auto c = join("h-e2ee", "hc7", "another key entirely");
    ASSERT_FALSE(a.host->next("ParticipantConnected", 30s).is_null());
    ASSERT_FALSE(a.host->next("ParticipantConnected", 30s).is_null());
    for (int i = 0; i < 3; ++i) {
        auto reply = ask(
            *a.host, R"({"cmd":"data","reliable":true,"topic":"secret","text":"hello )" + std::to_string(i) + R"("})");
        ASSERT_TRUE(ok(reply)) << reply.to_text();
    }
    for (int i = 0; i < 3; ++i) {
        auto data = b.host->next("DataReceived", 30s);
        ASSERT_FALSE(data.is_null()) << "only " << i << " packets arrived";
        EXPECT_EQ(text_of(data, "text"), "hello " + std::to_string(i));
        EXPECT_EQ(text_of(data, "topic"), "secret");
    }
    // The packets travelled sealed through the server.
    sink->flush();
    EXPECT_NE(seen.str().find("relaying an encrypted data packet from ha7"), std::string::npos);
    // The wrong key reads nothing, and its room goes on: it still answers.
    ASSERT_TRUE(ok(ask(*c.host, R"({"cmd":"levels"})")));
    EXPECT_EQ(c.host->count("DataReceived"), 0u);
}

}  // namespace
}  // namespace oru::room::room
