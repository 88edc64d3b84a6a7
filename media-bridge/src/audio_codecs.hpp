#pragma once

// The audio codecs the engine is given: Opus (always at the highest complexity),
// multichannel Opus, G.722, G.711 and L16, both ways, asked in that order.

#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"

namespace oru::media_bridge {

// The library's Opus encoder, configured with complexity 10 at every rate whatever the
// format asks for.
struct OruOpusEncoder {
    using Config = webrtc::AudioEncoderOpusConfig;
    static absl::optional<Config> SdpToConfig(const webrtc::SdpAudioFormat& format);
    static void AppendSupportedEncoders(std::vector<webrtc::AudioCodecSpec>* specs);
    static webrtc::AudioCodecInfo QueryAudioEncoder(const Config& config);
    static std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(
        const Config& config, int payload_type, absl::optional<webrtc::AudioCodecPairId> codec_pair_id = absl::nullopt,
        const webrtc::FieldTrialsView* field_trials = nullptr);
};

// The same Opus encoder, but on a sender a relay feeds it sends the relayed frames
// instead of encoding.
struct RelayableOpusEncoder : OruOpusEncoder {
    static std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(
        const Config& config, int payload_type, absl::optional<webrtc::AudioCodecPairId> codec_pair_id = absl::nullopt,
        const webrtc::FieldTrialsView* field_trials = nullptr);
};

// Wraps an encoder so that, on a sender a relay feeds, it sends the relayed frames.
std::unique_ptr<webrtc::AudioEncoder> relayable_encoder(std::unique_ptr<webrtc::AudioEncoder> inner, int payload_type);

// With `use_relayable_audio_encoders` called, the Opus encoders are relayable ones.
rtc::scoped_refptr<webrtc::AudioEncoderFactory> make_audio_encoder_factory();
rtc::scoped_refptr<webrtc::AudioDecoderFactory> make_audio_decoder_factory();

}  // namespace oru::media_bridge
