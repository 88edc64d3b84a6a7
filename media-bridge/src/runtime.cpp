#include "oru/media_bridge/runtime.hpp"

#include <memory>
#include <string>

#include "api/audio_codecs/opus_audio_decoder_factory.h"
#include "api/audio_codecs/opus_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/field_trials.h"
#include "api/peer_connection_interface.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"

#include "external_audio_device.hpp"
#include "oru/webrtc_binding/runtime.hpp"

namespace oru::media_bridge {

namespace {

constexpr const char* kZeroPlayoutDelayTrial = "WebRTC-ZeroPlayoutDelay/min_pacing:0ms,max_decode_queue_size:8/";

class BridgeAudioProcessing final : public webrtc_binding::AudioProcessingModule {
public:
    explicit BridgeAudioProcessing(rtc::scoped_refptr<webrtc::AudioProcessing> apm) : apm_(std::move(apm)) {}

    std::expected<void, std::string> set_stream_delay_ms(std::int32_t delay_ms) override {
        return answer(apm_->set_stream_delay_ms(delay_ms));
    }

    std::expected<void, std::string> process_stream(std::int16_t* samples, std::size_t length,
                                                    std::uint32_t sample_rate, std::uint32_t channels) override {
        return run(samples, length, sample_rate, channels, false);
    }

    std::expected<void, std::string> process_reverse_stream(std::int16_t* samples, std::size_t length,
                                                            std::uint32_t sample_rate,
                                                            std::uint32_t channels) override {
        return run(samples, length, sample_rate, channels, true);
    }

private:
    static std::expected<void, std::string> answer(int code) {
        if (code == webrtc::AudioProcessing::kNoError) return {};
        return std::unexpected("audio processing error " + std::to_string(code));
    }

    std::expected<void, std::string> run(std::int16_t* samples, std::size_t length, std::uint32_t rate,
                                         std::uint32_t channels, bool reverse) {
        if (auto ok = webrtc_binding::check_audio_block(length, rate, channels); !ok) return ok;
        const std::size_t frame = static_cast<std::size_t>(rate / 100) * channels;
        const webrtc::StreamConfig config(static_cast<int>(rate), channels);
        for (std::size_t at = 0; at < length; at += frame) {
            int code = reverse ? apm_->ProcessReverseStream(samples + at, config, config, samples + at)
                               : apm_->ProcessStream(samples + at, config, config, samples + at);
            if (auto ok = answer(code); !ok) return ok;
        }
        return {};
    }

    rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
};

class BridgeRuntime final : public webrtc_binding::Runtime {
public:
    explicit BridgeRuntime(bool zero_playout_delay) : zero_playout_delay_(zero_playout_delay) {
        network_ = rtc::Thread::CreateWithSocketServer();
        network_->SetName("oru-rtc-network", nullptr);
        network_->Start();
        worker_ = rtc::Thread::Create();
        worker_->SetName("oru-rtc-worker", nullptr);
        worker_->Start();
        signaling_ = rtc::Thread::Create();
        signaling_->SetName("oru-rtc-signaling", nullptr);
        signaling_->Start();

        device_ = worker_->BlockingCall([] { return rtc::make_ref_counted<ExternalAudioDevice>(); });
        std::unique_ptr<webrtc::FieldTrialsView> trials;
        if (zero_playout_delay_) trials = webrtc::FieldTrials::CreateNoGlobal(kZeroPlayoutDelayTrial);
        factory_ = webrtc::CreatePeerConnectionFactory(
            network_.get(), worker_.get(), signaling_.get(), device_, webrtc::CreateOpusAudioEncoderFactory(),
            webrtc::CreateOpusAudioDecoderFactory(), webrtc::CreateBuiltinVideoEncoderFactory(),
            webrtc::CreateBuiltinVideoDecoderFactory(), nullptr, nullptr, nullptr, std::move(trials));
        binding_device_ = std::make_shared<BindingAudioDevice>(device_);
    }

    ~BridgeRuntime() override {
        factory_ = nullptr;
        binding_device_.reset();
        worker_->BlockingCall([this] { device_ = nullptr; });
        signaling_->Stop();
        worker_->Stop();
        network_->Stop();
    }

    bool valid() const { return factory_ != nullptr; }

    std::shared_ptr<webrtc_binding::AudioDevice> audio_device() override { return binding_device_; }

    std::unique_ptr<webrtc_binding::AudioProcessingModule> new_audio_processing(bool echo_cancellation,
                                                                               bool gain_control,
                                                                               bool high_pass_filter,
                                                                               bool noise_suppression) override {
        webrtc::AudioProcessing::Config config;
        config.echo_canceller.enabled = echo_cancellation;
        config.echo_canceller.mobile_mode = false;
        config.gain_controller1.enabled = gain_control;
        config.gain_controller1.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveDigital;
        config.gain_controller1.analog_gain_controller.enabled = false;
        config.high_pass_filter.enabled = high_pass_filter;
        config.noise_suppression.enabled = noise_suppression;
        config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kHigh;
        config.pipeline.maximum_internal_processing_rate = 48000;
        auto apm = webrtc::AudioProcessingBuilder().SetConfig(config).Create();
        if (!apm) return nullptr;
        webrtc::ProcessingConfig streams = {{webrtc::StreamConfig(48000, 1), webrtc::StreamConfig(48000, 1),
                                             webrtc::StreamConfig(48000, 1), webrtc::StreamConfig(48000, 1)}};
        apm->Initialize(streams);
        return std::make_unique<BridgeAudioProcessing>(std::move(apm));
    }

    bool has_zero_playout_delay() const override { return zero_playout_delay_; }

private:
    bool zero_playout_delay_;
    std::unique_ptr<rtc::Thread> network_;
    std::unique_ptr<rtc::Thread> worker_;
    std::unique_ptr<rtc::Thread> signaling_;
    rtc::scoped_refptr<ExternalAudioDevice> device_;
    std::shared_ptr<BindingAudioDevice> binding_device_;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

}  // namespace

void install_webrtc_runtime() {
    rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
    webrtc_binding::Runtime::install_factory([](bool zero_playout_delay) -> std::shared_ptr<webrtc_binding::Runtime> {
        auto runtime = std::make_shared<BridgeRuntime>(zero_playout_delay);
        if (!runtime->valid()) return nullptr;
        return runtime;
    });
}

}  // namespace oru::media_bridge
