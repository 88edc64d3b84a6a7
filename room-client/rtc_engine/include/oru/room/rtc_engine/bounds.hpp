#pragma once

// What the engine accepts from a server, whatever the server sends: a hostile or broken
// server must not make the client spin or hold without limit. Beyond a bound the
// message is refused with an error that says which bound it passed.

#include "oru/room/proto/signal.hpp"
#include "oru/room/rtc_engine/records.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

namespace oru::room::rtc_engine {

// Participants in one join answer or update.
inline constexpr std::size_t kMaxParticipantsPerMessage = 10000;
// Media and data tracks of one participant.
inline constexpr std::size_t kMaxTracksPerParticipant = 64;
// What one participant's record may hold of its own texts: its metadata, its name, and
// its attributes (keys and values together). A record is kept for as long as the
// participant is in the room, and these are the sizes the media server itself allows.
inline constexpr std::size_t kMaxParticipantMetadataBytes = 64 * 1024;
inline constexpr std::size_t kMaxParticipantNameBytes = 1024;
inline constexpr std::size_t kMaxParticipantAttributesBytes = 64 * 1024;
// The same texts over every participant the room holds. Each record within its own
// bounds, 10,000 participants could still hold 1.3 GB; 64 MiB is an average of 6.5 KiB
// for the largest room, or 500 members at the largest record each: far beyond what
// real rooms carry, and a size a desktop client can hold without strain.
inline constexpr std::size_t kMaxRoomRecordBytes = 64 * 1024 * 1024;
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

// The bytes of participants' own texts (metadata, name, attributes) the room holds
// from the server, by identity as the room keeps them: a record replaces the one of its
// identity, a departure lets its bytes go. Used on the session's strand only.
class HeldRecords {
public:
    // Holds the message's records when the room's total stays within
    // `kMaxRoomRecordBytes` with them; otherwise refuses the message whole.
    [[nodiscard]] std::expected<void, EngineError> admit(const std::vector<proto::ParticipantInfo>& participants);
    [[nodiscard]] std::size_t total() const { return total_; }

private:
    std::unordered_map<std::string, std::size_t> by_identity_;
    std::size_t total_ = 0;
};

// Room for `audio` + `video` more sections on `pc`.
[[nodiscard]] std::expected<void, EngineError> check_media_sections(const webrtc_binding::PeerConnection& pc,
                                                                    std::uint32_t audio, std::uint32_t video);

// The ICE servers of an answer, cut to `kMaxIceServerUrls` servers and addresses.
[[nodiscard]] std::vector<proto::IceServer> bounded_ice_servers(const std::vector<proto::IceServer>& servers);

}  // namespace oru::room::rtc_engine
