#pragma once

#include <chrono>

// Logging's own thread, started with logging and ended with it. It writes the counts
// of limited lines that no later line carried, and, while a log file has a limit,
// looks at the file's size after each write to it and every so often.

namespace oru::base::detail {

// A process out of threads goes on without it (each count then waits for its
// limiter's next line, and only our own lines keep the log file bounded).
void start_log_limit_thread();
// Starts it where its start found no thread to be had; nothing after a stop.
void retry_log_limit_thread();
// Writes every count still held back, then joins the thread.
void stop_log_limit_thread();
// Has the thread call `check` every `every` from now on, and as soon as it can after
// each write to the regular file behind `fd`, by whichever process; nullptr stops
// that. Starts the thread if it is not running.
void watch_log_file(void (*check)(), std::chrono::milliseconds every, int fd);

}  // namespace oru::base::detail
