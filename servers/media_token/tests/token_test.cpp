/*
 * Checks the media token functions by their results: a signed grant must come back equal while it
 * is valid, changed or outdated tokens must be refused with the matching error, and a key file
 * must hold enough bytes. The time is passed to verify as a plain number, so these results do not
 * depend on the clock.
 */
#include "oru/media_token/token.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace oru::media_token {
namespace {

const Key key(32, 0x5a);
const MediaGrant grant{.room = "guild-1:chan-2", .identity = "42", .name = "Ada", .expires_at = 2000};

TEST(MediaToken, RoundTripsTheGrant) {
    auto token = sign(grant, key);
    // One below expires_at is still accepted; the refusal table passes 2000 itself and expects
    // expired, so the end is exclusive.
    auto back = verify(token, key, 1999);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, grant);

    auto with_metadata = grant;
    with_metadata.metadata = "917";
    auto back_with = verify(sign(with_metadata, key), key, 1999);
    ASSERT_TRUE(back_with);
    EXPECT_EQ(back_with->metadata, "917");

    // What a muted member may still publish, and a token that only changes rights.
    auto restricted = grant;
    restricted.can_publish_sources = {"camera", "screen_share"};
    restricted.purpose = "permission";
    restricted.issued_at = 1500;
    restricted.issue_order = 1'500'000'123;
    auto back_restricted = verify(sign(restricted, key), key, 1999);
    ASSERT_TRUE(back_restricted);
    EXPECT_EQ(*back_restricted, restricted);
}

// Each token the issuer stamps comes after the one before, however fast they are issued.
TEST(MediaToken, IssueOrdersNeverTie) {
    auto last = next_issue_order();
    // Calls this close together could read the same clock value, so a stamp made from the time
    // alone might repeat.
    for (int i = 0; i < 10'000; ++i) {
        const auto next = next_issue_order();
        ASSERT_GT(next, last) << "after " << i << " stamps";
        last = next;
    }
}

TEST(MediaToken, RefusedTokens) {
    auto token = sign(grant, key);
    Key other(32, 0x5b);
    std::string tampered = token;
    // Index 5 lies past the three-character version prefix, and picking B where an A stands makes
    // sure the character really changes.
    tampered[5] = tampered[5] == 'A' ? 'B' : 'A';  // a changed claim keeps its old signature
    const struct {
        std::string token;
        const Key& key;
        std::uint64_t now;
        TokenError error;
    } cases[] = {
        {token, other, 1000, TokenError::bad_signature},
        {tampered, key, 1000, TokenError::bad_signature},
        {token, key, 2000, TokenError::expired},
        {"", key, 1000, TokenError::malformed},
        {"v1.", key, 1000, TokenError::malformed},
        {"v2." + token.substr(3), key, 1000, TokenError::malformed},
        {token.substr(0, token.rfind('.')), key, 1000, TokenError::malformed},
    };
    for (const auto& c : cases) {
        auto result = verify(c.token, c.key, c.now);
        ASSERT_FALSE(result) << c.token;
        EXPECT_EQ(result.error(), c.error) << c.token;
    }
}

TEST(MediaToken, KeyFileNeedsThirtyTwoBytes) {
    auto dir = std::filesystem::temp_directory_path() / ("oru-key-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before it is read.
    std::ofstream(dir / "short") << "0123456789";
    std::ofstream(dir / "good") << std::string(64, 'k');
    EXPECT_FALSE(read_key_file(dir / "short"));
    EXPECT_FALSE(read_key_file(dir / "missing"));
    auto good = read_key_file(dir / "good");
    ASSERT_TRUE(good);
    // A longer key keeps its full length and is not cut to 32.
    EXPECT_EQ(good->size(), 64u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace oru::media_token
