#include "oru/desktop/log_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "oru/base/log.hpp"
#include "oru/client_core/config.hpp"

namespace oru::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> log_folder() {
    auto state = client_core::state_dir_for("Oru");
    if (!state) return std::nullopt;
    return *state / "logs";
}

int rotate_log_files(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return -1;
    fs::rename(folder / "oru.log", folder / "oru.old.log", ec);  // no previous log is fine
    return ::open((folder / "oru.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600);
}

void start_logging() {
    if (!::isatty(STDERR_FILENO)) {
        if (auto folder = log_folder()) {
            int fd = rotate_log_files(*folder);
            if (fd >= 0) {
                // Every line written to standard error, ours and the toolkit's,
                // goes to the file.
                ::dup2(fd, STDERR_FILENO);
                ::close(fd);
                // The bound empties this run's file in place: turning it over would
                // push the previous run's file out.
                base::limit_log_file(kLogFileMaxBytes);
            }
        }
    }
    base::init_logging();
}

}  // namespace oru::desktop
