// Record tables of webhook tokens and the webhook request bodies.

#include "oru/codec/guild/webhook.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Describes webhooks, the reply that carries a webhook's token, and the bodies that change a
// webhook or post and edit messages through it. The bodies for posting are the tolerant ones: they
// take null for a default and accept snake_case spellings of some keys. Editing instead keeps "not
// given" apart from "empty", because only the given parts are to change.
template <>
struct json::RecordTable<m::Webhook> {
    static constexpr std::string_view name = "Webhook";
    // A none avatar or creatorId is left out on writing, but neither key is given a default here,
    // unlike the optional keys of the request bodies.
    static constexpr auto fields = json::fields(
        field("id", &m::Webhook::id), field("guildId", &m::Webhook::guild_id),
        field("channelId", &m::Webhook::channel_id), field("name", &m::Webhook::name),
        field("avatar", &m::Webhook::avatar).skip_if_none(), field("creatorId", &m::Webhook::creator_id).skip_if_none(),
        field("createdAt", &m::Webhook::created_at));
};

template <>
struct json::RecordTable<m::WebhookToken> {
    static constexpr std::string_view name = "WebhookToken";
    // The token lets anyone post as the webhook: it goes to the front end in this
    // reply, but no diagnostic form shows it.
    static constexpr auto fields = json::fields(field("webhook", &m::WebhookToken::webhook),
                                                field("token", &m::WebhookToken::token).with<oru::codec::SecretText>());
};

// Null counts as the default for both keys. An empty users list is left out, but parse is written
// even when empty, so an explicit empty list stays visible.
template <>
struct json::RecordTable<m::AllowedMentions> {
    static constexpr std::string_view name = "AllowedMentions";
    static constexpr auto fields =
        json::fields(field("parse", &m::AllowedMentions::parse).or_default().null_as_default(),
                     field("users", &m::AllowedMentions::users).or_default().null_as_default().skip_if_empty());
};

// Both keys are left out when none, so an update that changes nothing is an empty object.
template <>
struct json::RecordTable<m::UpdateWebhookRequest> {
    static constexpr std::string_view name = "UpdateWebhookRequest";
    static constexpr auto fields =
        json::fields(field("name", &m::UpdateWebhookRequest::name).default_none().skip_if_none(),
                     field("channelId", &m::UpdateWebhookRequest::channel_id).default_none().skip_if_none());
};

// Every key may be missing. For content, embeds and plain a null reads like a missing key, and the
// last two are not written when empty or false; content always is. The also() names are extra
// spellings, with the camelCase name as the main one.
template <>
struct json::RecordTable<m::ExecuteWebhookRequest> {
    using R = m::ExecuteWebhookRequest;
    static constexpr std::string_view name = "ExecuteWebhookRequest";
    static constexpr auto fields = json::fields(
        field("content", &R::content).with<oru::codec::StringishText>().or_default().null_as_default(),
        // Loose text: a number or a flag is taken as its text; a blank one is no name
        // or link at all, so the service shows the webhook's own.
        field("username", &R::username).with<oru::codec::OptNonblankText>().default_none().skip_if_none(),
        field("avatarUrl", &R::avatar_url)
            .also("avatar_url")
            .with<oru::codec::OptNonblankText>()
            .default_none()
            .skip_if_none(),
        field("embeds", &R::embeds).or_default().null_as_default().skip_if_empty(),
        field("plain", &R::plain).or_default().null_as_default().skip_if_false(),
        field("allowedMentions", &R::allowed_mentions).also("allowed_mentions").default_none().skip_if_none());
};

// Every field defaults to none, not to an empty value as in ExecuteWebhookRequest. So {} leaves
// the content none, whereas {"content":""} gives an empty text, and the two can be told apart.
template <>
struct json::RecordTable<m::EditWebhookMessageRequest> {
    using R = m::EditWebhookMessageRequest;
    static constexpr std::string_view name = "EditWebhookMessageRequest";
    static constexpr auto fields = json::fields(
        field("content", &R::content).default_none().skip_if_none(),
        field("embeds", &R::embeds).default_none().skip_if_none(),
        field("plain", &R::plain).default_none().skip_if_none(),
        field("allowedMentions", &R::allowed_mentions).also("allowed_mentions").default_none().skip_if_none());
};

ORU_JSON_DEFINE_RECORD(oru::model::Webhook)
ORU_JSON_DEFINE_RECORD(oru::model::WebhookToken)
ORU_JSON_DEFINE_RECORD(oru::model::AllowedMentions)
ORU_JSON_DEFINE_RECORD(oru::model::UpdateWebhookRequest)
ORU_JSON_DEFINE_RECORD(oru::model::ExecuteWebhookRequest)
ORU_JSON_DEFINE_RECORD(oru::model::EditWebhookMessageRequest)
