// Joining, leaving, switching and rejoining: the operations that change which room
// the session is in. Each runs while holding the voice operation lock; the state
// record's lock is only ever held for short reads and writes.

#include "oru/client_core/voice_session.hpp"

#include "oru/client_core/camera.hpp"
#include "oru/codec/shell/replies.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/random.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/client_core/server_urls.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/client_core/gateway/connection.hpp"
#include "oru/client_core/loaders.hpp"
#include "oru/client_core/p2p.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/codec/common/requests.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/json/writer.hpp"
#include "../parts/media_access.hpp"
#include "own_voice_record.hpp"
#include "voice_log.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t own_connection_limit = 32;

using RoomConnect = std::expected<VoiceRoomHandle, std::string>;

// A room's connect, run apart from the join that asked for it so that the join can stop
// waiting when the session ends. A room that comes when nobody waits for it any more is
// closed, which ends its connection at the media server.
asio::awaitable<void> connect_room_apart(VoiceRoomConnector connector, VoiceRoomParams params,
                                         base::OneshotSender<RoomConnect> reply) {
    auto room = co_await connector(std::move(params));
    if (!reply.is_closed()) {
        (void)std::move(reply).send(std::move(room));
        co_return;
    }
    if (room) co_await close_voice_room(std::move(*room));
}

// The connect's answer for the join. A room taken in the very turn the join stops
// waiting for it (the session ended first) is lost with the race, so it is closed here.
asio::awaitable<RoomConnect> take_room(base::OneshotReceiver<RoomConnect>& answer) {
    const auto executor = co_await asio::this_coro::executor;
    auto taken = co_await answer.receive();
    RoomConnect room = taken ? std::move(*taken) : std::unexpected(std::string("connect cancelled"));
    const auto cancel = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancel != asio::cancellation_type::none && room)
        asio::co_spawn(executor, close_voice_room(std::move(*room)), asio::detached);
    co_return room;
}

// Takes over the answer of a room connect the join stopped waiting for: the room may
// already sit in the channel, sent just as the session ended, or come later. Either
// way it is closed, so the media server sees the user leave rather than time out.
asio::awaitable<void> close_room_nobody_waits_for(base::OneshotReceiver<RoomConnect> answer) {
    auto arrived = co_await answer.receive();
    if (arrived && *arrived) co_await close_voice_room(std::move(**arrived));
}

std::string join_body(bool self_mute, bool self_deaf, bool replace, bool direct) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("selfMute");
    w.boolean(self_mute || self_deaf);
    w.key("selfDeaf");
    w.boolean(self_deaf);
    if (replace) {
        w.key("replaceOtherDevice");
        w.boolean(true);
    }
    if (direct) {
        w.key("direct");
        w.boolean(true);
    }
    w.end_object();
    return out;
}

// What an external engine is handed to connect the grant's room; the mute and deafen
// are those the join request sent.
ExternalConnectParams external_connect_params(const m::VoiceJoinResponse& grant, m::Snowflake guild_id,
                                              m::Snowflake channel_id, const Preferences& prefs) {
    const auto& sources = grant.grants.can_publish_sources;
    auto may = [&](m::PublishSource source) {
        return std::find(sources.begin(), sources.end(), source) != sources.end();
    };
    ExternalConnectParams p;
    p.connection_id = grant.connection_id;
    p.url = grant.url;
    p.token = grant.token;
    p.room = grant.room;
    p.identity = grant.identity;
    p.ice_servers = grant.ice_servers;
    p.guild_id = guild_id;
    p.channel_id = channel_id;
    p.max_bitrate_kbps = grant.grants.max_bitrate_kbps;
    p.can_publish_microphone = may(m::PublishSource::microphone);
    p.can_publish_screen_share = may(m::PublishSource::screenShare);
    p.can_subscribe = grant.grants.can_subscribe;
    p.force_push_to_talk = grant.grants.force_push_to_talk;
    p.self_mute = prefs.self_mute || prefs.self_deaf;
    p.self_deaf = prefs.self_deaf;
    return p;
}

// The plan may have changed since sign-in (its share modes and camera sizes depend on
// it): a join asks again, without waiting for the answer.
void refresh_entitlements(const ClientPtr& client, std::uint64_t session_generation) {
    (void)base::spawn_detached(client->executor(), load_entitlements(client, session_generation), "client_core::voice",
                               "loading the entitlements");
}

// A channel on the direct path that this device may not use yet: a driver is installed
// and the user has not accepted the direct-voice notice.
bool direct_consent_missing(Client& client, m::Snowflake channel_id) {
    const bool direct_path = client.with_store([&](Store& store) {
        const auto* channel = store.find_channel(channel_id);
        return channel && channel->voice && channel->voice->path == m::VoicePath::direct;
    });
    return direct_path && direct_voice_driver(client) && !direct_voice_available(client);
}

// What a join or switch into a channel finds before it tears anything down: the
// channel's guild, and whether it is refused there (a missing direct-voice consent, or
// the account's phone in that channel without a replace). A join looks for the phone
// only in a guild the store knows; a switch also in a channel without one.
struct JoinTarget {
    std::optional<m::Snowflake> guild;
    bool mobile_here = false;
    bool consent_missing = false;
};

JoinTarget join_target(Client& client, m::Snowflake channel_id, bool switching) {
    const auto me = client.my_user_id();
    JoinTarget target;
    client.with_store([&](Store& store) {
        target.guild = store.channel_guild(channel_id);
        if (me && (target.guild || switching)) {
            auto state = store.find_voice_state(target.guild.value_or(m::Snowflake{}), *me, m::VoiceDevice::mobile);
            target.mobile_here = state && state->channel_id && *state->channel_id == channel_id;
        }
    });
    target.consent_missing = direct_consent_missing(client, channel_id);
    return target;
}

// A join or switch into the channel the session is connected to answers "joined" and
// changes nothing.
bool connected_in(const VoiceSessionState& s, m::Snowflake channel_id) {
    return s.connection_state == m::VoiceConnectionState::connected && s.channel && s.channel->second == channel_id;
}

}  // namespace

void StatsWindow::reset() {
    pending_samples.clear();
    health_history.clear();
    health = VoiceHealthGrade::good;
    last_report.reset();
    window_generation = 0;
    reporting_stopped = false;
}

void note_voice_channel(VoiceSessionState& s, std::optional<GuildChannel> channel) {
    s.channel = channel;
    if (!channel) return;
    auto& recent = s.recent_voice_channels;
    if (std::find(recent.begin(), recent.end(), channel->second) != recent.end()) return;
    if (recent.size() >= recent_voice_channel_limit) recent.pop_front();
    recent.push_back(channel->second);
}

void VoiceSessionState::record_connection_id(std::optional<m::Snowflake> id) {
    connection_id = id;
    if (!id || is_own_connection(id->value)) return;
    if (own_connection_ids.size() >= own_connection_limit) own_connection_ids.pop_front();
    own_connection_ids.push_back(id->value);
}

void VoiceSessionState::become_idle() {
    channel.reset();
    reconnecting_since.reset();
    connection_state = m::VoiceConnectionState::idle;
    connection_id.reset();
    voice_grants.reset();
}

bool VoiceSessionState::is_own_connection(std::uint64_t id) const {
    return std::find(own_connection_ids.begin(), own_connection_ids.end(), id) != own_connection_ids.end();
}

std::shared_ptr<RoomConnection> room_connection(const VoiceRoomHandle& room) {
    if (!room) return nullptr;
    if (const auto* media = std::get_if<MediaVoiceRoom>(&room->value)) return media->room;
    return nullptr;
}

VoiceSession::VoiceSession(VoiceRoomConnector connector, VoiceSessionOptions options)
    : connector_(std::move(connector)), options_(options) {}

VoiceSession::~VoiceSession() {
    if (camera_) camera_->attach(nullptr);
}

void VoiceSession::set_camera(std::shared_ptr<CameraCore> camera) {
    if (camera_) camera_->attach(nullptr);
    camera_ = std::move(camera);
    if (camera_) camera_->attach(this);
}

VoiceSession* VoiceSession::of(Client& client) { return dynamic_cast<VoiceSession*>(&client.voice_backend()); }

void VoiceSession::spawn(const ClientPtr& client, asio::awaitable<void> task, std::string what) {
    (void)base::spawn_detached(client->executor(), std::move(task), "client_core::voice", std::move(what));
}

bool VoiceSession::holds_voice() {
    const auto& s = session_state();
    return s.channel.has_value() || s.voice_room != nullptr;
}

VoiceRoomHandle VoiceSession::voice_room() { return session_state().voice_room; }

VoiceRoomHandle VoiceSession::release_voice_room() {
    // Also at the release of the client's last handle, which may come once the runtime
    // has stopped and no thread runs the strand.
    if (!owner_) return nullptr;
    return std::exchange(MediaAccess::unshared(*owner_).session.voice_room, nullptr);
}

VoiceSessionState& VoiceSession::session_state(std::source_location where) { return media(where).session; }

VoiceMedia& VoiceSession::media(std::source_location where) const {
    if (!owner_) {
        voice_log()->critical("voice: the session's state was reached with no client, at {}:{}", where.file_name(),
                              where.line());
        std::abort();
    }
    return MediaAccess::of(*owner_, where);
}

void VoiceSession::check_strand(std::source_location where) const {
    if (owner_) (void)MediaAccess::of(*owner_, where);
}

m::VoiceStatus VoiceSession::voice_snapshot(const ClientPtr& client) {
    const auto prefs = client->preferences();
    m::VoiceStatus status;
    const auto& s = session_state();
    status.state = s.connection_state;
    if (s.connection_state != m::VoiceConnectionState::idle && s.channel) {
        // A channel the store does not know has no guild until the grant names one.
        if (s.channel->first != m::Snowflake{}) status.guild_id = s.channel->first;
        status.channel_id = s.channel->second;
        if (s.server_mute) {
            status.server_mute = s.server_mute->first;
            status.server_deaf = s.server_mute->second;
        }
    }
    status.self_mute = prefs.self_mute || prefs.self_deaf;
    status.self_deaf = prefs.self_deaf;
    return status;
}

void VoiceSession::emit_voice_state(const ClientPtr& client) {
    client->emit({ClientEventKind::voice, voice_snapshot(client)});
}

asio::awaitable<std::expected<m::VoiceJoinOutcome, m::ClientError>> VoiceSession::join_voice(ClientPtr client,
                                                                                             m::Snowflake channel_id,
                                                                                             bool replace) {
    if (auto handle = client->session_rest_handle(); !handle) co_return std::unexpected(std::move(handle.error()));
    // A join told to answer without the lock has one of the answers below.
    const auto turn = co_await join_turn(client, channel_id, replace, false);
    if (turn.ended) co_return std::unexpected(m::ClientError::cancelled());
    switch (turn.answer) {
        case JoinAnswer::connected: co_return m::VoiceJoinOutcome{};
        case JoinAnswer::consent_missing: co_return std::unexpected(m::ClientError::voice(direct_consent_refusal));
        case JoinAnswer::phone_here: co_return m::VoiceJoinOutcome{m::VoiceDevice::mobile};
        case JoinAnswer::none: break;
    }
    const auto target = join_target(*client, channel_id, false);
    const auto guild = target.guild;

    co_await unpublish_voice_media(client);
    {
        auto& s = session_state();
        ++s.join_generation;
        s.channel = GuildChannel{guild.value_or(m::Snowflake{}), channel_id};
        s.target_channel = s.channel;
        s.connection_state = m::VoiceConnectionState::connecting;
        s.connection_id.reset();
        s.reconnecting_since.reset();
    }
    emit_voice_state(client);

    const auto token = request_token(*client);
    auto joined = co_await join_voice_channel(client, guild.value_or(m::Snowflake{}), channel_id, replace);
    if (joined) co_return m::VoiceJoinOutcome{};
    // The front end only toasts the error: without this line the log would not tell why
    // the user is not in the channel the service granted.
    voice_log()->warn("voice: join failed: {}", server_error_for_log(joined.error(), token));
    session_state().become_idle();
    emit_voice_state(client);
    client->stop_audio_engine();
    if (const auto* api = joined.error().api()) {
        if (const auto* other = api->get_if<m::ApiError::OtherDeviceInRoom>())
            co_return m::VoiceJoinOutcome{other->other_device};
    }
    co_return std::unexpected(std::move(joined.error()));
}

void VoiceSession::finish_join_request(const ClientPtr& client, std::optional<m::Snowflake> connection_id) {
    auto& s = session_state();
    s.join_pending = false;
    if (connection_id && !s.is_own_connection(connection_id->value)) {
        if (s.own_connection_ids.size() >= own_connection_limit) s.own_connection_ids.pop_front();
        s.own_connection_ids.push_back(connection_id->value);
    }
    auto deferred = std::exchange(s.deferred_voice_states, {});
    for (const auto& state : deferred) on_voice_state_update(client, state);
}

std::optional<m::VoiceState> find_own_voice_record(const Store& store, const VoiceSessionState& s, m::Snowflake me,
                                                   GuildChannel where, bool this_connection_only) {
    const auto guild = store.guilds.find(where.first);
    if (guild == store.guilds.end()) return std::nullopt;
    // The current connection's record wherever it is listed; else the first fitting one
    // in the channel: the account's other desktop, or this one in another channel, may
    // be listed ahead of it.
    const m::VoiceState* found = nullptr;
    for (const auto& v : guild->second.voice_states) {
        if (v.user_id != me || v.device != m::VoiceDevice::desktop) continue;
        if (s.connection_id && v.connection_id == s.connection_id) {
            if (v.channel_id != where.second) return std::nullopt;
            return v;
        }
        if (found || v.channel_id != where.second) continue;
        if (v.connection_id) {
            // Another device's record is not ours to correct. While the current
            // connection is known, an earlier one of this device still listed is the one
            // a rejoin replaced, with a moderator's mute or unmute that no longer holds;
            // when the grant named none, at a join's end only a record naming none fits.
            if (s.connection_id || this_connection_only || !s.is_own_connection(v.connection_id->value)) continue;
        } else if (this_connection_only && s.connection_id) {
            continue;
        }
        found = &v;
    }
    if (!found) return std::nullopt;
    return *found;
}

std::optional<m::VoiceState> VoiceSession::own_voice_record(const ClientPtr& client, GuildChannel where,
                                                            bool this_connection_only) {
    const auto me = client->my_user_id();
    if (!me) return std::nullopt;
    const auto& s = session_state();
    return client->with_store(
        [&](Store& store) { return find_own_voice_record(store, s, *me, where, this_connection_only); });
}

asio::awaitable<std::expected<void, m::ClientError>> VoiceSession::join_voice_channel(ClientPtr client,
                                                                                      m::Snowflake guild_id,
                                                                                      m::Snowflake channel_id,
                                                                                      bool replace) {
    auto handle = client->session_rest_handle();
    if (!handle) co_return std::unexpected(m::ClientError::not_signed_in());
    const auto session_generation = handle->generation;
    const auto& backend = client->config().audio_backend;
    const bool external = backend.kind == AudioBackend::Kind::External;
    if (backend.kind == AudioBackend::Kind::None || (external ? !backend.external : !connector_))
        co_return std::unexpected(m::ClientError::voice("voice is not available here"));
    media().voice_join_attempt = VoiceJoinAttempt{guild_id, channel_id, std::chrono::steady_clock::now()};
    // With a direct driver installed the grant may put this connection on the direct
    // path, where only the direct engine needs the audio engine: nothing starts before
    // the service has answered.
    const bool direct_driver = direct_voice_driver(*client) != nullptr;
    AudioEnginePtr engine;
    if (external) {
        // The external engine reports into the media-event queue.
        client->start_media_event_pump();
    } else if (!direct_driver) {
        auto started = co_await client->start_audio_engine();
        if (!started) co_return std::unexpected(std::move(started.error()));
        engine = std::move(*started);
    }

    const auto prefs = client->preferences();
    session_state().join_pending = true;

    // The caller holds the operation lock, which the sign-out's and the shutdown's leave
    // wait for: when the session ends, the request ends at once rather than at its time
    // limit, and the join with it.
    auto asked = co_await unless_ended(rest_get_json<m::VoiceJoinResponse>(
        *handle, "POST", fmt::format("/v1/channels/{}/voice/join", channel_id.value),
        join_body(prefs.self_mute, prefs.self_deaf, replace, direct_driver)));
    if (!asked) {
        finish_join_request(client, std::nullopt);
        co_return std::unexpected(m::ClientError::cancelled());
    }
    auto reply = std::move(*asked);
    std::optional<m::ClientError> failure;
    if (!reply)
        failure = std::move(reply.error());
    else if (!reply->direct && !voice_server_url(handle->base_url, reply->url))
        failure = m::ClientError::protocol("voice: the server sent an unusable media address");
    // A refused grant's connection is not this device's.
    finish_join_request(client, failure ? std::nullopt : reply->connection_id);
    if (failure) co_return std::unexpected(std::move(*failure));
    auto grant = std::move(*reply);

    if (auto ids = m::parse_voice_room_name(grant.room)) guild_id = m::Snowflake{ids->first};
    // The grant names the guild a channel the store did not know belongs to.
    if (auto& attempt = media().voice_join_attempt; attempt && attempt->channel_id == channel_id)
        attempt->guild_id = guild_id;
    const SelfState sent{prefs.self_mute || prefs.self_deaf, prefs.self_deaf};
    if (grant.direct)
        co_return co_await join_direct_path(client, *handle, guild_id, channel_id, std::move(grant), sent);
    if (!external && !engine) {
        auto started = co_await client->start_audio_engine(grant.grants.force_push_to_talk);
        if (!started) co_return std::unexpected(std::move(started.error()));
        engine = std::move(*started);
    }

    const bool can_mic = std::find(grant.grants.can_publish_sources.begin(), grant.grants.can_publish_sources.end(),
                                   m::PublishSource::microphone) != grant.grants.can_publish_sources.end();
    auto& s = session_state();
    s.force_push_to_talk = grant.grants.force_push_to_talk;
    s.voice_grants = grant.grants;
    s.record_connection_id(grant.connection_id);
    const std::uint64_t generation = ++s.connection_generation;
    push_engine_settings(client);
    if (!grant.p2p_ice_servers.empty()) voice_media(*client).p2p_ice_servers = grant.p2p_ice_servers;
    refresh_entitlements(client, session_generation);

    // The sign-out's and the shutdown's leave wait for the operation lock this join
    // holds: when the session ends, the join stops waiting for its room and ends
    // cancelled, and the room is closed, so the media server ends the connection.
    std::optional<RoomConnect> connected;
    if (external) {
        connected = co_await connect_external(backend.external, generation,
                                              external_connect_params(grant, guild_id, channel_id, prefs));
    } else {
        VoiceRoomParams params;
        params.url = grant.url;
        params.token = grant.token;
        params.ice_servers = grant.ice_servers;
        params.max_bitrate_kbps = grant.grants.max_bitrate_kbps;
        params.can_publish_microphone = can_mic;
        params.audio_profile = static_cast<std::uint8_t>(grant.grants.audio_profile);
        params.jitter_mode = static_cast<std::uint8_t>(prefs.audio.jitter_mode);
        params.engine = engine;
        params.generation = generation;
        params.events = client->media_event_sender();
        auto [reply, answer] = base::make_oneshot<RoomConnect>();
        asio::co_spawn(co_await asio::this_coro::executor,
                       connect_room_apart(connector_, std::move(params), std::move(reply)), asio::detached);
        if (auto answered = co_await unless_ended(take_room(answer)))
            connected = std::move(*answered);
        else
            asio::co_spawn(co_await asio::this_coro::executor, close_room_nobody_waits_for(std::move(answer)),
                           asio::detached);
    }

    const bool current = connected && client->is_current_session(session_generation) &&
                         (session_state().connection_generation == generation);
    if (!connected || !*connected || !current) {
        auto& failed = session_state();
        failed.force_push_to_talk = false;
        // A connect that failed keeps nothing of its grant: while idle or retrying, the
        // share commands must not offer modes or limits of a connection that never ran.
        // A newer connection's grant (the generation moved on) is left alone.
        if (failed.connection_generation == generation) failed.voice_grants.reset();
        push_engine_settings(client);
        if (!connected) co_return std::unexpected(m::ClientError::cancelled());
        if (!*connected) co_return std::unexpected(m::ClientError::voice(connected->error()));
        co_await close_voice_room(std::move(**connected));
        co_return std::unexpected(m::ClientError::signed_out());
    }
    auto room = std::move(*connected);

    const auto now_prefs = client->preferences();
    room_set_muted(*room, now_prefs.self_mute || now_prefs.self_deaf);
    if (now_prefs.self_deaf != prefs.self_deaf) room_set_deafened(*room, now_prefs.self_deaf);
    // The volumes as they are now: one set while the join was out found no room to go to.
    for (const auto& [user, v] : now_prefs.user_volumes) {
        const auto identity = std::to_string(user.value);
        room_set_user_volume(*room, identity, false, v.voice);
        room_set_user_volume(*room, identity, true, v.stream);
    }
    {
        auto& s = session_state();
        s.voice_room = *room;
        s.can_publish_camera = grant.grants.can_publish_camera;
        s.connection_state = m::VoiceConnectionState::connected;
        note_voice_channel(s, GuildChannel{guild_id, channel_id});
        s.target_channel = s.channel;
        s.reconnecting_since.reset();
    }
    voice_log()->info("voice: joined {}", grant.room);
    check_own_record_after_join(client, guild_id, sent);
    emit_voice_state(client);
    report_local_speaking(client);
    co_return std::expected<void, m::ClientError>{};
}

void VoiceSession::check_own_record_after_join(const ClientPtr& client, m::Snowflake guild_id, SelfState sent) {
    // A ready or a late snapshot that came while the room connected was only stored (the
    // session was not connected yet), and the service does not send it again: one that
    // restarted meanwhile lists the new connection with both switches off. So the record
    // is looked at now, as when a room is back; what was chosen since the request is
    // told only when that did not tell the switches already.
    if (check_own_record(client, true))
        session_state().self_told_before_reconnect.reset();
    else
        tell_self_state_chosen_since(client, guild_id, sent);
}

void VoiceSession::tell_self_state_chosen_since(const ClientPtr& client, m::Snowflake guild_id, SelfState sent) {
    // A change made while connecting or reconnecting is applied here but sent nowhere
    // (only a connected session tells the service): without this the service, and
    // everyone it tells, would keep what it last heard, showing a muted user unmuted.
    // What it hears from here on is this, not what it had heard before a reconnect.
    session_state().self_told_before_reconnect.reset();
    const auto now = client->preferences();
    const SelfState chosen{now.self_mute || now.self_deaf, now.self_deaf};
    if (chosen.mute == sent.mute && chosen.deaf == sent.deaf) return;
    push_own_voice_state(client, guild_id, chosen.mute, chosen.deaf);
}

void VoiceSession::report_local_speaking(const ClientPtr& client) {
    // The page starts each channel with nobody speaking, and the audio engine tells
    // only the gate's changes: a gate that stayed open across a move would otherwise
    // leave the user's own ring off until they fall silent and speak again. The
    // engine's meter says how the gate stands now (an engine started since the user
    // last spoke has it closed); a closed gate needs no word.
    const auto& engine = voice_media(*client).engine;
    if (!engine || !engine->levels().speaking) return;
    if (auto me = client->my_user_id()) client->emit({ClientEventKind::speaking, UserFlag{*me, true}});
}

asio::awaitable<std::expected<void, m::ClientError>> VoiceSession::join_direct_path(ClientPtr client, RestHandle handle,
                                                                                    m::Snowflake guild_id,
                                                                                    m::Snowflake channel_id,
                                                                                    m::VoiceJoinResponse grant,
                                                                                    SelfState sent) {
    // The server placed this connection in the channel's direct room: without the
    // user's consent, or for a session that ended meanwhile, it leaves again. It leaves
    // in the name of the session the grant was given to, whose token the service knows
    // it by; an account signed in since has no part in it. Kept where a session's end
    // looks for a direct leave still out, so that its logout waits for it a while.
    auto abandon = [&] {
        voice_media(*client).direct_leave = base::spawn_detached(
            client->executor(), leave_direct_voice_task(handle, grant.connection_id, channel_id, "client_core::voice"),
            "client_core::voice", "leaving a direct voice room");
    };
    if (!direct_voice_available(*client)) {
        abandon();
        notify_direct_consent_needed(client, guild_id, channel_id);
        co_return std::unexpected(m::ClientError::voice(direct_consent_refusal));
    }
    if (!client->is_current_session(handle.generation)) {
        abandon();
        co_return std::unexpected(m::ClientError::signed_out());
    }
    // The direct engine sends the microphone from the program's own audio engine.
    if (auto started = co_await client->start_audio_engine(grant.grants.force_push_to_talk); !started) {
        abandon();
        co_return std::unexpected(std::move(started.error()));
    }
    // The engine's start is waited for: the session may have ended or been replaced
    // meanwhile, and the call would then be made for an account the grant is not for.
    if (!client->is_current_session(handle.generation)) {
        abandon();
        co_return std::unexpected(m::ClientError::signed_out());
    }
    auto& s = session_state();
    s.force_push_to_talk = grant.grants.force_push_to_talk;
    s.voice_grants = grant.grants;
    const std::uint64_t generation = ++s.connection_generation;
    s.record_connection_id(grant.connection_id);
    s.can_publish_camera = false;
    s.connection_state = m::VoiceConnectionState::connected;
    s.channel = GuildChannel{guild_id, channel_id};
    s.target_channel = s.channel;
    s.reconnecting_since.reset();
    push_engine_settings(client);
    if (!grant.p2p_ice_servers.empty()) voice_media(*client).p2p_ice_servers = grant.p2p_ice_servers;
    refresh_entitlements(client, handle.generation);
    // The call's microphone from the running engine, and the stored voice volumes.
    if (auto driver = direct_voice_driver(*client)) {
        const auto prefs = client->preferences();
        driver->media_up(DirectMediaRequest{generation, grant.grants.max_bitrate_kbps,
                                            static_cast<std::uint8_t>(grant.grants.audio_profile),
                                            static_cast<std::uint8_t>(prefs.audio.jitter_mode)});
        for (const auto& [user, v] : prefs.user_volumes) driver->set_peer_volume(user, v.voice);
    }
    if (auto joined = join_direct_voice(client, guild_id, channel_id, grant.connection_id, *grant.direct); !joined) {
        // A join that fails keeps nothing of its grant: the engine no longer talks only
        // while the key is held because a grant no call came of asked for it.
        auto& failed = session_state();
        failed.voice_grants.reset();
        if (std::exchange(failed.force_push_to_talk, false)) push_engine_settings(client);
        co_return std::unexpected(std::move(joined.error()));
    }
    voice_log()->info("voice: joined {}", grant.room);
    check_own_record_after_join(client, guild_id, sent);
    emit_voice_state(client);
    report_local_speaking(client);
    co_return std::expected<void, m::ClientError>{};
}

asio::awaitable<void> VoiceSession::leave_voice_channel(ClientPtr client) {
    auto guard = co_await preempting_turn();
    // The session ended first: what ends it leaves the channel itself.
    if (!guard) co_return;
    co_await leave_voice_body(client);
}

asio::awaitable<std::optional<base::AsyncMutex::Guard>> VoiceSession::operation_turn() {
    auto turn = co_await lock_unless_ended(operation_lock_);
    co_return turn;
}

asio::awaitable<std::optional<base::AsyncMutex::Guard>> VoiceSession::lock_unless_ended(base::AsyncMutex& lock,
                                                                                        bool past_close) {
    using namespace asio::experimental::awaitable_operators;
    if (waits_closed_ && !past_close) co_return std::nullopt;
    // Named first: GCC 12 destroys a temporary inside a co_await twice.
    auto locking = lock.lock();
    auto ending = waits_ended_.notified();
    auto first = co_await (std::move(locking) || std::move(ending));
    if (first.index() != 0) co_return std::nullopt;
    co_return std::optional<base::AsyncMutex::Guard>(std::move(std::get<0>(first)));
}

bool VoiceSession::weigh_turns() {
    bool any = false;
    for (auto* waiter : turn_waiters_) {
        waiter->ending = waiter->ends_session();
        any = any || waiter->ending;
    }
    return any;
}

namespace {

// A place in the operation lock's line kept apart from the waiter, so that the waiter
// may listen for other news meanwhile without giving up its place.
struct QueuedTurn {
    std::optional<base::AsyncMutex::Guard> guard;
    bool ended = false;  // the waits were ended before the lock came
    base::Notify taken;
    // The waiter answered without the lock: the place is given up (a lock got
    // meanwhile goes back as this ends).
    base::Notify dropped;
};

asio::awaitable<void> queue_turn(std::shared_ptr<QueuedTurn> queued,
                                 asio::awaitable<std::optional<base::AsyncMutex::Guard>> locking) {
    using namespace asio::experimental::awaitable_operators;
    try {
        // Named first: GCC 12 destroys a temporary inside a co_await twice.
        auto dropping = queued->dropped.notified();
        auto first = co_await (std::move(locking) || std::move(dropping));
        if (first.index() == 0) {
            auto& turn = std::get<0>(first);
            if (turn)
                queued->guard.emplace(std::move(*turn));
            else
                queued->ended = true;
            queued->taken.notify_one();
        }
    } catch (const boost::system::system_error&) {
        // Both waits ended in errors (the runtime going): nothing was taken. A lock wait
        // that fails alone does not end the `||`, which then waits on for the drop.
    }
}

}  // namespace

asio::awaitable<std::optional<base::AsyncMutex::Guard>> VoiceSession::wait_turn(TurnWaiter& waiter) {
    using namespace asio::experimental::awaitable_operators;
    struct Registered {
        VoiceSession& session;
        TurnWaiter& waiter;
        Registered(VoiceSession& s, TurnWaiter& w) : session(s), waiter(w) { session.turn_waiters_.push_back(&w); }
        Registered(const Registered&) = delete;
        Registered& operator=(const Registered&) = delete;
        ~Registered() { std::erase(session.turn_waiters_, &waiter); }
    };
    const Registered registered(*this, waiter);
    (void)weigh_turns();
    // A share start or change holding the operation lock may be waiting its announce
    // turn behind a withdrawal the service holds: it weighs the waiters again.
    if (announce_waiter_) announce_waiter_->notify_one();
    if (!waiter.answer_now) {
        auto guard = co_await lock_unless_ended(operation_lock_, waiter.leave);
        waiter.ended = !guard;
        co_return guard;
    }
    // The place in line is taken once and kept while the waiter is told to answer: one
    // whose answer no longer holds when it resumes waits on in that place, so the joins
    // that do change something still run in the order they came.
    auto queued = std::make_shared<QueuedTurn>();
    asio::co_spawn(co_await asio::this_coro::executor, queue_turn(queued, operation_turn()), asio::detached);
    for (;;) {
        // Named first: GCC 12 destroys a temporary inside a co_await twice.
        auto taking = queued->taken.notified();
        auto answering = waiter.answer_now->notified();
        (void)co_await (std::move(taking) || std::move(answering));
        if (queued->guard) co_return std::move(queued->guard);
        if (queued->ended) {
            waiter.ended = true;
            co_return std::nullopt;
        }
        if (!waiter.ends_session()) {
            queued->dropped.notify_one();
            co_return std::nullopt;
        }
        // It ends the session after all: the announce weighs the waiters again.
        if (announce_waiter_) announce_waiter_->notify_one();
    }
}

asio::awaitable<std::optional<base::AsyncMutex::Guard>> VoiceSession::preempting_turn() {
    // A leave always ends the session: a share waiting its announce turn gives up, so
    // the leave (the one at exit has seconds only) goes ahead at once.
    TurnWaiter waiter{[] { return true; }};
    waiter.leave = true;
    auto guard = co_await wait_turn(waiter);
    co_return guard;
}

asio::awaitable<VoiceSession::JoinTurn> VoiceSession::join_turn(const ClientPtr& client, m::Snowflake channel_id,
                                                                bool replace, bool switching) {
    // Only a join that ends the current session may make a share being announced in it
    // give up, and that is weighed when it matters: each time a leave, join, switch or
    // rejoin comes while the announce waits, and when the announce begins to wait. One
    // that would then answer "joined" (the session is connected there) or be refused
    // before any teardown changes nothing: a share announced there stays wanted, and the
    // join answers at once instead of waiting out the withdrawal behind the announce. A
    // join into the channel the session is reconnecting in builds the session anew,
    // which ends it.
    //
    // Once a share gave way to it, the join keeps counting as ending the session though
    // the phone came into the channel since: the share is gone for it already, and a
    // second share waiting its announce gives way too rather than be announced and then
    // ended by this join. What the join answers and whether it counts as ending are one
    // reading, so a join told to answer always has an answer.
    Client* const c = client.get();
    TurnWaiter waiter{nullptr, std::make_shared<base::Notify>()};
    const auto answer = [this, c, channel_id, replace, switching, &waiter] {
        if (connected_in(session_state(), channel_id)) return JoinAnswer::connected;
        const auto target = join_target(*c, channel_id, switching);
        // The consent first: a phone in the room changes nothing about a refused direct join.
        if (target.consent_missing) return JoinAnswer::consent_missing;
        if (target.mobile_here && !replace && !waiter.share_gave_way) return JoinAnswer::phone_here;
        return JoinAnswer::none;
    };
    waiter.ends_session = [&answer] { return answer() == JoinAnswer::none; };
    auto guard = co_await wait_turn(waiter);
    if (waiter.ended) co_return JoinTurn{std::nullopt, JoinAnswer::none, true};
    co_return JoinTurn{std::move(guard), answer()};
}

asio::awaitable<std::optional<base::AsyncMutex::Guard>> VoiceSession::announce_turn() {
    using namespace asio::experimental::awaitable_operators;
    if (waits_closed_) co_return std::nullopt;
    std::optional<base::AsyncMutex::Guard> turn = announce_lock_.try_lock();
    if (turn) co_return std::move(turn);
    auto wake = std::make_shared<base::Notify>();
    announce_waiter_ = wake;
    struct Waiting {
        VoiceSession& session;
        std::shared_ptr<base::Notify> wake;
        Waiting(VoiceSession& s, std::shared_ptr<base::Notify> w) : session(s), wake(std::move(w)) {}
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        ~Waiting() {
            if (session.announce_waiter_ == wake) session.announce_waiter_.reset();
        }
    };
    const Waiting waiting(*this, wake);
    for (;;) {
        if (weigh_turns()) {
            // The share gives way: what ends the session goes ahead, decided as weighed now.
            for (auto* waiter : turn_waiters_)
                if (waiter->ending) waiter->share_gave_way = true;
            co_return std::move(turn);
        }
        // The joins and switches waiting would change nothing: they answer now.
        for (auto* waiter : turn_waiters_)
            if (waiter->answer_now) waiter->answer_now->notify_one();
        // Named first: GCC 12 destroys a temporary inside a co_await twice.
        auto locking = announce_lock_.lock();
        auto woken = wake->notified();
        auto ending = waits_ended_.notified();
        auto first = co_await (std::move(locking) || std::move(woken) || std::move(ending));
        if (first.index() == 0) {
            turn.emplace(std::move(std::get<0>(first)));
            co_return std::move(turn);
        }
        // The session ended: the share is not announced.
        if (first.index() == 2) co_return std::nullopt;
    }
}

asio::awaitable<void> VoiceSession::leave_voice_body(ClientPtr client) {
    auto& s = session_state();
    ++s.join_generation;
    const bool was = s.channel.has_value() || s.voice_room != nullptr;
    s.become_idle();
    // A channel the user left is no longer being joined: its path change must not
    // bring the user back.
    media().voice_join_attempt.reset();
    co_await unpublish_voice_media(client);
    if (was) emit_voice_state(client);
    client->stop_audio_engine();
}

asio::awaitable<void> VoiceSession::unpublish_voice_media(ClientPtr client) {
    // The camera leaves the room while the room is still there to unpublish it from.
    if (camera_) co_await camera_->leave_voice(client);
    // The watches are taken first (the page hears of them below), so that the end of
    // their direct sessions reports no watch of its own. Every direct session then
    // ends once, as "left", before anything else of the share stops; then the direct
    // call, while the session still counts as this connection's.
    const auto ended_watches = share_ ? share_->end_watches(client) : std::vector<m::Snowflake>{};
    close_share_viewers(client);
    leave_direct_voice(client);
    session_state().voice_grants.reset();
    struct Taken {
        bool force = false;
        bool server_muted = false;
        VoiceRoomHandle room;
        std::set<std::uint64_t> speaking, live;
        RoomCameras cameras;
        std::optional<PendingConnect> pending;
    };
    Taken taken;
    {
        auto& s = session_state();
        ++s.connection_generation;
        taken.pending = std::exchange(s.pending_connect, std::nullopt);
        taken.server_muted = s.server_mute && (s.server_mute->first || s.server_mute->second);
        s.server_mute.reset();
        taken.force = std::exchange(s.force_push_to_talk, false);
        taken.room = std::exchange(s.voice_room, nullptr);
        taken.speaking = std::exchange(s.speaking_users, {});
        taken.live = std::exchange(s.live_streams, {});
        taken.cameras = std::exchange(s.room_cameras, {});
    }
    taken.pending.reset();  // a join waiting on it ends "connect cancelled"
    // The server's mute belonged to the room that ends here; the engine, which a switch
    // or the level meter keeps, goes back to the user's own switches. The next room's
    // first report of nothing muted is no change, so it would not do it.
    if (taken.server_muted) apply_effective_mute(client);
    // The watches of remote cameras belong to the room that ends here: a watch kept
    // past it would be found again by the next room's watch and never show a picture.
    auto camera_views = std::exchange(voice_media(*client).voice.remote_cameras, {});
    camera_views.clear();  // each view lets its subscription go
    if (share_) {
        share_->emit_watches_ended(client, ended_watches);
        // The own share goes before the room it lives in.
        co_await share_->stop_for_teardown(client);
    }
    // An external room reports the own speaking too: it ends with the room.
    if (taken.room && std::holds_alternative<ExternalVoiceRoom>(taken.room->value)) {
        const bool was_speaking = std::exchange(session_state().local_speaking, false);
        if (auto me = client->my_user_id(); was_speaking && me) taken.speaking.insert(me->value);
    }
    for (auto user : taken.speaking) client->emit({ClientEventKind::speaking, UserFlag{m::Snowflake{user}, false}});
    for (auto user : taken.live) client->emit({ClientEventKind::stream, UserFlag{m::Snowflake{user}, false}});
    for (const auto& [user, identities] : taken.cameras)
        client->emit(
            {ClientEventKind::roomCamera, RawJson{json::to_text(m::RoomCamera{m::Snowflake{user}, false, {}})}});
    if (taken.force) push_engine_settings(client);
    if (!taken.room) co_return;
    // The close runs as its own task: a stuck room holds this leave for the bound at
    // most and is left to finish (or not) on its own.
    auto closing = base::spawn(client->executor(), close_voice_room(std::move(taken.room)));
    auto closed =
        co_await closing.join_for(std::chrono::duration_cast<std::chrono::milliseconds>(options_.close_limit));
    if (!closed && closed.error().kind == base::TaskError::Kind::timed_out)
        voice_log()->warn("closing voice room: {}", "the room did not close in time; going on");
    voice_log()->info("voice: left");
}

asio::awaitable<std::expected<SwitchOutcome, m::ClientError>> VoiceSession::switch_voice_channel(
    ClientPtr client, m::Snowflake channel_id, bool replace) {
    if (auto handle = client->session_rest_handle(); !handle) co_return std::unexpected(std::move(handle.error()));
    // As for a join: one told to answer without the lock has one of the answers below.
    const auto turn = co_await join_turn(client, channel_id, replace, true);
    if (turn.ended) co_return std::unexpected(m::ClientError::cancelled());
    switch (turn.answer) {
        case JoinAnswer::connected: co_return SwitchOutcome{};
        // Refused before anything is torn down: the current room keeps running.
        case JoinAnswer::consent_missing: co_return std::unexpected(m::ClientError::voice(direct_consent_refusal));
        case JoinAnswer::phone_here: co_return SwitchOutcome{m::VoiceDevice::mobile};
        case JoinAnswer::none: break;
    }
    const auto target = join_target(*client, channel_id, true);
    const auto guild = target.guild.value_or(m::Snowflake{});
    co_await unpublish_voice_media(client);
    {
        auto& s = session_state();
        ++s.join_generation;
        s.channel = GuildChannel{guild, channel_id};
        s.target_channel = s.channel;
        s.connection_state = m::VoiceConnectionState::connecting;
        s.reconnecting_since.reset();
        s.connection_id.reset();
    }
    emit_voice_state(client);
    auto joined = co_await join_voice_channel(client, guild, channel_id, replace);
    if (joined) co_return SwitchOutcome{};
    session_state().become_idle();
    emit_voice_state(client);
    client->stop_audio_engine();
    if (const auto* api = joined.error().api())
        if (const auto* other = api->get_if<m::ApiError::OtherDeviceInRoom>())
            co_return SwitchOutcome{other->other_device};
    co_return std::unexpected(std::move(joined.error()));
}

bool rejoin_allowed(std::string_view reason) {
    static constexpr std::string_view final_reasons[] = {"RoomClosed",        "RoomDeleted",     "UserRejected",
                                                         "ClientInitiated",   "UserUnavailable", "DuplicateIdentity",
                                                         "ParticipantRemoved"};
    return std::find(std::begin(final_reasons), std::end(final_reasons), reason) == std::end(final_reasons);
}

bool rejoin_retryable(const m::ClientError& error) {
    if (error.kind() == m::ClientErrorKind::SignedOut) return false;
    const auto* api = error.api();
    if (!api) return true;
    if (api->is<m::ApiError::RateLimited>() || api->is<m::ApiError::UploadsBusy>() || api->is<m::ApiError::Internal>())
        return true;
    if (const auto* unknown = api->get_if<m::ApiError::Unknown>()) {
        const auto code = unknown->code;
        return (code >= 40800 && code <= 40899) || (code >= 50000 && code != 50304);
    }
    return false;
}

asio::awaitable<void> VoiceSession::rejoin_voice(ClientPtr client, std::uint64_t generation, std::string reason) {
    const auto window =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(client->config().voice_rejoin_window);
    std::uint64_t expected_join = 0;
    bool rejoin = false;
    {
        // A rejoin of the connection that still runs ends it: a share waiting its
        // announce turn in it gives up, as for a leave, rather than start and end at once.
        // One whose connection a join replaced meanwhile does nothing, and waits its turn.
        TurnWaiter waiter{[this, generation] { return session_state().connection_generation == generation; }};
        auto guard = co_await wait_turn(waiter);
        if (waiter.ended) co_return;
        auto& s = session_state();
        if (s.connection_generation != generation) co_return;
        const auto snapshot = s.channel;
        if (!rejoin_allowed(reason) || !s.channel || window == window.zero()) {
            s.become_idle();
        } else {
            rejoin = true;
            expected_join = ++s.join_generation;
            s.connection_state = m::VoiceConnectionState::reconnecting;
            if (!s.reconnecting_since) s.reconnecting_since = std::chrono::steady_clock::now();
        }
        voice_log()->info("voice: disconnected ({}), {}", reason, rejoin ? "rejoining" : "not rejoining");
        // A path change the server announces right after removing us is still followed.
        if ((reason == "RoomDeleted" || reason == "ParticipantRemoved") && snapshot)
            note_direct_voice_drop(*client, snapshot->first, snapshot->second);
        co_await unpublish_voice_media(client);
        emit_voice_state(client);
        if (reason == "DuplicateIdentity") {
            m::VoiceNotice notice = m::VoiceNoticeOtherDevice{};
            const auto me = client->my_user_id();
            if (snapshot && me) {
                auto phone = client->with_store(
                    [&](Store& store) { return store.find_voice_state(snapshot->first, *me, m::VoiceDevice::mobile); });
                if (phone && phone->channel_id == snapshot->second)
                    notice = m::VoiceNoticeMovedToOtherDevice{m::VoiceDevice::mobile};
            }
            client->emit({ClientEventKind::voiceNotice, notice});
        }
    }
    if (!rejoin) {
        client->stop_audio_engine();
        co_return;
    }

    gateway::Backoff backoff{options_.rejoin_backoff_base, options_.rejoin_backoff_max, 0};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto end = [&]() {
        auto& s = session_state();
        if (s.join_generation != expected_join) return;
        s.become_idle();
        voice_log()->info("voice: rejoin window closed");
        emit_voice_state(client);
        client->stop_audio_engine();
    };
    for (;;) {
        const auto& s = session_state();
        if (s.join_generation != expected_join || !s.channel) co_return;
        const auto target = s.channel;
        const auto since = s.reconnecting_since.value_or(std::chrono::steady_clock::now());
        const auto elapsed = std::chrono::steady_clock::now() - since;
        if (elapsed >= window) {
            end();
            co_return;
        }
        if (!client->session_rest_handle()) {
            end();
            co_return;
        }
        std::optional<m::ClientError> failure;
        {
            // Not weighed as a waiter: while the session reconnects it has neither a room
            // nor a direct call, so no share start reaches its announce to wait ahead of
            // this attempt.
            auto guard = co_await operation_turn();
            if (!guard || session_state().join_generation != expected_join) co_return;
            const auto token = request_token(*client);
            auto joined = co_await join_voice_channel(client, target->first, target->second, false);
            if (joined) co_return;
            failure = std::move(joined.error());
            voice_log()->warn("voice: rejoin failed: {}", server_error_for_log(*failure, token));
        }
        if (!rejoin_retryable(*failure)) {
            end();
            co_return;
        }
        auto delay = backoff.next([] { return base::system_random()->unit(); });
        const auto left = window - (std::chrono::steady_clock::now() - since);
        if (left <= left.zero())
            delay = delay.zero();
        else if (delay > left)
            delay = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
        timer.expires_after(delay);
        using namespace asio::experimental::awaitable_operators;
        auto woke = co_await (timer.async_wait(asio::use_awaitable) || retry_signal_.notified());
        if (woke.index() == 1) backoff.attempts = 0;
    }
}

}  // namespace oru::client_core
