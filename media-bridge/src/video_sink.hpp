#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "oru/webrtc_binding/bridge.hpp"
#include "oru/webrtc_binding/handler_slot.hpp"

namespace oru::media_bridge {

// Lets the program's sink go at once while the engine's thread that removes it from the
// track may be busy: once shut, no delivery reaches the sink; shutting waits only for a
// delivery under way on another thread (one from inside the sink's own call goes on).
class SinkGate {
public:
    template <typename F>
    void deliver(F&& f) {
        std::lock_guard lock(mutex_);
        if (shut_.load()) return;
        delivering_.store(std::this_thread::get_id());
        f();
        delivering_.store(std::thread::id());
    }
    void shut() {
        shut_.store(true);
        if (delivering_.load() == std::this_thread::get_id()) return;
        std::lock_guard wait_for_delivery(mutex_);
    }

private:
    std::mutex mutex_;
    std::atomic<bool> shut_{false};
    std::atomic<std::thread::id> delivering_{};
};

// The engine's view of one of the program's video sinks: each frame reaches it as a view
// of the engine's own I420 planes (other layouts are converted once), handed over on the
// delivering engine thread.
class VideoSinkAdapter final : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    explicit VideoSinkAdapter(std::shared_ptr<webrtc_binding::bridge::VideoSink> sink) : sink_(std::move(sink)) {}
    void OnFrame(const webrtc::VideoFrame& frame) override;
    void OnDiscardedFrame() override;
    void OnConstraintsChanged(const webrtc::VideoTrackSourceConstraints& constraints) override;
    const webrtc_binding::bridge::VideoSink* target() const { return sink_.get(); }
    // No frame reaches the sink once this returns.
    void shut() { gate_.shut(); }

private:
    // On the engine's thread: whatever the sink throws stops here.
    template <typename F>
    void deliver(F&& f) {
        gate_.deliver([&] {
            try {
                f();
            } catch (...) {
                webrtc_binding::report_handler_exception(std::current_exception());
            }
        });
    }

    std::shared_ptr<webrtc_binding::bridge::VideoSink> sink_;
    SinkGate gate_;
};

}  // namespace oru::media_bridge
