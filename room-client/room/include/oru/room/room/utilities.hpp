#pragma once

// Small helpers of room connect and track publishing.

#include "oru/room/data_stream/incoming.hpp"
#include "oru/room/room/e2ee_manager.hpp"
#include "oru/room/rtc_engine/watchdog.hpp"
#include "oru/room/signal_client/join_url.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oru::room::room {

// How the room identifies its client library to the server.
struct RoomSdkOptions {
    std::string sdk{signal_client::default_sdk_name};
    std::string version = "0.9.6";
    std::optional<std::string> other_sdks;
};

// The options of a room connect.
struct RoomConnectOptions {
    // The largest incoming data stream in bytes; 5,000,000,000 when unset (what is held
    // unread is bounded apart from it).
    std::optional<std::uint64_t> incoming_stream_max_payload;
    // The other bounds a sender of data streams meets.
    data_stream::IncomingStreamLimits incoming_stream_limits;
    RoomSdkOptions sdk_options;
    // End-to-end encryption of media only, and of media and data packets; the second
    // wins when both are set.
    std::optional<E2eeOptions> e2ee;
    std::optional<E2eeOptions> encryption;
    bool auto_subscribe = true;
    bool adaptive_stream = false;
    // Follow the server's word on which video layers anybody receives.
    bool dynacast = false;
    // Carry all media over one peer connection (the newer join path, falling back to
    // two connections on a server that does not offer it).
    bool single_pc_mode = true;
    // Announce client protocol 1 instead of 2 (no data streams or RPC over them).
    bool use_client_protocol_1 = false;
    // The time limit of each signalling connect.
    std::chrono::nanoseconds signal_timeout = std::chrono::seconds(5);
    // Further attempts after a failed join (none after an authentication rejection).
    std::uint32_t join_retries = 3;
    webrtc_binding::RtcConfiguration rtc_config;
    // Every timing of the engine below, the publish time limit among them.
    rtc_engine::EngineTimings timings;
    // How long a remote track whose participant or publication the room does not know
    // yet is held for it (then reported as a failed subscription), and how many are
    // held at most.
    std::chrono::milliseconds held_track_limit{5000};
    std::size_t held_track_capacity = 32;
    // How long a resume's state sync waits for the list of published data tracks.
    std::chrono::milliseconds data_track_query_limit{2000};
};

// How many join attempts `join_retries` asks for: one more, counted wide enough that
// the largest value cannot wrap round to none.
std::uint64_t join_attempts(std::uint32_t join_retries);

// The room's identification in the signalling client's form (version always present).
signal_client::SignalSdkIdentity signal_sdk_identity_from_room(RoomSdkOptions room);

// The ASCII digits 0-9 that stand at `position` of `text`, up to the first other
// character; empty when none do or `position` is past the end.
std::string leading_ascii_digits(std::string_view text, std::size_t position);

// The spatial layer count of a scalability mode ("L3T3" gives 3): 1 for an empty
// mode, a mode not beginning with L, a missing or overflowing number or one below 2.
std::uint32_t scalability_layer_count(std::string_view mode);

}  // namespace oru::room::room
