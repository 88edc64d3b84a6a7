/*
 * Compares the debug text of the manager's inputs with exact strings, covering nested records,
 * escapes, channel state and number bases. The inputs are built by hand and passed straight to
 * debug(), so no manager or event loop runs. Numbers are decimal unless a DebugIntegers flag is
 * given.
 */
#include "oru/room/data_track/remote_input.hpp"

#include <gtest/gtest.h>

namespace oru::room::data_track {
namespace {

namespace ri = remote_input;

// SubscribeRequest is tested on its own below, because its text depends on the state of a live
// channel.
TEST(RemoteDataTrackInputDebug, EveryVariant) {
    // Fills in the optional fields so that they print as Some(...); a later row leaves them empty
    // to get None, and omits uses_e2ee to show that it defaults to false.
    DataTrackInfo info{
        .sid = {"DTR_b"},
        .pub_handle = {31},
        .name = "pose",
        .uses_e2ee = true,
        .schema = std::make_shared<DataTrackSchemaId>(DataTrackSchemaId{"geo", {SchemaEncodingKind::json_schema, {}}}),
        .frame_encoding = FrameEncoding{FrameEncodingKind::custom, "raw"}};
    // Handles given as 2, 1 print as 1, 2, since the map is shown in key order. In the packet row
    // printable bytes stand as they are (65 is A), the quote and backslash are escaped, 0 and
    // newline take their short forms, and other bytes become two hex digits, as 16 gives \x10.
    const struct {
        RemoteDataTrackInput input;
        const char* debug;
    } cases[] = {
        {{UnsubscribeRequest{{"DTR_1"}}}, R"(UnsubscribeRequest(UnsubscribeRequest { sid: DataTrackSid("DTR_1") }))"},
        {{SetPipelineOptions{{"a\"b"}, {3}}},
         R"(SetPipelineOptions(SetPipelineOptions { sid: DataTrackSid("a\"b"), options: RemoteDataTrackPipelineOptions { max_partial_frames: 3 } }))"},
        {{SfuSubscriberHandles{}}, "SfuSubscriberHandles(SfuSubscriberHandles { mapping: {} })"},
        {{SfuSubscriberHandles{{{Handle{2}, {"DTR_x"}}, {Handle{1}, {"DTR_y"}}}}},
         R"(SfuSubscriberHandles(SfuSubscriberHandles { mapping: {Handle(1): DataTrackSid("DTR_y"), Handle(2): DataTrackSid("DTR_x")} }))"},
        {{SfuPublicationUpdates{{{"alice", {info}}, {"bob", {}}}}},
         R"(SfuPublicationUpdates(SfuPublicationUpdates { updates: {"alice": [DataTrackInfo { sid: DataTrackSid("DTR_b"), pub_handle: Handle(31), name: "pose", uses_e2ee: true, schema: Some(DataTrackSchemaId { name: "geo", encoding: JsonSchema }), frame_encoding: Some(Custom("raw")) }], "bob": []} }))"},
        {{SfuPublicationUpdates{
             {{"c",
               {DataTrackInfo{
                   .sid = {"D"}, .pub_handle = {1}, .name = "", .schema = nullptr, .frame_encoding = std::nullopt}}}}}},
         R"(SfuPublicationUpdates(SfuPublicationUpdates { updates: {"c": [DataTrackInfo { sid: DataTrackSid("D"), pub_handle: Handle(1), name: "", uses_e2ee: false, schema: None, frame_encoding: None }]} }))"},
        {{ri::PacketReceived{}}, R"(PacketReceived(b""))"},
        {{ri::PacketReceived{{16, 0, 65, '"', '\\', 0x7f, 0xff, '\n'}}}, R"(PacketReceived(b"\x10\0A\"\\\x7f\xff\n"))"},
        {{ri::ResendSubscriptionUpdates{}}, "ResendSubscriptionUpdates"},
        {{ri::SubscribeCancelled{{"DTR_1"}}},
         R"(SubscribeCancelled(SubscribeCancelled { sid: DataTrackSid("DTR_1") }))"},
        {{ri::Shutdown{}}, "Shutdown"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug(c.input), c.debug);
}

TEST(RemoteDataTrackInputDebug, SubscribeRequestShowsItsAnswerChannel) {
    // The receiver has to outlive the first comparison, which expects receiver_gone to be false.
    auto [tx, rx] = base::make_oneshot<SubscribeResult>();
    RemoteDataTrackInput input{SubscribeRequest{{"DTR_9"}, {1024}, std::move(tx)}};
    EXPECT_EQ(
        debug(input),
        R"(SubscribeRequest(SubscribeRequest { sid: DataTrackSid("DTR_9"), options: DataTrackSubscribeOptions { buffer_size: 1024 }, result_tx: Sender { receiver_gone: false } }))");
    { auto gone = std::move(rx); }
    // The receiver was destroyed at the end of the block above, and the same input now prints
    // true: the state is read at each call, not stored when the request is made.
    EXPECT_NE(debug(input).find("receiver_gone: true"), std::string::npos);
}

// The flag changes 255 to ff or FF, without a 0x prefix, but leaves the digits inside the quoted
// sid DTR_10 alone.
TEST(RemoteDataTrackInputDebug, HexadecimalFlagAppliesToNumbersOnly) {
    RemoteDataTrackInput handles{SfuSubscriberHandles{{{Handle{255}, {"DTR_10"}}}}};
    EXPECT_EQ(debug(handles, DebugIntegers::lower_hex),
              R"(SfuSubscriberHandles(SfuSubscriberHandles { mapping: {Handle(ff): DataTrackSid("DTR_10")} }))");
    EXPECT_EQ(debug(handles, DebugIntegers::upper_hex),
              R"(SfuSubscriberHandles(SfuSubscriberHandles { mapping: {Handle(FF): DataTrackSid("DTR_10")} }))");
    RemoteDataTrackInput options{SetPipelineOptions{{"s"}, {26}}};
    // 26 is 1 * 16 + 10, hence 1a. The closing brace in the search text makes sure that no further
    // digit follows.
    EXPECT_NE(debug(options, DebugIntegers::lower_hex).find("max_partial_frames: 1a }"), std::string::npos);
}

}  // namespace
}  // namespace oru::room::data_track
