// Two peer connections in one process with Opus voice both ways (and, with --video, a
// 640x360 camera one way), measured as CPU time per second of call, as a share of one
// core: first through the binding and its bridge, then the same call made directly on
// the WebRTC library with its own defaults (its threads, its test audio device, its
// mixer), in the same run.
//
//   peer_call [--video] [--seconds N]

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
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
#include "api/create_peerconnection_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "media/base/adapted_video_track_source.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "rtc_base/time_utils.h"

#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace wb = oru::webrtc_binding;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `body` for the call's length and answers the CPU share of one core.
template <typename F>
double measure(double seconds, F&& pump) {
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    pump(t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return (cpu_seconds() - cpu0) / wall;
}

// ---- Through the binding ----------------------------------------------------------------

double bridge_call(bool video, double seconds) {
    oru::media_bridge::install_bridge();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    double share = -1;
    {
        auto factory = wb::PeerConnectionFactory::create(false, true);
        auto a = *factory.create_peer_connection({});
        auto b = *factory.create_peer_connection({});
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
        (void)a.add_track(factory.create_audio_track("a", mic_a), {"a"});
        (void)b.add_track(factory.create_audio_track("b", mic_b), {"b"});
        std::shared_ptr<wb::bridge::VideoTrackSource> camera;
        if (video) {
            camera = factory.create_video_source(640, 360, false);
            (void)a.add_track(factory.create_video_track("cam", camera), {"a"});
        }
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto offer = co_await a.create_offer({});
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
            auto playout = factory.audio_device_controller();
            auto picture = wb::I420Buffer::create(640, 360);
            share = measure(seconds, [&](Clock::time_point end) {
                std::vector<std::int16_t> tone(480), out(960);
                std::size_t n = 0;
                int tick = 0;
                for (auto next = Clock::now(); next < end; next += 10ms, ++tick) {
                    for (auto& s : tone)
                        s = static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 440.0 * n++ / 48000.0));
                    mic_a->capture_frame(tone.data(), tone.size(), 48000, 1, 480, nullptr, nullptr);
                    mic_b->capture_frame(tone.data(), tone.size(), 48000, 1, 480, nullptr, nullptr);
                    wb::pull_playout_audio(*playout, out.data(), out.size(), 48000, 2);
                    if (camera && tick % 3 == 0) {
                        std::memset(picture->data(0), (tick * 3) & 0xff, 640 * 360);
                        camera->on_captured_frame({picture, 0, 0, 0});
                    }
                    std::this_thread::sleep_until(next + 10ms);
                }
            });
            playout->set_external_playout(false);
        }
        a.close();
        b.close();
    }
    work.reset();
    loop.join();
    return share;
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
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
        std::string text;
        c->ToString(&text);
        other->pc->AddIceCandidate(std::unique_ptr<webrtc::IceCandidateInterface>(
                                       webrtc::CreateIceCandidate(c->sdp_mid(), c->sdp_mline_index(), text, nullptr)),
                                   [](webrtc::RTCError) {});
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

double library_call(bool video, double seconds) {
    auto queues = webrtc::CreateDefaultTaskQueueFactory();
    auto adm = webrtc::TestAudioDeviceModule::Create(
        queues.get(), webrtc::TestAudioDeviceModule::CreatePulsedNoiseCapturer(6000, 48000, 1),
        webrtc::TestAudioDeviceModule::CreateDiscardRenderer(48000, 2), 1.0F);
    auto signaling = rtc::Thread::Create();
    signaling->Start();
    auto factory = webrtc::CreatePeerConnectionFactory(
        nullptr, nullptr, signaling.get(), adm, webrtc::CreateOpusAudioEncoderFactory(),
        webrtc::CreateOpusAudioDecoderFactory(), webrtc::CreateBuiltinVideoEncoderFactory(),
        webrtc::CreateBuiltinVideoDecoderFactory(), nullptr, nullptr);
    webrtc::PeerConnectionFactoryInterface::Options options;
    options.network_ignore_mask = 0;  // loopback only on this machine
    factory->SetOptions(options);
    double share = -1;
    {
        Peer a, b;
        a.other = &b;
        b.other = &a;
        webrtc::PeerConnectionInterface::RTCConfiguration config;
        config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
        a.pc = factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&a)).MoveValue();
        b.pc = factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&b)).MoveValue();
        auto source = factory->CreateAudioSource({});
        a.pc->AddTrack(factory->CreateAudioTrack("a", source.get()), {"a"});
        b.pc->AddTrack(factory->CreateAudioTrack("b", source.get()), {"b"});
        rtc::scoped_refptr<Camera> camera;
        if (video) {
            camera = rtc::make_ref_counted<Camera>();
            a.pc->AddTrack(factory->CreateVideoTrack("cam", camera.get()), {"a"});
        }
        auto* offer = create(a.pc.get(), true);
        std::string text;
        offer->ToString(&text);
        apply(a.pc.get(), offer, true);
        apply(b.pc.get(), webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, text).release(), false);
        auto* answer = create(b.pc.get(), false);
        answer->ToString(&text);
        apply(b.pc.get(), answer, true);
        apply(a.pc.get(), webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, text).release(), false);
        const auto deadline = Clock::now() + 15s;
        while (!(a.connected && b.connected) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (!(a.connected && b.connected)) {
            std::fprintf(stderr, "library call did not connect\n");
        } else {
            share = measure(seconds, [&](Clock::time_point end) {
                auto picture = webrtc::I420Buffer::Create(640, 360);
                int tick = 0;
                for (auto next = Clock::now(); next < end; next += 10ms, ++tick) {
                    if (camera && tick % 3 == 0) {
                        std::memset(picture->MutableDataY(), (tick * 3) & 0xff, 640 * 360);
                        camera->push(webrtc::VideoFrame::Builder()
                                         .set_video_frame_buffer(webrtc::I420Buffer::Copy(*picture))
                                         .set_timestamp_us(rtc::TimeMicros())
                                         .build());
                    }
                    std::this_thread::sleep_until(next + 10ms);
                }
            });
        }
        a.pc->Close();
        b.pc->Close();
        a.pc = nullptr;
        b.pc = nullptr;
    }
    factory = nullptr;
    adm = nullptr;
    signaling->Stop();
    return share;
}

}  // namespace

int main(int argc, char** argv) {
    bool video = false;
    double seconds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--video") == 0)
            video = true;
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
    }
    const double ours = bridge_call(video, seconds);
    const double theirs = library_call(video, seconds);
    std::printf("%s call, %.0f s each\n", video ? "voice + 640x360 camera" : "voice", seconds);
    std::printf("  through the binding:         %5.1f %% of a core per second of call\n", ours * 100);
    std::printf("  the library's own defaults:  %5.1f %% of a core per second of call\n", theirs * 100);
    std::printf("  goal: %s\n", video ? "<= 25 %" : "<= 3 %");
    return ours < 0 || theirs < 0 ? 1 : 0;
}
