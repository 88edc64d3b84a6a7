#pragma once

// JSON services of the model's shared values that callers reach by name: the plan
// limits document read from text or from a value tree and written back, the emoji
// of a tag style in its two wire forms, and the body of a poll vote.
//
// Each is a thin use of the record framework; the records themselves read and write
// through json::from_text / json::to_text like any other.

#include "oru/json/codec.hpp"
#include "oru/model/common/limits.hpp"
#include "oru/model/common/tags.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace oru::codec {

// The plan limits document at the reader's position. Anything but an object fails
// with "invalid type: {}, expected an object of entitlement values"; a key that names
// no plan limit is skipped with its value; a value its limit refuses fails the read
// with the limit rule's own reason (for a count "expected a whole number or
// \"unlimited\""); limits not given stay unset.
[[nodiscard]] json::Result<model::LimitsDocument> limits_document_from_json(json::JsonReader& r);

// One object with a member per set limit, in the document's key order; a count
// without bound is written as "unlimited".
void write_limits_json(const model::LimitsDocument& doc, json::Writer& w);

// Null gives none, an object the document; any other kind fails with the
// invalid-type error expecting "an object of entitlement values".
[[nodiscard]] json::Result<std::optional<model::LimitsDocument>> opt_limits_document_from_value(json::Value value);

// An emoji reference read from a value tree in the RawEmoji form (object or array;
// "struct RawEmoji" in the invalid-type error): with an id a custom emoji, without
// one a Unicode emoji.
[[nodiscard]] json::Result<model::EmojiRef> emoji_from_value(json::Value value);

// The emoji of a tag style: {"id": decimal string, "name": name} for a custom emoji,
// {"name": the emoji text} for a Unicode one (no id key at all).
void write_tag_emoji_json(json::Writer& w, const model::EmojiRef& emoji);
[[nodiscard]] json::Value tag_emoji_to_value(const model::EmojiRef& emoji);

// {"answerIds":[...]}: the ids as numbers in the given order, duplicates kept.
void poll_vote_body_to_json(std::span<const std::uint8_t> answer_ids, std::string& out);

}  // namespace oru::codec
