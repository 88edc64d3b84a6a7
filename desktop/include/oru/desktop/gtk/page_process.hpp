#pragma once
// What a view of the program's own page does when its web process ends, and how a
// batch of events that did not reach the page is told: the main window and the
// overlay act alike, each with its own log lines.

#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace oru::desktop {

// Whose page it is: the logger its lines go to and what they start with.
struct PageArea {
    const char* logger;
    const char* prefix;
};
inline constexpr PageArea main_page_area{"oru_desktop", ""};
inline constexpr PageArea overlay_page_area{"oru_desktop::overlay", "overlay: "};

// How a batch the page did not take is told for one kind of event it held: the
// logger, the level and the text the engine's error follows.
struct BatchLoss {
    const char* logger;
    spdlog::level::level_enum level;
    const char* text;
    friend bool operator==(const BatchLoss& a, const BatchLoss& b) {
        return std::string_view(a.logger) == b.logger && a.level == b.level && std::string_view(a.text) == b.text;
    }
};

// The lines that tell the loss of a main-page batch holding events of `channels`: a
// kind of event is told as a failure to send that event is told elsewhere, under the
// same logger and level, once however many of it the batch held. The kinds with no
// words of their own (the window's size, inline video, a stream's volume) share one
// line, as does a batch whose kinds are not known.
[[nodiscard]] std::vector<BatchLoss> main_page_losses(const std::vector<std::string>& channels);

// The overlay page hears only the overlay's state and who speaks: a batch it did not
// take is told as any failure to reach the overlay's window.
inline constexpr BatchLoss overlay_batch_lost{"oru_desktop::overlay", spdlog::level::warn,
                                              "overlay: could not reach its window: "};

// Hands an event batch (its JSON text, see event_batch) to the page in `view`; a
// batch the page did not take is logged with the lines in `losses` (each followed by
// the engine's error). One that `cancel` called off (its window closed) is not.
void run_event_batch(WebKitWebView* view, const std::string& batch, std::vector<BatchLoss> losses,
                     GCancellable* cancel = nullptr);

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
