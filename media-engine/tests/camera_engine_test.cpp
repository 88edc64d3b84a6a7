// The client's camera engine: the preview picture (kept only while asked for, at most
// 360 lines, answered at most 320 wide and mirrored), the colour conversion, the test
// cameras of a folder, and a capture start's errors.

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <atomic>
#include <csetjmp>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "oru/base/log.hpp"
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

// A failed start of another camera leaves none capturing, for the open one is closed
// before the other is tried, and none lost; the first camera then starts again. The
// client core's recovery after a failed camera move rests on both.
TEST_F(CameraPreview, AFailedStartOfAnotherCameraLeavesNoneCapturingUntilTheFirstStartsAgain) {
    char tmpl[] = "/tmp/oru-cameras-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(tmpl);
    use_test_camera_folder(folder);
    std::ofstream(folder / "desk").close();
    auto engine = make_camera_engine();
    // Whether pictures come within a second (the first ask starts keeping them).
    const auto pictures = [&] {
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < until) {
            if (engine->preview_jpeg(320)) return true;
            std::this_thread::sleep_for(20ms);  // polling pictures of the capture thread, bounded
        }
        return false;
    };
    ASSERT_TRUE(engine->start("test:desk"));
    EXPECT_TRUE(pictures());
    auto other = engine->start("test:gone");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text, "no such camera: test:gone");
    (void)engine->preview_jpeg(320);  // a picture kept before the close
    EXPECT_FALSE(pictures()) << "the first camera still captures";
    EXPECT_FALSE(engine->device_gone()) << "nothing tells the owner";
    ASSERT_TRUE(engine->start("test:desk"));
    EXPECT_TRUE(pictures()) << "the first camera did not start again";
    engine->stop();
    std::filesystem::remove_all(folder);
}

// What a device watcher told last, for a test to wait on.
struct ToldList {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::vector<oru::model::CameraDevice>> list;
    auto listener() {
        return [this](std::vector<oru::model::CameraDevice> told) {
            std::lock_guard lock(mutex);
            list = std::move(told);
            changed.notify_all();
        };
    }
};

// The watcher tells a plugged camera with the whole new list, its names quoted in
// brackets as the log shows lists (a quote inside a name escaped).
TEST(CameraListWatcher, APluggedCameraIsToldWithTheNewListAndLoggedAsAQuotedList) {
    char tmpl[] = "/tmp/oru-cameras-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(tmpl);
    use_test_camera_folder(folder);
    auto logger = oru::base::logger("media_engine::video::camera");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%v");
    logger->sinks().push_back(sink);
    auto engine = make_camera_engine();
    ToldList told;
    auto watcher = engine->watch_devices(told.listener());
    ASSERT_NE(watcher, nullptr);
    // A camera plugged before the watcher's first look is in its first list and never
    // told: a camera is plugged until one is told (each attempt a new one).
    std::unique_lock lock(told.mutex);
    std::string plugged;
    for (int attempt = 0; attempt < 4 && !told.list; ++attempt) {
        plugged = fmt::format("desk \"{}\"", attempt);
        std::ofstream(folder / plugged).close();
        told.changed.wait_for(lock, 3s, [&] { return told.list.has_value(); });  // one look is 1.8 s
    }
    ASSERT_TRUE(told.list) << "no new camera was told";
    std::string expected = "cameras changed: [";
    bool listed = false;
    for (const auto& d : *told.list) {
        if (expected.back() != '[') expected += ", ";
        expected += '"';
        for (char ch : d.name) {
            if (ch == '"' || ch == '\\') expected += '\\';
            expected += ch;
        }
        expected += '"';
        listed = listed || d.id == "test:" + plugged;
    }
    expected += ']';
    lock.unlock();
    EXPECT_TRUE(listed);
    watcher.reset();
    std::erase(logger->sinks(), sink);
    auto lines = sink->last_formatted();
    ASSERT_FALSE(lines.empty());
    auto line = lines.back();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    EXPECT_EQ(line, expected);
    EXPECT_NE(line.find(R"("desk \")"), std::string::npos) << line;
    std::filesystem::remove_all(folder);
}

// The watcher reads the cheap snapshot every turn and enumerates the cameras (which
// opens every video node) only when it changed: a quiet machine is enumerated once, at
// the start, and a camera that comes is enumerated and told.
TEST(CameraListWatcher, AQuietMachineIsEnumeratedOnlyAtTheStartAndACameraThatComesIsTold) {
    auto enumerations = std::make_shared<std::atomic<int>>(0);
    wb::bridge::install_capture({nullptr,
                                 [enumerations] {
                                     ++*enumerations;
                                     return std::vector<wb::VideoCaptureDevice>{};
                                 },
                                 nullptr, nullptr});
    char tmpl[] = "/tmp/oru-cameras-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(tmpl);
    use_test_camera_folder(folder);
    auto engine = make_camera_engine();
    ToldList told;
    auto watcher = engine->watch_devices(told.listener());
    std::this_thread::sleep_for(3700ms);  // two turns and a half
    EXPECT_EQ(enumerations->load(), 1) << "a quiet machine was enumerated again";
    std::ofstream(folder / "arrived").close();
    {
        std::unique_lock lock(told.mutex);
        ASSERT_TRUE(told.changed.wait_for(lock, 3s, [&] { return told.list.has_value(); }))
            << "the new camera was not told";
        EXPECT_TRUE(
            std::any_of(told.list->begin(), told.list->end(), [](const auto& d) { return d.id == "test:arrived"; }));
    }
    EXPECT_EQ(enumerations->load(), 2);
    watcher.reset();
    std::filesystem::remove_all(folder);
    oru::media_bridge::install_capture();
}

// No thread can be made (here: every new thread asks for more stack than the machine
// has): the watcher is a handle that holds none, and nothing is thrown to the caller.
TEST(CameraListWatcher, AWatcherWhoseThreadCannotStartIsAHandleWithoutOne) {
    auto engine = make_camera_engine();
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    bool threads_fail = false;
    try {
        std::thread([] {}).join();
    } catch (const std::system_error&) {
        threads_fail = true;
    }
    std::shared_ptr<void> watcher;
    bool thrown = false;
    if (threads_fail) {
        try {
            watcher = engine->watch_devices([](std::vector<oru::model::CameraDevice>) {});
        } catch (...) {
            thrown = true;
        }
    }
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    if (!threads_fail) GTEST_SKIP() << "threads start here even with that stack size";
    EXPECT_FALSE(thrown);
    EXPECT_NE(watcher, nullptr);
    watcher.reset();  // nothing to join
}

}  // namespace
