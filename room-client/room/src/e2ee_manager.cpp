#include "oru/room/room/e2ee_manager.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"

#include <fmt/format.h>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;

const std::shared_ptr<spdlog::logger>& e2ee_log() {
    static const auto log = base::logger("room::e2ee::manager");
    return log;
}

// The text of a key index that does not fit the one byte a data-track packet carries.
constexpr std::string_view kIndexTooLarge = "number too large to fit in target type";

}  // namespace

bool KeyProvider::set_shared_key(std::uint32_t index, std::vector<std::uint8_t> key) const {
    if (!native_->set_shared_key(index, std::move(key))) return false;
    set_key_index(static_cast<std::int32_t>(index));
    return true;
}

bool advertises_packet_trailer(const std::vector<std::int32_t>& features) {
    // User timestamp, frame id and user data; later values mean nothing to this client.
    for (auto feature : features)
        if (feature >= 0 && feature <= 2) return true;
    return false;
}

E2eeManager::E2eeManager(std::optional<E2eeOptions> options, bool data_channel_encryption,
                         std::optional<wb::PeerConnectionFactory> factory)
    : options_(std::move(options)), factory_(std::move(factory)) {
    enabled_ = options_.has_value();
    data_channel_encryption_ = data_channel_encryption && options_.has_value();
    if (options_) {
        auto cryptor = wb::DataPacketCryptor::create(wb::EncryptionAlgorithm::AesGcm, options_->key_provider.native());
        if (cryptor)
            data_packet_cryptor_.emplace(std::move(*cryptor));
        else
            e2ee_log()->error("no data packet cryptor: {}", cryptor.error());
    }
}

bool E2eeManager::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_ && options_.has_value();
}

bool E2eeManager::data_channel_encryption_enabled() const {
    std::lock_guard lock(mutex_);
    return data_channel_encryption_;
}

std::optional<KeyProvider> E2eeManager::key_provider() const {
    std::lock_guard lock(mutex_);
    if (!options_) return std::nullopt;
    return options_->key_provider;
}

EncryptionType E2eeManager::encryption_type() const {
    std::lock_guard lock(mutex_);
    return options_ ? options_->encryption_type : EncryptionType::None;
}

bool E2eeManager::has_data_packet_cryptor() const {
    std::lock_guard lock(mutex_);
    return data_packet_cryptor_.has_value();
}

std::int32_t E2eeManager::current_key_index() const {
    auto provider = key_provider();
    return provider ? provider->key_index() : 0;
}

std::expected<wb::EncryptedDataPacket, std::string> E2eeManager::encrypt_data(std::vector<std::uint8_t> payload,
                                                                              const std::string& participant_identity,
                                                                              std::int32_t key_index) {
    std::optional<wb::DataPacketCryptor> cryptor;
    {
        std::lock_guard lock(mutex_);
        cryptor = data_packet_cryptor_;
    }
    if (!cryptor) return std::unexpected(std::string("DataPacketCryptor is not initialized"));
    if (key_index < 0) return std::unexpected(fmt::format("key index out of range: {}", kIndexTooLarge));
    return cryptor->encrypt(participant_identity, static_cast<std::uint32_t>(key_index), payload);
}

std::optional<std::vector<std::uint8_t>> E2eeManager::handle_encrypted_data(std::vector<std::uint8_t> data,
                                                                            std::vector<std::uint8_t> iv,
                                                                            std::uint32_t key_index,
                                                                            const std::string& participant_identity) {
    std::optional<wb::DataPacketCryptor> cryptor;
    {
        std::lock_guard lock(mutex_);
        cryptor = data_packet_cryptor_;
    }
    if (!cryptor) return std::nullopt;
    auto plain =
        cryptor->decrypt(participant_identity, wb::EncryptedDataPacket{std::move(data), std::move(iv), key_index});
    if (!plain) {
        // Any member (or the server) can send packets that do not open: one line now and then.
        ORU_LOG_LIMITED(e2ee_log(), spdlog::level::warn, "handle_encrypted_data error: {}", plain.error());
        return std::nullopt;
    }
    return std::move(*plain);
}

std::uint64_t E2eeManager::want_cryptor(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto wanted = ++last_wanted_;
    wanted_.insert_or_assign(key, wanted);
    return wanted;
}

void E2eeManager::add_frame_cryptor(const Key& key, std::uint64_t wanted, const Target& target,
                                    const std::shared_ptr<wb::PacketTrailerHandler>& trailer,
                                    const std::optional<wb::MediaStreamTrack>& local_track) {
    const auto still_wanted = [&] {
        auto it = wanted_.find(key);
        return it != wanted_.end() && it->second == wanted;
    };
    std::unique_lock lock(mutex_);
    if (!options_ || !still_wanted()) return;
    const auto& identity = key.first;
    std::expected<wb::FrameCryptor, std::string> made = std::unexpected(std::string("no peer connection factory"));
    if (factory_) {
        const auto& provider = options_->key_provider.native();
        if (const auto* sender = std::get_if<wb::RtpSender>(&target))
            made = wb::FrameCryptor::new_for_rtp_sender(*factory_, identity, wb::EncryptionAlgorithm::AesGcm, *sender,
                                                        provider);
        else
            made = wb::FrameCryptor::new_for_rtp_receiver(*factory_, identity, wb::EncryptionAlgorithm::AesGcm,
                                                          std::get<wb::RtpReceiver>(target), provider);
    }
    if (!made) {
        wanted_.erase(key);
        // Once per track a fellow member publishes, under the identity it chose.
        ORU_LOG_LIMITED(e2ee_log(), spdlog::level::err, "failed to create frame cryptor for {}: {}",
                        base::peer_text(identity), base::peer_text(made.error()));
        // Media the user asked to have encrypted must not leave in the clear, nor once
        // the track is published or unmuted afterwards.
        if (local_track) local_track->hold_off();
        return;
    }
    made->set_enabled(enabled_);
    lock.unlock();
    if (trailer) made->set_packet_trailer_handler(trailer);
    // Reports go to the callback slot, never to the manager: a cryptor does not keep
    // its manager alive.
    made->on_state_change([slot = callback_, from_sender = std::holds_alternative<wb::RtpSender>(target)](
                              std::string participant_id, wb::FrameCryptionState state) {
        std::lock_guard slot_lock(slot->mutex);
        if (slot->callback && *slot->callback) (*slot->callback)(std::move(participant_id), state, from_sender);
    });
    lock.lock();
    // Removed or cleaned up while the lock was let go: the cryptor is let go of, as a
    // removal does.
    if (!still_wanted()) return;
    wanted_.erase(key);
    frame_cryptors_.insert_or_assign(key, std::move(*made));
}

asio::awaitable<void> E2eeManager::attach_subscribed_trailer(RemoteTrack track, std::vector<std::int32_t> features,
                                                             std::string identity, std::chrono::milliseconds bound) {
    if (!track.transceiver) co_return;  // not a track of a connection
    if (track.rtc_track.kind() != wb::MediaType::Video) co_return;
    if (!advertises_packet_trailer(features)) {
        ORU_LOG_LIMITED(e2ee_log(), spdlog::level::debug,
                        "skipping packet_trailer handler for subscribed track {} from {} without advertised "
                        "packet trailer support",
                        base::peer_text(track.sid), base::peer_text(identity));
        co_return;
    }
    std::optional<wb::PeerConnectionFactory> factory;
    {
        std::lock_guard lock(mutex_);
        factory = factory_;
    }
    // The receiver is asked for, and the handler attached, where the library runs:
    // asked from here, each would wait while a busy peer holds that thread.
    auto attach = [factory](const wb::RtpTransceiver& on_library) {
        return factory ? wb::PacketTrailerHandler::new_for_rtp_receiver(*factory, on_library.receiver())
                       : std::unexpected(std::string("no peer connection factory"));
    };
    auto attaching = track.transceiver->in_library(std::move(attach), "attach packet_trailer handler", bound);
    auto attached = co_await std::move(attaching);
    std::expected<std::shared_ptr<wb::PacketTrailerHandler>, std::string> made =
        std::unexpected(attached ? std::string() : attached.error().text());
    if (attached) made = std::move(*attached);
    if (!made) {
        ORU_LOG_LIMITED(e2ee_log(), spdlog::level::warn,
                        "no packet_trailer handler for subscribed track {} from {}: {}", base::peer_text(track.sid),
                        base::peer_text(identity), made.error());
        co_return;
    }
    if (track.trailer) track.trailer->set(*made);
    // The video streams the program makes for the track read it there.
    track.rtc_track.set_packet_trailer_handler(*made);
    // One line per track a fellow member publishes: as often as it likes.
    ORU_LOG_LIMITED(e2ee_log(), spdlog::level::info, "attached packet_trailer handler for subscribed track {} from {}",
                    base::peer_text(track.sid), base::peer_text(identity));
}

void E2eeManager::on_track_subscribed(const RemoteTrack& track, const RemotePublication& publication,
                                      const RemoteParticipant& participant) {
    if (!track.transceiver) return;  // not a track of a connection
    // In an encrypted room every received track goes through a decrypting cryptor, also
    // one its publisher calls plain: media that does not open with the room's keys
    // (plain, or sealed with another key) is dropped there and reported as a failed
    // decryption, never played.
    if (!enabled()) return;
    Key key(participant.state->identity, publication.state->sid);
    const auto wanted = want_cryptor(key);
    track.transceiver->post_in_library(
        [weak = weak_from_this(), key = std::move(key), wanted,
         trailer = track.packet_trailer_handler()](const wb::RtpTransceiver& transceiver) {
            if (auto self = weak.lock())
                self->add_frame_cryptor(key, wanted, transceiver.receiver(), trailer, std::nullopt);
        });
}

void E2eeManager::on_local_track_published(const LocalTrack& track, const LocalPublication& publication,
                                           const LocalParticipant& participant) {
    auto identity = participant.state->identity;
    const auto transceiver = track.state->transceiver;
    if (!transceiver) return;  // not on a connection
    const bool video = track.state->kind == TrackKind::Video;
    const bool encrypted = publication.state->description.encryption != EncryptionType::None && enabled();
    if (!video && !encrypted) return;
    Key key(identity, publication.state->sid);
    const auto wanted = encrypted ? want_cryptor(key) : 0;
    if (encrypted) {
        std::lock_guard lock(mutex_);
        local_keys_.insert_or_assign(key.second, key);
    }
    // Handed over before the renegotiation that lets the sender send: the library runs
    // its jobs in order, so the cryptor is in place before the first frame leaves. The
    // sender's trailer handler, made by the publish's job for the same section handed
    // over before this one, is read there.
    transceiver->post_in_library([weak = weak_from_this(), key = std::move(key), wanted, encrypted, video,
                                  state = track.state](const wb::RtpTransceiver& on_library) {
        std::shared_ptr<wb::PacketTrailerHandler> trailer;
        if (video) {
            trailer = state->packet_trailer_handler();
            if (trailer)
                e2ee_log()->info("packet_trailer enabled for published track {} from {}", key.second, key.first);
            else
                e2ee_log()->info("packet_trailer not enabled for published track {} from {}", key.second, key.first);
        }
        if (!encrypted) return;
        if (auto self = weak.lock())
            self->add_frame_cryptor(key, wanted, on_library.sender(), trailer, state->rtc_track);
    });
}

void E2eeManager::on_track_unsubscribed(const RemoteTrack&, const RemotePublication& publication,
                                        const RemoteParticipant& participant) {
    remove_frame_cryptor(participant.state->identity, publication.state->sid);
}

void E2eeManager::on_local_track_unpublished(const LocalTrack&, const LocalPublication& publication,
                                             const LocalParticipant& participant) {
    remove_local_frame_cryptor(participant.state->identity, publication.state->sid);
}

void E2eeManager::remove_local_frame_cryptor(const std::string& participant_identity, const std::string& track_sid) {
    std::optional<Key> key;
    {
        std::lock_guard lock(mutex_);
        if (auto it = local_keys_.find(track_sid); it != local_keys_.end()) {
            key = std::move(it->second);
            local_keys_.erase(it);
        }
    }
    // Never given a cryptor (a plain publication): nothing to remove, the removal's line
    // all the same.
    if (key)
        remove_frame_cryptor(key->first, key->second);
    else
        e2ee_log()->debug("removing frame cryptor for {}", participant_identity);
}

void E2eeManager::remove_frame_cryptor(const std::string& participant_identity, const std::string& track_sid) {
    e2ee_log()->debug("removing frame cryptor for {}", participant_identity);
    std::optional<wb::FrameCryptor> removed;
    std::lock_guard lock(mutex_);
    const Key key(participant_identity, track_sid);
    wanted_.erase(key);
    if (auto it = frame_cryptors_.find(key); it != frame_cryptors_.end()) {
        removed.emplace(std::move(it->second));
        frame_cryptors_.erase(it);
    }
}

void E2eeManager::cleanup() {
    std::lock_guard lock(mutex_);
    for (const auto& [key, cryptor] : frame_cryptors_) cryptor.set_enabled(false);
    frame_cryptors_.clear();
    wanted_.clear();
    local_keys_.clear();
}

void E2eeManager::set_state_callback(std::optional<StateCallback> callback) {
    std::optional<StateCallback> old;
    std::lock_guard lock(callback_->mutex);
    old = std::exchange(callback_->callback, std::move(callback));
}

std::optional<wb::FrameCryptor> E2eeManager::frame_cryptor(const std::string& participant_identity,
                                                           const std::string& track_sid) const {
    std::lock_guard lock(mutex_);
    auto it = frame_cryptors_.find(std::pair(participant_identity, track_sid));
    if (it == frame_cryptors_.end()) return std::nullopt;
    return it->second;
}

std::size_t E2eeManager::frame_cryptor_count() const {
    std::lock_guard lock(mutex_);
    return frame_cryptors_.size();
}

std::expected<data_track::EncryptedPayload, std::string> DataTrackEncryptionProvider::encrypt(
    data_track::SharedBytes payload) {
    auto provider = manager_->key_provider();
    const std::int32_t index = provider ? provider->key_index() : 0;
    auto sealed = manager_->encrypt_data(payload.to_vector(), sender_identity_, index);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (sealed->iv.size() != 12) return std::unexpected(fmt::format("unexpected IV length: {}", sealed->iv.size()));
    if (sealed->key_index > 255) return std::unexpected(fmt::format("key index out of range: {}", kIndexTooLarge));
    data_track::EncryptedPayload out;
    out.payload = data_track::SharedBytes(std::move(sealed->data));
    std::copy(sealed->iv.begin(), sealed->iv.end(), out.iv.begin());
    out.key_index = static_cast<std::uint8_t>(sealed->key_index);
    return out;
}

std::string DataTrackEncryptionProvider::debug() const {
    return fmt::format("DataTrackEncryptionProvider {{ sender_identity: \"{}\" }}", sender_identity_);
}

std::expected<data_track::SharedBytes, std::string> DataTrackDecryptionProvider::decrypt(
    data_track::EncryptedPayload payload, std::string publisher_identity) {
    auto plain = manager_->handle_encrypted_data(payload.payload.to_vector(),
                                                 std::vector<std::uint8_t>(payload.iv.begin(), payload.iv.end()),
                                                 payload.key_index, publisher_identity);
    if (!plain) return std::unexpected(std::string("the E2EE manager could not decrypt the payload"));
    return data_track::SharedBytes(std::move(*plain));
}

std::string DataTrackDecryptionProvider::debug() const { return "DataTrackDecryptionProvider"; }

}  // namespace oru::room::room
