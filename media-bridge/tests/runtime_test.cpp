#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/audio_processing.hpp"
#include "oru/webrtc_binding/runtime.hpp"

namespace wb = oru::webrtc_binding;

class BridgeRuntimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { oru::media_bridge::install_webrtc_runtime(); }
};

TEST_F(BridgeRuntimeTest, RuntimeIsMadeOnceAndSharedWhileHeld) {
    auto first = wb::Runtime::global();
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = wb::Runtime::global();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(wb::Runtime::current().get(), first->get());
}

TEST_F(BridgeRuntimeTest, ExternalPlayoutPullGivesSilenceWithoutRemoteAudio) {
    auto runtime = wb::Runtime::global();
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    auto guard = std::make_shared<wb::PlayoutGuard>((*runtime)->audio_device());
    std::vector<std::int16_t> block(960, 123);
    // Playout has not been started by any call, so the pull reports nothing and zeros.
    EXPECT_FALSE(guard->pull(block.data(), block.size(), 48000, 2));
    EXPECT_EQ(std::count(block.begin(), block.end(), 0), 960);
    std::vector<std::int16_t> odd(961, 5);
    EXPECT_FALSE(guard->pull(odd.data(), odd.size(), 48000, 2));
    EXPECT_EQ(odd[0], 0);
}

TEST_F(BridgeRuntimeTest, ProcessingModulesRunOnTenMillisecondBlocks) {
    auto echo = wb::AudioProcessingModule::create(true, false, true, false);
    auto gain = wb::AudioProcessingModule::create(false, true, false, false);
    auto noise = wb::AudioProcessingModule::create(false, false, false, true);
    ASSERT_TRUE(echo && gain && noise);

    std::vector<std::int16_t> block(480);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
    auto far = block;
    EXPECT_TRUE(echo->process_reverse_stream(far.data(), far.size(), 48000, 1).has_value());
    EXPECT_TRUE(echo->set_stream_delay_ms(40).has_value());
    EXPECT_TRUE(echo->process_stream(block.data(), block.size(), 48000, 1).has_value());
    EXPECT_TRUE(gain->process_stream(block.data(), block.size(), 48000, 1).has_value());
    EXPECT_TRUE(noise->process_stream(block.data(), block.size(), 48000, 1).has_value());

    // A block that is not a whole number of 10 ms frames is refused.
    std::vector<std::int16_t> short_block(441);
    EXPECT_FALSE(noise->process_stream(short_block.data(), short_block.size(), 48000, 1).has_value());
}
