// The GPU renderer: its sizes, schedule and fitting as numbers, and what it draws on a
// private X server, read back from the window.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "oru/media_engine/video/render.hpp"
#include "support/x_display.hpp"

namespace {

namespace mv = oru::media_engine::video;
namespace wb = oru::webrtc_binding;

TEST(ViewerDownscale, EachOutputPixelAveragesItsShareOfTheSource) {
    // 4 × 4 with one value per quarter, and a padded stride.
    const std::array<std::uint8_t, 4 * 6> src = {10, 10, 30, 30, 0, 0,  //
                                                 10, 10, 30, 30, 0, 0,  //
                                                 50, 50, 70, 70, 0, 0,  //
                                                 50, 54, 70, 74, 0, 0};
    std::array<std::uint8_t, 2 * 3> dst{};
    dst.fill(0xee);
    mv::downscale_plane(src, 6, 4, 4, dst, 3, 2, 2);
    EXPECT_EQ(dst, (std::array<std::uint8_t, 6>{10, 30, 0xee, 51, 71, 0xee}));
    // A source shorter than its size: the missing samples are skipped, not read.
    std::array<std::uint8_t, 1> one{};
    mv::downscale_plane(std::span(src).first(6), 6, 4, 4, one, 1, 1, 1);
    EXPECT_EQ(one[0], 20);  // rows 0 only: columns 0, 1, 2, 3 → 10, 10, 30, 30
    // An empty destination is never written.
    mv::downscale_plane(src, 6, 4, 4, dst, 3, 0, 2);
    EXPECT_EQ(dst[0], 10);
}

TEST(ViewerBackdrop, SizesAndSchedule) {
    const std::array<std::array<std::uint32_t, 4>, 5> sizes = {{
        {1920, 1080, 24, 12},
        {17, 9, 16, 8},
        {1, 1, 2, 2},
        {24, 5, 24, 4},
        {1000, 40, 24, 2},
    }};
    for (const auto& [w, h, bw, bh] : sizes) EXPECT_EQ(mv::backdrop_size(w, h), (std::pair{bw, bh})) << w << "x" << h;

    // Rebuilt on uploads 1, 4, 7 of a constant size; a change of height rebuilds at once.
    mv::BackdropSchedule s;
    std::vector<int> rebuilt;
    for (int upload = 1; upload <= 8; ++upload)
        if (s.rebuild(upload == 1, false, false, upload > 1)) rebuilt.push_back(upload);
    EXPECT_EQ(rebuilt, (std::vector<int>{1, 4, 7}));
    EXPECT_TRUE(s.rebuild(false, false, true, true));
    EXPECT_FALSE(s.rebuild(false, false, false, true));
    // Without backdrop planes the next upload builds them.
    EXPECT_TRUE(s.rebuild(false, false, false, false));
}

TEST(ViewerFit, ContainCoverMirrorAndVisiblePart) {
    const mv::ViewerRect rect{0, 0, 400, 300};  // 4:3
    // A 16:9 picture contained: full width, 225 of 300 lines.
    auto p = mv::viewer_params(1600, 900, rect, rect, mv::Fitting::Contain, 1.0f, std::nullopt, false);
    EXPECT_FLOAT_EQ(p.scale[0], 1.0f);
    EXPECT_FLOAT_EQ(p.scale[1], 0.75f);
    EXPECT_FLOAT_EQ(p.offset[0], 0.0f);
    EXPECT_FLOAT_EQ(p.offset[1], 0.0f);
    EXPECT_EQ(p.radius, 0.0f);
    // Covered: full height, wider than the rectangle; mirrored: x turned round.
    p = mv::viewer_params(1600, 900, rect, rect, mv::Fitting::Cover, 0.42f, mv::PictureFrame{8, 2}, true);
    EXPECT_NEAR(p.scale[0], -4.0 / 3.0, 1e-6);
    EXPECT_FLOAT_EQ(p.scale[1], 1.0f);
    EXPECT_FLOAT_EQ(p.dim, 0.42f);
    EXPECT_EQ(p.frame, (std::array<float, 4>{0, 0, 400, 300}));
    EXPECT_EQ(p.radius, 8.0f);
    EXPECT_EQ(p.border, 2.0f);

    // A tile half off the target: only its visible part, its fit from the whole rectangle.
    const mv::ViewerRect half{-200, 0, 400, 300};
    const mv::ViewerRect everywhere{-10000, -10000, 20000, 20000};
    const auto visible = mv::visible_rect(half, everywhere, 640, 480);
    ASSERT_TRUE(visible);
    EXPECT_EQ(*visible, (mv::ViewerRect{0, 0, 200, 300}));
    p = mv::viewer_params(400, 300, half, *visible, mv::Fitting::Contain, 1.0f, std::nullopt, false);
    EXPECT_FLOAT_EQ(p.scale[0], 2.0f);
    EXPECT_FLOAT_EQ(p.offset[0], -1.0f);  // the quad's centre on the visible part's left edge
    EXPECT_FALSE(mv::visible_rect({700, 0, 100, 100}, everywhere, 640, 480));
    EXPECT_FALSE(mv::visible_rect({0, 0, 100, 100}, {200, 200, 10, 10}, 640, 480));
}

// ---- Drawn on a window -----------------------------------------------------------------

// A 1 × 1 … picture of one Y, U, V, or two halves.
std::shared_ptr<wb::I420Buffer> picture(int w, int h, std::uint8_t y_left, std::uint8_t y_right, std::uint8_t u = 128,
                                        std::uint8_t v = 128) {
    auto b = wb::I420Buffer::create(w, h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) b->data(0)[r * b->stride(0) + c] = c < w / 2 ? y_left : y_right;
    std::fill_n(b->data(1), b->stride(1) * b->rows(1), u);
    std::fill_n(b->data(2), b->stride(2) * b->rows(2), v);
    return b;
}

class ViewerOnWindow : public ::testing::Test {
protected:
    static constexpr int W = 64, H = 48;
    void SetUp() override {
        auto started = oru::testing::XDisplay::start(320, 240);
        if (!started) GTEST_SKIP() << "no X server";
        screen_ = std::make_unique<oru::testing::XDisplay>(std::move(*started));
        setenv("DISPLAY", screen_->name().c_str(), 1);
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
        window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, W, H, 0, 0, 0x808080);
        XMapWindow(x_, window_);
        XSync(x_, 0);
        auto made = mv::create_viewer_renderer(screen_->name(), window_, W, H);
        if (!made) GTEST_SKIP() << "no GPU context here: " << made.error().text();
        renderer_ = std::move(*made);
    }
    void TearDown() override {
        renderer_.reset();
        if (x_ != nullptr) {
            XDestroyWindow(x_, window_);
            XCloseDisplay(x_);
        }
        unsetenv("DISPLAY");
    }
    // The window's pixel as 0xRRGGBB.
    std::uint32_t pixel(int x, int y) {
        XSync(x_, 0);
        XImage* image = XGetImage(x_, window_, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return 0xdeadbe;
        const auto p = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
        XDestroyImage(image);
        return p;
    }
    void draw(mv::ViewerPicture& pic, mv::ViewerRect rect) {
        const mv::ViewerTile tile{&pic, rect, {0, 0, W, H}};
        auto drawn = mv::render_viewer(*renderer_, std::span(&tile, 1));
        ASSERT_TRUE(drawn) << drawn.error().text();
    }
    // Whether the pixel comes to `want`: the picture reaches the window through the
    // GL library's own connection, a moment after the swap.
    bool shows(int x, int y, std::uint32_t want, int tolerance = 3) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            if (near(pixel(x, y), want, tolerance)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the window, bounded
        }
        return false;
    }
    static bool near(std::uint32_t a, std::uint32_t b, int tolerance = 3) {
        for (int shift : {0, 8, 16})
            if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > tolerance)
                return false;
        return true;
    }

    std::unique_ptr<oru::testing::XDisplay> screen_;
    Display* x_ = nullptr;
    Window window_ = 0;
    std::unique_ptr<mv::ViewerRenderer> renderer_;
};

TEST_F(ViewerOnWindow, LimitedRangeColoursClampAndFill) {
    struct Case {
        std::uint8_t y, u, v;
        std::uint32_t want;
    };
    const Case cases[] = {
        {16, 128, 128, 0x000000},  {235, 128, 128, 0xffffff}, {0, 128, 128, 0x000000},
        {255, 128, 128, 0xffffff}, {81, 90, 240, 0xfe0000},  // BT.601 red
    };
    for (const auto& c : cases) {
        mv::ViewerPicture pic;
        pic.backdrop_enabled = false;
        upload_viewer_frame(*renderer_, pic, *picture(W, H, c.y, c.y, c.u, c.v));
        draw(pic, {0, 0, W, H});
        EXPECT_TRUE(shows(W / 2, H / 2, c.want, 4)) << int{c.y} << " gives " << std::hex << pixel(W / 2, H / 2);
    }
}

TEST_F(ViewerOnWindow, ContainLetterboxesMirrorTurnsRoundAndTheBackdropFillsTheBars) {
    mv::ViewerPicture pic;
    pic.backdrop_enabled = false;
    // 2:1, left half white, right half black, in a 4:3 window: bars above and below.
    upload_viewer_frame(*renderer_, pic, *picture(32, 16, 235, 16));
    draw(pic, {0, 0, W, H});
    EXPECT_TRUE(shows(W / 2, 2, 0x000000)) << "bar";
    EXPECT_TRUE(shows(8, H / 2, 0xffffff)) << std::hex << pixel(8, H / 2);
    EXPECT_TRUE(shows(W - 8, H / 2, 0x000000));
    pic.mirror = true;
    draw(pic, {0, 0, W, H});
    EXPECT_TRUE(shows(8, H / 2, 0x000000));
    EXPECT_TRUE(shows(W - 8, H / 2, 0xffffff));

    // With its backdrop the bars show the picture dimmed instead of black.
    mv::ViewerPicture backed;
    upload_viewer_frame(*renderer_, backed, *picture(32, 16, 235, 235));
    ASSERT_EQ(backed.backdrop_planes_size(), (std::pair<std::uint32_t, std::uint32_t>{24, 12}));
    draw(backed, {0, 0, W, H});
    EXPECT_TRUE(shows(W / 2, 2, 0x6b6b6b, 6)) << std::hex << pixel(W / 2, 2);
    // A picture of the window's own aspect draws no backdrop.
    mv::ViewerPicture exact;
    upload_viewer_frame(*renderer_, exact, *picture(W, H, 16, 16));
    draw(exact, {0, 0, W, H});
    EXPECT_TRUE(shows(2, 2, 0x000000));
}

TEST_F(ViewerOnWindow, ARoundedFrameLeavesItsCornersAndPaintsItsBorder) {
    mv::ViewerPicture pic;
    pic.backdrop_enabled = false;
    pic.frame = mv::PictureFrame{8, 2};
    upload_viewer_frame(*renderer_, pic, *picture(W, H, 235, 235));
    draw(pic, {0, 0, W, H});
    EXPECT_TRUE(shows(0, 0, 0x000000)) << "outside the rounded corner";
    EXPECT_TRUE(shows(W / 2, 0, 0xeceef4)) << std::hex << pixel(W / 2, 0);
    EXPECT_TRUE(shows(0, H / 2, 0xeceef4));
    EXPECT_TRUE(shows(W / 2, H / 2, 0xffffff));
}

TEST_F(ViewerOnWindow, PlanesFollowTheFrameSizeAndAZeroResizeChangesNothing) {
    mv::ViewerPicture pic;
    upload_viewer_frame(*renderer_, pic, *picture(32, 16, 100, 100));
    EXPECT_EQ(pic.size(), (std::pair<std::uint32_t, std::uint32_t>{32, 16}));
    upload_viewer_frame(*renderer_, pic, *picture(17, 9, 100, 100));
    EXPECT_EQ(pic.size(), (std::pair<std::uint32_t, std::uint32_t>{17, 9}));
    EXPECT_EQ(pic.backdrop_planes_size(), (std::pair<std::uint32_t, std::uint32_t>{16, 8}));
    mv::resize_viewer(*renderer_, 0, 10);
    EXPECT_EQ(renderer_->width(), 64u);
    EXPECT_EQ(renderer_->height(), 48u);
    mv::resize_viewer(*renderer_, 40, 30);
    EXPECT_EQ(renderer_->width(), 40u);
    // A tile wholly outside draws nothing: the cleared black stays.
    const mv::ViewerTile outside{&pic, {100, 100, 10, 10}, {0, 0, 40, 30}};
    ASSERT_TRUE(mv::render_viewer(*renderer_, std::span(&outside, 1)));
    EXPECT_TRUE(shows(5, 5, 0x000000));
}

}  // namespace

// A renderer with a picture of its own: what it draws is read back, cut to the part
// asked for, top row first, B G R A; after a resize it draws at the new size.
TEST(ViewerPictureRenderer, DrawsIntoItsOwnPictureAndReadsItBack) {
    auto started = oru::testing::XDisplay::start(320, 240);
    if (!started) GTEST_SKIP() << "no X server";
    auto made = mv::create_picture_renderer(started->name(), 64, 48);
    if (!made) GTEST_SKIP() << "no GPU context here: " << made.error().text();
    auto& renderer = **made;
    mv::ViewerPicture pic;
    pic.backdrop_enabled = false;
    // Top half white, bottom half black: the rows must come back top first.
    auto frame = wb::I420Buffer::create(32, 32);
    for (int r = 0; r < 32; ++r) std::fill_n(frame->data(0) + r * frame->stride(0), 32, r < 16 ? 235 : 16);
    std::fill_n(frame->data(1), frame->stride(1) * frame->rows(1), 128);
    std::fill_n(frame->data(2), frame->stride(2) * frame->rows(2), 128);
    mv::upload_viewer_frame(renderer, pic, *frame);
    const mv::ViewerTile tile{&pic, {16, 8, 32, 32}, {16, 8, 32, 32}};
    ASSERT_TRUE(mv::render_viewer(renderer, std::span(&tile, 1)));
    auto at = [](const mv::ViewerPixels& p, std::uint32_t x, std::uint32_t y) {
        const auto* px = &p.bgra[(std::size_t{y} * p.rect.width + x) * 4];
        return std::array<int, 4>{px[0], px[1], px[2], px[3]};
    };
    const auto tile_pixels = mv::read_viewer_pixels(renderer, {16, 8, 32, 32});
    ASSERT_EQ(tile_pixels.rect, (mv::ViewerRect{16, 8, 32, 32}));
    ASSERT_EQ(tile_pixels.bgra.size(), 32u * 32 * 4);
    EXPECT_EQ(at(tile_pixels, 16, 2), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(at(tile_pixels, 16, 29), (std::array<int, 4>{0, 0, 0, 255}));
    // Cut to the target; nothing outside it.
    const auto cut = mv::read_viewer_pixels(renderer, {-8, 40, 100, 100});
    EXPECT_EQ(cut.rect, (mv::ViewerRect{0, 40, 64, 8}));
    EXPECT_TRUE(mv::read_viewer_pixels(renderer, {70, 0, 4, 4}).bgra.empty());
    // Bigger, the same tile lies further in.
    mv::resize_viewer(renderer, 128, 96);
    const mv::ViewerTile moved{&pic, {80, 50, 32, 32}, {0, 0, 128, 96}};
    ASSERT_TRUE(mv::render_viewer(renderer, std::span(&moved, 1)));
    EXPECT_EQ(at(mv::read_viewer_pixels(renderer, {80, 50, 32, 32}), 16, 2), (std::array<int, 4>{255, 255, 255, 255}));
}
