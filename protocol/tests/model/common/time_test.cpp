/*
 * Checks the conversion between RFC 3339 text and milliseconds since 1970, and the building of
 * ULIDs from a time and 80 random bits. Two tables drive the parser, in its lenient and strict
 * forms, and the formatter; a round trip then joins them. The ULID tests pass fixed times and
 * bytes wherever an exact text is expected, and a manual clock with a seeded generator where the
 * sources themselves are under test.
 */
#include "oru/model/common/time.hpp"

#include "oru/base/clock.hpp"
#include "oru/base/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace oru::model;

// An empty optional means the text is refused. The two forms have separate columns because they
// disagree on times before 1970: the lenient one clamps to 0, the strict one refuses.
struct ParseCase {
    const char* text;
    std::optional<std::uint64_t> lenient;
    std::optional<std::uint64_t> strict;
};

class Rfc3339Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Rfc3339Parse, LenientAndStrictForms) {
    const auto& c = GetParam();
    EXPECT_EQ(parse_rfc3339_ms(c.text), c.lenient) << c.text;
    EXPECT_EQ(parse_rfc3339_ms_strict(c.text), c.strict) << c.text;
}

// 2026-01-01T00:00:00Z in milliseconds; the table states nearby times as distances from it.
constexpr std::uint64_t y2026 = 1767225600000ULL;
const auto none = std::optional<std::uint64_t>{};

// An offset is subtracted to reach UTC: midnight at +01:00 is 23:00 the day before, hence y2026 -
// 3600000. Fractions are padded or cut to three digits without rounding, so .5 is 500 ms and
// .123999 is 123 ms. The range check uses the UTC result: 00:30 at +01:00 on 1970-01-01 lies half
// an hour before the epoch and counts as too early.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc3339Parse,
    ::testing::Values(ParseCase{"2026-01-01T00:00:00Z", y2026, y2026}, ParseCase{"2026-01-01t00:00:00z", y2026, y2026},
                      ParseCase{"2026-01-01 00:00:00+01:00", y2026 - 3600000, y2026 - 3600000},
                      ParseCase{"2025-12-31T23:30:00-00:30", y2026, y2026},
                      ParseCase{"2026-01-01T00:00:00.123Z", y2026 + 123, y2026 + 123},
                      ParseCase{"2026-01-01T00:00:00.5Z", y2026 + 500, y2026 + 500},
                      ParseCase{"2026-01-01T00:00:00.12Z", y2026 + 120, y2026 + 120},
                      ParseCase{"2026-01-01T00:00:00.123999Z", y2026 + 123, y2026 + 123},
                      // Leap second 60 counts as 59.
                      ParseCase{"2025-12-31T23:59:60Z", y2026 - 1000, y2026 - 1000},
                      ParseCase{"2024-02-29T00:00:00Z", 1709164800000ULL, 1709164800000ULL},
                      ParseCase{"2000-02-29T00:00:00Z", 951782400000ULL, 951782400000ULL},
                      ParseCase{"1970-01-01T00:00:00Z", 0, 0},
                      // Before 1970: 0 for the lenient form, refused by the strict one.
                      ParseCase{"1969-12-31T23:59:59Z", 0, none}, ParseCase{"0000-01-01T00:00:00Z", 0, none},
                      ParseCase{"1970-01-01T00:30:00+01:00", 0, none},
                      // Refused by both.
                      ParseCase{"2023-02-29T00:00:00Z", none, none}, ParseCase{"1900-02-29T00:00:00Z", none, none},
                      ParseCase{"2026-02-30T00:00:00Z", none, none}, ParseCase{"2026-13-01T00:00:00Z", none, none},
                      ParseCase{"2026-00-01T00:00:00Z", none, none}, ParseCase{"2026-01-00T00:00:00Z", none, none},
                      ParseCase{"2026-01-01T24:00:00Z", none, none}, ParseCase{"2026-01-01T00:60:00Z", none, none},
                      ParseCase{"2026-01-01T00:00:61Z", none, none}, ParseCase{"2026-01-01T00:00:00", none, none},
                      ParseCase{"2026-01-01T00:00:00.Z", none, none}, ParseCase{"2026-01-01X00:00:00Z", none, none},
                      ParseCase{"2026-01-01T00:00:00+24:00", none, none},
                      ParseCase{"2026-01-01T00:00:00+01:60", none, none},
                      ParseCase{"2026-01-01T00:00:00+0100", none, none}, ParseCase{"2026-01-01T00:00:00Z ", none, none},
                      ParseCase{" 2026-01-01T00:00:00Z", none, none}, ParseCase{"2026-1-01T00:00:00Z", none, none},
                      ParseCase{"2026-01-01T0a:00:00Z", none, none}, ParseCase{"", none, none}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Rfc3339Parse, OnlyTheStrictFormTakesTextsLongerThan40Bytes) {
    // 20 characters up to the dot, 30 digits and the "Z" make 51, well above the limit. The text
    // below has 19 digits and lands exactly on 40, which the lenient form still accepts.
    const std::string long_fraction = "2026-01-01T00:00:00." + std::string(30, '1') + "Z";
    ASSERT_GT(long_fraction.size(), 40u);
    EXPECT_EQ(parse_rfc3339_ms(long_fraction), std::nullopt);
    EXPECT_EQ(parse_rfc3339_ms_strict(long_fraction), y2026 + 111);
    const std::string forty = "2026-01-01T00:00:00." + std::string(19, '9') + "Z";
    ASSERT_EQ(forty.size(), 40u);
    // Nineteen nines still give 999 ms: the extra digits are cut off, so the value can't round up
    // into the next second.
    EXPECT_EQ(parse_rfc3339_ms(forty), y2026 + 999);
}

struct FormatCase {
    std::int64_t ms;
    const char* text;
};

class Rfc3339Format : public ::testing::TestWithParam<FormatCase> {};

// The fraction is left out when the milliseconds are 0 and otherwise has three digits, so 1 ms is
// written as .001. Negative input counts back from the epoch: -1 is the last millisecond of 1969,
// not a negative fraction.
TEST_P(Rfc3339Format, WritesUtcWithMillisecondsOnlyWhenSet) {
    EXPECT_EQ(format_rfc3339_ms(GetParam().ms), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, Rfc3339Format,
                         ::testing::Values(FormatCase{0, "1970-01-01T00:00:00Z"},
                                           FormatCase{1767225600000LL, "2026-01-01T00:00:00Z"},
                                           FormatCase{1769850307250LL, "2026-01-31T09:05:07.250Z"},
                                           FormatCase{1709164800001LL, "2024-02-29T00:00:00.001Z"},
                                           FormatCase{-1, "1969-12-31T23:59:59.999Z"},
                                           FormatCase{253402300799999LL, "9999-12-31T23:59:59.999Z"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Rfc3339, FormatThenParseRoundTrips) {
    // No negative values here, because the lenient parser turns times before 1970 into 0 and they
    // would not come back.
    for (const std::int64_t ms : {0LL, 1LL, 999LL, 951782400000LL, 1767225600123LL, 4102444799999LL}) {
        EXPECT_EQ(parse_rfc3339_ms(format_rfc3339_ms(ms)), static_cast<std::uint64_t>(ms)) << ms;
    }
}

// Ten equal bytes, the 80 random bits of a ULID; a fixed fill makes the result predictable.
std::array<std::uint8_t, 10> bytes(std::uint8_t fill) {
    std::array<std::uint8_t, 10> b{};
    b.fill(fill);
    return b;
}

TEST(Ulid, LengthAlphabetAndTimeBits) {
    const std::string zero = new_ulid(0, bytes(0));
    EXPECT_EQ(zero, std::string(26, '0'));
    // Ten characters of 5 bits hold 50 bits but the time has 48, so the first character carries
    // just 3 of them and can't go above "7".
    const std::string ones = new_ulid(0xFFFFFFFFFFFFULL, bytes(0xFF));
    EXPECT_EQ(ones, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");

    // 48 bits of time sit in the first 10 characters, the random bits after them.
    const std::string t = new_ulid(1767225600000ULL, bytes(0));
    EXPECT_EQ(t.substr(10), std::string(16, '0'));
    // Other random bytes leave the time part untouched, so no bits leak across the border between
    // the two parts.
    EXPECT_EQ(new_ulid(1767225600000ULL, bytes(0xAB)).substr(0, 10), t.substr(0, 10));
    // Bits above 48 of the time are not kept.
    EXPECT_EQ(new_ulid((1ULL << 48) | 5, bytes(0)), new_ulid(5, bytes(0)));
}

TEST(Ulid, KnownValue) {
    // 0x01 in the lowest random byte is the last character "1"; time 1 ms gives
    // "0000000001" as the time part.
    std::array<std::uint8_t, 10> r{};
    // The last array element is the lowest byte, so the random part is big-endian.
    r[9] = 1;
    EXPECT_EQ(new_ulid(1, r), "00000000010000000000000001");
    // Each character is a base-32 digit: 32 is one times 32 plus 0, so the text ends in "10".
    EXPECT_EQ(ulid_text(0, 32), "00000000000000000000000010");
}

// The same random bytes are used throughout, so the time decides the order. The step from 31 to 32
// matters because the digit wraps from "Z" to "0" and carries into the next character. The empty
// start value sorts before the first id.
TEST(Ulid, TimePartOrdersLikeTheTime) {
    std::string previous;
    for (std::uint64_t ms :
         {0ULL, 1ULL, 31ULL, 32ULL, 1000ULL, 1767225600000ULL, 1767225600001ULL, 0xFFFFFFFFFFFFULL}) {
        const std::string id = new_ulid(ms, bytes(0x5A));
        EXPECT_LT(previous, id);
        previous = id;
    }
}

TEST(Ulid, FreshNoncesUseTheAlphabetAndDiffer) {
    std::set<std::string> seen;
    const std::uint64_t before = now_millis();
    for (int i = 0; i < 100; ++i) {
        const std::string id = new_ulid();
        ASSERT_EQ(id.size(), 26u);
        EXPECT_EQ(id.find_first_not_of(ulid_alphabet), std::string::npos) << id;
        // The lower bound was taken before the loop, and only the time parts are compared, since
        // the random part may fall on either side. This expects the system clock not to step back
        // during the test.
        EXPECT_GE(id.substr(0, 10), new_ulid(before, bytes(0)).substr(0, 10));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Ulid, TakesItsTimeAndBitsFromTheGivenSources) {
    oru::base::ManualClock clock(1767225600000LL);
    oru::base::SeededRandom random(7);
    const std::string a = new_ulid(clock, random);
    // The manual clock stands still between the calls, so the ids share a time part and differ
    // through the generator, which has moved on.
    const std::string b = new_ulid(clock, random);
    EXPECT_EQ(a.substr(0, 10), new_ulid(1767225600000ULL, bytes(0)).substr(0, 10));
    EXPECT_EQ(a.substr(0, 10), b.substr(0, 10));  // same millisecond
    EXPECT_NE(a, b);
    // The first generator has already been used twice, so a new one with the same seed is needed
    // to repeat the first id.
    oru::base::SeededRandom again(7);
    EXPECT_EQ(new_ulid(clock, again), a);  // the bits come from the source alone

    // A clock set before 1970 counts as 0; a plain conversion to unsigned would give a huge time
    // instead.
    clock.set_unix_millis(-5000);
    EXPECT_EQ(new_ulid(clock, random).substr(0, 10), std::string(10, '0'));
    EXPECT_EQ(now_millis(clock), 0u);
}

}  // namespace
