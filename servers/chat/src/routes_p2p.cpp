// Screen shares sent peer to peer: the sharer announces its share (a lease renewed
// every 20 seconds), a viewer asks to watch it, and the service pairs the two in a
// session and relays the session's signals (watch, offer, answer, candidate, end,
// failed) between them over the gateway. No media passes through here. On this
// machine both ends are on loopback, so the replies list no ICE servers.

#include "app.hpp"
#include "gateway.hpp"
#include "store.hpp"
#include "voice_states.hpp"

#include "oru/codec/common/requests.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/json/value.hpp"
#include "oru/wire/common.hpp"
#include "oru/wire/gateway.hpp"

#include <vector>

namespace oru::chat {

using model::Snowflake;

namespace {

constexpr std::uint32_t p2p_max_viewers = 8;
// An SDP or a candidate; anything longer is refused.
constexpr std::size_t signal_data_limit = 32 * 1024;

VoiceRegistry& registry(App& app) { return *app.voice; }

std::string signal_text(std::uint64_t session_id, const P2pSessionRecord& session, std::optional<Snowflake> from,
                        model::P2pSignalKind kind, std::optional<std::string> data,
                        std::optional<model::P2pEndReason> reason) {
    model::P2pSignal signal{Snowflake{session_id},
                            session.guild_id,
                            session.channel_id,
                            session.sharer_id,
                            session.viewer_id,
                            from,
                            kind,
                            std::move(data),
                            reason};
    return json::to_text(signal);
}

void send_signal(App& app, Snowflake to, std::uint64_t session_id, const P2pSessionRecord& session,
                 std::optional<Snowflake> from, model::P2pSignalKind kind, std::optional<std::string> data,
                 std::optional<model::P2pEndReason> reason) {
    dispatch_to_voice_device(app, to, "p2pSignal",
                             signal_text(session_id, session, from, kind, std::move(data), reason));
}

// Who besides the viewers hears that a share's sessions ended: nobody when the sharer's
// own client ended them, or its device that still holds their peer connections.
struct SharerTold {
    enum { no, voice_device, sign_in } whom = no;
    std::string_view token_hash;  // for `sign_in`
};

// Ends every session of the sharer's share; the viewers are told why, and so is the
// sharer's device when it did not end them itself.
void end_share_sessions(App& app, Snowflake sharer, model::P2pEndReason reason, SharerTold told = {}) {
    auto& sessions = registry(app).p2p_sessions;
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second.sharer_id != sharer) {
            ++it;
            continue;
        }
        send_signal(app, it->second.viewer_id, it->first, it->second, std::nullopt, model::P2pSignalKind::end,
                    std::nullopt, reason);
        if (told.whom == SharerTold::voice_device) {
            send_signal(app, sharer, it->first, it->second, std::nullopt, model::P2pSignalKind::end, std::nullopt,
                        reason);
        } else if (told.whom == SharerTold::sign_in) {
            app.hub->dispatch_to_sign_in(
                sharer, told.token_hash, "p2pSignal",
                signal_text(it->first, it->second, std::nullopt, model::P2pSignalKind::end, std::nullopt, reason));
        }
        it = sessions.erase(it);
    }
}

void set_stream(App& app, Snowflake user, std::optional<model::StreamInfo> stream) {
    auto* conn = registry(app).of_user(user);
    if (!conn) return;
    conn->state.stream = std::move(stream);
    conn->state.streaming = conn->state.stream.has_value();
    publish_voice_state(app, conn->state);
}

// The user's direct stream leaves their voice state, which is then published. A stream
// the media server carries for them (one started since) is another share and stays.
void clear_p2p_stream(App& app, VoiceConnection& conn) {
    if (!conn.state.stream || conn.state.stream->mode != model::StreamMode::p2p) return;
    conn.state.stream.reset();
    conn.state.streaming = conn.state.streaming_since.has_value();
    publish_voice_state(app, conn.state);
}

// The caller's voice connection when it is in `channel` and this sign-in holds it: the
// share's and its sessions' signals go to that device alone, so only it may announce or
// stop a share, watch one, or signal on a session. Another device of the account's is
// in no call there. A connection listed back after a restart holds no sign-in: any of
// the account's may.
VoiceConnection* held_voice_connection(const RouteCtx& c, Snowflake channel) {
    auto* conn = registry(c.app).of_user(c.user_id);
    if (!conn || !conn->state.channel_id || *conn->state.channel_id != channel ||
        (!conn->token_hash.empty() && conn->token_hash != c.token_hash))
        return nullptr;
    return conn;
}

Response not_in_voice_channel() { return unknown_error(404, 40400, "not in this voice channel"); }

bool share_is_over(App& app, Snowflake user, const P2pShareRecord& share) {
    auto* conn = registry(app).of_user(user);
    const bool inside = conn && conn->state.channel_id && *conn->state.channel_id == share.channel_id;
    return share.lease_until_ms <= app.now_ms() || !inside;
}

// Shares whose lease ran out, or whose sharer left the channel, end; but for the one of
// a user announcing a share now, which the announce replaces.
void expire_shares(App& app, std::optional<Snowflake> announcing = std::nullopt) {
    std::vector<Snowflake> ended;
    for (const auto& [user, share] : registry(app).p2p_shares) {
        if (announcing && announcing->value == user) continue;
        if (share_is_over(app, Snowflake{user}, share)) ended.push_back(Snowflake{user});
    }
    for (auto user : ended) {
        registry(app).p2p_shares.erase(user.value);
        // A sharer whose renewals did not get through may still hold the sessions.
        end_share_sessions(app, user, model::P2pEndReason::expired, {SharerTold::voice_device});
        if (auto* conn = registry(app).of_user(user)) clear_p2p_stream(app, *conn);
    }
}

}  // namespace

bool end_p2p_share_of_leaver(App& app, Snowflake user) {
    auto& shares = registry(app).p2p_shares;
    const auto it = shares.find(user.value);
    if (it == shares.end()) return false;
    auto* conn = registry(app).of_user(user);
    if (conn && conn->state.channel_id == it->second.channel_id) return false;
    shares.erase(it);
    end_share_sessions(app, user, model::P2pEndReason::left);
    return true;
}

void end_p2p_watches_of_leaver(App& app, Snowflake viewer, Snowflake channel, const TakenOverDevice& taken_over) {
    auto& sessions = registry(app).p2p_sessions;
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second.viewer_id != viewer || it->second.channel_id != channel) {
            ++it;
            continue;
        }
        // The viewer's client lets its side go by itself and tells nobody: only this
        // end stops the sharer encoding for it, and frees its place among the viewers.
        send_signal(app, it->second.sharer_id, it->first, it->second, std::nullopt, model::P2pSignalKind::end,
                    std::nullopt, model::P2pEndReason::left);
        // A device whose voice another one took over learns of that only from its own
        // voice state; until then it would hold the session's peer connection open.
        if (!taken_over.sign_in.empty())
            app.hub->dispatch_to_sign_in(viewer, taken_over.sign_in, "p2pSignal",
                                         signal_text(it->first, it->second, std::nullopt, model::P2pSignalKind::end,
                                                     std::nullopt, taken_over.reason));
        it = sessions.erase(it);
    }
}

void end_p2p_share_of_replaced(App& app, Snowflake user, Snowflake old_channel, std::string_view old_sign_in) {
    auto& shares = registry(app).p2p_shares;
    const auto it = shares.find(user.value);
    if (it == shares.end()) return;
    const auto* conn = registry(app).of_user(user);
    const bool other_device = !old_sign_in.empty() && (!conn || conn->token_hash != old_sign_in);
    // Taken over in the same channel, the share did not leave it: it was replaced.
    const bool stayed = it->second.channel_id == old_channel && conn && conn->state.channel_id == old_channel;
    shares.erase(it);
    end_share_sessions(app, user, stayed && other_device ? model::P2pEndReason::replaced : model::P2pEndReason::left,
                       other_device ? SharerTold{SharerTold::sign_in, old_sign_in} : SharerTold{});
}

namespace {

// PUT: the share announced or renewed.
Response announce_share(RouteCtx& c) {
    expire_shares(c.app, c.user_id);
    auto access = channel_access(c.app, c.id(0), c.user_id);
    if (!access.guild_id || !access.channel || access.channel->kind != model::ChannelKind::voice)
        return bad_request("channelId", "not a voice channel");
    require(access, model::Permission::STREAM);
    auto body = parse_body<model::P2pShareRequest>(c.req);
    auto* conn = held_voice_connection(c, access.channel_id);
    if (!conn) return not_in_voice_channel();
    auto& shares = registry(c.app).p2p_shares;
    auto earlier = shares.find(c.user_id.value);
    bool fresh = earlier == shares.end();
    if (!fresh && share_is_over(c.app, c.user_id, earlier->second)) {
        // A share of the user's that is over (left behind by a client that went away
        // while sharing) makes way for this one: its viewers' sessions end, and the
        // voice state goes straight to the new stream. A state without a stream in
        // between would reach the sharer after it started this share, as its end.
        // The sharer is told of the sessions it lost, so that it lets their
        // connections go rather than wait for them to fail.
        end_share_sessions(c.app, c.user_id, model::P2pEndReason::expired, {SharerTold::voice_device});
        fresh = true;
    }
    auto& share = shares[c.user_id.value];
    share.guild_id = *access.guild_id;
    share.channel_id = access.channel_id;
    share.lease_until_ms = c.app.now_ms() + c.app.config.p2p_lease_secs * 1000;
    model::StreamInfo stream;
    stream.mode = model::StreamMode::p2p;
    stream.audio = body.audio;
    stream.width = body.width;
    stream.height = body.height;
    stream.since =
        fresh || !conn->state.stream ? std::optional<std::uint64_t>(c.app.now_ms()) : conn->state.stream->since;
    if (conn->state.stream != stream) set_stream(c.app, c.user_id, stream);
    model::P2pStreamResponse reply;
    reply.state = conn->state;
    reply.max_viewers = p2p_max_viewers;
    reply.lease_secs = c.app.config.p2p_lease_secs;
    return json_reply(json::to_text(reply));
}

// DELETE: the share stopped.
Response stop_share(RouteCtx& c) {
    expire_shares(c.app);
    auto& shares = registry(c.app).p2p_shares;
    auto it = shares.find(c.user_id.value);
    if (it == shares.end() || it->second.channel_id != c.id(0)) return no_content();
    // A stale stop from a device whose voice another one took over must not end the
    // share that device runs now.
    if (!held_voice_connection(c, it->second.channel_id)) return not_in_voice_channel();
    shares.erase(it);
    end_share_sessions(c.app, c.user_id, model::P2pEndReason::stopped);
    if (auto* conn = registry(c.app).of_user(c.user_id)) clear_p2p_stream(c.app, *conn);
    return no_content();
}

// POST watch: a viewer in the same channel asks to watch a member's direct share.
Response watch_share(RouteCtx& c) {
    expire_shares(c.app);
    auto access = channel_access(c.app, c.id(0), c.user_id);
    if (!access.guild_id || !access.channel || access.channel->kind != model::ChannelKind::voice)
        return bad_request("channelId", "not a voice channel");
    auto body = parse_body<model::P2pWatchRequest>(c.req);
    if (!held_voice_connection(c, access.channel_id)) return not_in_voice_channel();
    auto share = registry(c.app).p2p_shares.find(body.user_id.value);
    if (body.user_id == c.user_id || share == registry(c.app).p2p_shares.end() ||
        share->second.channel_id != access.channel_id)
        return unknown_error(404, 40401, "that member shares nothing directly");
    auto& sessions = registry(c.app).p2p_sessions;
    std::uint32_t viewers = 0;
    std::vector<std::uint64_t> replaced;
    for (const auto& [id, s] : sessions) {
        if (s.sharer_id != body.user_id) continue;
        if (s.viewer_id == c.user_id)
            replaced.push_back(id);
        else
            ++viewers;
    }
    if (viewers >= p2p_max_viewers) return unknown_error(400, 40403, "the share has no room for more viewers");
    // An earlier session of the same viewer and sharer ends on the sharer's side.
    for (auto id : replaced) {
        send_signal(c.app, body.user_id, id, sessions.at(id), std::nullopt, model::P2pSignalKind::end, std::nullopt,
                    model::P2pEndReason::replaced);
        sessions.erase(id);
    }
    const auto session_id = c.app.next_id().value;
    P2pSessionRecord session{*access.guild_id, access.channel_id, body.user_id, c.user_id};
    sessions.emplace(session_id, session);
    send_signal(c.app, body.user_id, session_id, session, c.user_id, model::P2pSignalKind::watch, std::nullopt,
                std::nullopt);
    model::P2pWatchResponse reply{Snowflake{session_id}, body.user_id, {}};
    return json_reply(json::to_text(reply));
}

// POST: one signal of a session, from one of its two users to the other.
Response relay_signal(RouteCtx& c) {
    auto& sessions = registry(c.app).p2p_sessions;
    auto it = sessions.find(c.id(0).value);
    if (it == sessions.end() || (it->second.sharer_id != c.user_id && it->second.viewer_id != c.user_id))
        return unknown_error(404, 40402, "the peer-to-peer session is gone");
    if (!held_voice_connection(c, it->second.channel_id)) return not_in_voice_channel();
    auto body = json::Value::parse(c.req.body);
    if (!body || !body->is_object()) return bad_request("body", "not an object");
    const auto* kind_value = body->find("kind");
    if (!kind_value || !kind_value->is_string()) return bad_request("kind", "missing");
    auto kind = wire::enum_from_wire<model::P2pSignalKind>(kind_value->as_string());
    if (!kind || *kind == model::P2pSignalKind::unknown || *kind == model::P2pSignalKind::watch)
        return bad_request("kind", "not a signal kind");
    // Offers come from the sharer, answers from the viewer.
    const bool from_sharer = c.user_id == it->second.sharer_id;
    if ((*kind == model::P2pSignalKind::offer && !from_sharer) ||
        (*kind == model::P2pSignalKind::answer && from_sharer))
        return bad_request("kind", "not this side's signal");
    std::optional<std::string> data;
    if (const auto* d = body->find("data"); d && !d->is_null()) {
        if (!d->is_string() || d->as_string().size() > signal_data_limit) return bad_request("data", "not a text");
        data = d->as_string();
    }
    std::optional<model::P2pEndReason> reason;
    if (const auto* r = body->find("reason"); r && !r->is_null()) {
        if (!r->is_string()) return bad_request("reason", "not a reason");
        reason = wire::enum_from_wire<model::P2pEndReason>(r->as_string());
    }
    // Ending a session is always let through: it ends what a flood could keep going.
    const bool ends = *kind == model::P2pSignalKind::end || *kind == model::P2pSignalKind::failed;
    if (!ends) {
        const auto key = "p2p-signal:" + std::to_string(c.user_id.value) + ":" + std::to_string(it->first);
        const auto rate = peer_signal_rate(c.app);
        if (auto wait = c.app.limits.wait_ms(key, rate, c.app.now_ms())) return rate_limited(wait);
        c.app.limits.take(key, rate, c.app.now_ms());
    }
    auto session = it->second;
    if (ends) sessions.erase(it);
    const auto peer = from_sharer ? session.viewer_id : session.sharer_id;
    send_signal(c.app, peer, c.id(0).value, session, c.user_id, *kind, std::move(data), reason);
    return no_content();
}

}  // namespace

void add_p2p_routes(Router& r) {
    r.add("PUT", "/v1/channels/{}/voice/p2p", announce_share, true, BodyKind::json, 1024);
    r.add("DELETE", "/v1/channels/{}/voice/p2p", stop_share, true, BodyKind::none);
    r.add("POST", "/v1/channels/{}/voice/p2p/watch", watch_share, true, BodyKind::json, 1024);
    r.add("POST", "/v1/voice/p2p/{}", relay_signal, true, BodyKind::json, signal_data_limit + 1024);
}

}  // namespace oru::chat
