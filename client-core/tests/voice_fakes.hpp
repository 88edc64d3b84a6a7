#pragma once

// Media stand-ins for tests that drive voice through the client without sound or a
// media server: an audio engine that does nothing and reads silence, and a room that
// closes at once. Tests derive from them to note or shape what they look at.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oru/client_core/voice.hpp"

namespace oru::test {

class SilentAudioEngine : public client_core::AudioEngineControl {
public:
    void set_ptt_pressed(bool) override {}
    void set_capture_muted(bool) override {}
    void set_output_muted(bool) override {}
    model::AudioLevels levels() const override { return {}; }
    void stop_capture_feed() override {}
    void queue_sound_effect(std::uint8_t, std::uint8_t, float) override {}
};

class ClosedRoom : public client_core::RoomConnection {
public:
    boost::asio::awaitable<std::expected<void, std::string>> close() override {
        co_return std::expected<void, std::string>{};
    }
};

}  // namespace oru::test
