/*
 * Turns wire records into the checked data track types and compares the results, including the
 * error texts. Most tests start from wire_info and change the one field they are about. Failed
 * conversions are read through error(), successful ones through * or ->. Conversions of a whole
 * map or participant list are all or nothing: one bad sid refuses everything.
 */
#include "oru/room/data_track/types.hpp"

#include <gtest/gtest.h>

namespace oru::room::data_track {
namespace {

// The handle is 32 bits wide here, so a test can pass values that do not fit a track handle, such
// as 70000. Schema and frame encoding are left at their defaults for the caller to fill in.
proto::DataTrackInfo wire_info(std::uint32_t handle, std::string sid, std::int32_t encryption = 0) {
    proto::DataTrackInfo info;
    info.pub_handle = handle;
    info.sid = std::move(sid);
    info.name = "pose";
    info.encryption = encryption;
    return info;
}

// Only the four leading characters count, and their case matters. Nothing has to follow them, and
// a byte such as 0xff, which is not valid UTF-8, is accepted.
TEST(DataTrackSid, PrefixDecides) {
    for (const char* good : {"DTR_", "DTR_abc", "DTR_\xff"}) EXPECT_TRUE(parse_data_track_sid(good)) << good;
    for (const char* bad : {"DTR", "dtr_x", "TR_x", ""}) {
        auto r = parse_data_track_sid(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "Invalid data track SID");
    }
}

// Valid handles run from 1 to 65535, the largest 16-bit value. Their text is upper-case hex
// without padding, so 31 gives 0x1F and not 0x001F.
TEST(Handle, RangeAndText) {
    EXPECT_EQ(handle_from(0).error().text(), "0x0 is reserved");
    EXPECT_EQ(handle_from(65535)->value, 65535);
    EXPECT_EQ(handle_from(65536).error().text(), "value too large to be a valid track handle");
    EXPECT_EQ(handle_text(255), "0xFF");
    EXPECT_EQ(handle_text(31), "0x1F");
}

// The first and third rows carry two faults each, which fixes the error that is reported: a
// reserved handle comes before a bad sid, and so does an unsupported encryption. In the last row
// encryption 1 is accepted, so the sid is reached.
TEST(DataTrackInfoFromProto, ChecksInOrder) {
    const struct {
        proto::DataTrackInfo info;
        const char* error;
    } cases[] = {
        {wire_info(0, "bad"), "0x0 is reserved"},
        {wire_info(70000, "DTR_a"), "value too large to be a valid track handle"},
        {wire_info(1, "bad", 2), "Unsupported E2EE type: Custom"},
        {wire_info(1, "bad", 1), "Invalid data track SID"},
    };
    for (const auto& c : cases) {
        auto r = data_track_info_from_proto(c.info);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
    // An encryption number that is not known, here 7, does not refuse the track as 2 does; it is
    // read as no encryption.
    auto unknown_encryption = data_track_info_from_proto(wire_info(1, "DTR_a", 7));
    ASSERT_TRUE(unknown_encryption);
    EXPECT_FALSE(unknown_encryption->uses_e2ee);
    EXPECT_TRUE(data_track_info_from_proto(wire_info(1, "DTR_a", 1))->uses_e2ee);
}

TEST(DataTrackInfoFromProto, Encodings) {
    // The result is dereferenced unchecked, so the handle and sid used here have to be valid.
    auto with_frame = [](std::optional<proto::DataTrackFrameEncoding> e) {
        auto info = wire_info(3, "DTR_x");
        info.frame_encoding = std::move(e);
        return data_track_info_from_proto(info)->frame_encoding;
    };
    // A missing encoding stays missing, while one that is present but empty becomes other. The
    // number 8 gives that same value, and only a text keeps its content, as custom.
    EXPECT_EQ(with_frame(std::nullopt), std::nullopt);
    EXPECT_EQ(with_frame(proto::DataTrackFrameEncoding{}), (FrameEncoding{FrameEncodingKind::other, {}}));
    EXPECT_EQ(with_frame(proto::DataTrackFrameEncoding{3}), (FrameEncoding{FrameEncodingKind::protobuf, {}}));
    EXPECT_EQ(with_frame(proto::DataTrackFrameEncoding{8}), (FrameEncoding{FrameEncodingKind::other, {}}));
    EXPECT_EQ(with_frame(proto::DataTrackFrameEncoding{std::string("mine")}),
              (FrameEncoding{FrameEncodingKind::custom, "mine"}));

    auto info = wire_info(3, "DTR_x");
    // Schema encodings are numbered apart from frame encodings: 3 is ros1_msg here but protobuf
    // above.
    info.schema = proto::DataTrackSchemaId{"s", proto::DataTrackSchemaEncoding{3}};
    EXPECT_EQ(data_track_info_from_proto(info)->schema->encoding.kind, SchemaEncodingKind::ros1_msg);
    info.schema = proto::DataTrackSchemaId{"s", std::nullopt};
    // Unlike a frame encoding, a schema encoding that is missing turns into other, because a
    // schema that is present always has a kind.
    EXPECT_EQ(data_track_info_from_proto(info)->schema->encoding.kind, SchemaEncodingKind::other);
}

TEST(DataTrackInfoFromProto, RoundTripKeepsFields) {
    auto info = wire_info(9, "DTR_rt", 1);
    info.frame_encoding = proto::DataTrackFrameEncoding{0};
    info.schema = proto::DataTrackSchemaId{"s", proto::DataTrackSchemaEncoding{std::string("custom")}};
    auto converted = data_track_info_from_proto(info);
    ASSERT_TRUE(converted);
    // Compares the whole record, so a field lost in either direction fails. An encoding of 8 would
    // not suit this test: it becomes the same value as an empty one, and the way back could not
    // tell them apart.
    EXPECT_EQ(data_track_info_to_proto(*converted), info);
}

TEST(PublishResponses, Conversions) {
    EXPECT_EQ(sfu_publish_response_from_proto({}).error().message, "Missing info");
    auto ok = sfu_publish_response_from_proto({wire_info(4, "DTR_p")});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->handle.value, 4);
    ASSERT_TRUE(std::holds_alternative<DataTrackInfo>(ok->result));

    // An unpublish answer needs only the handle, so a sid that data_track_info_from_proto would
    // refuse does no harm.
    auto unpublished = sfu_unpublish_response_from_proto({wire_info(5, "not a sid")});
    ASSERT_TRUE(unpublished);
    EXPECT_EQ(unpublished->handle.value, 5);
    EXPECT_EQ(sfu_unpublish_response_from_proto({}).error().message, "Missing info");
}

// A refusal becomes a publish error only if it answers a publish request with a valid handle. An
// unpublish request, or a publish request with the reserved handle 0, gives no result.
TEST(PublishResponses, RequestResponseRefusals) {
    proto::RequestResponse rr;
    rr.message = "too many";
    rr.request = proto::UnpublishDataTrackRequest{3};
    EXPECT_FALSE(publish_error_from_request_response(rr));
    rr.request = proto::PublishDataTrackRequest{0, "x", 0, {}, {}};
    EXPECT_FALSE(publish_error_from_request_response(rr));

    const struct {
        std::int32_t reason;
        PublishError error;
    } cases[] = {
        {2, {PublishError::Kind::not_allowed, {}, {}}},
        {8, {PublishError::Kind::invalid_name, {}, {}}},
        {10, {PublishError::Kind::duplicate_name, {}, {}}},
        {3, {PublishError::Kind::internal, {}, "SFU rejected: too many"}},
        {0, {PublishError::Kind::internal, {}, "SFU rejected: too many"}},
    };
    // The message stays "too many" for all rows, yet only internal errors carry it; the reasons
    // with a kind of their own drop it. Handle 12 comes from the echoed request and tells which
    // publication was refused.
    for (const auto& c : cases) {
        rr.reason = c.reason;
        rr.request = proto::PublishDataTrackRequest{12, "x", 0, {}, {}};
        auto r = publish_error_from_request_response(rr);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->handle.value, 12);
        EXPECT_EQ(std::get<PublishError>(r->result), c.error) << c.reason;
    }
}

TEST(SubscriberHandles, AllOrNothing) {
    proto::DataTrackSubscriberHandles handles;
    EXPECT_TRUE(sfu_subscriber_handles_from_proto(handles)->mapping.empty());
    handles.sub_handles[1] = {"alice", "PA_a", "DTR_1"};
    handles.sub_handles[2] = {"alice", "PA_a", "TR_2"};
    // The entry for handle 1 is good, but the bad sid under handle 2 fails the whole map. Once
    // that is erased, the same record converts.
    EXPECT_EQ(sfu_subscriber_handles_from_proto(handles).error().message, "Invalid data track SID");
    handles.sub_handles.erase(2);
    auto ok = sfu_subscriber_handles_from_proto(handles);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->mapping.at(Handle{1}).text, "DTR_1");
}

TEST(PublicationUpdates, SkipsLocalAndKeepsEmptyLists) {
    std::vector<proto::ParticipantInfo> participants(3);
    participants[0].identity = "me";
    participants[0].data_tracks = {wire_info(1, "DTR_me")};
    participants[1].identity = "bob";
    participants[1].data_tracks = {wire_info(1, "DTR_b1")};
    participants[2].identity = "bob";  // a later record wins
    // Bob's second record has no tracks and replaces the first, so DTR_b1 is gone. His empty list
    // must stay in the result: the manager ends the tracks of a publisher listed with none, but
    // leaves a publisher that is not named alone.
    auto updates = data_track_remote_updates_from_participants(participants, std::string("me"));
    ASSERT_TRUE(updates);
    EXPECT_FALSE(updates->contains("me"));
    EXPECT_TRUE(updates->at("bob").empty());

    participants[2].data_tracks = {wire_info(2, "nope")};
    // Without a local identity no participant is skipped, and the one bad sid refuses the update
    // for all of them.
    EXPECT_FALSE(data_track_remote_updates_from_participants(participants, std::nullopt));
}

TEST(SidCell, SharedBetweenCopies) {
    DataTrackInfo info{.sid = "DTR_old",
                       .pub_handle = {1},
                       .name = "",
                       .uses_e2ee = false,
                       .schema = nullptr,
                       .frame_encoding = std::nullopt};
    // The copy shares the sid cell with the original. This is how a track already handed out shows
    // its new sid after a republication.
    auto copy = info;
    info.sid.set({"DTR_new"});
    EXPECT_EQ(copy.sid.get().text, "DTR_new");
}

}  // namespace
}  // namespace oru::room::data_track
