#pragma once

// The engine's three threads, shared by every bridge object made on them: the factory,
// peer connections, data channels, streams, tracks, senders, receivers and
// transceivers each hold the runtime, so the threads outlive whatever was created on
// them, in whatever order the program lets go of its handles.

#include <memory>
#include <mutex>
#include <vector>

#include "api/media_stream_interface.h"
#include "oru/webrtc_binding/bridge.hpp"
#include "rtc_base/thread.h"

namespace oru::media_bridge {

class RtcRuntime : public std::enable_shared_from_this<RtcRuntime> {
public:
    // The last holder may let go on one of the runtime's own threads (inside an engine
    // event); a thread cannot stop itself, so the runtime then ends on a thread of its own.
    static std::shared_ptr<RtcRuntime> create();

    RtcRuntime(const RtcRuntime&) = delete;
    RtcRuntime& operator=(const RtcRuntime&) = delete;

    rtc::Thread* network_thread() const { return network_.get(); }
    rtc::Thread* worker_thread() const { return worker_.get(); }
    rtc::Thread* signaling_thread() const { return signaling_.get(); }

    // The one live handle of an engine track, made when it has none: a sink attached
    // through one road (a stream's track list, a receiver, a track event) stays
    // attached when the track comes back through another. Null for a null track.
    std::shared_ptr<webrtc_binding::bridge::MediaStreamTrack> get_or_create_track(
        rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track);

    // How many runtimes are alive in the process; the engine's TLS support is up while
    // this is above zero.
    static int live_count();
    // Whether the program's end has begun waiting for the runtimes (it waits once, when
    // main has returned or exit was called): what is let go of from then on must not
    // leave threads running while the program's statics are destroyed.
    static bool program_ending();

private:
    RtcRuntime();
    ~RtcRuntime();
    bool on_own_thread() const;

    std::unique_ptr<rtc::Thread> network_;
    std::unique_ptr<rtc::Thread> worker_;
    std::unique_ptr<rtc::Thread> signaling_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<webrtc_binding::bridge::MediaStreamTrack>> tracks_;
};

}  // namespace oru::media_bridge
