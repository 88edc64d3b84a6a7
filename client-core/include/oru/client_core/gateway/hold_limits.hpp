#pragma once

#include <cstddef>
#include <cstdint>

namespace oru::client_core::gateway {

// How much of what comes after a ready a ready still waiting for its guilds' snapshots
// (up to 10 s) and then for their fetches (up to 30 s) may hold: the dispatches it
// buffers besides its own guilds' snapshots, and the bytes of every frame it keeps.
// An honest server stays far below: the big account (200 guilds, 100,000 members) sends
// all its snapshots in 22.8 MB and, at a generous 250 events a second, 10,000 events
// (3.6 MB) in those 40 s. A held event takes ~1.7 KB of memory whatever its size (its
// own 1.3 KB and the list's spare room): a flood of small frames stopped by the count
// raised the client's peak by 86 MB; the bytes stop one of large frames. The client
// takes them from its configuration, whose defaults are these.
struct HoldLimits {
    std::size_t dispatches = 50'000;
    std::uint64_t bytes = std::uint64_t{128} << 20;
};

}  // namespace oru::client_core::gateway
