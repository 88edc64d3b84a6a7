// The local camera: its size rules and layers, the feed's checks of a capture's
// planes, and the controller with a test camera: frames at the level's size, a pause
// that keeps the preview, a camera unplugged while open found gone once, and a device
// camera that fails to open or is slow to answer; the kind of a machine's camera.

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "oru/base/log.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/camera.hpp"

using namespace oru::media_engine::video;
using namespace std::chrono_literals;
namespace wb = oru::webrtc_binding;
using oru::media_engine::audio::VoiceError;

namespace {

struct Target final : wb::bridge::VideoTrackSource {
    std::mutex mutex;
    int frames = 0;
    std::int32_t width = 0, height = 0;
    bool on_captured_frame(const wb::VideoFrame& frame) override {
        std::lock_guard lock(mutex);
        ++frames;
        width = frame.buffer->width();
        height = frame.buffer->height();
        return true;
    }
    std::pair<std::int32_t, std::int32_t> video_resolution() const override { return {0, 0}; }
    int count() {
        std::lock_guard lock(mutex);
        return frames;
    }
};

bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);  // polling a capture thread's progress, bounded
    }
    return true;
}

}  // namespace

TEST(CameraSizes, TheLevelCapsTheHeightAndEvensTheSides) {
    struct Case {
        std::uint32_t w, h;
        CameraResolution level;
        std::uint32_t want_w, want_h;
    };
    const Case cases[] = {
        {1920, 1080, CameraResolution::r720p, 1280, 720}, {1920, 1080, CameraResolution::r360p, 640, 360},
        {1279, 719, CameraResolution::r720p, 1278, 718},  {640, 480, CameraResolution::r1080p, 640, 480},
        {3, 3000, CameraResolution::r360p, 2, 360},       {7, 0, CameraResolution::r360p, 6, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cap_camera_size(c.w, c.h, c.level), (std::pair{c.want_w, c.want_h})) << c.w << "x" << c.h;
    EXPECT_EQ(capture_request_for(CameraResolution::r1080p).width, 1920u);
    EXPECT_EQ(capture_request_for(CameraResolution::r720p).height, 720u);
    EXPECT_EQ(camera_simulcast_layers(CameraResolution::r1080p).front(), (CameraSimulcastLayer{500000, 30, 640, 360}));
    EXPECT_EQ(camera_simulcast_layers(CameraResolution::r360p).size(), 1u);
}

class CameraFeedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { oru::media_bridge::install_video_conversions(); }
};

TEST_F(CameraFeedTest, PlanesThatCannotHoldThePictureAreNotReadAndTheLevelCapsWhatIsSent) {
    auto feed = std::make_shared<CameraFeed>();
    auto target = std::make_shared<Target>();
    feed->set_target(target);
    std::vector<std::uint8_t> y(1280 * 720, 100), u(640 * 360, 128), v(640 * 360, 128);
    const wb::CameraFrame bad[] = {
        {1280, 720, y.data(), 1000, u.data(), 640, v.data(), 640, 0},  // luma rows too short
        {1280, 720, y.data(), 1280, u.data(), 320, v.data(), 640, 0},  // chroma rows too short
        {1280, 720, y.data(), 1280, nullptr, 640, v.data(), 640, 0},
        {1, 720, y.data(), 1, u.data(), 1, v.data(), 1, 0},
    };
    for (const auto& frame : bad) feed->deliver(frame);
    EXPECT_EQ(target->count(), 0);
    EXPECT_EQ(feed->last_frame_ms.load(), 0);
    EXPECT_TRUE(feed->self_view->take().empty()) << "a picture that was not read reached the self view";

    feed->set_resolution_level(CameraResolution::r360p);
    feed->deliver({1280, 720, y.data(), 1280, u.data(), 640, v.data(), 640, 0});
    ASSERT_EQ(target->count(), 1);
    EXPECT_EQ(target->width, 640);
    EXPECT_EQ(target->height, 360);
    EXPECT_GT(feed->last_frame_ms.load(), 0);

    // The user's own view gets the capped picture too.
    auto own = feed->self_view->take();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own.front().picture->width(), 640);
    EXPECT_EQ(own.front().picture->height(), 360);

    // Paused: the preview and the self view go on, the track gets nothing.
    int previews = 0;
    feed->set_preview([&](const VideoFrame&) { ++previews; });
    feed->paused = true;
    feed->deliver({1280, 720, y.data(), 1280, u.data(), 640, v.data(), 640, 0});
    EXPECT_EQ(target->count(), 1);
    EXPECT_EQ(previews, 1);
    EXPECT_EQ(feed->self_view->take().size(), 1u);
}

TEST_F(CameraFeedTest, AnUnpluggedTestCameraIsFoundGoneOnceAndReopeningStartsAfresh) {
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto log = oru::base::logger("media_engine::video::camera");
    log->sinks().push_back(ring);

    plug_test_camera("desk");
    const auto cameras = list_cameras();
    ASSERT_TRUE(std::any_of(cameras.begin(), cameras.end(),
                            [](const auto& c) { return c.id == "test:desk" && c.kind == CameraKind::Virtual; }));

    CameraController controller({std::chrono::milliseconds(100), std::chrono::milliseconds(500)});
    auto target = std::make_shared<Target>();
    controller.feed()->set_target(target);
    controller.feed()->set_resolution_level(CameraResolution::r360p);
    ASSERT_TRUE(controller.open("test:desk"));
    ASSERT_TRUE(wait_until([&] { return target->count() >= 3; }));
    {
        std::lock_guard lock(target->mutex);
        EXPECT_EQ(target->width, 640);
        EXPECT_EQ(target->height, 360);
    }
    // The same camera again: nothing restarts.
    ASSERT_TRUE(controller.open("test:desk"));
    EXPECT_FALSE(controller.lost());

    unplug_test_camera("desk");
    ASSERT_TRUE(wait_until([&] { return controller.lost(); })) << "the watchdog never noticed";
    std::this_thread::sleep_for(500ms);  // several more watchdog periods: no second report
    int gone = 0;
    for (const auto& line : ring->last_formatted())
        if (line.find("camera: test:desk is gone") != std::string::npos) ++gone;
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(controller.current(), std::optional<std::string>("test:desk"));

    // Opening a camera that is not there fails; plugged back, the same id reopens.
    auto refused = controller.open("test:desk");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, VoiceError::Kind::CameraNotFound);
    EXPECT_EQ(refused.error().text(), "no such camera: test:desk");
    EXPECT_FALSE(controller.current());
    plug_test_camera("desk");
    ASSERT_TRUE(controller.open("test:desk"));
    EXPECT_FALSE(controller.lost());
    const int before = target->count();
    EXPECT_TRUE(wait_until([&] { return target->count() > before + 2; }));
    controller.close();
    const int closed = target->count();
    std::this_thread::sleep_for(200ms);  // nothing may arrive after the close
    EXPECT_EQ(target->count(), closed);
    EXPECT_EQ(controller.open("nothing:1").error().text(), "video error: unknown camera nothing:1");
    log->sinks().pop_back();
}

namespace {

// A device camera whose start takes `start_delay`, answers `starts`, and counts its
// capturers still alive.
struct DeviceCapturer final : wb::bridge::VideoCapturer {
    std::chrono::milliseconds start_delay{0};
    bool starts = true;
    std::shared_ptr<std::atomic<int>> alive;
    DeviceCapturer(std::chrono::milliseconds delay, bool ok, std::shared_ptr<std::atomic<int>> count)
        : start_delay(delay), starts(ok), alive(std::move(count)) {
        ++*alive;
    }
    ~DeviceCapturer() override { --*alive; }
    bool start(std::int32_t, std::int32_t, std::int32_t, wb::CameraSink) override {
        std::this_thread::sleep_for(start_delay);  // a device that is slow to answer
        return starts;
    }
    void stop() override {}
    wb::VideoCaptureCapability capture_settings() override { return {}; }
};

}  // namespace

// A device camera that does not answer in time, refuses to start, cannot be made or
// offers no format gives its own error, none holds the caller past the limit, and a
// capturer that starts after its caller gave up is released.
TEST(DeviceCamera, EachFailedOpenIsItsErrorWithinTheLimitAndALateStartIsReleased) {
    auto alive = std::make_shared<std::atomic<int>>(0);
    wb::bridge::install_capture({
        nullptr,
        [] {
            return std::vector<wb::VideoCaptureDevice>{{"Slow", "slow", ""},
                                                       {"Refusing", "refusing", ""},
                                                       {"Broken", "broken", ""},
                                                       {"Bare", "bare", ""},
                                                       {"Nameless", "", ""}};
        },
        [](const std::string& device) {
            return device == "bare" ? std::vector<wb::VideoCaptureCapability>{}
                                    : std::vector<wb::VideoCaptureCapability>{{640, 360, 30, 0}};
        },
        [alive](const std::string& device) -> std::unique_ptr<wb::bridge::VideoCapturer> {
            if (device == "broken") return nullptr;
            return std::make_unique<DeviceCapturer>(device == "slow" ? 1500ms : 0ms,
                                                    device != "refusing" && !device.empty(), alive);
        },
    });
    struct Case {
        std::string id;
        VoiceError::Kind kind;
        std::string text;
    } cases[] = {
        {"v4l2:slow", VoiceError::Kind::Video, "camera slow did not start"},
        {"v4l2:refusing", VoiceError::Kind::Video, "camera refusing did not start"},
        {"v4l2:broken", VoiceError::Kind::Video, "camera broken cannot be opened"},
        {"v4l2:bare", VoiceError::Kind::CameraIdle, ""},
        // Listed by its name key (no node of its name here): found by that id and opened.
        {"v4l2:name:nameless", VoiceError::Kind::Video, "camera name:nameless did not start"},
        {"v4l2:elsewhere", VoiceError::Kind::CameraNotFound, "v4l2:elsewhere"},
        {"usb:slow", VoiceError::Kind::Video, "unknown camera usb:slow"},
    };
    for (const auto& c : cases) {
        const auto began = std::chrono::steady_clock::now();
        auto opened = open_camera(c.id, {640, 360, 30}, std::make_shared<CameraFeed>(),
                                  std::make_shared<std::atomic<bool>>(false), 300ms);
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(opened) << c.id;
        EXPECT_EQ(opened.error(), (VoiceError{c.kind, c.text})) << opened.error().text();
        EXPECT_LT(took, 1200ms) << c.id << " held its caller past the limit";
    }
    // The slow camera's start finished after its open gave up: nothing of it stays.
    EXPECT_TRUE(wait_until([&] { return alive->load() == 0; }, 5s)) << alive->load() << " capturer(s) left";
    oru::media_bridge::install_capture();
}

namespace {

// A devices tree as the kernel shows it: a camera's video node under its USB device,
// which sits on a port the kernel names (with `camera_port`) on a hub or root hub.
struct SysTree {
    std::filesystem::path root;
    SysTree() {
        root =
            std::filesystem::temp_directory_path() / ("oru-sysfs-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "class" / "video4linux");
    }
    ~SysTree() { std::filesystem::remove_all(root); }
    // video0 on controller 0000:00:14.0, port 4 (or 4.2 behind the hub on port 4).
    void camera(const char* camera_port, const char* hub_port = nullptr) {
        auto dir = root / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1";
        std::string name = "1-4";
        if (hub_port) {
            dir /= name;
            write(dir / "removable", hub_port);
            name = "1-4.2";
        }
        dir /= name;
        write(dir / "removable", camera_port);
        const auto node = dir / (name + ":1.0") / "video4linux" / "video0";
        std::filesystem::create_directories(node);
        std::filesystem::create_directory_symlink(node, root / "class" / "video4linux" / "video0");
        std::filesystem::create_directory_symlink(dir / (name + ":1.0"), node / "device");
    }
    // A video node the kernel lists, with its name.
    void node(const char* node, const char* name) const { write(root / "class" / "video4linux" / node / "name", name); }
    static void write(const std::filesystem::path& file, const char* text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    }
};

}  // namespace

// A software camera is virtual by its bus or its name; a camera on a board bus is
// built in; a USB camera is built in only when every port up to the root is fixed.
TEST(CameraKinds, TheBusTheNameAndThePortsTellTheKind) {
    for (const char* name : {"Virtual Camera", "DroidCam Source", "OBS LOOPBACK", "Dummy video device", "mmhmm"})
        EXPECT_TRUE(is_virtual_camera_name(name)) << name;
    for (const char* name : {"Integrated Camera", "HD Pro Webcam C920", ""})
        EXPECT_FALSE(is_virtual_camera_name(name)) << name;

    struct Case {
        const char* name;
        const char* camera_port;  // none: no devices tree
        const char* hub_port;
        const char* bus;
        const char* camera;
        CameraKind kind;
    };
    const Case cases[] = {
        {"a loopback device", nullptr, nullptr, "platform:v4l2loopback-000", "OBS Cam", CameraKind::Virtual},
        {"no bus", nullptr, nullptr, "", "cam", CameraKind::Virtual},
        {"a virtual name on USB", "removable", nullptr, "usb-0000:00:14.0-4", "DroidCam", CameraKind::Virtual},
        {"on the board", nullptr, nullptr, "PCI:0000:00:05.0", "Intel IPU", CameraKind::Builtin},
        {"on a fixed port", "fixed", nullptr, "usb-0000:00:14.0-4", "Integrated Camera", CameraKind::Builtin},
        {"on a removable port", "removable", nullptr, "usb-0000:00:14.0-4", "C920", CameraKind::Usb},
        {"on a port the kernel does not know", "unknown", nullptr, "usb-0000:00:14.0-4", "C920", CameraKind::Usb},
        {"fixed on a removable hub", "fixed", "removable", "usb-0000:00:14.0-4.2", "C920", CameraKind::Usb},
        {"fixed on a fixed hub", "fixed", "fixed", "usb-0000:00:14.0-4.2", "Integrated Camera", CameraKind::Builtin},
        {"its device not found", "fixed", nullptr, "usb-0000:00:1d.0-4", "C920", CameraKind::Usb},
    };
    for (const auto& c : cases) {
        SysTree tree;
        if (c.camera_port) tree.camera(c.camera_port, c.hub_port);
        EXPECT_EQ(v4l2_camera_kind(c.bus, c.camera, tree.root), c.kind) << c.name;
    }
}

// Every capture node of one camera reports the camera's bus: the camera is listed once,
// by its first node; a device without a bus is told apart by its name, in any case, and
// named by the first video node of that name (in node number order) or, with none, by
// its name: every id is its own.
TEST(CameraList, ACameraWithSeveralNodesIsListedOnceByItsFirstAndEachIdIsItsOwn) {
    const std::vector<wb::VideoCaptureDevice> devices = {
        {"C920 (video)", "usb-0000:00:14.0-4", ""},
        {"C920 (metadata)", "USB-0000:00:14.0-4", ""},
        {"Loop", "platform:v4l2loopback-000", ""},
        {"Loop 2", "platform:v4l2loopback-001", ""},
        {"No Bus", "", ""},
        {"no bus", "", ""},
        {"Other", "", ""},
        {"Twin", "", ""},
        {"Unseen", "", ""},
    };
    SysTree tree;
    tree.node("video0", "C920 (video)");
    tree.node("video2", "no bus");
    tree.node("video3", "Other");
    tree.node("video10", "Twin");
    tree.node("video9", "Twin");
    const auto cameras = v4l2_cameras(devices, tree.root);
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& camera : cameras) listed.emplace_back(camera.id, camera.name);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"v4l2:usb-0000:00:14.0-4", "C920 (video)"},
                          {"v4l2:platform:v4l2loopback-000", "Loop"},
                          {"v4l2:platform:v4l2loopback-001", "Loop 2"},
                          {"v4l2:/dev/video2", "No Bus"},
                          {"v4l2:/dev/video3", "Other"},
                          {"v4l2:/dev/video9", "Twin"},
                          {"v4l2:name:unseen", "Unseen"},
                      }));
    EXPECT_EQ(v4l2_cameras(devices, tree.root), cameras) << "the same machine gives the same ids";
}

// The snapshot the watcher compares: a node that comes, goes or is renamed changes it,
// reading it twice does not.
TEST(CameraList, TheSnapshotChangesWithTheNodesAndTheirNamesOnly) {
    SysTree tree;
    tree.node("video0", "C920");
    const auto first = camera_interface_snapshot(tree.root);
    EXPECT_EQ(camera_interface_snapshot(tree.root), first);
    tree.node("video1", "C920");
    const auto added = camera_interface_snapshot(tree.root);
    EXPECT_NE(added, first);
    tree.node("video1", "Brio");
    EXPECT_NE(camera_interface_snapshot(tree.root), added);
    std::filesystem::remove_all(tree.root / "class" / "video4linux" / "video1");
    EXPECT_EQ(camera_interface_snapshot(tree.root), first);
    plug_test_camera("snapshot");
    EXPECT_NE(camera_interface_snapshot(tree.root), first) << "a test camera counts as a device";
    unplug_test_camera("snapshot");
    EXPECT_EQ(camera_interface_snapshot(tree.root), first);
}

namespace {

// How many threads of this process carry the name now.
std::size_t camera_test_threads_named(const std::string& name) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        if (std::getline(comm, seen) && seen == name) ++n;
    }
    return n;
}

}  // namespace

// A camera is opened by a pool thread of the client; its capture and its watchdog
// name themselves (the watchdog's name cut to the system's 15 bytes), so neither
// passes for that pool thread. Over five turns off and on each open has one of each
// and each close leaves neither.
TEST(CameraThreads, EachOpenHasOneCaptureAndOneWatchdogUnderTheirOwnNamesAndEachCloseLeavesNone) {
    plug_test_camera("desk-turns");
    CameraController controller;
    std::thread opener([&] {
        pthread_setname_np(pthread_self(), "oru-camera-0");
        for (int turn = 0; turn < 5; ++turn) {
            ASSERT_TRUE(controller.open("test:desk-turns")) << turn;
            ASSERT_TRUE(wait_until([] {
                return camera_test_threads_named("oru-test-camera") == 1 &&
                       camera_test_threads_named("oru-camera-watc") == 1;
            })) << "turn "
                << turn << ": capture " << camera_test_threads_named("oru-test-camera") << ", watchdog "
                << camera_test_threads_named("oru-camera-watc") << ", named as the opener "
                << camera_test_threads_named("oru-camera-0");
            EXPECT_EQ(camera_test_threads_named("oru-camera-0"), 1u) << "turn " << turn;
            controller.close();
            EXPECT_EQ(camera_test_threads_named("oru-test-camera"), 0u) << "turn " << turn;
            EXPECT_EQ(camera_test_threads_named("oru-camera-watc"), 0u) << "turn " << turn;
        }
    });
    opener.join();
    unplug_test_camera("desk-turns");
}
