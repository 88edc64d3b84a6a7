#include "oru/media_bridge/audio_relay.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "api/frame_transformer_interface.h"
#include "audio_codecs.hpp"
#include "frame_callbacks.hpp"
#include "objects.hpp"

namespace oru::media_bridge {
namespace {

namespace wb = webrtc_binding;

// What one fed sender's encoder does at each 10 ms of its source: nothing, or send a
// frame. The relay adds the steps of a frame before the silence that carries them, so
// the encoder meets them in order. Steps whose silence never reached the encoder (a
// sender not yet sending drops its audio) are mended when the next frame comes: the
// empty ones go, and of the frames only the last few stay, so the delay stays short.
struct Steps {
    static constexpr std::size_t frames_kept = 3;
    std::mutex mutex;
    std::deque<std::optional<std::vector<std::uint8_t>>> steps;
    void add(std::uint32_t empty_before, rtc::ArrayView<const std::uint8_t> frame) {
        std::lock_guard lock(mutex);
        std::erase_if(steps, [](const auto& step) { return !step; });
        while (steps.size() >= frames_kept) steps.pop_front();
        steps.insert(steps.end(), empty_before, std::nullopt);
        steps.emplace_back(std::vector<std::uint8_t>(frame.begin(), frame.end()));
    }
    // The next step, or none when no step waits.
    std::optional<std::optional<std::vector<std::uint8_t>>> next() {
        std::lock_guard lock(mutex);
        if (steps.empty()) return std::nullopt;
        auto front = std::move(steps.front());
        steps.pop_front();
        return front;
    }
};

// The steps of the sender whose encoder runs on this thread, once its transform has
// seen it: each sender's encoder has a thread of its own.
std::weak_ptr<Steps>& fed_steps() {
    thread_local std::weak_ptr<Steps> steps;
    return steps;
}

// On the publisher's receiver: each Opus frame to every fed sender, with the silence
// that spaces it as its publisher spaced it, and the frame itself on to the receiver's
// decoder.
class ReceiveTap : public CallbackTransform {
public:
    struct Feed {
        std::shared_ptr<Steps> steps;
        std::shared_ptr<wb::NativeAudioSource> clock;
    };

    explicit ReceiveTap(const std::map<std::uint8_t, std::string>& codecs) {
        for (const auto& [payload_type, name] : codecs) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (lower == "opus") opus_.insert(payload_type);
        }
    }
    void add(const std::shared_ptr<Feed>& feed) {
        std::lock_guard lock(mutex_);
        std::erase_if(feeds_, [](const auto& f) { return f.expired(); });
        feeds_.push_back(feed);
    }
    void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
        if (opus_.contains(frame->GetPayloadType())) relay(*frame);
        pass_on(std::move(frame));
    }

private:
    static constexpr std::uint32_t step_ticks = 480;   // 10 ms of Opus's 48 kHz clock
    static constexpr std::uint32_t longest_gap = 100;  // steps: a longer silence is sent as 1 s

    void relay(const webrtc::TransformableFrameInterface& frame) {
        std::vector<std::shared_ptr<Feed>> to;
        std::uint32_t steps = 1;
        {
            std::lock_guard lock(mutex_);
            // The steps since the publisher's previous frame; a frame out of order is
            // sent on at once.
            const auto ts = frame.GetTimestamp();
            const auto since = static_cast<std::int32_t>(ts - last_timestamp_);
            if (have_last_ && since > 0)
                steps = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(since) / step_ticks, 1, longest_gap);
            if (!have_last_ || since > 0) last_timestamp_ = ts;
            have_last_ = true;
            for (const auto& f : feeds_)
                if (auto held = f.lock()) to.push_back(std::move(held));
        }
        static const std::vector<std::int16_t> silence(step_ticks, 0);
        for (const auto& f : to) {
            f->steps->add(steps - 1, frame.GetData());
            for (std::uint32_t i = 0; i < steps; ++i)
                (void)f->clock->capture_frame(silence.data(), silence.size(), 48000, 1, step_ticks, nullptr, nullptr);
        }
    }

    std::set<std::uint8_t> opus_;  // fixed at creation
    std::mutex mutex_;
    std::vector<std::weak_ptr<Feed>> feeds_;
    bool have_last_ = false;
    std::uint32_t last_timestamp_ = 0;
};

// On a fed sender: the first packet its encoder made (of the silence, before it knew
// it is fed) is dropped and its thread marked, so that from then on its encoder sends
// the relayed frames; those go on as they are.
class SendSwap : public CallbackTransform {
public:
    explicit SendSwap(std::weak_ptr<Steps> steps) : steps_(std::move(steps)) {}
    void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
        if (fed_steps().lock() != steps_.lock()) {
            fed_steps() = steps_;
            return;
        }
        pass_on(std::move(frame));
    }

private:
    std::weak_ptr<Steps> steps_;
};

class Fed final : public RelayedAudioSender {
public:
    explicit Fed(std::shared_ptr<ReceiveTap::Feed> feed) : feed_(std::move(feed)) {}

private:
    std::shared_ptr<ReceiveTap::Feed> feed_;  // the only strong hold: the tap and the sender stop with it
};

class AudioRelay final : public EncodedAudioRelay {
public:
    explicit AudioRelay(rtc::scoped_refptr<ReceiveTap> tap) : tap_(std::move(tap)) {}
    [[nodiscard]] std::expected<std::unique_ptr<RelayedAudioSender>, std::string> feed(
        const wb::RtpSender& sender, std::shared_ptr<wb::NativeAudioSource> clock) override {
        if (!sender.handle()) return std::unexpected(std::string("no sender"));
        auto engine = engine_sender(*sender.handle());
        if (!engine || engine->media_type() != cricket::MEDIA_TYPE_AUDIO)
            return std::unexpected(std::string("not an audio sender"));
        if (!clock) return std::unexpected(std::string("no source to feed"));
        auto feed = std::make_shared<ReceiveTap::Feed>(ReceiveTap::Feed{std::make_shared<Steps>(), std::move(clock)});
        engine->SetEncoderToPacketizerFrameTransformer(rtc::make_ref_counted<SendSwap>(feed->steps));
        tap_->add(feed);
        return std::make_unique<Fed>(std::move(feed));
    }

private:
    rtc::scoped_refptr<ReceiveTap> tap_;
};

// Encodes with the library's encoder until its sender is found to be fed; then sends,
// at each 10 ms of silence, what the relay's steps say.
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
    void Reset() override { inner_->Reset(); }
    bool SetFec(bool enable) override { return inner_->SetFec(enable); }
    bool SetDtx(bool enable) override { return inner_->SetDtx(enable); }
    bool GetDtx() const override { return inner_->GetDtx(); }
    bool SetApplication(Application application) override { return inner_->SetApplication(application); }
    void SetMaxPlaybackRate(int frequency_hz) override { inner_->SetMaxPlaybackRate(frequency_hz); }
    void SetTargetBitrate(int target_bps) override { inner_->SetTargetBitrate(target_bps); }
    rtc::ArrayView<std::unique_ptr<webrtc::AudioEncoder>> ReclaimContainedEncoders() override {
        return inner_->ReclaimContainedEncoders();
    }
    bool EnableAudioNetworkAdaptor(const std::string& config, webrtc::RtcEventLog* log) override {
        return inner_->EnableAudioNetworkAdaptor(config, log);
    }
    void DisableAudioNetworkAdaptor() override { inner_->DisableAudioNetworkAdaptor(); }
    void OnReceivedUplinkPacketLossFraction(float fraction) override {
        inner_->OnReceivedUplinkPacketLossFraction(fraction);
    }
    void OnReceivedUplinkRecoverablePacketLossFraction(float fraction) override {
        inner_->OnReceivedUplinkRecoverablePacketLossFraction(fraction);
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
        auto steps = fed_steps().lock();
        if (!steps) return inner_->Encode(rtp_timestamp, audio, encoded);
        auto step = steps->next();
        if (!step || !*step || (*step)->empty()) return {};
        encoded->AppendData((*step)->data(), (*step)->size());
        EncodedInfo info;
        info.encoded_bytes = (*step)->size();
        info.encoded_timestamp = rtp_timestamp;
        info.payload_type = payload_type_;
        info.encoder_type = CodecType::kOpus;
        return info;
    }

private:
    std::unique_ptr<webrtc::AudioEncoder> inner_;
    int payload_type_;
};

}  // namespace

std::unique_ptr<webrtc::AudioEncoder> relayable_encoder(std::unique_ptr<webrtc::AudioEncoder> inner, int payload_type) {
    return std::make_unique<RelayableEncoder>(std::move(inner), payload_type);
}

[[nodiscard]] std::expected<std::shared_ptr<EncodedAudioRelay>, std::string> relay_encoded_audio(
    const wb::RtpReceiver& receiver, const std::map<std::uint8_t, std::string>& codec_by_payload_type) {
    if (!receiver.handle()) return std::unexpected(std::string("no receiver"));
    auto engine = engine_receiver(*receiver.handle());
    if (!engine || engine->media_type() != cricket::MEDIA_TYPE_AUDIO)
        return std::unexpected(std::string("not an audio receiver"));
    auto tap = rtc::make_ref_counted<ReceiveTap>(codec_by_payload_type);
    engine->SetDepacketizerToDecoderFrameTransformer(tap);
    return std::make_shared<AudioRelay>(std::move(tap));
}

}  // namespace oru::media_bridge
