#pragma once

#include <string>
#include <variant>

namespace oru::media_engine::audio {

// The media engine's error value; `text()` is what logs and the "deviceError" client
// event show.
struct VoiceError {
    enum class Kind {
        NoDevice,
        DeviceNotFound,
        Device,
        UnsupportedFormat,
        Resampler,
        EngineNotRunning,
        // The media server's room could not be joined; the detail is the room's error.
        Connection,
        Voice,
        Video,
        // A camera that opens but gives no picture, one the system refuses, one not there.
        CameraIdle,
        CameraPermission,
        CameraNotFound
    };
    Kind kind;
    std::string detail;

    static VoiceError no_device(std::string direction) { return {Kind::NoDevice, std::move(direction)}; }
    static VoiceError device_not_found(std::string id) { return {Kind::DeviceNotFound, std::move(id)}; }
    static VoiceError device(std::string error) { return {Kind::Device, std::move(error)}; }
    static VoiceError unsupported_format(std::string what) { return {Kind::UnsupportedFormat, std::move(what)}; }
    static VoiceError resampler(std::string error) { return {Kind::Resampler, std::move(error)}; }
    static VoiceError engine_not_running() { return {Kind::EngineNotRunning, {}}; }
    static VoiceError connection(std::string room_error) { return {Kind::Connection, std::move(room_error)}; }
    static VoiceError voice(std::string text) { return {Kind::Voice, std::move(text)}; }
    static VoiceError video(std::string text) { return {Kind::Video, std::move(text)}; }
    static VoiceError camera_idle() { return {Kind::CameraIdle, {}}; }
    static VoiceError camera_permission() { return {Kind::CameraPermission, {}}; }
    static VoiceError camera_not_found(std::string id) { return {Kind::CameraNotFound, std::move(id)}; }

    std::string text() const;
    bool operator==(const VoiceError&) const = default;
};

}  // namespace oru::media_engine::audio
