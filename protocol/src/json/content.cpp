/*
 * Holds a JSON document as a tagged tree whose strings may be views into the input, and converts
 * that tree to and from Value. Reading goes through detail::read_tree, which makes its nodes with
 * the builder hooks below; parse then checks that nothing follows the document. A tree that holds
 * borrowed strings must not outlive the text it was read from. The index of the active alternative
 * in storage_ is the tag, so the factories, kind() and the accessors have to agree on the
 * numbering.
 */
#include "oru/json/content.hpp"

#include "tree_reader.hpp"

namespace oru::json {

Content Content::map(Map v) { return Content(Storage(std::in_place_index<8>, std::move(v))); }

// Integers keep their own alternatives, so 64-bit values stay exact instead of passing through a
// double.
Content Content::number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::u64: return u64(n.u);
        case Number::Kind::i64: return i64(n.i);
        case Number::Kind::f64: break;
    }
    return f64(n.f);
}

// Indices 5 and 6 both count as strings: 5 holds owned text, 6 a borrowed view. Reordering the
// alternatives means changing this table and the std::get calls with a fixed index.
Content::Kind Content::kind() const {
    switch (storage_.index()) {
        case 0: return Kind::unit;
        case 1: return Kind::boolean;
        case 2: return Kind::u64;
        case 3: return Kind::i64;
        case 4: return Kind::f64;
        case 5:
        case 6: return Kind::string;
        case 7: return Kind::sequence;
        default: return Kind::map;
    }
}

// For owned text the view points into this node and ends with it. On a node that is not a string,
// std::get<6> throws std::bad_variant_access.
std::string_view Content::text() const {
    if (storage_.index() == 5) return std::get<5>(storage_);
    return std::get<6>(storage_);
}

// Owned text is moved out, which leaves the node a string of unspecified content; a borrowed view
// is copied, so the result does not depend on the input.
std::string Content::take_string() {
    if (storage_.index() == 5) return std::move(std::get<5>(storage_));
    return std::string(std::get<6>(storage_));
}

Content::Map& Content::as_map() { return std::get<8>(storage_); }
const Content::Map& Content::as_map() const { return std::get<8>(storage_); }

std::string Content::describe() const {
    switch (kind()) {
        case Kind::unit: return std::string(describe_null);
        case Kind::boolean: return describe_bool(as_bool());
        case Kind::u64: return describe_integer(as_u64());
        case Kind::i64: return describe_integer(as_i64());
        case Kind::f64: return describe_float(as_f64());
        case Kind::string: return describe_string(text());
        case Kind::sequence: return std::string(describe_sequence);
        case Kind::map: break;
    }
    return std::string(describe_map);
}

namespace {

// Strings and keys that needed no decoding borrow from the input; members stay in
// document order, repeated keys kept.
struct ContentBuilder {
    using Node = Content;
    using List = Content::Sequence;
    using Members = Content::Map;
    static Content null() { return Content(); }
    static Content boolean(bool b) { return Content::boolean(b); }
    static Content number(const Number& n) { return Content::number(n); }
    static Content string(JsonReader& r, std::string_view s) {
        // Decoded text sits in the reader's scratch buffer, which the next escaped string
        // overwrites, so it has to be copied here.
        return detail::in_input(r, s) ? Content::borrowed(s) : Content::string(std::string(s));
    }
    static Content key(JsonReader& r, std::string_view k) { return string(r, k); }
    static void add(Content::Map& entries, Content&& k, Content&& v) {
        entries.push_back(ContentEntry{std::move(k), std::move(v)});
    }
    static Content list(Content::Sequence&& items) { return Content::sequence(std::move(items)); }
    static Content object(Content::Map&& entries) { return Content::map(std::move(entries)); }
};

}  // namespace

Result<Content> Content::read(JsonReader& r) { return detail::read_tree<ContentBuilder>(r); }

Result<Content> Content::parse(std::string_view text) {
    JsonReader r(text);
    auto v = read(r);
    if (!v) return v;
    // Trailing whitespace is accepted, but `1 2` fails here although its first value was read.
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return v;
}

// Uses the tree up: strings are moved out and children converted by recursion, so the call depth
// follows the nesting.
Value Content::to_value() && {
    switch (kind()) {
        case Kind::unit: return Value();
        case Kind::boolean: return Value::boolean(as_bool());
        case Kind::u64: return Value::u64(as_u64());
        case Kind::i64: return Value::i64(as_i64());
        case Kind::f64: return Value::f64(as_f64());
        case Kind::string: return Value::string(take_string());
        case Kind::sequence: {
            Value::Array items;
            auto& seq = as_sequence();
            items.reserve(seq.size());
            for (auto& item : seq) items.push_back(std::move(item).to_value());
            return Value::array(std::move(items));
        }
        case Kind::map: break;
    }
    Value obj = Value::object();
    // Entries are handed over in document order, repeated keys included.
    for (auto& entry : as_map()) obj.insert(entry.key.take_string(), std::move(entry.value).to_value());
    return obj;
}

// Strings built here are owned, so the result borrows nothing from an input text.
Content Content::from_value(Value value) {
    switch (value.kind()) {
        case Value::Kind::null: return Content();
        case Value::Kind::boolean: return boolean(value.as_bool());
        case Value::Kind::u64: return u64(value.as_u64());
        case Value::Kind::i64: return i64(value.as_i64());
        case Value::Kind::f64: return f64(value.as_f64());
        case Value::Kind::string: return string(std::move(value.as_string()));
        case Value::Kind::array: {
            Sequence items;
            items.reserve(value.as_array().size());
            for (auto& item : value.as_array()) items.push_back(from_value(std::move(item)));
            return sequence(std::move(items));
        }
        case Value::Kind::object: break;
    }
    Map entries;
    entries.reserve(value.as_object().size());
    for (auto& m : value.as_object()) {
        entries.push_back(ContentEntry{string(std::move(m.key)), from_value(std::move(m.value))});
    }
    return map(std::move(entries));
}

}  // namespace oru::json
