/*
 * Picks one process per data folder through an exclusive file lock, and lets later processes pass
 * their arguments to it over a Unix socket. instance_key derives both paths from the folder;
 * become_primary takes the lock and listens, or reports that another process holds it. A process
 * that did not get the lock calls hand_over, which sends one line of JSON and waits for the "ok"
 * that accept_handover writes once the line has decoded. The lock, not the socket file, decides
 * who is primary, so the socket file is created and removed with the lock held.
 */
#include "oru/desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "oru/json/value.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop {

namespace fs = std::filesystem;

namespace {

// FNV-1a: stable across builds, unlike std::hash.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

bool fill_address(sockaddr_un& addr, const fs::path& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    // The path must leave room for its terminating zero, which the copy below includes.
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

// Reads up to a newline or the deadline.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline, std::size_t limit) {
    std::string out;
    char buf[4096];
    for (;;) {
        // Recomputed on each pass, so interrupted calls or a peer that sends a few bytes at a time
        // cannot stretch the deadline. The cast truncates: less than a millisecond left counts as
        // expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed; a partial line without its newline is dropped.
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
        // Looked for before the size check, and anything after the first newline is discarded.
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
        if (out.size() > limit) return std::nullopt;
    }
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. A short send is normal, so the loop goes on with the rest.
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

constexpr std::size_t max_message = 1 << 20;

}  // namespace

InstanceKey instance_key(const fs::path& runtime_dir, const fs::path& data_dir) {
    // Different spellings of one folder must hash alike, or two processes would each become
    // primary. This works on the text of the path, so symbolic links are not resolved.
    fs::path folder = fs::absolute(data_dir).lexically_normal();
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();  // "a/b/" is "a/b"
    const std::string id = fmt::format("{:016x}", fnv1a(folder.string()));
    return {runtime_dir / fmt::format("oru-{}.lock", id), runtime_dir / fmt::format("oru-{}.sock", id)};
}

fs::path runtime_folder() {
    // A relative value is ignored, since it would mean a different folder for each working
    // directory.
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && v[0] == '/') return v;
    return fs::temp_directory_path();
}

std::string encode_handover(const std::vector<std::string>& arguments) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& a : arguments) w.string(a);
    w.end_array();
    // JSON strings escape newlines, so this raw one can only be the end mark that read_line looks
    // for.
    out.push_back('\n');
    return out;
}

std::optional<std::vector<std::string>> decode_handover(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto parsed = json::Value::parse(line);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : parsed->as_array()) {
        // One item that is not a string rejects the whole message. An empty array is valid and
        // gives an empty list, which differs from nullopt.
        if (!item.is_string()) return std::nullopt;
        out.emplace_back(item.as_string());
    }
    return out;
}

PrimaryInstance::PrimaryInstance(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

// The source is left with -1 descriptors, so its destructor closes nothing and does not delete the
// socket file now owned here.
PrimaryInstance::PrimaryInstance(PrimaryInstance&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      socket_path_(std::move(other.socket_path_)) {}

PrimaryInstance::~PrimaryInstance() {
    // The socket file goes while the lock is still held. Released first, the lock could pass to a
    // new primary whose fresh socket file would then be deleted here.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        std::error_code ec;
        fs::remove(socket_path_, ec);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::optional<std::vector<std::string>> PrimaryInstance::accept_handover() {
    // The listening socket is non-blocking, so this returns nullopt at once when nobody is
    // waiting. The accepted descriptor does not inherit that flag on Linux.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto line = read_line(fd, std::chrono::steady_clock::now() + std::chrono::seconds(2), max_message);
    std::optional<std::vector<std::string>> out;
    if (line) out = decode_handover(*line);
    // A message that fails to decode gets no reply, so hand_over returns false on the other side.
    // A failed reply does not discard the arguments.
    if (out) (void)write_all(fd, "ok\n");
    ::close(fd);
    return out;
}

[[nodiscard]] std::expected<std::optional<PrimaryInstance>, std::string> become_primary(const InstanceKey& key) {
    std::error_code ec;
    fs::create_directories(key.lock_path.parent_path(), ec);
    int lock_fd = ::open(key.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return std::unexpected(fmt::format("lock file: {}", std::strerror(errno)));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may overwrite errno.
        int e = errno;
        ::close(lock_fd);
        if (e == EWOULDBLOCK) return std::optional<PrimaryInstance>{};
        return std::unexpected(fmt::format("lock file: {}", std::strerror(e)));
    }
    // Holding the lock: a socket file left by a run that crashed is stale.
    fs::remove(key.socket_path, ec);
    sockaddr_un addr;
    if (!fill_address(addr, key.socket_path)) {
        ::close(lock_fd);
        return std::unexpected("socket path too long");
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        ::close(lock_fd);
        return std::unexpected(fmt::format("socket: {}", why));
    }
    ::chmod(key.socket_path.c_str(), 0600);
    return std::optional<PrimaryInstance>{PrimaryInstance(lock_fd, fd, key.socket_path)};
}

bool hand_over(const InstanceKey& key, const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
    // One deadline covers both the connection attempts and the wait for the reply.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_un addr;
    if (!fill_address(addr, key.socket_path)) return false;
    const std::string message = encode_handover(arguments);
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            bool ok = write_all(fd, message);
            auto reply = ok ? read_line(fd, deadline, 16) : std::nullopt;
            ::close(fd);
            // Once connected, the outcome is final: trying again could deliver the same arguments
            // twice.
            return reply && *reply == "ok";
        }
        ::close(fd);
        // The running instance holds the lock but may not listen yet: try again
        // with a growing pause until the deadline.
        if (std::chrono::steady_clock::now() + pause >= deadline) return false;
        std::this_thread::sleep_for(pause);
        // The pauses run 5, 10, 20, 40, 80, 160 and then 200 ms each.
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

}  // namespace oru::desktop
