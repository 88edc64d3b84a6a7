#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "oru/desktop/placement.hpp"

namespace fs = std::filesystem;
using namespace oru::desktop;

namespace {

TEST(Placement, ReadsObjectsAndArrays) {
    struct Case {
        const char* text;
        std::optional<Place> place;
    };
    const Case cases[] = {
        {R"({"x":10,"y":10,"width":300,"height":300})", Place{10, 10, 300, 300, false}},
        {R"([10,10,300,300,true])", Place{10, 10, 300, 300, true}},
        {R"([-5,7,300,300])", Place{-5, 7, 300, 300, false}},
        {R"({"y":1,"x":-2,"height":4,"width":3,"maximized":true,"other":[1]})", Place{-2, 1, 3, 4, true}},
        {" {\"x\":1,\"y\":2,\"width\":3,\"height\":4}\n\t", Place{1, 2, 3, 4, false}},
        {R"({"x":1,"y":2,"width":3,"height":4,})", std::nullopt},          // trailing comma
        {R"({"x":1,"y":2,"width":3,"height":4} x)", std::nullopt},         // text after
        {R"({"x":1,"y":2,"width":3})", std::nullopt},                      // height missing
        {R"({"x":2147483648,"y":2,"width":3,"height":4})", std::nullopt},  // beyond 32 bits
        {R"({"x":1,"y":2,"width":-3,"height":4})", std::nullopt},
        {R"({"x":1.5,"y":2,"width":3,"height":4})", std::nullopt},
        {R"({"x":1,"y":2,"width":3,"height":4,"maximized":1})", std::nullopt},
        {R"([1,2,3])", std::nullopt},
        {R"([1,2,300,300,false,0])", std::nullopt},                         // a sixth element
        {R"({"x":1,"x":1,"y":2,"width":300,"height":300})", std::nullopt},  // a key twice
        {R"({"x":1,"y":2,"width":3,"he)", std::nullopt},                    // torn
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_place(c.text), c.place) << c.text;
}

TEST(Placement, WritesCompactInKeyOrderAndReadsBack) {
    const Place p{120, 64, 1280, 800, false};
    EXPECT_EQ(write_place(p), R"({"x":120,"y":64,"width":1280,"height":800,"maximized":false})");
    EXPECT_EQ(read_place(write_place(Place{-1, -2, 3, 4, true})), (Place{-1, -2, 3, 4, true}));
}

TEST(Placement, FitsOnTheMonitorThatHoldsTheProbePoint) {
    const MonitorRect monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        Place stored;
        std::optional<Place> applied;
    };
    const Case cases[] = {
        {{100, 100, 800, 600, true}, Place{100, 100, 800, 600, true}},
        {{100, 100, 199, 600}, std::nullopt},                   // too narrow
        {{100, 100, 200, 200}, Place{100, 100, 200, 200}},      // smallest kept
        {{-700, 100, 800, 600}, std::nullopt},                  // probe x = -300: off, though most is visible
        {{100, 100, 3000, 2000}, Place{100, 100, 1920, 1080}},  // probe on the first: shrunk to it, corner kept
        {{2500, 100, 400, 300}, Place{2500, 100, 400, 300}},    // second monitor
        {{100, 1070, 400, 300}, std::nullopt},                  // probe 20 px down is below every monitor
        {{2147483600, 2147483640, 400, 300}, std::nullopt},     // sums saturate, no overflow
        {{0, 0, 2147483648u, 300}, std::nullopt},               // width beyond signed 32 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_place(c.stored, monitors), c.applied) << write_place(c.stored);
    }
    EXPECT_FALSE(fit_place(Place{0, 0, 800, 600}, {}));
}

TEST(Placement, SavesWholeAndLoadsBack) {
    const auto dir = fs::temp_directory_path() / ("oru-place-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto path = window_place_path(dir);
    EXPECT_EQ(path.filename(), "window.json");
    EXPECT_FALSE(load_place(path));
    { std::ofstream(path) << R"({"x":1,"y":2,"wid)"; }  // a torn file from an older writer
    EXPECT_FALSE(load_place(path));
    ASSERT_TRUE(save_place(path, Place{5, 6, 700, 500, true}));
    EXPECT_EQ(load_place(path), (Place{5, 6, 700, 500, true}));
    // No temporary file is left beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1u);
    // A failed write is reported and keeps the old file.
    ::chmod(dir.c_str(), 0500);
    if (::access(dir.c_str(), W_OK) != 0) {  // root ignores the mode
        EXPECT_FALSE(save_place(path, Place{9, 9, 900, 900}));
        EXPECT_EQ(load_place(path), (Place{5, 6, 700, 500, true}));
    }
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(dir);
}

}  // namespace
