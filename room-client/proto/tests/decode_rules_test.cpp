// The shared decode rules, as a table of byte strings and what they read as: the
// canonical re-encoding of the record ("= ..."), or the decode error's exact text.

#include "test_util.hpp"

namespace oru::room::proto {
namespace {

using test::hex;
using test::reencode;

// Feeds hand-written wire bytes to the decoder and pins down what comes back, either the bytes the
// decoded record writes again or the full error text. The table drives one test through a function
// pointer per record type, so a new rule needs only a new row. The nesting tests build their input
// in code instead, because a hundred groups are too long to write by hand, and find the exact
// depth at which decoding starts to fail. The last test looks at the error as data, its list of
// pairs and its bare description, where the table sees only the joined text.
struct Case {
    // Label of the row, printed on failure; the decoder never sees it.
    const char* what;
    // Decodes the input as one record type and gives back a string in both outcomes, so success
    // and failure rows share one comparison.
    std::string (*run)(std::string_view);
    // Wire bytes in hex separated by spaces; an empty string is an empty buffer, which decodes to
    // a record with every field at its default.
    const char* input;
    // Compared character for character. A leading "= " marks a successful decode, so "= " alone
    // means the record was accepted and writes no bytes.
    const char* expected;
};

// The four short names are instantiations of one template, all with the signature that Case::run
// holds. They only keep the rows readable.
constexpr auto DP = &reencode<DataPacket>;
constexpr auto SR = &reencode<SignalResponse>;
constexpr auto PI = &reencode<ParticipantInfo>;
constexpr auto EPP = &reencode<EncryptedPacketPayload>;

// A string literal, so it joins at compile time with the literals after it. What follows in a row
// is the chain of pairs, innermost first, and then the description.
#define ERR "failed to decode Protobuf message: "
#define NOT_UTF8 "invalid string value: data is not UTF-8 encoded"

// A key is the field number times 8 plus the wire type, itself a varint: 22 is 34, field 4
// length-delimited, and a0 01 is 160, field 20 as a varint. In the row that keeps the low 32 bits,
// 80 01 is field 16 and 81 80 80 80 10 is 2^32 + 1, which is written back as 01. Expected bytes
// can differ from the input in order and length, since unknown fields vanish, lists are packed and
// a repeated single record becomes one: two 3-byte user packets come out as one of 6.
const Case cases[] = {
    // Framing and keys.
    {"empty buffer", DP, "", "= "},
    {"unknown varint field skipped", DP, "a0 01 05 22 01 61", "= 22 01 61"},
    {"unknown 64-bit field skipped", DP, "a1 01 01 02 03 04 05 06 07 08 22 01 61", "= 22 01 61"},
    {"unknown length-delimited field skipped", DP, "a2 01 02 ff ff 22 01 61", "= 22 01 61"},
    {"unknown 32-bit field skipped", DP, "a5 01 01 02 03 04 22 01 61", "= 22 01 61"},
    {"unknown group with an inner group skipped", DP, "a3 01 08 01 ab 01 ac 01 a4 01 22 01 61", "= 22 01 61"},
    {"end group on its own", DP, "a4 01", ERR "unexpected end group tag"},
    {"end group of another field", DP, "a3 01 ac 01", ERR "unexpected end group tag"},
    {"group never closed", DP, "a3 01", ERR "invalid varint"},
    {"unknown 64-bit field cut short", DP, "a1 01 01 02", ERR "buffer underflow"},
    {"field number 0", DP, "00", ERR "invalid tag value: 0"},
    {"key above 32 bits", DP, "88 80 80 80 10", ERR "invalid key value: 4294967304"},
    {"wire type 6", DP, "0e", ERR "invalid wire type value: 6"},
    {"wire type 7", DP, "0f", ERR "invalid wire type value: 7"},
    {"key cut off", DP, "80", ERR "invalid varint"},
    // Field readers add their (record, field) pair.
    {"varint cut off in a field", DP, "08 80", ERR "DataPacket.kind: invalid varint"},
    {"tenth varint byte above 1", DP, "08 ff ff ff ff ff ff ff ff ff 02", ERR "DataPacket.kind: invalid varint"},
    {"ten-byte varint of -1", DP, "08 ff ff ff ff ff ff ff ff ff 01", "= 08 ff ff ff ff ff ff ff ff ff 01"},
    {"kind sent length-delimited", DP, "0a 00",
     ERR "DataPacket.kind: invalid wire type: LengthDelimited (expected Varint)"},
    {"identity not UTF-8", DP, "22 01 ff", ERR "DataPacket.participant_identity: " NOT_UTF8},
    {"overlong UTF-8", DP, "22 02 c0 80", ERR "DataPacket.participant_identity: " NOT_UTF8},
    {"UTF-8 of a surrogate", DP, "22 03 ed a0 80", ERR "DataPacket.participant_identity: " NOT_UTF8},
    {"four-byte UTF-8 accepted", DP, "22 04 f0 9f 98 80", "= 22 04 f0 9f 98 80"},
    {"sid runs past the end", DP, "8a 01 05 61", ERR "DataPacket.participant_sid: buffer underflow"},
    {"sequence keeps its low 32 bits", DP, "80 01 81 80 80 80 10", "= 80 01 01"},
    {"huge declared length", DP, "22 ff ff ff ff ff ff ff ff 7f",
     ERR "DataPacket.participant_identity: buffer underflow"},
    // Nested records.
    {"member skip fails: only the oneof's pair", DP, "12 02 3a 05", ERR "DataPacket.value: buffer underflow"},
    {"member field crosses its end", DP, "12 02 0a 02 61 62", ERR "DataPacket.value: delimited length exceeded"},
    {"member longer than the input", DP, "12 05 00", ERR "DataPacket.value: buffer underflow"},
    {"bad topic", DP, "12 03 22 01 ff", ERR "UserPacket.topic: DataPacket.value: " NOT_UTF8},
    {"bad destination identity", DP, "12 03 32 01 ff",
     ERR "UserPacket.destination_identities: DataPacket.value: " NOT_UTF8},
    {"user packet field 7 skipped", DP, "12 04 38 01 22 00", "= 12 02 22 00"},
    {"another member replaces", DP, "12 00 4a 00", "= 4a 00"},
    {"the same member merges", DP, "12 03 0a 01 61 12 03 2a 01 62", "= 12 06 0a 01 61 2a 01 62"},
    {"value written after kind, before identity", DP, "22 01 61 92 01 00 08 01", "= 08 01 92 01 00 22 01 61"},
    {"speaker level as a varint", DP, "1a 04 0a 02 10 00",
     ERR "SpeakerInfo.level: ActiveSpeakerUpdate.speakers: DataPacket.value: invalid wire type: Varint (expected "
         "ThirtyTwoBit)"},
    {"speaker level cut short", DP, "1a 06 0a 04 15 00 00 00",
     ERR "SpeakerInfo.level: ActiveSpeakerUpdate.speakers: DataPacket.value: buffer underflow"},
    {"dtmf fields 1 and 2 skipped", DP, "32 08 08 01 12 00 18 05 22 00", "= 32 02 18 05"},
    {"bad attached stream id", DP, "6a 05 4a 03 22 01 ff",
     ERR "TextHeader.attached_stream_ids: Header.content_header: DataPacket.value: " NOT_UTF8},
    {"text header twice merges", DP, "6a 0e 4a 05 22 01 61 10 01 4a 05 22 01 62 10 02",
     "= 6a 0a 4a 08 10 02 22 01 61 22 01 62"},
    {"text then byte header", DP, "6a 04 4a 00 52 00", "= 6a 02 52 00"},
    {"byte then text header", DP, "6a 04 52 00 4a 00", "= 6a 02 4a 00"},
    {"header field 6 skipped", DP, "6a 02 30 05", "= 6a 00"},
    {"attribute: last entry for a key wins", DP, "6a 10 42 06 0a 01 6b 12 01 31 42 06 0a 01 6b 12 01 32",
     "= 6a 08 42 06 0a 01 6b 12 01 32"},
    {"attribute without a key", DP, "6a 05 42 03 12 01 31", "= 6a 05 42 03 12 01 31"},
    {"bad attribute key: the owner's pair only", DP, "6a 05 42 03 0a 01 ff",
     ERR "Header.attributes: DataPacket.value: " NOT_UTF8},
    {"compression and operation kept as numbers", DP, "6a 06 60 05 4a 02 08 09", "= 6a 06 4a 02 08 09 60 05"},
    {"sample value as a varint", DP, "42 06 22 04 22 02 18 00",
     ERR "MetricSample.value: TimeSeriesMetric.samples: MetricsBatch.time_series: DataPacket.value: invalid wire type: "
         "Varint (expected ThirtyTwoBit)"},
    {"two normalized timestamps merge", DP, "42 08 12 02 08 05 12 02 10 07", "= 42 06 12 04 08 05 10 07"},
    {"bad segment text", DP, "3a 05 22 03 12 01 ff",
     ERR "TranscriptionSegment.text: Transcription.segments: DataPacket.value: " NOT_UTF8},
    {"final flag named r#final", DP, "3a 04 22 02 2a 00",
     ERR "TranscriptionSegment.r#final: Transcription.segments: DataPacket.value: invalid wire type: LengthDelimited "
         "(expected Varint)"},
    {"transcription field 1 skipped", DP, "3a 02 0a 00", "= 3a 00"},
    {"bad rpc error message", DP, "62 05 1a 03 12 01 ff",
     ERR "RpcError.message: RpcResponse.value: DataPacket.value: " NOT_UTF8},
    {"rpc timeout length-delimited", DP, "52 02 22 00",
     ERR "RpcRequest.response_timeout_ms: DataPacket.value: invalid wire type: LengthDelimited (expected Varint)"},
    {"rpc timeout keeps low 32 bits", DP, "52 06 20 85 80 80 80 10", "= 52 02 20 05"},
    {"payload then error", DP, "62 04 12 00 1a 00", "= 62 02 1a 00"},
    {"error then payload", DP, "62 04 1a 00 12 00", "= 62 02 12 00"},
    {"error twice merges", DP, "62 0a 1a 02 08 07 1a 04 12 02 6d 6d", "= 62 08 1a 06 08 07 12 02 6d 6d"},
    {"compressed payload cut short", DP, "62 02 22 05", ERR "RpcResponse.value: DataPacket.value: buffer underflow"},
    {"chat deleted 2 reads as true", DP, "4a 02 28 02", "= 4a 02 28 01"},
    // The encrypted payload.
    {"payload field 2 skipped", EPP, "12 00", "= "},
    {"payload chat message", EPP, "1a 03 22 01 61", "= 1a 03 22 01 61"},
    {"payload member failing", EPP, "0a 03 22 01 ff", ERR "UserPacket.topic: EncryptedPacketPayload.value: " NOT_UTF8},
    // The signalling envelope.
    {"empty frame", SR, "", "= "},
    {"only field 7", SR, "3a 00", "= "},
    {"only field 32", SR, "82 02 00", "= "},
    {"answer then offer", SR, "12 00 1a 00", "= 1a 00"},
    {"offer then answer", SR, "1a 00 12 00", "= 12 00"},
    {"update twice appends", SR, "2a 05 0a 03 0a 01 61 2a 05 0a 03 0a 01 62", "= 2a 0a 0a 03 0a 01 61 0a 03 0a 01 62"},
    {"join then leave", SR, "0a 00 42 00", "= 42 00"},
    {"pong", SR, "90 01 05", "= 90 01 05"},
    {"pong sent length-delimited", SR, "92 01 00",
     ERR "SignalResponse.message: invalid wire type: LengthDelimited (expected Varint)"},
    {"refresh token not UTF-8", SR, "82 01 01 ff", ERR "SignalResponse.message: " NOT_UTF8},
    {"room name not UTF-8", SR, "0a 05 0a 03 12 01 ff",
     ERR "Room.name: JoinResponse.room: SignalResponse.message: " NOT_UTF8},
    {"sif trailer takes any bytes", SR, "0a 03 6a 01 ff", "= 0a 03 6a 01 ff"},
    {"echoed request as a varint", SR, "b2 01 02 20 00",
     ERR "RequestResponse.request: SignalResponse.message: invalid wire type: Varint (expected LengthDelimited)"},
    {"echoed trickle then mute", SR, "b2 01 04 22 00 32 00", "= b2 01 02 32 00"},
    {"echoed audio track twice merges", SR, "b2 01 0a 42 03 12 01 01 42 03 12 01 02", "= b2 01 06 42 04 12 02 01 02"},
    {"reason outside the set kept", SR, "b2 01 02 10 0c", "= b2 01 02 10 0c"},
    {"request response field 12 skipped", SR, "b2 01 04 62 00 08 07", "= b2 01 02 08 07"},
    {"unpublish handle length-delimited", SR, "b2 01 04 5a 02 0a 00",
     ERR "UnpublishDataTrackRequest.pub_handle: RequestResponse.request: SignalResponse.message: invalid wire type: "
         "LengthDelimited (expected Varint)"},
    {"track type named r#type", SR, "32 04 12 02 12 00",
     ERR "TrackInfo.r#type: TrackPublishedResponse.track: SignalResponse.message: invalid wire type: LengthDelimited "
         "(expected Varint)"},
    {"map: later entry wins", SR, "12 10 22 06 0a 01 61 12 01 31 22 06 0a 01 61 12 01 32",
     "= 12 08 22 06 0a 01 61 12 01 32"},
    {"speakers changed level as a varint", SR, "52 04 0a 02 10 00",
     ERR "SpeakerInfo.level: SpeakersChanged.speakers: SignalResponse.message: invalid wire type: Varint (expected "
         "ThirtyTwoBit)"},
    {"subscriber handles", SR, "ea 01 09 0a 07 08 05 12 03 1a 01 74", "= ea 01 09 0a 07 08 05 12 03 1a 01 74"},
    {"subscriber handle key length-delimited", SR, "ea 01 04 0a 02 0a 00",
     ERR "DataTrackSubscriberHandles.sub_handles: SignalResponse.message: invalid wire type: LengthDelimited (expected "
         "Varint)"},
    {"blob key field 3 skipped", SR, "f2 01 07 12 05 0a 01 61 18 05", "= f2 01 05 12 03 0a 01 61"},
    {"blob key: text then schema id", SR, "f2 01 07 12 05 0a 01 61 12 00", "= f2 01 04 12 02 12 00"},
    {"schema encoding: well-known then custom", SR, "e2 01 0b 0a 09 32 07 12 05 08 01 12 01 63",
     "= e2 01 09 0a 07 32 05 12 03 12 01 63"},
    // Participant records.
    {"capabilities packed", PI, "aa 01 02 01 02", "= aa 01 02 01 02"},
    {"capabilities unpacked", PI, "a8 01 01 a8 01 02", "= aa 01 02 01 02"},
    {"packed run ends inside a varint", PI, "aa 01 02 01 80 01",
     ERR "ParticipantInfo.capabilities: delimited length exceeded"},
    {"packed run longer than the input", PI, "aa 01 05 01", ERR "ParticipantInfo.capabilities: buffer underflow"},
    {"repeated enum as 32-bit", PI, "ad 01 00 00 00 00",
     ERR "ParticipantInfo.capabilities: invalid wire type: ThirtyTwoBit (expected Varint)"},
    {"fields 7 and 8 skipped", PI, "38 01 42 00 0a 01 61", "= 0a 01 61"},
    {"32-bit field keeps low bits", PI, "50 81 80 80 80 10", "= 50 01"},
    {"unnamed kind kept", PI, "70 06", "= 70 06"},
    {"joined_at_ms written after joined_at", PI, "88 01 02 30 01", "= 30 01 88 01 02"},
};

#undef ERR
#undef NOT_UTF8

// Runs all rows in one test, and a failing row does not stop the ones after it.
TEST(DecodeRules, TableOfByteStrings) {
    for (const auto& c : cases) {
        // The left side is a std::string, so this compares contents and not pointers. The label
        // and the input hex are streamed because the test name alone does not tell which row
        // failed.
        EXPECT_EQ(c.run(c.input), c.expected) << c.what << ": " << c.input;
    }
}

// `groups` nested unknown groups (field 20), the innermost holding `inner`.
Bytes nested_groups(int groups, std::string_view inner) {
    // Built as all start keys, then the inner bytes, then as many end keys, so the groups close in
    // the reverse order of opening. With 2 groups and an empty inner the bytes are a3 01 a3 01 a4
    // 01 a4 01.
    Bytes out;
    // Start-group key of field 20: 20 * 8 + 3 = 163, which as a varint is a3 01. The field must be
    // one that DataPacket does not know, otherwise the groups would not take the skipping path.
    for (int i = 0; i < groups; ++i) out.insert(out.end(), {0xa3, 0x01});
    const Bytes in = hex(inner);
    out.insert(out.end(), in.begin(), in.end());
    // End-group key of the same field, 20 * 8 + 4 = 164, or a4 01. The number has to match the
    // start key, or the decoder reports an unexpected end group instead of the depth.
    for (int i = 0; i < groups; ++i) out.insert(out.end(), {0xa4, 0x01});
    return out;
}

// Walks both sides of the limit, so that a budget off by one in either direction fails.
TEST(DecodeRules, NestingBudgetOfOneHundred) {
    // Exactly 100 levels are used up by the groups, and the innermost has nothing in it that would
    // need one more.
    EXPECT_TRUE(decode<DataPacket>(nested_groups(100, "")));
    // The varint inside costs a level as well: 99 groups and the varint make 100.
    EXPECT_TRUE(decode<DataPacket>(nested_groups(99, "08 01")));
    // One group more than the budget. The message carries no (record, field) pair, since the
    // failure is in an unknown field of the outermost record.
    EXPECT_EQ(test::decode_error<DataPacket>(nested_groups(101, "")),
              "failed to decode Protobuf message: recursion limit reached");
    // At the last level even a varint cannot be skipped.
    EXPECT_EQ(test::decode_error<DataPacket>(nested_groups(100, "08 01")),
              "failed to decode Protobuf message: recursion limit reached");
}

// Shows that known records and skipped groups draw on the same budget, so that going into a nested
// record does not start a fresh count.
TEST(DecodeRules, BudgetFlowsThroughNestedRecords) {
    // A timestamp inside a sample inside a series inside a batch is the fourth level:
    // its unknown fields are skipped with 96 levels left.
    auto wrap = [](std::uint8_t key, Bytes body) {
        // Writes one length-delimited field: key, length, body. The key is a single byte, which is
        // enough for field numbers up to 15.
        Bytes out{key};
        encode_varint(body.size(), out);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    // Builds from the inside out, because each length can be written only when the body it covers
    // is complete.
    auto packet = [&](int groups) {
        // Key 0x12 is field 2, length-delimited. The groups sit directly in the timestamp, where
        // field 20 is unknown and has to be skipped.
        const Bytes ts = wrap(0x12, nested_groups(groups, ""));  // sample.normalized_timestamp
        // Read from the outside, 0x42 is field 8 of the packet, the first 0x22 is field 4 of the
        // batch and the second is field 4 of the series.
        return wrap(0x42, wrap(0x22, wrap(0x22, ts)));           // batch.time_series.samples
    };
    // Four record levels and 96 groups make exactly 100.
    EXPECT_TRUE(decode<DataPacket>(packet(96)));
    // One group too many. The failure happens inside the timestamp, so every record on the way out
    // adds its pair, four in all.
    EXPECT_EQ(test::decode_error<DataPacket>(packet(97)),
              "failed to decode Protobuf message: MetricSample.normalized_timestamp: TimeSeriesMetric.samples: "
              "MetricsBatch.time_series: DataPacket.value: recursion limit reached");
}

// Checks the parts of the error one by one; code that inspects a failure can use the pairs without
// parsing text.
TEST(DecodeRules, ErrorCarriesItsPairsInnermostFirst) {
    const auto r = decode<SignalResponse>(hex("0a 05 0a 03 12 01 ff"));
    // Stops here on a successful decode, since the lines below read the error, which exists only
    // on failure.
    ASSERT_FALSE(r);
    using P = std::pair<std::string_view, std::string_view>;
    // The bytes nest as message, then room, then name, but the pairs are listed the other way
    // round because each level appends its own while the failure travels outwards.
    EXPECT_EQ(r.error().stack,
              (std::vector<P>{{"Room", "name"}, {"JoinResponse", "room"}, {"SignalResponse", "message"}}));
    // The description is the bare reason; the common prefix and the pairs belong to the joined
    // text only.
    EXPECT_EQ(r.error().description, "invalid string value: data is not UTF-8 encoded");
}

}  // namespace
}  // namespace oru::room::proto
