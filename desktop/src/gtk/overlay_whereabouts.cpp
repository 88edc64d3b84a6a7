#include "oru/desktop/gtk/overlay_whereabouts.hpp"

#include <array>
#include <iterator>

namespace oru::desktop {

std::uint64_t OverlayWhereabouts::ask(const OverlayRect& rect) {
    going_to_ = rect;
    return ++asked_;
}

void OverlayWhereabouts::carried(std::uint64_t asked, std::uint64_t first_request, const OverlayRect& gets) {
    carried_ = asked;
    // Where every earlier placement is answered and the window already has the very
    // rectangle asked, this one changes nothing and nothing will answer it. One that
    // only resizes it on the same corner does change it.
    if (!(unanswered_.empty() && known_ == gets)) {
        // A window system that never answers leaves no more than a few behind.
        if (unanswered_.size() >= 16) unanswered_.erase(unanswered_.begin());
        unanswered_.push_back({first_request, gets});
    }
    settle();
}

void OverlayWhereabouts::told(const OverlayRect& rect, std::uint64_t serial, bool from_manager) {
    known_ = rect;
    // A report answers a placement when it comes after the window system took the
    // placement's first request: every report it makes from then on carries at least
    // that number. The window manager's report for an earlier placement can carry it
    // too (the window system took our next request before the manager sent its
    // report), so the manager's report answers an earlier placement only where it
    // tells that placement's corner.
    const auto corner_of = [](const OverlayRect& r) { return std::array{r.left, r.top}; };
    const std::array corner = corner_of(rect);
    auto answered = unanswered_.end();
    for (auto it = unanswered_.begin(); it != unanswered_.end(); ++it)
        if (serial >= it->first_request && (!from_manager || corner_of(it->gets) == corner)) answered = it;
    // A manager's report that tells no corner asked, and comes after the latest
    // placement's first request, is its answer all the same: the manager put the
    // window elsewhere (it keeps it on the screen, or tells the corner inside its
    // frame), and the window is where it tells from now on.
    if (answered == unanswered_.end() && from_manager && !unanswered_.empty() &&
        serial >= unanswered_.back().first_request)
        answered = std::prev(unanswered_.end());
    if (answered == unanswered_.end()) return;
    unanswered_.erase(unanswered_.begin(), std::next(answered));
    // The ones after it that ask for the rectangle it has now change nothing.
    while (!unanswered_.empty() && unanswered_.front().gets == rect) unanswered_.erase(unanswered_.begin());
    settle();
}

void OverlayWhereabouts::settle() {
    if (unanswered_.empty() && carried_ == asked_) going_to_.reset();
}

std::optional<OverlayRect> OverlayWhereabouts::place() const { return going_to_ ? going_to_ : known_; }

void OverlayWhereabouts::reset() {
    going_to_.reset();
    known_.reset();
    unanswered_.clear();
    carried_ = asked_;
}

}  // namespace oru::desktop
