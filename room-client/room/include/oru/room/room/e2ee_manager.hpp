#pragma once

// The room's end-to-end encryption: one manager per room, made at connect from the
// encryption settings. It hooks a frame cryptor (and the per-frame packet trailer)
// into every subscribed and published track whose publication is encrypted, seals and
// opens data packets for the engine, and serves the data tracks' encryption.

#include "oru/room/data_track/pipeline.hpp"
#include "oru/room/room/participant.hpp"
#include "oru/room/rtc_engine/data_encryption.hpp"
#include "oru/webrtc_binding/frame_cryptor.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace oru::room::room {

using EncryptionType = proto::EncryptionType;

// The room's key store with the index outgoing media and data are sealed with. The
// keys live in the store and never pass through the room. Copies share both.
class KeyProvider {
public:
    KeyProvider() : KeyProvider(std::make_shared<webrtc_binding::KeyProvider>()) {}
    explicit KeyProvider(std::shared_ptr<webrtc_binding::KeyProvider> native, std::int32_t key_index = 0)
        : native_(std::move(native)), key_index_(std::make_shared<std::atomic<std::int32_t>>(key_index)) {}

    const std::shared_ptr<webrtc_binding::KeyProvider>& native() const { return native_; }
    // May change at any time; read without a lock.
    std::int32_t key_index() const { return key_index_->load(std::memory_order_relaxed); }
    void set_key_index(std::int32_t index) const { key_index_->store(index, std::memory_order_relaxed); }
    // Puts the shared key at an index and makes that index the current one; false
    // (nothing changed) when the store refuses it.
    [[nodiscard]] bool set_shared_key(std::uint32_t index, std::vector<std::uint8_t> key) const;

private:
    std::shared_ptr<webrtc_binding::KeyProvider> native_;
    std::shared_ptr<std::atomic<std::int32_t>> key_index_;
};

struct E2eeOptions {
    KeyProvider key_provider;
    EncryptionType encryption_type = EncryptionType::Gcm;
};

class E2eeManager final : public rtc_engine::DataPacketEncryption, public std::enable_shared_from_this<E2eeManager> {
public:
    // (participant identity, state, whether the cryptor is a local sender's) as a frame
    // cryptor reports it, on an engine thread. The identity is the one the cryptor was
    // made with: a sender's may be the local participant's former identity.
    using StateCallback = std::function<void(std::string, webrtc_binding::FrameCryptionState, bool from_sender)>;

    // With settings, the data-packet cryptor over their key provider; the factory makes
    // the frame cryptors.
    E2eeManager(std::optional<E2eeOptions> options, bool data_channel_encryption,
                std::optional<webrtc_binding::PeerConnectionFactory> factory);

    bool enabled() const;
    bool data_channel_encryption_enabled() const override;
    std::optional<KeyProvider> key_provider() const;
    EncryptionType encryption_type() const override;
    bool has_data_packet_cryptor() const override;
    std::int32_t current_key_index() const override;

    // "DataPacketCryptor is not initialized" without settings; a negative index is
    // refused rather than wrapped round into another key's index.
    [[nodiscard]] std::expected<webrtc_binding::EncryptedDataPacket, std::string> encrypt_data(
        std::vector<std::uint8_t> payload, const std::string& participant_identity, std::int32_t key_index) override;
    // Nothing without settings (and no log line), nothing with a warning when the
    // cryptor refuses.
    std::optional<std::vector<std::uint8_t>> handle_encrypted_data(std::vector<std::uint8_t> data,
                                                                   std::vector<std::uint8_t> iv,
                                                                   std::uint32_t key_index,
                                                                   const std::string& participant_identity) override;

    // A subscribed video track whose publisher advertises a packet trailer (`features`,
    // the publication's) gets its trailer handler, attached to the track's receiver on
    // the library's thread and awaited, at most `bound`: the room reports the track
    // only afterwards, as the video streams the program makes on that report read the
    // handler from the track. The caller's executor goes on meanwhile; a track the
    // library did not get to in time is reported without one.
    [[nodiscard]] boost::asio::awaitable<void> attach_subscribed_trailer(RemoteTrack track,
                                                                         std::vector<std::int32_t> features,
                                                                         std::string identity,
                                                                         std::chrono::milliseconds bound);

    // Track hooks, run before the room reports the change. A track's sender or receiver
    // gets its cryptor on the library's thread, where it is reached without waiting:
    // the hooks hand that work over and return at once (the room calls them under its
    // lock, on the executor chat shares); a subscribed track's cryptor reads the trailer
    // handler attached before. A track unsubscribed, removed or cleaned up meanwhile
    // gets no cryptor when that work runs.
    void on_track_subscribed(const RemoteTrack& track, const RemotePublication& publication,
                             const RemoteParticipant& participant);
    void on_track_unsubscribed(const RemoteTrack& track, const RemotePublication& publication,
                               const RemoteParticipant& participant);
    void on_local_track_published(const LocalTrack& track, const LocalPublication& publication,
                                  const LocalParticipant& participant);
    void on_local_track_unpublished(const LocalTrack& track, const LocalPublication& publication,
                                    const LocalParticipant& participant);
    void remove_frame_cryptor(const std::string& participant_identity, const std::string& track_sid);
    // A local publication's cryptor, by the identity its publish used: the local
    // participant may have been renamed since.
    void remove_local_frame_cryptor(const std::string& participant_identity, const std::string& track_sid);
    // The room closes: every cryptor is switched off and let go; the settings stay.
    void cleanup();

    void set_state_callback(std::optional<StateCallback> callback);

    // The cryptor kept for a participant's track, if any.
    std::optional<webrtc_binding::FrameCryptor> frame_cryptor(const std::string& participant_identity,
                                                              const std::string& track_sid) const;
    std::size_t frame_cryptor_count() const;

private:
    struct CallbackSlot {
        std::mutex mutex;
        std::optional<StateCallback> callback;
    };
    using Target = std::variant<webrtc_binding::RtpSender, webrtc_binding::RtpReceiver>;
    using Key = std::pair<std::string, std::string>;  // (participant identity, track sid)
    // Marks the newest cryptor wanted for the track; the mark a later add, a removal or
    // the cleanup replaces tells a late add that it is no longer wanted.
    std::uint64_t want_cryptor(const Key& key);
    // On the library's thread.
    void add_frame_cryptor(const Key& key, std::uint64_t wanted, const Target& target,
                           const std::shared_ptr<webrtc_binding::PacketTrailerHandler>& trailer,
                           const std::optional<webrtc_binding::MediaStreamTrack>& local_track);

    mutable std::mutex mutex_;
    std::optional<webrtc_binding::DataPacketCryptor> data_packet_cryptor_;
    std::optional<E2eeOptions> options_;
    std::optional<webrtc_binding::PeerConnectionFactory> factory_;
    std::map<Key, webrtc_binding::FrameCryptor> frame_cryptors_;
    std::map<Key, std::uint64_t> wanted_;  // adds handed to the library's thread, not yet run
    // A local publication's key by its sid, as its publish made it.
    std::map<std::string, Key> local_keys_;
    std::uint64_t last_wanted_ = 0;
    bool enabled_ = false;
    bool data_channel_encryption_ = false;
    std::shared_ptr<CallbackSlot> callback_ = std::make_shared<CallbackSlot>();
};

// Whether a publication's feature list names at least one known trailer feature.
bool advertises_packet_trailer(const std::vector<std::int32_t>& features);

// The data tracks' encryption through the room's manager: the local participant seals
// its frames, frames of others are opened.
class DataTrackEncryptionProvider final : public data_track::EncryptionProvider {
public:
    DataTrackEncryptionProvider(std::shared_ptr<E2eeManager> manager, std::string sender_identity)
        : manager_(std::move(manager)), sender_identity_(std::move(sender_identity)) {}
    [[nodiscard]] std::expected<data_track::EncryptedPayload, std::string> encrypt(
        data_track::SharedBytes payload) override;
    std::string debug() const override;

private:
    std::shared_ptr<E2eeManager> manager_;
    std::string sender_identity_;
};

class DataTrackDecryptionProvider final : public data_track::DecryptionProvider {
public:
    explicit DataTrackDecryptionProvider(std::shared_ptr<E2eeManager> manager) : manager_(std::move(manager)) {}
    [[nodiscard]] std::expected<data_track::SharedBytes, std::string> decrypt(data_track::EncryptedPayload payload,
                                                                              std::string publisher_identity) override;
    std::string debug() const override;

private:
    std::shared_ptr<E2eeManager> manager_;
};

}  // namespace oru::room::room
