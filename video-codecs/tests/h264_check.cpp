/*
 * Makes the raw pictures that tests feed to an encoder, collects the access units it delivers, and
 * turns them back into pictures reduced to a few averages. A test registers an EncodedSink with
 * the encoder and hands the collected outputs to decode_all, which runs them through the given
 * decoder into a private sink. Averages are compared instead of samples because lossy coding
 * changes single samples but hardly moves a mean.
 */
#include "h264_check.hpp"

#include "api/video/i420_buffer.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace oru::video_codecs::testing {

// SetBlack leaves both chroma planes at the neutral 128, so only luma is painted here. It is
// filled row by row because the stride may be larger than the width.
webrtc::VideoFrame grey_frame(int width, int height, std::uint8_t luma, std::uint32_t rtp_timestamp) {
    auto buffer = webrtc::I420Buffer::Create(width, height);
    webrtc::I420Buffer::SetBlack(buffer.get());
    for (int row = 0; row < height; ++row) {
        std::fill_n(buffer->MutableDataY() + row * buffer->StrideY(), width, luma);
    }
    // RTP time runs at 90 kHz, so one tick is 100/9 microseconds: 3000 ticks become 33333 us, one
    // frame at 30 fps. The LL keeps the product from wrapping in 32 bits.
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(buffer)
        .set_timestamp_rtp(rtp_timestamp)
        .set_timestamp_us(rtp_timestamp * 100LL / 9)
        .build();
}

webrtc::VideoFrame edge_frame(int width, int height, std::uint32_t rtp_timestamp) {
    auto buffer = webrtc::I420Buffer::Create(width, height);
    webrtc::I420Buffer::SetBlack(buffer.get());
    // The edge is one sample wide in whichever plane is painted, so in chroma it covers two rows
    // or columns of luma.
    const auto paint = [](std::uint8_t* plane, int stride, int w, int h, std::uint8_t body, std::uint8_t edge) {
        for (int row = 0; row < h; ++row)
            for (int column = 0; column < w; ++column)
                plane[row * stride + column] = row == h - 1 || column == w - 1 ? edge : body;
    };
    paint(buffer->MutableDataY(), buffer->StrideY(), width, height, 40, kEdgeLuma);
    // V keeps the 128 from SetBlack; blue alone tells the edge from the body in chroma.
    paint(buffer->MutableDataU(), buffer->StrideU(), buffer->ChromaWidth(), buffer->ChromaHeight(), 128, kEdgeBlue);
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(buffer)
        .set_timestamp_rtp(rtp_timestamp)
        .set_timestamp_us(rtp_timestamp * 100LL / 9)
        .build();
}

webrtc::EncodedImageCallback::Result EncodedSink::OnEncodedImage(const webrtc::EncodedImage& image,
                                                                 const webrtc::CodecSpecificInfo*) {
    // The bytes are copied, so an output stays valid whatever the encoder does with its buffer
    // afterwards.
    outputs.push_back({std::vector<std::uint8_t>(image.data(), image.data() + image.size()),
                       image._frameType == webrtc::VideoFrameType::kVideoFrameKey, image.Timestamp()});
    return Result(Result::OK);
}

namespace {
class DecodedSink final : public webrtc::DecodedImageCallback {
public:
    // Sums are long long because a large bright picture passes 32 bits: 4096x2304 samples of 255
    // add up to about 2.4 billion. The divisions drop the fraction, so a mean may read just under
    // the true value.
    int32_t Decoded(webrtc::VideoFrame& frame) override {
        auto i420 = frame.video_frame_buffer()->ToI420();
        long long sum = 0;
        for (int row = 0; row < i420->height(); ++row) {
            for (int column = 0; column < i420->width(); ++column) sum += i420->DataY()[row * i420->StrideY() + column];
        }
        const int w = i420->width(), h = i420->height();
        long long last_row = 0, last_column = 0, last_blue = 0;
        for (int column = 0; column < w; ++column) last_row += i420->DataY()[(h - 1) * i420->StrideY() + column];
        for (int row = 0; row < h; ++row) last_column += i420->DataY()[row * i420->StrideY() + w - 1];
        const int chroma_w = i420->ChromaWidth(), chroma_h = i420->ChromaHeight();
        for (int column = 0; column < chroma_w; ++column)
            last_blue += i420->DataU()[(chroma_h - 1) * i420->StrideU() + column];
        frames.push_back({w, h, static_cast<int>(sum / (static_cast<long long>(w) * h)), frame.timestamp(),
                          static_cast<int>(last_row / w), static_cast<int>(last_column / h),
                          static_cast<int>(last_blue / chroma_w)});
        return 0;
    }
    // A decoder may report through either overload; both end in one entry, and the decode time and
    // QP are ignored.
    void Decoded(webrtc::VideoFrame& frame, absl::optional<int32_t>, absl::optional<uint8_t>) override {
        Decoded(frame);
    }
    std::vector<::oru::video_codecs::testing::Decoded> frames;
};
}  // namespace

// Returns an empty list if the decoder refuses the settings. Results of single Decode calls are
// ignored, so a unit that failed shows only as a missing entry; callers compare the sizes.
std::vector<Decoded> decode_all(webrtc::VideoDecoder& decoder, webrtc::VideoCodecType type,
                                const std::vector<EncodedSink::Output>& units) {
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(type);
    settings.set_number_of_cores(1);
    // 1088 is 1080 rounded up to whole macroblocks, 68 x 16.
    settings.set_max_render_resolution({1920, 1088});
    if (!decoder.Configure(settings)) return {};
    DecodedSink sink;
    // The decoder is given the address of a local, so a caller that uses it again registers
    // another callback first.
    decoder.RegisterDecodeCompleteCallback(&sink);
    for (const auto& unit : units) {
        webrtc::EncodedImage image;
        image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit.bytes.data(), unit.bytes.size()));
        image.SetTimestamp(unit.rtp);
        image._frameType = unit.key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
        decoder.Decode(image, false, 0);
    }
    decoder.Release();
    return sink.frames;
}

webrtc::VideoCodec codec_settings(webrtc::VideoCodecType type, int width, int height, unsigned kbps) {
    webrtc::VideoCodec codec;
    codec.codecType = type;
    codec.width = static_cast<std::uint16_t>(width);
    codec.height = static_cast<std::uint16_t>(height);
    codec.maxFramerate = 30;
    codec.startBitrate = kbps;
    codec.maxBitrate = kbps * 2;
    codec.minBitrate = 30;
    codec.numberOfSimulcastStreams = 0;
    codec.SetFrameDropEnabled(false);
    if (type == webrtc::kVideoCodecH264) {
        // The H264() accessor is valid only when codecType is already H.264.
        codec.H264()->numberOfTemporalLayers = 1;
    }
    return codec;
}

}  // namespace oru::video_codecs::testing
