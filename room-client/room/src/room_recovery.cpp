// The room through a lost connection: a resume keeps every participant and sends the
// server what the client holds; a restart forgets the remote participants, learns
// them again from the new join and republishes every local track.

#include "oru/room/room/room.hpp"

#include "oru/base/log.hpp"
#include "oru/base/task.hpp"

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace re = rtc_engine;
namespace ee = rtc_engine::engine_event;
namespace rq = proto::signal_request;

const std::shared_ptr<spdlog::logger>& room_log() {
    static const auto log = base::logger("room");
    return log;
}

}  // namespace

proto::SyncState Room::sync_state(
    const std::vector<std::shared_ptr<const data_track::DataTrackInfo>>& data_tracks) const {
    proto::SyncState sync;
    if (auto s = engine_->session()) {
        const auto& answering = s->subscriber && !s->single_pc_active ? *s->subscriber : *s->publisher;
        if (auto answer = answering.peer_connection().current_local_description())
            sync.answer = proto::SessionDescription{"answer", answer->to_string(), 0, {}};
        if (s->subscriber && !s->single_pc_active) {
            if (auto offer = s->publisher->peer_connection().current_local_description())
                sync.offer = proto::SessionDescription{"offer", offer->to_string(), 0, {}};
        }
    }
    std::lock_guard lock(mutex_);
    proto::UpdateSubscription subscription;
    // With auto-subscribe the server sends everything but what the program turned off.
    subscription.subscribe = !options_.auto_subscribe;
    for (const auto& [identity, participant] : remote_) {
        proto::ParticipantTracks tracks{participant.state->sid, {}};
        for (const auto& [sid, publication] : participant.state->publications) {
            if (publication.state->subscribed == subscription.subscribe) {
                subscription.track_sids.push_back(sid);
                tracks.track_sids.push_back(sid);
            }
        }
        if (!tracks.track_sids.empty()) subscription.participant_tracks.push_back(std::move(tracks));
    }
    sync.subscription = std::move(subscription);
    for (const auto& track : data_tracks)
        sync.publish_data_tracks.push_back(
            proto::PublishDataTrackResponse{data_track::data_track_info_to_proto(*track)});
    for (const auto& [sid, publication] : local_.state->publications) {
        if (!publication.state->local_track) continue;
        sync.publish_tracks.push_back(proto::TrackPublishedResponse{
            publication.state->local_track->state->rtc_track.id(), publication.state->info});
    }
    return sync;
}

asio::awaitable<bool> Room::on_recovery_event(re::EngineEvent& event) {
    auto& v = event.value;
    std::vector<RoomEvent> out;
    if (auto* e = std::get_if<ee::Resuming>(&v)) {
        {
            std::lock_guard lock(mutex_);
            if (set_state_locked(ConnectionState::Reconnecting, out)) out.emplace_back(ev::Reconnecting{});
        }
        dispatch(std::move(out));
        e->tx.fire();
    } else if (auto* e = std::get_if<ee::SignalResumed>(&v)) {
        // The resume goes on once the server has what the client holds.
        (void)base::spawn_detached(
            executor_,
            [](std::shared_ptr<Room> self, re::RecoveryReply tx) -> asio::awaitable<void> {
                auto querying = self->published_data_tracks();
                auto data_tracks = co_await std::move(querying);
                proto::SignalRequest request;
                request.message.emplace<rq::SyncState>(self->sync_state(data_tracks));
                auto sending = self->engine_->send_request(std::move(request));
                co_await std::move(sending);
                tx.fire();
            }(shared_from_this(), std::move(e->tx)),
            "room", "sync state");
    } else if (auto* e = std::get_if<ee::Resumed>(&v)) {
        {
            std::lock_guard lock(mutex_);
            if (set_state_locked(ConnectionState::Connected, out)) out.emplace_back(ev::Reconnected{});
        }
        dispatch(std::move(out));
        e->tx.fire();
    } else if (auto* e = std::get_if<ee::Restarting>(&v)) {
        {
            std::lock_guard lock(mutex_);
            std::vector<std::string> identities;
            for (const auto& [identity, p] : remote_) identities.push_back(identity);
            for (const auto& identity : identities) disconnect_participant_locked(identity, out);
            if (set_state_locked(ConnectionState::Reconnecting, out)) out.emplace_back(ev::Reconnecting{});
        }
        dispatch(std::move(out));
        e->tx.fire();
    } else if (auto* e = std::get_if<ee::SignalRestarted>(&v)) {
        auto& join = e->join_response;
        if (!join.participant || !join.room) {
            room_log()->error(
                "the join response of a restart lacks the participant or the room; keeping the old records");
        } else {
            std::lock_guard lock(mutex_);
            // The local participant comes back under a new sid.
            local_.state->sid = join.participant->sid;
            room_name_ = join.room->name;
            if (join.room->sid.starts_with("RM_")) room_sid_ = join.room->sid;
            forward_publication_updates(join.other_participants, std::nullopt);
            apply_participant_update_locked(std::move(join.other_participants), out);
        }
        dispatch(std::move(out));
        e->tx.fire();
    } else if (auto* e = std::get_if<ee::Restarted>(&v)) {
        data_tracks_restarted();
        e->tx.fire();
        std::map<std::string, LocalPublication> publications;
        {
            std::lock_guard lock(mutex_);
            publications = local_.state->publications;
        }
        (void)base::spawn_detached(
            executor_,
            [](std::shared_ptr<Room> self, std::map<std::string, LocalPublication> pubs) -> asio::awaitable<void> {
                auto op = self->republish_all(std::move(pubs));
                co_await std::move(op);
            }(shared_from_this(), std::move(publications)),
            "room", "republish");
    } else {
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> Room::republish_all(std::map<std::string, LocalPublication> publications) {
    // One after another: each waits only for its own answer, and the server's limit
    // bounds every wait, so the whole walk is bounded too.
    for (auto& [old_sid, publication] : publications) {
        std::optional<LocalTrack> track;
        PublishOptions options;
        {
            std::lock_guard lock(mutex_);
            track = publication.state->local_track;
            options = publication.state->options;
        }
        auto unpublishing = unpublish_track(old_sid);
        (void)co_await std::move(unpublishing);
        if (!track) continue;  // unpublished by the program meanwhile
        auto publishing = publish_track(*track, options);
        auto republished = co_await std::move(publishing);
        if (!republished) {
            room_log()->error("failed to republish track {} after rtc_engine restarted: {}", track->state->name,
                              republished.error().text());
            continue;
        }
        dispatch({ev::LocalTrackRepublished{old_sid, *republished, *track, local_}});
    }
    std::vector<RoomEvent> out;
    {
        std::lock_guard lock(mutex_);
        if (set_state_locked(ConnectionState::Connected, out)) out.emplace_back(ev::Reconnected{});
    }
    dispatch(std::move(out));
}

}  // namespace oru::room::room
