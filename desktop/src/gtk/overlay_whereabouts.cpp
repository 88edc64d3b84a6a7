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
    // that number. X's own reports answer the latest placement they come after.
    auto answered = unanswered_.end();
    if (!from_manager) {
        for (auto it = unanswered_.begin(); it != unanswered_.end(); ++it)
            if (serial >= it->first_request) answered = it;
    } else {
        // The window manager's report for an earlier placement can carry as new a
        // number (the window system took our next request before the manager sent its
        // report), so its number alone does not tell which placement it answers. The
        // manager keeps the size asked of a window that cannot be resized (a resize it
        // carries out X itself tells), so a report of another size answers none; of
        // those of its size, the one whose very rectangle it tells.
        const auto size_of = [](const OverlayRect& r) { return std::array{r.width(), r.height()}; };
        auto first = unanswered_.end();
        for (auto it = unanswered_.begin(); it != unanswered_.end(); ++it) {
            if (serial < it->first_request || size_of(it->gets) != size_of(rect)) continue;
            if (first == unanswered_.end()) first = it;
            if (it->gets == rect) answered = it;
        }
        // One that tells no rectangle asked was put elsewhere (the manager keeps it on
        // the screen, or tells the corner inside its frame). The manager answers in
        // the order asked, so it answers the earliest it can: the latest only once no
        // earlier one is left, and the window is where it tells from then on.
        if (answered == unanswered_.end()) answered = first;
    }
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
