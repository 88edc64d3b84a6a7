/*
 * Tests the mapping between enum values and their wire names on two small enums, one with a
 * catch-all value for unknown names and one without.
 */
#include "oru/wire/enum_info.hpp"

#include <gtest/gtest.h>

namespace demo {
enum class Shade : std::uint8_t { light, dark, other };
enum class Strict : std::uint8_t { one, two };
}  // namespace demo

// The names must follow the order of the enumerators, since position links the two. Likewise
// catch_all is a position: 2 stands for `other`.
template <>
struct oru::wire::EnumInfo<demo::Shade> {
    static constexpr std::string_view name = "Shade";
    static constexpr std::array<std::string_view, 3> wire = {"light", "dark", "other"};
    static constexpr std::optional<std::size_t> catch_all = 2;
};
template <>
struct oru::wire::EnumInfo<demo::Strict> {
    static constexpr std::string_view name = "Strict";
    static constexpr std::array<std::string_view, 2> wire = {"one", "two"};
    static constexpr std::optional<std::size_t> catch_all = std::nullopt;
};

namespace {

using oru::wire::enum_from_wire;
using oru::wire::enum_from_wire_exact;
using oru::wire::wire_name;

TEST(EnumInfo, NamesRoundTripInDeclarationOrder) {
    EXPECT_EQ(wire_name(demo::Shade::dark), "dark");
    EXPECT_EQ(enum_from_wire<demo::Shade>("light"), demo::Shade::light);
    EXPECT_EQ(enum_from_wire<demo::Strict>("two"), demo::Strict::two);
}

TEST(EnumInfo, UnknownNameTakesCatchAllOnlyWhereThereIsOne) {
    // Matching respects case, so "Dark" is unknown and lands on the catch-all. The exact variant
    // refuses it instead.
    EXPECT_EQ(enum_from_wire<demo::Shade>("Dark"), demo::Shade::other);
    EXPECT_EQ(enum_from_wire_exact<demo::Shade>("Dark"), std::nullopt);
    EXPECT_EQ(enum_from_wire<demo::Strict>("One"), std::nullopt);
    EXPECT_EQ(enum_from_wire<demo::Strict>(""), std::nullopt);
}

// Value 7 lies beyond the two names, and the lookup answers with an empty name rather than reading
// past the array.
TEST(EnumInfo, OutOfRangeValueHasNoName) { EXPECT_EQ(wire_name(static_cast<demo::Strict>(7)), ""); }

}  // namespace
