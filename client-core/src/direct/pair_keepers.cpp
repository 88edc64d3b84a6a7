// What the pair table keeps by member, within its bounds: the offer the table could not
// take yet or the candidates that came before any offer.

#include <algorithm>

#include "oru/base/log_limit.hpp"
#include "oru/client_core/direct.hpp"
#include "direct_log.hpp"

namespace oru::client_core {

// Holds at most one entry per member, keyed by peer id, until the pair table opens its pair or its
// time runs out. A refused offer, an early candidate or a refused open of ours makes the entry;
// opening a pair with the member takes it out. Text and candidates are held to a member's share
// and to a bound over all: with 8 others the share is an eighth of that bound, or the fixed
// minimum if larger. The counts of lists asked for are kept apart from the entries, so a new entry
// does not start a count again.
DirectPairTable::KeptOffers::KeptOffers(std::size_t peers)
    : member_bytes_(std::max(kept_offer_bytes / std::max<std::size_t>(peers, 1), kept_member_bytes_at_least)),
      member_candidates_(
          std::max(kept_candidate_limit / std::max<std::size_t>(peers, 1), kept_member_candidates_at_least)) {}

void DirectPairTable::KeptOffers::prune(Instant now) {
    std::erase_if(offers_, [&](const auto& k) { return now >= k.second.until; });
}

// A null member means nothing is kept for them yet. Otherwise it must point into the table, so
// that its text is part of both sums.
bool DirectPairTable::KeptOffers::fits(const Offer* member, std::size_t text, bool candidate) const {
    const auto text_of = [](const Offer& offer) {
        std::size_t size = offer.sdp ? offer.sdp->size() : 0;
        for (const auto& c : offer.candidates) size += c.size();
        return size;
    };
    std::size_t all_text = 0;
    std::size_t all_candidates = 0;
    for (const auto& [peer, offer] : offers_) {
        all_text += text_of(offer);
        all_candidates += offer.candidates.size();
    }
    const std::size_t own_text = member ? text_of(*member) : 0;
    const std::size_t own_candidates = member ? member->candidates.size() : 0;
    if (candidate && (own_candidates >= member_candidates_ || all_candidates >= kept_candidate_limit)) return false;
    // The subtractions are unsigned and cannot wrap, because text is added only after passing this
    // check. With a share of 1000 bytes and 900 used, 100 more fit and 101 do not.
    return text <= member_bytes_ - own_text && text <= kept_offer_bytes - all_text;
}

bool DirectPairTable::KeptOffers::keep(Snowflake peer_id, Snowflake pair_id, const std::string& sdp,
                                       std::vector<std::string> candidates, Instant until, Instant now) {
    // Erased before the checks, so the replaced offer counts against neither the ceiling nor the
    // bytes. If the new one is then refused, the member has nothing kept.
    offers_.erase(peer_id);
    prune(now);
    // The call has no more others than that: more members offering at once are made up.
    if (offers_.size() >= peer_ceiling) {
        ORU_LOG_LIMITED(direct_voice_log(), spdlog::level::warn,
                        "direct voice {}: an offer not kept: offers of {} members are kept already", pair_id.value,
                        offers_.size());
        return false;
    }
    if (!fits(nullptr, sdp.size(), false)) {
        ORU_LOG_LIMITED(direct_voice_log(), spdlog::level::warn,
                        "direct voice {}: an offer of {} bytes not kept: what is kept would carry more than {} bytes "
                        "of the member's or {} in all",
                        pair_id.value, sdp.size(), member_bytes_, kept_offer_bytes);
        return false;
    }
    auto& offer = offers_.emplace(peer_id, Offer{pair_id, sdp, until, {}}).first->second;
    // They were within the share before the offer came; those that no longer fit beside
    // it are dropped, the first ones stay.
    for (auto& candidate : candidates) {
        if (!fits(&offer, candidate.size(), true)) break;
        offer.candidates.push_back(std::move(candidate));
    }
    return true;
}

// Three outcomes: no value when an offer of another pair holds the member's place, end() when the
// caller may make an entry, otherwise the entry of this very pair. Pruning first keeps an expired
// offer from blocking the place.
std::optional<std::unordered_map<Snowflake, DirectPairTable::KeptOffers::Offer>::iterator>
DirectPairTable::KeptOffers::entry_for(Snowflake peer_id, Snowflake pair_id, Instant now) {
    prune(now);
    auto kept = offers_.find(peer_id);
    if (kept == offers_.end() || kept->second.pair_id == pair_id) return kept;
    if (kept->second.sdp) return std::nullopt;
    // Without an offer text, the entry holds only candidates or a refused open of another pair,
    // and gives way to the newer signal.
    offers_.erase(kept);
    return offers_.end();
}

void DirectPairTable::KeptOffers::add_candidate(Snowflake peer_id, Snowflake pair_id, const std::string& candidate,
                                                Instant until, Instant now) {
    auto entry = entry_for(peer_id, pair_id, now);
    if (!entry) return;
    auto kept = *entry;
    if ((kept == offers_.end() && offers_.size() >= peer_ceiling) ||
        !fits(kept == offers_.end() ? nullptr : &kept->second, candidate.size(), true)) {
        ORU_LOG_LIMITED(direct_voice_log(), spdlog::level::warn,
                        "direct voice {}: a candidate not kept: what is kept would carry more than {} candidate(s) "
                        "or {} bytes of the member's, or {} candidate(s) or {} bytes in all",
                        pair_id.value, member_candidates_, member_bytes_, kept_candidate_limit, kept_offer_bytes);
        return;
    }
    // The time is set by whatever makes the entry; later candidates do not extend it.
    if (kept == offers_.end()) kept = offers_.emplace(peer_id, Offer{pair_id, std::nullopt, until, {}}).first;
    kept->second.candidates.push_back(candidate);
}

std::optional<DirectPairTable::KeptOffers::Offer> DirectPairTable::KeptOffers::take(Snowflake peer_id,
                                                                                    Snowflake pair_id, Instant now) {
    // Extracted before the tests, so the member's entry goes even when it is of another pair or
    // expired. Expiry is tested here because nothing has pruned the table on this path.
    auto node = offers_.extract(peer_id);
    if (node.empty() || node.mapped().pair_id != pair_id || now >= node.mapped().until) return std::nullopt;
    return std::move(node.mapped());
}

std::vector<std::string> DirectPairTable::KeptOffers::take_candidates(Snowflake peer_id, Snowflake pair_id,
                                                                      Instant now) {
    // The pair is compared first because take() would remove an entry of another pair too. On a
    // match, any offer text kept with the candidates is discarded.
    if (auto kept = offers_.find(peer_id); kept == offers_.end() || kept->second.pair_id != pair_id) return {};
    auto offer = take(peer_id, pair_id, now);
    return offer ? std::move(offer->candidates) : std::vector<std::string>{};
}

void DirectPairTable::KeptOffers::drop(Snowflake peer_id, Snowflake pair_id) {
    if (auto kept = offers_.find(peer_id); kept != offers_.end() && kept->second.pair_id == pair_id)
        offers_.erase(kept);
}

void DirectPairTable::KeptOffers::keep_refused_open(Snowflake peer_id, Snowflake pair_id, Instant until, Instant now) {
    auto entry = entry_for(peer_id, pair_id, now);
    if (!entry) return;
    auto kept = *entry;
    if (kept == offers_.end()) {
        if (offers_.size() >= peer_ceiling) return;
        kept = offers_.emplace(peer_id, Offer{pair_id, std::nullopt, until, {}}).first;
    }
    // This mark lets an entry with no offer text ask for a list.
    kept->second.ours_to_offer = true;
    // An entry made earlier by candidates may end sooner; the later time wins and is never
    // shortened.
    kept->second.until = std::max(kept->second.until, until);
}

bool DirectPairTable::KeptOffers::waits_for_list(const Offer& offer, Instant now) {
    // Candidates alone ask for no list. The time is tested because expired entries stay until the
    // next prune.
    return (offer.sdp || offer.ours_to_offer) && now < offer.until;
}

std::size_t DirectPairTable::KeptOffers::lists_asked(Snowflake peer_id) const {
    const auto it = lists_asked_.find(peer_id);
    return it == lists_asked_.end() ? 0 : it->second.asked;
}

bool DirectPairTable::KeptOffers::wants_list(Instant now) const {
    return std::any_of(offers_.begin(), offers_.end(), [&](const auto& k) {
        return waits_for_list(k.second, now) && lists_asked(k.first) < early_lists_per_member;
    });
}

void DirectPairTable::KeptOffers::list_asked(Instant now) {
    // Members counted in one call share a round, so a smaller round means counted longer ago: of
    // rounds 3, 5 and 4, the member with 3 goes first.
    ++lists_round_;
    for (const auto& [peer, offer] : offers_) {
        if (!waits_for_list(offer, now)) continue;
        // At most `peer_ceiling` members have something kept, this one among them, so a
        // member with nothing kept always has a count that can make room: the one counted
        // longest ago. The others keep theirs, or each new sender would give a member
        // whose lists are used up a few more.
        if (!lists_asked_.contains(peer) && lists_asked_.size() >= peer_ceiling) {
            auto oldest = lists_asked_.end();
            for (auto it = lists_asked_.begin(); it != lists_asked_.end(); ++it)
                if (!offers_.contains(it->first) &&
                    (oldest == lists_asked_.end() || it->second.round < oldest->second.round))
                    oldest = it;
            if (oldest != lists_asked_.end()) lists_asked_.erase(oldest);
        }
        auto& count = lists_asked_[peer];
        ++count.asked;
        count.round = lists_round_;
    }
}

}  // namespace oru::client_core
