/*
 * Turns the server's integer-coded records into the room's own types, and carries mute changes
 * from a local track through its publication to the participant's handlers. A track's listener
 * calls the publication's callback, whose handler may send a mute request and calls the
 * participant's slot. The closures on this path hold publication and participant state weakly, so
 * they go quiet once their owner is gone. No function here takes the room's lock, under which the
 * room reads the same publications and tracks.
 */
#include "oru/room/room/handlers.hpp"
#include "oru/room/room/room.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"

namespace oru::room::room {

// The numbers are the codes describe_track accepts back (0 to 2). With the timestamp and user data
// on and the frame id off, the result is {0, 2}.
std::vector<std::int32_t> packet_trailer_features_for(const PublishOptions& options) {
    std::vector<std::int32_t> features;
    if (options.trailer_user_timestamp) features.push_back(0);
    if (options.trailer_frame_id) features.push_back(1);
    if (options.trailer_user_data) features.push_back(2);
    return features;
}

// A number without a case, such as 0, 5, 6 or one a newer server adds, becomes Standard, so an
// unknown kind never costs the room a participant.
ParticipantKind participant_kind_from_proto(std::int32_t value) {
    switch (value) {
        case 1: return ParticipantKind::Ingress;
        case 2: return ParticipantKind::Egress;
        case 3: return ParticipantKind::Sip;
        case 4: return ParticipantKind::Agent;
        case 7: return ParticipantKind::Connector;
        case 8: return ParticipantKind::Bridge;
        default: return ParticipantKind::Standard;
    }
}

std::vector<proto::ParticipantKindDetail> kind_details_from_proto(const std::vector<std::int32_t>& values) {
    std::vector<proto::ParticipantKindDetail> out;
    // Values outside the known range are dropped before the cast; order and duplicates stay. {5,
    // 9, 1} gives {5, 1}.
    for (auto v : values)
        if (v >= 0 && v <= 5) out.push_back(static_cast<proto::ParticipantKindDetail>(v));
    return out;
}

std::vector<std::uint8_t> capabilities_from_proto(const std::vector<std::int32_t>& values) {
    // Cast to a byte, 258 would read as 2: an unknown capability must not pass for a known one.
    std::vector<std::uint8_t> out;
    // Here {2, 258, 0} gives {2, 0}.
    for (auto v : values)
        if (v >= 0 && v <= 2) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

std::uint8_t participant_state_from_proto(std::int32_t value) {
    // The range is checked on the full integer, before narrowing: 259 cast to a byte would read as
    // 3, but here it gives 0.
    return value >= 0 && value <= 3 ? static_cast<std::uint8_t>(value) : 0;
}

proto::DisconnectReason disconnect_reason_from_proto(std::int32_t value) {
    return value >= 0 && value <= 16 ? static_cast<proto::DisconnectReason>(value)
                                     : proto::DisconnectReason::UnknownReason;
}

// Lists what differs between two attribute maps; an empty result means nothing changed. From {a:1,
// b:2} to {b:3, c:4} it gives {a:"", b:3, c:4}. A removed key is reported with an empty value, so
// it looks the same as a key that was set to empty.
std::map<std::string, std::string> changed_attributes(const std::map<std::string, std::string>& before,
                                                      const std::map<std::string, std::string>& after) {
    std::map<std::string, std::string> changed;
    for (const auto& [key, value] : before)
        if (!after.contains(key)) changed.emplace(key, std::string());
    // This loop cannot collide with the one above, which adds only keys that are missing from
    // `after`; emplace therefore never drops an entry.
    for (const auto& [key, value] : after)
        if (auto it = before.find(key); it == before.end() || it->second != value) changed.emplace(key, value);
    return changed;
}

PublicationDescription describe_track(const proto::TrackInfo& info) {
    PublicationDescription d;
    // Every type but 1 reads as Audio, a data track (type 2) included, so callers must sort those
    // out first, as check_published_track does.
    d.kind = info.type == 1 ? TrackKind::Video : TrackKind::Audio;
    d.source = info.source >= 0 && info.source <= 4 ? static_cast<TrackSource>(info.source) : TrackSource::Unknown;
    // Any other number leaves the description's default encryption in place.
    if (info.encryption == 1 || info.encryption == 2)
        d.encryption = static_cast<proto::EncryptionType>(info.encryption);
    for (auto f : info.audio_features)
        if (f >= 0 && f <= 6) d.audio_features.push_back(static_cast<proto::AudioTrackFeature>(f));
    for (auto f : info.packet_trailer_features)
        if (f >= 0 && f <= 2) d.packet_trailer_features.push_back(static_cast<proto::PacketTrailerFeature>(f));
    d.width = info.width;
    d.height = info.height;
    // The flag alone is not relied on: more than one layer, on the record or on a single codec,
    // also counts. A record with the flag off and no layers of its own, but a codec with three, is
    // simulcasted.
    d.simulcasted = info.simulcast || info.layers.size() > 1;
    for (const auto& codec : info.codecs) d.simulcasted = d.simulcasted || codec.layers.size() > 1;
    return d;
}

// Judges the server's answer to a publish before its sid is adopted. The type is tested first, so
// a data track that also has a bad sid is reported as a data track.
[[nodiscard]] std::expected<void, RoomError> check_published_track(const proto::TrackInfo& info,
                                                                   std::string_view track_name) {
    static const auto log = base::logger("room");
    // Kept as it came, the record would name the publication and overwrite the track's
    // sid with a text no later request or server message can match.
    if (info.type == 2) {
        ORU_LOG_LIMITED(log, spdlog::level::warn, "refusing the publish of {}: the server answered with a data track",
                        base::peer_text(track_name));
        return std::unexpected(RoomError{room_error::RoomFailure{"the server answered the publish with a data track"}});
    }
    if (!TrackSid::valid(info.sid)) {
        ORU_LOG_LIMITED(log, spdlog::level::warn,
                        "refusing the publish of {}: the server answered with an invalid sid: {}",
                        base::peer_text(track_name), base::peer_text(info.sid));
        return std::unexpected(
            RoomError{room_error::RoomFailure{"the server answered the publish with an invalid track sid"}});
    }
    return {};
}

// Copies the server's record onto the local track, replacing its earlier name, sid and audio
// features. The sid is taken unchecked, so the record must have passed check_published_track.
void track_update_info(LocalTrackState& track, const proto::TrackInfo& info) {
    auto description = describe_track(info);
    // The kind is the native track's, which no record changes: publishing refuses an
    // answer of another kind before it gets here.
    track.source = description.source;
    track.name = info.name;
    track.sid = info.sid;
    track.audio_features = std::move(description.audio_features);
}

std::shared_ptr<PublicationCallbacks> make_publication_callbacks() { return std::make_shared<PublicationCallbacks>(); }

namespace {

LocalTrackMute::Listener forwarder(const LocalPublication& publication, bool muted) {
    // The publication's state owns the track, whose mute state owns this listener; a strong
    // pointer here would close a cycle and none of them would be freed.
    return [weak = std::weak_ptr(publication.state), muted](const LocalTrack&) {
        auto state = weak.lock();
        if (!state) return;
        // Copied out first because `state` is moved into the argument below, after which it can no
        // longer be read through.
        auto callbacks = state->callbacks;
        (muted ? callbacks->muted : callbacks->unmuted).call(LocalPublication{std::move(state)});
    };
}

}  // namespace

LocalTrackMute::Listener track_muted_forwarder(const LocalPublication& publication) {
    return forwarder(publication, true);
}
LocalTrackMute::Listener track_unmuted_forwarder(const LocalPublication& publication) {
    return forwarder(publication, false);
}

// Attaches a track to the publication, or detaches the current one when given none. On detaching,
// the sid stays as it was, so the publication can still be looked up and removed by it.
void set_publication_track(const LocalPublication& publication, std::optional<LocalTrack> track,
                           std::optional<bool> reported) {
    auto& state = *publication.state;
    if (state.local_track) {
        // The old track may live on with the program, and its mute changes must no longer reach
        // this publication. This has to precede the attaching below: if the same track is attached
        // again, clearing afterwards would wipe its new listeners.
        auto& old = state.local_track->state->mute;
        old.on_muted([](const LocalTrack&) {});
        old.on_unmuted([](const LocalTrack&) {});
    }
    state.local_track = std::move(track);
    if (!state.local_track) return;
    // The publication takes its sid from the track, so the track must carry the server's sid by
    // now.
    state.sid = state.local_track->state->sid;
    const auto& attached = *state.local_track;
    auto& mute = attached.state->mute;
    // With a reported flag, both listeners go in through one call together with that flag and the
    // track; without one, they are simply set one by one.
    if (reported) {
        mute.listen(track_muted_forwarder(publication), track_unmuted_forwarder(publication), *reported, attached);
        return;
    }
    mute.on_muted(track_muted_forwarder(publication));
    mute.on_unmuted(track_unmuted_forwarder(publication));
}

namespace {

HandlerSlot<TrackPublication>::Handler participant_mute_handler(const LocalParticipant& participant,
                                                                MuteRequest request, bool muted) {
    // The participant's state holds the publications whose callbacks hold this handler, so a
    // strong pointer to it would be a cycle.
    return [state = std::weak_ptr(participant.state), handlers = std::weak_ptr(participant.handlers),
            request = std::move(request), muted](TrackPublication publication) {
        auto held_state = state.lock();
        auto held_handlers = handlers.lock();
        if (!held_state || !held_handlers) return;
        // The slot is looked up at call time, so a handler the program sets after publishing still
        // takes effect.
        auto& slot = muted ? held_handlers->track_muted : held_handlers->track_unmuted;
        slot.call_after(
            [&] {
                // Only a local publication with a non-empty request asks the server. The sid is
                // read now, not when the handler was made, so it is the publication's current one.
                if (const auto* local = std::get_if<LocalPublication>(&publication); local && request)
                    request(local->state->sid, muted);
            },
            LocalParticipant{held_state, held_handlers}, publication);
    };
}

}  // namespace

void publication_set_mute_handlers(const LocalParticipant& participant, const LocalPublication& publication,
                                   MuteRequest request) {
    // The first handler gets a copy and only the second takes the original; moving it here would
    // leave the unmute handler without a usable request.
    publication.state->callbacks->muted.set(participant_mute_handler(participant, request, true));
    publication.state->callbacks->unmuted.set(participant_mute_handler(participant, std::move(request), false));
}

void participant_add_publication(const LocalParticipant& participant, const LocalPublication& publication,
                                 MuteRequest request) {
    // The key is the sid at this moment, so the sid must be set before the call: a later change of
    // it does not move the entry. An entry already under the same sid is replaced.
    participant.state->publications.insert_or_assign(publication.state->sid, publication);
    publication_set_mute_handlers(participant, publication, std::move(request));
}

std::optional<LocalPublication> participant_remove_publication(const LocalParticipant& participant,
                                                               const std::string& sid) {
    auto it = participant.state->publications.find(sid);
    if (it == participant.state->publications.end()) return std::nullopt;
    // Taken out before the erase, which destroys the map's copy.
    auto publication = std::move(it->second);
    participant.state->publications.erase(it);
    // The caller still holds the publication; with empty handlers, muting it sends no request and
    // no longer reaches the participant.
    publication.state->callbacks->muted.set([](TrackPublication) {});
    publication.state->callbacks->unmuted.set([](TrackPublication) {});
    return publication;
}

void local_publication_set_muted(const LocalPublication& publication, const std::optional<LocalTrack>& track,
                                 bool muted) {
    // The callback below runs even without a track, so a publication that has none still reports
    // the change.
    if (track) track->set_muted(muted);
    (muted ? publication.state->callbacks->muted : publication.state->callbacks->unmuted)
        .call(TrackPublication{publication});
}

LocalParticipant make_local_participant(std::string sid, std::string identity) {
    // The state and the handlers are shared by every copy of the participant. The strings fill the
    // state's first two members in order, so swapping them would compile and go unnoticed.
    return LocalParticipant{
        std::make_shared<LocalParticipantState>(LocalParticipantState{std::move(sid), std::move(identity)}),
        std::make_shared<ParticipantHandlers>()};
}

// This setter and those below replace the slot's handler in the shared handlers, so it applies to
// every copy of the participant.
void set_track_muted_handler(const LocalParticipant& participant,
                             HandlerSlot<Participant, TrackPublication>::Handler handler) {
    participant.handlers->track_muted.set(std::move(handler));
}
void set_track_unmuted_handler(const LocalParticipant& participant,
                               HandlerSlot<Participant, TrackPublication>::Handler handler) {
    participant.handlers->track_unmuted.set(std::move(handler));
}
void set_metadata_changed_handler(const LocalParticipant& participant,
                                  HandlerSlot<Participant, std::string, std::string>::Handler handler) {
    participant.handlers->metadata_changed.set(std::move(handler));
}
void set_attributes_changed_handler(const LocalParticipant& participant,
                                    HandlerSlot<Participant, AttributeMap>::Handler handler) {
    participant.handlers->attributes_changed.set(std::move(handler));
}
void set_name_changed_handler(const LocalParticipant& participant,
                              HandlerSlot<Participant, std::string, std::string>::Handler handler) {
    participant.handlers->name_changed.set(std::move(handler));
}
void set_encryption_status_changed_handler(const LocalParticipant& participant,
                                           HandlerSlot<Participant, bool>::Handler handler) {
    participant.handlers->encryption_status_changed.set(std::move(handler));
}
void set_permission_changed_handler(
    const LocalParticipant& participant,
    HandlerSlot<Participant, std::optional<proto::ParticipantPermission>>::Handler handler) {
    participant.handlers->permission_changed.set(std::move(handler));
}

}  // namespace oru::room::room
