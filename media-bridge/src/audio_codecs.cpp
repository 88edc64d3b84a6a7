#include "audio_codecs.hpp"

#include "api/audio_codecs/L16/audio_decoder_L16.h"
#include "api/audio_codecs/L16/audio_encoder_L16.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/g711/audio_decoder_g711.h"
#include "api/audio_codecs/g711/audio_encoder_g711.h"
#include "api/audio_codecs/g722/audio_decoder_g722.h"
#include "api/audio_codecs/g722/audio_encoder_g722.h"
#include "api/audio_codecs/opus/audio_decoder_multi_channel_opus.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_multi_channel_opus.h"
#include "oru/media_bridge/audio_relay.hpp"
#include "oru/video_codecs/library_build.hpp"

#include <atomic>

namespace oru::media_bridge {

absl::optional<OruOpusEncoder::Config> OruOpusEncoder::SdpToConfig(const webrtc::SdpAudioFormat& format) {
    auto config = webrtc::AudioEncoderOpus::SdpToConfig(format);
    if (config) {
        config->complexity = 10;
        config->low_rate_complexity = 10;
    }
    return config;
}

void OruOpusEncoder::AppendSupportedEncoders(std::vector<webrtc::AudioCodecSpec>* specs) {
    webrtc::AudioEncoderOpus::AppendSupportedEncoders(specs);
}

webrtc::AudioCodecInfo OruOpusEncoder::QueryAudioEncoder(const Config& config) {
    return webrtc::AudioEncoderOpus::QueryAudioEncoder(config);
}

std::unique_ptr<webrtc::AudioEncoder> OruOpusEncoder::MakeAudioEncoder(
    const Config& config, int payload_type, absl::optional<webrtc::AudioCodecPairId> codec_pair_id,
    const webrtc::FieldTrialsView* field_trials) {
    return webrtc::AudioEncoderOpus::MakeAudioEncoder(config, payload_type, codec_pair_id, field_trials);
}

namespace {

std::atomic<bool>& relayable_encoders() {
    static std::atomic<bool> on = false;
    return on;
}

// Encodes with the library's encoder until its thread is found to feed a relayed
// sender; then only keeps the packet clock, one stand-in byte per packet.
class RelayableEncoder final : public webrtc::AudioEncoder {
public:
    RelayableEncoder(std::unique_ptr<webrtc::AudioEncoder> inner, int payload_type)
        : inner_(std::move(inner)), payload_type_(payload_type) {}

    int SampleRateHz() const override { return inner_->SampleRateHz(); }
    size_t NumChannels() const override { return inner_->NumChannels(); }
    int RtpTimestampRateHz() const override { return inner_->RtpTimestampRateHz(); }
    size_t Num10MsFramesInNextPacket() const override { return inner_->Num10MsFramesInNextPacket(); }
    size_t Max10MsFramesInAPacket() const override { return inner_->Max10MsFramesInAPacket(); }
    int GetTargetBitrate() const override { return inner_->GetTargetBitrate(); }
    void Reset() override {
        frames_ = 0;
        inner_->Reset();
    }
    bool SetFec(bool enable) override { return inner_->SetFec(enable); }
    bool SetDtx(bool enable) override { return inner_->SetDtx(enable); }
    bool GetDtx() const override { return inner_->GetDtx(); }
    bool SetApplication(Application application) override { return inner_->SetApplication(application); }
    void SetMaxPlaybackRate(int frequency_hz) override { inner_->SetMaxPlaybackRate(frequency_hz); }
    void SetTargetBitrate(int target_bps) override { inner_->SetTargetBitrate(target_bps); }
    bool EnableAudioNetworkAdaptor(const std::string& config, webrtc::RtcEventLog* log) override {
        return inner_->EnableAudioNetworkAdaptor(config, log);
    }
    void DisableAudioNetworkAdaptor() override { inner_->DisableAudioNetworkAdaptor(); }
    void OnReceivedUplinkPacketLossFraction(float fraction) override {
        inner_->OnReceivedUplinkPacketLossFraction(fraction);
    }
    void OnReceivedTargetAudioBitrate(int target_bps) override { inner_->OnReceivedTargetAudioBitrate(target_bps); }
    void OnReceivedUplinkBandwidth(int target_audio_bitrate_bps, absl::optional<int64_t> bwe_period_ms) override {
        inner_->OnReceivedUplinkBandwidth(target_audio_bitrate_bps, bwe_period_ms);
    }
    void OnReceivedUplinkAllocation(webrtc::BitrateAllocationUpdate update) override {
        inner_->OnReceivedUplinkAllocation(update);
    }
    void OnReceivedRtt(int rtt_ms) override { inner_->OnReceivedRtt(rtt_ms); }
    void OnReceivedOverhead(size_t overhead_bytes_per_packet) override {
        inner_->OnReceivedOverhead(overhead_bytes_per_packet);
    }
    void SetReceiverFrameLengthRange(int min_frame_length_ms, int max_frame_length_ms) override {
        inner_->SetReceiverFrameLengthRange(min_frame_length_ms, max_frame_length_ms);
    }
    webrtc::ANAStats GetANAStats() const override { return inner_->GetANAStats(); }
    absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> GetFrameLengthRange() const override {
        return inner_->GetFrameLengthRange();
    }

protected:
    EncodedInfo EncodeImpl(uint32_t rtp_timestamp, rtc::ArrayView<const int16_t> audio, rtc::Buffer* encoded) override {
        if (!relay_fed_thread()) return inner_->Encode(rtp_timestamp, audio, encoded);
        if (frames_ == 0) first_timestamp_ = rtp_timestamp;
        if (++frames_ < inner_->Num10MsFramesInNextPacket()) return {};
        frames_ = 0;
        const std::uint8_t stand_in = 0;
        encoded->AppendData(&stand_in, 1);
        EncodedInfo info;
        info.encoded_bytes = 1;
        info.encoded_timestamp = first_timestamp_;
        info.payload_type = payload_type_;
        info.encoder_type = CodecType::kOpus;
        return info;
    }

private:
    std::unique_ptr<webrtc::AudioEncoder> inner_;
    int payload_type_;
    std::size_t frames_ = 0;
    uint32_t first_timestamp_ = 0;
};

}  // namespace

bool& relay_fed_thread() {
    thread_local bool fed = false;
    return fed;
}

std::unique_ptr<webrtc::AudioEncoder> RelayableOpusEncoder::MakeAudioEncoder(
    const Config& config, int payload_type, absl::optional<webrtc::AudioCodecPairId> codec_pair_id,
    const webrtc::FieldTrialsView* field_trials) {
    auto inner = OruOpusEncoder::MakeAudioEncoder(config, payload_type, codec_pair_id, field_trials);
    if (!inner) return inner;
    return std::make_unique<RelayableEncoder>(std::move(inner), payload_type);
}

void use_relayable_audio_encoders() { relayable_encoders() = true; }

rtc::scoped_refptr<webrtc::AudioEncoderFactory> make_audio_encoder_factory() {
    if (relayable_encoders())
        return webrtc::CreateAudioEncoderFactory<RelayableOpusEncoder, webrtc::AudioEncoderMultiChannelOpus,
                                                 webrtc::AudioEncoderG722, webrtc::AudioEncoderG711,
                                                 webrtc::AudioEncoderL16>();
    return webrtc::CreateAudioEncoderFactory<OruOpusEncoder, webrtc::AudioEncoderMultiChannelOpus,
                                             webrtc::AudioEncoderG722, webrtc::AudioEncoderG711,
                                             webrtc::AudioEncoderL16>();
}

rtc::scoped_refptr<webrtc::AudioDecoderFactory> make_audio_decoder_factory() {
    return webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderMultiChannelOpus,
                                             webrtc::AudioDecoderG722, webrtc::AudioDecoderG711,
                                             webrtc::AudioDecoderL16>();
}

}  // namespace oru::media_bridge
