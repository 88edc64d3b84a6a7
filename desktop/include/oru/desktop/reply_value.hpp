#pragma once
// The script value a command's answer goes to the page as. The engine makes it from
// the answer's JSON text in a script context of this process, copies it to the
// page, and leaves the objects behind in that context as garbage until its
// collector runs: about three times the text's size (a 25 MiB answer still held
// 81 MiB in an idle process 20 s later). A large answer is made in a context of its
// own instead, whose memory goes with the value once it has been sent.

#include <jsc/jsc.h>

#include <cstddef>
#include <string>

namespace oru::desktop {

// Answers from this size on get a context of their own: making one takes about a
// millisecond, turning a MiB of JSON into a value about eight.
inline constexpr std::size_t own_context_reply_bytes = std::size_t{1} << 20;

// The value of `json` (nullptr where it is not JSON), made in `message_context`, or,
// for a large answer, in a context that lives only as long as the value. The caller
// owns the reference.
[[nodiscard]] JSCValue* reply_value(JSCContext* message_context, const std::string& json);

// After a large answer has gone to the page: once the main loop is idle, when the
// answer's texts are freed, the heap gives their pages back (release_free_heap).
// Answers in a row share one release.
void release_heap_after_large_reply();

}  // namespace oru::desktop
