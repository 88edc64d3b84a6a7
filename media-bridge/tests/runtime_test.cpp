#include <gtest/gtest.h>

#include <array>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <numbers>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "../src/objects.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/audio_processing.hpp"
#include "oru/webrtc_binding/runtime.hpp"

namespace wb = oru::webrtc_binding;

class BridgeRuntimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { oru::media_bridge::install_webrtc_runtime(); }
};

TEST_F(BridgeRuntimeTest, RuntimeIsMadeOnceAndSharedWhileHeld) {
    auto first = wb::Runtime::global();
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = wb::Runtime::global();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(wb::Runtime::current().get(), first->get());
}

TEST_F(BridgeRuntimeTest, ExternalPlayoutPullGivesSilenceWithoutRemoteAudio) {
    auto runtime = wb::Runtime::global();
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    auto guard = std::make_shared<wb::PlayoutGuard>((*runtime)->audio_device());
    std::vector<std::int16_t> block(960, 123);
    // Playout has not been started by any call, so the pull reports nothing and zeros.
    EXPECT_FALSE(guard->pull(block.data(), block.size(), 48000, 2));
    EXPECT_EQ(std::count(block.begin(), block.end(), 0), 960);
    // A length the channels do not divide is refused with the buffer left as it was.
    std::vector<std::int16_t> odd(961, 5);
    EXPECT_FALSE(guard->pull(odd.data(), odd.size(), 48000, 2));
    EXPECT_EQ(odd, std::vector<std::int16_t>(961, 5));
}

TEST_F(BridgeRuntimeTest, ProcessingModulesRunOnTenMillisecondBlocks) {
    auto echo = wb::AudioProcessingModule::create(true, false, true, false);
    auto gain = wb::AudioProcessingModule::create(false, true, false, false);
    auto noise = wb::AudioProcessingModule::create(false, false, false, true);
    ASSERT_TRUE(echo && gain && noise);

    std::vector<std::int16_t> block(480);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
    auto far = block;
    EXPECT_TRUE(echo->process_reverse_stream(far.data(), far.size(), 48000, 1).has_value());
    EXPECT_TRUE(echo->set_stream_delay_ms(40).has_value());
    EXPECT_TRUE(echo->process_stream(block.data(), block.size(), 48000, 1).has_value());
    EXPECT_TRUE(gain->process_stream(block.data(), block.size(), 48000, 1).has_value());
    EXPECT_TRUE(noise->process_stream(block.data(), block.size(), 48000, 1).has_value());

    // A block that is not a whole number of 10 ms frames is refused on either side, and
    // left as it was.
    std::vector<std::int16_t> short_block(441, 77);
    const auto near_side = noise->process_stream(short_block.data(), short_block.size(), 48000, 1);
    ASSERT_FALSE(near_side.has_value());
    EXPECT_EQ(near_side.error(), "slice must have a multiple of 10ms worth of samples");
    const auto far_side = echo->process_reverse_stream(short_block.data(), short_block.size(), 48000, 1);
    ASSERT_FALSE(far_side.has_value());
    EXPECT_EQ(far_side.error(), "slice must have a multiple of 10ms worth of samples");
    EXPECT_EQ(short_block, std::vector<std::int16_t>(441, 77));
    // The engine refuses a delay outside its range.
    auto delay = echo->set_stream_delay_ms(-1);
    ASSERT_FALSE(delay.has_value());
    EXPECT_EQ(delay.error(), "Failed to set stream delay");
}

// Each switch turns on its own stage only: a quiet tone through the gain stage comes out
// louder (it starts at its initial gain), through the noise stage alone it does not.
TEST_F(BridgeRuntimeTest, TheGainSwitchAloneAmplifiesAndTheNoiseSwitchAloneDoesNot) {
    const auto energy_after = [](wb::AudioProcessingModule& module) {
        std::vector<std::int16_t> block(480);
        double in = 0, out = 0;
        std::size_t n = 0;
        for (int b = 0; b < 100; ++b) {
            for (auto& s : block)
                s = static_cast<std::int16_t>(300 * std::sin(2 * std::numbers::pi * 440.0 * n++ / 48000.0));
            const auto before = block;
            EXPECT_TRUE(module.process_stream(block.data(), block.size(), 48000, 1).has_value());
            if (b < 50) continue;  // past the stages' start-up
            for (std::size_t i = 0; i < block.size(); ++i) {
                in += double(before[i]) * before[i];
                out += double(block[i]) * block[i];
            }
        }
        return out / in;
    };
    auto gain = wb::AudioProcessingModule::create(false, true, false, false);
    auto noise = wb::AudioProcessingModule::create(false, false, false, true);
    ASSERT_TRUE(gain && noise);
    EXPECT_GT(energy_after(*gain), 5.0);
    EXPECT_LT(energy_after(*noise), 1.5);
}

#include "../src/audio_source.hpp"
#include "pc/audio_track.h"

namespace {

struct TrackSink final : webrtc::AudioTrackSinkInterface {
    void OnData(const void* data, int bits, int rate, size_t channels, size_t frames) override {
        ++calls;
        last_bits = bits;
        last_rate = rate;
        last_channels = channels;
        last_frames = frames;
        first = static_cast<const int16_t*>(data)[0];
    }
    int calls = 0, last_bits = 0, last_rate = 0;
    size_t last_channels = 0, last_frames = 0;
    int16_t first = 0;
};

}  // namespace

TEST(BridgeAudioSource, BlocksOfTheBindingSourceReachTrackSinks) {
    auto native = wb::NativeAudioSource::create({}, 48000, 1, 0);
    auto source = oru::media_bridge::BridgeAudioSource::create(native);
    auto track = webrtc::AudioTrack::Create("mic", source);
    TrackSink sink;
    track->AddSink(&sink);
    std::vector<std::int16_t> block(480, 321);
    ASSERT_TRUE(native->capture_frame(block.data(), block.size(), 48000, 1, 480, nullptr, nullptr));
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.last_bits, 16);
    EXPECT_EQ(sink.last_rate, 48000);
    EXPECT_EQ(sink.last_channels, 1U);
    EXPECT_EQ(sink.last_frames, 480U);
    EXPECT_EQ(sink.first, 321);
    track->RemoveSink(&sink);
    native->capture_frame(block.data(), block.size(), 48000, 1, 480, nullptr, nullptr);
    EXPECT_EQ(sink.calls, 1);
}

#include <condition_variable>
#include <mutex>

#include "../src/external_audio_device.hpp"

namespace {

// Fills every pull with a constant and counts the pulls.
struct ConstantTransport final : webrtc::AudioTransport {
    int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t, bool,
                                    uint32_t&) override {
        return 0;
    }
    int32_t NeedMorePlayData(size_t samples, size_t, size_t channels, uint32_t, void* data, size_t& out, int64_t*,
                             int64_t*) override {
        auto* p = static_cast<int16_t*>(data);
        for (size_t i = 0; i < samples * channels; ++i) p[i] = 5;
        out = samples;
        std::lock_guard lock(mutex);
        ++calls;
        cv.notify_all();
        return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
    bool wait_calls(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
};

}  // namespace

TEST(ExternalAudioDevice, PullsOnlyWhilePlayingAndPumpsWhenNotExternal) {
    auto device = rtc::make_ref_counted<oru::media_bridge::ExternalAudioDevice>();
    ASSERT_EQ(device->Init(), 0);
    ConstantTransport transport;
    std::vector<int16_t> block(960, 1);
    EXPECT_FALSE(device->pull(block.data(), block.size(), 48000, 2));  // not playing
    EXPECT_EQ(block[0], 0);
    device->RegisterAudioCallback(&transport);
    device->set_external(true);
    device->StartPlayout();
    wb::set_master_playout_gain(1.0F);
    ASSERT_TRUE(device->pull(block.data(), block.size(), 48000, 2));
    EXPECT_EQ(block[0], 5);
    EXPECT_EQ(block[959], 5);
    // While external playout is on the pump neither pulls nor ticks: over 150 ms a
    // 10 ms tick would have woken it about fifteen times.
    const auto rounds_before = device->pump_rounds();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_LE(device->pump_rounds() - rounds_before, 1U);
    {
        std::lock_guard lock(transport.mutex);
        EXPECT_EQ(transport.calls, 1);  // the pump does not pull while external playout is on
    }
    device->set_external(false);
    EXPECT_TRUE(transport.wait_calls(2));
    // Switched on again mid-tick, it goes back to sleep.
    device->set_external(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto rounds_on = device->pump_rounds();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_LE(device->pump_rounds() - rounds_on, 1U);
    device->StopPlayout();
    device->RegisterAudioCallback(nullptr);
}

#include "../src/adm_proxy.hpp"
#include "rtc_base/thread.h"

namespace {

// The synthetic device, noting the thread each playout call arrives on.
struct WatchedDevice : oru::media_bridge::ExternalAudioDevice {
    int32_t InitPlayout() override {
        init_playout_thread = rtc::Thread::Current();
        return ExternalAudioDevice::InitPlayout();
    }
    int32_t StartPlayout() override {
        start_thread = rtc::Thread::Current();
        return ExternalAudioDevice::StartPlayout();
    }
    rtc::Thread* init_playout_thread = nullptr;
    rtc::Thread* start_thread = nullptr;
};

struct ProxyOnAWorker {
    ProxyOnAWorker() {
        worker->Start();
        proxy = worker->BlockingCall(
            [this] { return rtc::make_ref_counted<oru::media_bridge::AdmProxy>(worker.get(), device); });
    }
    ~ProxyOnAWorker() {
        proxy = nullptr;
        worker->Stop();
    }
    std::unique_ptr<rtc::Thread> worker = rtc::Thread::Create();
    rtc::scoped_refptr<WatchedDevice> device = rtc::make_ref_counted<WatchedDevice>();
    rtc::scoped_refptr<oru::media_bridge::AdmProxy> proxy;
};

}  // namespace

// The library reads the out-arguments of every 0 answer: each is written, and the
// stereo choices read back as made (playout stereo, recording mono until chosen).
TEST(AdmProxy, DescribesAMachineWithoutSoundDevices) {
    ProxyOnAWorker on;
    auto& device = *on.proxy;
    webrtc::AudioDeviceModule::AudioLayer layer = webrtc::AudioDeviceModule::kPlatformDefaultAudio;
    EXPECT_EQ(device.ActiveAudioLayer(&layer), 0);
    EXPECT_EQ(layer, webrtc::AudioDeviceModule::kDummyAudio);
    using Query = int32_t (oru::media_bridge::AdmProxy::*)(bool*);
    struct Case {
        Query query;
        bool answer;
    };
    for (auto [q, expected] : {Case{&oru::media_bridge::AdmProxy::SpeakerVolumeIsAvailable, false},
                               Case{&oru::media_bridge::AdmProxy::MicrophoneVolumeIsAvailable, false},
                               Case{&oru::media_bridge::AdmProxy::SpeakerMuteIsAvailable, false},
                               Case{&oru::media_bridge::AdmProxy::MicrophoneMuteIsAvailable, false},
                               Case{&oru::media_bridge::AdmProxy::PlayoutIsAvailable, true},
                               Case{&oru::media_bridge::AdmProxy::RecordingIsAvailable, false}}) {
        bool out = !expected;
        EXPECT_EQ((device.*q)(&out), 0);
        EXPECT_EQ(out, expected);
    }
    std::uint32_t volume = 77;
    EXPECT_EQ(device.SpeakerVolume(&volume), -1);
    EXPECT_EQ(device.MaxMicrophoneVolume(&volume), -1);
    EXPECT_EQ(volume, 77u);
    char name[128] = "x", guid[128] = "y";
    EXPECT_EQ(device.PlayoutDeviceName(0, name, guid), -1);
    EXPECT_STREQ(name, "x");
    EXPECT_STREQ(guid, "y");
    EXPECT_EQ(device.PlayoutDevices(), 0);
    EXPECT_FALSE(device.RecordingIsInitialized());
    EXPECT_FALSE(device.MicrophoneIsInitialized());
    EXPECT_TRUE(device.SpeakerIsInitialized());
    EXPECT_EQ(device.EnableBuiltInAEC(true), -1);

    bool stereo = false;
    EXPECT_EQ(device.StereoPlayout(&stereo), 0);
    EXPECT_TRUE(stereo);
    EXPECT_EQ(device.SetStereoPlayout(false), 0);
    EXPECT_EQ(device.StereoPlayout(&stereo), 0);
    EXPECT_FALSE(stereo);
    stereo = true;
    EXPECT_EQ(device.StereoRecording(&stereo), 0);
    EXPECT_FALSE(stereo);
    EXPECT_EQ(device.SetStereoRecording(true), 0);
    EXPECT_EQ(device.StereoRecording(&stereo), 0);
    EXPECT_TRUE(stereo);
}

// Playout calls made on any thread run on the worker; preparing playout changes nothing,
// so the engine may prepare before every start; a terminated device stays so.
TEST(AdmProxy, PlayoutCallsRunOnTheWorkerAndTerminateHolds) {
    ProxyOnAWorker on;
    EXPECT_TRUE(on.proxy->Initialized());
    std::vector<std::int16_t> block(960, 3);
    EXPECT_FALSE(on.proxy->pull_playout_audio(block.data(), block.size(), 48000, 2));  // not started yet
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(on.proxy->InitPlayout(), 0);
    EXPECT_FALSE(on.proxy->PlayoutIsInitialized());
    EXPECT_EQ(on.proxy->StartPlayout(), 0);
    EXPECT_TRUE(on.proxy->Playing());
    EXPECT_EQ(on.device->init_playout_thread, on.worker.get());
    EXPECT_EQ(on.device->start_thread, on.worker.get());
    EXPECT_EQ(on.proxy->StopPlayout(), 0);
    EXPECT_FALSE(on.proxy->Playing());
    EXPECT_EQ(on.proxy->Terminate(), 0);
    EXPECT_EQ(on.proxy->Init(), 0);
    EXPECT_FALSE(on.proxy->Initialized());
}

#include <filesystem>
#include <fstream>

namespace {

// Whether a thread of this process is listed under `name`.
bool has_thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string listed;
        if (std::getline(comm, listed) && listed == name) return true;
    }
    return false;
}

}  // namespace

// A device terminated through the proxy pumps no more, whatever the engine starts, and
// the proxy's Init does not bring the pump back: a start only marks playout as running,
// so the program's pulls answer. The device's own Init is what starts it again.
TEST(AdmProxy, ATerminatedDeviceHasNoPumpUntilItIsInitializedAgain) {
    ProxyOnAWorker on;
    ConstantTransport transport;
    const auto calls = [&] {
        std::lock_guard lock(transport.mutex);
        return transport.calls;
    };
    on.proxy->RegisterAudioCallback(&transport);
    ASSERT_EQ(on.proxy->StartPlayout(), 0);
    ASSERT_TRUE(transport.wait_calls(2)) << "an initialized device did not pump";
    EXPECT_TRUE(has_thread_named("SyntheticAudioD"));  // the name cut at the system's 15 bytes
    EXPECT_EQ(on.proxy->Terminate(), 0);
    EXPECT_FALSE(on.proxy->Playing());
    EXPECT_EQ(on.proxy->StartPlayout(), 0);
    EXPECT_EQ(on.proxy->Init(), 0);
    EXPECT_FALSE(on.proxy->Initialized());
    EXPECT_TRUE(on.proxy->Playing());
    const auto rounds = on.device->pump_rounds();
    const auto pulled = calls();
    // Ten pump periods.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(on.device->pump_rounds(), rounds);
    EXPECT_EQ(calls(), pulled);
    EXPECT_FALSE(has_thread_named("SyntheticAudioD"));
    std::vector<std::int16_t> block(960, 1);
    EXPECT_TRUE(on.proxy->pull_playout_audio(block.data(), block.size(), 48000, 2));
    EXPECT_EQ(block[0], 5);
    EXPECT_EQ(on.worker->BlockingCall([&] { return on.device->Init(); }), 0);
    EXPECT_TRUE(transport.wait_calls(calls() + 2)) << "the pump did not come back with Init";
    EXPECT_EQ(on.proxy->StopPlayout(), 0);
    on.proxy->RegisterAudioCallback(nullptr);
}

#include "oru/webrtc_binding/video.hpp"

TEST(BridgeVideo, LibyuvConvertsAndScales) {
    oru::media_bridge::install_video_conversions();
    // 4 × 2 pixels of white (B, G, R, A).
    std::vector<std::uint8_t> white(4 * 4 * 2, 255);
    auto buffer = wb::I420Buffer::create(4, 2);
    ASSERT_TRUE(wb::argb_to_i420(white.data(), white.size(), 16, *buffer).has_value());
    EXPECT_EQ(buffer->data(0)[0], 235);  // limited range
    EXPECT_EQ(buffer->data(1)[0], 128);
    EXPECT_EQ(buffer->data(2)[0], 128);
    auto scaled = buffer->scale(2, 2);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width(), 2);
    EXPECT_EQ(scaled->data(0)[3], 235);
    auto refused = wb::argb_to_i420(white.data(), 31, 16, *buffer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "src isn't large enough");
}

#include "../src/gain_mixer.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

TEST(GainMixer, ScalesEachSourceByItsEffectiveGain) {
    struct Case {
        float global;
        std::optional<float> own;
        std::int16_t in;
        std::int16_t out;
    };
    const Case cases[] = {
        {1.0F, std::nullopt, 1000, 1000},  // gain 1: untouched
        // Halves round to the even neighbour.
        {0.5F, std::nullopt, 5, 2},
        {0.5F, std::nullopt, 3, 2},
        {0.5F, std::nullopt, -3, -2},
        {0.5F, std::nullopt, 1, 0},
        {1.0F, 0.5F, 32767, 16384},
        {0.5F, 2.0F, 1000, 1000},  // min(0.5 x 2, 1) = 1
        {1.0F, -1.0F, 1000, 0},    // a gain not above 0 silences the source
        {1.0F, std::numeric_limits<float>::quiet_NaN(), 1000, 0},
        {3.0F, 0.25F, -1000, -250},  // the global gain is clamped to 1
        // An infinite gain under a master of 0 is no number: the source plays as it came.
        {0.0F, std::numeric_limits<float>::infinity(), 1000, 1000},
        // A master gain of no number is kept as such: every source plays as it came.
        {std::numeric_limits<float>::quiet_NaN(), std::nullopt, 1000, 1000},
        {std::numeric_limits<float>::quiet_NaN(), 0.5F, 1000, 1000},
    };
    constexpr std::uint32_t ssrc = 4242;
    for (const auto& c : cases) {
        wb::set_global_playout_gain(c.global);
        if (c.own)
            wb::set_ssrc_playout_gain(ssrc, *c.own);
        else
            wb::clear_ssrc_playout_gain(ssrc);
        webrtc::AudioFrame frame;
        std::vector<std::int16_t> samples(960, c.in);
        frame.UpdateFrame(0, samples.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                          webrtc::AudioFrame::kVadActive, 2);
        oru::media_bridge::GainMixer::apply_gain(ssrc, frame);
        EXPECT_EQ(frame.data()[0], c.out) << c.global << " " << c.own.value_or(-9);
        EXPECT_EQ(frame.data()[959], c.out);
        EXPECT_FALSE(std::isnan(wb::effective_playout_gain(ssrc)));
        // Another source keeps the global gain only.
        const float other = std::isnan(c.global) ? 1.0F : std::min(std::max(c.global, 0.0F), 1.0F);
        EXPECT_EQ(wb::effective_playout_gain(ssrc + 1), other);
    }
    wb::clear_ssrc_playout_gain(ssrc);
    wb::set_global_playout_gain(1.0F);
}

TEST(BridgeVideo, PackedConversionsAndTheirSizeChecks) {
    oru::media_bridge::install_video_conversions();
    // 2 x 2 white and black pictures, and the byte order of each packed layout.
    for (auto [y, expected] : {std::pair<std::uint8_t, std::uint8_t>{235, 255}, {16, 0}}) {
        std::vector<std::uint8_t> py(4, y), pu(1, 128), pv(1, 128);
        const wb::PlaneView Y{py.data(), 4, 2}, U{pu.data(), 1, 1}, V{pv.data(), 1, 1};
        for (auto format : {wb::VideoFormatType::ARGB, wb::VideoFormatType::BGRA, wb::VideoFormatType::ABGR,
                            wb::VideoFormatType::RGBA}) {
            std::vector<std::uint8_t> out(16, 7);
            ASSERT_TRUE(wb::i420_to_packed(format, Y, U, V, {out.data(), out.size(), 8}, 2, 2).has_value());
            const bool alpha_first = format == wb::VideoFormatType::BGRA || format == wb::VideoFormatType::RGBA;
            EXPECT_EQ(out[alpha_first ? 0 : 3], 255);
            EXPECT_EQ(out[alpha_first ? 1 : 0], expected);
        }
    }
    // Red shows which end the colour bytes are at: ARGB writes B first, ABGR writes R first.
    std::vector<std::uint8_t> py(4, 81), pu(1, 90), pv(1, 240);
    const wb::PlaneView Y{py.data(), 4, 2}, U{pu.data(), 1, 1}, V{pv.data(), 1, 1};
    std::vector<std::uint8_t> argb(16), abgr(16);
    ASSERT_TRUE(wb::i420_to_packed(wb::VideoFormatType::ARGB, Y, U, V, {argb.data(), 16, 8}, 2, 2).has_value());
    ASSERT_TRUE(wb::i420_to_packed(wb::VideoFormatType::ABGR, Y, U, V, {abgr.data(), 16, 8}, 2, 2).has_value());
    EXPECT_GT(argb[2], 200);
    EXPECT_EQ(argb[0], abgr[2]);
    EXPECT_EQ(argb[2], abgr[0]);

    // The checks, in their order, and never past a view.
    std::vector<std::uint8_t> y3(2 * 3), u3(2 * 1 * 2), v3(2 * 2), dst(8 * 3);
    const auto convert = [&](std::size_t u_size, std::size_t dst_size, std::uint32_t dst_stride, std::int32_t h) {
        return wb::i420_to_packed(wb::VideoFormatType::RGBA, {y3.data(), y3.size(), 2}, {u3.data(), u_size, 2},
                                  {v3.data(), v3.size(), 2}, {dst.data(), dst_size, dst_stride}, 2, h);
    };
    struct Case {
        std::size_t u_size, dst_size;
        std::uint32_t dst_stride;
        std::int32_t height;
        std::string error;  // empty: converts
    };
    const Case cases[] = {
        {4, 24, 8, 3, ""},  // 3 rows, 2 chroma rows of 2 bytes
        {3, 24, 8, 3, "src_u isn't large enough"},
        {4, 23, 8, 3, "src isn't large enough"},
        {4, 24, 8, -3, ""},                       // bottom-up: checked by its magnitude
        {4, 24, 4, 3, "src isn't large enough"},  // a stride shorter than a row of 2 pixels
        {4, 24, 8, 0, "libyuv error: -1"},
    };
    for (const auto& c : cases) {
        auto done = convert(c.u_size, c.dst_size, c.dst_stride, c.height);
        if (c.error.empty())
            EXPECT_TRUE(done.has_value()) << c.height;
        else {
            ASSERT_FALSE(done.has_value()) << c.error;
            EXPECT_EQ(done.error(), c.error);
        }
    }
    // A stride times the rows that overflows is refused, not wrapped around.
    auto huge = wb::i420_to_packed(wb::VideoFormatType::ARGB, {y3.data(), y3.size(), 0x7fffffff}, {u3.data(), 4, 2},
                                   {v3.data(), 4, 2}, {dst.data(), 24, 8}, 2, 0x7fffffff);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error(), "src_y isn't large enough");

    // NV12: a grey picture comes out as flat I420.
    std::vector<std::uint8_t> ny(4, 100), nuv(2);
    nuv[0] = 60;
    nuv[1] = 200;
    auto out = wb::I420Buffer::create(2, 2);
    const auto mut = [&](int p) {
        return wb::MutablePlaneView{out->data(p), static_cast<std::size_t>(out->stride(p) * out->rows(p)),
                                    static_cast<std::uint32_t>(out->stride(p))};
    };
    ASSERT_TRUE(wb::nv12_to_i420({ny.data(), 4, 2}, {nuv.data(), 2, 2}, mut(0), mut(1), mut(2), 2, 2).has_value());
    EXPECT_EQ(out->data(0)[3], 100);
    EXPECT_EQ(out->data(1)[0], 60);
    EXPECT_EQ(out->data(2)[0], 200);
    auto short_uv = wb::nv12_to_i420({ny.data(), 4, 2}, {nuv.data(), 1, 2}, mut(0), mut(1), mut(2), 2, 2);
    ASSERT_FALSE(short_uv.has_value());
    EXPECT_EQ(short_uv.error(), "src_uv isn't large enough");
}

// Packed output of a kind other than I420 goes through its I420 form: black I444 as BGRA
// is A, R, G, B = 255, 0, 0, 0 per pixel, white 255 everywhere.
TEST(BridgeVideo, AnI444BufferWritesPackedPixelsThroughI420) {
    oru::media_bridge::install_video_conversions();
    for (const auto& [luma, pixel] :
         {std::pair{16, std::array<int, 4>{255, 0, 0, 0}}, std::pair{235, std::array<int, 4>{255, 255, 255, 255}}}) {
        SCOPED_TRACE(luma);
        auto picture = wb::PlanarBuffer::create(wb::VideoBufferType::I444, 4, 2);
        ASSERT_NE(picture, nullptr);
        std::fill_n(picture->data(0), picture->size(0), static_cast<std::uint8_t>(luma));
        std::fill_n(picture->data(1), picture->size(1), std::uint8_t{128});
        std::fill_n(picture->data(2), picture->size(2), std::uint8_t{128});
        std::vector<std::uint8_t> packed(4 * 4 * 2, 7);
        auto written = picture->to_argb(wb::VideoFormatType::BGRA, {packed.data(), packed.size(), 16}, 4, 2);
        ASSERT_TRUE(written.has_value()) << written.error();
        for (std::size_t i = 0; i < packed.size(); ++i) EXPECT_EQ(packed[i], pixel[i % 4]) << i;
    }
}

// Every planar kind reaches I420 at its size: luma exactly (a gradient shows a shifted or
// mis-strided row), chroma as its flat value, 10-bit samples reduced to 8 bits.
TEST(BridgeVideo, EveryPlanarKindConvertsToI420) {
    oru::media_bridge::install_video_conversions();
    constexpr int w = 5, h = 3;
    for (auto type : {wb::VideoBufferType::I420A, wb::VideoBufferType::I422, wb::VideoBufferType::I444,
                      wb::VideoBufferType::I010, wb::VideoBufferType::NV12}) {
        SCOPED_TRACE(std::string(wb::buffer_type_name(type)));
        auto src = wb::PlanarBuffer::create(type, w, h);
        ASSERT_NE(src, nullptr);
        const bool wide = type == wb::VideoBufferType::I010;
        const auto put = [&](int plane, int x, int y, int value) {
            if (wide) {
                auto* row = reinterpret_cast<std::uint16_t*>(src->data(plane) + y * src->stride(plane));
                row[x] = static_cast<std::uint16_t>(value * 4);
            } else {
                src->data(plane)[y * src->stride(plane) + x] = static_cast<std::uint8_t>(value);
            }
        };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) put(0, x, y, 16 + 10 * (y * w + x) % 200);
        if (type == wb::VideoBufferType::NV12) {
            for (int y = 0; y < src->rows(1); ++y)
                for (int x = 0; x < src->stride(1); x += 2) put(1, x, y, 60), put(1, x + 1, y, 200);
        } else {
            const int cw = src->stride(1) / (wide ? 2 : 1);
            for (int y = 0; y < src->rows(1); ++y)
                for (int x = 0; x < cw; ++x) put(1, x, y, 60), put(2, x, y, 200);
        }
        if (type == wb::VideoBufferType::I420A) std::fill_n(src->data(3), src->size(3), std::uint8_t{7});

        auto out = src->to_i420();
        ASSERT_TRUE(out.has_value()) << out.error();
        auto& i420 = **out;
        ASSERT_EQ(i420.width(), w);
        ASSERT_EQ(i420.height(), h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) EXPECT_EQ(i420.data(0)[y * i420.stride(0) + x], 16 + 10 * (y * w + x) % 200);
        for (int i = 0; i < i420.stride(1) * i420.rows(1); ++i) {
            EXPECT_EQ(i420.data(1)[i], 60);
            EXPECT_EQ(i420.data(2)[i], 200);
        }
    }
}

#include "oru/webrtc_binding/capture.hpp"

TEST(BridgeCapture, UnknownSourcesAndDevicesGiveNothing) {
    oru::media_bridge::install_capture();
    EXPECT_EQ(wb::new_desktop_capturer({2, false}), nullptr);  // neither screens nor windows
    EXPECT_EQ(wb::new_video_capturer("/dev/no-such-camera"), nullptr);
    EXPECT_TRUE(wb::list_video_capture_capabilities("/dev/no-such-camera").empty());
    // Every listed camera names itself and its capabilities read back.
    for (const auto& device : wb::list_video_capture_devices()) EXPECT_FALSE(device.unique_id.empty());
}

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// A private X server for one test, on a display number of our own (from the process id,
// so parallel runs do not meet); DISPLAY points at it while it lives.
class PrivateXServer {
public:
    PrivateXServer() {
        const int display = 200 + static_cast<int>(getpid() % 500);
        name_ = ":" + std::to_string(display);
        std::vector<std::string> args = {"Xvfb", name_, "-screen", "0", "64x48x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&server_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) {
            server_ = 0;
            return;
        }
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
        struct stat st {};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stat(socket.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ready_ = stat(socket.c_str(), &st) == 0;
        setenv("DISPLAY", name_.c_str(), 1);
    }
    ~PrivateXServer() {
        unsetenv("DISPLAY");
        if (server_ == 0) return;
        kill(server_, SIGTERM);
        waitpid(server_, nullptr, 0);
    }
    bool spawned() const { return server_ != 0; }
    bool ready() const { return ready_; }

private:
    std::string name_;
    pid_t server_ = 0;
    bool ready_ = false;
};

}  // namespace

// A screen of a private X server is captured at its size.
TEST(BridgeCapture, ScreenOfAnXServerArrivesAtItsSize) {
    oru::media_bridge::install_capture();
    PrivateXServer x;
    if (!x.spawned()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(x.ready()) << "the X server did not start";
    {
        auto capturer = wb::new_desktop_capturer({0, true});
        ASSERT_NE(capturer, nullptr);
        EXPECT_FALSE(capturer->get_source_list().empty());
        int width = 0, height = 0, stride = 0;
        std::optional<wb::CaptureError> error;
        capturer->start([&](const wb::DesktopFrame* frame, std::optional<wb::CaptureError> e) {
            error = e;
            if (frame) {
                width = frame->width;
                height = frame->height;
                stride = frame->stride;
            }
        });
        capturer->capture_frame();  // the X11 capturer answers synchronously
        EXPECT_FALSE(error.has_value());
        EXPECT_EQ(width, 64);
        EXPECT_EQ(height, 48);
        EXPECT_GE(stride, 64 * 4);
    }
}

// Asked for a frame before it is started, a capturer has nobody to answer and answers
// nothing; started again, it answers the new handler alone.
TEST(BridgeCapture, ACapturerAskedBeforeItsStartOrStartedTwiceAnswersItsLastHandler) {
    oru::media_bridge::install_capture();
    PrivateXServer x;
    if (!x.spawned()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(x.ready()) << "the X server did not start";
    auto capturer = wb::new_desktop_capturer({0, false});
    ASSERT_NE(capturer, nullptr);
    capturer->capture_frame();
    int first = 0, second = 0;
    capturer->start([&](const wb::DesktopFrame*, std::optional<wb::CaptureError>) { ++first; });
    capturer->start([&](const wb::DesktopFrame*, std::optional<wb::CaptureError>) { ++second; });
    capturer->capture_frame();  // the X11 capturer answers synchronously
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// A handler that throws stops the program with the callback's name, rather than
// unwinding through the library's capturer.
TEST(BridgeCaptureDeathTest, AThrowingHandlerStopsTheProgramNamingTheCallback) {
    oru::media_bridge::install_capture();
    PrivateXServer x;
    if (!x.spawned()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(x.ready()) << "the X server did not start";
    const auto capture_with_a_throwing_handler = [] {
        auto capturer = wb::new_desktop_capturer({0, true});
        if (!capturer) return;
        capturer->start([](const wb::DesktopFrame*, std::optional<wb::CaptureError>) {
            throw std::runtime_error("the handler broke");
        });
        capturer->capture_frame();
    };
    EXPECT_DEATH(capture_with_a_throwing_handler(),
                 "DesktopCapturerCallbackWrapper::on_capture_result failed: the handler broke");
}

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "rtc_base/logging.h"

namespace {

// A top-level window as a window manager would leave it (WM_STATE normal, a title),
// claiming to belong to the process `pid`.
Window managed_window(Display* display, const char* title, long pid) {
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 32, 24, 0, 0, 0);
    XStoreName(display, window, title);
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    const long state[2] = {NormalState, None};
    XChangeProperty(display, window, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    const long normal = static_cast<long>(XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", False));
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&normal), 1);
    XMapWindow(display, window);
    return window;
}

}  // namespace

// The window list leaves out the program's own windows, and each window names the screen
// it is on by the screen list's own id.
TEST(BridgeCapture, TheWindowListLeavesOutTheProgramsOwnWindows) {
    oru::media_bridge::install_capture();
    PrivateXServer x;
    if (!x.spawned()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(x.ready()) << "the X server did not start";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window own = managed_window(display, "own window", static_cast<long>(getpid()));
    const Window other = managed_window(display, "another program", static_cast<long>(getpid()) + 1);
    XSync(display, False);

    auto screens = wb::new_desktop_capturer({0, false});
    ASSERT_NE(screens, nullptr);
    const auto screen_list = screens->get_source_list();
    ASSERT_EQ(screen_list.size(), 1U);
    EXPECT_EQ(screen_list[0].display_id, screen_list[0].id);

    auto windows = wb::new_desktop_capturer({1, false});
    ASSERT_NE(windows, nullptr);
    const auto list = windows->get_source_list();
    bool saw_other = false;
    for (const auto& source : list) {
        EXPECT_NE(static_cast<Window>(source.id), own) << source.title;
        if (static_cast<Window>(source.id) == other) {
            saw_other = true;
            EXPECT_EQ(source.title, "another program");
            EXPECT_EQ(source.display_id, screen_list[0].id);
        }
    }
    EXPECT_TRUE(saw_other);
    XCloseDisplay(display);
}

// On an X server with no window manager, a window capturer asked for a frame of a window
// that is not there (closed during the share, closed before it could be selected, an id
// that names nothing, none selected at all) answers a failed capture with no frame, each
// time it is asked, and the program goes on.
TEST(BridgeCapture, AWindowThatIsNotThereAnswersAFailedCapture) {
    oru::media_bridge::install_capture();
    PrivateXServer x;
    if (!x.spawned()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(x.ready()) << "the X server did not start";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    enum class Gone { DuringTheShare, BeforeItsSelection, NeverWas, NoneSelected };
    for (const auto gone : {Gone::DuringTheShare, Gone::BeforeItsSelection, Gone::NeverWas, Gone::NoneSelected}) {
        SCOPED_TRACE(static_cast<int>(gone));
        const Window window = managed_window(display, "shared", static_cast<long>(getpid()) + 1);
        XSync(display, False);
        auto capturer = wb::new_desktop_capturer({1, gone == Gone::DuringTheShare});
        ASSERT_NE(capturer, nullptr);
        int answers = 0;
        bool got_frame = false;
        std::optional<wb::CaptureError> error;
        capturer->start([&](const wb::DesktopFrame* frame, std::optional<wb::CaptureError> e) {
            ++answers;
            got_frame = frame != nullptr;
            error = e;
        });
        const auto close = [&] {
            XDestroyWindow(display, window);
            XSync(display, False);
        };
        switch (gone) {
            case Gone::DuringTheShare:
                ASSERT_TRUE(capturer->select_source(static_cast<std::int64_t>(window)));
                capturer->capture_frame();  // the X11 capturer answers synchronously
                ASSERT_EQ(answers, 1);
                EXPECT_TRUE(got_frame);
                close();
                break;
            case Gone::BeforeItsSelection:
                close();
                EXPECT_FALSE(capturer->select_source(static_cast<std::int64_t>(window)));
                break;
            case Gone::NeverWas:
                EXPECT_FALSE(capturer->select_source(static_cast<std::int64_t>(window + 0x1000)));
                close();
                break;
            case Gone::NoneSelected: close(); break;
        }
        for (int i = 0; i < 2; ++i) {
            answers = 0;
            capturer->capture_frame();
            EXPECT_EQ(answers, 1);
            EXPECT_FALSE(got_frame);
            EXPECT_EQ(error, wb::CaptureError::Permanent);
        }
    }
    XCloseDisplay(display);
}

// ORU_CAMERA_DEBUG, whatever its value, turns the engine's verbose stderr copy on when
// the next camera capturer is made.
TEST(BridgeCapture, CameraDebugTurnsOnTheEnginesStderrCopy) {
    oru::media_bridge::install_capture();
    const auto restore = [] {
        rtc::LogMessage::LogToDebug(rtc::LS_NONE);
        rtc::LogMessage::SetLogToStderr(false);
    };
    restore();
    unsetenv("ORU_CAMERA_DEBUG");
    (void)wb::new_video_capturer("/dev/no-such-camera");
    EXPECT_EQ(rtc::LogMessage::GetLogToDebug(), rtc::LS_NONE);

    setenv("ORU_CAMERA_DEBUG", "0", 1);
    (void)wb::new_video_capturer("/dev/no-such-camera");
    unsetenv("ORU_CAMERA_DEBUG");
    EXPECT_EQ(rtc::LogMessage::GetLogToDebug(), rtc::LS_VERBOSE);
    ::testing::internal::CaptureStderr();
    RTC_LOG(LS_INFO) << "camera debug line 51d0";
    const auto written = ::testing::internal::GetCapturedStderr();
    restore();
    EXPECT_NE(written.find("camera debug line 51d0"), std::string::npos);
}

// What the program hands the library arrives as the library reads it back: a text up to
// its first NUL (parameter keys and values whole), a key given twice with its first value.
TEST(RtpConversions, TextsStopAtTheirFirstNulAndARepeatedKeyKeepsItsFirstValue) {
    using namespace std::string_literals;
    wb::RtpParameters parameters;
    parameters.transaction_id = "t\0x"s;
    parameters.mid = "0\0junk"s;
    wb::RtpCodecParameters codec;
    codec.name = "VP8\0H264"s;
    codec.parameters = {{"x", "1"}, {"x", "2"}, {"k\0ey"s, "v\0al"s}};
    parameters.codecs.push_back(codec);
    wb::RtpEncodingParameters encoding;
    encoding.rid = "r\0x"s;
    encoding.scalability_mode = "L1T3\0L3T3"s;
    parameters.encodings.push_back(encoding);
    parameters.rtcp.cname = "cname\0rest"s;
    const auto engine = oru::media_bridge::engine_parameters(parameters);
    EXPECT_EQ(engine.transaction_id, "t");
    EXPECT_EQ(engine.mid, "0");
    ASSERT_EQ(engine.codecs.size(), 1U);
    EXPECT_EQ(engine.codecs[0].name, "VP8");
    EXPECT_EQ(engine.codecs[0].parameters.at("x"), "1");
    EXPECT_EQ(engine.codecs[0].parameters.at("k\0ey"s), "v\0al"s);
    ASSERT_EQ(engine.encodings.size(), 1U);
    EXPECT_EQ(engine.encodings[0].rid, "r");
    EXPECT_EQ(engine.encodings[0].scalability_mode, "L1T3");
    EXPECT_EQ(engine.rtcp.cname, "cname");

    wb::RtpCodecCapability capability;
    capability.mime_type = "video/H264";
    capability.clock_rate = 90000;
    capability.sdp_fmtp_line = "profile-level-id=42e01f;profile-level-id=640c1f;packetization-mode=1";
    const auto capabilities = oru::media_bridge::engine_codec_capabilities({capability});
    ASSERT_EQ(capabilities.size(), 1U);
    EXPECT_EQ(capabilities[0].name, "H264");
    EXPECT_EQ(capabilities[0].parameters.at("profile-level-id"), "42e01f");
    EXPECT_EQ(capabilities[0].parameters.at("packetization-mode"), "1");
}
