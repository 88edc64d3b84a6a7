/*
 * Turns a VoiceError into one line of text chosen by its kind, with the detail worked in where
 * that kind uses it.
 */
#include "oru/media_engine/audio/voice_error.hpp"

#include <fmt/format.h>

namespace oru::media_engine::audio {

std::string VoiceError::text() const {
    switch (kind) {
        case Kind::NoDevice: return fmt::format("no {} audio device available", detail);
        case Kind::DeviceNotFound: return fmt::format("audio device not found: {}", detail);
        case Kind::Device: return fmt::format("audio device error: {}", detail);
        case Kind::UnsupportedFormat: return fmt::format("unsupported audio format: {}", detail);
        case Kind::Resampler: return fmt::format("resampler error: {}", detail);
        // This kind and the two camera kinds with a fixed sentence ignore the detail.
        case Kind::EngineNotRunning: return "audio engine is not running";
        case Kind::Connection: return fmt::format("voice connection failed: {}", detail);
        case Kind::Voice: return fmt::format("voice error: {}", detail);
        case Kind::Video: return fmt::format("video error: {}", detail);
        case Kind::CameraIdle: return "the camera gives no picture";
        case Kind::CameraPermission: return "camera access is not allowed";
        case Kind::CameraNotFound: return fmt::format("no such camera: {}", detail);
    }
    // Reached only by a kind that has no case above; the bare detail is the text then.
    return detail;
}

}  // namespace oru::media_engine::audio
