// One call between two ends in one process, each end with its own factory (its own
// threads and audio device, as two clients have), Opus voice both ways (and, with
// --video, a 640x360 camera one way), measured as CPU time per second of call, as a
// share of one core: first through the binding and its bridge, then the same call made
// directly on the WebRTC library (its test audio device, its own mixer, its audio
// processing stages off as the binding's call has none), in the same run. Each end
// sends a tone of its own (A 440 Hz, B 660 Hz) and checks that the other's arrives in
// nearly every 10 ms block after the first second, so that both halves are known to
// carry audio both ways throughout, not now and then.
//
//   peer_call [--video] [--seconds N]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/audio_codecs/opus_audio_decoder_factory.h"
#include "api/audio_codecs/opus_audio_encoder_factory.h"
#include "library_factory.hpp"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "media/base/adapted_video_track_source.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "rtc_base/time_utils.h"

#include "args.hpp"
#include "cpu_share.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace wb = oru::webrtc_binding;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Calls `tick` every 10 ms until `end`.
template <typename F>
void tick_until(Clock::time_point end, F&& tick) {
    for (auto next = Clock::now(); next < end; next += 10ms) {
        tick();
        std::this_thread::sleep_until(next + 10ms);
    }
}

// Ticks the call for `seconds` and answers the CPU share of one core meanwhile.
template <typename F>
double measure(double seconds, F&& tick) {
    return oru::bench::cpu_share_of([&] {
        tick_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                   tick);
    });
}

// ---- The tones -------------------------------------------------------------------------

constexpr double kToneA = 440.0;
constexpr double kToneB = 660.0;
constexpr double kToneAmplitude = 6000.0;
// A tone that arrives is far above this in a block (the sent one is at about -15 dBFS).
constexpr double kHeardDbfs = -40.0;
// The share of the measured blocks (those after the first second) in which each end
// must hear the other's tone: a call that drops sound in more than a few blocks fails.
constexpr double kHeardShare = 0.9;

// 10 ms of one end's tone, going on from where the last block ended.
struct ToneSource {
    double frequency;
    std::size_t n = 0;
    void fill(std::int16_t* out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++n)
            out[i] = static_cast<std::int16_t>(
                kToneAmplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n) / 48000.0));
    }
};

// One frequency in what an end hears, block by block (Goertzel over each 10 ms block
// of the left channel): the blocks in which it stands above kHeardDbfs, out of all the
// blocks since the last reset, and its mean level over them. The share of blocks is
// what is checked: a mean level stays high when only a few blocks carry sound (a tenth
// of them at the sent level still averages to about -35 dBFS).
class ToneMeter {
public:
    explicit ToneMeter(double frequency) : coefficient_(2 * std::cos(2 * std::numbers::pi * frequency / 48000.0)) {}
    void add_block(const std::int16_t* interleaved, std::size_t frames, std::size_t channels) {
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const double s0 = static_cast<double>(interleaved[i * channels]) + coefficient_ * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = std::max(0.0, s1 * s1 + s2 * s2 - coefficient_ * s1 * s2);
        const double amplitude = 2 * std::sqrt(power) / static_cast<double>(frames);
        std::lock_guard lock(mutex_);
        sum_ += amplitude;
        ++blocks_;
        if (dbfs_of(amplitude) > kHeardDbfs) ++heard_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        sum_ = 0;
        blocks_ = 0;
        heard_ = 0;
    }
    double dbfs() const {
        std::lock_guard lock(mutex_);
        return blocks_ == 0 ? -200.0 : dbfs_of(sum_ / static_cast<double>(blocks_));
    }
    // The blocks in which the tone was heard and all the blocks measured.
    std::pair<std::size_t, std::size_t> heard() const {
        std::lock_guard lock(mutex_);
        return {heard_, blocks_};
    }

private:
    static double dbfs_of(double amplitude) { return amplitude <= 0 ? -200.0 : 20 * std::log10(amplitude / 32768.0); }

    double coefficient_;
    mutable std::mutex mutex_;
    double sum_ = 0;
    std::size_t blocks_ = 0;
    std::size_t heard_ = 0;
};

// What one end heard of the other's tone over the measured stretch.
struct Hearing {
    std::size_t heard = 0, blocks = 0;
    double dbfs = -200;
    static Hearing of(const ToneMeter& meter) {
        const auto [heard, blocks] = meter.heard();
        return {heard, blocks, meter.dbfs()};
    }
    double share() const { return blocks == 0 ? 0 : static_cast<double>(heard) / static_cast<double>(blocks); }
};

// What one half measured: its CPU share and what each end heard of the other.
struct CallResult {
    double share = -1;
    Hearing a_hears_b, b_hears_a;
    bool both_ways() const { return a_hears_b.share() >= kHeardShare && b_hears_a.share() >= kHeardShare; }
};

// ---- Through the binding ----------------------------------------------------------------

CallResult bridge_call(bool video, double seconds) {
    oru::media_bridge::install_bridge();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    CallResult result;
    {
        // Each end its own factory: its own threads and audio device, as in two clients.
        auto factory_a = wb::PeerConnectionFactory::create(false, true);
        auto factory_b = wb::PeerConnectionFactory::create(false, true);
        auto a = *factory_a.create_peer_connection({});
        auto b = *factory_b.create_peer_connection({});
        std::atomic<int> connected{0};
        for (auto* pc : {&a, &b})
            pc->on_connection_change([&](wb::PeerConnectionState s) {
                if (s == wb::PeerConnectionState::Connected) ++connected;
            });
        // Candidates go across once both descriptions are set (the exchange below
        // finishes before the first candidate is gathered on loopback, or they wait).
        std::mutex mutex;
        std::vector<std::pair<wb::PeerConnection*, wb::IceCandidate>> held;
        std::atomic<bool> ready{false};
        const auto forward = [&](wb::PeerConnection* to) {
            return [&, to](wb::IceCandidate c) {
                std::lock_guard lock(mutex);
                if (!ready) {
                    held.emplace_back(to, std::move(c));
                    return;
                }
                asio::co_spawn(
                    io, [to, c]() -> asio::awaitable<void> { (void)co_await to->add_ice_candidate(c); },
                    asio::detached);
            };
        };
        a.on_ice_candidate(forward(&b));
        b.on_ice_candidate(forward(&a));

        auto mic_a = wb::NativeAudioSource::create({}, 48000, 1, 0);
        auto mic_b = wb::NativeAudioSource::create({}, 48000, 1, 0);
        (void)a.add_track(factory_a.create_audio_track("a", mic_a), {"a"});
        (void)b.add_track(factory_b.create_audio_track("b", mic_b), {"b"});
        std::shared_ptr<wb::bridge::VideoTrackSource> camera;
        if (video) {
            camera = factory_a.create_video_source(640, 360, false);
            (void)a.add_track(factory_a.create_video_track("cam", camera), {"a"});
        }
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // The offer asks to receive audio too: the options' default offers to
                // send only, and the call would then carry A's voice alone.
                wb::OfferOptions both_ways;
                both_ways.offer_to_receive_audio = true;
                auto offer = co_await a.create_offer(both_ways);
                auto copy = offer->clone();
                (void)co_await a.set_local_description(std::move(*offer));
                (void)co_await b.set_remote_description(std::move(copy));
                auto answer = co_await b.create_answer({});
                auto answer_copy = answer->clone();
                (void)co_await b.set_local_description(std::move(*answer));
                (void)co_await a.set_remote_description(std::move(answer_copy));
                std::vector<std::pair<wb::PeerConnection*, wb::IceCandidate>> now;
                {
                    std::lock_guard lock(mutex);
                    ready = true;
                    now.swap(held);
                }
                for (auto& [to, c] : now) (void)co_await to->add_ice_candidate(c);
            },
            asio::use_future)
            .get();
        const auto deadline = Clock::now() + 15s;
        while (connected < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (connected < 2) {
            std::fprintf(stderr, "bridge call did not connect\n");
        } else {
            auto playout_a = factory_a.audio_device_controller();
            auto playout_b = factory_b.audio_device_controller();
            auto picture = wb::I420Buffer::create(640, 360);
            ToneSource tone_a{kToneA}, tone_b{kToneB};
            ToneMeter a_hears(kToneB), b_hears(kToneA);
            std::vector<std::int16_t> frame(480), out(960);
            // One 10 ms tick of the call: each end's microphone and speaker.
            const auto tick = [&](int n) {
                tone_a.fill(frame.data(), frame.size());
                mic_a->capture_frame(frame.data(), frame.size(), 48000, 1, 480, nullptr, nullptr);
                tone_b.fill(frame.data(), frame.size());
                mic_b->capture_frame(frame.data(), frame.size(), 48000, 1, 480, nullptr, nullptr);
                wb::pull_playout_audio(*playout_a, out.data(), out.size(), 48000, 2);
                a_hears.add_block(out.data(), 480, 2);
                wb::pull_playout_audio(*playout_b, out.data(), out.size(), 48000, 2);
                b_hears.add_block(out.data(), 480, 2);
                if (camera && n % 3 == 0) {
                    std::memset(picture->data(0), (n * 3) & 0xff, 640 * 360);
                    camera->on_captured_frame({picture, 0, 0, 0});
                }
            };
            // A second for the jitter buffers to fill before the tones are measured.
            int n = 0;
            const auto next_tick = [&] { tick(n++); };
            tick_until(Clock::now() + 1s, next_tick);
            a_hears.reset();
            b_hears.reset();
            result.share = measure(seconds, next_tick);
            result.a_hears_b = Hearing::of(a_hears);
            result.b_hears_a = Hearing::of(b_hears);
            playout_a->set_external_playout(false);
            playout_b->set_external_playout(false);
        }
        a.close();
        b.close();
    }
    work.reset();
    loop.join();
    return result;
}

// ---- The library with its own defaults --------------------------------------------------

struct CreateObserver : webrtc::CreateSessionDescriptionObserver {
    std::promise<webrtc::SessionDescriptionInterface*> done;
    void OnSuccess(webrtc::SessionDescriptionInterface* d) override { done.set_value(d); }
    void OnFailure(webrtc::RTCError) override { done.set_value(nullptr); }
};

struct SetObserver : webrtc::SetSessionDescriptionObserver {
    std::promise<void> done;
    void OnSuccess() override { done.set_value(); }
    void OnFailure(webrtc::RTCError) override { done.set_value(); }
};

struct Peer : webrtc::PeerConnectionObserver {
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    Peer* other = nullptr;
    std::atomic<bool> connected{false};
    // The other end's candidates wait for this end's remote description: the two ends
    // run on threads of their own, so one may gather before the other is ready.
    std::mutex mutex;
    bool described = false;
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> waiting;

    void take(std::unique_ptr<webrtc::IceCandidateInterface> c) {
        std::lock_guard lock(mutex);
        if (!described) {
            waiting.push_back(std::move(c));
            return;
        }
        pc->AddIceCandidate(std::move(c), [](webrtc::RTCError) {});
    }
    void remote_described() {
        std::lock_guard lock(mutex);
        described = true;
        for (auto& c : waiting) pc->AddIceCandidate(std::move(c), [](webrtc::RTCError) {});
        waiting.clear();
    }
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
        std::string text;
        c->ToString(&text);
        other->take(std::unique_ptr<webrtc::IceCandidateInterface>(
            webrtc::CreateIceCandidate(c->sdp_mid(), c->sdp_mline_index(), text, nullptr)));
    }
    void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) override {
        if (s == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected) connected = true;
    }
};

class Camera : public rtc::AdaptedVideoTrackSource {
public:
    void push(const webrtc::VideoFrame& f) { OnFrame(f); }
    bool is_screencast() const override { return false; }
    absl::optional<bool> needs_denoising() const override { return false; }
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
};

webrtc::SessionDescriptionInterface* create(webrtc::PeerConnectionInterface* pc, bool offer) {
    auto o = rtc::make_ref_counted<CreateObserver>();
    auto f = o->done.get_future();
    if (offer)
        pc->CreateOffer(o.get(), {});
    else
        pc->CreateAnswer(o.get(), {});
    return f.get();
}

void apply(webrtc::PeerConnectionInterface* pc, webrtc::SessionDescriptionInterface* d, bool local) {
    auto o = rtc::make_ref_counted<SetObserver>();
    auto f = o->done.get_future();
    if (local)
        pc->SetLocalDescription(o.get(), d);
    else
        pc->SetRemoteDescription(o.get(), d);
    f.get();
}

// One end's tone as the test audio device's microphone.
class ToneCapturer final : public webrtc::TestAudioDeviceModule::Capturer {
public:
    explicit ToneCapturer(double frequency) : tone_{frequency} {}
    int SamplingFrequency() const override { return 48000; }
    int NumChannels() const override { return 1; }
    bool Capture(rtc::BufferT<int16_t>* buffer) override {
        buffer->SetSize(480);
        tone_.fill(buffer->data(), 480);
        return true;
    }

private:
    ToneSource tone_;
};

// The test audio device's speaker: what it plays goes to the end's meter.
class MeterRenderer final : public webrtc::TestAudioDeviceModule::Renderer {
public:
    explicit MeterRenderer(ToneMeter* meter) : meter_(meter) {}
    int SamplingFrequency() const override { return 48000; }
    int NumChannels() const override { return 2; }
    bool Render(rtc::ArrayView<const int16_t> data) override {
        meter_->add_block(data.data(), data.size() / 2, 2);
        return true;
    }

private:
    ToneMeter* meter_;
};

// One end made directly on the library: its own threads, its test audio device with
// the end's tone and meter, and its factory.
struct LibraryEnd {
    std::unique_ptr<webrtc::TaskQueueFactory> queues = oru::media_bridge::make_ordinary_task_queue_factory();
    std::unique_ptr<rtc::Thread> signaling = rtc::Thread::Create();
    rtc::scoped_refptr<webrtc::AudioDeviceModule> adm;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;

    LibraryEnd(double tone, ToneMeter* hears) {
        adm = webrtc::TestAudioDeviceModule::Create(queues.get(), std::make_unique<ToneCapturer>(tone),
                                                    std::make_unique<MeterRenderer>(hears), 1.0F);
        signaling->Start();
        // The library's own parts, on queues of the same scheduling class as the binding's.
        factory =
            oru::media_bridge::create_library_factory({.signaling_thread = signaling.get(),
                                                       .audio_device = adm,
                                                       .audio_encoders = webrtc::CreateOpusAudioEncoderFactory(),
                                                       .audio_decoders = webrtc::CreateOpusAudioDecoderFactory(),
                                                       .video_encoders = webrtc::CreateBuiltinVideoEncoderFactory(),
                                                       .video_decoders = webrtc::CreateBuiltinVideoDecoderFactory()});
        webrtc::PeerConnectionFactoryInterface::Options options;
        options.network_ignore_mask = 0;  // loopback only on this machine
        factory->SetOptions(options);
    }
    ~LibraryEnd() {
        factory = nullptr;
        adm = nullptr;
        signaling->Stop();
    }
    // The microphone's track, with the audio processing stages off: the binding's
    // call sends what its source is given, and so does this one.
    rtc::scoped_refptr<webrtc::AudioTrackInterface> microphone(const std::string& label) {
        cricket::AudioOptions off;
        off.echo_cancellation = false;
        off.auto_gain_control = false;
        off.noise_suppression = false;
        off.highpass_filter = false;
        return factory->CreateAudioTrack(label, factory->CreateAudioSource(off).get());
    }
};

CallResult library_call(bool video, double seconds) {
    ToneMeter a_hears(kToneB), b_hears(kToneA);
    CallResult result;
    {
        LibraryEnd end_a(kToneA, &a_hears), end_b(kToneB, &b_hears);
        Peer a, b;
        a.other = &b;
        b.other = &a;
        webrtc::PeerConnectionInterface::RTCConfiguration config;
        config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
        a.pc = end_a.factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&a)).MoveValue();
        b.pc = end_b.factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&b)).MoveValue();
        a.pc->AddTrack(end_a.microphone("a"), {"a"});
        b.pc->AddTrack(end_b.microphone("b"), {"b"});
        rtc::scoped_refptr<Camera> camera;
        if (video) {
            camera = rtc::make_ref_counted<Camera>();
            a.pc->AddTrack(end_a.factory->CreateVideoTrack("cam", camera.get()), {"a"});
        }
        auto* offer = create(a.pc.get(), true);
        std::string text;
        offer->ToString(&text);
        apply(a.pc.get(), offer, true);
        apply(b.pc.get(), webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, text).release(), false);
        b.remote_described();
        auto* answer = create(b.pc.get(), false);
        answer->ToString(&text);
        apply(b.pc.get(), answer, true);
        apply(a.pc.get(), webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, text).release(), false);
        a.remote_described();
        const auto deadline = Clock::now() + 15s;
        while (!(a.connected && b.connected) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (!(a.connected && b.connected)) {
            std::fprintf(stderr, "library call did not connect\n");
        } else {
            auto picture = webrtc::I420Buffer::Create(640, 360);
            int n = 0;
            const auto tick = [&] {
                if (camera && n % 3 == 0) {
                    std::memset(picture->MutableDataY(), (n * 3) & 0xff, 640 * 360);
                    camera->push(webrtc::VideoFrame::Builder()
                                     .set_video_frame_buffer(webrtc::I420Buffer::Copy(*picture))
                                     .set_timestamp_us(rtc::TimeMicros())
                                     .build());
                }
                ++n;
            };
            // The same second for the jitter buffers as in the binding's call.
            tick_until(Clock::now() + 1s, tick);
            a_hears.reset();
            b_hears.reset();
            result.share = measure(seconds, tick);
            result.a_hears_b = Hearing::of(a_hears);
            result.b_hears_a = Hearing::of(b_hears);
        }
        a.pc->Close();
        b.pc->Close();
        a.pc = nullptr;
        b.pc = nullptr;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const oru::bench::Args args(argc, argv);
    const bool video = args.has("--video");
    const double seconds = args.number("--seconds", 10);
    const CallResult ours = bridge_call(video, seconds);
    const CallResult theirs = library_call(video, seconds);
    std::printf("%s call, %.0f s each, two ends of their own\n", video ? "voice + 640x360 camera" : "voice", seconds);
    for (const auto& [name, r] :
         {std::pair{"through the binding:        ", &ours}, std::pair{"the library directly:       ", &theirs}}) {
        std::printf("  %s %5.1f %% of a core per second of call\n", name, r->share * 100);
        for (const auto& [who, h] : {std::pair{"A hears B", &r->a_hears_b}, std::pair{"B hears A", &r->b_hears_a}})
            std::printf("      %s in %5.1f %% of the blocks (%zu of %zu), at %.1f dBFS on average\n", who,
                        h->share() * 100, h->heard, h->blocks, h->dbfs);
    }
    if (ours.share > 0 && theirs.share > 0) std::printf("  ratio binding/library: %.2f\n", ours.share / theirs.share);
    std::printf("  goal: %s\n", video ? "<= 25 %" : "<= 3 %");
    bool ok = true;
    for (const auto& [name, r] : {std::pair{"binding", &ours}, std::pair{"library", &theirs}}) {
        if (r->share < 0) ok = false;
        if (!r->both_ways()) {
            std::fprintf(stderr,
                         "%s call: audio did not arrive both ways (each end must hear the other's tone above %.0f "
                         "dBFS in at least %.0f %% of the blocks)\n",
                         name, kHeardDbfs, kHeardShare * 100);
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
