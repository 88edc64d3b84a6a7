/*
 * Passes limits documents and emoji references through to their codecs, and writes the JSON for a
 * tag's emoji and a poll vote body by hand. The two emoji functions give the same members, one to
 * a writer and one as a value tree, so a change to one has to be made in the other.
 */
#include "oru/codec/common/services.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/json/writer.hpp"

namespace oru::codec {

[[nodiscard]] json::Result<model::LimitsDocument> limits_document_from_json(json::JsonReader& r) {
    return json::Codec<model::LimitsDocument>::read(r);
}

void write_limits_json(const model::LimitsDocument& doc, json::Writer& w) {
    json::Codec<model::LimitsDocument>::write(w, doc);
}

[[nodiscard]] json::Result<std::optional<model::LimitsDocument>> opt_limits_document_from_value(json::Value value) {
    // Null is a success that holds no document, while a value the codec refuses is an error, so
    // callers can tell the two apart.
    if (value.is_null()) return std::optional<model::LimitsDocument>{};
    auto doc = json::Codec<model::LimitsDocument>::read(std::move(value));
    if (!doc) return std::unexpected(std::move(doc.error()));
    return std::optional<model::LimitsDocument>(std::move(*doc));
}

[[nodiscard]] json::Result<model::EmojiRef> emoji_from_value(json::Value value) {
    return json::Codec<model::EmojiRef>::read(std::move(value));
}

void write_tag_emoji_json(json::Writer& w, const model::EmojiRef& emoji) {
    w.begin_object();
    // Only a custom emoji has an id to write; the other kind goes out with its name alone.
    if (const auto* custom = std::get_if<model::CustomEmojiRef>(&emoji)) {
        w.key("id");
        w.decimal_string(custom->id.value);
    }
    w.key("name");
    w.string(std::visit([](const auto& x) -> const std::string& { return x.name; }, emoji));
    w.end_object();
}

json::Value tag_emoji_to_value(const model::EmojiRef& emoji) {
    json::Value obj = json::Value::object();
    if (const auto* custom = std::get_if<model::CustomEmojiRef>(&emoji)) {
        obj.insert("id", json::DecimalU64::to_value(custom->id.value));
    }
    obj.insert("name", json::Value::string(std::visit([](const auto& x) { return x.name; }, emoji)));
    return obj;
}

void poll_vote_body_to_json(std::span<const std::uint8_t> answer_ids, std::string& out) {
    json::Writer w(out);
    w.begin_object();
    w.key("answerIds");
    w.begin_array();
    // Answers 1 and 3 give {"answerIds":[1,3]}, and an empty span still writes an empty array.
    for (const auto id : answer_ids) w.u64(id);
    w.end_array();
    w.end_object();
}

}  // namespace oru::codec
