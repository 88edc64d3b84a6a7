// The `oru-room join` test host against the stand-in media server: what a host prints
// when others come and go, when the server sends it away, moves it or drops it.

#include "fixture.hpp"
#include "room_host_process.hpp"

#include <gtest/gtest.h>

namespace oru::media_server {
namespace {

using testing::MediaServerFixture;
using testing::RoomHost;

// Neither find() result is checked, so the event must carry a participant with an identity; the
// tests assert that the event is not null before they call this.
std::string identity_in(const json::Value& event) { return event.find("participant")->find("identity")->as_string(); }

TEST(RoomHostEndToEnd, TwoHostsSeeEachOtherJoinAndLeave) {
    MediaServerFixture server;
    RoomHost ann(server.url(), server.token("room", "1", "Ann"));
    auto connected = ann.next("connected");
    ASSERT_FALSE(connected.is_null());
    EXPECT_EQ(connected.find("room")->as_string(), "room");
    RoomHost bob(server.url(), server.token("room", "2", "Bob"), true);
    auto bob_in = bob.next("connected");
    ASSERT_FALSE(bob_in.is_null());
    EXPECT_TRUE(bob_in.find("singlePc")->as_bool());
    // Bob joins second, so the one entry he is told of is Ann, who was connected before he
    // started.
    ASSERT_EQ(bob_in.find("others")->as_array().size(), 1u);
    auto joined = ann.next("participant_joined");
    ASSERT_FALSE(joined.is_null());
    EXPECT_EQ(identity_in(joined), "2");
    // Bob goes of his own accord: his host prints "left" and exits with 0, and Ann's host learns
    // of it through the server.
    bob.command(R"({"cmd":"leave"})");
    EXPECT_FALSE(bob.next("left").is_null());
    EXPECT_EQ(bob.wait_exit(), 0);
    auto left = ann.next("participant_left");
    ASSERT_FALSE(left.is_null());
    EXPECT_EQ(identity_in(left), "2");
}

TEST(RoomHostEndToEnd, ServerLeaveRoomMoveAndDroppedSocketReachTheHost) {
    ServerConfig config;
    config.departure_timeout = std::chrono::milliseconds(2000);
    MediaServerFixture server(config);
    RoomHost ann(server.url(), server.token("room", "1", "Ann"));
    ASSERT_FALSE(ann.next("connected").is_null());

    // The test sends the host no command after the drop: "signal_closed" and then "resumed" have
    // to come from the host itself, and the server's count of one resume confirms that it was not
    // a fresh join.
    server.control("inject", R"({"identity":"1","action":"drop"})");
    auto closed = ann.next("signal_closed");
    ASSERT_FALSE(closed.is_null());
    EXPECT_EQ(closed.find("reason")->as_string(), "stream closed");
    EXPECT_FALSE(ann.next("resumed").is_null());
    EXPECT_EQ(server.participant("1").find("resumes")->as_u64(), 1u);

    server.control("inject", R"({"identity":"1","action":"room_moved","toRoom":"elsewhere"})");
    auto moved = ann.next("room_moved");
    ASSERT_FALSE(moved.is_null());
    EXPECT_EQ(moved.find("room")->as_string(), "elsewhere");
    EXPECT_TRUE(moved.find("tokenStored")->as_bool());

    // The participant still answers to identity "1" after the move. The numbers come back as
    // names: reason 5 prints as "RoomDeleted" and leaveAction 0 as "Disconnect", after which the
    // host ends with exit code 0.
    server.control("inject", R"({"identity":"1","action":"leave","reason":5,"leaveAction":0})");
    auto leave = ann.next("leave");
    ASSERT_FALSE(leave.is_null());
    EXPECT_EQ(leave.find("reason")->as_string(), "RoomDeleted");
    EXPECT_EQ(leave.find("action")->as_string(), "Disconnect");
    auto gone = ann.next("disconnected");
    ASSERT_FALSE(gone.is_null());
    EXPECT_EQ(ann.wait_exit(), 0);
}

TEST(RoomHostEndToEnd, ServerAskedResumeIsFollowed) {
    MediaServerFixture server;
    RoomHost ann(server.url(), server.token("room", "1", "Ann"));
    ASSERT_FALSE(ann.next("connected").is_null());
    // With leaveAction 1 the same kind of message leads to "resumed", where action 0 in the test
    // above ended the host.
    server.control("inject", R"({"identity":"1","action":"leave","reason":3,"leaveAction":1,"canReconnect":true})");
    EXPECT_FALSE(ann.next("resumed").is_null());
    // After a resume the client tells the server what it holds.
    EXPECT_TRUE(server.wait_for([&](const json::Value&) {
        // The lookup may find no participant yet, so null counts as "not yet" and the wait goes
        // on.
        auto p = server.participant("1");
        return !p.is_null() && p.find("syncStates")->as_u64() == 1;
    }));
}

}  // namespace
}  // namespace oru::media_server
