#include "oru/json/content.hpp"

namespace oru::json {

Content Content::map(Map v) { return Content(Storage(std::in_place_index<8>, std::move(v))); }

Content Content::number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::u64: return u64(n.u);
        case Number::Kind::i64: return i64(n.i);
        case Number::Kind::f64: break;
    }
    return f64(n.f);
}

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

std::string_view Content::text() const {
    if (storage_.index() == 5) return std::get<5>(storage_);
    return std::get<6>(storage_);
}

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

Result<Content> Content::read(JsonReader& r) {
    const int c = r.peek();
    switch (c) {
        case -1: return std::unexpected(r.peek_error("EOF while parsing a value"));
        case 'n':
            if (auto n = r.consume_null(); !n) return std::unexpected(n.error());
            return Content();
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
            const auto in = r.input();
            if (s->data() >= in.data() && s->data() + s->size() <= in.data() + in.size()) return borrowed(*s);
            return string(std::string(*s));
        }
        case '[': {
            auto cursor = r.begin_array();
            if (!cursor) return std::unexpected(cursor.error());
            Sequence items;
            for (;;) {
                auto more = cursor->next();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto item = read(r);
                if (!item) return std::unexpected(item.error());
                items.push_back(std::move(*item));
            }
            return sequence(std::move(items));
        }
        case '{': {
            auto cursor = r.begin_object();
            if (!cursor) return std::unexpected(cursor.error());
            Map entries;
            for (;;) {
                auto key = cursor->next_key();
                if (!key) return std::unexpected(key.error());
                if (!*key) break;
                const auto in = r.input();
                Content k = (*key)->data() >= in.data() && (*key)->data() + (*key)->size() <= in.data() + in.size()
                                ? borrowed(**key)
                                : string(std::string(**key));
                if (auto colon = cursor->value(); !colon) return std::unexpected(colon.error());
                auto item = read(r);
                if (!item) return std::unexpected(item.error());
                entries.push_back(ContentEntry{std::move(k), std::move(*item)});
            }
            return map(std::move(entries));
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

Result<Content> Content::parse(std::string_view text) {
    JsonReader r(text);
    auto v = read(r);
    if (!v) return v;
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return v;
}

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
    for (auto& entry : as_map()) obj.insert(entry.key.take_string(), std::move(entry.value).to_value());
    return obj;
}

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
