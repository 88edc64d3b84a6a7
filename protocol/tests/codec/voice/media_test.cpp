// The closed enumerations of shares, cameras, the gate mode and the statistics type.

#include "oru/codec/voice/media.hpp"
#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

// Enumeration names are read from JSON, written back and looked up directly, with matching by
// exact spelling and case. Reading is repeated for each source, and a refusal must list the
// accepted names. The second group does the same for connection statistics and adds the object
// form of a name, such as {"relay":null}, for buffered content.
TEST(MediaEnums, NamesReadExactlyAndUnknownNamesFail) {
    for (const auto s : sources) {
        EXPECT_EQ(must_read<m::ShareContent>(R"("detail")", s), m::ShareContent::detail);
        EXPECT_EQ(must_read<m::ShareSourceKind>(R"({"window":null})", s), m::ShareSourceKind::window);
        EXPECT_EQ(must_read<m::GateMode>(R"("pushToTalk")", s), m::GateMode::pushToTalk);
        EXPECT_EQ(must_read<m::RtcStatsType>(R"("remote-inbound-rtp")", s), m::RtcStatsType::remoteInboundRtp);
        // A C++ identifier cannot start with a digit, so the name "1080p" maps to p1080.
        EXPECT_EQ(must_read<m::CameraResolution>(R"("1080p")", s), m::CameraResolution::p1080);
        // Two accepted names are joined with "or"; three or more are introduced by "one of", as in
        // the next check.
        EXPECT_EQ(message_of<m::ShareContent>(s, R"("Motion")"),
                  "unknown variant `Motion`, expected `motion` or `detail`");
        EXPECT_EQ(message_of<m::GateMode>(s, R"("ptt")"),
                  "unknown variant `ptt`, expected one of `auto`, `manual`, `pushToTalk`");
        // Only the start and the end of this long list are compared. The case also shows that the
        // camel-case spelling "inboundRtp" is not accepted for "inbound-rtp".
        const std::string stats = message_of<m::RtcStatsType>(s, R"("inboundRtp")");
        EXPECT_TRUE(stats.starts_with("unknown variant `inboundRtp`, expected one of `codec`, `inbound-rtp`, "))
            << stats;
        EXPECT_TRUE(stats.ends_with(", `stream`, `track`")) << stats;
    }
    // Writing must give the JSON name, not the enumerator: automatic is written as "auto".
    EXPECT_EQ(json::to_text(m::CameraResolution::p720), R"("720p")");
    EXPECT_EQ(json::to_text(m::GateMode::automatic), R"("auto")");
}

TEST(CameraResolution, FromItsName) {
    // The direct lookup returns a value or an error, and its message has the same form as the one
    // from the JSON reader.
    EXPECT_EQ(oru::codec::camera_resolution_from_name("360p"), m::CameraResolution::p360);
    EXPECT_EQ(oru::codec::camera_resolution_from_name("4k").error().message,
              "unknown variant `4k`, expected one of `360p`, `720p`, `1080p`");
}

}  // namespace

namespace {

using namespace codec_test;
namespace m = oru::model;

TEST(StatsEnums, ExactNamesAndTheUnitMapFormOfBufferedContent) {
    for (const auto s : sources) {
        EXPECT_EQ(must_read<m::IceCandidatePairState>(R"("in-progress")", s), m::IceCandidatePairState::inProgress);
        EXPECT_EQ(must_read<m::QualityLimitationReason>(R"("none")", s), m::QualityLimitationReason::none);
        // Here "unknown" is a listed name of its own, not a fallback: the unlisted "failed" is
        // refused below.
        EXPECT_EQ(must_read<m::DtlsRole>(R"("unknown")", s), m::DtlsRole::unknown);
        // The enumerator has a trailing underscore because new is a C++ keyword.
        EXPECT_EQ(must_read<m::DtlsTransportState>(R"("new")", s), m::DtlsTransportState::new_);
        EXPECT_EQ(
            message_of<m::IceCandidatePairState>(s, R"("Frozen")"),
            "unknown variant `Frozen`, expected one of `frozen`, `waiting`, `in-progress`, `failed`, `succeeded`");
        EXPECT_EQ(message_of<m::DtlsRole>(s, R"("failed")"),
                  "unknown variant `failed`, expected one of `client`, `server`, `unknown`");
        EXPECT_EQ(message_of<m::IceRole>(s, R"("client")"),
                  "unknown variant `client`, expected one of `unknown`, `controlling`, `controlled`");
    }
    EXPECT_EQ(must_read<m::IceCandidateType>(R"({"relay":null})", Source::content), m::IceCandidateType::relay);
    // An empty object counts as no value, just like null, but the number 1 does not.
    EXPECT_EQ(must_read<m::IceCandidateType>(R"({"relay":{}})", Source::content), m::IceCandidateType::relay);
    EXPECT_EQ(message_of<m::IceCandidateType>(Source::content, R"({"relay":1})"),
              "invalid type: integer `1`, expected unit");
    EXPECT_EQ(json::to_text(m::IceCandidatePairState::inProgress), R"("in-progress")");
}

}  // namespace
