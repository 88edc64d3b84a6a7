#pragma once

// Wire names of the protocol's enumerations.
//
// Every enumeration of the model is a one-byte enum whose value is the index of its
// wire name in declaration order. Its names are described once, by specialising
// EnumInfo next to the enum; the JSON readers and writers, the diagnostic forms and
// the rules all look names up through it.
//
//   enum class ChannelKind : std::uint8_t { text, voice, category };
//   template <> struct EnumInfo<ChannelKind> {
//       static constexpr std::string_view name = "ChannelKind";
//       static constexpr std::array<std::string_view, 3> wire = {"text", "voice", "category"};
//       // Optional: the index of a catch-all variant that takes every unknown name.
//       static constexpr std::optional<std::size_t> catch_all = std::nullopt;
//   };

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace oru::model {

template <class E>
struct EnumInfo;  // specialised for every enumeration of the model

template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
    { EnumInfo<E>::name } -> std::convertible_to<std::string_view>;
    EnumInfo<E>::wire.size();
    { EnumInfo<E>::catch_all } -> std::convertible_to<std::optional<std::size_t>>;
};

// The wire name of a value; values outside the table (never made by the readers)
// give an empty name.
template <WireEnum E>
constexpr std::string_view wire_name(E value) {
    const auto index = static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(value));
    return index < EnumInfo<E>::wire.size() ? EnumInfo<E>::wire[index] : std::string_view{};
}

// The value of a wire name, exact and case-sensitive. A name not in the table gives
// the catch-all when the enumeration has one, otherwise nothing.
template <WireEnum E>
constexpr std::optional<E> enum_from_wire(std::string_view text) {
    const auto& names = EnumInfo<E>::wire;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    if (EnumInfo<E>::catch_all) return static_cast<E>(*EnumInfo<E>::catch_all);
    return std::nullopt;
}

// The exact match only, ignoring any catch-all (for readers that must tell a known
// name from one the catch-all took).
template <WireEnum E>
constexpr std::optional<E> enum_from_wire_exact(std::string_view text) {
    const auto& names = EnumInfo<E>::wire;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace oru::model
