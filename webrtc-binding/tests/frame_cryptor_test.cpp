/*
 * Runs the frame cryptor, data packet cryptor and key provider wrappers against small hand-written
 * engines made of lambdas. Calls go from a wrapper into the engine last given to
 * install_frame_cryptor_engine, and state reports come back through the FrameCryptorObserver that
 * the engine was handed when the cryptor was made. The installed engine is state shared by the
 * tests, so a test installs what it needs before it creates a cryptor or ratchets a key. Tests
 * that install a working engine put an empty one back as their last step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "oru/webrtc_binding/frame_cryptor.hpp"
#include "oru/webrtc_binding/media_stream.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

using namespace oru::webrtc_binding;

TEST(FrameCryptorObserver, AnUnknownStateIsFatalOnlyWithAHandler) {
    FrameCryptorObserver observer;
    observer.on_frame_cryption_state_change("alice", 7);  // no handler: dropped unexamined
    std::vector<std::pair<std::string, FrameCryptionState>> got;
    // The handler holds got by reference, so got has to outlive it. The numbers sent below map to
    // named states: 4 arrives as MissingKey and 6 as InternalError.
    observer.set_handler([&](std::string who, FrameCryptionState s) { got.emplace_back(std::move(who), s); });
    observer.on_frame_cryption_state_change("alice", 4);
    observer.on_frame_cryption_state_change("bob", 6);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::pair(std::string("alice"), FrameCryptionState::MissingKey));
    EXPECT_EQ(got[1], std::pair(std::string("bob"), FrameCryptionState::InternalError));
    // EXPECT_DEATH runs its statement in a child process, so the abort leaves this observer and
    // got as they were and the test can go on. The values 7 and -1 lie on either side of the known
    // range.
    EXPECT_DEATH(observer.on_frame_cryption_state_change("alice", 7), "unknown frame cyrptor FrameCryptionState");
    EXPECT_DEATH(observer.on_frame_cryption_state_change("alice", -1), "unknown frame cyrptor FrameCryptionState");
    // Clearing the handler brings back the silent drop. State 1 is a known one, so the unchanged
    // count of 2 shows that the handler is gone, not that the number was refused.
    observer.set_handler(std::nullopt);
    observer.on_frame_cryption_state_change("alice", 1);
    EXPECT_EQ(got.size(), 2u);
}

// Reports keep arriving from another thread while the handler is replaced: the old one
// must never run once the replacement has returned.
TEST(FrameCryptorObserver, AReplacedHandlerIsNeverCalledAfterTheReplacement) {
    FrameCryptorObserver observer;
    std::atomic<bool> replaced{false};
    // These counters are touched by the engine thread and this one at once, hence atomic. They are
    // declared before the handlers and the thread that refer to them.
    std::atomic<int> late{0}, old_calls{0}, new_calls{0};
    observer.set_handler([&](std::string, FrameCryptionState) {
        ++old_calls;
        if (replaced) ++late;
    });
    std::atomic<bool> stop{false};
    // Reports come without pause, so the replacement below very likely meets a call in flight.
    // Waiting for 100 old calls first makes sure the thread is really running by then.
    std::thread engine([&] {
        while (!stop) observer.on_frame_cryption_state_change("p", 1);
    });
    while (old_calls < 100) std::this_thread::yield();
    observer.set_handler([&](std::string, FrameCryptionState) { ++new_calls; });
    // Set only once set_handler has returned. For late to stay 0, set_handler must also wait for
    // an old call that had already begun; swapping the pointer alone could let that call see
    // replaced as true.
    replaced = true;
    while (new_calls < 100) std::this_thread::yield();
    // The thread uses the observer and the locals by reference, so it is stopped and joined before
    // they go. Destroying a joinable std::thread would end the process.
    stop = true;
    engine.join();
    EXPECT_EQ(late, 0);
}

namespace {

// Records the last value of each setter, so a test can check that the wrapper passed the call on.
struct FakeCryptor final : FrameCryptorEngine::Cryptor {
    void set_enabled(bool on) override { enabled = on; }
    void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> h) override { trailer = std::move(h); }
    bool enabled = false;
    std::shared_ptr<PacketTrailerHandler> trailer;
};

// A stand-in engine: it keeps what it was given, and encrypts by xor with the key index,
// refusing an index above 3 the way the engine refuses a missing key.
struct Stand {
    std::shared_ptr<FakeCryptor> cryptor = std::make_shared<FakeCryptor>();
    std::shared_ptr<FrameCryptorObserver> observer;
    std::string participant;
    EncryptionAlgorithm algorithm{};
    bool for_sender = false;

    // The lambda for new cryptors captures this, so the Stand must stay alive and in place while
    // the engine is installed. The encrypt and decrypt lambdas capture nothing and work from their
    // arguments.
    FrameCryptorEngine engine() {
        FrameCryptorEngine e;
        e.new_frame_cryptor = [this](const std::shared_ptr<bridge::PeerConnectionFactory>&, const std::string& who,
                                     EncryptionAlgorithm a, const FrameCryptorEngine::Target& target,
                                     const std::shared_ptr<KeyProvider>&, std::shared_ptr<FrameCryptorObserver> o)
            -> std::expected<std::shared_ptr<FrameCryptorEngine::Cryptor>, std::string> {
            participant = who;
            algorithm = a;
            // The first alternative of Target is the sender, so index 0 means sender and any other
            // index means receiver.
            for_sender = target.index() == 0;
            // Keeping the observer lets a test play the engine's part and send state reports
            // itself.
            observer = std::move(o);
            return cryptor;
        };
        e.encrypt = [](EncryptionAlgorithm, KeyProvider&, const std::string&, std::uint32_t index,
                       const std::vector<std::uint8_t>& data) -> std::expected<EncryptedDataPacket, std::string> {
            if (index > 3) return std::unexpected(std::string("Failed to encrypt data packet: no key"));
            // The iv is a fixed filler; it just has to be non-empty, because decrypt below refuses
            // an empty one.
            EncryptedDataPacket p{data, {9, 9}, index};
            // With index 2 the mask is 0x52, so {1, 2, 3} becomes {0x53, 0x50, 0x51}. Applying the
            // same mask in decrypt gives the input back, provided the packet carries the index it
            // was encrypted with.
            for (auto& b : p.data) b ^= static_cast<std::uint8_t>(0x50 + index);
            return p;
        };
        e.decrypt = [](EncryptionAlgorithm, KeyProvider&, const std::string&,
                       const EncryptedDataPacket& p) -> std::expected<std::vector<std::uint8_t>, std::string> {
            if (p.iv.empty()) return std::unexpected(std::string("Failed to decrypt data packet: bad iv"));
            auto out = p.data;
            for (auto& b : out) b ^= static_cast<std::uint8_t>(0x50 + p.key_index);
            return out;
        };
        return e;
    }
};

// The stand-in engine never touches the factory, the sender or the receiver.
PeerConnectionFactory no_factory() { return PeerConnectionFactory(nullptr); }

}  // namespace

TEST(FrameCryptor, WithoutAnEngineCryptorEveryOperationSaysSo) {
    // Installed explicitly so that the result does not depend on which test ran before.
    install_frame_cryptor_engine({});
    auto keys = std::make_shared<KeyProvider>();
    auto sender =
        FrameCryptor::new_for_rtp_sender(no_factory(), "me", EncryptionAlgorithm::AesGcm, RtpSender(nullptr), keys);
    ASSERT_FALSE(sender.has_value());
    // The error is compared whole: this failure comes through without a prefix, unlike the engine
    // errors of the data packet cryptor.
    EXPECT_EQ(sender.error(), kNoFrameCryptor);
    auto data = DataPacketCryptor::create(EncryptionAlgorithm::AesGcm, keys);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error(), kNoFrameCryptor);
}

TEST(FrameCryptor, ReportsOfTheEngineReachTheInstalledHandler) {
    Stand stand;
    install_frame_cryptor_engine(stand.engine());
    auto keys = std::make_shared<KeyProvider>();
    auto cryptor = FrameCryptor::new_for_rtp_receiver(no_factory(), "bob", EncryptionAlgorithm::AesCbc,
                                                      RtpReceiver(nullptr), keys);
    ASSERT_TRUE(cryptor.has_value()) << cryptor.error();
    EXPECT_EQ(stand.participant, "bob");
    EXPECT_EQ(stand.algorithm, EncryptionAlgorithm::AesCbc);
    EXPECT_FALSE(stand.for_sender);
    ASSERT_NE(stand.observer, nullptr);

    std::vector<FrameCryptionState> got;
    // The engine got its observer when the cryptor was made, before any handler existed. Setting a
    // handler now must therefore act on that same observer, or the report below would be lost.
    cryptor->on_state_change([&](std::string, FrameCryptionState s) { got.push_back(s); });
    stand.observer->on_frame_cryption_state_change("bob", 5);
    cryptor->on_state_change(std::nullopt);
    stand.observer->on_frame_cryption_state_change("bob", 1);
    // One entry proves both halves: state 5 arrived as KeyRatcheted, and state 1, sent after the
    // handler was cleared, did not arrive.
    EXPECT_EQ(got, std::vector{FrameCryptionState::KeyRatcheted});

    cryptor->set_enabled(true);
    EXPECT_TRUE(stand.cryptor->enabled);
    auto trailer = std::make_shared<PacketTrailerHandler>();
    cryptor->set_packet_trailer_handler(trailer);
    EXPECT_EQ(stand.cryptor->trailer, trailer);
    // Drops the lambda that points into stand before stand goes out of scope.
    install_frame_cryptor_engine({});
}

TEST(DataPacketCryptor, RoundTripsAndNamesTheFailingDirection) {
    Stand stand;
    install_frame_cryptor_engine(stand.engine());
    auto keys = std::make_shared<KeyProvider>();
    keys->set_sif_trailer({0xAA, 0xBB});
    EXPECT_EQ(keys->sif_trailer(), (std::vector<std::uint8_t>{0xAA, 0xBB}));
    auto cryptor = DataPacketCryptor::create(EncryptionAlgorithm::AesGcm, keys);
    ASSERT_TRUE(cryptor.has_value()) << cryptor.error();

    const std::vector<std::uint8_t> payload{1, 2, 3};
    auto packet = cryptor->encrypt("alice", 2, payload);
    ASSERT_TRUE(packet.has_value()) << packet.error();
    EXPECT_EQ(packet->key_index, 2u);
    EXPECT_NE(packet->data, payload);
    auto back = cryptor->decrypt("alice", *packet);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, payload);

    auto no_key = cryptor->encrypt("alice", 9, payload);
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(no_key.error(), "Encryption failed: Failed to encrypt data packet: no key");
    // Data and key index are those of the good packet, so the empty iv is the sole cause of the
    // refusal.
    auto bad = cryptor->decrypt("alice", {packet->data, {}, 2});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Decryption failed: Failed to decrypt data packet: bad iv");
    install_frame_cryptor_engine({});
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// A ratchet step the test can predict: every byte plus the first salt byte.
FrameCryptorEngine ratchet_engine() {
    // Only ratchet is set, which is enough for KeyProvider. The step reads salt[0], so a provider
    // used with it needs a non-empty salt; sums wrap at 256.
    FrameCryptorEngine e;
    e.ratchet = [](std::span<const std::uint8_t> material,
                   std::span<const std::uint8_t> salt) -> std::expected<Bytes, std::string> {
        Bytes next(material.begin(), material.end());
        for (auto& b : next) b = static_cast<std::uint8_t>(b + salt[0]);
        return next;
    };
    return e;
}

}  // namespace

TEST(KeyProvider, PerParticipantRingsKeepTheirOwnKeysAndRefuseBadIndexes) {
    // A ring of 4 takes indexes 0 to 3, which makes 4 the first one refused.
    KeyProvider keys({.shared_key = false, .ratchet_salt = {1}, .ratchet_window_size = 0, .key_ring_size = 4});
    EXPECT_TRUE(keys.set_key("alice", 2, {7, 7}));
    EXPECT_FALSE(keys.set_key("alice", 4, {7}));  // outside the ring
    EXPECT_FALSE(keys.set_key("alice", 1, {}));   // empty material
    // The two refused calls after the good one must not move the current index, so it is still 2.
    EXPECT_EQ(keys.current_key_index("alice"), 2u);
    EXPECT_EQ(keys.key_for("alice", 2), (Bytes{7, 7}));
    EXPECT_EQ(keys.key_for("alice", 1), std::nullopt);
    EXPECT_EQ(keys.key_for("bob", 2), std::nullopt);
    // A shared key is not a participant's key outside shared mode.
    EXPECT_TRUE(keys.set_shared_key(2, {9}));
    EXPECT_EQ(keys.key_for("bob", 2), std::nullopt);
    // Exporting reads the shared ring directly, even though key_for does not serve it in this
    // mode. Alice's own key at the same index 2 is left alone.
    EXPECT_EQ(keys.export_shared_key(2), (Bytes{9}));
    EXPECT_EQ(keys.export_key("alice", 2), (Bytes{7, 7}));
}

TEST(KeyProvider, SharedModeServesTheSharedRingToEveryParticipant) {
    KeyProvider keys({.shared_key = true, .ratchet_salt = {1}, .ratchet_window_size = 0, .key_ring_size = 16});
    EXPECT_TRUE(keys.set_shared_key(5, {1, 2, 3}));
    EXPECT_EQ(keys.key_for("anyone", 5), (Bytes{1, 2, 3}));
    // Setting the shared key also makes its index the current one, here 5, for a participant that
    // was never named before.
    EXPECT_EQ(keys.current_key_index("anyone"), 5u);
    EXPECT_EQ(keys.key_for("anyone", 4), std::nullopt);
}

TEST(KeyProvider, RatchetingNeedsAKeyAndAnEngineAndStepsTheMaterial) {
    install_frame_cryptor_engine({});
    KeyProvider keys({.shared_key = false, .ratchet_salt = {3}, .ratchet_window_size = 0, .key_ring_size = 16});
    ASSERT_TRUE(keys.set_key("alice", 0, {10, 20}));
    // Alice has a key at 0, so the missing engine is the one thing that can fail here.
    auto none = keys.ratchet_key("alice", 0);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), kNoFrameCryptor);

    install_frame_cryptor_engine(ratchet_engine());
    auto missing = keys.ratchet_key("alice", 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "no key at index 1");
    EXPECT_FALSE(keys.ratchet_key("bob", 0).has_value());
    auto next = keys.ratchet_key("alice", 0);
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(*next, (Bytes{13, 23}));
    // The step is stored as well as returned: with salt 3, {10, 20} becomes {13, 23} in the ring.
    EXPECT_EQ(keys.export_key("alice", 0), (Bytes{13, 23}));

    // A ratchet found while decrypting lands only while the key is still the one it started from.
    EXPECT_FALSE(keys.replace_key("alice", 0, {10, 20}, {99}));
    EXPECT_TRUE(keys.replace_key("alice", 0, {13, 23}, {16, 26}));
    EXPECT_EQ(keys.export_key("alice", 0), (Bytes{16, 26}));
    install_frame_cryptor_engine({});
}
