// Record tables of translations.

#include "oru/codec/message/translation.hpp"

#include "common/read_content.hpp"
#include "oru/codec/common/field_lookups.hpp"
#include "oru/codec/common/field_names.hpp"
#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::Translation> {
    using R = m::Translation;
    static constexpr std::string_view name = "Translation";
    // The source language and the attachment id are left out when none; the other keys have no
    // skip rule.
    static constexpr auto fields =
        json::fields(field("text", &R::text), field("sourceLang", &R::source_lang).default_none().skip_if_none(),
                     field("lang", &R::lang), field("provider", &R::provider), field("model", &R::model),
                     field("attachmentId", &R::attachment_id).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::TranslationSettings> {
    using R = m::TranslationSettings;
    static constexpr std::string_view name = "TranslationSettings";
    // The member is called auto_translate because auto is a C++ keyword; the JSON key stays
    // "auto". A missing "auto" or "directMessages" reads as false, and "consentedAt" is written
    // only when there is a time.
    static constexpr auto fields = json::fields(
        field("available", &R::available), field("consentVersion", &R::consent_version),
        field("consented", &R::consented), field("consentedAt", &R::consented_at).default_none().skip_if_none(),
        field("languages", &R::languages).or_default(), field("auto", &R::auto_translate).or_default(),
        field("directMessages", &R::direct_messages).or_default(), field("dailyChars", &R::daily_chars),
        field("usedToday", &R::used_today));
};

template <>
struct json::RecordTable<m::Transcript> {
    using R = m::Transcript;
    static constexpr std::string_view name = "Transcript";
    // No field has a default, and no key is shared with TranscriptPending. answer_from relies on
    // this to tell the two shapes apart, so take care when loosening a field here.
    static constexpr auto fields = json::fields(field("text", &R::text), field("language", &R::language),
                                                field("durationMs", &R::duration_ms), field("model", &R::model));
};

template <>
struct json::RecordTable<m::TranscriptPending> {
    static constexpr std::string_view name = "TranscriptPending";
    static constexpr auto fields = json::fields(field("state", &m::TranscriptPending::state));
};

template <>
struct json::RecordTable<m::AttachmentTranscriptStatus> {
    using R = m::AttachmentTranscriptStatus;
    static constexpr std::string_view name = "AttachmentTranscriptStatus";
    // The status is written with or without a transcript; the "transcript" key is left out while
    // there is none.
    static constexpr auto fields = json::fields(field("channelId", &R::channel_id), field("messageId", &R::message_id),
                                                field("attachmentId", &R::attachment_id), field("status", &R::status),
                                                field("transcript", &R::transcript).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::TranscriptUpdate> {
    static constexpr std::string_view name = "TranscriptUpdate";
    static constexpr auto fields = json::fields(field("transcript", &m::TranscriptUpdate::transcript));
};

// TranscriptAnswer is not in this list: it is a variant without a table, and its codec is written
// by hand below.
ORU_JSON_DEFINE_RECORD(oru::model::Translation)
ORU_JSON_DEFINE_RECORD(oru::model::TranslationSettings)
ORU_JSON_DEFINE_RECORD(oru::model::Transcript)
ORU_JSON_DEFINE_RECORD(oru::model::TranscriptPending)
ORU_JSON_DEFINE_RECORD(oru::model::AttachmentTranscriptStatus)
ORU_JSON_DEFINE_RECORD(oru::model::TranscriptUpdate)

namespace {

using Answer = m::TranscriptAnswer;

// The transcript shape first, then the pending shape, each from its own copy.
[[nodiscard]] json::Result<Answer> answer_from(json::Content&& c) {
    // Anything but an object goes straight to the mismatch error.
    if (c.is_map()) {
        // Reading consumes its argument, so the first try gets a copy and leaves c whole for the
        // second. Its error is dropped, as the value may still be a pending one. An object that
        // fits both shapes counts as a transcript.
        if (auto t = json::Codec<m::Transcript>::read(json::Content(c))) return Answer(std::move(*t));
        if (auto p = json::Codec<m::TranscriptPending>::read(std::move(c))) return Answer(std::move(*p));
    }
    // The caller gets this one error for both failed tries, without the reason why either shape
    // did not fit.
    return json::fail(json::untagged_mismatch("TranscriptAnswer"));
}

}  // namespace

const char* json::Codec<Answer>::read_at(JsonReader& r, const char* p, T& out) {
    // The value is first taken in as Content, because the two tries need to look at it twice and a
    // reader only moves forward.
    return oru::codec::detail::read_content_then(r, p, out, answer_from);
}

// Converted to Content first, so that all ways of reading share the same rule in answer_from.
json::Result<Answer> json::Codec<Answer>::read(Value&& v) { return answer_from(Content::from_value(std::move(v))); }

json::Result<Answer> json::Codec<Answer>::read(Content&& c) { return answer_from(std::move(c)); }

void json::Codec<Answer>::write(Writer& w, const Answer& v) {
    // Writes the held shape alone, without a tag or wrapper. A reader has to recognise it by its
    // keys, as answer_from does.
    std::visit([&](const auto& x) { json::Codec<std::decay_t<decltype(x)>>::write(w, x); }, v);
}

json::Value json::Codec<Answer>::to_value(const Answer& v) {
    return std::visit([](const auto& x) { return json::Codec<std::decay_t<decltype(x)>>::to_value(x); }, v);
}

void json::Codec<Answer>::debug(std::string& out, const Answer& v) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            // Debug text does name the shape, unlike the JSON: a pending answer comes out as
            // "Pending(", the record's own text and a closing bracket.
            out += std::is_same_v<X, m::Transcript> ? "Transcript(" : "Pending(";
            json::Codec<X>::debug(out, x);
            out += ')';
        },
        v);
}

namespace oru::codec {

[[nodiscard]] json::Result<m::TranscriptAnswer> transcript_answer_from_json(std::string_view text) {
    return json::from_text<m::TranscriptAnswer>(text);
}

}  // namespace oru::codec

// Depends on the table of Transcript, so reordering its fields can change the positions returned.
std::size_t oru::codec::transcript_field_from_name(std::string_view key) {
    return field_position_from_name<m::Transcript>(key);
}
