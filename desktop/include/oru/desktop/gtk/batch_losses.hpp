#pragma once
// How a batch of events that did not reach a page is told: the main page tells each
// kind of event it held as a failure to send that event is told elsewhere, the
// overlay as any failure to reach its window.

#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace oru::desktop {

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

}  // namespace oru::desktop
