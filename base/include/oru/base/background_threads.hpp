#pragma once

// Short-lived threads of their own (a sound effect played to its end, a title put
// back a moment later) are owned by the process rather than detached: the program
// joins them before it ends, so none runs on into the destruction of what it uses.

#include <functional>
#include <stop_token>
#include <string>

namespace oru::base {

// Starts `work` on a thread named `name` (at most 15 bytes); false when no thread
// could be started. `work` is asked to stop (through its token) at exit.
[[nodiscard]] bool start_background_thread(std::string name, std::function<void(std::stop_token)> work);

// Asks every background thread to stop and waits for each. Call before the program
// returns from main; threads started later are joined by a later call.
void join_background_threads();

}  // namespace oru::base
