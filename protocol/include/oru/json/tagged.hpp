#pragma once

// Tagged values: a std::variant (or any value with a variant index) whose JSON object
// names its variant by a tag key.
//
// Internally tagged: the tag stands beside the variant's own keys, in any order
//   {"kind":"user","userId":"3"}
// The array form puts the tag first, then the variant's fields in table order
//   ["user","3"]
// Each alternative of the std::variant is a record, or an empty struct for a variant
// without fields (which takes nothing after its tag in the array form, unless its TagSpec
// lets it ignore the rest). Written with the tag first, then the record's keys.
//
// Adjacently tagged: the tag and the variant's value under keys of their own,
//   {"type":"role","id":"5"}   or, in the array form,   ["role","5"]
// The value may come before the tag: it is then held as buffered content and read
// once the tag is known. What each variant's value is, the type's source says
// (AdjacentParts); the walk over keys, repeats, absences and the array form is here.
//
// The tag's text is read as a name of the TagSpec's table; an unknown name gives the
// catch-all where the table has one.

#include "oru/json/content.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace oru::json {

struct TagSpec {
    std::string_view tag_key;
    std::string_view expected;  // "internally tagged enum Component"
    NameTable names;
    // Before the variant's name in the diagnostic form ("ReportTarget::"); may be empty.
    std::string_view debug_prefix = {};
    // Whether a variant without fields ignores what follows its tag in the array form
    // (otherwise more elements are an invalid length).
    bool unit_ignores_rest = false;
    // Whether a tag in held content (not in text or a value tree) may also be a whole
    // number without a sign: the variant at that position, or the catch-all past them.
    bool held_index_tag = false;
};

struct Tagged {
    std::size_t variant = 0;
    Content rest;  // a map of the other pairs
};

// An internally tagged object taken apart into the variant's index and the remaining
// pairs, buffered in document order. Errors: not an object ("invalid type: ...,
// expected internally tagged enum X"); a second tag ("duplicate field `tag`"); a tag
// that is not a string ("variant identifier"); an unknown name without a catch-all;
// no tag ("missing field `tag`").
[[nodiscard]] Result<Tagged> split_tagged(JsonReader& r, const TagSpec& form);
[[nodiscard]] Result<Tagged> split_tagged(Value&& v, const TagSpec& form);
[[nodiscard]] Result<Tagged> split_tagged(Content&& c, const TagSpec& form, bool held = true);

namespace detail {
// The tag's variant: its name, or in held content (when its TagSpec allows it) a whole
// number without a sign.
[[nodiscard]] Result<std::size_t> read_tag(Content&& tag, const TagSpec& tags, bool held);
}  // namespace detail

// ---- Internally tagged std::variant ----------------------------------------------

namespace detail {

// The variant `index` from the pairs (a map) or the elements after the tag (a sequence).
template <class V, std::size_t I = 0>
[[nodiscard]] Result<V> tagged_alternative(std::size_t index, Content&& rest, const TagSpec& tags) {
    using X = std::variant_alternative_t<I, V>;
    if (index == I) {
        if constexpr (is_record<X>) {
            auto x = Codec<X>::read(std::move(rest));
            if (!x) return std::unexpected(std::move(x.error()));
            return V(std::in_place_index<I>, std::move(*x));
        } else {
            if (!tags.unit_ignores_rest && rest.is_sequence() && !rest.as_sequence().empty()) {
                return fail(invalid_length(rest.as_sequence().size(), "0 elements in sequence"));
            }
            return V(std::in_place_index<I>);
        }
    }
    if constexpr (I + 1 < std::variant_size_v<V>) {
        return tagged_alternative<V, I + 1>(index, std::move(rest), tags);
    } else {
        return fail("unreachable variant");
    }
}

template <class V>
[[nodiscard]] Result<V> tagged_from_parts(Result<Tagged>&& parts, const TagSpec& tags) {
    if (!parts) return std::unexpected(std::move(parts.error()));
    return tagged_alternative<V>(parts->variant, std::move(parts->rest), tags);
}

template <class V>
[[nodiscard]] Result<V> tagged_from_sequence(Content::Sequence&& items, const TagSpec& tags, bool held) {
    if (items.empty()) return fail(missing_field(tags.tag_key));
    auto index = read_tag(std::move(items.front()), tags, held);
    if (!index) return std::unexpected(std::move(index.error()));
    items.erase(items.begin());
    return tagged_alternative<V>(*index, Content::sequence(std::move(items)), tags);
}

}  // namespace detail

// `held`: the content was held (not a value tree taken over as content).
template <class V>
[[nodiscard]] Result<V> read_internally_tagged(Content&& c, const TagSpec& tags, bool held = true) {
    if (c.is_sequence()) return detail::tagged_from_sequence<V>(std::move(c.as_sequence()), tags, held);
    return detail::tagged_from_parts<V>(split_tagged(std::move(c), tags, held), tags);
}

template <class V>
[[nodiscard]] Result<V> read_internally_tagged(Value&& v, const TagSpec& tags) {
    if (!v.is_object() && !v.is_array()) return fail(invalid_type(v.describe(), tags.expected));
    return read_internally_tagged<V>(Content::from_value(std::move(v)), tags, false);
}

template <class V>
[[nodiscard]] Result<V> read_internally_tagged(JsonReader& r, const TagSpec& tags) {
    if (r.peek() == '[') {
        auto items = Content::read(r);
        if (!items) return std::unexpected(std::move(items.error()));
        auto v = detail::tagged_from_sequence<V>(std::move(items->as_sequence()), tags, false);
        if (!v) return std::unexpected(r.error(std::move(v.error().message)));
        return v;
    }
    // The object is taken apart as it is read; a variant read from the buffered pairs
    // has no position of its own and is reported where the object ended.
    auto v = detail::tagged_from_parts<V>(split_tagged(r, tags), tags);
    if (!v && !v.error().has_position()) return std::unexpected(r.error(std::move(v.error().message)));
    return v;
}

template <class V>
void write_internally_tagged(Writer& w, const V& v, const TagSpec& tags) {
    w.begin_object();
    w.key(tags.tag_key);
    w.string(tags.names.names[v.index()]);
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (is_record<X>) Codec<X>::write_fields(w, x);
        },
        v);
    w.end_object();
}

template <class V>
Value internally_tagged_to_value(const V& v, const TagSpec& tags) {
    Value obj = std::visit(
        [](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (is_record<X>) {
                return Codec<X>::to_value(x);
            } else {
                return Value::object();
            }
        },
        v);
    obj.insert(std::string(tags.tag_key), Value::string(std::string(tags.names.names[v.index()])));
    return obj;
}

// "ReportTarget::User(ReportTargetUser { ... })", or "Unknown" for a variant without fields.
template <class V>
void debug_tagged(std::string& out, const V& v, const TagSpec& tags) {
    out += tags.debug_prefix;
    detail::debug_variant(out, tags.names.names[v.index()]);
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (is_record<X>) {
                out += '(';
                Codec<X>::debug(out, x);
                out += ')';
            }
        },
        v);
}

// ---- Adjacently tagged -----------------------------------------------------------

struct AdjacentSpec {
    std::string_view tag_key;      // "type"
    std::string_view content_key;  // "id"
    std::string_view expected;     // "adjacently tagged enum OverwriteTarget"
    NameTable names;
    bool array_form = true;  // [tag, value] is read too
};

// What a variant's value is, given the variant's index.
template <class T>
struct AdjacentParts {
    // The value at the reader (the tag came first).
    Result<T> (*from_text)(std::size_t variant, JsonReader& r);
    // The value from buffered content (met before the tag, or from a tree).
    Result<T> (*from_content)(std::size_t variant, Content&& c);
    // The value of a variant whose content key is absent; none: the key is required.
    std::optional<T> (*when_absent)(std::size_t variant);
};

template <class T>
[[nodiscard]] Result<T> read_adjacently_tagged(JsonReader& r, const AdjacentSpec& tags, const AdjacentParts<T>& parts) {
    const int first = r.peek();
    if (first == '{') {
        auto cursor = r.begin_object();
        if (!cursor) return std::unexpected(std::move(cursor.error()));
        std::optional<std::size_t> variant;
        std::optional<Content> held;  // the value met before the tag
        std::optional<T> out;
        bool content_seen = false;
        for (;;) {
            auto key = cursor->next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            if (**key == tags.tag_key) {
                if (variant) return std::unexpected(r.error(duplicate_field(tags.tag_key)));
                if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
                auto index = detail::read_name(r, tags.names);
                if (!index) return std::unexpected(std::move(index.error()));
                variant = *index;
                if (held) {
                    auto x = parts.from_content(*variant, std::move(*held));
                    if (!x) return std::unexpected(r.error(std::move(x.error().message)));
                    out = std::move(*x);
                    held.reset();
                }
            } else if (**key == tags.content_key) {
                if (content_seen) return std::unexpected(r.error(duplicate_field(tags.content_key)));
                content_seen = true;
                if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
                if (variant) {
                    auto x = parts.from_text(*variant, r);
                    if (!x) return std::unexpected(std::move(x.error()));
                    out = std::move(*x);
                } else {
                    auto c = Content::read(r);
                    if (!c) return std::unexpected(std::move(c.error()));
                    held = std::move(*c);
                }
            } else if (auto s = cursor->skip(); !s) {
                return std::unexpected(std::move(s.error()));
            }
        }
        if (!variant) return std::unexpected(r.error(missing_field(tags.tag_key)));
        if (!out) out = parts.when_absent(*variant);
        if (!out) return std::unexpected(r.error(missing_field(tags.content_key)));
        return std::move(*out);
    }
    if (first == '[' && tags.array_form) {
        auto cursor = r.begin_array();
        if (!cursor) return std::unexpected(std::move(cursor.error()));
        auto more = cursor->next();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(r.error(invalid_length(0, tags.expected)));
        auto variant = detail::read_tag_name(r, tags.names);
        if (!variant) return std::unexpected(std::move(variant.error()));
        more = cursor->next();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(r.error(invalid_length(1, tags.expected)));
        auto x = parts.from_text(*variant, r);
        if (!x) return std::unexpected(std::move(x.error()));
        if (auto c = cursor->close(); !c) return std::unexpected(std::move(c.error()));
        return x;
    }
    if (first < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
    return std::unexpected(r.invalid_type(tags.expected));
}

// Buffered content, or (value_tree) a value tree taken over as content: the two
// differ in the text of a too-long array, and only buffered content names the variant
// of the array form by its index.
template <class T>
[[nodiscard]] Result<T> read_adjacently_tagged(Content&& c, const AdjacentSpec& tags, const AdjacentParts<T>& parts,
                                               bool value_tree = false) {
    if (c.is_map()) {
        std::optional<std::size_t> variant;
        std::optional<Content> value;
        for (auto& entry : c.as_map()) {
            const auto key = entry.key.text();
            if (key == tags.tag_key) {
                if (variant) return fail(duplicate_field(tags.tag_key));
                auto index = detail::read_name(std::move(entry.value), tags.names);
                if (!index) return std::unexpected(std::move(index.error()));
                variant = *index;
            } else if (key == tags.content_key) {
                if (value) return fail(duplicate_field(tags.content_key));
                value = std::move(entry.value);
            }
        }
        if (!variant) return fail(missing_field(tags.tag_key));
        if (!value) {
            if (auto unit = parts.when_absent(*variant)) return std::move(*unit);
            return fail(missing_field(tags.content_key));
        }
        return parts.from_content(*variant, std::move(*value));
    }
    if (c.is_sequence() && tags.array_form) {
        auto& items = c.as_sequence();
        if (items.empty()) return fail(invalid_length(0, tags.expected));
        std::optional<std::size_t> index;
        if (!value_tree && items[0].kind() == Content::Kind::u64) {
            const std::uint64_t i = items[0].as_u64();
            if (i >= tags.names.count) {
                return fail(
                    invalid_value(describe_integer(i), "variant index 0 <= i < " + std::to_string(tags.names.count)));
            }
            index = static_cast<std::size_t>(i);
        }
        auto variant = index ? Result<std::size_t>(*index) : detail::read_tag_name(std::move(items[0]), tags.names);
        if (!variant) return std::unexpected(std::move(variant.error()));
        if (items.size() < 2) return fail(invalid_length(1, tags.expected));
        auto x = parts.from_content(*variant, std::move(items[1]));
        if (!x) return x;
        if (items.size() > 2) {
            return fail(
                invalid_length(items.size(), value_tree ? "fewer elements in array" : "2 elements in sequence"));
        }
        return x;
    }
    return fail(invalid_type(c.describe(), tags.expected));
}

template <class T>
[[nodiscard]] Result<T> read_adjacently_tagged(Value&& v, const AdjacentSpec& tags, const AdjacentParts<T>& parts) {
    return read_adjacently_tagged<T>(Content::from_value(std::move(v)), tags, parts, true);
}

// The tag, then the variant's value written by `write_value(w)`.
template <class F>
void write_adjacently_tagged(Writer& w, const AdjacentSpec& tags, std::size_t variant, F&& write_value) {
    w.begin_object();
    w.key(tags.tag_key);
    w.string(tags.names.names[variant]);
    w.key(tags.content_key);
    write_value(w);
    w.end_object();
}

inline Value adjacently_tagged_to_value(const AdjacentSpec& tags, std::size_t variant, Value value) {
    Value obj = Value::object();
    obj.insert(std::string(tags.tag_key), Value::string(std::string(tags.names.names[variant])));
    obj.insert(std::string(tags.content_key), std::move(value));
    return obj;
}

}  // namespace oru::json

// Defines the six functions of Codec<VARIANT> (declared in a header with
// ORU_JSON_CODEC_FUNCTIONS) for an internally tagged std::variant described by the
// TagSpec TAGS.
#define ORU_JSON_DEFINE_INTERNALLY_TAGGED(VARIANT, TAGS)                                                     \
    const char* oru::json::Codec<VARIANT>::read_at(JsonReader& r, const char* p, VARIANT& out) {             \
        return oru::json::read_by_cursor(                                                                    \
            r, p, out, [](JsonReader& rr) { return oru::json::read_internally_tagged<VARIANT>(rr, TAGS); }); \
    }                                                                                                        \
    oru::json::Result<VARIANT> oru::json::Codec<VARIANT>::read(Value&& v) {                                  \
        return oru::json::read_internally_tagged<VARIANT>(std::move(v), TAGS);                               \
    }                                                                                                        \
    oru::json::Result<VARIANT> oru::json::Codec<VARIANT>::read(Content&& c) {                                \
        return oru::json::read_internally_tagged<VARIANT>(std::move(c), TAGS);                               \
    }                                                                                                        \
    void oru::json::Codec<VARIANT>::write(Writer& w, const VARIANT& v) {                                     \
        oru::json::write_internally_tagged(w, v, TAGS);                                                      \
    }                                                                                                        \
    oru::json::Value oru::json::Codec<VARIANT>::to_value(const VARIANT& v) {                                 \
        return oru::json::internally_tagged_to_value(v, TAGS);                                               \
    }                                                                                                        \
    void oru::json::Codec<VARIANT>::debug(std::string& out, const VARIANT& v) { oru::json::debug_tagged(out, v, TAGS); }
