/*
 * Looks commands up by name and checks them against the bit of the calling window.
 */
#include "oru/web/commands.hpp"

#include <string>
#include <unordered_map>

namespace oru::web {

const CommandInfo* find_command(std::string_view name) {
    // Keys and pointers refer to the entries of commands(), which must therefore outlive this
    // index. For a repeated name, emplace keeps the first entry.
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandInfo*> m;
        for (const auto& c : commands()) m.emplace(c.name, &c);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

unsigned window_bit(std::string_view label) {
    if (label == "main") return window_main;
    if (label == "overlay") return window_overlay;
    return 0;
}

bool command_allowed(std::string_view window_label, std::string_view command) {
    // An unknown window or command is refused.
    const unsigned bit = window_bit(window_label);
    const CommandInfo* c = find_command(command);
    return bit != 0 && c != nullptr && (c->windows & bit) != 0;
}

}  // namespace oru::web
