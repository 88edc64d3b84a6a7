/*
 * Builds a make-believe device folder step by step and asks `gpu_available` after each change,
 * with the second argument standing for the software-rendering request. The steps build on one
 * another, so their order matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "oru/desktop/rendering.hpp"

namespace fs = std::filesystem;
using oru::desktop::gpu_available;

namespace {

TEST(Rendering, AGpuIsARenderNodeOrTheNvidiaDeviceUnlessSoftwareGlIsAsked) {
    // The process id keeps parallel runs apart.
    const fs::path dev = fs::temp_directory_path() / ("oru-dev-" + std::to_string(::getpid()));
    fs::remove_all(dev);
    fs::create_directories(dev);
    EXPECT_FALSE(gpu_available(dev, ""));  // no dri folder at all
    fs::create_directories(dev / "dri");
    std::ofstream(dev / "dri" / "card0");  // a display controller alone renders nothing
    EXPECT_FALSE(gpu_available(dev, ""));
    std::ofstream(dev / "dri" / "renderD128");
    EXPECT_TRUE(gpu_available(dev, ""));
    // "0" counts as not asking for software, like the empty text.
    EXPECT_TRUE(gpu_available(dev, "0"));
    EXPECT_FALSE(gpu_available(dev, "1"));
    EXPECT_FALSE(gpu_available(dev, "true"));
    // With the render node gone, `nvidia0` alone must carry the answer.
    fs::remove(dev / "dri" / "renderD128");
    std::ofstream(dev / "nvidia0");
    EXPECT_TRUE(gpu_available(dev, ""));
    fs::remove_all(dev);
}

}  // namespace
