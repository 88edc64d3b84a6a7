#pragma once

// Logging's own thread, which writes the counts of limited lines that no later line
// carried: started with logging and ended with it.

namespace oru::base::detail {

void start_log_limit_thread();
// Writes every count still held back, then joins the thread.
void stop_log_limit_thread();

}  // namespace oru::base::detail
