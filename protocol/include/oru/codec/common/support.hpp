#pragma once

// Codecs of the model's own value types: identifiers and permission sets (decimal
// strings), boxed optional members, the untagged text value Stringish, emoji
// references and the plan limits document.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "oru/codec/common/support.hpp"
#include "oru/json/codec.hpp"
#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/patch.hpp"
#include "oru/json/record.hpp"
#include "oru/model/common/box.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/common/limits.hpp"
#include "oru/model/common/patch.hpp"
#include "oru/model/common/permissions.hpp"
#include "oru/model/common/stringish.hpp"
#include "oru/model/common/tags.hpp"
#include "oru/model/common/token.hpp"
#include "oru/model/moderation/audit_log.hpp"

template <class T>
struct oru::json::OptionalTraits<oru::model::OptionalBox<T>> {
    static constexpr bool is_optional = true;
    using value_type = T;
    static bool has(const model::OptionalBox<T>& m) { return m.has_value(); }
    static const T& get(const model::OptionalBox<T>& m) { return *m; }
    static void set(model::OptionalBox<T>& m, T&& v) { m = std::move(v); }
    static void reset(model::OptionalBox<T>& m) { m.reset(); }
    static T& emplace(model::OptionalBox<T>& m) {
        auto box = std::make_unique<T>();
        T& place = *box;
        m = model::OptionalBox<T>(std::move(box));
        return place;
    }
};

template <>
struct oru::json::Codec<oru::model::Snowflake> {
    using T = model::Snowflake;
    [[nodiscard]] static Result<T> read(JsonReader& r) { return map_result(DecimalU64::read(r), make); }
    static const char* read_at(JsonReader& r, const char* p, T& out) { return DecimalU64::read_at(r, p, out.value); }
    [[nodiscard]] static Result<T> read(Value&& v) { return map_result(DecimalU64::read(std::move(v)), make); }
    [[nodiscard]] static Result<T> read(Content&& c) { return map_result(DecimalU64::read(std::move(c)), make); }
    static void write(Writer& w, const T& v) { w.decimal_string(v.value); }
    static Value to_value(const T& v) { return DecimalU64::to_value(v.value); }
    static void debug(std::string& out, const T& v) { out += model::debug_string(v); }

private:
    static T make(std::uint64_t v) { return T{v}; }
};

template <>
struct oru::json::Codec<oru::model::Permissions> {
    using T = model::Permissions;
    [[nodiscard]] static Result<T> read(JsonReader& r) { return map_result(DecimalU64::read(r), make); }
    static const char* read_at(JsonReader& r, const char* p, T& out) { return DecimalU64::read_at(r, p, out.bits); }
    [[nodiscard]] static Result<T> read(Value&& v) { return map_result(DecimalU64::read(std::move(v)), make); }
    [[nodiscard]] static Result<T> read(Content&& c) { return map_result(DecimalU64::read(std::move(c)), make); }
    static void write(Writer& w, const T& v) { w.decimal_string(v.bits); }
    static Value to_value(const T& v) { return DecimalU64::to_value(v.bits); }
    static void debug(std::string& out, const T& v) { out += model::debug_string(v); }

private:
    static T make(std::uint64_t v) { return T{v}; }
};

// Text given as a JSON string, a boolean or a number, tried in that order: string,
// boolean, unsigned, signed, float. Anything else: "data did not match any variant
// of untagged enum Stringish".
template <>
struct oru::json::Codec<oru::model::Stringish> {
    using T = model::Stringish;
    ORU_JSON_CODEC_FUNCTIONS
};

// An emoji reference in its wire form {"id": decimal string or null, "name": text}:
// with an id a custom emoji, without one a Unicode emoji.
template <>
struct oru::json::Codec<oru::model::EmojiRef> {
    using T = model::EmojiRef;
    ORU_JSON_CODEC_FUNCTIONS
};

// The plan limits document: an object of limit names (snake case) and their values.
template <>
struct oru::json::Codec<oru::model::LimitsDocument> {
    using T = model::LimitsDocument;
    ORU_JSON_CODEC_FUNCTIONS
};

// Value codecs of the guild-extras, settings and event records: text given as any
// scalar, JSON values carried as their text, objects of such values, and a writer
// helper for records that differ from their table's default writer.

namespace oru::codec {

// Text given as a JSON string, a boolean or a number, turned into its text ("42",
// "true", "1.5"); an array or an object fails with the untagged Stringish error.
struct StringishText {
    [[nodiscard]] static json::Result<std::string> read(json::JsonReader& r);
    [[nodiscard]] static json::Result<std::string> read(json::Value&& v);
    [[nodiscard]] static json::Result<std::string> read(json::Content&& c);
    static void write(json::Writer& w, const std::string& v) { w.string(v); }
    static json::Value to_value(const std::string& v) { return json::Value::string(v); }
    static void debug(std::string& out, const std::string& v) { json::debug_quoted(out, v); }
};

// One JSON value of any shape, kept as its compact text with object keys in ascending
// byte order (a key repeated inside an object keeps its last value). Written back as
// that text.
struct JsonTextCodec {
    using T = model::JsonText;
    [[nodiscard]] static json::Result<T> read(json::JsonReader& r);
    [[nodiscard]] static json::Result<T> read(json::Value&& v);
    [[nodiscard]] static json::Result<T> read(json::Content&& c);
    static void write(json::Writer& w, const T& v) { w.raw(v.text); }
    static json::Value to_value(const T& v);
    static void debug(std::string& out, const T& v) { out += v.text; }
};

// A JSON object of JSON values of any shape, held by key in ascending byte order; a
// key given twice keeps its last value. Anything but an object fails ("a map").
struct JsonObjectMap {
    using T = std::map<std::string, model::JsonText>;
    static constexpr std::string_view expected = "a map";
    ORU_JSON_CODEC_FUNCTIONS
};

}  // namespace oru::codec

template <>
struct oru::json::Codec<oru::model::JsonText> : oru::codec::JsonTextCodec {};

// Value codecs the REST reply records need beyond the framework's own: secrets whose
// diagnostic form hides them, sets ordered by value, maps keyed by ids, and times
// carried as RFC 3339 text.

namespace oru::codec {

// A secret text (a ticket, a token, a credential): read and written as a JSON string,
// never shown in a diagnostic form.
struct SecretText {
    static const char* read_at(json::JsonReader& r, const char* p, std::string& out) {
        return json::Codec<std::string>::read_at(r, p, out);
    }
    [[nodiscard]] static json::Result<std::string> read(json::JsonReader& r) {
        return json::Codec<std::string>::read(r);
    }
    [[nodiscard]] static json::Result<std::string> read(json::Value&& v) {
        return json::Codec<std::string>::read(std::move(v));
    }
    [[nodiscard]] static json::Result<std::string> read(json::Content&& c) {
        return json::Codec<std::string>::read(std::move(c));
    }
    static void write(json::Writer& w, const std::string& v) { w.string(v); }
    static json::Value to_value(const std::string& v) { return json::Value::string(v); }
    static void debug(std::string& out, const std::string&) { out += "<redacted>"; }
};

// The session token: a JSON string; its diagnostic form is Token(<redacted>).
struct TokenCodec {
    [[nodiscard]] static json::Result<model::Token> read(json::JsonReader& r);
    [[nodiscard]] static json::Result<model::Token> read(json::Value&& v);
    [[nodiscard]] static json::Result<model::Token> read(json::Content&& c);
    static void write(json::Writer& w, const model::Token& v) { w.string(v.value); }
    static json::Value to_value(const model::Token& v) { return json::Value::string(v.value); }
    static void debug(std::string& out, const model::Token& v) { out += model::debug_string(v); }
};

// A JSON array read into a set: a repeated element keeps one entry, and the set is
// ordered by value, not by the order of the array. Written as an array in set order.
template <class C, class T>
struct SetOf {
    using type = std::set<T>;
    [[nodiscard]] static json::Result<type> read(json::JsonReader& r) { return collect(json::ListOf<C, T>::read(r)); }
    [[nodiscard]] static json::Result<type> read(json::Value&& v) {
        return collect(json::ListOf<C, T>::read(std::move(v)));
    }
    [[nodiscard]] static json::Result<type> read(json::Content&& c) {
        return collect(json::ListOf<C, T>::read(std::move(c)));
    }
    static void write(json::Writer& w, const type& v) {
        w.begin_array();
        for (const auto& item : v) C::write(w, item);
        w.end_array();
    }
    static json::Value to_value(const type& v) {
        json::Value::Array items;
        for (const auto& item : v) items.push_back(C::to_value(item));
        return json::Value::array(std::move(items));
    }
    static void debug(std::string& out, const type& v) {
        out += '{';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            C::debug(out, item);
        }
        out += '}';
    }

private:
    [[nodiscard]] static json::Result<type> collect(json::Result<std::vector<T>>&& list) {
        if (!list) return std::unexpected(std::move(list.error()));
        return type(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
    }
};

namespace detail {
// The key of a map keyed by ids: decimal digits with an optional leading "+"; any
// other key fails with "invalid value: {key}, expected an unsigned 64-bit integer as
// a decimal string".
[[nodiscard]] json::Result<model::Snowflake> id_key(std::string_view key);
}  // namespace detail

// A JSON object whose keys are ids and whose values C reads, held ordered by id. An id
// given twice keeps the later value. The object takes one level of nesting.
template <class C, class T>
struct SnowflakeMapOf {
    using type = std::map<model::Snowflake, T>;
    static constexpr std::string_view expected = "a map";

    [[nodiscard]] static json::Result<type> read(json::JsonReader& r) {
        if (r.peek() != '{') return std::unexpected(r.invalid_type(expected));
        auto cursor = r.begin_object();
        if (!cursor) return std::unexpected(std::move(cursor.error()));
        type out;
        for (;;) {
            auto key = cursor->next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) return out;
            auto id = detail::id_key(**key);
            if (!id) return std::unexpected(r.error(std::move(id.error().message)));
            if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
            auto item = C::read(r);
            if (!item) return std::unexpected(std::move(item.error()));
            out.insert_or_assign(*id, std::move(*item));
        }
    }
    [[nodiscard]] static json::Result<type> read(json::Value&& v) {
        if (!v.is_object()) return json::fail(json::invalid_type(v.describe(), expected));
        type out;
        for (auto& m : v.as_object()) {
            auto id = detail::id_key(m.key);
            if (!id) return std::unexpected(std::move(id.error()));
            auto item = C::read(std::move(m.value));
            if (!item) return std::unexpected(std::move(item.error()));
            out.insert_or_assign(*id, std::move(*item));
        }
        return out;
    }
    [[nodiscard]] static json::Result<type> read(json::Content&& c) {
        if (!c.is_map()) return json::fail(json::invalid_type(c.describe(), expected));
        type out;
        for (auto& entry : c.as_map()) {
            auto id = detail::id_key(entry.key.text());
            if (!id) return std::unexpected(std::move(id.error()));
            auto item = C::read(std::move(entry.value));
            if (!item) return std::unexpected(std::move(item.error()));
            out.insert_or_assign(*id, std::move(*item));
        }
        return out;
    }
    static void write(json::Writer& w, const type& v) {
        w.begin_object();
        for (const auto& [id, item] : v) {
            w.key(std::to_string(id.value));
            C::write(w, item);
        }
        w.end_object();
    }
    static json::Value to_value(const type& v) {
        json::Value obj = json::Value::object();
        for (const auto& [id, item] : v) obj.insert(std::to_string(id.value), C::to_value(item));
        return obj;
    }
    static void debug(std::string& out, const type& v) {
        out += '{';
        bool first = true;
        for (const auto& [id, item] : v) {
            if (!first) out += ", ";
            first = false;
            out += model::debug_string(id);
            out += ": ";
            C::debug(out, item);
        }
        out += '}';
    }
};

// A time in Unix milliseconds carried as RFC 3339 text. Reading: a JSON string
// (else "invalid type: {}, expected a string") that parses as a date-time (else
// "invalid value: {}, expected an RFC 3339 date-time"). Writing: UTC with a "Z", and
// ".mmm" only when the milliseconds are not zero.
// Unix milliseconds held as a plain number: read and written as the number, shown in
// diagnostics as a Timestamp.
struct UnixMs : json::Codec<std::uint64_t> {
    static void debug(std::string& out, const std::uint64_t& v) {
        out += model::debug_string(model::Timestamp{static_cast<std::int64_t>(v)});
    }
};

struct Rfc3339Ms {
    [[nodiscard]] static json::Result<std::uint64_t> read(json::JsonReader& r);
    [[nodiscard]] static json::Result<std::uint64_t> read(json::Value&& v);
    [[nodiscard]] static json::Result<std::uint64_t> read(json::Content&& c);
    static void write(json::Writer& w, const std::uint64_t& v);
    static json::Value to_value(const std::uint64_t& v);
    static void debug(std::string& out, const std::uint64_t& v);
};

}  // namespace oru::codec

// Lenient text and colour values of embeds: text keys take a string, number or bool
// and drop text that is only white space; a colour is a number or a colour text.

namespace oru::codec {

// The one message of every refused colour.
inline constexpr std::string_view color_error_text = "color: a number, or \"#rrggbb\"";

// The value as text, or none when that text is empty or only white space. A text that
// says something is kept untrimmed.
[[nodiscard]] std::optional<std::string> nonblank_text(const model::Stringish& value);

// A colour from a text value: an integer 0 to 4294967295; a whole float in that
// range; a text that is, after trimming, "#" and hexadecimal digits, "0x"/"0X" and
// hexadecimal digits, or decimal digits (one leading "+" allowed after the prefix,
// leading zeros allowed). A blank text gives none. Anything else fails with
// color_error_text.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> color_from_stringish(
    const model::Stringish& value);

// The embed key readers, over the whole optional value: null gives none; otherwise
// the value is read as text (a string, a boolean or a number; an array or an object
// fails with "data did not match any variant of untagged enum Stringish") and then
// judged as above. A refused colour fails the record being read.
// It also serves as the codec of an optional text field of a record table: a blank
// value then leaves the field none, and the held text is written as a string.
struct OptNonblankText {
    using type = std::optional<std::string>;
    [[nodiscard]] static json::Result<type> read(json::JsonReader& r);
    [[nodiscard]] static json::Result<type> read(json::Value&& v);
    [[nodiscard]] static json::Result<type> read(json::Content&& c);
    static void write(json::Writer& w, const type& v);
    static json::Value to_value(const type& v);
    static void debug(std::string& out, const type& v);
    static void write(json::Writer& w, const std::string& v) { w.string(v); }
    static json::Value to_value(const std::string& v) { return json::Value::string(v); }
    static void debug(std::string& out, const std::string& v) { json::debug_quoted(out, v); }
};

struct OptColor {
    using type = std::optional<std::uint32_t>;
    [[nodiscard]] static json::Result<type> read(json::JsonReader& r);
    [[nodiscard]] static json::Result<type> read(json::Value&& v);
    [[nodiscard]] static json::Result<type> read(json::Content&& c);
    static void write(json::Writer& w, const type& v);
    static json::Value to_value(const type& v);
    static void debug(std::string& out, const type& v);
};

}  // namespace oru::codec
