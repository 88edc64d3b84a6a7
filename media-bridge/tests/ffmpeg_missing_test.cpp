// The program on a machine without a usable FFmpeg (not installed, or only another
// major version): H.264 cannot be decoded, and nothing else may suffer for it. A
// process of its own, since FFmpeg is loaded or found missing once per process.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/video_codecs/video_decoder.h"
#include "ffmpeg_on_demand.hpp"
#include "log_lines.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/video_codecs/decoder_factory.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "peer_call_support.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

namespace ff = oru::media_bridge::ffmpeg;
namespace wb = oru::webrtc_binding;
namespace asio = boost::asio;
using namespace std::chrono_literals;

std::atomic<int> attempts = 0;

void* nothing_opens(const char*, std::string& why) {
    ++attempts;
    why = "not on this machine";
    return nullptr;
}

// Before main: nothing can have loaded FFmpeg yet.
const bool without_ffmpeg = ff::process_libraries().open_with(nothing_opens);

const std::vector<webrtc::SdpVideoFormat> h264_forms = {
    webrtc::SdpVideoFormat("H264"),
    webrtc::SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}),
    webrtc::SdpVideoFormat("H264", {{"profile-level-id", "640c1f"}, {"packetization-mode", "0"}}),
};

// The factory of every call: no H.264 offered or made, the other codecs as always.
TEST(WithoutFfmpeg, TheDecoderFactoryOffersNoH264AndMakesTheOtherDecoders) {
    ASSERT_TRUE(without_ffmpeg);
    oru::video_codecs::testing::LogLines log(rtc::LS_WARNING);
    EXPECT_EQ(oru::video_codecs::probe_builtin_h264_decoder(), oru::video_codecs::H264DecoderProbe::FfmpegMissing);
    EXPECT_EQ(log.count("Internal H264 decoder unavailable: FFmpeg (" + std::string(ff::codec_library) +
                        ") could not be loaded"),
              1);
    // Also where a caller says the decoder works: it still may not be made.
    for (const auto probe : {std::optional<oru::video_codecs::H264DecoderProbe>(),
                             std::optional(oru::video_codecs::H264DecoderProbe::Available)}) {
        SCOPED_TRACE(probe ? "told available" : "probed");
        auto factory = probe ? oru::video_codecs::make_video_decoder_factory(*probe)
                             : oru::video_codecs::make_video_decoder_factory();
        std::vector<std::string> names;
        for (const auto& format : factory->GetSupportedFormats()) names.push_back(format.name);
        EXPECT_EQ(std::count(names.begin(), names.end(), "H264"), 0) << ::testing::PrintToString(names);
        for (const char* other : {"VP8", "VP9", "AV1"}) {
            EXPECT_EQ(std::count(names.begin(), names.end(), other) > 0, true) << other;
            EXPECT_NE(factory->CreateVideoDecoder(webrtc::SdpVideoFormat(other)), nullptr) << other;
        }
        for (const auto& h264 : h264_forms) {
            EXPECT_FALSE(factory->QueryCodecSupport(h264, false).is_supported) << h264.ToString();
            EXPECT_EQ(factory->CreateVideoDecoder(h264), nullptr) << h264.ToString();
        }
    }
}

// The stand-ins answer as FFmpeg does when it fails.
TEST(WithoutFfmpeg, FfmpegsFunctionsFailWithoutTouchingWhatTheyAreGiven) {
    EXPECT_FALSE(ff::available());
    EXPECT_EQ(avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
    EXPECT_EQ(avcodec_alloc_context3(nullptr), nullptr);
    EXPECT_EQ(av_frame_alloc(), nullptr);
    EXPECT_EQ(av_packet_alloc(), nullptr);
    EXPECT_EQ(avcodec_open2(nullptr, nullptr, nullptr), AVERROR(ENOSYS));
    EXPECT_EQ(avcodec_send_packet(nullptr, nullptr), AVERROR(ENOSYS));
    AVFrame* frame = nullptr;
    av_frame_free(&frame);
    AVCodecContext* context = nullptr;
    avcodec_free_context(&context);
    EXPECT_EQ(frame, nullptr);
}

// FFmpeg is looked for once, whoever asks and however often.
TEST(WithoutFfmpeg, FfmpegIsLookedForOnce) {
    constexpr int threads = 8;
    std::latch start(threads);
    std::atomic<int> available = 0;
    {
        std::vector<std::jthread> askers;
        for (int i = 0; i < threads; ++i)
            askers.emplace_back([&] {
                start.arrive_and_wait();
                available += ff::available();
                auto factory = oru::video_codecs::make_video_decoder_factory();
                available += factory->CreateVideoDecoder(h264_forms[1]) != nullptr;
            });
    }
    EXPECT_EQ(available, 0);
    // libavutil first, and libavcodec is not tried without it.
    EXPECT_EQ(attempts, 1);
}

// A peer whose offer puts H.264 first (one that can decode it) still gets video: the
// answer picks a codec this side decodes, and the picture comes through.
TEST(WithoutFfmpeg, ACallWhoseOfferPrefersH264CarriesVideoOnAnotherCodec) {
    oru::media_bridge::install_bridge();
    oru::test::Loop loop;
    auto factory = wb::PeerConnectionFactory::create(false, true);
    ASSERT_TRUE(factory.handle());
    auto a_pc = factory.create_peer_connection({});
    auto b_pc = factory.create_peer_connection({});
    ASSERT_TRUE(a_pc && b_pc);
    oru::test::Side a{*a_pc};
    oru::test::Side b{*b_pc};
    b.pc.on_track([&b](wb::TrackEvent event) { b.signal.update([&] { b.tracks.push_back(std::move(event)); }); });
    oru::test::Pairing pairing(loop, a, b);
    auto camera = factory.create_video_source(0, 0, false);
    auto video = factory.create_video_track("cam", camera);
    // Send only: the offer lists what this side can send, H.264 among it, as the offer of
    // a peer that decodes H.264 would.
    wb::RtpTransceiverInit init;
    init.direction = wb::RtpTransceiverDirection::SendOnly;
    init.stream_ids = {"a"};
    ASSERT_TRUE(a.pc.add_transceiver(video, init).has_value());

    std::string offer_sdp, answer_sdp;
    const oru::test::SdpRewrite rewrite = [&](const std::string& sdp) {
        offer_sdp = oru::test::prefer_video_codec(sdp, "H264");
        return offer_sdp;
    };
    loop.run([&]() -> asio::awaitable<void> {
        answer_sdp = co_await oru::test::negotiate(a.pc, b.pc, &rewrite);
        co_await pairing.flush(a, b);
    }());
    ASSERT_EQ(oru::test::first_video_codec(offer_sdp), "H264") << offer_sdp;
    const std::string chosen = oru::test::first_video_codec(answer_sdp);
    EXPECT_TRUE(chosen == "VP8" || chosen == "VP9" || chosen == "AV1") << answer_sdp;
    EXPECT_EQ(answer_sdp.find("H264/"), std::string::npos) << answer_sdp;

    ASSERT_TRUE(b.signal.wait([&] { return !b.tracks.empty(); }));
    auto sink = std::make_shared<oru::test::FrameSink>();
    b.tracks.front().track.add_video_sink(sink);
    EXPECT_TRUE(oru::test::send_red_until_seen(*camera, *sink)) << "last frame " << sink->width << "x" << sink->height;
    b.tracks.front().track.remove_video_sink(sink.get());
    a.pc.close();
    b.pc.close();
}

}  // namespace
