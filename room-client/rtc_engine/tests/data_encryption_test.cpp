/*
 * Checks how outgoing data packets are sealed and how incoming ones become session events. A fake
 * cipher stands in for the real encryption, so each test can switch encryption off, take the
 * cryptor away or change the key. seal_data_packet replaces a packet's value in place, and
 * data_packet_events takes such a packet, opens it with the receiver's cipher and turns the
 * content into events. Opening depends on three things agreeing with the seal: the key index, the
 * iv length and the identity on the outer packet. Packets that fail are judged by the warning they
 * leave in the captured log.
 */
#include "oru/room/rtc_engine/data_encryption.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace oru::room::rtc_engine {
namespace {

// Seals by xor with the key index and appends a tag of the sender's identity, so a
// packet opened for another sender or with another key is refused.
struct XorEncryption final : DataPacketEncryption {
    bool on = true;
    bool cryptor = true;
    // Signed here but unsigned on the wire, hence the casts below. Only its low eight bits take
    // part in the xor, while opening compares the full index.
    std::int32_t key_index = 3;
    proto::EncryptionType type = proto::EncryptionType::Gcm;
    // Gains one entry for each successful seal, so a test can tell both whose identity was used
    // and whether the cipher was called at all.
    std::vector<std::string> sealed_for;

    bool data_channel_encryption_enabled() const override { return on; }
    bool has_data_packet_cryptor() const override { return cryptor; }
    std::int32_t current_key_index() const override { return key_index; }
    proto::EncryptionType encryption_type() const override { return type; }
    // With key index 3 a byte 7 becomes 7 ^ 3 = 4. The identity is appended after the xor and so
    // stays readable at the end, where opening looks for it.
    [[nodiscard]] std::expected<webrtc_binding::EncryptedDataPacket, std::string> encrypt_data(
        std::vector<std::uint8_t> payload, const std::string& identity, std::int32_t index) override {
        // Comes before the identity is recorded, so a refused call leaves sealed_for unchanged.
        if (!cryptor) return std::unexpected(std::string("DataPacketCryptor is not initialized"));
        sealed_for.push_back(identity);
        for (auto& b : payload) b ^= static_cast<std::uint8_t>(index);
        payload.insert(payload.end(), identity.begin(), identity.end());
        // The iv does not affect the xor. Its fixed 12 bytes only give the length check in
        // handle_encrypted_data something to verify.
        return webrtc_binding::EncryptedDataPacket{std::move(payload), std::vector<std::uint8_t>(12, 0xAB),
                                                   static_cast<std::uint32_t>(index)};
    }
    // Undoes encrypt_data. It does not look at the cryptor flag, so when a receiver without a
    // cryptor turns a packet down, that decision comes from the dispatch code and not from here.
    std::optional<std::vector<std::uint8_t>> handle_encrypted_data(std::vector<std::uint8_t> data,
                                                                   std::vector<std::uint8_t> iv, std::uint32_t index,
                                                                   const std::string& identity) override {
        // The size test has to precede std::equal: with data shorter than the identity, the
        // iterator computed from the end would fall before the beginning.
        if (iv.size() != 12 || index != static_cast<std::uint32_t>(key_index) || data.size() < identity.size() ||
            !std::equal(identity.begin(), identity.end(), data.end() - static_cast<std::ptrdiff_t>(identity.size())))
            return std::nullopt;
        // The tag was added unmasked, so it is cut off before the xor. Data holding nothing but
        // the tag opens to an empty vector, which counts as success here.
        data.resize(data.size() - identity.size());
        for (auto& b : data) b ^= static_cast<std::uint8_t>(index);
        return data;
    }
};

// Stamps alice as the sender, the same identity the tests pass to seal_data_packet. The two must
// match, or the tag check refuses the packet on opening.
proto::DataPacket packet_of(proto::DataPacketValue value) {
    proto::DataPacket packet;
    packet.value = std::move(value);
    packet.participant_identity = "alice";
    packet.participant_sid = "PA_alice";
    return packet;
}

TEST(SealDataPacket, EncryptableContentTravelsSealedAndOpensToTheSameContent) {
    const proto::DataPacketValue sealable[] = {
        proto::UserPacket{.payload = {1, 2, 3}, .topic = "t"},
        proto::ChatMessage{.id = "m", .message = "hi"},
        proto::RpcRequest{.id = "r", .method = "m", .payload = "p"},
        proto::RpcAck{.request_id = "r"},
        proto::RpcResponse{"r", std::string("ok")},
        proto::Header{.stream_id = "s", .topic = "t"},
        proto::Chunk{.stream_id = "s", .content = {9}},
        proto::Trailer{.stream_id = "s", .reason = "done"},
    };
    for (const auto& value : sealable) {
        SCOPED_TRACE(value.index());
        // A fresh cipher on each pass keeps sealed_for down to the one entry expected below.
        XorEncryption e2ee;
        auto packet = packet_of(value);
        ASSERT_TRUE(seal_data_packet(packet, &e2ee, "alice"));
        const auto* sealed = std::get_if<proto::EncryptedPacket>(&packet.value);
        ASSERT_NE(sealed, nullptr);
        EXPECT_EQ(sealed->encryption_type, static_cast<std::int32_t>(proto::EncryptionType::Gcm));
        EXPECT_EQ(sealed->key_index, 3u);
        EXPECT_EQ(sealed->iv.size(), 12u);
        // The sender stays readable for the server.
        EXPECT_EQ(packet.participant_identity, "alice");
        EXPECT_EQ(packet.participant_sid, "PA_alice");
        EXPECT_EQ(e2ee.sealed_for, std::vector<std::string>{"alice"});

        // Opened by hand instead of through data_packet_events, so the complete value can be
        // compared with the original and not just the fields an event carries.
        auto plain = e2ee.handle_encrypted_data(sealed->encrypted_value, sealed->iv, sealed->key_index, "alice");
        ASSERT_TRUE(plain);
        auto payload = proto::decode_EncryptedPacketPayload(*plain);
        ASSERT_TRUE(payload);
        EXPECT_EQ(proto::from_encrypted_payload(std::move(payload->value)), value);
    }
}

// Encryption is switched on for the whole table, so the kind of content alone decides that these
// stay clear. The EncryptedPacket entry shows that a sealed value is not wrapped a second time.
TEST(SealDataPacket, OtherContentAndDisabledEncryptionGoAsTheyAre) {
    const proto::DataPacketValue clear[] = {
        std::monostate{},
        proto::ActiveSpeakerUpdate{},
        proto::SipDtmf{.code = 1, .digit = "1"},
        proto::Transcription{.transcribed_participant_identity = "bob"},
        proto::MetricsBatch{.timestamp_ms = 5},
        proto::EncryptedPacket{1, {1}, 2, {3}},
    };
    for (const auto& value : clear) {
        SCOPED_TRACE(value.index());
        XorEncryption e2ee;
        auto packet = packet_of(value);
        ASSERT_TRUE(seal_data_packet(packet, &e2ee, "alice"));
        EXPECT_EQ(packet.value, value);
        EXPECT_TRUE(e2ee.sealed_for.empty());
    }
    // The same content that is sealed above now stays clear, first because encryption is switched
    // off though a cryptor exists, then because no encryption object is given.
    XorEncryption off;
    off.on = false;
    auto packet = packet_of(proto::UserPacket{.payload = {1}});
    ASSERT_TRUE(seal_data_packet(packet, &off, "alice"));
    EXPECT_TRUE(std::holds_alternative<proto::UserPacket>(packet.value));
    auto without = packet_of(proto::UserPacket{.payload = {1}});
    ASSERT_TRUE(seal_data_packet(without, nullptr, "alice"));
    EXPECT_TRUE(std::holds_alternative<proto::UserPacket>(without.value));
}

// Encryption is on but the cryptor is missing. The caller gets an error, not a success with the
// content still clear, and the cipher's own reason is kept at the end of the text.
TEST(SealDataPacket, ARefusedSealFailsThePublish) {
    XorEncryption e2ee;
    e2ee.cryptor = false;
    auto packet = packet_of(proto::UserPacket{.payload = {1}});
    auto sealed = seal_data_packet(packet, &e2ee, "alice");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().text(),
              "internal error: Failed to encrypt data packet: DataPacketCryptor is not initialized");
}

TEST(DataPacketEvents, ASealedPacketIsOpenedAndReportedWithItsEncryptionType) {
    XorEncryption e2ee;
    auto user = packet_of(proto::UserPacket{.payload = {7, 8}, .topic = "chat"});
    ASSERT_TRUE(seal_data_packet(user, &e2ee, "alice"));
    auto events = data_packet_events(user, DataPacketKind::Reliable, &e2ee);
    ASSERT_EQ(events.size(), 1u);
    const auto* data = std::get_if<se::Data>(&events[0].value);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->payload, (std::vector<std::uint8_t>{7, 8}));
    EXPECT_EQ(data->topic, std::optional<std::string>("chat"));
    EXPECT_EQ(data->participant_identity, std::optional<std::string>("alice"));
    EXPECT_EQ(data->participant_sid, std::optional<std::string>("PA_alice"));
    EXPECT_EQ(data->encryption_type, proto::EncryptionType::Gcm);

    // A stream header takes a different event type, which has to carry the encryption type as
    // well.
    auto header = packet_of(proto::Header{.stream_id = "s"});
    ASSERT_TRUE(seal_data_packet(header, &e2ee, "alice"));
    events = data_packet_events(header, DataPacketKind::Reliable, &e2ee);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<se::DataStreamHeader>(events[0].value));
    EXPECT_EQ(std::get<se::DataStreamHeader>(events[0].value).encryption_type, proto::EncryptionType::Gcm);

    // A clear packet says so.
    events = data_packet_events(packet_of(proto::UserPacket{.payload = {1}}), DataPacketKind::Lossy, &e2ee);
    ASSERT_EQ(events.size(), 1u);
    // The receiver still has encryption on, so None describes how this packet arrived and not how
    // the receiver is set up.
    EXPECT_EQ(std::get<se::Data>(events[0].value).encryption_type, proto::EncryptionType::None);
}

TEST(DataPacketEvents, WhatCannotBeOpenedIsDroppedWithItsWarning) {
    XorEncryption sender;
    auto sealed = packet_of(proto::UserPacket{.payload = {1, 2}});
    ASSERT_TRUE(seal_data_packet(sealed, &sender, "alice"));

    struct Case {
        const char* name;
        proto::DataPacket packet;
        // Alters a receiver that otherwise matches the sender, so each case differs from a working
        // one in a single respect.
        std::function<void(XorEncryption&)> receiver;
        std::string warning;
    };
    // Opens, but to bytes that are no payload record (field 15, wire type 7).
    auto garbage = sealed;
    // Opening xors the first byte back: 0x7F ^ 3 is 0x7C, and 0x7C ^ 3 is 0x7F again. The tag, iv
    // and key index remain valid, so the failure comes from decoding and not from the cipher.
    std::get<proto::EncryptedPacket>(garbage.value).encrypted_value = {0x7F ^ 3, 'a', 'l', 'i', 'c', 'e'};
    auto empty = sealed;
    // Only the tag is left, so opening yields zero bytes. That gets past decoding but holds no
    // content, hence a different warning from the garbage case.
    std::get<proto::EncryptedPacket>(empty.value).encrypted_value = {'a', 'l', 'i', 'c', 'e'};
    auto other_sender = sealed;
    // Changed after sealing, so the data still ends in alice while the tag is checked against
    // mallory.
    other_sender.participant_identity = "mallory";
    const Case cases[] = {
        {"wrong key", sealed, [](XorEncryption& e) { e.key_index = 4; }, "Failed to decrypt data packet from alice"},
        {"other sender", other_sender, [](XorEncryption&) {}, "Failed to decrypt data packet from mallory"},
        {"no cryptor", sealed, [](XorEncryption& e) { e.cryptor = false; },
         "Received encrypted data packet but E2EE is not enabled"},
        {"not a payload", garbage, [](XorEncryption&) {}, "Failed to decode decrypted payload: "},
        {"no content", empty, [](XorEncryption&) {}, "Failed to decrypt encrypted payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::reset_log_limits();  // a peer's lines are limited per place; each case looks at its first
        LogCapture log("rtc_engine::rtc_session");
        XorEncryption receiver;
        c.receiver(receiver);
        EXPECT_TRUE(data_packet_events(c.packet, DataPacketKind::Reliable, &receiver).empty());
        // A substring search, because the decoding warning goes on with a reason the table does
        // not spell out.
        EXPECT_NE(log.text().find("warning " + c.warning), std::string::npos) << log.text();
    }
    base::reset_log_limits();
    LogCapture log("rtc_engine::rtc_session");
    // A null encryption object is handled like a receiver without a cryptor and logs the same
    // warning.
    EXPECT_TRUE(data_packet_events(sealed, DataPacketKind::Reliable, nullptr).empty());
    EXPECT_NE(log.text().find("Received encrypted data packet but E2EE is not enabled"), std::string::npos);
}

TEST(DataPacketEvents, EachKindOfContentBecomesItsEventOrNothing) {
    // Speaker updates come by signalling; over data they would be reported twice.
    for (const proto::DataPacketValue& silent :
         {proto::DataPacketValue{proto::ActiveSpeakerUpdate{{{"PA_x", 1, true}}}},
          proto::DataPacketValue{proto::MetricsBatch{}}}) {
        LogCapture capture("rtc_engine::rtc_session");
        EXPECT_TRUE(data_packet_events(packet_of(silent), DataPacketKind::Lossy, nullptr).empty()) << silent.index();
        // An empty log shows these kinds are passed over on purpose, unlike the packets above that
        // are dropped with a warning.
        EXPECT_EQ(capture.text(), "");
    }

    auto dtmf = data_packet_events(packet_of(proto::SipDtmf{5, "5"}), DataPacketKind::Reliable, nullptr);
    ASSERT_EQ(dtmf.size(), 1u);
    const auto* digit = std::get_if<se::SipDTMF>(&dtmf[0].value);
    ASSERT_NE(digit, nullptr);
    EXPECT_EQ(digit->participant_identity, "alice");
    EXPECT_EQ(digit->code, 5u);
    EXPECT_EQ(digit->digit, "5");
    // An empty digit becomes nullopt instead of an empty string, and the event is still delivered.
    auto no_digit = data_packet_events(packet_of(proto::SipDtmf{11, ""}), DataPacketKind::Reliable, nullptr);
    ASSERT_EQ(no_digit.size(), 1u);
    EXPECT_EQ(std::get<se::SipDTMF>(no_digit[0].value).digit, std::nullopt);

    proto::Transcription said{"bob", "TR_b", {proto::TranscriptionSegment{"s1", "hello", 1, 2, true, "en"}}};
    auto heard = data_packet_events(packet_of(said), DataPacketKind::Reliable, nullptr);
    ASSERT_EQ(heard.size(), 1u);
    const auto* transcription = std::get_if<se::Transcription>(&heard[0].value);
    ASSERT_NE(transcription, nullptr);
    // The transcribed participant, not the sender of the packet.
    EXPECT_EQ(transcription->participant_identity, "bob");
    EXPECT_EQ(transcription->track_sid, "TR_b");
    EXPECT_EQ(transcription->segments, said.segments);
}

// The sid and the identity are settled separately. The outer value wins if usable, then the inner
// one, else nullopt. A sid of "bogus" is not usable: as the outer sid it gives way to PA_in, as
// the inner one it leaves nothing. The flags are set only where the inner value was taken.
TEST(DataPacketEvents, AUserPacketNamesItsOwnSenderWhenThePacketDoesNot) {
    const struct {
        const char* outer_sid;
        const char* outer_identity;
        const char* inner_sid;
        const char* inner_identity;
        std::optional<std::string> want_sid, want_identity;
        // Whether the room is told the sender wrote the sid or the identity itself.
        bool sid_from_sender = false, identity_from_sender = false;
    } cases[] = {
        {"PA_out", "out", "PA_in", "in", "PA_out", "out"},
        {"", "", "PA_in", "in", "PA_in", "in", true, true},
        {"bogus", "", "PA_in", "", "PA_in", std::nullopt, true, false},
        {"", "out", "bogus", "in", std::nullopt, "out"},
        {"", "out", "PA_in", "", "PA_in", "out", true, false},
        {"PA_out", "", "", "in", "PA_out", "in", false, true},
        {"", "", "", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.outer_sid) + "/" + c.inner_sid);
        // Built by hand, since packet_of would fill in an outer sender and hide the cases where it
        // is empty.
        proto::DataPacket packet;
        packet.participant_sid = c.outer_sid;
        packet.participant_identity = c.outer_identity;
        packet.value =
            proto::UserPacket{.participant_sid = c.inner_sid, .payload = {7}, .participant_identity = c.inner_identity};
        auto events = data_packet_events(packet, DataPacketKind::Reliable, nullptr);
        ASSERT_EQ(events.size(), 1u);
        const auto& data = std::get<se::Data>(events[0].value);
        EXPECT_EQ(data.participant_sid, c.want_sid);
        EXPECT_EQ(data.participant_identity, c.want_identity);
        EXPECT_EQ(data.sid_from_sender, c.sid_from_sender);
        EXPECT_EQ(data.identity_from_sender, c.identity_from_sender);
    }
}

}  // namespace
}  // namespace oru::room::rtc_engine
