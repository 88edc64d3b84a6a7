/*
 * Validates what users send with messages: contents, ids, language codes, poll votes and voice
 * messages. Checks that explain a refusal return a std::expected whose ApiError names the field,
 * and they stop at the first failure; the plain yes-or-no checks return a bool. Free text is
 * measured in Unicode scalars, while ids and codes made of ASCII are measured in bytes.
 * validate_voice_message relies on parse_voice_waveform to decode the waveform before it judges
 * the size.
 */
#include "oru/model/message/input_rules.hpp"

#include <algorithm>
#include <string>

#include "common/text_util.hpp"

namespace oru::model::server_core {

namespace {

std::unexpected<ApiError> refuse(std::string field, std::string message) {
    return std::unexpected(field_validation_error(std::move(field), std::move(message)));
}

std::string range_text(std::size_t min, std::size_t max, std::string_view unit) {
    return "must be " + std::to_string(min) + " to " + std::to_string(max) + std::string(unit);
}

// Gives the value of a base64url digit, 0 to 63, or -1 for any other character, among them "+",
// "/" and "=".
int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

[[nodiscard]] std::expected<void, ApiError> check_text_length(std::string_view field, std::string_view text,
                                                              std::size_t min, std::size_t max) {
    const std::size_t n = text::scalar_count(text);
    // Both bounds are inclusive, and a min of 0 lets empty text pass.
    if (n < min || n > max) return refuse(std::string(field), range_text(min, max, " characters"));
    if (text::has_any(text, text::is_c0_or_c1)) return refuse(std::string(field), "control characters");
    return {};
}

[[nodiscard]] std::expected<void, ApiError> validate_required_content(std::string_view content) {
    const std::size_t n = text::scalar_count(content);
    if (n < 1 || n > max_content_chars) return refuse("content", range_text(1, max_content_chars, " characters"));
    // At least one scalar is present by now, so this catches text made of white space alone, such
    // as three spaces.
    if (text::is_blank(content)) return refuse("content", "must not be blank");
    if (text::has_any(content, text::is_content_control)) return refuse("content", "control characters");
    return {};
}

[[nodiscard]] std::expected<void, ApiError> validate_message_content(std::string_view content,
                                                                     std::size_t other_parts) {
    // Content may be empty or blank only when the message has other parts. An empty string with
    // other_parts 0 is refused by the length check of the strict rule; with other_parts 1 it
    // passes the checks below.
    if (other_parts == 0 || !text::is_blank(content)) return validate_required_content(content);
    if (text::scalar_count(content) > max_content_chars) {
        return refuse("content", "must be at most " + std::to_string(max_content_chars) + " characters");
    }
    if (text::has_any(content, text::is_content_control)) return refuse("content", "control characters");
    return {};
}

[[nodiscard]] std::expected<void, ApiError> validate_custom_id(std::string_view custom_id) {
    const std::size_t n = text::scalar_count(custom_id);
    // Length and character faults share one error text, so a caller cannot tell them apart.
    if (n < 1 || n > 100 || text::has_any(custom_id, text::is_c0_or_c1)) {
        return refuse("customId", "not a valid customId");
    }
    return {};
}

[[nodiscard]] std::expected<std::string, ApiError> validate_external_id(std::string_view external_id) {
    // Surrounding white space is accepted but dropped, so callers must go on with the returned
    // string and not with their argument.
    const std::string_view trimmed = text::trim(external_id);
    // all_of is true for an empty string; the length test below is what refuses it.
    const bool digits = std::ranges::all_of(trimmed, [](char c) { return c >= '0' && c <= '9'; });
    if (trimmed.size() < 15 || trimmed.size() > 20 || !digits) return refuse("externalId", "15 to 20 digits");
    return std::string(trimmed);
}

bool is_language_code(std::string_view code) {
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto dash = code.find('-');
    // Without a dash find gives npos, and substr then yields the whole code. "en" and "pt-br"
    // pass, while "pt-BR" fails on its capitals and "zh-hans-cn" on the second dash, which stays
    // in the second part.
    const std::string_view primary = code.substr(0, dash);
    if (primary.size() < 2 || primary.size() > 3 || !std::ranges::all_of(primary, lower)) return false;
    if (dash == std::string_view::npos) return true;
    const std::string_view second = code.substr(dash + 1);
    return second.size() >= 2 && second.size() <= 8 &&
           std::ranges::all_of(second, [&](char c) { return lower(c) || (c >= '0' && c <= '9'); });
}

bool is_gif_id(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, ApiError> validate_poll_vote(
    std::span<const std::uint8_t> answer_ids, std::span<const std::uint8_t> poll_answer_ids, bool allow_multiselect) {
    std::vector<std::uint8_t> ids(answer_ids.begin(), answer_ids.end());
    // std::unique drops only neighbouring duplicates, hence the sort: {3, 1, 3} becomes {1, 3}.
    // This comes before the count check, so naming one answer twice is fine in a single-answer
    // poll.
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // An empty vote is valid and is returned as an empty list.
    if (ids.empty()) return ids;
    if (!allow_multiselect && ids.size() > 1) return refuse("answerIds", "this poll allows one answer");
    for (const std::uint8_t id : ids) {
        if (std::ranges::find(poll_answer_ids, id) == poll_answer_ids.end())
            return refuse("answerIds", "unknown answer");
    }
    return ids;
}

// Decodes base64url text with or without padding, and gives nullopt when the text is malformed.
std::optional<std::vector<std::uint8_t>> parse_voice_waveform(std::string_view text) {
    std::size_t padding = 0;
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
        ++padding;
    }
    // A remainder of 1 would leave a lone digit of 6 bits, too few for a byte.
    if (padding > 2 || text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = base64url_value(c);
        if (v < 0) return std::nullopt;  // also a "=" before the end
        // Each digit adds 6 bits, and a byte is taken off the top once 8 are there. For "_-8" the
        // values 63, 62 and 60 give the bytes 0xFF and 0xEF, with two zero bits left over.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            // Keeps only the bits not yet written out, so the buffer cannot outgrow its 32 bits on
            // long input.
            buffer &= (1u << bits) - 1;
        }
    }
    // Leftover bits must be zero: "AA" decodes to one zero byte, while "AB" leaves a 1 behind and
    // is refused.
    if (buffer != 0) return std::nullopt;
    return out;
}

[[nodiscard]] std::expected<std::optional<VoiceMessageInfo>, ApiError> validate_voice_message(
    std::optional<std::uint32_t> duration_ms, std::optional<std::string_view> waveform, std::string_view content_type,
    std::uint64_t size_bytes) {
    // With neither value given this is not a voice message, which is a success holding an empty
    // optional and not an error.
    if (!duration_ms && !waveform) return std::optional<VoiceMessageInfo>{};
    if (!waveform) return refuse("voiceWaveform", "required with voiceDurationMs");
    if (!duration_ms) return refuse("voiceDurationMs", "required with voiceWaveform");
    if (*duration_ms < 1 || *duration_ms > max_voice_duration_ms) {
        return refuse("voiceDurationMs", range_text(1, max_voice_duration_ms, ""));
    }
    auto bytes = parse_voice_waveform(*waveform);
    // An empty waveform decodes without error to no bytes, so it needs its own test.
    if (!bytes || bytes->empty() || bytes->size() > max_voice_waveform_bytes) {
        return refuse("voiceWaveform",
                      "must be 1 to " + std::to_string(max_voice_waveform_bytes) + " bytes of base64url");
    }
    // The type is compared as a whole string, so one with parameters after it, such as "audio/mp4;
    // x=1", does not match.
    if (content_type != "audio/mp4" && content_type != "audio/aac" && content_type != "audio/x-m4a") {
        return refuse("contentType", "a voice message must be audio/mp4");
    }
    if (size_bytes > max_voice_message_bytes) {
        return refuse("body", "a voice message is at most " + std::to_string(max_voice_message_bytes) + " bytes");
    }
    return std::optional<VoiceMessageInfo>{VoiceMessageInfo{*duration_ms, std::move(*bytes)}};
}

}  // namespace oru::model::server_core
