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
    observer.set_handler([&](std::string who, FrameCryptionState s) { got.emplace_back(std::move(who), s); });
    observer.on_frame_cryption_state_change("alice", 4);
    observer.on_frame_cryption_state_change("bob", 6);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::pair(std::string("alice"), FrameCryptionState::MissingKey));
    EXPECT_EQ(got[1], std::pair(std::string("bob"), FrameCryptionState::InternalError));
    EXPECT_DEATH(observer.on_frame_cryption_state_change("alice", 7), "unknown frame cyrptor FrameCryptionState");
    EXPECT_DEATH(observer.on_frame_cryption_state_change("alice", -1), "unknown frame cyrptor FrameCryptionState");
    observer.set_handler(std::nullopt);
    observer.on_frame_cryption_state_change("alice", 1);
    EXPECT_EQ(got.size(), 2u);
}

// Reports keep arriving from another thread while the handler is replaced: the old one
// must never run once the replacement has returned.
TEST(FrameCryptorObserver, AReplacedHandlerIsNeverCalledAfterTheReplacement) {
    FrameCryptorObserver observer;
    std::atomic<bool> replaced{false};
    std::atomic<int> late{0}, old_calls{0}, new_calls{0};
    observer.set_handler([&](std::string, FrameCryptionState) {
        ++old_calls;
        if (replaced) ++late;
    });
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        while (!stop) observer.on_frame_cryption_state_change("p", 1);
    });
    while (old_calls < 100) std::this_thread::yield();
    observer.set_handler([&](std::string, FrameCryptionState) { ++new_calls; });
    replaced = true;
    while (new_calls < 100) std::this_thread::yield();
    stop = true;
    engine.join();
    EXPECT_EQ(late, 0);
}

namespace {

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

    FrameCryptorEngine engine() {
        FrameCryptorEngine e;
        e.new_frame_cryptor = [this](const std::shared_ptr<bridge::PeerConnectionFactory>&, const std::string& who,
                                     EncryptionAlgorithm a, const FrameCryptorEngine::Target& target,
                                     const std::shared_ptr<KeyProvider>&, std::shared_ptr<FrameCryptorObserver> o)
            -> std::expected<std::shared_ptr<FrameCryptorEngine::Cryptor>, std::string> {
            participant = who;
            algorithm = a;
            for_sender = target.index() == 0;
            observer = std::move(o);
            return cryptor;
        };
        e.encrypt = [](EncryptionAlgorithm, KeyProvider&, const std::string&, std::uint32_t index,
                       const std::vector<std::uint8_t>& data) -> std::expected<EncryptedDataPacket, std::string> {
            if (index > 3) return std::unexpected(std::string("Failed to encrypt data packet: no key"));
            EncryptedDataPacket p{data, {9, 9}, index};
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
    install_frame_cryptor_engine({});
    auto keys = std::make_shared<KeyProvider>();
    auto sender =
        FrameCryptor::new_for_rtp_sender(no_factory(), "me", EncryptionAlgorithm::AesGcm, RtpSender(nullptr), keys);
    ASSERT_FALSE(sender.has_value());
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
    cryptor->on_state_change([&](std::string, FrameCryptionState s) { got.push_back(s); });
    stand.observer->on_frame_cryption_state_change("bob", 5);
    cryptor->on_state_change(std::nullopt);
    stand.observer->on_frame_cryption_state_change("bob", 1);
    EXPECT_EQ(got, std::vector{FrameCryptionState::KeyRatcheted});

    cryptor->set_enabled(true);
    EXPECT_TRUE(stand.cryptor->enabled);
    auto trailer = std::make_shared<PacketTrailerHandler>();
    cryptor->set_packet_trailer_handler(trailer);
    EXPECT_EQ(stand.cryptor->trailer, trailer);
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
    auto bad = cryptor->decrypt("alice", {packet->data, {}, 2});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Decryption failed: Failed to decrypt data packet: bad iv");
    install_frame_cryptor_engine({});
}
