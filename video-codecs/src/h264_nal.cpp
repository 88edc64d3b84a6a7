#include "oru/video_codecs/h264_nal.hpp"

#include <cstddef>

namespace oru::video_codecs {

void repair_parameter_sets(std::vector<std::uint8_t>& output, std::vector<std::uint8_t>& parameter_sets, bool& idr) {
    // Start codes (three or four bytes) and where each unit's payload begins.
    struct Unit {
        std::size_t start;    // the start code
        std::size_t payload;  // the NAL header
    };
    std::vector<Unit> units;
    for (std::size_t i = 0; i + 3 <= output.size(); ++i) {
        if (output[i] == 0 && output[i + 1] == 0 && output[i + 2] == 1) {
            const std::size_t start = (i > 0 && output[i - 1] == 0) ? i - 1 : i;
            units.push_back({start, i + 3});
            i += 2;
        }
    }
    std::vector<std::uint8_t> sets;
    bool sps_seen = false;
    for (std::size_t k = 0; k < units.size(); ++k) {
        if (units[k].payload >= output.size()) continue;
        const int type = output[units[k].payload] & 0x1F;
        const std::size_t end = k + 1 < units.size() ? units[k + 1].start : output.size();
        if (type == 5) idr = true;
        if (type == 7 || type == 8) {
            sets.insert(sets.end(), output.begin() + static_cast<std::ptrdiff_t>(units[k].start),
                        output.begin() + static_cast<std::ptrdiff_t>(end));
            sps_seen = sps_seen || type == 7;
        }
    }
    if (sps_seen) {
        parameter_sets = std::move(sets);
    } else if (idr && !parameter_sets.empty()) {
        output.insert(output.begin(), parameter_sets.begin(), parameter_sets.end());
    }
}

}  // namespace oru::video_codecs
