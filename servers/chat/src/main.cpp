// oru-chat-server: the stand-in chat service.

#include "app.hpp"
#include "seed.hpp"
#include "server.hpp"
#include "voice_states.hpp"

#include "oru/base/log.hpp"
#include "oru/media_token/token.hpp"

#include <boost/asio/signal_set.hpp>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>

namespace {

// Each call is followed by exit code 2, which stands for a refused command line; failures while
// starting up exit with 1.
void usage() {
    std::cerr
        << "usage: oru-chat-server [--listen HOST:PORT] [--public] [--data DIR] [--seed-demo] [--test-mode]\n"
           "                       [--demo-password P] [--heartbeat-ms N] [--resume-buffer N] [--exit-with-parent]\n"
           "                       [--guesses-per-minute N] [--direct-signals-per-10s N] [--voice-joins-per-10s N]\n"
           "                       [--max-connections N]\n"
           "                       [--header-timeout-ms N] [--idle-timeout-ms N] [--send-queue-limit BYTES]\n"
           "                       [--sessions-per-user N] [--resume-memory BYTES] [--upload-lifetime-ms N]\n"
           "                       [--interaction-wait-ms N] [--media-join-grace-ms N] [--p2p-lease-secs N]\n"
           "                       [--media-url URL --media-key-file PATH]\n";
}

// Takes group and other access away from the folder and from the files a
// data folder of an earlier run may have left readable.
bool keep_private(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    // With an error_code the filesystem calls report failure instead of throwing, so the folder or
    // file concerned can be named before returning false.
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
        std::cerr << "oru-chat-server: cannot restrict " << dir.string() << ": " << ec.message() << "\n";
        return false;
    }
    // The -wal and -shm files are SQLite's companions to the database, and the write-ahead log
    // carries its content, so they are closed off like the database itself. Files that do not
    // exist yet are skipped; those created later get their mode under the umask that serve sets
    // beforehand.
    for (const char* name : {"chat.sqlite3", "chat.sqlite3-wal", "chat.sqlite3-shm", "attachment.key", "mail.txt"}) {
        const auto file = dir / name;
        if (!fs::exists(file, ec)) continue;
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        if (ec) {
            std::cerr << "oru-chat-server: cannot restrict " << file.string() << ": " << ec.message() << "\n";
            return false;
        }
    }
    return true;
}

bool is_loopback(const std::string& host) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(host, ec);
    return !ec && a.is_loopback();
}

// The program; `main` ends logging once it returns.
int serve(int argc, char** argv) {
    using namespace oru::chat;
    oru::base::init_logging();
    ServerConfig config;
    // Port 0 lets the system pick a free port; the one chosen is read back from the bound endpoint
    // and printed once listening.
    std::string listen = "127.0.0.1:0";
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Takes the argument after the current option and moves the loop's index past it, so that
        // a value is not read as the next option. An option given last without its value ends the
        // program.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--listen")
            listen = value();
        else if (a == "--data")
            config.data_dir = value();
        else if (a == "--seed-demo")
            config.seed_demo = true;
        else if (a == "--test-mode")
            config.test_mode = true;
        else if (a == "--public")
            config.allow_public = true;
        else if (a == "--exit-with-parent")
            prctl(PR_SET_PDEATHSIG, SIGTERM);
        else if (a == "--heartbeat-ms")
            config.heartbeat_interval_ms = std::stoull(value());
        else if (a == "--demo-password")
            config.demo_password = value();
        else if (a == "--resume-buffer")
            config.resume_buffer = std::stoull(value());
        else if (a == "--guesses-per-minute")
            config.address_guesses_per_minute = static_cast<std::uint32_t>(std::stoul(value()));
        else if (a == "--direct-signals-per-10s")
            config.direct_signals_per_10s = static_cast<std::uint32_t>(std::stoul(value()));
        else if (a == "--voice-joins-per-10s")
            config.voice_joins_per_10s = static_cast<std::uint32_t>(std::stoul(value()));
        else if (a == "--max-connections")
            config.max_connections = std::stoull(value());
        else if (a == "--header-timeout-ms")
            config.header_timeout_ms = std::stoull(value());
        else if (a == "--idle-timeout-ms")
            config.idle_timeout_ms = std::stoull(value());
        else if (a == "--send-queue-limit")
            config.send_queue_limit = std::stoull(value());
        else if (a == "--sessions-per-user")
            config.sessions_per_user = std::stoull(value());
        else if (a == "--resume-memory")
            config.resume_memory = std::stoull(value());
        else if (a == "--upload-lifetime-ms")
            config.upload_lifetime_ms = std::stoull(value());
        else if (a == "--interaction-wait-ms")
            config.interaction_wait_ms = std::stoull(value());
        else if (a == "--media-join-grace-ms")
            config.media_join_grace_ms = std::stoull(value());
        else if (a == "--p2p-lease-secs")
            config.p2p_lease_secs = std::max<std::uint64_t>(1, std::stoull(value()));
        else if (a == "--media-url")
            config.media_url = value();
        else if (a == "--media-key-file") {
            // The key is read while parsing, so an unreadable key file stops the start before the
            // data folder is touched.
            auto key = oru::media_token::read_key_file(value());
            if (!key) {
                std::cerr << "oru-chat-server: " << key.error() << "\n";
                return 1;
            }
            config.media_key = std::move(*key);
        } else {
            usage();
            return 2;
        }
    }
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080".
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
        usage();
        return 2;
    }
    // The brackets around an IPv6 host are then stripped, since the address parser used by
    // is_loopback takes "::1" without them.
    config.host = listen.substr(0, colon);
    if (config.host.size() > 2 && config.host.front() == '[')
        config.host = config.host.substr(1, config.host.size() - 2);
    try {
        // A missing or non-numeric port makes stoul throw, which ends in the usage text.
        config.port = static_cast<unsigned short>(std::stoul(listen.substr(colon + 1)));
    } catch (...) {
        usage();
        return 2;
    }
    // Runs before anything is created on disk, so a refused address leaves no data folder behind.
    if (!config.allow_public && !is_loopback(config.host)) {
        std::cerr << "oru-chat-server: " << config.host << " is not a loopback address (use --public to allow it)\n";
        return 2;
    }
    // Comes before the app is built and seeded, as libsodium has to be initialised before its
    // other functions are used. A result of 1 means it already was, so only a negative one is a
    // failure.
    if (sodium_init() < 0) {
        std::cerr << "oru-chat-server: libsodium failed to start\n";
        return 1;
    }
    if (config.data_dir.empty()) config.data_dir = "oru-chat-data";
    // The data folder holds password hashes, session hashes, the attachment key and
    // uploads: other local users may read none of it.
    umask(077);
    std::error_code fec;
    // The return value is false for a folder that already exists, so failure is judged by fec
    // alone.
    std::filesystem::create_directories(config.data_dir, fec);
    if (fec) {
        std::cerr << "oru-chat-server: cannot create " << config.data_dir << ": " << fec.message() << "\n";
        return 1;
    }
    // Done before the database is opened, so that files from an earlier run are closed off before
    // they are used again.
    if (!keep_private(config.data_dir)) return 1;
    auto db = Database::open((std::filesystem::path(config.data_dir) / "chat.sqlite3").string());
    if (!db) {
        std::cerr << "oru-chat-server: database: " << db.error() << "\n";
        return 1;
    }
    // The hint of 1 fits the single thread that calls run below. The context and the app are held
    // by pointer so that the end of this function can destroy them in a chosen order.
    auto io = std::make_unique<boost::asio::io_context>(1);
    auto app = std::make_unique<App>(*io, config, std::unique_ptr<Database>(*db));
    // Seeding finishes before the server starts to listen, so the first request already finds the
    // demo data.
    if (config.seed_demo) {
        try {
            auto demo = seed_demo(*app);
            std::cerr << "demo sign-in: user \"" << demo.username << "\", password \"" << demo.password << "\"\n";
        } catch (const DbError& e) {
            std::cerr << "oru-chat-server: seeding failed: " << e.message << "\n";
            return 1;
        }
    }
    start_maintenance(*app);
    auto bound = start_http_server(*app, config.host, config.port);
    if (!bound) {
        std::cerr << "oru-chat-server: " << bound.error() << "\n";
        return 1;
    }
    // Members who stayed in their media rooms while this server was away are listed again.
    ask_media_server_who_is_present(*app);
    auto signals = std::make_unique<boost::asio::signal_set>(*io, SIGINT, SIGTERM);
    // stop makes run return without waiting for open connections to finish; the teardown below
    // then takes over.
    signals->async_wait([&](const boost::system::error_code&, int) { io->stop(); });
    std::string host = bound->address().to_string();
    // An IPv6 address needs brackets in a URL, or its colons would run into the port.
    if (bound->address().is_v6()) host = "[" + host + "]";
    // endl flushes, so a process reading this output through a pipe gets the address and port at
    // once.
    std::cout << "listening on http://" << host << ":" << bound->port() << std::endl;
    io->run();
    // Connections go first (they hold references into the app), then the app and its
    // database.
    signals.reset();
    // Destroying the context also destroys queued handlers and the coroutines suspended in them,
    // whose destructors may still reach into the app; the app must therefore outlive it.
    io.reset();
    app.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // By the time serve returns, its locals are destroyed, so whatever they log on the way out
    // still precedes the logging shutdown.
    const int code = serve(argc, argv);
    // The counts of limited lines still held are written before the process ends.
    oru::base::shutdown_logging();
    return code;
}
