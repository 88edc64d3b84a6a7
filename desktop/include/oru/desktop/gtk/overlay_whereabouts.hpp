#pragma once
// Where the overlay's window is while X carries out the placements asked of it.

#include <cstdint>
#include <optional>
#include <vector>

#include "oru/desktop/overlay.hpp"

namespace oru::desktop {

// Where the overlay window is while the window system carries out the placements
// asked of it, from what it tells back. The window system keeps telling where the
// window stood before it has carried out a placement: that is late, not a move. So
// the place is the one last asked for until the window system has answered it, and
// from then on the place it last told (also where the user dragged the window). One
// caller at a time.
class OverlayWhereabouts {
public:
    // A placement that may move the window is asked: it is where the window is from
    // now on. Its number, for `carried`.
    std::uint64_t ask(const OverlayRect& rect);
    // The placement numbered `asked` goes to the window system; `first_request` is the
    // number of its first request there and `gets` the rectangle the window gets from
    // it (the asked one, as the window system's pixels allow).
    void carried(std::uint64_t asked, std::uint64_t first_request, const OverlayRect& gets);
    // The window system tells the window's place: `serial` is the number of the last
    // request it had taken when it did; `from_manager` a report the window manager
    // sent, which may answer an earlier request although its number is as new.
    void told(const OverlayRect& rect, std::uint64_t serial, bool from_manager);
    // The place asked and not yet answered, else the one last told; none before either.
    [[nodiscard]] std::optional<OverlayRect> place() const;
    // A new or closed window: nothing asked, carried or told.
    void reset();

private:
    struct Carried {
        std::uint64_t first_request = 0;
        OverlayRect gets;
    };
    // The place asked stops counting once every placement asked has gone to the
    // window system and been answered.
    void settle();

    std::uint64_t asked_ = 0;          // placements asked
    std::uint64_t carried_ = 0;        // the last of them gone to the window system
    std::vector<Carried> unanswered_;  // gone and not yet answered, oldest first
    std::optional<OverlayRect> going_to_;
    std::optional<OverlayRect> known_;
};

}  // namespace oru::desktop
