// oru-media-server: the stand-in media server.

#include "rtc_backend.hpp"
#include "server.hpp"

#include "oru/base/log.hpp"

#include <boost/asio/signal_set.hpp>
#include <sodium.h>
#include <sys/prctl.h>

#include <csignal>
#include <iostream>
#include <string_view>

namespace {

void usage() {
    std::cerr << "usage: oru-media-server --media-key-file PATH [--listen HOST:PORT] [--public] [--test-mode]\n"
                 "                        [--ping-interval S] [--ping-timeout S] [--departure-timeout-ms N] "
                 "[--request-timeout-ms N]\n"
                 "                        [--webhook-url http://HOST:PORT/PATH | --webhook-url-file PATH]\n"
                 "                        [--ice-url URL]... [--exit-with-parent] [--reencode-video]\n"
                 "                        [--reencode-audio] [--dynacast]\n";
}

bool is_loopback(const std::string& host) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(host, ec);
    return !ec && a.is_loopback();
}

// The program; `main` ends logging once it returns.
int serve(int argc, char** argv) {
    using namespace oru::media_server;
    oru::base::init_logging();
    ServerConfig config;
    std::string listen = "127.0.0.1:0";
    std::string key_file;
    bool reencode_video = false;
    bool reencode_audio = false;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string_view a = argv[i];
            // Takes the argument after the option and moves i onto it, so the loop does not read
            // the value as an option of its own. An option at the very end throws, which ends in
            // the usage text like a number that std::stoi cannot read.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument("missing value");
                return argv[++i];
            };
            if (a == "--listen")
                listen = value();
            else if (a == "--media-key-file")
                key_file = value();
            else if (a == "--test-mode")
                config.test_mode = true;
            else if (a == "--public")
                config.allow_public = true;
            else if (a == "--ping-interval")
                config.ping_interval = std::stoi(value());
            else if (a == "--ping-timeout")
                config.ping_timeout = std::stoi(value());
            else if (a == "--departure-timeout-ms")
                config.departure_timeout = std::chrono::milliseconds(std::stoll(value()));
            else if (a == "--request-timeout-ms")
                config.request_timeout = std::chrono::milliseconds(std::stoll(value()));
            else if (a == "--ice-url")
                config.ice_urls.push_back(value());
            else if (a == "--webhook-url")
                config.webhook_url = value();
            else if (a == "--webhook-url-file")
                config.webhook_url_file = value();
            else if (a == "--reencode-video")
                reencode_video = true;
            else if (a == "--reencode-audio")
                reencode_audio = true;
            else if (a == "--dynacast")
                config.dynacast = true;
            else if (a == "--exit-with-parent")
                prctl(PR_SET_PDEATHSIG, SIGTERM);
            else
                throw std::invalid_argument("unknown option");
        }
    } catch (const std::exception&) {
        usage();
        // The exit code is 2 for a command line that cannot be used, the refused address below
        // included, and 1 when the start itself fails.
        return 2;
    }
    // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:8080"
    // gives "[::1]" and "8080".
    auto colon = listen.rfind(':');
    if (colon == std::string::npos || key_file.empty()) {
        usage();
        return 2;
    }
    // The brackets of an IPv6 host come off here because make_address in is_loopback takes the
    // bare "::1"; they are put back for the line printed at the end.
    config.host = listen.substr(0, colon);
    if (config.host.size() > 2 && config.host.front() == '[')
        config.host = config.host.substr(1, config.host.size() - 2);
    try {
        config.port = static_cast<unsigned short>(std::stoul(listen.substr(colon + 1)));
    } catch (...) {
        usage();
        return 2;
    }
    // Checked before the key is read or a socket opened, so a refused address leaves nothing to
    // undo.
    if (!config.allow_public && !is_loopback(config.host)) {
        std::cerr << "oru-media-server: " << config.host << " is not a loopback address (use --public to allow it)\n";
        return 2;
    }
    // libsodium returns 1 when it was already initialised, so only a negative result is a failure.
    if (sodium_init() < 0) {
        std::cerr << "oru-media-server: libsodium failed to start\n";
        return 1;
    }
    auto key = oru::media_token::read_key_file(key_file);
    if (!key) {
        std::cerr << "oru-media-server: " << key.error() << "\n";
        return 1;
    }
    config.key = std::move(*key);
    // The test mode's counters read what the server's own playout of remote audio saw.
    const bool play_out_always = config.test_mode;
    // The hint of 1 tells Asio that a single thread runs this context, which is the one that calls
    // io.run() below; running it from more threads would break that promise.
    boost::asio::io_context io(1);
    // The config is given away here, so whatever is still needed of it, such as play_out_always,
    // has to be read before this call.
    auto started =
        start_server(io, std::move(config), make_rtc_backend(reencode_video, reencode_audio, play_out_always));
    if (!started) {
        std::cerr << "oru-media-server: " << started.error() << "\n";
        return 1;
    }
    // Registered before the listening line is printed, so a parent that waits for that line can
    // already end the server with a signal. The SIGTERM that --exit-with-parent asks the kernel
    // for arrives here too.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // The handler borrows io and started from this frame, which stays alive until io.run()
    // returns. The server is shut down first, then the loop is stopped.
    signals.async_wait([&](const boost::system::error_code&, int) {
        shutdown_server(*started->first);
        io.stop();
    });
    // The address really bound, not the one asked for: with the default port 0 the system picks a
    // free port, and this is where it becomes known.
    auto bound = started->second;
    std::string host = bound.address().to_string();
    if (bound.address().is_v6()) host = "[" + host + "]";
    // std::endl flushes, so a process reading this through a pipe learns the port at once.
    std::cout << "listening on http://" << host << ":" << bound.port() << std::endl;
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The server and its io_context are locals of serve and are gone once it returns, so what
    // their teardown logs still comes before logging ends.
    const int code = serve(argc, argv);
    // The counts of limited lines still held are written before the process ends.
    oru::base::shutdown_logging();
    return code;
}
