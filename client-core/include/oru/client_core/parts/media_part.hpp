#pragma once

// The voice side's state: the media records (voice flags and tables, the audio engine
// slot, the media event channel, the peer-to-peer and direct-call records, reached on
// the client's strand only, one call at a time) and the voice backend. The
// client's voice operations steer the engine and the backend through it.

#include <memory>
#include <optional>
#include <utility>

#include "oru/base/async_mutex.hpp"
#include "oru/client_core/voice.hpp"

namespace oru::client_core {

class MediaPart {
public:
    MediaPart(boost::asio::any_io_executor strand, std::shared_ptr<VoiceBackend> backend);
    // The backend may outlive the client: it is told the strand is gone.
    ~MediaPart();
    MediaPart(const MediaPart&) = delete;
    MediaPart& operator=(const MediaPart&) = delete;

    VoiceMedia& media() { return media_; }
    // The backend given, else one that does nothing.
    VoiceBackend& backend();

    AudioEnginePtr engine();
    // Held for the whole of an engine start, awaited: a second start waits for the
    // first's result instead of opening the devices again.
    base::AsyncMutex& engine_start_lock() { return engine_start_lock_; }
    // Held for each reopen of the engine's devices, whether a settings change or an
    // engine start's catch-up asks for it: reopens run one after another in the order
    // they were asked for, so the device stored last is the one left open.
    base::AsyncMutex& device_lock() { return device_lock_; }
    void install_engine(AudioEnginePtr fresh);
    // Whether voice, the microphone test or the level stream still needs the engine.
    bool engine_needed();
    AudioEnginePtr take_engine();
    void set_ptt_pressed(bool pressed);
    void apply_mute(bool capture_muted, bool output_muted);
    // False when no engine runs.
    bool queue_effect(std::uint8_t set, std::uint8_t sound, float volume);

    MediaEventSender event_sender() { return *media_.media_event_sender; }
    // The receiving end, once.
    std::optional<base::ChannelReceiver<MediaEvent>> take_event_receiver();

    // At the release of the client's last handle (on the strand, or once the runtime has
    // stopped): tables emptied, the session's room handed back to be closed, the engine
    // taken.
    [[nodiscard]] VoiceRoomHandle release_voice();
    [[nodiscard]] AudioEnginePtr release_engine();

private:
    VoiceMedia media_;
    std::shared_ptr<VoiceBackend> backend_;
    base::AsyncMutex engine_start_lock_;
    base::AsyncMutex device_lock_;
};

}  // namespace oru::client_core
