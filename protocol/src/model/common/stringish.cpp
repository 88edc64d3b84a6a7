#include "oru/model/common/stringish.hpp"

#include "oru/base/float_text.hpp"

namespace oru::model {

namespace {

struct ToText {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return base::format_float_plain(d); }
};

}  // namespace

std::string stringish_to_string(const Stringish& value) { return std::visit(ToText{}, value); }

}  // namespace oru::model
