// The frames the client writes and the log forms of frames.

#include <gtest/gtest.h>

#include "oru/client_core/gateway/frames.hpp"

namespace gw = oru::client_core::gateway;
namespace m = oru::model;
using namespace std::chrono_literals;

TEST(GatewayFrames, WrittenFramesLeaveOutAbsentFields) {
    EXPECT_EQ(gw::identify_frame("t", false, std::nullopt), R"({"op":"identify","d":{"token":"t","idle":false}})");
    EXPECT_EQ(gw::presence_frame(std::nullopt, std::nullopt), R"({"op":"updatePresence","d":{}})");
    EXPECT_EQ(gw::presence_frame(false, m::StatusSetting::online),
              R"({"op":"updatePresence","d":{"idle":false,"status":"online"}})");
    EXPECT_EQ(gw::heartbeat_frame(18446744073709551615ull), R"({"op":"heartbeat","d":{"lastSeq":18446744073709551615}})");
    // Text is escaped.
    EXPECT_EQ(gw::resume_frame("a\"b", "s", 1), R"({"op":"resume","d":{"token":"a\"b","sessionId":"s","lastSeq":1}})");
}

TEST(GatewayFrames, DebugFormsHideTokensSessionIdsAndPayloads) {
    auto resume = oru::codec::read_gateway_frame(
        R"({"op":"resume","d":{"token":"tok-SECRET","sessionId":"abcdef123456","lastSeq":9}})");
    ASSERT_TRUE(resume);
    const auto text = gw::frame_debug(*resume);
    EXPECT_EQ(text.find("tok-SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("abcdef123456"), std::string::npos) << text;
    EXPECT_NE(text.find("abcd…"), std::string::npos) << text;
    EXPECT_NE(text.find("last_seq: 9"), std::string::npos) << text;

    // An identify, a ready or a dispatch may carry a token, a session id, signalling
    // text or addresses: none of their values reach the log.
    auto dispatch = oru::codec::read_gateway_frame(
        R"({"op":"dispatch","d":{"seq":1,"event":{"t":"p2pSignal","d":{"data":"v=0 c=IN IP4 10.1.2.3"}}}})");
    ASSERT_TRUE(dispatch);
    const auto d = gw::frame_debug(*dispatch);
    EXPECT_EQ(d.find("10.1.2.3"), std::string::npos) << d;
    EXPECT_EQ(d.find("v=0"), std::string::npos) << d;
    EXPECT_TRUE(d.starts_with("dispatch")) << d;

    EXPECT_EQ(gw::redacted_session_id("abc"), "…");
    EXPECT_EQ(gw::close_debug(std::nullopt, ""), "None");
    EXPECT_EQ(gw::close_debug(4004, "x"), R"(Some(CloseFrame { code: 4004, reason: "x" }))");
}

TEST(GatewayFrames, DispatchSequenceReadsEvenWhenTheEventDoesNot) {
    auto frame = oru::codec::read_gateway_frame(
        R"({"op":"dispatch","d":{"event":{"t":"messageDelete","d":{"id":"x"}},"seq":12}})");
    ASSERT_TRUE(frame);
    auto d = gw::read_dispatch(std::move(std::get<oru::json::Value>(frame->payload)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->seq, 12u);
    ASSERT_FALSE(d->event);
    EXPECT_TRUE(d->event.error().starts_with("messageDelete: ")) << d->event.error();

    auto no_seq = oru::codec::read_gateway_frame(R"({"op":"dispatch","d":{"event":{"t":"x"}}})");
    ASSERT_TRUE(no_seq);
    EXPECT_FALSE(gw::read_dispatch(std::move(std::get<oru::json::Value>(no_seq->payload))));
}

TEST(GatewayFrames, ReadyTakesDefaultsForOptionalLists) {
    auto frame = oru::codec::read_gateway_frame(
        R"({"op":"ready","d":{"sessionId":"s","user":{"id":"1","username":"a"},"guilds":[]}})");
    ASSERT_TRUE(frame);
    auto ready = gw::read_ready(std::move(std::get<oru::json::Value>(frame->payload)));
    ASSERT_TRUE(ready) << ready.error().text();
    EXPECT_EQ(ready->status, m::StatusSetting::online);
    EXPECT_TRUE(ready->dms.empty());
    EXPECT_TRUE(ready->blocked.empty());
    auto missing = oru::codec::read_gateway_frame(R"({"op":"ready","d":{"user":{"id":"1","username":"a"},"guilds":[]}})");
    ASSERT_TRUE(missing);
    auto bad = gw::read_ready(std::move(std::get<oru::json::Value>(missing->payload)));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("sessionId"), std::string::npos);
}

TEST(GatewayFrames, DurationShortForm) {
    EXPECT_EQ(gw::duration_text(0ns), "0ns");
    EXPECT_EQ(gw::duration_text(1500ms), "1.5s");
    EXPECT_EQ(gw::duration_text(250ms), "250ms");
    EXPECT_EQ(gw::duration_text(1500ns), "1.5µs");
    EXPECT_EQ(gw::duration_text(30s), "30s");
}
