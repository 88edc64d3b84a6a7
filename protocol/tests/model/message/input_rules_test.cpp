/*
 * Pins the exact field name and message text of refused input, and the order in which competing
 * faults are found. Results that carry an ApiError go through refusal(), which reduces them to one
 * FieldError, so accepted and refused input are compared in the same way. The content and waveform
 * rules run as parameter tables; the other tests are plain, with many inputs sitting right at the
 * edge of a range. Where an input breaks several rules at once, the expected error shows which
 * check has to run first.
 */
#include "oru/model/message/input_rules.hpp"

#include <gtest/gtest.h>

namespace {

using namespace oru::model;
using namespace oru::model::server_core;

// The one field error of a refusal, or {"", ""} when the check passed.
template <class T>
FieldError refusal(const std::expected<T, ApiError>& r) {
    // The empty FieldError returned here equals `pass`, so a single EXPECT_EQ covers both
    // outcomes.
    if (r) return {};
    const auto* v = r.error().template get_if<ApiError::Validation>();
    EXPECT_NE(v, nullptr);
    // The "?" pair matches none of the expected errors. A refusal with several field errors
    // therefore fails at the caller's comparison, and an error of another kind is not dereferenced
    // through a null pointer.
    if (!v || v->errors.size() != 1) return {"?", "?"};
    return v->errors.front();
}

const FieldError pass{};

struct ContentCase {
    const char* name;
    std::string content;
    // Any count above zero lets the content be empty or blank, since the message then has
    // something else to show.
    std::size_t other_parts;
    FieldError expected;
};

class MessageContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(MessageContent, Rules) {
    const auto& c = GetParam();
    EXPECT_EQ(refusal(validate_message_content(c.content, c.other_parts)), c.expected) << c.name;
}

// The first text names a lower bound and the fourth does not: `at_most` belongs to blank content
// beside another part, where zero characters are allowed.
const FieldError length_1_4000{"content", "must be 1 to 4000 characters"};
const FieldError blank{"content", "must not be blank"};
const FieldError control{"content", "control characters"};
const FieldError at_most{"content", "must be at most 4000 characters"};

// Beside another part, blank text only has to meet the upper limit and the control check, but one
// visible character brings the full rule back. So 4001 spaces with two parts give `at_most`, while
// 4001 letters with one part give `length_1_4000`. Test names are built from the index because
// gtest names cannot hold the spaces in the readable ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageContent,
    ::testing::Values(ContentCase{"plain text", "hello", 0, pass},
                      ContentCase{"tab and line breaks are allowed", "a\tb\r\nc", 0, pass},
                      ContentCase{"empty alone", "", 0, length_1_4000}, ContentCase{"spaces alone", "   ", 0, blank},
                      ContentCase{"unicode white space alone", "\u3000\u00a0", 0, blank},
                      ContentCase{"4000 characters", std::string(4000, 'a'), 0, pass},
                      ContentCase{"4001 characters", std::string(4001, 'a'), 0, length_1_4000},
                      // 4000 two-byte characters are 8000 bytes but 4000 characters.
                      ContentCase{"characters, not bytes",
                                  [] {
                                      std::string s;
                                      for (int i = 0; i < 4000; ++i) s += "é";
                                      return s;
                                  }(),
                                  0, pass},
                      ContentCase{"bell", "a\x07", 0, control}, ContentCase{"delete", "a\x7f", 0, control},
                      ContentCase{"C1 control", "a\u0085b", 0, control},
                      ContentCase{"empty beside an attachment", "", 1, pass},
                      ContentCase{"blank beside an attachment", "  \n", 1, pass},
                      ContentCase{"blank too long beside a part", std::string(4001, ' '), 2, at_most},
                      ContentCase{"blank with a control beside a part", " \x01 ", 1, control},
                      ContentCase{"text beside a part follows the full rule", std::string(4001, 'a'), 1,
                                  length_1_4000}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(RequiredContent, ChecksInOrderLengthBlankControl) {
    EXPECT_EQ(refusal(validate_required_content(std::string(4001, ' '))), length_1_4000);
    // The control character is not white space, so this text is not blank and gets as far as the
    // last check.
    EXPECT_EQ(refusal(validate_required_content(" \x01 ")), control);
    EXPECT_EQ(refusal(validate_required_content("   ")), blank);
}

TEST(CheckTextLength, RangeThenControlIncludingTab) {
    // Both limits are inclusive; two characters is the lowest length that passes here.
    EXPECT_EQ(refusal(check_text_length("name", "ab", 2, 32)), pass);
    EXPECT_EQ(refusal(check_text_length("name", "a", 2, 32)), (FieldError{"name", "must be 2 to 32 characters"}));
    // Three characters are within range, so the control check is reached. It refuses the tab that
    // message content accepts.
    EXPECT_EQ(refusal(check_text_length("name", "a\tb", 2, 32)), (FieldError{"name", "control characters"}));
}

TEST(CustomId, OneToHundredCharactersWithoutControls) {
    // Each refusal of a customId carries the same text, so the order of the checks within it
    // cannot be seen from outside.
    const FieldError bad{"customId", "not a valid customId"};
    EXPECT_EQ(refusal(validate_custom_id("vote:1")), pass);
    EXPECT_EQ(refusal(validate_custom_id(std::string(100, 'x'))), pass);
    EXPECT_EQ(refusal(validate_custom_id(std::string(101, 'x'))), bad);
    EXPECT_EQ(refusal(validate_custom_id("")), bad);
    EXPECT_EQ(refusal(validate_custom_id("a\tb")), bad);
    // U+009F is the last C1 control and takes two bytes in UTF-8, so testing single bytes below
    // 0x20 would miss it.
    EXPECT_EQ(refusal(validate_custom_id("a\u009fb")), bad);
}

TEST(ExternalId, TrimmedFifteenToTwentyDigits) {
    // The returned value is the trimmed text, not the input, and the 15 digits are counted after
    // trimming.
    EXPECT_EQ(validate_external_id("  123456789012345\n"), "123456789012345");
    const FieldError bad{"externalId", "15 to 20 digits"};
    EXPECT_EQ(refusal(validate_external_id("12345678901234")), bad);
    EXPECT_EQ(refusal(validate_external_id("123456789012345678901")), bad);
    // Fifteen characters, so the length is right and only the letter causes the refusal.
    EXPECT_EQ(refusal(validate_external_id("12345678901234a")), bad);
    // Trimming touches the ends only; a space between digits stays and is refused.
    EXPECT_EQ(refusal(validate_external_id("1234567 89012345")), bad);
}

TEST(LanguageCode, PrimaryAndOptionalSecondSubtag) {
    // The first subtag is two or three lower-case letters; the optional second is 2 to 8
    // characters and may be digits, as in "es-419".
    for (const char* ok : {"en", "tur", "en-us", "zh-hant", "es-419", "de-12345678"})
        EXPECT_TRUE(is_language_code(ok)) << ok;
    for (const char* bad : {"", "e", "engl", "En", "en-", "-us", "en-u", "en-123456789", "en-us-x", "en_us", "e1"}) {
        EXPECT_FALSE(is_language_code(bad)) << bad;
    }
}

TEST(GifId, AsciiWordCharactersAndDashUpTo128Bytes) {
    EXPECT_TRUE(is_gif_id("AbC-12_x"));
    EXPECT_TRUE(is_gif_id(std::string(128, 'a')));
    EXPECT_FALSE(is_gif_id(std::string(129, 'a')));
    EXPECT_FALSE(is_gif_id(""));
    EXPECT_FALSE(is_gif_id("a.b"));
    // Being a letter is not enough: a character outside ASCII is refused.
    EXPECT_FALSE(is_gif_id("é"));
}

TEST(PollVote, SortsDeduplicatesAndChecks) {
    const std::vector<std::uint8_t> answers{0, 1, 2};
    EXPECT_EQ(validate_poll_vote(std::vector<std::uint8_t>{2, 0, 2}, answers, true), (std::vector<std::uint8_t>{0, 2}));
    // An empty vote is valid even for a poll without answers, because there is no id left to be
    // unknown.
    EXPECT_EQ(validate_poll_vote(std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{}, false),
              std::vector<std::uint8_t>{});
    // Duplicates go before the count is taken, so {1, 1} becomes {1} and fits a single-answer
    // poll.
    EXPECT_EQ(validate_poll_vote(std::vector<std::uint8_t>{1, 1}, answers, false), std::vector<std::uint8_t>{1});
    EXPECT_EQ(refusal(validate_poll_vote(std::vector<std::uint8_t>{0, 1}, answers, false)),
              (FieldError{"answerIds", "this poll allows one answer"}));
    // The single-answer check comes before the unknown-answer check.
    EXPECT_EQ(refusal(validate_poll_vote(std::vector<std::uint8_t>{7, 9}, answers, false)),
              (FieldError{"answerIds", "this poll allows one answer"}));
    EXPECT_EQ(refusal(validate_poll_vote(std::vector<std::uint8_t>{7}, answers, false)),
              (FieldError{"answerIds", "unknown answer"}));
    EXPECT_EQ(refusal(validate_poll_vote(std::vector<std::uint8_t>{0}, std::vector<std::uint8_t>{}, true)),
              (FieldError{"answerIds", "unknown answer"}));
}

struct WaveCase {
    const char* text;
    // nullopt means the text cannot be decoded, which differs from an empty vector, the result of
    // decoding empty text.
    std::optional<std::vector<std::uint8_t>> bytes;
};

class Waveform : public ::testing::TestWithParam<WaveCase> {};

TEST_P(Waveform, DecodesUrlSafeBase64) {
    EXPECT_EQ(parse_voice_waveform(GetParam().text), GetParam().bytes) << GetParam().text;
}

using B = std::vector<std::uint8_t>;
// "_-8" holds the values 63, 62 and 60, which is 18 bits: 0xFF, 0xEF and two zero bits left over.
// In "AB" the four leftover bits are 0001, so it is refused. Up to two "=" are accepted without
// matching the exact padding, as "AA=" shows. A length that leaves one character over, as in "A"
// or "AAAAA", cannot complete a byte.
INSTANTIATE_TEST_SUITE_P(Cases, Waveform,
                         ::testing::Values(WaveCase{"", B{}}, WaveCase{"AA", B{0}}, WaveCase{"AA==", B{0}},
                                           WaveCase{"AA=", B{0}}, WaveCase{"_-8", B{0xFF, 0xEF}},
                                           WaveCase{"AAEC", B{0, 1, 2}}, WaveCase{"AAECAw", B{0, 1, 2, 3}},
                                           WaveCase{"A", std::nullopt}, WaveCase{"AAAAA", std::nullopt},
                                           WaveCase{"AA===", std::nullopt}, WaveCase{"A=A", std::nullopt},
                                           WaveCase{"AB", std::nullopt},  // leftover bits set
                                           WaveCase{"+/8=", std::nullopt}, WaveCase{"AA A", std::nullopt}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(VoiceMessage, ChecksInOrder) {
    // With neither voice field given, the call succeeds with an empty optional and ignores the
    // content type and size, however unfit for a voice message.
    const auto nothing = validate_voice_message(std::nullopt, std::nullopt, "image/png", 1 << 30);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());
    EXPECT_EQ(refusal(validate_voice_message(1000, std::nullopt, "audio/mp4", 1)),
              (FieldError{"voiceWaveform", "required with voiceDurationMs"}));
    EXPECT_EQ(refusal(validate_voice_message(std::nullopt, "AA", "audio/mp4", 1)),
              (FieldError{"voiceDurationMs", "required with voiceWaveform"}));
    EXPECT_EQ(refusal(validate_voice_message(0, "AA", "audio/mp4", 1)),
              (FieldError{"voiceDurationMs", "must be 1 to 600000"}));
    // All four arguments are unacceptable here, and the duration is the one reported.
    EXPECT_EQ(refusal(validate_voice_message(600001, "!!", "x", 1 << 30)),
              (FieldError{"voiceDurationMs", "must be 1 to 600000"}));
    const FieldError wave{"voiceWaveform", "must be 1 to 256 bytes of base64url"};
    // Empty text decodes without error but yields zero bytes, so it gets the same refusal as text
    // that cannot be decoded.
    EXPECT_EQ(refusal(validate_voice_message(1, "", "audio/mp4", 1)), wave);
    EXPECT_EQ(refusal(validate_voice_message(1, "A", "audio/mp4", 1)), wave);
    EXPECT_EQ(refusal(validate_voice_message(1, std::string(343, 'A'), "audio/mp4", 1)), wave);  // 257 bytes
    EXPECT_EQ(refusal(validate_voice_message(1, "AA", "audio/ogg", 1)),
              (FieldError{"contentType", "a voice message must be audio/mp4"}));
    // The type audio/aac passes, which lets the size check be reached with one byte too many.
    EXPECT_EQ(refusal(validate_voice_message(1, "AA", "audio/aac", 8388609)),
              (FieldError{"body", "a voice message is at most 8388608 bytes"}));

    // Duration and size both sit exactly on their upper limits, which are inclusive.
    const auto ok = validate_voice_message(600000, "AAEC", "audio/x-m4a", 8388608);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, (VoiceMessageInfo{600000, {0, 1, 2}}));
    // 256 bytes pass.
    const std::string w256 = std::string(340, 'A') + "AA";
    // The 340 characters give 255 bytes and the final "AA" one more. Asserting the size first
    // proves that the next line really tests the limit.
    ASSERT_EQ(parse_voice_waveform(w256)->size(), 256u);
    EXPECT_TRUE(validate_voice_message(1, w256, "audio/mp4", 1).has_value());
}

}  // namespace
