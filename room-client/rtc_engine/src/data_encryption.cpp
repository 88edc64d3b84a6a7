/*
 * Turns a received data packet into the session event the engine handles, and seals the content of
 * an outgoing packet before it is sent. On the way in, the sender's sid is checked first, then the
 * packet's value picks the event; an encrypted value is opened and its content goes through the
 * same choice once more, with the encryption type it named. On the way out, the packet's value is
 * replaced in place by its sealed form. Nothing is kept between calls, and the encryption object
 * both ways use is the caller's and may be null.
 */
#include "oru/room/rtc_engine/data_encryption.hpp"
#include "logs.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include <fmt/format.h>

namespace oru::room::rtc_engine {
namespace {

// A number outside the known types (3 or more, or negative) counts as none.
proto::EncryptionType encryption_type_from(std::int32_t value) {
    if (value == static_cast<std::int32_t>(proto::EncryptionType::Gcm)) return proto::EncryptionType::Gcm;
    if (value == static_cast<std::int32_t>(proto::EncryptionType::Custom)) return proto::EncryptionType::Custom;
    return proto::EncryptionType::None;
}

// Appends the event for one value to `out`, or nothing when the value matches no branch or cannot
// be opened. The value is owned here, so its fields are moved into the event. `encryption_type` is
// None on the outer call and the sealed packet's own type on the inner one; `opened` tells the two
// apart.
void content_events(proto::DataPacketValue value, const std::optional<std::string>& sid, const std::string& identity,
                    DataPacketKind kind, proto::EncryptionType encryption_type, DataPacketEncryption* encryption,
                    bool opened, std::vector<SessionEvent>& out) {
    // An empty identity becomes nullopt for the events with an optional field. Chat, acks,
    // responses and streams take the string as it is, so theirs may be empty.
    auto optional_identity = identity.empty() ? std::nullopt : std::optional(identity);
    if (auto* user = std::get_if<proto::UserPacket>(&value)) {
        // A packet without a sender of its own names it inside the user packet, in
        // fields the sender writes itself: marked so, since they prove nothing.
        se::Data data{sid, optional_identity, std::move(user->payload), user->topic, kind, encryption_type};
        // Read only when the packet gave no usable sid, which includes one data_packet_events
        // dropped for its prefix. The same prefix is asked for here: "PA_x" is taken, "x" leaves
        // the event without a sid.
        if (!data.participant_sid && user->participant_sid.size() >= 3 && user->participant_sid.starts_with("PA_")) {
            data.participant_sid = user->participant_sid;
            data.sid_from_sender = true;
        }
        // An identity has no fixed form to check, so anything but an empty one is taken. The two
        // sender fields are filled separately: one may come from the packet and the other from the
        // user packet.
        if (!data.participant_identity && !user->participant_identity.empty()) {
            data.participant_identity = user->participant_identity;
            data.identity_from_sender = true;
        }
        out.push_back({std::move(data)});
    } else if (auto* chat = std::get_if<proto::ChatMessage>(&value)) {
        out.push_back({se::ChatMessage{identity, std::move(*chat), sid}});
    } else if (auto* dtmf = std::get_if<proto::SipDtmf>(&value)) {
        // The code is passed on even when the digit is empty; only the digit turns into nullopt.
        out.push_back({se::SipDTMF{optional_identity, dtmf->code,
                                   dtmf->digit.empty() ? std::nullopt : std::optional(std::move(dtmf->digit)), sid}});
    } else if (auto* transcription = std::get_if<proto::Transcription>(&value)) {
        out.push_back({se::Transcription{std::move(transcription->transcribed_participant_identity),
                                         std::move(transcription->track_id), std::move(transcription->segments)}});
    } else if (auto* request = std::get_if<proto::RpcRequest>(&value)) {
        // A compressed payload in a request is not read.
        out.push_back({se::RpcRequest{optional_identity, std::move(request->id), std::move(request->method),
                                      std::move(request->payload),
                                      std::chrono::milliseconds(request->response_timeout_ms), request->version, sid}});
    } else if (auto* ack = std::get_if<proto::RpcAck>(&value)) {
        out.push_back({se::RpcAck{std::move(ack->request_id), identity, sid}});
    } else if (auto* response = std::get_if<proto::RpcResponse>(&value)) {
        auto event = rpc_response_event(std::move(*response));
        // The sender is named by the packet around the response, so both fields are filled in
        // after the conversion.
        event.participant_identity = identity;
        event.participant_sid = sid;
        out.push_back({std::move(event)});
    } else if (auto* header = std::get_if<proto::Header>(&value)) {
        out.push_back({se::DataStreamHeader{std::move(*header), identity, encryption_type, sid}});
    } else if (auto* chunk = std::get_if<proto::Chunk>(&value)) {
        out.push_back({se::DataStreamChunk{std::move(*chunk), identity, encryption_type, sid}});
    } else if (auto* trailer = std::get_if<proto::Trailer>(&value)) {
        out.push_back({se::DataStreamTrailer{std::move(*trailer), identity, encryption_type, sid}});
    } else if (auto* sealed = std::get_if<proto::EncryptedPacket>(&value); sealed && !opened) {
        // Reached from the outer call alone: with `opened` true, a sealed value matches no branch
        // and is dropped without a log line.
        if (!encryption || !encryption->has_data_packet_cryptor()) {
            ORU_LOG_LIMITED(session_log(), spdlog::level::warn,
                            "Received encrypted data packet but E2EE is not enabled");
            return;
        }
        // The identity is the one from the packet's clear fields, since whatever the sealed
        // content says cannot be read yet.
        auto plain = encryption->handle_encrypted_data(std::move(sealed->encrypted_value), std::move(sealed->iv),
                                                       sealed->key_index, identity);
        if (!plain) {
            ORU_LOG_LIMITED(session_log(), spdlog::level::warn, "Failed to decrypt data packet from {}",
                            base::peer_text(identity));
            return;
        }
        auto payload = proto::decode_EncryptedPacketPayload(*plain);
        if (!payload) {
            ORU_LOG_LIMITED(session_log(), spdlog::level::warn, "Failed to decode decrypted payload: {}",
                            payload.error().text());
            return;
        }
        // Bytes can decode without an error and still carry no content, which monostate stands
        // for; there is no event to make of that.
        if (std::holds_alternative<std::monostate>(payload->value)) {
            ORU_LOG_LIMITED(session_log(), spdlog::level::warn, "Failed to decrypt encrypted payload");
            return;
        }
        // The opened content cannot itself be sealed again: one level at most.
        content_events(proto::from_encrypted_payload(std::move(payload->value)), sid, identity, kind,
                       encryption_type_from(sealed->encryption_type), encryption, true, out);
    }
}

}  // namespace

// Success does not mean sealed: with no encryption object, no content, encryption switched off or
// content without a sealed form, the packet keeps its value and the result is still good. An error
// has to stop the send, as RtcEngine::publish_data does, or the content would leave unsealed.
[[nodiscard]] std::expected<void, EngineError> seal_data_packet(proto::DataPacket& packet,
                                                                DataPacketEncryption* encryption,
                                                                const std::string& identity) {
    if (!encryption || std::holds_alternative<std::monostate>(packet.value) ||
        !encryption->data_channel_encryption_enabled())
        return {};
    // The value is not moved in: when there is no sealed form for it, the packet goes out with
    // this same value.
    auto content = proto::to_encrypted_payload(packet.value);
    if (!content) return {};
    auto plain = proto::encode_EncryptedPacketPayload(proto::EncryptedPacketPayload{std::move(*content)});
    auto sealed = encryption->encrypt_data(std::move(plain), identity, encryption->current_key_index());
    if (!sealed)
        return std::unexpected(EngineError::internal(fmt::format("Failed to encrypt data packet: {}", sealed.error())));
    // The key index comes from the sealed result rather than from a second read of the current
    // one, which could differ if the key changed in between.
    packet.value = proto::EncryptedPacket{static_cast<std::int32_t>(encryption->encryption_type()),
                                          std::move(sealed->iv), sealed->key_index, std::move(sealed->data)};
    return {};
}

// Gives one event or an empty vector, never more. `kind` changes nothing in the handling; it is
// only copied into a user packet's event.
std::vector<SessionEvent> data_packet_events(proto::DataPacket packet, DataPacketKind kind,
                                             DataPacketEncryption* encryption) {
    std::vector<SessionEvent> out;
    std::optional<std::string> sid;
    // A sid without the prefix counts as none: "PA_7f" is kept, while "bot" and an empty one leave
    // nullopt.
    if (packet.participant_sid.size() >= 3 && packet.participant_sid.starts_with("PA_")) sid = packet.participant_sid;
    // The type starts as None because only content that came out of a sealed packet is reported as
    // encrypted.
    content_events(std::move(packet.value), sid, packet.participant_identity, kind, proto::EncryptionType::None,
                   encryption, false, out);
    return out;
}

}  // namespace oru::room::rtc_engine
