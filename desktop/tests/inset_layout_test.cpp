// Where a viewer window's camera inset goes, and what the window keeps of the page's
// choice.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "oru/desktop/viewer/inset_layout.hpp"

using namespace oru::desktop;
namespace m = oru::model;

TEST(ViewerInsetLayout, TheSmallPictureSitsInItsCornerInsideTheFittedLargeOne) {
    struct Case {
        const char* what;
        std::uint32_t w, h;
        double large, small;
        ViewerInset inset;
        InsetPlace place;
    };
    const double wide = 16.0 / 9, four_three = 4.0 / 3;
    const Case cases[] = {
        {"a 4:3 camera over a 16:9 stream",
         1280,
         720,
         wide,
         four_three,
         {1, 0.25, m::Corner::bottomRight, false},
         {948, 468, 320, 240, 8, 2}},
        {"top left", 1280, 720, wide, four_three, {1, 0.25, m::Corner::topLeft, false}, {12, 12, 320, 240, 8, 2}},
        {"scale 2 widens margin, radius and border",
         1280,
         720,
         wide,
         four_three,
         {2, 0.25, m::Corner::topRight, false},
         {936, 24, 320, 240, 16, 4}},
        // A 16:9 stream in a 4:3 window is letterboxed: the inset keeps to the picture.
        {"letterboxed",
         1200,
         900,
         wide,
         four_three,
         {1, 0.25, m::Corner::bottomLeft, false},
         {12, 551, 300, 225, 8, 2}},
        // A tall small picture is limited by the height that is left.
        {"tall small picture", 800, 360, wide, 0.25, {1, 0.4, m::Corner::topLeft, false}, {92, 12, 84, 336, 8, 2}},
        {"scale 0 draws no frame",
         1280,
         720,
         wide,
         four_three,
         {0, 0.25, m::Corner::topLeft, false},
         {0, 0, 320, 240, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(place_inset(c.w, c.h, c.large, c.small, c.inset), c.place) << c.what;
    // A window of no size still gives a picture of at least one pixel.
    const auto tiny = place_inset(0, 0, wide, four_three, {1, 0.25, m::Corner::topLeft, false});
    EXPECT_GE(tiny.width, 1u);
    EXPECT_GE(tiny.height, 1u);
}

TEST(ViewerInsetLayout, TheSizeIsHeldWithinItsRangeAndTheTextNamesEveryPart) {
    const std::pair<double, double> sizes[] = {
        {1, 0.4}, {0, 0.16}, {-3, 0.16}, {0.3, 0.3}, {std::numeric_limits<double>::quiet_NaN(), 0.16}};
    for (const auto& [asked, kept] : sizes)
        EXPECT_EQ(viewer_inset({m::Corner::topLeft, asked, false}, 1).size, kept) << asked;
    const auto inset = viewer_inset({m::Corner::bottomLeft, 0.25, true}, 2);
    EXPECT_EQ(inset, (ViewerInset{2, 0.25, m::Corner::bottomLeft, true}));
    EXPECT_EQ(viewer_inset_text(inset), "ViewerInset { scale: 2, size: 0.25, corner: BottomLeft, swap: true }");
    EXPECT_EQ(viewer_inset_text(std::nullopt), "none");
}
