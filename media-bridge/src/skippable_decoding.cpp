/*
 * Lets chosen video streams go undecoded while their receivers carry on as if nothing had changed.
 * set_stream_decoded keeps a process-wide set of SSRCs, and every decoder made through the wrapped
 * factory looks its frames up there. A listed stream's frames are accepted and dropped; once it is
 * unlisted, its decoder stays silent until a key frame arrives.
 */
#include "skippable_decoding.hpp"

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "api/video/encoded_image.h"
#include "api/video_codecs/video_decoder.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace oru::media_bridge {
namespace {

// any mirrors whether ssrcs is non-empty. It is written only with the mutex held, so the two can't
// drift apart.
struct Undecoded {
    std::mutex mutex;
    std::unordered_set<std::uint32_t> ssrcs;
    std::atomic<bool> any = false;  // lets every frame of a client pass without the lock
};

Undecoded& undecoded() {
    static Undecoded* set = new Undecoded;  // outlives every decoder thread
    return *set;
}

// The first packet's SSRC stands for the whole frame. A frame without packet infos can't be
// matched to a stream and is never skipped. The relaxed read may notice a change slightly late;
// the set itself is read only under the lock.
bool skipped(const webrtc::EncodedImage& image) {
    auto& set = undecoded();
    if (!set.any.load(std::memory_order_relaxed) || image.PacketInfos().empty()) return false;
    std::lock_guard lock(set.mutex);
    return set.ssrcs.contains(image.PacketInfos().begin()->ssrc());
}

class SkippableDecoder final : public webrtc::VideoDecoder {
public:
    explicit SkippableDecoder(std::unique_ptr<webrtc::VideoDecoder> inner) : inner_(std::move(inner)) {}

    bool Configure(const Settings& settings) override { return inner_->Configure(settings); }

    // Suppose a stream is skipped and then unlisted: a delta frame that follows is still dropped,
    // the next key frame clears resuming_ and is decoded, and later delta frames pass. Nothing
    // here requests that key frame, so the picture returns only when one arrives.
    int32_t Decode(const webrtc::EncodedImage& image, bool missing_frames, int64_t render_time_ms) override {
        // The receiver counts a frame taken without a picture as decoded, so it waits on
        // nothing; the picture it would have made, nobody wanted.
        if (skipped(image)) {
            resuming_ = true;
            return WEBRTC_VIDEO_CODEC_OK;
        }
        if (resuming_) {
            // The frames skipped are what the next delta frames refer to.
            if (image._frameType != webrtc::VideoFrameType::kVideoFrameKey) return WEBRTC_VIDEO_CODEC_OK;
            resuming_ = false;
        }
        return inner_->Decode(image, missing_frames, render_time_ms);
    }

    int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
        return inner_->RegisterDecodeCompleteCallback(callback);
    }
    int32_t Release() override { return inner_->Release(); }
    DecoderInfo GetDecoderInfo() const override { return inner_->GetDecoderInfo(); }
    const char* ImplementationName() const override { return inner_->ImplementationName(); }

private:
    std::unique_ptr<webrtc::VideoDecoder> inner_;
    // Touched only in Decode and kept per decoder, so it needs no lock.
    bool resuming_ = false;  // frames were skipped: the next decoded one must be a key frame
};

class SkippableDecoderFactory final : public webrtc::VideoDecoderFactory {
public:
    explicit SkippableDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> inner) : inner_(std::move(inner)) {}
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return inner_->GetSupportedFormats(); }
    CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format, bool reference_scaling) const override {
        return inner_->QueryCodecSupport(format, reference_scaling);
    }
    std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override {
        auto decoder = inner_->CreateVideoDecoder(format);
        // Null is passed on unwrapped, so callers still see that the format has no decoder.
        if (!decoder) return decoder;
        return std::make_unique<SkippableDecoder>(std::move(decoder));
    }

private:
    std::unique_ptr<webrtc::VideoDecoderFactory> inner_;
};

}  // namespace

// Repeating a call changes nothing, and an SSRC may be listed before its decoder exists. An entry
// stays until the same SSRC is passed with decoded true; the end of a stream doesn't remove it.
void set_stream_decoded(std::uint32_t ssrc, bool decoded) {
    auto& set = undecoded();
    std::lock_guard lock(set.mutex);
    if (decoded)
        set.ssrcs.erase(ssrc);
    else
        set.ssrcs.insert(ssrc);
    // Updated under the same lock as the set: removing the last SSRC turns it false, and frames
    // take the lock-free path again.
    set.any = !set.ssrcs.empty();
}

std::unique_ptr<webrtc::VideoDecoderFactory> with_skippable_decoding(
    std::unique_ptr<webrtc::VideoDecoderFactory> inner) {
    return std::make_unique<SkippableDecoderFactory>(std::move(inner));
}

}  // namespace oru::media_bridge
