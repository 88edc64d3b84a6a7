// The closed enumerations of shares, cameras, the gate mode and the statistics type.

#include "oru/codec/voice/media.hpp"
#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

TEST(MediaEnums, NamesReadExactlyAndUnknownNamesFail) {
    for (const auto s : sources) {
        EXPECT_EQ(must_read<m::ShareContent>(R"("detail")", s), m::ShareContent::detail);
        EXPECT_EQ(must_read<m::ShareSourceKind>(R"({"window":null})", s), m::ShareSourceKind::window);
        EXPECT_EQ(must_read<m::GateMode>(R"("pushToTalk")", s), m::GateMode::pushToTalk);
        EXPECT_EQ(must_read<m::RtcStatsType>(R"("remote-inbound-rtp")", s), m::RtcStatsType::remoteInboundRtp);
        EXPECT_EQ(must_read<m::CameraResolution>(R"("1080p")", s), m::CameraResolution::p1080);
        EXPECT_EQ(message_of<m::ShareContent>(s, R"("Motion")"), "unknown variant `Motion`, expected `motion` or `detail`");
        EXPECT_EQ(message_of<m::GateMode>(s, R"("ptt")"),
                  "unknown variant `ptt`, expected one of `auto`, `manual`, `pushToTalk`");
        const std::string stats = message_of<m::RtcStatsType>(s, R"("inboundRtp")");
        EXPECT_TRUE(stats.starts_with("unknown variant `inboundRtp`, expected one of `codec`, `inbound-rtp`, ")) << stats;
        EXPECT_TRUE(stats.ends_with(", `stream`, `track`")) << stats;
    }
    EXPECT_EQ(json::to_text(m::CameraResolution::p720), R"("720p")");
    EXPECT_EQ(json::to_text(m::GateMode::automatic), R"("auto")");
}

TEST(CameraResolution, FromItsName) {
    EXPECT_EQ(oru::codec::camera_resolution_from_name("360p"), m::CameraResolution::p360);
    EXPECT_EQ(oru::codec::camera_resolution_from_name("4k").error().message,
              "unknown variant `4k`, expected one of `360p`, `720p`, `1080p`");
}

}  // namespace
