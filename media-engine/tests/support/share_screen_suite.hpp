#pragma once

// A private X screen with the library's capturers and colour conversions installed,
// and the share source of that screen.

#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/share.hpp"
#include "x_display_suite.hpp"

namespace oru::testing {

template <class Suite, int Width, int Height>
class ShareScreenSuite : public XDisplaySuite<Suite, Width, Height> {
protected:
    using Base = XDisplaySuite<Suite, Width, Height>;
    static void SetUpTestSuite() {
        oru::media_bridge::install_capture();
        oru::media_bridge::install_video_conversions();
        Base::SetUpTestSuite();
    }
    static oru::media_engine::video::CaptureSource screen() {
        for (const auto& s : oru::media_engine::video::list_share_windows())
            if (s.kind == oru::media_engine::video::ShareSourceKind::Screen) return s;
        return {};
    }
};

}  // namespace oru::testing
