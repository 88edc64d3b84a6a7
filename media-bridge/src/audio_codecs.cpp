/*
 * Builds the codec factories that turn negotiated formats into encoders and decoders. The encoder
 * factory asks each listed type's SdpToConfig in turn, and the first to accept a format makes the
 * encoder. A process-wide flag decides whether the Opus entry wraps its encoders for relaying. It
 * is read when a factory is built, so use_relayable_audio_encoders must be called before that; a
 * factory already made keeps its kind.
 */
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

// An empty result means Opus does not accept the format; it goes back unchanged so that the
// factory tries the next codec.
absl::optional<OruOpusEncoder::Config> OruOpusEncoder::SdpToConfig(const webrtc::SdpAudioFormat& format) {
    auto config = webrtc::AudioEncoderOpus::SdpToConfig(format);
    if (config) {
        // Both fields are set because the library switches to the second at low bitrates; with
        // only the first, complexity could still vary with the rate.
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

}  // namespace

// Hides the inherited function of the same name: the factory template picks it by type, with no
// virtual call. SdpToConfig is still the inherited one, so complexity stays 10 here too.
std::unique_ptr<webrtc::AudioEncoder> RelayableOpusEncoder::MakeAudioEncoder(
    const Config& config, int payload_type, absl::optional<webrtc::AudioCodecPairId> codec_pair_id,
    const webrtc::FieldTrialsView* field_trials) {
    auto inner = OruOpusEncoder::MakeAudioEncoder(config, payload_type, codec_pair_id, field_trials);
    // A null encoder is handed back unwrapped, since the wrapper calls its inner encoder without
    // checking it.
    if (!inner) return inner;
    return relayable_encoder(std::move(inner), payload_type);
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

// The flag plays no part here: the decoders are the same whether or not the encoders are
// relayable.
rtc::scoped_refptr<webrtc::AudioDecoderFactory> make_audio_decoder_factory() {
    return webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderMultiChannelOpus,
                                             webrtc::AudioDecoderG722, webrtc::AudioDecoderG711,
                                             webrtc::AudioDecoderL16>();
}

}  // namespace oru::media_bridge
