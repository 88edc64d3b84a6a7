#pragma once

// Input checks that the client and the shell share. Every refusal is a Validation
// error with exactly one field error. Characters are Unicode scalar values; trimming
// and blankness use the Unicode White_Space set.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oru/model/common/api_error.hpp"

namespace oru::model::server_core {

inline constexpr std::size_t max_content_chars = 4000;

// `text` (already trimmed) must hold `min` to `max` characters ("must be {} to {}
// characters") and no character below U+0020 or from U+007F to U+009F ("control
// characters"), tab and line breaks included.
[[nodiscard]] std::expected<void, ApiError> check_text_length(std::string_view field, std::string_view text,
                                                              std::size_t min, std::size_t max);

// Message content that must say something: 1 to 4000 characters, not blank, no
// control character other than tab, line feed and carriage return. Field "content".
[[nodiscard]] std::expected<void, ApiError> validate_required_content(std::string_view content);

// Message content beside `other_parts` non-text parts (attachments, a poll, a GIF):
// with none, or with content that is not blank, as validate_required_content; blank
// content beside other parts only has to keep within 4000 characters and hold no
// control character.
[[nodiscard]] std::expected<void, ApiError> validate_message_content(std::string_view content, std::size_t other_parts);

// The custom id of a clicked component: 1 to 100 characters, no C0 or C1 control
// (tab and line breaks included). Field "customId", "not a valid customId".
[[nodiscard]] std::expected<void, ApiError> validate_custom_id(std::string_view custom_id);

// An external account id: trimmed, 15 to 20 ASCII digits. Gives the trimmed text.
[[nodiscard]] std::expected<std::string, ApiError> validate_external_id(std::string_view external_id);

// A primary subtag of 2 or 3 letters a-z, optionally "-" and a subtag of 2 to 8
// letters a-z or digits. The code is already trimmed and lower-cased.
[[nodiscard]] bool is_language_code(std::string_view code);

// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_".
[[nodiscard]] bool is_gif_id(std::string_view id);

// A vote's answer ids sorted ascending without duplicates. More than one distinct id
// on a single-answer poll: "this poll allows one answer"; an id the poll does not
// have: "unknown answer" (field "answerIds"). An empty vote passes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ApiError> validate_poll_vote(
    std::span<const std::uint8_t> answer_ids, std::span<const std::uint8_t> poll_answer_ids, bool allow_multiselect);

// The bytes of URL-safe base64 text ("-" and "_", up to two trailing "=" ignored);
// none for any other character, a "=" before the end, more than two "=", a length
// that leaves a single character over, or leftover bits that are not zero.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> parse_voice_waveform(std::string_view text);

inline constexpr std::uint32_t max_voice_duration_ms = 600000;
inline constexpr std::size_t max_voice_waveform_bytes = 256;
inline constexpr std::uint64_t max_voice_message_bytes = 8388608;

struct VoiceMessageInfo {
    std::uint32_t duration_ms = 0;
    std::vector<std::uint8_t> waveform;

    friend bool operator==(const VoiceMessageInfo&, const VoiceMessageInfo&) = default;
};

// The voice data of an upload. Without duration and waveform it passes with none.
[[nodiscard]] std::expected<std::optional<VoiceMessageInfo>, ApiError> validate_voice_message(
    std::optional<std::uint32_t> duration_ms, std::optional<std::string_view> waveform, std::string_view content_type,
    std::uint64_t size_bytes);

}  // namespace oru::model::server_core
