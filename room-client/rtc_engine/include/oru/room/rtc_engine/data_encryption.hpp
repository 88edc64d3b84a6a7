#pragma once

// End-to-end encryption of data packets as the session sees it: what it asks of the
// room's encryption manager, the sealing of an outgoing packet's content and the
// opening of a received encrypted packet into the events its content makes.

#include "oru/room/proto/data_packet.hpp"
#include "oru/room/rtc_engine/events.hpp"
#include "oru/room/rtc_engine/records.hpp"
#include "oru/webrtc_binding/frame_cryptor.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace oru::room::rtc_engine {

// The room's encryption manager, reduced to what data packets need.
class DataPacketEncryption {
public:
    virtual ~DataPacketEncryption() = default;
    // Outgoing data packets are sealed only while this is on.
    virtual bool data_channel_encryption_enabled() const = 0;
    // Whether received encrypted packets can be opened at all.
    virtual bool has_data_packet_cryptor() const = 0;
    // The key provider's current key index; 0 without one.
    virtual std::int32_t current_key_index() const = 0;
    virtual proto::EncryptionType encryption_type() const = 0;
    [[nodiscard]] virtual std::expected<webrtc_binding::EncryptedDataPacket, std::string> encrypt_data(
        std::vector<std::uint8_t> payload, const std::string& participant_identity, std::int32_t key_index) = 0;
    // The plaintext, or nothing when it cannot be opened (the manager logs why).
    virtual std::optional<std::vector<std::uint8_t>> handle_encrypted_data(std::vector<std::uint8_t> data,
                                                                           std::vector<std::uint8_t> iv,
                                                                           std::uint32_t key_index,
                                                                           const std::string& participant_identity) = 0;
};

// Seals the packet's content for the sender `identity` when data-channel encryption is
// on and the content is of a kind that may travel encrypted; every other packet is
// left as it is. "Failed to encrypt data packet: {}" when the cryptor refuses.
[[nodiscard]] std::expected<void, EngineError> seal_data_packet(proto::DataPacket& packet,
                                                                DataPacketEncryption* encryption,
                                                                const std::string& identity);

// The session events one received packet makes: none for content the session does not
// report, the opened content's events for an encrypted packet (carrying the outer
// packet's encryption type), none with a warning for one that cannot be opened.
std::vector<SessionEvent> data_packet_events(proto::DataPacket packet, DataPacketKind kind,
                                             DataPacketEncryption* encryption);

}  // namespace oru::room::rtc_engine
