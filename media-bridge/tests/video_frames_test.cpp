// Frames cross between the program and the engine without pixel copies: received
// frames are views of the engine's planes, captured frames reach the engine as the
// program's planes, and a source answers whether the engine took a frame.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/nv12_buffer.h"
#include "api/video/video_frame.h"
#include "video_sink.hpp"
#include "video_track.hpp"

namespace wb = oru::webrtc_binding;
using oru::media_bridge::engine_buffer_of;
using oru::media_bridge::view_of_engine_buffer;

namespace {

struct KeepFrames final : wb::bridge::VideoSink {
    void on_frame(const wb::VideoFrame& frame) override { frames.push_back(frame); }
    std::vector<wb::VideoFrame> frames;
};

struct EngineSink final : rtc::VideoSinkInterface<webrtc::VideoFrame> {
    void OnFrame(const webrtc::VideoFrame& frame) override { frames.push_back(frame); }
    std::vector<webrtc::VideoFrame> frames;
};

rtc::scoped_refptr<webrtc::I420Buffer> engine_picture(int width, int height, std::uint8_t y) {
    auto buffer = webrtc::I420Buffer::Create(width, height);
    webrtc::I420Buffer::SetBlack(buffer.get());
    std::fill_n(buffer->MutableDataY(), buffer->StrideY() * height, y);
    return buffer;
}

}  // namespace

TEST(VideoFrames, AReceivedI420FrameIsAViewOfTheEnginesPlanes) {
    auto engine = engine_picture(5, 3, 77);
    auto sink = std::make_shared<KeepFrames>();
    oru::media_bridge::VideoSinkAdapter adapter(sink);
    adapter.OnFrame(webrtc::VideoFrame::Builder()
                        .set_video_frame_buffer(engine)
                        .set_timestamp_us(1234)
                        .set_rotation(webrtc::kVideoRotation_90)
                        .build());
    ASSERT_EQ(sink->frames.size(), 1U);
    const auto& got = sink->frames[0];
    EXPECT_EQ(got.buffer->data(0), engine->DataY());  // the same memory, not a copy
    EXPECT_EQ(got.buffer->data(1), engine->DataU());
    EXPECT_EQ(got.buffer->stride(1), engine->StrideU());
    EXPECT_EQ(got.buffer->rows(1), 2);
    EXPECT_EQ(got.timestamp_us, 1234);
    EXPECT_EQ(got.rotation, 90);
    // The view keeps the engine's buffer alive after the engine lets go of it.
    const auto* y = engine->DataY();
    engine = nullptr;
    EXPECT_EQ(sink->frames[0].buffer->data(0), y);
    EXPECT_EQ(sink->frames[0].buffer->data(0)[14], 77);
}

TEST(VideoFrames, AnotherLayoutIsConvertedOnce) {
    auto nv12 = webrtc::NV12Buffer::Create(4, 2);
    std::fill_n(nv12->MutableDataY(), nv12->StrideY() * 2, 100);
    std::fill_n(nv12->MutableDataUV(), nv12->StrideUV(), 128);
    auto view = view_of_engine_buffer(nv12);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->width(), 4);
    EXPECT_EQ(view->data(0)[0], 100);
    EXPECT_EQ(view->data(1)[0], 128);
    EXPECT_EQ(view_of_engine_buffer(nullptr), nullptr);
}

TEST(VideoFrames, ProgramPlanesReachTheEngineUncopiedAndEngineViewsGoBackAsTheirBuffer) {
    auto picture = wb::I420Buffer::create(6, 4);
    picture->data(0)[0] = 9;
    auto engine = engine_buffer_of(picture);
    ASSERT_EQ(engine->type(), webrtc::VideoFrameBuffer::Type::kI420);
    EXPECT_EQ(engine->GetI420()->DataY(), picture->data(0));
    EXPECT_EQ(engine->width(), 6);
    picture.reset();  // the engine's buffer keeps the program's planes
    EXPECT_EQ(engine->GetI420()->DataY()[0], 9);

    auto original = engine_picture(8, 8, 1);
    auto view = view_of_engine_buffer(original);
    EXPECT_EQ(engine_buffer_of(view).get(), original.get());
}

TEST(VideoFrames, ASourceAnswersWhetherTheEngineTookTheFrame) {
    auto source = oru::media_bridge::new_video_source(0, 0, false, nullptr);
    auto engine = oru::media_bridge::engine_video_source(*source);
    EngineSink sink;
    rtc::VideoSinkWants wants;
    wants.max_framerate_fps = 1;
    engine->AddOrUpdateSink(&sink, wants);
    auto picture = wb::I420Buffer::create(64, 48);
    EXPECT_TRUE(source->on_captured_frame(wb::VideoFrame{picture, 0, 0, 0}));
    // A second frame at once is over the one frame a second the sink wants.
    EXPECT_FALSE(source->on_captured_frame(wb::VideoFrame{picture, 0, 0, 0}));
    ASSERT_EQ(sink.frames.size(), 1U);
    EXPECT_EQ(sink.frames[0].video_frame_buffer()->GetI420()->DataY(), picture->data(0));
    EXPECT_FALSE(source->on_captured_frame(wb::VideoFrame{nullptr, 0, 0, 0}));
    engine->RemoveSink(&sink);
}

TEST(VideoFramesDeathTest, AnEngineRotationOutsideTheFourIsFatal) {
    auto sink = std::make_shared<KeepFrames>();
    oru::media_bridge::VideoSinkAdapter adapter(sink);
    auto frame = webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(engine_picture(4, 4, 0))
                     .set_rotation(static_cast<webrtc::VideoRotation>(45))
                     .build();
    EXPECT_DEATH(adapter.OnFrame(frame), "invalid VideoRotation");
}
