/*
 * Builds, searches, parses and writes the value tree. Objects are lists of members sorted by key
 * without repeats: normalise sets up that order after parsing, insert keeps it, and find relies on
 * it for its binary search. Text comes in through read_tree with ValueBuilder and goes out through
 * write_value, so a parsed object is written in key order, not in the order it was read.
 */
#include "oru/json/value.hpp"

#include "oru/json/writer.hpp"

#include "tree_reader.hpp"

#include <algorithm>

namespace oru::json {

Value Value::i64(std::int64_t v) {
    // Non-negative values go to u64, so i64(5) and u64(5) hold the same alternative and compare
    // equal; operator== compares the storage, kind included.
    if (v >= 0) return u64(static_cast<std::uint64_t>(v));
    return Value(Storage(std::in_place_index<3>, v));
}

Value Value::number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::u64: return u64(n.u);
        case Number::Kind::i64: return Value(Storage(std::in_place_index<3>, n.i));
        case Number::Kind::f64: break;
    }
    return f64(n.f);
}

namespace {

struct KeyLess {
    bool operator()(const Member& m, std::string_view k) const { return std::string_view(m.key) < k; }
};

}  // namespace

const Value* Value::find(std::string_view key) const {
    const auto& obj = as_object();
    const auto it = std::lower_bound(obj.begin(), obj.end(), key, KeyLess{});
    return it != obj.end() && it->key == key ? &it->value : nullptr;
}

Value* Value::find(std::string_view key) {
    auto& obj = as_object();
    const auto it = std::lower_bound(obj.begin(), obj.end(), key, KeyLess{});
    return it != obj.end() && it->key == key ? &it->value : nullptr;
}

// Replaces the value of an existing key, else inserts at the lower bound so the order holds.
// Insertion can shift or reallocate the members, so pointers from find must not be kept across it.
void Value::insert(std::string key, Value value) {
    auto& obj = as_object();
    const auto it = std::lower_bound(obj.begin(), obj.end(), std::string_view(key), KeyLess{});
    if (it != obj.end() && it->key == key) {
        it->value = std::move(value);
        return;
    }
    obj.insert(it, Member{std::move(key), std::move(value)});
}

std::string Value::describe() const {
    switch (kind()) {
        case Kind::null: return std::string(describe_null);
        case Kind::boolean: return describe_bool(as_bool());
        case Kind::u64: return describe_integer(as_u64());
        case Kind::i64: return describe_integer(as_i64());
        case Kind::f64: return describe_float(as_f64());
        case Kind::string: return describe_string(as_string());
        case Kind::array: return std::string(describe_sequence);
        case Kind::object: break;
    }
    return std::string(describe_map);
}

namespace {

// Sorts members by key and keeps the last of each run of equal keys.
void normalise(Value::Object& members) {
    bool ordered = true;
    // The comparison is strict, so equal neighbours also count as unordered and reach the
    // duplicate removal below.
    for (std::size_t i = 1; i < members.size(); ++i) {
        if (!(members[i - 1].key < members[i].key)) {
            ordered = false;
            break;
        }
    }
    if (ordered) return;
    // Stability keeps equal keys in arrival order, so the last of a run is the last one read.
    // Members b=1, a=2, b=3 sort to a=2, b=1, b=3; b=1 is skipped, b=3 moves to slot 1, and the
    // size becomes 2.
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        if (out != i) members[out] = std::move(members[i]);
        ++out;
    }
    members.resize(out);
}

// Keys are copied; an object's members are put in key order, the last of a
// repeated key kept.
struct ValueBuilder {
    using Node = Value;
    using List = Value::Array;
    using Members = Value::Object;
    static Value null() { return Value(); }
    static Value boolean(bool b) { return Value::boolean(b); }
    static Value number(const Number& n) { return Value::number(n); }
    static Value string(JsonReader&, std::string_view s) { return Value::string(std::string(s)); }
    static std::string key(JsonReader&, std::string_view k) { return std::string(k); }
    static void add(Value::Object& members, std::string&& k, Value&& v) {
        members.push_back(Member{std::move(k), std::move(v)});
    }
    static Value list(Value::Array&& items) { return Value::array(std::move(items)); }
    static Value object(Value::Object&& members) {
        // Must run before the members are handed to the Value: add appends them in input order,
        // and find could miss keys in an unsorted list.
        normalise(members);
        Value obj = Value::object();
        obj.as_object() = std::move(members);
        return obj;
    }
};

}  // namespace

Result<Value> Value::read(JsonReader& r) { return detail::read_tree<ValueBuilder>(r); }

// Unlike read, which stops after one value, this also requires finish() to succeed; otherwise the
// parsed value is dropped and that error returned.
Result<Value> Value::parse(std::string_view text) {
    JsonReader r(text);
    auto v = read(r);
    if (!v) return v;
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return v;
}

namespace {

// Recurses once per nesting level. A non-finite f64 comes out as null, because Writer::f64 writes
// it so.
void write_value(Writer& w, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null: w.null(); break;
        case Value::Kind::boolean: w.boolean(v.as_bool()); break;
        case Value::Kind::u64: w.u64(v.as_u64()); break;
        case Value::Kind::i64: w.i64(v.as_i64()); break;
        case Value::Kind::f64: w.f64(v.as_f64()); break;
        case Value::Kind::string: w.string(v.as_string()); break;
        case Value::Kind::array:
            w.begin_array();
            for (const auto& item : v.as_array()) write_value(w, item);
            w.end_array();
            break;
        case Value::Kind::object:
            w.begin_object();
            for (const auto& m : v.as_object()) {
                w.key(m.key);
                write_value(w, m.value);
            }
            w.end_object();
            break;
    }
}

}  // namespace

std::string Value::to_text() const {
    std::string out;
    Writer w(out);
    write_value(w, *this);
    return out;
}

bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

}  // namespace oru::json
