// The signalling records: the client's writes byte for byte, reads of what the server
// sends, the request envelope and the typed reads of enumerated fields.

#include "test_util.hpp"

#include <algorithm>

namespace oru::room::proto {
namespace {

using test::hex;
using test::to_hex;

// Pins the exact bytes our codec writes for signalling records and what it reads from the
// server's. The helpers check more than they return: a record's computed length must match its
// encoding and the record must survive a round trip, so a plain comparison of hex covers all
// three. Requests have a helper of their own without the read back. The later tests leave the
// bytes behind and look at enumerations stored as plain numbers, and at how a decode error tells
// which awaited answer it was that failed.
template <class R>
std::string bytes_of(const R& record) {
    const Bytes b = encode(record);
    // The length is computed apart from the writing, and nested records put it before their body,
    // so a mismatch would corrupt everything after it.
    EXPECT_EQ(encoded_len(record), b.size());
    const auto back = decode<R>(b);
    EXPECT_TRUE(back) << back.error().text();
    // The check above does not stop the function, and a failed decode has no value to compare.
    if (back) {
        EXPECT_EQ(*back, record) << to_hex(b);
    }
    return to_hex(b);
}

// Covers the write side only: length and bytes are compared, and nothing is decoded.
std::string request_bytes(SignalRequestMessage m) {
    const SignalRequest req{std::move(m)};
    const Bytes b = encode_SignalRequest(req);
    EXPECT_EQ(signal_request_encoded_len(req), b.size());
    return to_hex(b);
}

// Falls back to a default record after a failed decode, so the caller's checks still run and fail
// on their own.
template <class R>
R read(std::string_view input) {
    auto r = decode<R>(hex(input));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : R{};
}

TEST(SignalRecords, TracksAndParticipants) {
    EXPECT_EQ(bytes_of(TrackInfo{.sid = "a", .audio_features = {}}), "0a 01 61");
    // A nested record that is present but empty still writes its key and a zero length: 92 01 is
    // 146, field 18 length-delimited.
    EXPECT_EQ(bytes_of(TrackInfo{.version = TimedVersion{}}), "92 01 00");
    EXPECT_EQ(bytes_of(TrackInfo{.type = 9}), "10 09");
    // A negative int32 is sign-extended to 64 bits before it is written, which takes ten bytes;
    // five would read back as a large positive number in a 64-bit reader.
    EXPECT_EQ(bytes_of(VideoLayer{.spatial_layer = -1}), "30 ff ff ff ff ff ff ff ff ff 01");
    // A zero inside a oneof is written, because its presence tells which member is set; in a plain
    // field it would be left out.
    EXPECT_EQ(bytes_of(DataTrackInfo{.frame_encoding = DataTrackFrameEncoding{.value = std::int32_t{0}}}),
              "2a 02 08 00");
    // The map entry keeps its key and drops the empty value, so the entry is 3 bytes long.
    EXPECT_EQ(bytes_of(UpdateParticipantMetadata{.attributes = {{"k", ""}}}), "1a 03 0a 01 6b");
    // Number lists are packed, and a zero in a list is written, as in aa 01 01 00: dropping it
    // would shorten the list.
    EXPECT_EQ(bytes_of(TrackInfo{.layers = {{.quality = 2, .rid = "f"}},
                                 .codecs = {{.mime_type = "v", .layers = {{}}}},
                                 .audio_features = {1, 9},
                                 .packet_trailer_features = {0}}),
              "52 05 08 02 3a 01 66 6a 05 0a 01 76 22 00 9a 01 02 01 09 aa 01 01 00");
    // Rows out of number order are written in row order.
    EXPECT_EQ(to_hex(encode(Room{.empty_timeout = 1,
                                 .departure_timeout = 2,
                                 .max_participants = 3,
                                 .num_participants = 4,
                                 .num_publishers = 5,
                                 .active_recording = true})),
              "18 01 70 02 20 03 48 04 58 05 50 01");
}

TEST(SignalRecords, JoinAndServerRecords) {
    // Key 6a is 106, field 13 length-delimited. The two bytes are not valid UTF-8 and have to
    // arrive untouched.
    const auto join = read<JoinResponse>("6a 02 ff fe");
    EXPECT_EQ(join.sif_trailer, (Bytes{0xff, 0xfe}));
    // A record that never occurred stays absent, which differs from one that came with zero
    // length.
    EXPECT_FALSE(join.participant);
    EXPECT_EQ(join.ping_timeout, 0);
    const auto reconnect = read<ReconnectResponse>("20 07");
    EXPECT_EQ(reconnect.last_message_seq, 7u);
    EXPECT_TRUE(reconnect.ice_servers.empty());
    EXPECT_FALSE(reconnect.client_configuration);
    EXPECT_FALSE(reconnect.server_info);
    // A participant occurring twice is merged; other participants append.
    const auto merged = read<JoinResponse>("12 03 0a 01 61 12 03 12 01 62 1a 00 1a 00");
    ASSERT_TRUE(merged.participant);
    // The first occurrence set only the sid and the second only the identity; both survive, so the
    // second did not start from an empty record.
    EXPECT_EQ(merged.participant->sid, "a");
    EXPECT_EQ(merged.participant->identity, "b");
    // Each empty 1a 00 counts as an element, though it holds no field.
    EXPECT_EQ(merged.other_participants.size(), 2u);

    EXPECT_EQ(bytes_of(SignalClientInfo{
                  .sdk = 0, .version = "v", .protocol = 17, .client_protocol = 1, .capabilities = {1, 2}}),
              "12 01 76 18 11 60 01 6a 02 01 02");
    EXPECT_EQ(bytes_of(SignalConnectionSettings{}), "");
    // option_3 tells false from unset: the explicit false is written as 18 00, while the empty
    // record above writes nothing for it.
    EXPECT_EQ(bytes_of(SignalConnectionSettings{.auto_subscribe = true, .option_3 = false}), "08 01 18 00");
}

TEST(SignalRecords, Publication) {
    EXPECT_EQ(bytes_of(AddTrackRequest{}), "");
    // Both features share one key, 8a 01, and one length; the leading zero stays.
    EXPECT_EQ(bytes_of(AddTrackRequest{.audio_features = {0, 3}}), "8a 01 02 00 03");
    // The same zero is dropped as a plain field and kept as a list element.
    EXPECT_EQ(bytes_of(AddTrackRequest{.source = 0, .audio_features = {0}}), "8a 01 01 00");
    // Unpacked input, one key for each value, is read into the same list although we write it
    // packed.
    EXPECT_EQ(read<AddTrackRequest>("90 01 01 90 01 02").packet_trailer_features, (std::vector<std::int32_t>{1, 2}));
    // The field with key 1a, number 3, is unknown to this record and skipped, so reading goes on
    // correctly at key 28.
    EXPECT_EQ(read<SimulcastCodec>("0a 01 61 1a 01 78 28 01"), (SimulcastCodec{.codec = "a", .video_layer_mode = 1}));
    EXPECT_EQ(bytes_of(MuteTrackRequest{.sid = "a"}), "0a 01 61");
    EXPECT_EQ(bytes_of(UpdateTrackSettings{.track_sids = {"t"}}), "0a 01 74");
    EXPECT_EQ(bytes_of(UpdateTrackSettings{.track_sids = {"t"}, .quality = 2}), "0a 01 74 20 02");
    EXPECT_EQ(bytes_of(UpdateLocalAudioTrack{.track_sid = "t", .features = {4}}), "0a 01 74 12 01 04");
}

TEST(SignalRecords, DataTracksAndBlobs) {
    // The first two cases differ only in whether the key has a member: an empty DataBlobKey is 0a
    // 00, and one holding an empty string adds its own 0a 00 inside.
    EXPECT_EQ(bytes_of(DataBlob{.key = DataBlobKey{}}), "0a 00");
    EXPECT_EQ(bytes_of(DataBlob{.key = DataBlobKey{.key = std::string{}}}), "0a 02 0a 00");
    EXPECT_EQ(bytes_of(Update{.options = DataTrackSubscriptionOptions{}}), "1a 00");
    // An explicit rate of 0 is written, so it can be told from a rate never given, which leaves
    // the options empty.
    EXPECT_EQ(bytes_of(Update{.options = DataTrackSubscriptionOptions{.target_fps = 0}}), "1a 02 08 00");
    EXPECT_EQ(read<DataBlob>("12 03 ff 00 c0").contents, (Bytes{0xff, 0x00, 0xc0}));
    // Read from the outside: request id 1, then field 3 with 5 bytes, in it field 2 with 3 bytes,
    // in it the one-letter name.
    EXPECT_EQ(bytes_of(GetDataBlobRequest{.request_id = 1, .key = DataBlobKey{.key = DataTrackSchemaId{.name = "n"}}}),
              "08 01 1a 05 12 03 0a 01 6e");
    // Each length counts the key and length bytes of the level inside it, hence 5, 3 and 1.
    EXPECT_EQ(bytes_of(PublishDataTrackRequest{
                  .pub_handle = 3,
                  .name = "d",
                  .schema = DataTrackSchemaId{.encoding = DataTrackSchemaEncoding{.value = std::string("c")}}}),
              "08 03 12 01 64 2a 05 12 03 12 01 63");
}

TEST(SignalRecords, SubscriptionsAndSession) {
    EXPECT_EQ(bytes_of(UpdateSubscription{}), "");
    EXPECT_EQ(bytes_of(ParticipantTracks{.participant_sid = "p"}), "0a 01 70");
    // The empty track sid is a list element and is written as 0a 00, so the list keeps its two
    // entries.
    EXPECT_EQ(bytes_of(UpdateSubscription{.track_sids = {"a", ""},
                                          .subscribe = true,
                                          .participant_tracks = {{.participant_sid = "p", .track_sids = {"t"}}}}),
              "0a 01 61 0a 00 10 01 1a 06 0a 01 70 12 01 74");
    EXPECT_EQ(bytes_of(LeaveRequest{}), "");
    EXPECT_EQ(bytes_of(LeaveRequest{.regions = RegionSettings{}}), "22 00");
    EXPECT_EQ(bytes_of(LeaveRequest{.reason = -1}), "10 ff ff ff ff ff ff ff ff ff 01");
    // Hex 63 is 99. The record keeps a reason without a name as a number; only the typed reads
    // further down map it to a default.
    EXPECT_EQ(read<LeaveRequest>("10 63").reason, 99);
    EXPECT_EQ(bytes_of(SessionDescription{.mid_to_track_id = {{"k", ""}}}), "22 03 0a 01 6b");
    EXPECT_EQ(bytes_of(SyncState{}), "");
    // The target of 0 leaves no trace in the bytes, so the reader gets it back as the default.
    EXPECT_EQ(bytes_of(TrickleRequest{.candidate_init = "c", .target = 0, .final = true}), "0a 01 63 18 01");
    // -2 differs from -1 only in the lowest bit, so the first byte is fe and the other nine are
    // the same.
    EXPECT_EQ(bytes_of(RegionInfo{.distance = -2}), "18 fe ff ff ff ff ff ff ff ff 01");
    // Empty things inside present things all leave a mark: the track is 12 00, the disabled sid 32
    // 00, the data track 42 00 and the subscription 4a 00.
    EXPECT_EQ(bytes_of(SyncState{.answer = SessionDescription{.type = "answer"},
                                 .publish_tracks = {{.cid = "c", .track = TrackInfo{}}},
                                 .data_channels = {{.label = "l", .id = 1, .target = 1}},
                                 .track_sids_disabled = {""},
                                 .datachannel_receive_states = {{.publisher_sid = "p", .last_seq = 2}},
                                 .publish_data_tracks = {{}},
                                 .data_subscription = UpdateDataSubscription{}}),
              "0a 08 0a 06 61 6e 73 77 65 72 1a 05 0a 01 63 12 00 22 07 0a 01 6c 10 01 18 01 32 00 3a 05 0a 01 70 10 "
              "02 42 00 4a 00");
}

TEST(SignalRecords, RequestEnvelope) {
    namespace sr = signal_request;
    // Members are chosen by index, which stays unambiguous even where two members have the same
    // type. The first row holds no member and writes nothing, while a member with only defaults
    // still writes its key and a length or a zero. In the ping row 1000 is e8 07, that is 104 + 7
    // * 128.
    const struct {
        SignalRequestMessage message;
        const char* bytes;
    } cases[] = {
        {{}, ""},
        {SignalRequestMessage{std::in_place_index<sr::PingReq>, PingRequest{}}, "82 01 00"},
        {SignalRequestMessage{std::in_place_index<sr::PingReq>, PingRequest{.timestamp = 1000, .rtt = 25}},
         "82 01 05 08 e8 07 10 19"},
        {SignalRequestMessage{std::in_place_index<sr::Ping>, std::int64_t{0}}, "70 00"},
        {SignalRequestMessage{std::in_place_index<sr::Leave>, LeaveRequest{}}, "42 00"},
        {SignalRequestMessage{std::in_place_index<sr::SubscriptionPermission>,
                              SubscriptionPermission{.all_participants = true}},
         "5a 02 08 01"},
        {SignalRequestMessage{std::in_place_index<sr::SubscriptionPermission>, SubscriptionPermission{}}, "5a 00"},
        {SignalRequestMessage{std::in_place_index<sr::UnpublishDataTrack>, UnpublishDataTrackRequest{.pub_handle = 5}},
         "a2 01 02 08 05"},
        {SignalRequestMessage{std::in_place_index<sr::UnpublishDataTrack>, UnpublishDataTrackRequest{}}, "a2 01 00"},
        {SignalRequestMessage{std::in_place_index<sr::Simulate>,
                              SimulateScenario{Scenario{std::in_place_index<simulate_scenario::Scenario2>, false}}},
         "6a 02 10 00"},
        {SignalRequestMessage{std::in_place_index<sr::Simulate>,
                              SimulateScenario{Scenario{std::in_place_index<simulate_scenario::Scenario1>, -1}}},
         "6a 0b 08 ff ff ff ff ff ff ff ff ff 01"},
        {SignalRequestMessage{std::in_place_index<sr::Simulate>, SimulateScenario{}}, "6a 00"},
        {SignalRequestMessage{std::in_place_index<sr::SubscriptionPermission>,
                              SubscriptionPermission{.track_permissions = {{.track_sids = {""}}}}},
         "5a 04 12 02 1a 00"},
        {SignalRequestMessage{std::in_place_index<sr::StoreDataBlob>, StoreDataBlobRequest{.blob = DataBlob{}}},
         "b2 01 02 12 00"},
        {SignalRequestMessage{std::in_place_index<sr::Answer>, SessionDescription{.type = "a"}}, "12 03 0a 01 61"},
        {SignalRequestMessage{std::in_place_index<sr::GetDataBlob>, GetDataBlobRequest{}}, "ba 01 00"},
    };
    // The message is copied for each call, since the table is const and the helper moves its
    // argument into the request.
    for (const auto& c : cases) EXPECT_EQ(request_bytes(c.message), c.bytes);
}

// These writers append to a buffer given by the caller, which lets a larger message be put
// together from pieces.
TEST(SignalRecords, JoinRequestPieces) {
    Bytes out;
    // 300 is 44 + 2 * 128. The low seven bits come first with the top bit set, giving ac, and then
    // 02.
    encode_varint(300, out);
    EXPECT_EQ(to_hex(out), "ac 02");
    EXPECT_EQ(string_map_encoded_len(3, {}), 0u);
    // Each entry takes 5 bytes: outer key and length, then inner key, length and one character.
    // The empty half of the pair adds nothing.
    EXPECT_EQ(string_map_encoded_len(3, {{"k", ""}, {"", "v"}}), 5u + 5u);
    // Needed because the writers only append; the two varint bytes would otherwise stay in front.
    out.clear();
    // The first argument is the field number, and the writer adds key and length itself: 1 gives
    // 0a, followed by the length 06.
    encode_signal_client_info(1, SignalClientInfo{.protocol = 17, .capabilities = {1, 2}}, out);
    // An empty state still writes 52 00, since calling the writer already means that the field is
    // present. The pieces stay in call order, so field 10 comes before field 5.
    encode_sync_state(10, SyncState{}, out);
    encode_add_track_request(5, AddTrackRequest{.cid = "c"}, out);
    EXPECT_EQ(to_hex(out), "0a 06 18 11 6a 02 01 02 52 00 2a 03 0a 01 63");
    Bytes settings;
    // Takes no field number and writes the bare fields, so the result is a whole message and not a
    // piece of one.
    encode_signal_connection_settings({.auto_subscribe = true, .adaptive_stream = true}, settings);
    EXPECT_EQ(to_hex(settings), "08 01 10 01");
}

TEST(SignalRecords, TypedReadsOfEnumerations) {
    // Numbers on both sides of the known set, -1 and 17, read as the unknown reason, while 16 is
    // the last that has a name here.
    EXPECT_EQ(leave_request_reason({.reason = -1}), DisconnectReason::UnknownReason);
    EXPECT_EQ(leave_request_reason({.reason = 17}), DisconnectReason::UnknownReason);
    EXPECT_EQ(leave_request_reason({.reason = 16}), DisconnectReason::AgentError);
    EXPECT_EQ(leave_request_action({.action = 5}), LeaveRequestAction::Disconnect);
    EXPECT_EQ(leave_request_action({.action = 2}), LeaveRequestAction::Reconnect);
    // 6 has no name although 7 has one, so the check cannot be a simple upper bound.
    EXPECT_EQ(participant_kind({.kind = 6}), ParticipantKind::Standard);
    EXPECT_EQ(participant_kind({.kind = 7}), ParticipantKind::Connector);
    EXPECT_EQ(participant_state({.state = 4}), ParticipantState::Joining);
    EXPECT_EQ(participant_disconnect_reason({.disconnect_reason = 3}), DisconnectReason::ServerShutdown);
    EXPECT_EQ(trickle_target({.target = 3}), SignalTarget::Publisher);
    // from_number leaves the unknown case to the caller as nullopt, while typed_or_default answers
    // with the default value.
    EXPECT_EQ(from_number<ParticipantKind>(5), std::nullopt);
    EXPECT_EQ(typed_or_default<EncryptionType>(7), EncryptionType::None);
    EXPECT_EQ(typed_or_default<EncryptionType>(2), EncryptionType::Custom);
    EXPECT_EQ(value_name(DataStreamCompression::None), "None");
    EXPECT_EQ(to_number(ServerEdition::Cloud), 1);
}

// A message that fails to decode is told to whoever waits for a join or resume answer
// when the decoder stopped inside one: bytes after a bad field, which the decoder never
// reached, do not decide it.
TEST(SignalRecords, TheAnswerAMessageWasRefusedInIsTheOneTheDecoderStoppedIn) {
    // Encodes a valid record first and then spoils one byte in place, so all lengths stay right
    // and the text check is the only thing that can fail.
    const auto with_bad_name = [](SignalResponseMessage message) {
        Bytes b = encode(SignalResponse{std::move(message)});
        // Long enough not to turn up elsewhere in these small records, so the search finds the
        // name itself.
        const std::string_view marker = "NAMEHERE";
        const auto at = std::search(b.begin(), b.end(), marker.begin(), marker.end());
        EXPECT_NE(at, b.end());
        *at = 0xff;  // not UTF-8
        return b;
    };
    SignalResponseMessage join;
    // Two steps: the first emplace selects the join, the second creates its optional room, which
    // starts out absent.
    join.emplace<signal_response::Join>().room.emplace().name = "NAMEHERE";
    SignalResponseMessage resume;
    resume.emplace<signal_response::Reconnect>().ice_servers = {{.urls = {"NAMEHERE"}}};
    SignalResponseMessage update;
    update.emplace<signal_response::Update>().participants = {{.sid = "NAMEHERE"}};
    SignalResponseMessage good_update;
    good_update.emplace<signal_response::Update>().participants = {{.sid = "PA_1"}};
    SignalResponseMessage good_join;
    good_join.emplace<signal_response::Join>().room.emplace().name = "r";
    // Puts a second encoded message behind the first. Read as one buffer, it would count as a
    // later occurrence of the oneof and replace the first, if the decoder ever got there.
    const auto then = [](Bytes a, const SignalResponseMessage& b) {
        const Bytes tail = encode(SignalResponse{b});
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    // The join declares 5 bytes, 0a 03 12 01 72, and without the last one only 4 remain.
    Bytes cut_join = encode(SignalResponse{good_join});
    cut_join.pop_back();  // the join's own length runs past the end
    // A record whose last varint runs on past its own length into the next field's
    // key: the decoder fails in that record before any of its fields adds a pair.
    const auto overrunning = [](SignalResponseMessage message) {
        Bytes b = encode(SignalResponse{std::move(message)});
        // A varint ends at the first byte below 0x80, so this confirms that the last byte closes
        // one and can be made to run on.
        EXPECT_LT(b.back(), 0x80);
        // With the top bit set, the 05 of the ping interval becomes 85 and the reader takes the
        // next byte, which lies beyond the record's length.
        b.back() |= 0x80;
        return b;
    };
    SignalResponseMessage short_join;
    short_join.emplace<signal_response::Join>().ping_interval = 5;
    SignalResponseMessage short_leave;
    short_leave.emplace<signal_response::Leave>().action = 1;
    // The encoder writes the string as it is; the UTF-8 check that refuses it takes place on
    // reading.
    const Bytes bad_token = encode(SignalResponse{
        SignalResponseMessage{std::in_place_index<signal_response::RefreshToken>, std::string("tok\xff")}});
    // The join in this buffer is complete and correct, and the failure comes after it, outside any
    // member, so it does not count as a refused join.
    Bytes join_then_bad_key = encode(SignalResponse{good_join});
    join_then_bad_key.push_back(0x07);  // field 0: no such key

    const struct {
        const char* what;
        Bytes bytes;
        // Index of the member that was being awaited and failed, Join or Reconnect; 0 stands for a
        // failure that concerns neither.
        std::size_t answer;
    } cases[] = {
        {"a bad join", with_bad_name(join), signal_response::Join},
        {"a bad join, then an update", then(with_bad_name(join), good_update), signal_response::Join},
        {"a bad resume answer, then an update", then(with_bad_name(resume), good_update), signal_response::Reconnect},
        {"a bad update, then a join", then(with_bad_name(update), good_join), 0},
        {"a join cut short", cut_join, signal_response::Join},
        {"a join overrunning its own length, then an update", then(overrunning(short_join), good_update),
         signal_response::Join},
        {"a leave overrunning its own length, then a join", then(overrunning(short_leave), good_join), 0},
        {"a refresh token not UTF-8, then a join", then(bad_token, good_join), 0},
        {"a good join, then a bad key", join_then_bad_key, 0},
    };
    for (const auto& c : cases) {
        // Adds the row's label to any failure in this scope, the assertion included.
        SCOPED_TRACE(c.what);
        const auto decoded = decode<SignalResponse>(c.bytes);
        // All rows must fail to decode. A row that decodes ends the whole test, because the next
        // line needs an error to look at.
        ASSERT_FALSE(decoded);
        // Only the error is passed on and not the bytes, so the answer can rest only on where the
        // decoder stopped.
        EXPECT_EQ(signal_response_refused_answer(decoded.error()), c.answer) << decoded.error().text();
    }
}

}  // namespace
}  // namespace oru::room::proto
