#include "oru/json/value.hpp"

#include "oru/json/writer.hpp"

#include <algorithm>

namespace oru::json {

Value Value::i64(std::int64_t v) {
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
    for (std::size_t i = 1; i < members.size(); ++i) {
        if (!(members[i - 1].key < members[i].key)) {
            ordered = false;
            break;
        }
    }
    if (ordered) return;
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        if (out != i) members[out] = std::move(members[i]);
        ++out;
    }
    members.resize(out);
}

}  // namespace

Result<Value> Value::read(JsonReader& r) {
    const int c = r.peek();
    switch (c) {
        case -1: return std::unexpected(r.peek_error("EOF while parsing a value"));
        case 'n':
            if (auto n = r.consume_null(); !n) return std::unexpected(n.error());
            return Value();
        case 't':
        case 'f': {
            auto b = r.read_bool_literal();
            if (!b) return std::unexpected(b.error());
            return boolean(*b);
        }
        case '"': {
            r.bump();
            auto s = r.parse_string_body();
            if (!s) return std::unexpected(s.error());
            return string(std::string(*s));
        }
        case '[': {
            auto cursor = r.begin_array();
            if (!cursor) return std::unexpected(cursor.error());
            Array items;
            for (;;) {
                auto more = cursor->next();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto item = read(r);
                if (!item) return std::unexpected(item.error());
                items.push_back(std::move(*item));
            }
            return array(std::move(items));
        }
        case '{': {
            auto cursor = r.begin_object();
            if (!cursor) return std::unexpected(cursor.error());
            Object members;
            for (;;) {
                auto key = cursor->next_key();
                if (!key) return std::unexpected(key.error());
                if (!*key) break;
                std::string k(**key);
                if (auto colon = cursor->value(); !colon) return std::unexpected(colon.error());
                auto item = read(r);
                if (!item) return std::unexpected(item.error());
                members.push_back(Member{std::move(k), std::move(*item)});
            }
            normalise(members);
            return Value(Storage(std::in_place_index<7>, std::move(members)));
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                auto n = r.parse_number_token();
                if (!n) return std::unexpected(n.error());
                return number(*n);
            }
            return std::unexpected(r.peek_error("expected value"));
    }
}

Result<Value> Value::parse(std::string_view text) {
    JsonReader r(text);
    auto v = read(r);
    if (!v) return v;
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return v;
}

namespace {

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
