// Voice: the join grant (a signed token for the media server's room of a voice
// channel), the voice states the guild sees, the member's own state, moderation
// (server mute and deafen, move, disconnect) and the connection numbers clients report.
// The token key is shared with the media server through a file; without it (or
// without the media server's address) voice is not offered.

#include "app.hpp"
#include "gateway.hpp"
#include "hierarchy.hpp"
#include "store.hpp"
#include "voice_states.hpp"

#include "oru/codec/common/requests.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/codec/voice/voice.hpp"
#include "oru/json/document.hpp"
#include "oru/json/value.hpp"
#include "oru/base/log.hpp"
#include "oru/base/task.hpp"
#include "oru/media_token/notify.hpp"
#include "oru/media_token/token.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <tuple>

namespace oru::chat {

using model::Snowflake;

namespace {

// A voice grant lasts this long; the media server refreshes it while it is in use.
constexpr std::uint64_t grant_lifetime_secs = 6 * 3600;
// Reported numbers older than this are shown as stale.
constexpr std::uint64_t stats_fresh_ms = 15'000;

// 429 when the account `who` (the caller's by default) has joined or been moved (`what`)
// more often than the setting allows of late; otherwise it counts this one.
void limit_voice_switches(RouteCtx& c, std::string_view what, std::optional<Snowflake> who = std::nullopt) {
    const auto key = std::string(what) + ":" + std::to_string(who.value_or(c.user_id).value);
    const BucketRule rate{static_cast<double>(std::max<std::uint32_t>(1, c.app.config.voice_joins_per_10s)), 10'000};
    if (auto wait = c.app.limits.wait_ms(key, rate, c.app.now_ms())) throw ReplyError{rate_limited(wait)};
    c.app.limits.take(key, rate, c.app.now_ms());
}

VoiceRegistry& registry(App& app) { return *app.voice; }

std::string room_name(Snowflake guild, Snowflake channel) {
    return "v_" + std::to_string(guild.value) + "_" + std::to_string(channel.value);
}

// What a member may do in its voice room: publish its microphone when it may speak and
// no moderator has muted (or deafened) it, its camera and screen when it may stream, and
// its screen's sound when it may stream and is not silenced either (a mute silences all
// of the member's sound, not only its microphone); hear the others unless a moderator
// has deafened it. The media server holds the member to it, whatever the member's own
// client does.
using PublishRights = MediaRights;
PublishRights publish_rights(const model::Permissions& permissions, bool muted, bool deafened) {
    PublishRights rights;
    const bool silenced = muted || deafened;
    if (permissions.has(model::Permission::SPEAK) && !silenced) rights.sources.push_back("microphone");
    if (permissions.has(model::Permission::STREAM)) {
        rights.sources.insert(rights.sources.end(), {"camera", "screen_share"});
        if (!silenced) rights.sources.push_back("screen_share_audio");
    }
    rights.can_publish = !rights.sources.empty();
    rights.can_subscribe = !deafened;
    return rights;
}

// Where the media server takes this server's orders.
std::string media_orders_address(const App& app) {
    std::string address = app.config.media_url;
    if (address.starts_with("ws://")) address.replace(0, 2, "http");
    while (address.ends_with('/')) address.pop_back();
    return address + "/rtc/permission";
}

// Tells the media server what a member in one of its rooms may now publish: a token
// signed with the shared key, for that purpose only; `then` runs once it has answered
// (or failed, which is logged), so that what depends on the new rights (the member's
// client publishing again on hearing it is unmuted) reaches the media server after them.
// A `purpose` of "remove" instead takes the member's voice connection (`connection`)
// out of the room: its client stays there no longer, and its join token is spent; one of
// "replace" does the same, telling the client a newer connection of its account took its
// place; one of "move" does the same for a connection moved to another room, once its
// client has had a moment to follow the move by itself.
void tell_media_server(App& app, const std::string& room, Snowflake user, const PublishRights& rights,
                       std::function<void()> then, const std::string& purpose = "permission",
                       std::string connection = {}) {
    if (app.config.media_url.empty() || app.config.media_key.empty()) {
        then();
        return;
    }
    const auto now = media_token::unix_now();
    auto token = media_token::sign({.room = room,
                                    .identity = std::to_string(user.value),
                                    .expires_at = now + 60,
                                    .can_publish = rights.can_publish,
                                    .can_subscribe = rights.can_subscribe,
                                    .can_publish_data = true,
                                    .metadata = std::move(connection),
                                    .can_publish_sources = rights.sources,
                                    .purpose = purpose,
                                    .issued_at = now,
                                    .issue_order = media_token::next_issue_order()},
                                   app.config.media_key);
    auto body = json::Value::object();
    body.insert("permission", json::Value::string(std::move(token)));
    auto address = media_orders_address(app);
    auto post = [](boost::asio::any_io_executor executor, std::string address, std::string body,
                   std::function<void()> then) -> boost::asio::awaitable<void> {
        auto status = co_await media_token::post_json(executor, address, std::move(body));
        if (!status || *status / 100 != 2)
            base::logger("chat_server::voice")
                ->warn("voice: telling the media server of a member's rights failed: {}",
                       status ? std::to_string(*status) : status.error());
        then();
    };
    (void)base::spawn_detached(app.io.get_executor(),
                               post(app.io.get_executor(), address, body.to_text(), std::move(then)),
                               "chat_server::voice", "telling the media server");
}

// A connection granted before this run that this run ended: a later report of it, or of
// an older one of the account's, is stale.
void note_ended_earlier(App& app, Snowflake user, std::uint64_t connection) {
    auto& voice = registry(app);
    if (connection >= voice.first_own_connection) return;
    auto& newest = voice.ended_earlier[user.value];
    newest = std::max(newest, connection);
}

// The connection's media room lets it go ("remove", or "replace" for one a newer
// connection of its account replaces: at once; "move": after a grace for its client to
// follow), whatever its own client does; its join token is spent.
void let_go_of(App& app, const VoiceConnection& conn, const std::string& purpose) {
    tell_media_server(
        app, room_name(conn.state.guild_id, *conn.state.channel_id), conn.state.user_id, {}, [] {}, purpose,
        std::to_string(conn.state.connection_id->value));
}

bool empty_channel(App& app, Snowflake channel) {
    for (const auto& [id, c] : registry(app).connections)
        if (c.state.channel_id == channel) return false;
    return true;
}

void note_left_channel(App& app, Snowflake channel) {
    if (empty_channel(app, channel)) registry(app).live_since_ms.erase(channel.value);
}

void note_entered_channel(App& app, Snowflake channel) {
    registry(app).live_since_ms.try_emplace(channel.value, app.now_ms());
}

// The voice channel the id names in the guild, or 400.
model::Channel voice_channel_of(App& app, Snowflake guild, Snowflake channel) {
    auto c = load_channel(app, channel);
    if (!c || c->guild_id != guild || c->kind != model::ChannelKind::voice)
        throw ReplyError{bad_request("channelId", "not a voice channel of this guild")};
    return *c;
}

// The target member's connection in the guild, matching `connection` when given; 404
// when there is none.
VoiceConnection& connection_in_guild(App& app, Snowflake guild, Snowflake user,
                                     std::optional<std::uint64_t> connection) {
    auto* c = registry(app).of_user(user);
    if (!c || c->state.guild_id != guild || (connection && c->state.connection_id->value != *connection))
        throw ReplyError{not_found()};
    return *c;
}

std::optional<bool> optional_flag(const json::Value& body, std::string_view key) {
    const auto* v = body.find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->kind() != json::Value::Kind::boolean) throw ReplyError{bad_request(std::string(key), "not a boolean")};
    return v->as_bool();
}

json::Value body_object(const Request& req) {
    if (req.body.empty()) return json::Value::object();
    auto v = json::Value::parse(req.body);
    if (!v) throw ReplyError{bad_request("body", v.error().text())};
    if (!v->is_object()) throw ReplyError{bad_request("body", "not an object")};
    return std::move(*v);
}

std::optional<std::uint64_t> optional_id(const json::Value& body, std::string_view key) {
    const auto* v = body.find(key);
    if (!v || v->is_null()) return std::nullopt;
    std::optional<Snowflake> id;
    if (v->is_string()) id = model::parse_snowflake(v->as_string());
    if (!id) throw ReplyError{bad_request(std::string(key), "not an id")};
    return id->value;
}

// A reported figure: a finite number from 0 up to `most`.
double figure(const json::Value& body, std::string_view key, double most) {
    const auto* v = body.find(key);
    double x = -1;
    if (v) {
        switch (v->kind()) {
            case json::Value::Kind::u64: x = static_cast<double>(v->as_u64()); break;
            case json::Value::Kind::f64: x = v->as_f64(); break;
            default: break;
        }
    }
    if (!std::isfinite(x) || x < 0 || x > most) throw ReplyError{bad_request(std::string(key), "not a figure")};
    return x;
}

model::VoiceStatsNumbers read_stats(const json::Value& body) {
    model::VoiceStatsNumbers n;
    if (const auto* rtt = body.find("rttMs"); rtt && !rtt->is_null())
        n.rtt_ms = static_cast<std::uint32_t>(std::lround(figure(body, "rttMs", 600'000)));
    n.loss_in_pct = static_cast<float>(figure(body, "lossInPct", 100));
    n.loss_out_pct = static_cast<float>(figure(body, "lossOutPct", 100));
    n.jitter_ms = static_cast<std::uint32_t>(std::lround(figure(body, "jitterMs", 600'000)));
    const auto* health = body.find("health");
    const std::string grade = health && health->is_string() ? health->as_string() : "";
    if (grade == "good")
        n.health = model::VoiceHealth::good;
    else if (grade == "fair")
        n.health = model::VoiceHealth::fair;
    else if (grade == "poor")
        n.health = model::VoiceHealth::poor;
    else
        throw ReplyError{bad_request("health", "not a health grade")};
    return n;
}

// A connection granted a media room whose participant the media server has not reported
// there within the grace ends: its client failed after the grant (no sound device, no
// route to the media server) or is gone, and would otherwise show in the channel for as
// long as the account stays signed in. Its token is spent, so a client that arrives later
// is refused and joins again.
void end_if_never_in_media(App& app, std::uint64_t connection) {
    auto check = [](App& app, std::uint64_t connection) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(app.io, std::chrono::milliseconds(app.config.media_join_grace_ms));
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return;
        auto& voice = registry(app);
        auto it = voice.connections.find(connection);
        if (it == voice.connections.end() || !it->second.media_room || it->second.in_media) co_return;
        base::logger("chat_server::voice")
            ->info("voice: connection {} never reached its media room; it ends", connection);
        end_voice_connection(app, connection);
    };
    (void)base::spawn_detached(app.io.get_executor(), check(app, connection), "chat_server::voice",
                               "ending a connection that never reached its media room");
}

// Whether the channel's user limit leaves the member no seat: as many others as it lets in
// are in it already. Those who may move members are let in past it.
bool no_seat_for(const VoiceRegistry& voice, const model::Channel& where, Snowflake channel, Snowflake user,
                 const model::Permissions& permissions) {
    const auto& settings = where.voice;
    if (!settings || !settings->max_users || *settings->max_users == 0) return false;
    if (permissions.has(model::Permission::MOVE_MEMBERS)) return false;
    std::uint32_t inside = 0;
    for (const auto& [id, conn] : voice.connections)
        if (conn.state.channel_id == channel && conn.state.user_id != user) ++inside;
    return inside >= *settings->max_users;
}

Response grant_voice(RouteCtx& c) {
    auto access = channel_access(c.app, c.id(0), c.user_id);
    if (!access.guild_id || !access.channel || access.channel->kind != model::ChannelKind::voice)
        return bad_request("channelId", "not a voice channel");
    require(access, model::Permission::CONNECT);
    // A channel on the direct path needs no media server, but a client that can talk
    // peer to peer.
    const bool direct = access.channel->voice && access.channel->voice->path == model::VoicePath::direct;
    if (!direct && (c.app.config.media_url.empty() || c.app.config.media_key.empty()))
        return unknown_error(503, 0, "voice is not available on this server");
    auto body = model::VoiceJoinRequest{};
    if (!c.req.body.empty()) body = parse_body<model::VoiceJoinRequest>(c.req);
    if (direct && !body.direct) return unknown_error(426, 42600, "this channel needs direct voice");
    const Snowflake guild = *access.guild_id;
    const Snowflake channel = access.channel_id;
    auto& voice = registry(c.app);

    // The account's voice in this very room from another sign-in stays unless the
    // caller asks to take it over. A connection granted before this server restarted,
    // listed again since, holds no sign-in: any of the account's may take it over, as its
    // own restarted client would.
    auto* held = voice.of_user(c.user_id);
    if (held && held->state.channel_id == channel && !held->token_hash.empty() && held->token_hash != c.token_hash &&
        !body.replace_other_device)
        return error_reply(409, model::ApiError::OtherDeviceInRoom{held->state.device});
    if (no_seat_for(voice, *access.channel, channel, c.user_id, access.permissions))
        return unknown_error(403, 40300, "the voice channel is full");

    if (direct && !direct_room_has_space(c.app, channel))
        return unknown_error(409, 40929, "the direct voice room is full");

    limit_voice_switches(c, "voice-join");
    auto user = require_user(c.app, c.user_id);
    model::VoiceJoinResponse reply;
    reply.url = c.app.config.media_url;
    reply.room = room_name(guild, channel);
    reply.identity = std::to_string(c.user_id.value);
    reply.expires_at = media_token::unix_now() + grant_lifetime_secs;
    reply.connection_id = c.app.next_id();
    const bool can_speak = access.permissions.has(model::Permission::SPEAK);
    const bool can_stream = access.permissions.has(model::Permission::STREAM);
    const auto flags = voice.server_flags.find({guild.value, c.user_id.value});
    const bool muted = flags != voice.server_flags.end() && flags->second.first;
    const bool deafened = flags != voice.server_flags.end() && flags->second.second;
    const bool silenced = muted || deafened;
    // What the reply says the member may do is what its token lets it do.
    reply.grants.can_subscribe = !deafened;
    // The sources the grant lists are those the token lets it publish.
    if (can_speak && !silenced) reply.grants.can_publish_sources.push_back(model::PublishSource::microphone);
    if (can_stream) {
        reply.grants.can_publish_sources.push_back(model::PublishSource::screenShare);
        if (!silenced) reply.grants.can_publish_sources.push_back(model::PublishSource::screenShareAudio);
    }
    reply.grants.can_publish_camera = can_stream;
    // Whoever may stream may also share peer to peer; on loopback no ICE server is named.
    reply.grants.can_stream_p2p = can_stream;
    if (const auto& settings = access.channel->voice) {
        reply.grants.audio_profile = settings->audio_profile;
        reply.grants.max_bitrate_kbps = settings->max_bitrate_kbps;
        reply.grants.force_push_to_talk =
            settings->force_push_to_talk || !access.permissions.has(model::Permission::USE_VOICE_ACTIVITY);
    }
    if (!direct) {
        const auto rights = publish_rights(access.permissions, muted, deafened);
        reply.token = media_token::sign({.room = reply.room,
                                         .identity = reply.identity,
                                         .name = user.display_name.value_or(user.username),
                                         .expires_at = reply.expires_at,
                                         .can_publish = rights.can_publish,
                                         .can_subscribe = rights.can_subscribe,
                                         .can_publish_data = true,
                                         .metadata = std::to_string(reply.connection_id->value),
                                         .can_publish_sources = rights.sources,
                                         .issued_at = media_token::unix_now(),
                                         .issue_order = media_token::next_issue_order()},
                                        c.app.config.media_key);
    }

    // One connection per account: an earlier one elsewhere ends; the guild it was in
    // sees it go, and a device that held it learns from the new state that it was
    // taken over.
    // The earlier connection's client, told by that state, leaves its media room by
    // itself; one that stays in another room is let go there after a grace, so it is not
    // heard where its voice state no longer says it is. In this very room the earlier
    // connection is ended at once, its client told it was replaced: no voice state shows
    // it any more, so no moderator could reach it, and its token (good for hours) must
    // not bring it back.
    // A connection of the account's that left its media room, and might come back there
    // on its token, is let go of too: the newer connection takes its place.
    if (auto gone = voice.departed.find(c.user_id.value); gone != voice.departed.end()) {
        let_go_of(c.app, gone->second, "remove");
        voice.departed.erase(gone);
    }
    // Where the earlier connection was, and which sign-in held it: its direct share ends below.
    const auto held_channel = held ? held->state.channel_id : std::nullopt;
    const auto held_sign_in = held ? held->token_hash : std::string{};
    if (held) {
        auto old_id = held->state.connection_id->value;
        if (held->state.guild_id != guild)
            end_voice_connection(c.app, old_id, {}, MediaRoomEnd::move);
        else {
            auto old_channel = *held->state.channel_id;
            if (held->media_room) let_go_of(c.app, *held, old_channel == channel ? "replace" : "move");
            note_ended_earlier(c.app, c.user_id, old_id);
            voice.connections.erase(old_id);
            leave_direct_room(c.app, old_id, model::DirectCloseReason::left);
            // Taken over in the same channel, the watches did not leave it: they were replaced.
            const bool other_device = !held_sign_in.empty() && held_sign_in != c.token_hash;
            end_p2p_watches_of_leaver(
                c.app, c.user_id, old_channel,
                other_device ? TakenOverDevice{held_sign_in, old_channel == channel ? model::P2pEndReason::replaced
                                                                                    : model::P2pEndReason::left}
                             : TakenOverDevice{});
            note_left_channel(c.app, old_channel);
        }
    }
    VoiceConnection conn;
    conn.state.guild_id = guild;
    conn.state.user_id = c.user_id;
    conn.state.channel_id = channel;
    conn.state.connection_id = reply.connection_id;
    conn.state.self_mute = body.self_mute || body.self_deaf;
    conn.state.self_deaf = body.self_deaf;
    if (flags != voice.server_flags.end()) std::tie(conn.state.server_mute, conn.state.server_deaf) = flags->second;
    conn.token_hash = c.token_hash;
    conn.joined_ms = c.app.now_ms();
    conn.media_room = !direct;
    if (!direct) conn.rights = publish_rights(access.permissions, muted, deafened);
    auto state = conn.state;
    voice.connections.emplace(reply.connection_id->value, std::move(conn));
    // A direct share of the earlier connection's goes with it, in this channel too: the
    // new connection's state shows none, and the peer connections are the earlier client's.
    if (held_channel)
        end_p2p_share_of_replaced(c.app, c.user_id, *held_channel, held_sign_in);
    else
        (void)end_p2p_share_of_leaver(c.app, c.user_id);
    note_entered_channel(c.app, channel);
    publish_voice_state(c.app, state);
    if (!direct && c.app.config.media_join_grace_ms > 0) end_if_never_in_media(c.app, reply.connection_id->value);
    if (direct) {
        reply.url.clear();
        reply.direct = join_direct_room(c.app, guild, channel, c.user_id, reply.connection_id->value);
    }
    return json_reply(json::to_text(reply));
}

// The member's own state: self mute and deafen, the streams watched, away.
Response patch_own_state(RouteCtx& c) {
    auto view = guild_view(c.app, c.id(0), c.user_id);
    auto body = body_object(c.req);
    auto& conn = connection_in_guild(c.app, view.guild.id, c.user_id, optional_id(body, "connectionId"));
    auto& s = conn.state;
    if (auto v = optional_flag(body, "selfMute")) s.self_mute = *v;
    if (auto v = optional_flag(body, "selfDeaf")) s.self_deaf = *v;
    if (auto v = optional_flag(body, "away")) s.away = *v;
    if (const auto* w = body.find("watching"); w && !w->is_null()) {
        if (!w->is_array() || w->as_array().size() > 64) return bad_request("watching", "not a list of ids");
        std::vector<Snowflake> watching;
        for (const auto& id : w->as_array()) {
            auto parsed = id.is_string() ? model::parse_snowflake(id.as_string()) : std::nullopt;
            if (!parsed) return bad_request("watching", "not a list of ids");
            watching.push_back(*parsed);
        }
        std::sort(watching.begin(), watching.end());
        watching.erase(std::unique(watching.begin(), watching.end()), watching.end());
        s.watching = std::move(watching);
    }
    s.moved_by.reset();
    publish_voice_state(c.app, s);
    return json_reply(json::to_text(s));
}

// A moderator acts on members below their own highest role (and on themselves).
void require_outranks_in_voice(App& app, const GuildView& view, Snowflake target) {
    if (target == view.member.user_id) return;
    auto member = load_member(app, view.guild.id, target);
    if (!member) throw ReplyError{not_found()};
    require_outranks(view, *member);
}

// A moderator's server mute and deafen of a member.
Response moderate_member(RouteCtx& c) {
    auto view = guild_view(c.app, c.id(0), c.user_id);
    auto target = c.id(1);
    auto request = parse_body<model::VoiceModerationRequest>(c.req);
    if (!load_member(c.app, view.guild.id, target)) return not_found();
    auto* conn = registry(c.app).of_user(target);
    if (conn && conn->state.guild_id != view.guild.id) conn = nullptr;
    // Checked in the member's channel when they are in one (its overwrites count).
    auto allowed = view.base;
    if (conn)
        if (auto channel = load_channel(c.app, *conn->state.channel_id)) allowed = view.in(*channel);
    if ((request.server_mute && !allowed.has(model::Permission::MUTE_MEMBERS)) ||
        (request.server_deaf && !allowed.has(model::Permission::DEAFEN_MEMBERS)))
        return forbidden();
    require_outranks_in_voice(c.app, view, target);
    auto& flags = registry(c.app).server_flags[{view.guild.id.value, target.value}];
    if (request.server_mute) flags.first = *request.server_mute;
    if (request.server_deaf) flags.second = *request.server_deaf;
    if (flags.first || flags.second)
        c.app.db
            ->prepare("INSERT OR REPLACE INTO voice_moderation (guild_id, user_id, mute, deaf) VALUES (?1, ?2, ?3, ?4)")
            .bind(1, view.guild.id.value)
            .bind(2, target.value)
            .bind(3, flags.first)
            .bind(4, flags.second)
            .step();
    else
        c.app.db->prepare("DELETE FROM voice_moderation WHERE guild_id = ?1 AND user_id = ?2")
            .bind(1, view.guild.id.value)
            .bind(2, target.value)
            .step();
    if (conn) {
        conn->state.server_mute = flags.first;
        conn->state.server_deaf = flags.second;
        conn->state.moved_by.reset();
        // Its voice room on the media server stops carrying what it may no longer send,
        // and takes what it may send again, before the member's client hears of it.
        if (auto channel = load_channel(c.app, *conn->state.channel_id);
            channel && voice_path_of(*channel) == model::VoicePath::server) {
            conn->rights =
                publish_rights(guild_view(c.app, view.guild.id, target).in(*channel), flags.first, flags.second);
            tell_media_server(c.app, room_name(view.guild.id, channel->id), target, conn->rights,
                              [&app = c.app, state = conn->state] { publish_voice_state(app, state); });
        } else
            publish_voice_state(c.app, conn->state);
    }
    if (!flags.first && !flags.second) registry(c.app).server_flags.erase({view.guild.id.value, target.value});
    return no_content();
}

// A member just gone from its media room by itself, whose client may come back on the
// same token (its restart), is disconnected too: it does not come back.
Response disconnect_member(RouteCtx& c) {
    auto view = guild_view(c.app, c.id(0), c.user_id);
    const auto target = c.id(1);
    const auto wanted = query_number(c.req, "connectionId");
    auto& voice = registry(c.app);
    const auto of_this = [&](const VoiceConnection* conn) {
        return conn && conn->state.guild_id == view.guild.id &&
               (!wanted || conn->state.connection_id->value == *wanted);
    };
    VoiceConnection* conn = voice.of_user(target);
    auto gone = voice.departed.find(target.value);
    const bool departed = !of_this(conn) && gone != voice.departed.end() && of_this(&gone->second);
    if (departed) conn = &gone->second;
    if (!of_this(conn)) return not_found();
    auto channel = load_channel(c.app, *conn->state.channel_id);
    if (!channel || !view.in(*channel).has(model::Permission::MOVE_MEMBERS)) return forbidden();
    require_outranks_in_voice(c.app, view, target);
    if (departed) {
        let_go_of(c.app, *conn, "remove");
        voice.departed.erase(gone);
        return no_content();
    }
    // The member's client may not leave by itself: the media server's room drops it.
    end_voice_connection(c.app, conn->state.connection_id->value, c.user_id);
    return no_content();
}

Response move_member(RouteCtx& c) {
    auto view = guild_view(c.app, c.id(0), c.user_id);
    auto target = c.id(1);
    auto request = parse_body<model::VoiceMoveRequest>(c.req);
    std::optional<std::uint64_t> wanted;
    if (request.connection_id) wanted = request.connection_id->value;
    auto& conn = connection_in_guild(c.app, view.guild.id, target, wanted);
    auto to = voice_channel_of(c.app, view.guild.id, request.channel_id);
    auto from = load_channel(c.app, *conn.state.channel_id);
    // The mover moves people out of the one channel and into the other; the member
    // must be allowed into the new one.
    if (!from || !view.in(*from).has(model::Permission::MOVE_MEMBERS) ||
        !view.in(to).has(model::Permission::MOVE_MEMBERS) || !view.in(to).has(model::Permission::VIEW_CHANNEL))
        return forbidden();
    require_outranks_in_voice(c.app, view, target);
    if (!guild_view(c.app, view.guild.id, target).in(to).has(model::Permission::CONNECT)) return forbidden();
    if (to.id == *conn.state.channel_id) return no_content();
    // Counted for the member moved: a moderator may move a whole channel, but nobody a
    // member back and forth without end.
    limit_voice_switches(c, "voice-move", target);
    auto old_channel = *conn.state.channel_id;
    // The member's client may stay in the old channel's media room: that room lets it go.
    if (conn.media_room) let_go_of(c.app, conn, "move");
    leave_direct_room(c.app, conn.state.connection_id->value, model::DirectCloseReason::other);
    conn.state.channel_id = to.id;
    conn.state.moved_by = c.user_id;
    // Its camera stays behind in the old channel's room, which lets it go.
    conn.state.camera = false;
    conn.state.camera_source.reset();
    end_p2p_watches_of_leaver(c.app, target, old_channel);
    if (end_p2p_share_of_leaver(c.app, target) && conn.state.stream &&
        conn.state.stream->mode == model::StreamMode::p2p) {
        // The direct share stayed behind in the old channel: the state in the new one
        // shows none, or the room there would show a stream nobody can watch.
        conn.state.stream.reset();
        conn.state.streaming = conn.state.streaming_since.has_value();
    }
    auto state = conn.state;
    note_left_channel(c.app, old_channel);
    note_entered_channel(c.app, to.id);
    publish_voice_state(c.app, state);
    return no_content();
}

// The numbers a member's client reports about its own connection.
Response put_stats(RouteCtx& c) {
    auto access = channel_access(c.app, c.id(0), c.user_id);
    auto body = body_object(c.req);
    auto numbers = read_stats(body);
    auto wanted = optional_id(body, "connectionId");
    auto* conn = registry(c.app).of_user(c.user_id);
    if (!conn || conn->state.channel_id != access.channel_id || (wanted && conn->state.connection_id->value != *wanted))
        return bad_request("channelId", "not connected to this voice channel");
    conn->stats = numbers;
    conn->stats_at_ms = c.app.now_ms();
    return no_content();
}

Response get_stats(RouteCtx& c) {
    auto access = channel_access(c.app, c.id(0), c.user_id);
    if (!access.channel || access.channel->kind != model::ChannelKind::voice)
        return bad_request("channelId", "not a voice channel");
    auto& voice = registry(c.app);
    const auto now = c.app.now_ms();
    std::vector<const VoiceConnection*> inside;
    for (const auto& [id, conn] : voice.connections)
        if (conn.state.channel_id == access.channel_id) inside.push_back(&conn);
    std::sort(inside.begin(), inside.end(), [](auto* a, auto* b) { return a->joined_ms < b->joined_ms; });
    model::VoiceRoomStats reply;
    for (const auto* conn : inside) {
        model::MemberVoiceStats m;
        m.user_id = conn->state.user_id;
        m.device = conn->state.device;
        m.connection_id = conn->state.connection_id;
        if (conn->stats) {
            auto age = now > conn->stats_at_ms ? now - conn->stats_at_ms : 0;
            m.status = age <= stats_fresh_ms ? model::StatsFreshness::live : model::StatsFreshness::stale;
            m.age_ms = age;
            m.stats = conn->stats;
        } else {
            m.status = model::StatsFreshness::none;
        }
        reply.members.push_back(std::move(m));
    }
    if (auto it = voice.live_since_ms.find(access.channel_id.value); it != voice.live_since_ms.end())
        reply.live_secs = (now > it->second ? now - it->second : 0) / 1000;
    return json_reply(json::to_text(reply));
}

// This connection leaves the direct (peer-to-peer) room of a channel.
Response leave_direct(RouteCtx& c) {
    auto access = channel_access(c.app, c.id(0), c.user_id);
    auto wanted = query_number(c.req, "connectionId");
    auto* conn = registry(c.app).of_user(c.user_id);
    if (conn && conn->state.channel_id == access.channel_id && (!wanted || conn->state.connection_id->value == *wanted))
        end_voice_connection(c.app, conn->state.connection_id->value);
    return no_content();
}

// What the member may do in the channel when its connection may be listed there again,
// as its grant let it be: the account is still a member and may still connect to the
// channel, which still carries voice through the media server, and the channel's user
// limit still has a seat for it (its seat is not kept while it is away: one who took it
// meanwhile keeps it). Nothing when it may not.
std::optional<model::Permissions> may_be_listed_back(App& app, Snowflake guild, Snowflake user, Snowflake channel) {
    const auto where = load_channel(app, channel);
    if (!where || where->guild_id != guild || where->kind != model::ChannelKind::voice ||
        voice_path_of(*where) != model::VoicePath::server || !load_member(app, guild, user))
        return std::nullopt;
    auto permissions = guild_view(app, guild, user).in(*where);
    if (!permissions.has(model::Permission::CONNECT) || no_seat_for(registry(app), *where, channel, user, permissions))
        return std::nullopt;
    return permissions;
}

// Lists the connection in the channel again, with what its member may do there now: its
// room holds it to that, whatever its token says, so a mute given while it was away (or
// while this server did not list it) reaches it.
void list_back(App& app, VoiceConnection conn, Snowflake channel, const model::Permissions& permissions) {
    auto& voice = registry(app);
    const auto guild = conn.state.guild_id;
    const auto user = conn.state.user_id;
    const auto flags = voice.server_flags.find({guild.value, user.value});
    const bool muted = flags != voice.server_flags.end() && flags->second.first;
    const bool deafened = flags != voice.server_flags.end() && flags->second.second;
    auto& state = conn.state;
    state.channel_id = channel;
    state.server_mute = muted;
    state.server_deaf = deafened;
    state.moved_by.reset();
    state.streaming = false;
    state.streaming_since.reset();
    state.stream.reset();
    state.watching.clear();
    // What it publishes in the room is told again after its join.
    state.camera = false;
    state.camera_source.reset();
    conn.rights = publish_rights(permissions, muted, deafened);
    const auto rights = conn.rights;
    const auto shown = state;
    const auto id = state.connection_id->value;
    voice.connections.insert_or_assign(id, std::move(conn));
    note_entered_channel(app, channel);
    publish_voice_state(app, shown);
    tell_media_server(app, room_name(guild, channel), user, rights, [] {});
}

// The media server reports present in its room a connection granted before this server
// (re)started, which it lists nowhere: asked at the start, or on the member's join. It is
// listed as a join back lists one, when it is the newest of its account's; otherwise the
// media server lets go of it.
void take_in_earlier(App& app, Snowflake guild, Snowflake user, Snowflake channel, std::uint64_t connection,
                     std::uint64_t order, const std::string& room) {
    auto& voice = registry(app);
    auto* held = voice.of_user(user);
    auto gone = voice.departed.find(user.value);
    const auto newer = [&](const VoiceConnection* other) {
        return other && other->state.connection_id->value > connection;
    };
    const auto ended = voice.ended_earlier.find(user.value);
    const bool ended_since = ended != voice.ended_earlier.end() && connection <= ended->second;
    const auto permissions = ended_since ? std::nullopt : may_be_listed_back(app, guild, user, channel);
    if (newer(held) || (gone != voice.departed.end() && newer(&gone->second)) || !permissions) {
        note_ended_earlier(app, user, connection);
        tell_media_server(
            app, room, user, {}, [] {}, "remove", std::to_string(connection));
        return;
    }
    // Another connection of the account's from before the restart, older: this one took
    // its place.
    if (held) end_voice_connection(app, held->state.connection_id->value);
    if (gone != voice.departed.end()) {
        let_go_of(app, gone->second, "remove");
        voice.departed.erase(gone);
    }
    VoiceConnection conn;
    conn.state.guild_id = guild;
    conn.state.user_id = user;
    conn.state.channel_id = channel;
    conn.state.connection_id = Snowflake(connection);
    conn.joined_ms = app.now_ms();
    conn.media_room = true;
    conn.in_media = true;
    conn.notice_order = order;
    list_back(app, std::move(conn), channel, *permissions);
}

// The media server's report that the connection's participant is in its room again, its
// client back on the same token after it left (a full restart): the connection is listed
// again if it may still be there, as its grant let it be, and its account has no newer
// connection. Otherwise the media server lets go of it. So it does of a connection this
// server granted and lists nowhere (one it ended): no voice state shows it, so no moderator
// could reach it. One granted before this server restarted is taken in as one back.
void connection_back(App& app, Snowflake guild, Snowflake user, Snowflake channel, std::uint64_t connection,
                     std::uint64_t order, const std::string& room) {
    auto& voice = registry(app);
    auto gone = voice.departed.find(user.value);
    if (gone == voice.departed.end() || gone->second.state.connection_id->value != connection) {
        if (voice.connections.contains(connection)) return;
        if (connection < voice.first_own_connection)
            take_in_earlier(app, guild, user, channel, connection, order, room);
        else
            tell_media_server(
                app, room, user, {}, [] {}, "remove", std::to_string(connection));
        return;
    }
    if (gone->second.state.channel_id != channel) return;
    // Made before the report of its leave: it is not back since.
    if (order != 0 && order <= gone->second.notice_order) return;
    auto conn = std::move(gone->second);
    voice.departed.erase(gone);
    conn.notice_order = order;
    const auto permissions =
        voice.of_user(user) ? std::nullopt : may_be_listed_back(app, conn.state.guild_id, user, channel);
    if (!permissions) {
        let_go_of(app, conn, "remove");
        return;
    }
    list_back(app, std::move(conn), channel, *permissions);
}

// The media server reports a participant that left its room, or that is back in it on the
// same connection: the voice connection whose id its token carried ends, or is listed
// again, unless it has moved on since (a move to another channel, or a newer join). It
// also reports the start and the end of a participant's screen share in the room, and of
// its camera, which its voice state then shows. A member's reports are sent one after the other; one that
// arrives after a later one (the media server gave up waiting on it) is stale.
Response media_event(RouteCtx& c) {
    if (c.app.config.media_key.empty()) return not_found();
    auto body = body_object(c.req);
    const auto* event = body.find("event");
    if (!event || !event->is_string()) return bad_request("event", "missing");
    auto grant = media_token::verify(event->as_string(), c.app.config.media_key, media_token::unix_now());
    if (!grant) return unauthorized();
    const bool left = grant->name == "participantLeft";
    const bool joined = grant->name == "participantJoined";
    const bool stream_started = grant->name == "streamStarted";
    const bool camera_started = grant->name == "cameraStarted";
    const bool camera_event = camera_started || grant->name == "cameraEnded";
    if (!left && !joined && !stream_started && !camera_event && grant->name != "streamEnded") return no_content();
    auto ids = model::parse_voice_room_name(grant->room);
    auto connection = model::parse_snowflake(grant->metadata);
    auto user = model::parse_snowflake(grant->identity);
    if (!ids || !connection || !user) return no_content();
    const Snowflake channel(ids->second);
    auto& voice = registry(c.app);
    auto it = voice.connections.find(connection->value);
    if (it == voice.connections.end() || it->second.state.user_id != *user || it->second.state.channel_id != channel) {
        if (joined)
            connection_back(c.app, Snowflake(ids->first), *user, channel, connection->value, grant->issue_order,
                            grant->room);
        return no_content();
    }
    auto& conn = it->second;
    if (joined) conn.in_media = true;
    if (grant->issue_order != 0) {
        if (grant->issue_order <= conn.notice_order) return no_content();
        conn.notice_order = grant->issue_order;
    }
    if (joined) return no_content();
    if (left) {
        end_voice_connection(c.app, connection->value, {}, MediaRoomEnd::left);
        return no_content();
    }
    auto& state = conn.state;
    if (camera_event) {
        if (state.camera == camera_started) return no_content();
        // The camera the media server carries is the one the member's own participant
        // publishes: a desktop client's (a phone's camera joins as a participant of its own).
        state.camera = camera_started;
        state.camera_source =
            camera_started ? std::optional<model::CameraSource>(model::CameraSource::desktop) : std::nullopt;
        publish_voice_state(c.app, state);
        return no_content();
    }
    // A direct share shown meanwhile keeps `streaming` set, so what the media server carries
    // is told by `streamingSince`: a stream it starts then is kept when the direct share ends.
    if (state.streaming_since.has_value() == stream_started) return no_content();
    state.streaming_since = stream_started ? std::optional<std::uint64_t>(c.app.now_ms()) : std::nullopt;
    state.streaming = stream_started || (state.stream && state.stream->mode == model::StreamMode::p2p);
    publish_voice_state(c.app, state);
    return no_content();
}

}  // namespace

void load_server_flags(App& app) {
    auto st = app.db->prepare("SELECT guild_id, user_id, mute, deaf FROM voice_moderation");
    while (st.step()) registry(app).server_flags[{st.u64(0), st.u64(1)}] = {st.i64(2) != 0, st.i64(3) != 0};
}

VoiceConnection* VoiceRegistry::of_user(Snowflake user) {
    for (auto& [id, c] : connections)
        if (c.state.user_id == user) return &c;
    return nullptr;
}

std::vector<model::VoiceState> guild_voice_states(App& app, Snowflake guild) {
    std::vector<model::VoiceState> out;
    for (const auto& [id, c] : registry(app).connections)
        if (c.state.guild_id == guild) out.push_back(c.state);
    return out;
}

void dispatch_to_voice_device(App& app, Snowflake user, std::string_view event, std::string_view d) {
    if (const auto* conn = app.voice->of_user(user); conn && !conn->token_hash.empty())
        app.hub->dispatch_to_sign_in(user, conn->token_hash, event, d);
    else
        app.hub->dispatch({user}, event, d);
}

void publish_voice_state(App& app, const model::VoiceState& state) {
    app.hub->dispatch(guild_member_ids(app, state.guild_id), "voiceStateUpdate", json::to_text(state));
}

void end_voice_connection(App& app, std::uint64_t connection_id, std::optional<Snowflake> moved_by,
                          MediaRoomEnd media) {
    auto& voice = registry(app);
    auto it = voice.connections.find(connection_id);
    if (it == voice.connections.end()) return;
    // One that left may come back on its token: it is then among the departed, whose
    // stamp tells a late report from a join back.
    note_ended_earlier(app, it->second.state.user_id, connection_id);
    // A member kicked, banned or gone with its guild or channel may keep its client in the
    // room and its token: the room drops it and refuses the token.
    if (it->second.media_room && media != MediaRoomEnd::left)
        let_go_of(app, it->second, media == MediaRoomEnd::move ? "move" : "remove");
    auto state = it->second.state;
    if (media == MediaRoomEnd::left) voice.departed.insert_or_assign(state.user_id.value, std::move(it->second));
    voice.connections.erase(it);
    leave_direct_room(app, connection_id, model::DirectCloseReason::left);
    (void)end_p2p_share_of_leaver(app, state.user_id);
    end_p2p_watches_of_leaver(app, state.user_id, *state.channel_id);
    note_left_channel(app, *state.channel_id);
    state.channel_id.reset();
    state.moved_by = moved_by;
    state.streaming = false;
    state.streaming_since.reset();
    state.stream.reset();
    state.watching.clear();
    state.camera = false;
    state.camera_source.reset();
    publish_voice_state(app, state);
}

// A connection that left its media room and might come back on its token is let go of
// there too, so that the token is refused rather than taken out once back.
void end_voice_in_guild(App& app, Snowflake guild, Snowflake user) {
    auto& voice = registry(app);
    if (auto* c = voice.of_user(user); c && c->state.guild_id == guild)
        end_voice_connection(app, c->state.connection_id->value);
    if (auto gone = voice.departed.find(user.value);
        gone != voice.departed.end() && gone->second.state.guild_id == guild) {
        let_go_of(app, gone->second, "remove");
        voice.departed.erase(gone);
    }
}

void end_voice_in_channel(App& app, Snowflake channel) {
    auto& voice = registry(app);
    std::vector<std::uint64_t> ids;
    for (const auto& [id, c] : voice.connections)
        if (c.state.channel_id == channel) ids.push_back(id);
    for (auto id : ids) end_voice_connection(app, id);
    for (auto gone = voice.departed.begin(); gone != voice.departed.end();) {
        if (gone->second.state.channel_id != channel) {
            ++gone;
            continue;
        }
        let_go_of(app, gone->second, "remove");
        gone = voice.departed.erase(gone);
    }
}

void hold_voice_to_permissions(App& app, Snowflake guild, Snowflake actor) {
    auto& voice = registry(app);
    std::vector<std::uint64_t> ids;
    for (const auto& [id, c] : voice.connections)
        if (c.state.guild_id == guild) ids.push_back(id);
    for (auto id : ids) {
        auto it = voice.connections.find(id);
        if (it == voice.connections.end()) continue;
        auto& conn = it->second;
        const auto user = conn.state.user_id;
        // A member or channel that is gone ends its voice by the route that removed it.
        auto channel = load_channel(app, *conn.state.channel_id);
        if (!channel || !load_member(app, guild, user)) continue;
        const auto permissions = guild_view(app, guild, user).in(*channel);
        if (!permissions.has(model::Permission::CONNECT)) {
            end_voice_connection(app, id, actor);
            continue;
        }
        if (!conn.media_room || voice_path_of(*channel) != model::VoicePath::server) continue;
        auto rights = publish_rights(permissions, conn.state.server_mute, conn.state.server_deaf);
        if (rights == conn.rights) continue;
        conn.rights = rights;
        tell_media_server(app, room_name(guild, channel->id), user, rights, [] {});
    }
}

// Asked again and again until the media server answers (it may start after this server,
// or be slow to), the pause growing up to a few seconds, for some minutes at most: a media
// server still silent by then lost its rooms or is gone.
void ask_media_server_who_is_present(App& app) {
    if (app.config.media_url.empty() || app.config.media_key.empty()) return;
    auto ask = [](App& app) -> boost::asio::awaitable<void> {
        const auto voice_log = base::logger("chat_server::voice");
        const auto address = media_orders_address(app);
        boost::asio::steady_timer timer(app.io);
        auto pause = std::chrono::milliseconds(250);
        const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        for (int tries = 1;; ++tries) {
            const auto now = media_token::unix_now();
            auto token = media_token::sign({.room = "*",
                                            .identity = "*",
                                            .expires_at = now + 60,
                                            .can_publish = false,
                                            .can_subscribe = false,
                                            .can_publish_data = false,
                                            .purpose = "present",
                                            .issued_at = now,
                                            .issue_order = media_token::next_issue_order()},
                                           app.config.media_key);
            auto body = json::Value::object();
            body.insert("permission", json::Value::string(std::move(token)));
            auto status = co_await media_token::post_json(app.io.get_executor(), address, body.to_text());
            if (status && *status / 100 == 2) {
                if (tries > 1) voice_log->info("voice: the media server answered who is present at try {}", tries);
                co_return;
            }
            const auto why = status ? std::to_string(*status) : status.error();
            if (status && *status / 100 == 4 && *status != 429) {
                voice_log->warn("voice: the media server refused to tell who is present: {}", why);
                co_return;
            }
            if (tries == 1)
                voice_log->warn("voice: asking the media server who is present failed: {} (asked again)", why);
            if (std::chrono::steady_clock::now() + pause > give_up_at) {
                voice_log->warn("voice: the media server did not tell who is present after {} tries: {}", tries, why);
                co_return;
            }
            timer.expires_after(pause);
            boost::system::error_code ec;
            co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) co_return;
            pause = std::min(pause * 2, std::chrono::milliseconds(5000));
        }
    };
    (void)base::spawn_detached(app.io.get_executor(), ask(app), "chat_server::voice",
                               "asking the media server who is present");
}

void add_voice_routes(Router& r) {
    r.add("POST", "/v1/channels/{}/voice/join", grant_voice);
    r.add("PATCH", "/v1/guilds/{}/voice-states/@me", patch_own_state);
    r.add("PATCH", "/v1/guilds/{}/voice-states/{}", moderate_member);
    r.add("DELETE", "/v1/guilds/{}/voice-states/{}", disconnect_member, true, BodyKind::none);
    r.add("POST", "/v1/guilds/{}/voice-states/{}/move", move_member);
    r.add("PUT", "/v1/channels/{}/voice/stats", put_stats);
    r.add("GET", "/v1/channels/{}/voice/stats", get_stats, true, BodyKind::none);
    r.add("DELETE", "/v1/channels/{}/voice/direct", leave_direct, true, BodyKind::none);
    r.add("POST", "/v1/voice/media-events", media_event, false, BodyKind::json, 8 * 1024);
    add_direct_routes(r);
    add_p2p_routes(r);
}

}  // namespace oru::chat
