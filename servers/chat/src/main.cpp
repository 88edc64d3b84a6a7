// oru-chat-server: the stand-in chat service.

#include "app.hpp"
#include "seed.hpp"
#include "server.hpp"

#include "oru/base/log.hpp"

#include <boost/asio/signal_set.hpp>
#include <sodium.h>
#include <sys/prctl.h>

#include <csignal>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>

namespace {

void usage() {
    std::cerr << "usage: oru-chat-server [--listen HOST:PORT] [--public] [--data DIR] [--seed-demo] [--test-mode]\n"
                 "                       [--demo-password P] [--heartbeat-ms N] [--resume-buffer N] [--exit-with-parent]\n";
}

bool is_loopback(const std::string& host) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(host, ec);
    return !ec && a.is_loopback();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace oru::chat;
    oru::base::init_logging();
    ServerConfig config;
    std::string listen = "127.0.0.1:0";
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--listen") listen = value();
        else if (a == "--data") config.data_dir = value();
        else if (a == "--seed-demo") config.seed_demo = true;
        else if (a == "--test-mode") config.test_mode = true;
        else if (a == "--public") config.allow_public = true;
        else if (a == "--exit-with-parent") prctl(PR_SET_PDEATHSIG, SIGTERM);
        else if (a == "--heartbeat-ms") config.heartbeat_interval_ms = std::stoull(value());
        else if (a == "--demo-password") config.demo_password = value();
        else if (a == "--resume-buffer") config.resume_buffer = std::stoull(value());
        else {
            usage();
            return 2;
        }
    }
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
        usage();
        return 2;
    }
    config.host = listen.substr(0, colon);
    if (config.host.size() > 2 && config.host.front() == '[') config.host = config.host.substr(1, config.host.size() - 2);
    try {
        config.port = static_cast<unsigned short>(std::stoul(listen.substr(colon + 1)));
    } catch (...) {
        usage();
        return 2;
    }
    if (!config.allow_public && !is_loopback(config.host)) {
        std::cerr << "oru-chat-server: " << config.host << " is not a loopback address (use --public to allow it)\n";
        return 2;
    }
    if (sodium_init() < 0) {
        std::cerr << "oru-chat-server: libsodium failed to start\n";
        return 1;
    }
    if (config.data_dir.empty()) config.data_dir = "oru-chat-data";
    std::error_code fec;
    std::filesystem::create_directories(config.data_dir, fec);
    if (fec) {
        std::cerr << "oru-chat-server: cannot create " << config.data_dir << ": " << fec.message() << "\n";
        return 1;
    }
    auto db = Database::open((std::filesystem::path(config.data_dir) / "chat.sqlite3").string());
    if (!db) {
        std::cerr << "oru-chat-server: database: " << db.error() << "\n";
        return 1;
    }
    auto io = std::make_unique<boost::asio::io_context>(1);
    auto app = std::make_unique<App>(*io, config, std::unique_ptr<Database>(*db));
    if (config.seed_demo) {
        try {
            auto demo = seed_demo(*app);
            std::cerr << "demo sign-in: user \"" << demo.username << "\", password \"" << demo.password << "\"\n";
        } catch (const DbError& e) {
            std::cerr << "oru-chat-server: seeding failed: " << e.message << "\n";
            return 1;
        }
    }
    auto bound = start_http_server(*app, config.host, config.port);
    if (!bound) {
        std::cerr << "oru-chat-server: " << bound.error() << "\n";
        return 1;
    }
    auto signals = std::make_unique<boost::asio::signal_set>(*io, SIGINT, SIGTERM);
    signals->async_wait([&](const boost::system::error_code&, int) { io->stop(); });
    std::string host = bound->address().to_string();
    if (bound->address().is_v6()) host = "[" + host + "]";
    std::cout << "listening on http://" << host << ":" << bound->port() << std::endl;
    io->run();
    // Connections go first (they hold references into the app), then the app and its
    // database.
    signals.reset();
    io.reset();
    app.reset();
    return 0;
}
