/*
 * Splits a tagged object into the variant its tag member names and a Content map of the remaining
 * members, in the order they arrived. One overload works on JSON text through a reader, one on
 * buffered Content, and the Value overload converts and passes on to the Content one. The tag may
 * stand anywhere, so the other members are buffered until the object ends. A repeated or absent
 * tag is an error.
 */
#include "oru/json/tagged.hpp"

#include "tree_reader.hpp"

namespace oru::json {

[[nodiscard]] Result<Tagged> split_tagged(JsonReader& r, const TagSpec& form) {
    if (r.peek() != '{') return std::unexpected(r.invalid_type(form.expected));
    auto cursor = r.begin_object();
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    Tagged out;
    bool seen = false;
    Content::Map rest;
    for (;;) {
        auto key = cursor->next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        const std::string_view k = **key;
        if (k == form.tag_key) {
            if (seen) return std::unexpected(r.error(duplicate_field(form.tag_key)));
            if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
            auto variant = detail::read_tag_name(r, form.names);
            if (!variant) return std::unexpected(std::move(variant.error()));
            out.variant = *variant;
            seen = true;
            continue;
        }
        // The key is kept before the value is read, because k may point into the reader's scratch
        // buffer, which later parsing can overwrite. A key that lies in the input is borrowed, so
        // the input must outlive the result.
        Content name = detail::in_input(r, k) ? Content::borrowed(k) : Content::string(std::string(k));
        if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
        auto value = Content::read(r);
        if (!value) return std::unexpected(std::move(value.error()));
        rest.push_back(ContentEntry{std::move(name), std::move(*value)});
    }
    if (!seen) return std::unexpected(r.error(missing_field(form.tag_key)));
    out.rest = Content::map(std::move(rest));
    return out;
}

[[nodiscard]] Result<Tagged> split_tagged(Value&& v, const TagSpec& form) {
    return split_tagged(Content::from_value(std::move(v)), form, false);
}

Result<std::size_t> detail::read_tag(Content&& tag, const TagSpec& tags, bool held) {
    // An integer tag counts as a variant index if the content is held and the spec permits it.
    // With 3 names, 2 gives variant 2, while 5 gives the catch-all or, without one, an error.
    if (held && tags.held_index_tag && tag.kind() == Content::Kind::u64) {
        const std::uint64_t i = tag.as_u64();
        if (i < tags.names.count) return static_cast<std::size_t>(i);
        if (tags.names.catch_all) return *tags.names.catch_all;
        return fail(invalid_value(describe_integer(i), "variant index 0 <= i < " + std::to_string(tags.names.count)));
    }
    return detail::read_tag_name(std::move(tag), tags.names);
}

[[nodiscard]] Result<Tagged> split_tagged(Content&& c, const TagSpec& form, bool held) {
    if (!c.is_map()) return fail(invalid_type(c.describe(), form.expected));
    Tagged out;
    bool seen = false;
    Content::Map rest;
    for (auto& entry : c.as_map()) {
        if (entry.key.text() == form.tag_key) {
            if (seen) return fail(duplicate_field(form.tag_key));
            auto variant = detail::read_tag(std::move(entry.value), form, held);
            if (!variant) return std::unexpected(std::move(variant.error()));
            out.variant = *variant;
            seen = true;
            continue;
        }
        rest.push_back(std::move(entry));
    }
    if (!seen) return fail(missing_field(form.tag_key));
    out.rest = Content::map(std::move(rest));
    return out;
}

}  // namespace oru::json
