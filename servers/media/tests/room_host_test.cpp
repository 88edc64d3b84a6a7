// The `oru-room join` test host against the stand-in media server: what a host prints
// when others come and go, when the server sends it away, moves it or drops it.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace oru::media_server {
namespace {

using testing::MediaServerFixture;

// One `oru-room join` process: commands go to its standard input, its JSON lines are
// read with a bound.
class RoomHost {
public:
    RoomHost(const std::string& url, const std::string& token, bool v1 = false) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<const char*> args{ORU_ROOM_PATH, "join", url.c_str(), token.c_str()};
            if (v1) args.push_back("--v1");
            args.push_back(nullptr);
            ::execv(ORU_ROOM_PATH, const_cast<char* const*>(args.data()));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~RoomHost() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
    }
    void command(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line whose "event" is `name` (others are passed over); null after 10 s.
    json::Value next(const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            while (true) {
                auto nl = buffer_.find('\n');
                if (nl == std::string::npos) break;
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                auto v = json::Value::parse(line);
                if (v && v->is_object() && v->find("event") && v->find("event")->as_string() == name) return *v;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return json::Value();
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return json::Value();
            char chunk[4096];
            auto n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return json::Value();
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The exit status once the process ends (bounded).
    int wait_exit() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool open = true;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (open) {
                // Keeps reading what it prints until its end of output.
                pollfd p{stdout_, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0) {
                    char chunk[4096];
                    auto n = ::read(stdout_, chunk, sizeof chunk);
                    if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
                    else open = false;
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the exit follows its end of output
            }
        }
        return -2;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

std::string identity_in(const json::Value& event) {
    return event.find("participant")->find("identity")->as_string();
}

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
    ASSERT_EQ(bob_in.find("others")->as_array().size(), 1u);
    auto joined = ann.next("participant_joined");
    ASSERT_FALSE(joined.is_null());
    EXPECT_EQ(identity_in(joined), "2");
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
    server.control("inject", R"({"identity":"1","action":"leave","reason":3,"leaveAction":1,"canReconnect":true})");
    EXPECT_FALSE(ann.next("resumed").is_null());
    // After a resume the client tells the server what it holds.
    EXPECT_TRUE(server.wait_for([&](const json::Value&) {
        auto p = server.participant("1");
        return !p.is_null() && p.find("syncStates")->as_u64() == 1;
    }));
}

}  // namespace
}  // namespace oru::media_server
