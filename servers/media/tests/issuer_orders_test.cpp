// What a joining member's token may do once the issuer changed the member's rights: the
// later of the two holds, told apart within one second by the issuer's own order, and by
// the second (the change winning a tie) for tokens that do not carry it.

#include <gtest/gtest.h>

#include "issuer_orders.hpp"

namespace oru::media_server {
namespace {

TEST(IssuerLedger, TheLaterOfATokenAndARightsChangeHolds) {
    struct Case {
        const char* what;
        std::uint64_t token_second, token_order;
        std::uint64_t change_second, change_order;
        bool token_holds;
    };
    const Case cases[] = {
        {"the token issued after the change, within the same second", 100, 5'001, 100, 5'000, true},
        {"the change made after the token, within the same second", 100, 5'000, 100, 5'001, false},
        {"a token without the order, a second after the change", 101, 0, 100, 5'000, true},
        {"a token without the order, in the change's second", 100, 0, 100, 5'000, false},
        {"a change without the order, in the token's second", 100, 5'001, 100, 0, false},
    };
    for (const auto& c : cases) {
        IssuerLedger ledger;
        ledger.change_rights({.room = "r",
                              .identity = "1",
                              .can_publish = false,
                              .can_subscribe = false,
                              .purpose = "permission",
                              .issued_at = c.change_second,
                              .issue_order = c.change_order});
        const media_token::MediaGrant token{.room = "r",
                                            .identity = "1",
                                            .can_publish_sources = {"microphone"},
                                            .issued_at = c.token_second,
                                            .issue_order = c.token_order};
        const auto joined = ledger.with_rights_changes(token);
        EXPECT_EQ(joined.can_subscribe, c.token_holds) << c.what;
        EXPECT_EQ(joined.can_publish, c.token_holds) << c.what;
        // Another member's token is not touched by the change.
        auto other = token;
        other.identity = "2";
        EXPECT_EQ(ledger.with_rights_changes(other), other) << c.what;
    }
}

// A member who ends connection after connection in one room (each fresh grant, then a
// leave) pushes its oldest out of the ledger's share, but not back in: every connection
// up to the highest pushed out stays refused there, while its newest, another room's and
// another member's are let be.
TEST(IssuerLedger, AConnectionPushedOutOfAMembersShareStaysRefused) {
    IssuerLedger ledger;
    const std::uint64_t until = 1'000'000, now = 1'000;
    const auto grant = [](std::string room, std::string identity, std::uint64_t connection) {
        return media_token::MediaGrant{
            .room = std::move(room), .identity = std::move(identity), .metadata = std::to_string(connection)};
    };
    const std::uint64_t first = 7'000'000'000'000;
    const auto ended = IssuerLedger::kEndedPerMemberAndRoom + 4;
    for (std::uint64_t i = 0; i < ended; ++i) ledger.end("r", "1", std::to_string(first + i), until, now);
    for (std::uint64_t i = 0; i < ended; ++i)
        EXPECT_TRUE(ledger.ended(grant("r", "1", first + i))) << "connection " << i << " came back";
    EXPECT_FALSE(ledger.ended(grant("r", "1", first + ended))) << "the member's newest connection";
    EXPECT_FALSE(ledger.ended(grant("elsewhere", "1", first))) << "another room's";
    EXPECT_FALSE(ledger.ended(grant("r", "2", first))) << "another member's";
    // A connection named by something other than the issuer's number is only ever
    // refused by name.
    EXPECT_FALSE(ledger.ended(media_token::MediaGrant{.room = "r", .identity = "1", .metadata = "x1"}));
}

}  // namespace
}  // namespace oru::media_server
