#pragma once

// The name the calling thread shows in the system's thread lists.

#include <string_view>

namespace oru::base {

// Names the calling thread. Linux keeps 15 bytes of a thread's name and refuses a
// longer one outright, which leaves the thread with the name of the thread that
// started it, so that it passes for one of its creator's own: a longer name is cut
// to those 15 bytes instead.
void name_this_thread(std::string_view name);

}  // namespace oru::base
