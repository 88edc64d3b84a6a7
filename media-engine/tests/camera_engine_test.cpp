// The client's camera engine: the preview picture (kept only while asked for, at most
// 360 lines, answered at most 320 wide and mirrored), the colour conversion, the test
// cameras of a folder, and a capture start's errors.

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <csetjmp>
#include <filesystem>
#include <fstream>

#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/camera_engine.hpp"

using namespace oru::media_engine::video;
namespace wb = oru::webrtc_binding;
namespace cc = oru::client_core;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<wb::I420Buffer> picture(std::int32_t w, std::int32_t h, std::uint8_t y, std::uint8_t u,
                                        std::uint8_t v) {
    auto p = wb::I420Buffer::create(w, h);
    std::fill_n(p->data(0), static_cast<std::size_t>(p->stride(0)) * p->rows(0), y);
    std::fill_n(p->data(1), static_cast<std::size_t>(p->stride(1)) * p->rows(1), u);
    std::fill_n(p->data(2), static_cast<std::size_t>(p->stride(2)) * p->rows(2), v);
    return p;
}

struct Decoded {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};
struct DecodeError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};
void decode_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<DecodeError*>(info->err)->jump, 1); }

std::optional<Decoded> decode(const std::string& jpeg) {
    jpeg_decompress_struct info{};
    DecodeError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = decode_fail;
    Decoded out;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = info.output_width;
    out.height = info.output_height;
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    while (info.output_scanline < info.output_height) {
        auto* row = out.rgb.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

// Scaling runs on the library's conversions.
class CameraPreview : public ::testing::Test {
protected:
    static void SetUpTestSuite() { oru::media_bridge::install_video_conversions(); }
};

TEST_F(CameraPreview, TheConversionIsLimitedRangeBt601) {
    struct Case {
        std::uint8_t y, u, v;
        std::array<int, 3> rgb;
    } cases[] = {
        {16, 128, 128, {0, 0, 0}},         // limited-range black
        {235, 128, 128, {255, 255, 255}},  // limited-range white
        {81, 90, 240, {255, 0, 0}},        // red
        {145, 54, 34, {0, 255, 1}},        // green
    };
    for (const auto& c : cases) {
        auto rgb = i420_to_rgb(*picture(2, 2, c.y, c.u, c.v));
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgb[i], c.rgb[i], 2) << int(c.y) << "/" << int(c.u) << "/" << int(c.v);
    }
}

TEST_F(CameraPreview, APictureIsAnsweredAtMost320WideAndMirrored) {
    // Left half bright, right half dark: mirrored, the bright side is on the right.
    auto p = picture(640, 360, 16, 128, 128);
    for (std::int32_t row = 0; row < 360; ++row) std::fill_n(p->data(0) + row * p->stride(0), 320, 235);
    auto jpeg = camera_preview_jpeg(*p, 320);
    ASSERT_TRUE(jpeg);
    auto decoded = decode(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 320u);
    EXPECT_EQ(decoded->height, 180u);
    const auto at = [&](std::uint32_t x) { return decoded->rgb[(90 * 320 + x) * 3]; };
    EXPECT_LT(at(20), 40);
    EXPECT_GT(at(300), 215);

    // A small picture keeps its size.
    auto small = decode(*camera_preview_jpeg(*picture(240, 160, 120, 128, 128), 320));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 240u);
    EXPECT_EQ(small->height, 160u);
}

TEST_F(CameraPreview, TheSlotKeepsPicturesOnlyWhileAskedForAndEachOnce) {
    CameraPreviewSlot slot;
    slot.offer(*picture(1920, 1080, 100, 128, 128));
    EXPECT_FALSE(slot.take()) << "nothing is kept before the first request";
    slot.offer(*picture(1920, 1080, 100, 128, 128));
    auto kept = slot.take();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->width(), 640);
    EXPECT_EQ(kept->height(), 360);
    EXPECT_FALSE(slot.take()) << "a picture is answered once";
    slot.offer(*picture(321, 241, 100, 128, 128));
    kept = slot.take();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->width(), 320);
    EXPECT_EQ(kept->height(), 240);
}

TEST(TestCameraFolder, EachFileIsACameraUntilItIsRemovedAndNamesStayInside) {
    char tmpl[] = "/tmp/oru-cameras-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(tmpl);
    use_test_camera_folder(folder);
    std::ofstream(folder / "desk").close();
    auto engine = make_camera_engine();
    auto listed = engine->list();
    ASSERT_TRUE(std::any_of(listed.begin(), listed.end(), [](const auto& d) {
        return d.id == "test:desk" && d.kind == oru::model::CameraDeviceKind::virtual_;
    }));
    ASSERT_TRUE(engine->start("test:desk"));
    engine->stop();

    struct Case {
        std::string id;
        cc::CameraStartError::Kind kind;
        std::string text;
    } refused[] = {
        {"test:gone", cc::CameraStartError::Kind::other, "no such camera: test:gone"},
        {"test:../" + folder.filename().string() + "/desk", cc::CameraStartError::Kind::other,
         "no such camera: test:../" + folder.filename().string() + "/desk"},
        {"v4l2:/dev/no-such-video", cc::CameraStartError::Kind::other, "no such camera: v4l2:/dev/no-such-video"},
    };
    for (const auto& c : refused) {
        auto started = engine->start(c.id);
        ASSERT_FALSE(started) << c.id;
        EXPECT_EQ(started.error().kind, c.kind);
        EXPECT_EQ(started.error().text, c.text);
    }
    std::filesystem::remove(folder / "desk");
    listed = engine->list();
    EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [](const auto& d) { return d.id == "test:desk"; }));
    EXPECT_FALSE(engine->start("test:desk"));
    std::filesystem::remove_all(folder);
}

}  // namespace
