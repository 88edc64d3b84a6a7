/*
 * Replaces a file's content through a temporary file in the same folder, which is written, synced
 * and then renamed over the target, so a reader opening the target finds the old content or the
 * new. Writers of one path within the process take turns on a lock kept per path. Reading loads a
 * whole file into a string. Errors come back as system error codes.
 */
#include "oru/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace oru::base {

namespace {

// Call it right after the failing call, as later calls may overwrite `errno`.
std::error_code last_error() { return {errno, std::system_category()}; }

// Closes a descriptor on every path out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting the error a delayed write may surface here.
    std::error_code close() {
        const int fd = fd_;
        // Cleared first, so the destructor does not close the number again: another thread may
        // have been given it by then.
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code{} : last_error();
    }

private:
    int fd_;
};

// One lock per target path, kept while some writer uses it.
class PathLocks {
public:
    // The map keeps weak pointers, so a mutex lives as long as some caller holds the returned
    // pointer. Expired entries are swept on each call, which keeps the map from growing with every
    // path ever written.
    std::shared_ptr<std::mutex> lock_for(const std::string& key) {
        std::lock_guard lock(mutex_);
        for (auto it = locks_.begin(); it != locks_.end();) {
            it = it->second.expired() ? locks_.erase(it) : std::next(it);
        }
        auto& slot = locks_[key];
        auto existing = slot.lock();
        if (existing) return existing;
        auto made = std::make_shared<std::mutex>();
        slot = made;
        return made;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

PathLocks& path_locks() {
    static PathLocks locks;
    return locks;
}

// `write` may take fewer bytes than offered: of 10 bytes it may take 4, and the next turn offers
// the remaining 6. An interrupted call is repeated.
std::error_code write_all(int fd, std::string_view contents) {
    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code write_and_rename(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                 std::string_view contents) {
    // `O_EXCL` fails on an existing name instead of writing into it, and that return comes before
    // the `unlink`, so a file not made here is not removed. Mode 0600 passes to the target with
    // the rename.
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0) return last_error();
    std::error_code failure = write_all(file.get(), contents);
    // Synced before the rename: otherwise a crash could leave the target's name on content that
    // never reached the disk.
    if (!failure && ::fsync(file.get()) != 0) failure = last_error();
    const std::error_code closed = file.close();
    // The file is closed even after a failure, but the first error is the one reported.
    if (!failure) failure = closed;
    if (!failure && ::rename(temporary.c_str(), target.c_str()) != 0) failure = last_error();
    if (failure) {
        ::unlink(temporary.c_str());
        return failure;
    }
    // Make the rename itself durable. The new content is in place either way, so
    // a folder that cannot be synced does not turn the write into a failure.
    const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) ::fsync(directory.get());
    return {};
}

}  // namespace

[[nodiscard]] std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                                     std::string_view contents) {
    std::error_code ec;
    // Normalised so that "a/../b" and "b" share one lock. Symbolic links are not resolved, so two
    // names for one file through a link get separate locks.
    const auto absolute = std::filesystem::absolute(target, ec).lexically_normal();
    if (ec) return std::unexpected(ec);
    // A path such as "dir/" ends in no file name and is refused here.
    if (!absolute.has_filename()) return std::unexpected(std::make_error_code(std::errc::is_a_directory));

    const auto lock = path_locks().lock_for(absolute.string());
    // Declared after the pointer, so the mutex is unlocked before its last owner can free it.
    std::lock_guard writing(*lock);

    static std::atomic<std::uint64_t> counter{0};
    auto temporary = absolute;
    // The process id separates processes and the counter separates calls, as in
    // "a.json.tmp.4242.1".
    temporary += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
    if (auto failure = write_and_rename(absolute, temporary, contents)) return std::unexpected(failure);
    return {};
}

[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(last_error());
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(last_error());
    // Opening a folder read-only succeeds, so it has to be caught here.
    if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    std::string contents;
    // The size is just a hint for the allocation; reading goes on until `read` returns 0, so files
    // that report size 0 yet have content, as in /proc, are read too.
    if (info.st_size > 0) contents.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    return contents;
}

}  // namespace oru::base
