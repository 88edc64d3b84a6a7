/*
 * Maps between JSON and a std::variant through a table of tag names, leaving the fields to each
 * alternative's record codec. The reader and Value overloads check the outer shape, buffer the
 * input as Content and pass it to the Content overload, which finds the tag's index and hands the
 * remainder to read_kind_variant. Reading turns a name into an index and writing turns v.index()
 * back into a name, so the table and the variant must agree in length and order. The macro at the
 * end ties one variant and one table to a Codec specialisation.
 */
#pragma once

// Values tagged by a "kind" key: the tag names the variant of a std::variant whose
// alternatives are records (or empty structs for variants without fields), declared in
// the order of the tag's names. Object form: the tag anywhere among the variant's keys.
// Array form: the tag first, then the variant's fields in order. Written with the tag
// first, then the variant's keys. Only for the record sources, which include the impl.

#include <string>
#include <string_view>
#include <variant>

#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"
#include "oru/json/tagged.hpp"

namespace oru::codec::detail {

// The string_view members own nothing, so the text they point to must outlive the tag; string
// literals do.
struct KindTag {
    json::NameTable names;
    std::string_view expected;   // "internally tagged enum ReportTarget"
    std::string_view type_name;  // "ReportTarget", for the diagnostic form
    std::string_view key = "kind";
    // Whether a variant without fields ignores what follows its tag in the array form
    // (otherwise more elements are an invalid length).
    bool unit_ignores_rest = false;
};

// Turns a run-time index into a compile-time type by trying one alternative per step: index 2
// passes I = 0 and I = 1 and is read at I = 2. The remainder is only handed on by reference until
// the matching step consumes it.
template <class Variant, std::size_t I = 0>
json::Result<Variant> read_kind_variant(std::size_t index, json::Content&& rest, const KindTag& tag) {
    using V = std::variant_alternative_t<I, Variant>;
    if (index == I) {
        if constexpr (json::is_record<V>) {
            return json::map_result(json::Codec<V>::read(std::move(rest)), [](V&& v) { return Variant(std::move(v)); });
        } else {
            // A variant without fields admits the tag alone in the array form.
            if (!tag.unit_ignores_rest && rest.is_sequence() && !rest.as_sequence().empty()) {
                // The tag was already taken off the front, so 1 is added to report the length as
                // it stood in the input: a tag followed by one extra element is reported as 2.
                return json::fail(json::invalid_length(rest.as_sequence().size() + 1, "1 element in sequence"));
            }
            return Variant(V{});
        }
    }
    // Keeps the recursion from naming an alternative past the end of the variant. The error below
    // is reached only when the index is too large, as with a table that has more names than the
    // variant has alternatives.
    if constexpr (I + 1 < std::variant_size_v<Variant>) {
        return read_kind_variant<Variant, I + 1>(index, std::move(rest), tag);
    } else {
        return json::fail("unreachable variant");
    }
}

template <class Variant>
json::Result<Variant> read_kind_tagged(json::Content&& c, const KindTag& tag) {
    if (c.is_sequence()) {
        auto& items = c.as_sequence();
        // An array without elements has no tag, so it fails like an object that lacks the key.
        if (items.empty()) return json::fail(json::missing_field(tag.key));
        auto index = json::detail::read_tag_name(std::move(items.front()), tag.names);
        if (!index) return std::unexpected(std::move(index.error()));
        // items refers into c, so erasing the tag leaves c holding just the fields in order, as
        // the record codec expects them. The tag has to be read before this, since it is moved out
        // of the element being erased.
        items.erase(items.begin());
        return read_kind_variant<Variant>(*index, std::move(c), tag);
    }
    if (!c.is_map()) return json::fail(json::invalid_type(c.describe(), tag.expected));
    auto parts = json::split_tagged(std::move(c), json::TagSpec{tag.key, tag.expected, tag.names});
    if (!parts) return std::unexpected(std::move(parts.error()));
    return read_kind_variant<Variant>(parts->variant, std::move(parts->rest), tag);
}

template <class Variant>
json::Result<Variant> read_kind_tagged(json::JsonReader& r, const KindTag& tag) {
    const int first = r.peek();
    // Refuses scalars before buffering, so the error is made by the reader where the value starts.
    if (first != '{' && first != '[') return std::unexpected(r.invalid_type(tag.expected));
    auto c = json::Content::read(r);
    if (!c) return std::unexpected(std::move(c.error()));
    auto v = read_kind_tagged<Variant>(std::move(*c), tag);
    // The Content overload knows no positions. By now the whole value has been consumed, so the
    // reader adds the place it has reached, not that of the faulty member.
    if (!v) return std::unexpected(r.error(std::move(v.error().message)));
    return v;
}

template <class Variant>
json::Result<Variant> read_kind_tagged(json::Value&& v, const KindTag& tag) {
    // Tested before the conversion, so the message describes the value as the tree holds it.
    if (!v.is_object() && !v.is_array()) return json::fail(json::invalid_type(v.describe(), tag.expected));
    return read_kind_tagged<Variant>(json::Content::from_value(std::move(v)), tag);
}

// The tag and the record's keys must share one object, but the record's codec writes an object of
// its own. So the record is written to a separate string, its outer braces are cut off and the
// rest is placed after the tag: the body {"a":1} under the tag x becomes {"kind":"x","a":1}.
template <class Variant>
void write_kind_tagged(json::Writer& w, const Variant& v, const KindTag& tag) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            std::string out = "{";
            json::append_escaped(out, tag.key);
            out += ':';
            json::append_escaped(out, tag.names.names[v.index()]);
            if constexpr (json::is_record<X>) {
                std::string body;
                json::Writer inner(body);
                json::Codec<X>::write(inner, x);
                // A record that wrote no keys gives just {}, two characters, and must not add a
                // comma after the tag.
                if (body.size() > 2) {
                    out += ',';
                    out.append(body, 1, body.size() - 2);
                }
            }
            out += '}';
            w.raw(out);
        },
        v);
}

template <class Variant>
json::Value kind_tagged_to_value(const Variant& v, const KindTag& tag) {
    return std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            json::Value obj = json::Value::object();
            // The record's tree replaces obj as a whole, so the tag can only be inserted
            // afterwards; put in earlier, it would be lost.
            if constexpr (json::is_record<X>) obj = json::Codec<X>::to_value(x);
            obj.insert(std::string(tag.key), json::Value::string(std::string(tag.names.names[v.index()])));
            return obj;
        },
        v);
}

// Prints the type name, two colons and the variant's name, with the record's own debug form in
// parentheses. An alternative without fields gets no parentheses.
template <class Variant>
void debug_kind_tagged(std::string& out, const Variant& v, const KindTag& tag) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            out += tag.type_name;
            out += "::";
            json::detail::debug_variant(out, tag.names.names[v.index()]);
            if constexpr (json::is_record<X>) {
                out += '(';
                json::Codec<X>::debug(out, x);
                out += ')';
            }
        },
        v);
}

// Defines the six functions of Codec<VARIANT> declared in a header, over KindTag TAG.
#define ORU_CODEC_DEFINE_KIND_TAGGED(VARIANT, TAG)                                                         \
    oru::json::Result<VARIANT> oru::json::Codec<VARIANT>::read(JsonReader& r) {                           \
        return oru::codec::detail::read_kind_tagged<VARIANT>(r, TAG);                                      \
    }                                                                                                      \
    oru::json::Result<VARIANT> oru::json::Codec<VARIANT>::read(Value&& v) {                               \
        return oru::codec::detail::read_kind_tagged<VARIANT>(std::move(v), TAG);                           \
    }                                                                                                      \
    oru::json::Result<VARIANT> oru::json::Codec<VARIANT>::read(Content&& c) {                             \
        if (!c.is_map() && !c.is_sequence()) return fail(invalid_type(c.describe(), (TAG).expected));     \
        return oru::codec::detail::read_kind_tagged<VARIANT>(std::move(c), TAG);                           \
    }                                                                                                      \
    void oru::json::Codec<VARIANT>::write(Writer& w, const VARIANT& v) {                                  \
        oru::codec::detail::write_kind_tagged(w, v, TAG);                                                  \
    }                                                                                                      \
    oru::json::Value oru::json::Codec<VARIANT>::to_value(const VARIANT& v) {                              \
        return oru::codec::detail::kind_tagged_to_value(v, TAG);                                           \
    }                                                                                                      \
    void oru::json::Codec<VARIANT>::debug(std::string& out, const VARIANT& v) {                           \
        oru::codec::detail::debug_kind_tagged(out, v, TAG);                                                \
    }

}  // namespace oru::codec::detail
