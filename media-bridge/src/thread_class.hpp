// The scheduling class of the library's threads, apart from the library's headers (the
// camera's code includes X11's, whose macros clash with them).
#pragma once

namespace oru::media_bridge {

// Puts the calling thread in the ordinary time-sharing class: for a library thread
// started outside the queues (a camera's capture thread), from its first callback.
void make_this_thread_ordinary();

}  // namespace oru::media_bridge
