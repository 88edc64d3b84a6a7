#pragma once
// What the AMF runtime keeps once per process for its encoders.

#include <cstddef>

namespace oru::video_codecs {

struct AmfSettings {
    long gop = 3600;
    long vbv_ms = 66;
    long drop_window_ms = 0;
    std::size_t max_pending = 0;
    bool trace = false;
    bool fail_init = false;
};

// Read on first use; forgotten with the runtime when a loader is set.
[[nodiscard]] AmfSettings amf_settings();
// How many bitrate lines the process printed before this one.
[[nodiscard]] int amf_next_rate_line();

}  // namespace oru::video_codecs
