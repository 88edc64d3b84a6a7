#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_runtime.hpp"
#include "oru/media_engine/audio/devices.hpp"
#include "oru/media_engine/audio/pulse.hpp"

extern char** environ;

using namespace oru::media_engine::audio;
using namespace std::chrono_literals;

namespace {

// A PulseAudio server of the test's own: a private socket, two null sinks.
struct PrivateServer {
    std::filesystem::path dir;
    pid_t pid = -1;
    std::string address;

    bool start() {
        char pattern[] = "/tmp/oru-pulse-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return false;
        dir = pattern;
        address = "unix:" + (dir / "native").string();
        std::ofstream(dir / "server.pa") << "load-module module-native-protocol-unix socket="
                                         << (dir / "native").string() << " auth-anonymous=1\n"
                                         << "load-module module-null-sink sink_name=null_a\n"
                                         << "load-module module-null-sink sink_name=null_b\n"
                                         << "set-default-sink null_a\n"
                                         << "set-default-source null_a.monitor\n";
        const std::string home = "HOME=" + dir.string();
        const std::string runtime = "XDG_RUNTIME_DIR=" + dir.string();
        const std::string config = (dir / "server.pa").string();
        const char* argv[] = {"pulseaudio",
                              "-n",
                              "-F",
                              config.c_str(),
                              "--daemonize=no",
                              "--exit-idle-time=-1",
                              "--disable-shm=yes",
                              "--log-target=stderr",
                              "--log-level=error",
                              nullptr};
        const char* envp[] = {home.c_str(), runtime.c_str(), "PATH=/usr/bin:/bin", nullptr};
        return posix_spawnp(&pid, "pulseaudio", nullptr, nullptr, const_cast<char**>(argv), const_cast<char**>(envp)) ==
               0;
    }

    ~PrivateServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // pactl against this server; its output.
    std::string ctl(const std::string& args) const {
        const std::string cmd = "PULSE_SERVER=" + address + " pactl " + args + " 2>&1";
        std::string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[256];
            while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
            pclose(p);
        }
        return out;
    }
};

PrivateServer* g_server = nullptr;

// Waits for the next Speaking event with the given value.
bool wait_speaking(MediaEventQueue::Receiver& events, bool value) {
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        MediaEvent ev;
        if (events.receive(ev, left) != MediaEventQueue::Status::Value) return false;
        if (auto* s = std::get_if<Speaking>(&ev); s != nullptr && s->speaking == value) return true;
    }
}

ProcessingConfig plain_manual() {
    ProcessingConfig c;
    c.echo_cancellation = false;
    c.auto_gain = false;
    c.high_pass = false;
    c.noise_suppression = NoiseSuppressionLevel::Off;
    c.gate = GateSetting::manual(-50.0F);
    return c;
}

class PulseServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_server = new PrivateServer();
        ASSERT_TRUE(g_server->start());
    }
    static void TearDownTestSuite() {
        delete g_server;
        g_server = nullptr;
    }
    void SetUp() override {
        runtime = oru::test::install_fake_runtime();
        runtime->device->tone_amplitude = 8192;  // remote voices: a tone at half scale
        // The server needs a moment to open its socket: retry with a bound.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto made = make_pulse_host(g_server->address);
            if (made) {
                host = *made;
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << made.error().text();
            std::this_thread::sleep_for(20ms);
        }
        g_server->ctl("set-default-sink null_a");
        g_server->ctl("set-default-source null_a.monitor");
    }
    std::shared_ptr<oru::test::FakeRuntime> runtime;
    std::shared_ptr<DeviceHost> host;
};

}  // namespace

TEST_F(PulseServerTest, CapturesThePlayedToneFromTheNullSinkMonitor) {
    auto outputs = list_output_devices(*host);
    ASSERT_TRUE(outputs.has_value());
    EXPECT_TRUE(std::any_of(outputs->begin(), outputs->end(),
                            [](const AudioDeviceEntry& d) { return d.id == "pulse:null_a" && d.is_default; }));
    EXPECT_TRUE(std::any_of(outputs->begin(), outputs->end(),
                            [](const AudioDeviceEntry& d) { return d.id == "pulse:null_b" && !d.is_default; }));
    auto [events_tx, events_rx] = MediaEventQueue::make();
    auto engine =
        spawn_device_watcher(host, EngineConfig{"pulse:null_a.monitor", std::nullopt, plain_manual()}, events_tx);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    ASSERT_TRUE(wait_speaking(events_rx, true));
    // The level is the latest block's: on a loaded machine the monitor may hand over a
    // short gap now and then, so the tone's level is looked for over a moment.
    float level = engine_levels(**engine).input_db;
    for (const auto until = std::chrono::steady_clock::now() + 3s;
         level <= -30.0F && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        level = engine_levels(**engine).input_db;
    }
    EXPECT_GT(level, -30.0F);
    EXPECT_GT((*engine)->shared()->playback_callbacks.load(), 0U);
}

namespace {

// The latency the server configured for a sink or source, in microseconds ("configured
// N usec" in its listing), or -1.
long configured_latency_us(const std::string& listing, const std::string& device) {
    const auto at = listing.find("Name: " + device + "\n");
    if (at == std::string::npos) return -1;
    const auto next = listing.find("Name: ", at + 6);
    const std::string part = listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const auto latency = part.find("configured ");
    if (latency == std::string::npos) return -1;
    return std::strtol(part.c_str() + latency + 11, nullptr, 10);
}

}  // namespace

// The streams give their devices a share of their latency that keeps the server's
// wake-ups for them near one per block or fewer: a sink driven at the server's floor
// (half a millisecond) wakes thousands of times a second, one at 5 ms twice as often
// as needed; the source delivers two blocks at a time, and the playback stream is
// asked for two at a time, so what its callback writes is heard about 40 ms later
// (30 ms when it was asked for one block at a time, twice as often).
TEST_F(PulseServerTest, TheStreamsLeaveTheDevicesARealShareOfTheirLatency) {
    auto [events_tx, events_rx] = MediaEventQueue::make();
    auto engine =
        spawn_device_watcher(host, EngineConfig{"pulse:null_b.monitor", std::nullopt, plain_manual()}, events_tx);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    auto& shared = *(*engine)->shared();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (shared.playback_callbacks.load() < 50) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(20ms);
    }
    const long sink_us = configured_latency_us(g_server->ctl("list sinks"), "null_a");
    EXPECT_GE(sink_us, 8000);
    EXPECT_LE(sink_us, 12000);
    const long source_us = configured_latency_us(g_server->ctl("list sources"), "null_b.monitor");
    EXPECT_GE(source_us, 16000);
    EXPECT_LE(source_us, 24000);
    const float playback_ms = shared.playback_latency_ms.load();
    EXPECT_GE(playback_ms, 34.0F);
    EXPECT_LE(playback_ms, 55.0F);
}

// The engine's own output plays to null_a with a 10 ms device period, so null_a's
// monitor sends its audio in 10 ms pieces; the capture callback still gets whole
// 20 ms fragments, and the engine a pair of blocks at a time.
TEST_F(PulseServerTest, CaptureBuffersHoldAWholeFragmentWhereTheServerSendsLess) {
    auto [events_tx, events_rx] = MediaEventQueue::make();
    auto engine =
        spawn_device_watcher(host, EngineConfig{"pulse:null_b.monitor", "pulse:null_a", plain_manual()}, events_tx);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    auto device = host->find_device(true, "null_a.monitor");
    ASSERT_TRUE(device.has_value());
    auto format = host->default_format(true, *device);
    ASSERT_TRUE(format.has_value()) << format.error();
    std::mutex mutex;
    std::vector<std::size_t> sizes;
    auto stream = host->build_input(
        *device, *format,
        [&](std::span<const float> samples, const StreamTiming&) {
            std::lock_guard lock(mutex);
            sizes.push_back(samples.size());
        },
        [](StreamErrorKind, const std::string&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE((*stream)->start().has_value());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (sizes.size() >= 25) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(20ms);
    }
    stream->reset();
    const std::size_t fragment = 2 * (format->rate / 100) * format->channels;
    for (const std::size_t n : sizes) EXPECT_GE(n, fragment);
}

TEST_F(PulseServerTest, OutputFollowsTheDefaultSink) {
    auto [events_tx, events_rx] = MediaEventQueue::make();
    // Listen on null_b while the output follows the default, null_a: silence.
    auto engine =
        spawn_device_watcher(host, EngineConfig{"pulse:null_b.monitor", std::nullopt, plain_manual()}, events_tx);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    EXPECT_FALSE(engine_levels(**engine).speaking);
    g_server->ctl("set-default-sink null_b");
    ASSERT_TRUE(wait_speaking(events_rx, true));
    std::lock_guard lock((*engine)->device_streams()->mutex);
    EXPECT_FALSE((*engine)->device_streams()->input_fell_back);
}

TEST_F(PulseServerTest, TheInputsAreTheSourcesAndOnlyTheMonitorTheSystemTakesAsInput) {
    const std::string module = g_server->ctl("load-module module-null-source source_name=desk_mic");
    ASSERT_FALSE(module.empty());
    auto inputs = list_input_devices(*host);
    g_server->ctl("unload-module " + module.substr(0, module.find('\n')));
    ASSERT_TRUE(inputs.has_value());
    auto listed = [&](std::string_view id) {
        return std::any_of(inputs->begin(), inputs->end(), [&](const AudioDeviceEntry& d) { return d.id == id; });
    };
    EXPECT_TRUE(listed("pulse:desk_mic"));
    // null_a's monitor is the server's default source; null_b's is only a loopback of an output.
    EXPECT_TRUE(std::any_of(inputs->begin(), inputs->end(),
                            [](const AudioDeviceEntry& d) { return d.id == "pulse:null_a.monitor" && d.is_default; }));
    EXPECT_FALSE(listed("pulse:null_b.monitor"));
}

TEST_F(PulseServerTest, ADisappearingDeviceFallsBackToTheDefault) {
    const std::string module = g_server->ctl("load-module module-null-sink sink_name=null_c");
    ASSERT_FALSE(module.empty());
    auto [events_tx, events_rx] = MediaEventQueue::make();
    auto engine =
        spawn_device_watcher(host, EngineConfig{"pulse:null_c.monitor", std::nullopt, plain_manual()}, events_tx);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    {
        std::lock_guard lock((*engine)->device_streams()->mutex);
        ASSERT_TRUE((*engine)->device_streams()->input_stream);
        EXPECT_FALSE((*engine)->device_streams()->input_fell_back);
    }
    g_server->ctl("unload-module " + module.substr(0, module.find('\n')));
    // The capture stream ends, the watcher reopens it on the default source, where
    // the output's tone plays.
    ASSERT_TRUE(wait_speaking(events_rx, true));
    std::lock_guard lock((*engine)->device_streams()->mutex);
    EXPECT_TRUE((*engine)->device_streams()->input_fell_back);
}

#include "oru/media_engine/audio/share_sound.hpp"

namespace {

struct LoudBlocks final : oru::webrtc_binding::AudioSink {
    void on_data(const std::int16_t* s, std::uint32_t rate, std::uint32_t channels, std::uint32_t frames) override {
        std::lock_guard lock(mutex);
        if (rate != 48000 || channels != 2 || frames != 480) ++wrong;
        int peak = 0;
        for (std::uint32_t i = 0; i < 2 * frames; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
        ++blocks;
        if (peak > 1000) ++loud;
        cv.notify_all();
    }
    bool wait_blocks(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 8s, [&] { return blocks >= n; });
    }
    bool wait_loud(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 8s, [&] { return loud >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    int blocks = 0, loud = 0, wrong = 0;
};

}  // namespace

// A player of noise on the test's server that is no descendant of this process (its
// shell exits at once and leaves it to the system), in a process group of its own:
// the group's id is returned, for killing it.
pid_t play_noise(const std::string& server) {
    pid_t pid = -1;
    const std::string server_env = "PULSE_SERVER=" + server;
    const char* argv[] = {
        "sh", "-c", "pacat --playback --raw --format=s16le --rate=48000 --channels=2 < /dev/urandom & exit 0", nullptr};
    const char* envp[] = {server_env.c_str(), "PATH=/usr/bin:/bin", nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char**>(argv), const_cast<char**>(envp)) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return pid;
}

TEST_F(PulseServerTest, ShareSoundRecordsItsScopeAndNeverThisProgramsOwnPlayback) {
    // The engine's output (this process's sink input) plays the tone.
    auto [events_tx, events_rx] = MediaEventQueue::make();
    auto engine = spawn_device_watcher(host, EngineConfig{std::nullopt, std::nullopt, plain_manual()}, events_tx);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();

    struct Case {
        const char* name;
        ShareAudioScope scope;
        bool hears_own_playback;
    };
    const Case cases[] = {
        {"this process shared as an application",
         {ShareAudioScope::Kind::App, static_cast<std::uint32_t>(getpid())},
         true},
        // An application that plays nothing: silence, not the whole output.
        {"a silent application", {ShareAudioScope::Kind::App, 999999}, false},
        // The whole system: everything but this program's own playback.
        {"the whole system", {ShareAudioScope::Kind::SystemExceptOru, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = oru::webrtc_binding::NativeAudioSource::create({}, 48000, 2, 0);
        auto sink = std::make_shared<LoudBlocks>();
        source->add_sink(sink);
        auto handle = spawn_stream_audio_thread(c.scope, source, g_server->address);
        ASSERT_TRUE(handle.has_value()) << handle.error().text();
        if (c.hears_own_playback) {
            EXPECT_TRUE(sink->wait_loud(5));
        } else {
            ASSERT_TRUE(sink->wait_blocks(50));  // half a second of paced silence
            std::lock_guard lock(sink->mutex);
            EXPECT_EQ(sink->loud, 0);
        }
        (*handle)->stop();
        std::lock_guard lock(sink->mutex);
        EXPECT_EQ(sink->wrong, 0);
    }

    // Another application that starts while the whole system is shared is heard.
    {
        auto source = oru::webrtc_binding::NativeAudioSource::create({}, 48000, 2, 0);
        auto sink = std::make_shared<LoudBlocks>();
        source->add_sink(sink);
        auto handle = spawn_stream_audio_thread({ShareAudioScope::Kind::SystemExceptOru, 0}, source, g_server->address);
        ASSERT_TRUE(handle.has_value()) << handle.error().text();
        ASSERT_TRUE(sink->wait_blocks(20));
        const auto player = play_noise(g_server->address);
        ASSERT_GT(player, 0);
        EXPECT_TRUE(sink->wait_loud(5));
        (*handle)->stop();
        kill(-player, SIGTERM);
    }

    // A shell whose child plays silence at once and, once told, a second child plays
    // noise: its whole tree is recorded, the later player too, and nothing else.
    pid_t shell = -1;
    const std::string server_env = "PULSE_SERVER=" + g_server->address;
    const std::string go = (g_server->dir / "go").string();
    const std::string script =
        "pacat --playback --raw --format=s16le --rate=48000 --channels=2 < /dev/zero & "
        "while [ ! -e " +
        go +
        " ]; do sleep 0.02; done; "
        "pacat --playback --raw --format=s16le --rate=48000 --channels=2 < /dev/urandom & wait";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    const char* envp[] = {server_env.c_str(), "PATH=/usr/bin:/bin", nullptr};
    // Its own process group, so that the players end with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    ASSERT_EQ(posix_spawnp(&shell, "sh", nullptr, &attr, const_cast<char**>(argv), const_cast<char**>(envp)), 0);
    posix_spawnattr_destroy(&attr);
    {
        // Wait until the server lists the first player's sink input.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (g_server->ctl("list sink-inputs").find("pacat") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(20ms);
        }
        auto source = oru::webrtc_binding::NativeAudioSource::create({}, 48000, 2, 0);
        auto sink = std::make_shared<LoudBlocks>();
        source->add_sink(sink);
        auto handle = spawn_stream_audio_thread({ShareAudioScope::Kind::App, static_cast<std::uint32_t>(shell)}, source,
                                                g_server->address);
        ASSERT_TRUE(handle.has_value()) << handle.error().text();
        EXPECT_TRUE(sink->wait_blocks(30));
        {
            std::lock_guard lock(sink->mutex);
            EXPECT_EQ(sink->loud, 0);  // the engine's tone on the same sink is not heard
        }
        std::ofstream(go).put('\n');
        EXPECT_TRUE(sink->wait_loud(5));  // the noise player joined later
        (*handle)->stop();
    }
    kill(-shell, SIGTERM);
    waitpid(shell, nullptr, 0);

    auto source = oru::webrtc_binding::NativeAudioSource::create({}, 48000, 2, 0);
    auto refused = spawn_stream_audio_thread({}, source, std::string("unix:/nonexistent/socket"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("video error: process loopback activation: "))
        << refused.error().text();
}

#include "oru/media_engine/audio/one_shot.hpp"
#include "oru/media_engine/audio/sfx.hpp"

TEST_F(PulseServerTest, OneShotEffectPlaysOnTheChosenDevice) {
    auto [events_tx, events_rx] = MediaEventQueue::make();
    // Listen on null_a while the engine's own output goes to null_b.
    auto engine =
        spawn_device_watcher(host, EngineConfig{"pulse:null_a.monitor", "pulse:null_b", plain_manual()}, events_tx);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    const auto sound = sfx_samples(0, 4, 1.0F);  // mute, 0.78 s
    // A null sink that was idle renders ahead of time and feeds its monitor late, so
    // the sound is played again until it is heard (a bounded number of times).
    std::atomic<bool> heard{false};
    std::vector<std::expected<void, VoiceError>> results;
    std::thread player([&] {
        for (int i = 0; i < 8 && !heard.load(); ++i)
            results.push_back(play_effect_once(*host, std::string("pulse:null_a"), sound));
    });
    EXPECT_TRUE(wait_speaking(events_rx, true));
    heard = true;
    player.join();
    ASSERT_FALSE(results.empty());
    for (const auto& r : results) EXPECT_TRUE(r.has_value());
    auto gone = play_effect_once(*host, std::string("pulse:null_z"), sound);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text(), "audio device not found: pulse:null_z");
}

#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <vector>

#include "oru/base/realtime_limit.hpp"
#include "oru/media_engine/audio/engine_thread.hpp"
#include "support/parked_thread.hpp"

namespace {

pid_t rt_keeper_thread() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "oru-rt-keeper") return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return 0;
}

bool policy_realtime(int policy) {
    policy &= ~SCHED_RESET_ON_FORK;
    return policy == SCHED_RR || policy == SCHED_FIFO;
}

// What the child of the loop thread's overrun answers besides its bits.
constexpr int kLoopRefused = 77, kLoopNoKeeper = 79, kLoopNoStream = 80;

// A real-time thread asleep until its end, as the engine's audio thread waits for its
// next block.
class AsleepRealtime {
public:
    AsleepRealtime()
        : thread_([this] {
              if (!refused_) end_realtime_priority();
          }) {
        refused_ = thread_.run([] { return raise_realtime_priority().has_value(); });
    }
    pid_t id() const { return thread_.id(); }
    bool refused() const { return refused_; }

private:
    bool refused_ = true;
    oru::media::testing::ParkedThread thread_;
};

// In a child process, on one processor, beside a real-time thread asleep, with the
// keeper at normal priority (as where its own raise is refused) and rtkit's hard
// bound: the sound server's loop thread, raised from the engine's side, spins in its
// first capture callback past the limit. Bit 1: it was still real-time after; bit 2:
// the thread asleep was put back too.
int loop_thread_overruns(const std::string& server) {
    cpu_set_t allowed, one;
    sched_getaffinity(0, sizeof allowed, &allowed);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    sched_setaffinity(0, sizeof one, &one);
    // (The stand-in for rtkit grants without changing any priority.)
    AsleepRealtime audio;
    if (audio.refused() || !policy_realtime(sched_getscheduler(audio.id()))) return kLoopRefused;
    const pid_t keeper = rt_keeper_thread();
    const sched_param ordinary{};
    if (keeper == 0 || sched_setscheduler(keeper, SCHED_OTHER | SCHED_RESET_ON_FORK, &ordinary) != 0)
        return kLoopNoKeeper;
    oru::base::impose_realtime_limit(100000, 200000);
    auto host = make_pulse_host(server);
    if (!host) {
        std::fprintf(stderr, "no host: %s\n", host.error().text().c_str());
        return kLoopNoStream;
    }
    auto device = (*host)->find_device(true, "null_a.monitor");
    if (!device) return kLoopNoStream;
    std::atomic<int> spun{0};  // 1 ordinary after the spin, 2 still real-time, 3 never real-time
    auto stream = (*host)->build_input(
        *device, StreamFormat{1, 48000, SampleFormat::F32},
        [&](std::span<const float>, const StreamTiming&) {
            if (spun != 0) return;
            if (!policy_realtime(sched_getscheduler(0))) {
                spun = 3;
                return;
            }
            timespec start{}, now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
            do clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 400);
            spun = policy_realtime(sched_getscheduler(0)) ? 2 : 1;
        },
        [](StreamErrorKind, const std::string&) {});
    if (!stream) {
        std::fprintf(stderr, "no stream: %s\n", stream.error().c_str());
        return kLoopNoStream;
    }
    if (auto started = (*stream)->start(); !started) {
        std::fprintf(stderr, "not started: %s\n", started.error().c_str());
        return kLoopNoStream;
    }
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         spun == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    if (spun == 0) return kLoopNoStream;
    if (spun == 3) return kLoopRefused;
    return (spun == 2 ? 1 : 0) | (policy_realtime(sched_getscheduler(audio.id())) ? 0 : 2);
}

// The overrun runs in a program of its own, this one started anew: the sound server's
// library refuses to work in a forked child of a process that used it. Started so, the
// program runs it before any test and ends with its answer.
class LoopOverrunProgram : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char* server = std::getenv(kLoopOverrunServer)) _exit(loop_thread_overruns(server));
    }
    static constexpr const char* kLoopOverrunServer = "ORU_TEST_LOOP_OVERRUN_SERVER";
};

[[maybe_unused]] const auto* const loop_overrun_program = ::testing::AddGlobalTestEnvironment(new LoopOverrunProgram);

}  // namespace

#include <dbus/dbus.h>

#include <mutex>

namespace {

// A private message bus with a stand-in for rtkit on it: it records the threads it is
// asked to make real-time and grants every request (it changes no priority itself).
class FakeRtkit {
public:
    bool start() {
        FILE* out = popen("exec dbus-daemon --session --nofork --print-address=1 --print-pid=1", "r");
        if (out == nullptr) return false;
        daemon_ = out;
        char line[512];
        while ((address_.empty() || pid_ <= 0) && fgets(line, sizeof line, out) != nullptr) {
            std::string text(line);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            if (text.find(':') != std::string::npos)
                address_ = text;
            else
                pid_ = std::atoi(text.c_str());
        }
        if (address_.empty() || pid_ <= 0) return false;
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address_.c_str(), &error);
        if (connection_ == nullptr || !dbus_bus_register(connection_, &error) ||
            dbus_bus_request_name(connection_, "org.freedesktop.RealtimeKit1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            dbus_error_free(&error);
            return false;
        }
        thread_ = std::thread([this] { serve(); });
        return true;
    }

    ~FakeRtkit() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
        if (pid_ > 0) kill(pid_, SIGTERM);
        if (daemon_ != nullptr) pclose(daemon_);
    }

    const std::string& address() const { return address_; }

    // The names of the threads asked for so far (the kernel's names, 15 characters).
    std::vector<std::string> thread_names() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto tid : threads_) {
            std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name.empty() ? "(not a thread of this process)" : name);
        }
        return names;
    }

private:
    void serve() {
        while (!stop_) {
            dbus_connection_read_write(connection_, 50);
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                if (dbus_message_is_method_call(message, "org.freedesktop.RealtimeKit1", "MakeThreadRealtime")) {
                    dbus_uint64_t tid = 0;
                    dbus_uint32_t priority = 0;
                    if (dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT64, &tid, DBUS_TYPE_UINT32, &priority,
                                              DBUS_TYPE_INVALID)) {
                        std::lock_guard lock(mutex_);
                        threads_.push_back(static_cast<long>(tid));
                    }
                    DBusMessage* reply = dbus_message_new_method_return(message);
                    dbus_connection_send(connection_, reply, nullptr);
                    dbus_connection_flush(connection_);
                    dbus_message_unref(reply);
                }
                dbus_message_unref(message);
            }
        }
    }

    FILE* daemon_ = nullptr;
    pid_t pid_ = -1;
    std::string address_;
    DBusConnection* connection_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<long> threads_;
};

// The message bus library reads the system bus's address once per process, so the
// stand-in is on it before the first test and answers for all of them.
FakeRtkit* g_rtkit = nullptr;

class RtkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_rtkit = new FakeRtkit();
        ASSERT_TRUE(g_rtkit->start());
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", g_rtkit->address().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        delete g_rtkit;
        g_rtkit = nullptr;
    }
};

[[maybe_unused]] const auto* const rtkit_environment = ::testing::AddGlobalTestEnvironment(new RtkitEnvironment);

}  // namespace

// The microphone's blocks are processed on the sound server connection's thread, so
// that thread, and not only the engine's, asks for real-time priority: at normal
// priority a busy machine takes the processor from it in mid-block.
TEST_F(PulseServerTest, TheThreadThatProcessesTheMicrophoneAsksForRealTimePriority) {
    ASSERT_NE(g_rtkit, nullptr);
    const std::size_t before = g_rtkit->thread_names().size();
    auto [events_tx, events_rx] = MediaEventQueue::make();
    auto engine =
        spawn_device_watcher(host, EngineConfig{"pulse:null_a.monitor", std::nullopt, plain_manual()}, events_tx);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    ASSERT_TRUE(wait_speaking(events_rx, true));  // capture runs with the priority granted
    // A thread is real-time when it took the class itself (a process allowed to) or
    // when it asked rtkit, which grants here without changing anything.
    const auto realtime = [&](const std::string& name) {
        auto asked = g_rtkit->thread_names();
        asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
        int count = static_cast<int>(std::count(asked.begin(), asked.end(), name));
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string comm_name;
            std::getline(comm, comm_name);
            const int policy = sched_getscheduler(std::stoi(task.path().filename().string()));
            if (comm_name == name && policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR) ++count;
        }
        return count;
    };
    // The engine thread asks from its own start, which may come a moment later.
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until && realtime("oru-audio-engin") == 0;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(realtime("oru-audio-pulse"), 1);
    EXPECT_EQ(realtime("oru-audio-engin"), 1);
    // The loop thread leaves the real-time limit's signal (SIGXCPU, bit 23 of its
    // blocked set) to the limit's keeper, as every thread does: taken by a thread that
    // may not run in time, an overrun's signal would come too late.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line, name, blocked;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.starts_with("SigBlk:")) blocked = line.substr(line.find_first_not_of(" \t", 7));
        }
        if (name != "oru-audio-pulse") continue;
        EXPECT_NE(std::stoull(blocked, nullptr, 16) & (1ull << (SIGXCPU - 1)), 0u) << "SigBlk " << blocked;
    }
}

// Where the keeper is not real-time, it may not run in time while a real-time thread
// spins on its processor: the sound server's loop thread, made real-time from the
// engine's side, takes its own overrun's signal then, and goes on at normal priority
// instead of ending the client at the hard limit.
TEST_F(PulseServerTest, TheLoopThreadsOverrunWithoutARealTimeKeeperIsSurvived) {
    std::vector<std::string> settings;
    for (char** at = environ; *at != nullptr; ++at) settings.emplace_back(*at);
    settings.push_back(std::string(LoopOverrunProgram::kLoopOverrunServer) + "=" + g_server->address);
    std::vector<char*> envp;
    for (auto& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=PulseServerTest.TheLoopThreadsOverrun*";
    char name[] = "media_audio_pulse_tests";
    char* argv[] = {name, filter.data(), nullptr};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t child = -1;
        ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == kLoopRefused) GTEST_SKIP() << "real-time priority refused here";
        ASSERT_FALSE(WIFSIGNALED(status)) << "the client was killed by signal " << WTERMSIG(status);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), kLoopNoKeeper) << "no keeper to put back to normal priority";
        ASSERT_NE(WEXITSTATUS(status), kLoopNoStream) << "no capture ran on the loop thread";
        EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the loop thread was still real-time after the limit";
        EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a real-time thread asleep beside it was put back too";
    }
}
