/*
 * Pins down the exact behaviour of the JSON text reader and writer: error texts with their
 * positions, number kinds, string decoding, key order, the nesting budget and the bytes written.
 * Many cases use the one-call parsers, which return either a tree or an error that carries line
 * and column. Two tests drive an object or array cursor by hand; there the cursor and the reader
 * share one position in the text, so a value is either taken through the reader or passed over by
 * the next call on the cursor. The writer appends to a plain string, which the broken-text table
 * parses again to prove it readable.
 */
#include "oru/json/content.hpp"
#include "oru/json/reader.hpp"
#include "oru/json/value.hpp"
#include "oru/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using oru::json::Content;
using oru::json::JsonReader;
using oru::json::Value;

// Lines count from 1. The column counts the bytes, not characters, taken on that line, so it is 0
// when nothing on the line has been taken yet.
struct ErrorCase {
    std::string input;
    std::string text;  // the error's full text
};

// GoogleTest finds this overload through the namespace of its argument. It prints the input alone
// and escaped, so control bytes and broken UTF-8 stay readable in the output.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << testing::PrintToString(c.input); }

class DocumentErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(DocumentErrors, CarryTheMessageAndPosition) {
    const auto& c = GetParam();
    const auto value = Value::parse(c.input);
    // The assertion has to be fatal, because the next line calls error(), which may be used only
    // when the result holds no value.
    ASSERT_FALSE(value.has_value()) << c.input;
    EXPECT_EQ(value.error().text(), c.text) << c.input;
    // Buffered content reads the same text with the same faults.
    const auto content = Content::parse(c.input);
    ASSERT_FALSE(content.has_value()) << c.input;
    EXPECT_EQ(content.error().text(), c.text) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, DocumentErrors,
    testing::Values(ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
                    ErrorCase{" \t\r\n", "EOF while parsing a value at line 2 column 0"},
                    ErrorCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
                    ErrorCase{"{} x", "trailing characters at line 1 column 4"},
                    ErrorCase{"[1,2]\n\n x", "trailing characters at line 3 column 2"},
                    ErrorCase{"[1,]", "trailing comma at line 1 column 4"},
                    ErrorCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
                    ErrorCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                    ErrorCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
                    ErrorCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                    ErrorCase{"{1:2}", "key must be a string at line 1 column 2"},
                    ErrorCase{"{\"a\":1,2}", "key must be a string at line 1 column 8"},
                    ErrorCase{"[1,", "EOF while parsing a value at line 1 column 3"},
                    ErrorCase{"[", "EOF while parsing a list at line 1 column 1"},
                    ErrorCase{"{", "EOF while parsing an object at line 1 column 1"},
                    ErrorCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
                    ErrorCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
                    ErrorCase{"nul", "EOF while parsing a value at line 1 column 3"},
                    ErrorCase{"nux", "expected ident at line 1 column 3"},
                    ErrorCase{"tru", "EOF while parsing a value at line 1 column 3"},
                    ErrorCase{"x", "expected value at line 1 column 1"},
                    ErrorCase{"01", "invalid number at line 1 column 2"},
                    ErrorCase{"-", "EOF while parsing a value at line 1 column 1"},
                    ErrorCase{"-a", "invalid number at line 1 column 2"},
                    ErrorCase{"1.", "EOF while parsing a value at line 1 column 2"},
                    ErrorCase{"1.e", "invalid number at line 1 column 3"},
                    ErrorCase{"1e", "EOF while parsing a value at line 1 column 2"},
                    ErrorCase{"1e+x", "invalid number at line 1 column 4"},
                    ErrorCase{"1e400", "number out of range at line 1 column 5"},
                    ErrorCase{"\"\\x\"", "invalid escape at line 1 column 3"},
                    ErrorCase{"\"\\u12g4\"", "invalid escape at line 1 column 6"},
                    ErrorCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
                    ErrorCase{"\"a\nb\"",
                              "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
                    ErrorCase{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
                    ErrorCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
                    ErrorCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
                    ErrorCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
                    ErrorCase{"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
                    ErrorCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"}));

TEST(Reader, NumbersKeepTheirKind) {
    // The unsigned kind reaches 2^64 - 1, and one more becomes a double instead of an error. A
    // double holds 2^64 exactly, since it is a power of two, so comparing with == is sound here.
    const auto big = Value::parse("18446744073709551615");
    ASSERT_EQ(big->kind(), Value::Kind::u64);
    EXPECT_EQ(big->as_u64(), UINT64_MAX);
    const auto beyond = Value::parse("18446744073709551616");
    ASSERT_EQ(beyond->kind(), Value::Kind::f64);
    EXPECT_EQ(beyond->as_f64(), 18446744073709551616.0);
    // The signed kind goes down to -2^63; one less is again kept as a double.
    const auto min = Value::parse("-9223372036854775808");
    ASSERT_EQ(min->kind(), Value::Kind::i64);
    EXPECT_EQ(min->as_i64(), INT64_MIN);
    EXPECT_EQ(Value::parse("-9223372036854775809")->kind(), Value::Kind::f64);
    const auto negative_zero = Value::parse("-0");
    ASSERT_EQ(negative_zero->kind(), Value::Kind::f64);
    // Integers have no negative zero, so `-0` must be a double to keep its sign. The sign bit is
    // tested because -0.0 == 0.0 holds, and a plain comparison would not notice a lost sign.
    EXPECT_TRUE(std::signbit(negative_zero->as_f64()));
    EXPECT_EQ(Value::parse("5.0")->kind(), Value::Kind::f64);
    EXPECT_EQ(Value::parse("1E2")->as_f64(), 100.0);
    // A number too small for a double rounds to zero without an error, whereas `1e400` in the
    // table above is out of range.
    EXPECT_EQ(Value::parse("1e-400")->as_f64(), 0.0);
    EXPECT_EQ(Value::parse("0.1")->as_f64(), 0.1);
}

// Raw literals hand the backslashes to the parser instead of letting the C++ compiler decode them.
// The pair D834 DD1E combines as 0x10000 + (0x34 << 10) + 0x11E = U+1D11E, four bytes in UTF-8.
TEST(Reader, StringsDecodeEscapesAndSurrogatePairs) {
    EXPECT_EQ(Value::parse(R"("a\"b\\c\/d\b\f\n\r\t")")->as_string(), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ(Value::parse(R"("\u00e9\u20AC\uD834\uDD1E")")->as_string(), "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E");
    EXPECT_EQ(Value::parse("\"caf\xC3\xA9 long enough to take the word path\"")->as_string(),
              "caf\xC3\xA9 long enough to take the word path");
    // The expected string is built with a length, since a literal "\0" would convert to an empty
    // string.
    EXPECT_EQ(Value::parse(R"("\u0000")")->as_string(), std::string(1, '\0'));
}

TEST(Reader, ObjectsKeepEachKeyOnceInAscendingOrderLastWins) {
    const auto v = Value::parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v.has_value());
    // A reference into v, so v has to stay alive and unmoved while members is in use.
    const auto& members = v->as_object();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].key, "a");
    EXPECT_EQ(members[1].key, "b");
    EXPECT_EQ(members[1].value.as_u64(), 3u);
    EXPECT_EQ(v->to_text(), R"({"a":2,"b":3})");
}

TEST(Reader, ContentKeepsDocumentOrderAndRepeatedKeys) {
    // The text needs a name of its own: borrowed strings in the content point into it, so it must
    // outlive c.
    const std::string text = R"({"b":1,"a":"x","b":"y\n"})";
    auto c = Content::parse(text);
    ASSERT_TRUE(c.has_value());
    const auto& entries = c->as_map();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].key.text(), "b");
    EXPECT_EQ(entries[1].key.text(), "a");
    EXPECT_TRUE(entries[1].value.is_borrowed());   // no escapes: a view into the text
    EXPECT_FALSE(entries[2].value.is_borrowed());  // decoded: owned
    EXPECT_EQ(entries[2].value.text(), "y\n");
    // As a value tree the last "b" wins.
    EXPECT_EQ(std::move(*c).to_value().to_text(), R"({"a":"x","b":"y\n"})");
}

TEST(Reader, NestingBudgetAllows127OpenBrackets) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(Value::parse(ok).has_value());
    // The 128th opening bracket is refused as it is met, at column 128, before a closing bracket
    // has been read.
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    const auto err = Value::parse(deep);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(Reader, ObjectCursorSkipsAValueLeftUnread) {
    JsonReader r(R"({"a":[1,{"x":2}],"b":true})");
    ASSERT_EQ(r.peek(), '{');
    auto obj = r.begin_object();
    ASSERT_TRUE(obj.has_value());
    auto a = obj->next_key();
    // next_key() answers on two levels: the outer result fails on bad text, and the inner optional
    // is empty at the end of the object. Both must hold before `**a` names a key.
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(**a, "a");
    auto b = obj->next_key();  // "a"'s value never read: skipped
    ASSERT_TRUE(b && *b);
    EXPECT_EQ(**b, "b");
    // value() steps from the key to its value, and only then may the reader take the literal.
    ASSERT_TRUE(obj->value());
    EXPECT_EQ(r.read_bool_literal(), true);
    auto end = obj->next_key();
    ASSERT_TRUE(end.has_value());
    // The end is a success with an empty key, so it can't be confused with an error.
    EXPECT_FALSE(end->has_value());
    EXPECT_TRUE(obj->next_key().has_value());  // asking again after the end is harmless
    EXPECT_TRUE(r.finish().has_value());
}

TEST(Reader, ArrayCursorSkipsAnElementLeftUnread) {
    JsonReader r("[[1,2],3]");
    ASSERT_EQ(r.peek(), '[');
    auto arr = r.begin_array();
    ASSERT_TRUE(arr.has_value());
    // A failed result equals neither true nor false, so these comparisons also catch errors.
    EXPECT_EQ(arr->next(), true);
    EXPECT_EQ(arr->next(), true);  // [1,2] skipped
    // Getting 3 here shows that the skip went past the whole inner array and the comma after it.
    const auto n = r.read_number();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->u, 3u);
    EXPECT_EQ(arr->next(), false);
    EXPECT_TRUE(r.finish().has_value());
}

TEST(Reader, InvalidTypeDescribesTheValueFound) {
    struct Case {
        std::string input;
        std::string text;
    };
    // Scalars are read to describe them, so the column lies at their end, leading space included.
    // A number is shown by value, which turns `1e2` into `100.0`. For an array or object the
    // bracket is not taken, and the column stays 0. A byte that can't start a value gives a syntax
    // error instead of a type mismatch.
    for (const auto& c : {Case{"null", "invalid type: null, expected a string at line 1 column 4"},
                          Case{"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
                          Case{" 123", "invalid type: integer `123`, expected a string at line 1 column 4"},
                          Case{"-1.5", "invalid type: floating point `-1.5`, expected a string at line 1 column 4"},
                          Case{"1e2", "invalid type: floating point `100.0`, expected a string at line 1 column 3"},
                          Case{"[1]", "invalid type: sequence, expected a string at line 1 column 0"},
                          Case{"{}", "invalid type: map, expected a string at line 1 column 0"},
                          Case{"@", "expected value at line 1 column 1"}}) {
        JsonReader r(c.input);
        EXPECT_EQ(r.invalid_type("a string").text(), c.text) << c.input;
    }
    // The string is decoded and then escaped again for the message, so quotes and tabs can't break
    // the error text.
    JsonReader quoted(R"("a\"b\tc")");
    EXPECT_EQ(quoted.invalid_type("u32").message, R"(invalid type: string "a\"b\tc", expected u32)");
}

TEST(Writer, WritesCompactJsonWithEscapesAndShortestFloats) {
    std::string out;
    oru::json::Writer w(out);
    w.begin_object();
    w.key("s");
    w.string("q\"\\\n\x01/");
    w.key("n");
    w.begin_array();
    w.f64(1.0);
    w.f64(0.1);
    w.f64(1e30);
    w.f64(1.5e-7);
    // JSON has no NaN, so null is written in its place.
    w.f64(NAN);
    // The shortest text is found at float precision. Widened to a double first, 0.1f would come
    // out as 0.10000000149011612.
    w.f32(0.1f);
    w.i64(-3);
    w.decimal_string(42);
    w.end_array();
    w.key("e");
    w.begin_object();
    w.end_object();
    w.end_object();
    EXPECT_EQ(out, R"({"s":"q\"\\\n\u0001/","n":[1.0,0.1,1e30,1.5e-7,null,0.1,-3,"42"],"e":{}})");
}

// Text that is not UTF-8 never leaves the writer: each maximal invalid subpart
// becomes one U+FFFD, in strings and keys alike, and what it writes reads back.
TEST(Writer, ReplacesEveryKindOfBrokenSequence) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        const char* what;
        std::string input;
        std::string written;  // between the quotes
    };
    // A prefix that could still have become a valid character counts as one unit, so E2 82 gives
    // one replacement. E0 80 AF gives three: 80 may not follow E0, and neither 80 nor AF can start
    // a character.
    const std::vector<Case> cases = {
        {"lone continuation byte", "a\x80z", "a" + r + "z"},
        {"two continuation bytes", "\xBF\x80", r + r},
        {"lead bytes that never start a sequence", "\xC0\xC1\xF5\xF8\xFF", r + r + r + r + r},
        {"over-long two-byte form of '/'", "\xC0\xAF", r + r},
        {"over-long three-byte form", "\xE0\x80\xAF", r + r + r},
        {"over-long four-byte form", "\xF0\x8F\xBF\xBF", r + r + r + r},
        {"UTF-16 surrogate", "\xED\xA0\x80", r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"two-byte sequence cut at the end", "ok\xC3", "ok" + r},
        {"three-byte sequence cut at the end", "\xE2\x82", r},
        {"four-byte sequence cut before ASCII", "\xF0\x9F\x98z", r + "z"},
        {"sequence cut before another lead byte", "\xE2\x82\xC3\xA9", r + "\xC3\xA9"},
        {"cut emoji next to an escape", "\x01\xF0\x9F\"", "\\u0001" + r + "\\\""},
        {"valid text is kept", "\xC5\x9F\xF0\x9F\x98\x80\xE2\x82\xAC", "\xC5\x9F\xF0\x9F\x98\x80\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        // Names the table row in a failure, as the rows share the same assertions.
        SCOPED_TRACE(c.what);
        std::string out;
        oru::json::Writer w(out);
        w.begin_object();
        w.key(c.input);
        w.string(c.input);
        w.end_object();
        const std::string quoted = "\"" + c.written + "\"";
        EXPECT_EQ(out, "{" + quoted + ":" + quoted + "}");
        const auto back = Value::parse(out);
        ASSERT_TRUE(back.has_value()) << back.error().text();
    }
}

TEST(Writer, FloatTextTable) {
    struct Case {
        double v;
        const char* text;
    };
    // Plain digits run up to 1e15 and down to 0.00001; from 1e16 upwards and 1e-6 downwards the
    // exponent form takes over. Whole numbers in plain form keep `.0`, and negative zero keeps its
    // sign.
    for (const auto& c :
         {Case{0.0, "0.0"}, Case{-0.0, "-0.0"}, Case{1234.5, "1234.5"}, Case{1e15, "1000000000000000.0"},
          Case{1e16, "1e16"}, Case{1.2345678901234568e17, "1.2345678901234568e17"}, Case{0.0001, "0.0001"},
          Case{0.00001, "0.00001"}, Case{0.000001, "1e-6"}, Case{18446744073709551616.0, "1.8446744073709552e19"}}) {
        EXPECT_EQ(oru::json::format_float(c.v), c.text);
    }
    // These texts are not JSON. The formatter returns them as they are, and it is Writer::f64 that
    // puts null for NaN.
    EXPECT_EQ(oru::json::format_float(INFINITY), "inf");
    EXPECT_EQ(oru::json::format_float(-INFINITY), "-inf");
    EXPECT_EQ(oru::json::format_float(NAN), "NaN");
}

}  // namespace
