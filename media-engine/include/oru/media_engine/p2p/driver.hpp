#pragma once

// The client's own peer-to-peer share driver, made once with the client (it holds
// the client weakly) and installed as its current driver.

#include <memory>

#include "oru/client_core/voice.hpp"

namespace oru::media_engine::p2p {

[[nodiscard]] std::shared_ptr<client_core::PeerConnectionDriver> make_p2p_media(
    std::weak_ptr<client_core::Client> client);

}  // namespace oru::media_engine::p2p
