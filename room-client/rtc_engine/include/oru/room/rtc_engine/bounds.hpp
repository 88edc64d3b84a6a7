#pragma once

// What the engine accepts from a server, whatever the server sends: a hostile or broken
// server must not make the client spin or hold without limit. Beyond a bound the
// message is refused with an error that says which bound it passed.

#include "oru/room/proto/codec.hpp"
#include "oru/room/proto/signal.hpp"
#include "oru/room/rtc_engine/records.hpp"
#include "oru/webrtc_binding/candidate_budget.hpp"
#include "oru/webrtc_binding/ice_servers.hpp"
#include "oru/webrtc_binding/media_sections.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace oru::room::rtc_engine {

// Participants in one join answer or update (the decoder already refuses more).
inline constexpr std::size_t kMaxParticipantsPerMessage = proto::max_listed_participants;
// Media and data tracks of one participant.
inline constexpr std::size_t kMaxTracksPerParticipant = 64;
// What one participant's record may hold of its own texts: its metadata, its name, and
// its attributes (keys and values together). A record is kept for as long as the
// participant is in the room, and these are the sizes the media server itself allows.
inline constexpr std::size_t kMaxParticipantMetadataBytes = 64 * 1024;
inline constexpr std::size_t kMaxParticipantNameBytes = 1024;
inline constexpr std::size_t kMaxParticipantAttributesBytes = 64 * 1024;
// The room's own texts, held for as long as the room is and copied into every listener's
// events: a room's name and metadata stay within what a participant's may hold.
inline constexpr std::size_t kMaxRoomNameBytes = kMaxParticipantNameBytes;
inline constexpr std::size_t kMaxRoomMetadataBytes = kMaxParticipantMetadataBytes;
// What one track record may hold: each of its texts (sid, name, mime type, mid, stream;
// a layer's rid; a simulcast codec's mime type, mid and cids; a data track's sid, name
// and schema), its layers (of the track and of each codec), its simulcast codecs and
// its lists of features. A real track has a few short ids, three layers and two codecs.
inline constexpr std::size_t kMaxTrackTextBytes = 1024;
inline constexpr std::size_t kMaxTrackLayers = 16;
inline constexpr std::size_t kMaxTrackCodecs = 8;
inline constexpr std::size_t kMaxTrackFeatures = 32;
// What every participant's record the room holds adds up to (see `held_record_bytes`).
// Each record within its own bounds, 10,000 participants could still hold 1.3 GB; 64 MiB
// is an average of 6.5 KiB for the largest room, or 500 members at the largest record
// each: far beyond what real rooms carry, and a size a desktop client can hold without
// strain. The room keeps the count where it stores the records, so what is counted is
// what it holds.
inline constexpr std::size_t kMaxRoomRecordBytes = 64 * 1024 * 1024;
// Media sections of one peer connection, whether the server asks for them by count or
// lists them in its descriptions: each one makes every later negotiation slower.
using webrtc_binding::kMaxMediaSections;
// ICE servers, and their addresses in all, taken from a join or reconnect answer (the
// rest are left out), and what one server may list: an answer with a server beyond its
// own bounds is refused.
using webrtc_binding::kMaxIceServerTextBytes;
using webrtc_binding::kMaxIceServerUrls;
using webrtc_binding::kMaxUrlsPerIceServer;
// Remote candidates one peer connection takes per ICE generation (its remote
// descriptions with the same credentials); the library's handling of each one grows
// with the number it has.
inline constexpr std::size_t kMaxRemoteCandidates = 64;
// All generations of one peer connection together take what every connection of this
// client takes in its life (webrtc_binding::remote_candidates_per_connection): the
// library keeps the earlier generations' candidates, and with three full generations
// its network thread is busy all the time. Every ICE restart of this side's own starts
// a generation, and a server brings one on with each resume; once a restart would not
// find a whole generation's room, the recovery makes a fresh connection instead.
static_assert(webrtc_binding::remote_candidates_per_connection >= 2 * kMaxRemoteCandidates,
              "a connection takes an ICE restart's generation after its first");

// One participant's record within the bounds above; the error names the first it passes.
[[nodiscard]] std::expected<void, EngineError> check_participant(const proto::ParticipantInfo& p);
// A message's list of records: their count, and each record.
[[nodiscard]] std::expected<void, EngineError> check_participants(
    const std::vector<proto::ParticipantInfo>& participants);

// The bytes the room holds for a participant record it keeps: every text (ids,
// metadata, name, attributes, the tracks' texts) and the entries of its lists.
[[nodiscard]] std::size_t held_record_bytes(const proto::ParticipantInfo& p);

// Room for `audio` + `video` more sections on `pc`.
[[nodiscard]] std::expected<void, EngineError> check_media_sections(const webrtc_binding::PeerConnection& pc,
                                                                    std::uint32_t audio, std::uint32_t video);

// Why a remote description of `type` is refused, if it is: what it adds to the
// `offered` sections of this side's last offer is bounded, not the whole. An answer
// carries no section the offer did not (with no offer of ours, the bound of a
// connection); an offer adds at most `kMaxMediaSections` to ours.
[[nodiscard]] std::optional<std::string> remote_sections_refusal(std::size_t sections, webrtc_binding::SdpType type,
                                                                 std::size_t offered);

// Room on `pc` for one more sender: a publish beyond the bound fails rather than
// adding a section no offer can carry.
[[nodiscard]] std::expected<void, EngineError> check_sender_room(const webrtc_binding::PeerConnection& pc);

}  // namespace oru::room::rtc_engine
