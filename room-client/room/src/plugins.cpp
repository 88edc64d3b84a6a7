/*
 * Keeps the registered plugins by name under a reader-writer lock and hands tokens to those that
 * take them. Tokens are given out from a snapshot, so callbacks run without the lock and may add
 * or remove plugins.
 */
#include "oru/room/room/plugins.hpp"

#include <mutex>

namespace oru::room::room {

void PluginRegistry::add(std::string name, std::shared_ptr<const RoomPlugin> plugin) {
    std::unique_lock lock(mutex_);
    // A name already registered gets the new plugin in place of the old.
    plugins_[std::move(name)] = std::move(plugin);
}

void PluginRegistry::remove(const std::string& name) {
    std::unique_lock lock(mutex_);
    plugins_.erase(name);
}

std::vector<std::shared_ptr<const RoomPlugin>> PluginRegistry::snapshot() const {
    std::shared_lock lock(mutex_);
    std::vector<std::shared_ptr<const RoomPlugin>> out;
    out.reserve(plugins_.size());
    for (const auto& [name, plugin] : plugins_) out.push_back(plugin);
    return out;
}

PluginRegistry& plugin_registry() {
    static PluginRegistry registry;
    return registry;
}

[[nodiscard]] std::vector<std::shared_ptr<const RoomPlugin>> plugin_registry_snapshot() {
    return plugin_registry().snapshot();
}

void give_plugins_token(const std::string& url, const std::string& token) {
    // The snapshot's shared pointers keep a plugin alive through its call even if it is removed
    // meanwhile.
    for (const auto& plugin : plugin_registry_snapshot())
        if (plugin && plugin->on_token) plugin->on_token(url.c_str(), token.c_str());
}

}  // namespace oru::room::room
