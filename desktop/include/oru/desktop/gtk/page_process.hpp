#pragma once
// What a view of the program's own page does when its web process ends: the main
// window and the overlay act alike, each with its own log lines.

#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>

namespace oru::desktop {

// Whose page it is: the logger its lines go to and what they start with.
struct PageArea {
    const char* logger;
    const char* prefix;
};
inline constexpr PageArea main_page_area{"oru_desktop", ""};
inline constexpr PageArea overlay_page_area{"oru_desktop::overlay", "overlay: "};

// A page whose process crashed (or was ended for its memory) leaves its view blank:
// it is loaded again. One that ends again within 30 s of that is left, rather than
// crashing over and over, until its view is shown again. One ended on purpose (by
// the program) is left without a word. Main loop only.
class PageProcess {
public:
    using Clock = std::chrono::steady_clock;
    explicit PageProcess(const PageArea& area) : area_(&area) {}

    enum class Step { reload, leave };
    // The view's process ended for `why`: what the view does now, logged.
    [[nodiscard]] Step ended(WebKitWebProcessTerminationReason why, Clock::time_point now = Clock::now());
    // A load started in the view: its page is no longer left.
    void load_started() { left_ = false; }
    // The view is shown to the user again: true (logged) when its page was left and is
    // to be loaded again, whose process may then end once more before it is left.
    [[nodiscard]] bool shown_again();
    // Whether the page was left without a document: events for it are dropped.
    bool left() const { return left_; }

private:
    const PageArea* area_;
    bool left_ = false;
    // When the page was last loaded again after its process ended.
    std::optional<Clock::time_point> reloaded_;
};

}  // namespace oru::desktop
