// The reader's wide paths: strings scanned many bytes at a time, decimal ids read
// eight digits at a time, record keys matched in place, list elements built where they
// stay. Each case puts the interesting byte at every offset around the scan widths, so
// a fault at a block edge shows.

#include "oru/json/document.hpp"
#include "oru/json/record_impl.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace scan_fixture {

// The record most cases read. The id travels as a JSON string of decimal digits and is required,
// the label may be missing, and a missing count becomes zero. Defaulted equality lets a case
// compare the whole parsed record in one step.
struct Pin {
    std::uint64_t channel_id = 0;
    std::optional<std::string> label;
    std::uint32_t count = 0;
    friend bool operator==(const Pin&, const Pin&) = default;
};

// Every field may be absent.
struct Loose {
    // These fields carry no default in their table below, so it is their optional type that lets
    // an empty object read as a record.
    std::optional<std::uint32_t> a;
    std::optional<std::uint32_t> b;
    friend bool operator==(const Loose&, const Loose&) = default;
};

// Keys at the edge of the two words a key is compared as: 15 bytes and its quote fit,
// 16 do not.
struct Wide {
    std::uint32_t fifteen = 0;
    std::uint32_t sixteen = 0;
    friend bool operator==(const Wide&, const Wide&) = default;
};

}  // namespace scan_fixture

ORU_JSON_DECLARE_RECORD(scan_fixture::Pin)
ORU_JSON_DECLARE_RECORD(scan_fixture::Loose)
ORU_JSON_DECLARE_RECORD(scan_fixture::Wide)

template <>
struct oru::json::RecordTable<scan_fixture::Pin> {
    static constexpr std::string_view name = "Pin";
    // channelId has no default, so an object without it fails with a missing field error; label
    // falls back to nullopt and count to zero. DecimalU64 is the same decoder the DecimalIds cases
    // call directly.
    static constexpr auto fields =
        json::fields(json::field("channelId", &scan_fixture::Pin::channel_id).with<json::DecimalU64>(),
                     json::field("label", &scan_fixture::Pin::label).default_none(),
                     json::field("count", &scan_fixture::Pin::count).or_default());
};

template <>
struct oru::json::RecordTable<scan_fixture::Loose> {
    static constexpr std::string_view name = "Loose";
    // The order here matters as well as the names: a record given as an array takes its values in
    // this order, so [2,3] reads as a = 2 and b = 3.
    static constexpr auto fields =
        json::fields(json::field("a", &scan_fixture::Loose::a), json::field("b", &scan_fixture::Loose::b));
};

template <>
struct oru::json::RecordTable<scan_fixture::Wide> {
    static constexpr std::string_view name = "Wide";
    // The shorter key is the whole start of the longer one, so a match that ignored the closing
    // quote or the length would confuse the two. Both default to zero, which lets a document of
    // unknown keys still read.
    static constexpr auto fields =
        json::fields(json::field("abcdefghijklmno", &scan_fixture::Wide::fifteen).or_default(),
                     json::field("abcdefghijklmnop", &scan_fixture::Wide::sixteen).or_default());
};

ORU_JSON_DEFINE_RECORD(scan_fixture::Pin)
ORU_JSON_DEFINE_RECORD(scan_fixture::Loose)
ORU_JSON_DEFINE_RECORD(scan_fixture::Wide)

namespace {

namespace json = oru::json;
using json::Value;
using scan_fixture::Loose;
using scan_fixture::Pin;

// Success becomes a marker string, so a document that wrongly reads shows up as an ordinary text
// mismatch and error() is not called on a result that holds a value.
std::string error_text(const json::Result<Value>& r) { return r ? std::string("<read>") : r.error().text(); }

// What a document gives when read as a whole value and when skipped as one.
std::string skipped(std::string_view doc) {
    // The first fault wins: finish is reached only when the skip succeeded. Comparing this text
    // with that of Value::parse shows where the skipping and the decoding paths agree.
    json::JsonReader r(doc);
    auto s = r.skip_value();
    if (!s) return s.error().text();
    auto f = r.finish();
    return f ? std::string("<read>") : f.error().text();
}

// ---- Strings --------------------------------------------------------------------------

TEST(StringScan, PlainTextAndEscapesAtEveryOffset) {
    // Lengths 0 to 40 carry the byte of interest through every offset of an 8, 16 or 32 byte block
    // and into the next one. Keep the upper bound above the widest block in use when changing it.
    for (std::size_t k = 0; k <= 40; ++k) {
        const std::string run(k, 'a');
        // An escape after k plain bytes, and plain text after it.
        const auto v = Value::parse("\"" + run + "\\n" + run + "\\u00e9x\"");
        // The message after the assertion is evaluated only when it fails, so error() is not
        // called on a good result.
        ASSERT_TRUE(v.has_value()) << k << ": " << v.error().text();
        EXPECT_EQ(v->as_string(), run + "\n" + run + "\xC3\xA9x") << k;
        // Non-ASCII text after k plain bytes is kept as it is.
        const auto u = Value::parse("\"" + run + "caf\xC3\xA9" + run + "\"");
        ASSERT_TRUE(u.has_value()) << k << ": " << u.error().text();
        EXPECT_EQ(u->as_string(), run + "caf\xC3\xA9" + run) << k;
    }
}

// Columns count bytes from 1, so each expected column is the number of bytes up to the fault. Hex
// escapes stand in literals of their own because a C++ hex escape swallows every hex digit that
// follows, and both 'a' and 'b' are hex digits.
TEST(StringScan, FaultsAfterLongRunsKeepTheirPositions) {
    for (std::size_t k = 0; k <= 40; ++k) {
        const std::string run(k, 'a');
        const auto col = [&](std::size_t c) { return " at line 1 column " + std::to_string(c); };
        // The control byte itself is the last byte consumed.
        const std::string control = "\"" + run + "\x01" + "bbbbbbbbbbbbbbbbbbbb\"";
        // One opening quote, k letters and the control byte make k + 2: with k = 0 the fault is at
        // column 2. The long tail of b's puts more bytes after the fault, so a block scan has
        // plenty to run over before it must settle on the first bad byte.
        const std::string control_text =
            "control character (\\u0000-\\u001F) found while parsing a string" + col(k + 2);
        EXPECT_EQ(error_text(Value::parse(control)), control_text) << k;
        EXPECT_EQ(skipped(control), control_text) << k;
        // A bad escape: its letter is the last byte consumed.
        const std::string escape = "\"" + run + "\\x" + "bbbbbbbbbbbbbbbbbbbb\"";
        EXPECT_EQ(error_text(Value::parse(escape)), "invalid escape" + col(k + 3)) << k;
        EXPECT_EQ(skipped(escape), "invalid escape" + col(k + 3)) << k;
        // An unclosed string reaches the end of the input.
        const std::string open = "\"" + run;
        // Here the column is simply the length of the input, the quote plus k letters.
        EXPECT_EQ(error_text(Value::parse(open)), "EOF while parsing a string" + col(k + 1)) << k;
        EXPECT_EQ(skipped(open), "EOF while parsing a string" + col(k + 1)) << k;
        // Malformed UTF-8 is found once the string has closed (a skipped string is not checked).
        const std::string bad = "\"" + run + "\xFF" + run + "\"";
        // The column is that of the closing quote, not of the bad byte: quote, k letters, 0xFF, k
        // letters, quote is 2k + 3 bytes. With k = 2 the bad byte is the fourth and the error says
        // column 7.
        EXPECT_EQ(error_text(Value::parse(bad)), "invalid unicode code point" + col(2 * k + 3)) << k;
        EXPECT_EQ(skipped(bad), "<read>") << k;
        // A truncated sequence at the string's end, after a long run.
        const std::string cut = "\"" + run + run + "\xC3\"";
        // 0xC3 opens a two byte sequence, but the next byte is the closing quote, so the check
        // must not take that quote as a continuation.
        EXPECT_EQ(error_text(Value::parse(cut)), "invalid unicode code point" + col(2 * k + 3)) << k;
        // The same faults in the text that follows an escape (decoded as it is scanned).
        EXPECT_EQ(error_text(Value::parse("\"\\t" + run + "\x1F" + run + "\"")),
                  "control character (\\u0000-\\u001F) found while parsing a string" + col(k + 4))
            << k;
        // The opening quote and the two bytes of the tab escape come first, so columns in this
        // group start from 3 rather than 1.
        EXPECT_EQ(error_text(Value::parse("\"\\t" + run)), "EOF while parsing a string" + col(k + 3)) << k;
        // 0xE9 opens a three byte sequence and is followed by a letter or the quote. As without an
        // escape, the column is the closing quote: 3 + k + 1 + k + 1.
        EXPECT_EQ(error_text(Value::parse("\"\\t" + run + "\xE9" + run + "\"")),
                  "invalid unicode code point" + col(2 * k + 5))
            << k;
        EXPECT_EQ(error_text(Value::parse("\"\\t" + run + "\\q")), "invalid escape" + col(k + 5)) << k;
    }
}

TEST(StringScan, NonAsciiOnlyAfterTheStringDoesNotTaintIt) {
    // The second string is malformed; the first is reported fine and the fault is the second's.
    for (std::size_t k = 0; k <= 20; ++k) {
        // The 0xFF lies three bytes after the first string's closing quote, so one wide block can
        // cover both. Blaming the first string would give column k + 3, its own closing quote; the
        // expected k + 7 is the second string's.
        const std::string doc = "[\"" + std::string(k, 'a') + "\",\"\xFF\"]";
        EXPECT_EQ(error_text(Value::parse(doc)), "invalid unicode code point at line 1 column " + std::to_string(k + 7))
            << k;
    }
}

// ---- Decimal ids ----------------------------------------------------------------------

TEST(DecimalIds, EveryDigitPositionIsChecked) {
    const std::string digits = "12345678901234567890";  // 20 digits: above the u64 range
    // Nineteen digits always fit in 64 bits, so no length here can overflow. The lengths cover
    // whole groups of eight and every remainder, for example 19 as 8 + 8 + 3.
    for (std::size_t len = 1; len <= 19; ++len) {
        const std::string text = digits.substr(0, len);
        EXPECT_EQ(json::DecimalU64::parse(text), std::stoull(text)) << text;
        // The bytes just below '0' and just above '9' at each position.
        for (std::size_t at = 0; at < len; ++at) {
            // '/' and ':' are the neighbours of the digits in ASCII, and '\x80' has the top bit
            // set, which catches arithmetic that carries between packed bytes. A plus sign is left
            // out because one at the front is accepted, as the next test shows.
            for (const char bad : {'/', ':', ' ', '\0', '\x80'}) {
                std::string wrong = text;
                wrong[at] = bad;
                EXPECT_EQ(json::DecimalU64::parse(wrong), std::nullopt) << len << " " << at << " " << int(bad);
            }
        }
    }
}

// Length alone cannot decide: fifty characters with thirty leading zeros are fine, while twenty
// significant digits may or may not fit.
TEST(DecimalIds, TwentyDigitsAndLeadingZeros) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
    };
    const std::string zeros(30, '0');
    // 28446744073709551615 is a telling overflow: modulo 2^64 it becomes 9999999999999999999,
    // which is larger than its first nineteen digits, so a check that only looks for a result
    // smaller than that prefix would miss it. The case ending in ':' has a bad byte exactly in the
    // twentieth place.
    for (const auto& c : {
             Case{"18446744073709551615", UINT64_MAX},
             Case{"18446744073709551616", std::nullopt},
             Case{"18446744073709551620", std::nullopt},
             Case{"99999999999999999999", std::nullopt},
             Case{"28446744073709551615", std::nullopt},
             Case{"10000000000000000000", 10000000000000000000ULL},
             Case{"1844674407370955161:", std::nullopt},
             Case{"100000000000000000000", std::nullopt},
             Case{zeros + "18446744073709551615", UINT64_MAX},
             Case{"+" + zeros + "18446744073709551615", UINT64_MAX},
             Case{zeros + "18446744073709551616", std::nullopt},
             Case{zeros, 0},
             Case{zeros + "x", std::nullopt},
             Case{"x" + zeros, std::nullopt},
             Case{zeros + "1" + zeros, std::nullopt},
         }) {
        EXPECT_EQ(json::DecimalU64::parse(c.text), c.value) << c.text;
    }
}

TEST(DecimalIds, RandomValuesWithLeadingZerosReadBack) {
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // The random shift spreads the values over all magnitudes. Unshifted, about 95 in 100
        // would have 19 or 20 digits and short ids would hardly be tried.
        const std::uint64_t v = rng() >> (rng() % 64);
        // Zero to three leading zeros shift where the significant digits fall within a group of
        // eight without changing the value.
        const std::string text = std::string(rng() % 4, '0') + std::to_string(v);
        EXPECT_EQ(json::DecimalU64::parse(text), v) << text;
    }
}

// ---- Small whole numbers ---------------------------------------------------------------

template <class T>
std::string number_read(std::string_view doc) {
    // Value and error both become text, so one expected string per type covers either outcome.
    auto v = json::from_text<T>(doc);
    return v ? std::to_string(*v) : v.error().text();
}

TEST(SmallNumbers, DigitsReadInPlaceAndEverythingElseAsBefore) {
    struct Case {
        const char* doc;
        std::string u32;
        std::string u64;
    };
    // The limits decide the kind of error. 4294967296 is 2^32, an integer out of range for u32 but
    // fine for u64; 18446744073709551616 is 2^64, too large for any integer here, so it reads as
    // floating point and fails as a wrong type for both. A leading zero may not be followed by
    // another digit, hence `00` and `012` fail at column 2.
    for (const auto& c : {
             Case{"0", "0", "0"},
             Case{"7", "7", "7"},
             Case{" 42 ", "42", "42"},
             Case{"[5]", "invalid type: sequence, expected u32 at line 1 column 0",
                  "invalid type: sequence, expected u64 at line 1 column 0"},
             Case{"00", "invalid number at line 1 column 2", "invalid number at line 1 column 2"},
             Case{"012", "invalid number at line 1 column 2", "invalid number at line 1 column 2"},
             Case{"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3",
                  "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
             Case{"1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3",
                  "invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
             Case{"12E", "EOF while parsing a value at line 1 column 3",
                  "EOF while parsing a value at line 1 column 3"},
             Case{"4294967295", "4294967295", "4294967295"},
             Case{"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10", "4294967296"},
             Case{"123456789012345678", "invalid value: integer `123456789012345678`, expected u32 at line 1 column 18",
                  "123456789012345678"},
             Case{"1234567890123456789",
                  "invalid value: integer `1234567890123456789`, expected u32 at line 1 column 19",
                  "1234567890123456789"},
             Case{"18446744073709551615",
                  "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 20",
                  "18446744073709551615"},
             Case{"18446744073709551616",
                  "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 20",
                  "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
             Case{"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2",
                  "invalid value: integer `-1`, expected u64 at line 1 column 2"},
             Case{"5x", "trailing characters at line 1 column 2", "trailing characters at line 1 column 2"},
         }) {
        EXPECT_EQ(number_read<std::uint32_t>(c.doc), c.u32) << c.doc;
        EXPECT_EQ(number_read<std::uint64_t>(c.doc), c.u64) << c.doc;
    }
}

// ---- Record keys ----------------------------------------------------------------------

[[nodiscard]] json::Result<Pin> pin(std::string_view doc) { return json::from_text<Pin>(doc); }
std::string pin_error(std::string_view doc) {
    auto p = pin(doc);
    return p ? std::string("<read>") : p.error().text();
}

// Unknown keys are passed over with their values, and absent optional fields take their defaults.
TEST(RecordKeys, KeysMatchWhateverTheirOrderOrSpelling) {
    struct Case {
        const char* doc;
        Pin expected;
    };
    for (const auto& c : {
             Case{R"({"channelId":"1","label":"x","count":2})", Pin{1, "x", 2}},
             Case{R"({"count":2,"label":"x","channelId":"1"})", Pin{1, "x", 2}},
             // A key that starts with the expected one, or is the start of it, is another key.
             Case{R"({"channelIdx":"9","channelI":"8","channelId":"1"})", Pin{1, std::nullopt, 0}},
             Case{R"({"channelId":"1","labels":"y","count":3})", Pin{1, std::nullopt, 3}},
             // An escaped key reads as its decoded text.
             Case{R"({"channel\u0049d":"5","l\u0061bel":"z"})", Pin{5, "z", 0}},
             Case{" {\n \"channelId\" : \"4\" ,\t\"count\"\r:\n7 } ", Pin{4, std::nullopt, 7}},
         }) {
        const auto p = pin(c.doc);
        ASSERT_TRUE(p.has_value()) << c.doc << ": " << p.error().text();
        EXPECT_EQ(*p, c.expected) << c.doc;
    }
}

TEST(RecordKeys, KeysOfFifteenAndSixteenBytes) {
    using scan_fixture::Wide;
    struct Case {
        const char* doc;
        Wide expected;
    };
    // The near misses differ at chosen places: the first byte, the last byte, and the ninth, where
    // the second eight byte word begins (X for i). Their values are 7, so a false match shows in
    // the result instead of passing as the default zero.
    for (const auto& c : {
             Case{R"({"abcdefghijklmno":1,"abcdefghijklmnop":2})", Wide{1, 2}},
             Case{R"({"abcdefghijklmnop":2,"abcdefghijklmno":1})", Wide{1, 2}},
             // One byte off anywhere, one byte more or less: another key, passed over.
             Case{R"({"abcdefghijklmnq":7,"Abcdefghijklmno":7,"abcdefghijklmnoq":7,"abcdefghijklmn":7,"x":0})",
                  Wide{0, 0}},
             Case{R"({"abcdefghijklmnopq":7,"abcdefghXjklmnop":7,"abcdefghijklmnop":2})", Wide{0, 2}},
         }) {
        const auto w = json::from_text<Wide>(c.doc);
        ASSERT_TRUE(w.has_value()) << c.doc << ": " << w.error().text();
        EXPECT_EQ(*w, c.expected) << c.doc;
    }
    // Column 38 is the closing quote of the second key: 21 bytes up to and including the comma,
    // then 17 for the quoted key. The repeat is reported before its value is read.
    EXPECT_EQ(json::from_text<Wide>(R"({"abcdefghijklmno":1,"abcdefghijklmno":1})").error().text(),
              "duplicate field `abcdefghijklmno` at line 1 column 38");
}

TEST(RecordKeys, RepeatsAndFaultsAroundKeys) {
    struct Case {
        const char* doc;
        const char* error;
    };
    // The first two cases give a repeat once plain and once escaped, in both orders, so duplicates
    // are judged by decoded text; both end at column 33 because the same bytes precede the second
    // key's end. In the last case the key is unknown, yet the grammar of its skipped value is
    // still checked.
    for (const auto& c : {
             Case{R"({"channelId":"1","channel\u0049d":"2"})", "duplicate field `channelId` at line 1 column 33"},
             Case{R"({"channel\u0049d":"1","channelId":"2"})", "duplicate field `channelId` at line 1 column 33"},
             Case{R"({"count":1,"channelId":"1","count":1})", "duplicate field `count` at line 1 column 34"},
             Case{R"({"channelId)", "EOF while parsing a string at line 1 column 11"},
             Case{R"({"channelId")", "EOF while parsing an object at line 1 column 12"},
             Case{R"({"channelId" "1"})", "expected `:` at line 1 column 14"},
             Case{R"({"channelId":"1",})", "trailing comma at line 1 column 18"},
             Case{R"({"channelId":"1",)", "EOF while parsing a value at line 1 column 17"},
             Case{R"({"channelId":"1",5})", "key must be a string at line 1 column 18"},
             Case{R"({"channelId":"1" "count":1})", "expected `,` or `}` at line 1 column 18"},
             Case{R"({"channelId":"1")", "EOF while parsing an object at line 1 column 16"},
             Case{R"({"label":"x"})", "missing field `channelId` at line 1 column 13"},
             Case{R"({)", "EOF while parsing an object at line 1 column 1"},
             Case{R"({5})", "key must be a string at line 1 column 2"},
             Case{R"({"x":[1,],"channelId":"1"})", "trailing comma at line 1 column 9"},
         }) {
        EXPECT_EQ(pin_error(c.doc), c.error) << c.doc;
    }
}

// ---- Lists of records -----------------------------------------------------------------

TEST(RecordLists, LongListsAreReadInOrder) {
    std::string doc = "[";
    std::vector<Pin> expected;
    // A thousand elements make the vector outgrow its storage if it starts small, and ids of one
    // to three digits vary the element length, so a misplaced or overwritten element breaks the
    // comparison.
    for (std::uint32_t i = 0; i < 1000; ++i) {
        if (i) doc += ',';
        doc += R"({"channelId":")" + std::to_string(i) + R"(","count":)" + std::to_string(i * 3) + "}";
        expected.push_back(Pin{i, std::nullopt, i * 3});
    }
    doc += "]";
    const auto pins = json::from_text<std::vector<Pin>>(doc);
    ASSERT_TRUE(pins.has_value()) << pins.error().text();
    EXPECT_EQ(*pins, expected);
}

TEST(RecordLists, AFaultyElementFailsTheListAtItsPosition) {
    // The column counts from the start of the document, not of the element: 46 is the last byte of
    // -1. The good first element is not handed back, since the result holds an error for the whole
    // list.
    const auto pins = json::from_text<std::vector<Pin>>(R"([{"channelId":"1"},{"channelId":"2","count":-1}])");
    ASSERT_FALSE(pins.has_value());
    EXPECT_EQ(pins.error().text(), "invalid value: integer `-1`, expected u32 at line 1 column 46");
}

TEST(RecordLists, EveryElementGivesItsNestingLevelBack) {
    // Far more elements than the nesting budget: each closed record returns its level,
    // empty records included.
    std::string doc = "[";
    // Even positions get an empty object and odd ones a record with a field, so both ways of
    // closing a record are repeated. If either kept its level, the count would climb with each
    // element until the budget ran out.
    for (int i = 0; i < 300; ++i) doc += i % 2 ? R"({"a":1},)" : "{},";
    // The last element is a record in array form and follows the comma the loop left behind. It is
    // the 301st, at index 300.
    doc += "[2,3]]";
    const auto items = json::from_text<std::vector<Loose>>(doc);
    ASSERT_TRUE(items.has_value()) << items.error().text();
    ASSERT_EQ(items->size(), 301u);
    EXPECT_EQ((*items)[1], (Loose{1, std::nullopt}));
    EXPECT_EQ((*items)[300], (Loose{2, 3}));
}

}  // namespace
