// The room: connect, the engine-event task, remote participants and their tracks,
// and the close.

#include "oru/room/room/room.hpp"
#include "room_log.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/room/rtc_engine/bounds.hpp"
#include "oru/base/task.hpp"
#include "oru/room/proto/debug.hpp"
#include "oru/room/room/handlers.hpp"
#include "oru/room/room/plugins.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <algorithm>

namespace oru::room::room {
namespace {

// A record saying `identity` has left, for the data tracks a batch hands on.
proto::ParticipantInfo departure_of(const std::string& identity) {
    proto::ParticipantInfo gone;
    gone.identity = identity;
    gone.state = static_cast<std::int32_t>(proto::ParticipantState::Disconnected);
    return gone;
}

namespace asio = boost::asio;
namespace re = rtc_engine;
namespace wb = webrtc_binding;

// How long one engine event's handler may run before the room task reports it.
constexpr std::chrono::milliseconds kEngineEventWatchdog{10000};

// The most remote participants the room holds at once. One join answer may name that
// many; later updates add no one beyond it, so a server cannot grow the room (and the
// client's memory) without limit by spreading participants over many messages.
constexpr std::size_t kMaxRemoteParticipants = re::kMaxParticipantsPerMessage;
// Renames are rare: a packet that crossed more of its sender's renames than this on the
// way is taken as its stamped identity says.
constexpr std::size_t kKeptFormerIdentities = 8;
// Late packets come within moments of their sender's leave; a sid that left longer ago
// than this many departures is only taken for nobody the room holds.
constexpr std::size_t kKeptDepartedSids = 4096;

const std::shared_ptr<spdlog::logger>& remote_log() {
    static const auto log = base::logger("room::participant::remote_participant");
    return log;
}

const std::shared_ptr<spdlog::logger>& engine_log() {
    static const auto log = base::logger("rtc_engine");
    return log;
}

bool is_auth_rejection(const re::EngineError& error) {
    const auto* signal = std::get_if<re::engine_error::Signal>(&error.value);
    if (!signal) return false;
    const auto* client = std::get_if<signal_client::signal_error::Client>(&signal->error.value);
    return client && (client->status == 401 || client->status == 403);
}

std::pair<std::string, std::string> split_stream_id(const std::string& id) {
    auto bar = id.find('|');
    if (bar == std::string::npos || id.find('|', bar + 1) != std::string::npos) return {};
    return {id.substr(0, bar), id.substr(bar + 1)};
}

}  // namespace

// What outgoing streams ask about the remote participants, read from the room's map.
// It holds the room weakly: the room owns the stream manager that holds this.
class RoomDirectory final : public data_stream::ParticipantDirectory {
public:
    explicit RoomDirectory(std::weak_ptr<const Room> room) : room_(std::move(room)) {}
    std::int32_t participant_client_protocol(const std::string& identity) const override {
        auto room = room_.lock();
        if (!room) return 0;
        std::lock_guard lock(room->mutex_);
        auto it = room->remote_.find(identity);
        return it == room->remote_.end() ? 0 : it->second.state->client_protocol;
    }
    std::vector<std::uint8_t> participant_capabilities(const std::string& identity) const override {
        auto room = room_.lock();
        if (!room) return {};
        std::lock_guard lock(room->mutex_);
        auto it = room->remote_.find(identity);
        return it == room->remote_.end() ? std::vector<std::uint8_t>{} : it->second.state->capabilities;
    }
    std::vector<std::string> remote_participant_identities() const override {
        auto room = room_.lock();
        if (!room) return {};
        std::lock_guard lock(room->mutex_);
        std::vector<std::string> out;
        for (const auto& [identity, participant] : room->remote_) out.push_back(identity);
        return out;
    }

private:
    std::weak_ptr<const Room> room_;
};

namespace {

RoomEvent to_room_event(rpc::RoomDataEvent event) {
    namespace de = rpc::room_data_event;
    return std::visit(
        [](auto&& e) -> RoomEvent {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, de::IncomingTextStream>)
                return ev::IncomingTextStream{std::move(e.reader), std::move(e.topic),
                                              std::move(e.participant_identity)};
            else if constexpr (std::is_same_v<E, de::IncomingByteStream>)
                return ev::IncomingByteStream{std::move(e.reader), std::move(e.topic),
                                              std::move(e.participant_identity)};
            else if constexpr (std::is_same_v<E, de::ChunkReceived>)
                return ev::DataStreamChunkReceived{std::move(e.chunk), std::move(e.participant_identity),
                                                   std::move(e.held)};
            else if constexpr (std::is_same_v<E, de::TrailerReceived>)
                return ev::DataStreamTrailerReceived{std::move(e.trailer), std::move(e.participant_identity),
                                                     std::move(e.held)};
            else
                return ev::StreamHeaderReceived{std::move(e.header), std::move(e.participant_identity),
                                                std::move(e.held)};
        },
        std::move(event));
}

// Stores what a participant record says of its participant, converted, and reports
// each change of its description (when `report`) in the order name, metadata,
// attributes, permission. Its tracks are the caller's.
template <class State>
void update_description(State& state, const proto::ParticipantInfo& info, const Participant& who, bool report,
                        std::vector<RoomEvent>& out) {
    state.participant_state = participant_state_from_proto(info.state);
    state.disconnect_reason = disconnect_reason_from_proto(info.disconnect_reason);
    state.kind = participant_kind_from_proto(info.kind);
    state.kind_details = kind_details_from_proto(info.kind_details);
    state.joined_at_ms = info.joined_at_ms;
    if (report && info.name != state.name) out.emplace_back(ev::ParticipantNameChanged{who, state.name, info.name});
    state.name = info.name;
    if (report && info.metadata != state.metadata)
        out.emplace_back(ev::ParticipantMetadataChanged{who, state.metadata, info.metadata});
    state.metadata = info.metadata;
    auto changed = changed_attributes(state.attributes, info.attributes);
    state.attributes = info.attributes;
    if (report && !changed.empty()) out.emplace_back(ev::ParticipantAttributesChanged{who, std::move(changed)});
    const bool permission_changed = state.permission != info.permission;
    state.permission = info.permission;
    if (report && permission_changed) out.emplace_back(ev::ParticipantPermissionChanged{who, info.permission});
    state.client_protocol = info.client_protocol;
    state.capabilities = capabilities_from_proto(info.capabilities);
}

}  // namespace

// ---- Errors, held tracks, reconcile ---------------------------------------------

std::string RoomError::text() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, room_error::Engine>)
                return "engine: " + e.error.text();
            else if constexpr (std::is_same_v<E, room_error::RoomFailure>)
                return "room failure: " + e.text;
            else if constexpr (std::is_same_v<E, room_error::Rtc>)
                return "rtc: " + e.error.text();
            else if constexpr (std::is_same_v<E, room_error::TrackAlreadyPublished>)
                return "this track or a track of the same source is already published";
            else if constexpr (std::is_same_v<E, room_error::AlreadyClosed>)
                return "already closed";
            else
                return fmt::format("request error: {} - {}", re::enum_debug(e.reason), e.message);
        },
        value);
}

std::vector<std::string> absent_identities(const std::vector<std::string>& known, const std::set<std::string>& seen) {
    std::vector<std::string> absent;
    if (seen.empty()) return absent;
    for (const auto& identity : known)
        if (!seen.contains(identity)) absent.push_back(identity);
    return absent;
}

void log_absent_participants(const std::vector<std::string>& absent) {
    constexpr std::size_t kNamed = 3;
    if (absent.empty()) return;
    std::string names;
    for (std::size_t i = 0; i < absent.size() && i < kNamed; ++i) names += (i ? ", " : "") + base::peer_text(absent[i]);
    if (absent.size() == 1) {
        ORU_LOG_LIMITED(room_log(), spdlog::level::info, "synthesizing disconnect for absent participant: {}", names);
        return;
    }
    if (absent.size() > kNamed) names += fmt::format(" and {} more", absent.size() - kNamed);
    ORU_LOG_LIMITED(room_log(), spdlog::level::info, "synthesizing disconnect for {} absent participants: {}",
                    absent.size(), names);
}

namespace {

std::string fresh_track_label() {
    auto random = base::system_random();
    return fmt::format("{:016x}{:016x}", random->next_u64(), random->next_u64());
}

LocalTrack local_audio_track(std::string name, wb::MediaStreamTrack rtc_track) {
    return LocalTrack{std::make_shared<LocalTrackState>(std::move(name), TrackKind::Audio, TrackSource::Unknown,
                                                        std::move(rtc_track))};
}

LocalTrack local_video_track(std::string name, wb::MediaStreamTrack rtc_track,
                             std::shared_ptr<wb::bridge::VideoTrackSource> source) {
    auto state = std::make_shared<LocalTrackState>(std::move(name), TrackKind::Video, TrackSource::Unknown,
                                                   std::move(rtc_track));
    state->video_source = std::move(source);
    return LocalTrack{std::move(state)};
}

}  // namespace

LocalTrack create_local_audio_track(std::string name, const wb::PeerConnectionFactory& factory,
                                    std::shared_ptr<wb::NativeAudioSource> source) {
    return local_audio_track(std::move(name), factory.create_audio_track(fresh_track_label(), std::move(source)));
}

LocalTrack create_local_video_track(std::string name, const wb::PeerConnectionFactory& factory,
                                    std::shared_ptr<wb::bridge::VideoTrackSource> source) {
    auto rtc_track = factory.create_video_track(fresh_track_label(), source);
    return local_video_track(std::move(name), std::move(rtc_track), std::move(source));
}

asio::awaitable<std::expected<LocalTrack, wb::RtcError>> create_local_audio_track_in_library(
    std::string name, wb::PeerConnectionFactory factory, std::shared_ptr<wb::NativeAudioSource> source) {
    auto making = factory.create_audio_track_in_library(fresh_track_label(), std::move(source));
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::move(made.error()));
    co_return local_audio_track(std::move(name), std::move(*made));
}

asio::awaitable<std::expected<LocalTrack, wb::RtcError>> create_local_video_track_in_library(
    std::string name, wb::PeerConnectionFactory factory, std::shared_ptr<wb::bridge::VideoTrackSource> source) {
    auto making = factory.create_video_track_in_library(fresh_track_label(), source);
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::move(made.error()));
    co_return local_video_track(std::move(name), std::move(*made), std::move(source));
}

// ---- Connect -----------------------------------------------------------------------

std::pair<std::optional<E2eeOptions>, bool> choose_e2ee_options(const RoomConnectOptions& options) {
    if (options.encryption) return {options.encryption, true};
    return {options.e2ee, false};
}

Room::Room(asio::any_io_executor executor, std::shared_ptr<re::RtcEngine> engine, RoomConnectOptions options,
           LocalParticipant local, std::shared_ptr<EventDispatcher> dispatcher)
    : executor_(std::move(executor)),
      engine_(std::move(engine)),
      options_(std::move(options)),
      local_(std::move(local)),
      dispatcher_(std::move(dispatcher)),
      held_(options_.held_track_limit, options_.held_track_capacity) {}

asio::awaitable<std::expected<Room::Connected, RoomError>> Room::connect(std::string url, std::string token,
                                                                         RoomConnectOptions options,
                                                                         wb::PeerConnectionFactory factory) {
    re::EngineOptions engine_options;
    engine_options.signal.sdk_identity = signal_sdk_identity_from_room(options.sdk_options);
    engine_options.signal.auto_subscribe = options.auto_subscribe;
    engine_options.signal.adaptive_stream = options.adaptive_stream;
    engine_options.signal.single_pc_mode = options.single_pc_mode;
    engine_options.signal.legacy_client_protocol = options.use_client_protocol_1;
    engine_options.signal.connect_timeout = options.signal_timeout;
    engine_options.rtc_config = options.rtc_config;
    engine_options.timings = options.timings;
    auto [e2ee_options, data_channel_encryption] = choose_e2ee_options(options);
    // The room keeps no copy of the settings: the manager alone holds them.
    options.e2ee.reset();
    options.encryption.reset();
    auto e2ee = std::make_shared<E2eeManager>(std::move(e2ee_options), data_channel_encryption, factory);
    engine_options.e2ee = e2ee;

    const auto attempts = join_attempts(options.join_retries);
    std::optional<re::EngineError> last;
    std::optional<std::pair<std::shared_ptr<re::RtcEngine>, base::ChannelReceiver<re::EngineEvent>>> joined;
    for (std::uint64_t i = 0; i < attempts; ++i) {
        auto connecting = re::RtcEngine::connect(url, token, engine_options, factory);
        auto result = co_await std::move(connecting);
        if (result) {
            joined.emplace(std::move(*result));
            break;
        }
        if (is_auth_rejection(result.error())) {
            engine_log()->warn("authentication rejected during connect ({}); not retrying", result.error().text());
            co_return std::unexpected(RoomError{room_error::Engine{std::move(result.error())}});
        }
        if (i < options.join_retries)
            engine_log()->warn("failed to connect: {}, retrying... ({}/{})", result.error().debug(), i + 1,
                               options.join_retries);
        last = std::move(result.error());
    }
    if (!joined) co_return std::unexpected(RoomError{room_error::Engine{std::move(*last)}});

    auto [engine, engine_events] = std::move(*joined);
    auto session = engine->session();
    const auto& join = session->signal_client->inner()->join_response;
    if (!join.participant || !join.room) {
        co_await engine->close(proto::DisconnectReason::ClientInitiated);
        co_return std::unexpected(
            RoomError{room_error::RoomFailure{"the join response lacks the participant or the room"}});
    }
    // A member the room cannot name by sid cannot be built into it; a room without a
    // member the server says is there would be a wrong picture of the call.
    if (std::ranges::any_of(join.other_participants,
                            [](const auto& other) { return !ParticipantSid::valid(other.sid); })) {
        co_await engine->close(proto::DisconnectReason::ClientInitiated);
        co_return std::unexpected(
            RoomError{room_error::RoomFailure{"the join response names a participant with an invalid sid"}});
    }
    if (auto provider = e2ee->key_provider()) provider->native()->set_sif_trailer(join.sif_trailer);
    auto local = make_local_participant(join.participant->sid, join.participant->identity);
    local.state->encryption_type = e2ee->encryption_type();
    {
        std::vector<RoomEvent> none;  // the join's own record reports nothing
        update_description(*local.state, *join.participant, local, false, none);
    }
    auto dispatcher = std::make_shared<EventDispatcher>();
    install_local_participant_relays(local, dispatcher);

    auto room =
        std::make_shared<Room>(co_await asio::this_coro::executor, engine, std::move(options), local, dispatcher);
    room->install_e2ee(e2ee);
    room->factory_ = factory;
    room->data_ = rpc::RoomData::start(
        engine, std::make_shared<RoomDirectory>(std::weak_ptr<const Room>(room)),
        rpc::RoomData::Options{room->options_.incoming_stream_max_payload, room->options_.incoming_stream_limits});
    // What the data plumbing reports goes to the room's subscribers; the task ends
    // when the plumbing closes.
    auto relay = base::spawn(room->executor_,
                             [](std::shared_ptr<EventDispatcher> dispatcher,
                                base::ChannelReceiver<rpc::RoomDataEvent> events) -> asio::awaitable<void> {
                                 for (;;) {
                                     auto next = co_await events.receive();
                                     if (!next) co_return;
                                     room_dispatch_event(*dispatcher, to_room_event(std::move(*next)));
                                 }
                             }(dispatcher, std::move(room->data_->events())));
    std::vector<RoomEvent> lost;  // events of the set-up reach nobody
    // The join's data tracks go on only for the participants the room took in, as with
    // every later update.
    std::vector<proto::ParticipantInfo> publishers;
    {
        std::lock_guard lock(room->mutex_);
        // Both data channels start at the low threshold the engine meters them with.
        room->info_.lossy_buffered_amount_low_threshold = initial_buffered_amount_low_threshold;
        room->info_.reliable_buffered_amount_low_threshold = initial_buffered_amount_low_threshold;
        // The sid's waiters are answered by the server's first room update, not by the join.
        room->apply_room_record_locked(*join.room, lost, false);
        room->apply_participant_update_locked(join.other_participants, lost, &publishers);
    }
    room->start_data_tracks(std::move(publishers));
    {
        std::lock_guard lock(room->mutex_);
        // The relay's source ends with the dispatch task: that one is awaited first.
        for (auto& [task, what] : room->data_->take_tasks()) room->room_tasks_.push_back({std::move(task), what});
        room->room_tasks_.push_back({std::move(relay), "data events relay"});
    }
    auto receiver = event_dispatcher_register(*dispatcher);
    std::vector<RoomEvent> first;
    {
        std::lock_guard lock(room->mutex_);
        ev::Connected connected;
        for (const auto& [identity, participant] : room->remote_) {
            std::vector<RemotePublication> publications;
            for (const auto& [sid, publication] : participant.state->publications) publications.push_back(publication);
            connected.participants_with_tracks.emplace_back(participant, std::move(publications));
        }
        first.emplace_back(std::move(connected));
        room->set_state_locked(ConnectionState::Connected, first);
    }
    room->dispatch(std::move(first));

    // The room's engine-event task.
    auto room_task = base::spawn(
        room->executor_, run_engine_events(std::move(engine_events), room_event_handlers(room), kEngineEventWatchdog));
    {
        std::lock_guard lock(room->mutex_);
        room->room_tasks_.push_back({std::move(room_task), "room task"});
    }
    co_return Connected{room, std::move(receiver)};
}

EngineEventHandlerMaker room_event_handlers(std::weak_ptr<Room> room) {
    return [weak = std::move(room)](re::EngineEvent event) -> std::optional<asio::awaitable<void>> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        return [](std::shared_ptr<Room> room, re::EngineEvent e) -> asio::awaitable<void> {
            co_await room->on_engine_event(std::move(e));
        }(std::move(self), std::move(event));
    };
}

asio::awaitable<void> run_engine_events(base::ChannelReceiver<re::EngineEvent> events,
                                        EngineEventHandlerMaker make_handler, std::chrono::milliseconds watchdog) {
    for (;;) {
        auto next = co_await events.receive();
        if (!next) break;
        // Taken before the handler takes the event, for the watchdog's line.
        const auto what = next->watched();
        const bool last_event = std::holds_alternative<re::engine_event::Disconnected>(next->value);
        auto handler = make_handler(std::move(*next));
        if (!handler) break;
        auto task = base::spawn(co_await asio::this_coro::executor, std::move(*handler));
        auto outcome = co_await task.join_for(watchdog);
        if (!outcome && outcome.error().kind == base::TaskError::Kind::timed_out) {
            // Reported once; the handler is not cancelled, and the next event waits for it.
            room_log()->error("engine_event is taking too much time: {}", what.text());
            outcome = co_await task.join();
        }
        if (!outcome) {
            const auto& error = outcome.error();
            room_log()->error("engine event handler panicked: {}", error.kind == base::TaskError::Kind::cancelled
                                                                       ? std::string("cancelled")
                                                                       : error.message);
            co_return;
        }
        if (last_event) break;
    }
    room_log()->debug("room_task closed");
}

base::ChannelReceiver<RoomEvent> Room::subscribe() { return event_dispatcher_register(*dispatcher_); }

std::vector<RemoteParticipant> Room::remote_participants() const {
    std::lock_guard lock(mutex_);
    std::vector<RemoteParticipant> out;
    for (const auto& [identity, p] : remote_) out.push_back(p);
    return out;
}

std::optional<RemoteParticipant> Room::remote_participant_by_identity(const std::string& identity) const {
    std::lock_guard lock(mutex_);
    auto it = remote_.find(identity);
    if (it == remote_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, LocalPublication> Room::local_participant_publications() const {
    std::lock_guard lock(mutex_);
    return local_.state->publications;
}

std::optional<LocalPublication> Room::local_participant_publication(const std::string& sid) const {
    std::lock_guard lock(mutex_);
    auto it = local_.state->publications.find(sid);
    if (it == local_.state->publications.end()) return std::nullopt;
    return it->second;
}

std::optional<LocalTrack> Room::local_publication_track(const LocalPublication& publication) const {
    std::lock_guard lock(mutex_);
    return publication.state->local_track;
}

std::optional<LocalPublication> Room::local_publication_of(const LocalTrack& track) const {
    std::lock_guard lock(mutex_);
    for (const auto& [sid, publication] : local_.state->publications)
        if (publication.state->local_track == track) return publication;
    return std::nullopt;
}

bool Room::remote_publication_subscription_wanted(const RemotePublication& publication) const {
    std::lock_guard lock(mutex_);
    return publication.state->subscribed;
}

bool Room::publication_is_muted(const RemotePublication& publication) const {
    std::lock_guard lock(mutex_);
    return publication.state->info.muted;
}

PublicationDescription Room::publication_description(const RemotePublication& publication) const {
    std::lock_guard lock(mutex_);
    return publication.state->description;
}

std::optional<RemoteTrack> Room::remote_publication_track(const RemotePublication& publication) const {
    std::lock_guard lock(mutex_);
    return publication.state->remote_track;
}

std::map<std::string, RemotePublication> Room::remote_participant_publications(
    const RemoteParticipant& participant) const {
    std::lock_guard lock(mutex_);
    return participant.state->publications;
}

ConnectionState Room::connection_state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string Room::room_name() const {
    std::lock_guard lock(mutex_);
    return info_.name;
}

void Room::dispatch(std::vector<RoomEvent> events) {
    for (const auto& e : events) {
        // A remote track follows its publication's flag before the program hears of
        // it; out of the room's lock, as its listeners may call the room.
        if (const auto* muted = std::get_if<ev::TrackMuted>(&e)) follow_remote_mute(muted->publication, true);
        if (const auto* unmuted = std::get_if<ev::TrackUnmuted>(&e)) follow_remote_mute(unmuted->publication, false);
        if (e2ee_) run_e2ee_hook(e);
        room_dispatch_event(*dispatcher_, e);
    }
}

asio::awaitable<void> Room::dispatch_attached(std::vector<RoomEvent> events) {
    if (e2ee_) {
        for (const auto& event : events) {
            const auto* subscribed = std::get_if<ev::TrackSubscribed>(&event);
            if (!subscribed) continue;
            std::vector<std::int32_t> features;
            {
                std::lock_guard lock(mutex_);
                features = subscribed->publication.state->info.packet_trailer_features;
            }
            std::chrono::milliseconds bound = wb::kDefaultCallBound;
            if (auto session = engine_ ? engine_->session() : nullptr) bound = session->options.timings.library_call;
            auto attaching = e2ee_->attach_subscribed_trailer(subscribed->track, std::move(features),
                                                              subscribed->participant.state->identity, bound);
            co_await std::move(attaching);
        }
    }
    dispatch(std::move(events));
}

void Room::follow_remote_mute(const TrackPublication& publication, bool muted) {
    const auto* remote = std::get_if<RemotePublication>(&publication);
    if (!remote) return;
    std::optional<RemoteTrack> track;
    {
        std::lock_guard lock(mutex_);
        track = remote->state->remote_track;
    }
    if (track) track->set_muted(muted);
}

bool Room::set_state_locked(ConnectionState state, std::vector<RoomEvent>& out) {
    // Disconnected is final.
    if (state_ == state || (state_ == ConnectionState::Disconnected && closed_)) return false;
    state_ = state;
    out.emplace_back(ev::ConnectionStateChanged{state});
    return true;
}

// ---- Remote participants -----------------------------------------------------------

std::optional<RemoteParticipant> Room::by_sid_locked(const std::string& sid) const {
    auto found = remote_sids_.find(sid);
    if (found == remote_sids_.end()) return std::nullopt;
    return remote_.at(*found->second.begin());
}

void Room::apply_local_record_locked(const proto::ParticipantInfo& info, std::vector<RoomEvent>& out,
                                     std::vector<proto::ParticipantInfo>* publishers) {
    // A malformed sid would stop naming the local participant by what the server knows
    // it as, and would let another record with the same malformed sid pass for it.
    if (ParticipantSid::valid(info.sid)) {
        // A sid names one member: a remote participant still held under the sid the
        // local participant now has is a stale one. Kept, lookups by sid would disagree
        // on who it is (the local participant for some, the remote one for others).
        if (info.sid != local_.state->sid)
            if (auto stale = by_sid_locked(info.sid)) {
                const auto identity = stale->state->identity;
                disconnect_participant_locked(identity, out);
                // Within a batch, the departure goes with the batch's records: sent
                // ahead of them, a record of the member earlier in the batch would
                // announce its tracks after it had gone, for good.
                if (publishers) {
                    publishers->push_back(departure_of(identity));
                } else {
                    end_data_tracks_of({identity});
                }
            }
        local_.state->sid = info.sid;
    } else
        ORU_LOG_LIMITED(room_log(), spdlog::level::warn,
                        "keeping the local participant's sid {}: its record names the invalid sid {}",
                        base::peer_text(local_.state->sid), base::peer_text(info.sid));
    if (info.identity != local_.state->identity) {
        // The room finds members by identity, and one identity names one member: a
        // remote participant still held under the identity the local participant now
        // has is a stale one, and later records under the old identity are another
        // member's.
        if (remote_.contains(info.identity)) {
            disconnect_participant_locked(info.identity, out);
            end_data_tracks_of({info.identity});
        }
        local_.state->identity = info.identity;
    }
    update_description(*local_.state, info, local_, true, out);
}

void Room::apply_participant_update_locked(std::vector<proto::ParticipantInfo> updates, std::vector<RoomEvent>& out,
                                           std::vector<proto::ParticipantInfo>* publishers) {
    // Records still queued when the room ended are stale: nobody joins, changes or leaves
    // a room that has ended, and the program, told of the end, hears nothing more of it.
    if (closed_) return;
    constexpr std::uint8_t active = static_cast<std::uint8_t>(proto::ParticipantState::Active);
    // The local and known participants the batch named, for one ParticipantsUpdated.
    std::vector<Participant> updated;
    for (auto& info : updates) {
        // Only a valid sid names the local participant: two malformed ones are not one.
        if (info.identity == local_.state->identity ||
            (info.sid == local_.state->sid && ParticipantSid::valid(info.sid))) {
            apply_local_record_locked(info, out, publishers);
            updated.emplace_back(local_);
            // The local participant's own data tracks are never remote ones, whichever
            // list (a join's others, a move's) names it.
            continue;
        }
        if (!ParticipantSid::valid(info.sid)) {
            ORU_LOG_LIMITED(room_log(), spdlog::level::warn, "ignoring a participant record with an invalid sid: {}",
                            base::peer_text(info.sid));
            continue;
        }
        if (info.state == static_cast<std::int32_t>(proto::ParticipantState::Disconnected)) {
            // A sid names one member: the leave is that member's, under whichever
            // identity the room holds it now (a record of a renamed member may carry its
            // earlier one); a stale leave of an identity's earlier sid names nobody held.
            if (auto known = by_sid_locked(info.sid)) {
                info.identity = known->state->identity;
                // What the last record says (the reason above all) is kept before it goes.
                apply_remote_info_locked(remote_.at(info.identity), info, false, out);
                disconnect_participant_locked(info.identity, out);
                if (publishers) publishers->push_back(info);
            }
            continue;
        }
        auto it = remote_.find(info.identity);
        // The data side hears of a replaced member's departure once it is known whether
        // a known session takes the identity by this record, so that what that session
        // sent under the identity before its record came is not taken for the departed
        // member's (the room's own events keep their order).
        std::optional<std::string> replaced_sid;
        const auto tell_replaced = [&](const std::optional<std::string>& successor) {
            if (data_ && replaced_sid) data_->participant_disconnected(info.identity, replaced_sid, successor);
            replaced_sid.reset();
        };
        if (it != remote_.end() && it->second.state->sid != info.sid) {
            // The same identity joined again: the old participant is gone.
            replaced_sid = let_go_participant_locked(info.identity, out);
            it = remote_.end();
            // Its data tracks end with it, ahead of whatever the new session lists.
            if (publishers) publishers->push_back(departure_of(info.identity));
        }
        if (it == remote_.end())
            if (auto known = by_sid_locked(info.sid)) {
                // A refused record changes nothing, its rename included: the member
                // keeps the identity the room knows it by.
                if (!records_fit_locked(known->state->identity, re::held_record_bytes(info))) {
                    tell_replaced(std::nullopt);
                    continue;
                }
                tell_replaced(info.sid);
                // A sid names one member: a record of a known sid under another identity
                // is that member under a new identity, not a second member beside it
                // (which would leave the first held for good, since no record names it
                // again). It is held under the identity it has now.
                keep_former_identity_locked(info.sid, known->state->identity);
                it = rename_remote_locked(known->state->identity, info.identity);
                if (publishers) {
                    // Its data tracks end under the old identity, which leaves, and are
                    // announced afresh under the new one.
                    publishers->push_back(departure_of(known->state->identity));
                }
                known->state->identity = info.identity;
            }
        tell_replaced(std::nullopt);
        if (it == remote_.end()) {
            if (remote_.size() >= kMaxRemoteParticipants) {
                ORU_LOG_LIMITED(room_log(), spdlog::level::warn,
                                "ignoring participant {}: the room already holds {} participants, the most it accepts",
                                base::peer_text(info.identity), remote_.size());
                continue;
            }
            const auto bytes = re::held_record_bytes(info);
            if (!records_fit_locked(info.identity, bytes)) {
                continue;
            }
            record_bytes_[info.identity] = bytes;
            record_bytes_total_ += bytes;
            RemoteParticipant participant{std::make_shared<RemoteParticipantState>()};
            participant.state->sid = info.sid;
            participant.state->identity = info.identity;
            remote_.emplace(info.identity, participant);
            remote_sids_[info.sid].insert(info.identity);
            departed_sids_.erase(info.sid);
            // What the session sent before this record is now known to be this
            // identity's, or, stamped under another, to be followed as such.
            if (data_) data_->participant_joined(info.identity, info.sid);
            out.emplace_back(ev::ParticipantConnected{participant});
            if (info.state == active) out.emplace_back(ev::ParticipantActive{participant});
            apply_remote_info_locked(participant, info, true, out);
            if (publishers) publishers->push_back(info);
        } else {
            auto participant = it->second;
            // A record past the record bytes is refused: it changed nothing and is not
            // reported as an update. A record's version is not compared: another room's
            // records (a move) count their versions afresh, and one connection's come
            // in order.
            const auto bytes = re::held_record_bytes(info);
            if (!records_fit_locked(info.identity, bytes)) continue;
            updated.emplace_back(participant);
            auto& held = record_bytes_[info.identity];
            record_bytes_total_ = record_bytes_total_ - held + bytes;
            held = bytes;
            const bool was_active = participant.state->participant_state == active;
            apply_remote_info_locked(participant, info, false, out);
            if (!was_active && participant.state->participant_state == active)
                out.emplace_back(ev::ParticipantActive{participant});
            if (publishers) publishers->push_back(info);
        }
    }
    if (!updated.empty()) out.emplace_back(ev::ParticipantsUpdated{std::move(updated)});
}

std::map<std::string, RemoteParticipant>::iterator Room::rename_remote_locked(const std::string& from,
                                                                              const std::string& to) {
    // The streams under the old identity end now: the member's data comes under the new
    // one and would match none of them. Its calls and requests follow it to the new
    // identity. Done at once, after the departure of any member the new identity named
    // before, none of that member's is taken for this one's.
    if (data_) data_->participant_renamed(from, to, remote_.at(from).state->sid);
    auto held = remote_.extract(from);
    held.key() = to;
    auto it = remote_.insert(std::move(held)).position;
    if (auto named = remote_sids_.find(it->second.state->sid); named != remote_sids_.end()) {
        named->second.erase(from);
        named->second.insert(to);
    }
    if (auto bytes = record_bytes_.extract(from)) {
        bytes.key() = to;
        record_bytes_.insert(std::move(bytes));
    }
    return it;
}

namespace {
// What one former identity of a sid holds, counted as a record's texts are.
std::size_t former_identity_bytes(const std::string& sid, const std::string& identity) {
    return sid.size() + identity.size();
}
}  // namespace

void Room::keep_former_identity_locked(const std::string& sid, const std::string& identity) {
    auto& former = former_identities_[sid];
    former.push_back(former_order_.insert(former_order_.end(), FormerIdentity{sid, identity}));
    former_identity_bytes_ += former_identity_bytes(sid, identity);
    if (former.size() > kKeptFormerIdentities) {
        former_identity_bytes_ -= former_identity_bytes(sid, former.front()->identity);
        former_order_.erase(former.front());
        former.pop_front();
    }
}

void Room::drop_oldest_former_identity_locked() {
    const auto oldest = former_order_.begin();
    // A sid's own are kept in the order of its renames, so the oldest of all is the
    // oldest of its sid's.
    auto former = former_identities_.find(oldest->sid);
    former->second.pop_front();
    if (former->second.empty()) former_identities_.erase(former);
    former_identity_bytes_ -= former_identity_bytes(oldest->sid, oldest->identity);
    former_order_.erase(oldest);
}

void Room::fit_former_identities_locked(std::size_t records) {
    // They only help to place packets sent before a rename: where they and the records
    // would pass the records' bound together, the oldest go, as many as the records
    // need.
    while (!former_order_.empty() && records + former_identity_bytes_ > re::kMaxRoomRecordBytes)
        drop_oldest_former_identity_locked();
}

void Room::forget_former_identities_locked(const std::string& sid) {
    auto former = former_identities_.find(sid);
    if (former == former_identities_.end()) return;
    for (const auto& kept : former->second) {
        former_identity_bytes_ -= former_identity_bytes(sid, kept->identity);
        former_order_.erase(kept);
    }
    former_identities_.erase(former);
}

bool Room::records_fit_locked(const std::string& identity, std::size_t bytes) {
    const auto held = record_bytes_.find(identity);
    const auto total = record_bytes_total_ - (held == record_bytes_.end() ? 0 : held->second) + bytes;
    if (total + former_identity_bytes_ <= re::kMaxRoomRecordBytes) return true;
    if (total <= re::kMaxRoomRecordBytes) {
        // A record comes first: the former identities make room for it.
        fit_former_identities_locked(total);
        return true;
    }
    ORU_LOG_LIMITED(room_log(), spdlog::level::warn,
                    "ignoring participant {}: the room's participants would hold {} bytes of records, more than the "
                    "{} accepted",
                    base::peer_text(identity), total, re::kMaxRoomRecordBytes);
    return false;
}

void Room::apply_remote_info_locked(const RemoteParticipant& participant, const proto::ParticipantInfo& info,
                                    bool fresh, std::vector<RoomEvent>& out) {
    auto& state = *participant.state;
    update_description(state, info, participant, !fresh, out);

    std::set<std::string> listed;
    bool publications_changed = false;
    for (const auto& track : info.tracks) {
        // A data track (type 2) is no media publication.
        if (track.type == 2) continue;
        if (!TrackSid::valid(track.sid)) {
            ORU_LOG_LIMITED(room_log(), spdlog::level::warn,
                            "ignoring a track record of participant {} with an invalid sid: {}",
                            base::peer_text(state.identity), base::peer_text(track.sid));
            continue;
        }
        listed.insert(track.sid);
        auto found = state.publications.find(track.sid);
        if (found == state.publications.end()) {
            RemotePublication publication{std::make_shared<PublicationState>()};
            publication.state->sid = track.sid;
            publication.state->set_info(track);
            publication.state->subscribed = options_.auto_subscribe;
            state.publications.emplace(track.sid, publication);
            publications_changed = true;
            out.emplace_back(ev::TrackPublished{publication, participant});
            if (auto held = held_.take(state.sid, track.sid, HeldTracks::Clock::now()))
                attach_locked(participant, publication, std::move(*held), out);
            continue;
        }
        auto& pub = *found->second.state;
        const bool was_muted = pub.info.muted;
        pub.set_info(track);
        if (track.muted != was_muted) {
            if (track.muted)
                out.emplace_back(ev::TrackMuted{participant, found->second});
            else
                out.emplace_back(ev::TrackUnmuted{participant, found->second});
        }
    }
    for (auto it = state.publications.begin(); it != state.publications.end();) {
        if (listed.contains(it->first)) {
            ++it;
            continue;
        }
        auto publication = it->second;
        unpublish_remote_locked(participant, publication, out);
        it = state.publications.erase(it);
        publications_changed = true;
    }
    if (publications_changed) update_encryption_status_locked(participant, out);
}

void Room::retire_remote_track(const RemoteTrack& track) {
    // A copy the program still holds carries nothing more.
    (void)track.rtc_track.set_enabled(false);
    // Its receiver goes now, not with whatever negotiation comes next.
    if (track.transceiver && engine_) engine_->release_remote_track(track.rtc_track.id(), track.sid);
}

void Room::unpublish_remote_locked(const RemoteParticipant& participant, const RemotePublication& publication,
                                   std::vector<RoomEvent>& out) {
    if (auto& track = publication.state->remote_track) {
        retire_remote_track(*track);
        out.emplace_back(ev::TrackUnsubscribed{*track, publication, participant});
        track.reset();
    }
    out.emplace_back(ev::TrackUnpublished{publication, participant});
}

void Room::disconnect_participant_locked(const std::string& identity, std::vector<RoomEvent>& out) {
    // It takes its streams and the calls waiting on it along, at once and under the
    // identity it leaves: a rename later in the same batch may give that identity to
    // another member, whose streams and calls are not this one's. Its session names
    // them beside the identity: what a session that replaces it sent before its record
    // came is that session's.
    auto sid = let_go_participant_locked(identity, out);
    if (data_ && sid) data_->participant_disconnected(identity, sid, std::nullopt);
}

bool Room::silence_everyone_locked() {
    local_.state->speaking = false;
    local_.state->audio_level = 0;
    for (const auto& [identity, participant] : remote_) {
        participant.state->speaking = false;
        participant.state->audio_level = 0;
    }
    const bool listed = !active_speakers_.empty();
    active_speakers_.clear();
    return listed;
}

std::optional<std::string> Room::let_go_participant_locked(const std::string& identity, std::vector<RoomEvent>& out) {
    auto it = remote_.find(identity);
    if (it == remote_.end()) return std::nullopt;
    auto participant = it->second;
    const bool published = !participant.state->publications.empty();
    for (auto& [sid, publication] : participant.state->publications)
        unpublish_remote_locked(participant, publication, out);
    participant.state->publications.clear();
    // Its publications gone, its status is what its data says, as when a record of its
    // leaving takes them away.
    if (published) update_encryption_status_locked(participant, out);
    remote_.erase(it);
    if (auto named = remote_sids_.find(participant.state->sid); named != remote_sids_.end()) {
        named->second.erase(identity);
        if (named->second.empty()) {
            remote_sids_.erase(named);
            forget_former_identities_locked(participant.state->sid);
            // What still comes stamped with its sid is a late packet of this session.
            const auto departure = ++departures_;
            departed_sids_[participant.state->sid] = departure;
            departed_order_.emplace_back(participant.state->sid, departure);
            while (departed_order_.size() > kKeptDepartedSids) {
                // A sid that left again since is kept by its later departure.
                auto& [sid, when] = departed_order_.front();
                if (auto kept = departed_sids_.find(sid); kept != departed_sids_.end() && kept->second == when)
                    departed_sids_.erase(kept);
                departed_order_.pop_front();
            }
        }
    }
    if (auto held = record_bytes_.find(identity); held != record_bytes_.end()) {
        record_bytes_total_ -= held->second;
        record_bytes_.erase(held);
    }
    out.emplace_back(ev::ParticipantDisconnected{participant});
    // A member who has gone speaks no more: the list would hold it, and the handle the
    // program keeps would say it still speaks, until the server's next update.
    participant.state->speaking = false;
    participant.state->audio_level = 0;
    if (std::erase(active_speakers_, Participant{participant}) > 0) {
        if (speaker_changes_held_)
            speakers_shortened_ = true;
        else
            out.emplace_back(ev::ActiveSpeakersChanged{active_speakers_});
    }
    return participant.state->sid;
}

std::string Room::signalling_url() const {
    const auto session = engine_ ? engine_->session() : nullptr;
    if (!session || !session->signal_client) return {};
    return signal_client::signal_url(*session->signal_client->inner());
}

bool Room::ended() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void Room::hold_speaker_changes_locked() {
    speaker_changes_held_ = true;
    speakers_shortened_ = false;
}

void Room::tell_speaker_changes_locked(std::vector<RoomEvent>& out) {
    speaker_changes_held_ = false;
    if (std::exchange(speakers_shortened_, false)) out.emplace_back(ev::ActiveSpeakersChanged{active_speakers_});
}

void Room::attach_locked(const RemoteParticipant& participant, const RemotePublication& publication, ArrivedTrack track,
                         std::vector<RoomEvent>& out) {
    if (const auto& replaced = publication.state->remote_track) {
        // Another track for the publication: the one it had goes as an unpublished one
        // does. The same native track delivered again is the new one itself.
        if (replaced->rtc_track.id() != track.track.id()) retire_remote_track(*replaced);
        out.emplace_back(ev::TrackUnsubscribed{*replaced, publication, participant});
    }
    RemoteTrack remote{publication.state->sid, std::move(track.track), std::move(track.transceiver)};
    // A track that arrives for a muted publication is muted from the start, its native
    // track off, so nothing that still arrives for it plays; later changes of the flag
    // go through set_muted.
    remote.mute->set_initial(publication.state->info.muted);
    (void)remote.rtc_track.set_enabled(!publication.state->info.muted);
    publication.state->remote_track = remote;
    out.emplace_back(ev::TrackSubscribed{std::move(remote), publication, participant});
}

asio::awaitable<void> Room::on_media_track(re::se::MediaTrack event) {
    auto [participant_sid, track_part] = split_stream_id(event.stream.id());
    if (participant_sid.empty() && track_part.empty()) {
        room_log()->debug("received track with an invalid track_id: {}", proto::debug_quoted(event.stream.id()));
        co_return;
    }
    std::string track_sid = event.track.id();
    auto session = engine_ ? engine_->session() : nullptr;
    if (session && session->single_pc_active) {
        // One connection carries everything: the server names a track by its media
        // section, not by the stream id.
        if (const auto& mid = event.mid) {
            if (auto& found = event.section_track_id) {
                room_log()->debug("resolved track_id from mid: mid={}, track_id={}", *mid, *found);
                track_sid = std::move(*found);
            } else {
                ORU_LOG_LIMITED(room_log(), spdlog::level::warn,
                                "could not resolve track_id for mid={}, using track.id()={}", base::peer_text(*mid),
                                base::peer_text(track_sid));
            }
        }
    } else if (track_part.size() >= 2 && track_part.starts_with("TR")) {
        track_sid = track_part;
    }
    if (track_sid.size() < 2 || !track_sid.starts_with("TR"))
        ORU_LOG_LIMITED(room_log(), spdlog::level::warn,
                        "track_id does not start with TR after resolution: track_id={}, stream_id={}",
                        base::peer_text(track_sid), base::peer_text(track_part));
    if (!TrackSid::valid(track_sid)) {
        ORU_LOG_LIMITED(room_log(), spdlog::level::err,
                        "dropping remote track due to invalid TrackSid: track_id={}, stream_id={}, err=\"{}\"",
                        base::peer_text(track_sid), base::peer_text(track_part), base::peer_text(track_sid));
        co_return;
    }
    std::vector<RoomEvent> out;
    std::optional<HeldTracks::Clock::time_point> watched;
    {
        std::lock_guard lock(mutex_);
        auto participant = by_sid_locked(participant_sid);
        std::optional<RemotePublication> publication;
        if (participant) {
            if (auto it = participant->state->publications.find(track_sid);
                it != participant->state->publications.end())
                publication = it->second;
        }
        if (participant && publication) {
            attach_locked(*participant, *publication,
                          ArrivedTrack{std::move(event.track), std::move(event.transceiver)}, out);
        } else {
            // The track can come before the record that names it: keep it a while
            // rather than lose it for good.
            room_log()->debug("holding track {} of {} until its publication is known", track_sid, participant_sid);
            const auto now = HeldTracks::Clock::now();
            give_up_held_locked(held_.hold(participant_sid, track_sid,
                                           ArrivedTrack{std::move(event.track), std::move(event.transceiver)}, now),
                                out);
            watched = now + held_.limit();
        }
    }
    if (watched) watch_held_track(*watched);
    auto dispatching = dispatch_attached(std::move(out));
    co_await std::move(dispatching);
}

void Room::watch_held_track(HeldTracks::Clock::time_point until) {
    (void)base::spawn_detached(
        executor_,
        [](std::weak_ptr<Room> weak, HeldTracks::Clock::time_point until) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // Just past the limit: a record arriving at the limit still takes the track.
            timer.expires_at(until + std::chrono::milliseconds(1));
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto self = weak.lock();
            if (!self) co_return;
            std::vector<RoomEvent> out;
            {
                std::lock_guard lock(self->mutex_);
                self->give_up_held_locked(self->held_.expire(HeldTracks::Clock::now()), out);
            }
            self->dispatch(std::move(out));
        }(weak_from_this(), until),
        "room", "a held track's time limit");
}

void Room::give_up_held_locked(std::vector<HeldTracks::Held> given_up, std::vector<RoomEvent>& out) {
    for (auto& held : given_up) {
        auto participant = by_sid_locked(held.participant_sid);
        if (!participant) {
            ORU_LOG_LIMITED(room_log(), spdlog::level::err,
                            "received track from an unknown participant: ParticipantSid({})",
                            proto::debug_quoted(base::peer_text(held.participant_sid)));
            continue;
        }
        ORU_LOG_LIMITED(remote_log(), spdlog::level::err, "could not find published track with sid: TrackSid({})",
                        proto::debug_quoted(base::peer_text(held.track_sid)));
        out.emplace_back(
            ev::TrackSubscriptionFailed{*participant, held.track_sid, ev::TrackSubscriptionError{held.track_sid}});
    }
}

void Room::drop_held_tracks_locked(const char* why) {
    if (const auto dropped = held_.clear())
        room_log()->debug("dropping {} held tracks of the replaced connection: {}", dropped, why);
}

// ---- Engine events -------------------------------------------------------------------

asio::awaitable<void> Room::on_engine_event(re::EngineEvent event) {
    namespace ee = re::engine_event;
    auto& v = event.value;
    std::vector<RoomEvent> out;
    if (auto* update = std::get_if<re::se::ParticipantUpdate>(&v)) {
        // The data tracks follow the room: a server naming ever-new publishers the room
        // refuses (beyond its bound, or with a malformed record) would otherwise grow
        // the data-track manager's table for good.
        std::vector<proto::ParticipantInfo> publishers;
        {
            std::lock_guard lock(mutex_);
            // Those one update lets go leave the speakers together: one shorter list,
            // after the last departure.
            hold_speaker_changes_locked();
            apply_participant_update_locked(std::move(update->updates), out, &publishers);
            tell_speaker_changes_locked(out);
        }
        forward_publication_updates(std::move(publishers), local_.state->identity);
    } else if (auto* reconcile = std::get_if<ee::ParticipantReconcile>(&v)) {
        std::lock_guard lock(mutex_);
        // A room that has ended holds its members as they were at the end.
        if (!closed_) {
            std::vector<std::string> known;
            for (const auto& [identity, p] : remote_) known.push_back(identity);
            const auto absent = absent_identities(known, reconcile->seen_identities);
            log_absent_participants(absent);
            // Those who went together leave the speakers together: one shorter list.
            hold_speaker_changes_locked();
            for (const auto& identity : absent) disconnect_participant_locked(identity, out);
            tell_speaker_changes_locked(out);
            end_data_tracks_of(absent);
        }
    } else if (auto* speakers = std::get_if<re::se::SpeakersChanged>(&v)) {
        on_speakers_changed(speakers->speakers, out);
    } else if (auto* quality = std::get_if<re::se::ConnectionQuality>(&v)) {
        on_connection_quality(quality->updates, out);
    } else if (auto* record = std::get_if<re::se::RoomUpdate>(&v)) {
        std::lock_guard lock(mutex_);
        apply_room_record_locked(record->room, out);
    } else if (auto* threshold = std::get_if<re::se::DataChannelBufferedAmountLowThresholdChanged>(&v)) {
        const bool reliable = threshold->kind == re::DataPacketKind::Reliable;
        std::lock_guard lock(mutex_);
        // The data channels of a room that has ended carry nothing more.
        if (!closed_) {
            (reliable ? info_.reliable_buffered_amount_low_threshold : info_.lossy_buffered_amount_low_threshold) =
                threshold->threshold;
            out.emplace_back(ev::DataChannelBufferedAmountLowThresholdChanged{reliable, threshold->threshold});
        }
    } else if (auto* moved = std::get_if<re::se::RoomMoved>(&v)) {
        // The new room's token opens it for the token-taking plugins too, as a refreshed
        // token does, before the program hears of it.
        auto token = moved->moved.token;
        if (on_room_moved(std::move(moved->moved), out) && !token.empty()) give_plugins_token(signalling_url(), token);
    } else if (auto* subscribed = std::get_if<re::se::LocalTrackSubscribed>(&v)) {
        on_local_track_subscribed(subscribed->track_sid, out);
    } else if (auto* track = std::get_if<re::se::MediaTrack>(&v)) {
        auto arriving = on_media_track(std::move(*track));
        co_await std::move(arriving);
    } else if (auto* quality = std::get_if<re::se::SubscribedQualityUpdate>(&v)) {
        on_subscribed_quality_update(quality->update);
    } else if (std::holds_alternative<re::se::RefreshPublishingLayers>(v)) {
        on_refresh_publishing_layers();
    } else if (auto* muted = std::get_if<re::se::TrackMuted>(&v)) {
        on_local_mute_request(muted->sid, muted->muted);
    } else if (auto* refreshed = std::get_if<re::se::RefreshToken>(&v)) {
        // A token for a room that has ended opens nothing: neither the plugins nor the
        // program are handed it.
        if (!ended()) {
            give_plugins_token(refreshed->url, refreshed->token);
            out.emplace_back(ev::TokenRefreshed{refreshed->token});
        }
    } else if (auto* disconnected = std::get_if<ee::Disconnected>(&v)) {
        on_disconnected(disconnected->reason);
    } else if (co_await on_recovery_event(event)) {
    } else if (on_data_track_event(event)) {
    } else {
        on_data_event(event);
    }
    auto dispatching = dispatch_attached(std::move(out));
    co_await std::move(dispatching);
}

void Room::on_disconnected(proto::DisconnectReason reason) {
    std::vector<RoomEvent> out;
    {
        std::lock_guard lock(mutex_);
        if (state_ == ConnectionState::Disconnected && closed_) return;
        closed_ = true;
        // A publish waiting for its track to be let go ends now, as already closed.
        wake_publish_waiters_locked(nullptr);
        // Nobody speaks in a room that has ended; told while the program still listens.
        if (silence_everyone_locked()) out.emplace_back(ev::ActiveSpeakersChanged{{}});
        if (state_ != ConnectionState::Disconnected) {
            state_ = ConnectionState::Disconnected;
            out.emplace_back(ev::ConnectionStateChanged{ConnectionState::Disconnected});
        }
        out.emplace_back(ev::Disconnected{reason});
        if (!sid_.borrow().sid) sid_.send(SidState{std::nullopt, true});
        room_log()->info("Disconnected from room \"{}\" with reason: {}", base::peer_text(info_.name),
                         proto::value_name(reason));
        // Left for a restart that gave up, or when the server or the connection ended the
        // room: no republish takes these now, so their publish failed for good. Left when
        // the program's leave came, they are no failure: the leave takes every track away.
        for (const auto& what : std::exchange(unrepublished_, {})) {
            if (leaving_)
                room_log()->debug("republish of track {} ended by the room's close", what.track.state->name);
            else
                room_log()->error("failed to republish track {} after rtc_engine restarted: {}", what.track.state->name,
                                  what.failure);
        }
    }
    // Calls still waiting fail now, and the stream and data-track tasks stop.
    if (data_) data_->close();
    stop_data_tracks();
    dispatch(std::move(out));
    // Ended by the server or the connection: the room closes itself, taking its
    // local tracks down.
    if (reason != proto::DisconnectReason::ClientInitiated)
        (void)base::spawn_detached(
            executor_,
            [](std::shared_ptr<Room> self, proto::DisconnectReason why) -> asio::awaitable<void> {
                auto closing = self->close_for(why);
                (void)co_await std::move(closing);  // "already closed" when the program closed first
            }(shared_from_this(), reason),
            "room", "close after a disconnect");
}

asio::awaitable<std::expected<void, RoomError>> Room::close() {
    auto closing = close_for(proto::DisconnectReason::ClientInitiated);
    co_return co_await std::move(closing);
}

asio::awaitable<std::expected<void, RoomError>> Room::close_for(proto::DisconnectReason reason) {
    // One deadline for the whole close, which the engine's waits keep to as well: a
    // program's exit gives the close a bound of its own, and the leave must come first.
    const auto deadline = std::chrono::steady_clock::now() + options_.timings.close_bound;
    std::vector<std::string> published;
    std::optional<base::WatchReceiver<bool>> earlier;
    // Gone with this close's frame however it ends, so a close waiting on it never waits
    // in vain.
    std::optional<base::WatchSender<bool>> over;
    {
        std::lock_guard lock(mutex_);
        if (closing_) {
            earlier = close_over_;
        } else {
            closing_ = true;
            over.emplace(false);
            close_over_ = over->subscribe();
        }
    }
    if (earlier) {
        // The close already running (most often the room's own, after the server ended
        // the session) may still be ending the room's tasks: a program that exits once
        // this returns would stop the runtime under them. So this one ends with it, by
        // its own deadline at the latest.
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(co_await asio::this_coro::executor, rtc_engine::close_time_left(deadline));
        (void)co_await (earlier->changed() || limit.async_wait(asio::use_awaitable));
        co_return std::unexpected(RoomError{room_error::AlreadyClosed{}});
    }
    {
        std::lock_guard lock(mutex_);
        wake_publish_waiters_locked(nullptr);
        // Once the room has disconnected, it was not the program's leave that ended it,
        // even when the program's close is the first to begin: the republishes it ends
        // failed, whichever close runs.
        leaving_ = reason == proto::DisconnectReason::ClientInitiated && !closed_;
        // One still tuning its video sender was never announced: its publish, which
        // finds the room closing, takes it down without a word to the program.
        for (const auto& [sid, publication] : local_.state->publications)
            if (!unannounced_.contains(publication.state)) published.push_back(sid);
    }
    // Each raises its LocalTrackUnpublished while the program still listens, before the
    // room's last events; a failure does not stop the others. Together they keep to the
    // part of the close before the engine's own: a busy library would otherwise hold
    // each removal for its call's whole bound, and the engine's close (the leave among
    // it) would start past the deadline. The engine keeps room for its session's tasks
    // and connections and for the leave's share.
    const auto engine_part = std::min(options_.timings.close_bound * 4 / 5, 2 * rtc_engine::close_leave_share);
    const auto unpublished_by = deadline - engine_part;
    for (auto& sid : published) {
        // The leave takes every track off the server at once.
        auto unpublishing = unpublish(std::move(sid), false, unpublished_by);
        (void)co_await std::move(unpublishing);
    }
    auto closing = engine_->close(reason, deadline);
    co_await std::move(closing);
    if (e2ee_) e2ee_->cleanup();
    // The engine's Disconnected may still be on its way to the event task: the room
    // ends now either way, with the events raised once.
    on_disconnected(reason);
    // The data-track tasks were told to stop just now (or when the engine's
    // Disconnected came), the data relay ends with the data plumbing and the room task
    // after the engine's Disconnected: the room is closed once they have ended, and
    // what they still raise reaches the program before its streams end.
    auto joining = join_room_tasks(deadline);
    co_await std::move(joining);
    // Last, every stream the program holds ends after the events already queued.
    event_dispatcher_close(*dispatcher_);
    over->send(true);
    co_return std::expected<void, RoomError>{};
}

}  // namespace oru::room::room

namespace oru::room::room {

// ---- End-to-end encryption -----------------------------------------------------------

void Room::install_e2ee(std::shared_ptr<E2eeManager> manager) {
    e2ee_ = std::move(manager);
    // Cryptors report on engine threads: the report is looked at on the room's executor,
    // away from every lock the reporting thread may hold.
    e2ee_->set_state_callback([weak = weak_from_this(), executor = executor_](
                                  std::string identity, wb::FrameCryptionState state, bool from_sender) {
        asio::post(executor, [weak, identity = std::move(identity), state, from_sender] {
            if (auto self = weak.lock()) self->on_e2ee_state(identity, state, from_sender);
        });
    });
}

void Room::run_e2ee_hook(const RoomEvent& event) {
    // The publications' records are read under the room's lock; the manager takes its
    // own lock after it and never calls back into the room.
    std::lock_guard lock(mutex_);
    if (const auto* e = std::get_if<ev::TrackSubscribed>(&event)) {
        e2ee_->on_track_subscribed(e->track, e->publication, e->participant);
    } else if (const auto* e = std::get_if<ev::TrackUnsubscribed>(&event)) {
        e2ee_->on_track_unsubscribed(e->track, e->publication, e->participant);
    } else if (const auto* e = std::get_if<ev::LocalTrackPublished>(&event)) {
        room_log()->debug("local track published: {}", e->publication.state->sid);
        e2ee_->on_local_track_published(e->track, e->publication, e->participant);
    } else if (const auto* e = std::get_if<ev::LocalTrackUnpublished>(&event)) {
        room_log()->debug("local track unpublished: {}", e->publication.state->sid);
        if (const auto& track = e->publication.state->local_track)
            e2ee_->on_local_track_unpublished(*track, e->publication, e->participant);
        else
            e2ee_->remove_local_frame_cryptor(e->participant.state->identity, e->publication.state->sid);
    }
    // LocalTrackRepublished has no hook: a republish raises it after the old
    // publication's LocalTrackUnpublished and the new one's LocalTrackPublished, whose
    // hooks have already moved the cryptor. Hooking it too would make a second cryptor
    // for the same sender.
}

void Room::on_e2ee_state(const std::string& identity, wb::FrameCryptionState state, bool from_sender) {
    std::optional<Participant> participant;
    {
        std::lock_guard lock(mutex_);
        // A sender's cryptor keeps the identity it was made with, which a rename of the
        // local participant leaves behind (and another member may take); a receiver's
        // is always a remote member's.
        if (from_sender)
            participant = local_;
        else if (auto it = remote_.find(identity); it != remote_.end())
            participant = it->second;
    }
    if (participant) dispatch({ev::E2eeStateChanged{std::move(*participant), state}});
}

void Room::update_encryption_status_locked(const RemoteParticipant& participant, std::vector<RoomEvent>& out) {
    auto& state = *participant.state;
    bool encrypted = state.data_encrypted.value_or(true);
    for (const auto& [sid, publication] : state.publications)
        if (publication.state->description.encryption == EncryptionType::None) encrypted = false;
    if (encrypted == state.is_encrypted) return;
    state.is_encrypted = encrypted;
    out.emplace_back(ev::ParticipantEncryptionStatusChanged{participant, encrypted});
}

void Room::update_data_encryption(const RemoteParticipant& participant, proto::EncryptionType type) {
    const bool encrypted = type != proto::EncryptionType::None;
    std::vector<RoomEvent> out;
    {
        std::lock_guard lock(mutex_);
        auto& known = participant.state->data_encrypted;
        // Clear data once makes the participant's data clear for good.
        if (known && (!*known || encrypted)) return;
        known = encrypted;
        update_encryption_status_locked(participant, out);
    }
    dispatch(std::move(out));
}

}  // namespace oru::room::room
