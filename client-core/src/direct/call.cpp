// The joined direct call: joining and leaving it, running the pair table's effects
// against the driver, the front end and the service, the media state the pairs get,
// and the entry points of signals, engine reports and commands. Every operation takes
// the call lock only to ask the table; the effects run after it is released.

#include <algorithm>

#include "oru/base/log.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/codec/voice/direct.hpp"
#include "../parts/media_access.hpp"
#include "direct_log.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace fx = direct_effect;
using Clock = DirectClock;

namespace {

// The pointer leads into the optional itself, so it is no longer valid once the call is replaced
// or reset. Callers fetch it anew instead of keeping it.
DirectCallRecord* record_of(std::optional<DirectCall>& call) {
    if (!call) return nullptr;
    return &call->record;
}

// Asks the joined call's table under the call lock; nothing without a call.
template <class F>
DirectEffects with_table(Client& client, F&& f) {
    auto* record = record_of(voice_media(client).direct_call);
    if (!record) return {};
    return f(record->table);
}

void emit_pair(Client& client, const DirectPairInfo& pair) {
    client.emit({ClientEventKind::directPair, m::RawJson{codec::write_direct_pair_event_data(pair)}});
}

// One signal that run_direct_effects() has put aside for sending. It has no field for a session
// description or candidate: the sending task posts these signals without data.
struct OutgoingSignal {
    Snowflake pair_id;
    m::DirectSignalKind kind;
    std::optional<m::DirectCloseReason> reason;
};

// The signals are posted one after another, so the service receives them in the order of the
// effects. A failure is logged and the rest are still sent. Handle and list are taken by value
// because the task outlives the function that spawns it.
boost::asio::awaitable<void> send_pair_signals_task(RestHandle handle, std::vector<OutgoingSignal> signals) {
    for (const auto& s : signals) {
        auto sent = co_await post_direct_signal(handle, s.pair_id, s.kind, std::nullopt, s.reason);
        if (!sent)
            direct_voice_log()->debug("direct voice: signal {} for {} failed: {}", direct_signal_kind_name(s.kind),
                                      s.pair_id.value, server_error_for_log(sent.error(), handle.token));
    }
}

}  // namespace

// Null when the client was made without a driver hook, so callers test it before use.
std::shared_ptr<DirectVoiceDriver> direct_voice_driver(Client& client) { return voice_media(client).direct_driver; }

std::optional<std::pair<Snowflake, Snowflake>> direct_call_channel(Client& client) {
    const auto& call = voice_media(client).direct_call;
    if (!call) return std::nullopt;
    return std::pair{call->guild_id, call->channel_id};
}

// Keeps the service's figure within 5 to 60 seconds: 2 becomes 5, so renewals do not come too
// thickly, and 300 becomes 60.
std::chrono::seconds direct_renewal_period(std::uint64_t renew_secs) {
    return std::chrono::seconds(std::clamp<std::uint64_t>(renew_secs, 5, 60));
}

// Being signed in is the only condition that can make this fail. Pairs that cannot be set up show
// later as effects and pair events, not in the result. The effects are collected first and run
// only once the new call is installed.
[[nodiscard]] std::expected<void, m::ClientError> join_direct_voice(const ClientPtr& client, Snowflake guild_id,
                                                                    Snowflake channel_id,
                                                                    std::optional<Snowflake> connection_id,
                                                                    const m::DirectVoiceJoin& grant) {
    const auto me = client->my_user_id();
    if (!me) return std::unexpected(m::ClientError::not_signed_in());
    auto& media = voice_media(*client);
    DirectPairTable table(*me, guild_id, channel_id, grant.connect_timeout_secs, grant.max_members);
    // The new number goes to the lease renewal task started below. leave_direct_voice() raises the
    // counter again, which sets that task's call apart from whatever comes after it.
    const auto generation = ++media.direct_generation;
    DirectEffects effects;
    const auto now = Clock::now();
    // A call still installed is replaced: its pairs are closed first, so that no peer
    // connection of it outlives it.
    if (auto* old = record_of(media.direct_call)) effects = old->table.drain_for_leave();
    // Order matters in the collected list: the closing of old pairs comes first, then the pairs
    // the grant lists, then what the held signals bring about.
    auto append = [&](DirectEffects more) { std::move(more.begin(), more.end(), std::back_inserter(effects)); };
    append(table.open_listed_pairs(grant.pairs, now));
    // Signals that came before the join finished: fresh ones of this channel apply. Those
    // held before this join was asked for belong to an earlier call of the channel (one
    // left, or a grant given up), whose pairs the service has closed: applied here, a
    // late offer of such a pair would displace the new pair with its member.
    std::optional<Clock::time_point> asked_at;
    if (const auto& attempt = media.voice_join_attempt; attempt && attempt->channel_id == channel_id)
        asked_at = attempt->started_at;
    // The exchange empties the list in one go, so signals skipped by the tests below are dropped
    // for good and cannot reach a later join.
    for (const auto& p : std::exchange(media.pending_direct_signals, {})) {
        if (now - p.received_at >= pending_direct_signal_age) continue;
        if (asked_at && p.received_at < *asked_at) continue;
        if (p.signal.guild_id != guild_id || p.signal.channel_id != channel_id) continue;
        append(table.on_direct_signal(p.signal, now));
    }
    DirectCallRecord record{
        connection_id, client->executor(), grant.ice_servers, direct_renewal_period(grant.renew_secs),
        now,           std::move(table)};
    // Ties the call to the present session, so that a later leave is announced only in that
    // session's name.
    if (const auto session = client->session_rest_handle()) record.session_generation = session->generation;
    // Installed before the two calls below, since both look the call up: the media state needs its
    // channel, and the effects need its ICE servers and executor.
    media.direct_call = DirectCall{guild_id, channel_id, std::move(record)};
    media.last_direct_drop.reset();
    // Comes before the effects, so the driver knows about muting and silenced peers before it
    // opens the first pair.
    sync_direct_media_state(client);
    run_direct_effects(client, std::move(effects));
    (void)base::spawn_detached(client->executor(), direct_lease_renewal_task(client->weak_from_this(), generation),
                               "client_core::direct_voice", "renewing the direct voice lease");
    direct_voice_log()->info("direct voice: joined {} with {} pair(s)", channel_id.value, grant.pairs.size());
    return {};
}

// The call is taken out first, so anything that asks for it while the pairs are being closed finds
// none. Leaving without a call is allowed and still closes the driver's engine.
void leave_direct_voice(const ClientPtr& client) {
    auto& media = voice_media(*client);
    auto taken = std::exchange(media.direct_call, std::nullopt);
    ++media.direct_generation;
    const auto driver = direct_voice_driver(*client);
    if (!taken) {
        if (driver) driver->close_engine();
        return;
    }
    auto* record = record_of(taken);
    if (!record) return;
    // The effects are handled here and not by run_direct_effects(), because the call is no longer
    // installed. Only closings and pair changes matter now; other kinds are passed over, and the
    // service learns of the leave through the task below.
    for (const auto& effect : record->table.drain_for_leave()) {
        if (const auto* close = std::get_if<fx::ClosePair>(&effect)) {
            if (driver) driver->close_pair(close->pair_id);
        } else if (const auto* changed = std::get_if<fx::PairChanged>(&effect)) {
            if (driver) driver->pair_changed(changed->pair);
            emit_pair(*client, changed->pair);
        }
    }
    if (driver) driver->close_engine();
    // Only in the name of the session that joined: once it has ended, its end tells the
    // service (before its logout), and a session begun since has no part in this call.
    auto handle =
        record->session_generation ? client->session_rest_handle_for(*record->session_generation) : std::nullopt;
    if (handle)
        media.direct_leave = base::spawn_detached(
            client->executor(), leave_direct_voice_task(std::move(*handle), record->connection_id, taken->channel_id),
            "client_core::direct_voice", "leaving the direct voice room");
    direct_voice_log()->info("direct voice: left {}", taken->channel_id.value);
}

// Returns the leave request for the caller to await and leaves the call installed. There is none
// when no call exists or when it belongs to another session; a call recorded without a session
// matches no generation either.
std::optional<boost::asio::awaitable<void>> leave_ended_sessions_direct_call(Client& client, const RestHandle& rest) {
    const auto& call = voice_media(client).direct_call;
    if (!call || call->record.session_generation != rest.generation) return std::nullopt;
    return leave_direct_voice_task(rest, call->record.connection_id, call->channel_id);
}

// Driver calls and pair events happen at once, in the order of the list. Signals are gathered and
// sent by one background task afterwards, so the service hears of a change after the driver has
// been told.
void run_direct_effects(const ClientPtr& client, DirectEffects effects) {
    if (effects.empty()) return;
    const auto driver = direct_voice_driver(*client);
    std::vector<m::IceServer> ice_servers;
    auto executor = client->executor();
    if (auto* record = record_of(voice_media(*client).direct_call)) {
        // Copied out of the record, so the loop does not depend on the call staying installed
        // while the driver runs.
        ice_servers = record->ice_servers;
        executor = record->executor;
    }
    std::vector<OutgoingSignal> outgoing;
    for (auto& effect : effects) {
        // Each kind of effect has its own branch and there is no final else, so a kind added to
        // the variant compiles without a branch here and does nothing.
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, fx::StartOffer>) {
                    if (driver) driver->start_offer(e.pair, ice_servers);
                } else if constexpr (std::is_same_v<E, fx::AnswerOffer>) {
                    if (driver) driver->answer_offer(e.pair, e.sdp, ice_servers);
                } else if constexpr (std::is_same_v<E, fx::ApplyAnswer>) {
                    if (driver) driver->apply_answer(e.pair_id, e.sdp);
                } else if constexpr (std::is_same_v<E, fx::AddCandidate>) {
                    if (driver) driver->add_candidate(e.pair_id, e.candidate);
                } else if constexpr (std::is_same_v<E, fx::RestartIce>) {
                    if (driver) driver->restart_ice(e.pair_id);
                } else if constexpr (std::is_same_v<E, fx::ClosePair>) {
                    if (driver) driver->close_pair(e.pair_id);
                } else if constexpr (std::is_same_v<E, fx::SendSignal>) {
                    outgoing.push_back({e.pair_id, e.kind, e.reason});
                } else if constexpr (std::is_same_v<E, fx::PairChanged>) {
                    if (!e.pair.closed && e.pair.state == m::DirectPairState::failed)
                        direct_voice_log()->info("direct voice: no direct connection with {}", e.pair.peer_id.value);
                    if (driver) driver->pair_changed(e.pair);
                    emit_pair(*client, e.pair);
                }
            },
            effect);
    }
    if (outgoing.empty()) return;
    // Without a session the signals are dropped, although the local effects above have already
    // run.
    auto handle = client->session_rest_handle();
    if (!handle) return;
    (void)base::spawn_detached(executor, send_pair_signals_task(std::move(*handle), std::move(outgoing)),
                               "client_core::direct_voice", "sending direct voice signals");
}

// Works out afresh what may be sent, what may be received and which peers are silenced, and hands
// the driver the whole result. It does nothing without a call or a driver, so it can be called
// after any change to the preferences, permissions or voice states.
void sync_direct_media_state(const ClientPtr& client) {
    const auto channel = direct_call_channel(*client);
    if (!channel) return;
    const auto driver = direct_voice_driver(*client);
    if (!driver) return;
    const auto prefs = client->preferences();
    std::pair<bool, bool> server{false, false};
    // With no voice session, or one that knows of no server mute, neither server flag applies.
    if (auto* session = VoiceSession::of(*client))
        server = session_state(*session).server_mute.value_or(std::pair{false, false});
    const auto me = client->my_user_id();
    auto [others, may_speak] = client->with_store([&](Store& store) {
        std::vector<m::VoiceState> in_channel;
        if (auto it = store.guilds.find(channel->first); it != store.guilds.end())
            in_channel = voice_states_in_channel(it->second.voice_states, channel->second, me);
        const auto permissions = store.my_channel_permissions(channel->second);
        // Permissions that are not known yet count as allowing speech; only a known set without
        // SPEAK forbids it.
        return std::make_pair(std::move(in_channel), !permissions || permissions->has(m::Permission::SPEAK));
    });
    const auto rules =
        direct_media_rules(prefs.self_mute, prefs.self_deaf, server.first, server.second, may_speak, others);
    driver->set_media_state(DirectMediaState{rules.silenced_peers, rules.send, rules.receive});
}

// With a call installed the signal goes to its table. Otherwise it is held, since it may arrive
// before the join has finished, and join_direct_voice() later decides whether it applies.
void handle_direct_signal(const ClientPtr& client, const m::DirectSignal& signal) {
    auto& media = voice_media(*client);
    const auto now = Clock::now();
    std::optional<DirectEffects> effects;
    if (auto* record = record_of(media.direct_call)) {
        effects = record->table.on_direct_signal(signal, now);
    } else {
        auto& held = media.pending_direct_signals;
        // Outdated signals are removed before the limits are tested, so they do not take room from
        // a fresh one.
        prune_pending_direct_signals(held, now);
        const auto text = [](const m::DirectSignal& s) { return s.data ? s.data->size() : std::size_t{0}; };
        std::size_t held_text = 0;
        for (const auto& p : held) held_text += text(p.signal);
        // The space left is found by subtraction, which does not wrap because this same test has
        // kept the held total within the limit. With a limit of 100 bytes and 90 held, a text of
        // 10 is kept and one of 11 is dropped. A signal that does not fit is the one lost; those
        // already held stay.
        if (held.size() < pending_direct_signal_limit && text(signal) <= pending_direct_signal_bytes - held_text)
            held.push_back({signal, now});
    }
    if (effects) run_direct_effects(client, std::move(*effects));
}

void direct_pair_connected(const ClientPtr& client, Snowflake pair_id) {
    // A report that arrives after the call has ended finds no table and yields no effects, so a
    // late one does no harm. The same holds for the other reports below.
    run_direct_effects(client, with_table(*client, [&](DirectPairTable& t) { return t.on_pair_connected(pair_id); }));
}

void direct_pair_lost(const ClientPtr& client, Snowflake pair_id) {
    const auto now = Clock::now();
    run_direct_effects(client, with_table(*client, [&](DirectPairTable& t) { return t.on_pair_lost(pair_id, now); }));
}

void expire_direct_pairs(const ClientPtr& client) {
    const auto now = Clock::now();
    run_direct_effects(client, with_table(*client, [&](DirectPairTable& t) { return t.expire(now); }));
}

// The list describes the pairs at the time it was asked for, not when it arrived, so that time is
// passed on to the table. join_direct_voice() opens its listed pairs without one.
void sync_direct_pairs(const ClientPtr& client, const std::vector<m::DirectPair>& pairs, Clock::time_point asked_at) {
    const auto now = Clock::now();
    run_direct_effects(
        client, with_table(*client, [&](DirectPairTable& t) { return t.open_listed_pairs(pairs, now, asked_at); }));
}

// Returns a list of its own, empty without a call, so the caller can keep it while the table
// changes.
std::vector<DirectPairInfo> direct_pairs_snapshot(Client& client) {
    auto* record = record_of(voice_media(client).direct_call);
    return record ? record->table.pairs_snapshot() : std::vector<DirectPairInfo>{};
}

// The pair is named by the other member's user id, not by a pair id, and it is left to the table
// to find it.
void request_direct_pair_retry(const ClientPtr& client, Snowflake user_id) {
    const auto now = Clock::now();
    run_direct_effects(client,
                       with_table(*client, [&](DirectPairTable& t) { return t.retry_pair_with_peer(user_id, now); }));
}

}  // namespace oru::client_core
