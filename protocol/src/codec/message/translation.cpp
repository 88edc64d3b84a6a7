// Record tables of translations.

#include "oru/codec/message/translation.hpp"

#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::Translation> {
    using R = m::Translation;
    static constexpr std::string_view name = "Translation";
    static constexpr auto fields = json::fields(
        field("text", &R::text),
        field("sourceLang", &R::source_lang).default_none().skip_if_none(),
        field("lang", &R::lang),
        field("provider", &R::provider),
        field("model", &R::model),
        field("attachmentId", &R::attachment_id).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::TranslationSettings> {
    using R = m::TranslationSettings;
    static constexpr std::string_view name = "TranslationSettings";
    static constexpr auto fields = json::fields(
        field("available", &R::available),
        field("consentVersion", &R::consent_version),
        field("consented", &R::consented),
        field("consentedAt", &R::consented_at).default_none().skip_if_none(),
        field("languages", &R::languages).or_default(),
        field("auto", &R::auto_translate).or_default(),
        field("directMessages", &R::direct_messages).or_default(),
        field("dailyChars", &R::daily_chars),
        field("usedToday", &R::used_today));
};

ORU_JSON_DEFINE_RECORD(oru::model::Translation)
ORU_JSON_DEFINE_RECORD(oru::model::TranslationSettings)
