/*
 * Checks how texts, raw bytes and buffered JSON content turn into the model's stats enumerations,
 * and how member names of an error body turn into numbers. Results are compared as plain strings:
 * an enumerator's number when the input matches, the exact error message when it does not.
 * Renumbering an enumerator or reordering the names listed in a message therefore breaks these
 * tests.
 */
#include "oru/codec/stats/enums.hpp"

#include <gtest/gtest.h>

#include "oru/codec/common/api_error.hpp"
#include "oru/json/document.hpp"

namespace {

namespace json = oru::json;
namespace m = oru::model;
using oru::codec::enum_from_buffered;
using oru::codec::enum_from_bytes;
using oru::codec::enum_from_name;

template <class E>
std::string named(std::string_view text) {
    // Folds both outcomes into one string, so a single comparison covers success and failure. The
    // cast is needed because `std::to_string` takes no scoped enumeration.
    auto r = enum_from_name<E>(text);
    return r ? std::to_string(static_cast<int>(*r)) : r.error().message;
}

TEST(StatsNameMatchers, NamesGiveTheirNumbersExactly) {
    EXPECT_EQ(named<m::IceCandidatePairState>("in-progress"), "2");
    EXPECT_EQ(named<m::IceCandidatePairState>("Frozen"),
              "unknown variant `Frozen`, expected one of `frozen`, `waiting`, `in-progress`, `failed`, `succeeded`");
    EXPECT_EQ(named<m::QualityLimitationReason>("none"), "0");
    // The same text has its own number in each enumeration: `unknown` is 2 here but 0 for
    // `IceRole`.
    EXPECT_EQ(named<m::DtlsRole>("unknown"), "2");
    EXPECT_EQ(named<m::IceRole>("unknown"), "0");
    EXPECT_EQ(named<m::IceTransportState>("closed"), "6");
    EXPECT_EQ(named<m::DtlsTransportState>("failed"), "4");
    EXPECT_EQ(named<m::IceCandidateType>("relay"), "3");
    EXPECT_EQ(named<m::IceServerTransportProtocol>("tls"), "2");
    EXPECT_EQ(named<m::IceTcpCandidateType>("so"), "2");
    EXPECT_EQ(named<m::DataChannelState>("closing"), "2");
    EXPECT_EQ(named<m::DataChannelState>(" open"),
              "unknown variant ` open`, expected one of `connecting`, `open`, `closing`, `closed`");
}

TEST(StatsNameMatchers, BytesAreQuotedAsTextWhenUnknown) {
    ASSERT_TRUE(enum_from_bytes<m::IceCandidateType>("srflx"));
    EXPECT_EQ(*enum_from_bytes<m::IceCandidateType>("srflx"), m::IceCandidateType::srflx);
    // 0xFF can occur nowhere in UTF-8, so the message shows U+FFFD, the three bytes EF BF BD, in
    // its place and stays valid text.
    auto bad = enum_from_bytes<m::IceCandidateType>("ho\xffst");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "unknown variant `ho\xEF\xBF\xBDst`, expected one of `host`, `srflx`, `prflx`, `relay`");
}

TEST(StatsNameMatchers, BufferedContentTakesAStringOrAOneEntryMap) {
    struct Case {
        const char* doc;
        const char* result;
    };
    const Case cases[] = {
        {R"("relay")", "3"},
        {R"({"relay":null})", "3"},
        {R"({"relay":{}})", "3"},
        {R"({"relay":1})", "invalid type: integer `1`, expected unit"},
        {R"({"relay":{"a":1}})", "invalid type: map, expected unit"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"(3)", "invalid type: integer `3`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"({"Relay":null})", "unknown variant `Relay`, expected one of `host`, `srflx`, `prflx`, `relay`"},
    };
    // In the map form the single key is the name and its value must be empty: null and `{}` pass,
    // while 1 and `{"a":1}` fail.
    for (const auto& c : cases) {
        auto content = json::Content::parse(c.doc);
        ASSERT_TRUE(content) << c.doc;
        auto r = enum_from_buffered<m::IceCandidateType>(std::move(*content));
        EXPECT_EQ(r ? std::to_string(static_cast<int>(*r)) : r.error().message, c.result) << c.doc;
    }
}

TEST(ErrorBodyMembers, NamesGiveTheirNumbersAndAnyOtherNine) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"code", 0},        {"message", 1},       {"retryAfterMs", 2}, {"key", 3},  {"errors", 4}, {"verification", 5},
        {"otherDevice", 6}, {"deletionDueAt", 7}, {"guildIds", 8},     {"Code", 9}, {"", 9},       {"guildIds ", 9},
        {"type", 9},
    };
    // Nine names take 0 to 8, and 9 stands for no match. Matching is exact, so `Code` and
    // `guildIds ` with its trailing space both give 9.
    for (const auto& [name, number] : cases) EXPECT_EQ(oru::codec::error_body_member(name), number) << name;
    // An extra member reads like the same body without it.
    auto with = json::from_text<m::ErrorBody>(R"({"code":50001,"hint":{"x":[1]},"message":"Missing Access"})");
    auto without = json::from_text<m::ErrorBody>(R"({"code":50001,"message":"Missing Access"})");
    ASSERT_TRUE(with && without);
    EXPECT_EQ(*with, *without);
}

}  // namespace
