/*
 * Turns a voice room name of the form v_12_34 into its two ids, here 12 and 34, and gives nullopt
 * for a name in another form.
 */
#include "oru/model/voice/voice.hpp"

#include "oru/model/common/ids.hpp"

namespace oru::model {

namespace {

// Digits only, no leading zero (a lone "0" included), fitting 64 bits.
std::optional<std::uint64_t> room_number(std::string_view text) {
    if (text.empty() || text.front() == '0' || text.front() == '+') return std::nullopt;
    return decimal_u64_from_str(text);
}

}  // namespace

std::optional<VoiceRoomIds> parse_voice_room_name(std::string_view name) {
    if (name.size() < 2 || name.substr(0, 2) != "v_") return std::nullopt;
    name.remove_prefix(2);
    const auto sep = name.find('_');
    if (sep == std::string_view::npos) return std::nullopt;
    // With the prefix gone, 12_34 has sep 2. The split is at the first underscore, so a further
    // one stays in the second half.
    const auto first = room_number(name.substr(0, sep));
    const auto second = room_number(name.substr(sep + 1));
    if (!first || !second) return std::nullopt;
    return VoiceRoomIds{*first, *second};
}

}  // namespace oru::model
