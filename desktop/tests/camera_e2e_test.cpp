// A camera in the voice room: two oru-cli users, each on a private PulseAudio server,
// in one voice channel of the stand-in chat service with the stand-in media server.
// A's test camera (a moving pattern, one file in a folder only this test names) is
// listed, started, previewed, watched by B at the chosen size, paused, stopped, and
// unplugged; the replies, the events and the media server's view of the tracks show
// each step. One scenario, one set of servers; every wait is bounded.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "oru/json/value.hpp"
#include "voice_fixture.hpp"

namespace {

namespace ct = oru::chat::testing;
namespace json = oru::json;
using oru::test::ChildProcess;
using namespace oru::test::voice;
using namespace std::chrono_literals;

[[maybe_unused]] const bool quiet = quiet_child_logs();

// A plain HTTP GET on a loopback server; the body.
std::string http_get(const std::string& url, const std::string& target) { return http(url, "GET", target).second; }

// One user's oru-cli on its own PulseAudio server, with the test cameras of a folder
// when one is given.
class User : public CliUser {
public:
    User(const std::string& pulse_server, const std::string& service, const ct::Account& account,
         const std::string& camera_folder = {})
        : CliUser(pulse_server, service, account, options(camera_folder)) {
        EXPECT_TRUE(signed_in()) << login_reply();
    }

    // The answer of a command as the program wrote it (members in its order).
    std::string ok_text(const std::string& command, const std::string& args = "{}") {
        const auto line = call(command, args);
        const auto at = line.find(",\"ok\":");
        EXPECT_NE(at, std::string::npos) << command << ": " << line;
        if (at == std::string::npos || line.size() < at + 7) return {};
        return line.substr(at + 6, line.size() - at - 7);
    }
    // The answer of a command (null on a rejection, which fails the test).
    json::Value ok(const std::string& command, const std::string& args = "{}") { return member(command, args, "ok"); }
    // The rejection of a command (null when it succeeded, which fails the test).
    json::Value error(const std::string& command, const std::string& args = "{}") {
        return member(command, args, "error");
    }
    // How many lines printed so far hold both needles.
    std::size_t count(const std::string& needle, const std::string& also) const {
        std::size_t n = 0;
        for (const auto& line : seen())
            n += line.find(needle) != std::string::npos && line.find(also) != std::string::npos;
        return n;
    }

private:
    static CliOptions options(const std::string& camera_folder) {
        CliOptions o{.stem = "oru-camera-cli"};
        if (!camera_folder.empty()) o.env.emplace_back("ORU_TEST_CAMERA_FOLDER", camera_folder);
        return o;
    }
    json::Value member(const std::string& command, const std::string& args, const char* key) {
        const auto line = call(command, args);
        auto parsed = json::Value::parse(line);
        const auto* found = parsed && parsed->is_object() ? parsed->find(key) : nullptr;
        EXPECT_TRUE(found) << command << ": " << line;
        return found ? *found : json::Value();
    }
};

std::string str(const json::Value& v, const char* key) {
    const auto* member = v.is_object() ? v.find(key) : nullptr;
    return member && member->is_string() ? member->as_string() : std::string();
}
std::int64_t num(const json::Value& v, const char* key) {
    const auto* member = v.is_object() ? v.find(key) : nullptr;
    if (!member) return -1;
    if (member->kind() == json::Value::Kind::u64) return static_cast<std::int64_t>(member->as_u64());
    if (member->kind() == json::Value::Kind::i64) return member->as_i64();
    return -1;
}
bool flag(const json::Value& v, const char* key) {
    const auto* member = v.is_object() ? v.find(key) : nullptr;
    return member && member->kind() == json::Value::Kind::boolean && member->as_bool();
}

// The sizes of the pictures a "voiceStats" line says are arriving now: decoded, at a
// frame rate above zero (a receiver of a track that has left keeps its last numbers).
std::vector<std::pair<std::int64_t, std::int64_t>> inbound_sizes(const std::string& line) {
    std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
    auto parsed = json::Value::parse(line);
    const auto* payload = parsed && parsed->is_object() ? parsed->find("payload") : nullptr;
    const auto* streams = payload && payload->is_object() ? payload->find("streamsIn") : nullptr;
    if (!streams || !streams->is_array()) return sizes;
    for (const auto& s : streams->as_array()) {
        const auto* fps = s.find("fps");
        const bool moving = fps && ((fps->kind() == json::Value::Kind::f64 && fps->as_f64() > 0) ||
                                    (fps->kind() == json::Value::Kind::u64 && fps->as_u64() > 0));
        if (moving) sizes.emplace_back(num(s, "width"), num(s, "height"));
    }
    return sizes;
}

class CameraEndToEnd : public ::testing::Test {
protected:
    // The media server's participant of that identity, as it lists it now.
    json::Value participant(const std::string& identity) {
        auto list = json::Value::parse(http_get(media_url, "/__control/participants"));
        if (!list || !list->is_array()) return json::Value();
        for (const auto& p : list->as_array())
            if (str(p, "identity") == identity) return p;
        return json::Value();
    }
    // The participant's camera track as the media server lists it; null when none.
    json::Value camera_track_of(const std::string& identity) {
        auto p = participant(identity);
        const auto* tracks = p.is_object() ? p.find("tracks") : nullptr;
        if (!tracks || !tracks->is_array()) return json::Value();
        for (const auto& t : tracks->as_array())
            if (num(t, "source") == 1) return t;
        return json::Value();
    }
    static bool holds(const json::Value& participant, const char* list, const std::string& sid) {
        const auto* items = participant.is_object() ? participant.find(list) : nullptr;
        if (!items || !items->is_array()) return false;
        for (const auto& s : items->as_array())
            if (s.is_string() && s.as_string() == sid) return true;
        return false;
    }
    // Polls the media server's view (it has no events to wait on), bounded.
    static bool eventually(const std::function<bool()>& check, std::chrono::seconds bound = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!check()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);  // the next look at the server's list
        }
        return true;
    }

    // How many camera tracks the media server lists for the participant.
    std::size_t camera_tracks_of(const std::string& identity) {
        auto p = participant(identity);
        const auto* tracks = p.is_object() ? p.find("tracks") : nullptr;
        if (!tracks || !tracks->is_array()) return 0;
        std::size_t n = 0;
        for (const auto& t : tracks->as_array()) n += num(t, "source") == 1;
        return n;
    }

    std::unique_ptr<oru::test::PulseHarness> pulse_a = start_pulse();
    std::unique_ptr<oru::test::PulseHarness> pulse_b = start_pulse();
    std::string media_url;
};

TEST_F(CameraEndToEnd, ACameraIsListedStartedWatchedPausedStoppedAndUnpluggedOnce) {
    ASSERT_TRUE(pulse_a && pulse_b);
    Servers servers("oru-camera-e2e", {.webhook = true});
    ASSERT_TRUE(servers.ok());
    media_url = servers.media_url;
    const auto& service = servers.service;
    const auto cameras = servers.test_camera_folder();

    ct::HttpClient api(*servers.chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    const auto hall = make_hall(api, a, b);
    const auto& voice = hall.voice;
    ASSERT_FALSE(voice.empty());

    User ua(pulse_a->server(), service, a, cameras.string());
    User ub(pulse_b->server(), service, b);
    const std::string a_id = a.id;
    const auto watch = [&](const char* layer) {
        return ub.call("watch_camera", fmt::format(R"({{"userId":"{}","layer":"{}"}})", a_id, layer));
    };

    // The list holds the test camera; idle, the state names no device.
    auto list = ua.ok("cameras");
    ASSERT_TRUE(list.is_array());
    bool listed = false;
    for (const auto& d : list.as_array()) listed |= str(d, "id") == "test:desk" && str(d, "kind") == "virtual";
    EXPECT_TRUE(listed) << list.to_text();
    EXPECT_EQ(ua.ok_text("camera_state"), R"({"on":false,"paused":false,"preview":false})");
    EXPECT_EQ(ub.ok_text("cameras"), "[]") << "B's program has no test camera";

    // Outside voice: neither a start nor a watch.
    auto outside = ua.error("start_desktop_camera");
    EXPECT_EQ(num(outside, "code"), 10011);
    EXPECT_EQ(str(outside, "message"), "not in voice");
    EXPECT_NE(watch("high").find(R"("code":10011)"), std::string::npos);

    const auto join = fmt::format(R"({{"channelId":"{}"}})", voice);
    ASSERT_NE(ua.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_NE(ub.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_FALSE(ua.wait_event(R"("state":"connected")", 20s, voice).empty());
    ASSERT_FALSE(ub.wait_event(R"("state":"connected")", 20s, voice).empty());

    // A camera that is not there has its own error; B has no camera to start at all.
    auto missing = ua.error("start_desktop_camera", R"({"deviceId":"test:gone"})");
    EXPECT_EQ(num(missing, "code"), 10013);
    EXPECT_EQ(str(missing, "message"), "camera: no such camera: test:gone");
    EXPECT_EQ(str(ub.error("start_desktop_camera"), "message"), "camera: no camera is connected");
    EXPECT_EQ(ua.ok_text("camera_state"), R"({"on":false,"paused":false,"preview":false})");

    // A starts at 360p: on, and the media server has A's camera at that size.
    EXPECT_EQ(ua.ok_text("start_desktop_camera", R"({"resolution":"360p"})"),
              R"({"on":true,"paused":false,"preview":false,"deviceId":"test:desk"})");
    EXPECT_FALSE(ua.wait_event(R"("event":"cameraState")", 10s, R"("on":true)").empty());
    EXPECT_TRUE(flag(ua.ok("camera_state"), "on"));
    json::Value track;
    ASSERT_TRUE(eventually([&] { return !(track = camera_track_of(a_id)).is_null(); }))
        << "A's camera never reached the media server";
    EXPECT_EQ(num(track, "width"), 640);
    EXPECT_EQ(num(track, "height"), 360);
    const auto sid = str(track, "sid");
    // B's page is told that A's camera is in the room.
    const auto room_camera_on = fmt::format(R"({{"userId":"{}","live":true,"source":"desktop"}})", a_id);
    EXPECT_FALSE(ub.wait_event(R"("event":"roomCamera")", 10s, room_camera_on).empty()) << "no roomCamera event";

    // Nothing reaches B until B watches; then the media server forwards A's camera to B.
    EXPECT_FALSE(holds(participant(b.id), "forwarded", sid));
    EXPECT_NE(watch("high").find(R"("ok":null)"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return holds(participant(b.id), "forwarded", sid); }))
        << "A's camera never reached B: " << participant(b.id).to_text();
    // Another layer only changes the watch; an unknown one is refused by the frame.
    EXPECT_NE(watch("low").find(R"("ok":null)"), std::string::npos);
    EXPECT_NE(watch("max").find("unknown variant"), std::string::npos);
    // Watching someone without a camera is no error: nothing arrives until one is there.
    EXPECT_NE(ua.call("watch_camera", fmt::format(R"({{"userId":"{}","layer":"low"}})", b.id)).find(R"("ok":null)"),
              std::string::npos);

    // The preview shares the capture and answers a picture.
    auto previewing = ua.ok("set_camera_preview", R"({"deviceId":""})");
    EXPECT_TRUE(flag(previewing, "preview") && flag(previewing, "on"));
    std::string image;
    EXPECT_TRUE(eventually([&] {
        auto v = ua.ok("camera_preview_image");
        if (v.is_string()) image = v.as_string();
        return !image.empty();
    })) << "no preview picture";
    EXPECT_TRUE(image.starts_with("data:image/jpeg;base64,/9j/")) << image.substr(0, 40);
    EXPECT_FALSE(flag(ua.ok("set_camera_preview"), "preview"));

    // Paused: the media server shows the track muted and B's page is told the camera is
    // paused; resumed, neither.
    EXPECT_TRUE(flag(ua.ok("set_camera_paused", R"({"paused":true})"), "paused"));
    EXPECT_TRUE(eventually([&] { return flag(camera_track_of(a_id), "muted"); })) << "the pause never showed";
    const auto room_camera_paused =
        fmt::format(R"({{"userId":"{}","live":true,"source":"desktop","paused":true}})", a_id);
    EXPECT_FALSE(ub.wait_event(R"("event":"roomCamera")", 10s, room_camera_paused).empty()) << "B never saw the pause";
    EXPECT_FALSE(flag(ua.ok("set_camera_paused", R"({"paused":false})"), "paused"));
    EXPECT_TRUE(eventually([&] { return !flag(camera_track_of(a_id), "muted"); }));
    EXPECT_FALSE(ub.wait_event(R"("event":"roomCamera")", 10s, room_camera_on).empty()) << "B never saw it run again";

    // Stopped: the track leaves the room and B receives nothing more of it.
    EXPECT_EQ(ua.ok_text("stop_desktop_camera"), R"({"on":false,"paused":false,"preview":false})");
    EXPECT_TRUE(eventually([&] { return camera_track_of(a_id).is_null(); }));
    EXPECT_TRUE(eventually([&] { return !holds(participant(b.id), "forwarded", sid); }));
    const auto room_camera_off = fmt::format(R"({{"userId":"{}","live":false,"source":null}})", a_id);
    EXPECT_FALSE(ub.wait_event(R"("event":"roomCamera")", 10s, room_camera_off).empty()) << "the camera never left";
    EXPECT_EQ(str(ua.error("set_camera_paused", R"({"paused":true})"), "message"), "camera: the camera is off");

    // Started again at 720p, sent in several layers: B's watch, turned to the high layer
    // before, finds the new track and asks the server for it; watching it small asks
    // for the low one, and large again for the high one. The media server records the
    // requests and A's camera keeps reaching B. The watch starts high because a watch
    // at a lower layer whose first picture is slow (a busy machine) raises its floor
    // for good, and the low layer could then no longer be had.
    EXPECT_NE(watch("high").find(R"("ok":null)"), std::string::npos);
    ASSERT_TRUE(flag(ua.ok("start_desktop_camera", R"({"resolution":"720p"})"), "on"));
    json::Value layered;
    ASSERT_TRUE(eventually([&] { return !(layered = camera_track_of(a_id)).is_null(); }));
    const auto layered_sid = str(layered, "sid");
    EXPECT_GT(num(layered, "layers"), 1) << layered.to_text();
    const auto asked = [&](std::int64_t quality) {
        auto p = participant(b.id);
        const auto* settings = p.is_object() ? p.find("trackSettings") : nullptr;
        if (!settings || !settings->is_array()) return false;
        for (const auto& s : settings->as_array()) {
            const auto* sids = s.find("trackSids");
            const bool this_track = sids && sids->is_array() && sids->as_array().size() == 1 &&
                                    sids->as_array()[0].is_string() && sids->as_array()[0].as_string() == layered_sid;
            if (this_track && num(s, "quality") == quality && num(s, "width") == 0 && num(s, "height") == 0 &&
                !flag(s, "disabled"))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually([&] { return asked(2); })) << "no high layer asked: " << participant(b.id).to_text();
    EXPECT_TRUE(eventually([&] { return holds(participant(b.id), "forwarded", layered_sid); }))
        << "A's layered camera never reached B: " << participant(b.id).to_text();
    // What B decodes follows the layer it chose: a quarter of the size for the low
    // layer, the whole picture for the high one. B receives no other picture, so each
    // statistics sample holds A's camera alone; the size must hold over three samples
    // in a row, not show once in passing.
    const auto receives = [&](std::int64_t width, std::int64_t height) {
        const std::vector<std::pair<std::int64_t, std::int64_t>> want{{width, height}};
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string seen;
        for (int in_a_row = 0; in_a_row < 3;) {
            const auto line = ub.wait_event(R"("event":"voiceStats")", 20s);
            if (line.empty() || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "B never decoded A's camera at " << width << "x" << height
                              << " for three samples in a row; the samples:" << seen;
                return false;
            }
            const auto sizes = inbound_sizes(line);
            seen += " [";
            for (const auto& [w, h] : sizes) seen += fmt::format(" {}x{}", w, h);
            seen += " ]";
            in_a_row = sizes == want ? in_a_row + 1 : 0;
        }
        return true;
    };
    EXPECT_TRUE(receives(1280, 720));
    ub.skip_events();
    EXPECT_NE(watch("low").find(R"("ok":null)"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return asked(0); })) << "no low layer asked: " << participant(b.id).to_text();
    EXPECT_TRUE(receives(320, 180));
    // Back to the high layer: the picture grows again.
    ub.skip_events();
    EXPECT_NE(watch("high").find(R"("ok":null)"), std::string::npos);
    EXPECT_TRUE(receives(1280, 720));

    // Unplugged: the camera stops by itself, once, and the list shrinks.
    std::filesystem::remove(cameras / "desk");
    EXPECT_FALSE(ua.wait_event(R"("event":"cameraState")", 20s, R"("deviceLost":true)").empty())
        << "the unplugged camera was never found gone";
    // The list's watcher may tell before or after the camera stops.
    EXPECT_TRUE(ua.count(R"("event":"cameras")", "[]") == 1 ||
                !ua.wait_event(R"("event":"cameras")", 10s, "[]").empty())
        << "the shorter list never came";
    EXPECT_TRUE(eventually([&] { return camera_track_of(a_id).is_null(); }));
    EXPECT_EQ(ua.ok_text("camera_state"), R"({"on":false,"paused":false,"preview":false,"deviceLost":true})");
    EXPECT_EQ(ua.count(R"("event":"cameraState")", R"("deviceLost":true)"), 1u);

    EXPECT_NE(ub.call("unwatch_camera", fmt::format(R"({{"userId":"{}"}})", a_id)).find(R"("ok":null)"),
              std::string::npos);
}

// B watches A's camera, leaves voice and joins again: the watch of the new room
// subscribes afresh and A's camera reaches B again. A camera paused while B was away
// reaches B paused, and runs again for B when A resumes it.
TEST_F(CameraEndToEnd, AWatcherWhoLeavesAndJoinsAgainSeesTheCameraAgain) {
    ASSERT_TRUE(pulse_a && pulse_b);
    Servers servers("oru-camera-rejoin", {.webhook = true});
    ASSERT_TRUE(servers.ok());
    media_url = servers.media_url;
    const auto cameras = servers.test_camera_folder();

    ct::HttpClient api(*servers.chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    const auto hall = make_hall(api, a, b);
    ASSERT_FALSE(hall.voice.empty());
    User ua(pulse_a->server(), servers.service, a, cameras.string());
    User ub(pulse_b->server(), servers.service, b);
    const auto join = fmt::format(R"({{"channelId":"{}"}})", hall.voice);
    const auto watch = fmt::format(R"({{"userId":"{}","layer":"high"}})", a.id);

    ASSERT_NE(ua.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_NE(ub.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_FALSE(ua.wait_event(R"("state":"connected")", 20s, hall.voice).empty());
    ASSERT_FALSE(ub.wait_event(R"("state":"connected")", 20s, hall.voice).empty());
    ASSERT_TRUE(flag(ua.ok("start_desktop_camera", R"({"resolution":"360p"})"), "on"));
    json::Value track;
    ASSERT_TRUE(eventually([&] { return !(track = camera_track_of(a.id)).is_null(); }))
        << "A's camera never reached the media server";
    const auto sid = str(track, "sid");

    ASSERT_NE(ub.call("watch_camera", watch).find(R"("ok":null)"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return holds(participant(b.id), "forwarded", sid); })) << "A's camera never reached B";

    ASSERT_NE(ub.call("leave_voice").find(R"("ok")"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return participant(b.id).is_null(); })) << "B never left the room";
    ASSERT_TRUE(flag(ua.ok("set_camera_paused", R"({"paused":true})"), "paused"));
    ASSERT_TRUE(eventually([&] { return flag(camera_track_of(a.id), "muted"); })) << "the pause never showed";
    ASSERT_NE(ub.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_FALSE(ub.wait_event(R"("state":"connected")", 20s, hall.voice).empty());
    const auto camera = [&](const char* rest) {
        return fmt::format(R"({{"userId":"{}","live":true,"source":"desktop"{}}})", a.id, rest);
    };
    // The room's cameras may be told before the connection is.
    const auto paused = camera(R"(,"paused":true)");
    EXPECT_TRUE(ub.count(R"("event":"roomCamera")", paused) == 1 ||
                !ub.wait_event(R"("event":"roomCamera")", 10s, paused).empty())
        << "B, joining, was not told the camera is paused";
    ASSERT_FALSE(flag(ua.ok("set_camera_paused", R"({"paused":false})"), "paused"));
    EXPECT_FALSE(ub.wait_event(R"("event":"roomCamera")", 10s, camera("")).empty()) << "B never saw it run again";
    ASSERT_NE(ub.call("watch_camera", watch).find(R"("ok":null)"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return holds(participant(b.id), "forwarded", sid); }))
        << "after joining again A's camera never reached B: " << participant(b.id).to_text();
}

// A camera turned off right after each start, again and again, leaves nothing behind at
// the media server: started once more, it is the member's one camera track, and the
// other user sees it.
TEST_F(CameraEndToEnd, ACameraTurnedOffRightAfterEachStartLeavesNoTrackBehind) {
    ASSERT_TRUE(pulse_a && pulse_b);
    Servers servers("oru-camera-quick", {.webhook = true});
    ASSERT_TRUE(servers.ok());
    media_url = servers.media_url;
    const auto cameras = servers.test_camera_folder();

    ct::HttpClient api(*servers.chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    const auto hall = make_hall(api, a, b);
    ASSERT_FALSE(hall.voice.empty());
    User ua(pulse_a->server(), servers.service, a, cameras.string());
    User ub(pulse_b->server(), servers.service, b);
    const auto join = fmt::format(R"({{"channelId":"{}"}})", hall.voice);
    ASSERT_NE(ua.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_NE(ub.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_FALSE(ua.wait_event(R"("state":"connected")", 20s, hall.voice).empty());
    ASSERT_FALSE(ub.wait_event(R"("state":"connected")", 20s, hall.voice).empty());

    // Each stop goes out as soon as the start answered: the publication's negotiation is
    // still under way when its track is taken off again.
    constexpr int turns = 40;
    const auto turning = std::chrono::steady_clock::now();
    for (int i = 0; i < turns; ++i) {
        SCOPED_TRACE(fmt::format("turn {}", i));
        const auto started = ua.call("start_desktop_camera", R"({"resolution":"360p"})");
        ASSERT_NE(started.find(R"("on":true)"), std::string::npos) << started;
        ASSERT_EQ(ua.ok_text("stop_desktop_camera"), R"({"on":false,"paused":false,"preview":false})");
    }
    std::printf(
        "[figure] %d camera starts and stops took %lld ms\n", turns,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - turning).count()));
    // Once the renegotiations have settled, the server holds no camera of A's.
    EXPECT_TRUE(eventually([&] { return camera_tracks_of(a.id) == 0; }))
        << "the media server still lists " << camera_tracks_of(a.id)
        << " camera tracks of A's: " << participant(a.id).to_text().substr(0, 2000);

    // Started again, it is A's one camera, and B sees it.
    const auto started = ua.call("start_desktop_camera", R"({"resolution":"360p"})");
    ASSERT_NE(started.find(R"("on":true)"), std::string::npos) << started;
    json::Value track;
    ASSERT_TRUE(eventually([&] { return !(track = camera_track_of(a.id)).is_null(); }))
        << "A's camera never reached the media server";
    const auto sid = str(track, "sid");
    ASSERT_NE(ub.call("watch_camera", fmt::format(R"({{"userId":"{}","layer":"high"}})", a.id)).find(R"("ok":null)"),
              std::string::npos);
    EXPECT_TRUE(eventually([&] { return holds(participant(b.id), "forwarded", sid); }))
        << "A's camera never reached B: " << participant(b.id).to_text();
    EXPECT_TRUE(eventually(
        [&] {
            const auto line = ub.wait_event(R"("event":"voiceStats")", 20s);
            const auto sizes = inbound_sizes(line);
            return sizes.size() == 1 && sizes[0] == std::pair<std::int64_t, std::int64_t>{640, 360};
        },
        60s))
        << "B never decoded A's camera";
    EXPECT_EQ(camera_tracks_of(a.id), 1u) << participant(a.id).to_text().substr(0, 2000);
}

}  // namespace
