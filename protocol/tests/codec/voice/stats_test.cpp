// Front-end payloads, the shell's own records, the voice statistics event and the
// small request bodies: keys in their order, absent values as null or left out.

#include "oru/codec/common/limits.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/codec/message/interactions.hpp"
#include "oru/codec/shell/payloads.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/codec/voice/stats.hpp"

#include <cmath>

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;
using m::Snowflake;

// Samples of voice statistics are filled in by hand and their JSON text is checked for key order,
// nulls and left-out keys. This helper builds an incoming stream with fixed numbers, where only
// the sharer varies, so the tests can tell streams apart by user. The first test compares the
// whole text of a nearly empty sample; the second searches a full one for fragments and for names
// that must not appear.
m::StreamInStats stream(std::optional<std::string> user) {
    return m::StreamInStats{std::move(user), 30.0f, 1, 2, 3.5f, 1920, 1080, 2500.0f, 0.0f, 4.0f, 5.0f};
}

TEST(VoiceStatsSample, TheTenAlwaysWrittenKeysAndNullForNonFiniteFloats) {
    m::VoiceStatsSample s;
    s.loss_in_pct = std::nanf("");
    s.jitter_ms = 30.0f;
    // The unset round trip and the NaN loss both come out as null, while the empty stream list and
    // the unset direct numbers leave no key at all.
    EXPECT_EQ(json::to_text(s), R"({"rttMs":null,"lossInPct":null,"lossOutPct":0.0,"inKbps":0.0,"outKbps":0.0,)"
                                R"("jitterMs":30.0,"jitterBufferMs":0.0,"estimatedLatencyMs":null,"shareOut":null,)"
                                R"("streamIn":null})");
}

TEST(VoiceStatsSample, SharesListsAndDirectNumbers) {
    m::VoiceStatsSample s;
    s.rtt_ms = 12.5f;
    // The values 1, 2 and 3 for nacks, plis and layers differ so that a swapped pair would show.
    s.share_out = m::ShareOutStats{30.0f, 29.5f, 1920, 1080, 4000.0f, 4500.0f, "bandwidth", "x264", 0, 1, 2, 3, 0};
    s.stream_in = stream("ignored");  // the watched share never carries the sharer
    s.streams_in = {stream("u1"), stream(std::nullopt)};
    s.streams_in[0].stream_key = "TR_key";  // the statistics' own name stays in the process
    // The total is given separately and is not the length of the list: it is written as 2 beside
    // no pairs.
    s.direct = m::DirectLinkStats{{}, 2};
    const std::string text = json::to_text(s);
    EXPECT_NE(text.find(R"("shareOut":{"fps":30.0,"encodedFps":29.5,"width":1920,"height":1080,"kbps":4000.0,)"
                        R"("targetKbps":4500.0,"limitation":"bandwidth","encoder":"x264","hugeFrames":0,"nacks":1,)"
                        R"("plis":2,"layers":3,"directViewers":0})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("streamIn":{"fps":30.0,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("streamsIn":[{"userId":"u1","fps":30.0,)"), std::string::npos) << text;
    // The second stream has no sharer, so its object must open directly with fps, without a null
    // userId.
    EXPECT_NE(text.find(R"(},{"fps":30.0,)"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(R"("direct":{"pairs":[],"total":2}})")) << text;
    EXPECT_EQ(text.find("ignored"), std::string::npos);
    EXPECT_EQ(text.find("TR_key"), std::string::npos) << text;
    // A count of 0 was written above; only an unset one drops the key.
    s.share_out->direct_viewers.reset();
    EXPECT_EQ(json::to_text(s).find("directViewers"), std::string::npos);
    m::DirectPairStats pair{"peer-1", std::nullopt, 1.0f, 2.0f, 3.0f, 64.0f};
    EXPECT_EQ(json::to_text(pair),
              R"({"peer":"peer-1","rttMs":null,"lossInPct":1.0,"lossOutPct":2.0,"jitterMs":3.0,"outKbps":64.0})");
}

}  // namespace
