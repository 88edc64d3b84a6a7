#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "oru/webrtc_binding/bridge.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"

namespace oru::webrtc_binding {

class PeerConnectionFactory;
class RtpSender;
class RtpReceiver;

enum class EncryptionAlgorithm : std::int32_t { AesGcm = 0, AesCbc = 1 };

// A participant's state as the engine's frame transform reports it.
enum class FrameCryptionState : std::int32_t {
    New = 0,               // nothing reported yet
    Ok = 1,                // a frame was encrypted or decrypted
    EncryptionFailed = 2,  //
    DecryptionFailed = 3,  //
    MissingKey = 4,        // no key, or the key index is out of range for the participant
    KeyRatcheted = 5,      // decrypted only after ratcheting the key
    InternalError = 6,     // the transform had no frame sink
};

// One data-channel payload as the engine encrypted it.
struct EncryptedDataPacket {
    std::vector<std::uint8_t> data;  // ciphertext
    std::vector<std::uint8_t> iv;    // chosen by the engine for this packet
    std::uint32_t key_index = 0;     // among the participant's keys
    bool operator==(const EncryptedDataPacket&) const = default;
};

// How a room's key provider treats its keys. The salt is a setting of the room: the
// provider has no secret of its own.
struct KeyProviderOptions {
    bool shared_key = false;                 // one key ring for every participant
    std::vector<std::uint8_t> ratchet_salt;  // salt of the key derivation and of each ratchet step
    std::uint32_t ratchet_window_size = 0;   // ratchet steps tried when a frame fails to decrypt
    std::uint32_t key_ring_size = 16;        // key indexes 0..size-1
};

// The keys of a room, shared by all its cryptors: key material by index, one ring per
// participant or (shared mode) one ring for all. The cryptors derive their cipher keys
// from the material; a ratchet replaces the material at an index by the next step. The
// key provider also keeps the trailer the media server sends on join, by which the
// cryptors recognise frames that carry it. Every operation may be called from any thread.
class KeyProvider {
public:
    explicit KeyProvider(KeyProviderOptions options = {});

    const KeyProviderOptions& options() const { return options_; }

    // Sets the material at an index and makes it the index frames are sent with. False
    // (nothing changed) for empty material or an index outside the ring.
    [[nodiscard]] bool set_shared_key(std::uint32_t key_index, std::vector<std::uint8_t> key);
    [[nodiscard]] bool set_key(const std::string& participant_id, std::uint32_t key_index,
                               std::vector<std::uint8_t> key);
    // Replaces the material at an index by its next ratchet step and answers the new
    // material; an error without a key there or without an engine to ratchet with.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> ratchet_shared_key(std::uint32_t key_index);
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> ratchet_key(const std::string& participant_id,
                                                                                    std::uint32_t key_index);
    // The material at an index, none without one.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> export_shared_key(std::uint32_t key_index) const;
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> export_key(const std::string& participant_id,
                                                                      std::uint32_t key_index) const;

    // What the cryptors use: the material a participant's frames are encrypted with at
    // an index (the shared ring in shared mode), and the index last set for sending.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> key_for(const std::string& participant_id,
                                                                   std::uint32_t key_index) const;
    [[nodiscard]] std::uint32_t current_key_index(const std::string& participant_id) const;
    // Stores a ratcheted key found while decrypting, unless the key at that index
    // changed meanwhile (then false and nothing changes).
    [[nodiscard]] bool replace_key(const std::string& participant_id, std::uint32_t key_index,
                                   const std::vector<std::uint8_t>& was, std::vector<std::uint8_t> key);

    void set_sif_trailer(std::vector<std::uint8_t> trailer);
    std::vector<std::uint8_t> sif_trailer() const;

private:
    struct Ring {
        std::vector<std::vector<std::uint8_t>> keys;  // empty: no key at that index
        std::uint32_t current = 0;
    };
    Ring* ring_for(const std::string& participant_id, bool create);
    const Ring* ring_for(const std::string& participant_id) const;
    [[nodiscard]] bool set_in(Ring& ring, std::uint32_t key_index, std::vector<std::uint8_t> key) const;
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> ratchet_in(Ring* ring, std::uint32_t key_index);

    const KeyProviderOptions options_;
    mutable std::mutex mutex_;
    Ring shared_;
    std::map<std::string, Ring> participants_;
    std::vector<std::uint8_t> sif_trailer_;
};

using FrameCryptionStateHandler = std::function<void(std::string participant_id, FrameCryptionState state)>;

// Where the engine's state reports for one cryptor land: a lock and the handler. The
// engine side holds one reference, the cryptor the other.
class FrameCryptorObserver {
public:
    // Replaces the handler under the lock: once this returns, the old one is never
    // called again. None stops the reports.
    void set_handler(std::optional<FrameCryptionStateHandler> handler);

    // A report from an engine thread. With a handler installed, a state outside 0..6 is
    // a fatal internal error; without one the report is dropped unexamined.
    void on_frame_cryption_state_change(std::string participant_id, std::int32_t state);

private:
    std::mutex mutex_;
    std::optional<FrameCryptionStateHandler> handler_;
};

// What the engine side offers for frame and data-packet encryption. The media bridge
// installs it where its WebRTC library has a frame cryptor; without it every cryptor
// operation answers an error.
struct FrameCryptorEngine {
    // One engine cryptor attached to a sender's outgoing or a receiver's incoming frames.
    class Cryptor {
    public:
        virtual ~Cryptor() = default;
        virtual void set_enabled(bool enabled) = 0;
        // Runs this cryptor and the trailer transform in one chain: a sender encrypts
        // then appends the trailer, a receiver strips the trailer then decrypts.
        virtual void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) = 0;
    };
    using Target = std::variant<std::shared_ptr<bridge::RtpSender>, std::shared_ptr<bridge::RtpReceiver>>;

    std::function<std::expected<std::shared_ptr<Cryptor>, std::string>(
        const std::shared_ptr<bridge::PeerConnectionFactory>& factory, const std::string& participant_id,
        EncryptionAlgorithm algorithm, const Target& target, const std::shared_ptr<KeyProvider>& key_provider,
        std::shared_ptr<FrameCryptorObserver> observer)>
        new_frame_cryptor;
    std::function<std::expected<EncryptedDataPacket, std::string>(
        EncryptionAlgorithm algorithm, KeyProvider& key_provider, const std::string& participant_id,
        std::uint32_t key_index, const std::vector<std::uint8_t>& data)>
        encrypt;
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(
        EncryptionAlgorithm algorithm, KeyProvider& key_provider, const std::string& participant_id,
        const EncryptedDataPacket& packet)>
        decrypt;
    // The next ratchet step of a key's material under the provider's salt.
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::span<const std::uint8_t> material,
                                                                        std::span<const std::uint8_t> salt)>
        ratchet;
};
void install_frame_cryptor_engine(FrameCryptorEngine engine);

// The text of every cryptor operation while no engine cryptor is installed.
inline constexpr std::string_view kNoFrameCryptor = "the WebRTC library in use has no frame cryptor";

// Encrypts every outgoing frame of one sender, or decrypts every incoming frame of one
// receiver, with the key provider's keys; frame failures arrive as states, never as errors.
class FrameCryptor {
public:
    [[nodiscard]] static std::expected<FrameCryptor, std::string> new_for_rtp_sender(
        const PeerConnectionFactory& factory, std::string participant_id, EncryptionAlgorithm algorithm,
        const RtpSender& sender, std::shared_ptr<KeyProvider> key_provider);
    [[nodiscard]] static std::expected<FrameCryptor, std::string> new_for_rtp_receiver(
        const PeerConnectionFactory& factory, std::string participant_id, EncryptionAlgorithm algorithm,
        const RtpReceiver& receiver, std::shared_ptr<KeyProvider> key_provider);

    void on_state_change(std::optional<FrameCryptionStateHandler> handler) const;
    void set_enabled(bool enabled) const;
    void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) const;

private:
    FrameCryptor(std::shared_ptr<FrameCryptorObserver> observer, std::shared_ptr<FrameCryptorEngine::Cryptor> cryptor);
    std::shared_ptr<FrameCryptorObserver> observer_;
    std::shared_ptr<FrameCryptorEngine::Cryptor> cryptor_;
};

// Encrypts and decrypts data-channel payloads with a room's key provider.
class DataPacketCryptor {
public:
    [[nodiscard]] static std::expected<DataPacketCryptor, std::string> create(
        EncryptionAlgorithm algorithm, std::shared_ptr<KeyProvider> key_provider);

    // "Encryption failed: {the engine's text}" on failure.
    [[nodiscard]] std::expected<EncryptedDataPacket, std::string> encrypt(const std::string& participant_id,
                                                                          std::uint32_t key_index,
                                                                          const std::vector<std::uint8_t>& data) const;
    // "Decryption failed: {the engine's text}" on failure.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decrypt(
        const std::string& participant_id, const EncryptedDataPacket& packet) const;

private:
    DataPacketCryptor(std::shared_ptr<const FrameCryptorEngine> engine, EncryptionAlgorithm algorithm,
                      std::shared_ptr<KeyProvider> key_provider);
    std::shared_ptr<const FrameCryptorEngine> engine_;
    EncryptionAlgorithm algorithm_;
    std::shared_ptr<KeyProvider> key_provider_;
};

}  // namespace oru::webrtc_binding
