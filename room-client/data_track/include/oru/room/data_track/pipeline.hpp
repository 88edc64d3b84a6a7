#pragma once

// Frames and packets: the packetizer cuts a frame into packets under the transport's
// size limit, the depacketizer reassembles them; the send and receive pipelines wrap
// them with end-to-end encryption and its hooks.

#include "oru/room/data_track/packet.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace oru::room::data_track {

struct DataTrackFrame {
    SharedBytes payload;
    std::optional<std::uint64_t> user_timestamp;
};

struct MtuTooShort {};

class Packetizer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    Packetizer(Handle track_handle, std::uint32_t timestamp_base, std::size_t mtu = kMaxPacketBytes, Clock clock = {});

    // The packets of one frame in sending order; an empty payload gives none.
    [[nodiscard]] std::expected<std::vector<Packet>, MtuTooShort> packetize(SharedBytes payload,
                                                                            const Extensions& extensions);
    [[nodiscard]] std::size_t mtu() const { return mtu_; }

private:
    Clock clock_;
    std::chrono::steady_clock::time_point start_;
    std::uint32_t base_;
    std::uint32_t last_timestamp_;
    std::size_t mtu_;
    Handle handle_;
    std::uint16_t next_sequence_ = 0;
    std::uint16_t next_frame_number_ = 0;
};

struct DropReason {
    enum class Kind { interrupted, unknown_frame, buffer_full, incomplete } kind = Kind::unknown_frame;
    std::uint16_t interrupted_by = 0;
    std::uint16_t received = 0, expected = 0;
    std::string text() const;
};

struct FrameDrop {
    std::uint16_t frame_number = 0;
    DropReason reason;
    std::string text() const;  // "Frame 12 dropped: incomplete (3/5)"
};

struct DepacketizedFrame {
    Extensions extensions;
    SharedBytes payload;
};

struct DepacketizeResult {
    std::optional<DepacketizedFrame> frame;
    std::optional<FrameDrop> drop;
};

class Depacketizer {
public:
    static constexpr std::size_t kMaxPacketsPerFrame = 128;

    DepacketizeResult depacketize(Packet packet, std::size_t max_partial_frames);
    [[nodiscard]] std::size_t partial_frames() const { return order_.size(); }

private:
    struct PartialFrame {
        Extensions extensions;
        std::uint16_t start_sequence = 0;
        std::map<std::uint16_t, SharedBytes> packets;
    };
    std::optional<FrameDrop> drop_oldest(std::uint16_t by, bool report);
    // Frame numbers in insertion order, and their frames.
    std::list<std::uint16_t> order_;
    std::map<std::uint16_t, PartialFrame> frames_;
};

// The most payload bytes one frame can carry under these extensions: a receiver holds
// at most `kMaxPacketsPerFrame` packets of a frame, so a larger one could never be
// reassembled. 0 when the header alone fills a packet.
[[nodiscard]] std::size_t data_track_max_frame_payload(const Extensions& extensions, std::size_t mtu = kMaxPacketBytes);

// ---- Encryption hooks ------------------------------------------------------------

struct EncryptedPayload {
    SharedBytes payload;
    std::array<std::uint8_t, 12> iv{};
    std::uint8_t key_index = 0;
};

// What encryption is taken to add to a frame's payload when its provider does not say:
// the 16-byte tag of an authenticated cipher.
inline constexpr std::size_t kEncryptionAddedBytesBound = 16;

class EncryptionProvider {
public:
    virtual ~EncryptionProvider() = default;
    // The error is a message text.
    [[nodiscard]] virtual std::expected<EncryptedPayload, std::string> encrypt(SharedBytes payload) = 0;
    // The most bytes `encrypt` adds to a payload: a push refuses a frame that only
    // encryption would take past what a receiver reassembles, instead of accepting it
    // and dropping it on the way out.
    [[nodiscard]] virtual std::size_t max_added_bytes() const { return kEncryptionAddedBytesBound; }
    virtual std::string debug() const = 0;
};

class DecryptionProvider {
public:
    virtual ~DecryptionProvider() = default;
    [[nodiscard]] virtual std::expected<SharedBytes, std::string> decrypt(EncryptedPayload payload,
                                                                          std::string publisher_identity) = 0;
    virtual std::string debug() const = 0;
};

// ---- Pipelines ---------------------------------------------------------------------

struct LocalPipelineError {
    enum class Kind { mtu_too_short, encryption, frame_too_large } kind = Kind::mtu_too_short;
    std::string message;  // the provider's message
    std::string text() const;
};

struct LocalDataTrackPipeline {
    std::shared_ptr<EncryptionProvider> encryption;
    Packetizer packetizer;

    LocalDataTrackPipeline(const DataTrackInfo& info, std::shared_ptr<EncryptionProvider> provider);
};

[[nodiscard]] std::expected<std::vector<Packet>, LocalPipelineError> data_track_local_pipeline(
    LocalDataTrackPipeline& pipeline, DataTrackFrame frame);

// The receive-side options cell: read for every packet, written by the remote manager.
using PipelineOptionsCell = std::shared_ptr<std::atomic<std::size_t>>;

struct RemoteDataTrackPipeline {
    Depacketizer depacketizer;
    std::shared_ptr<const std::string> publisher_identity;
    PipelineOptionsCell options;
    std::shared_ptr<DecryptionProvider> decryption;
};

std::optional<DataTrackFrame> data_track_remote_pipeline(RemoteDataTrackPipeline& pipeline, Packet packet);

}  // namespace oru::room::data_track
