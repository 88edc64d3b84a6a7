/*
 * Checks how ids, tokens and voice room names are read from text and printed. The three parsers
 * differ in strictness: the general one takes a leading plus and leading zeros, the id segment
 * refuses a sign and zero, and the room name also refuses leading zeros.
 */
#include "oru/model/common/ids.hpp"
#include "oru/model/common/token.hpp"
#include "oru/model/voice/voice.hpp"

#include <gtest/gtest.h>

namespace {

using namespace oru::model;

struct U64Case {
    const char* text;
    std::optional<std::uint64_t> value;
};

class SnowflakeParse : public ::testing::TestWithParam<U64Case> {};

// Runs both parsers on the same text, as they must agree on what is accepted as well as on the
// value.
TEST_P(SnowflakeParse, DecimalWithOptionalPlus) {
    const auto& c = GetParam();
    EXPECT_EQ(decimal_u64_from_str(c.text), c.value) << c.text;
    const auto id = parse_snowflake(c.text);
    ASSERT_EQ(id.has_value(), c.value.has_value()) << c.text;
    if (id) {
        EXPECT_EQ(id->value, *c.value);
    }
}

// The largest 64-bit value is accepted, and one more is refused instead of wrapping to 0. Spaces,
// exponents and hex prefixes are refused too, so the whole text has to be digits after at most one
// plus.
INSTANTIATE_TEST_SUITE_P(Cases, SnowflakeParse,
                         ::testing::Values(U64Case{"0", 0}, U64Case{"42", 42}, U64Case{"+42", 42}, U64Case{"007", 7},
                                           U64Case{"18446744073709551615", 18446744073709551615ULL},
                                           U64Case{"+18446744073709551615", 18446744073709551615ULL},
                                           U64Case{"18446744073709551616", std::nullopt},
                                           U64Case{"99999999999999999999", std::nullopt}, U64Case{"", std::nullopt},
                                           U64Case{"+", std::nullopt}, U64Case{"-", std::nullopt},
                                           U64Case{"-1", std::nullopt}, U64Case{"++1", std::nullopt},
                                           U64Case{" 1", std::nullopt}, U64Case{"1 ", std::nullopt},
                                           U64Case{"1e3", std::nullopt}, U64Case{"0x10", std::nullopt}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Snowflake, CreationTimeWorkerAndSequence) {
    EXPECT_EQ(Snowflake{0}.created_at_ms(), 1767225600000ULL);
    // The time sits above bit 22, the worker starts at bit 12 and the sequence takes the low 12
    // bits. The time counts from the base that id 0 gives, hence base + 1234.
    const Snowflake id{(1234ULL << 22) | (5ULL << 12) | 6};
    EXPECT_EQ(id.created_at_ms(), 1767225600000ULL + 1234);
    EXPECT_EQ(id.worker(), 5u);
    EXPECT_EQ(id.sequence(), 6u);
    EXPECT_EQ(fmt_snowflake(Snowflake{18446744073709551615ULL}), "18446744073709551615");
    EXPECT_EQ(debug_string(Snowflake{42}), "Snowflake(42)");
    EXPECT_EQ(debug_string(Timestamp{-5}), "Timestamp(-5)");
}

TEST(Token, DebugFormNeverShowsTheSecret) {
    EXPECT_EQ(debug_string(Token{"secret-abc"}), "Token(<redacted>)");
    // An empty token prints the same, so the output does not even tell whether one is set.
    EXPECT_EQ(debug_string(Token{""}), "Token(<redacted>)");
}

TEST(IdSegment, NonZeroPlainDigitsOnly) {
    EXPECT_EQ(parse_id_segment("1"), 1u);
    // Leading zeros are fine but count towards the limit of 20 characters, which is the length of
    // the largest 64-bit value.
    EXPECT_EQ(parse_id_segment("00000000000000000001"), 1u);             // 20 characters
    EXPECT_EQ(parse_id_segment("000000000000000000001"), std::nullopt);  // 21
    EXPECT_EQ(parse_id_segment("0"), std::nullopt);
    EXPECT_EQ(parse_id_segment("+1"), std::nullopt);
    EXPECT_EQ(parse_id_segment(""), std::nullopt);
    // Twenty digits pass the length limit, yet the value is one too large, so overflow needs its
    // own check.
    EXPECT_EQ(parse_id_segment("18446744073709551616"), std::nullopt);
}

TEST(VoiceRoomName, TwoIdsWithoutLeadingZeros) {
    EXPECT_EQ(parse_voice_room_name("v_12_34"), (VoiceRoomIds{12, 34}));
    EXPECT_EQ(parse_voice_room_name("v_18446744073709551615_1"), (VoiceRoomIds{18446744073709551615ULL, 1}));
    // Each entry breaks one rule, among them a leading zero, a zero id, a missing or third part, a
    // sign, a trailing space, a capital prefix and an overflowing id. Without leading zeros, a
    // pair of ids has just one valid name.
    for (const char* bad : {"v_012_34", "v_0_34", "v_12_", "v__34", "v_12", "x_12_34", "v_12_34_5", "v_+1_2", "v_1_2 ",
                            "V_1_2", "v_18446744073709551616_1", ""}) {
        EXPECT_EQ(parse_voice_room_name(bad), std::nullopt) << bad;
    }
}

}  // namespace
