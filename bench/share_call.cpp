// A 1280x720 screen shared at 30 frames a second from A to B for a while, measured
// as CPU time per second of share, as a share of one core: first through our whole
// road (capture thread, the "screen" track of A's room, the stand-in media server's
// relay, B's room and a video view), then the library's own loop on the same screen
// (its X11 capturer, one peer connection to another) in the same run. Both send
// H.264 through the same software encoder and decoder, at the same bitrate ceiling,
// frame rate and degradation preference, so that the ratio is our road's overhead and
// not a difference of codecs.
// Both run in this one process; the first figure includes the stand-in server,
// which forwards the encoded frames as they came (no decode or re-encode there).
// Each round checks that this holds, and fails the run otherwise: both sides' codec
// and implementations from their statistics, and from the stand-in's media counters
// that it passed on nearly every frame A encoded, decoding and encoding none.
// The two alternate round by round, so that both see the same load of the shared
// machine; the medians are compared. Below each figure, the same CPU by the kind of
// thread that spent it (encoding, decoding, capture, the network and worker threads,
// sending and pacing, the sound device's ticks), so that a gap between the two shows
// where it lies.
//
//   share_call [--seconds N] [--rounds N]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/audio_codecs/opus_audio_decoder_factory.h"
#include "api/audio_codecs/opus_audio_encoder_factory.h"
#include "api/stats/rtcstats_objects.h"
#include "library_factory.hpp"
#include "library_signalling.hpp"
#include "api/video/i420_buffer.h"
#include "libyuv/convert.h"
#include "media/base/adapted_video_track_source.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "modules/desktop_capture/desktop_frame.h"
#include "rtc_base/time_utils.h"

#include "args.hpp"
#include "cpu_share.hpp"
#include "spread.hpp"
#include "fixture.hpp"
#include "oru/json/value.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/screen_share.hpp"
#include "oru/media_engine/video/share.hpp"
#include "oru/media_engine/video/view.hpp"
#include "oru/model/stats/rtc_stats.hpp"
#include "oru/video_codecs/decoder_factory.hpp"
#include "oru/video_codecs/encoder_factory.hpp"
#include "rtc_backend.hpp"
#include "support/x_display.hpp"
#include "test_runtime.hpp"

namespace wb = oru::webrtc_binding;
namespace rr = oru::room::room;
namespace mv = oru::media_engine::video;
using oru::bench::apply;
using oru::bench::create;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The kinds of thread the CPU is told by, in the printout's order.
constexpr const char* share_thread_kinds[] = {"encoder",     "decoder",      "capture", "network/worker",
                                              "send/pacing", "sound device", "other",   "stand-in's own"};

// The kind of a thread by its name (the kernel keeps 15 characters of it).
const char* share_thread_kind(const std::string& name) {
    const auto starts = [&](const char* prefix) { return name.starts_with(prefix); };
    if (starts("EncoderQueue")) return "encoder";
    if (starts("DecodingQueue")) return "decoder";
    if (starts("oru-screen-capt") || starts("lib-capture")) return "capture";
    if (starts("network_thread") || starts("worker_thread") || starts("signaling_threa") || starts("pc_network") ||
        starts("pc_worker") || starts("pc_signaling"))
        return "network/worker";
    if (starts("rtp_send_contro") || starts("TaskQueuePacedS")) return "send/pacing";
    if (starts("SyntheticAudioD") || starts("oru-rtc-record") || starts("TestAudioDevice")) return "sound device";
    return "other";
}

// CPU seconds (user and system) of each live thread of this process, by thread id.
std::map<long, std::pair<std::string, double>> thread_cpu_seconds() {
    std::map<long, std::pair<std::string, double>> out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string name, line;
        std::getline(std::ifstream(entry.path() / "comm"), name);
        std::getline(std::ifstream(entry.path() / "stat"), line);
        // The name in the stat line may hold spaces and brackets: the fields follow its last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 1));
        std::vector<std::string> field;
        for (std::string f; fields >> f;) field.push_back(f);
        if (field.size() < 13) continue;  // state is field 3, utime 14, stime 15
        out[std::stol(entry.path().filename().string())] = {name, (std::stod(field[11]) + std::stod(field[12])) / tick};
    }
    return out;
}

struct Measured {
    double cpu = -1;
    std::map<std::string, double> kinds;  // the same share of a core, by kind of thread
};

// The CPU share over `seconds` of wall time, whole and by kind of thread; the threads
// in `stand_in` (the stand-in server's, started with it) are told apart. A thread that
// ends meanwhile is in the whole only.
Measured measure(double seconds, const std::set<long>& stand_in = {}) {
    const auto before = thread_cpu_seconds();
    const auto t0 = Clock::now();
    Measured out;
    out.cpu =
        oru::bench::cpu_share_of([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    const auto after = thread_cpu_seconds();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const char* kind : share_thread_kinds) out.kinds[kind] = 0;
    for (const auto& [tid, thread] : after) {
        const auto was = before.find(tid);
        const double start = was != before.end() && was->second.first == thread.first ? was->second.second : 0;
        const char* kind = stand_in.contains(tid) ? "stand-in's own" : share_thread_kind(thread.first);
        out.kinds[kind] += (thread.second - start) / wall;
    }
    return out;
}

// Keeps the screen changing (a new colour ten times a second) so the encoders work.
class Changing {
public:
    explicit Changing(const oru::testing::XDisplay& display) {
        thread_ = std::thread([this, &display] {
            std::uint32_t colour = 0x204080;
            while (!stop_) {
                (void)display.fill(colour);
                colour = (colour * 1103515245u + 12345u) & 0xffffff;
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~Changing() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

namespace rs = oru::model::rtc_stats;

// The codec a picture went in and the implementations that encoded and decoded it, as
// the library's statistics name them: "video/H264 OpenH264 -> FFmpeg".
struct Codec {
    std::string mime = "?", encoder = "?", decoder = "?";
    std::string text() const { return mime + " " + encoder + " -> " + decoder; }
    bool operator==(const Codec&) const = default;
};

// What our road's two ends and the stand-in had counted of the share's video when read.
struct RoadCounts {
    Codec codec;
    std::uint64_t encoded = 0;  // frames A's sender encoded
    std::uint64_t decoded = 0;  // frames B's receiver decoded
    // At the stand-in: the frames of A's it decoded, and of those it sent B, the ones it
    // passed on as A encoded them and the ones it encoded itself.
    std::uint64_t server_decoded = 0, server_passed_on = 0, server_encoded = 0;
    std::string error;  // what could not be read, if anything
};

// The video codec, implementation and frame count of one end's report: its outbound
// streams (`sending`) or its inbound ones.
void read_video(const std::vector<rs::RtcStats>& report, bool sending, RoadCounts& out) {
    const auto mime = [&](const std::string& id) {
        for (const auto& record : report)
            if (const auto* c = std::get_if<rs::CodecStats>(&record); c && c->base.id == id) return c->codec.mime_type;
        return std::string("?");
    };
    for (const auto& record : report) {
        if (sending) {
            const auto* o = std::get_if<rs::OutboundRtpStats>(&record);
            // A layer that encoded nothing (one paused) names no implementation.
            if (!o || o->rtp_stream.kind != "video" || o->outbound.frames_encoded == 0) continue;
            out.codec.mime = mime(o->rtp_stream.codec_id);
            out.codec.encoder = o->outbound.encoder_implementation;
            out.encoded += o->outbound.frames_encoded;
        } else {
            const auto* i = std::get_if<rs::InboundRtpStats>(&record);
            if (!i || i->rtp_stream.kind != "video" || i->inbound.frames_decoded == 0) continue;
            // A's mime type was taken from the sender; B must have received the same.
            if (const auto m = mime(i->rtp_stream.codec_id); m != out.codec.mime) out.codec.mime += " / " + m;
            out.codec.decoder = i->inbound.decoder_implementation;
            out.decoded += i->inbound.frames_decoded;
        }
    }
}

// One counter of one participant in the stand-in's media counters.
std::uint64_t counted(const oru::json::Value& list, const std::string& identity, std::string_view way,
                      std::string_view name) {
    if (!list.is_array()) return 0;
    for (const auto& p : list.as_array()) {
        const auto* id = p.find("identity");
        if (!id || !id->is_string() || id->as_string() != identity) continue;
        const auto* w = p.find(way);
        const auto* k = w ? w->find("video") : nullptr;
        const auto* n = k ? k->find(name) : nullptr;
        return n && n->kind() == oru::json::Value::Kind::u64 ? n->as_u64() : 0;
    }
    return 0;
}

struct Result {
    double cpu = -1;
    std::map<std::string, double> kinds;
    std::uint64_t frames = 0;
    Codec codec;      // what the picture went in and through, at the end of the measurement
    RoadCounts road;  // our road: what its ends and the stand-in counted during the measurement
};

// Reads A's publisher and B's subscriber reports and the stand-in's media counters.
RoadCounts read_road(oru::media_server::testing::TestRuntime& runtime,
                     const oru::media_server::testing::MediaServerFixture& server, const rr::Room& a,
                     const rr::Room& b) {
    RoadCounts out;
    const auto report_of = [&](const rr::Room& room, bool sending) -> std::vector<rs::RtcStats> {
        const auto session = room.engine()->session();
        // Without a subscriber connection, one connection carries both ways.
        const auto& transport = !sending && session->subscriber ? session->subscriber : session->publisher;
        auto report = runtime.run(transport->peer_connection().get_stats());
        if (!report) {
            out.error = "no statistics: " + report.error().text();
            return {};
        }
        return std::move(*report);
    };
    read_video(report_of(a, true), true, out);
    read_video(report_of(b, false), false, out);
    const auto reply = server.request("GET", "/__control/media-counters");
    auto list = oru::json::Value::parse(reply.body);
    if (reply.status != 200 || !list || !list->is_array()) {
        out.error = "no media counters from the stand-in (" + std::to_string(reply.status) + ")";
        return out;
    }
    out.server_decoded = counted(*list, "a", "received", "frames");
    out.server_passed_on = counted(*list, "b", "sent", "passedOnFrames");
    out.server_encoded = counted(*list, "b", "sent", "encodedFrames");
    return out;
}

Result our_share(double seconds) {
    oru::media_server::ServerConfig config;
    const auto before_server = thread_cpu_seconds();
    oru::media_server::testing::MediaServerFixture server(config, oru::media_server::make_rtc_backend());
    std::set<long> stand_in;
    for (const auto& [tid, thread] : thread_cpu_seconds())
        if (!before_server.contains(tid)) stand_in.insert(tid);
    auto factory = wb::PeerConnectionFactory::create(false, true);
    oru::media_server::testing::TestRuntime runtime;
    rr::RoomConnectOptions options;
    auto a = runtime.run(rr::Room::connect(server.url(), server.token("bench", "a"), options, factory));
    auto b = runtime.run(rr::Room::connect(server.url(), server.token("bench", "b"), options, factory));
    if (!a || !b) return {};
    mv::ShareRequest request;
    for (const auto& s : mv::list_share_windows())
        if (s.kind == mv::ShareSourceKind::Screen) request.id = s.id;
    request.fps = 30;
    request.cap = mv::ShareResolutionCap::source;
    request.audio = mv::ShareAudioChoice::None;
    request.cursor = false;
    auto share = runtime.run(
        mv::publish_screen_share(request, a->first, mv::ShareEnvironment{factory, std::string("unix:/nonexistent")}));
    if (!share) {
        std::fprintf(stderr, "share failed: %s\n", share.error().text().c_str());
        return {};
    }
    std::unique_ptr<mv::StreamVideoFeed> feed;
    for (auto deadline = Clock::now() + 30s; !feed && Clock::now() < deadline;) {
        auto event = runtime.run(b->second.receive(), 30s);
        if (!event) break;
        if (auto* s = std::get_if<rr::ev::TrackSubscribed>(&*event); s && s->publication.state->info.name == "screen")
            feed = mv::attach_stream_view(s->track.rtc_track);
    }
    if (!feed) return {};
    // B's render side drains the view as a viewer would.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> frames{0};
    std::thread drain([&] {
        while (!stop) frames += feed->view()->take(20ms).size();
    });
    std::this_thread::sleep_for(2s);  // past the start-up
    const auto was = read_road(runtime, server, *a->first, *b->first);
    const auto first = frames.load();
    const auto measured = measure(seconds, stand_in);
    Result result{measured.cpu, measured.kinds, 0};
    result.frames = frames - first;
    // The counts are read outside the measured stretch: reading them costs CPU too.
    const auto now = read_road(runtime, server, *a->first, *b->first);
    const auto grew = [](std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; };
    result.codec = now.codec;
    result.road = now;
    result.road.error = was.error.empty() ? now.error : was.error;
    result.road.encoded = grew(was.encoded, now.encoded);
    result.road.decoded = grew(was.decoded, now.decoded);
    result.road.server_decoded = grew(was.server_decoded, now.server_decoded);
    result.road.server_passed_on = grew(was.server_passed_on, now.server_passed_on);
    result.road.server_encoded = grew(was.server_encoded, now.server_encoded);
    stop = true;
    drain.join();
    runtime.run(mv::unpublish_screen_share(**share));
    for (auto* room : {&a->first, &b->first})
        runtime.run([](std::shared_ptr<rr::Room> r) -> boost::asio::awaitable<void> { co_await r->close(); }(*room));
    return result;
}

// ---- The library with its own defaults --------------------------------------------------

struct StatsWait : webrtc::RTCStatsCollectorCallback {
    std::promise<rtc::scoped_refptr<const webrtc::RTCStatsReport>> done;
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
        done.set_value(report);
    }
};

// The codec and the implementations that sent (A) and received (B) the picture, as
// the library reports them.
Codec codec_in_use(webrtc::PeerConnectionInterface* a, webrtc::PeerConnectionInterface* b) {
    const auto report_of = [](webrtc::PeerConnectionInterface* pc) {
        auto wait = rtc::make_ref_counted<StatsWait>();
        auto report = wait->done.get_future();
        pc->GetStats(wait.get());
        return report.get();
    };
    const auto sent = report_of(a), received = report_of(b);
    Codec out;
    for (const auto* stream : sent->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
        if (!stream->kind.is_defined() || *stream->kind != "video") continue;
        if (stream->encoder_implementation.is_defined()) out.encoder = *stream->encoder_implementation;
        if (stream->codec_id.is_defined())
            if (const auto* codec = sent->GetAs<webrtc::RTCCodecStats>(*stream->codec_id);
                codec && codec->mime_type.is_defined())
                out.mime = *codec->mime_type;
    }
    for (const auto* stream : received->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>())
        if (stream->kind.is_defined() && *stream->kind == "video" && stream->decoder_implementation.is_defined())
            out.decoder = *stream->decoder_implementation;
    return out;
}

struct Counter : rtc::VideoSinkInterface<webrtc::VideoFrame> {
    std::atomic<std::uint64_t> frames{0};
    void OnFrame(const webrtc::VideoFrame&) override { ++frames; }
};

struct Peer : webrtc::PeerConnectionObserver {
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    Peer* other = nullptr;
    Counter* counter = nullptr;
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
    void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
        auto track = transceiver->receiver()->track();
        if (counter && track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind)
            static_cast<webrtc::VideoTrackInterface*>(track.get())->AddOrUpdateSink(counter, {});
    }
    void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) override {
        if (s == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected) connected = true;
    }
};

class Screen : public rtc::AdaptedVideoTrackSource, public webrtc::DesktopCapturer::Callback {
public:
    void OnCaptureResult(webrtc::DesktopCapturer::Result result, std::unique_ptr<webrtc::DesktopFrame> frame) override {
        if (result != webrtc::DesktopCapturer::Result::SUCCESS || !frame) return;
        const int w = frame->size().width(), h = frame->size().height();
        auto picture = webrtc::I420Buffer::Create(w, h);
        libyuv::ARGBToI420(frame->data(), frame->stride(), picture->MutableDataY(), picture->StrideY(),
                           picture->MutableDataU(), picture->StrideU(), picture->MutableDataV(), picture->StrideV(), w,
                           h);
        OnFrame(
            webrtc::VideoFrame::Builder().set_video_frame_buffer(picture).set_timestamp_us(rtc::TimeMicros()).build());
    }
    bool is_screencast() const override { return true; }
    absl::optional<bool> needs_denoising() const override { return false; }
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
};

Result library_share(double seconds) {
    auto queues = oru::media_bridge::make_ordinary_task_queue_factory();
    auto adm = webrtc::TestAudioDeviceModule::Create(
        queues.get(), webrtc::TestAudioDeviceModule::CreatePulsedNoiseCapturer(1, 48000, 1),
        webrtc::TestAudioDeviceModule::CreateDiscardRenderer(48000, 2), 1.0F);
    auto signaling = rtc::Thread::Create();
    signaling->Start();
    // The library's own parts, on queues of the same scheduling class as ours.
    auto factory =
        oru::media_bridge::create_library_factory({.signaling_thread = signaling.get(),
                                                   .audio_device = adm,
                                                   .audio_encoders = webrtc::CreateOpusAudioEncoderFactory(),
                                                   .audio_decoders = webrtc::CreateOpusAudioDecoderFactory(),
                                                   .video_encoders = oru::video_codecs::make_software_encoder_factory(),
                                                   .video_decoders = oru::video_codecs::make_video_decoder_factory()});
    webrtc::PeerConnectionFactoryInterface::Options options;
    options.network_ignore_mask = 0;  // loopback only on this machine
    factory->SetOptions(options);
    Result result;
    {
        Counter counter;
        Peer a, b;
        a.other = &b;
        b.other = &a;
        b.counter = &counter;
        webrtc::PeerConnectionInterface::RTCConfiguration config;
        config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
        a.pc = factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&a)).MoveValue();
        b.pc = factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&b)).MoveValue();
        auto screen = rtc::make_ref_counted<Screen>();
        auto sender = a.pc->AddTrack(factory->CreateVideoTrack("screen", screen.get()), {"a"}).MoveValue();
        // H.264 only, with the ceilings our share sets on its one layer.
        std::vector<webrtc::RtpCodecCapability> h264;
        for (const auto& codec : factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs)
            if (codec.name == "H264" || codec.name == "rtx") h264.push_back(codec);
        for (const auto& transceiver : a.pc->GetTransceivers())
            if (transceiver->sender() == sender && !transceiver->SetCodecPreferences(h264).ok())
                std::fprintf(stderr, "the library's loop cannot prefer H.264\n");
        auto* offer = create(a.pc.get(), true);
        std::string text;
        offer->ToString(&text);
        apply(a.pc.get(), offer, true);
        apply(b.pc.get(), webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, text).release(), false);
        auto* answer = create(b.pc.get(), false);
        answer->ToString(&text);
        apply(b.pc.get(), answer, true);
        apply(a.pc.get(), webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, text).release(), false);
        auto parameters = sender->GetParameters();
        parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
        for (auto& encoding : parameters.encodings) {
            encoding.max_bitrate_bps =
                static_cast<int>(mv::share_max_bitrate(1280, 720, 30, mv::ShareRequest{}.content));
            encoding.max_framerate = 30;
        }
        if (!sender->SetParameters(parameters).ok()) std::fprintf(stderr, "the library's loop refused the ceilings\n");
        const auto deadline = Clock::now() + 15s;
        while (!(a.connected && b.connected) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (a.connected && b.connected) {
            std::atomic<bool> stop{false};
            std::thread capture([&] {
                pthread_setname_np(pthread_self(), "lib-capture");
                auto capturer =
                    webrtc::DesktopCapturer::CreateScreenCapturer(webrtc::DesktopCaptureOptions::CreateDefault());
                if (!capturer) return;
                capturer->Start(screen.get());
                for (auto next = Clock::now(); !stop; next += 33333us) {
                    capturer->CaptureFrame();
                    std::this_thread::sleep_until(next + 33333us);  // the share's 30 fps
                }
            });
            std::this_thread::sleep_for(2s);
            const auto first = counter.frames.load();
            const auto measured = measure(seconds);
            result.cpu = measured.cpu;
            result.kinds = measured.kinds;
            result.frames = counter.frames - first;
            result.codec = codec_in_use(a.pc.get(), b.pc.get());
            stop = true;
            capture.join();
        } else {
            std::fprintf(stderr, "library call did not connect\n");
        }
        a.pc->Close();
        b.pc->Close();
        a.pc = nullptr;
        b.pc = nullptr;
    }
    factory = nullptr;
    adm = nullptr;
    signaling->Stop();
    return result;
}

// Why the two sides of a round did not do the same work, or nothing when they did: the
// ratio compares our road's overhead only when both sent H.264 through the same software
// encoder and decoder, and when the stand-in passed the picture on as A encoded it (a
// decode and re-encode there would be work the library's loop does not do). Nearly every
// frame A encoded must have been passed on and decoded at B.
std::string unlike(const Result& ours, const Result& theirs) {
    const auto& road = ours.road;
    if (!road.error.empty()) return "our road: " + road.error;
    if (theirs.codec.mime != "video/H264") return "the library's loop sent " + theirs.codec.text() + ", not H.264";
    if (ours.codec.mime != "video/H264") return "our road sent " + ours.codec.text() + ", not H.264";
    if (ours.codec != theirs.codec)
        return "our road went through " + ours.codec.text() + ", the library's loop through " + theirs.codec.text();
    if (road.server_decoded > 0 || road.server_encoded > 0)
        return "the stand-in decoded " + std::to_string(road.server_decoded) + " of A's frames and encoded " +
               std::to_string(road.server_encoded) + " of B's: it did not pass the share on undecoded";
    const auto most = [&](std::uint64_t n) { return road.encoded > 0 && n * 10 >= road.encoded * 9; };
    if (!most(road.server_passed_on) || !most(road.decoded))
        return "of " + std::to_string(road.encoded) + " frames A encoded, the stand-in passed on " +
               std::to_string(road.server_passed_on) + " and B decoded " + std::to_string(road.decoded);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const oru::bench::Args args(argc, argv);
    const double seconds = args.number("--seconds", 20);
    const int rounds = args.count("--rounds", 5);
    auto display = oru::testing::XDisplay::start(1280, 720);
    if (!display) {
        std::fprintf(stderr, "no X server\n");
        return 1;
    }
    setenv("DISPLAY", display->name().c_str(), 1);
    oru::media_bridge::install_bridge();
    oru::media_bridge::install_capture();
    oru::media_bridge::install_video_conversions();
    Changing changing(*display);
    oru::bench::Spread our_cpu, our_fps, their_cpu, their_fps;
    std::map<std::string, oru::bench::Spread> our_kinds, their_kinds;
    Codec last_ours, last_theirs;
    std::uint64_t encoded = 0, decoded = 0, passed_on = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto ours = our_share(seconds);
        const auto theirs = library_share(seconds);
        if (ours.cpu < 0 || theirs.cpu < 0) return 1;
        our_cpu.rounds.push_back(ours.cpu * 100);
        our_fps.rounds.push_back(static_cast<double>(ours.frames) / seconds);
        their_cpu.rounds.push_back(theirs.cpu * 100);
        their_fps.rounds.push_back(static_cast<double>(theirs.frames) / seconds);
        for (const auto& [kind, share] : ours.kinds) our_kinds[kind].rounds.push_back(share * 100);
        for (const auto& [kind, share] : theirs.kinds) their_kinds[kind].rounds.push_back(share * 100);
        // The capture thread's figure per round: the library's X capturer copies each
        // frame into a buffer it allocates, and that copy runs several times slower
        // when the allocator hands it a fresh mapping (the rows then alias the X
        // server's shared memory), as it may in the first round only.
        const auto capture_of = [](const Result& r) {
            const auto found = r.kinds.find("capture");
            return found == r.kinds.end() ? 0.0 : found->second * 100;
        };
        std::fprintf(stderr, "round %d: ours %.1f %% (capture %.1f) (%s), the library %.1f %% (capture %.1f) (%s)\n",
                     round + 1, ours.cpu * 100, capture_of(ours), ours.codec.text().c_str(), theirs.cpu * 100,
                     capture_of(theirs), theirs.codec.text().c_str());
        std::fprintf(stderr,
                     "  our road meanwhile: A encoded %llu frames, B decoded %llu; the stand-in passed on %llu, "
                     "decoded %llu, encoded %llu\n",
                     static_cast<unsigned long long>(ours.road.encoded),
                     static_cast<unsigned long long>(ours.road.decoded),
                     static_cast<unsigned long long>(ours.road.server_passed_on),
                     static_cast<unsigned long long>(ours.road.server_decoded),
                     static_cast<unsigned long long>(ours.road.server_encoded));
        if (const auto fault = unlike(ours, theirs); !fault.empty()) {
            std::fprintf(stderr, "the two do not measure the same work: %s\n", fault.c_str());
            return 1;
        }
        last_ours = ours.codec;
        last_theirs = theirs.codec;
        encoded += ours.road.encoded;
        decoded += ours.road.decoded;
        passed_on += ours.road.server_passed_on;
    }
    std::printf("1280x720 screen at 30 fps, %.0f s each, median of %d rounds (lowest-highest)\n", seconds, rounds);
    const auto row = [](const char* name, const oru::bench::Spread& cpu, const oru::bench::Spread& fps) {
        std::printf("  %-68s %5.1f %% of a core (%.1f-%.1f), %.1f frames/s at B (%.1f-%.1f)\n", name, cpu.median(),
                    cpu.low(), cpu.high(), fps.median(), fps.low(), fps.high());
    };
    const auto by_kind = [](std::map<std::string, oru::bench::Spread>& kinds) {
        std::printf("    by thread (medians, %% of a core):");
        const char* separator = " ";
        for (const char* kind : share_thread_kinds) {
            std::printf("%s%s %.1f", separator, kind, kinds[kind].median());
            separator = ", ";
        }
        std::printf("\n");
    };
    row("our share road (capture, A's room, stand-in relay, B's room, view):", our_cpu, our_fps);
    by_kind(our_kinds);
    row("the library's own capture-encode-decode loop:", their_cpu, their_fps);
    by_kind(their_kinds);
    std::printf("  ratio of the medians (ours / the library's): %.2f\n", our_cpu.median() / their_cpu.median());
    std::printf("  codec: ours %s, the library's %s\n", last_ours.text().c_str(), last_theirs.text().c_str());
    std::printf(
        "  while measured, all rounds: A encoded %llu frames, the stand-in passed on %llu undecoded "
        "(decoded and encoded none), B decoded %llu\n",
        static_cast<unsigned long long>(encoded), static_cast<unsigned long long>(passed_on),
        static_cast<unsigned long long>(decoded));
    return 0;
}
