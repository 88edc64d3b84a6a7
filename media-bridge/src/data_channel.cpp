#include "objects.hpp"
#include "rtc_runtime.hpp"

namespace oru::media_bridge {

namespace {

// Forwards the engine channel's callbacks to the binding's observer; runs on the
// engine's signalling thread.
class NativeDataChannelObserver final : public webrtc::DataChannelObserver {
public:
    NativeDataChannelObserver(webrtc::DataChannelInterface* channel,
                              std::shared_ptr<bridge::DataChannelObserver> target)
        : channel_(channel), target_(std::move(target)) {}

    // Both read here, on the signalling thread, where the channel answers at once.
    void OnStateChange() override {
        target_->on_state_change(static_cast<std::uint32_t>(channel_->state()), channel_->id());
    }
    void OnMessage(const webrtc::DataBuffer& buffer) override {
        target_->on_message(std::span<const std::uint8_t>(buffer.data.cdata(), buffer.data.size()), buffer.binary);
    }
    void OnBufferedAmountChange(uint64_t sent) override { target_->on_buffered_amount_change(sent); }

private:
    webrtc::DataChannelInterface* channel_;
    std::shared_ptr<bridge::DataChannelObserver> target_;
};

class BridgeDataChannel final : public bridge::DataChannel {
public:
    BridgeDataChannel(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
        : runtime_(std::move(runtime)), channel_(std::move(channel)) {}

    ~BridgeDataChannel() override {
        std::lock_guard lock(mutex_);
        if (observer_) channel_->UnregisterObserver();
        observer_.reset();
    }

    void register_observer(std::shared_ptr<bridge::DataChannelObserver> observer) override {
        std::lock_guard lock(mutex_);
        if (observer_) channel_->UnregisterObserver();
        observer_ = std::make_unique<NativeDataChannelObserver>(channel_.get(), std::move(observer));
        channel_->RegisterObserver(observer_.get());
    }

    bool send(std::span<const std::uint8_t> data, bool binary) override {
        return channel_->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(data.data(), data.size()), binary));
    }

    // On the signalling thread the engine's channel is called directly.
    void post_to_library(std::move_only_function<void()> job) override {
        runtime_->signaling_thread()->PostTask([job = std::move(job)]() mutable { job(); });
    }

    std::uint32_t state() const override { return static_cast<std::uint32_t>(channel_->state()); }
    std::int32_t id() const override { return channel_->id(); }
    std::string label() const override { return channel_->label(); }

private:
    // Declared first, so the engine channel is released while the threads still run.
    std::shared_ptr<RtcRuntime> runtime_;
    std::mutex mutex_;
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
    std::unique_ptr<NativeDataChannelObserver> observer_;
};

}  // namespace

std::shared_ptr<bridge::DataChannel> wrap_data_channel(const std::shared_ptr<RtcRuntime>& runtime,
                                                       rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    if (!channel) return nullptr;
    return std::make_shared<BridgeDataChannel>(runtime, std::move(channel));
}

}  // namespace oru::media_bridge
