/*
 * Holds the codecs for loosely typed scalars, the limits document, raw JSON text, tokens, ids,
 * times and optional colors. Values arrive from a live JsonReader, a Value tree or buffered
 * Content, and the overloads of a codec mostly end in one shared helper, so the same rules hold
 * for each source. Those helpers know nothing of input positions, so some reader overloads rebuild
 * a helper's error through the reader. The optional text and color codecs sit on top of the
 * Stringish codec: they take null themselves and leave the rest to it.
 */
#include "oru/codec/common/support.hpp"

#include <cmath>
#include <type_traits>
#include <variant>

#include "common/read_content.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/common/stringish.hpp"
#include "oru/model/common/time.hpp"

namespace oru::json {

namespace {

// The kind found in the input picks the alternative, so the number 5 and the string "5" stay
// different values here. Null, arrays and objects reach the default branch and are refused.
[[nodiscard]] Result<model::Stringish> stringish_from(Content&& c) {
    switch (c.kind()) {
        case Content::Kind::string: return model::Stringish(c.take_string());
        case Content::Kind::boolean: return model::Stringish(c.as_bool());
        case Content::Kind::u64: return model::Stringish(c.as_u64());
        case Content::Kind::i64: return model::Stringish(c.as_i64());
        case Content::Kind::f64: return model::Stringish(c.as_f64());
        default: break;
    }
    return fail(untagged_mismatch("Stringish"));
}

}  // namespace

const char* Codec<model::Stringish>::read_at(JsonReader& r, const char* p, T& out) {
    return oru::codec::detail::read_content_then(r, p, out, stringish_from);
}

Result<model::Stringish> Codec<model::Stringish>::read(Value&& v) {
    return stringish_from(Content::from_value(std::move(v)));
}

Result<model::Stringish> Codec<model::Stringish>::read(Content&& c) { return stringish_from(std::move(c)); }

// The type tests are exact, so no alternative is converted to another on its way out, and a string
// of digits is written as a string again. The last branch is the one for double.
void Codec<model::Stringish>::write(Writer& w, const model::Stringish& v) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::string>) {
                w.string(x);
            } else if constexpr (std::is_same_v<X, bool>) {
                w.boolean(x);
            } else if constexpr (std::is_same_v<X, std::uint64_t>) {
                w.u64(x);
            } else if constexpr (std::is_same_v<X, std::int64_t>) {
                w.i64(x);
            } else {
                w.f64(x);
            }
        },
        v);
}

// Goes through the text that write produces, so the tree takes the same form as the written JSON
// and a change to write carries over here.
Value Codec<model::Stringish>::to_value(const model::Stringish& v) {
    std::string text;
    Writer w(text);
    write(w, v);
    return *Value::parse(text);
}

// Every alternative is turned to text and quoted, so the number 5 and the string "5" look the same
// in this form.
void Codec<model::Stringish>::debug(std::string& out, const model::Stringish& v) {
    debug_quoted(out, model::stringish_to_string(v));
}

// ---- Plan limits document ------------------------------------------------------------

namespace {

constexpr std::string_view limits_expected = "an object of entitlement values";

// Sorts a value by its JSON kind alone, without knowing which limit it belongs to. Whether that
// kind suits the key is decided afterwards by parse_limit_value.
[[nodiscard]] Result<model::LimitRawValue> raw_limit(Value&& v) {
    switch (v.kind()) {
        case Value::Kind::u64: return model::LimitRawValue(v.as_u64());
        case Value::Kind::boolean: return model::LimitRawValue(v.as_bool());
        case Value::Kind::string: return model::LimitRawValue(std::move(v.as_string()));
        case Value::Kind::array: {
            std::vector<std::string> items;
            for (auto& item : v.as_array()) {
                // One element that is no string refuses the whole array, so ["a", 1] fails. An
                // empty array passes as an empty list.
                if (!item.is_string()) return fail(untagged_mismatch("Raw"));
                items.push_back(std::move(item.as_string()));
            }
            return model::LimitRawValue(std::move(items));
        }
        default: break;
    }
    // null, a negative or fractional number, an object: no form of a limit value.
    return fail(untagged_mismatch("Raw"));
}

}  // namespace

// Starts from an empty document and sets the known limits one at a time; the first refused value
// returns an error and the partly filled document is dropped. An empty object is accepted and
// leaves the document as constructed.
Result<model::LimitsDocument> Codec<model::LimitsDocument>::read(Value&& v) {
    if (!v.is_object()) return fail(invalid_type(v.describe(), limits_expected));
    model::LimitsDocument doc;
    for (auto& m : v.as_object()) {
        // A name that is no plan limit (one a newer service added) is passed over.
        const auto key = model::document_limit_key_from_name(m.key);
        if (!key) continue;
        auto raw = raw_limit(std::move(m.value));
        if (!raw) return std::unexpected(std::move(raw.error()));
        auto value = model::parse_limit_value(*key, *raw);
        // The error from raw_limit is already a json error and is passed on as it is, while the
        // one from parse_limit_value has to be wrapped by fail.
        if (!value) return fail(value.error());
        doc.set(*key, std::move(*value));
    }
    return doc;
}

// The tree holds a repeated name once, with its last value, so an earlier refused value under the
// same name goes unseen on this path. The Content overload meets both values and fails on the
// first, which is why the two loops are not interchangeable.
const char* Codec<model::LimitsDocument>::read_at(JsonReader& r, const char* p, T& out) {
    return oru::codec::detail::read_object_tree_then(r, p, out, limits_expected,
                                                     [](Value&& tree) { return read(std::move(tree)); });
}

// Buffered members are taken in document order, a repeated name included: each value
// is checked and stored as it comes, so the first refused value ends the read.
Result<model::LimitsDocument> Codec<model::LimitsDocument>::read(Content&& c) {
    if (!c.is_map()) return fail(invalid_type(c.describe(), limits_expected));
    model::LimitsDocument doc;
    for (auto& m : c.as_map()) {
        // Buffered map keys are Content themselves and can be of another kind, so the kind is
        // checked before the text is taken.
        if (!m.key.is_string()) return fail(invalid_type(m.key.describe(), "a string"));
        const auto key = model::document_limit_key_from_name(m.key.text());
        if (!key) continue;
        auto raw = raw_limit(std::move(m.value).to_value());
        if (!raw) return std::unexpected(std::move(raw.error()));
        auto value = model::parse_limit_value(*key, *raw);
        if (!value) return fail(value.error());
        doc.set(*key, std::move(*value));
    }
    return doc;
}

// Walks the keys by number, so the output order follows the LimitKey enum and not the order in
// which limits were read or set. The cast needs the enum values to run from 0 to limit_key_count -
// 1 without gaps. A limit that is not set is left out, not written as null.
void Codec<model::LimitsDocument>::write(Writer& w, const model::LimitsDocument& doc) {
    w.begin_object();
    for (std::size_t i = 0; i < model::limit_key_count; ++i) {
        const auto key = static_cast<model::LimitKey>(i);
        const auto value = doc.get(key);
        if (!value) continue;
        w.key(oru::wire::wire_name(key));
        std::visit(
            [&](const auto& x) {
                using X = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<X, model::LimitCount>) {
                    // A count without a maximum means unlimited and is written as text. A maximum
                    // of 0 is still a maximum and goes out as the number 0.
                    if (x.max) {
                        w.u64(*x.max);
                    } else {
                        w.string(model::unlimited_text);
                    }
                } else if constexpr (std::is_same_v<X, std::uint32_t>) {
                    w.u64(x);
                } else if constexpr (std::is_same_v<X, std::vector<model::StreamQuality>>) {
                    w.begin_array();
                    for (const auto& q : x) w.string(model::format_stream_quality(q));
                    w.end_array();
                } else if constexpr (std::is_same_v<X, model::StreamQuality>) {
                    w.string(model::format_stream_quality(x));
                } else {
                    // Takes whatever alternative the tests above did not name, so a new kind of
                    // limit value needs its own branch before this one.
                    w.boolean(x);
                }
            },
            *value);
    }
    w.end_object();
}

Value Codec<model::LimitsDocument>::to_value(const model::LimitsDocument& doc) {
    std::string text;
    Writer w(text);
    write(w, doc);
    return *Value::parse(text);
}

void Codec<model::LimitsDocument>::debug(std::string& out, const model::LimitsDocument& doc) {
    std::string text;
    Writer w(text);
    write(w, doc);
    out += "LimitsDocument(";
    out += text;
    out += ')';
}

}  // namespace oru::json

namespace oru::codec {

namespace json = oru::json;

namespace {

// Shared end of the three StringishText readers: a read error passes through, and a number or
// boolean is accepted and turned into its text.
[[nodiscard]] json::Result<std::string> as_text(json::Result<model::Stringish>&& s) {
    if (!s) return std::unexpected(std::move(s.error()));
    return model::stringish_to_string(*s);
}

// Each member's text is rendered from the parsed tree and not cut out of the input, so the spacing
// of the source is not carried over.
[[nodiscard]] json::Result<JsonObjectMap::T> map_from(json::Value&& v) {
    if (!v.is_object()) return json::fail(json::invalid_type(v.describe(), JsonObjectMap::expected));
    JsonObjectMap::T out;
    // The value tree already holds each key once, with its last value.
    for (auto& m : v.as_object()) out.emplace(std::move(m.key), model::JsonText{m.value.to_text()});
    return out;
}

}  // namespace

json::Result<std::string> StringishText::read(json::JsonReader& r) {
    return as_text(json::Codec<model::Stringish>::read(r));
}
json::Result<std::string> StringishText::read(json::Value&& v) {
    return as_text(json::Codec<model::Stringish>::read(std::move(v)));
}
json::Result<std::string> StringishText::read(json::Content&& c) {
    return as_text(json::Codec<model::Stringish>::read(std::move(c)));
}

// Any JSON value is accepted, null included, which is kept as the text null and not as a missing
// value.
json::Result<model::JsonText> JsonTextCodec::read(json::JsonReader& r) {
    auto v = json::Value::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return model::JsonText{v->to_text()};
}
json::Result<model::JsonText> JsonTextCodec::read(json::Value&& v) { return model::JsonText{v.to_text()}; }
json::Result<model::JsonText> JsonTextCodec::read(json::Content&& c) {
    return model::JsonText{std::move(c).to_value().to_text()};
}
json::Value JsonTextCodec::to_value(const model::JsonText& v) {
    auto parsed = json::Value::parse(v.text);
    // There is no way to report an error from here, so text that does not parse becomes a default
    // Value.
    return parsed ? std::move(*parsed) : json::Value();
}

const char* JsonObjectMap::read_at(json::JsonReader& r, const char* p, T& out) {
    // The object is taken whole as a value tree first.
    return json::read_by_cursor(r, p, out, [](json::JsonReader& r) -> json::Result<T> {
        // Checked before anything is consumed, so the error comes from the reader at the start of
        // the value. The same test in map_from serves the callers that already hold a tree.
        if (r.peek() != '{') return std::unexpected(r.invalid_type(expected));
        auto v = json::Value::read(r);
        if (!v) return std::unexpected(std::move(v.error()));
        return map_from(std::move(*v));
    });
}
json::Result<JsonObjectMap::T> JsonObjectMap::read(json::Value&& v) { return map_from(std::move(v)); }
json::Result<JsonObjectMap::T> JsonObjectMap::read(json::Content&& c) {
    if (!c.is_map()) return json::fail(json::invalid_type(c.describe(), expected));
    return map_from(std::move(c).to_value());
}

void JsonObjectMap::write(json::Writer& w, const T& v) {
    w.begin_object();
    for (const auto& [key, value] : v) {
        w.key(key);
        // The text is copied out unquoted, so it must be one complete JSON value. A member a with
        // the text [1] gives {"a":[1]}.
        w.raw(value.text);
    }
    w.end_object();
}

json::Value JsonObjectMap::to_value(const T& v) {
    json::Value obj = json::Value::object();
    for (const auto& [key, value] : v) obj.insert(key, JsonTextCodec::to_value(value));
    return obj;
}

void JsonObjectMap::debug(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
        if (!first) out += ", ";
        first = false;
        json::debug_quoted(out, key);
        out += ": ";
        out += value.text;
    }
    out += '}';
}

}  // namespace oru::codec

namespace oru::codec {

namespace {

constexpr std::string_view rfc3339_expected = "an RFC 3339 date-time";

// Takes bare text and has no position to report; the refused text is quoted in the message
// instead.
[[nodiscard]] json::Result<std::uint64_t> parse_time(std::string_view text) {
    if (auto ms = model::parse_rfc3339_ms(text)) return *ms;
    return json::fail(json::invalid_value(json::describe_string(text), rfc3339_expected));
}

}  // namespace

json::Result<model::Token> TokenCodec::read(json::JsonReader& r) {
    return json::map_result(json::Codec<std::string>::read(r),
                            [](std::string&& s) { return model::Token{std::move(s)}; });
}
json::Result<model::Token> TokenCodec::read(json::Value&& v) {
    return json::map_result(json::Codec<std::string>::read(std::move(v)),
                            [](std::string&& s) { return model::Token{std::move(s)}; });
}
json::Result<model::Token> TokenCodec::read(json::Content&& c) {
    return json::map_result(json::Codec<std::string>::read(std::move(c)),
                            [](std::string&& s) { return model::Token{std::move(s)}; });
}

// For ids that stand as object keys, where JSON allows only strings. The key has to parse as an
// unsigned 64-bit decimal, and the error quotes the key that did not.
json::Result<model::Snowflake> detail::id_key(std::string_view key) {
    if (auto id = json::DecimalU64::parse(key)) return model::Snowflake{*id};
    return json::fail(json::invalid_value(json::describe_string(key), json::DecimalU64::expected));
}

json::Result<std::uint64_t> Rfc3339Ms::read(json::JsonReader& r) {
    if (r.peek() != '"') return std::unexpected(r.invalid_type("a string"));
    auto text = r.read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    auto ms = parse_time(*text);
    // The error from parse_time has no position, so only its message is kept and the reader makes
    // a new error around it.
    if (!ms) return std::unexpected(r.error(std::move(ms.error().message)));
    return ms;
}

json::Result<std::uint64_t> Rfc3339Ms::read(json::Value&& v) {
    if (!v.is_string()) return json::fail(json::invalid_type(v.describe(), "a string"));
    return parse_time(v.as_string());
}

json::Result<std::uint64_t> Rfc3339Ms::read(json::Content&& c) {
    if (!c.is_string()) return json::fail(json::invalid_type(c.describe(), "a string"));
    return parse_time(c.text());
}

void Rfc3339Ms::write(json::Writer& w, const std::uint64_t& v) {
    // The count is held unsigned but the formatter takes a signed one, hence the cast here and in
    // the two functions below.
    w.string(model::format_rfc3339_ms(static_cast<std::int64_t>(v)));
}

json::Value Rfc3339Ms::to_value(const std::uint64_t& v) {
    return json::Value::string(model::format_rfc3339_ms(static_cast<std::int64_t>(v)));
}

void Rfc3339Ms::debug(std::string& out, const std::uint64_t& v) {
    out += model::debug_string(model::Timestamp{static_cast<std::int64_t>(v)});
}

}  // namespace oru::codec

namespace oru::codec {

namespace {

// Gives every refused color the same message, whatever the cause. It is an error, unlike an empty
// optional, which means that no color was given.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> refuse() {
    return std::unexpected(std::string(color_error_text));
}

// Returns -1 for a character that is no digit in the base. Letters count only in base 16, in
// either case, so 'f' gives 15 there and -1 in base 10.
int digit_value(char c, unsigned base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16) {
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    return -1;
}

std::optional<std::uint32_t> parse_u32(std::string_view digits, unsigned base) {
    // One leading plus is allowed. A plus alone leaves no digits and is refused, and in "++1" the
    // second plus fails as a digit.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        value = value * base + static_cast<unsigned>(d);
        // Tested after each digit, so the 64-bit total cannot overflow however long the input is.
        // For "4294967296" the total is 429496729 after nine digits, and the tenth makes it
        // 4294967296, one above the limit, so it is refused.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Blank text is a success without a color. Otherwise the prefix picks the base: "#ff8000" and
// "0xff8000" both give 16744448, while "10" is read as decimal ten. Hex digits without a prefix,
// such as "ff8000", are refused because they are read as decimal.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> color_from_text(std::string_view text) {
    text = oru::base::trim_whitespace(text);
    if (text.empty()) return std::nullopt;
    std::optional<std::uint32_t> value;
    if (text.front() == '#') {
        value = parse_u32(text.substr(1), 16);
    } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        value = parse_u32(text.substr(2), 16);
    } else {
        value = parse_u32(text, 10);
    }
    // An empty result from parse_u32 means bad digits. Returned as it is, it would read as "no
    // color", so it has to become an error here.
    if (!value) return refuse();
    return value;
}

}  // namespace

// Trimming only decides whether the text counts as blank. The text returned is the untrimmed one,
// so " a " keeps its spaces.
std::optional<std::string> nonblank_text(const model::Stringish& value) {
    std::string text = model::stringish_to_string(value);
    if (oru::base::trim_whitespace(text).empty()) return std::nullopt;
    return text;
}

// Numbers and text lead to the same range, 0 to 4294967295, so 16, 16.0, "16" and "0x10" all give
// 16. Zero is a color and differs from no color.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> color_from_stringish(
    const model::Stringish& value) {
    return std::visit(
        [](const auto& v) -> std::expected<std::optional<std::uint32_t>, std::string> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return color_from_text(v);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                if (v > 0xFFFFFFFFull) return refuse();
                return static_cast<std::uint32_t>(v);
            } else if constexpr (std::is_same_v<T, double>) {
                // The range test is written as a negated "inside" so that NaN, for which both
                // comparisons are false, is refused too. It also has to come before the cast,
                // which is undefined for a double out of range. The trunc test refuses 1.5 and
                // lets 255.0 through.
                if (!(v >= 0 && v <= 4294967295.0) || std::trunc(v) != v) return refuse();
                return static_cast<std::uint32_t>(v);
            } else {
                return refuse();  // a negative integer or a boolean
            }
        },
        value);
}

namespace {

using Stringish = model::Stringish;
using StringishCodec = json::Codec<Stringish>;

[[nodiscard]] json::Result<std::optional<std::string>> nonblank_of(json::Result<Stringish>&& text) {
    if (!text) return std::unexpected(std::move(text.error()));
    return nonblank_text(*text);
}

// Joins the two error types: a read error passes on unchanged, while a color error is a plain
// string and becomes a json error without a position.
[[nodiscard]] json::Result<std::optional<std::uint32_t>> color_of(json::Result<Stringish>&& text) {
    if (!text) return std::unexpected(std::move(text.error()));
    auto color = color_from_stringish(*text);
    if (!color) return json::fail(std::move(color.error()));
    return *color;
}

}  // namespace

json::Result<std::optional<std::string>> OptNonblankText::read(json::JsonReader& r) {
    // No other JSON value starts with n, so one character is enough to choose this branch.
    // consume_null then checks the whole word and fails on anything else.
    if (r.peek() == 'n') {
        if (auto n = r.consume_null(); !n) return std::unexpected(std::move(n.error()));
        return std::nullopt;
    }
    // Blank text also ends as an empty optional, so after reading, a null and a string of spaces
    // cannot be told apart.
    return nonblank_of(StringishCodec::read(r));
}

json::Result<std::optional<std::string>> OptNonblankText::read(json::Value&& v) {
    if (v.is_null()) return std::nullopt;
    return nonblank_of(StringishCodec::read(std::move(v)));
}

json::Result<std::optional<std::string>> OptNonblankText::read(json::Content&& c) {
    // Unit is the form that null takes in buffered Content.
    if (c.is_unit()) return std::nullopt;
    return nonblank_of(StringishCodec::read(std::move(c)));
}

// An empty optional is written as null. Leaving the key out altogether is up to the code that
// writes the record.
void OptNonblankText::write(json::Writer& w, const type& v) {
    if (v) {
        w.string(*v);
    } else {
        w.null();
    }
}

json::Value OptNonblankText::to_value(const type& v) { return v ? json::Value::string(*v) : json::Value(); }

void OptNonblankText::debug(std::string& out, const type& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    json::debug_quoted(out, *v);
    out += ')';
}

json::Result<std::optional<std::uint32_t>> OptColor::read(json::JsonReader& r) {
    if (r.peek() == 'n') {
        if (auto n = r.consume_null(); !n) return std::unexpected(std::move(n.error()));
        return std::nullopt;
    }
    auto color = color_of(StringishCodec::read(r));
    // Two kinds of error arrive here. One that already has a position keeps it, while a color
    // error from color_of has none and is rebuilt by the reader. Rebuilding both would replace the
    // first one's position.
    if (!color && !color.error().has_position()) return std::unexpected(r.error(std::move(color.error().message)));
    return color;
}

json::Result<std::optional<std::uint32_t>> OptColor::read(json::Value&& v) {
    if (v.is_null()) return std::nullopt;
    return color_of(StringishCodec::read(std::move(v)));
}

json::Result<std::optional<std::uint32_t>> OptColor::read(json::Content&& c) {
    if (c.is_unit()) return std::nullopt;
    return color_of(StringishCodec::read(std::move(c)));
}

// The color goes out as a number whatever form it was read from, so "#ff" comes back as 255.
void OptColor::write(json::Writer& w, const type& v) {
    if (v) {
        w.u64(*v);
    } else {
        w.null();
    }
}

json::Value OptColor::to_value(const type& v) { return v ? json::Value::u64(*v) : json::Value(); }

// The conditional is worked out in full before the append, so out gains either Some(255) or None.
void OptColor::debug(std::string& out, const type& v) { out += v ? "Some(" + std::to_string(*v) + ")" : "None"; }

}  // namespace oru::codec
