/*
 * Converts two model types to and from JSON: a value that may be text, a boolean or a number, and
 * the plan limits document, an object whose known names hold typed limits. Both can be read from
 * the text reader, from a parsed Value or from buffered Content. The text overloads first build a
 * tree or buffer, run the shared checks on it, and then rebuild a failed check's error through the
 * reader. Output has a single path per type, write(), and to_value() obtains its tree by parsing
 * what write() produced.
 */
#include "oru/codec/support.hpp"

#include "oru/json/writer.hpp"

namespace oru::json {

namespace {

// The kind found in the buffer picks the variant alternative, so a number stays u64, i64 or f64 as
// it was buffered and is not converted. The argument is an rvalue because the string case moves
// its text out.
Result<model::Stringish> stringish_from(Content&& c) {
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

Result<model::Stringish> Codec<model::Stringish>::read(JsonReader& r) {
    // The alternative is known only after the value's kind is known, so the whole value is
    // buffered before one is chosen.
    auto c = Content::read(r);
    if (!c) return std::unexpected(std::move(c.error()));
    auto s = stringish_from(std::move(*c));
    // The helper sees only the buffer and cannot tell where in the text the value stood. Its
    // message is kept, and r.error() builds the error that callers of this overload get.
    if (!s) return std::unexpected(r.error(std::move(s.error().message)));
    return s;
}

Result<model::Stringish> Codec<model::Stringish>::read(Value&& v) {
    return stringish_from(Content::from_value(std::move(v)));
}

Result<model::Stringish> Codec<model::Stringish>::read(Content&& c) { return stringish_from(std::move(c)); }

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
                // Final branch for f64. An alternative added to the variant lands here too unless
                // it gets a branch of its own above.
                w.f64(x);
            }
        },
        v);
}

Value Codec<model::Stringish>::to_value(const model::Stringish& v) {
    std::string text;
    Writer w(text);
    write(w, v);
    // The result is dereferenced without a check, which relies on write() producing text that
    // Value::parse accepts. The number kind in the tree is the one the parser picks from the text,
    // not the one held in the variant.
    return *Value::parse(text);
}

void Codec<model::Stringish>::debug(std::string& out, const model::Stringish& v) {
    debug_quoted(out, model::stringish_to_string(v));
}

// ---- Plan limits document ------------------------------------------------------------

namespace {

constexpr std::string_view limits_expected = "an object of entitlement values";

// Sorts a value by its JSON form alone, without knowing which limit it belongs to. Whether that
// form suits the limit is settled afterwards by parse_limit_value, which gets the key as well.
Result<model::LimitRawValue> raw_limit(Value&& v) {
    switch (v.kind()) {
        case Value::Kind::u64: return model::LimitRawValue(v.as_u64());
        case Value::Kind::boolean: return model::LimitRawValue(v.as_bool());
        case Value::Kind::string: return model::LimitRawValue(std::move(v.as_string()));
        case Value::Kind::array: {
            std::vector<std::string> items;
            for (auto& item : v.as_array()) {
                // One item that is not text refuses the whole array: ["a", 1] fails at the second
                // item. An empty array passes and gives an empty list.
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

Result<model::LimitsDocument> Codec<model::LimitsDocument>::read(Value&& v) {
    if (!v.is_object()) return fail(invalid_type(v.describe(), limits_expected));
    model::LimitsDocument doc;
    for (auto& m : v.as_object()) {
        // A name that is no plan limit (one a newer service added) is passed over.
        const auto key = model::document_limit_key_from_name(m.key);
        // The skip comes before raw_limit, so an unknown name may hold a form that would be
        // refused under a known one, such as null or an object.
        if (!key) continue;
        auto raw = raw_limit(std::move(m.value));
        if (!raw) return std::unexpected(std::move(raw.error()));
        auto value = model::parse_limit_value(*key, *raw);
        if (!value) return fail(value.error());
        doc.set(*key, std::move(*value));
    }
    // An object without known names, {} included, is no error: it yields a document on which
    // nothing was set.
    return doc;
}

Result<model::LimitsDocument> Codec<model::LimitsDocument>::read(JsonReader& r) {
    // Checked before the tree is built, so an array or a number is refused at once with the
    // expected text instead of being parsed in full first.
    if (r.peek() != '{') return std::unexpected(r.invalid_type(limits_expected));
    auto tree = Value::read(r);
    if (!tree) return std::unexpected(std::move(tree.error()));
    auto doc = read(std::move(*tree));
    if (!doc) return std::unexpected(r.error(std::move(doc.error().message)));
    return doc;
}

// Buffered members are taken in document order, a repeated name included: each value
// is checked and stored as it comes, so the first refused value ends the read.
Result<model::LimitsDocument> Codec<model::LimitsDocument>::read(Content&& c) {
    if (!c.is_map()) return fail(invalid_type(c.describe(), limits_expected));
    model::LimitsDocument doc;
    for (auto& m : c.as_map()) {
        // Buffered map keys need not be strings, so the key's kind is checked before its text is
        // used. Unlike an unknown name, a key of another kind ends the read.
        if (!m.key.is_string()) return fail(invalid_type(m.key.describe(), "a string"));
        const auto key = model::document_limit_key_from_name(m.key.text());
        if (!key) continue;
        // Converted to a Value so that both overloads share raw_limit. Members with unknown names
        // have been skipped by now and are not converted.
        auto raw = raw_limit(std::move(m.value).to_value());
        if (!raw) return std::unexpected(std::move(raw.error()));
        auto value = model::parse_limit_value(*key, *raw);
        if (!value) return fail(value.error());
        doc.set(*key, std::move(*value));
    }
    return doc;
}

void Codec<model::LimitsDocument>::write(Writer& w, const model::LimitsDocument& doc) {
    w.begin_object();
    // Members come out in LimitKey order, whatever order they were read in. The cast needs the
    // enumerators to run without gaps from 0 to limit_key_count - 1.
    for (std::size_t i = 0; i < model::limit_key_count; ++i) {
        const auto key = static_cast<model::LimitKey>(i);
        const auto value = doc.get(key);
        if (!value) continue;
        w.key(model::wire_name(key));
        std::visit(
            [&](const auto& x) {
                using X = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<X, model::LimitCount>) {
                    // A count without a maximum is written as the unlimited text, not as null or
                    // as a left-out member: a max of 50 gives 50, and no max gives the text.
                    // Limits that are not set at all were skipped above.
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
                    // Takes whatever the branches above did not, which must be the boolean
                    // alternative.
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
    // Prints the document's JSON text inside the type name, so a document with nothing set shows
    // as LimitsDocument({}).
    out += "LimitsDocument(";
    out += text;
    out += ')';
}

}  // namespace oru::json
