// The pairs of a direct call as a state machine: connecting, connected, failed, and
// the effects each change asks for, in order.

#include <algorithm>

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/client_core/direct.hpp"

namespace oru::client_core {

namespace {

const auto& pair_table_log() {
    static const auto logger = base::logger("client_core::direct_voice");
    return logger;
}

// The others a call may have: the grant's limit without the local user, within the
// ceiling; the ceiling when the grant gave no limit.
std::size_t others_of(std::uint32_t max_members) {
    return max_members >= 2 ? std::min<std::size_t>(max_members - 1, DirectPairTable::peer_ceiling)
                            : DirectPairTable::peer_ceiling;
}

}  // namespace

namespace m = oru::model;
namespace fx = direct_effect;
using Kind = m::DirectSignalKind;
using State = m::DirectPairState;

DirectPairTable::DirectPairTable(Snowflake self_id, Snowflake guild_id, Snowflake channel_id,
                                 std::uint64_t connect_timeout_secs, std::uint32_t max_members)
    : kept_offers_(others_of(max_members)),
      self_id_(self_id),
      guild_id_(guild_id),
      channel_id_(channel_id),
      connect_timeout_(std::chrono::seconds(std::max<std::uint64_t>(connect_timeout_secs, 1))),
      max_peers_(others_of(max_members)) {}

DirectEffects DirectPairTable::open_pair(Snowflake pair_id, Snowflake peer_id, Snowflake offerer_id, Instant now) {
    return open_pair(pair_id, peer_id, offerer_id, now, false, false, true);
}

DirectEffects DirectPairTable::open_pair(Snowflake pair_id, Snowflake peer_id, Snowflake offerer_id, Instant now,
                                         bool held_pair_gone, bool offered_by_peer, bool starts_count_again) {
    DirectEffects out;
    if (const auto held = pairs_.find(pair_id); held != pairs_.end()) {
        if (!offered_by_peer) held->second.by_service = true;
        return out;
    }
    // Ids are never reused: a pair the service closed is over, whatever lists it late.
    if (closed_.contains(pair_id)) {
        pair_table_log()->debug("direct voice {}: a pair the service closed was not opened again", pair_id.value);
        return out;
    }
    // A pair a list showed gone stays out while the member holds the pair that list
    // named, or one newer, which a late signal of it would displace; once the service has
    // closed that one, the list was behind, and the pair it dropped is the member's.
    if (!held_pair_gone && listed_gone_.contains(pair_id) &&
        std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.second.info.peer_id == peer_id; })) {
        pair_table_log()->debug("direct voice {}: a pair a list showed gone was not opened again", pair_id.value);
        return out;
    }
    // The service's ids grow with time, so a pair with a smaller id than the member's
    // pair here is an older one, already closed at the service: a late signal of it (from
    // a call left just before this one was joined, or a list answered before the newer
    // pair opened) must not displace the member's current pair. Only when the held pair
    // is known to be gone does the order of the ids not matter: two of the service's
    // workers whose clocks differ can give a newer pair the smaller id.
    if (!held_pair_gone && std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) {
            return p.second.info.peer_id == peer_id && pair_id < p.first;
        })) {
        pair_table_log()->debug("direct voice {}: an older pair with {} than the one held was ignored", pair_id.value,
                                base::peer_text(std::to_string(peer_id.value)));
        return out;
    }
    // A call has room for so many others: a pair with one more peer is refused, while a
    // new pair with a peer already in the call replaces that peer's pair below.
    const auto other_peer = [&](const auto& entry) { return entry.second.info.peer_id != peer_id; };
    const auto others = static_cast<std::size_t>(std::count_if(pairs_.begin(), pairs_.end(), other_peer));
    if (others >= max_peers_) {
        // A failed pair has no connection left, and in a full call a newcomer means someone
        // left: a failed pair whose close was missed gives its place up rather than shut the
        // newcomer out for the rest of the call. A member the service still lists, or one
        // heard from since its list, is most likely still in the call, and a retry with
        // them would find no pair until the next renewal opened it again: theirs goes only
        // when no other failed pair is left. Of the rest, the one whose last attempt is
        // oldest goes.
        const auto still_listed = [&](const Entry& entry) { return listed_peers_.contains(entry.info.peer_id); };
        const auto goes_before = [&](const Entry& a, const Entry& b) {
            if (still_listed(a) != still_listed(b)) return !still_listed(a);
            return a.deadline < b.deadline;
        };
        auto stale = pairs_.end();
        for (auto it = pairs_.begin(); it != pairs_.end(); ++it)
            if (other_peer(*it) && it->second.info.state == State::failed &&
                (stale == pairs_.end() || goes_before(it->second, stale->second)))
                stale = it;
        if (stale == pairs_.end()) {
            ORU_LOG_LIMITED(pair_table_log(), spdlog::level::warn,
                            "direct voice {}: pair with {} refused: the call has {} other peer(s), at most {}",
                            pair_id.value, base::peer_text(std::to_string(peer_id.value)), others, max_peers_);
            // A newcomer we offer to waits for our offer as a newcomer's offer waits for
            // our answer: the list that shows the place free is asked for early, and
            // opens the pair (the member's offer is kept where they offer, below).
            if (offerer_id == self_id_ && !offered_by_peer)
                kept_offers_.keep_refused_open(peer_id, pair_id, now + connect_timeout_, now);
            return out;
        }
        auto old = stale->second.info;
        old.closed = m::DirectCloseReason::other;
        out.emplace_back(fx::ClosePair{old.pair_id});
        out.emplace_back(fx::PairChanged{old});
        pairs_.erase(stale);
    }
    // A newer pair with the same member replaces the older one.
    for (auto it = pairs_.begin(); it != pairs_.end();) {
        if (it->second.info.peer_id != peer_id) {
            ++it;
            continue;
        }
        auto old = it->second.info;
        old.closed = m::DirectCloseReason::other;
        out.emplace_back(fx::ClosePair{old.pair_id});
        out.emplace_back(fx::PairChanged{old});
        it = pairs_.erase(it);
    }
    DirectPairInfo info{pair_id,           guild_id_,   channel_id_, peer_id, offerer_id == self_id_,
                        State::connecting, std::nullopt};
    auto& entry = pairs_.emplace(pair_id, Entry{now + connect_timeout_, info, now}).first->second;
    entry.by_service = !offered_by_peer;
    listed_gone_.unmark(pair_id);
    // The service has the member in the call: its count of lists starts again. A pair
    // the member's own offer opened says nothing of the service (its open, when it
    // comes, starts the count again), nor does a list that only puts back the pair the
    // service had with them in place of one their offer opened.
    if (!offered_by_peer && starts_count_again) kept_offers_.forget_lists(peer_id);
    if (info.we_offer) out.emplace_back(fx::StartOffer{info});
    out.emplace_back(fx::PairChanged{info});
    // The member's offer of this pair, or its first candidates, may have come while the
    // table could not open it; anything else kept is of a pair that is not the member's
    // now. Candidates that came before an offer of ours are of no session of ours.
    if (auto kept = kept_offers_.take(peer_id, pair_id, now); kept && !info.we_offer) {
        if (kept->sdp) out.emplace_back(fx::AnswerOffer{std::move(*kept->sdp), info});
        for (auto& candidate : kept->candidates) out.emplace_back(fx::AddCandidate{pair_id, std::move(candidate)});
    }
    return out;
}

DirectEffects DirectPairTable::open_listed_pairs(const std::vector<m::DirectPair>& pairs, Instant now,
                                                 std::optional<Instant> asked_at) {
    listed_peers_.clear();
    std::unordered_set<Snowflake> listed;
    for (const auto& p : pairs) {
        listed_peers_.insert(p.peer_id);
        listed.insert(p.pair_id);
    }
    DirectEffects out;
    // A list asked for after a member's pair here was opened, that names no pair of
    // theirs, shows the member gone: their close was lost. Their pair ends as the
    // service's close would end it, before the listed pairs open (in a full call one of
    // them may be the newcomer who took the place).
    if (asked_at) {
        std::vector<Snowflake> departed;
        for (const auto& [id, entry] : pairs_)
            if (!listed_peers_.contains(entry.info.peer_id) && entry.opened_at < *asked_at) departed.push_back(id);
        std::sort(departed.begin(), departed.end());
        for (auto id : departed) {
            auto node = pairs_.extract(id);
            // An id only the member's offer opened is none the service closed: kept as
            // closed, made-up ones would push out the ones it did close.
            if (node.mapped().by_service) closed_.mark(id);
            auto info = node.mapped().info;
            kept_offers_.drop(info.peer_id);
            kept_offers_.forget_lists(info.peer_id);
            info.closed = m::DirectCloseReason::other;
            out.emplace_back(fx::ClosePair{id});
            out.emplace_back(fx::PairChanged{info});
        }
    }
    for (const auto& p : pairs) {
        // A list asked for after the member's pair here was opened, that names another
        // pair of theirs and not that one, shows it gone at the service: its close was
        // lost, and the listed pair is the member's current one.
        // A pair an earlier list showed gone opens again only through a list asked after
        // that one: a list that lagged behind the service may have dropped the member's
        // current pair.
        if (const auto* gone = listed_gone_.find(p.pair_id); gone && (!asked_at || *asked_at <= *gone)) continue;
        bool held_gone = false;
        bool service_pair_gone = false;
        if (asked_at && !pairs_.contains(p.pair_id) && !closed_.contains(p.pair_id)) {
            for (const auto& [id, entry] : pairs_)
                if (entry.info.peer_id == p.peer_id && !listed.contains(id) && entry.opened_at < *asked_at) {
                    // Not closed for good: the list may be behind a pair newer than the
                    // one it names.
                    listed_gone_.mark(id, *asked_at);
                    held_gone = true;
                    service_pair_gone = service_pair_gone || entry.by_service;
                }
        }
        auto more =
            open_pair(p.pair_id, p.peer_id, p.offerer_id, now, held_gone, false, !held_gone || service_pair_gone);
        std::move(more.begin(), more.end(), std::back_inserter(out));
    }
    return out;
}

DirectEffects DirectPairTable::on_direct_signal(const m::DirectSignal& signal, Instant now) {
    DirectEffects out;
    if (signal.guild_id != guild_id_ || signal.channel_id != channel_id_) return out;
    if (signal.offerer_id != self_id_ && signal.answerer_id != self_id_) return out;
    const auto peer = signal.offerer_id != self_id_ ? signal.offerer_id : signal.answerer_id;
    // A signal relayed from a member names its sender: only the pair's other member may
    // speak for the pair. The service's own signals (a pair opened, a member gone) name
    // none.
    if (signal.from && *signal.from != peer) {
        ORU_LOG_LIMITED(pair_table_log(), spdlog::level::warn,
                        "direct voice {}: signal refused: sent by {}, not by the pair's peer {}", signal.pair_id.value,
                        base::peer_text(std::to_string(signal.from->value)),
                        base::peer_text(std::to_string(peer.value)));
        return out;
    }
    // Nor may a member speak for a pair that is another's: a signal in its own name but
    // with the id of a pair the table holds with someone else (an answer, a candidate, a
    // close of that pair) is refused too.
    if (signal.from) {
        if (const auto held = pairs_.find(signal.pair_id); held != pairs_.end() && held->second.info.peer_id != peer) {
            ORU_LOG_LIMITED(pair_table_log(), spdlog::level::warn,
                            "direct voice {}: signal refused: sent by {}, not by the pair's peer {}",
                            signal.pair_id.value, base::peer_text(std::to_string(signal.from->value)),
                            base::peer_text(std::to_string(held->second.info.peer_id.value)));
            return out;
        }
    }
    // Only the service opens pairs, and its opens name no sender; a peer's offer may come
    // first and open the pair, but only one in which that peer is the offerer. A member
    // that opened an id in its own name, or offered it as if the user offered, would take
    // an id the service may be about to open with someone else.
    if (signal.from && (signal.kind == Kind::open || (signal.kind == Kind::offer && !pairs_.contains(signal.pair_id) &&
                                                      signal.offerer_id != *signal.from))) {
        ORU_LOG_LIMITED(pair_table_log(), spdlog::level::warn,
                        "direct voice {}: signal refused: {} may not open a pair", signal.pair_id.value,
                        base::peer_text(std::to_string(signal.from->value)));
        return out;
    }
    // A member that signals a pair is in the call, whatever the last list said; one whose
    // last pair the service closes is not (below).
    if (signal.kind != Kind::close) listed_peers_.insert(peer);
    const auto id = signal.pair_id;
    auto append = [&](DirectEffects more) { std::move(more.begin(), more.end(), std::back_inserter(out)); };
    switch (signal.kind) {
        case Kind::open: {
            // The member's offer may have opened the pair first: the service's open of it
            // still shows the member in the call, and their count of lists starts again.
            // Only the service sends opens (a member's is refused above).
            if (const auto held = pairs_.find(id); held != pairs_.end() && held->second.info.peer_id == peer)
                kept_offers_.forget_lists(peer);
            return open_pair(id, peer, signal.offerer_id, now);
        }
        case Kind::offer: {
            if (!signal.data) return out;
            // The member's candidates of this pair that came before it go after the answer.
            std::vector<std::string> first_candidates;
            if (!pairs_.contains(id)) {
                // This offer is the member's latest: one kept of the same pair is not
                // answered as well, while the candidates kept of the pair go with this one.
                first_candidates = kept_offers_.take_candidates(peer, id, now);
                append(open_pair(id, peer, signal.offerer_id, now, false, true));
                // Dropped under the id rule or the call's bound (not a close): kept in case
                // a list shows the member's held pair, or the place of one who left, gone.
                // The renewal asks for that list while the offer is kept, not only at the
                // next renewal, or the offer would often be too old to answer by then.
                if (!pairs_.contains(id) && !closed_.contains(id) && signal.offerer_id == peer)
                    (void)kept_offers_.keep(peer, id, *signal.data, std::move(first_candidates), now + connect_timeout_,
                                            now);
            }
            auto it = pairs_.find(id);
            if (it == pairs_.end() || it->second.info.we_offer) return out;
            it->second.deadline = now + connect_timeout_;
            append(reset_pair_to_connecting(id));
            out.emplace_back(fx::AnswerOffer{*signal.data, pairs_.at(id).info});
            for (auto& candidate : first_candidates) out.emplace_back(fx::AddCandidate{id, std::move(candidate)});
            return out;
        }
        case Kind::answer: {
            auto it = pairs_.find(id);
            if (it != pairs_.end() && signal.data && it->second.info.we_offer)
                out.emplace_back(fx::ApplyAnswer{id, *signal.data});
            return out;
        }
        case Kind::candidate: {
            if (!signal.data) return out;
            const bool held = pairs_.contains(id);
            // A pair the service closed does not open again.
            if (!held && closed_.contains(id)) return out;
            // The engine holds a pair's candidates until it can take them: a text longer
            // than any candidate would be held as well, as many times as the peer sends it.
            static base::LogLimiter oversized;
            if (drop_oversized_candidate(signal.data->size(), "direct voice", id.value, *pair_table_log(), oversized))
                return out;
            // The candidates of a pair not in the table go with its offer, kept or still to
            // come: an answer without them reaches the member only through the checks the
            // member makes to us.
            if (held)
                out.emplace_back(fx::AddCandidate{id, *signal.data});
            else
                kept_offers_.add_candidate(peer, id, *signal.data, now + connect_timeout_, now);
            return out;
        }
        case Kind::restart: return restart_asked_by_peer(id, now);
        case Kind::failed: {
            auto it = pairs_.find(id);
            if (it == pairs_.end() || it->second.info.state == State::failed) return out;
            it->second.info.state = State::failed;
            it->second.restart_put_off = false;
            out.emplace_back(fx::ClosePair{id});
            out.emplace_back(fx::PairChanged{it->second.info});
            return out;
        }
        case Kind::close: {
            // The service's own close ends the pair whether or not it is held here; a
            // member's ends only one the table holds with them (checked above), and is
            // remembered only for a pair the service opened, or a peer could fill the
            // closed set with ids it made up (its own offer opens them) and push real ones
            // out.
            if (!signal.from) {
                closed_.mark(id);
            } else if (auto held = pairs_.find(id); held != pairs_.end() && held->second.by_service) {
                closed_.mark(id);
            }
            kept_offers_.drop(peer, id);
            auto node = pairs_.extract(id);
            // A late close of a pair already replaced leaves the member in the call.
            const bool member_left = std::none_of(pairs_.begin(), pairs_.end(),
                                                  [&](const auto& p) { return p.second.info.peer_id == peer; });
            // The service's close of the member's last pair (or of one a full call refused)
            // is their leave: a rejoin starts their count of lists again, whoever opens
            // the new pair first. A member closing its own pair does not.
            if (!signal.from && member_left) kept_offers_.forget_lists(peer);
            if (node.empty()) return out;
            if (member_left) listed_peers_.erase(peer);
            auto info = node.mapped().info;
            info.closed = signal.reason.value_or(m::DirectCloseReason::other);
            out.emplace_back(fx::ClosePair{id});
            out.emplace_back(fx::PairChanged{info});
            return out;
        }
        case Kind::connected:
        case Kind::unknown: return out;
    }
    return out;
}

DirectEffects DirectPairTable::restart_pair(Snowflake pair_id, Instant now) {
    DirectEffects out;
    auto it = pairs_.find(pair_id);
    if (it == pairs_.end() || !it->second.info.we_offer) return out;
    const auto old_state = it->second.info.state;
    it->second.deadline = now + connect_timeout_;
    it->second.last_restart = now;
    it->second.restart_put_off = false;  // this restart answers a request put off
    out = reset_pair_to_connecting(pair_id);
    // A failed pair's connection is gone: it starts over with a fresh offer.
    if (old_state == State::failed)
        out.emplace_back(fx::StartOffer{it->second.info});
    else
        out.emplace_back(fx::RestartIce{pair_id});
    return out;
}

DirectEffects DirectPairTable::restart_asked_by_peer(Snowflake pair_id, Instant now) {
    auto it = pairs_.find(pair_id);
    if (it == pairs_.end() || !it->second.info.we_offer) return {};
    if (const auto last = it->second.last_restart; last && now - *last < peer_restart_interval) {
        ORU_LOG_LIMITED(pair_table_log(), spdlog::level::warn,
                        "direct voice {}: the peer's restart request put off: one each {} s", pair_id.value,
                        peer_restart_interval.count());
        it->second.restart_put_off = true;
        return {};
    }
    return restart_pair(pair_id, now);
}

DirectEffects DirectPairTable::reset_pair_to_connecting(Snowflake pair_id) {
    DirectEffects out;
    auto it = pairs_.find(pair_id);
    if (it == pairs_.end() || it->second.info.state == State::connecting) return out;
    it->second.info.state = State::connecting;
    out.emplace_back(fx::PairChanged{it->second.info});
    return out;
}

DirectEffects DirectPairTable::fail_pair(Snowflake pair_id, m::DirectCloseReason reason) {
    DirectEffects out;
    auto it = pairs_.find(pair_id);
    if (it == pairs_.end() || it->second.info.state == State::failed) return out;
    it->second.info.state = State::failed;
    it->second.restart_put_off = false;
    out.emplace_back(fx::ClosePair{pair_id});
    out.emplace_back(fx::SendSignal{pair_id, Kind::failed, reason});
    out.emplace_back(fx::PairChanged{it->second.info});
    return out;
}

DirectEffects DirectPairTable::on_pair_connected(Snowflake pair_id) {
    DirectEffects out;
    auto it = pairs_.find(pair_id);
    if (it == pairs_.end() || it->second.info.state == State::connected) return out;
    it->second.info.state = State::connected;
    // Connected again, both sides are: a restart the peer asked for meanwhile would only
    // break what it asked to mend.
    it->second.restart_put_off = false;
    out.emplace_back(fx::SendSignal{pair_id, Kind::connected, std::nullopt});
    out.emplace_back(fx::PairChanged{it->second.info});
    return out;
}

DirectEffects DirectPairTable::on_pair_lost(Snowflake pair_id, Instant now) {
    auto it = pairs_.find(pair_id);
    if (it == pairs_.end()) return {};
    switch (it->second.info.state) {
        case State::connected: {
            // One attempt to recover: the offerer restarts ICE, the answerer asks it to.
            if (it->second.info.we_offer) return restart_pair(pair_id, now);
            it->second.deadline = now + connect_timeout_;
            auto out = reset_pair_to_connecting(pair_id);
            out.emplace_back(fx::SendSignal{pair_id, Kind::restart, std::nullopt});
            return out;
        }
        case State::failed: return {};
        default: return fail_pair(pair_id, m::DirectCloseReason::unreachable);
    }
}

DirectEffects DirectPairTable::expire(Instant now) {
    DirectEffects out;
    std::vector<Snowflake> due;
    for (const auto& [id, entry] : pairs_)
        if (entry.restart_put_off && (!entry.last_restart || now - *entry.last_restart >= peer_restart_interval))
            due.push_back(id);
    for (auto id : due) {
        auto more = restart_pair(id, now);
        std::move(more.begin(), more.end(), std::back_inserter(out));
    }
    due.clear();
    for (const auto& [id, entry] : pairs_)
        if (entry.info.state == State::connecting && now >= entry.deadline) due.push_back(id);
    for (auto id : due) {
        auto more = fail_pair(id, m::DirectCloseReason::timeout);
        std::move(more.begin(), more.end(), std::back_inserter(out));
    }
    return out;
}

DirectEffects DirectPairTable::retry_pair_with_peer(Snowflake user_id, Instant now) {
    auto it =
        std::find_if(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.second.info.peer_id == user_id; });
    if (it == pairs_.end() || it->second.info.state != State::failed) return {};
    const auto id = it->first;
    if (it->second.info.we_offer) return restart_pair(id, now);
    it->second.deadline = now + connect_timeout_;
    auto out = reset_pair_to_connecting(id);
    out.emplace_back(fx::SendSignal{id, Kind::restart, std::nullopt});
    return out;
}

DirectEffects DirectPairTable::drain_for_leave() {
    DirectEffects out;
    for (auto& [id, entry] : pairs_) {
        auto info = entry.info;
        info.closed = m::DirectCloseReason::left;
        out.emplace_back(fx::ClosePair{id});
        out.emplace_back(fx::PairChanged{info});
    }
    pairs_.clear();
    kept_offers_.clear();
    return out;
}

std::vector<DirectPairInfo> DirectPairTable::pairs_snapshot() const {
    std::vector<DirectPairInfo> out;
    out.reserve(pairs_.size());
    for (const auto& [id, entry] : pairs_) out.push_back(entry.info);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.peer_id < b.peer_id; });
    return out;
}

}  // namespace oru::client_core
