#pragma once
// The program's own updates: it asks the service's update route for a release,
// downloads a newer one into a private file under a size cap, checks its signature
// with the public key the program was built with, and installs it by replacing its
// own program file atomically and starting again. A copy installed by the system's
// package manager never updates itself; a build without the key only tells of a
// newer release, for the user to fetch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/client_core/http.hpp"
#include "oru/desktop/updates.hpp"

namespace oru::desktop {

struct UpdateTimings {
    std::chrono::milliseconds startup_guard{6000};
    std::chrono::milliseconds period{10800000};
    std::chrono::milliseconds jitter{1200000};
    std::chrono::milliseconds countdown{10000};
    std::chrono::milliseconds early{120000};  // a countdown only this soon after start
    std::chrono::milliseconds check_timeout{30000};
    std::chrono::milliseconds download_timeout{1800000};
};

struct UpdaterConfig {
    std::string server;  // the service's origin, no trailing "/"
    std::string channel = "stable";
    std::string target = "linux";
    std::string arch = "x86_64";
    std::string current_version;
    std::string public_key;          // the build's minisign public key (base64); empty: no self-update
    std::filesystem::path program;   // the program file an update replaces
    std::filesystem::path data_dir;  // "install-id", "update-failed" and the private "updates" folder
    std::uint64_t max_download = std::uint64_t{512} << 20;
    bool package_managed = false;  // installed by the system's package manager
    UpdateTimings timings;
};

struct UpdaterHooks {
    // Whether the user is in a voice session (no automatic install then).
    std::function<bool()> voice_active;
    // The shell's shutdown body: windows closed, the client stopped.
    std::function<boost::asio::awaitable<void>()> shutdown;
    // Starts `program` in place of this process; false when that failed (true never
    // comes back in the program itself, where the process is replaced).
    std::function<bool(const std::filesystem::path& program)> restart;
    // Ends the program in order. A failed install that cannot start the program
    // again either leaves it with its windows closed and its client stopped: ending
    // is the only way on from there.
    std::function<void()> exit;
};

// The release the service offers: from its description, the entry for this platform.
struct OfferedRelease {
    std::string version;
    std::string url;
    std::string signature;
};
// Reads the update route's JSON answer; an error text when it holds no usable entry.
[[nodiscard]] std::expected<OfferedRelease, std::string> read_release(std::string_view json, std::string_view platform);

// Semantic-version order (pre-release below release); none when either is no version.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The stored install id (32 hexadecimal digits), made and stored when missing or bad.
[[nodiscard]] std::optional<std::string> install_id(const std::filesystem::path& data_dir);

// Checks a downloaded file against the signature and the key: the version the
// signature names, which must equal `expected_version`.
[[nodiscard]] std::expected<std::string, std::string> verify_release_file(const std::filesystem::path& file,
                                                                          std::string_view signature,
                                                                          std::string_view public_key,
                                                                          std::string_view expected_version);

// Puts `file` in place of `program`: written beside it, synced, made executable and
// renamed over it, so the program file is never half written.
[[nodiscard]] std::expected<void, std::string> replace_program(const std::filesystem::path& file,
                                                               const std::filesystem::path& program);

// Keeps the program file as it is, beside it under a name of this process's own, so
// that an update whose new program does not start can be undone. The kept path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> keep_program(const std::filesystem::path& program);

// Starts `program` in place of this process with `arguments` (the program's name
// first); returns only on failure, with its text.
[[nodiscard]] std::string restart_program(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments);

class Updater : public std::enable_shared_from_this<Updater> {
public:
    Updater(std::shared_ptr<Updates> updates, std::shared_ptr<client_core::HttpClient> http, UpdaterConfig config,
            UpdaterHooks hooks);

    // The start-up guard and the periodic loop, on `executor`.
    void start(const boost::asio::any_io_executor& executor);
    // One check and, when a newer release is offered, its download.
    boost::asio::awaitable<void> check();
    // Installs the pending release, if any.
    boost::asio::awaitable<void> install_pending(bool restart_on_failure);
    // Withdraws a running countdown; later releases of this run get none.
    void defer();
    // The program is ending: a download in progress stops at its next piece and its
    // file goes at once (a stalled server would otherwise hold it until the end).
    void stop();
    // Removes what ended instances left: their downloads (a quit, a crash or a kill
    // mid-way) and the previous program file kept while an update started. A file of
    // an instance still running is kept.
    void remove_leftovers() const;

    [[nodiscard]] bool pending() const;
    [[nodiscard]] bool self_update_on() const;

private:
    struct Pending {
        std::string version;
        std::string signature;
        std::filesystem::path file;
    };
    void emit(std::string state, std::optional<std::string> version = std::nullopt,
              std::optional<float> progress = std::nullopt, std::optional<std::uint32_t> restart_in = std::nullopt);
    void fail_check(std::string_view line);
    boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> download(const OfferedRelease& release);
    void remove_stale_downloads() const;
    [[nodiscard]] std::optional<std::string> remembered_failure() const;
    void remember_failure(const std::string& version) const;

    std::shared_ptr<Updates> updates_;
    std::shared_ptr<client_core::HttpClient> http_;
    UpdaterConfig config_;
    UpdaterHooks hooks_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    mutable std::mutex pending_mutex_;
    std::optional<Pending> pending_;
    std::atomic<bool> checking_{false};
    std::atomic<bool> deferred_{false};
    std::atomic<bool> startup_hold_{true};
    std::atomic<bool> stopped_{false};
    mutable std::mutex download_mutex_;
    std::optional<std::filesystem::path> downloading_;  // the file being written
};

}  // namespace oru::desktop
