// The program's own updates against the stand-in chat service's update route: a
// signed release installs and starts again; every release that is not exactly what
// the build's key signed is refused with the program file untouched.

#include <gtest/gtest.h>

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
    std::mutex statuses_mutex;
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
            if (const auto* r = v.find("restartIn"); r && r->kind() == oru::json::Value::Kind::u64)
                s.restart_in = static_cast<std::uint32_t>(r->as_u64());
            {
                std::lock_guard lock(statuses_mutex);
                statuses.push_back(s);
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
        hooks.voice_active = [] { return false; };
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

TEST(Updater, NothingNewerOrSelfUpdateOffLeavesTheProgramAlone) {
    struct Case {
        const char* what;
        std::optional<std::string> offered;  // none: the service has no release
        bool package_managed = false;
        std::string key = "build";
    };
    for (const auto& c :
         {Case{"no release", std::nullopt}, Case{"same version", "1.0.0"}, Case{"older", "0.9.9"},
          Case{"installed by the package manager", "2.0.0", true}, Case{"a build without a key", "2.0.0", false, ""}}) {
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
            if (c.key.empty()) config.public_key.clear();
        });
        f.check(u);
        EXPECT_EQ(f.states().back(), "upToDate");
        EXPECT_EQ(read_file(f.program), "old program");
        EXPECT_TRUE(f.restarts.empty());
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
                          Case{"1.2.x", "1.2.0", std::nullopt}, Case{"1.2.3+build5", "1.2.3", 0}})
        EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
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
