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

}  // namespace oru::desktop
