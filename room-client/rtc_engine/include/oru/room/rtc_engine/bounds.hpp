#pragma once

// What the engine accepts from a server, whatever the server sends: a hostile or broken
// server must not make the client spin or hold without limit. Beyond a bound the
// message is refused with an error that says which bound it passed.

#include "oru/room/proto/signal.hpp"
#include "oru/room/rtc_engine/records.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

#include <cstddef>
#include <expected>
#include <vector>

namespace oru::room::rtc_engine {

// Participants in one join answer or update.
inline constexpr std::size_t kMaxParticipantsPerMessage = 10000;
// Media and data tracks of one participant.
inline constexpr std::size_t kMaxTracksPerParticipant = 64;
// Media sections of one peer connection: each one added makes every later negotiation
// slower, and the server asks for them by count.
inline constexpr std::size_t kMaxMediaSections = 256;
// ICE servers, and their addresses in all, taken from a join or reconnect answer; the
// rest are left out.
inline constexpr std::size_t kMaxIceServerUrls = 32;
// Remote candidates one peer connection takes per ICE generation (its remote
// descriptions with the same credentials); the library's handling of each one grows
// with the number it has.
inline constexpr std::size_t kMaxRemoteCandidates = 64;

[[nodiscard]] std::expected<void, EngineError> check_participants(
    const std::vector<proto::ParticipantInfo>& participants);

// Room for `audio` + `video` more sections on `pc`.
[[nodiscard]] std::expected<void, EngineError> check_media_sections(const webrtc_binding::PeerConnection& pc,
                                                                    std::uint32_t audio, std::uint32_t video);

// The ICE servers of an answer, cut to `kMaxIceServerUrls` servers and addresses.
[[nodiscard]] std::vector<proto::IceServer> bounded_ice_servers(const std::vector<proto::IceServer>& servers);

}  // namespace oru::room::rtc_engine
