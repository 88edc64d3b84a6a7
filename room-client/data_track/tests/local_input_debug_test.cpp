#include "oru/room/data_track/local.hpp"

#include <gtest/gtest.h>

namespace oru::room::data_track {
namespace {

namespace li = local_input;

// A publish request whose answer channel is still listened to.
struct Request {
    using Ends = std::pair<base::OneshotSender<PublishResult>, base::OneshotReceiver<PublishResult>>;
    explicit Request(DataTrackOptions options) : Request(std::move(options), base::make_oneshot<PublishResult>()) {}
    Request(DataTrackOptions options, Ends ends)
        : input(li::PublishRequest{std::move(options), std::move(ends.first)}), receiver(std::move(ends.second)) {}
    LocalDataTrackInput input;
    std::optional<base::OneshotReceiver<PublishResult>> receiver;
};

TEST(LocalDataTrackInputDebug, EachInputIsItsVariantWrappingItsRecord) {
    const DataTrackInfo info{.sid = {"DTR_a"}, .pub_handle = {3}, .name = "pose", .uses_e2ee = false};
    const struct {
        LocalDataTrackInput input;
        const char* debug;
    } cases[] = {
        {li::PublishCancelled{Handle{7}}, "PublishCancelled(PublishCancelled { handle: Handle(7) })"},
        {li::UnpublishRequest{Handle{65535}}, "UnpublishRequest(UnpublishRequest { handle: Handle(65535) })"},
        {SfuUnpublishResponse{Handle{2}}, "SfuUnpublishResponse(SfuUnpublishResponse { handle: Handle(2) })"},
        {SfuPublishResponse{Handle{3}, info},
         R"(SfuPublishResponse(SfuPublishResponse { handle: Handle(3), result: Ok(DataTrackInfo { sid: DataTrackSid("DTR_a"), pub_handle: Handle(3), name: "pose", uses_e2ee: false, schema: None, frame_encoding: None }) }))"},
        {SfuPublishResponse{Handle{4}, PublishError{PublishError::Kind::duplicate_name, {}, {}}},
         "SfuPublishResponse(SfuPublishResponse { handle: Handle(4), result: Err(DuplicateName) })"},
        {SfuPublishResponse{
             Handle{5}, PublishError{PublishError::Kind::invalid_schema, InvalidSchemaReason::missing_schema_id, {}}},
         "SfuPublishResponse(SfuPublishResponse { handle: Handle(5), result: Err(InvalidSchema(MissingSchemaId)) })"},
        {SfuPublishResponse{Handle{6}, PublishError{PublishError::Kind::internal, {}, "SFU rejected: \"no\""}},
         R"(SfuPublishResponse(SfuPublishResponse { handle: Handle(6), result: Err(Internal("SFU rejected: \"no\"")) }))"},
        {li::RepublishTracks{}, "RepublishTracks"},
        {li::Shutdown{}, "Shutdown"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug(c.input), c.debug);
}

// The name is the program's, and may hold anything: escaped like every other text, a
// quote or a line break cannot end the field or the log line early.
TEST(LocalDataTrackInputDebug, APublishRequestShowsItsOptionsEscapedAndItsAnswerChannel) {
    const struct {
        DataTrackOptions options;
        const char* debug;
    } cases[] = {
        {{"pose", nullptr, std::nullopt},
         R"(PublishRequest(PublishRequest { options: DataTrackOptions { name: "pose", schema: None, frame_encoding: None }, result_tx: Sender { receiver_gone: false } }))"},
        {{"a\"b\nc\\",
          std::make_shared<DataTrackSchemaId>(DataTrackSchemaId{"geo", {SchemaEncodingKind::protobuf, {}}}),
          FrameEncoding{FrameEncodingKind::protobuf, {}}},
         R"(PublishRequest(PublishRequest { options: DataTrackOptions { name: "a\"b\nc\\", schema: Some(DataTrackSchemaId { name: "geo", encoding: Protobuf }), frame_encoding: Some(Protobuf) }, result_tx: Sender { receiver_gone: false } }))"},
    };
    for (const auto& c : cases) {
        Request request(c.options);
        const auto form = debug(request.input);
        EXPECT_EQ(form, c.debug);
        EXPECT_EQ(form.find('\n'), std::string::npos);
    }
    Request abandoned({"x", nullptr, std::nullopt});
    abandoned.receiver.reset();
    EXPECT_NE(debug(abandoned.input).find("result_tx: Sender { receiver_gone: true }"), std::string::npos);

    auto [tx, rx] = base::make_oneshot<std::vector<std::shared_ptr<const DataTrackInfo>>>();
    EXPECT_EQ(debug(li::QueryPublished{std::move(tx)}),
              "QueryPublished(QueryPublished { result_tx: Sender { receiver_gone: false } })");
}

}  // namespace
}  // namespace oru::room::data_track
