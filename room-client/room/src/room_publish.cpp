// The local participant's operations: publishing and unpublishing tracks, mutes (its
// own and the server's), subscriptions and user data.

#include "oru/room/room/room.hpp"
#include "room_log.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/room/proto/debug.hpp"
#include "oru/room/room/handlers.hpp"
#include "oru/room/rtc_engine/marking_cancel.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace re = rtc_engine;
namespace wb = webrtc_binding;
namespace rq = proto::signal_request;

const std::shared_ptr<spdlog::logger>& remote_participant_log() {
    static const auto log = base::logger("room::participant::remote_participant");
    return log;
}

const std::shared_ptr<spdlog::logger>& participant_log() {
    static const auto log = base::logger("room::participant");
    return log;
}

const std::shared_ptr<spdlog::logger>& publication_log() {
    static const auto log = base::logger("room::publication::remote");
    return log;
}

RoomError engine_failure(re::EngineError error) { return RoomError{room_error::Engine{std::move(error)}}; }

const std::shared_ptr<spdlog::logger>& local_participant_log() {
    static const auto log = base::logger("room::participant::local_participant");
    return log;
}

const std::shared_ptr<spdlog::logger>& local_video_log() {
    static const auto log = base::logger("room::track::local_video_track");
    return log;
}

}  // namespace

std::vector<wb::RtpEncodingParameters> send_encodings(
    const LocalTrackState& track, const PublishOptions& options,
    const std::optional<std::vector<wb::RtpEncodingParameters>>& explicit_encodings) {
    if (track.kind == TrackKind::Audio) {
        wb::RtpEncodingParameters encoding;
        encoding.active = true;
        encoding.max_bitrate = options.audio_max_bitrate.value_or(48000);
        return {encoding};
    }
    if (explicit_encodings) return *explicit_encodings;
    const auto [width, height] =
        track.video_source ? track.video_source->video_resolution() : std::pair<std::int32_t, std::int32_t>{};
    return video_encodings_for(static_cast<std::uint32_t>(std::max(width, 0)),
                               static_cast<std::uint32_t>(std::max(height, 0)), options,
                               options.source == TrackSource::ScreenShare);
}

proto::AddTrackRequest add_track_request(const LocalTrackState& track, const PublishOptions& options,
                                         const std::vector<webrtc_binding::RtpEncodingParameters>& encodings,
                                         proto::EncryptionType encryption) {
    proto::AddTrackRequest add;
    add.cid = track.rtc_track.id();
    add.name = track.name;
    add.type = static_cast<std::int32_t>(track.kind);
    add.muted = track.mute.muted();
    add.disable_dtx = !options.dtx;
    add.source = static_cast<std::int32_t>(options.source);
    add.stereo = track.kind == TrackKind::Audio && options.stereo;
    // Redundant audio does not survive frame encryption.
    add.encryption = static_cast<std::int32_t>(encryption);
    add.disable_red = encryption != proto::EncryptionType::None || !options.red;
    add.stream = options.stream;
    // Audio the track caught before the connection was up goes out with it.
    if (options.preconnect_buffer)
        add.audio_features.push_back(static_cast<std::int32_t>(proto::AudioTrackFeature::TfPreconnectBuffer));
    if (add.stereo) add.audio_features.push_back(static_cast<std::int32_t>(proto::AudioTrackFeature::TfStereo));
    add.packet_trailer_features = packet_trailer_features_for(options);
    if (track.kind == TrackKind::Video) {
        const auto [width, height] =
            track.video_source ? track.video_source->video_resolution() : std::pair<std::int32_t, std::int32_t>{};
        add.width = static_cast<std::uint32_t>(std::max(width, 0));
        add.height = static_cast<std::uint32_t>(std::max(height, 0));
        add.layers = video_layers_for(add.width, add.height, encodings);
        if (auto codec = simulcast_codec_for(options, add.cid, encodings, add.layers))
            add.simulcast_codecs.push_back(std::move(*codec));
    }
    return add;
}

void tune_video_sender(LocalTrackState& track, const PublishOptions& options, const std::string& sid,
                       const std::optional<wb::PeerConnectionFactory>& factory) {
    if (!track.transceiver) return;
    const auto preference = degradation_for(options.degradation_preference, static_cast<std::uint8_t>(options.source));
    auto sender = track.transceiver->sender();
    const auto height = track.video_source ? track.video_source->video_resolution().second : 0;
    auto parameters = sender.parameters();
    parameters.degradation_preference = static_cast<std::int32_t>(preference);
    if (auto set = sender.set_parameters(parameters); !set) {
        local_participant_log()->warn("Failed to set degradation preference: {}", set.error().debug());
    } else {
        local_participant_log()->debug("Set degradation preference to {} for video track (height={})",
                                       degradation_preference_name(preference), height);
    }

    const bool trailer = options.wants_packet_trailer();
    const bool timing = track.has_timing_observer();
    if (!trailer && !timing) return;
    local_participant_log()->info(
        "sender frame transformer enabled for local video track {} (packet_trailer={}, publish_timing={})", sid,
        trailer, timing);
    auto made = factory ? wb::PacketTrailerHandler::new_for_rtp_sender(*factory, sender)
                        : std::unexpected(std::string("no peer connection factory"));
    if (!made) {
        local_participant_log()->warn("no packet trailer handler for local video track {}: {}", sid, made.error());
        return;
    }
    auto handler = std::move(*made);
    // Timing alone leaves the frames without a trailer.
    handler->set_enabled(trailer);
    track.set_packet_trailer_handler(handler);
    if (track.video_source) track.video_source->set_packet_trailer_handler(std::move(handler));
}

// From here the sender and each of its calls would wait for the library's thread while a
// busy peer holds it: the whole set-up is one job there. Done before the renegotiation is
// asked for, it is in place before the offer.
asio::awaitable<void> tune_video_sender_in_library(std::shared_ptr<LocalTrackState> track, PublishOptions options,
                                                   std::string sid, std::optional<wb::PeerConnectionFactory> factory,
                                                   std::optional<wb::PeerConnection> publisher,
                                                   std::chrono::milliseconds bound) {
    if (!publisher) {
        tune_video_sender(*track, options, sid, factory);
        co_return;
    }
    auto tune = [track, options, sid, factory](const wb::PeerConnection&) {
        tune_video_sender(*track, options, sid, factory);
        return true;
    };
    auto tuning = publisher->in_library(std::move(tune), "tune_video_sender", bound);
    if (auto tuned = co_await std::move(tuning); !tuned)
        local_participant_log()->warn("video sender of {} not shaped: {}", sid, tuned.error().text());
}

Room::AskCount::AskCount(Room& room, std::map<std::string, int> Room::*asks, std::string cid)
    : room_(room.weak_from_this()), asks_(asks), cid_(std::move(cid)) {
    ++(room.*asks_)[cid_];
}

Room::AskCount::~AskCount() {
    if (!counted_) return;
    // Left without its release: the publish threw or its coroutine was destroyed.
    if (auto room = room_.lock()) {
        std::lock_guard lock(room->mutex_);
        release_locked();
    }
}

void Room::AskCount::release_locked() {
    if (!std::exchange(counted_, false)) return;
    auto room = room_.lock();
    if (!room) return;
    auto& asks = (*room).*asks_;
    if (auto it = asks.find(cid_); it != asks.end() && --it->second == 0) asks.erase(it);
}

Room::PublishClaim::PublishClaim(Room& room, std::string cid) : room_(room.weak_from_this()), cid_(std::move(cid)) {
    room.publishing_.emplace(cid_, abandoned_);
}

Room::PublishClaim::~PublishClaim() {
    if (!counted_) return;
    // Left without its release: the publish threw, was cancelled or destroyed.
    if (auto room = room_.lock()) {
        std::lock_guard lock(room->mutex_);
        release_locked();
    }
}

void Room::PublishClaim::release_locked() {
    if (!std::exchange(counted_, false)) return;
    auto room = room_.lock();
    if (!room) return;
    auto [first, last] = room->publishing_.equal_range(cid_);
    for (auto it = first; it != last; ++it)
        if (it->second == abandoned_) {
            room->publishing_.erase(it);
            break;
        }
    if (!room->publishing_.contains(cid_)) room->wake_publish_waiters_locked(&cid_);
}

void Room::wake_publish_waiters_locked(const std::string* cid) {
    auto [first, last] =
        cid ? publish_waiters_.equal_range(*cid) : std::pair{publish_waiters_.begin(), publish_waiters_.end()};
    // Moved to the past rather than cancelled: a waiter that has not begun its wait yet
    // finds it due at once instead of waiting for good.
    for (auto it = first; it != last; ++it) it->second->expires_at(asio::steady_timer::time_point::min());
    publish_waiters_.erase(first, last);
}

Room::PublishUndo::PublishUndo(Room& room, LocalTrack track) : room_(room.weak_from_this()), track_(std::move(track)) {}

void Room::PublishUndo::attached(LocalPublication publication) {
    publication_ = std::move(publication);
    if (auto room = room_.lock(); room && !listed_)
        sid_held_ = room->answered_sids_.insert(publication_->state->sid).second;
}

void Room::PublishUndo::listed() {
    release_sid_locked();
    listed_ = true;
}

void Room::PublishUndo::dismiss() {
    release_sid_locked();
    publication_.reset();
}

void Room::PublishUndo::release_sid_locked() {
    if (!std::exchange(sid_held_, false) || !publication_) return;
    if (auto room = room_.lock()) room->answered_sids_.erase(publication_->state->sid);
}

bool Room::sid_in_use_locked(const std::string& sid) const {
    return answered_sids_.contains(sid) || local_.state->publications.contains(sid);
}

Room::PublishUndo::~PublishUndo() {
    if (!publication_) return;
    auto room = room_.lock();
    if (!room) return;
    std::optional<wb::RtpTransceiver> section;
    {
        std::lock_guard lock(room->mutex_);
        release_sid_locked();
        if (listed_) {
            room->unannounced_.erase(publication_->state);
            // A close may have taken it down already; then the close owns what is left.
            auto it = room->local_.state->publications.find(publication_->state->sid);
            if (it == room->local_.state->publications.end() || it->second.state != publication_->state) return;
            // Never announced, so nothing tells the program it went.
            (void)participant_remove_publication(room->local_, publication_->state->sid);
            section = std::exchange(track_.state->transceiver, std::nullopt);
        }
        set_publication_track(*publication_, std::nullopt);
        track_.state->sid = unknown_track_sid;
        // A publication undone starts nothing: the qualities a server asked of it meanwhile
        // are not the next publication's.
        track_.state->forget_qualities();
    }
    if (!section) return;
    // Taken off the publisher as a removed track's section is: the track at once on the
    // library's thread, the section stopped before the next offer, which the server
    // (it listed the track since it answered) then sees without it. Not through the
    // engine's removal, which would also cancel a new ask of the track made meanwhile.
    auto s = room->engine_->session();
    if (!s || !s->publisher) return;
    s->publisher->peer_connection().post_in_library([section = *section](const wb::PeerConnection& on_library) {
        if (auto removed = on_library.remove_track(section.sender()); !removed)
            local_participant_log()->debug("the sender of an abandoned publish stays: {}", removed.error().message);
    });
    s->publisher->stop_before_next_offer(std::move(*section));
    room->engine_->publisher_negotiation_needed();
}

asio::awaitable<std::expected<LocalPublication, RoomError>> Room::publish_track(
    LocalTrack track, PublishOptions options,
    std::optional<std::vector<wb::RtpEncodingParameters>> explicit_encodings) {
    if (track.state->kind == TrackKind::Audio) explicit_encodings.reset();
    const auto cid = track.state->rtc_track.id();
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<PublishClaim> claim;
    // A cancel of the other publish already on its way (a camera turned off and on at
    // once, the new publish made first) is let land before the track counts as held.
    int yields_left = 2;
    for (;;) {
        bool held_by_another = false;
        std::shared_ptr<asio::steady_timer> woken;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || closing_) co_return std::unexpected(RoomError{room_error::AlreadyClosed{}});
            auto [first, last] = publishing_.equal_range(cid);
            held_by_another = std::any_of(first, last, [](const auto& held) { return !held.second->load(); });
            // Another publish of the track is under way: refused as one whose ask still
            // waits would be, whether it waits for its answer or makes its sender.
            if (held_by_another && yields_left == 0)
                co_return std::unexpected(engine_failure(re::EngineError::track_already_published()));
            if (first == last) {
                for (const auto& [sid, publication] : local_.state->publications)
                    if (publication.state->local_track == track)
                        co_return std::unexpected(RoomError{room_error::TrackAlreadyPublished{}});
                if (options.source == TrackSource::Unknown) options.source = track.state->source;
                claim = std::make_shared<PublishClaim>(*this, cid);
                break;
            }
            if (!held_by_another) {
                // Only cancelled publishes hold the track: this one starts from nothing once
                // the last of them has taken down what it made and let the track go.
                woken = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
                publish_waiters_.emplace(cid, woken);
            }
        }
        if (held_by_another) {
            --yields_left;
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        boost::system::error_code ignored;
        co_await woken->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        {
            std::lock_guard lock(mutex_);
            auto [first, last] = publish_waiters_.equal_range(cid);
            for (auto it = first; it != last; ++it)
                if (it->second == woken) {
                    publish_waiters_.erase(it);
                    break;
                }
        }
        // Its own cancel ends the wait as the cancel of any wait does.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    auto abandoned = claim->abandoned();
    auto publishing = publish_held(std::move(track), std::move(options), std::move(explicit_encodings), claim);
    claim.reset();
    co_return co_await re::marking_cancel(std::move(publishing), std::move(abandoned));
}

asio::awaitable<std::expected<LocalPublication, RoomError>> Room::publish_held(
    LocalTrack track, PublishOptions options, std::optional<std::vector<wb::RtpEncodingParameters>> explicit_encodings,
    std::shared_ptr<PublishClaim> claim) {
    std::optional<proto::TrackInfo> info;
    std::optional<LocalPublication> published;
    std::optional<wb::RtpTransceiver> transceiver;
    // Undone before the hold on the track is let go (the claim outlives the body).
    PublishUndo undo(*this, track);
    for (;;) {
        const auto encodings = send_encodings(*track.state, options, explicit_encodings);
        auto request = add_track_request(*track.state, options, encodings, local_.state->encryption_type);
        const bool announced_muted = request.muted;
        const auto cid = request.cid;
        std::optional<AskCount> program_ask;
        {
            // A restart's republish is handed to the next restart when it is overtaken;
            // only the program's own publishes are let go and asked again here.
            std::lock_guard lock(mutex_);
            if (!republish_out_.contains(cid)) {
                program_ask.emplace(*this, &Room::program_asks_, cid);
                let_go_asks_.erase(cid);
            }
        }
        auto adding = engine_->add_track(std::move(request));
        auto answered = co_await std::move(adding);
        LocalPublication publication{std::make_shared<PublicationState>()};
        {
            std::lock_guard lock(mutex_);
            bool let_go = false;
            if (program_ask) {
                program_ask->release_locked();
                let_go = let_go_asks_.erase(cid) > 0;
            }
            // A close that began meanwhile has taken down what was published and ended the
            // wait for the answer: nothing of this track is kept, and the leave takes it off
            // the server.
            if (closing_) co_return std::unexpected(RoomError{room_error::AlreadyClosed{}});
            // Asked on a session a restart replaced: no answer can come over it any more,
            // and the new server never heard of the track. The ask again goes to whatever
            // the engine has now; an engine left without a session answers that it is
            // closed, as any publish on it would be.
            if (!answered && let_go) {
                room_log()->debug("the publish of {} waited on a session a restart replaced; asking again",
                                  track.state->name);
                continue;
            }
            if (!answered) co_return std::unexpected(engine_failure(std::move(answered.error())));
            if (auto checked = check_published_track(answered->info, track.state->name); !checked)
                co_return std::unexpected(std::move(checked.error()));
            // The server names each track once: a second track under the sid of one
            // already published (or about to be) would take the first one's place in the
            // list, and the first would keep sending with nothing able to take it down.
            // This publish fails before it makes anything, and the track stays free.
            if (sid_in_use_locked(answered->info.sid)) {
                room_log()->warn(
                    "the server answered the publish of {} with the sid {} of another track; it is not published",
                    track.state->name, base::peer_text(answered->info.sid));
                co_return std::unexpected(RoomError{
                    room_error::RoomFailure{"track publication answered with the sid of another published track: " +
                                            base::peer_text(answered->info.sid)}});
            }
            info = answered->info;
            publication.state->sid = info->sid;
            publication.state->set_info(*info);
            publication.state->options = options;
            publication.state->explicit_encodings = explicit_encodings;
            track_update_info(*track.state, *info);
            // The participant hears of the publication's mutes from here on, before the
            // sender exists: a mute made while the server answered or while the sender is
            // made reaches the server and the room's event once, like any later one.
            publication_set_mute_handlers(local_, publication, mute_request());
            set_publication_track(publication, track, announced_muted);
            undo.attached(publication);
        }
        std::optional<re::RtcEngine::VideoSenderSetup> video;
        if (track.state->kind == TrackKind::Video) {
            video.emplace();
            video->screen_share = options.source == TrackSource::ScreenShare;
            video->encoder_backend = options.encoder_backend;
            video->order_codecs = [codec =
                                       options.video_codec](const std::vector<wb::RtpCodecCapability>& capabilities) {
                return preferred_codecs(codec, capabilities);
            };
        }
        // No stream ids: the server names the track by its own records, not by a stream.
        auto creating =
            engine_->create_sender(track.state->rtc_track, encodings, {}, std::move(video), answered->session);
        auto created = co_await std::move(creating);
        if (created) {
            transceiver = std::move(*created);
            published = std::move(publication);
            break;
        }
        {
            std::lock_guard lock(mutex_);
            undo.dismiss();
            set_publication_track(publication, std::nullopt);
            track.state->sid = unknown_track_sid;
            // The room's own close ended the sender's making (it closes the connection
            // the sender was asked of): nothing failed, and the closing engine takes no
            // negotiation.
            if (closing_) {
                room_log()->debug("the sender of {} was not made: the room is closing ({})", info->sid,
                                  created.error().text());
                co_return std::unexpected(RoomError{room_error::AlreadyClosed{}});
            }
        }
        // A restart replaced the session that answered before the sender could be made:
        // its sid names nothing on the new server, and the restart's republish never saw
        // this track, which was not published yet. It is asked for again, on the new
        // session.
        if (auto now = engine_->session(); now && now != answered->session.lock()) {
            room_log()->debug("the session that answered the publish of {} was replaced; asking again",
                              track.state->name);
            continue;
        }
        // The server already lists the track: a publication that never carries media
        // would look live and stay silent. It is not kept and the track is detached. The
        // publisher holds no section of it, so there is nothing to negotiate.
        room_log()->error("failed to create the sender of {}: {}; it is not published", info->sid,
                          created.error().text());
        co_return std::unexpected(engine_failure(std::move(created.error())));
    }
    auto& publication = *published;
    {
        std::lock_guard lock(mutex_);
        if (closing_) {
            // The close's unpublishing is past: kept now, the publication would outlive
            // the room unannounced. The sender goes with the closing connection.
            undo.dismiss();
            set_publication_track(publication, std::nullopt);
            track.state->sid = unknown_track_sid;
            co_return std::unexpected(RoomError{room_error::AlreadyClosed{}});
        }
        track.state->transceiver = *transceiver;
        participant_add_publication(local_, publication, mute_request());
        undo.listed();
        if (track.state->kind == TrackKind::Video) unannounced_.insert(publication.state);
    }
    if (track.state->kind == TrackKind::Video) {
        std::optional<wb::PeerConnection> publisher;
        std::chrono::milliseconds bound = wb::kDefaultCallBound;
        if (auto session = engine_->session(); session && session->publisher) {
            publisher = session->publisher->peer_connection();
            bound = session->options.timings.library_call;
        }
        auto tuning =
            tune_video_sender_in_library(track.state, options, info->sid, factory_, std::move(publisher), bound);
        co_await std::move(tuning);
        // A close that began during the tuning left this publication, never announced,
        // to the undo, which takes it down unheard of: announcing it now would report a
        // publish on a closed room.
        std::lock_guard lock(mutex_);
        if (closing_) co_return std::unexpected(RoomError{room_error::AlreadyClosed{}});
    }
    {
        std::lock_guard lock(mutex_);
        undo.dismiss();
        unannounced_.erase(publication.state);
        claim->release_locked();
    }
    engine_->publisher_negotiation_needed();
    dispatch({ev::LocalTrackPublished{publication, track, local_}});
    (void)track.state->rtc_track.set_enabled(!track.is_muted());
    co_return publication;
}

proto::TrackPermission track_permission_to_proto(ParticipantTrackPermission permission) {
    proto::TrackPermission out;
    out.participant_identity = std::move(permission.participant_identity);
    out.all_tracks = permission.allow_all;
    out.track_sids = std::move(permission.allowed_track_sids);
    return out;
}

proto::SignalRequest subscription_permission_request(bool all_participants_allowed,
                                                     std::vector<ParticipantTrackPermission> permissions) {
    proto::SubscriptionPermission permission;
    permission.all_participants = all_participants_allowed;
    for (auto& p : permissions) permission.track_permissions.push_back(track_permission_to_proto(std::move(p)));
    proto::SignalRequest request;
    request.message.emplace<rq::SubscriptionPermission>(std::move(permission));
    return request;
}

asio::awaitable<void> Room::set_track_subscription_permissions(bool all_participants_allowed,
                                                               std::vector<ParticipantTrackPermission> permissions) {
    {
        std::lock_guard lock(mutex_);
        local_.state->all_participants_allowed = all_participants_allowed;
        local_.state->track_permissions = std::move(permissions);
    }
    auto sending = resend_subscription_permissions();
    co_await std::move(sending);
}

asio::awaitable<void> Room::resend_subscription_permissions() {
    proto::SignalRequest request;
    {
        std::lock_guard lock(mutex_);
        request =
            subscription_permission_request(local_.state->all_participants_allowed, local_.state->track_permissions);
    }
    // Direct: the recoveries resend it while they hold the reconnect gate.
    auto sending = engine_->send_request_direct(std::move(request));
    co_await std::move(sending);
}

namespace {

// The sender's layers are read and written on the library's thread: from the caller's
// (the room's event task, on the executor chat shares), each call would wait there while
// a busy peer holds it. Updates are handed over in the order they came, so the newest
// applies last.
[[nodiscard]] std::expected<void, RoomError> apply_publishing_layers(
    const std::optional<wb::RtpTransceiver>& transceiver, std::vector<proto::SubscribedQuality> qualities,
    Room::LayersRefused on_refused) {
    if (!transceiver)
        return std::unexpected(RoomError{room_error::RoomFailure{"cannot set publishing layers: no transceiver"}});
    transceiver->post_in_library(
        [qualities = std::move(qualities), on_refused = std::move(on_refused)](const wb::RtpTransceiver& on_library) {
            auto sender = on_library.sender();
            auto parameters = sender.parameters();
            if (parameters.encodings.empty()) {
                local_video_log()->debug("dynacast: no sender encodings available, ignoring quality update");
                return;
            }
            auto layers = apply_subscribed_qualities(parameters.encodings, qualities);
            if (!layers.changed) {
                local_video_log()->debug("dynacast: layers unchanged [{}]", layers.labels);
                return;
            }
            if (auto set = sender.set_parameters(parameters); !set) {
                if (on_refused)
                    on_refused(
                        RoomError{room_error::RoomFailure{"failed to set sender parameters: " + set.error().text()}});
                return;
            }
            local_video_log()->debug("dynacast: layers changed -> [{}]", layers.labels);
        });
    return {};
}

}  // namespace

std::optional<wb::RtpTransceiver> Room::local_track_transceiver(const LocalTrack& track) const {
    std::lock_guard lock(mutex_);
    return track.state->transceiver;
}

std::expected<void, RoomError> Room::set_publishing_layers(const LocalTrack& track,
                                                           const std::vector<proto::SubscribedQuality>& qualities,
                                                           LayersRefused on_refused) {
    track.state->remember_qualities(qualities);
    std::optional<wb::RtpTransceiver> transceiver;
    {
        std::lock_guard lock(mutex_);
        transceiver = track.state->transceiver;
    }
    return apply_publishing_layers(transceiver, qualities, std::move(on_refused));
}

std::expected<void, RoomError> Room::refresh_publishing_layers(const LocalTrack& track, LayersRefused on_refused) {
    auto stored = track.state->subscribed_qualities();
    if (!stored) return {};
    std::optional<wb::RtpTransceiver> transceiver;
    {
        std::lock_guard lock(mutex_);
        transceiver = track.state->transceiver;
    }
    return apply_publishing_layers(transceiver, std::move(*stored), std::move(on_refused));
}

// The qualities of the update that apply to a track sent in `codec`: its codec's
// entry (any case), else the first entry, else the older flat list.

namespace {

// A quality's name in the dynacast lines: a number the server makes up reads as High,
// the layer a sender falls back to.
std::string_view quality_name(std::int32_t quality) {
    switch (quality) {
        case 0: return "Low";
        case 1: return "Medium";
        case 3: return "Off";
        default: return "High";
    }
}

// What a dynacast line shows of a list the server chose.
constexpr std::size_t kServerListShown = 256;

// "Low=true, High=false": what a dynacast line shows of a list of qualities.
std::string qualities_text(const std::vector<proto::SubscribedQuality>& qualities) {
    std::string out;
    for (const auto& q : qualities) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{}={}", quality_name(q.quality), q.enabled);
    }
    return out;
}

}  // namespace

std::string subscribed_codec_text(const proto::SubscribedCodec& codec) {
    return fmt::format("{}:[{}]", codec.codec, qualities_text(codec.qualities));
}

std::vector<proto::SubscribedQuality> dynacast_qualities(const proto::SubscribedQualityUpdate& update,
                                                         VideoCodec codec) {
    // The server sends these updates as often as it likes, with names and lists of its
    // own choosing: one line per interval, what the server chose cut short, and the
    // lists built only for a line that is written.
    if (update.subscribed_codecs.empty()) {
        static base::LogLimiter legacy_limiter;
        if (room_log()->should_log(spdlog::level::info))
            if (auto held_back = legacy_limiter.admit())
                legacy_limiter.write(
                    *room_log(), spdlog::level::info,
                    fmt::format("dynacast: SFU quality update for {} (legacy): [{}]", base::peer_text(update.track_sid),
                                base::peer_text(qualities_text(update.subscribed_qualities), kServerListShown)),
                    *held_back);
        return update.subscribed_qualities;
    }
    const auto name = std::string(video_codec_name(codec));
    static base::LogLimiter codecs_limiter;
    if (room_log()->should_log(spdlog::level::info))
        if (auto held_back = codecs_limiter.admit()) {
            std::string codecs;
            for (const auto& entry : update.subscribed_codecs) {
                if (!codecs.empty()) codecs += "; ";
                codecs += subscribed_codec_text(entry);
            }
            codecs_limiter.write(
                *room_log(), spdlog::level::info,
                fmt::format("dynacast: SFU quality update for {}: subscribed_codecs=\"{}\", looking for codec '{}'",
                            base::peer_text(update.track_sid), base::peer_text(codecs, kServerListShown), name),
                *held_back);
        }
    for (const auto& entry : update.subscribed_codecs) {
        std::string lowered = entry.codec;
        for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lowered == name) return entry.qualities;
    }
    ORU_LOG_LIMITED(room_log(), spdlog::level::warn,
                    "dynacast: codec '{}' not found in subscribed_codecs, falling back to first", name);
    return update.subscribed_codecs.front().qualities;
}

void Room::on_subscribed_quality_update(const proto::SubscribedQualityUpdate& update) {
    if (!options_.dynacast) return;
    if (!TrackSid::valid(update.track_sid)) {
        ORU_LOG_LIMITED(room_log(), spdlog::level::warn, "dynacast: invalid track sid in subscribed quality update: {}",
                        base::peer_text(update.track_sid));
        return;
    }
    // Copied under the lock that unpublishing changes them under: what the update is
    // applied to stays the track that was published when it came.
    std::optional<LocalTrack> track;
    VideoCodec codec{};
    {
        std::lock_guard lock(mutex_);
        auto it = local_.state->publications.find(update.track_sid);
        if (it == local_.state->publications.end()) {
            ORU_LOG_LIMITED(room_log(), spdlog::level::warn, "dynacast: local track publication not found for sid {}",
                            base::peer_text(update.track_sid));
            return;
        }
        if (const auto& published = it->second.state->local_track;
            published && published->state->kind == TrackKind::Video)
            track = published;
        codec = it->second.state->options.video_codec;
    }
    if (!track) {
        room_log()->debug("dynacast: track {} is not a local video track, ignoring quality update",
                          base::peer_text(update.track_sid));
        return;
    }
    const auto qualities = dynacast_qualities(update, codec);
    auto refused = [sid = base::peer_text(update.track_sid)](const RoomError& error) {
        room_log()->error("dynacast: failed to set publishing layers for {}: {}", sid, error.text());
    };
    if (auto set = set_publishing_layers(*track, qualities, refused); !set) refused(set.error());
}

void Room::on_refresh_publishing_layers() {
    if (!options_.dynacast) return;
    std::vector<LocalTrack> tracks;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [sid, publication] : local_.state->publications)
            if (publication.state->local_track && publication.state->local_track->state->kind == TrackKind::Video)
                tracks.push_back(*publication.state->local_track);
    }
    auto refused = [](const RoomError& error) {
        room_log()->warn("dynacast: failed to refresh publishing layers: {}", error.text());
    };
    for (const auto& track : tracks)
        if (auto refreshed = refresh_publishing_layers(track, refused); !refreshed) refused(refreshed.error());
}

asio::awaitable<std::expected<LocalPublication, RoomError>> Room::unpublish_track(std::string sid) {
    auto unpublishing = unpublish(std::move(sid), true);
    co_return co_await std::move(unpublishing);
}

asio::awaitable<std::expected<LocalPublication, RoomError>> Room::unpublish(
    std::string sid, bool server_keeps, std::optional<rtc_engine::CloseDeadline> by) {
    LocalPublication publication;
    {
        std::lock_guard lock(mutex_);
        auto removed = participant_remove_publication(local_, sid);
        if (!removed) {
            participant_log()->warn("could not find publication to remove: TrackSid({})", proto::debug_quoted(sid));
            co_return std::unexpected(RoomError{room_error::RoomFailure{"track not found"}});
        }
        publication = std::move(*removed);
    }
    std::optional<wb::RtpTransceiver> transceiver;
    std::string track_id;
    {
        std::lock_guard lock(mutex_);
        if (publication.state->local_track) {
            // A new publication starts from what the server says of it.
            publication.state->local_track->state->forget_qualities();
            transceiver = std::exchange(publication.state->local_track->state->transceiver, std::nullopt);
            track_id = publication.state->local_track->state->rtc_track.id();
        }
    }
    std::expected<LocalPublication, RoomError> result = publication;
    if (transceiver) {
        auto removing = engine_->remove_sender(std::move(*transceiver), std::move(track_id), server_keeps, by);
        auto removed = co_await std::move(removing);
        if (!removed)
            result = std::unexpected(engine_failure(std::move(removed.error())));
        else
            engine_->publisher_negotiation_needed();
    }
    // The room's hook for the event writes the "local track unpublished" line. The
    // program hears of it even after the room told it of the disconnect (the room's own
    // close after the server or the connection ended it): its streams end only after.
    dispatch({ev::LocalTrackUnpublished{publication, local_}});
    // The track is free to be published again; the publication no longer carries it
    // nor hears of its mutes.
    {
        std::lock_guard lock(mutex_);
        set_publication_track(publication, std::nullopt);
    }
    co_return result;
}

asio::awaitable<void> tell_server_muted(std::weak_ptr<re::RtcEngine> engine, std::string sid, bool muted) {
    auto held = engine.lock();
    if (!held) co_return;
    proto::SignalRequest request;
    request.message.emplace<rq::Mute>(proto::MuteTrackRequest{std::move(sid), muted});
    auto sending = held->send_request(std::move(request));
    // The track is muted here either way; a server that was not told is worth a line.
    if (auto sent = co_await std::move(sending); !sent)
        participant_log()->error("could not {} track: {}", muted ? "mute" : "unmute", sent.error().debug());
}

MuteRequest Room::mute_request() const {
    return [engine = std::weak_ptr(engine_), executor = executor_](std::string sid, bool muted) {
        (void)base::spawn_detached(executor, tell_server_muted(engine, std::move(sid), muted), "room", "mute request");
    };
}

asio::awaitable<std::expected<void, RoomError>> Room::set_track_muted(std::string sid, bool muted) {
    std::optional<LocalTrack> track;
    {
        std::lock_guard lock(mutex_);
        auto it = local_.state->publications.find(sid);
        if (it == local_.state->publications.end())
            co_return std::unexpected(RoomError{room_error::RoomFailure{"track not found"}});
        track = it->second.state->local_track;
    }
    // Outside the room's lock: the mute goes on from the track through its publication
    // and the participant, which tells the server and raises the event.
    if (track) track->set_muted(muted);
    co_return std::expected<void, RoomError>{};
}

void Room::on_local_mute_request(const std::string& sid, bool muted) {
    if (!TrackSid::valid(sid)) {
        ORU_LOG_LIMITED(room_log(), spdlog::level::warn, "Invalid track sid in mute request: {}", base::peer_text(sid));
        return;
    }
    LocalPublication publication;
    std::optional<LocalTrack> track;
    {
        std::lock_guard lock(mutex_);
        auto it = local_.state->publications.find(sid);
        if (it == local_.state->publications.end()) {
            ORU_LOG_LIMITED(room_log(), spdlog::level::warn, "Track not found in mute request: {}",
                            base::peer_text(sid));
            return;
        }
        publication = it->second;
        track = publication.state->local_track;
    }
    local_publication_set_muted(publication, track, muted);
}

asio::awaitable<std::expected<void, RoomError>> Room::set_subscribed(std::string track_sid, bool subscribed) {
    std::optional<std::pair<RemoteParticipant, RemotePublication>> found;
    std::vector<RoomEvent> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [identity, p] : remote_)
            if (auto it = p.state->publications.find(track_sid); it != p.state->publications.end())
                found.emplace(p, it->second);
        if (!found) co_return std::unexpected(RoomError{room_error::RoomFailure{"track not found"}});
        auto& [participant, publication] = *found;
        publication.state->subscribed = subscribed;
        if (!subscribed && publication.state->remote_track) {
            out.emplace_back(ev::TrackUnsubscribed{*publication.state->remote_track, publication, participant});
            publication.state->remote_track.reset();
        }
    }
    dispatch(std::move(out));
    proto::SignalRequest request;
    proto::UpdateSubscription update;
    update.track_sids.push_back(track_sid);
    update.subscribe = subscribed;
    update.participant_tracks.push_back(proto::ParticipantTracks{found->first.state->sid, {track_sid}});
    request.message.emplace<rq::Subscription>(std::move(update));
    auto sending = engine_->send_request(std::move(request));
    if (auto sent = co_await std::move(sending); !sent)
        co_return std::unexpected(engine_failure(std::move(sent.error())));
    co_return std::expected<void, RoomError>{};
}

asio::awaitable<std::expected<void, RoomError>> Room::set_track_enabled(std::string track_sid, bool enabled) {
    auto sending = send_track_settings(std::move(track_sid), track_setting::Enabled{enabled});
    co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, RoomError>> Room::set_video_dimensions(std::string track_sid, std::uint32_t width,
                                                                           std::uint32_t height) {
    auto sending = send_track_settings(std::move(track_sid), track_setting::Dimensions{width, height});
    co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, RoomError>> Room::set_video_quality(std::string track_sid,
                                                                        proto::VideoQuality quality) {
    auto sending = send_track_settings(std::move(track_sid), track_setting::Quality{quality});
    co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, RoomError>> Room::send_track_settings(std::string track_sid,
                                                                          TrackSettingChange change) {
    std::optional<proto::UpdateTrackSettings> settings;
    {
        std::lock_guard lock(mutex_);
        std::optional<RemotePublication> found;
        for (const auto& [identity, p] : remote_)
            if (auto it = p.state->publications.find(track_sid); it != p.state->publications.end()) found = it->second;
        if (!found) co_return std::unexpected(RoomError{room_error::RoomFailure{"track not found"}});
        const auto& publication = *found->state;
        if (const auto* enabled = std::get_if<track_setting::Enabled>(&change); enabled && publication.remote_track)
            (void)publication.remote_track->rtc_track.set_enabled(enabled->enabled);
        settings = track_settings_for(publication, change);
    }
    if (!settings) {
        publication_log()->warn("Cannot set video quality for a track that is not simulcasted");
        co_return std::expected<void, RoomError>{};
    }
    if (const auto* quality = std::get_if<track_setting::Quality>(&change))
        remote_participant_log()->info("subscriber: sending UpdateTrackSettings to SFU: track={}, quality=Ok({})",
                                       track_sid, re::enum_debug(quality->quality));
    proto::SignalRequest request;
    request.message.emplace<rq::TrackSetting>(std::move(*settings));
    auto sending = engine_->send_request(std::move(request));
    if (auto sent = co_await std::move(sending); !sent)
        co_return std::unexpected(engine_failure(std::move(sent.error())));
    co_return std::expected<void, RoomError>{};
}

asio::awaitable<std::expected<void, RoomError>> Room::publish_data(std::vector<std::uint8_t> payload, bool reliable,
                                                                   std::optional<std::string> topic) {
    proto::UserPacket user;
    user.payload = std::move(payload);
    user.topic = std::move(topic);
    proto::DataPacket packet;
    packet.kind = reliable ? 0 : 1;
    packet.value = std::move(user);
    auto publishing =
        engine_->publish_data(std::move(packet), reliable ? re::DataPacketKind::Reliable : re::DataPacketKind::Lossy);
    auto sent = co_await std::move(publishing);
    if (!sent) co_return std::unexpected(engine_failure(std::move(sent.error())));
    co_return std::expected<void, RoomError>{};
}

std::optional<RemoteParticipant> Room::by_identity_locked(const std::optional<std::string>& identity) const {
    if (!identity) return std::nullopt;
    auto it = remote_.find(*identity);
    if (it == remote_.end()) return std::nullopt;
    return it->second;
}

Room::Stamp Room::read_stamp_locked(const std::optional<std::string>& identity, const std::optional<std::string>& sid,
                                    std::optional<RemoteParticipant>& member) const {
    if (!sid) return Stamp::as_stamped;
    if (auto held = by_sid_locked(*sid)) {
        const auto& now = held->state->identity;
        bool named = !identity || *identity == now;
        if (!named)
            if (auto former = former_identities_.find(*sid); former != former_identities_.end())
                named =
                    std::ranges::any_of(former->second, [&](const auto& kept) { return kept->identity == *identity; });
        // Otherwise the two name different members, and the identity is looked up first.
        if (!named) return Stamp::as_stamped;
        member = std::move(held);
        return Stamp::member;
    }
    // A session that left (or that another session of its identity replaced): nobody
    // held now sent it. A sid never seen is a new session whose record has not come yet
    // (the data and the signalling arrive apart): it is the identity it was stamped with.
    if (departed_sids_.contains(*sid)) return Stamp::gone;
    return Stamp::as_stamped;
}

Room::PacketSender Room::packet_sender(re::EngineEvent& event) const {
    PacketSender out;
    std::lock_guard lock(mutex_);
    // Reads the stamp of a packet whose identity the server stamped as `identity`, and
    // names the member found by it as it is known now.
    const auto read = [&](std::optional<std::string> identity, const std::optional<std::string>& sid) {
        std::optional<RemoteParticipant> member;
        const auto stamp = read_stamp_locked(identity, sid, member);
        out.sid_held_elsewhere = stamp == Stamp::as_stamped && sid && remote_sids_.contains(*sid);
        switch (stamp) {
            case Stamp::gone:
                out.dropped = true;
                ORU_LOG_LIMITED(
                    room_log(), spdlog::level::debug,
                    "dropping a data packet from {} stamped with session {}, which the room no longer holds",
                    base::peer_text(identity.value_or("")), base::peer_text(sid.value_or("")));
                return false;
            case Stamp::member: out.member = std::move(member); return true;
            case Stamp::as_stamped: out.member = by_identity_locked(identity); return false;
        }
        return false;
    };
    const auto optional = [](const std::string& identity) {
        return identity.empty() ? std::nullopt : std::optional(identity);
    };
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, re::se::Data>) {
                // What the sender wrote in its user packet never outranks what the
                // server stamped; with nothing stamped it is all there is.
                auto identity = e.identity_from_sender ? std::nullopt : e.participant_identity;
                auto sid = e.sid_from_sender ? std::nullopt : e.participant_sid;
                if (!identity && !sid) {
                    identity = e.participant_identity;
                    sid = e.participant_sid;
                }
                if (!read(identity, sid) && !out.dropped && !out.member && sid) out.member = by_sid_locked(*sid);
            } else if constexpr (std::is_same_v<E, re::se::SipDTMF>) {
                if (e.participant_identity) {
                    if (read(e.participant_identity, e.participant_sid))
                        e.participant_identity = out.member->state->identity;
                } else {
                    // A digit without an identity has no participant, whatever its sid;
                    // one of a session that has left is still dropped.
                    (void)read(std::nullopt, e.participant_sid);
                    out.member.reset();
                }
            } else if constexpr (std::is_same_v<E, re::se::RpcRequest>) {
                // A request that names no caller is refused as such, whatever sid it
                // carries.
                if (e.caller_identity && read(e.caller_identity, e.participant_sid))
                    e.caller_identity = out.member->state->identity;
            } else if constexpr (std::is_same_v<E, re::se::ChatMessage> || std::is_same_v<E, re::se::RpcAck> ||
                                 std::is_same_v<E, re::se::RpcResponse> ||
                                 std::is_same_v<E, re::se::DataStreamHeader> ||
                                 std::is_same_v<E, re::se::DataStreamChunk> ||
                                 std::is_same_v<E, re::se::DataStreamTrailer>) {
                if (read(optional(e.participant_identity), e.participant_sid))
                    e.participant_identity = out.member->state->identity;
            }
        },
        event.value);
    return out;
}

// Every event that arrives as a data packet goes through here: the user data the room
// raises itself, and the streams, RPC and data tracks that hook in beside it. Only what
// the server stamped on a packet names its sender.
void Room::on_data_event(re::EngineEvent& event) {
    auto sender = packet_sender(event);
    if (sender.dropped) return;
    // What the sender's data says of its encryption, before the data is handed on.
    if (const auto* data = std::get_if<re::se::Data>(&event.value)) {
        if (sender.member) update_data_encryption(*sender.member, data->encryption_type);
    } else if (const auto* header = std::get_if<re::se::DataStreamHeader>(&event.value)) {
        if (sender.member) update_data_encryption(*sender.member, header->encryption_type);
    }
    if (data_ && data_->handle_engine_event(event, sender.sid_held_elsewhere)) return;
    if (auto* data = std::get_if<re::se::Data>(&event.value)) {
        auto payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(data->payload));
        dispatch({ev::DataReceived{std::move(payload), std::move(data->topic),
                                   data->kind == re::DataPacketKind::Reliable, std::move(sender.member)}});
    } else if (auto* chat = std::get_if<re::se::ChatMessage>(&event.value)) {
        // Only from a participant the room knows.
        if (sender.member) dispatch({ev::ChatMessageReceived{std::move(chat->message), std::move(sender.member)}});
    } else if (auto* dtmf = std::get_if<re::se::SipDTMF>(&event.value)) {
        // Without an identity the digit has no sender; with an unknown one it is dropped.
        if (dtmf->participant_identity && !sender.member) return;
        dispatch({ev::SipDtmfReceived{dtmf->code, std::move(dtmf->digit), std::move(sender.member)}});
    } else if (auto* transcription = std::get_if<re::se::Transcription>(&event.value)) {
        std::optional<Participant> participant;
        std::optional<TrackPublication> publication;
        {
            std::lock_guard lock(mutex_);
            if (transcription->participant_identity == local_.state->identity) {
                participant = local_;
                if (auto it = local_.state->publications.find(transcription->track_sid);
                    it != local_.state->publications.end())
                    publication = it->second;
            } else if (auto it = remote_.find(transcription->participant_identity); it != remote_.end()) {
                participant = it->second;
                if (auto found = it->second.state->publications.find(transcription->track_sid);
                    found != it->second.state->publications.end())
                    publication = found->second;
            }
        }
        dispatch({ev::TranscriptionReceived{std::move(participant), std::move(publication),
                                            std::move(transcription->segments)}});
    }
}

}  // namespace oru::room::room
