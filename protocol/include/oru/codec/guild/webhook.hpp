#pragma once

// Webhooks: the reply with a new webhook's token, the mention limits of a webhook
// message, and the bodies of updating a webhook, sending through it and editing what
// it sent. The request bodies are read from the front end's command arguments and
// written for the service under the same keys.

#include "oru/codec/common/support.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/record.hpp"
#include "oru/model/guild/webhook.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::Webhook)
ORU_JSON_DECLARE_RECORD(oru::model::WebhookToken)
ORU_JSON_DECLARE_RECORD(oru::model::AllowedMentions)
ORU_JSON_DECLARE_RECORD(oru::model::UpdateWebhookRequest)
ORU_JSON_DECLARE_RECORD(oru::model::ExecuteWebhookRequest)
ORU_JSON_DECLARE_RECORD(oru::model::EditWebhookMessageRequest)
