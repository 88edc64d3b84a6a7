// The data-packet family: what each record writes, byte for byte, and that it reads
// back as the same value (presence of optional fields included).

#include "test_util.hpp"

#include <cmath>
#include <limits>

namespace oru::room::proto {
namespace {

using test::hex;
using test::to_hex;

// The packet's bytes; they must read back as the same packet.
std::string packet_bytes(const DataPacket& p) {
    const auto [bytes, sequence] = encode_DataPacket(p);
    // The encoder hands back the sequence alongside the bytes, and it must match the one in the
    // packet.
    EXPECT_EQ(sequence, p.sequence);
    const auto back = decode_DataPacket(bytes);
    EXPECT_TRUE(back) << back.error().text();
    // EXPECT_TRUE does not stop the test, so the result is checked again before it is
    // dereferenced.
    if (back) {
        // Equality covers the whole packet, so a value holding a NaN cannot go through this
        // helper; the NaN cases encode their record directly.
        EXPECT_EQ(*back, p) << to_hex(bytes);
    }
    return to_hex(bytes);
}

// With the other packet fields left at their defaults, the output is just the value's key, its
// length and its body.
std::string value_bytes(DataPacketValue v) { return packet_bytes(DataPacket{.value = std::move(v)}); }

TEST(DataPacketCodec, Envelope) {
    EXPECT_EQ(packet_bytes({}), "");
    // A negative 32-bit number is sign-extended to 64 bits before it is written, hence ten varint
    // bytes after the key.
    EXPECT_EQ(packet_bytes({.kind = -1}), "08 ff ff ff ff ff ff ff ff ff 01");
    // An empty string in a repeated field is still an element and is written with length 0.
    EXPECT_EQ(packet_bytes({.destination_identities = {"", "b"}}), "2a 00 2a 01 62");
    // Field numbers from 16 up need a two-byte key: 80 01 is 128, field 16 as a varint, and 8a 01
    // is 138, field 17 with a length.
    EXPECT_EQ(packet_bytes({.sequence = 7, .participant_sid = "PA_x"}), "80 01 07 8a 01 04 50 41 5f 78");
    // The value comes right after kind, whatever member it holds.
    EXPECT_EQ(packet_bytes({.kind = 1, .value = EncryptedPacket{}, .participant_identity = "a"}),
              "08 01 92 01 00 22 01 61");
}

TEST(DataPacketCodec, EncryptedPackets) {
    // The key 92 01 is field 18, and 0b counts the 11 bytes of the four inner fields.
    EXPECT_EQ(value_bytes(EncryptedPacket{.encryption_type = 1, .iv = {9}, .key_index = 2, .encrypted_value = {7, 7}}),
              "92 01 0b 08 01 12 01 09 18 02 22 02 07 07");
    EXPECT_EQ(encode_EncryptedPacketPayload({}), Bytes{});

    // A user packet encrypted: 0x0A, length, the user packet's encoding.
    const UserPacket user{.payload = {1, 2}};
    const auto converted = to_encrypted_payload(user);
    ASSERT_TRUE(converted);
    const Bytes payload = encode_EncryptedPacketPayload({*converted});
    EXPECT_EQ(to_hex(payload), "0a 04 12 02 01 02");
    const auto back = decode_EncryptedPacketPayload(payload);
    ASSERT_TRUE(back);
    EXPECT_EQ(from_encrypted_payload(back->value), DataPacketValue{user});

    // A chat message arriving encrypted as field 3 is the same value as field 9 in the clear.
    const auto chat = decode_EncryptedPacketPayload(hex("1a 03 22 01 61"));
    ASSERT_TRUE(chat);
    EXPECT_EQ(from_encrypted_payload(chat->value), DataPacketValue{ChatMessage{.message = "a"}});

    // These alternatives, the already encrypted packet and the empty value among them, have no
    // encrypted form, so the conversion must come back empty. The index in the message tells which
    // one failed.
    for (const DataPacketValue& clear :
         {DataPacketValue{ActiveSpeakerUpdate{}}, DataPacketValue{SipDtmf{}}, DataPacketValue{Transcription{}},
          DataPacketValue{MetricsBatch{}}, DataPacketValue{EncryptedPacket{}}, DataPacketValue{}}) {
        EXPECT_FALSE(to_encrypted_payload(clear)) << clear.index();
    }
}

TEST(DataPacketCodec, Rpc) {
    // A member that is set is written even when all its fields are default; the empty body is what
    // tells the reader which member the packet holds.
    EXPECT_EQ(value_bytes(RpcRequest{}), "52 00");
    // The timeout 1500 becomes dc 0b: 1500 = 11 * 128 + 92, and 92 with the continuation bit is
    // dc. The body is 17 bytes, hence 11 in hex.
    EXPECT_EQ(value_bytes(RpcRequest{.id = "i",
                                     .method = "m",
                                     .payload = "p",
                                     .response_timeout_ms = 1500,
                                     .version = 1,
                                     .compressed_payload = {0}}),
              "52 11 0a 01 69 12 01 6d 1a 01 70 20 dc 0b 28 01 32 01 00");
    EXPECT_EQ(value_bytes(RpcAck{}), "5a 00");
    // An empty payload is a payload, not no value; a default error is still an error.
    EXPECT_EQ(value_bytes(RpcResponse{.request_id = "r", .value = std::string{}}), "62 05 0a 01 72 12 00");
    EXPECT_EQ(value_bytes(RpcResponse{.value = RpcError{}}), "62 02 1a 00");
    // The type held selects the field: a string goes to field 2, an error to field 3 and bytes to
    // field 4, so an empty Bytes differs from an empty string on the wire.
    EXPECT_EQ(value_bytes(RpcResponse{.value = Bytes{}}), "62 02 22 00");
    EXPECT_EQ(value_bytes(RpcResponse{.request_id = "r"}), "62 03 0a 01 72");
    // Lengths nest: the error body is 9 bytes, and its key and length bring the response to 11, or
    // 0b.
    EXPECT_EQ(value_bytes(RpcResponse{.value = RpcError{.code = 1500, .message = "x", .data = "y"}}),
              "62 0b 1a 09 08 dc 0b 12 01 78 1a 01 79");
}

TEST(DataPacketCodec, UserPacketsAndChat) {
    // The topic is optional, so an empty one that is present is written as 22 00, while the next
    // case, without a topic, writes nothing for it.
    EXPECT_EQ(value_bytes(UserPacket{.topic = ""}), "12 02 22 00");
    EXPECT_EQ(value_bytes(UserPacket{}), "12 00");
    EXPECT_EQ(value_bytes(UserPacket{.start_time = 0}), "12 02 48 00");
    // Order and the empty middle entry both survive, since each element carries its own key.
    EXPECT_EQ(value_bytes(UserPacket{.destination_identities = {"a", "", "c"}}), "12 08 32 01 61 32 00 32 01 63");
    // Fields come out in ascending number whatever their meaning; topic, destination identities
    // and start time are unset and leave no bytes.
    EXPECT_EQ(value_bytes(UserPacket{.participant_sid = "s",
                                     .payload = {1},
                                     .destination_sids = {"d"},
                                     .participant_identity = "i",
                                     .id = "x",
                                     .end_time = 3,
                                     .nonce = {5}}),
              "12 14 0a 01 73 12 01 01 1a 01 64 2a 01 69 42 01 78 50 03 5a 01 05");
    EXPECT_EQ(value_bytes(ChatMessage{.id = "1", .timestamp = 5, .message = "m"}), "4a 08 0a 01 31 10 05 22 01 6d");
    // An edit timestamp of 0 is written because the field tracks presence, whereas a plain
    // timestamp of 0 is left out, as this same case shows.
    EXPECT_EQ(value_bytes(ChatMessage{.edit_timestamp = 0}), "4a 02 18 00");
    EXPECT_EQ(value_bytes(ChatMessage{.timestamp = -1}), "4a 0b 10 ff ff ff ff ff ff ff ff ff 01");
    EXPECT_EQ(value_bytes(ChatMessage{.deleted = true, .generated = true}), "4a 04 28 01 30 01");
}

TEST(DataPacketCodec, DtmfAndSpeakers) {
    EXPECT_EQ(value_bytes(SipDtmf{}), "32 00");
    EXPECT_EQ(value_bytes(SipDtmf{.code = 1, .digit = "#"}), "32 05 18 01 22 01 23");
    EXPECT_EQ(value_bytes(ActiveSpeakerUpdate{}), "1a 00");
    // The level 0.5 is four little-endian bytes, 00 00 00 3f, after key 15. The default speaker in
    // the middle keeps its place as 0a 00.
    EXPECT_EQ(value_bytes(ActiveSpeakerUpdate{{{.sid = "a", .level = 0.5f, .active = true}, {}, {.sid = "c"}}}),
              "1a 13 0a 0a 0a 01 61 15 00 00 00 3f 18 01 0a 00 0a 03 0a 01 63");
    // A negative zero is left out, a NaN written.
    EXPECT_EQ(to_hex(encode(SpeakerInfo{.level = -0.0f})), "");
    const Bytes nan = encode(SpeakerInfo{.level = std::numeric_limits<float>::quiet_NaN()});
    // This has to stop the test on a mismatch, because the next check indexes into the bytes. Only
    // size and key are compared, leaving the NaN's exact bits open.
    ASSERT_EQ(nan.size(), 5u);
    EXPECT_EQ(nan[0], 0x15);
    const auto back = decode<SpeakerInfo>(nan);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::isnan(back->level));
}

TEST(DataPacketCodec, DataStreams) {
    EXPECT_EQ(value_bytes(Header{.total_length = 0}), "6a 02 28 00");
    EXPECT_EQ(value_bytes(Header{.inline_content = Bytes{}}), "6a 02 5a 00");
    // Both content headers may be empty, so the key alone tells them apart: 52 for bytes, 4a for
    // text.
    EXPECT_EQ(value_bytes(Header{.content_header = ByteHeader{}}), "6a 02 52 00");
    EXPECT_EQ(value_bytes(Header{.content_header = TextHeader{}}), "6a 02 4a 00");
    // The numbers 9 and 5 must pass through encoding and decoding unchanged. The content header,
    // field 9, precedes the compression, field 12.
    EXPECT_EQ(value_bytes(Header{.content_header = TextHeader{.operation_type = 9}, .compression = 5}),
              "6a 06 4a 02 08 09 60 05");
    // The attribute is a nested entry with the key as field 1 and the value as field 2. Its empty
    // value is dropped, leaving 42 03 0a 01 6b.
    EXPECT_EQ(value_bytes(Header{.stream_id = "s",
                                 .timestamp = 2,
                                 .topic = "t",
                                 .mime_type = "m",
                                 .encryption_type = 1,
                                 .attributes = {{"k", ""}},
                                 .inline_content = Bytes{4},
                                 .compression = 1}),
              "6a 17 0a 01 73 10 02 1a 01 74 22 01 6d 38 01 42 03 0a 01 6b 5a 01 04 60 01");
    // With key and value both empty the entry has no body, yet it is still written, so the map
    // reads back with one element.
    EXPECT_EQ(value_bytes(Header{.attributes = {{"", ""}}}), "6a 02 42 00");
    // The version of -1 takes eleven bytes with its key. The empty iv is present and so ends the
    // chunk as 2a 00.
    EXPECT_EQ(value_bytes(Chunk{.stream_id = "s", .chunk_index = 1, .content = {9}, .version = -1, .iv = Bytes{}}),
              "72 15 0a 01 73 10 01 1a 01 09 20 ff ff ff ff ff ff ff ff ff 01 2a 00");
    EXPECT_EQ(value_bytes(Trailer{.stream_id = "s", .reason = "r", .attributes = {{"a", "b"}}}),
              "7a 0e 0a 01 73 12 01 72 1a 06 0a 01 61 12 01 62");
}

// The text-header writer as the stream header's content header uses it.
TEST(DataPacketCodec, TextHeaderEncoder) {
    struct Case {
        TextHeader header;
        const char* body;
    };
    const Case cases[] = {
        {{}, ""},
        {{.operation_type = 1}, "08 01"},
        {{.version = -1}, "10 ff ff ff ff ff ff ff ff ff 01"},
        {{.attached_stream_ids = {"", "x"}}, "22 00 22 01 78"},
        {{.generated = true}, "28 01"},
        {{.operation_type = 3, .reply_to_stream_id = "ab", .attached_stream_ids = {"x"}, .generated = true},
         "08 03 1a 02 61 62 22 01 78 28 01"},
        {{.operation_type = 7}, "08 07"},
    };
    for (const auto& c : cases) {
        Bytes body;
        encode_text_header(c.header, body);
        EXPECT_EQ(to_hex(body), c.body);
        // The computed length must agree with the bytes really written, or a length prefix based
        // on it would misplace everything that follows.
        EXPECT_EQ(text_header_encoded_len(c.header), body.size());
        Bytes content;
        encode_content_header(c.header, content);
        // One byte is enough for the length because the bodies in the table are shorter than 128
        // bytes.
        Bytes expected{0x4a, static_cast<std::uint8_t>(body.size())};
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(content, expected);
    }
    Bytes byte_header;
    encode_content_header(ByteHeader{.name = "f"}, byte_header);
    EXPECT_EQ(to_hex(byte_header), "52 03 0a 01 66");
}

TEST(DataPacketCodec, Transcriptions) {
    EXPECT_EQ(value_bytes(Transcription{}), "3a 00");
    // The default first segment is kept as 22 00, so the second one stays second. That one has a
    // 17-byte body, shown as 11.
    EXPECT_EQ(
        value_bytes(Transcription{
            .transcribed_participant_identity = "p",
            .track_id = "t",
            .segments = {{},
                         {.id = "1", .text = "hi", .start_time = 1, .end_time = 2, .final = true, .language = "en"}}}),
        "3a 1b 12 01 70 1a 01 74 22 00 22 11 0a 01 31 12 02 68 69 18 01 20 02 28 01 32 02 65 6e");
    // The largest 64-bit value takes nine ff bytes and a final 01, the highest last byte a
    // ten-byte varint can have.
    EXPECT_EQ(value_bytes(Transcription{.segments = {{.start_time = std::numeric_limits<std::uint64_t>::max()}}}),
              "3a 0d 22 0b 18 ff ff ff ff ff ff ff ff ff 01");
}

TEST(DataPacketCodec, Metrics) {
    // A default Timestamp that is present writes an empty body, which keeps it distinct from an
    // absent one.
    EXPECT_EQ(value_bytes(MetricsBatch{.normalized_timestamp = Timestamp{}}), "42 02 12 00");
    EXPECT_EQ(value_bytes(MetricsBatch{.str_data = {"", "a"}}), "42 05 1a 00 1a 01 61");
    EXPECT_EQ(value_bytes(MetricsBatch{.time_series = {{}}}), "42 02 22 00");
    // The end timestamp tracks presence, so 0 gives the event a body of 28 00; the default event
    // in the next case has none.
    EXPECT_EQ(value_bytes(MetricsBatch{.events = {{.end_timestamp_ms = 0}}}), "42 04 2a 02 28 00");
    EXPECT_EQ(value_bytes(MetricsBatch{.events = {{}}}), "42 02 2a 00");
    // The nanos are sign-extended like the packet's kind, so -1 fills ten bytes and the timestamp
    // body reaches 13.
    EXPECT_EQ(value_bytes(MetricsBatch{.normalized_timestamp = Timestamp{.seconds = 1, .nanos = -1}}),
              "42 0f 12 0d 08 01 10 ff ff ff ff ff ff ff ff ff 01");
    // A zero sample value (either sign) is left out; NaN is written.
    EXPECT_EQ(value_bytes(MetricsBatch{.time_series = {{.samples = {{.value = -0.0f}}}}}), "42 04 22 02 22 00");
    const Bytes nan = encode(MetricSample{.value = std::numeric_limits<float>::quiet_NaN()});
    EXPECT_EQ(nan.size(), 5u);
    EXPECT_EQ(nan[0], 0x1d);
    // Checks nesting three levels deep. The sample takes 7 bytes, the series around it 17 and the
    // event 11; with their keys, lengths and the batch timestamp that makes 34, or 22 in hex.
    EXPECT_EQ(
        value_bytes(MetricsBatch{.timestamp_ms = 1,
                                 .time_series = {{.label = 1,
                                                  .participant_identity = 2,
                                                  .track_sid = 3,
                                                  .samples = {{.timestamp_ms = 4, .value = 1.0f}},
                                                  .rid = 5}},
                                 .events = {{.label = 6,
                                             .start_timestamp_ms = 7,
                                             .normalized_end_timestamp = Timestamp{},
                                             .metadata = "m",
                                             .rid = 8}}}),
        "42 22 08 01 22 11 08 01 10 02 18 03 22 07 08 04 1d 00 00 80 3f 28 05 2a 0b 08 06 20 07 3a 00 42 01 6d 48 08");
}

// The comparison happens inside packet_bytes, so the returned hex is dropped; only the equality of
// the decoded packet matters here.
TEST(DataPacketCodec, EveryPacketReadsBackWithItsPresence) {
    // Present-but-empty and absent stay apart through a round trip.
    for (const DataPacketValue& v :
         {DataPacketValue{UserPacket{.topic = "", .id = "", .start_time = 0, .end_time = 0}},
          DataPacketValue{UserPacket{}}, DataPacketValue{Header{.total_length = 0, .inline_content = Bytes{}}},
          DataPacketValue{Chunk{.iv = Bytes{}}}, DataPacketValue{Chunk{}},
          DataPacketValue{
              MetricsBatch{.events = {{.end_timestamp_ms = 0, .normalized_start_timestamp = Timestamp{}}}}}}) {
        (void)value_bytes(v);
    }
}

}  // namespace
}  // namespace oru::room::proto
