#pragma once
// One running instance per data folder. The first start holds a lock file and
// listens on a Unix socket in the runtime folder; a later start finds the lock
// taken, hands its command line to the running instance over the socket and ends.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace oru::desktop {

struct InstanceKey {
    std::filesystem::path lock_path;
    std::filesystem::path socket_path;
};

// The lock and socket of one data folder, in `runtime_dir`.
[[nodiscard]] InstanceKey instance_key(const std::filesystem::path& runtime_dir, const std::filesystem::path& data_dir);

// The runtime folder: $XDG_RUNTIME_DIR, else the temporary folder.
[[nodiscard]] std::filesystem::path runtime_folder();

// The hand-over message: the later start's arguments (program path first) as one
// JSON array of strings on one line.
[[nodiscard]] std::string encode_handover(const std::vector<std::string>& arguments);
[[nodiscard]] std::optional<std::vector<std::string>> decode_handover(std::string_view line);

class PrimaryInstance {
public:
    PrimaryInstance(PrimaryInstance&& other) noexcept;
    PrimaryInstance& operator=(PrimaryInstance&&) = delete;
    ~PrimaryInstance();

    // The listening socket, for the main loop to watch.
    int listen_fd() const { return listen_fd_; }
    // Takes one waiting hand-over (the socket is readable) and acknowledges it;
    // nullopt when the connection carried no valid message.
    std::optional<std::vector<std::string>> accept_handover();

private:
    friend std::expected<std::optional<PrimaryInstance>, std::string> become_primary(const InstanceKey& key);
    PrimaryInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::filesystem::path socket_path_;
};

// The lock when this is the first instance; nullopt when another instance holds
// it; an error when the lock or the socket cannot be made at all.
[[nodiscard]] std::expected<std::optional<PrimaryInstance>, std::string> become_primary(const InstanceKey& key);

// Gives the arguments to the running instance and waits for its acknowledgement,
// at most `timeout`. False when the hand-over did not complete.
[[nodiscard]] bool hand_over(const InstanceKey& key, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds timeout);

// Whether a process other than this one holds a file under `folder` open.
[[nodiscard]] bool folder_held_by_others(const std::filesystem::path& folder);

// Waits, at most `bound`, until no other process holds a file under `folder` open.
// The web view's storage of a run that has just ended is still being written by the
// helper processes that run left behind; a start that read it now would find the
// settings as they were before the last changes. Answers how long it waited, or
// nullopt when the folder was still held at the bound.
[[nodiscard]] std::optional<std::chrono::milliseconds> wait_until_folder_released(const std::filesystem::path& folder,
                                                                                  std::chrono::milliseconds bound);

}  // namespace oru::desktop
