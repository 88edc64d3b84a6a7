#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "oru/media_engine/audio/capture_fragments.hpp"

using namespace oru::media_engine::audio;
using namespace std::chrono_literals;

namespace {

struct Delivery {
    std::vector<float> samples;
    const float* data;
    StreamTiming timing;
};

// Pushes a ramp cut into the given piece sizes; each piece's device instant is its
// first sample's index in microseconds, its callback instant that plus 1 ms.
std::vector<Delivery> run(std::size_t fragment, const std::vector<std::size_t>& pieces, std::vector<float>& ramp) {
    ramp.resize(std::accumulate(pieces.begin(), pieces.end(), std::size_t{0}));
    std::iota(ramp.begin(), ramp.end(), 0.0F);
    CaptureFragments fragments(fragment);
    std::vector<Delivery> out;
    const CaptureCallback deliver = [&](std::span<const float> s, const StreamTiming& t) {
        out.push_back({{s.begin(), s.end()}, s.data(), t});
    };
    std::size_t at = 0;
    for (const std::size_t n : pieces) {
        const auto device = std::chrono::microseconds(at);
        fragments.push(std::span<const float>(ramp).subspan(at, n), StreamTiming{device + 1ms, device}, deliver);
        at += n;
    }
    return out;
}

}  // namespace

TEST(CaptureFragments, PiecesBecomeWholeFragmentsWithNoSampleLostOrDoubled) {
    struct Case {
        const char* name;
        std::size_t fragment;
        std::vector<std::size_t> pieces;
        std::vector<std::size_t> delivered;  // sizes handed on, in order
    };
    const std::vector<Case> cases = {
        {"10 ms pieces, 20 ms fragments", 1920, {960, 960, 960, 960, 960}, {1920, 1920}},
        {"whole fragments pass as they come", 1920, {1920, 3840, 1920}, {1920, 3840, 1920}},
        {"uneven pieces", 1920, {500, 700, 900, 2000, 100, 1900}, {2100, 2000, 2000}},
        {"no fragment asked: every piece at once", 0, {960, 100, 960}, {960, 100, 960}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> ramp;
        const auto out = run(c.fragment, c.pieces, ramp);
        std::vector<std::size_t> sizes;
        std::vector<float> joined;
        for (const auto& d : out) {
            sizes.push_back(d.samples.size());
            joined.insert(joined.end(), d.samples.begin(), d.samples.end());
        }
        EXPECT_EQ(sizes, c.delivered);
        // What was handed on is the ramp from its start, in order; only a last
        // incomplete fragment still waits.
        ASSERT_LE(joined.size(), ramp.size());
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), ramp.begin()));
    }
}

TEST(CaptureFragments, ABufferCarriesItsFirstFramesDeviceInstantAndTheLastCallback) {
    std::vector<float> ramp;
    const auto out = run(1920, {960, 960, 1920}, ramp);
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0].timing.device, 0us);            // the first piece's capture
    EXPECT_EQ(out[0].timing.callback, 960us + 1ms);  // delivered with the second
    // A whole fragment with nothing waiting goes on uncopied, with its own timing.
    EXPECT_EQ(out[1].data, ramp.data() + 1920);
    EXPECT_EQ(out[1].timing.device, 1920us);
}
