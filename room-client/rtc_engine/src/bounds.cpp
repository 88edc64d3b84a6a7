/*
 * Measures participant records and media section counts against fixed bounds. Small helpers return
 * the first excess found, or nothing; check_participant turns that into an EngineError naming the
 * participant, and check_participants applies it to a whole list. A parallel set of helpers adds
 * up the bytes a record holds and judges nothing. The last three functions bound media sections,
 * one from counts it is given and two from the transceivers a connection has. No state is kept
 * between calls.
 */
#include "oru/room/rtc_engine/bounds.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

namespace oru::room::rtc_engine {

namespace {

// The first bound a track record passes, as "N bytes of what" or "N whats", with the
// bound; none when it keeps to all of them.
struct Excess {
    std::string what;
    std::size_t bound;
};

// A text of exactly the bound passes. The size is in bytes, so text outside ASCII reaches the
// bound with fewer characters. The message carries the length and the field's name, not the text,
// so it stays short however long the text is.
std::optional<Excess> text_excess(std::string_view what, const std::string& text) {
    if (text.size() <= kMaxTrackTextBytes) return std::nullopt;
    return Excess{fmt::format("{} bytes of {}", text.size(), what), kMaxTrackTextBytes};
}

// With a bound of 4, say, a count of 4 gives nothing and 5 layers give "5 layers" with the bound
// 4.
std::optional<Excess> count_excess(std::string_view what, std::size_t count, std::size_t bound) {
    if (count <= bound) return std::nullopt;
    return Excess{fmt::format("{} {}", count, what), bound};
}

std::optional<Excess> layers_excess(const std::vector<proto::VideoLayer>& layers) {
    // Counted before the walk, so the loop below sees at most kMaxTrackLayers layers.
    if (auto e = count_excess("layers", layers.size(), kMaxTrackLayers)) return e;
    for (const auto& layer : layers)
        if (auto e = text_excess("layer rid", layer.rid)) return e;
    return std::nullopt;
}

std::optional<Excess> track_excess(const proto::TrackInfo& t) {
    // The list holds pointers, so no string is copied. Its element type is deduced from the first
    // pair, which is why that one alone is spelled out; the bare braces after it would not compile
    // without it.
    for (auto [what, text] : {std::pair<std::string_view, const std::string*>{"sid", &t.sid},
                              {"name", &t.name},
                              {"mime type", &t.mime_type},
                              {"mid", &t.mid},
                              {"stream", &t.stream}})
        if (auto e = text_excess(what, *text)) return e;
    if (auto e = layers_excess(t.layers)) return e;
    // Each codec brings layers of its own, so the number of codecs is bounded before any of them
    // is walked.
    if (auto e = count_excess("codecs", t.codecs.size(), kMaxTrackCodecs)) return e;
    for (const auto& c : t.codecs) {
        for (auto [what, text] : {std::pair<std::string_view, const std::string*>{"codec mime type", &c.mime_type},
                                  {"codec mid", &c.mid},
                                  {"codec cid", &c.cid},
                                  {"codec sdp cid", &c.sdp_cid}})
            if (auto e = text_excess(what, *text)) return e;
        if (auto e = layers_excess(c.layers)) return e;
    }
    if (auto e = count_excess("audio features", t.audio_features.size(), kMaxTrackFeatures)) return e;
    if (auto e = count_excess("packet trailer features", t.packet_trailer_features.size(), kMaxTrackFeatures)) return e;
    return std::nullopt;
}

// Null when the choice holds something other than a string, which has no text to measure. The
// pointer is into `choice` and lasts no longer than it does.
const std::string* custom_name(const proto::EncodingChoice& choice) { return std::get_if<std::string>(&choice); }

// An absent frame encoding, schema or schema encoding passes.
std::optional<Excess> data_track_excess(const proto::DataTrackInfo& t) {
    if (auto e = text_excess("sid", t.sid)) return e;
    if (auto e = text_excess("name", t.name)) return e;
    if (t.frame_encoding)
        if (const auto* custom = custom_name(t.frame_encoding->value))
            if (auto e = text_excess("frame encoding", *custom)) return e;
    if (t.schema) {
        if (auto e = text_excess("schema name", t.schema->name)) return e;
        if (t.schema->encoding)
            if (const auto* custom = custom_name(t.schema->encoding->value))
                if (auto e = text_excess("schema encoding", *custom)) return e;
    }
    return std::nullopt;
}

}  // namespace

// The sums over the record's own fields come before the walk through its tracks, and the first
// bound passed ends the check. The metadata and name are refused before the identity's own length
// has been looked at, so the identity goes into each message through base::peer_text.
[[nodiscard]] std::expected<void, EngineError> check_participant(const proto::ParticipantInfo& p) {
    const auto refuse = [&](std::string_view what, std::size_t size, std::size_t bound) {
        return std::unexpected(
            EngineError::internal(fmt::format("participant {} has {} bytes of {}, more than the {} accepted",
                                              base::peer_text(p.identity), size, what, bound)));
    };
    if (p.metadata.size() > kMaxParticipantMetadataBytes)
        return refuse("metadata", p.metadata.size(), kMaxParticipantMetadataBytes);
    if (p.name.size() > kMaxParticipantNameBytes) return refuse("name", p.name.size(), kMaxParticipantNameBytes);
    // The identity and the sid are kept beyond the record too (who a resume saw), and
    // are an account's and a server's short ids.
    if (p.identity.size() > kMaxParticipantNameBytes)
        return refuse("identity", p.identity.size(), kMaxParticipantNameBytes);
    if (p.sid.size() > kMaxParticipantNameBytes) return refuse("sid", p.sid.size(), kMaxParticipantNameBytes);
    // Keys and values share one sum: "a" = "xyz" and "bc" = "" make 1 + 3 + 2 + 0 = 6 bytes.
    std::size_t attributes = 0;
    for (const auto& [key, value] : p.attributes) attributes += key.size() + value.size();
    if (attributes > kMaxParticipantAttributesBytes)
        return refuse("attributes", attributes, kMaxParticipantAttributesBytes);
    // Media and data tracks share one bound: 3 of one and 2 of the other count as 5.
    const auto tracks = p.tracks.size() + p.data_tracks.size();
    if (tracks > kMaxTracksPerParticipant)
        return std::unexpected(
            EngineError::internal(fmt::format("participant {} has {} tracks, more than the {} accepted",
                                              base::peer_text(p.identity), tracks, kMaxTracksPerParticipant)));
    // The excess already reads as a size and a field, so the message names the participant and the
    // field but not which track it was.
    const auto refuse_track = [&](const Excess& e) {
        return std::unexpected(
            EngineError::internal(fmt::format("participant {} has a track with {}, more than the {} accepted",
                                              base::peer_text(p.identity), e.what, e.bound)));
    };
    for (const auto& t : p.tracks)
        if (auto e = track_excess(t)) return refuse_track(*e);
    for (const auto& t : p.data_tracks)
        if (auto e = data_track_excess(t)) return refuse_track(*e);
    return {};
}

// One refused participant refuses the whole list, with that participant's error passed on
// unchanged. An empty list passes.
[[nodiscard]] std::expected<void, EngineError> check_participants(
    const std::vector<proto::ParticipantInfo>& participants) {
    if (participants.size() > kMaxParticipantsPerMessage)
        return std::unexpected(
            EngineError::internal(fmt::format("{} participants in one message, more than the {} accepted",
                                              participants.size(), kMaxParticipantsPerMessage)));
    for (const auto& p : participants)
        if (auto checked = check_participant(p); !checked) return checked;
    return {};
}

namespace {

// sizeof covers each layer's string object, so only the characters are added to it. A short rid
// stored inside the object is counted twice, which makes this an estimate.
std::size_t layers_bytes(const std::vector<proto::VideoLayer>& layers) {
    std::size_t bytes = layers.size() * sizeof(proto::VideoLayer);
    for (const auto& l : layers) bytes += l.rid.size();
    return bytes;
}

// Features count as one std::int32_t each: 3 audio and 1 packet trailer feature add 16 bytes.
std::size_t track_bytes(const proto::TrackInfo& t) {
    std::size_t bytes = sizeof(proto::TrackInfo) + t.sid.size() + t.name.size() + t.mime_type.size() + t.mid.size() +
                        t.stream.size() + layers_bytes(t.layers) +
                        (t.audio_features.size() + t.packet_trailer_features.size()) * sizeof(std::int32_t);
    for (const auto& c : t.codecs)
        bytes +=
            sizeof(c) + c.mime_type.size() + c.mid.size() + c.cid.size() + c.sdp_cid.size() + layers_bytes(c.layers);
    return bytes;
}

// An encoding adds bytes only when it is a custom string.
std::size_t data_track_bytes(const proto::DataTrackInfo& t) {
    std::size_t bytes = sizeof(proto::DataTrackInfo) + t.sid.size() + t.name.size();
    if (t.frame_encoding)
        if (const auto* custom = custom_name(t.frame_encoding->value)) bytes += custom->size();
    if (t.schema) {
        bytes += t.schema->name.size();
        if (t.schema->encoding)
            if (const auto* custom = custom_name(t.schema->encoding->value)) bytes += custom->size();
    }
    return bytes;
}

}  // namespace

// The fixed size of ParticipantInfo is not included, so a record with every field empty counts 0,
// while each track brings its own sizeof.
std::size_t held_record_bytes(const proto::ParticipantInfo& p) {
    std::size_t bytes = p.sid.size() + p.identity.size() + p.metadata.size() + p.name.size() + p.region.size() +
                        (p.kind_details.size() + p.capabilities.size()) * sizeof(std::int32_t);
    for (const auto& [key, value] : p.attributes) bytes += key.size() + value.size();
    if (p.permission) bytes += p.permission->can_publish_sources.size() * sizeof(std::int32_t);
    for (const auto& t : p.tracks) bytes += track_bytes(t);
    for (const auto& t : p.data_tracks) bytes += data_track_bytes(t);
    return bytes;
}

// Returns the refusal's text, or nothing when the description is accepted.
std::optional<std::string> remote_sections_refusal(std::size_t sections, webrtc_binding::SdpType type,
                                                   std::size_t offered) {
    const bool offer = type == webrtc_binding::SdpType::Offer;
    // An offer may go kMaxMediaSections beyond `offered`. Any other type may not exceed `offered`:
    // with 3 offered, 3 sections pass and 4 are refused. When `offered` is 0 there is nothing to
    // compare with, and the general bound applies.
    const std::size_t bound = offer ? offered + kMaxMediaSections : (offered > 0 ? offered : kMaxMediaSections);
    if (sections <= bound) return std::nullopt;
    return fmt::format("the {} has {} media sections, more than the {} accepted", webrtc_binding::sdp_type_text(type),
                       sections, bound);
}

[[nodiscard]] std::expected<void, EngineError> check_sender_room(const webrtc_binding::PeerConnection& pc) {
    const auto present = pc.transceivers().size();
    // Refused on reaching the bound, not only on passing it, because the check is for a track
    // still to be added.
    if (present >= kMaxMediaSections)
        return std::unexpected(EngineError::internal(fmt::format(
            "the connection has {} media sections, the most it takes: the track cannot be published", present)));
    return {};
}

[[nodiscard]] std::expected<void, EngineError> check_media_sections(const webrtc_binding::PeerConnection& pc,
                                                                    std::uint32_t audio, std::uint32_t video) {
    const std::uint64_t present = pc.transceivers().size();
    // Widened before adding: 4294967295 audio and 1 video would wrap to 0 in 32 bits and pass as
    // nothing wanted.
    const std::uint64_t wanted = std::uint64_t{audio} + video;
    // The wanted sections are already in the sum, so landing exactly on the bound passes.
    if (present + wanted > kMaxMediaSections)
        return std::unexpected(EngineError::internal(
            fmt::format("{} audio and {} video sections asked for, {} present: more than the {} a connection takes",
                        audio, video, present, kMaxMediaSections)));
    return {};
}

}  // namespace oru::room::rtc_engine
