#pragma once
// The status colours judged against a background and against each other.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "modules.hpp"
#include "oru/model/account/preferences.hpp"

namespace oru::desktop::commands {

// A status (0 online, 1 idle, 2 doNotDisturb, 3 offline) that stands out too little
// from the background (no second), or two statuses too close to each other.
using StatusColorWarning = std::pair<std::size_t, std::optional<std::size_t>>;

// The user's colours (the default set's where absent) against the background: the
// contrast warnings first, then the close pairs; colours that do not parse as
// "#rrggbb" take part in nothing, a background that does not parse in no contrast test.
[[nodiscard]] std::vector<StatusColorWarning> check_status_colors(const model::StatusColors& colors,
                                                                  std::string_view background);

std::span<const Entry> status_color_commands();

}  // namespace oru::desktop::commands
