#include "oru/model/stringish.hpp"

#include <array>
#include <charconv>

namespace oru::model {

namespace {

std::string shortest_plain_decimal(double value) {
    // Fixed notation of the largest and the smallest doubles needs a little over 1000
    // characters; to_chars without a precision picks the shortest round-trip digits.
    std::array<char, 1100> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed);
    return std::string(buffer.data(), result.ptr);
}

struct ToText {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return shortest_plain_decimal(d); }
};

}  // namespace

std::string stringish_to_string(const Stringish& value) { return std::visit(ToText{}, value); }

}  // namespace oru::model
