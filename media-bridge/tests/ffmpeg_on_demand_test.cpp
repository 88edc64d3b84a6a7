#include "ffmpeg_on_demand.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

namespace ff = oru::media_bridge::ffmpeg;

bool mapped(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(library) != std::string::npos) return true;
    return false;
}

TEST(FfmpegOnDemand, AMissingLibraryGivesNoSymbolsAndIsTriedOnce) {
    ff::OnDemandLibrary missing("liboru-no-such-library.so.0");
    EXPECT_EQ(missing.symbol("avcodec_find_decoder"), nullptr);
    EXPECT_FALSE(missing.loaded());
    EXPECT_EQ(missing.symbol("avcodec_find_decoder"), nullptr);
}

// The program starts without FFmpeg; the first call loads it and the calls reach
// the real functions: the H.264 decoder opens and a frame is made and freed.
TEST(FfmpegOnDemand, TheFirstCallLoadsFfmpegAndTheCallsReachIt) {
    EXPECT_FALSE(mapped(ff::codec_library)) << "FFmpeg was loaded before it was called";
    EXPECT_FALSE(mapped(ff::util_library));

    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(decoder, nullptr);
    EXPECT_TRUE(mapped(ff::codec_library));
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(avcodec_open2(context, decoder, nullptr), 0);
    // Nothing sent yet: the decoder asks for more input.
    AVFrame* frame = av_frame_alloc();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(avcodec_receive_frame(context, frame), AVERROR(EAGAIN));
    av_frame_free(&frame);
    EXPECT_EQ(frame, nullptr);
    avcodec_free_context(&context);
    EXPECT_EQ(context, nullptr);
}

}  // namespace
