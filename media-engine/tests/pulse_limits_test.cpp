// A sound server that takes the connection and never answers must not hold the
// caller (the client's runtime lists devices and starts the engine through this; a
// screen share starts its sound capture through it).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "oru/media_engine/audio/pulse.hpp"
#include "oru/media_engine/audio/share_sound.hpp"

namespace {

namespace ma = oru::media_engine::audio;

// A listening socket whose connections the kernel takes and nobody answers.
class SilentServer {
public:
    SilentServer() {
        char tmpl[] = "/tmp/oru-pulse-XXXXXX";
        folder_ = ::mkdtemp(tmpl);
        path_ = folder_ / "native";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 4) == 0;
    }
    ~SilentServer() {
        close();
        std::filesystem::remove_all(folder_);
    }
    bool bound() const { return bound_; }
    std::string address() const { return "unix:" + path_.string(); }
    // Ends every connection, which frees a caller stuck on one.
    void close() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(PulseLimits, AServerThatNeverAnswersFailsWithinTheLimit) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& server)> start;  // the error text; empty when it started
        const char* error;
    };
    const Case cases[] = {
        {"the device host",
         [](const std::string& server) {
             auto host = ma::make_pulse_host(server);
             return host ? std::string() : host.error().text();
         },
         "the sound server did not answer"},
        {"the shared application's sound",
         [](const std::string& server) {
             auto capture = ma::spawn_stream_audio_thread(
                 ma::ShareAudioScope{ma::ShareAudioScope::Kind::App, static_cast<std::uint32_t>(::getpid())}, nullptr,
                 server);
             return capture ? std::string() : capture.error().text();
         },
         "process loopback activation timed out"},
    };
    // Both start at once (each limit is a few seconds).
    SilentServer servers[std::size(cases)];
    std::future<std::string> started[std::size(cases)];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(servers[i].bound());
        started[i] = std::async(std::launch::async, cases[i].start, servers[i].address());
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (started[i].wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Unblock the stuck connection before failing, so the test ends.
            servers[i].close();
            started[i].wait();
            ADD_FAILURE() << cases[i].what << ": the start waited on the silent server past every limit";
            continue;
        }
        const std::string error = started[i].get();
        EXPECT_NE(error.find(cases[i].error), std::string::npos) << cases[i].what << ": " << error;
    }
}

}  // namespace
