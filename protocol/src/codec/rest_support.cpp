#include "oru/codec/rest_support.hpp"

#include "oru/model/time.hpp"

namespace oru::codec {

namespace {

constexpr std::string_view rfc3339_expected = "an RFC 3339 date-time";

json::Result<std::uint64_t> parse_time(std::string_view text) {
    if (auto ms = model::parse_rfc3339_ms(text)) return *ms;
    return json::fail(json::invalid_value(json::describe_string(text), rfc3339_expected));
}

}  // namespace

json::Result<model::Token> TokenCodec::read(json::JsonReader& r) {
    return json::map_result(json::Codec<std::string>::read(r), [](std::string&& s) { return model::Token{std::move(s)}; });
}
json::Result<model::Token> TokenCodec::read(json::Value&& v) {
    return json::map_result(json::Codec<std::string>::read(std::move(v)),
                            [](std::string&& s) { return model::Token{std::move(s)}; });
}
json::Result<model::Token> TokenCodec::read(json::Content&& c) {
    return json::map_result(json::Codec<std::string>::read(std::move(c)),
                            [](std::string&& s) { return model::Token{std::move(s)}; });
}

json::Result<model::Snowflake> detail::id_key(std::string_view key) {
    if (auto id = json::DecimalU64::parse(key)) return model::Snowflake{*id};
    return json::fail(json::invalid_value(json::describe_string(key), json::DecimalU64::expected));
}

json::Result<std::uint64_t> Rfc3339Ms::read(json::JsonReader& r) {
    if (r.peek() != '"') return std::unexpected(r.invalid_type("a string"));
    auto text = r.read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    auto ms = parse_time(*text);
    if (!ms) return std::unexpected(r.error(std::move(ms.error().message)));
    return ms;
}

json::Result<std::uint64_t> Rfc3339Ms::read(json::Value&& v) {
    if (!v.is_string()) return json::fail(json::invalid_type(v.describe(), "a string"));
    return parse_time(v.as_string());
}

json::Result<std::uint64_t> Rfc3339Ms::read(json::Content&& c) {
    if (!c.is_string()) return json::fail(json::invalid_type(c.describe(), "a string"));
    return parse_time(c.text());
}

void Rfc3339Ms::write(json::Writer& w, const std::uint64_t& v) {
    w.string(model::format_rfc3339_ms(static_cast<std::int64_t>(v)));
}

json::Value Rfc3339Ms::to_value(const std::uint64_t& v) {
    return json::Value::string(model::format_rfc3339_ms(static_cast<std::int64_t>(v)));
}

void Rfc3339Ms::debug(std::string& out, const std::uint64_t& v) {
    out += model::debug_string(model::Timestamp{static_cast<std::int64_t>(v)});
}

}  // namespace oru::codec
