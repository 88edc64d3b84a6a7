#pragma once
// Links of the program's own scheme "vell" on a command line.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oru::desktop {

// An argument of 7 to 512 bytes that starts with "vell://", letters compared
// without regard to case.
[[nodiscard]] bool is_deep_link_argument(std::string_view argument);

// The deep-link arguments among `arguments`, in order.
[[nodiscard]] std::vector<std::string> deep_link_arguments(std::span<const std::string> arguments);

}  // namespace oru::desktop
