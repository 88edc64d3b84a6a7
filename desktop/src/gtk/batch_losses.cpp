/*
 * Chooses the log entries to write when a batch of events fails to reach the main page: the
 * batch's channels are looked up in a fixed table, and the losses found are returned without
 * repeats.
 */
#include "oru/desktop/gtk/batch_losses.hpp"

#include <algorithm>
#include <iterator>

namespace oru::desktop {

namespace {

// Kinds the page hears whose failed sending has words of its own elsewhere.
struct KindLoss {
    // Compared with the whole channel name, not as a prefix.
    std::string_view channel;
    // The text ends in a colon and a space because the error's message is appended to it when
    // logged.
    BatchLoss loss;
};
constexpr KindLoss kind_losses[] = {
    {"client://event", {"oru_desktop::events", spdlog::level::warn, "forwarding a client event failed: "}},
    {"deeplink://open", {"oru_desktop::notifications", spdlog::level::warn, "emitting a deep link failed: "}},
    {"update://status", {"oru_desktop::updater", spdlog::level::debug, "update status event failed: "}},
    {"keybind://action", {"oru_desktop::input", spdlog::level::warn, "keybinds: could not reach the UI: "}},
    {"overlay://placed", {"oru_desktop::overlay", spdlog::level::warn, "overlay: could not report its place: "}},
};
constexpr BatchLoss other_events_lost{"oru_desktop", spdlog::level::warn, "events did not reach the page: "};

}  // namespace

std::vector<BatchLoss> main_page_losses(const std::vector<std::string>& channels) {
    std::vector<BatchLoss> out;
    auto add = [&](const BatchLoss& loss) {
        if (std::find(out.begin(), out.end(), loss) == out.end()) out.push_back(loss);
    };
    for (const auto& channel : channels) {
        const auto* kind = std::find_if(std::begin(kind_losses), std::end(kind_losses),
                                        [&](const KindLoss& k) { return k.channel == channel; });
        add(kind == std::end(kind_losses) ? other_events_lost : kind->loss);
    }
    // With no channels named, the failure still gets one entry.
    if (out.empty()) out.push_back(other_events_lost);
    return out;
}

}  // namespace oru::desktop
