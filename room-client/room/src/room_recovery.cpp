// The room through a lost connection: a resume keeps every participant and sends the
// server what the client holds; a restart forgets the remote participants, learns
// them again from the new join and republishes every local track.

#include "oru/room/room/room.hpp"
#include "room_log.hpp"

#include "oru/base/log.hpp"
#include "oru/room/proto/codec.hpp"
#include "oru/base/task.hpp"

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace re = rtc_engine;
namespace ee = rtc_engine::engine_event;
namespace rq = proto::signal_request;
namespace wb = webrtc_binding;

// What a publish answers when the track is already published, or already asked for
// by another publish of it that still waits for the server.
bool published_by_another(const RoomError& error) {
    if (std::holds_alternative<room_error::TrackAlreadyPublished>(error.value)) return true;
    // The engine's refusal of a second ask of a track whose first still waits.
    const auto* engine = std::get_if<room_error::Engine>(&error.value);
    return engine && engine->error.kind == re::EngineErrorKind::TrackAlreadyPublished;
}

}  // namespace

[[nodiscard]] std::expected<proto::SyncState, std::string> make_sync_state(SyncSources sources) {
    using Description = SyncSources::Description;
    std::optional<Description> offer, answer;
    if (sources.single_pc) {
        // Everything travels over the publisher: its own offer and the server's answer.
        if (!sources.publisher_local) return std::unexpected("skipping sendSyncState, no publisher offer");
        offer = std::move(sources.publisher_local);
        answer = std::move(sources.publisher_remote);
    } else {
        // The subscriber receives: the server's offer and the client's answer.
        if (!sources.has_subscriber) return std::unexpected("skipping sendSyncState, no subscriber");
        if (!sources.subscriber_local) return std::unexpected("skipping sendSyncState, no subscriber answer");
        if (!sources.subscriber_remote) return std::unexpected("skipping sendSyncState, no subscriber offer");
        answer = std::move(sources.subscriber_local);
        offer = std::move(sources.subscriber_remote);
    }
    auto record = [](Description d) { return proto::SessionDescription{std::move(d.type), std::move(d.sdp), 0, {}}; };

    proto::SyncState sync;
    if (answer) sync.answer = record(std::move(*answer));
    sync.offer = record(std::move(*offer));
    proto::UpdateSubscription subscription;
    // With auto-subscribe the server sends everything but the exceptions listed.
    subscription.subscribe = !sources.auto_subscribe;
    for (auto& [sid, wanted] : sources.remote_publications)
        if (wanted != sources.auto_subscribe) subscription.track_sids.push_back(std::move(sid));
    sync.subscription = std::move(subscription);
    sync.publish_tracks = std::move(sources.publish_tracks);
    auto channel = [&](std::optional<SyncSources::Channel>& c, proto::SignalTarget target) {
        if (c)
            sync.data_channels.push_back(proto::DataChannelInfo{std::move(c->label), static_cast<std::uint32_t>(c->id),
                                                                static_cast<std::int32_t>(target)});
    };
    if (sources.has_published) {
        channel(sources.publisher_reliable, proto::SignalTarget::Publisher);
        channel(sources.publisher_lossy, proto::SignalTarget::Publisher);
    }
    if (sources.subscriber_reliable) {
        channel(sources.subscriber_reliable, proto::SignalTarget::Subscriber);
        channel(sources.subscriber_lossy, proto::SignalTarget::Subscriber);
    }
    for (const auto& [sid, last] : sources.receive_states)
        sync.datachannel_receive_states.push_back(proto::DataChannelReceiveState{sid, last});
    sync.publish_data_tracks = std::move(sources.publish_data_tracks);
    return sync;
}

std::vector<proto::TrackPublishedResponse> sync_state_published_tracks(const LocalParticipant& participant) {
    std::vector<proto::TrackPublishedResponse> out;
    out.reserve(participant.state->publications.size());
    for (const auto& [sid, publication] : participant.state->publications) {
        const auto& track = publication.state->local_track;
        if (!track) continue;
        // The record as the server answered the publish, with the track's own flag.
        auto info = publication.state->info;
        info.muted = track->is_muted();
        out.push_back(proto::TrackPublishedResponse{track->state->rtc_track.id(), std::move(info)});
    }
    return out;
}

std::expected<proto::SyncState, std::string> Room::sync_state(
    const std::vector<std::shared_ptr<const data_track::DataTrackInfo>>& data_tracks,
    const re::SessionSyncView& view) const {
    SyncSources sources;
    sources.auto_subscribe = options_.auto_subscribe;
    auto s = engine_->session();
    if (!s) return std::unexpected("skipping sendSyncState, no session");
    auto description = [](const std::optional<wb::SessionDescription>& d) -> std::optional<SyncSources::Description> {
        if (!d) return std::nullopt;
        return SyncSources::Description{std::string(wb::sdp_type_text(d->sdp_type())), d->to_string()};
    };
    auto channel = [](const std::optional<wb::DataChannel>& c) -> std::optional<SyncSources::Channel> {
        if (!c) return std::nullopt;
        return SyncSources::Channel{c->label(), c->id()};
    };
    sources.has_subscriber = s->subscriber != nullptr;
    sources.single_pc = s->single_pc_active;
    sources.publisher_local = description(view.descriptions.publisher_local);
    sources.publisher_remote = description(view.descriptions.publisher_remote);
    if (s->subscriber) {
        sources.subscriber_local = description(view.descriptions.subscriber_local);
        sources.subscriber_remote = description(view.descriptions.subscriber_remote);
    }
    sources.has_published = view.has_published;
    sources.publisher_reliable = channel(s->reliable_dc);
    sources.publisher_lossy = channel(s->lossy_dc);
    sources.subscriber_reliable = channel(view.remote_reliable);
    sources.subscriber_lossy = channel(view.remote_lossy);
    {
        std::lock_guard lock(s->data->last_sequences_mutex);
        for (const auto& [sid, last] : s->data->last_sequences.live()) sources.receive_states.emplace(sid, last);
    }
    for (const auto& track : data_tracks)
        sources.publish_data_tracks.push_back(
            proto::PublishDataTrackResponse{data_track::data_track_info_to_proto(*track)});
    std::lock_guard lock(mutex_);
    for (const auto& [identity, participant] : remote_)
        for (const auto& [sid, publication] : participant.state->publications)
            sources.remote_publications.emplace_back(sid, publication.state->subscribed);
    sources.publish_tracks = sync_state_published_tracks(local_);
    return make_sync_state(std::move(sources));
}

asio::awaitable<bool> Room::on_recovery_event(re::EngineEvent& event) {
    auto& v = event.value;
    std::vector<RoomEvent> out;
    // A step that finds the room ended does nothing of its own: the engine only waits
    // for the answer.
    const auto answered_after_the_end = [this](const re::RecoveryReply& tx) {
        if (!ended()) return false;
        tx.fire();
        return true;
    };
    if (auto* e = std::get_if<ee::Resuming>(&v)) {
        {
            std::lock_guard lock(mutex_);
            resuming_ = true;
            if (set_state_locked(ConnectionState::Reconnecting, out)) out.emplace_back(ev::Reconnecting{});
        }
        dispatch(std::move(out));
        e->tx.fire();
    } else if (auto* e = std::get_if<ee::SignalResumed>(&v)) {
        // A room that has ended tells the server nothing more.
        if (answered_after_the_end(e->tx)) co_return true;
        // The resume goes on once the server has what the client holds.
        (void)base::spawn_detached(
            executor_,
            [](std::shared_ptr<Room> self, re::RecoveryReply tx) -> asio::awaitable<void> {
                auto querying = self->data_tracks_for_sync();
                auto data_tracks = co_await std::move(querying);
                re::SessionSyncView view;
                if (auto session = self->engine_->session()) {
                    view = co_await re::session_sync_view(session);
                    // Read where the library runs: asked from here, the runtime thread
                    // would wait for the library's signalling thread.
                    auto reading = re::session_descriptions(session);
                    view.descriptions = co_await std::move(reading);
                }
                auto sync = self->sync_state(data_tracks, view);
                // The room may have ended while its tracks and descriptions were read.
                if (self->ended()) {
                    room_log()->debug("not sending sync state: the room has ended");
                } else if (!sync) {
                    room_log()->warn("{}", sync.error());
                } else {
                    room_log()->debug("sending sync state {}", proto::text_form(*sync));
                    proto::SignalRequest request;
                    request.message.emplace<rq::SyncState>(std::move(*sync));
                    // Direct: the recovery that waits for this reply holds the gate.
                    auto sending = self->engine_->send_request_direct(std::move(request));
                    co_await std::move(sending);
                }
                tx.fire();
            }(shared_from_this(), std::move(e->tx)),
            "room", "sync state");
    } else if (auto* e = std::get_if<ee::Resumed>(&v)) {
        // A room that has ended is not connected again, nor does it resend who may
        // subscribe.
        if (answered_after_the_end(e->tx)) co_return true;
        {
            std::lock_guard lock(mutex_);
            resuming_ = false;
            // A resume during a restart's republish: the room is connected once that
            // republish has its tracks back, as after any restart.
            const bool republishing = republish_ && !republish_->is_finished();
            if (!republishing && set_state_locked(ConnectionState::Connected, out)) out.emplace_back(ev::Reconnected{});
        }
        dispatch(std::move(out));
        e->tx.fire();
        // The server may have lost who may subscribe to the local tracks.
        (void)base::spawn_detached(
            executor_,
            [](std::shared_ptr<Room> self) -> asio::awaitable<void> {
                auto sending = self->resend_subscription_permissions();
                co_await std::move(sending);
            }(shared_from_this()),
            "room", "subscription permissions");
    } else if (auto* e = std::get_if<ee::Restarting>(&v)) {
        {
            std::lock_guard lock(mutex_);
            // A room that has ended restarts nothing: the engine only waits for the answer.
            if (!closed_) {
                // Nobody speaks while the session is replaced, ourselves included: the list
                // changes once, to nobody, after every departure (emptied first, no departure
                // reports a shorter list of its own). The new session's first update, after
                // the join, lists its speakers.
                restart_joining_ = true;
                const bool listed = silence_everyone_locked();
                std::vector<std::string> identities;
                for (const auto& [identity, p] : remote_) identities.push_back(identity);
                for (const auto& identity : identities) disconnect_participant_locked(identity, out);
                if (listed) out.emplace_back(ev::ActiveSpeakersChanged{{}});
                dropped_by_restart_.insert(identities.begin(), identities.end());
                drop_held_tracks_locked("the restart began");
                // A resume that failed over to this restart is over.
                resuming_ = false;
                // Counted from its start: a publish of the session this restart replaces may
                // fail while the restart still joins, and must then be left to this restart,
                // not taken as final.
                ++restarts_;
                if (set_state_locked(ConnectionState::Reconnecting, out)) out.emplace_back(ev::Reconnecting{});
            }
        }
        dispatch(std::move(out));
        e->tx.fire();
    } else if (auto* e = std::get_if<ee::SignalRestarted>(&v)) {
        auto& join = e->join_response;
        {
            std::lock_guard lock(mutex_);
            // A join still queued when the room ended brings nobody back: the room keeps
            // what it held at the end, and the engine only waits for the answer.
            if (!closed_) {
                restart_joining_ = false;
                // Nobody speaks in the session this join begins: whatever the list held
                // (an earlier join of the same restart may have been followed by an
                // update of the session it began) names sids of a session that is gone,
                // ours among them. It changes once, after the join's departures, and only
                // when it held anyone; the new session's first update tells who speaks.
                hold_speaker_changes_locked();
                if (silence_everyone_locked()) speakers_shortened_ = true;
                // The new connection hands the room its tracks only once the room has this
                // join: whatever came meanwhile came over the connection being replaced, and
                // would take the place of the live track of the publication the join names.
                drop_held_tracks_locked("the restart's join came");
                std::vector<proto::ParticipantInfo> publishers;
                std::vector<std::string> gone;
                if (!join.participant || !join.room) {
                    room_log()->error(
                        "the join response of a restart lacks the participant or the room; keeping the old records");
                } else {
                    // The local participant comes back under a new sid, and with whatever
                    // else of its record changed meanwhile, as an update would bring it.
                    apply_local_record_locked(*join.participant, out);
                    // A join names everyone in the room. One restart run may join more than
                    // once (an attempt can fail after its join): whom an earlier join took in
                    // and this one does not name has left.
                    std::set<std::string> named;
                    for (const auto& p : join.other_participants) named.insert(p.identity);
                    for (const auto& [identity, p] : remote_)
                        if (!named.contains(identity)) gone.push_back(identity);
                    for (const auto& identity : gone) disconnect_participant_locked(identity, out);
                    // As with every update, only the publishers the room took in keep data tracks.
                    apply_participant_update_locked(std::move(join.other_participants), out, &publishers);
                    apply_room_record_locked(*join.room, out);
                }
                tell_speaker_changes_locked(out);
                for (const auto& identity : std::exchange(dropped_by_restart_, {}))
                    if (!remote_.contains(identity)) gone.push_back(identity);
                forward_publication_updates(std::move(publishers), std::nullopt);
                end_data_tracks_of(gone);
            }
        }
        auto dispatching = dispatch_attached(std::move(out));
        co_await std::move(dispatching);
        e->tx.fire();
    } else if (auto* e = std::get_if<ee::Restarted>(&v)) {
        // A room that has ended publishes nothing again.
        if (answered_after_the_end(e->tx)) co_return true;
        data_tracks_restarted();
        e->tx.fire();
        std::map<std::string, LocalPublication> publications;
        std::uint64_t restart = 0;
        std::optional<base::TaskHandle<void>> previous;
        {
            std::lock_guard lock(mutex_);
            publications = local_.state->publications;
            restart = restarts_;
            previous = std::exchange(republish_, std::nullopt);
        }
        auto republishing = base::spawn(
            executor_,
            [](std::shared_ptr<Room> self, std::map<std::string, LocalPublication> pubs,
               std::optional<base::TaskHandle<void>> previous, std::uint64_t restart) -> asio::awaitable<void> {
                auto op = self->republish_all(std::move(pubs), std::move(previous), restart);
                co_await std::move(op);
            }(shared_from_this(), std::move(publications), std::move(previous), restart));
        std::lock_guard lock(mutex_);
        republish_ = std::move(republishing);
    } else {
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> Room::republish_one(Republish what, bool unpublished, std::uint64_t restart) {
    // The room ended before this track's turn came: its close takes the track down, and
    // nothing is asked of a server the room has left.
    if (ended()) {
        room_log()->debug("not republishing track {}: the room has ended", what.track.state->name);
        co_return;
    }
    // The restarted session's server room never held the old publication.
    if (!unpublished) {
        auto unpublishing = unpublish(what.old_sid, false);
        (void)co_await std::move(unpublishing);
    }
    const auto cid = what.track.state->rtc_track.id();
    std::optional<AskCount> asking;
    {
        std::lock_guard lock(mutex_);
        asking.emplace(*this, &Room::republish_out_, cid);
    }
    auto publishing = publish_track(what.track, what.options, what.encodings);
    auto republished = co_await std::move(publishing);
    {
        std::lock_guard lock(mutex_);
        asking->release_locked();
    }
    if (!republished) {
        // Two restarts close together can both republish one track: the one that finds
        // the other's publication, or its ask still waiting, has nothing left to do.
        if (published_by_another(republished.error())) {
            room_log()->debug("track {} is already published again by another republish", what.track.state->name);
            co_return;
        }
        {
            std::lock_guard lock(mutex_);
            // The program's leave ended it: the leave takes every track away, so nothing
            // failed. A close the room began itself after the engine's disconnect (a
            // restart that gave up, the server's leave) ended a republish that failed.
            if (leaving_) {
                room_log()->debug("republish of track {} ended by the room's close: {}", what.track.state->name,
                                  republished.error().text());
                co_return;
            }
            if (restart != restarts_ && !closed_) {
                // Asked on a session a later restart replaced: that restart's republish
                // publishes it.
                room_log()->debug("republish of track {} overtaken by a later restart", what.track.state->name);
                what.failure = republished.error().text();
                unrepublished_.push_back(std::move(what));
                co_return;
            }
        }
        room_log()->error("failed to republish track {} after rtc_engine restarted: {}", what.track.state->name,
                          republished.error().text());
        co_return;
    }
    dispatch({ev::LocalTrackRepublished{what.old_sid, *republished, what.track, local_}});
}

asio::awaitable<void> Room::republish_all(std::map<std::string, LocalPublication> publications,
                                          std::optional<base::TaskHandle<void>> previous, std::uint64_t restart) {
    // The program's publishes still waiting on the session this restart replaced would
    // wait there until their time limit: they are let go at once and ask again.
    std::set<std::string> asking;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [cid, count] : program_asks_) asking.insert(cid);
    }
    if (!asking.empty()) {
        auto finding = engine_->publishes_on_replaced_sessions(std::move(asking));
        auto stranded = co_await std::move(finding);
        {
            std::lock_guard lock(mutex_);
            let_go_asks_.insert(stranded.begin(), stranded.end());
        }
        auto letting_go = engine_->let_go_overtaken_publishes(std::move(stranded));
        co_await std::move(letting_go);
    }
    // Every track at once: each waits only for its own answer, within the server's
    // limit, so one slow answer does not hold the others back.
    std::vector<base::TaskHandle<void>> republishing;
    for (auto& [old_sid, publication] : publications) {
        std::optional<Republish> what;
        {
            std::lock_guard lock(mutex_);
            // Unpublished by the program meanwhile: nothing to publish again.
            if (auto& track = publication.state->local_track)
                what = Republish{old_sid, *track, publication.state->options, publication.state->explicit_encodings};
        }
        if (what) republishing.push_back(base::spawn(executor_, republish_one(std::move(*what), false, restart)));
    }
    // The tracks an earlier restart's republish had out when this restart came, once
    // their answers have failed to come over the session that was replaced.
    if (previous) {
        // Their asks went over a session this restart replaced, which no answer can reach
        // any more: let go at once rather than at their time limit, they come back here.
        std::set<std::string> overtaken;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [cid, count] : republish_out_) overtaken.insert(cid);
        }
        auto letting_go = engine_->let_go_overtaken_publishes(std::move(overtaken));
        co_await std::move(letting_go);
        (void)co_await previous->join();
        std::vector<Republish> left;
        {
            std::lock_guard lock(mutex_);
            left = std::exchange(unrepublished_, {});
        }
        for (auto& what : left)
            republishing.push_back(base::spawn(executor_, republish_one(std::move(what), true, restart)));
    }
    for (auto& task : republishing) (void)co_await task.join();
    // Nor is the server of a room that ended meanwhile told who may subscribe.
    if (ended()) co_return;
    auto permissions = resend_subscription_permissions();
    co_await std::move(permissions);
    std::vector<RoomEvent> out;
    {
        std::lock_guard lock(mutex_);
        // A later restart is under way: the room is connected once its republish is done.
        // A resume under way: once it is through, as its Resumed tells. A leave under way
        // ends in Disconnected, never in a Connected before it.
        if (restart == restarts_ && !resuming_ && !closing_ && set_state_locked(ConnectionState::Connected, out))
            out.emplace_back(ev::Reconnected{});
    }
    dispatch(std::move(out));
}

}  // namespace oru::room::room
