#pragma once

// Opening other sound devices on a running engine, shared by a settings change and by
// an engine start that finds the devices changed while it started.

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "oru/client_core/client_ptr.hpp"
#include "oru/client_core/voice.hpp"

namespace oru::client_core {

// Reopens the engine's input and/or its output on the devices of `settings`, on the
// audio device pool (the sound server may take seconds to answer), one reopen at a time
// in the order they were called (the caller reads `settings` with no wait before). A device that does
// not open is told to the page as a device error and is the result; the output is not
// tried after a failed input.
[[nodiscard]] boost::asio::awaitable<std::expected<void, model::ClientError>> reopen_audio_devices(
    ClientPtr client, AudioEnginePtr engine, model::AudioSettings settings, bool input, bool output);

}  // namespace oru::client_core
