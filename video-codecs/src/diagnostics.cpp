/*
 * Passes diagnostic lines to a replaceable process-wide sink, or to stderr when none is set.
 */
#include "oru/video_codecs/diagnostics.hpp"

#include <cstdio>
#include <mutex>

namespace oru::video_codecs {

namespace {
std::mutex sink_mutex;
std::function<void(std::string_view)>& sink() {
    static std::function<void(std::string_view)> current;
    return current;
}
}  // namespace

void diagnostic(std::string_view line) {
    std::lock_guard lock(sink_mutex);
    if (sink()) {
        // The sink runs with the mutex held, so it must not call diagnostic or set_diagnostic_sink
        // itself.
        sink()(line);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void set_diagnostic_sink(std::function<void(std::string_view)> next) {
    std::lock_guard lock(sink_mutex);
    sink() = std::move(next);
}

}  // namespace oru::video_codecs
