/*
 * Copies encoded video frames out of a receiver, ahead of its decoder, into other local video
 * sources. Each frame enters at Transform, which relays it, sets whether its stream is decoded,
 * takes its trailer off if needed and passes it on to the library. The Relay handle changes
 * sources, decoding and the trailer handler while frames pass, so those settings are shared
 * through mutex_ or atomics. relay_encoded_frames builds both objects and installs the
 * transformer.
 */
#include "oru/media_bridge/encoded_relay.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "api/frame_transformer_interface.h"
#include "api/video/encoded_image.h"
#include "frame_callbacks.hpp"
#include "objects.hpp"
#include "packet_trailer_format.hpp"
#include "oru/video_codecs/encoded_frame_buffer.hpp"
#include "rtc_base/time_utils.h"
#include "skippable_decoding.hpp"
#include "video_track.hpp"

namespace oru::media_bridge {
namespace {

namespace wb = webrtc_binding;
namespace vc = video_codecs;

// Taken by value so it can be lowercased in place: "video/VP8" becomes "video/vp8" and matches. A
// name not listed gives nullopt, and the constructor then leaves that payload type out of the map.
std::optional<vc::EncodedVideoCodec> codec_of(std::string mime) {
    std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
    if (mime == "video/vp8") return vc::EncodedVideoCodec::vp8;
    if (mime == "video/vp9") return vc::EncodedVideoCodec::vp9;
    if (mime == "video/h264") return vc::EncodedVideoCodec::h264;
    if (mime == "video/h265") return vc::EncodedVideoCodec::h265;
    if (mime == "video/av1") return vc::EncodedVideoCodec::av1;
    return std::nullopt;
}

class VideoRelayTransformer : public CallbackTransform {
public:
    VideoRelayTransformer(const std::map<std::uint8_t, std::string>& codecs,
                          rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> publisher)
        : publisher_(std::move(publisher)) {
        // The map is filled only here, which is why the frame path can look it up without the
        // lock. For example {96, "VP8"} is stored as 96 to vp8.
        for (const auto& [payload_type, name] : codecs)
            if (auto codec = codec_of("video/" + name)) codecs_[payload_type] = *codec;
    }

    // A new sender can start only at a key frame, which the publisher is asked for.
    void add_source(std::shared_ptr<wb::bridge::VideoTrackSource> source) {
        {
            std::lock_guard lock(mutex_);
            sources_.push_back(std::move(source));
        }
        // Asked after the lock is released, so the publisher's source is not called with mutex_
        // held.
        ask_for_key_frame();
    }
    // Matches by address and removes duplicates too. A frame already being relayed works on its
    // own copy of the list, so it can still reach this source after the call returns.
    void remove_source(const wb::bridge::VideoTrackSource* source) {
        std::lock_guard lock(mutex_);
        std::erase_if(sources_, [&](const auto& s) { return s.get() == source; });
    }

    // Sets the last marked stream back to decoded, so a "not decoded" setting does not outlast
    // this object.
    ~VideoRelayTransformer() override {
        if (marked_ssrc_) set_stream_decoded(*marked_ssrc_, true);
    }

    // The order matters: relaying comes first so the copies still carry the trailer, and pass_on
    // comes last because it gives the frame away.
    void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
        relay(*frame);
        mark(frame->GetSsrc());
        if (decoding_) read_trailer(*frame);
        pass_on(std::move(frame));
    }

    void read_trailers(std::shared_ptr<wb::PacketTrailerHandler> into) {
        std::lock_guard lock(mutex_);
        trailers_ = std::move(into);
    }

    void set_decoding(bool on) {
        // exchange returns the old value, so repeating the current setting does nothing. The new
        // value is stored before the lock is taken, so a stream marked in between already gets it.
        if (decoding_.exchange(on) == on) return;
        {
            std::lock_guard lock(mutex_);
            if (marked_ssrc_) set_stream_decoded(*marked_ssrc_, on);
        }
        // The decoder starts again at a key frame.
        if (on) ask_for_key_frame();
    }

    // Gives {0, 0} until a key frame of a known codec has named a size.
    std::pair<int, int> size() const {
        std::lock_guard lock(mutex_);
        return {width_, height_};
    }

private:
    void ask_for_key_frame() {
        if (publisher_) publisher_->GenerateKeyFrame();
    }

    // The stream the frames come on is decoded or not as asked; a publisher's new stream
    // (another layer) takes the old one's place.
    void mark(std::uint32_t ssrc) {
        std::lock_guard lock(mutex_);
        // An empty optional equals no SSRC, so the first frame always gets past this. If frames
        // move from SSRC 111 to 222, 111 goes back to decoded and 222 takes the current setting.
        if (marked_ssrc_ == ssrc) return;
        if (marked_ssrc_) set_stream_decoded(*marked_ssrc_, true);
        marked_ssrc_ = ssrc;
        set_stream_decoded(ssrc, decoding_);
    }

    void relay(webrtc::TransformableFrameInterface& frame) {
        // A sender fed here that lost its place (a new subscriber, a lost frame) waits
        // for a key frame; only the publisher can make one.
        if (key_wanted_->exchange(false)) ask_for_key_frame();
        auto codec = codecs_.find(frame.GetPayloadType());
        if (codec == codecs_.end()) return;
        // The cast holds because relay_encoded_frames refuses receivers that are not video.
        auto& video = static_cast<webrtc::TransformableVideoFrameInterface&>(frame);
        const bool key = video.IsKeyFrame();
        std::vector<std::shared_ptr<wb::bridge::VideoTrackSource>> to;
        int width = 0, height = 0;
        {
            std::lock_guard lock(mutex_);
            // Delta frames name no size: they have the last key frame's.
            if (key && video.GetMetadata().GetWidth() != 0) {
                // Kept even when there are no sources, so one added later has a size to start
                // with.
                width_ = video.GetMetadata().GetWidth();
                height_ = video.GetMetadata().GetHeight();
            }
            width = width_;
            height = height_;
            to = sources_;
        }
        // Until a key frame has given a size, delta frames are not relayed.
        if (to.empty() || width == 0 || height == 0) return;
        const auto data = frame.GetData();
        // Create copies the bytes, so the buffer stays valid after the frame moves on. Each buffer
        // shares key_wanted_, through which a key frame can be requested at the next incoming
        // frame.
        auto buffer = rtc::make_ref_counted<vc::EncodedVideoFrameBuffer>(
            codec->second, key ? vc::EncodedFrameKind::key : vc::EncodedFrameKind::delta,
            webrtc::EncodedImageBuffer::Create(data.data(), data.size()), width, height, key_wanted_);
        // Stamped with the local clock at relay time, not the frame's RTP timestamp.
        const auto engine_frame =
            webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(rtc::TimeMicros()).build();
        for (const auto& s : to) (void)push_engine_frame(*s, engine_frame);
    }

    // The frame as the decoder takes it: its trailer's values kept, the trailer taken off.
    void read_trailer(webrtc::TransformableFrameInterface& frame) {
        // Copied under the lock, so the handler stays alive and is called without mutex_ held.
        std::shared_ptr<wb::PacketTrailerHandler> into;
        {
            std::lock_guard lock(mutex_);
            into = trailers_;
        }
        if (!into) return;
        const auto codec = codecs_.find(frame.GetPayloadType());
        // An unknown payload type counts as not AV1.
        const bool av1 = codec != codecs_.end() && codec->second == vc::EncodedVideoCodec::av1;
        const auto data = frame.GetData();
        auto [payload, found] = StripTrailer(ByteView(data.data(), data.size()), av1);
        if (!found) return;
        // Stored before the frame is passed on, so the values are there by the time it reaches the
        // decoder.
        into->store_frame_metadata(frame.GetTimestamp(), {found->user_timestamp, found->frame_id, found->user_data},
                                   frame.GetSsrc());
        frame.SetData(payload);
    }

    std::unordered_map<std::uint8_t, vc::EncodedVideoCodec> codecs_;   // fixed at creation
    rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> publisher_;  // the received track's source
    // Shared with the buffers, so it stays valid for one that outlives this object.
    std::shared_ptr<std::atomic<bool>> key_wanted_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> decoding_ = true;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<wb::bridge::VideoTrackSource>> sources_;
    int width_ = 0;
    int height_ = 0;
    std::optional<std::uint32_t> marked_ssrc_;
    std::shared_ptr<wb::PacketTrailerHandler> trailers_;  // where read trailers go, once asked
};

// The binding's handle keeps the library's reference alive.
class Relay final : public EncodedFrameRelay {
public:
    explicit Relay(rtc::scoped_refptr<VideoRelayTransformer> transformer) : transformer_(std::move(transformer)) {}
    void add_source(std::shared_ptr<wb::bridge::VideoTrackSource> source) override {
        transformer_->add_source(std::move(source));
    }
    void remove_source(const wb::bridge::VideoTrackSource* source) override { transformer_->remove_source(source); }
    void set_decoding(bool on) override { transformer_->set_decoding(on); }
    std::pair<int, int> size() const override { return transformer_->size(); }
    void read_trailers(std::shared_ptr<wb::PacketTrailerHandler> into) override {
        transformer_->read_trailers(std::move(into));
    }

private:
    rtc::scoped_refptr<VideoRelayTransformer> transformer_;
};

}  // namespace

[[nodiscard]] std::expected<std::shared_ptr<EncodedFrameRelay>, std::string> relay_encoded_frames(
    const wb::RtpReceiver& receiver, const std::map<std::uint8_t, std::string>& codec_by_payload_type) {
    if (!receiver.handle()) return std::unexpected(std::string("no receiver"));
    auto engine = engine_receiver(*receiver.handle());
    if (!engine || engine->media_type() != cricket::MEDIA_TYPE_VIDEO)
        return std::unexpected(std::string("not a video receiver"));
    // Stays null when the receiver has no video track; key frame requests then do nothing.
    rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> publisher;
    if (auto track = engine->track(); track && track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind)
        publisher = rtc::scoped_refptr<webrtc::VideoTrackSourceInterface>(
            static_cast<webrtc::VideoTrackInterface*>(track.get())->GetSource());
    auto transformer = rtc::make_ref_counted<VideoRelayTransformer>(codec_by_payload_type, std::move(publisher));
    engine->SetDepacketizerToDecoderFrameTransformer(transformer);
    // The engine and the handle each hold a reference, so the transformer lives until both let go.
    return std::make_shared<Relay>(transformer);
}

}  // namespace oru::media_bridge
