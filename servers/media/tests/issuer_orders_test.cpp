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

}  // namespace
}  // namespace oru::media_server
