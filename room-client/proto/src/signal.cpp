// The signalling records: instantiations of the generic codec, the envelopes and the
// pieces of the join request.

#include "tables.hpp"

namespace oru::room::proto {

#define X(R) ORU_ROOM_INSTANTIATE(R)
ORU_ROOM_SIGNAL_RECORDS(X)
#undef X

[[nodiscard]] std::expected<SignalResponse, DecodeError> decode_SignalResponse(std::span<const std::uint8_t> bytes) {
    return decode<SignalResponse>(bytes);
}

[[nodiscard]] std::expected<MeasuredSignalResponse, DecodeError> decode_SignalResponse_measured(
    std::span<const std::uint8_t> bytes) {
    DecodeError err;
    detail::Reader r{bytes.data(), bytes.data() + bytes.size(), &err};
    MeasuredSignalResponse out;
    if (!detail::merge_top(out.response, r)) return std::unexpected(std::move(err));
    out.list_bytes = max_decoded_list_bytes - r.list_budget;
    return out;
}

std::size_t signal_response_refused_answer(const DecodeError& error) {
    // Only the field the decoder stopped in counts: bytes after it were never read,
    // and may name any variant.
    const auto numbers = std::get<0>(detail::Schema<SignalResponse>::fields).numbers();
    for (const std::size_t answer : {signal_response::Join, signal_response::Reconnect})
        if (error.top_field != 0 && numbers[answer - 1] == error.top_field) return answer;
    return 0;
}

Bytes encode_SignalRequest(const SignalRequest& request) { return encode(request); }

std::size_t signal_request_encoded_len(const SignalRequest& request) { return encoded_len(request); }

std::string message_text_form(const SignalResponse& response) {
    std::string out;
    std::get<0>(detail::Schema<SignalResponse>::fields).variant_text(out, response);
    return out;
}

std::string_view message_kind(const SignalResponse& response) {
    std::string_view kind = "None";
    std::get<0>(detail::Schema<SignalResponse>::fields).visit(response, [&](const auto& alt, const auto&) {
        kind = alt.name;
    });
    return kind;
}

std::string request_text_form(const RequestResponse& response) {
    std::string out;
    std::get<3>(detail::Schema<RequestResponse>::fields).variant_text(out, response);
    return out;
}

DisconnectReason leave_request_reason(const LeaveRequest& request) {
    return typed_or_default<DisconnectReason>(request.reason);
}
LeaveRequestAction leave_request_action(const LeaveRequest& request) {
    return typed_or_default<LeaveRequestAction>(request.action);
}
SignalTarget trickle_target(const TrickleRequest& request) { return typed_or_default<SignalTarget>(request.target); }
DisconnectReason participant_disconnect_reason(const ParticipantInfo& info) {
    return typed_or_default<DisconnectReason>(info.disconnect_reason);
}
ParticipantState participant_state(const ParticipantInfo& info) {
    return typed_or_default<ParticipantState>(info.state);
}
ParticipantKind participant_kind(const ParticipantInfo& info) { return typed_or_default<ParticipantKind>(info.kind); }

void encode_varint(std::uint64_t value, Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + detail::varint_len(value));
    detail::Writer w{out.data() + at};
    w.varint(value);
}

namespace {

// A record as a length-delimited field: key, exact length, body.
template <class R>
void append_field(std::uint32_t field_number, const R& record, Bytes& out) {
    encode_varint((static_cast<std::uint64_t>(field_number) << 3) | 2, out);
    encode_varint(encoded_len(record), out);
    append_body(record, out);
}

}  // namespace

std::size_t string_map_encoded_len(std::uint32_t field_number, const StringMap& map) {
    using Entry = detail::Map<&UpdateParticipantMetadata::attributes, detail::KString, detail::KString>;
    std::size_t n = 0;
    for (const auto& [k, v] : map) {
        const std::size_t e = Entry::entry_len(k, v);
        n += detail::key_len(field_number) + detail::varint_len(e) + e;
    }
    return n;
}

void encode_signal_client_info(std::uint32_t field_number, const SignalClientInfo& info, Bytes& out) {
    append_field(field_number, info, out);
}
void encode_session_description(std::uint32_t field_number, const SessionDescription& sd, Bytes& out) {
    append_field(field_number, sd, out);
}
void encode_add_track_request(std::uint32_t field_number, const AddTrackRequest& request, Bytes& out) {
    append_field(field_number, request, out);
}
void encode_sync_state(std::uint32_t field_number, const SyncState& state, Bytes& out) {
    append_field(field_number, state, out);
}
void encode_signal_connection_settings(const SignalConnectionSettings& settings, Bytes& out) {
    append_body(settings, out);
}
std::size_t signal_connection_settings_encoded_len(const SignalConnectionSettings& settings) {
    return encoded_len(settings);
}

}  // namespace oru::room::proto
