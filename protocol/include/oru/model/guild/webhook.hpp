#pragma once

// Webhooks: a new webhook with its secret token, and the request bodies of updating a
// webhook, sending a message through one and editing a message it sent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/guild/guild.hpp"
#include "oru/model/message/message.hpp"

namespace oru::model {

struct Webhook {
    Snowflake id;
    Snowflake guild_id;
    Snowflake channel_id;
    std::string name;
    std::optional<std::string> avatar;
    std::optional<Snowflake> creator_id;
    std::uint64_t created_at = 0;  // Unix milliseconds

    friend bool operator==(const Webhook&, const Webhook&) = default;
};

// The reply of creating a webhook or rotating its token. The token lets anyone post
// as the webhook: it goes to the front end once, in this reply, and never into a log.
struct WebhookToken {
    Webhook webhook;
    std::string token;

    friend bool operator==(const WebhookToken&, const WebhookToken&) = default;
};

// Which mentions a webhook message may make.
struct AllowedMentions {
    std::vector<MentionParse> parse;
    std::vector<Snowflake> users;

    friend bool operator==(const AllowedMentions&, const AllowedMentions&) = default;
};

// Only the properties being changed are set.
struct UpdateWebhookRequest {
    std::optional<std::string> name;
    std::optional<Snowflake> channel_id;

    friend bool operator==(const UpdateWebhookRequest&, const UpdateWebhookRequest&) = default;
};

struct ExecuteWebhookRequest {
    std::string content;
    std::optional<std::string> username;
    std::optional<std::string> avatar_url;
    std::vector<Embed> embeds;
    bool plain = false;
    std::optional<AllowedMentions> allowed_mentions;

    friend bool operator==(const ExecuteWebhookRequest&, const ExecuteWebhookRequest&) = default;
};

// Only the properties being changed are set; a present but empty embed list removes
// the message's embeds.
struct EditWebhookMessageRequest {
    std::optional<std::string> content;
    std::optional<std::vector<Embed>> embeds;
    std::optional<bool> plain;
    std::optional<AllowedMentions> allowed_mentions;

    friend bool operator==(const EditWebhookMessageRequest&, const EditWebhookMessageRequest&) = default;
};

}  // namespace oru::model
