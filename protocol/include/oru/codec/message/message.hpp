#pragma once

// Messages and their parts: attachments, replies, components, reactions, polls,
// embeds and GIFs.

#include "oru/codec/account/user.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/json/record.hpp"
#include "oru/model/message/message.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::HdImage)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceInfo)
ORU_JSON_DECLARE_RECORD(oru::model::Attachment)
ORU_JSON_DECLARE_RECORD(oru::model::MessageReply)
ORU_JSON_DECLARE_RECORD(oru::model::Button)
ORU_JSON_DECLARE_RECORD(oru::model::ActionRow)
ORU_JSON_DECLARE_RECORD(oru::model::Reaction)
ORU_JSON_DECLARE_RECORD(oru::model::PollAnswer)
ORU_JSON_DECLARE_RECORD(oru::model::PollResult)
ORU_JSON_DECLARE_RECORD(oru::model::Poll)

// Embeds and their parts are read leniently: a text key takes a string, a number or a
// boolean, blank text counts as absent, an author, image, thumbnail or footer without
// its main text is dropped, a colour may be a number or colour text and a timestamp
// Unix milliseconds or RFC 3339 text. They are written by their tables' writers.
#define ORU_CODEC_DECLARE_EMBED_PART(X) \
    template <>                         \
    struct oru::json::Codec<X> {        \
        using T = X;                    \
        ORU_JSON_CODEC_FUNCTIONS        \
    };                                  \
    extern template struct oru::json::RecordCodec<X>;

ORU_CODEC_DECLARE_EMBED_PART(oru::model::EmbedAuthor)
ORU_CODEC_DECLARE_EMBED_PART(oru::model::EmbedField)
ORU_CODEC_DECLARE_EMBED_PART(oru::model::EmbedMedia)
ORU_CODEC_DECLARE_EMBED_PART(oru::model::EmbedFooter)
ORU_CODEC_DECLARE_EMBED_PART(oru::model::Embed)

#undef ORU_CODEC_DECLARE_EMBED_PART
ORU_JSON_DECLARE_RECORD(oru::model::GifMedia)
ORU_JSON_DECLARE_RECORD(oru::model::Gif)
ORU_JSON_DECLARE_RECORD(oru::model::Message)
ORU_JSON_DECLARE_RECORD(oru::model::EditMessageRequest)

namespace oru::codec {

// The body of a message edit: "content", then "components", "plain" and "embeds" where given.
std::string edit_message_body_to_json(const model::EditMessageRequest& edit);

}  // namespace oru::codec

// A message component, internally tagged by "type": "button" reads the button's keys
// from the same object; any other type is the catch-all, whose keys are dropped.
template <>
struct oru::json::Codec<oru::model::Component> {
    using T = model::Component;
    ORU_JSON_CODEC_FUNCTIONS
};
