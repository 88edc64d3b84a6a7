#pragma once

// Codecs: how one kind of value is read from each of the three sources (JSON text,
// a value tree, buffered content), written as compact JSON text or into a value
// tree, and shown in diagnostic text. A codec is a struct of static functions:
//
//   static Result<T> read(JsonReader&);   // text at the reader's position
//   static const char* read_at(JsonReader&, const char* p, T& out);
//                                          // text at p, the position in hand (see
//                                          // reader.hpp); what the record framework calls
//   static Result<T> read(Value&&);       // a value tree, taken over
//   static Result<T> read(Content&&);     // buffered content, taken over
//   static void write(Writer&, const T&);
//   static Value to_value(const T&);
//   static void debug(std::string&, const T&);
//
// Codec<T> is the codec a type reads with unless a record's table names another one
// for a field (DecimalU64 for an id kept in a plain integer, ListOf<C> for a list of
// such values, and the hand-written codecs of tagged and untagged values).

#include "oru/json/content.hpp"
#include "oru/json/error.hpp"
#include "oru/json/reader.hpp"
#include "oru/json/value.hpp"
#include "oru/json/writer.hpp"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <list>
#include <vector>

namespace oru::json {

template <class T>
struct Codec;  // specialised per type

// Declares the functions of a hand-written codec of `T` (an alias the codec defines):
// the three readers, the text and value-tree writers and the diagnostic form. One
// source file of the type's domain defines them; text is read with the position in
// hand (read_at), and read(JsonReader&) is that reader as a result.
#define ORU_JSON_CODEC_FUNCTIONS                                                   \
    static const char* read_at(::oru::json::JsonReader& r, const char* p, T& out); \
    static ::oru::json::Result<T> read(::oru::json::JsonReader& r) {               \
        return ::oru::json::read_in_hand<T>(r, &read_at);                          \
    }                                                                              \
    static ::oru::json::Result<T> read(::oru::json::Value&& v);                    \
    static ::oru::json::Result<T> read(::oru::json::Content&& c);                  \
    static void write(::oru::json::Writer& w, const T& v);                         \
    static ::oru::json::Value to_value(const T& v);                                \
    static void debug(std::string& out, const T& v);

template <class C, class T>
concept CodecFor = requires(JsonReader& r, Value&& v, Content&& c, Writer& w, const T& t, std::string& s) {
    { C::read(r) } -> std::same_as<Result<T>>;
    { C::read(std::move(v)) } -> std::same_as<Result<T>>;
    { C::read(std::move(c)) } -> std::same_as<Result<T>>;
    C::write(w, t);
    { C::to_value(t) } -> std::same_as<Value>;
    C::debug(s, t);
};

// Whether C reads T from text with the position in hand.
template <class C, class T>
concept ReadsAt = requires(JsonReader& r, const char* p, T& out) {
    { C::read_at(r, p, out) } -> std::same_as<const char*>;
};

// The value at p read by C into `out` (a default-constructed place): with the position
// in hand where C can, else the cursor way (a codec with only read(JsonReader&)).
template <class C, class T>
[[nodiscard, gnu::always_inline]] inline const char* read_value_at(JsonReader& r, const char* p, T& out) {
    if constexpr (ReadsAt<C, T>) {
        return C::read_at(r, p, out);
    } else {
        return read_by_cursor(r, p, out, [](JsonReader& rr) { return C::read(rr); });
    }
}

// A read in hand as a result, the reader moved past the value.
template <class T>
[[nodiscard]] Result<T> read_in_hand(JsonReader& r, const char* (*read_at)(JsonReader&, const char*, T&)) {
    Result<T> out(std::in_place);
    if (const char* p = read_at(r, r.here(), *out)) [[likely]] {
        r.seek(p);
    } else {
        out = std::unexpected(r.take_fault());
    }
    return out;
}
template <class C, class T>
[[nodiscard]] Result<T> read_in_hand(JsonReader& r) {
    return read_in_hand<T>(r, &C::read_at);
}

// Diagnostic text of a string: quoted, with quotes, backslashes and control
// characters escaped.
void debug_quoted(std::string& out, std::string_view text);

// ---- Whole numbers, checked against their range -------------------------------------

namespace detail {
[[nodiscard]] Result<std::uint64_t> read_unsigned(JsonReader& r, std::uint64_t max, std::string_view expected);
[[nodiscard]] Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
[[nodiscard]] Result<std::uint64_t> read_unsigned(const Content& c, std::uint64_t max, std::string_view expected);
[[nodiscard]] Result<std::int64_t> read_signed(JsonReader& r, std::int64_t min, std::int64_t max,
                                               std::string_view expected);
[[nodiscard]] Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                               std::string_view expected);
[[nodiscard]] Result<std::int64_t> read_signed(const Content& c, std::int64_t min, std::int64_t max,
                                               std::string_view expected);
// The same from text with the position in hand.
[[nodiscard]] const char* read_unsigned_at(JsonReader& r, const char* p, std::uint64_t max, std::string_view expected,
                                           std::uint64_t& out);
[[nodiscard]] const char* read_signed_at(JsonReader& r, const char* p, std::int64_t min, std::int64_t max,
                                         std::string_view expected, std::int64_t& out);
[[nodiscard]] Result<double> read_float(JsonReader& r, std::string_view expected);
[[nodiscard]] Result<double> read_float(const Value& v, std::string_view expected);
[[nodiscard]] Result<double> read_float(const Content& c, std::string_view expected);
}  // namespace detail

template <class T, std::uint64_t Max, const char* Name>
struct UnsignedCodec {
    [[nodiscard]] static Result<T> read(JsonReader& r) { return map_result(detail::read_unsigned(r, Max, Name), cast); }
    [[nodiscard]] static Result<T> read(Value&& v) { return map_result(detail::read_unsigned(v, Max, Name), cast); }
    [[nodiscard]] static Result<T> read(Content&& c) { return map_result(detail::read_unsigned(c, Max, Name), cast); }
    [[nodiscard]] static const char* read_at(JsonReader& r, const char* p, T& out) {
        std::uint64_t v;
        p = detail::read_unsigned_at(r, p, Max, Name, v);
        out = static_cast<T>(v);
        return p;
    }
    static void write(Writer& w, const T& v) { w.u64(v); }
    static Value to_value(const T& v) { return Value::u64(v); }
    static void debug(std::string& out, const T& v) { out += std::to_string(v); }

private:
    static T cast(std::uint64_t v) { return static_cast<T>(v); }
};

template <class T, std::int64_t Min, std::int64_t Max, const char* Name>
struct SignedCodec {
    [[nodiscard]] static Result<T> read(JsonReader& r) {
        return map_result(detail::read_signed(r, Min, Max, Name), cast);
    }
    [[nodiscard]] static Result<T> read(Value&& v) { return map_result(detail::read_signed(v, Min, Max, Name), cast); }
    [[nodiscard]] static Result<T> read(Content&& c) {
        return map_result(detail::read_signed(c, Min, Max, Name), cast);
    }
    [[nodiscard]] static const char* read_at(JsonReader& r, const char* p, T& out) {
        std::int64_t v;
        p = detail::read_signed_at(r, p, Min, Max, Name, v);
        out = static_cast<T>(v);
        return p;
    }
    static void write(Writer& w, const T& v) { w.i64(v); }
    static Value to_value(const T& v) { return Value::i64(v); }
    static void debug(std::string& out, const T& v) { out += std::to_string(v); }

private:
    static T cast(std::int64_t v) { return static_cast<T>(v); }
};

namespace names {
inline constexpr char u8[] = "u8";
inline constexpr char u16[] = "u16";
inline constexpr char u32[] = "u32";
inline constexpr char u64[] = "u64";
inline constexpr char i32[] = "i32";
inline constexpr char i64[] = "i64";
inline constexpr char f32[] = "f32";
inline constexpr char f64[] = "f64";
}  // namespace names

template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, 0xFF, names::u8> {};
template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, 0xFFFF, names::u16> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, 0xFFFFFFFF, names::u32> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, UINT64_MAX, names::u64> {};
template <>
struct Codec<std::int32_t> : SignedCodec<std::int32_t, INT32_MIN, INT32_MAX, names::i32> {};
template <>
struct Codec<std::int64_t> : SignedCodec<std::int64_t, INT64_MIN, INT64_MAX, names::i64> {};

template <>
struct Codec<double> {
    [[nodiscard]] static Result<double> read(JsonReader& r) { return detail::read_float(r, names::f64); }
    [[nodiscard]] static Result<double> read(Value&& v) { return detail::read_float(v, names::f64); }
    [[nodiscard]] static Result<double> read(Content&& c) { return detail::read_float(c, names::f64); }
    static void write(Writer& w, const double& v) { w.f64(v); }
    static Value to_value(const double& v);
    static void debug(std::string& out, const double& v) { out += format_float(v); }
};

template <>
struct Codec<float> {
    [[nodiscard]] static Result<float> read(JsonReader& r) {
        return map_result(detail::read_float(r, names::f32), cast);
    }
    [[nodiscard]] static Result<float> read(Value&& v) { return map_result(detail::read_float(v, names::f32), cast); }
    [[nodiscard]] static Result<float> read(Content&& c) { return map_result(detail::read_float(c, names::f32), cast); }
    static void write(Writer& w, const float& v) { w.f32(v); }
    static Value to_value(const float& v);
    static void debug(std::string& out, const float& v) { out += format_float(v); }

private:
    static float cast(double v) { return static_cast<float>(v); }
};

template <>
struct Codec<bool> {
    [[nodiscard]] static Result<bool> read(JsonReader& r);
    [[nodiscard]] static Result<bool> read(Value&& v);
    [[nodiscard]] static Result<bool> read(Content&& c);
    [[nodiscard]] static const char* read_at(JsonReader& r, const char* p, bool& out) { return r.bool_at(p, out); }
    static void write(Writer& w, const bool& v) { w.boolean(v); }
    static Value to_value(const bool& v) { return Value::boolean(v); }
    static void debug(std::string& out, const bool& v) { out += v ? "true" : "false"; }
};

template <>
struct Codec<std::string> {
    [[nodiscard]] static Result<std::string> read(JsonReader& r);
    [[nodiscard]] static const char* read_at(JsonReader& r, const char* p, std::string& out) {
        if (r.peek_at(p) != '"') [[unlikely]]
            return r.invalid_type_at(p, "a string");
        std::string_view text;
        p = r.string_at(p + 1, text);
        if (p) [[likely]]
            out.assign(text);
        return p;
    }
    [[nodiscard]] static Result<std::string> read(Value&& v);
    [[nodiscard]] static Result<std::string> read(Content&& c);
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static Value to_value(const std::string& v) { return Value::string(v); }
    static void debug(std::string& out, const std::string& v) { debug_quoted(out, v); }
};

// Any JSON value, held as a value tree.
template <>
struct Codec<Value> {
    [[nodiscard]] static Result<Value> read(JsonReader& r) { return Value::read(r); }
    [[nodiscard]] static Result<Value> read(Value&& v) { return std::move(v); }
    [[nodiscard]] static Result<Value> read(Content&& c) { return std::move(c).to_value(); }
    static void write(Writer& w, const Value& v) { w.raw(v.to_text()); }
    static Value to_value(const Value& v) { return v; }
    static void debug(std::string& out, const Value& v) { out += v.to_text(); }
};

// An unsigned 64-bit number carried as a JSON string of decimal digits (identifiers
// and permission sets): one optional leading '+', then one or more ASCII digits,
// leading zeros allowed, at most 18446744073709551615. A bare JSON number is refused.
struct DecimalU64 {
    static constexpr std::string_view expected = "an unsigned 64-bit integer as a decimal string";
    [[nodiscard]] static std::optional<std::uint64_t> parse(std::string_view text);

    [[nodiscard]] static Result<std::uint64_t> read(JsonReader& r);
    [[nodiscard]] static Result<std::uint64_t> read(Value&& v);
    [[nodiscard]] static Result<std::uint64_t> read(Content&& c);
    [[nodiscard]] static const char* read_at(JsonReader& r, const char* p, std::uint64_t& out);
    static void write(Writer& w, const std::uint64_t& v) { w.decimal_string(v); }
    static Value to_value(const std::uint64_t& v) { return Value::string(std::to_string(v)); }
    static void debug(std::string& out, const std::uint64_t& v) { out += std::to_string(v); }
};

// ---- Optional values and lists -------------------------------------------------------

// JSON null gives none; any other value is read by C (so a wrong kind is reported in
// C's words, never turned into none).
template <class C, class T>
struct OptionalOf {
    using type = std::optional<T>;
    [[nodiscard]] static Result<type> read(JsonReader& r) {
        if (r.peek() == 'n') {
            if (auto n = r.consume_null(); !n) return std::unexpected(n.error());
            return type{};
        }
        return map_result(C::read(r), [](T&& v) { return type(std::move(v)); });
    }
    [[nodiscard]] static const char* read_at(JsonReader& r, const char* p, type& out) {
        if (r.peek_at(p) == 'n') {
            out.reset();
            return r.null_at(p);
        }
        return read_value_at<C>(r, p, out.emplace());
    }
    [[nodiscard]] static Result<type> read(Value&& v) {
        if (v.is_null()) return type{};
        return map_result(C::read(std::move(v)), [](T&& x) { return type(std::move(x)); });
    }
    [[nodiscard]] static Result<type> read(Content&& c) {
        if (c.is_unit()) return type{};
        return map_result(C::read(std::move(c)), [](T&& x) { return type(std::move(x)); });
    }
    static void write(Writer& w, const type& v) {
        if (v) {
            C::write(w, *v);
        } else {
            w.null();
        }
    }
    static Value to_value(const type& v) { return v ? C::to_value(*v) : Value(); }
    static void debug(std::string& out, const type& v) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        C::debug(out, *v);
        out += ')';
    }
};

template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>, T> {};

// The most element storage a list reserves before its elements arrive.
inline constexpr std::size_t list_reserve_bytes = 1u << 20;
// Read from text, where the count is not known ahead: room for this many bytes of
// small elements at the first one, so short lists of ids or names grow once.
inline constexpr std::size_t list_first_reserve_bytes = 64;

// A JSON array (and nothing else, null included: "a sequence"), each element read by
// C; the first failing element fails the list. The list is a vector unless the record
// names another sequence (a linked list, whose elements never move). A list with a
// bound keeps its first `Most` elements and passes over the rest unbuilt and unread:
// an element that costs a few bytes of text can take hundreds in memory, so a list
// the service never sends longer must not let one frame fill the memory.
template <class C, class T, class L = std::vector<T>, std::size_t Most = SIZE_MAX>
struct ListOf {
    using type = L;
    static constexpr bool reserves = requires(type & l) { l.reserve(1); };
    static constexpr std::string_view expected = "a sequence";

    [[nodiscard]] static Result<type> read(JsonReader& r) { return read_in_hand<ListOf, type>(r); }

    // Elements are read where they stay; the list grows geometrically (counting the
    // elements first costs a pass over them, more than the moves it saves).
    [[nodiscard]] static const char* read_at(JsonReader& r, const char* p, type& out) {
        if (r.peek_at(p) != '[') [[unlikely]]
            return r.invalid_type_at(p, expected);
        p = r.enter_at(p);
        if (!p) [[unlikely]]
            return p;
        int c = r.peek_at(p);
        if (c == ']') {
            r.leave();
            out.clear();
            return p + 1;
        }
        if (c < 0) [[unlikely]]
            return r.fail_peek(p, "EOF while parsing a list");
        out.clear();
        if constexpr (reserves) out.reserve(std::max<std::size_t>(1, list_first_reserve_bytes / sizeof(T)));
        for (;;) {
            const char* start = p;
            if (out.size() < Most) [[likely]] {
                p = read_value_at<C>(r, p, out.emplace_back());
                if (!p) [[unlikely]]
                    return p;
            }
            // A reader that took nothing, or an element past the bound, leaves the
            // element to be passed over.
            if (p == start) [[unlikely]] {
                p = r.skip_at(p);
                if (!p) return p;
            }
            c = r.peek_at(p);
            if (c == ',') {
                ++p;
                c = r.peek_at(p);
                if (c == ']') [[unlikely]]
                    return r.fail_peek(p, "trailing comma");
                if (c < 0) [[unlikely]]
                    return r.fail_peek(p, "EOF while parsing a value");
                continue;
            }
            if (c == ']') {
                r.leave();
                return p + 1;
            }
            if (c < 0) return r.fail_peek(p, "EOF while parsing a list");
            return r.fail_peek(p, "expected `,` or `]`");
        }
    }
    [[nodiscard]] static Result<type> read(Value&& v) {
        if (!v.is_array()) return fail(invalid_type(v.describe(), expected));
        return read_items(v.as_array());
    }
    [[nodiscard]] static Result<type> read(Content&& c) {
        if (!c.is_sequence()) return fail(invalid_type(c.describe(), expected));
        return read_items(c.as_sequence());
    }
    // The elements of an already parsed array, moved out one by one.
    template <class Items>
    [[nodiscard]] static Result<type> read_items(Items& items) {
        type out;
        if constexpr (reserves) out.reserve(std::min({items.size(), Most, list_reserve_bytes / sizeof(T)}));
        for (auto& item : items) {
            if (out.size() == Most) break;
            auto x = C::read(std::move(item));
            if (!x) return std::unexpected(std::move(x.error()));
            out.push_back(std::move(*x));
        }
        return out;
    }
    static void write(Writer& w, const type& v) {
        w.begin_array();
        for (const auto& item : v) C::write(w, item);
        w.end_array();
    }
    static Value to_value(const type& v) {
        Value::Array items;
        items.reserve(v.size());
        for (const auto& item : v) items.push_back(C::to_value(item));
        return Value::array(std::move(items));
    }
    static void debug(std::string& out, const type& v) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            C::debug(out, item);
        }
        out += ']';
    }
};

template <class T>
struct Codec<std::vector<T>> : ListOf<Codec<T>, T> {};
template <class T>
struct Codec<std::list<T>> : ListOf<Codec<T>, T, std::list<T>> {};
// A list of which only the first `Most` elements are kept (see ListOf).
template <class T, std::size_t Most>
using ListOfAtMost = ListOf<Codec<T>, T, std::vector<T>, Most>;

// ---- Optional-like members -----------------------------------------------------------

// How the record framework treats a member that may hold no value. Specialised for
// std::optional here; other holders (a boxed optional) specialise it beside their type.
template <class M>
struct OptionalTraits {
    static constexpr bool is_optional = false;
};

template <class T>
struct OptionalTraits<std::optional<T>> {
    static constexpr bool is_optional = true;
    using value_type = T;
    static bool has(const std::optional<T>& m) { return m.has_value(); }
    static const T& get(const std::optional<T>& m) { return *m; }
    static void set(std::optional<T>& m, T&& v) { m = std::move(v); }
    static void reset(std::optional<T>& m) { m.reset(); }
    // A default-constructed value in place, to be read into.
    static T& emplace(std::optional<T>& m) { return m.emplace(); }
};

}  // namespace oru::json
