#pragma once

// Logging's own thread, which writes the counts of limited lines that no later line
// carried: started with logging and ended with it.

namespace oru::base::detail {

// A process out of threads goes on without it (each count then waits for its
// limiter's next line).
void start_log_limit_thread();
// Starts it where its start found no thread to be had; nothing after a stop.
void retry_log_limit_thread();
// Writes every count still held back, then joins the thread.
void stop_log_limit_thread();

}  // namespace oru::base::detail
