/*
 * Lets a test change process-wide state and, for the environment and the diagnostic sink, puts it
 * back at scope exit. ScopedEnv remembers what each variable held before its first change, while
 * DiagnosticLines gathers printed lines under a lock. install_adapters has no such undo: the
 * adapter system it sets stays after the call returns.
 */
#pragma once
// Environment variables set for one test and restored after it; diagnostic lines kept.

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oru/video_codecs/adapters.hpp"
#include "oru/video_codecs/diagnostics.hpp"

namespace oru::video_codecs::testing {

class ScopedEnv {
public:
    ScopedEnv() = default;
    // A copy would restore the same variables a second time, possibly over newer values.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Only the first call per name records the old value: with X at "a", setting "b" and then
        // "c" still restores "a".
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    // An empty optional means the variable was unset, which differs from being set to an empty
    // string.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Encoders print from the library's encoder threads too: `contains` may be asked meanwhile.
class DiagnosticLines {
public:
    DiagnosticLines() {
        set_diagnostic_sink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines.emplace_back(line);
        });
    }
    // The sink holds `this`, so it is replaced before the members go away.
    ~DiagnosticLines() { set_diagnostic_sink({}); }
    bool contains(std::string_view part) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // Direct reads take no lock, so do them once no thread can still print.
    std::vector<std::string> lines;

private:
    mutable std::mutex mutex_;
};

// A machine with the given adapters; devices are plain tokens.
inline void install_adapters(std::vector<GraphicsAdapter> adapters) {
    AdapterSystem system;
    // Captured by value, since the list is asked for after this function has returned.
    system.enumerate = [adapters] { return adapters; };
    system.create_device = [](const GraphicsAdapter& adapter, int, bool, std::int32_t* status) -> GraphicsDevice {
        *status = 0;
        return std::make_shared<GraphicsAdapter>(adapter);
    };
    set_adapter_system(system);
}

}  // namespace oru::video_codecs::testing
