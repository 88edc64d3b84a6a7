#pragma once
// The C library heap's arenas. glibc gives a thread that meets a locked arena an
// arena of its own (up to eight per core) and keeps each arena's freed memory for
// the threads that use it. The programs run a hundred threads in a call (the media
// library's encoder, decoder, network, worker and signalling threads; our runtime,
// blocking pool and media threads), which allocate in bursts: the window's process
// had a hundred arenas a minute into a call, and its memory grew 4.5 MiB a minute
// with use, in freed memory the arenas kept. Two arenas shared by all threads cut
// that to 1.5 MiB a minute (four did not help), at no measurable cost to a voice
// call's CPU.

#include <cstddef>

namespace oru::desktop {

// How many arenas the programs' threads share.
inline constexpr int heap_arenas = 2;

// Bounds the heap to `heap_arenas` arenas. Called first in main, before any
// thread starts (the bound holds for the arenas made after it). Does nothing
// where the heap is not glibc's (a sanitizer's allocator).
void bound_heap_arenas();

// Gives the system back the free pages the heap keeps inside its arenas. glibc
// maps a large block of its own, and unmaps it when freed, only until the first
// such block is freed: from then on blocks up to that size (a 25 MiB answer to the
// page, its copies) come from the arenas, and their pages stay with the process
// once freed. Does nothing where the heap is not glibc's.
void release_free_heap();

// How many arenas the heap has made so far (0 where it cannot tell).
[[nodiscard]] std::size_t heap_arena_count();

}  // namespace oru::desktop
