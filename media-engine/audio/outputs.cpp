// Audio output registrations and their removal.

#include "oru/media_engine/audio/outputs.hpp"

#include <utility>

namespace oru::media_engine::audio {

AudioOutputRegistration::AudioOutputRegistration(std::string name, std::weak_ptr<EngineShared> engine,
                                                 CommandQueue::Sender commands, std::uint64_t generation)
    : name_(std::move(name)), engine_(std::move(engine)), commands_(std::move(commands)), generation_(generation) {}

// An explicit unregister_audio_output empties both members, so this does not remove the output a
// second time.
AudioOutputRegistration::~AudioOutputRegistration() {
    if (!engine_.expired() || commands_) unregister_audio_output(*this);
}

AudioOutputRegistration register_audio_output(const EngineRef& engine, std::string name, OutputRemoval removal,
                                              bool active) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(engine.shared->outputs.mutex);
        // Registering a name again replaces its entry under a new generation. If "a" goes from
        // generation 4 to 5, the older guard no longer matches and cannot remove the newer output.
        generation = engine.shared->outputs.next_generation++;
        engine.shared->outputs.entries.insert_or_assign(name, AudioOutputEntry{generation, active, std::move(removal)});
    }
    return AudioOutputRegistration(std::move(name), engine.shared, engine.commands, generation);
}

void unregister_audio_output(AudioOutputRegistration& guard) {
    auto engine = guard.engine_.lock();
    // Both handles are given up before any early return, so the guard is spent even when the
    // engine is gone or the entry was replaced.
    guard.engine_.reset();
    auto commands = std::exchange(guard.commands_, CommandQueue::Sender{});
    if (!engine) return;
    std::optional<AudioOutputEntry> removed;
    {
        std::lock_guard lock(engine->outputs.mutex);
        auto it = engine->outputs.entries.find(guard.name_);
        if (it == engine->outputs.entries.end() || it->second.generation != guard.generation_) return;
        removed = std::move(it->second);
        engine->outputs.entries.erase(it);
    }
    // A closed channel drops the command, and the value with it.
    if (removed->active) commands.send(RemoveOutput{std::move(removed->removal)});
}

}  // namespace oru::media_engine::audio
