// The one-line text forms of the records, as log lines show them.

#include "test_util.hpp"

#include <limits>

namespace oru::room::proto {
namespace {

// Whole strings are compared, so field order, spacing and punctuation are all pinned. The layout
// is that of Rust's Debug output: optionals print as Some(...) or None, and the field names type
// and final, keywords there, carry the r# prefix.
TEST(TextForm, WorkedExamples) {
    EXPECT_EQ(text_form(SubscribedQuality{.quality = 2, .enabled = true}),
              "SubscribedQuality { quality: High, enabled: true }");
    EXPECT_EQ(text_form(RoomUpdate{}), "RoomUpdate { room: None }");
    EXPECT_EQ(text_form(DataTrackSubscriptionOptions{.target_fps = 30}),
              "DataTrackSubscriptionOptions { target_fps: Some(30) }");
    EXPECT_EQ(text_form(DataBlob{.contents = {1, 2, 3}}), "DataBlob { key: None, contents: [1, 2, 3] }");
    EXPECT_EQ(text_form(SessionDescription{.type = "answer"}),
              "SessionDescription { r#type: \"answer\", sdp: \"\", id: 0, mid_to_track_id: {} }");
    // The credential is empty here and still prints as redacted, so the text does not even tell
    // whether one was set.
    EXPECT_EQ(text_form(IceServer{}), "IceServer { urls: [], username: \"\", credential: <redacted> }");
    // A set variant prints three layers: Some, the name of the alternative, then the record it
    // holds.
    EXPECT_EQ(text_form(DataBlobKey{.key = DataTrackSchemaId{}}),
              "DataBlobKey { key: Some(SchemaId(DataTrackSchemaId { name: \"\", encoding: None })) }");
    SignalResponse pong;
    pong.message.emplace<signal_response::Pong>(0);
    // message_text_form prints just the alternative held, without the surrounding SignalResponse {
    // message: Some(...) }.
    EXPECT_EQ(message_text_form(pong), "Pong(0)");
}

// Fields left at their defaults are printed too, none is skipped. A field added to or moved within
// the printed form has to be matched here.
TEST(TextForm, EmptyParticipantPrintsEveryField) {
    EXPECT_EQ(text_form(ParticipantInfo{}),
              "ParticipantInfo { sid: \"\", identity: \"\", state: Joining, tracks: [], metadata: \"\", joined_at: 0, "
              "joined_at_ms: 0, name: \"\", version: 0, permission: None, region: \"\", is_publisher: false, "
              "kind: Standard, attributes: {}, disconnect_reason: UnknownReason, kind_details: [], data_tracks: [], "
              "client_protocol: 0, capabilities: [] }");
}

TEST(TextForm, Enumerations) {
    // Enumeration fields hold plain integers, so a value without a name, negative ones included,
    // prints as its number instead of failing or being replaced by a default.
    EXPECT_EQ(text_form(SubscribedQuality{.quality = 7}), "SubscribedQuality { quality: 7, enabled: false }");
    EXPECT_EQ(text_form(SubscribedQuality{.quality = -3}), "SubscribedQuality { quality: -3, enabled: false }");
    // Named values need not be contiguous: 5 and 6 have no name while 7 does. The comma in each
    // search text ends the value, so "kind: 5," cannot match a longer number starting with 5.
    for (const auto& [kind, name] :
         {std::pair{5, "kind: 5,"}, std::pair{6, "kind: 6,"}, std::pair{7, "kind: Connector,"}}) {
        EXPECT_NE(text_form(ParticipantInfo{.kind = kind}).find(name), std::string::npos) << kind;
    }
    // In a list each element is named on its own: 1 becomes Camera while the unnamed 9 beside it
    // stays a number.
    EXPECT_NE(text_form(ParticipantPermission{.can_publish_sources = {1, 9}}).find("can_publish_sources: [Camera, 9]"),
              std::string::npos);
    EXPECT_EQ(text_form(StreamStateInfo{.state = 1}),
              "StreamStateInfo { participant_sid: \"\", track_sid: \"\", state: Paused }");
    EXPECT_EQ(text_form(TrickleRequest{.target = 1, .final = true}),
              "TrickleRequest { candidate_init: \"\", target: Subscriber, r#final: true }");
}

TEST(TextForm, TextsAreQuotedAndEscaped) {
    EXPECT_EQ(text_form(Codec{.mime = std::string("a\"b\\c\td\ne\r\0f'ü", 15), .fmtp_line = "\x01\u0301x"}),
              "Codec { mime: \"a\\\"b\\\\c\\td\\ne\\r\\0f'ü\", fmtp_line: \"\\u{1}\\u{301}x\" }");
    // Bytes never print as text.
    EXPECT_NE(text_form(JoinResponse{.sif_trailer = {104, 105}}).find("sif_trailer: [104, 105]"), std::string::npos);
}

TEST(TextForm, CredentialsAreRedacted) {
    const IceServer ice{.urls = {"turn:x"}, .username = "user", .credential = "secret"};
    EXPECT_EQ(text_form(ice), "IceServer { urls: [\"turn:x\"], username: \"user\", credential: <redacted> }");
    // Both halves matter: the marker shows that the field is still printed, the second search that
    // the value appears nowhere else in the text.
    const std::string room = text_form(Room{.turn_password = "secret"});
    EXPECT_NE(room.find("turn_password: <redacted>,"), std::string::npos);
    EXPECT_EQ(room.find("secret"), std::string::npos);
    const std::string moved = text_form(RoomMovedResponse{.token = "secret"});
    EXPECT_NE(moved.find("token: <redacted>,"), std::string::npos);
    EXPECT_EQ(moved.find("secret"), std::string::npos);
    SignalResponse refresh;
    // The token is the alternative's bare payload, not a record field, so it has to be hidden both
    // by message_text_form and inside the full record's text.
    refresh.message.emplace<signal_response::RefreshToken>("secret");
    EXPECT_EQ(message_text_form(refresh), "RefreshToken(<redacted>)");
    EXPECT_EQ(text_form(refresh), "SignalResponse { message: Some(RefreshToken(<redacted>)) }");
    // Nested inside a join answer too.
    JoinResponse join{.room = Room{.turn_password = "secret"}, .ice_servers = {ice}};
    // One search covers two secrets, the room's turn_password and the credential of the ICE server
    // in the list.
    EXPECT_EQ(text_form(join).find("secret"), std::string::npos);
}

// The cases pin where the notation changes: 0.0001 and 1e15 print in full, 0.00001 and 1.5e16 with
// an exponent. Whole numbers keep ".0", and digits are the shortest that identify the float, so
// 1e15f prints as a one and zeros although the stored value is slightly smaller.
TEST(TextForm, Floats) {
    const std::pair<float, const char*> cases[] = {
        {0.5f, "0.5"},
        {1.0f, "1.0"},
        {0.0f, "0.0"},
        {0.00001f, "1e-5"},
        {1.5e16f, "1.5e16"},
        {0.25f, "0.25"},
        {123.0f, "123.0"},
        {-2.5f, "-2.5"},
        {0.0001f, "0.0001"},
        {1e15f, "1000000000000000.0"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto& [value, text] : cases) {
        // Comparing texts rather than numbers lets the NaN case work, as NaN never equals itself.
        EXPECT_EQ(text_form(SpeakerInfo{.level = value}),
                  std::string("SpeakerInfo { sid: \"\", level: ") + text + ", active: false }");
    }
}

TEST(TextForm, NestedRecordsOptionalsAndVariants) {
    const std::string published = text_form(TrackPublishedResponse{.track = TrackInfo{.version = TimedVersion{}}});
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(
        published.rfind("TrackPublishedResponse { cid: \"\", track: Some(TrackInfo { sid: \"\", r#type: Audio,", 0),
        0u);
    EXPECT_NE(published.find("version: Some(TimedVersion { unix_micro: 0, ticks: 0 })"), std::string::npos);
    SignalResponse join;
    join.message.emplace<signal_response::Join>();
    // The first 22 characters reach just into the first field's name, enough to show the
    // alternative and its record without spelling out a whole join answer.
    EXPECT_EQ(message_text_form(join).substr(0, 22), "Join(JoinResponse { ro");
    EXPECT_EQ(message_text_form(SignalResponse{}), "None");
    RequestResponse rr{.request_id = 4, .reason = 9};
    rr.request.emplace<MuteTrackRequest>(MuteTrackRequest{.sid = "t", .muted = true});
    // The alternative prints under its own name, Mute, which differs from the name of the record
    // it holds, MuteTrackRequest.
    EXPECT_EQ(text_form(rr),
              "RequestResponse { request_id: 4, reason: DuplicateHandle, message: \"\", "
              "request: Some(Mute(MuteTrackRequest { sid: \"t\", muted: true })) }");
    EXPECT_EQ(request_text_form(rr), "Mute(MuteTrackRequest { sid: \"t\", muted: true })");
    EXPECT_EQ(text_form(DataTrackFrameEncoding{.value = std::int32_t{7}}),
              "DataTrackFrameEncoding { value: Some(WellKnown(Json)) }");
    // Integer map keys print bare, while string keys, as in the entries searched for below, are
    // quoted.
    EXPECT_EQ(text_form(DataTrackSubscriberHandles{.sub_handles = {{3, {.track_sid = "t"}}}}),
              "DataTrackSubscriberHandles { sub_handles: {3: PublishedDataTrack { publisher_identity: \"\", "
              "publisher_sid: \"\", track_sid: \"t\" }} }");
    const std::string two = text_form(SessionDescription{.mid_to_track_id = {{"0", "a"}, {"1", "b"}}});
    // Each entry is looked for separately, so the check does not depend on the order in which the
    // map prints them.
    EXPECT_NE(two.find("\"0\": \"a\""), std::string::npos);
    EXPECT_NE(two.find("\"1\": \"b\""), std::string::npos);
}

TEST(TextForm, DataStreamRecords) {
    // The printed order is not the declaration order: designated initializers must follow the
    // latter, which puts content_header before inline_content, yet the text ends with
    // content_header.
    EXPECT_EQ(text_form(Header{.stream_id = "s",
                               .total_length = 3,
                               .encryption_type = 1,
                               .attributes = {{"k", "v"}},
                               .content_header = ByteHeader{.name = "f"},
                               .inline_content = Bytes{1},
                               .compression = 1}),
              "Header { stream_id: \"s\", timestamp: 0, topic: \"\", mime_type: \"\", total_length: Some(3), "
              "encryption_type: Gcm, attributes: {\"k\": \"v\"}, inline_content: Some([1]), compression: DeflateRaw, "
              "content_header: Some(ByteHeader(ByteHeader { name: \"f\" })) }");
    EXPECT_NE(text_form(Header{.encryption_type = 5}).find("encryption_type: 5,"), std::string::npos);
    EXPECT_EQ(text_form(TextHeader{.operation_type = 9, .attached_stream_ids = {"a"}}),
              "TextHeader { operation_type: 9, version: 0, reply_to_stream_id: \"\", attached_stream_ids: [\"a\"], "
              "generated: false }");
    // The unset optional iv prints None, unlike an empty byte list, which would print []. The
    // content stays numeric although 104 and 105 are the ASCII codes of "hi".
    EXPECT_EQ(text_form(Chunk{.content = {104, 105}}),
              "Chunk { stream_id: \"\", chunk_index: 0, content: [104, 105], version: 0, iv: None }");
    EXPECT_EQ(text_form(Trailer{.reason = "done"}), "Trailer { stream_id: \"\", reason: \"done\", attributes: {} }");
    // The code is a plain integer field and prints as a number, with no name looked up.
    EXPECT_EQ(text_form(RpcError{.code = 1404, .message = "Unsupported RPC version"}),
              "RpcError { code: 1404, message: \"Unsupported RPC version\", data: \"\" }");
    EXPECT_EQ(text_form(SpeakerInfo{.sid = "PA_1", .level = 0.5f, .active = true}),
              "SpeakerInfo { sid: \"PA_1\", level: 0.5, active: true }");
}

}  // namespace
}  // namespace oru::room::proto
