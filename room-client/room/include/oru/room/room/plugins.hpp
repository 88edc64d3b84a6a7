#pragma once

// The process-wide registry of room plugins: each one registered under a name may
// take the server URL and every refreshed token of a room. Nothing in the program
// registers one; the room walks whatever is there.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace oru::room::room {

struct RoomPlugin {
    // Called with the server URL and the new token, both NUL-terminated; may be absent.
    using TokenEntry = void (*)(const char* url, const char* token);
    TokenEntry on_token = nullptr;
};

class PluginRegistry {
public:
    // Puts `plugin` under `name`, in place of one registered there before.
    void add(std::string name, std::shared_ptr<const RoomPlugin> plugin);
    void remove(const std::string& name);
    // The registered plugins in name order, copied under the read lock so the caller
    // runs them with no lock held.
    [[nodiscard]] std::vector<std::shared_ptr<const RoomPlugin>> snapshot() const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::shared_ptr<const RoomPlugin>> plugins_;
};

// The registry of the process, made empty on first use.
PluginRegistry& plugin_registry();

// `plugin_registry().snapshot()`.
[[nodiscard]] std::vector<std::shared_ptr<const RoomPlugin>> plugin_registry_snapshot();

// Hands a refreshed token to every registered plugin that takes tokens.
void give_plugins_token(const std::string& url, const std::string& token);

}  // namespace oru::room::room
