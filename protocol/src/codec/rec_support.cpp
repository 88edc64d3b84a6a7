#include "oru/codec/rec_support.hpp"

#include "oru/model/stringish.hpp"

namespace oru::codec {

namespace json = oru::json;

namespace {

json::Result<std::string> as_text(json::Result<model::Stringish>&& s) {
    if (!s) return std::unexpected(std::move(s.error()));
    return model::stringish_to_string(*s);
}

json::Result<JsonObjectMap::T> map_from(json::Value&& v) {
    if (!v.is_object()) return json::fail(json::invalid_type(v.describe(), JsonObjectMap::expected));
    JsonObjectMap::T out;
    // The value tree already holds each key once, with its last value.
    for (auto& m : v.as_object()) out.emplace(std::move(m.key), model::JsonText{m.value.to_text()});
    return out;
}

}  // namespace

json::Result<std::string> StringishText::read(json::JsonReader& r) {
    return as_text(json::Codec<model::Stringish>::read(r));
}
json::Result<std::string> StringishText::read(json::Value&& v) {
    return as_text(json::Codec<model::Stringish>::read(std::move(v)));
}
json::Result<std::string> StringishText::read(json::Content&& c) {
    return as_text(json::Codec<model::Stringish>::read(std::move(c)));
}

json::Result<model::JsonText> JsonTextCodec::read(json::JsonReader& r) {
    auto v = json::Value::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return model::JsonText{v->to_text()};
}
json::Result<model::JsonText> JsonTextCodec::read(json::Value&& v) { return model::JsonText{v.to_text()}; }
json::Result<model::JsonText> JsonTextCodec::read(json::Content&& c) {
    return model::JsonText{std::move(c).to_value().to_text()};
}
json::Value JsonTextCodec::to_value(const model::JsonText& v) {
    auto parsed = json::Value::parse(v.text);
    return parsed ? std::move(*parsed) : json::Value();
}

json::Result<JsonObjectMap::T> JsonObjectMap::read(json::JsonReader& r) {
    if (r.peek() != '{') return std::unexpected(r.invalid_type(expected));
    auto v = json::Value::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return map_from(std::move(*v));
}
json::Result<JsonObjectMap::T> JsonObjectMap::read(json::Value&& v) { return map_from(std::move(v)); }
json::Result<JsonObjectMap::T> JsonObjectMap::read(json::Content&& c) {
    if (!c.is_map()) return json::fail(json::invalid_type(c.describe(), expected));
    return map_from(std::move(c).to_value());
}

void JsonObjectMap::write(json::Writer& w, const T& v) {
    w.begin_object();
    for (const auto& [key, value] : v) {
        w.key(key);
        w.raw(value.text);
    }
    w.end_object();
}

json::Value JsonObjectMap::to_value(const T& v) {
    json::Value obj = json::Value::object();
    for (const auto& [key, value] : v) obj.insert(key, JsonTextCodec::to_value(value));
    return obj;
}

void JsonObjectMap::debug(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
        if (!first) out += ", ";
        first = false;
        json::debug_quoted(out, key);
        out += ": ";
        out += value.text;
    }
    out += '}';
}

}  // namespace oru::codec
