#pragma once

// The audio engine behind the client: starts the media engine on the machine's
// devices (PulseAudio) or on virtual I/O with the client's audio settings, steers it
// through the client's engine interface, and forwards its events to the client on the
// thread "oru-media-events". The WebRTC runtime must be installed before an engine
// starts.

#include <expected>

#include "oru/client_core/client.hpp"
#include "oru/media_engine/audio/engine.hpp"

namespace oru::desktop {

// The engine's processing for the user's audio settings; a forced push-to-talk gates
// with a 200 ms release unless the user chose push-to-talk with a release of their own.
[[nodiscard]] media_engine::audio::ProcessingConfig processing_config_for(const model::AudioSettings& settings,
                                                                          bool force_push_to_talk = false);

// Wraps a running engine; releasing it stops the engine and then the forwarding thread.
[[nodiscard]] client_core::AudioEnginePtr adapt_audio_engine(std::unique_ptr<media_engine::audio::AudioEngine> engine,
                                                             media_engine::audio::MediaEventQueue::Receiver events,
                                                             client_core::MediaEventSender client_events);

// The client hooks that start engines and list devices.
[[nodiscard]] client_core::AudioEngineStarter media_engine_starter();
[[nodiscard]] std::expected<client_core::AudioDevices, model::ClientError> list_machine_audio_devices();
// An effect on a thread "oru-sfx" of its own (no engine runs); failures are logged.
void play_effect_on_own_thread(std::uint8_t set, std::uint8_t sound, float volume, std::optional<std::string> device);

// Everything voice needs in a client's hooks: the engine starter, the device list, the
// effect player and the voice session over the WebRTC runtime's rooms.
void install_voice_stack(client_core::ClientHooks& hooks);

}  // namespace oru::desktop
