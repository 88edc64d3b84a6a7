#pragma once

// Value codecs the REST reply records need beyond the framework's own: secrets whose
// diagnostic form hides them, sets ordered by value, maps keyed by ids, and times
// carried as RFC 3339 text.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "oru/codec/support.hpp"
#include "oru/json/codec.hpp"
#include "oru/model/ids.hpp"
#include "oru/model/token.hpp"

namespace oru::codec {

// A secret text (a ticket, a token, a credential): read and written as a JSON string,
// never shown in a diagnostic form.
struct SecretText {
    static json::Result<std::string> read(json::JsonReader& r) { return json::Codec<std::string>::read(r); }
    static json::Result<std::string> read(json::Value&& v) { return json::Codec<std::string>::read(std::move(v)); }
    static json::Result<std::string> read(json::Content&& c) { return json::Codec<std::string>::read(std::move(c)); }
    static void write(json::Writer& w, const std::string& v) { w.string(v); }
    static json::Value to_value(const std::string& v) { return json::Value::string(v); }
    static void debug(std::string& out, const std::string&) { out += "<redacted>"; }
};

// The session token: a JSON string; its diagnostic form is Token(<redacted>).
struct TokenCodec {
    static json::Result<model::Token> read(json::JsonReader& r);
    static json::Result<model::Token> read(json::Value&& v);
    static json::Result<model::Token> read(json::Content&& c);
    static void write(json::Writer& w, const model::Token& v) { w.string(v.value); }
    static json::Value to_value(const model::Token& v) { return json::Value::string(v.value); }
    static void debug(std::string& out, const model::Token& v) { out += model::debug_string(v); }
};

// A JSON array read into a set: a repeated element keeps one entry, and the set is
// ordered by value, not by the order of the array. Written as an array in set order.
template <class C, class T>
struct SetOf {
    using type = std::set<T>;
    static json::Result<type> read(json::JsonReader& r) { return collect(json::ListOf<C, T>::read(r)); }
    static json::Result<type> read(json::Value&& v) { return collect(json::ListOf<C, T>::read(std::move(v))); }
    static json::Result<type> read(json::Content&& c) { return collect(json::ListOf<C, T>::read(std::move(c))); }
    static void write(json::Writer& w, const type& v) {
        w.begin_array();
        for (const auto& item : v) C::write(w, item);
        w.end_array();
    }
    static json::Value to_value(const type& v) {
        json::Value::Array items;
        for (const auto& item : v) items.push_back(C::to_value(item));
        return json::Value::array(std::move(items));
    }
    static void debug(std::string& out, const type& v) {
        out += '{';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            C::debug(out, item);
        }
        out += '}';
    }

private:
    static json::Result<type> collect(json::Result<std::vector<T>>&& list) {
        if (!list) return std::unexpected(std::move(list.error()));
        return type(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
    }
};

namespace detail {
// The key of a map keyed by ids: decimal digits with an optional leading "+"; any
// other key fails with "invalid value: {key}, expected an unsigned 64-bit integer as
// a decimal string".
json::Result<model::Snowflake> id_key(std::string_view key);
}  // namespace detail

// A JSON object whose keys are ids and whose values C reads, held ordered by id. An id
// given twice keeps the later value. The object takes one level of nesting.
template <class C, class T>
struct SnowflakeMapOf {
    using type = std::map<model::Snowflake, T>;
    static constexpr std::string_view expected = "a map";

    static json::Result<type> read(json::JsonReader& r) {
        if (r.peek() != '{') return std::unexpected(r.invalid_type(expected));
        auto cursor = r.begin_object();
        if (!cursor) return std::unexpected(std::move(cursor.error()));
        type out;
        for (;;) {
            auto key = cursor->next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) return out;
            auto id = detail::id_key(**key);
            if (!id) return std::unexpected(r.error(std::move(id.error().message)));
            if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
            auto item = C::read(r);
            if (!item) return std::unexpected(std::move(item.error()));
            out.insert_or_assign(*id, std::move(*item));
        }
    }
    static json::Result<type> read(json::Value&& v) {
        if (!v.is_object()) return json::fail(json::invalid_type(v.describe(), expected));
        type out;
        for (auto& m : v.as_object()) {
            auto id = detail::id_key(m.key);
            if (!id) return std::unexpected(std::move(id.error()));
            auto item = C::read(std::move(m.value));
            if (!item) return std::unexpected(std::move(item.error()));
            out.insert_or_assign(*id, std::move(*item));
        }
        return out;
    }
    static json::Result<type> read(json::Content&& c) {
        if (!c.is_map()) return json::fail(json::invalid_type(c.describe(), expected));
        type out;
        for (auto& entry : c.as_map()) {
            auto id = detail::id_key(entry.key.text());
            if (!id) return std::unexpected(std::move(id.error()));
            auto item = C::read(std::move(entry.value));
            if (!item) return std::unexpected(std::move(item.error()));
            out.insert_or_assign(*id, std::move(*item));
        }
        return out;
    }
    static void write(json::Writer& w, const type& v) {
        w.begin_object();
        for (const auto& [id, item] : v) {
            w.key(std::to_string(id.value));
            C::write(w, item);
        }
        w.end_object();
    }
    static json::Value to_value(const type& v) {
        json::Value obj = json::Value::object();
        for (const auto& [id, item] : v) obj.insert(std::to_string(id.value), C::to_value(item));
        return obj;
    }
    static void debug(std::string& out, const type& v) {
        out += '{';
        bool first = true;
        for (const auto& [id, item] : v) {
            if (!first) out += ", ";
            first = false;
            out += model::debug_string(id);
            out += ": ";
            C::debug(out, item);
        }
        out += '}';
    }
};

// A time in Unix milliseconds carried as RFC 3339 text. Reading: a JSON string
// (else "invalid type: {}, expected a string") that parses as a date-time (else
// "invalid value: {}, expected an RFC 3339 date-time"). Writing: UTC with a "Z", and
// ".mmm" only when the milliseconds are not zero.
struct Rfc3339Ms {
    static json::Result<std::uint64_t> read(json::JsonReader& r);
    static json::Result<std::uint64_t> read(json::Value&& v);
    static json::Result<std::uint64_t> read(json::Content&& c);
    static void write(json::Writer& w, const std::uint64_t& v);
    static json::Value to_value(const std::uint64_t& v);
    static void debug(std::string& out, const std::uint64_t& v);
};

}  // namespace oru::codec
