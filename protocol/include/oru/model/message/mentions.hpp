#pragma once

// User mentions in message text and the quoted text of a reply.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oru/model/common/ids.hpp"

namespace oru::model::server_core {

// The distinct user ids written as "<@" decimal digits ">", in order of first
// appearance; a number that does not fit 64 bits is skipped.
[[nodiscard]] std::vector<Snowflake> parse_user_mentions(std::string_view text);

inline constexpr std::size_t reply_snippet_chars = 100;

// The `snippet` of a reply quoting a message: built from the message text, or, when
// the text is blank (empty or white space only) and the message carries a poll, from
// "📊 " and the question.
// Runs of white space become one space; a text longer than 100 characters is cut at
// 100 (moved back to the start of a user mention the cut would split), loses its
// trailing spaces and gains "…".
[[nodiscard]] std::string reply_snippet(std::string_view text,
                                        std::optional<std::string_view> poll_question = std::nullopt);

}  // namespace oru::model::server_core
