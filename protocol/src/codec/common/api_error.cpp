// The service's error body and the error reply built from a client error.

#include "oru/codec/common/api_error.hpp"

#include "oru/codec/common/field_names.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Element of the errors list of ErrorBody; both texts are required.
template <>
struct json::RecordTable<m::FieldError> {
    using R = m::FieldError;
    static constexpr std::string_view name = "FieldError";
    static constexpr auto fields = json::fields(field("field", &R::field), field("message", &R::message));
};

// code and message are the fixed part; each further member appears only when set. guildIds is
// optional, so an empty list is still written, while an empty errors is left out.
template <>
struct json::RecordTable<m::ErrorBody> {
    using R = m::ErrorBody;
    static constexpr std::string_view name = "ErrorBody";
    static constexpr auto fields = json::fields(
        field("code", &R::code), field("message", &R::message),
        field("retryAfterMs", &R::retry_after_ms).default_none().skip_if_none(),
        field("key", &R::key).default_none().skip_if_none(), field("errors", &R::errors).or_default().skip_if_empty(),
        field("verification", &R::verification).default_none().skip_if_none(),
        field("otherDevice", &R::other_device).default_none().skip_if_none(),
        field("deletionDueAt", &R::deletion_due_at).default_none().skip_if_none(),
        field("guildIds", &R::guild_ids).default_none().skip_if_none());
};

ORU_JSON_DEFINE_RECORD(oru::model::FieldError)
ORU_JSON_DEFINE_RECORD(oru::model::ErrorBody)

namespace oru::codec {

namespace {

// The body the reply is written from. A service error is copied, so the caller keeps
// its error whole.
m::ErrorBody reply_body(const m::ClientError& error) {
    // A null pointer means the error did not come from the service. The body then gets just a code
    // and a text; what stays unset is left out by the skip rules.
    if (const m::ApiError* api = error.api()) return m::api_error_to_body(*api);
    m::ErrorBody body;
    body.code = m::error_code(error);
    body.message = m::client_error_text(error);
    return body;
}

}  // namespace

// Gives a position in the ErrorBody table, so reordering its fields changes the result.
std::size_t error_body_member(std::string_view name) { return field_position_from_name<m::ErrorBody>(name); }

void write_error_reply_json(json::Writer& w, const m::ClientError& error) {
    json::Codec<m::ErrorBody>::write(w, reply_body(error));
}

// Tree form of the same reply; both go through reply_body(), so they carry the same content.
json::Value error_reply_to_value(const m::ClientError& error) {
    return json::Codec<m::ErrorBody>::to_value(reply_body(error));
}

json::Value code_message_to_value(std::uint32_t code, std::string_view message) {
    json::Value obj = json::Value::object();
    obj.insert("code", json::Value::u64(code));
    obj.insert("message", json::Value::string(std::string(message)));
    return obj;
}

// A client error keeps its full reply body, while an error of the command layer is cut down to
// code and message.
json::Value command_error_to_value(const m::CommandError& error) {
    if (const auto* client = std::get_if<m::ClientError>(&error.value)) return error_reply_to_value(*client);
    // std::get throws if the variant holds another type, so a further alternative needs its own
    // branch before this line.
    const auto& layer = std::get<m::CommandLayerError>(error.value);
    return code_message_to_value(layer.code, layer.message);
}

// Gives {"nonce": ..., "error": {...}}. The reply writer puts out one whole object, which is the
// value the "error" key needs.
void write_message_failed_json(json::Writer& w, std::string_view nonce, const m::ClientError& error) {
    w.begin_object();
    w.key("nonce");
    w.string(nonce);
    w.key("error");
    write_error_reply_json(w, error);
    w.end_object();
}

// Keeps the text of the JSON error and nothing else of it.
m::ClientError protocol_error(const json::JsonError& error) { return m::ClientError::protocol(error.text()); }

}  // namespace oru::codec
