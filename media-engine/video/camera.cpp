// The local camera: devices, opening, the feed and the controller with its watchdog.

#include "oru/media_engine/video/camera.hpp"

#include "oru/base/log.hpp"
#include "oru/base/thread_name.hpp"

#include <algorithm>
#include <condition_variable>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace oru::media_engine::video {
namespace {

namespace wb = webrtc_binding;
using audio::VoiceError;
using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& camera_log() {
    static const auto log = base::logger("media_engine::video::camera");
    return log;
}

// The test cameras: name -> plugged.
std::mutex& test_cameras_mutex() {
    // This one lock covers both the plugged map and the test folder. Each function below that
    // reads or changes either takes it first, and it is not recursive, so a function holding it
    // must not call test_camera_plugged.
    static std::mutex m;
    return m;
}
// Hands out a bare reference, so the caller must hold test_cameras_mutex for as long as it uses
// the map.
std::map<std::string, bool>& test_cameras() {
    static std::map<std::string, bool> cameras;
    return cameras;
}
// Empty until use_test_camera_folder sets it; guarded by test_cameras_mutex like the map.
std::optional<std::filesystem::path>& test_camera_folder() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}
// A name that stays inside the folder: no separators, not "." or "..".
bool plain_name(const std::string& name) {
    // The name comes from a camera id and is joined to the folder's path, so "../x" is refused for
    // its separator and ".." by its own check.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
// The cameras the test folder holds, one file each, in name order.
std::vector<std::string> folder_cameras(const std::filesystem::path& folder) {
    // A folder that is missing or cannot be read sets ec and ends the loop, so the result is the
    // names found so far, possibly none, and no exception from the listing.
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && plain_name(it->path().filename().string()))
            names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
bool test_camera_plugged(const std::string& name) {
    std::lock_guard lock(test_cameras_mutex());
    auto it = test_cameras().find(name);
    // Only a true entry decides here. A name that was unplugged, or never plugged, can still count
    // as plugged through a file of that name in the folder.
    if (it != test_cameras().end() && it->second) return true;
    if (!test_camera_folder() || !plain_name(name)) return false;
    std::error_code ec;
    // Asked afresh at each call, so deleting the file unplugs a running test camera at its next
    // picture.
    return std::filesystem::is_regular_file(*test_camera_folder() / name, ec);
}

// A library capture module's camera: stopped and released with the handle.
class ModuleCamera final : public CameraHandle {
public:
    explicit ModuleCamera(std::unique_ptr<wb::bridge::VideoCapturer> capturer) : capturer_(std::move(capturer)) {}
    // Capturing is stopped while the capturer still exists; the member is released only after this
    // body has run.
    ~ModuleCamera() override { capturer_->stop(); }

private:
    std::unique_ptr<wb::bridge::VideoCapturer> capturer_;
};

// A test camera: a bar moving across a grey picture, while it stays plugged.
class TestCamera final : public CameraHandle {
public:
    // The thread starts in the constructor's body, when the mutex, the condition variable and
    // stop_ are already built. It holds its own reference to the feed, so the feed lives at least
    // as long as the thread.
    TestCamera(std::string name, CaptureRequest request, std::shared_ptr<CameraFeed> feed) {
        thread_ = std::thread([this, name = std::move(name), request, feed = std::move(feed)] {
            base::name_this_thread("oru-test-camera");
            const auto w = static_cast<std::int32_t>(request.width), h = static_cast<std::int32_t>(request.height);
            // Chroma planes are half size rounded up, so an odd width of 641 gets 321 columns and
            // the last column of pixels keeps its colour.
            const auto cw = (w + 1) / 2, ch = (h + 1) / 2;
            // Both chroma planes stay at 128, which is neutral, so only the luma plane is redrawn
            // for each picture.
            std::vector<std::uint8_t> y(static_cast<std::size_t>(w) * h), u(static_cast<std::size_t>(cw) * ch, 128),
                v(static_cast<std::size_t>(cw) * ch, 128);
            // A rate of 0 counts as 1, which avoids a division by zero. At 30 frames a second the
            // period is 33333 microseconds.
            const auto period = std::chrono::microseconds(1000000 / std::max<std::uint32_t>(request.fps, 1));
            auto next = Clock::now();
            std::int32_t at = 0;
            std::unique_lock lock(mutex_);
            while (!stop_) {
                if (test_camera_plugged(name)) {
                    std::fill(y.begin(), y.end(), std::uint8_t{120});
                    // The bar is an eighth of the width and is cut at the right edge: with w = 640
                    // it is 80 wide, but at = 600 leaves only 40, so the fill never runs into the
                    // next row.
                    for (std::int32_t row = 0; row < h; ++row)
                        std::fill_n(y.begin() + static_cast<std::ptrdiff_t>(row) * w + at, std::min(w / 8, w - at),
                                    std::uint8_t{235});
                    at = (at + 8) % w;
                    // The sinks run without the lock, so the destructor can set stop_ while a slow
                    // one is still busy.
                    lock.unlock();
                    feed->deliver(
                        {w, h, y.data(), w, u.data(), cw, v.data(), cw,
                         std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
                             .count()});
                    lock.lock();
                }
                // The next time is counted from the previous one and not from now, so the time
                // spent drawing and delivering does not add up to a drift. An unplugged camera
                // keeps the same clock without delivering.
                next += period;
                cv_.wait_until(lock, next, [&] { return stop_; });  // the camera's frame clock
            }
        });
    }
    // Setting stop_ under the lock means the thread cannot miss the wake-up between its check and
    // its wait. The join also waits for a delivery under way, so a sink called by this thread must
    // not destroy the camera.
    ~TestCamera() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // the bytes of a UTF-8 name can be where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The USB device (its folder under the devices tree) that a V4L2 node on the bus
// "usb-{controller}-{port path}" belongs to; none when no node is found.
std::optional<std::filesystem::path> usb_device_of(std::string_view bus_info, const std::filesystem::path& sysfs) {
    // Skips "usb-", so the caller must have checked that prefix. For "usb-0000:00:14.0-4" the last
    // dash splits the rest into controller "0000:00:14.0" and port "4".
    const auto rest = bus_info.substr(4);
    const auto dash = rest.rfind('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
    const std::string controller(rest.substr(0, dash));
    const std::string port(rest.substr(dash + 1));
    std::error_code ec;
    for (std::filesystem::directory_iterator it(sysfs / "class" / "video4linux", ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto node = std::filesystem::canonical(it->path() / "device", ec);
        if (ec) {
            // One node that cannot be resolved is passed over; an error left in ec would end the
            // loop and hide the nodes after it.
            ec.clear();
            continue;
        }
        // The node's own device is the camera's interface ("1-4:1.0"); the USB device
        // ("1-4") holds it, on a root hub ("usb1") under the controller.
        bool under_controller = false;
        // Port numbers repeat from one controller to the next, so a matching port counts only on a
        // path that runs through this controller.
        for (const auto& part : node)
            if (part == controller) under_controller = true;
        if (!under_controller) continue;
        // Climbs from the interface towards the root. For port "4", "1-4:1.0" is passed over for
        // its colon, then "1-4" matches on the part after its dash.
        for (auto dir = node; dir.has_relative_path() && dir != dir.root_path(); dir = dir.parent_path()) {
            const auto name = dir.filename().string();
            const auto at = name.find('-');
            if (at != std::string::npos && name.find(':') == std::string::npos && name.substr(at + 1) == port)
                return dir;
        }
    }
    return std::nullopt;
}

}  // namespace

bool is_virtual_camera_name(std::string_view name) {
    // Each entry must be in lower case, as it is searched for inside the lowered name: "My Virtual
    // Cam" matches by "virtual".
    static constexpr std::string_view words[] = {
        "virtual",  "nvidia broadcast", "reincubate camo", "camo camera", "droidcam", "xsplit",
        "manycam",  "snap camera",      "mmhmm",           "iriun",       "epoccam",  "camtwist",
        "splitcam", "chromacam",        "loopback",        "dummy"};
    const auto text = lower(name);
    return std::ranges::any_of(words, [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

// The checks go from the surest to the weakest: a software bus, then a telling name, then a bus
// that is not USB, and only then the port walk through sysfs. A USB camera whose device cannot be
// found there is reported as Usb.
CameraKind v4l2_camera_kind(std::string_view bus_info, std::string_view name, const std::filesystem::path& sysfs) {
    const auto bus = lower(bus_info);
    // No bus, or the bus of a driver that makes pictures in software.
    if (bus.empty() || bus.starts_with("/dev/") || bus.starts_with("platform:v4l2loopback") ||
        bus.starts_with("platform:vivid"))
        return CameraKind::Virtual;
    if (is_virtual_camera_name(name)) return CameraKind::Virtual;
    if (!bus.starts_with("usb-")) return CameraKind::Builtin;
    auto device = usb_device_of(bus, sysfs);
    if (!device) return CameraKind::Usb;
    // The kernel's word on each port from the camera up: a removable one, or one it
    // does not know, makes the camera a USB one; a hub that is not on USB (the root)
    // ends the walk built in.
    for (int step = 0; step < 4; ++step) {
        // For a camera at "1-4.2" this reads the file of "1-4.2", then that of the hub "1-4", and
        // stops at "usb1", which has no dash. A file that cannot be read counts as not fixed.
        std::ifstream file(*device / "removable");
        std::string word;
        if (!(file >> word) || word != "fixed") return CameraKind::Usb;
        const auto parent = device->parent_path();
        const auto parent_name = parent.filename().string();
        if (parent_name.find('-') == std::string::npos) return CameraKind::Builtin;
        device = parent;
    }
    // Reached when four ports in a row were fixed and the root had not been met yet.
    return CameraKind::Builtin;
}

namespace {

// The video nodes the kernel lists ("video0" and its name), in node number order.
std::vector<std::pair<std::string, std::string>> v4l2_nodes(const std::filesystem::path& sysfs) {
    std::vector<std::pair<std::string, std::string>> nodes;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(sysfs / "class" / "video4linux", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream file(it->path() / "name");
        std::string name;
        std::getline(file, name);
        nodes.emplace_back(it->path().filename().string(), std::move(name));
    }
    // A shorter name sorts first, so "video2" comes before "video10", which plain text order would
    // reverse.
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    return nodes;
}

// A listed camera and what the capture module opens it by.
struct V4l2Camera {
    // The id in here carries the "v4l2:" prefix and is what callers see and pass back; open_as is
    // what the capture module is given.
    CameraDevice camera;
    std::string open_as;
};

std::vector<V4l2Camera> v4l2_listing(const std::vector<wb::VideoCaptureDevice>& devices,
                                     const std::filesystem::path& sysfs) {
    std::vector<V4l2Camera> out;
    std::set<std::string> seen;
    // Read from sysfs at most once per listing, and only when some device reports no bus.
    std::optional<std::vector<std::pair<std::string, std::string>>> nodes;
    std::set<std::string> nodes_taken;
    for (const auto& device : devices) {
        // Every capture node of one camera reports the camera's bus: the first node
        // stands for the camera, as opening its id opens the first node anyway.
        const auto key = device.unique_id.empty() ? "name:" + lower(device.name) : lower(device.unique_id);
        if (!seen.insert(key).second) continue;
        std::string id = device.unique_id, open_as = device.unique_id;
        if (id.empty()) {
            // Without a bus the camera is its device node (the first of its name not
            // taken yet); with none found, its name key, which is unique here too.
            if (!nodes) nodes = v4l2_nodes(sysfs);
            id = key;
            for (const auto& [node, name] : *nodes)
                if (lower(name) == lower(device.name) && nodes_taken.insert(node).second) {
                    // Here the id and the open name become the same path, so the camera is listed
                    // as "v4l2:/dev/video0" and opened as "/dev/video0".
                    id = open_as = "/dev/" + node;
                    break;
                }
        }
        out.push_back({CameraDevice{"v4l2:" + id, device.name, v4l2_camera_kind(device.unique_id, device.name, sysfs)},
                       std::move(open_as)});
    }
    return out;
}

}  // namespace

std::vector<CameraDevice> v4l2_cameras(const std::vector<wb::VideoCaptureDevice>& devices,
                                       const std::filesystem::path& sysfs) {
    std::vector<CameraDevice> out;
    for (auto& listed : v4l2_listing(devices, sysfs)) out.push_back(std::move(listed.camera));
    return out;
}

// A value to compare with an earlier one: a differing string means the cameras may have changed.
// Each name ends in a NUL and an extra NUL ends a section, so a name cannot run into its neighbour
// or pass from one section to the next. No capture device is opened for it.
std::string camera_interface_snapshot(const std::filesystem::path& sysfs) {
    std::string out;
    for (const auto& [node, name] : v4l2_nodes(sysfs)) out += node + '\0' + name + '\0';
    out += '\0';
    std::lock_guard lock(test_cameras_mutex());
    for (const auto& [name, plugged] : test_cameras())
        if (plugged) out += name + '\0';
    out += '\0';
    if (test_camera_folder())
        for (const auto& name : folder_cameras(*test_camera_folder())) out += name + '\0';
    return out;
}

std::vector<CameraDevice> list_cameras() {
    // The real cameras are listed before the lock is taken, so a slow listing does not hold up the
    // test cameras.
    std::vector<CameraDevice> out = v4l2_cameras(wb::list_video_capture_devices());
    {
        std::lock_guard lock(test_cameras_mutex());
        for (const auto& [name, plugged] : test_cameras())
            if (plugged) out.push_back(CameraDevice{"test:" + name, name, CameraKind::Virtual});
        // A file whose name is also plugged by hand is left out, as it is in the list already. One
        // unplugged by hand is listed for its file, which agrees with test_camera_plugged.
        if (test_camera_folder())
            for (const auto& name : folder_cameras(*test_camera_folder()))
                if (!test_cameras().contains(name) || !test_cameras()[name])
                    out.push_back(CameraDevice{"test:" + name, name, CameraKind::Virtual});
    }
    // Groups the cameras by the order of CameraKind's values; the stable sort keeps the listing
    // order within a kind.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
    return out;
}

void plug_test_camera(const std::string& name) {
    std::lock_guard lock(test_cameras_mutex());
    test_cameras()[name] = true;
}

void unplug_test_camera(const std::string& name) {
    std::lock_guard lock(test_cameras_mutex());
    // The entry stays with false instead of being erased; a running test camera of this name stops
    // drawing unless the folder holds a file for it.
    test_cameras()[name] = false;
}

void use_test_camera_folder(std::filesystem::path folder) {
    std::lock_guard lock(test_cameras_mutex());
    test_camera_folder() = std::move(folder);
}

void CameraFeed::set_resolution_level(CameraResolution level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

CameraResolution CameraFeed::resolution_level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

// A picture being delivered during this call may still go to the former target, since deliver
// works on a copy taken under the lock; that copy also keeps the former target alive until then.
void CameraFeed::set_target(std::shared_ptr<wb::bridge::VideoTrackSource> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
}

void CameraFeed::set_preview(FrameSink preview) {
    std::lock_guard lock(mutex_);
    preview_ = std::move(preview);
}

// Runs on the camera's own thread: it checks and copies the picture, notes the time for the
// watchdog, scales it down to the level and hands it to the target, the preview and the self view.
// The capture's planes are not used after the copy.
void CameraFeed::deliver(const wb::CameraFrame& frame) {
    const auto w = frame.width, h = frame.height;
    // A picture whose planes cannot hold it is not read.
    if (w < 2 || h < 2 || frame.y == nullptr || frame.u == nullptr || frame.v == nullptr) return;
    const auto cw = (w + 1) / 2;
    if (frame.stride_y < w || frame.stride_u < cw || frame.stride_v < cw) return;
    auto picture = wb::I420Buffer::create(w, h);
    if (!picture) return;
    // Every byte of the new picture is written from the capture's rows, so nothing
    // uninitialised ever leaves the program.
    const std::uint8_t* src[3] = {frame.y, frame.u, frame.v};
    const std::int32_t stride[3] = {frame.stride_y, frame.stride_u, frame.stride_v};
    for (int p = 0; p < 3; ++p)
        for (std::int32_t row = 0; row < picture->rows(p); ++row)
            std::memcpy(picture->data(p) + static_cast<std::size_t>(row) * picture->stride(p),
                        src[p] + static_cast<std::size_t>(row) * stride[p],
                        static_cast<std::size_t>(picture->stride(p)));
    // At least 1, even for a picture within the first millisecond, because the watchdog reads 0 as
    // no picture yet.
    last_frame_ms = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at).count());

    std::shared_ptr<wb::bridge::VideoTrackSource> target;
    FrameSink preview;
    CameraResolution level;
    {
        // The sinks are called after this lock is released, so one of them may call the setters
        // without a deadlock.
        std::lock_guard lock(mutex_);
        target = target_;
        preview = preview_;
        level = level_;
    }
    const auto [cap_w, cap_h] = cap_camera_size(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), level);
    if (static_cast<std::int32_t>(cap_w) != w || static_cast<std::int32_t>(cap_h) != h) {
        picture = picture->scale(static_cast<std::int32_t>(cap_w), static_cast<std::int32_t>(cap_h));
        if (!picture) return;
    }
    VideoFrame out{picture, frame.timestamp_us, 0};
    // Pausing holds pictures back from the target only; the preview and the self view go on.
    if (target && !paused) target->on_captured_frame(wb::VideoFrame{picture, frame.timestamp_us, 0, 0});
    if (preview) preview(out);
    // Comes last because it moves the picture away, which the target and the preview needed
    // before.
    self_view->push(ViewFrame{std::move(picture), frame.timestamp_us, Clock::now()});
}

std::pair<std::uint32_t, std::uint32_t> cap_camera_size(std::uint32_t width, std::uint32_t height,
                                                        CameraResolution level) {
    // The level's number gives the lines: 0 is 360, 1 is 720 and 2 is 1080. Only the height is
    // compared, so a 2560x720 picture passes unchanged at 720 lines.
    const std::uint32_t lines = 360 * (static_cast<std::uint32_t>(level) + 1);
    // Rounds down to an even number and never below 2: 853 gives 852, while 0 and 3 both give 2.
    auto even = [](std::uint64_t v) {
        v &= ~std::uint64_t{1};
        return static_cast<std::uint32_t>(v < 4 ? 2 : v);
    };
    if (lines >= height) return {even(width), even(height)};
    // Keeps the picture's shape: 1600x1200 at 720 lines becomes 960x720. The product is taken in
    // 64 bits, so a large width cannot overflow it.
    return {even(static_cast<std::uint64_t>(lines) * width / height), lines};
}

std::vector<CameraSimulcastLayer> camera_simulcast_layers(CameraResolution level) {
    switch (level) {
        case CameraResolution::r360p: return {{160000, 15, 320, 180}};
        case CameraResolution::r720p: return {{160000, 15, 320, 180}, {500000, 30, 640, 360}};
        case CameraResolution::r1080p: return {{500000, 30, 640, 360}, {1700000, 30, 1280, 720}};
    }
    // Reached only by a value outside the enumerators, which then gets no layers; camera_top_layer
    // answers such a value with its r720p figures.
    return {};
}

std::pair<std::uint64_t, double> camera_top_layer(CameraResolution level) {
    switch (level) {
        case CameraResolution::r360p: return {600000, 30};
        case CameraResolution::r720p: return {1700000, 30};
        case CameraResolution::r1080p: return {3000000, 30};
    }
    return {1700000, 30};
}

// Uses the same level numbers as cap_camera_size, giving 640x360, 1280x720 or 1920x1080. The two
// must change together, or pictures of the requested size would be scaled on delivery.
CaptureRequest capture_request_for(CameraResolution level) {
    const auto l = static_cast<std::uint32_t>(level) + 1;
    return CaptureRequest{640 * l, 360 * l, 30};
}

[[nodiscard]] std::expected<std::unique_ptr<CameraHandle>, VoiceError> open_camera(
    const std::string& id, CaptureRequest request, std::shared_ptr<CameraFeed> feed,
    std::shared_ptr<std::atomic<bool>> lost, std::chrono::milliseconds limit) {
    (void)lost;  // a capture module that loses its device stops delivering; the watchdog sees it
    if (id.starts_with("test:")) {
        const auto name = id.substr(5);
        if (!test_camera_plugged(name)) return std::unexpected(VoiceError::camera_not_found(id));
        return std::make_unique<TestCamera>(name, request, std::move(feed));
    }
    if (!id.starts_with("v4l2:")) return std::unexpected(VoiceError::video("unknown camera " + id));
    // Listed again at every open: this turns the id back into the name the module opens and
    // notices a camera that has gone since the caller's list was made.
    const auto listed = v4l2_listing(wb::list_video_capture_devices(), "/sys");
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& c) { return c.camera.id == id; });
    if (found == listed.end()) return std::unexpected(VoiceError::camera_not_found(id));
    const auto device = found->open_as;
    const auto named = id.substr(5);
    if (wb::list_video_capture_capabilities(device).empty()) return std::unexpected(VoiceError::camera_idle());
    // Opening a device that does not answer must not hold its caller for ever: the
    // open runs on a thread of its own and is given up at the limit.
    struct Opening {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::unique_ptr<wb::bridge::VideoCapturer> capturer;
        bool started = false;
    };
    // Shared with the thread below, so its mutex and condition variable still exist when the
    // thread finishes after the caller has given up.
    auto opening = std::make_shared<Opening>();
    std::thread([opening, device, request, feed] {
        auto capturer = wb::new_video_capturer(device);
        // Pictures may reach the feed from here on, before open_camera has returned a handle.
        bool started = capturer && capturer->start(static_cast<std::int32_t>(request.width),
                                                   static_cast<std::int32_t>(request.height),
                                                   static_cast<std::int32_t>(request.fps),
                                                   [feed](const wb::CameraFrame& frame) { feed->deliver(frame); });
        std::lock_guard lock(opening->mutex);
        opening->capturer = std::move(capturer);
        opening->started = started;
        opening->done = true;
        opening->cv.notify_all();
    }).detach();
    std::unique_lock lock(opening->mutex);
    // The predicate also covers an opening that finished before this wait began, whose
    // notification nobody heard.
    if (!opening->cv.wait_for(lock, limit, [&] { return opening->done; }))
        return std::unexpected(VoiceError::video("camera " + named + " did not start"));
    // No capturer means the device could not be opened; a capturer that did not start is the
    // separate case below.
    if (!opening->capturer) return std::unexpected(VoiceError::video("camera " + named + " cannot be opened"));
    if (!opening->started) return std::unexpected(VoiceError::video("camera " + named + " did not start"));
    const auto format = opening->capturer->capture_settings();
    camera_log()->info("camera (V4L2): {}x{} @ {} (type {})", format.width, format.height, format.max_fps,
                       format.video_type);
    return std::make_unique<ModuleCamera>(std::move(opening->capturer));
}

CameraController::CameraController() : CameraController(Timings{}) {}

CameraController::CameraController(Timings timings)
    : timings_(timings), feed_(std::make_shared<CameraFeed>()), lost_(std::make_shared<std::atomic<bool>>(false)) {}

CameraController::~CameraController() { close(); }

std::optional<std::string> CameraController::current() const {
    std::lock_guard lock(camera_mutex_);
    if (!camera_) return std::nullopt;
    // Still gives the id of a camera the watchdog has marked lost; only close, or an open that
    // goes past its first check, clears it.
    return camera_->first;
}

std::expected<void, VoiceError> CameraController::open(const std::string& id) {
    // Opening the camera that is already open does nothing, so a level changed since then alters
    // the scaling in deliver but not the size being captured. A lost camera is opened again even
    // under the same id.
    if (auto open = current(); open && *open == id && !*lost_) return {};
    // The former watchdog is joined here, before lost_ is cleared below; otherwise it could mark
    // the new camera as lost. If the new camera then fails to open, none is open.
    close();
    const auto request = capture_request_for(feed_->resolution_level());
    *lost_ = false;
    auto handle = open_camera(id, request, feed_, lost_);
    if (!handle) return std::unexpected(handle.error());
    camera_log()->info("camera: opened {}", id);
    {
        std::lock_guard lock(camera_mutex_);
        camera_.reset();
        camera_.emplace(id, std::move(*handle));
    }
    // A fresh flag for each watchdog, shared between the thread and watchdog_, through which close
    // sets it.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        // The thread captures copies and shared pointers but not the controller itself, so it
        // takes none of the controller's locks and close can join it.
        std::thread thread([id, stop, lost = lost_, feed = feed_, timings = timings_] {
            base::name_this_thread("oru-camera-watchdog");
            while (!*stop && !*lost) {
                // Sleeping in short steps keeps a close prompt.
                const auto wake = Clock::now() + timings.period;
                while (!*stop && Clock::now() < wake) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (*stop) break;
                const auto last = feed->last_frame_ms.load();
                // No picture has come through the feed yet, so there is no silence to measure.
                if (last == 0) continue;
                const auto now_ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - feed->started_at).count();
                // With last = 4000 and now_ms = 9000 the camera has been quiet for 5000 ms, and
                // the costly listing below is made only if that reaches the limit.
                if (now_ms - last < timings.silence.count()) continue;
                const auto cameras = list_cameras();
                // Silence alone is not a loss: a camera that is quiet but still listed is kept and
                // looked at again after the next period.
                if (std::any_of(cameras.begin(), cameras.end(), [&](const auto& c) { return c.id == id; })) continue;
                camera_log()->warn("camera: {} is gone", id);
                *lost = true;
            }
        });
        std::lock_guard lock(watchdog_mutex_);
        watchdog_.emplace(stop, std::move(thread));
    } catch (const std::system_error&) {
        // The camera runs without a watchdog.
    }
    return {};
}

void CameraController::close() {
    std::optional<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> watchdog;
    {
        std::lock_guard lock(watchdog_mutex_);
        // Taken out under the lock and joined outside it. The exchange leaves nothing behind, so a
        // second close, such as the destructor's, finds no thread to join.
        watchdog = std::exchange(watchdog_, std::nullopt);
    }
    if (watchdog) {
        *watchdog->first = true;
        if (watchdog->second.joinable()) watchdog->second.join();
    }
    std::optional<std::pair<std::string, std::unique_ptr<CameraHandle>>> camera;
    {
        std::lock_guard lock(camera_mutex_);
        // The handle is destroyed after this lock is released, so current() does not wait while a
        // capture is being stopped.
        camera = std::exchange(camera_, std::nullopt);
    }
    if (camera) {
        // Destroying the handle stops the capture, so the line below is logged once that is done.
        // A test camera joins its thread here, so a preview must not call close from within its
        // own call.
        camera.reset();
        camera_log()->info("camera: closed");
    }
}

}  // namespace oru::media_engine::video
