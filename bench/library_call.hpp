#pragma once
// A call made directly on the WebRTC library, two ends in one process, each with its
// own threads, task queues, test audio device and factory, as two clients have: the
// reference the benches set beside a call through the binding (bench/peer_call) or
// between two clients (bench/voice_call). Each end's microphone plays a tone of its
// own, and a meter on the other end's speaker tells in how many 10 ms blocks it was
// heard, so a reference that carries no audio, or carries it one way, shows. Every
// thread an end starts (its runtime threads and each task queue) is noted by its
// thread id, so its CPU can be read apart from the other end's in the same process.
//
// With the program's settings (`LibraryCallSettings::program`) the call runs with what
// the program gives the library: its Opus encoder factory (complexity 10), its field
// trials, the 10 ms packet time written into remote descriptions, the voice target as
// the sender's bitrate cap, and a sending and a receiving connection per end (a
// publisher and a subscriber, as a room gives each client).

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/audio_codecs/opus_audio_decoder_factory.h"
#include "api/audio_codecs/opus_audio_encoder_factory.h"
#include "api/field_trials.h"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "audio_codecs.hpp"
#include "library_factory.hpp"
#include "library_signalling.hpp"
#include "media/base/adapted_video_track_source.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "rtc_base/time_utils.h"

namespace oru::bench::library_call {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Calls `tick` every 10 ms until `end`.
template <typename F>
void tick_until(Clock::time_point end, F&& tick) {
    for (auto next = Clock::now(); next < end; next += 10ms) {
        tick();
        std::this_thread::sleep_until(next + 10ms);
    }
}

// ---- The tones -------------------------------------------------------------------------

// A tone that arrives is far above this in a block (the sent ones are at -15 dBFS or more).
constexpr double kHeardDbfs = -40.0;

// 10 ms of one end's tone, going on from where the last block ended: `frequency` at
// `amplitude`, continuous, or on for `on` samples and off for `off` when `off` is set.
struct ToneSource {
    double frequency;
    double amplitude = 6000.0;
    std::size_t on = 0, off = 0;
    std::size_t n = 0;
    void fill(std::int16_t* out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++n) {
            const bool sounding = off == 0 || n % (on + off) < on;
            out[i] =
                sounding
                    ? static_cast<std::int16_t>(std::lround(
                          amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n) / 48000.0)))
                    : std::int16_t{0};
        }
    }
    // The share of the blocks that carry the tone.
    double sounding_share() const { return off == 0 ? 1.0 : static_cast<double>(on) / static_cast<double>(on + off); }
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

// ---- The threads of one end ---------------------------------------------------------------

// The ids of the threads one end started, noted from each thread itself.
class ThreadLedger {
public:
    void note_calling_thread() {
        const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
        std::lock_guard lock(mutex_);
        if (std::find(tids_.begin(), tids_.end(), tid) == tids_.end()) tids_.push_back(tid);
    }
    std::vector<pid_t> tids() const {
        std::lock_guard lock(mutex_);
        return tids_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<pid_t> tids_;
};

// The program's ordinary task queues, each of which notes its thread in `ledger` with
// its first task.
class NotedTaskQueueFactory final : public webrtc::TaskQueueFactory {
public:
    explicit NotedTaskQueueFactory(ThreadLedger* ledger)
        : ledger_(ledger), queues_(oru::media_bridge::make_ordinary_task_queue_factory()) {}
    std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(absl::string_view name,
                                                                                     Priority priority) const override {
        auto queue = queues_->CreateTaskQueue(name, priority);
        queue->PostTask([ledger = ledger_] { ledger->note_calling_thread(); });
        return queue;
    }

private:
    ThreadLedger* ledger_;
    std::unique_ptr<webrtc::TaskQueueFactory> queues_;
};

// ---- The signalling ----------------------------------------------------------------------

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

// The description's text with "a=ptime:N" as the last line of each audio section that
// states no packet time: what the program does to each remote description in a call.
inline std::string with_packet_time(const std::string& sdp, unsigned ptime_ms) {
    if (ptime_ms == 0) return sdp;
    const std::string line = "a=ptime:" + std::to_string(ptime_ms) + "\r\n";
    std::string out;
    bool audio = false, stated = false;
    std::size_t at = 0;
    while (at < sdp.size()) {
        std::size_t end = sdp.find('\n', at);
        end = end == std::string::npos ? sdp.size() : end + 1;
        const std::string_view piece(sdp.data() + at, end - at);
        if (piece.starts_with("m=")) {
            if (audio && !stated) out += line;
            audio = piece.starts_with("m=audio");
            stated = false;
        } else if (piece.starts_with("a=ptime:")) {
            stated = true;
        }
        out += piece;
        at = end;
    }
    if (audio && !stated) out += line;
    return out;
}

// ---- One end -------------------------------------------------------------------------------

// What a microphone's 10 ms block becomes before it is sent (in place), when the
// call's sound is to be shaped as a client's is.
using Shape = std::function<void(std::int16_t* block, std::size_t count)>;
// What an end's speaker played (interleaved), for a shape that cancels its echo.
using Played = std::function<void(const std::int16_t* interleaved, std::size_t frames, std::size_t channels)>;

// One end's tone as the test audio device's microphone, shaped when a shape is given.
class ToneCapturer final : public webrtc::TestAudioDeviceModule::Capturer {
public:
    ToneCapturer(ToneSource tone, Shape shape) : tone_{tone}, shape_(std::move(shape)) {}
    int SamplingFrequency() const override { return 48000; }
    int NumChannels() const override { return 1; }
    bool Capture(rtc::BufferT<int16_t>* buffer) override {
        buffer->SetSize(480);
        tone_.fill(buffer->data(), 480);
        if (shape_) shape_(buffer->data(), 480);
        return true;
    }

private:
    ToneSource tone_;
    Shape shape_;
};

// The test audio device's speaker: what it plays goes to the end's meter, and to
// `played` when given.
class MeterRenderer final : public webrtc::TestAudioDeviceModule::Renderer {
public:
    MeterRenderer(ToneMeter* meter, Played played) : meter_(meter), played_(std::move(played)) {}
    int SamplingFrequency() const override { return 48000; }
    int NumChannels() const override { return 2; }
    bool Render(rtc::ArrayView<const int16_t> data) override {
        meter_->add_block(data.data(), data.size() / 2, 2);
        if (played_) played_(data.data(), data.size() / 2, 2);
        return true;
    }

private:
    ToneMeter* meter_;
    Played played_;
};

// How the call is made.
struct LibraryCallSettings {
    bool video = false;  // a 640x360 camera from A
    ToneSource tone_a{440.0}, tone_b{660.0};
    Shape shape_a, shape_b;     // what each end's microphone block becomes, when set
    Played played_a, played_b;  // told what each end's speaker played, when set
    // The share of the measured blocks in which each end must hear the other's tone.
    double heard_share = 0.9;
    // The program's Opus encoder factory and its decoders, in place of the library's
    // own Opus factories.
    bool program_codecs = false;
    std::string field_trials;       // the process-wide ones when empty
    unsigned ptime_ms = 0;          // written into each remote audio section when set
    int audio_max_bitrate_bps = 0;  // the audio sender's cap when set
    // A connection that sends and one that receives for each end, in place of one
    // connection that carries both ways.
    bool send_and_receive_apart = false;

    // The settings the program's voice call gives the library.
    static LibraryCallSettings program(int audio_max_bitrate_bps, unsigned ptime_ms) {
        LibraryCallSettings s;
        s.program_codecs = true;
        s.field_trials = "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/WebRTC-IceHandshakeDtls/Enabled/";
        s.ptime_ms = ptime_ms;
        s.audio_max_bitrate_bps = audio_max_bitrate_bps;
        s.send_and_receive_apart = true;
        return s;
    }
};

// One end made directly on the library: its runtime threads (named as the program's),
// its test audio device with the end's tone and meter, and its factory.
struct LibraryEnd {
    ThreadLedger threads;
    std::unique_ptr<webrtc::TaskQueueFactory> queues = std::make_unique<NotedTaskQueueFactory>(&threads);
    std::unique_ptr<rtc::Thread> network = rtc::Thread::CreateWithSocketServer();
    std::unique_ptr<rtc::Thread> worker = rtc::Thread::Create();
    std::unique_ptr<rtc::Thread> signaling = rtc::Thread::Create();
    rtc::scoped_refptr<webrtc::AudioDeviceModule> adm;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;

    LibraryEnd(const LibraryCallSettings& settings, ToneSource tone, Shape shape, Played played, ToneMeter* hears) {
        for (auto [thread, name] :
             {std::pair{network.get(), "network_thread"}, std::pair{worker.get(), "worker_thread"},
              std::pair{signaling.get(), "signaling_thread"}}) {
            thread->SetName(name, nullptr);
            thread->Start();
            thread->BlockingCall([this] { threads.note_calling_thread(); });
        }
        adm =
            webrtc::TestAudioDeviceModule::Create(queues.get(), std::make_unique<ToneCapturer>(tone, std::move(shape)),
                                                  std::make_unique<MeterRenderer>(hears, std::move(played)), 1.0F);
        oru::media_bridge::LibraryFactoryParts parts{
            .network_thread = network.get(),
            .worker_thread = worker.get(),
            .signaling_thread = signaling.get(),
            .audio_device = adm,
            .audio_encoders = settings.program_codecs ? oru::media_bridge::make_audio_encoder_factory()
                                                      : webrtc::CreateOpusAudioEncoderFactory(),
            .audio_decoders = settings.program_codecs ? oru::media_bridge::make_audio_decoder_factory()
                                                      : webrtc::CreateOpusAudioDecoderFactory(),
            .video_encoders = webrtc::CreateBuiltinVideoEncoderFactory(),
            .video_decoders = webrtc::CreateBuiltinVideoDecoderFactory()};
        if (!settings.field_trials.empty())
            parts.field_trials = webrtc::FieldTrials::CreateNoGlobal(settings.field_trials);
        parts.task_queues = std::make_unique<NotedTaskQueueFactory>(&threads);
        factory = oru::media_bridge::create_library_factory(std::move(parts));
        webrtc::PeerConnectionFactoryInterface::Options options;
        options.network_ignore_mask = 0;  // loopback only on this machine
        factory->SetOptions(options);
    }
    ~LibraryEnd() {
        factory = nullptr;
        adm = nullptr;
        worker->Stop();
        signaling->Stop();
        network->Stop();
    }
    // The microphone's track, with the audio processing stages off: the program's
    // track sends what its source is given (its own chain processed it before), and
    // so does this one.
    rtc::scoped_refptr<webrtc::AudioTrackInterface> microphone(const std::string& label) {
        cricket::AudioOptions off;
        off.echo_cancellation = false;
        off.auto_gain_control = false;
        off.noise_suppression = false;
        off.highpass_filter = false;
        return factory->CreateAudioTrack(label, factory->CreateAudioSource(off).get());
    }
};

// The call: its two ends and their connections, connected by the constructor (see
// `connected`), with a second for the jitter buffers to fill.
class LibraryCall {
public:
    explicit LibraryCall(const LibraryCallSettings& settings)
        : settings_(settings),
          a_hears_(settings.tone_b.frequency),
          b_hears_(settings.tone_a.frequency),
          end_a_(settings, settings.tone_a, settings.shape_a, settings.played_a, &a_hears_),
          end_b_(settings, settings.tone_b, settings.shape_b, settings.played_b, &b_hears_) {
        if (settings.send_and_receive_apart) {
            links_.push_back(std::make_unique<Link>());  // A sends, B receives
            links_.push_back(std::make_unique<Link>());  // B sends, A receives
            connected_ =
                connect(*links_[0], end_a_, end_b_, true, false) && connect(*links_[1], end_b_, end_a_, true, false);
        } else {
            links_.push_back(std::make_unique<Link>());
            connected_ = connect(*links_[0], end_a_, end_b_, true, true);
        }
        if (connected_) {
            tick_until(Clock::now() + 1s, [this] { tick(); });
            reset_meters();
        }
    }
    ~LibraryCall() {
        for (auto& link : links_)
            for (Peer* p : {&link->offerer, &link->answerer})
                if (p->pc) p->pc->Close();
        for (auto& link : links_) {
            link->offerer.pc = nullptr;
            link->answerer.pc = nullptr;
        }
    }
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;

    bool connected() const { return connected_; }
    // One 10 ms tick: a camera frame every third (the audio runs on the devices' own pace).
    void tick() {
        if (camera_ && n_ % 3 == 0) {
            std::memset(picture_->MutableDataY(), (n_ * 3) & 0xff, 640 * 360);
            camera_->push(webrtc::VideoFrame::Builder()
                              .set_video_frame_buffer(webrtc::I420Buffer::Copy(*picture_))
                              .set_timestamp_us(rtc::TimeMicros())
                              .build());
        }
        ++n_;
    }
    void reset_meters() {
        a_hears_.reset();
        b_hears_.reset();
    }
    Hearing a_hears_b() const { return Hearing::of(a_hears_); }
    Hearing b_hears_a() const { return Hearing::of(b_hears_); }
    bool both_ways() const {
        return a_hears_b().share() >= settings_.heard_share && b_hears_a().share() >= settings_.heard_share;
    }
    // The ids of the threads end 0 (A) or 1 (B) started.
    std::vector<pid_t> threads_of(int end) const { return (end == 0 ? end_a_ : end_b_).threads.tids(); }

private:
    struct Link {
        Peer offerer, answerer;
    };

    // Connects the link's offerer on `from` to its answerer on `to`; each sends its
    // microphone when told to.
    bool connect(Link& link, LibraryEnd& from, LibraryEnd& to, bool from_sends, bool to_sends) {
        link.offerer.other = &link.answerer;
        link.answerer.other = &link.offerer;
        webrtc::PeerConnectionInterface::RTCConfiguration config;
        config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
        link.offerer.pc =
            from.factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&link.offerer))
                .MoveValue();
        link.answerer.pc =
            to.factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&link.answerer))
                .MoveValue();
        // The offerer's microphone goes out with the bitrate cap in its first encoding,
        // as the program's senders are made: a cap set on a sender before negotiation
        // does not reach the encoder, which then runs at the codec's default rate. The
        // answerer's track is added as a track, so that the offer's audio section
        // takes it up, and its cap is set once the answer is applied.
        rtc::scoped_refptr<webrtc::RtpSenderInterface> answering;
        if (from_sends) {
            const char* label = &from == &end_a_ ? "a" : "b";
            webrtc::RtpTransceiverInit init;
            init.direction = webrtc::RtpTransceiverDirection::kSendRecv;
            init.stream_ids = {label};
            webrtc::RtpEncodingParameters encoding;
            if (settings_.audio_max_bitrate_bps > 0) encoding.max_bitrate_bps = settings_.audio_max_bitrate_bps;
            init.send_encodings = {encoding};
            (void)link.offerer.pc->AddTransceiver(from.microphone(label), init);
        }
        if (to_sends) {
            const char* label = &to == &end_a_ ? "a" : "b";
            auto added = link.answerer.pc->AddTrack(to.microphone(label), {label});
            if (added.ok()) answering = added.value();
        }
        if (settings_.video && &from == &end_a_) {
            camera_ = rtc::make_ref_counted<Camera>();
            link.offerer.pc->AddTrack(from.factory->CreateVideoTrack("cam", camera_.get()), {"a"});
        }
        auto* offer = create(link.offerer.pc.get(), true);
        if (offer == nullptr) return false;
        std::string text;
        offer->ToString(&text);
        apply(link.offerer.pc.get(), offer, true);
        apply(link.answerer.pc.get(),
              webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, with_packet_time(text, settings_.ptime_ms))
                  .release(),
              false);
        link.answerer.remote_described();
        auto* answer = create(link.answerer.pc.get(), false);
        if (answer == nullptr) return false;
        answer->ToString(&text);
        apply(link.answerer.pc.get(), answer, true);
        apply(link.offerer.pc.get(),
              webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, with_packet_time(text, settings_.ptime_ms))
                  .release(),
              false);
        link.offerer.remote_described();
        if (answering && settings_.audio_max_bitrate_bps > 0) {
            auto parameters = answering->GetParameters();
            for (auto& encoding : parameters.encodings) encoding.max_bitrate_bps = settings_.audio_max_bitrate_bps;
            (void)answering->SetParameters(parameters);
        }
        const auto deadline = Clock::now() + 15s;
        while (!(link.offerer.connected && link.answerer.connected) && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (!(link.offerer.connected && link.answerer.connected)) {
            std::fprintf(stderr, "library call did not connect\n");
            return false;
        }
        return true;
    }

    LibraryCallSettings settings_;
    ToneMeter a_hears_, b_hears_;
    LibraryEnd end_a_, end_b_;
    std::vector<std::unique_ptr<Link>> links_;
    rtc::scoped_refptr<Camera> camera_;
    rtc::scoped_refptr<webrtc::I420Buffer> picture_ = webrtc::I420Buffer::Create(640, 360);
    int n_ = 0;
    bool connected_ = false;
};

}  // namespace oru::bench::library_call
