/*
 * Keeps the program current: asks the update service for a release, downloads it, verifies it and
 * swaps it in for the running program. One coroutine from start() repeats check(), which leads
 * through download() and verify_release_file() to a pending update; install_pending() takes that,
 * verifies it again, keeps the old program, replaces it and restarts. Files are named with a
 * process id so that later runs can tell abandoned ones from those in use. The mutexes guard the
 * pending update and the path of the running download, while flags such as the startup hold and
 * the deferral decide whether an install may start by itself. Progress and failures reach the rest
 * of the program as statuses sent through emit().
 */
#include "oru/desktop/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/percent_encoding.hpp"
#include "oru/base/random.hpp"
#include "oru/base/realtime_limit.hpp"
#include "oru/desktop/private_folder.hpp"
#include "oru/desktop/updater/minisign.hpp"
#include "oru/json/value.hpp"

namespace oru::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

auto updater_log() { return base::logger("oru_desktop::updater"); }

// The error code is swallowed, so a cancelled timer makes the wait end early instead of throwing
// into the coroutine.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// True for an empty string as well; install_id checks the length first.
bool is_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Reads at most 4096 bytes and silently cuts off the rest, which is plenty for the one-line files
// kept here. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// The download address: https, or plain http to this machine only.
bool download_address_allowed(std::string_view url) {
    if (url.starts_with("https://")) return true;
    for (std::string_view local : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                                   "http://[::1]:", "http://[::1]/"})
        if (url.starts_with(local)) return true;
    return false;
}

constexpr std::string_view ending_text = "the program is ending";

// Whether the process `pid` still runs (one of another user's counts as running).
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The process id in a file name made of `prefix`, the id and `suffix`.
std::optional<pid_t> pid_in_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The size test demands at least one character between the two, and keeps prefix and suffix
    // from overlapping in a short name. With "release-" and ".part", "release-812.part" gives 812.
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // All of the middle must be digits, so "12x" is refused, as is a number too large for a pid.
    // Zero and negative values are refused because kill() takes them as process groups, not as one
    // process.
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    return pid;
}

// Removes the regular files in `folder` named `prefix`, a process id and `suffix`
// whose process is for `gone` to decide.
void remove_files_of(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                     const std::function<bool(pid_t)>& gone) {
    std::error_code ec;
    // A folder that does not exist sets `ec`, and the loop is then skipped: nothing to remove is
    // not an error.
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto pid = pid_in_name(name, prefix, suffix);
        if (!pid || !gone(*pid)) continue;
        std::error_code type_ec;
        // is_regular_file follows links, so a link to a regular file would pass without the second
        // test.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        if (::unlink(it->path().c_str()) == 0)
            updater_log()->info("removed {}, left by an ended update", it->path().string());
    }
}

// An empty `pre` means a full release, which compare_versions ranks above its pre-releases.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;
};

// Takes "v1.2.3-rc.1+build" apart into 1, 2, 3 and "rc.1". Anything without exactly three numbers
// gives nullopt.
std::optional<Version> parse_version(std::string_view s) {
    if (s.starts_with('v')) s.remove_prefix(1);
    // Build metadata is cut before the dash is looked for, since it may hold a dash itself:
    // "1.2.3+a-b" has no pre-release.
    if (const auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    Version v;
    if (const auto dash = s.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(s.substr(dash + 1));
        if (v.pre.empty()) return std::nullopt;
        s = s.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = s.find('.');
        const auto part = s.substr(0, dot);
        if (part.empty() || (i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        // from_chars into an unsigned type takes no sign or blank and reports overflow, so a
        // number beyond 64 bits makes the version unreadable rather than wrapping round.
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    }
    return v;
}

// The order of two pre-release parts: dot-separated identifiers from the left, numeric
// ones by their value and below any alphanumeric one, the others as text; when all
// shared ones are equal, the part with fewer identifiers comes first.
int compare_pre_releases(std::string_view a, std::string_view b) {
    auto numeric = [](std::string_view id) {
        return !id.empty() && std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; });
    };
    // What is left of each part; none once its last identifier is taken.
    std::optional<std::string_view> left_a = a, left_b = b;
    // Takes the next identifier and moves `left` past it. After the last one `left` becomes
    // nullopt rather than empty, which keeps "rc" (used up) apart from "rc." (an empty identifier
    // to come).
    auto next = [](std::optional<std::string_view>& left) {
        const auto dot = left->find('.');
        const auto id = left->substr(0, dot);
        if (dot == std::string_view::npos)
            left.reset();
        else
            left = left->substr(dot + 1);
        return id;
    };
    while (left_a && left_b) {
        auto x = next(left_a), y = next(left_b);
        const bool x_numeric = numeric(x), y_numeric = numeric(y);
        if (x_numeric != y_numeric) return x_numeric ? -1 : 1;
        if (x_numeric) {
            // By value, of any length: without leading zeros the longer one is larger.
            x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
            // An identifier of zeros only becomes empty here, so "0" and "00" compare equal. For
            // "rc.2" and "rc.10" the lengths 1 and 2 already decide.
            y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        }
        // Numbers that get here have equal length, and for those text order is also the order of
        // value.
        if (const int c = x.compare(y)) return c < 0 ? -1 : 1;
    }
    return left_a ? 1 : (left_b ? -1 : 0);
}

}  // namespace

// Returns -1, 0 or 1 as `a` is below, equal to or above `b`, and nullopt when either cannot be
// read. Callers must test for nullopt before using the number; an engaged 0 means equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto x = parse_version(a), y = parse_version(b);
    if (!x || !y) return std::nullopt;
    auto cmp = [](auto p, auto q) { return p < q ? -1 : (p > q ? 1 : 0); };
    if (int c = cmp(x->major, y->major)) return c;
    if (int c = cmp(x->minor, y->minor)) return c;
    if (int c = cmp(x->patch, y->patch)) return c;
    // With equal numbers the side without a pre-release is newer: 1.2.0 is above 1.2.0-rc.1. When
    // neither has one, the comparison below gets two empty strings and returns 0.
    if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
    return compare_pre_releases(x->pre, y->pre);
}

// Accepts two shapes: an entry per platform under "platforms", or url and signature at the top
// level. The values are only checked to be strings; the address is judged in download() and the
// signature in verify_release_file().
[[nodiscard]] std::expected<OfferedRelease, std::string> read_release(std::string_view text,
                                                                      std::string_view platform) {
    auto parsed = json::Value::parse(text);
    if (!parsed || !parsed->is_object()) return std::unexpected("the release description is not a JSON object");
    const json::Value& doc = *parsed;
    auto text_of = [](const json::Value* v) -> std::optional<std::string> {
        if (!v || !v->is_string()) return std::nullopt;
        return v->as_string();
    };
    OfferedRelease r;
    auto version = text_of(doc.find("version"));
    if (!version) return std::unexpected("the release description names no version");
    r.version = *version;
    const json::Value* entry = &doc;
    if (const json::Value* platforms = doc.find("platforms")) {
        // Once "platforms" is present it is binding: a missing entry is an error and never falls
        // back to the top-level fields, which could belong to another platform.
        entry = platforms->is_object() ? platforms->find(platform) : nullptr;
        if (!entry || !entry->is_object())
            return std::unexpected(fmt::format("the release has no entry for {}", platform));
    }
    auto url = text_of(entry->find("url"));
    auto signature = text_of(entry->find("signature"));
    if (!url || !signature) return std::unexpected("the release entry lacks its url or signature");
    r.url = *url;
    r.signature = *signature;
    return r;
}

// Returns the stored id if it is 32 hex digits after trimming, and otherwise makes and stores a
// new one from 16 random bytes. If storing fails the new id is still returned, so the check goes
// on, but the next call will make a different one.
std::optional<std::string> install_id(const fs::path& data_dir) {
    if (data_dir.empty()) return std::nullopt;
    const fs::path file = data_dir / "install-id";
    if (auto text = read_small_file(file)) {
        const auto id = trim_spaces(*text);
        if (id.size() == 32 && is_hex(id)) return std::string(id);
    }
    std::array<std::uint8_t, 16> bits{};
    base::system_random()->fill(bits);
    std::string id;
    for (auto b : bits) id += fmt::format("{:02x}", b);
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << id;
    // Closing first flushes the buffer, so that a full disk shows in the stream state tested next.
    out.close();
    if (!out) updater_log()->debug("storing the install ID failed: {}", "the file cannot be written");
    return id;
}

// Ties together key, signature, file and version, and returns the version only when all agree. The
// key and signature texts are parsed before the file is read, so malformed ones fail without
// hashing a large download.
[[nodiscard]] std::expected<std::string, std::string> verify_release_file(const fs::path& file,
                                                                          std::string_view signature,
                                                                          std::string_view public_key,
                                                                          std::string_view expected_version) {
    if (public_key.empty()) return std::unexpected("this build has no update key");
    auto key = parse_minisign_key(public_key);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_minisign_signature(signature);
    if (!sig) return std::unexpected(sig.error());
    auto hash = blake2b_file(file);
    if (!hash) return std::unexpected(hash.error());
    auto comment = verify_minisign(*key, *sig, *hash);
    if (!comment) return std::unexpected(comment.error());
    auto version = trusted_comment_version(*comment);
    if (!version) return std::unexpected(version.error());
    // An older release also carries a genuine signature and would pass everything above; this
    // comparison stops it from being installed under a newer number. It compares text, so "v1.2.0"
    // does not match "1.2.0".
    if (*version != expected_version)
        return std::unexpected(fmt::format("the signature is for version {}, not {}", *version, expected_version));
    return *version;
}

// Writes a complete copy next to the program and renames it over the program in one step. The copy
// must be in the same folder because rename works only within one file system; done this way, the
// program's path names either the whole old file or the whole new one, even if the process dies
// midway. A running program keeps the old file open undisturbed.
[[nodiscard]] std::expected<void, std::string> replace_program(const fs::path& file, const fs::path& program) {
    const fs::path beside =
        program.parent_path() / fmt::format(".{}.update-{}", program.filename().string(), ::getpid());
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return std::unexpected("the downloaded file cannot be read");
    // O_EXCL and O_NOFOLLOW refuse a name that already exists, links included, so nothing already
    // there is written to. Until the copy is complete only its owner has access.
    const int out = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (out < 0) {
        ::close(in);
        return std::unexpected(fmt::format("the program's folder cannot be written: {}", std::strerror(errno)));
    }
    bool ok = true;
    char buffer[1 << 16];
    for (;;) {
        const auto n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        // A write that takes fewer bytes than asked counts as a failure; the copy is given up, not
        // resumed.
        if (n < 0 || ::write(out, buffer, static_cast<std::size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    // The order matters: contents and mode reach the disk before the rename. Otherwise a crash
    // could leave the program's name on a file whose data was never written. fchmod sets 0755
    // regardless of the umask that applied at creation.
    ok = ok && ::fchmod(out, 0755) == 0 && ::fsync(out) == 0;
    ::close(in);
    // close() stands on the left so that it runs even after a failure, and its own error still
    // counts.
    ok = ::close(out) == 0 && ok;
    if (ok) ok = ::rename(beside.c_str(), program.c_str()) == 0;
    if (!ok) {
        const std::string why = std::strerror(errno);
        ::unlink(beside.c_str());
        return std::unexpected(fmt::format("the program file cannot be replaced: {}", why));
    }
    // Syncing the folder makes the rename itself last through a power cut. The program is already
    // replaced by now, so a failure here is not reported.
    if (const int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Gives the current program a second name before replace_program() takes over the first. The
// rename there changes only what the program's path refers to, so the kept name still leads to the
// old contents and install_pending() can rename it back.
[[nodiscard]] std::expected<fs::path, std::string> keep_program(const fs::path& program) {
    const fs::path kept =
        program.parent_path() / fmt::format(".{}.previous-{}", program.filename().string(), ::getpid());
    ::unlink(kept.c_str());
    // A second name for the same file costs nothing; where the file system has no
    // such names, a copy does.
    if (::link(program.c_str(), kept.c_str()) == 0) return kept;
    std::error_code ec;
    if (fs::copy_file(program, kept, fs::copy_options::overwrite_existing, ec)) return kept;
    return std::unexpected(fmt::format("the program file cannot be kept: {}", ec.message()));
}

// Returns only on failure, with the reason as text; on success execv turns this process into the
// new program. The process id stays the same, which remove_leftovers() relies on.
std::string restart_program(const fs::path& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers refer into `arguments`, which outlives the call. execv takes non-const pointers
    // for historical reasons but does not write through them.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    // The new program starts as this one did: with the real-time limit of a call in
    // progress and none of the handler that makes it harmless, a real-time thread of
    // it would be killed at the limit; with its signal blocked, one that takes the
    // signal itself would wait for it in vain.
    base::restore_inherited_realtime_limit();
    ::execv(program.c_str(), argv.data());
    // Saved at once, because the calls below may change errno.
    const int failed = errno;
    // The old program goes on running after a failed execv, so it takes up again the limit and the
    // blocked signal given up for the new one.
    base::renew_realtime_limit();
    base::block_realtime_limit_signal();
    return std::strerror(failed);
}

Updater::Updater(std::shared_ptr<Updates> updates, std::shared_ptr<client_core::HttpClient> http, UpdaterConfig config,
                 UpdaterHooks hooks)
    : updates_(std::move(updates)), http_(std::move(http)), config_(std::move(config)), hooks_(std::move(hooks)) {}

bool Updater::self_update_on() const { return !config_.package_managed && !config_.public_key.empty(); }

// True while a verified release waits for install_pending(); as long as it does, check() returns
// without asking the service.
bool Updater::pending() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.has_value();
}

// Only "checking" and "downloading" can carry the startup mark, and only while the hold lasts; any
// other state goes out with it false.
void Updater::emit(std::string state, std::optional<std::string> version, std::optional<float> progress,
                   std::optional<std::uint32_t> restart_in) {
    // Worked out before the next statement, which moves `state` away.
    const bool startup = state == "checking" || state == "downloading" ? startup_hold_.load() : false;
    updates_->emit_update_status({std::move(state), std::move(version), progress, restart_in, startup});
}

// The reason goes to the log only; the status says just "error". Dropping the hold means that a
// later check will not install on its own as part of the launch.
void Updater::fail_check(std::string_view line) {
    updater_log()->info("update check failed: {}", line);
    startup_hold_ = false;
    emit("error");
}

std::optional<std::string> Updater::remembered_failure() const {
    auto text = read_small_file(config_.data_dir / "update-failed");
    if (!text) return std::nullopt;
    return std::string(trim_spaces(*text));
}

// Holds one version, the last that failed, and overwrites any earlier one. check() compares it
// with the release it has just verified and then waits for the user instead of installing by
// itself.
void Updater::remember_failure(const std::string& version) const {
    std::error_code ec;
    fs::create_directories(config_.data_dir, ec);
    std::ofstream(config_.data_dir / "update-failed", std::ios::trunc) << version;
}

// Starts two coroutines: a watchdog that ends the startup hold if the first check is slow, and the
// endless check loop. Each holds a shared pointer to this object, so it must be owned by a
// shared_ptr already, and the loop keeps it alive as long as it runs. stop() does not end the
// loop; it makes each further check() return at once.
void Updater::start(const asio::any_io_executor& executor) {
    auto self = shared_from_this();
    asio::co_spawn(
        executor,
        [self]() -> asio::awaitable<void> {
            co_await sleep_for(self->config_.timings.startup_guard);
            // Only a check still waiting for its answer counts as slow; a download in progress
            // keeps the hold.
            if (self->updates_->status().state != "checking") co_return;
            updater_log()->info("update check is slow; opening the app meanwhile");
            // The exchange makes sure the status is sent again only if the hold was still on. The
            // copy changes nothing but the startup mark.
            if (self->startup_hold_.exchange(false)) {
                auto s = self->updates_->status();
                s.startup = false;
                self->updates_->emit_update_status(std::move(s));
            }
        },
        asio::detached);
    asio::co_spawn(
        executor,
        [self]() -> asio::awaitable<void> {
            self->remove_leftovers();
            for (;;) {
                co_await self->check();
                const auto jitter = static_cast<std::uint64_t>(self->config_.timings.jitter.count());
                // A zero jitter must not reach the modulo, which would divide by zero. With a
                // jitter of 1000 the extra wait is 0 to 999 ms, so that many installations do not
                // ask in step.
                const auto extra = jitter ? base::system_random()->next_u64() % jitter : 0;
                co_await sleep_for(self->config_.timings.period + std::chrono::milliseconds(extra));
            }
        },
        asio::detached);
}

// Spares this process's own file and those of running instances that share the data folder, since
// they may still be downloading. Runs at start and again before each download.
void Updater::remove_stale_downloads() const {
    if (config_.data_dir.empty()) return;
    const pid_t own = ::getpid();
    remove_files_of(config_.data_dir / "updates", "release-", ".part",
                    [own](pid_t pid) { return pid != own && !process_runs(pid); });
}

void Updater::remove_leftovers() const {
    remove_stale_downloads();
    if (config_.program.empty()) return;
    const std::string name = config_.program.filename().string();
    // The program kept while an update started: once this process runs, the update
    // it belonged to has started (the pid stays the same across the restart), or the
    // instance that kept it has ended.
    const pid_t own = ::getpid();
    // Here the own pid counts as removable, the opposite of the two other clean-ups: a restart
    // through execv keeps the pid, so a kept program with this number comes from the update that
    // has just started.
    remove_files_of(config_.program.parent_path(), fmt::format(".{}.previous-", name), "",
                    [own](pid_t pid) { return pid == own || !process_runs(pid); });
    // A copy with the own pid would belong to an install of this very process, so only those of
    // ended processes go.
    remove_files_of(config_.program.parent_path(), fmt::format(".{}.update-", name), "",
                    [own](pid_t pid) { return pid != own && !process_runs(pid); });
}

void Updater::stop() {
    // Set before the mutex is taken. download() tests the flag and records its path under that
    // same mutex, so either it sees the flag and creates no file, or the path is recorded by the
    // time the lock is held here and the file is removed.
    stopped_ = true;
    std::lock_guard lock(download_mutex_);
    // The file goes now; its space comes back once the download lets go of it.
    if (downloading_) ::unlink(downloading_->c_str());
}

// One full round, from the question to the service up to an install at launch, a countdown or a
// "ready" status. It holds the checking flag all the way, countdown included, so a second call in
// the meantime returns at once.
asio::awaitable<void> Updater::check() {
    if (checking_.exchange(true)) co_return;
    // Clears the flag on every way out from here on, exceptions included. It is declared after the
    // exchange, so a call that was turned away does not clear the flag of the one running.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = false; }
    } release_permit{checking_};
    // A release already waiting is not looked up again, and its file is not downloaded over.
    if (pending() || stopped_) co_return;
    if (config_.package_managed) {
        // The system's package manager keeps this copy current: nothing was checked, so
        // nothing is claimed about it.
        updater_log()->info("self-update is off: installed by the system's package manager");
        startup_hold_ = false;
        emit("idle");
        co_return;
    }
    // Without the key no release can be verified: the service is still asked, and a
    // newer release is only offered for the user to fetch.
    const bool installs = !config_.public_key.empty();
    if (!installs) updater_log()->info("self-update is off: this build has no update key");
    emit("checking");
    // The version is encoded as a path segment because it may hold characters such as "+" from its
    // build part.
    std::string url = fmt::format("{}/v1/updates/{}/{}/{}/{}", config_.server, config_.channel, config_.target,
                                  config_.arch, base::encode_path_segment(config_.current_version));
    if (auto id = install_id(config_.data_dir)) url += "?installId=" + base::form_urlencode(*id);
    client_core::HttpRequest request;
    request.url = url;
    request.headers.push_back({"accept", "application/json"});
    request.timeout = config_.timings.check_timeout;
    // The description may be at most 1 MiB; the release itself comes through download() with its
    // own limit.
    auto reply = co_await http_->send(std::move(request), 1u << 20);
    if (!reply) co_return fail_check(model::client_error_text(reply.error()));
    // 204 carries no body and means there is nothing newer, so it has to be handled before the
    // body is parsed.
    if (reply->status == 204) {
        startup_hold_ = false;
        co_return emit("upToDate");
    }
    if (reply->status < 200 || reply->status >= 300) co_return fail_check(fmt::format("HTTP {}", reply->status));
    auto offered = read_release(reply->body, config_.target + "-" + config_.arch);
    if (!offered) co_return fail_check(offered.error());
    const auto order = compare_versions(offered->version, config_.current_version);
    if (!order) co_return fail_check(fmt::format("{} is not a version", offered->version));
    // An equal or older offer counts as up to date, so the service cannot move the program back to
    // an earlier version.
    if (*order <= 0) {
        startup_hold_ = false;
        co_return emit("upToDate");
    }
    if (!installs) {
        updater_log()->info("update {} is available from the web site", offered->version);
        startup_hold_ = false;
        co_return emit("available", offered->version);
    }
    updater_log()->info("update {} found, downloading", offered->version);
    auto file = co_await download(*offered);
    // Starts as an error with empty text only because the type needs a value; both branches below
    // replace it.
    std::expected<std::string, std::string> verified = std::unexpected(std::string());
    if (file)
        verified = verify_release_file(*file, offered->signature, config_.public_key, offered->version);
    else
        verified = std::unexpected(file.error());
    if (!verified) {
        updater_log()->warn("update {}: download or verification failed: {}", offered->version, verified.error());
        std::error_code ec;
        // Only a file that arrived but failed verification is left to remove; download() cleans up
        // after its own failures.
        if (file) fs::remove(*file, ec);
        startup_hold_ = false;
        co_return emit("error");
    }
    {
        // Stored before "ready" is sent, so that an install requested in answer to that status
        // finds it.
        std::lock_guard lock(pending_mutex_);
        pending_ = Pending{*verified, offered->signature, *file};
    }
    const std::string version = *verified;
    // A release that failed to install before is installed only when the user asks:
    // installing, restarting and failing again must not loop.
    const bool failed_before = remembered_failure() == version;
    // Without the hook no call is assumed. It is a function because the answer is needed again
    // after the countdown, when a call may have begun.
    auto voice = [&] { return hooks_.voice_active && hooks_.voice_active(); };
    // While the app is still held at launch nothing is interrupted, so the install goes ahead
    // without a countdown. A call in progress or an earlier failure of this version leads to
    // "ready" instead.
    if (startup_hold_ && !voice() && !failed_before) {
        updater_log()->info("installing update {} at launch", version);
        co_await install_pending(true);
        co_return;
    }
    startup_hold_ = false;
    const bool countdown =
        std::chrono::steady_clock::now() - started_ < config_.timings.early && !voice() && !deferred_ && !failed_before;
    // The status carries a fixed 10, whereas the wait below lasts timings.countdown, which is set
    // separately. Without a countdown the field stays empty and the update waits for
    // install_pending() to be called.
    emit("ready", version, std::nullopt, countdown ? std::optional<std::uint32_t>(10) : std::nullopt);
    if (!countdown) co_return;
    co_await sleep_for(config_.timings.countdown);
    // Both conditions are read afresh, as either may have changed during the wait. If the user has
    // installed in the meantime, the pending release is gone and install_pending() returns without
    // doing anything.
    if (!deferred_ && !voice()) {
        updater_log()->info("installing the update at startup");
        co_await install_pending(true);
        co_return;
    }
    // Reached when a call began or the user deferred. The count is taken out of the status so that
    // no restart stays announced; after defer() it is already gone and nothing is sent.
    auto s = updates_->status();
    if (s.restart_in) {
        s.restart_in.reset();
        updates_->emit_update_status(std::move(s));
    }
}

// Streams the release into a file named for this process and returns its path once the data is on
// disk. The contents are unverified at this point; that is the caller's next step. On failure the
// file is removed.
asio::awaitable<std::expected<fs::path, std::string>> Updater::download(const OfferedRelease& release) {
    using Result = std::expected<fs::path, std::string>;
    if (!download_address_allowed(release.url)) co_return Result(std::unexpected("the download address is not https"));
    auto folder = private_folder(config_.data_dir / "updates");
    if (!folder) co_return Result(std::unexpected(folder.error()));
    remove_stale_downloads();
    const fs::path path = *folder / fmt::format("release-{}.part", ::getpid());
    ::unlink(path.c_str());
    int fd = -1;
    {
        // Testing the flag, creating the file and recording its path form one step as seen from
        // stop(), which takes the same mutex.
        std::lock_guard lock(download_mutex_);
        if (stopped_) co_return Result(std::unexpected(std::string(ending_text)));
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) co_return Result(std::unexpected("the download file cannot be made"));
        downloading_ = path;
    }
    // Runs on every way out once the file is open. Clearing the path also means that a later
    // stop() leaves the finished file alone.
    struct Close {
        Updater& self;
        int fd;
        ~Close() {
            ::close(fd);
            std::lock_guard lock(self.download_mutex_);
            self.downloading_.reset();
        }
    } closer{*this, fd};

    const std::uint64_t cap = config_.max_download;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    // No real step is -1, so the first chunk always sends a status.
    int last_step = -1;
    const std::string version = release.version;
    client_core::ReplySink sink;
    // The callbacks refer to locals of this coroutine, which stay valid because it waits for
    // send_streamed() before leaving.
    sink.on_head = [&](const client_core::HttpResponse& head,
                       std::optional<std::uint64_t> length) -> std::expected<void, model::ClientError> {
        if (head.status < 200 || head.status >= 300)
            return std::unexpected(
                model::ClientError::network(fmt::format("Download request failed with status: {}", head.status)));
        // Turns down a too large release before any of it is stored. The length may be missing or
        // wrong, so the chunks are counted against the same limit.
        if (length && *length > cap)
            return std::unexpected(
                model::ClientError::network(fmt::format("the download is larger than {} bytes", cap)));
        total = length;
        return {};
    };
    sink.on_chunk = [&](std::string_view chunk) -> std::expected<void, model::ClientError> {
        if (stopped_) return std::unexpected(model::ClientError::network(std::string(ending_text)));
        received += chunk.size();
        if (received > cap)
            return std::unexpected(
                model::ClientError::network(fmt::format("the download is larger than {} bytes", cap)));
        // write() may take only part of a chunk; the loop carries on from where it stopped.
        for (std::size_t at = 0; at < chunk.size();) {
            const auto n = ::write(fd, chunk.data() + at, chunk.size() - at);
            if (n <= 0) return std::unexpected(model::ClientError::storage("the download cannot be written"));
            at += static_cast<std::size_t>(n);
        }
        std::optional<float> fraction;
        // Without a known length the step stays 0, so a single status without a fraction is sent
        // for the whole download.
        int step = 0;
        if (total) {
            // The max avoids a division by zero when the announced length is 0.
            fraction = static_cast<float>(received) / static_cast<float>(std::max<std::uint64_t>(*total, 1));
            // Twenty steps of 5 percent: 25 of 100 bytes give 0.25 and step 5. The upper bound is
            // the largest float that fits an int, so the cast stays defined even if far more
            // arrives than was announced.
            step = static_cast<int>(std::min(*fraction * 20.0f, 2147483520.0f));
        }
        // Sends a status when the step changes, not for each chunk, which keeps a large download
        // from flooding the listeners.
        if (step != last_step) {
            last_step = step;
            emit("downloading", version, fraction);
        }
        return {};
    };
    client_core::HttpRequest request;
    request.url = release.url;
    request.headers.push_back({"accept", "application/octet-stream"});
    request.timeout = config_.timings.download_timeout;
    auto reply = co_await http_->send_streamed(std::move(request), std::move(sink));
    const bool synced = ::fsync(fd) == 0;
    // The flag is tested once more because stop() may have come after the last chunk, in which
    // case the name is already gone and the path must not be returned. In the message, stopping
    // comes before a write failure, and that before a network error.
    if (!reply || !synced || stopped_) {
        ::unlink(path.c_str());
        co_return Result(std::unexpected(stopped_ ? std::string(ending_text)
                                         : reply  ? std::string("the download cannot be written")
                                                  : model::client_error_text(reply.error())));
    }
    co_return Result(path);
}

// Runs the steps in a chain where each needs the one before: verify, keep the old program, replace
// it, restart. The first failure skips the rest and falls through to the common clean-up below.
// When `restart_on_failure` is set, a failed install ends with a restart of the program, or with
// an exit if that does not work either.
asio::awaitable<void> Updater::install_pending(bool restart_on_failure) {
    std::optional<Pending> taken;
    {
        std::lock_guard lock(pending_mutex_);
        // Taking the release out under the lock means that of two calls only one installs; the
        // other finds nothing and returns.
        taken.swap(pending_);
    }
    if (!taken) co_return;
    emit("installing", taken->version);
    if (hooks_.shutdown) co_await hooks_.shutdown();
    std::string failure;
    // Verified a second time because the file may have lain on disk for long since check(), and
    // what matters is what gets installed now.
    if (auto verified = verify_release_file(taken->file, taken->signature, config_.public_key, taken->version);
        !verified) {
        failure = verified.error();
    } else if (auto kept = keep_program(config_.program); !kept) {
        failure = kept.error();
    } else if (auto replaced = replace_program(taken->file, config_.program); !replaced) {
        ::unlink(kept->c_str());
        // The program's path was not taken over in this case, so the extra name made by
        // keep_program() is simply dropped.
        failure = replaced.error();
    } else {
        // What is left of the download no longer matters once the program is replaced;
        // a failure to remove it must not end the install here.
        std::error_code left;
        fs::remove(taken->file, left);
        auto l = updater_log();
        l->info("starting the update installer; Vell exits now");
        // Flushed now because a successful restart does not come back here to write out buffered
        // lines.
        l->flush();
        // The kept program stays until the new one runs: that one removes it.
        if (hooks_.restart && hooks_.restart(config_.program)) co_return;
        failure = "the updated program could not be started";
        // A signed program that does not start must not take the place of one that
        // did: the next start, or the restart below, runs the previous one.
        if (::rename(kept->c_str(), config_.program.c_str()) != 0)
            updater_log()->error("putting the previous program back failed: {}", std::strerror(errno));
    }
    std::error_code ec;
    // The file may be gone already if the failure came after the replacement; removing a missing
    // file is not an error.
    fs::remove(taken->file, ec);
    updater_log()->error("installing the update failed: {}", failure);
    // Written before the restart below, so that the restarted program does not install the same
    // version by itself and fail in a loop.
    remember_failure(taken->version);
    startup_hold_ = false;
    emit("error");
    if (!restart_on_failure) co_return;
    // The shutdown hook has already run, so the program cannot simply carry on: it is started
    // afresh, and if that fails the exit hook ends it.
    if (hooks_.restart && hooks_.restart(config_.program)) co_return;
    if (hooks_.exit) hooks_.exit();
}

// Calls off an automatic install. The flag is set first, so a countdown that ends at this moment
// already sees it, and then the announced restart is taken out of the status. check() does not
// reset the flag, so later rounds give no countdown either; the pending release stays and can
// still be installed on request.
void Updater::defer() {
    deferred_ = true;
    auto s = updates_->status();
    if (s.restart_in) {
        s.restart_in.reset();
        updates_->emit_update_status(std::move(s));
    }
}

}  // namespace oru::desktop
