// Two `oru-room room` hosts on the stand-in media server: a call, a text stream and
// data-track frames pass between the two processes.

#include "fixture.hpp"
#include "room_host_process.hpp"
#include "rtc_backend.hpp"

#include <gtest/gtest.h>

#include <string>

namespace oru::room::rpc {
namespace {

using media_server::testing::MediaServerFixture;
using media_server::testing::RoomHost;
using namespace std::chrono_literals;

std::string text_of(const json::Value& event, std::string_view key) {
    const auto* v = event.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

TEST(DataHosts, TwoHostsExchangeCallsStreamsAndDataTrackFrames) {
    MediaServerFixture server({}, media_server::make_rtc_backend());
    RoomHost ann(server.url(), server.token("hosts", "h1", "Ann"), false, "room");
    ASSERT_FALSE(ann.next("Connected", 30s).is_null());
    RoomHost bob(server.url(), server.token("hosts", "h2", "Bob"), false, "room");
    ASSERT_FALSE(bob.next("Connected", 30s).is_null());
    ASSERT_FALSE(ann.next("ParticipantConnected", 30s).is_null());

    bob.command(R"({"cmd":"serve_echo","method":"echo"})");
    ASSERT_TRUE(bob.next("reply").find("ok")->as_bool());
    ann.command(R"({"cmd":"rpc","to":"h2","method":"echo","payload":"hi there"})");
    auto echoed = ann.next("reply", 30s);
    ASSERT_FALSE(echoed.is_null());
    EXPECT_EQ(text_of(echoed, "payload"), "hi there") << echoed.to_text();
    ann.command(R"({"cmd":"rpc","to":"h2","method":"nobody","payload":""})");
    auto refused = ann.next("reply", 30s);
    ASSERT_FALSE(refused.is_null());
    ASSERT_NE(refused.find("code"), nullptr) << refused.to_text();
    EXPECT_EQ(refused.find("code")->as_u64(), 1400u);

    ann.command(R"({"cmd":"send_text","text":"hello hosts","topic":"chat"})");
    ASSERT_TRUE(ann.next("reply", 30s).find("ok")->as_bool());
    auto stream = bob.next("text_stream", 30s);
    ASSERT_FALSE(stream.is_null());
    EXPECT_EQ(text_of(stream, "text"), "hello hosts");
    EXPECT_EQ(text_of(stream, "topic"), "chat");
    EXPECT_EQ(text_of(stream, "participant"), "h1");

    ann.command(R"({"cmd":"publish_data_track","name":"pose"})");
    auto published = ann.next("reply", 30s);
    ASSERT_FALSE(published.is_null());
    const auto sid = text_of(published, "sid");
    ASSERT_TRUE(sid.starts_with("DTR_")) << published.to_text();
    ASSERT_FALSE(bob.next("RemoteDataTrackPublished", 30s).is_null());
    // A frame larger than any receiver reassembles is refused at the push, and says so.
    ann.command(R"({"cmd":"push_frame","sid":")" + sid + R"(","text":")" + std::string(3'000'000, 'x') + R"("})");
    auto too_large = ann.next("reply", 30s);
    ASSERT_FALSE(too_large.is_null());
    EXPECT_FALSE(too_large.find("ok")->as_bool()) << too_large.to_text();
    EXPECT_EQ(text_of(too_large, "error"), "the frame is too large to send");
    // The subscription settles while frames are sent: each is sent again until one
    // arrives (the channel is lossy, and the sender keeps only its newest frame).
    json::Value frame;
    for (int attempt = 0; attempt < 30 && frame.is_null(); ++attempt) {
        ann.command(R"({"cmd":"push_frame","sid":")" + sid + R"(","text":"frame","timestamp":4242})");
        frame = bob.next("data_track_frame", 1s);
    }
    ASSERT_FALSE(frame.is_null()) << "no data-track frame reached the other host";
    EXPECT_EQ(text_of(frame, "sid"), sid);
    EXPECT_EQ(text_of(frame, "text"), "frame");
    EXPECT_EQ(frame.find("timestamp")->as_u64(), 4242u);

    bob.command(R"({"cmd":"leave"})");
    EXPECT_EQ(bob.wait_exit(), 0);
}

}  // namespace
}  // namespace oru::room::rpc
