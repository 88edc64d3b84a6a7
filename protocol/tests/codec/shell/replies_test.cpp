/*
 * Checks the JSON of replies and window events sent to the front end, and the reading of ICE
 * candidates. Values with a JSON form of their own go through `json::to_text`, while those written
 * by a free function go through the local `written` helper. The comparisons use whole strings, so
 * key order, compact spacing and the choice between null and a missing key all count. The last
 * test goes the other way, feeding accepted and refused texts to the candidate reader and checking
 * its messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec_test_support.hpp"
#include "oru/codec/account/account.hpp"
#include "oru/codec/guild/discovery.hpp"
#include "oru/codec/message/gifs.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/shell/ice.hpp"
#include "oru/codec/shell/replies.hpp"
#include "oru/json/document.hpp"

namespace m = oru::model;
namespace json = oru::json;
using namespace codec_test;

namespace {

// Runs a callback against a fresh writer and returns what it wrote. The writer appends to the
// local string, so the callback must finish its value before returning and must not keep the
// writer.
template <class F>
std::string written(F write) {
    std::string out;
    json::Writer w(out);
    write(w);
    return out;
}

// Replies whose optional values the front end gets left out when absent (and a
// GIF rendition's size when it is not known), beside one written as null.
TEST(ShellReplies, AbsentOptionalValuesAreLeftOut) {
    // Both texts are built while the table is initialised, so the loop below has nothing left to
    // do but compare.
    struct Case {
        std::string written, expected;
    };
    // The three consent details come and go one by one, while `emailTransfer` and `hasEmail` stay
    // even when false. For `GifMedia` a size of 0 stands for unknown: 0 drops the key and 5 gives
    // `"size":5`. The join request is the exception, since its absent message is written as null.
    const Case cases[] = {
        {json::to_text(m::Consents{false, std::nullopt, std::nullopt, std::nullopt, true}),
         R"({"emailTransfer":false,"hasEmail":true})"},
        {json::to_text(m::Consents{true, "v2", 10, std::nullopt, true}),
         R"({"emailTransfer":true,"emailTransferVersion":"v2","emailTransferAt":10,"hasEmail":true})"},
        {json::to_text(m::Consents{false, "v2", 10, 20, false}),
         R"({"emailTransfer":false,"emailTransferVersion":"v2","emailTransferAt":10,"emailTransferWithdrawnAt":20,"hasEmail":false})"},
        {json::to_text(m::DiscoveryPage{}), R"({"guilds":[]})"},
        {json::to_text(m::DiscoveryPage{{}, "c2"}), R"({"guilds":[],"nextCursor":"c2"})"},
        {json::to_text(m::GifPage{}), R"({"gifs":[]})"},
        {json::to_text(m::GifPage{{}, "n"}), R"({"gifs":[],"next":"n"})"},
        {json::to_text(m::GifStatus{true, std::nullopt}), R"({"available":true})"},
        {json::to_text(m::GifStatus{false, "tenor"}), R"({"available":false,"provider":"tenor"})"},
        {json::to_text(m::GifMedia{"u", 1, 2, 0, "x"}), R"({"url":"u","width":1,"height":2,"contentType":"x"})"},
        {json::to_text(m::GifMedia{"u", 1, 2, 5, "x"}),
         R"({"url":"u","width":1,"height":2,"size":5,"contentType":"x"})"},
        {json::to_text(m::JoinRequest{m::Snowflake(1), m::JoinRequestStatus::pending, std::nullopt, 3}),
         R"({"guildId":"1","status":"pending","message":null,"createdAt":3})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
    // What is left out reads back as absent.
    EXPECT_EQ(must_read<m::Consents>(R"({"emailTransfer":false,"hasEmail":true})"),
              (m::Consents{false, std::nullopt, std::nullopt, std::nullopt, true}));
    // `size` is a plain number, not an optional, so a missing key has to read as 0. That is the
    // same value that makes the writer drop the key, which keeps writing and reading in step.
    EXPECT_EQ(must_read<m::GifMedia>(R"({"url":"u","width":1,"height":2,"contentType":"x"})").size, 0u);
}

// `verified` appears only when true. The other flags in this test are written either way, so a
// reader can tell a false capability or permission from one that was not sent.
TEST(ShellReplies, WrittenCompactInKeyOrder) {
    EXPECT_EQ(json::to_text(m::EmailVerificationState{"a@b.c", 1700000000000, 60000, false}),
              R"({"email":"a@b.c","expiresAt":1700000000000,"resendAfterMs":60000})");
    EXPECT_EQ(json::to_text(m::EmailVerificationState{"a@b.c", 1, 2, true}),
              R"({"email":"a@b.c","expiresAt":1,"resendAfterMs":2,"verified":true})");
    EXPECT_EQ(json::to_text(m::PasswordResetState{"ann", 5, 6}), R"({"login":"ann","expiresAt":5,"resendAfterMs":6})");
    EXPECT_EQ(json::to_text(m::MessageQueued{"n-1"}), R"({"nonce":"n-1"})");
    EXPECT_EQ(json::to_text(m::ShareResult{1920, 1080, true}), R"({"width":1920,"height":1080,"audio":true})");
    EXPECT_EQ(json::to_text(m::OsPermissions{true, false}), R"({"screen":true,"input":false})");
    // The false values are spread among the true ones, so two flags swapped in the writer would
    // mostly show up as a wrong value under a key.
    EXPECT_EQ(json::to_text(m::ShellCapabilities{false, "portal", true, true, false, false}),
              R"({"inlineStream":false,"sharePicker":"portal","streamAudio":true,"globalPushToTalk":true,)"
              R"("selfUpdate":false,"overlay":false})");
    EXPECT_EQ(json::to_text(m::StreamVisibility{true, false}), R"({"main":true,"popout":false})");
}

// The outcome's `kind` follows from whether a device is given: an empty outcome means joined, and
// one holding a device names it under `otherDevice`.
TEST(ShellReplies, VoiceJoinOutcome) {
    EXPECT_EQ(written([](json::Writer& w) { oru::codec::write_voice_join_outcome(w, {}); }), R"({"kind":"joined"})");
    EXPECT_EQ(written([](json::Writer& w) { oru::codec::write_voice_join_outcome(w, {m::VoiceDevice::mobile}); }),
              R"({"kind":"otherDeviceInRoom","otherDevice":"mobile"})");
}

TEST(ShellWindowEvents, Payloads) {
    // This `userId` starts out as text, unlike the events below that hold a `Snowflake`; both end
    // up as a quoted string.
    EXPECT_EQ(json::to_text(m::InlineVideoSize{"12", true, 640, 360}),
              R"({"userId":"12","camera":true,"width":640,"height":360})");
    // The id is 2^64 - 1, the largest 64-bit value. It is quoted because a JavaScript number is
    // exact only up to 2^53 and would round it. The volume 0.5 has an exact float form, so its
    // text is stable.
    EXPECT_EQ(json::to_text(m::StreamVolume{m::Snowflake(18446744073709551615u), 0.5f}),
              R"({"userId":"18446744073709551615","volume":0.5})");
    // JSON has no infinity or NaN. Such a number becomes null and its key stays, so the object
    // keeps its shape.
    EXPECT_EQ(json::to_text(m::StreamVolume{m::Snowflake(1), std::numeric_limits<float>::infinity()}),
              R"({"userId":"1","volume":null})");
    EXPECT_EQ(json::to_text(m::OverlaySpeaking{m::Snowflake(3), true}), R"({"userId":"3","speaking":true})");
    EXPECT_EQ(json::to_text(m::OverlayPlaced{0.25, std::nan("")}), R"({"x":0.25,"y":null})");
}

// A default state still writes all five keys: the two stored JSON values as null, the speaker list
// as an empty array and both alignments as start.
TEST(ShellWindowEvents, OverlayStateWritesStoredValuesBack) {
    m::OverlayState state;
    EXPECT_EQ(written([&](json::Writer& w) { oru::codec::write_overlay_state(w, state); }),
              R"({"view":null,"people":null,"speaking":[],"placing":false,"align":["start","start"]})");
    // The members are given as `b` then `a` and come out as `a` then `b`: a stored value is
    // written with its keys sorted, not in the order they arrived. Elements of arrays keep their
    // order.
    state.view = *json::Value::parse(R"({"b":1,"a":[true,"x"]})");
    state.people = *json::Value::parse(R"([{"id":"5"}])");
    state.speaking = {m::Snowflake(5), m::Snowflake(9)};
    state.placing = true;
    state.align = {m::OverlayAlign::end, m::OverlayAlign::center};
    EXPECT_EQ(written([&](json::Writer& w) { oru::codec::write_overlay_state(w, state); }),
              R"({"view":{"a":[true,"x"],"b":1},"people":[{"id":"5"}],"speaking":["5","9"],"placing":true,)"
              R"("align":["end","center"]})");
}

// An unknown `source` is written as null, while `paused` is left out unless true. The rows without
// `paused` in their initialiser rely on its default of false.
TEST(ShellEventPayloads, RoomCameraAndWatchEnded) {
    EXPECT_EQ(json::to_text(m::RoomCamera{m::Snowflake(4), true, std::nullopt}),
              R"({"userId":"4","live":true,"source":null})");
    EXPECT_EQ(json::to_text(m::RoomCamera{m::Snowflake(4), false, m::CameraSource::phone}),
              R"({"userId":"4","live":false,"source":"phone"})");
    // A paused camera says so; one that runs leaves the key out.
    EXPECT_EQ(json::to_text(m::RoomCamera{m::Snowflake(4), true, m::CameraSource::desktop, true}),
              R"({"userId":"4","live":true,"source":"desktop","paused":true})");
    EXPECT_EQ(json::to_text(m::P2pWatchEnded{m::Snowflake(2), m::P2pEndReason::unreachable, true}),
              R"({"userId":"2","reason":"unreachable","failed":true})");
}

TEST(IceCandidate, ReadsObjectsAndArraysByTheRules) {
    // The expected result shared by the first four rows, which spell the same candidate in
    // different ways.
    const m::IceCandidateJson x{"0", 0, "x"};
    EXPECT_EQ(json::to_text(x), R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"x"})");
    // An empty `read` marks a text that must be refused.
    struct Case {
        std::string_view text;
        std::optional<m::IceCandidateJson> read;
    };
    // Accepted are keys in any order, unknown keys with nested values, an array of exactly three
    // elements and surrounding whitespace. Refused are missing, repeated, null or differently
    // cased keys and text after the value. The index must be a whole number in the signed 32-bit
    // range: 2147483647 is read, 2147483648 is not, and neither 1.0 nor "0" counts as an integer.
    // Empty strings and -1 are ordinary values.
    const Case cases[] = {
        {R"({"candidate":"x","sdpMLineIndex":0,"sdpMid":"0"})", x},
        {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"x","extra":[1,{"a":null}]})", x},
        {R"(["0",0,"x"])", x},
        {" {\"sdpMid\":\"0\",\"sdpMLineIndex\":0,\"candidate\":\"x\"} \t\r\n", x},
        {R"({"sdpMid":"","sdpMLineIndex":-1,"candidate":"a\nb"})", m::IceCandidateJson{"", -1, "a\nb"}},
        {R"({"sdpMid":"1","sdpMLineIndex":-2147483648,"candidate":""})", m::IceCandidateJson{"1", INT32_MIN, ""}},
        {R"({"sdpMid":"1","sdpMLineIndex":2147483647,"candidate":""})", m::IceCandidateJson{"1", INT32_MAX, ""}},
        {R"(["0",0])", std::nullopt},
        {R"(["0",0,"x",1])", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"sdpMid":"0","candidate":"x"})", std::nullopt},
        {R"({"sdpMid":"0","sdpMid":"0","sdpMLineIndex":0,"candidate":"x"})", std::nullopt},
        {R"({"sdpMid":null,"sdpMLineIndex":0,"candidate":"x"})", std::nullopt},
        {R"({"sdpMid":"0","sdpMLineIndex":2147483648,"candidate":"x"})", std::nullopt},
        {R"({"sdpMid":"0","sdpMLineIndex":-2147483649,"candidate":"x"})", std::nullopt},
        {R"({"sdpMid":"0","sdpMLineIndex":1.0,"candidate":"x"})", std::nullopt},
        {R"({"sdpMid":"0","sdpMLineIndex":"0","candidate":"x"})", std::nullopt},
        {R"({"SdpMid":"0","sdpMLineIndex":0,"candidate":"x"})", std::nullopt},
        {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"x"} x)", std::nullopt},
        {R"("0")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = oru::codec::ice_candidate_from_json(c.text);
        if (c.read) {
            // An `ASSERT` and not an `EXPECT`, because the next line dereferences the result and
            // must not run after a failed read.
            ASSERT_TRUE(r) << c.text << ": " << r.error().text();
            EXPECT_EQ(*r, *c.read) << c.text;
        } else {
            EXPECT_FALSE(r) << c.text;
        }
    }
    // With all three fields missing, the message names the first one in field order. The next
    // check has `sdpMid` present, so the index is reported instead.
    EXPECT_EQ(oru::codec::ice_candidate_from_json("{}").error().message, "missing field `sdpMid`");
    EXPECT_EQ(oru::codec::ice_candidate_from_json(R"({"sdpMid":"0","candidate":"x"})").error().message,
              "missing field `sdpMLineIndex`");
    // A key in the wrong case counts as an unknown key and is skipped, so the complaint is about
    // the missing `sdpMid` and not about `SdpMid`.
    EXPECT_EQ(
        oru::codec::ice_candidate_from_json(R"({"SdpMid":"0","sdpMLineIndex":0,"candidate":"x"})").error().message,
        "missing field `sdpMid`");
    // The index and candidate are missing here as well, yet the repeated key is what gets
    // reported: duplicates are caught while keys are read, before the check for missing fields.
    EXPECT_EQ(oru::codec::ice_candidate_from_json(R"({"sdpMid":"0","sdpMid":"0"})").error().message,
              "duplicate field `sdpMid`");
}

}  // namespace
