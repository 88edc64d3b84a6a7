#pragma once

// The audio engine behind the client: starts the media engine on the machine's
// devices (PulseAudio) or on virtual I/O with the client's audio settings, steers it
// through the client's engine interface, and forwards its events to the client on the
// thread "oru-media-events". The WebRTC runtime must be installed before an engine
// starts.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oru/client_core/client.hpp"
#include "oru/media_engine/audio/engine.hpp"

namespace oru::desktop {

// The engine's processing for the user's audio settings; a forced push-to-talk gates
// with a 200 ms release unless the user chose push-to-talk with a release of their own.
[[nodiscard]] media_engine::audio::ProcessingConfig processing_config_for(const model::AudioSettings& settings,
                                                                          bool force_push_to_talk = false);

// Starts the forwarding thread on `work`, throwing std::system_error when no thread
// can be started; empty means a plain std::thread (a test passes one that fails).
using ForwarderStart = std::function<std::thread(std::function<void()> work)>;

// Wraps a running engine; releasing it stops the engine and then the forwarding thread.
// A forwarding thread that cannot start is logged and the engine runs without it.
[[nodiscard]] client_core::AudioEnginePtr adapt_audio_engine(std::unique_ptr<media_engine::audio::AudioEngine> engine,
                                                             media_engine::audio::MediaEventQueue::Receiver events,
                                                             client_core::MediaEventSender client_events,
                                                             const ForwarderStart& start = {});

// The client hooks that start engines and list devices.
[[nodiscard]] client_core::AudioEngineStarter media_engine_starter();
[[nodiscard]] std::expected<client_core::AudioDevices, model::ClientError> list_machine_audio_devices();
// Effects while no engine runs: each plays on a thread "oru-sfx" of its own, so two
// effects asked for together sound together; at most `limit` play at once, and one
// beyond that is dropped (a burst of effects never starts a burst of threads).
class EffectPlayers {
public:
    // Plays the samples to their end on the output device (none: the default one).
    using Output = std::function<std::expected<void, std::string>(const std::vector<float>& samples,
                                                                  const std::optional<std::string>& device)>;
    static constexpr std::size_t limit = 8;
    explicit EffectPlayers(Output output);
    // False when the effect was dropped; a failed playback is logged.
    [[nodiscard]] bool play(std::vector<float> samples, std::optional<std::string> device);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// An effect on a thread "oru-sfx" of its own (no engine runs) on the sound server;
// failures are logged.
void play_effect_on_own_thread(std::uint8_t set, std::uint8_t sound, float volume, std::optional<std::string> device);

// Everything voice needs in a client's hooks: the engine starter, the device list, the
// effect player and the voice session over the WebRTC runtime's rooms.
void install_voice_stack(client_core::ClientHooks& hooks);

}  // namespace oru::desktop
