/*
 * Stores encryption keys and connects RTP senders, RTP receivers and data packets to an
 * installable engine that does the cryptography. KeyProvider guards its key rings with one mutex,
 * using either a ring for each participant or a single shared one, and the engine is handed the
 * provider along with the work. Ratcheting and creating a cryptor look up the engine installed at
 * that moment, and report kNoFrameCryptor if it or the needed entry is absent. Frame state changes
 * come back through FrameCryptorObserver to a handler that can be replaced at any time.
 */
#include "oru/webrtc_binding/frame_cryptor.hpp"

#include <utility>

#include <fmt/format.h>

#include "detail.hpp"
#include "oru/webrtc_binding/media_stream.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "oru/webrtc_binding/rtc_error.hpp"

namespace oru::webrtc_binding {

namespace {

std::shared_ptr<const FrameCryptorEngine> current() { return detail::InstalledEngine<FrameCryptorEngine>::current(); }

[[nodiscard]] std::expected<FrameCryptor, std::string> no_engine() {
    return std::unexpected(std::string(kNoFrameCryptor));
}

}  // namespace

void install_frame_cryptor_engine(FrameCryptorEngine engine) {
    detail::InstalledEngine<FrameCryptorEngine>::install(std::move(engine));
}

// A ring needs at least one slot. The shared ring is sized even when keys are kept by participant,
// so the shared-key methods can index it in either mode.
KeyProvider::KeyProvider(KeyProviderOptions options) : options_(std::move(options)) {
    if (options_.key_ring_size == 0) fatal_internal_error("KeyProvider with an empty key ring");
    shared_.keys.resize(options_.key_ring_size);
}

// With shared_key set, the participant id is ignored and the shared ring serves everyone.
// Otherwise an unknown participant gets null, or a new ring of empty slots if create is true.
// Callers hold mutex_ for the call and for as long as they use the pointer.
KeyProvider::Ring* KeyProvider::ring_for(const std::string& participant_id, bool create) {
    if (options_.shared_key) return &shared_;
    auto it = participants_.find(participant_id);
    if (it != participants_.end()) return &it->second;
    if (!create) return nullptr;
    Ring ring;
    ring.keys.resize(options_.key_ring_size);
    return &participants_.emplace(participant_id, std::move(ring)).first->second;
}

const KeyProvider::Ring* KeyProvider::ring_for(const std::string& participant_id) const {
    if (options_.shared_key) return &shared_;
    auto it = participants_.find(participant_id);
    return it == participants_.end() ? nullptr : &it->second;
}

// An empty vector marks an unset slot, which is why an empty key is refused. Storing a key also
// makes its index the current one: setting index 3 and then index 1 leaves current at 1. The
// caller holds mutex_.
bool KeyProvider::set_in(Ring& ring, std::uint32_t key_index, std::vector<std::uint8_t> key) const {
    if (key.empty() || key_index >= options_.key_ring_size) return false;
    ring.keys[key_index] = std::move(key);
    ring.current = key_index;
    return true;
}

bool KeyProvider::set_shared_key(std::uint32_t key_index, std::vector<std::uint8_t> key) {
    std::lock_guard lock(mutex_);
    return set_in(shared_, key_index, std::move(key));
}

bool KeyProvider::set_key(const std::string& participant_id, std::uint32_t key_index, std::vector<std::uint8_t> key) {
    // Checked before ring_for as well as in set_in, so a refused key doesn't leave an empty ring
    // behind for a new participant.
    if (key.empty() || key_index >= options_.key_ring_size) return false;
    std::lock_guard lock(mutex_);
    return set_in(*ring_for(participant_id, true), key_index, std::move(key));
}

// Replaces the key in a slot with the one the engine derives from it and the salt, and returns the
// new key. If the engine fails, its error is passed on and the old key stays; current doesn't move
// either way. Callers hold mutex_ across the engine call, so two ratchets of one slot can't
// overlap and the second starts from the first one's result.
std::expected<std::vector<std::uint8_t>, std::string> KeyProvider::ratchet_in(Ring* ring, std::uint32_t key_index) {
    if (!ring || key_index >= options_.key_ring_size || ring->keys[key_index].empty())
        return std::unexpected(fmt::format("no key at index {}", key_index));
    auto engine = current();
    if (!engine || !engine->ratchet) return std::unexpected(std::string(kNoFrameCryptor));
    auto next = engine->ratchet(ring->keys[key_index], options_.ratchet_salt);
    if (!next) return next;
    ring->keys[key_index] = *next;
    return next;
}

std::expected<std::vector<std::uint8_t>, std::string> KeyProvider::ratchet_shared_key(std::uint32_t key_index) {
    std::lock_guard lock(mutex_);
    return ratchet_in(&shared_, key_index);
}

std::expected<std::vector<std::uint8_t>, std::string> KeyProvider::ratchet_key(const std::string& participant_id,
                                                                               std::uint32_t key_index) {
    std::lock_guard lock(mutex_);
    // No ring is created here: an unknown participant gives a null ring, which ratchet_in reports
    // as a missing key.
    return ratchet_in(ring_for(participant_id, false), key_index);
}

std::optional<std::vector<std::uint8_t>> KeyProvider::export_shared_key(std::uint32_t key_index) const {
    std::lock_guard lock(mutex_);
    if (key_index >= options_.key_ring_size || shared_.keys[key_index].empty()) return std::nullopt;
    return shared_.keys[key_index];
}

std::optional<std::vector<std::uint8_t>> KeyProvider::export_key(const std::string& participant_id,
                                                                 std::uint32_t key_index) const {
    return key_for(participant_id, key_index);
}

// Returns a copy, so the caller can go on using the key after the lock is released, even if the
// slot is replaced meanwhile. An unknown participant, an index past the ring and an unset slot all
// give none.
std::optional<std::vector<std::uint8_t>> KeyProvider::key_for(const std::string& participant_id,
                                                              std::uint32_t key_index) const {
    std::lock_guard lock(mutex_);
    const Ring* ring = ring_for(participant_id);
    if (!ring || key_index >= options_.key_ring_size || ring->keys[key_index].empty()) return std::nullopt;
    return ring->keys[key_index];
}

std::uint32_t KeyProvider::current_key_index(const std::string& participant_id) const {
    std::lock_guard lock(mutex_);
    const Ring* ring = ring_for(participant_id);
    // 0 is also the answer for an unknown participant, so it doesn't prove that a key exists at
    // index 0; key_for tells that.
    return ring ? ring->current : 0;
}

// Stores the key only if the slot still holds `was`. A caller can thus read a key, derive its
// successor without the lock, and not overwrite a key set in between. An empty `was` matches an
// unset slot. Unlike set_key, this neither creates a ring nor changes the current index.
bool KeyProvider::replace_key(const std::string& participant_id, std::uint32_t key_index,
                              const std::vector<std::uint8_t>& was, std::vector<std::uint8_t> key) {
    std::lock_guard lock(mutex_);
    Ring* ring = ring_for(participant_id, false);
    if (!ring || key_index >= options_.key_ring_size || ring->keys[key_index] != was || key.empty()) return false;
    ring->keys[key_index] = std::move(key);
    return true;
}

void KeyProvider::set_sif_trailer(std::vector<std::uint8_t> trailer) {
    std::lock_guard lock(mutex_);
    sif_trailer_ = std::move(trailer);
}

std::vector<std::uint8_t> KeyProvider::sif_trailer() const {
    std::lock_guard lock(mutex_);
    return sif_trailer_;
}

void FrameCryptorObserver::set_handler(std::optional<FrameCryptionStateHandler> handler) {
    // Declared before the lock, so the old handler is destroyed after the lock is
    // released: whatever its captures do on destruction runs outside it.
    std::optional<FrameCryptionStateHandler> old;
    std::lock_guard lock(mutex_);
    old = std::exchange(handler_, std::move(handler));
}

void FrameCryptorObserver::on_frame_cryption_state_change(std::string participant_id, std::int32_t state) {
    // The lock is held while the handler runs, so when another thread's set_handler returns, the
    // old handler is no longer running.
    std::lock_guard lock(mutex_);
    // Covers both no handler and an empty function. The range check comes after it, so an unknown
    // state is fatal only when there is a handler to tell.
    if (!handler_ || !*handler_) return;
    if (state < 0 || state > static_cast<std::int32_t>(FrameCryptionState::InternalError))
        fatal_internal_error("unknown frame cyrptor FrameCryptionState");
    (*handler_)(std::move(participant_id), static_cast<FrameCryptionState>(state));
}

FrameCryptor::FrameCryptor(std::shared_ptr<FrameCryptorObserver> observer,
                           std::shared_ptr<FrameCryptorEngine::Cryptor> cryptor)
    : observer_(std::move(observer)), cryptor_(std::move(cryptor)) {}

namespace {

// Shared by the sender and receiver variants, which differ only in target; wrap lets the calling
// member function run the FrameCryptor constructor. A missing engine or an error from it is
// returned as text, while a null key provider, or a null cryptor reported as success, is fatal.
[[nodiscard]] std::expected<FrameCryptor, std::string> make_cryptor(
    const PeerConnectionFactory& factory, const std::string& participant_id, EncryptionAlgorithm algorithm,
    const FrameCryptorEngine::Target& target, const std::shared_ptr<KeyProvider>& key_provider,
    const std::function<FrameCryptor(std::shared_ptr<FrameCryptorObserver>,
                                     std::shared_ptr<FrameCryptorEngine::Cryptor>)>& wrap) {
    if (!key_provider) fatal_internal_error("empty KeyProvider handle");
    auto engine = current();
    if (!engine || !engine->new_frame_cryptor) return no_engine();
    // The engine and the resulting FrameCryptor share this observer, so a handler set later
    // through on_state_change receives the states the engine reports to it.
    auto observer = std::make_shared<FrameCryptorObserver>();
    auto cryptor =
        engine->new_frame_cryptor(factory.handle(), participant_id, algorithm, target, key_provider, observer);
    if (!cryptor) return std::unexpected(cryptor.error());
    if (!*cryptor) fatal_internal_error("empty FrameCryptor handle");
    return wrap(std::move(observer), std::move(*cryptor));
}

}  // namespace

std::expected<FrameCryptor, std::string> FrameCryptor::new_for_rtp_sender(const PeerConnectionFactory& factory,
                                                                          std::string participant_id,
                                                                          EncryptionAlgorithm algorithm,
                                                                          const RtpSender& sender,
                                                                          std::shared_ptr<KeyProvider> key_provider) {
    return make_cryptor(factory, participant_id, algorithm, sender.handle(), key_provider,
                        [](auto o, auto c) { return FrameCryptor(std::move(o), std::move(c)); });
}

std::expected<FrameCryptor, std::string> FrameCryptor::new_for_rtp_receiver(const PeerConnectionFactory& factory,
                                                                            std::string participant_id,
                                                                            EncryptionAlgorithm algorithm,
                                                                            const RtpReceiver& receiver,
                                                                            std::shared_ptr<KeyProvider> key_provider) {
    return make_cryptor(factory, participant_id, algorithm, receiver.handle(), key_provider,
                        [](auto o, auto c) { return FrameCryptor(std::move(o), std::move(c)); });
}

void FrameCryptor::on_state_change(std::optional<FrameCryptionStateHandler> handler) const {
    observer_->set_handler(std::move(handler));
}

void FrameCryptor::set_enabled(bool enabled) const { cryptor_->set_enabled(enabled); }

void FrameCryptor::set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) const {
    if (!handler) fatal_internal_error("empty PacketTrailerHandler handle");
    cryptor_->set_packet_trailer_handler(std::move(handler));
}

DataPacketCryptor::DataPacketCryptor(std::shared_ptr<const FrameCryptorEngine> engine, EncryptionAlgorithm algorithm,
                                     std::shared_ptr<KeyProvider> key_provider)
    : engine_(std::move(engine)), algorithm_(algorithm), key_provider_(std::move(key_provider)) {}

std::expected<DataPacketCryptor, std::string> DataPacketCryptor::create(EncryptionAlgorithm algorithm,
                                                                        std::shared_ptr<KeyProvider> key_provider) {
    if (!key_provider) fatal_internal_error("empty KeyProvider handle");
    auto engine = current();
    // Both entries are checked once here, and the packet cryptor keeps this engine. encrypt and
    // decrypt can therefore call them unchecked, and a later install doesn't affect packet
    // cryptors that already exist.
    if (!engine || !engine->encrypt || !engine->decrypt) return std::unexpected(std::string(kNoFrameCryptor));
    return DataPacketCryptor(std::move(engine), algorithm, std::move(key_provider));
}

std::expected<EncryptedDataPacket, std::string> DataPacketCryptor::encrypt(
    const std::string& participant_id, std::uint32_t key_index, const std::vector<std::uint8_t>& data) const {
    // The engine gets the provider, the participant and the index rather than a key, so finding
    // the key is left to it.
    auto out = engine_->encrypt(algorithm_, *key_provider_, participant_id, key_index, data);
    if (!out) return std::unexpected(fmt::format("Encryption failed: {}", out.error()));
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> DataPacketCryptor::decrypt(
    const std::string& participant_id, const EncryptedDataPacket& packet) const {
    auto out = engine_->decrypt(algorithm_, *key_provider_, participant_id, packet);
    if (!out) return std::unexpected(fmt::format("Decryption failed: {}", out.error()));
    return out;
}

}  // namespace oru::webrtc_binding
