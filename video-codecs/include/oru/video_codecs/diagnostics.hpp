#pragma once
// Short diagnostic lines of the encoders, written to the standard error stream;
// tests may listen in instead.

#include <functional>
#include <string>
#include <string_view>

namespace oru::video_codecs {

void diagnostic(std::string_view line);  // without the line break
// Replaces where diagnostic lines go; an empty function restores the standard error stream.
void set_diagnostic_sink(std::function<void(std::string_view)> sink);

}  // namespace oru::video_codecs
