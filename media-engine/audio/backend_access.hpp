/*
 * Gives backend code such as spawn_device_watcher direct reach to the engine's host, streams,
 * threads and stop flag, so that it can fill them in after the engine thread has started.
 */
#pragma once

#include "oru/media_engine/audio/devices.hpp"
#include "oru/media_engine/audio/engine.hpp"

namespace oru::media_engine::audio {

// What the backends (devices, virtual clock) add to a freshly spawned engine.
struct EngineBackendAccess {
    // A moved-from optional still counts as full, so it is reset here; a second call returns
    // nullopt.
    static std::optional<DeviceRequestQueue::Receiver> take_requests(AudioEngine& e) {
        auto r = std::move(e.device_requests_);
        e.device_requests_.reset();
        return r;
    }
    static std::shared_ptr<DeviceStreams>& streams(AudioEngine& e) { return e.streams_; }
    static std::shared_ptr<DeviceHost>& host(AudioEngine& e) { return e.host_; }
    static std::thread& watcher(AudioEngine& e) { return e.watcher_; }
    static std::shared_ptr<std::atomic<bool>>& virtual_stop(AudioEngine& e) { return e.virtual_stop_; }
    static std::thread& virtual_clock(AudioEngine& e) { return e.virtual_clock_; }
};

}  // namespace oru::media_engine::audio
