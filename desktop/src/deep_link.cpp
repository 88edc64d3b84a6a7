#include "oru/desktop/deep_link.hpp"

#include <cctype>

namespace oru::desktop {

bool is_deep_link_argument(std::string_view argument) {
    constexpr std::string_view prefix = "vell://";
    if (argument.size() < prefix.size() || argument.size() > 512) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(argument[i])) != prefix[i]) return false;
    }
    return true;
}

std::vector<std::string> deep_link_arguments(std::span<const std::string> arguments) {
    std::vector<std::string> out;
    for (const auto& a : arguments) {
        if (is_deep_link_argument(a)) out.push_back(a);
    }
    return out;
}

}  // namespace oru::desktop
