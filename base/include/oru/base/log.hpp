#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace oru::base {

// Name of the environment variable that sets the log level ("trace", "debug",
// "info", "warn", "error", "off"); "info" when unset or not understood.
inline constexpr std::string_view log_level_variable = "ORU_LOG";

// Sets up logging once for the process: the level from the environment and one
// line per event written to standard error. Safe to call more than once. Logging's
// thread (it writes the counts of limited lines held back at a burst's end) starts
// with the first logger or call, and again here after `shutdown_logging`.
void init_logging();

// Ends logging's thread, writing the counts it still holds first. Call before the
// program returns from main; the loggers still write after it.
void shutdown_logging();

// The logger of one module path target, e.g. "client_core::gateway". Loggers are
// made on first use and share the process-wide sink and level.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// When standard error is a regular file (a log file), keeps it at about `max_bytes`
// while the program runs, whoever writes to it: its size is looked at as our lines
// add up and, for other writers (the toolkit's lines), by a thread of logging's own,
// which no writer waits for, right after each write to the file (the kernel tells it
// of them) and every quarter of a second besides. Once the file passes the limit
// it is emptied in place and starts again with a line that says so. Emptying rather
// than moving the file aside is what holds the bound for writers that keep their own
// copy of the descriptor (the web engine's processes): a moved-aside file would go on
// growing under them. 0 turns the limit off.
void limit_log_file(std::uint64_t max_bytes);

// Parses a level name; unknown names give info.
[[nodiscard]] spdlog::level::level_enum parse_log_level(std::string_view text);

}  // namespace oru::base
