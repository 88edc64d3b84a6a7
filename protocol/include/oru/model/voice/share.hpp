#pragma once

// Screen shares: the settings of a running share, the screens and windows that can be
// shared, and the state of the own share.

#include <cstdint>
#include <optional>
#include <string>

#include "oru/model/common/enums.hpp"
#include "oru/wire/media.hpp"

namespace oru::model {

struct ShareSettings {
    std::string source_id;  // the id of a ShareSource
    ShareSourceKind kind = ShareSourceKind::screen;
    ShareResolutionCap resolution = ShareResolutionCap::auto_;
    std::uint32_t fps = 0;
    ShareContent content = ShareContent::motion;
    bool cursor = false;
    ShareAudioChoice audio = ShareAudioChoice::app;

    friend bool operator==(const ShareSettings&, const ShareSettings&) = default;
};

// A screen or window that can be shared.
struct ShareSource {
    ShareSourceKind kind = ShareSourceKind::screen;
    std::string id;
    std::string title;
    bool primary = false;  // the primary screen
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> app;  // the application owning the window
    bool minimized = false;

    friend bool operator==(const ShareSource&, const ShareSource&) = default;
};

// The own share: whether it runs, the size being sent, and whether its source went away.
struct ShareState {
    bool sharing = false;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool source_lost = false;

    friend bool operator==(const ShareState&, const ShareState&) = default;
};

}  // namespace oru::model
