#pragma once

// The orders of the issuer of this server's tokens, the one other holder of the key: what
// a member may now do in a room, which voice connections it ended or moved away, and
// that it be told again who is in the rooms. They
// come as {"permission": token} posted to /rtc/permission; the server keeps the issuer's
// latest word on each member's rights and the connections it ended, whose tokens join
// no more.

#include "oru/media_token/token.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace oru::media_server {

struct IssuerOrder {
    // `replace`: a newer connection of the member's replaces the one named, in this
    // room; it ends as `remove` ends one, its client told so. `present`: the issuer asks
    // to be told again of every member in the room named ("*": in every room), as of
    // one that joins: having restarted, it no longer knows who is where.
    enum class Kind { rights, remove, replace, move, present };
    Kind kind = Kind::rights;
    media_token::MediaGrant grant;
};

// The order a posted body carries, or why it is refused (the text of a 401 reply).
[[nodiscard]] std::expected<IssuerOrder, std::string> read_issuer_order(std::string_view body,
                                                                        const media_token::Key& key, std::uint64_t now);

class IssuerLedger {
public:
    // Members whose rights the issuer changed, kept at most (the oldest go first).
    static constexpr std::size_t kRightsChangesKept = 10000;
    // Ended connections kept per member and room: a member's own channel switches (each
    // ends a connection) push out only that member's older ones in that room, never
    // another room's, where the issuer may have shut the member out for good.
    static constexpr std::size_t kEndedPerMemberAndRoom = 16;
    // And in all: past it, the entry whose tokens expire first goes.
    static constexpr std::size_t kEndedKept = 100000;

    // A joining member's grant, with what the issuer changed since its token was issued:
    // the issuer's latest word outweighs tokens issued before it.
    [[nodiscard]] media_token::MediaGrant with_rights_changes(media_token::MediaGrant grant) const;
    // The issuer's new word on what the grant's member may do in its room.
    void change_rights(const media_token::MediaGrant& grant);

    // Whether the voice connection a grant names (its metadata) was ended in its room.
    [[nodiscard]] bool ended(const media_token::MediaGrant& grant) const;
    // The issuer ended the connection `connection` of `identity` in `room`: its tokens join
    // no more until `until` (Unix seconds), when they have expired anyway.
    void end(const std::string& room, const std::string& identity, const std::string& connection, std::uint64_t until,
             std::uint64_t now);

private:
    // Room, identity, connection.
    using EndedKey = std::tuple<std::string, std::string, std::string>;
    struct EndedToken {
        std::uint64_t until = 0;
        std::uint64_t order = 0;
    };
    struct RightsChange {
        media_token::MediaGrant grant;
        std::uint64_t order = 0;
    };
    void forget_ended(std::map<EndedKey, EndedToken>::iterator it);
    // Forgets a member's oldest ended connection in a room, past its share, without
    // letting its token back in.
    void push_out_oldest(std::map<EndedKey, EndedToken>::iterator it);

    std::map<std::pair<std::string, std::string>, RightsChange> rights_changes_;  // by room and identity
    std::map<EndedKey, EndedToken> ended_;
    std::set<std::tuple<std::uint64_t, std::uint64_t, EndedKey>> ended_by_expiry_;  // until, order, key
    // A member's connection ids are made in increasing order and only its newest is in
    // use: the highest one pushed out of its share stands for every one up to it, so
    // sixteen more grants and leaves do not bring the oldest token back. By room and
    // identity.
    std::map<std::pair<std::string, std::string>, std::uint64_t> ended_up_to_;
    std::uint64_t ended_order_ = 0;
    std::uint64_t rights_order_ = 0;
};

}  // namespace oru::media_server
