#pragma once

// A record's keys matched to its field numbers (declaration order, from 0), for the
// readers that identify a key before they know what to do with its value. Include it
// in the source file that holds the record's table: the table must be visible where
// these are instantiated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "oru/json/record.hpp"

namespace oru::codec {

template <class T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(json::RecordTable<T>::fields)>>;
}

namespace field_names_detail {

struct Key {
    std::string_view text;
    std::size_t field = 0;
};

template <class T>
constexpr std::size_t key_count() {
    return std::apply([](const auto&... f) { return (std::size_t{0} + ... + (f.alias.empty() ? 1u : 2u)); },
                      json::RecordTable<T>::fields);
}

template <class T>
constexpr auto keys() {
    std::array<Key, key_count<T>()> out{};
    std::apply(
        [&out](const auto&... f) {
            std::size_t i = 0;
            std::size_t field = 0;
            ((out[i++] = Key{f.key, field}, f.alias.empty() ? void() : void(out[i++] = Key{f.alias, field}), ++field),
             ...);
        },
        json::RecordTable<T>::fields);
    return out;
}

}  // namespace field_names_detail

// The number of the field `key` names (a second key gives its field's number), or
// none. Exact and case-sensitive; the length is compared before the bytes.
template <class T>
std::optional<std::size_t> field_number_from_name(std::string_view key) {
    static constexpr auto table = field_names_detail::keys<T>();
    for (const auto& k : table) {
        if (k.text.size() == key.size() && k.text == key) return k.field;
    }
    return std::nullopt;
}

// The same for a key held as bytes (not necessarily UTF-8), compared byte for byte.
template <class T>
std::optional<std::size_t> field_number_from_bytes(std::span<const std::uint8_t> key) {
    return field_number_from_name<T>(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The field's number, or the field count for a key the reader passes over.
template <class T>
std::size_t field_position_from_name(std::string_view key) {
    return field_number_from_name<T>(key).value_or(field_count<T>());
}

}  // namespace oru::codec
