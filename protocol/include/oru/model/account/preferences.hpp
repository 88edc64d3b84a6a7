#pragma once

// The account's personal preferences as the service stores them.

#include <optional>
#include <set>
#include <string>

#include "oru/model/common/enums.hpp"

namespace oru::model {

struct SoundPreferences {
    SoundSet set = SoundSet::klasik;
    // The switched-off sound events: a set ordered by the events' declaration order.
    std::set<SoundEvent> off;

    friend bool operator==(const SoundPreferences&, const SoundPreferences&) = default;
};

// The colour text chosen for each presence status, kept as sent.
struct StatusColors {
    std::optional<std::string> online;
    std::optional<std::string> idle;
    std::optional<std::string> do_not_disturb;
    std::optional<std::string> offline;

    // No colour chosen for any status.
    bool empty() const { return !online && !idle && !do_not_disturb && !offline; }

    friend bool operator==(const StatusColors&, const StatusColors&) = default;
};

struct Preferences {
    SoundPreferences sounds;
    StatusColors status_colors;

    friend bool operator==(const Preferences&, const Preferences&) = default;
};

}  // namespace oru::model
