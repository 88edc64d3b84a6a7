#include "ffmpeg_on_demand.hpp"

#include "../../room-client/rtc_engine/tests/log_capture.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// What the openers below were asked for, in order.
std::mutex attempts_mutex;
std::vector<std::string> attempts;

void attempted(const char* name) {
    std::lock_guard lock(attempts_mutex);
    attempts.emplace_back(name);
}

void* nothing_opens(const char* name, std::string& why) {
    attempted(name);
    why = "not on this machine";
    return nullptr;
}

// A library that is there but is not FFmpeg: none of its functions are FFmpeg's.
void* some_library(const char* name, std::string&) {
    attempted(name);
    return ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
}

void* only_libavutil_opens(const char* name, std::string& why) {
    if (std::string(name) == ff::util_library) return some_library(name, why);
    return nothing_opens(name, why);
}

// FFmpeg that cannot be used is asked for by many threads at once and again later: each
// library is tried once, every answer is "not available", and one line of the program's
// log says why (written once to standard error, where that log goes).
TEST(FfmpegOnDemand, UnusableFfmpegIsTriedOnceFromManyThreadsAndSaidOnce) {
    struct Case {
        const char* what;
        ff::Opener open;
        std::vector<std::string> tried;
        std::string line;
    };
    const std::string util = ff::util_library, codec = ff::codec_library;
    const Case cases[] = {
        {"nothing there",
         nothing_opens,
         {util},
         "warning FFmpeg: " + util + " could not be loaded, H.264 video will not be decoded: not on this machine\n"},
        {"libavcodec missing",
         only_libavutil_opens,
         {util, codec},
         "warning FFmpeg: " + codec + " could not be loaded, H.264 video will not be decoded: not on this machine\n"},
        {"libraries without FFmpeg's functions",
         some_library,
         {util, codec},
         "warning FFmpeg: " + util + " lacks a function, H.264 video will not be decoded: av_buffer_create\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        attempts.clear();
        ff::Libraries libraries(c.open);
        oru::room::rtc_engine::LogCapture log("media_bridge");
        testing::internal::CaptureStderr();
        constexpr int threads = 8;
        std::latch start(threads);
        std::vector<int> answers(threads, -1);
        {
            std::vector<std::jthread> askers;
            for (int i = 0; i < threads; ++i)
                askers.emplace_back([&, i] {
                    start.arrive_and_wait();
                    answers[i] = libraries.available();
                });
        }
        EXPECT_FALSE(libraries.available());
        EXPECT_EQ(libraries.functions(), nullptr);
        const std::string on_stderr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answers, std::vector<int>(threads, 0));
        EXPECT_EQ(attempts, c.tried);
        EXPECT_EQ(log.text(), c.line);
        const auto said = c.line.substr(c.line.find(' ') + 1);
        EXPECT_TRUE(on_stderr.ends_with(" media_bridge: " + said) && on_stderr.find(said) == on_stderr.rfind(said))
            << on_stderr;
        // Too late to open them another way: the answer stays.
        EXPECT_FALSE(libraries.open_with(ff::open_library));
    }
}

// The program starts without FFmpeg; the first call loads it and the calls reach
// the real functions: the H.264 decoder opens and a frame is made and freed.
TEST(FfmpegOnDemand, TheFirstCallLoadsFfmpegAndTheCallsReachIt) {
    EXPECT_FALSE(mapped(ff::codec_library)) << "FFmpeg was loaded before it was called";
    EXPECT_FALSE(mapped(ff::util_library));

    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(decoder, nullptr);
    EXPECT_TRUE(mapped(ff::codec_library));
    EXPECT_TRUE(ff::available());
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
