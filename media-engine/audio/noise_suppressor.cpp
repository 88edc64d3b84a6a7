#include <algorithm>
#include <array>
#include <cmath>

#include <speex/speex_preprocess.h>

#include "oru/media_engine/audio/processing.hpp"

namespace oru::media_engine::audio {

namespace {

// speexdsp's preprocessor: spectral noise suppression and its speech probability.
class SpeexSuppressor final : public NoiseSuppressor {
public:
    SpeexSuppressor() : state_(speex_preprocess_state_init(static_cast<int>(kBlock), static_cast<int>(kRate))) {
        int on = 1;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
        // The speech probability is computed without the library's voice detector;
        // switching that on only adds its warning on standard error at every creation.
        int suppress_db = -30;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress_db);
    }
    ~SpeexSuppressor() override { speex_preprocess_state_destroy(state_); }
    SpeexSuppressor(const SpeexSuppressor&) = delete;
    SpeexSuppressor& operator=(const SpeexSuppressor&) = delete;

    float process(std::span<const float, kBlock> in, std::span<float, kBlock> out) override {
        for (std::size_t i = 0; i < kBlock; ++i) {
            const float x = in[i];
            const float r = x == x ? std::clamp(std::nearbyint(x), -32768.0F, 32767.0F) : 0.0F;
            pcm_[i] = static_cast<spx_int16_t>(r);
        }
        speex_preprocess_run(state_, pcm_.data());
        for (std::size_t i = 0; i < kBlock; ++i) out[i] = static_cast<float>(pcm_[i]);
        int prob = 0;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PROB, &prob);
        return std::clamp(static_cast<float>(prob) / 100.0F, 0.0F, 1.0F);
    }

private:
    SpeexPreprocessState* state_;
    std::array<spx_int16_t, kBlock> pcm_{};
};

}  // namespace

std::unique_ptr<NoiseSuppressor> make_noise_suppressor() { return std::make_unique<SpeexSuppressor>(); }

}  // namespace oru::media_engine::audio
