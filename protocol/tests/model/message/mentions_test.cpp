/*
 * Checks how user ids are pulled out of message text and how a message, or its poll's question, is
 * shortened to a one-line reply preview. Both concerns meet in the last test, where the cut must
 * treat a mention as one unit.
 */
#include "oru/model/message/mentions.hpp"

#include <gtest/gtest.h>

namespace {

using namespace oru::model;
using namespace oru::model::server_core;

std::vector<Snowflake> ids(std::initializer_list<std::uint64_t> v) {
    std::vector<Snowflake> out;
    for (auto x : v) out.push_back(Snowflake{x});
    return out;
}

TEST(UserMentions, DistinctInOrderOfFirstAppearance) {
    EXPECT_EQ(parse_user_mentions("hi <@5> and <@3>, again <@5>"), ids({5, 3}));
    // A failed start must not swallow what follows: the scan still finds the mention that begins
    // at the second "<@".
    EXPECT_EQ(parse_user_mentions("<@<@7>"), ids({7}));
    EXPECT_EQ(parse_user_mentions("<@7><@8>"), ids({7, 8}));
    EXPECT_EQ(parse_user_mentions("<@> <@x1> <@!9> <@ 1> <@1"), ids({}));
    // The first id is one above the 64-bit maximum and is dropped rather than wrapped to 0.
    EXPECT_EQ(parse_user_mentions("<@18446744073709551616> <@18446744073709551615>"), ids({18446744073709551615ULL}));
    EXPECT_EQ(parse_user_mentions("<@+4>"), ids({}));
}

TEST(ReplySnippet, ShortTextCollapsesWhiteSpace) {
    EXPECT_EQ(reply_snippet("a  b\n\n\tc"), "a b c");
    EXPECT_EQ(reply_snippet(""), "");
    EXPECT_EQ(reply_snippet("", "Lunch?"), "📊 Lunch?");
    EXPECT_EQ(reply_snippet("text", "Lunch?"), "text");
    EXPECT_EQ(reply_snippet(" \n\t", "Lunch?"), "📊 Lunch?");
}

TEST(ReplySnippet, LongTextIsCutAtHundredCharacters) {
    const std::string text(150, 'x');
    EXPECT_EQ(reply_snippet(text), std::string(100, 'x') + "…");
    EXPECT_EQ(reply_snippet(std::string(100, 'x')), std::string(100, 'x'));
    // Trailing spaces before the cut go.
    EXPECT_EQ(reply_snippet(std::string(99, 'x') + "   yyyy"), std::string(99, 'x') + "…");
    // Characters, not bytes.
    std::string wide;
    for (int i = 0; i < 120; ++i) wide += "ş";
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "ş";
    EXPECT_EQ(reply_snippet(wide), expected + "…");
}

TEST(ReplySnippet, CutDoesNotSplitAMention) {
    const std::string head(95, 'a');
    // The mention would fill characters 97 to 108, across the cut at 100, so it goes whole, and
    // the space before it goes too.
    EXPECT_EQ(reply_snippet(head + " <@123456789> tail tail tail"), head + "…");
    // A mention that ends exactly at the cut stays whole.
    const std::string head2(95, 'b');
    EXPECT_EQ(reply_snippet(head2 + "<@12>" + std::string(10, 'c')), head2 + "<@12>…");
}

}  // namespace
