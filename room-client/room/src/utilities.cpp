#include "oru/room/room/utilities.hpp"

#include <charconv>

namespace oru::room::room {

signal_client::SignalSdkIdentity signal_sdk_identity_from_room(RoomSdkOptions room) {
    signal_client::SignalSdkIdentity identity = signal_client::signal_sdk_identity_default();
    identity.sdk = std::move(room.sdk);
    identity.version = std::move(room.version);
    identity.other_sdks = std::move(room.other_sdks);
    return identity;
}

std::uint64_t join_attempts(std::uint32_t join_retries) { return static_cast<std::uint64_t>(join_retries) + 1; }

std::string leading_ascii_digits(std::string_view text, std::size_t position) {
    // An ASCII digit is always a whole one-byte character and no byte of a longer
    // UTF-8 character is below 0x80, so walking bytes stops exactly where walking
    // characters would (a full-width digit included).
    std::string digits;
    for (std::size_t i = position; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
    return digits;
}

std::uint32_t scalability_layer_count(std::string_view mode) {
    if (mode.empty() || mode.front() != 'L') return 1;
    const std::string digits = leading_ascii_digits(mode, 1);
    std::uint32_t count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || count < 2) return 1;
    return count;
}

}  // namespace oru::room::room
