#pragma once

// Enumerations by wire name: the name in a JSON string, or an object whose only key
// is the name and whose value is null (buffered content also takes an empty object
// there). Names match exactly; an unknown name gives the catch-all where the
// enumeration has one and fails with "unknown variant `{}`, expected {}" otherwise.

#include "oru/json/codec.hpp"
#include "oru/wire/enum_info.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace oru::json {

// A table of names: the variants in declaration order and an optional catch-all.
struct NameTable {
    const std::string_view* names;
    std::size_t count;
    std::optional<std::size_t> catch_all;

    [[nodiscard]] std::optional<std::size_t> exact(std::string_view text) const;
    [[nodiscard]] std::optional<std::size_t> match(std::string_view text) const;  // exact, else the catch-all
    std::string unknown(std::string_view text) const;                             // the unknown-variant message
};

template <oru::wire::WireEnum E>
constexpr NameTable name_table() {
    return NameTable{oru::wire::EnumInfo<E>::wire.data(), oru::wire::EnumInfo<E>::wire.size(),
                     oru::wire::EnumInfo<E>::catch_all};
}

namespace detail {
[[nodiscard]] Result<std::size_t> read_name(JsonReader& r, const NameTable& t);
[[nodiscard]] Result<std::size_t> read_name(Value&& v, const NameTable& t);
[[nodiscard]] Result<std::size_t> read_name(Content&& c, const NameTable& t);
[[nodiscard]] const char* read_name_at(JsonReader& r, const char* p, const NameTable& t, std::size_t& out);
// The name as a JSON string only ("variant identifier" otherwise): tags.
[[nodiscard]] Result<std::size_t> read_tag_name(JsonReader& r, const NameTable& t);
[[nodiscard]] Result<std::size_t> read_tag_name(Value&& v, const NameTable& t);
[[nodiscard]] Result<std::size_t> read_tag_name(Content&& c, const NameTable& t);
// Diagnostic form of a wire name: "inviteOnly" -> "InviteOnly", "inbound-rtp" -> "InboundRtp".
void debug_variant(std::string& out, std::string_view wire);
}  // namespace detail

template <oru::wire::WireEnum E>
struct Codec<E> {
    static constexpr NameTable table = name_table<E>();
    [[nodiscard]] static Result<E> read(JsonReader& r) { return map_result(detail::read_name(r, table), cast); }
    [[nodiscard]] static Result<E> read(Value&& v) { return map_result(detail::read_name(std::move(v), table), cast); }
    [[nodiscard]] static Result<E> read(Content&& c) {
        return map_result(detail::read_name(std::move(c), table), cast);
    }
    [[nodiscard]] static const char* read_at(JsonReader& r, const char* p, E& out) {
        std::size_t i = 0;
        p = detail::read_name_at(r, p, table, i);
        out = cast(i);
        return p;
    }
    static void write(Writer& w, const E& v) { w.string(oru::wire::wire_name(v)); }
    static Value to_value(const E& v) { return Value::string(std::string(oru::wire::wire_name(v))); }
    static void debug(std::string& out, const E& v) { detail::debug_variant(out, oru::wire::wire_name(v)); }

private:
    static E cast(std::size_t i) { return static_cast<E>(i); }
};

// The same enumeration read from a JSON string only, as the tag of a tagged record.
template <oru::wire::WireEnum E>
struct TagName {
    static constexpr NameTable table = name_table<E>();
    [[nodiscard]] static Result<E> read(JsonReader& r) { return map_result(detail::read_tag_name(r, table), cast); }
    [[nodiscard]] static Result<E> read(Value&& v) {
        return map_result(detail::read_tag_name(std::move(v), table), cast);
    }
    [[nodiscard]] static Result<E> read(Content&& c) {
        return map_result(detail::read_tag_name(std::move(c), table), cast);
    }
    static void write(Writer& w, const E& v) { w.string(oru::wire::wire_name(v)); }
    static Value to_value(const E& v) { return Value::string(std::string(oru::wire::wire_name(v))); }
    static void debug(std::string& out, const E& v) { detail::debug_variant(out, oru::wire::wire_name(v)); }

private:
    static E cast(std::size_t i) { return static_cast<E>(i); }
};

}  // namespace oru::json
