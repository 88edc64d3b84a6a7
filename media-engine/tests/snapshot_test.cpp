// Share picker pictures against a private X server: a screen's and a window's
// colour at the fitted size, and no picture for what cannot be shown.

#include <gtest/gtest.h>

#include <cstdlib>

#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/snapshot.hpp"
#include "support/jpeg_decode.hpp"
#include "support/x_display_suite.hpp"

#include <X11/Xatom.h>

using namespace oru::media_engine::video;
using oru::testing::decode_jpeg;
using oru::testing::near_colour;

namespace {

class SnapshotX : public oru::testing::XDisplaySuite<SnapshotX, 640, 480> {
protected:
    using Base = oru::testing::XDisplaySuite<SnapshotX, 640, 480>;
    static void SetUpTestSuite() {
        oru::media_bridge::install_capture();
        Base::SetUpTestSuite();
    }
    void SetUp() override {
        Base::SetUp();
        if (display_ == nullptr) return;
        x_ = XOpenDisplay(display_->name().c_str());
        ASSERT_NE(x_, nullptr);
        // The atoms a window manager makes: the library's window list reads window
        // properties by them and takes a missing one for a fatal error.
        for (const char* name :
             {"WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
              "_NET_WM_NAME", "UTF8_STRING", "_NET_FRAME_EXTENTS", "_NET_WM_PID"})
            (void)XInternAtom(x_, name, 0);
        XSync(x_, 0);
    }
    void TearDown() override {
        if (x_ != nullptr) XCloseDisplay(x_);
    }
    static std::uint64_t screen_id() {
        for (const auto& s : list_share_windows())
            if (s.kind == ShareSourceKind::Screen) return s.id;
        return 0;
    }
    // A mapped top-level window of one colour.
    Window window(int w, int h, std::uint32_t rgb) {
        const Window win = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 10, 10, w, h, 0, 0, rgb);
        XStoreName(x_, win, "picture");
        set_wm_state(win, 1);  // NormalState, as a window manager marks a managed window
        XMapWindow(x_, win);
        XSync(x_, 0);
        return win;
    }
    void set_wm_state(Window win, long state) {
        const Atom wm_state = XInternAtom(x_, "WM_STATE", 0);
        const long data[2] = {state, 0};
        XChangeProperty(x_, win, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(data),
                        2);
    }
    // Marks the window minimized the way a window manager does.
    void minimize(Window win) {
        set_wm_state(win, 3);  // IconicState
        const Atom net_state = XInternAtom(x_, "_NET_WM_STATE", 0);
        const long hidden = static_cast<long>(XInternAtom(x_, "_NET_WM_STATE_HIDDEN", 0));
        XChangeProperty(x_, win, net_state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&hidden), 1);
        XSync(x_, 0);
    }
    // Waits until the server reports the window as shown (mapping is asynchronous).
    static bool wait_shown(Window win, bool shown) {
        for (int i = 0; i < 200; ++i) {
            if (x11_window_shown(win) == shown) return true;
            usleep(10000);  // bounded: two seconds in all
        }
        return false;
    }
    Display* x_ = nullptr;
};

}  // namespace

TEST_F(SnapshotX, AScreenFitsTheBoxInProportionAndShowsItsColour) {
    ASSERT_TRUE(display_->fill(0xff0000));
    struct Case {
        std::uint32_t max_w, max_h, w, h;
    };
    // The list box, the live box (larger than the screen: not enlarged) and a box
    // below the smallest, which counts as 16 × 16.
    const Case cases[] = {{384, 216, 288, 216}, {960, 540, 640, 480}, {8, 8, 16, 12}};
    for (const auto& c : cases) {
        auto jpeg = encode_jpeg_snapshot(ShareSourceKind::Screen, screen_id(), c.max_w, c.max_h);
        ASSERT_TRUE(jpeg) << c.max_w;
        auto decoded = decode_jpeg(*jpeg);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, c.w);
        EXPECT_EQ(decoded->height, c.h);
        EXPECT_TRUE(near_colour(decoded->at(c.w / 2, c.h / 2), 0xff0000)) << std::hex << decoded->at(c.w / 2, c.h / 2);
    }
    EXPECT_FALSE(encode_jpeg_snapshot(ShareSourceKind::Screen, 4096, 384, 216));
}

// The window capturer does not list a window that has only the UTF-8 title; the picker
// offers it all the same, and shows its picture.
TEST_F(SnapshotX, AWindowWithOnlyTheUtf8TitleShowsItsPicture) {
    ASSERT_TRUE(display_->fill(0x000000));
    const Window win = window(160, 90, 0x0000ff);
    XDeleteProperty(x_, win, XA_WM_NAME);
    const std::string title = "yalnız yeni başlık";
    XChangeProperty(x_, win, XInternAtom(x_, "_NET_WM_NAME", 0), XInternAtom(x_, "UTF8_STRING", 0), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XSync(x_, 0);
    ASSERT_TRUE(wait_shown(win, true));
    auto jpeg = encode_jpeg_snapshot(ShareSourceKind::Window, win, 384, 216);
    ASSERT_TRUE(jpeg);
    auto decoded = decode_jpeg(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 160u);
    EXPECT_EQ(decoded->height, 90u);
    EXPECT_TRUE(near_colour(decoded->at(80, 45), 0x0000ff)) << std::hex << decoded->at(80, 45);
}

TEST_F(SnapshotX, AWindowShowsItsOwnPictureAndNoneOnceItIsHiddenOrGone) {
    ASSERT_TRUE(display_->fill(0x000000));
    const Window win = window(200, 100, 0x00ff00);
    ASSERT_TRUE(wait_shown(win, true));
    auto jpeg = encode_jpeg_snapshot(ShareSourceKind::Window, win, 384, 216);
    ASSERT_TRUE(jpeg);
    auto decoded = decode_jpeg(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 200u);
    EXPECT_EQ(decoded->height, 100u);
    EXPECT_TRUE(near_colour(decoded->at(100, 50), 0x00ff00)) << std::hex << decoded->at(100, 50);

    minimize(win);
    EXPECT_FALSE(x11_window_shown(win));
    EXPECT_FALSE(encode_jpeg_snapshot(ShareSourceKind::Window, win, 384, 216));
    XUnmapWindow(x_, win);
    XSync(x_, 0);
    ASSERT_TRUE(wait_shown(win, false));
    EXPECT_FALSE(encode_jpeg_snapshot(ShareSourceKind::Window, win, 384, 216));
    XDestroyWindow(x_, win);
    XSync(x_, 0);
    EXPECT_FALSE(encode_jpeg_snapshot(ShareSourceKind::Window, win, 384, 216));
    EXPECT_FALSE(x11_window_shown(0));
}
