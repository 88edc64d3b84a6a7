/*
 * Maps the requests for sending a message, with its gif and poll, and the stored shape of a draft
 * to JSON keys through record tables, from which the macros at the end define the codecs. The
 * tables also set what a missing key means and which values are left out on writing. A request
 * omits most empty parts, while a draft has no skip rules. Looking up a draft field by name relies
 * on the same table as its codec.
 */
#include "oru/codec/message/requests.hpp"

#include "oru/codec/common/field_lookups.hpp"
#include "oru/codec/common/field_names.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::SendGif> {
    using R = m::SendGif;
    static constexpr std::string_view name = "SendGif";
    static constexpr auto fields = json::fields(field("provider", &R::provider), field("id", &R::id),
                                                field("query", &R::query).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::CreatePollAnswer> {
    using R = m::CreatePollAnswer;
    static constexpr std::string_view name = "CreatePollAnswer";
    static constexpr auto fields =
        json::fields(field("text", &R::text), field("emoji", &R::emoji).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::CreatePoll> {
    using R = m::CreatePoll;
    static constexpr std::string_view name = "CreatePoll";
    // A poll without "durationHours" gets 24. The value has no skip rule, so 24 is also written
    // out, and an explicit number replaces the default.
    static constexpr auto fields =
        json::fields(field("question", &R::question), field("answers", &R::answers),
                     field("allowMultiselect", &R::allow_multiselect).or_default().skip_if_false(),
                     field("durationHours", &R::duration_hours).or_default(24u));
};

template <>
struct json::RecordTable<m::CreateMessageRequest> {
    using R = m::CreateMessageRequest;
    static constexpr std::string_view name = "CreateMessageRequest";
    // Content and nonce have no skip rule, so a request that holds only a gif still has both keys
    // next to "gif". The other fields vanish when empty, false or none.
    static constexpr auto fields = json::fields(
        field("content", &R::content).or_default(), field("nonce", &R::nonce).default_none(),
        field("attachmentIds", &R::attachment_ids).or_default().skip_if_empty(),
        field("replyTo", &R::reply_to).default_none().skip_if_none(),
        field("mentionReplied", &R::mention_replied).or_default().skip_if_false(),
        field("components", &R::components).or_default().skip_if_empty(),
        field("plain", &R::plain).or_default().skip_if_false(), field("poll", &R::poll).default_none().skip_if_none(),
        field("embeds", &R::embeds).or_default().skip_if_empty(), field("gif", &R::gif).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::MessageDraft> {
    using R = m::MessageDraft;
    static constexpr std::string_view name = "MessageDraft";
    // Unlike the request above, empty lists, false flags and none are all written, so the set of
    // keys is the same for each draft.
    static constexpr auto fields = json::fields(
        field("content", &R::content).or_default(), field("attachmentIds", &R::attachment_ids).or_default(),
        field("replyTo", &R::reply_to).default_none(), field("mentionReplied", &R::mention_replied).or_default(),
        field("plain", &R::plain).or_default(), field("poll", &R::poll).default_none(),
        field("gif", &R::gif).default_none());
};

ORU_JSON_DEFINE_RECORD(oru::model::SendGif)
ORU_JSON_DEFINE_RECORD(oru::model::CreatePollAnswer)
ORU_JSON_DEFINE_RECORD(oru::model::CreatePoll)
ORU_JSON_DEFINE_RECORD(oru::model::CreateMessageRequest)
ORU_JSON_DEFINE_RECORD(oru::model::MessageDraft)

std::size_t oru::codec::message_draft_field_from_name(std::string_view key) {
    return field_position_from_name<m::MessageDraft>(key);
}
