#pragma once
// Where the program's log lines go: standard error when it is a terminal, else
// "oru.log" in the folder "logs" of the program's state folder, the previous run's
// file kept as "oru.old.log". Each file holds one run. Past `kLogFileMaxBytes` while
// the program runs, "oru.log" is emptied and goes on with a line that says so: a flood
// of lines cannot fill the disk, and the previous run's file is never touched by it.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace oru::desktop {

inline constexpr std::uint64_t kLogFileMaxBytes = 32 * 1024 * 1024;

// $XDG_STATE_HOME/Oru/logs, else ~/.local/state/Oru/logs; nullopt when neither is known.
[[nodiscard]] std::optional<std::filesystem::path> log_folder();

// Creates the folder with its parents, renames "oru.log" to "oru.old.log" (replacing
// it; a failed rename is ignored) and opens a fresh, empty "oru.log". The open
// descriptor, or -1 when the folder or the file cannot be made.
[[nodiscard]] int rotate_log_files(const std::filesystem::path& folder);

// Sets up logging for the process; log lines stay on standard error when it is a
// terminal or no log file can be made, else standard error itself goes to the file.
void start_logging();

}  // namespace oru::desktop
