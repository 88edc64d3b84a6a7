#pragma once

// The body of a message send: "content" and "nonce" always (the nonce null when
// none), every other member only when it says something (a list not empty, a flag
// true, an optional record present), so the service tells "not given" from "empty".

#include "oru/codec/common/support.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/record.hpp"
#include "oru/model/message/requests.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::SendGif)
ORU_JSON_DECLARE_RECORD(oru::model::CreatePollAnswer)
ORU_JSON_DECLARE_RECORD(oru::model::CreatePoll)
ORU_JSON_DECLARE_RECORD(oru::model::CreateMessageRequest)

// The composer's draft: every key may be missing; only "replyTo", "poll" and "gif"
// take null (as none).
ORU_JSON_DECLARE_RECORD(oru::model::MessageDraft)
