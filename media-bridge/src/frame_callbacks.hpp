#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "api/frame_transformer_interface.h"

namespace oru::media_bridge {

// A frame transformer's way back into the engine: the library registers a default
// callback and one per SSRC, from its own threads, while frames pass on others. A
// transformer derives from this, transforms, and hands each frame to `pass_on`.
class CallbackTransform : public webrtc::FrameTransformerInterface {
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
    // The SSRC's own callback, else the default one (null before the library registers).
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_for(std::uint32_t ssrc) const {
        std::lock_guard lock(callback_mutex_);
        if (auto it = sinks_.find(ssrc); it != sinks_.end()) return it->second;
        return default_;
    }
    void pass_on(std::unique_ptr<webrtc::TransformableFrameInterface> frame) const {
        if (auto callback = callback_for(frame->GetSsrc())) callback->OnTransformedFrame(std::move(frame));
    }

private:
    mutable std::mutex callback_mutex_;
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> default_;
    std::unordered_map<std::uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinks_;
};

}  // namespace oru::media_bridge
