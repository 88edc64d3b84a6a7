#pragma once

// Messages and their parts: attachments, replies, components, reactions, polls,
// embeds and GIFs.

#include "oru/codec/support.hpp"
#include "oru/codec/user.hpp"
#include "oru/json/record.hpp"
#include "oru/model/message.hpp"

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
ORU_JSON_DECLARE_RECORD(oru::model::EmbedAuthor)
ORU_JSON_DECLARE_RECORD(oru::model::EmbedField)
ORU_JSON_DECLARE_RECORD(oru::model::EmbedMedia)
ORU_JSON_DECLARE_RECORD(oru::model::EmbedFooter)
ORU_JSON_DECLARE_RECORD(oru::model::Embed)
ORU_JSON_DECLARE_RECORD(oru::model::GifMedia)
ORU_JSON_DECLARE_RECORD(oru::model::Gif)
ORU_JSON_DECLARE_RECORD(oru::model::Message)

// A message component, internally tagged by "type": "button" reads the button's keys
// from the same object; any other type is the catch-all, whose keys are dropped.
template <>
struct oru::json::Codec<oru::model::Component> {
    using T = model::Component;
    static Result<T> read(JsonReader& r);
    static Result<T> read(Value&& v);
    static Result<T> read(Content&& c);
    static void write(Writer& w, const T& v);
    static Value to_value(const T& v);
    static void debug(std::string& out, const T& v);
};
