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

#include "args.hpp"
#include "cpu_share.hpp"
#include "library_call.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace wb = oru::webrtc_binding;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace oru::bench::library_call;

namespace {

// Ticks the call for `seconds` and answers the CPU share of one core meanwhile.
template <typename F>
double measure(double seconds, F&& tick) {
    return oru::bench::cpu_share_of([&] {
        tick_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                   tick);
    });
}

constexpr double kToneA = 440.0;
constexpr double kToneB = 660.0;
// The share of the measured blocks (those after the first second) in which each end
// must hear the other's tone: a call that drops sound in more than a few blocks fails.
constexpr double kHeardShare = 0.9;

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

CallResult library_call(bool video, double seconds) {
    CallResult result;
    LibraryCallSettings settings;
    settings.video = video;
    settings.heard_share = kHeardShare;
    LibraryCall call(settings);
    if (!call.connected()) return result;
    result.share = measure(seconds, [&] { call.tick(); });
    result.a_hears_b = call.a_hears_b();
    result.b_hears_a = call.b_hears_a();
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
