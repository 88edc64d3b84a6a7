// The program's own updates against the stand-in chat service's update route: a
// signed release installs and starts again; every release that is not exactly what
// the build's key signed is refused with the program file untouched.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

#include "../../base/tests/net/hostile_server.hpp"
#include "client_support.hpp"
#include "fixture.hpp"
#include "oru/desktop/updater/minisign.hpp"
#include "oru/desktop/updater/updater.hpp"
#include "release_signing.hpp"

namespace fs = std::filesystem;
namespace cc = oru::client_core;
namespace ct = oru::chat::testing;
using namespace oru::desktop;

namespace {

using oru::test::SigningKey;
using oru::test::to_base64;

void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string new_program = "#!/bin/sh\necho \"started $*\" > \"$ORU_UPDATE_MARK\"\n";

struct Release {
    std::string version = "2.0.0";
    std::string served = new_program;  // the file the service hands out
    std::string signed_bytes = new_program;
    std::string trusted = "timestamp:1700000000\tfile:oru\tversion:2.0.0";
    std::string untrusted = "signature from the release key";
    const SigningKey* signer = nullptr;
    std::optional<std::string> url;  // where the file is; the service's own route when none
};

struct Fixture {
    ct::ServerProcess server;
    oru::test::ClientHarness h;
    SigningKey key;
    fs::path root = h.data / "updater";
    fs::path program = root / "bin" / "oru";
    std::vector<oru::model::UpdateStatus> statuses;
    std::vector<std::chrono::steady_clock::time_point> told_at;  // when each status was told
    std::mutex statuses_mutex;
    std::atomic<bool> in_voice{false};  // what the updater is told of a voice session
    std::vector<fs::path> restarts;
    // What each restart does, in turn (true: the process is replaced); true past the end.
    std::vector<bool> restart_results;
    int shutdowns = 0;
    int exits = 0;
    // Sees each status as it is sent (on the updater's thread).
    std::function<void(const oru::model::UpdateStatus&)> on_status;

    Fixture() { write_file(program, "old program"); }

    std::string origin() const { return fmt::format("http://{}:{}", server.host(), server.port()); }

    void offer(const Release& r) {
        const auto sig = (r.signer ? *r.signer : key).sign(r.signed_bytes, r.trusted, r.untrusted);
        write_file(server.data_dir() / "updates" / "files" / "oru-2.0.0", r.served);
        write_file(
            server.data_dir() / "updates" / "release.json",
            fmt::format(
                R"({{"version":"{}","notes":"n","platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                r.version, r.url.value_or(origin() + "/v1/updates/files/oru-2.0.0"), sig));
    }

    std::shared_ptr<Updater> updater(std::function<void(UpdaterConfig&)> adjust = {}) {
        auto updates = std::make_shared<Updates>([this](std::string json) -> std::optional<std::string> {
            auto v = oru::json::Value::parse(json).value();
            oru::model::UpdateStatus s;
            s.state = v.find("state")->as_string();
            if (const auto* version = v.find("version"); version && version->is_string())
                s.version = version->as_string();
            if (const auto* r = v.find("restartIn"); r && r->kind() == oru::json::Value::Kind::u64)
                s.restart_in = static_cast<std::uint32_t>(r->as_u64());
            if (const auto* p = v.find("progress"); p && !p->is_null())
                s.progress = p->kind() == oru::json::Value::Kind::f64 ? static_cast<float>(p->as_f64())
                                                                      : static_cast<float>(p->as_u64());
            s.startup = v.find("startup")->as_bool();
            {
                std::lock_guard lock(statuses_mutex);
                statuses.push_back(s);
                told_at.push_back(std::chrono::steady_clock::now());
            }
            if (on_status) on_status(s);
            return std::nullopt;
        });
        UpdaterConfig config;
        config.server = origin();
        config.current_version = "1.0.0";
        config.public_key = key.public_text();
        config.program = program;
        config.data_dir = root / "data";
        config.timings.countdown = std::chrono::milliseconds(50);
        if (adjust) adjust(config);
        UpdaterHooks hooks;
        hooks.voice_active = [this] { return in_voice.load(); };
        hooks.shutdown = [this]() -> boost::asio::awaitable<void> {
            ++shutdowns;
            co_return;
        };
        hooks.restart = [this](const fs::path& p) {
            restarts.push_back(p);
            // true: as if the process were replaced
            return restarts.size() > restart_results.size() || restart_results[restarts.size() - 1];
        };
        hooks.exit = [this] { ++exits; };
        return std::make_shared<Updater>(updates, h.client->http_client(), std::move(config), std::move(hooks));
    }
    void check(const std::shared_ptr<Updater>& u) {
        h.run([&](cc::ClientPtr) { return u->check(); });
    }
    std::vector<std::string> states() {
        std::lock_guard lock(statuses_mutex);
        std::vector<std::string> out;
        for (const auto& s : statuses)
            if (out.empty() || out.back() != s.state) out.push_back(s.state);
        return out;
    }
    // How many statuses of `state` were told (all of them for an empty one).
    std::size_t count_of(std::string_view state) {
        std::lock_guard lock(statuses_mutex);
        return static_cast<std::size_t>(std::count_if(
            statuses.begin(), statuses.end(), [&](const auto& s) { return state.empty() || s.state == state; }));
    }
    // Waits (bounded) until a status of `state` was told; the statuses so far.
    std::vector<oru::model::UpdateStatus> wait_for(std::string_view state,
                                                   std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            {
                std::lock_guard lock(statuses_mutex);
                if (std::any_of(statuses.begin(), statuses.end(), [&](const auto& s) { return s.state == state; }) ||
                    std::chrono::steady_clock::now() > deadline)
                    return statuses;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // How many requests reached the service's update route (`files`: its release files).
    std::size_t update_requests(bool files) {
        ct::HttpClient control(server);
        const auto seen = control.request("GET", "/__control/requests").json();
        std::size_t n = 0;
        for (const auto& e : seen.as_array()) {
            const std::string path = e.find("path")->as_string();
            if (path.starts_with("/v1/updates/") && path.starts_with("/v1/updates/files/") == files) ++n;
        }
        return n;
    }
    std::size_t leftovers() {
        std::size_t n = 0;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(root / "data" / "updates", ec)) (void)e, ++n;
        for (auto& e : fs::directory_iterator(program.parent_path(), ec))
            if (e.path() != program) ++n;
        return n;
    }
};

TEST(Updater, ASignedNewerReleaseInstallsAtLaunchAndStartsTheNewProgram) {
    Fixture f;
    f.offer({});
    auto u = f.updater();
    f.check(u);
    // ("checking" is the status the program starts with, so it is not sent again.)
    EXPECT_EQ(f.states(), (std::vector<std::string>{"downloading", "installing"}));
    EXPECT_EQ(read_file(f.program), new_program);
    EXPECT_EQ(fs::status(f.program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(f.shutdowns, 1);
    EXPECT_EQ(f.restarts, (std::vector<fs::path>{f.program}));
    EXPECT_FALSE(u->pending());
    // The previous program stays until the new one runs; that one (the same process
    // after the restart) removes it.
    const fs::path kept = f.program.parent_path() / fmt::format(".oru.previous-{}", ::getpid());
    EXPECT_EQ(read_file(kept), "old program");
    EXPECT_EQ(f.leftovers(), 1u);
    f.updater()->remove_leftovers();
    EXPECT_EQ(f.leftovers(), 0u);
    EXPECT_EQ(f.exits, 0);
}

// A process id that ran here and has ended.
pid_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(Updater, WhatEndedInstancesLeftIsRemovedAndWhatRunningOnesWriteIsKept) {
    Fixture f;
    const pid_t ended = ended_pid();
    const pid_t running = ::getppid();
    const fs::path updates = f.root / "data" / "updates";
    const fs::path bin = f.program.parent_path();
    const auto name = [](std::string_view pattern, pid_t pid) { return fmt::format(fmt::runtime(pattern), pid); };
    struct File {
        fs::path path;
        bool stays;
    };
    const std::vector<File> files = {
        {updates / name("release-{}.part", ended), false},   // a download cut off by a kill
        {updates / name("release-{}.part", running), true},  // another instance downloading
        {updates / "release-x.part", true},                  // not a name of ours
        {updates / "notes.txt", true},
        {bin / name(".oru.previous-{}", ended), false},       // kept by an update that started
        {bin / name(".oru.previous-{}", ::getpid()), false},  // kept for the process now running
        {bin / name(".oru.previous-{}", running), true},      // another instance mid-update
        {bin / name(".oru.update-{}", ended), false},         // a copy cut off mid-way
        {bin / name(".oru.update-{}", running), true},
        {bin / name(".other.previous-{}", ended), true},  // another program's
    };
    for (const auto& file : files) write_file(file.path, "x");
    f.updater()->remove_leftovers();
    for (const auto& file : files) {
        SCOPED_TRACE(file.path.string());
        EXPECT_EQ(fs::exists(file.path), file.stays);
    }
    EXPECT_EQ(read_file(f.program), "old program");

    // A new download also clears what an instance ended since left behind.
    write_file(updates / name("release-{}.part", ended), std::string(4096, 'x'));
    f.offer({});
    auto u = f.updater();
    f.check(u);
    EXPECT_EQ(f.states().back(), "installing");
    EXPECT_FALSE(fs::exists(updates / name("release-{}.part", ended)));
    EXPECT_TRUE(fs::exists(updates / name("release-{}.part", running)));
}

TEST(Updater, QuittingDuringADownloadEndsItAndRemovesItsFile) {
    Fixture f;
    Release r;
    // A signed release of several pieces, which would install if nothing stopped it.
    r.served = r.signed_bytes = new_program + "# " + std::string(300000, 'x') + "\n";
    f.offer(r);
    auto u = f.updater();
    const fs::path file = f.root / "data" / "updates" / fmt::format("release-{}.part", ::getpid());
    bool was_there = false, gone_at_once = false;
    // The program ends while the first piece is in.
    f.on_status = [&](const oru::model::UpdateStatus& s) {
        if (s.state != "downloading" || was_there) return;
        was_there = fs::exists(file);
        u->stop();
        gone_at_once = !fs::exists(file);
    };
    f.check(u);
    EXPECT_TRUE(was_there);
    EXPECT_TRUE(gone_at_once);  // not only when the download lets go of it
    EXPECT_EQ(f.states(), (std::vector<std::string>{"downloading", "error"}));
    // The download ended at its next piece: no progress past the first was told.
    EXPECT_EQ(f.count_of("downloading"), 1u);
    EXPECT_FALSE(u->pending());
    EXPECT_TRUE(read_file(f.program) == "old program");  // (the release is too long to print)
    EXPECT_EQ(f.shutdowns, 0);
    EXPECT_EQ(f.leftovers(), 0u);
    // An ending program starts no further check: nothing more is told.
    f.on_status = {};
    const auto told = f.count_of("");
    f.check(u);
    EXPECT_EQ(f.count_of(""), told);
}

TEST(Updater, AnInstallWhoseProgramDoesNotStartPutsThePreviousOneBackOrEnds) {
    struct Case {
        const char* what;
        std::vector<bool> restarts;  // what each start does
        bool restart_on_failure = true;
        bool folder_missing = false;
        std::size_t started;  // starts tried
        int exits;
    };
    const Case cases[] = {
        {"the new program does not start, the previous one does", {false, true}, true, false, 2, 0},
        {"neither starts: the program ends", {false, false}, true, false, 2, 1},
        {"the file cannot be put in place and the program does not start again", {false}, true, true, 1, 1},
        {"at exit, the new program does not start: the exit goes on", {false}, false, false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.restart_results = c.restarts;
        const fs::path program = c.folder_missing ? f.root / "missing" / "oru" : f.program;
        auto u = f.updater([&](UpdaterConfig& config) {
            config.program = program;
            if (!c.restart_on_failure) config.timings.early = std::chrono::milliseconds(0);  // no countdown
        });
        if (!c.restart_on_failure) f.check(u);  // no release yet: the start screen is released
        f.offer({});
        f.check(u);
        if (!c.restart_on_failure) {
            ASSERT_TRUE(u->pending());
            f.h.run([&](cc::ClientPtr) { return u->install_pending(false); });
        }
        EXPECT_EQ(f.states().back(), "error");
        EXPECT_EQ(f.restarts, std::vector<fs::path>(c.started, program));
        EXPECT_EQ(f.exits, c.exits);
        EXPECT_EQ(read_file(f.program), "old program");
        EXPECT_EQ(f.leftovers(), 0u);
        EXPECT_FALSE(u->pending());
    }
}

TEST(Updater, TheRestartStartsTheReplacedProgram) {
    Fixture f;
    write_file(f.program, new_program);
    fs::permissions(f.program, fs::perms::owner_all);
    const fs::path mark = f.root / "started";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("ORU_UPDATE_MARK", mark.c_str(), 1);
        (void)restart_program(f.program, {f.program.string(), "--after-update"});
        ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(mark), "started --after-update\n");
}

TEST(Updater, ReleasesThatAreNotExactlyWhatTheKeySignedAreRefused) {
    SigningKey other;
    struct Case {
        const char* what;
        std::function<void(Release&)> change;
        std::uint64_t cap = 1 << 20;
    };
    const Case cases[] = {
        {"a file changed after signing", [](Release& r) { r.served = new_program + "rm -rf ~\n"; }},
        {"signed with another key", [&](Release& r) { r.signer = &other; }},
        {"the signature names another version", [](Release& r) { r.trusted = "timestamp:1\tversion:1.5.0"; }},
        {"the signature names no version", [](Release& r) { r.trusted = "timestamp:1\tfile:oru"; }},
        {"the version only in the unsigned comment",
         [](Release& r) {
             r.trusted = "timestamp:1\tversion:1.0.1";
             r.untrusted = "version:2.0.0";
         }},
        {"a download over the cap", [](Release&) {}, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        Release r;
        c.change(r);
        f.offer(r);
        auto u = f.updater([&](UpdaterConfig& config) { config.max_download = c.cap; });
        f.check(u);
        EXPECT_EQ(f.states().back(), "error");
        EXPECT_EQ(read_file(f.program), "old program");
        EXPECT_TRUE(f.restarts.empty());
        EXPECT_EQ(f.shutdowns, 0);
        EXPECT_FALSE(u->pending());
        EXPECT_EQ(f.leftovers(), 0u);
    }
}

// What a check tells when it installs nothing: a build without the key still asks the
// service and tells of a newer release for the user to fetch; a copy the package
// manager keeps tells of no check at all.
TEST(Updater, ACheckThatInstallsNothingTellsWhatItFound) {
    struct Case {
        const char* what;
        std::optional<std::string> offered;  // none: the service has no release
        bool package_managed = false;
        bool key = true;
        bool route_missing = false;  // the update route answers 404
        std::string told;
        std::optional<std::string> version = std::nullopt;
    };
    const Case cases[] = {
        {"no release", std::nullopt, false, true, false, "upToDate"},
        {"same version", "1.0.0", false, true, false, "upToDate"},
        {"older", "0.9.9", false, true, false, "upToDate"},
        {"installed by the package manager", "2.0.0", true, true, false, "idle"},
        {"installed by the package manager, no key", "2.0.0", true, false, false, "idle"},
        {"no key, newer release", "2.0.0", false, false, false, "available", "2.0.0"},
        {"no key, no release", std::nullopt, false, false, false, "upToDate"},
        {"no key, older release", "0.9.9", false, false, false, "upToDate"},
        {"no key, the route fails", "2.0.0", false, false, true, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        if (c.offered) {
            Release r;
            r.version = *c.offered;
            r.trusted = "version:" + *c.offered;
            f.offer(r);
        }
        auto u = f.updater([&](UpdaterConfig& config) {
            config.package_managed = c.package_managed;
            if (!c.key) config.public_key.clear();
            if (c.route_missing) config.server += "/missing";
        });
        f.check(u);
        ASSERT_FALSE(f.statuses.empty());
        const auto& last = f.statuses.back();
        EXPECT_EQ(last.state, c.told);
        EXPECT_EQ(last.version, c.version);
        EXPECT_FALSE(last.startup);  // the start screen is let go
        // A copy the package manager keeps asks nothing; any other copy asks once, and
        // nothing is fetched without the key.
        EXPECT_EQ(f.update_requests(false), c.package_managed || c.route_missing ? 0u : 1u);
        EXPECT_EQ(f.update_requests(true), 0u);
        EXPECT_EQ(f.count_of("downloading"), 0u);
        EXPECT_FALSE(u->pending());
        EXPECT_EQ(read_file(f.program), "old program");
        EXPECT_EQ(f.leftovers(), 0u);
        EXPECT_TRUE(f.restarts.empty());
        EXPECT_EQ(f.shutdowns, 0);
    }
}

TEST(Updater, AFailedInstallIsRememberedAndNotRetriedByItself) {
    Fixture f;
    f.offer({});
    // The program's folder is gone: the release cannot be put in place.
    auto u = f.updater([&](UpdaterConfig& config) { config.program = f.root / "missing" / "oru"; });
    f.check(u);
    EXPECT_EQ(f.states(), (std::vector<std::string>{"downloading", "installing", "error"}));
    ASSERT_EQ(f.restarts.size(), 1u);  // the program starts again as it was

    // The started-again program finds the same release: it waits for the user.
    auto again = f.updater([&](UpdaterConfig& config) { config.program = f.root / "missing" / "oru"; });
    f.check(again);
    EXPECT_EQ(f.states().back(), "ready");
    EXPECT_TRUE(again->pending());
    EXPECT_EQ(f.restarts.size(), 1u);
}

TEST(Updater, AReleaseFoundAfterTheStartScreenCountsDownUnlessDeferred) {
    for (bool defer : {false, true}) {
        SCOPED_TRACE(defer);
        Fixture f;
        auto u = f.updater([&](UpdaterConfig& config) {
            config.timings.countdown = defer ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(50);
        });
        // Nothing pending: installing does nothing at all.
        f.h.run([&](cc::ClientPtr) { return u->install_pending(true); });
        EXPECT_TRUE(f.states().empty());
        f.check(u);  // no release yet: the start screen is released
        f.offer({});
        std::thread user;
        if (defer) {
            user = std::thread([&] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // The user defers once the countdown shows.
                auto counting = [&] {
                    std::lock_guard lock(f.statuses_mutex);
                    return !f.statuses.empty() && f.statuses.back().restart_in.has_value();
                };
                while (!counting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                u->defer();
            });
        }
        f.check(u);
        if (user.joinable()) user.join();
        std::lock_guard lock(f.statuses_mutex);
        auto ready = std::find_if(f.statuses.begin(), f.statuses.end(), [](auto& s) { return s.state == "ready"; });
        ASSERT_NE(ready, f.statuses.end());
        EXPECT_EQ(ready->restart_in, std::optional<std::uint32_t>(10));
        if (defer) {
            EXPECT_EQ(f.statuses.back().state, "ready");
            EXPECT_EQ(f.statuses.back().restart_in, std::nullopt);
            EXPECT_EQ(read_file(f.program), "old program");
            EXPECT_TRUE(u->pending());
        } else {
            EXPECT_EQ(f.statuses.back().state, "installing");
            EXPECT_EQ(read_file(f.program), new_program);
            EXPECT_EQ(f.restarts.size(), 1u);
        }
    }
}

// A release server that announces no length: it sends `pieces` chunks of 128 KiB (more
// than the client reads at a time), one every 30 ms, and then holds the reply open until
// the client lets go.
struct UnmeasuredReleaseServer {
    int listener = -1;
    int pieces;
    std::atomic<std::size_t> sent{0};
    std::thread thread;

    explicit UnmeasuredReleaseServer(int n) : pieces(n) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        thread = std::thread([this] { serve(); });
    }
    ~UnmeasuredReleaseServer() {
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
    std::string origin() const {
        sockaddr_in at{};
        socklen_t size = sizeof at;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
        return fmt::format("http://127.0.0.1:{}", ntohs(at.sin_port));
    }
    void serve() {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const auto send_all = [&](std::string_view bytes) {
            return ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        };
        bool open = send_all(
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
        for (int i = 0; open && i < pieces; ++i) {
            open = send_all("20000\r\n" + std::string(0x20000, 'x') + "\r\n");
            if (open) sent += 0x20000;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // Held open: the client's time limit ends the download.
        while (open && ::recv(peer, buffer, sizeof buffer, 0) > 0) {}
        ::close(peer);
    }
};

// The start screen waits for the first check at most its guard's time, and only while
// that check is still looking: a check that has moved on (answered, or downloading)
// keeps what it decided.
TEST(Updater, TheStartScreenIsReleasedAfterItsGuardOnlyWhileTheCheckIsStillLooking) {
    using oru::net::testing::Hostile;
    constexpr auto guard = std::chrono::milliseconds(400);
    struct Case {
        const char* what;
        std::optional<Hostile> check_server;  // the update route's server; the stand-in's when none
        bool download_unmeasured;             // the release file comes from a server that announces no length
        bool offered;
        bool released_by_guard;
    };
    const Case cases[] = {
        {"the update route never answers", Hostile::Silent, false, false, true},
        {"nothing newer, answered at once", std::nullopt, false, false, false},
        {"a release downloading when the guard runs out", std::nullopt, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<oru::net::testing::HostileServer> hostile;
        if (c.check_server) hostile.emplace(*c.check_server);
        std::optional<UnmeasuredReleaseServer> release_server;
        if (c.download_unmeasured) release_server.emplace(8);
        Fixture f;
        if (c.offered) {
            Release r;
            if (release_server) r.url = release_server->origin() + "/oru-2.0.0";
            f.offer(r);
        }
        auto u = f.updater([&](UpdaterConfig& config) {
            config.timings.startup_guard = guard;
            config.timings.check_timeout = config.timings.download_timeout = std::chrono::milliseconds(1500);
            config.timings.period = std::chrono::hours(10);
            config.timings.jitter = std::chrono::milliseconds(0);
            if (c.check_server) config.server = hostile->origin();
        });
        const auto started = std::chrono::steady_clock::now();
        u->start(f.h.client->executor());
        const auto last = c.offered || c.check_server ? "error" : "upToDate";
        auto told = f.wait_for(last);
        // Past the guard in every case, so that what it does has been told.
        std::this_thread::sleep_until(started + guard + std::chrono::milliseconds(300));
        std::lock_guard lock(f.statuses_mutex);
        ASSERT_FALSE(f.statuses.empty());
        EXPECT_EQ(f.statuses.back().state, last);
        EXPECT_FALSE(f.statuses.back().startup);
        const auto released = std::find_if(f.statuses.begin(), f.statuses.end(),
                                           [](const auto& s) { return s.state == "checking" && !s.startup; });
        EXPECT_EQ(released != f.statuses.end(), c.released_by_guard);
        if (released != f.statuses.end()) {
            // Told once the guard's time is up, not before.
            EXPECT_GE(f.told_at[static_cast<std::size_t>(released - f.statuses.begin())] - started,
                      guard - std::chrono::milliseconds(20));
            EXPECT_EQ(std::distance(released, f.statuses.end()), 2);  // then only the check's end
        }
        // Until its check ended, a held start screen stayed held.
        for (auto s = f.statuses.begin(); s + 1 < f.statuses.end() && !c.released_by_guard; ++s) {
            SCOPED_TRACE(s->state);
            EXPECT_TRUE(s->startup);
        }
        if (release_server) {
            // A download whose length is not announced reports once, without a share.
            const auto downloading = std::count_if(f.statuses.begin(), f.statuses.end(),
                                                   [](const auto& s) { return s.state == "downloading"; });
            EXPECT_EQ(downloading, 1);
            EXPECT_EQ(f.statuses.front().progress, std::nullopt);
            EXPECT_EQ(release_server->sent.load(), 8u * 0x20000);  // every piece came, one report
        }
    }
}

// A download's progress is told every twentieth of its announced length, from its first
// piece to its last, and never twice for one step however many pieces it comes in.
TEST(Updater, DownloadProgressIsToldOncePerTwentiethOfTheRelease) {
    Fixture f;
    Release r;
    r.served = r.signed_bytes = new_program + "# " + std::string(4u << 20, 'x') + "\n";
    f.offer(r);
    auto u = f.updater();
    f.check(u);
    std::lock_guard lock(f.statuses_mutex);
    std::vector<oru::model::UpdateStatus> downloading;
    std::copy_if(f.statuses.begin(), f.statuses.end(), std::back_inserter(downloading),
                 [](const auto& s) { return s.state == "downloading"; });
    ASSERT_EQ(downloading.size(), 21u);
    for (std::size_t i = 0; i < downloading.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(downloading[i].progress);
        EXPECT_EQ(static_cast<std::size_t>(*downloading[i].progress * 20.0f), i);
        EXPECT_TRUE(downloading[i].startup);
    }
    EXPECT_EQ(downloading.back().progress, 1.0f);
    EXPECT_EQ(f.statuses.back().state, "installing");
}

// A release found while the user is in a voice session is never installed by itself, at
// launch or after a countdown; a countdown is offered only soon after the start, and runs
// its full time.
TEST(Updater, AVoiceSessionOrALateFindHoldsTheAutomaticInstall) {
    struct Case {
        const char* what;
        bool at_launch;                         // the start screen is still held when the release is found
        bool in_voice;                          // in a voice session when the release is found
        bool voice_during_countdown;            // a voice session starts while the countdown runs
        std::chrono::milliseconds early;        // the window after the start for a countdown
        std::chrono::milliseconds after_start;  // how long after the start the release is found
        bool counts_down;
        bool installs;
    };
    constexpr auto soon = std::chrono::milliseconds(60000), no_wait = std::chrono::milliseconds(0);
    const Case cases[] = {
        {"at launch, in a voice session", true, true, false, soon, no_wait, false, false},
        {"soon after the start, in a voice session", false, true, false, soon, no_wait, false, false},
        {"a voice session starts during the countdown", false, false, true, soon, no_wait, true, false},
        {"found after the early window", false, false, false, std::chrono::milliseconds(300),
         std::chrono::milliseconds(500), false, false},
        {"soon after the start, no voice session", false, false, false, soon, no_wait, true, true},
    };
    constexpr auto countdown = std::chrono::milliseconds(400);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto u = f.updater([&](UpdaterConfig& config) {
            config.timings.countdown = countdown;
            config.timings.early = c.early;
        });
        std::this_thread::sleep_for(c.after_start);
        if (!c.at_launch) f.check(u);  // no release yet: the start screen is released
        f.offer({});
        f.in_voice = c.in_voice;
        f.on_status = [&](const oru::model::UpdateStatus& s) {
            if (s.state == "ready" && s.restart_in && c.voice_during_countdown) f.in_voice = true;
        };
        f.check(u);
        f.on_status = {};
        std::lock_guard lock(f.statuses_mutex);
        const auto ready =
            std::find_if(f.statuses.begin(), f.statuses.end(), [](const auto& s) { return s.state == "ready"; });
        ASSERT_NE(ready, f.statuses.end());
        EXPECT_FALSE(ready->startup);
        EXPECT_EQ(ready->restart_in, c.counts_down ? std::optional<std::uint32_t>(10) : std::nullopt);
        if (c.installs) {
            EXPECT_EQ(f.statuses.back().state, "installing");
            EXPECT_EQ(read_file(f.program), new_program);
            const auto ready_at = f.told_at[static_cast<std::size_t>(ready - f.statuses.begin())];
            EXPECT_GE(f.told_at.back() - ready_at, countdown - std::chrono::milliseconds(20));
        } else {
            // Left for the user: "ready", without a countdown in the end, nothing shut down.
            EXPECT_EQ(f.statuses.back().state, "ready");
            EXPECT_EQ(f.statuses.back().restart_in, std::nullopt);
            EXPECT_TRUE(u->pending());
            EXPECT_EQ(read_file(f.program), "old program");
            EXPECT_EQ(f.shutdowns, 0);
            EXPECT_TRUE(f.restarts.empty());
        }
    }
}

TEST(Updates, StatusesReachThePageInTheOrderTheyWereStored) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> page;
    std::atomic<bool> first{true};
    auto updates = std::make_shared<Updates>([&](std::string json) -> std::optional<std::string> {
        std::unique_lock lock(m);
        const bool slow = first.exchange(false);
        if (slow) {
            // A slow delivery: another status arriving meanwhile must wait its turn.
            cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return !page.empty(); });
        }
        page.push_back(oru::json::Value::parse(json).value().find("state")->as_string());
        cv.notify_all();
        return std::nullopt;
    });
    std::thread a([&] { updates->emit_update_status({"downloading", "2.0.0", 0.5f, std::nullopt, false}); });
    while (first) std::this_thread::yield();
    std::thread b([&] { updates->emit_update_status({"error", std::nullopt, std::nullopt, std::nullopt, false}); });
    a.join();
    b.join();
    EXPECT_EQ(page, (std::vector<std::string>{"downloading", "error"}));
    EXPECT_EQ(updates->status().state, "error");
}

TEST(Minisign, KeyAndSignatureTextsAreReadStrictly) {
    SigningKey key;
    auto parsed = parse_minisign_key(key.public_text());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(parsed->key_id.data()), 8), key.id);
    EXPECT_FALSE(parse_minisign_key("not a key"));
    auto sig = parse_minisign_signature(key.sign("bytes", "version:1.2.3"));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->trusted_comment, "version:1.2.3");
    // A fifth line, or the trusted comment smuggled into the unsigned comment.
    EXPECT_FALSE(parse_minisign_signature(to_base64(*base64_decode(key.sign("b", "version:1")) + "extra\n")));
    EXPECT_FALSE(parse_minisign_signature("untrusted comment: trusted comment: version:9\nAAAA\n"));
    EXPECT_EQ(trusted_comment_version("timestamp:1\tversion:2.0.0 file:x"), "2.0.0");
    EXPECT_FALSE(trusted_comment_version("version:1 version:2"));
    EXPECT_FALSE(trusted_comment_version("file:version:2"));
}

TEST(Updater, VersionsCompareBySemanticOrder) {
    struct Case {
        const char *a, *b;
        std::optional<int> order;
    };
    for (const auto& c : {Case{"1.0.0", "1.0.0", 0}, Case{"1.10.0", "1.9.9", 1}, Case{"2.0.0-beta", "2.0.0", -1},
                          Case{"v1.2.3", "1.2.3", 0}, Case{"1.2", "1.2.0", std::nullopt},
                          Case{"1.2.x", "1.2.0", std::nullopt}, Case{"1.2.3+build5", "1.2.3", 0},
                          Case{"1.0.0-rc.10", "1.0.0-rc.9", 1}, Case{"1.0.0-beta.2", "1.0.0-beta.11", -1},
                          Case{"1.0.0-rc.1+build.2", "1.0.0-rc.1", 0}, Case{"1.0.0-rc.1", "1.0.0-rc.1", 0},
                          // Numeric identifiers past any machine word still go by value.
                          Case{"1.0.0-rc.99999999999999999999", "1.0.0-rc.100000000000000000000", -1}})
        EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
    // Each pre-release below the next, whichever way round they are asked.
    const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
    for (std::size_t i = 0; i < std::size(ascending); ++i)
        for (std::size_t j = i + 1; j < std::size(ascending); ++j) {
            EXPECT_EQ(compare_versions(ascending[i], ascending[j]), -1) << ascending[i] << " " << ascending[j];
            EXPECT_EQ(compare_versions(ascending[j], ascending[i]), 1) << ascending[j] << " " << ascending[i];
        }
}

TEST(Updater, TheInstallIdIsKeptAndReplacedWhenBad) {
    char tmpl[] = "/tmp/oru-install-id-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    auto first = install_id(dir);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(install_id(dir), first);
    write_file(dir / "install-id", "  0123456789ABCDEF0123456789abcdef\n");
    EXPECT_EQ(install_id(dir), "0123456789ABCDEF0123456789abcdef");
    write_file(dir / "install-id", "0123456789abcdef0123456789abcdeg");
    EXPECT_NE(install_id(dir), "0123456789abcdef0123456789abcdeg");
    fs::remove_all(dir);
}

}  // namespace

// The check and the download against a server that misbehaves on the wire: each ends
// within its own time limit (or at once, for a body past its cap or one that breaks)
// with the "error" status, takes in no more than its cap, leaves no file behind and
// the program as it was.
TEST(Updater, ACheckOrDownloadFromAMisbehavingServerEndsInTimeWithAnError) {
    using oru::net::testing::Hostile;
    constexpr auto limit = std::chrono::milliseconds(1000);
    constexpr auto slack = std::chrono::milliseconds(1500);
    constexpr std::uint64_t cap = 1u << 20;
    struct Case {
        Hostile how;
        bool download;  // the release is found, its file is on the misbehaving server
        std::chrono::milliseconds bound;
    };
    const auto quick = std::chrono::milliseconds(0);
    const Case cases[] = {
        {Hostile::BlackHole, false, limit},   {Hostile::Silent, false, limit},
        {Hostile::Trickle, false, limit},     {Hostile::HugeLength, false, quick},
        {Hostile::EndlessBody, false, quick}, {Hostile::EndlessChunkLine, false, quick},
        {Hostile::BlackHole, true, limit},    {Hostile::HeadThenStall, true, limit},
        {Hostile::Trickle, true, limit},      {Hostile::HugeLength, true, quick},
        {Hostile::EndlessBody, true, quick},  {Hostile::EndlessChunkLine, true, quick},
        {Hostile::CloseMidBody, true, quick},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", oru::net::testing::hostile_name(c.how), c.download ? "download" : "check"));
        oru::net::testing::HostileServer hostile(c.how);
        Fixture f;
        Release r;
        r.url = hostile.origin() + "/oru-2.0.0";
        f.offer(r);
        auto u = f.updater([&](UpdaterConfig& config) {
            if (!c.download) config.server = hostile.origin();
            config.timings.check_timeout = limit;
            config.timings.download_timeout = limit;
            config.max_download = cap;
        });
        const auto start = std::chrono::steady_clock::now();
        f.check(u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.bound + slack);
        ASSERT_FALSE(f.states().empty());
        EXPECT_EQ(f.states().back(), "error");
        EXPECT_FALSE(u->pending());
        EXPECT_EQ(read_file(f.program), "old program");
        EXPECT_EQ(f.leftovers(), 0u);
        EXPECT_LT(hostile.bytes_sent(), cap + (16u << 20));
        EXPECT_TRUE(hostile.all_ended(std::chrono::seconds(2)));
    }
}
