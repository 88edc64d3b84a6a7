#include "oru/desktop/log_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "oru/base/log.hpp"

namespace oru::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> log_folder() {
    if (const char* v = std::getenv("XDG_STATE_HOME"); v && v[0] == '/') return fs::path(v) / "Oru";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return fs::path(home) / ".local" / "state" / "Oru";
    return std::nullopt;
}

int rotate_log_files(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return -1;
    fs::rename(folder / "oru.log", folder / "oru.old.log", ec);  // no previous log is fine
    return ::open((folder / "oru.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600);
}

namespace {

// The folder of the log file standard error writes to, set once before the limit.
std::optional<fs::path>& log_file_folder() {
    static std::optional<fs::path> folder;
    return folder;
}

// At the file's limit while running: the same rotation as at start-up, so the lines
// that led up to the limit stay in "oru.old.log".
int rotate_running_log() { return log_file_folder() ? rotate_log_files(*log_file_folder()) : -1; }

}  // namespace

void start_logging() {
    if (!::isatty(STDERR_FILENO)) {
        if (auto folder = log_folder()) {
            int fd = rotate_log_files(*folder);
            if (fd >= 0) {
                // Every line written to standard error, ours and the toolkit's,
                // goes to the file.
                ::dup2(fd, STDERR_FILENO);
                ::close(fd);
                log_file_folder() = *folder;
                base::limit_log_file(kLogFileMaxBytes, &rotate_running_log);
            }
        }
    }
    base::init_logging();
}

}  // namespace oru::desktop
