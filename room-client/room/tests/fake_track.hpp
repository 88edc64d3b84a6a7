#pragma once

// A native track for the room's unit tests that only knows its kind, id and on/off
// state; it carries no media.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "oru/webrtc_binding/bridge.hpp"

namespace oru::room::room {

struct FakeTrack final : webrtc_binding::bridge::MediaStreamTrack {
    explicit FakeTrack(std::string kind, std::string id = "track-id", bool on = true)
        : kind_(std::move(kind)), id_(std::move(id)), on_(on) {}
    std::string kind() const override { return kind_; }
    std::string id() const override { return id_; }
    bool enabled() const override { return on_; }
    bool set_enabled(bool enabled) override {
        on_ = enabled;
        return true;
    }
    std::uint32_t state() const override { return 0; }
    void set_volume(double) override {}
    void add_audio_sink(std::shared_ptr<webrtc_binding::AudioSink>) override {}
    void remove_audio_sink(const webrtc_binding::AudioSink*) override {}
    void add_video_sink(std::shared_ptr<webrtc_binding::bridge::VideoSink>) override {}
    void remove_video_sink(const webrtc_binding::bridge::VideoSink*) override {}

private:
    std::string kind_;
    std::string id_;
    bool on_;
};

}  // namespace oru::room::room
