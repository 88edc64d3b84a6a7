#pragma once

// Wire names of the protocol's enumerations.
//
// Every enumeration of the protocol is a one-byte enum whose value is the index of its
// wire name in declaration order. ORU_WIRE_ENUM declares the enum and its names at
// once, in the wire/ header of its domain; the JSON readers and writers, the
// diagnostic forms and the model's rules all look names up through EnumInfo.
//
//   ORU_WIRE_ENUM(oru::model, ChannelKind, unknown,
//                 (text, voice, unknown),
//                 ("text", "voice", "unknown"))
//
// The third argument names the catch-all enumerator that takes every unknown name, or
// is ORU_NO_CATCH_ALL. The enumerators and the names must be as many, and the
// catch-all must be one of the enumerators: both are checked when compiling.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace oru::wire {

template <class E>
struct EnumInfo;  // specialised for every enumeration of the protocol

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

namespace detail {

// The number of comma-separated items of a stringised list "(a, b, c)".
consteval std::size_t count_items(std::string_view list) {
    std::size_t count = 1;
    for (char c : list) count += c == ',' ? 1 : 0;
    return count;
}

// The position of `item` in a stringised list "(a, b, c)"; no item gives no catch-all.
// An item not in the list stops the compilation.
consteval std::optional<std::size_t> index_of(std::string_view list, std::string_view item) {
    if (item == "ORU_NO_CATCH_ALL") return std::nullopt;
    std::size_t index = 0;
    std::size_t i = 1;  // after '('
    while (i < list.size()) {
        while (list[i] == ' ') ++i;
        std::size_t end = i;
        while (end < list.size() && list[end] != ',' && list[end] != ')' && list[end] != ' ') ++end;
        if (list.substr(i, end - i) == item) return index;
        while (end < list.size() && list[end] != ',') ++end;
        i = end + 1;
        ++index;
    }
    throw "the catch-all is not one of the enumerators";
}

}  // namespace detail

}  // namespace oru::wire

#define ORU_WIRE_UNPAREN(...) __VA_ARGS__

// Declares `enum class NS::E : std::uint8_t` with ENUMERATORS and its wire NAMES (both
// in parentheses), and names its catch-all (an enumerator, or ORU_NO_CATCH_ALL).
#define ORU_WIRE_ENUM(NS, E, CATCH_ALL, ENUMERATORS, NAMES)                                                            \
    namespace NS {                                                                                                     \
    enum class E : std::uint8_t { ORU_WIRE_UNPAREN ENUMERATORS };                                                      \
    }                                                                                                                  \
    template <>                                                                                                        \
    struct oru::wire::EnumInfo<NS::E> {                                                                                \
        static constexpr std::string_view name = #E;                                                                   \
        static constexpr auto wire = std::to_array<std::string_view>({ORU_WIRE_UNPAREN NAMES});                        \
        static constexpr std::optional<std::size_t> catch_all = oru::wire::detail::index_of(#ENUMERATORS, #CATCH_ALL); \
        static_assert(oru::wire::detail::count_items(#ENUMERATORS) == wire.size(),                                     \
                      "every enumerator of " #E " needs one wire name");                                               \
    };
