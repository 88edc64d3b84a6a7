/*
 * Maps the JSON member names of a create-message body to the fields of CreateMessageBody for the
 * JSON record code.
 */
#include "records.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/json/record_impl.hpp"

namespace oru::json {

using chat::CreateMessageBody;

// Stands before the macro below, since a specialisation must be declared before any use that would
// instantiate it.
template <>
struct RecordTable<CreateMessageBody> {
    using R = CreateMessageBody;
    static constexpr std::string_view name = "CreateMessageRequest";
    static constexpr auto fields = json::fields(
        field("content", &R::content).or_default(), field("nonce", &R::nonce).default_none(),
        field("attachmentIds", &R::attachment_ids).or_default(), field("replyTo", &R::reply_to).default_none(),
        field("mentionReplied", &R::mention_replied).or_default(), field("plain", &R::plain).or_default());
};

}  // namespace oru::json

ORU_JSON_DEFINE_RECORD(oru::chat::CreateMessageBody)
