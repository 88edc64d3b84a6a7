#pragma once

// The limits of the embeds a webhook message may carry.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "oru/model/common/api_error.hpp"
#include "oru/model/message/message.hpp"

namespace oru::model::server_core {

inline constexpr std::size_t max_embeds = 10;
inline constexpr std::size_t max_embed_fields = 25;
inline constexpr std::size_t max_embed_total_chars = 6000;
inline constexpr std::size_t max_url_chars = 2048;

// An http(s) link: "https://" or "http://", at most 2048 characters, a host part that
// is not empty and does not begin with "@", no white space and no character that
// single-line text refuses.
[[nodiscard]] bool is_http_url(std::string_view url);

// Checks a message's embeds; the first rule broken gives its Validation error, with
// fields named "embeds", "embeds[i]" or "embeds[i].<value>".
[[nodiscard]] std::expected<void, ApiError> validate_embeds(std::span<const Embed> embeds);

}  // namespace oru::model::server_core
