/*
 * Turns a signed order from the issuer into a typed one, and remembers in bounded memory what such
 * orders changed, so that older tokens can be weighed against it. Rights flow in through
 * change_rights and out through with_rights_changes; ended connections flow in through end and are
 * looked up by ended. Each ended connection sits both in a map by key and in a set by expiry, and
 * the two must change together. The ledger takes no lock of its own, so calls that change it must
 * not overlap with others.
 */
#include "issuer_orders.hpp"

#include "oru/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace oru::media_server {

[[nodiscard]] std::expected<IssuerOrder, std::string> read_issuer_order(std::string_view body,
                                                                        const media_token::Key& key,
                                                                        std::uint64_t now) {
    auto parsed = json::Value::parse(body);
    const auto* field = parsed && parsed->is_object() ? parsed->find("permission") : nullptr;
    // Bad JSON, a body that is no object and a missing or non-text field all become an empty
    // token, left to verify to judge.
    const std::string token = field && field->is_string() ? field->as_string() : std::string();
    auto grant = media_token::verify(token, key, now);
    if (!grant) return std::unexpected(std::string(media_token::token_error_text(grant.error())));
    IssuerOrder order{.kind = IssuerOrder::Kind::rights, .grant = std::move(*grant)};
    // The purpose is read from order.grant because grant has been moved from. "permission" keeps
    // the preset kind, rights; a purpose not listed here is refused even though the token
    // verified.
    if (order.grant.purpose == "remove")
        order.kind = IssuerOrder::Kind::remove;
    else if (order.grant.purpose == "replace")
        order.kind = IssuerOrder::Kind::replace;
    else if (order.grant.purpose == "move")
        order.kind = IssuerOrder::Kind::move;
    else if (order.grant.purpose == "present")
        order.kind = IssuerOrder::Kind::present;
    else if (order.grant.purpose != "permission")
        return std::unexpected(std::string("invalid token"));
    return order;
}

media_token::MediaGrant IssuerLedger::with_rights_changes(media_token::MediaGrant grant) const {
    // The token's own rights stand unless a change is stored for exactly this room and identity.
    auto it = rights_changes_.find({grant.room, grant.identity});
    if (it == rights_changes_.end()) return grant;
    const auto& changed = it->second.grant;
    // The issuer's order tells apart what it issued within one second; tokens of an
    // issuer that does not stamp it are weighed by the second, the change winning a tie.
    const bool token_is_later = grant.issue_order != 0 && changed.issue_order != 0
                                    ? grant.issue_order > changed.issue_order
                                    : grant.issued_at > changed.issued_at;
    // With orders 7 in the token and 5 in the change, the token wins even within the same second.
    // If either order is 0 and both were issued at second 100, the change wins.
    if (token_is_later) return grant;
    grant.can_publish = changed.can_publish;
    grant.can_subscribe = changed.can_subscribe;
    grant.can_publish_data = changed.can_publish_data;
    grant.can_publish_sources = changed.can_publish_sources;
    return grant;
}

void IssuerLedger::change_rights(const media_token::MediaGrant& grant) {
    const std::pair key{grant.room, grant.identity};
    // Only a new member needs room made; a repeated change overwrites its entry and gets a fresh
    // order, so it counts as the newest again.
    if (rights_changes_.size() >= kRightsChangesKept && !rights_changes_.contains(key)) {
        auto oldest =
            std::ranges::min_element(rights_changes_, {}, [](const auto& entry) { return entry.second.order; });
        rights_changes_.erase(oldest);
    }
    rights_changes_[key] = RightsChange{grant, ++rights_order_};
}

namespace {
// A connection id as the issuer writes it (decimal), or nothing for any other text.
std::optional<std::uint64_t> connection_number(const std::string& connection) {
    std::uint64_t value = 0;
    const auto* end = connection.data() + connection.size();
    auto [at, error] = std::from_chars(connection.data(), end, value);
    // The whole text must be digits that fit 64 bits: "12a" stops before the end and an
    // overflowing number sets the error, so both give nothing.
    if (error != std::errc{} || at != end || connection.empty()) return std::nullopt;
    return value;
}
}  // namespace

bool IssuerLedger::ended(const media_token::MediaGrant& grant) const {
    // A grant that names no connection cannot match an ended one.
    if (grant.metadata.empty()) return false;
    if (ended_.contains({grant.room, grant.identity, grant.metadata})) return true;
    auto floor = ended_up_to_.find({grant.room, grant.identity});
    if (floor == ended_up_to_.end()) return false;
    auto number = connection_number(grant.metadata);
    // With a floor of 40, connection 38 is still ended after its own entry is gone, while 41 is
    // not. An id that is no number can match only by its exact entry above.
    return number && *number <= floor->second;
}

void IssuerLedger::end(const std::string& room, const std::string& identity, const std::string& connection,
                       std::uint64_t until, std::uint64_t now) {
    EndedKey key{room, identity, connection};
    if (auto it = ended_.find(key); it != ended_.end()) {
        // Ending a connection again can only lengthen its entry; a later expiry removes the old
        // one from both containers and adds it anew below, as the member's newest.
        if (it->second.until >= until) return;
        ended_by_expiry_.erase({it->second.until, it->second.order, key});
        ended_.erase(it);
    }
    // Those no token can join on any more go first.
    while (!ended_by_expiry_.empty() && std::get<0>(*ended_by_expiry_.begin()) < now) {
        ended_.erase(std::get<2>(*ended_by_expiry_.begin()));
        ended_by_expiry_.erase(ended_by_expiry_.begin());
    }
    // Then this member's oldest in this room, past its share.
    std::size_t kept = 0;
    auto oldest = ended_.end();
    // The empty connection sorts before any other, so this starts at the member's first entry, and
    // its others follow without a gap.
    for (auto it = ended_.lower_bound({room, identity, std::string()});
         it != ended_.end() && std::get<0>(it->first) == room && std::get<1>(it->first) == identity; ++it) {
        ++kept;
        if (oldest == ended_.end() || it->second.order < oldest->second.order) oldest = it;
    }
    // Runs before the insertion: with 16 entries kept, the one with the lowest order goes and the
    // new one makes 16 again.
    if (kept >= kEndedPerMemberAndRoom) push_out_oldest(oldest);
    if (ended_.size() >= kEndedKept) forget_ended(ended_.find(std::get<2>(*ended_by_expiry_.begin())));
    const EndedToken entry{until, ++ended_order_};
    // The set copies the key first, since the next line moves it away.
    ended_by_expiry_.insert({entry.until, entry.order, key});
    ended_.emplace(std::move(key), entry);
}

void IssuerLedger::push_out_oldest(std::map<EndedKey, EndedToken>::iterator it) {
    const auto& [room, identity, connection] = it->first;
    if (auto number = connection_number(connection)) {
        const std::pair member{room, identity};
        if (ended_up_to_.size() >= kEndedKept && !ended_up_to_.contains(member))
            ended_up_to_.erase(ended_up_to_.begin());
        auto& floor = ended_up_to_[member];
        // The floor never drops: pushing out 12 after 15 leaves it at 15.
        floor = std::max(floor, *number);
    }
    forget_ended(it);
}

void IssuerLedger::forget_ended(std::map<EndedKey, EndedToken>::iterator it) {
    // The set entry is rebuilt from the map entry, so it must go first; erasing the map entry ends
    // the iterator's use.
    ended_by_expiry_.erase({it->second.until, it->second.order, it->first});
    ended_.erase(it);
}

}  // namespace oru::media_server
