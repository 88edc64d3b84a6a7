// The voice side's state and the engine slot.

#include "oru/client_core/parts/media_part.hpp"

namespace oru::client_core {

namespace {

VoiceBackend& default_voice_backend() {
    static VoiceBackend none;
    return none;
}

}  // namespace

MediaPart::MediaPart(boost::asio::any_io_executor strand, std::shared_ptr<VoiceBackend> backend)
    : media_(std::move(strand), base::make_channel<MediaEvent>()), backend_(std::move(backend)) {
    if (backend_) backend_->bind_strand(&media_.strand);
}

MediaPart::~MediaPart() {
    if (backend_) backend_->bind_strand(nullptr);
}

VoiceBackend& MediaPart::backend() { return backend_ ? *backend_ : default_voice_backend(); }

AudioEnginePtr MediaPart::engine() {
    return media_.engine.with([](AudioEnginePtr& engine) { return engine; });
}

void MediaPart::install_engine(AudioEnginePtr fresh) {
    media_.engine.with([&](AudioEnginePtr& engine) { engine = std::move(fresh); });
}

bool MediaPart::engine_needed() {
    // Asked before the voice lock is taken: the session answers under its own.
    if (backend().holds_voice()) return true;
    return media_.voice.with([](VoicePart& v) { return v.mic_test || v.levels_subscribed; });
}

AudioEnginePtr MediaPart::take_engine() {
    return media_.engine.with([](AudioEnginePtr& engine) { return std::exchange(engine, nullptr); });
}

void MediaPart::set_ptt_pressed(bool pressed) {
    media_.voice.with([&](VoicePart& v) { v.ptt_pressed = pressed; });
    media_.engine.with([&](AudioEnginePtr& engine) {
        if (engine) engine->set_ptt_pressed(pressed);
    });
}

void MediaPart::apply_mute(bool capture_muted, bool output_muted) {
    media_.engine.with([&](AudioEnginePtr& engine) {
        if (!engine) return;
        engine->set_capture_muted(capture_muted);
        engine->set_output_muted(output_muted);
    });
}

bool MediaPart::queue_effect(std::uint8_t set, std::uint8_t sound, float volume) {
    return media_.engine.with([&](AudioEnginePtr& engine) {
        if (!engine) return false;
        engine->queue_sound_effect(set, sound, volume);
        return true;
    });
}

std::optional<base::ChannelReceiver<MediaEvent>> MediaPart::take_event_receiver() {
    return media_.media_events.with(
        [](std::optional<base::ChannelReceiver<MediaEvent>>& slot) { return std::exchange(slot, std::nullopt); });
}

VoiceRoomHandle MediaPart::release_voice() {
    auto views = media_.voice.with_unshared([](VoicePart& v) {
        return std::make_pair(std::exchange(v.watched_streams, {}), std::exchange(v.remote_cameras, {}));
    });
    views = {};  // released outside the lock: each view lets its subscription go
    return backend().release_voice_room();
}

AudioEnginePtr MediaPart::release_engine() {
    return media_.engine.with_unshared([](AudioEnginePtr& engine) { return std::exchange(engine, nullptr); });
}

}  // namespace oru::client_core
