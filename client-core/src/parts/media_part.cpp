// The voice side's state and the engine slot.

#include "oru/client_core/parts/media_part.hpp"

namespace oru::client_core {

namespace {

// Owns the voice records, the engine slot and the link to the voice backend. Ordinary calls reach
// the records through media(), while release_voice and release_engine use media_unshared(), for
// when no other thread can reach the client. Without a backend, one shared static VoiceBackend
// answers, so backend() is always a valid reference.
VoiceBackend& default_voice_backend() {
    static VoiceBackend none;
    return none;
}

}  // namespace

MediaPart::MediaPart(boost::asio::any_io_executor strand, std::shared_ptr<VoiceBackend> backend)
    : MediaPart(std::move(strand), std::move(backend), base::make_channel<MediaEvent>()) {}

MediaPart::MediaPart(boost::asio::any_io_executor strand, std::shared_ptr<VoiceBackend> backend,
                     std::pair<MediaEventSender, base::ChannelReceiver<MediaEvent>> events)
    : strand_(std::move(strand)), event_sender_(std::move(events.first)), backend_(std::move(backend)) {
    // The receiving end waits in the records until take_event_receiver moves it out; a second take
    // gets nullopt.
    media_.media_events = std::move(events.second);
    // The backend is shared and may outlive this part, so the destructor has to clear this raw
    // pointer.
    if (backend_) backend_->bind_owner(this);
}

MediaPart::~MediaPart() {
    if (backend_) backend_->bind_owner(nullptr);
}

VoiceBackend& MediaPart::backend() { return backend_ ? *backend_ : default_voice_backend(); }

AudioEnginePtr MediaPart::engine() { return media().engine; }

void MediaPart::install_engine(AudioEnginePtr fresh) { media().engine = std::move(fresh); }

bool MediaPart::engine_needed() {
    if (backend().holds_voice()) return true;
    const auto& voice = media().voice;
    return voice.mic_test || voice.levels_subscribed;
}

AudioEnginePtr MediaPart::take_engine() { return std::exchange(media().engine, nullptr); }

void MediaPart::set_ptt_pressed(bool pressed) {
    auto& records = media();
    // Recorded even with no engine installed, so the key's state is not lost.
    records.voice.ptt_pressed = pressed;
    if (records.engine) records.engine->set_ptt_pressed(pressed);
}

bool MediaPart::queue_effect(std::uint8_t set, std::uint8_t sound, float volume) {
    const auto& engine = media().engine;
    if (!engine) return false;
    engine->queue_sound_effect(set, sound, volume);
    return true;
}

std::optional<base::ChannelReceiver<MediaEvent>> MediaPart::take_event_receiver() {
    return std::exchange(media().media_events, std::nullopt);
}

VoiceRoomHandle MediaPart::release_voice() {
    auto& voice = media_unshared().voice;
    // Each view lets its subscription go as it is released.
    auto views = std::make_pair(std::exchange(voice.watched_streams, {}), std::exchange(voice.remote_cameras, {}));
    // Destroys the views here and not at the function's end, so their subscriptions are gone
    // before the backend gives up the room.
    views = {};
    return backend().release_voice_room();
}

AudioEnginePtr MediaPart::release_engine() { return std::exchange(media_unshared().engine, nullptr); }

}  // namespace oru::client_core
