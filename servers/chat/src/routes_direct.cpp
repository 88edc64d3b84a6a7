// The direct room of a voice channel whose path is direct: its members talk over one
// peer connection per pair, and the service only pairs them, relays the pairs'
// signals between the two users and holds each member's lease. A member whose lease
// runs out without a renewal leaves the room (its peers are told "expired"). On this
// machine both ends are on loopback, so the grant lists no ICE servers.

#include "app.hpp"
#include "gateway.hpp"
#include "store.hpp"
#include "voice_states.hpp"

#include "oru/codec/gateway/events.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/json/value.hpp"

#include <algorithm>
#include <vector>

namespace oru::chat {

using model::Snowflake;

namespace {

// A room holds one pair per two members, so eight members make at most 28 pairs, and each client
// keeps up to seven peer connections.
constexpr std::uint32_t direct_max_members = 8;
constexpr std::uint64_t direct_lease_secs = 60;
// Advice for the client in the join grant; the service itself enforces only the lease. With a 60
// second lease, a renewal lost at 20 seconds is made good by the one at 40.
constexpr std::uint64_t direct_renew_secs = 20;
constexpr std::uint64_t direct_connect_timeout_secs = 15;
// An SDP or a candidate; anything longer is refused.
constexpr std::size_t signal_data_limit = 32 * 1024;
VoiceRegistry& registry(App& app) { return *app.voice; }

// The pair comes in as a record and is not looked up by id, because a caller may already have
// erased it from the registry. An empty "from" marks a signal of the service itself, as with the
// open and close it sends when a member joins or leaves.
void send_signal(App& app, Snowflake to, std::uint64_t pair_id, const DirectPairRecord& pair,
                 std::optional<Snowflake> from, model::DirectSignalKind kind, std::optional<std::string> data,
                 std::optional<model::DirectCloseReason> reason) {
    model::DirectSignal signal{
        Snowflake{pair_id}, pair.guild_id, pair.channel_id, pair.offerer_id, pair.answerer_id, from, kind,
        std::move(data),    reason};
    dispatch_to_voice_device(app, to, "directSignal", json::to_text(signal));
}

// The viewer has to be one of the pair's two users: whoever is not the offerer is given the
// offerer as peer. For offerer 5 and answerer 9, viewer 5 gets 9 and viewer 9 gets 5.
model::DirectPair pair_for(std::uint64_t id, const DirectPairRecord& pair, Snowflake viewer) {
    return model::DirectPair{Snowflake{id}, viewer == pair.offerer_id ? pair.answerer_id : pair.offerer_id,
                             pair.offerer_id, pair.state};
}

// Members whose lease ran out leave their rooms.
void expire_leases(App& app) {
    const auto now = app.now_ms();
    // Collected first and removed afterwards, because leave_direct_room erases from direct_members
    // and would break the iteration over it.
    std::vector<std::uint64_t> expired;
    // A lease is over in the very millisecond it names: one that runs until 60000 is expired at
    // 60000 and still held at 59999.
    for (const auto& [connection, member] : registry(app).direct_members)
        if (member.lease_until_ms <= now) expired.push_back(connection);
    for (auto connection : expired) {
        // This call erases the membership, so a later leave for the same connection returns early
        // and the peers hear "expired" as the only reason.
        leave_direct_room(app, connection, model::DirectCloseReason::expired);
        end_voice_connection(app, connection);
    }
}

// The caller's membership of the channel's direct room (matching the connection
// when one is named); 404 (40400) when there is none.
std::pair<std::uint64_t, DirectMember*> member_of(App& app, Snowflake user, Snowflake channel,
                                                  std::optional<std::uint64_t> connection) {
    // With no connection named, the first membership of this user in the channel is taken. The
    // returned pointer leads into direct_members, so it must be used before that entry is erased.
    for (auto& [id, member] : registry(app).direct_members)
        if (member.user_id == user && member.channel_id == channel && (!connection || *connection == id))
            return {id, &member};
    throw ReplyError{unknown_error(404, 40400, "not in this direct voice room")};
}

// An empty body, a missing connectionId and a null one all mean "no connection named". An id given
// as a JSON number is refused with a 400, since only a string is parsed.
std::optional<std::uint64_t> connection_in_body(const Request& req) {
    if (req.body.empty()) return std::nullopt;
    auto v = json::Value::parse(req.body);
    if (!v || !v->is_object()) throw ReplyError{bad_request("body", "not an object")};
    const auto* id = v->find("connectionId");
    if (!id || id->is_null()) return std::nullopt;
    auto parsed = id->is_string() ? model::parse_snowflake(id->as_string()) : std::nullopt;
    if (!parsed) throw ReplyError{bad_request("connectionId", "not an id")};
    return parsed->value;
}

// PUT: the lease renewed; the caller's pairs as they stand.
Response renew_lease(RouteCtx& c) {
    // Runs before the lookup so that a lapsed lease can't be revived: a renewal that comes too
    // late gets the 404 and the client has to join again.
    expire_leases(c.app);
    auto [connection, member] = member_of(c.app, c.user_id, c.id(0), connection_in_body(c.req));
    // The new lease counts from now and is not added to what was left, so renewing at second 20
    // gives a lease until second 80, not 120.
    member->lease_until_ms = c.app.now_ms() + direct_lease_secs * 1000;
    model::DirectVoiceRoom reply;
    reply.lease_secs = direct_lease_secs;
    // Matched by connection and not by user, so the pairs of another connection of the same user
    // stay out of the reply.
    for (const auto& [id, pair] : registry(c.app).direct_pairs)
        if (pair.offerer_connection == connection || pair.answerer_connection == connection)
            reply.pairs.push_back(pair_for(id, pair, c.user_id));
    return json_reply(json::to_text(reply));
}

// POST: one signal of a pair, from one of its two users to the other.
Response relay_signal(RouteCtx& c) {
    expire_leases(c.app);
    auto& pairs = registry(c.app).direct_pairs;
    auto it = pairs.find(c.id(0).value);
    // A user outside the pair gets the same 404 as for a pair that no longer exists, so the answer
    // does not reveal which ids are in use.
    if (it == pairs.end() || (it->second.offerer_id != c.user_id && it->second.answerer_id != c.user_id))
        return unknown_error(404, 40402, "the direct pair is gone");
    auto body = json::Value::parse(c.req.body);
    if (!body || !body->is_object()) return bad_request("body", "not an object");
    const auto* kind_value = body->find("kind");
    if (!kind_value || !kind_value->is_string()) return bad_request("kind", "missing");
    auto kind = wire::enum_from_wire<model::DirectSignalKind>(kind_value->as_string());
    // Only the service opens pairs, in join_direct_room, so a client that sends "open" is refused
    // like an unknown kind.
    if (!kind || *kind == model::DirectSignalKind::unknown || *kind == model::DirectSignalKind::open)
        return bad_request("kind", "not a signal kind");
    std::optional<std::string> data;
    if (const auto* d = body->find("data"); d && !d->is_null()) {
        if (!d->is_string() || d->as_string().size() > signal_data_limit) return bad_request("data", "not a text");
        data = d->as_string();
    }
    std::optional<model::DirectCloseReason> reason;
    if (const auto* r = body->find("reason"); r && !r->is_null()) {
        if (!r->is_string()) return bad_request("reason", "not a reason");
        // A text that names no known reason does not refuse the signal; whatever the lookup
        // returns is passed on.
        reason = wire::enum_from_wire<model::DirectCloseReason>(r->as_string());
    }
    // Closing a pair is always let through: it ends what a flood could keep going.
    if (*kind != model::DirectSignalKind::close) {
        // The budget is per user and pair: a burst on one pair uses up neither the same user's
        // other pairs nor the peer's own allowance.
        const auto key = "direct-signal:" + std::to_string(c.user_id.value) + ":" + std::to_string(it->first);
        const auto rate = peer_signal_rate(c.app);
        // The wait is asked for first and the token taken only when there is none, so a refused
        // signal costs nothing from the bucket.
        if (auto wait = c.app.limits.wait_ms(key, rate, c.app.now_ms())) return rate_limited(wait);
        c.app.limits.take(key, rate, c.app.now_ms());
    }
    // A copy, not a reference: close erases the entry below, and send_signal still needs the
    // record afterwards.
    auto pair = it->second;
    const auto peer = c.user_id == pair.offerer_id ? pair.answerer_id : pair.offerer_id;
    // The state kept here is what either user last reported, and renew_lease hands it out. Kinds
    // without a case of their own are relayed and leave the state alone.
    switch (*kind) {
        case model::DirectSignalKind::connected: it->second.state = model::DirectPairState::connected; break;
        case model::DirectSignalKind::failed: it->second.state = model::DirectPairState::failed; break;
        case model::DirectSignalKind::restart: it->second.state = model::DirectPairState::connecting; break;
        case model::DirectSignalKind::close: pairs.erase(it); break;
        default: break;
    }
    // The id is read from the route again because the iterator is no longer valid after a close.
    send_signal(c.app, peer, c.id(0).value, pair, c.user_id, *kind, std::move(data), reason);
    return no_content();
}

}  // namespace

// The setting says how many in ten seconds.
BucketRule peer_signal_rate(const App& app) {
    // The floor of one keeps a setting of 0 from blocking every signal. A setting of 50 gives a
    // bucket of 50 over 10,000 milliseconds.
    return BucketRule{static_cast<double>(std::max<std::uint32_t>(1, app.config.direct_signals_per_10s)), 10'000};
}

// Lapsed members are removed first so that they don't hold a seat. With seven inside the answer is
// yes, with eight no. join_direct_room does not check the limit itself, so this has to be asked
// before it.
bool direct_room_has_space(App& app, Snowflake channel) {
    expire_leases(app);
    std::uint32_t inside = 0;
    for (const auto& [id, member] : registry(app).direct_members)
        if (member.channel_id == channel) ++inside;
    return inside < direct_max_members;
}

// The newcomer is the offerer of each new pair and those already inside are the answerers, so the
// two ends never both start an offer. If A and B are inside and C joins, the pairs C-A and C-B are
// made, while A-B stays as it was.
model::DirectVoiceJoin join_direct_room(App& app, Snowflake guild, Snowflake channel, Snowflake user,
                                        std::uint64_t connection_id) {
    auto& voice = registry(app);
    model::DirectVoiceJoin grant;
    grant.max_members = direct_max_members;
    grant.lease_secs = direct_lease_secs;
    grant.renew_secs = direct_renew_secs;
    grant.connect_timeout_secs = direct_connect_timeout_secs;
    // The user's own other connections in the channel are left out, so nobody is paired with
    // themselves.
    std::vector<std::pair<std::uint64_t, DirectMember>> others;
    for (const auto& [id, member] : voice.direct_members)
        if (member.channel_id == channel && member.user_id != user) others.emplace_back(id, member);
    voice.direct_members[connection_id] = DirectMember{guild, channel, user, app.now_ms() + direct_lease_secs * 1000};
    for (const auto& [other_connection, other] : others) {
        const auto pair_id = app.next_id().value;
        DirectPairRecord pair{
            guild, channel, user, other.user_id, connection_id, other_connection, model::DirectPairState::connecting};
        voice.direct_pairs.emplace(pair_id, pair);
        grant.pairs.push_back(pair_for(pair_id, pair, user));
        // The newcomer learns of the pairs from the returned grant; the members already inside
        // learn of them only through this signal.
        send_signal(app, other.user_id, pair_id, pair, std::nullopt, model::DirectSignalKind::open, std::nullopt,
                    std::nullopt);
    }
    return grant;
}

void leave_direct_room(App& app, std::uint64_t connection_id, model::DirectCloseReason reason) {
    auto& voice = registry(app);
    // Leaving twice, or with a connection that was never in a direct room, does nothing and sends
    // nothing.
    if (voice.direct_members.erase(connection_id) == 0) return;
    for (auto it = voice.direct_pairs.begin(); it != voice.direct_pairs.end();) {
        const auto& pair = it->second;
        if (pair.offerer_connection != connection_id && pair.answerer_connection != connection_id) {
            ++it;
            continue;
        }
        const auto peer = pair.offerer_connection == connection_id ? pair.answerer_id : pair.offerer_id;
        // Sent before the erase, because the record is a reference into the map and ends with its
        // entry. Only the peer is told, not the one who leaves.
        send_signal(app, peer, it->first, pair, std::nullopt, model::DirectSignalKind::close, std::nullopt, reason);
        it = voice.direct_pairs.erase(it);
    }
}

model::VoicePath voice_path_of(const model::Channel& channel) {
    if (channel.voice && channel.voice->path == model::VoicePath::direct) return model::VoicePath::direct;
    return model::VoicePath::server;
}

// The event carries the path read from the channel passed in, so the caller has to pass the
// channel with its new setting already applied.
void announce_path_change(App& app, const model::Channel& channel) {
    std::vector<Snowflake> inside;
    for (const auto& [id, conn] : registry(app).connections)
        if (conn.state.channel_id == channel.id) inside.push_back(conn.state.user_id);
    if (inside.empty()) return;
    model::VoiceRoomReset reset{channel.guild_id, channel.id, voice_path_of(channel),
                                model::VoiceResetReason::pathChanged};
    app.hub->dispatch(inside, "voiceRoomReset", json::to_text(reset));
}

void add_direct_routes(Router& r) {
    r.add("PUT", "/v1/channels/{}/voice/direct", renew_lease, true, BodyKind::json, 1024);
    r.add("POST", "/v1/voice/direct/{}", relay_signal, true, BodyKind::json, signal_data_limit + 1024);
}

}  // namespace oru::chat
