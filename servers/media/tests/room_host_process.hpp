#pragma once

// A room test host run as a child process, driven through its standard input and
// output.

#include "oru/json/value.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace oru::media_server::testing {

// One `oru-room` process (`join`, or `room` with media): commands go to its standard
// input, its JSON lines are read with a bound.
class RoomHost {
public:
    RoomHost(const std::string& url, const std::string& token, bool v1 = false, const char* mode = "join") {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<const char*> args{ORU_ROOM_PATH, mode, url.c_str(), token.c_str()};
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
    // The next line whose "event" is `name` (others are passed over); null after the
    // bound.
    json::Value next(const std::string& name, std::chrono::seconds bound = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            while (true) {
                auto nl = buffer_.find('\n');
                if (nl == std::string::npos) break;
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                auto v = json::Value::parse(line);
                if (!v || !v->is_object() || !v->find("event")) continue;
                seen_.push_back(*v);
                if (v->find("event")->as_string() == name) return *v;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return json::Value();
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return json::Value();
            char chunk[4096];
            auto n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return json::Value();
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // How many lines named `name` were read so far (by `next`, passed over or not).
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& v : seen_)
            if (v.find("event")->as_string() == name) ++n;
        return n;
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
                    if (n > 0)
                        buffer_.append(chunk, static_cast<std::size_t>(n));
                    else
                        open = false;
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
    std::vector<json::Value> seen_;
};

}  // namespace oru::media_server::testing
