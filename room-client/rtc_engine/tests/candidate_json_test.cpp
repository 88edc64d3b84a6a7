// The JSON of a trickled candidate as the server sends it.

#include "oru/room/rtc_engine/session.hpp"

#include <gtest/gtest.h>

namespace oru::room::rtc_engine {
namespace {

TEST(IceCandidateJsonRead, TheThreeFieldsOnceEachInAnyOrder) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {R"({"sdpMid":"0","sdpMLineIndex":1,"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host"})", true},
        {R"( {"candidate":"c","extra":[1,{"x":null}],"sdpMLineIndex":-2,"sdpMid":"a"} )", true},
        // A key given twice, whichever value comes last.
        {R"({"sdpMid":"0","sdpMid":"1","sdpMLineIndex":0,"candidate":"c"})", false},
        {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c","sdpMLineIndex":0})", false},
        {R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"candidate":"c"})", false},
        // Other keys may repeat: they are skipped.
        {R"({"x":1,"sdpMid":"0","x":2,"sdpMLineIndex":0,"candidate":"c"})", true},
        {R"({"sdpMid":"0","candidate":"c"})", false},
        {R"({"sdpMid":"0","sdpMLineIndex":1.5,"candidate":"c"})", false},
        {R"({"sdpMid":"0","sdpMLineIndex":2147483648,"candidate":"c"})", false},
        {R"({"sdpMid":0,"sdpMLineIndex":0,"candidate":"c"})", false},
        {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c"} x)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_ice_candidate_json(c.text).has_value(), c.valid) << c.text;
    auto read = read_ice_candidate_json(R"( {"candidate":"c","extra":[1],"sdpMLineIndex":-2,"sdpMid":"a"} )");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sdp_mid, "a");
    EXPECT_EQ(read->sdp_mline_index, -2);
    EXPECT_EQ(read->candidate, "c");
    // What this side writes reads back.
    auto round = read_ice_candidate_json(candidate_init_json("m\"1", 3, "candidate:x"));
    ASSERT_TRUE(round);
    EXPECT_EQ(round->sdp_mid, "m\"1");
    EXPECT_EQ(round->sdp_mline_index, 3);
}

}  // namespace
}  // namespace oru::room::rtc_engine
