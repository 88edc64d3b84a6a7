// What the server keeps the room informed of besides participants: who speaks, how
// well everybody is connected, the room's own record, the data channels' low
// thresholds and subscriptions to the local tracks.

#include "oru/room/room/room.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/room/rtc_engine/bounds.hpp"
#include "room_log.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

namespace oru::room::room {

namespace asio = boost::asio;

ConnectionQuality connection_quality_from_proto(std::int32_t value) {
    switch (value) {
        case 1: return ConnectionQuality::Good;
        case 2: return ConnectionQuality::Excellent;
        case 3: return ConnectionQuality::Lost;
        default: return ConnectionQuality::Poor;
    }
}

RoomInfo Room::room_info() const {
    std::lock_guard lock(mutex_);
    auto info = info_;
    info.connection_state = state_;
    return info;
}

std::vector<Participant> Room::active_speakers() const {
    std::lock_guard lock(mutex_);
    return active_speakers_;
}

std::optional<Participant> Room::participant_by_sid_locked(const std::string& sid) const {
    if (sid == local_.state->sid) return Participant{local_};
    if (auto remote = by_sid_locked(sid)) return Participant{*remote};
    return std::nullopt;
}

asio::awaitable<std::expected<std::string, RoomError>> Room::sid() const {
    auto watching = sid_.subscribe();
    for (;;) {
        auto state = watching.borrow_and_update();
        if (state.sid) co_return std::move(*state.sid);
        if (state.closed) break;
        if (!co_await watching.changed()) break;
    }
    co_return std::unexpected(RoomError{room_error::RoomFailure{"the room closed before its sid was known"}});
}

void Room::apply_room_record_locked(const proto::Room& record, std::vector<RoomEvent>& out, bool resolve_sid) {
    // A record still queued when the room ended describes a room the program has left.
    if (closed_) return;
    bool changed = false;
    // A text beyond what any room holds is not taken: the room keeps the one it had, and
    // the rest of the record (its sid above all, which a join waits for) still applies.
    const bool metadata_fits = record.metadata.size() <= rtc_engine::kMaxRoomMetadataBytes;
    const bool name_fits = record.name.size() <= rtc_engine::kMaxRoomNameBytes;
    if (!metadata_fits || !name_fits)
        ORU_LOG_LIMITED(room_log(), spdlog::level::warn,
                        "room record with {} bytes of name and {} of metadata: more than the {} and {} accepted, "
                        "kept as it was",
                        record.name.size(), record.metadata.size(), rtc_engine::kMaxRoomNameBytes,
                        rtc_engine::kMaxRoomMetadataBytes);
    if (metadata_fits && record.metadata != info_.metadata) {
        out.emplace_back(ev::RoomMetadataChanged{info_.metadata, record.metadata});
        info_.metadata = record.metadata;
        changed = true;
    }
    // An empty sid says nothing; one that is not a room's is not kept.
    if (!record.sid.empty()) {
        if (record.sid.starts_with("RM_")) {
            info_.sid = record.sid;
            // Only the first valid sid reaches the waiters.
            if (auto now = sid_.borrow(); resolve_sid && !now.sid && !now.closed)
                sid_.send(SidState{record.sid, false});
        } else
            info_.sid.reset();
    }
    auto store = [&](auto& field, const auto& value) {
        if (field == value) return;
        field = value;
        changed = true;
    };
    if (name_fits) store(info_.name, record.name);
    store(info_.empty_timeout, record.empty_timeout);
    store(info_.departure_timeout, record.departure_timeout);
    store(info_.max_participants, record.max_participants);
    store(info_.num_participants, record.num_participants);
    store(info_.num_publishers, record.num_publishers);
    store(info_.active_recording, record.active_recording);
    info_.creation_time = record.creation_time_ms;
    if (changed) {
        auto snapshot = info_;
        snapshot.connection_state = state_;
        out.emplace_back(ev::RoomUpdated{std::move(snapshot)});
    }
}

void Room::on_speakers_changed(const std::vector<proto::SpeakerInfo>& speakers, std::vector<RoomEvent>& out) {
    std::lock_guard lock(mutex_);
    // Nobody speaks in a room that has ended: an update still queued at the end is stale.
    // Nor while a restart replaces the session: the old one's update would list us again
    // under the sid we are leaving, and keep us listed once the join gives us a new one.
    // The new session's first update tells who speaks.
    if (closed_ || restart_joining_) return;
    std::vector<Participant> active;
    // A member the server names twice speaks once: its first entry counts.
    std::unordered_set<std::string_view> seen;
    // One lookup per entry: however short the list, the cost is not the room's size.
    for (const auto& speaker : speakers) {
        if (!seen.insert(speaker.sid).second) continue;
        auto found = participant_by_sid_locked(speaker.sid);
        if (!found) continue;
        const auto* participant = &*found;
        std::visit(
            [&](const auto& p) {
                p.state->speaking = speaker.active;
                p.state->audio_level = speaker.level;
            },
            *participant);
        if (speaker.active) active.push_back(*participant);
    }
    // Quietest first; equal levels keep the server's order. A level that is not a
    // number sorts as silence.
    auto key = [](const Participant& p) {
        const float level = std::visit([](const auto& x) { return x.state->audio_level; }, p);
        return std::isnan(level) ? 0.0f : level;
    };
    std::stable_sort(active.begin(), active.end(),
                     [&](const Participant& a, const Participant& b) { return key(a) < key(b); });
    active_speakers_ = active;
    out.emplace_back(ev::ActiveSpeakersChanged{std::move(active)});
}

void Room::on_connection_quality(const std::vector<proto::ConnectionQualityInfo>& updates,
                                 std::vector<RoomEvent>& out) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (const auto& update : updates) {
        const auto quality = connection_quality_from_proto(update.quality);
        auto found = participant_by_sid_locked(update.participant_sid);
        if (!found) continue;
        const auto* participant = &*found;
        std::visit([&](const auto& p) { p.state->connection_quality = quality; }, *participant);
        out.emplace_back(ev::ConnectionQualityChanged{*participant, quality});
    }
}

void Room::on_local_track_subscribed(const std::string& track_sid, std::vector<RoomEvent>& out) {
    std::lock_guard lock(mutex_);
    auto it = local_.state->publications.find(track_sid);
    if (it == local_.state->publications.end() || !it->second.state->local_track) return;
    out.emplace_back(ev::LocalTrackSubscribed{*it->second.state->local_track});
}

bool Room::on_room_moved(proto::RoomMovedResponse moved, std::vector<RoomEvent>& out) {
    std::lock_guard lock(mutex_);
    // A move still queued when the room ended takes nobody anywhere: the program has
    // left, and the room keeps what it held at the end.
    if (closed_) return false;
    // A move without a token leaves the one held (the signalling keeps it too): an empty
    // one would be the program's token for the next connection.
    const bool with_token = !moved.token.empty();
    if (with_token) out.emplace_back(ev::TokenRefreshed{std::move(moved.token)});
    // Those the move lets go leave the speakers together: one shorter list, after the
    // last departure.
    hold_speaker_changes_locked();
    if (moved.participant) {
        // The record is the local participant's in the new room, whatever identity or
        // sid it names there: matched like an update's, a new identity would make it a
        // remote participant. Its changes, then one ParticipantsUpdated for it.
        apply_local_record_locked(*moved.participant, out);
        out.emplace_back(ev::ParticipantsUpdated{{Participant{local_}}});
    }
    // The new room's list is complete: whoever it does not name stayed behind.
    std::set<std::string> present;
    for (const auto& p : moved.other_participants) present.insert(p.identity);
    std::vector<std::string> absent;
    for (const auto& [identity, p] : remote_)
        if (!present.contains(identity)) absent.push_back(identity);
    log_absent_participants(absent);
    for (const auto& identity : absent) disconnect_participant_locked(identity, out);
    end_data_tracks_of(absent);
    // A move is a new room: the data tracks of its publishers are announced as a join's
    // are, for those the room takes in.
    std::vector<proto::ParticipantInfo> publishers;
    apply_participant_update_locked(std::move(moved.other_participants), out, &publishers);
    tell_speaker_changes_locked(out);
    forward_publication_updates(std::move(publishers), local_.state->identity);
    if (moved.room) apply_room_record_locked(*moved.room, out);
    auto snapshot = info_;
    snapshot.connection_state = state_;
    out.emplace_back(ev::RoomMoved{std::move(snapshot)});
    return true;
}

}  // namespace oru::room::room
