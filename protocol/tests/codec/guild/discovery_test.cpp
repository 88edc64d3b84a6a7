// The guild directory, join requests and linked external ids.

#include "oru/codec/account/linked_ids.hpp"
#include "oru/codec/guild/discovery.hpp"
#include "codec_test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace m = oru::model;
using namespace codec_test;

// The keys a directory entry cannot do without, kept without the surrounding braces so that card()
// can append more.
constexpr std::string_view card_keys =
    R"("id":"10","name":"Club","access":"public","memberCount":120,"onlineCount":7,"createdAt":1000)";

// Builds one guild object. The extra keys go after the required ones, with a comma only when there
// are some, so an empty argument still gives valid JSON. Passing a key that card_keys already
// holds produces a repeated key, not a replacement.
std::string card(std::string_view extra = "") {
    std::string doc = "{" + std::string(card_keys);
    if (!extra.empty()) doc += "," + std::string(extra);
    return doc + "}";
}

TEST(DiscoveryGuild, OnlyTheRequiredKeysReadAndWriteBackWithNulls) {
    for (const auto s : sources) {
        auto g = read_from<m::DiscoveryGuild>(s, card());
        ASSERT_TRUE(g) << source_name(s) << ": " << g.error().message;
        EXPECT_FALSE(g->member);
        EXPECT_FALSE(g->requested);
        EXPECT_EQ(g->rejected_until, std::nullopt);
        // Absent optional texts are written as null and the two flags as false, but rejectedUntil
        // is left out entirely when it has no value.
        EXPECT_EQ(json::to_text(*g),
                  R"({"id":"10","name":"Club","icon":null,"banner":null,"description":null,"category":null,)"
                  R"("locale":null,"access":"public","memberCount":120,"onlineCount":7,"createdAt":1000,)"
                  R"("member":false,"requested":false})");
    }
}

TEST(DiscoveryGuild, OptionalKeysAndEnumerationFallbacks) {
    struct Case {
        std::string_view extra;
        std::string_view written_tail;  // the text from "access" on, or the error
    };
    // Zero is a real rejectedUntil and is written back, while null counts as absent. An unknown
    // category falls back to unknown, but an unknown locale is an error, and locale names are
    // case-sensitive. An enumeration may also be spelled as an object with one key and a null
    // value, as in the music case.
    const Case cases[] = {
        {R"("rejectedUntil":0)", R"("member":false,"requested":false,"rejectedUntil":0})"},
        {R"("rejectedUntil":null,"member":true)", R"("member":true,"requested":false})"},
        {R"("category":"knitting","locale":"de")", R"("category":"unknown","locale":"de","access")"},
        {R"("category":{"music":null})", R"("category":"music","locale":null,"access")"},
        {R"("locale":"pt")", "error: unknown variant `pt`, expected one of `tr`, `en`, `de`, `fr`, `es`"},
        {R"("locale":"DE")", "error: unknown variant `DE`, expected one of `tr`, `en`, `de`, `fr`, `es`"},
        {R"("member":null)", "error: invalid type: null, expected a boolean"},
    };
    for (const auto& c : cases) {
        const auto out = rewrite<m::DiscoveryGuild>(card(c.extra));
        // Errors are compared whole; successful output is only searched for the fragment. A
        // fragment that ends in a closing brace also proves that nothing follows it, which is how
        // the null rejectedUntil case shows that the key is dropped.
        if (c.written_tail.starts_with("error: ")) {
            EXPECT_EQ(out, c.written_tail) << c.extra;
        } else {
            EXPECT_NE(out.find(c.written_tail), std::string::npos) << c.extra << " -> " << out;
        }
    }
    // card_keys already has an access key, so this document repeats it and must fail; finding
    // "error" at position 0 means the result starts with it.
    EXPECT_EQ(rewrite<m::DiscoveryGuild>(card(R"("access":"secret")")).find("error"), 0u) << "a repeated access key";
    // The fallback for an unknown access value therefore needs a document written out by hand,
    // with access given once.
    EXPECT_NE(rewrite<m::DiscoveryGuild>(R"({"id":"1","name":"n","access":"secret","memberCount":0,)"
                                         R"("onlineCount":0,"createdAt":0})")
                  .find(R"("access":"unknown")"),
              std::string::npos);
    EXPECT_EQ(message_of<m::DiscoveryGuild>(R"({"id":"1","name":"n","memberCount":0,"onlineCount":0,"createdAt":0})"),
              "missing field `access`");
    // Counts must be JSON numbers; a quoted number is not converted, unlike ids, which must be
    // quoted.
    EXPECT_EQ(message_of<m::DiscoveryGuild>(R"({"id":"1","name":"n","access":"public","memberCount":"12",)"
                                            R"("onlineCount":0,"createdAt":0})"),
              R"(invalid type: string "12", expected u64)");
}

TEST(DiscoveryGuild, ArrayFormMayLeaveOutTheOptionalKeysBeforeAccessOnlyAtTheEnd) {
    // Eleven elements reach exactly as far as createdAt, the last required one. The three after
    // it, member, requested and rejectedUntil, may be missing.
    const std::string eleven = R"(["1","n",null,null,null,null,null,"closed",1,2,3])";
    // One element shorter, so createdAt at index 10 is missing and the error reports length 10.
    const std::string ten = R"(["1","n",null,null,null,null,null,"closed",1,2])";
    for (const auto s : sources) {
        EXPECT_EQ(message_of<m::DiscoveryGuild>(s, eleven), "<read>") << source_name(s);
        EXPECT_EQ(message_of<m::DiscoveryGuild>(s, ten),
                  "invalid length 10, expected struct DiscoveryGuild with 14 elements")
            << source_name(s);
        // Only three elements are given, yet the error says 7. The missing banner, description,
        // category and locale at indexes 3 to 6 are optional and pass, and the first required gap
        // is access at index 7.
        EXPECT_EQ(message_of<m::DiscoveryGuild>(s, R"(["1","n","icon.png"])"),
                  "invalid length 7, expected struct DiscoveryGuild with 14 elements")
            << source_name(s);
    }
}

TEST(DiscoveryPage, AFaultyGuildFailsThePage) {
    auto empty = json::from_text<m::DiscoveryPage>(R"({"guilds":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->guilds.empty());
    // A missing nextCursor reads as no value, not as an empty string.
    EXPECT_EQ(empty->next_cursor, std::nullopt);
    auto page = json::from_text<m::DiscoveryPage>("{\"nextCursor\":\"c2\",\"guilds\":[" + card() + "]}");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->guilds.size(), 1u);
    EXPECT_EQ(page->next_cursor, "c2");
    // The first guild is valid and the second has a bad locale. The page fails with the guild's
    // own message instead of dropping the bad entry.
    EXPECT_EQ(message_of<m::DiscoveryPage>("{\"guilds\":[" + card() + "," + card(R"("locale":"pt")") + "]}"),
              "unknown variant `pt`, expected one of `tr`, `en`, `de`, `fr`, `es`");
    // A null list is not taken as an empty one, and leaving the key out fails as well.
    EXPECT_EQ(message_of<m::DiscoveryPage>(R"({"guilds":null})"), "invalid type: null, expected a sequence");
    EXPECT_EQ(message_of<m::DiscoveryPage>(R"({"nextCursor":"x"})"), "missing field `guilds`");
}

TEST(JoinRequest, StatusFallbackAndArrayForm) {
    struct Case {
        std::string_view doc;
        std::string_view written;
    };
    // An unknown status falls back to unknown, but a null status is an error. In the two-element
    // array the missing message at index 2 is optional, so the failure comes at createdAt, index
    // 3, and reports length 3.
    const Case cases[] = {
        {R"({"guildId":"3","status":"expired","createdAt":4})",
         R"({"guildId":"3","status":"unknown","message":null,"createdAt":4})"},
        {R"({"guildId":"3","status":{"approved":null},"message":"hi","createdAt":4})",
         R"({"guildId":"3","status":"approved","message":"hi","createdAt":4})"},
        {R"(["3","withdrawn",null,4])", R"({"guildId":"3","status":"withdrawn","message":null,"createdAt":4})"},
        {R"(["1","pending"])", "error: invalid length 3, expected struct JoinRequest with 4 elements"},
        {R"({"guildId":"3","status":null,"createdAt":4})", "error: expected value"},
        {R"({"guildId":"3","createdAt":4})", "error: missing field `status`"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite<m::JoinRequest>(c.doc), c.written) << c.doc;
}

TEST(GuildJoinRequest, EveryKeyIsWrittenAndTheCountsAreChecked) {
    constexpr std::string_view user = R"({"id":"8","username":"asker"})";
    // The tail is placed right after the last fixed key, so it must be empty or begin with a
    // comma.
    const auto doc = [&](std::string_view tail) {
        return R"({"id":"1","userId":"8","user":)" + std::string(user) + R"(,"message":null,"createdAt":2,)" +
               R"("userCreatedAt":3)" + std::string(tail) + "}";
    };
    // The user is given with two keys but written back with all of its keys, the absent ones as
    // null and bot as false.
    EXPECT_EQ(rewrite<m::GuildJoinRequest>(doc(R"(,"mutualGuilds":4)")),
              R"({"id":"1","userId":"8","user":{"id":"8","username":"asker","displayName":null,"avatar":null,)"
              R"("banner":null,"bio":null,"bot":false},"message":null,"createdAt":2,"userCreatedAt":3,)"
              R"("mutualGuilds":4})");
    EXPECT_EQ(message_of<m::GuildJoinRequest>(doc("")), "missing field `mutualGuilds`");
    EXPECT_EQ(message_of<m::GuildJoinRequest>(doc(R"(,"mutualGuilds":-1)")),
              "invalid value: integer `-1`, expected u32");
    // 4294967296 is 2 to the power 32, one more than a u32 can hold. It must be refused, not
    // wrapped to 0.
    EXPECT_EQ(message_of<m::GuildJoinRequest>(doc(R"(,"mutualGuilds":4294967296)")),
              "invalid value: integer `4294967296`, expected u32");
    // Three elements are given; message at index 3 may be missing, so the first required gap is
    // createdAt at index 4.
    EXPECT_EQ(message_of<m::GuildJoinRequest>(R"(["1","8",)" + std::string(user) + "]"),
              "invalid length 4, expected struct GuildJoinRequest with 7 elements");
}

TEST(RequestJoinRequest, MessageOnlyWhenGiven) {
    // An unset message leaves the key out here, whereas GuildJoinRequest above writes it as null.
    EXPECT_EQ(json::to_text(m::RequestJoinRequest{}), "{}");
    EXPECT_EQ(json::to_text(m::RequestJoinRequest{"hi"}), R"({"message":"hi"})");
}

// ---- Linked ids ------------------------------------------------------------------

TEST(LinkedId, ProviderFallbackAndTheSetterKey) {
    struct Case {
        std::string_view doc;
        std::string_view written;
    };
    // Keys may come in any order but are written in a fixed one. A null setBy is dropped on
    // writing, an unrecognized provider becomes unknown, and externalId keeps its spaces and
    // letter case. In the three-element array setBy at index 3 is optional, so the error reports
    // length 4, where createdAt is due.
    const Case cases[] = {
        {R"({"provider":"tessel","externalId":"x","userId":"5","setBy":null,"createdAt":1})",
         R"({"provider":"tessel","externalId":"x","userId":"5","createdAt":1})"},
        {R"({"createdAt":1,"userId":"5","externalId":"x","provider":{"tessel":null}})",
         R"({"provider":"tessel","externalId":"x","userId":"5","createdAt":1})"},
        {R"({"provider":"github","externalId":" A b ","userId":"5","setBy":"9","createdAt":1})",
         R"({"provider":"unknown","externalId":" A b ","userId":"5","setBy":"9","createdAt":1})"},
        {R"(["tessel","x","5",null,1])", R"({"provider":"tessel","externalId":"x","userId":"5","createdAt":1})"},
        {R"(["tessel","x","5"])", "error: invalid length 4, expected struct LinkedId with 5 elements"},
        {R"({"externalId":"x","userId":"5","createdAt":1})", "error: missing field `provider`"},
        {R"({"provider":"tessel","externalId":"x","userId":5,"createdAt":1})",
         "error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"provider":"tessel","externalId":"x","userId":"5","createdAt":"1"})",
         R"(error: invalid type: string "1", expected u64)"},
    };
    // Every case must give the same text or error from each source, so a new case here must not
    // depend on rules that differ between them, such as repeated keys.
    for (const auto& c : cases) {
        for (const auto s : sources) {
            EXPECT_EQ(rewrite<m::LinkedId>(c.doc, s), c.written) << source_name(s) << ": " << c.doc;
        }
    }
}

TEST(LinkedIds, TheListIsRequiredAndMustBeAnArray) {
    auto empty = json::from_text<m::LinkedIds>(R"({"links":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->links.empty());
    EXPECT_EQ(message_of<m::LinkedIds>("{}"), "missing field `links`");
    EXPECT_EQ(message_of<m::LinkedIds>(R"({"links":null})"), "invalid type: null, expected a sequence");
    // An array is read as the positional form of the record, not as the list itself. The list
    // would be element 0, so an empty array lacks it.
    EXPECT_EQ(message_of<m::LinkedIds>("[]"), "invalid length 0, expected struct LinkedIds with 1 element");
}

TEST(UserIdObject, OneQuotedId) {
    EXPECT_EQ(json::to_text(m::RelationshipRemove{m::Snowflake{42}}), R"({"userId":"42"})");
    // The largest 64-bit id must come out digit for digit. Quoting it matters because readers that
    // hold JSON numbers as doubles lose exactness above 2 to the power 53.
    EXPECT_EQ(json::to_text(m::SetLinkedIdRequest{m::Snowflake{18446744073709551615ull}}),
              R"({"userId":"18446744073709551615"})");
}

}  // namespace
