#include <atomic>

#include "objects.hpp"
#include "rtc_base/logging.h"
#include "rtc_runtime.hpp"

namespace oru::media_bridge {

namespace {

// The channel's state and id as the engine last reported them: read on its signalling
// thread, where the channel answers at once, and answered from here on any other, where
// asking the channel would wait for that thread. A state only moves on (connecting,
// open, closing, closed) and a channel given an id keeps one: a late reading never takes
// back a newer state, nor an id.
struct ReportedChannel {
    std::atomic<std::uint32_t> state{0};
    std::atomic<std::int32_t> id{-1};

    void note(std::uint32_t now, std::int32_t now_id) {
        auto seen = state.load();
        while (seen < now && !state.compare_exchange_weak(seen, now)) {}
        if (now_id >= 0) id.store(now_id);
    }
    void read(const webrtc::DataChannelInterface& channel) {
        note(static_cast<std::uint32_t>(channel.state()), channel.id());
    }
};

// Forwards the engine channel's callbacks to the binding's observer; runs on the
// engine's signalling thread. The binding may let go of the channel's last handle inside
// any of these: each call holds its own copy of the binding's observer, so the handler
// under way outlives the handle.
class NativeDataChannelObserver final : public webrtc::DataChannelObserver {
public:
    NativeDataChannelObserver(webrtc::DataChannelInterface* channel, std::shared_ptr<ReportedChannel> reported,
                              std::shared_ptr<bridge::DataChannelObserver> target)
        : channel_(channel), reported_(std::move(reported)), target_(std::move(target)) {}

    // Both read here, on the signalling thread, where the channel answers at once.
    void OnStateChange() override {
        const auto state = static_cast<std::uint32_t>(channel_->state());
        const auto id = channel_->id();
        reported_->note(state, id);
        std::shared_ptr(target_)->on_state_change(state, id);
    }
    void OnMessage(const webrtc::DataBuffer& buffer) override {
        std::shared_ptr(target_)->on_message(std::span<const std::uint8_t>(buffer.data.cdata(), buffer.data.size()),
                                             buffer.binary);
    }
    void OnBufferedAmountChange(uint64_t sent) override { std::shared_ptr(target_)->on_buffered_amount_change(sent); }

private:
    webrtc::DataChannelInterface* channel_;
    std::shared_ptr<ReportedChannel> reported_;
    std::shared_ptr<bridge::DataChannelObserver> target_;
};

class BridgeDataChannel final : public bridge::DataChannel {
public:
    BridgeDataChannel(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
        : runtime_(std::move(runtime)), channel_(std::move(channel)) {
        RTC_LOG(LS_VERBOSE) << "DataChannel::DataChannel()";
        // Made where the engine made the channel, on its signalling thread.
        reported_->read(*channel_);
    }

    ~BridgeDataChannel() override {
        RTC_LOG(LS_VERBOSE) << "DataChannel::~DataChannel()";
        std::unique_ptr<NativeDataChannelObserver> observer;
        {
            std::lock_guard lock(mutex_);
            if (observer_) channel_->UnregisterObserver();
            observer = std::move(observer_);
        }
        // On the signalling thread this may be inside one of the channel's own events,
        // whose observer is still running: the observer and the engine channel go once
        // the event has returned.
        auto* signaling = runtime_->signaling_thread();
        if (observer && signaling->IsCurrent()) {
            signaling->PostTask([observer = std::move(observer), channel = std::move(channel_)]() mutable {
                observer.reset();
                channel = nullptr;
            });
        }
    }

    void register_observer(std::shared_ptr<bridge::DataChannelObserver> observer) override {
        std::lock_guard lock(mutex_);
        if (observer_) channel_->UnregisterObserver();
        observer_ = std::make_unique<NativeDataChannelObserver>(channel_.get(), reported_, std::move(observer));
        channel_->RegisterObserver(observer_.get());
        // A change between the making and now had nobody to report it.
        reported_->read(*channel_);
    }

    bool send(std::span<const std::uint8_t> data, bool binary) override {
        return channel_->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(data.data(), data.size()), binary));
    }

    // On the signalling thread the engine's channel is called directly.
    void post_to_library(std::move_only_function<void()> job) override {
        runtime_->signaling_thread()->PostTask([job = std::move(job)]() mutable { job(); });
    }

    std::uint32_t state() const override { return reported_->state.load(); }
    std::int32_t id() const override { return reported_->id.load(); }
    std::string label() const override { return channel_->label(); }

private:
    // Declared first, so the engine channel is released while the threads still run.
    std::shared_ptr<RtcRuntime> runtime_;
    std::mutex mutex_;
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
    std::unique_ptr<NativeDataChannelObserver> observer_;
    std::shared_ptr<ReportedChannel> reported_ = std::make_shared<ReportedChannel>();
};

}  // namespace

std::shared_ptr<bridge::DataChannel> wrap_data_channel(const std::shared_ptr<RtcRuntime>& runtime,
                                                       rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    if (!channel) return nullptr;
    return std::make_shared<BridgeDataChannel>(runtime, std::move(channel));
}

}  // namespace oru::media_bridge
