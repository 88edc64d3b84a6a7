// The software H.264 encoder's own trace: its warnings stay out of the standard error
// stream (the user's log file, where the program runs), its errors reach the log.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "api/video_codecs/h264_profile_level_id.h"
#include "h264_check.hpp"
#include "log_lines.hpp"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "third_party/openh264/src/codec/api/svc/codec_api.h"

namespace oru::video_codecs {
namespace {

// What the process writes to its standard error stream while this lives.
class CapturedStderr {
public:
    CapturedStderr() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~CapturedStderr() {
        restore();
        std::fclose(file_);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) out.append(buffer, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

// Starting and encoding a few frames: the encoder's routine warnings (its QP range,
// its frame rate) are not written out.
TEST(OpenH264Trace, StartingAndEncodingWriteNoWarnings) {
    CapturedStderr captured;
    testing::EncodedSink sink;
    {
        auto encoder = webrtc::H264Encoder::Create(cricket::VideoCodec(webrtc::CreateH264Format(
            webrtc::H264Profile::kProfileConstrainedBaseline, webrtc::H264Level::kLevel3_1, "1")));
        ASSERT_NE(encoder, nullptr);
        encoder->RegisterEncodeCompleteCallback(&sink);
        auto codec = testing::codec_settings(webrtc::kVideoCodecH264, 320, 180);
        ASSERT_EQ(encoder->InitEncode(&codec, testing::encoder_settings()), WEBRTC_VIDEO_CODEC_OK);
        for (std::uint32_t i = 0; i < 3; ++i)
            ASSERT_EQ(encoder->Encode(testing::grey_frame(320, 180, 120, 3000 * (i + 1)), nullptr),
                      WEBRTC_VIDEO_CODEC_OK);
        encoder->Release();
    }
    EXPECT_FALSE(sink.outputs.empty());
    const std::string text = captured.text();
    EXPECT_EQ(text.find("[OpenH264]"), std::string::npos) << text;
}

// Its errors still reach the program's log, as the library's error lines.
TEST(OpenH264Trace, ErrorsGoToTheLogAndNotToStandardError) {
    // The library's own lines to the standard error stream are off, as in the program.
    const rtc::LoggingSeverity debug_level = rtc::LogMessage::GetLogToDebug();
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    testing::LogLines log(rtc::LS_ERROR);
    CapturedStderr captured;
    ISVCEncoder* encoder = nullptr;
    ASSERT_EQ(WelsCreateSVCEncoder(&encoder), 0);
    ASSERT_NE(encoder, nullptr);
    SEncParamBase params{};  // no picture size: refused
    EXPECT_NE(encoder->Initialize(&params), 0);
    WelsDestroySVCEncoder(encoder);
    rtc::LogMessage::LogToDebug(debug_level);
    const std::string text = captured.text();
    EXPECT_EQ(text.find("[OpenH264]"), std::string::npos) << text;
    EXPECT_GT(log.count("OpenH264"), 0);
}

}  // namespace
}  // namespace oru::video_codecs
