#pragma once

// Registrations of audio outputs with a running engine. Each registration is held by a
// guard; dropping the guard takes the entry out (only when it is still the guard's
// generation: a newer registration under the same name stays) and, when the entry was
// active, sends the engine its removal command.

#include <cstdint>
#include <memory>
#include <string>

#include "oru/media_engine/audio/engine.hpp"

namespace oru::media_engine::audio {

class AudioOutputRegistration {
public:
    AudioOutputRegistration(std::string name, std::weak_ptr<EngineShared> engine, CommandQueue::Sender commands,
                            std::uint64_t generation);
    AudioOutputRegistration(AudioOutputRegistration&&) noexcept = default;
    AudioOutputRegistration& operator=(AudioOutputRegistration&&) noexcept = delete;
    AudioOutputRegistration(const AudioOutputRegistration&) = delete;
    ~AudioOutputRegistration();

    const std::string& name() const { return name_; }
    std::uint64_t generation() const { return generation_; }

private:
    friend void unregister_audio_output(AudioOutputRegistration& guard);
    std::string name_;
    std::weak_ptr<EngineShared> engine_;
    CommandQueue::Sender commands_;
    std::uint64_t generation_ = 0;
};

// Registers (or replaces) the output `name` with the value its removal carries.
[[nodiscard]] AudioOutputRegistration register_audio_output(const EngineRef& engine, std::string name,
                                                            OutputRemoval removal, bool active = true);

// Run by the guard's destructor; does nothing once the engine is gone.
void unregister_audio_output(AudioOutputRegistration& guard);

}  // namespace oru::media_engine::audio
