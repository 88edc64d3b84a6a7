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
#include "objects.hpp"

namespace oru::media_bridge {
namespace {

namespace wb = webrtc_binding;

// The publisher's frames waiting for one sender. The sender takes one each time its
// encoder's clock makes a packet (every 20 ms); a few are kept to ride out the
// publisher's jitter, and beyond that the oldest go, so the delay stays short.
struct Waiting {
    static constexpr std::size_t bound = 3;
    std::mutex mutex;
    std::deque<std::vector<std::uint8_t>> frames;
    void push(rtc::ArrayView<const std::uint8_t> data) {
        std::lock_guard lock(mutex);
        frames.emplace_back(data.begin(), data.end());
        while (frames.size() > bound) frames.pop_front();
    }
    std::optional<std::vector<std::uint8_t>> pop() {
        std::lock_guard lock(mutex);
        if (frames.empty()) return std::nullopt;
        auto front = std::move(frames.front());
        frames.pop_front();
        return front;
    }
};

// The callbacks a transformer hands its frames back to, as the library registers them.
class Callbacks : public webrtc::FrameTransformerInterface {
public:
    void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> c) override {
        std::lock_guard lock(callback_mutex_);
        default_ = std::move(c);
    }
    void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> c,
                                              uint32_t ssrc) override {
        std::lock_guard lock(callback_mutex_);
        sinks_[ssrc] = std::move(c);
    }
    void UnregisterTransformedFrameCallback() override {
        std::lock_guard lock(callback_mutex_);
        default_ = nullptr;
    }
    void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
        std::lock_guard lock(callback_mutex_);
        sinks_.erase(ssrc);
    }

protected:
    void pass_on(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
        rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
        {
            std::lock_guard lock(callback_mutex_);
            auto it = sinks_.find(frame->GetSsrc());
            callback = it != sinks_.end() ? it->second : default_;
        }
        if (callback) callback->OnTransformedFrame(std::move(frame));
    }

private:
    std::mutex callback_mutex_;
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> default_;
    std::unordered_map<std::uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinks_;
};

// On the publisher's receiver: a copy of each Opus frame to every fed sender, and the
// frame itself on to the receiver's decoder.
class ReceiveTap : public Callbacks {
public:
    explicit ReceiveTap(const std::map<std::uint8_t, std::string>& codecs) {
        for (const auto& [payload_type, name] : codecs) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (lower == "opus") opus_.insert(payload_type);
        }
    }
    void add(const std::shared_ptr<Waiting>& waiting) {
        std::lock_guard lock(mutex_);
        std::erase_if(waiting_, [](const auto& w) { return w.expired(); });
        waiting_.push_back(waiting);
    }
    void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
        if (opus_.contains(frame->GetPayloadType())) {
            std::vector<std::shared_ptr<Waiting>> to;
            {
                std::lock_guard lock(mutex_);
                for (const auto& w : waiting_)
                    if (auto held = w.lock()) to.push_back(std::move(held));
            }
            for (const auto& w : to) w->push(frame->GetData());
        }
        pass_on(std::move(frame));
    }

private:
    std::set<std::uint8_t> opus_;  // fixed at creation
    std::mutex mutex_;
    std::vector<std::weak_ptr<Waiting>> waiting_;
};

// On a fed sender: each packet its encoder's clock made goes out with the publisher's
// next frame in it, or not at all when none waits (as when the publisher is silent).
// It runs on the sender's encoder thread, which it marks so that the encoder writes
// stand-ins from then on instead of encoding.
class SendSwap : public Callbacks {
public:
    explicit SendSwap(std::weak_ptr<Waiting> waiting) : waiting_(std::move(waiting)) {}
    void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
        relay_fed_thread() = true;
        auto waiting = waiting_.lock();
        if (!waiting) return;
        auto next = waiting->pop();
        if (!next) return;
        frame->SetData(*next);
        pass_on(std::move(frame));
    }

private:
    std::weak_ptr<Waiting> waiting_;
};

class Fed final : public RelayedAudioSender {
public:
    explicit Fed(std::shared_ptr<Waiting> waiting) : waiting_(std::move(waiting)) {}

private:
    std::shared_ptr<Waiting> waiting_;  // the only strong hold: the tap and the sender stop with it
};

class Relay final : public EncodedAudioRelay {
public:
    explicit Relay(rtc::scoped_refptr<ReceiveTap> tap) : tap_(std::move(tap)) {}
    [[nodiscard]] std::expected<std::unique_ptr<RelayedAudioSender>, std::string> feed(
        const wb::RtpSender& sender) override {
        if (!sender.handle()) return std::unexpected(std::string("no sender"));
        auto engine = engine_sender(*sender.handle());
        if (!engine || engine->media_type() != cricket::MEDIA_TYPE_AUDIO)
            return std::unexpected(std::string("not an audio sender"));
        auto waiting = std::make_shared<Waiting>();
        engine->SetEncoderToPacketizerFrameTransformer(rtc::make_ref_counted<SendSwap>(waiting));
        tap_->add(waiting);
        return std::make_unique<Fed>(std::move(waiting));
    }

private:
    rtc::scoped_refptr<ReceiveTap> tap_;
};

}  // namespace

[[nodiscard]] std::expected<std::shared_ptr<EncodedAudioRelay>, std::string> relay_encoded_audio(
    const wb::RtpReceiver& receiver, const std::map<std::uint8_t, std::string>& codec_by_payload_type) {
    if (!receiver.handle()) return std::unexpected(std::string("no receiver"));
    auto engine = engine_receiver(*receiver.handle());
    if (!engine || engine->media_type() != cricket::MEDIA_TYPE_AUDIO)
        return std::unexpected(std::string("not an audio receiver"));
    auto tap = rtc::make_ref_counted<ReceiveTap>(codec_by_payload_type);
    engine->SetDepacketizerToDecoderFrameTransformer(tap);
    return std::make_shared<Relay>(std::move(tap));
}

}  // namespace oru::media_bridge
