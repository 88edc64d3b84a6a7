#pragma once

// The scene of the voice end-to-end tests and benchmarks: both stand-in servers with a
// fresh shared key, and oru-cli users, each on its own PulseAudio server.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "client_support.hpp"
#include "fixture.hpp"
#include "pulse_harness.hpp"

namespace oru::test::voice {

namespace ct = oru::chat::testing;
using namespace std::chrono_literals;

// Makes the clients and stand-ins a test starts from now on log warnings and errors
// only, unless ORU_LOG says otherwise: a run's output then shows a failing test's own
// lines near its start, where a cut summary of a long run still has them, not after
// hundreds of the clients' ordinary lines.
inline bool quiet_child_logs() {
    ::setenv("ORU_LOG", "warning", 0);
    return true;
}

inline std::filesystem::path fresh_dir(const char* stem) {
    std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
    return ::mkdtemp(tmpl.data());
}

// A plain HTTP request on a loopback server; the status and body.
inline std::pair<unsigned, std::string> http(const std::string& url, const std::string& method,
                                             const std::string& target, const std::string& body = {}) {
    const auto hostport = url.substr(url.find("//") + 2);
    const auto colon = hostport.find(':');
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::ip::tcp::socket socket(io);
    boost::asio::connect(socket, resolver.resolve(hostport.substr(0, colon), hostport.substr(colon + 1)));
    const std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        method, target, body.size(), body);
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
    const auto status = reply.size() > 12 ? static_cast<unsigned>(std::atoi(reply.c_str() + 9)) : 0;
    const auto at = reply.find("\r\n\r\n");
    return {status, at == std::string::npos ? std::string() : reply.substr(at + 4)};
}

// A private PulseAudio server, or null with the reason printed.
inline std::unique_ptr<PulseHarness> start_pulse() {
    auto started = PulseHarness::start();
    if (!started) {
        std::fprintf(stderr, "pulseaudio: %s\n", started.error().c_str());
        return nullptr;
    }
    return std::move(*started);
}

// Processing that would wear a steady tone down is off; the gate is always open.
inline constexpr const char* plain_audio =
    R"({"settings":{"echoCancellation":false,"noiseSuppression":"off","autoGain":false,"highPass":false,)"
    R"("gate":{"mode":"manual","thresholdDb":-100}}})";

// The media server with a fresh shared key, then the chat service granting its tokens.
struct Servers {
    struct Options {
        bool test_mode = true;
        bool webhook = false;                 // the media server reports leaving participants to the chat service
        std::string host = "127.0.0.1";       // where both listen
        bool public_address = false;          // `host` is a test network's address, not loopback
        std::vector<std::string> media_args;  // further options of the media server
        std::vector<std::string> chat_args;   // further options of the chat service
        std::string chat_host;                // where the chat service listens, when not `host`
        // What runs each stand-in's start ("media", then "chat"): a test network starts
        // each in a network namespace of its own. None: both start here.
        std::function<void(std::string_view stand_in, const std::function<void()>& start)> start_in;
    };
    explicit Servers(const char* stem, Options options) : dir(fresh_dir(stem)), key(dir / "key") {
        std::ofstream(key) << std::string(48, 'k');
        std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::vector<std::string> args{ORU_MEDIA_SERVER_PATH, "--media-key-file", key.string(), "--listen",
                                      options.host + ":0"};
        // An address of a test network of our own, not loopback: both must be told.
        const bool lan = options.public_address;
        if (lan) args.push_back("--public");
        if (options.test_mode) args.push_back("--test-mode");
        args.insert(args.end(), options.media_args.begin(), options.media_args.end());
        const auto webhook = dir / "webhook";
        if (options.webhook) {
            std::ofstream(webhook).close();
            args.insert(args.end(), {"--webhook-url-file", webhook.string()});
        }
        const auto starting = [&](std::string_view stand_in, const std::function<void()>& start) {
            if (options.start_in)
                options.start_in(stand_in, start);
            else
                start();
        };
        starting("media", [&] { media = std::make_unique<ChildProcess>(args, ChildProcess::End::terminate); });
        if (!media) return;
        const auto line = media->wait_for("listening on", 30s);
        if (line.empty()) return;
        media_url = line.substr(line.find("http://"));
        const auto& chat_host = options.chat_host.empty() ? options.host : options.chat_host;
        std::vector<std::string> chat_args{"--media-url", media_url,  "--media-key-file",
                                           key.string(),  "--listen", chat_host + ":0"};
        if (lan) chat_args.push_back("--public");
        chat_args.insert(chat_args.end(), options.chat_args.begin(), options.chat_args.end());
        starting("chat", [&] { chat = std::make_unique<ct::ServerProcess>(std::move(chat_args)); });
        if (!chat) return;
        service = "http://" + chat->host() + ":" + std::to_string(chat->port());
        if (options.webhook) std::ofstream(webhook) << service << "/v1/voice/media-events\n";
    }
    ~Servers() {
        chat.reset();
        media.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    bool ok() const { return chat != nullptr; }
    // A folder with one test camera ("desk", a moving pattern) for `ORU_TEST_CAMERA_FOLDER`;
    // removing the file unplugs the camera.
    std::filesystem::path test_camera_folder() const {
        const auto cameras = dir / "cameras";
        std::filesystem::create_directories(cameras);
        std::ofstream(cameras / "desk").close();
        return cameras;
    }

    std::filesystem::path dir, key;
    std::unique_ptr<ChildProcess> media;
    std::string media_url;
    std::unique_ptr<ct::ServerProcess> chat;
    std::string service;
};

// A guild "Hall" owned by `owner`, with `member` joined through an invite; its first
// voice and text channels.
struct Hall {
    std::string guild, voice, text;
};
inline Hall make_hall(ct::HttpClient& api, const ct::Account& owner, const ct::Account& member) {
    Hall hall;
    auto made = api.request("POST", "/v1/guilds", R"({"name":"Hall"})", owner.token).json();
    hall.guild = ct::str(ct::at(made, "guild"), "id");
    for (const auto& c : ct::at(made, "channels").as_array()) {
        if (ct::str(c, "kind") == "voice" && hall.voice.empty()) hall.voice = ct::str(c, "id");
        if (ct::str(c, "kind") == "text" && hall.text.empty()) hall.text = ct::str(c, "id");
    }
    auto code = ct::str(api.request("POST", "/v1/guilds/" + hall.guild + "/invites", "{}", owner.token).json(), "code");
    api.request("POST", "/v1/invites/" + code, {}, member.token);
    return hall;
}

// How an oru-cli user is started: the stem of its data folder, environment settings
// beside its PulseAudio server (a display, the test cameras' folder), further arguments.
struct CliOptions {
    const char* stem = "oru-voice-cli";
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::vector<std::string> launcher;  // what runs oru-cli (a network namespace's `ip netns exec`, say)
};

// One user's oru-cli on its own PulseAudio server, signed in to the service.
class CliUser {
public:
    CliUser(const std::string& pulse_server, const std::string& service, const ct::Account& account,
            CliOptions options = {})
        : data_(fresh_dir(options.stem)), proc_(start(pulse_server, options)) {
        login_reply_ = call("login", fmt::format(R"({{"serverUrl":"{}","username":"{}","password":"{}"}})", service,
                                                 account.username, account.password));
        signed_in_ =
            login_reply_.find("\"ok\"") != std::string::npos && !wait_event("\"event\":\"snapshot\"", 30s).empty();
    }
    ~CliUser() {
        proc_.reset();
        std::error_code ec;
        std::filesystem::remove_all(data_, ec);
    }
    CliUser(const CliUser&) = delete;
    CliUser& operator=(const CliUser&) = delete;

    // Whether the login answered and the first snapshot came; the login's reply.
    bool signed_in() const { return signed_in_; }
    const std::string& login_reply() const { return login_reply_; }
    pid_t pid() const { return proc_->pid(); }
    // How the program ended ("runs" while it does), for a command left without a reply.
    std::string ended(std::chrono::milliseconds bound = std::chrono::seconds(2)) { return proc_->ended(bound); }

    // The reply line of a command, within the bound.
    std::string call(const std::string& command, const std::string& args = "{}",
                     std::chrono::milliseconds bound = 60s) {
        const int id = next_id_++;
        proc_->send(fmt::format(R"({{"id":{},"command":"{}","args":{}}})", id, command, args));
        return proc_->wait_for(fmt::format(R"({{"id":{},)", id), bound);
    }
    // The first event line (from where the last search stopped) holding every needle.
    std::string wait_event(const std::string& needle, std::chrono::milliseconds bound = 20s,
                           const std::string& also = {}) {
        auto matches = [&](const std::string& line) {
            return line.starts_with("{\"event\"") && line.find(needle) != std::string::npos &&
                   line.find(also) != std::string::npos;
        };
        for (; cursor_ < proc_->seen.size(); ++cursor_)
            if (matches(proc_->seen[cursor_])) return proc_->seen[cursor_++];
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            auto line = proc_->wait_for("\"event\"", left);
            cursor_ = proc_->seen.size();
            if (line.empty()) return {};
            if (matches(line)) return line;
        }
    }
    // Every line printed so far that holds the needle (for failure messages).
    std::string lines_with(const std::string& needle) const {
        std::string out;
        for (const auto& line : proc_->seen)
            if (line.find(needle) != std::string::npos) out += line.substr(0, 400) + "\n";
        return out;
    }
    // Every line printed so far.
    const std::vector<std::string>& seen() const { return proc_->seen; }
    // Skips what was printed so far.
    void skip_events() {
        (void)proc_->wait_for("\n-never-", 50ms);
        cursor_ = proc_->seen.size();
    }

private:
    std::unique_ptr<ChildProcess> start(const std::string& pulse_server, const CliOptions& options) {
        ::setenv("PULSE_SERVER", pulse_server.c_str(), 1);
        for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<std::string> argv = options.launcher;
        argv.insert(argv.end(), {ORU_CLI_PATH, "--data", data_.string(), "--credentials", "memory"});
        argv.insert(argv.end(), options.args.begin(), options.args.end());
        auto p = std::make_unique<ChildProcess>(std::move(argv), ChildProcess::End::terminate);
        ::unsetenv("PULSE_SERVER");
        for (const auto& [name, value] : options.env) ::unsetenv(name.c_str());
        return p;
    }
    std::filesystem::path data_;
    std::unique_ptr<ChildProcess> proc_;
    std::string login_reply_;
    bool signed_in_ = false;
    std::size_t cursor_ = 0;
    int next_id_ = 1;
};

}  // namespace oru::test::voice
