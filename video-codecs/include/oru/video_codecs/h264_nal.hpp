#pragma once

#include <cstdint>
#include <vector>

namespace oru::video_codecs {

// Keeps the last SPS and PPS of a stream and puts them in front of an IDR output that
// came without them, so every keyframe can be decoded on its own. An IDR slice in the
// output also marks it as IDR.
void repair_parameter_sets(std::vector<std::uint8_t>& output, std::vector<std::uint8_t>& parameter_sets, bool& idr);

}  // namespace oru::video_codecs
