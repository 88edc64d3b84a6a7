/*
 * Puts the WebRTC engine behind the bridge and binding interfaces. install_webrtc_runtime first
 * installs the bridge, then registers a callback that builds a runtime on demand; that runtime
 * owns one peer connection factory and forwards to it. The factory starts the engine's threads,
 * wires device, codecs and mixer into a parts list, and from then on makes connections, tracks and
 * sources. Construction failures don't throw here: the object is built anyway, valid() reports
 * false, and the creating function returns null in its place. Teardown order matters, because the
 * audio device has to be let go on the worker thread while that thread still runs.
 */
#include "oru/media_bridge/runtime.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "api/field_trials.h"
#include "api/peer_connection_interface.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "oru/video_codecs/library_build.hpp"
#include "rtc_base/helpers.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"

#include "audio_source.hpp"
#include "skippable_decoding.hpp"
#include "e2ee.hpp"
#include "adm_proxy.hpp"
#include "audio_codecs.hpp"
#include "gain_mixer.hpp"
#include "library_factory.hpp"
#include "objects.hpp"
#include "oru/base/log.hpp"
#include "oru/base/utf8.hpp"
#include "oru/video_codecs/av1_codec.hpp"
#include "oru/video_codecs/encoder_factory.hpp"
#include "oru/video_codecs/passthrough_encoder.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "oru/webrtc_binding/runtime.hpp"
#include "peer_connection.hpp"
#include "rtc_runtime.hpp"
#include "video_track.hpp"

namespace oru::media_bridge {

// Defined beside the session description objects.
[[nodiscard]] std::expected<std::unique_ptr<bridge::SessionDescription>, bridge::Failure> parse_session_description(
    std::uint32_t type, const std::string& sdp);
[[nodiscard]] std::expected<std::shared_ptr<bridge::IceCandidate>, bridge::Failure> parse_ice_candidate(
    const std::string& sdp_mid, std::int32_t sdp_mline_index, const std::string& candidate);

namespace {

namespace wb = webrtc_binding;

// Adapts the engine's audio processing module to blocks of 16-bit samples that are rewritten in
// place. Both directions go through run, which cuts a block into the 10 ms frames the engine works
// on.
class BridgeAudioProcessing final : public wb::AudioProcessingModule {
public:
    explicit BridgeAudioProcessing(rtc::scoped_refptr<webrtc::AudioProcessing> apm) : apm_(std::move(apm)) {}

    // Any code other than kNoError becomes an error, so a warning from the engine is reported as a
    // failure too.
    [[nodiscard]] std::expected<void, std::string> set_stream_delay_ms(std::int32_t delay_ms) override {
        if (apm_->set_stream_delay_ms(delay_ms) != webrtc::AudioProcessing::kNoError)
            return std::unexpected(std::string("Failed to set stream delay"));
        return {};
    }

    [[nodiscard]] std::expected<void, std::string> process_stream(std::int16_t* samples, std::size_t length,
                                                                  std::uint32_t sample_rate,
                                                                  std::uint32_t channels) override {
        return run(samples, length, sample_rate, channels, false);
    }

    // Takes the far-end audio, the signal about to be played, which the echo canceller uses as its
    // reference for what process_stream receives from the microphone.
    [[nodiscard]] std::expected<void, std::string> process_reverse_stream(std::int16_t* samples, std::size_t length,
                                                                          std::uint32_t sample_rate,
                                                                          std::uint32_t channels) override {
        return run(samples, length, sample_rate, channels, true);
    }

private:
    // length counts samples over all channels, not samples per channel, and samples must hold that
    // many. The outcome is that of the first failing frame; later frames are not tried.
    [[nodiscard]] std::expected<void, std::string> run(std::int16_t* samples, std::size_t length, std::uint32_t rate,
                                                       std::uint32_t channels, bool reverse) {
        // This has to come before the loop, which has no guard of its own: a rate below 100 or
        // zero channels would make the step zero and never advance, and a partial last frame would
        // be processed as if it were whole.
        if (auto ok = wb::check_audio_block(length, rate, channels); !ok) return ok;
        // Samples in 10 ms over all channels. At 48000 Hz in stereo that is 480 * 2 = 960, so a
        // block of 1920 samples takes two passes, at offsets 0 and 960.
        const std::size_t frame = static_cast<std::size_t>(rate / 100) * channels;
        const webrtc::StreamConfig config(static_cast<int>(rate), channels);
        for (std::size_t at = 0; at < length; at += frame) {
            // Source and destination are the same pointer and share one config, so the result
            // replaces the input with rate and channel count unchanged.
            int code = reverse ? apm_->ProcessReverseStream(samples + at, config, config, samples + at)
                               : apm_->ProcessStream(samples + at, config, config, samples + at);
            // Blocks before a failing one stay processed, those after it untouched.
            if (code != webrtc::AudioProcessing::kNoError)
                return std::unexpected(
                    std::string(reverse ? "Failed to process reverse stream" : "Failed to process stream"));
        }
        return {};
    }

    rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
};

// Each entry is a name and a value, both closed by a slash, so entries can be joined without a
// separator; dropping a trailing slash would fuse two of them. With both flags off the result is
// empty, which the constructor takes as no trials at all.
std::string field_trials(bool zero_playout_delay, bool enable_warp) {
    std::string trials;
    if (zero_playout_delay) trials += "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/";
    if (enable_warp) trials += "WebRTC-IceHandshakeDtls/Enabled/";
    return trials;
}

// The engine's runtime: its three threads, the synthetic audio device, the gain mixer
// and the engine's factory. Destroying it stops the threads.
class BridgePeerConnectionFactory final : public bridge::PeerConnectionFactory,
                                          public std::enable_shared_from_this<BridgePeerConnectionFactory> {
public:
    // Builds everything in dependency order: threads, device, parts, engine factory, binding
    // device. If the engine factory can't be created, the constructor still completes with
    // factory_ null, so valid() has to be checked before the object is used.
    BridgePeerConnectionFactory(bool zero_playout_delay, bool enable_warp) : runtime_(RtcRuntime::create()) {
        auto* network = runtime_->network_thread();
        auto* worker = runtime_->worker_thread();
        auto* signaling = runtime_->signaling_thread();
        // The device is created on the worker thread, the same thread the destructor releases it
        // on. The call blocks, so device_ is set by the time it goes into the parts below.
        device_ = worker->BlockingCall(
            [worker] { return rtc::make_ref_counted<AdmProxy>(worker, rtc::make_ref_counted<ExternalAudioDevice>()); });
        auto trials = field_trials(zero_playout_delay, enable_warp);
        if (zero_playout_delay)
            RTC_LOG(LS_INFO) << "WebRTC zero playout delay enabled with field trial: "
                             << "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/";
        if (enable_warp)
            RTC_LOG(LS_INFO) << "WebRTC WARP: SPED enabled via field trial WebRTC-IceHandshakeDtls/Enabled/ (SNAP "
                                "unavailable: this engine has no setting for it)";
        LibraryFactoryParts parts;
        parts.network_thread = network;
        parts.worker_thread = worker;
        parts.signaling_thread = signaling;
        parts.audio_device = device_;
        parts.audio_encoders = make_audio_encoder_factory();
        parts.audio_decoders = make_audio_decoder_factory();
        // The hardware H.264 chain in front of the software encoders; AV1 both ways; the
        // pass-through for senders pinned to pre-encoded frames.
        parts.video_encoders = with_encoded_frame_context(std::make_unique<video_codecs::VideoEncoderFactory>(
            video_codecs::system_hardware_families(),
            std::make_unique<video_codecs::PassthroughVideoEncoderFactory>()));
        // The wrapper lets set_stream_decoded switch off decoding for single streams without
        // touching the decoders themselves.
        parts.video_decoders = with_skippable_decoding(video_codecs::make_video_decoder_factory());
        parts.audio_mixer = rtc::make_ref_counted<GainMixer>();
        if (!trials.empty()) parts.field_trials = webrtc::FieldTrials::CreateNoGlobal(trials);
        factory_ = create_library_factory(std::move(parts));
        if (!factory_) RTC_LOG(LS_ERROR) << "Failed to create PeerConnectionFactory: " << std::strerror(errno);
        if (factory_) {
            // Loopback candidates too: a machine whose only interface is `lo` must connect.
            webrtc::PeerConnectionFactoryInterface::Options options;
            // The engine's default mask leaves out loopback adapters; zero ignores no adapter
            // type.
            options.network_ignore_mask = 0;
            factory_->SetOptions(options);
        }
        // Shares device_ with the engine factory, so the binding and the engine work on one and
        // the same device.
        binding_device_ = std::make_shared<BindingAudioDevice>(runtime_, device_);
    }

    // Releases from the outside in. The engine factory goes first because it uses the device, then
    // the binding's handle to it, then this object's own reference. runtime_ is not reset here; as
    // the first member declared it is destroyed last.
    ~BridgePeerConnectionFactory() override {
        RTC_LOG(LS_VERBOSE) << "PeerConnectionFactory::~PeerConnectionFactory()";
        factory_ = nullptr;
        binding_device_.reset();
        // Blocks until the worker thread has dropped the reference, so this can't overlap with the
        // release of runtime_ that follows.
        runtime_->worker_thread()->BlockingCall([this] { device_ = nullptr; });
    }

    // The methods that use factory_ don't test it for null, so a factory that reports false here
    // must not be handed out.
    bool valid() const { return factory_ != nullptr; }

    // Queues the job on the signaling thread and returns without waiting for it. The wrapper
    // lambda is mutable because calling a move_only_function<void()> needs a non-const object.
    void post_to_library(std::move_only_function<void()> job) override {
        runtime_->signaling_thread()->PostTask([job = std::move(job)]() mutable { job(); });
    }

    // The engine keeps only a raw pointer to the observer, so the native observer has to outlive
    // the connection. On success both are handed over together; on failure the observer is
    // destroyed on return.
    [[nodiscard]] std::expected<std::shared_ptr<bridge::PeerConnection>, bridge::Failure> create_peer_connection(
        const bridge::Configuration& configuration, std::shared_ptr<bridge::PeerConnectionObserver> observer) override {
        auto native = std::make_unique<NativePeerConnectionObserver>(runtime_, std::move(observer));
        webrtc::PeerConnectionDependencies dependencies(native.get());
        auto made = factory_->CreatePeerConnectionOrError(engine_configuration(configuration), std::move(dependencies));
        if (!made.ok()) {
            RTC_LOG(LS_ERROR) << "Failed to create peer connection: " << made.error().message();
            // The engine's own message goes to the log only; the caller gets this fixed text.
            return std::unexpected(wb::write_rtc_error({wb::kEngineInternalError, "failed to initialize pc"}));
        }
        // Passes on a shared reference to this factory, which works only while the object is owned
        // by a shared_ptr, as it is when made by create_peer_connection_factory.
        return new_bridge_peer_connection(std::move(native), made.MoveValue(), shared_from_this(), runtime_);
    }

    // The track takes its own reference to the engine source, so the local one may end with this
    // call.
    std::shared_ptr<bridge::MediaStreamTrack> create_audio_track(
        const std::string& label, std::shared_ptr<wb::NativeAudioSource> source) override {
        auto engine_source = BridgeAudioSource::create(std::move(source));
        return runtime_->get_or_create_track(factory_->CreateAudioTrack(label, engine_source.get()));
    }

    // Unlike create_audio_track, no source is passed in: the samples come from the audio device
    // the engine was built with. Returns null if the engine gives no source.
    std::shared_ptr<bridge::MediaStreamTrack> create_device_audio_source(const std::string& label) override {
        cricket::AudioOptions options;
        options.echo_cancellation = true;
        options.auto_gain_control = true;
        options.noise_suppression = true;
        auto source = factory_->CreateAudioSource(options);
        if (!source) {
            RTC_LOG(LS_ERROR) << "Failed to create device audio source";
            return nullptr;
        }
        return runtime_->get_or_create_track(factory_->CreateAudioTrack(label, source.get()));
    }

    std::shared_ptr<bridge::VideoTrackSource> create_video_source(std::int32_t width, std::int32_t height,
                                                                  bool is_screencast) override {
        return new_video_source(width, height, is_screencast, runtime_->worker_thread());
    }

    // source must not be null, since it is dereferenced without a check.
    std::shared_ptr<bridge::MediaStreamTrack> create_video_track(
        const std::string& label, std::shared_ptr<bridge::VideoTrackSource> source) override {
        return runtime_->get_or_create_track(factory_->CreateVideoTrack(label, engine_video_source(*source).get()));
    }

    std::shared_ptr<wb::AudioDevice> audio_device_controller() override { return binding_device_; }

    // The cast carries the number over unchanged, so both enums have to number their media types
    // alike.
    wb::RtpCapabilities sender_capabilities(wb::MediaType media) override {
        return binding_capabilities(factory_->GetRtpSenderCapabilities(static_cast<cricket::MediaType>(media)));
    }

    // Builds a standalone processing module that doesn't depend on factory_ or on the engine's
    // threads. Returns null if the builder yields nothing.
    std::unique_ptr<wb::AudioProcessingModule> new_audio_processing(bool echo_cancellation, bool gain_control,
                                                                    bool high_pass_filter,
                                                                    bool noise_suppression) override {
        // The engine's defaults but for the four stages: gain control is the second
        // controller with its adaptive digital gain, noise suppression at its default level.
        webrtc::AudioProcessing::Config config;
        config.echo_canceller.enabled = echo_cancellation;
        config.gain_controller2.enabled = gain_control;
        config.gain_controller2.adaptive_digital.enabled = gain_control;
        // These values are set even when gain control is off, where they have no effect. The gain
        // starts at 15 dB, may rise to 50 dB and moves by at most 6 dB a second, so covering the
        // full 35 dB takes nearly six seconds.
        auto& digital = config.gain_controller2.adaptive_digital;
        digital.headroom_db = 5.0F;
        digital.max_gain_db = 50.0F;
        digital.initial_gain_db = 15.0F;
        digital.max_gain_change_db_per_second = 6.0F;
        digital.max_output_noise_level_dbfs = -50.0F;
        config.high_pass_filter.enabled = high_pass_filter;
        config.noise_suppression.enabled = noise_suppression;
        config.pipeline.maximum_internal_processing_rate = 48000;
        auto apm = webrtc::AudioProcessingBuilder().SetConfig(config).Create();
        if (!apm) return nullptr;
        // The four entries are input, output, reverse input and reverse output, all starting as 48
        // kHz mono. This is only a starting format: run passes the real one with each frame, and
        // the engine reinitialises itself when it differs.
        webrtc::ProcessingConfig streams = {{webrtc::StreamConfig(48000, 1), webrtc::StreamConfig(48000, 1),
                                             webrtc::StreamConfig(48000, 1), webrtc::StreamConfig(48000, 1)}};
        apm->Initialize(streams);
        return std::make_unique<BridgeAudioProcessing>(std::move(apm));
    }

private:
    // Declared first: everything below is released while the engine's threads still run.
    std::shared_ptr<RtcRuntime> runtime_;
    // Must be released on the worker thread, which is why the destructor clears it there and
    // doesn't leave it to member destruction.
    rtc::scoped_refptr<AdmProxy> device_;
    std::shared_ptr<BindingAudioDevice> binding_device_;
    // Null if the engine factory could not be created; otherwise set until the destructor runs.
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

// Hands every engine log line to the binding's callback, at every severity: the binding
// decides what it keeps, so a log level raised later still sees the engine's lines.
// The engine's lines may carry any bytes (remote SDP, device names), and the program's
// log holds UTF-8 only: invalid sequences become U+FFFD here.
class LogSink final : public rtc::LogSink {
public:
    explicit LogSink(bridge::LogCallback callback) : callback_(std::move(callback)) {}
    // Lines without a severity are not the engine's log statements.
    void OnLogMessage(const std::string&) override {}
    // Runs on whichever thread wrote the line, so the callback can't count on a particular one.
    // The severity is passed as the engine's own number, where a larger value is more severe.
    void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override {
        callback_(base::utf8_lossy(message), static_cast<int>(severity));
    }

private:
    bridge::LogCallback callback_;
};

// Holds no state of its own: every factory it makes is a separate engine with its own threads and
// device.
class BridgeImpl final : public bridge::Bridge {
public:
    // A factory whose engine part is missing is dropped here, which also stops the threads it had
    // started, so callers have to test for null only.
    std::shared_ptr<bridge::PeerConnectionFactory> create_peer_connection_factory(bool zero_playout_delay,
                                                                                  bool enable_warp) override {
        auto factory = std::make_shared<BridgePeerConnectionFactory>(zero_playout_delay, enable_warp);
        if (!factory->valid()) {
            base::logger("media_bridge")->error("the engine's peer connection factory could not be created");
            return nullptr;
        }
        return factory;
    }

    [[nodiscard]] std::expected<std::unique_ptr<bridge::SessionDescription>, bridge::Failure>
    create_session_description(std::uint32_t type, const std::string& sdp) override {
        return parse_session_description(type, sdp);
    }

    [[nodiscard]] std::expected<std::shared_ptr<bridge::IceCandidate>, bridge::Failure> create_ice_candidate(
        const std::string& sdp_mid, std::int32_t sdp_mline_index, const std::string& candidate) override {
        return parse_ice_candidate(sdp_mid, sdp_mline_index, candidate);
    }

    // Only the first callback takes effect; a later call returns without replacing it.
    void install_log_sink(bridge::LogCallback callback) override {
        static LogSink* sink = nullptr;  // installed once, kept for the life of the process
        if (sink != nullptr) return;
        sink = new LogSink(std::move(callback));
        // The engine's own output to stderr and the debugger is turned off, so its lines leave
        // through the sink alone.
        rtc::LogMessage::SetLogToStderr(false);
        rtc::LogMessage::LogToDebug(rtc::LS_NONE);
        // The engine stores the bare pointer and may log until the process ends, so the sink must
        // never be deleted.
        rtc::LogMessage::AddLogToStream(sink, rtc::LS_VERBOSE);
    }

    std::string create_random_uuid() override { return rtc::CreateRandomUuid(); }
};

// Owns one peer connection factory and answers from it, so the audio device, the processing
// modules and the connections of a runtime come from the same engine.
class BridgeRuntime final : public wb::Runtime {
public:
    explicit BridgeRuntime(bool zero_playout_delay)
        : zero_playout_delay_(zero_playout_delay),
          factory_(wb::PeerConnectionFactory::create(zero_playout_delay, true)) {}

    // Has to be true before the accessors below are called, as they use the handle without
    // checking it.
    bool valid() const { return factory_.handle() != nullptr; }
    std::shared_ptr<wb::AudioDevice> audio_device() override { return factory_.handle()->audio_device_controller(); }
    std::unique_ptr<wb::AudioProcessingModule> new_audio_processing(bool ec, bool gc, bool hpf, bool ns) override {
        return factory_.handle()->new_audio_processing(ec, gc, hpf, ns);
    }
    bool has_zero_playout_delay() const override { return zero_playout_delay_; }
    std::shared_ptr<bridge::PeerConnectionFactory> peer_connection_factory() override { return factory_.handle(); }

private:
    bool zero_playout_delay_;
    wb::PeerConnectionFactory factory_;
};

}  // namespace

// May be called repeatedly and from several threads: the first call installs, and others arriving
// meanwhile wait until it has finished.
void install_bridge() {
    static std::once_flag once;
    std::call_once(once, [] {
        bridge::install(std::make_shared<BridgeImpl>());
        install_e2ee();
    });
}

// The bridge goes in first, so it is in place before a runtime can be requested. No engine starts
// here; threads and device come into being when the registered callback is run.
void install_webrtc_runtime() {
    install_bridge();
    wb::Runtime::install_factory([](bool zero_playout_delay) -> std::shared_ptr<wb::Runtime> {
        auto runtime = std::make_shared<BridgeRuntime>(zero_playout_delay);
        // Turns a runtime without a usable factory into null, so its unchecked accessors are never
        // reached.
        if (!runtime->valid()) return nullptr;
        return runtime;
    });
}

}  // namespace oru::media_bridge
