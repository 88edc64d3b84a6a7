// Frames cross between the program and the engine without pixel copies: received
// frames are views of the engine's planes in the engine buffer's own kind, captured
// frames reach the engine as the program's planes, and a source answers whether the
// engine took a frame.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api/video/i010_buffer.h"
#include "api/video/i210_buffer.h"
#include "api/video/i420_buffer.h"
#include "api/video/i422_buffer.h"
#include "api/video/i444_buffer.h"
#include "api/video/nv12_buffer.h"
#include "common_video/include/video_frame_buffer.h"
#include "api/video/video_frame.h"
#include "oru/media_bridge/runtime.hpp"
#include "video_sink.hpp"
#include "video_track.hpp"

namespace wb = oru::webrtc_binding;
using oru::media_bridge::buffer_of_engine;
using oru::media_bridge::engine_buffer_of;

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
    const auto* got = sink->frames[0].buffer->as_i420();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data(0), engine->DataY());  // the same memory, not a copy
    EXPECT_EQ(got->data(1), engine->DataU());
    EXPECT_EQ(got->stride(1), engine->StrideU());
    EXPECT_EQ(got->rows(1), 2);
    EXPECT_EQ(sink->frames[0].timestamp_us, 1234);
    EXPECT_EQ(sink->frames[0].rotation, 90);
    // The view keeps the engine's buffer alive after the engine lets go of it.
    const auto* y = engine->DataY();
    engine = nullptr;
    EXPECT_EQ(got->data(0), y);
    EXPECT_EQ(got->data(0)[14], 77);
}

namespace {

struct Notices final : wb::bridge::VideoSink {
    void on_frame(const wb::VideoFrame&) override {}
    void on_discarded_frame() override { ++discarded; }
    void on_constraints_changed(const wb::VideoTrackSourceConstraints& c) override { constraints.push_back(c); }
    int discarded = 0;
    std::vector<wb::VideoTrackSourceConstraints> constraints;
};

}  // namespace

// The engine's notices of a dropped frame and of new frame-rate bounds reach the
// program's sink as they came, an absent bound as absent; a shut sink hears none.
TEST(VideoFrames, DiscardedFramesAndConstraintsReachTheSink) {
    auto sink = std::make_shared<Notices>();
    oru::media_bridge::VideoSinkAdapter adapter(sink);
    adapter.OnDiscardedFrame();
    webrtc::VideoTrackSourceConstraints only_max;
    only_max.max_fps = 30.0;
    adapter.OnConstraintsChanged(only_max);
    webrtc::VideoTrackSourceConstraints both;
    both.min_fps = 5.0;
    both.max_fps = 15.0;
    adapter.OnConstraintsChanged(both);
    EXPECT_EQ(sink->discarded, 1);
    EXPECT_EQ(sink->constraints, (std::vector<wb::VideoTrackSourceConstraints>{{std::nullopt, 30.0}, {5.0, 15.0}}));
    adapter.shut();
    adapter.OnDiscardedFrame();
    adapter.OnConstraintsChanged(both);
    EXPECT_EQ(sink->discarded, 1);
    EXPECT_EQ(sink->constraints.size(), 2U);
}

namespace {

// A picture whose luma is a gradient, so a view of the wrong plane, row or stride shows.
rtc::scoped_refptr<webrtc::I420Buffer> gradient(int width, int height) {
    auto buffer = engine_picture(width, height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<std::uint8_t>(16 + 7 * (y * width + x));
    return buffer;
}

template <typename Planar>
void fill_gradient(Planar& planar, int width, int height) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            planar.MutableDataY()[y * planar.StrideY() + x] = static_cast<std::uint8_t>(16 + 7 * (y * width + x));
    std::fill_n(planar.MutableDataU(), planar.StrideU() * planar.ChromaHeight(), std::uint8_t{128});
    std::fill_n(planar.MutableDataV(), planar.StrideV() * planar.ChromaHeight(), std::uint8_t{128});
}

// The engine's own kind of buffer: no planes, only a size and a conversion.
class TextureLike : public webrtc::VideoFrameBuffer {
public:
    explicit TextureLike(rtc::scoped_refptr<webrtc::I420Buffer> picture) : picture_(std::move(picture)) {}
    Type type() const override { return Type::kNative; }
    int width() const override { return picture_->width(); }
    int height() const override { return picture_->height(); }
    rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override {
        ++conversions;
        return picture_;
    }
    int conversions = 0;

private:
    rtc::scoped_refptr<webrtc::I420Buffer> picture_;
};

// The first plane of the view and its bytes per row, whatever the kind.
std::pair<const std::uint8_t*, std::int32_t> first_plane(const wb::VideoBuffer& buffer) {
    const auto& planar = static_cast<const wb::PlanarBuffer&>(buffer);
    return {planar.data(0), planar.stride(0)};
}

}  // namespace

// Every kind the engine hands over arrives as the program's buffer of that kind: its own
// accessor answers and no other, its planes are the engine's (not a copy), its strides
// are in bytes, its I420 is the engine's conversion, and it goes back to the engine as
// the very buffer it views.
TEST(VideoFrames, EachEngineKindArrivesAsItsOwnKindViewingTheEnginesPlanes) {
    constexpr int w = 5, h = 3;
    auto source = gradient(w, h);
    std::vector<std::uint8_t> alpha(w * h, 255);
    struct Case {
        wb::VideoBufferType type;
        rtc::scoped_refptr<webrtc::VideoFrameBuffer> engine;
        const std::uint8_t* y;  // the engine's first sample
        std::int32_t stride_y;  // in bytes
        int planes;
    };
    auto i422 = webrtc::I422Buffer::Copy(*source);
    auto i444 = webrtc::I444Buffer::Create(w, h);
    fill_gradient(*i444, w, h);
    auto i010 = webrtc::I010Buffer::Copy(*source);
    auto nv12 = webrtc::NV12Buffer::Copy(*source);
    auto i420a = webrtc::WrapI420ABuffer(w, h, source->DataY(), source->StrideY(), source->DataU(), source->StrideU(),
                                         source->DataV(), source->StrideV(), alpha.data(), w, [] {});
    const Case cases[] = {
        {wb::VideoBufferType::I420, source, source->DataY(), source->StrideY(), 3},
        {wb::VideoBufferType::I420A, i420a, i420a->DataY(), i420a->StrideY(), 4},
        {wb::VideoBufferType::I422, i422, i422->DataY(), i422->StrideY(), 3},
        {wb::VideoBufferType::I444, i444, i444->DataY(), i444->StrideY(), 3},
        {wb::VideoBufferType::I010, i010, reinterpret_cast<const std::uint8_t*>(i010->DataY()), i010->StrideY() * 2, 3},
        {wb::VideoBufferType::NV12, nv12, nv12->DataY(), nv12->StrideY(), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(wb::buffer_type_name(c.type)));
        auto view = buffer_of_engine(c.engine);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->buffer_type(), c.type);
        EXPECT_EQ(view->width(), w);
        EXPECT_EQ(view->height(), h);
        const bool answers[] = {view->as_native() != nullptr, view->as_i420() != nullptr, view->as_i420a() != nullptr,
                                view->as_i422() != nullptr,   view->as_i444() != nullptr, view->as_i010() != nullptr,
                                view->as_nv12() != nullptr};
        for (int kind = 0; kind < 7; ++kind) EXPECT_EQ(answers[kind], kind == static_cast<int>(c.type)) << kind;
        EXPECT_EQ(static_cast<const wb::PlanarBuffer&>(*view).planes(), c.planes);
        const auto [y, stride_y] = first_plane(*view);
        EXPECT_EQ(y, c.y);  // the engine's memory
        EXPECT_EQ(stride_y, c.stride_y);

        auto i420 = view->to_i420();
        ASSERT_TRUE(i420.has_value()) << i420.error();
        auto expected = c.engine->ToI420();
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x)
                EXPECT_EQ((*i420)->data(0)[row * (*i420)->stride(0) + x],
                          expected->DataY()[row * expected->StrideY() + x])
                    << row << "," << x;
        EXPECT_EQ(oru::media_bridge::engine_buffer_of(view).get(), c.engine.get());
    }
    // A 4:2:2 10-bit picture has no kind of its own: it arrives converted to I420.
    auto i210 = buffer_of_engine(webrtc::I210Buffer::Copy(*source));
    ASSERT_NE(i210, nullptr);
    ASSERT_NE(i210->as_i420(), nullptr);
    EXPECT_EQ(i210->as_i420()->data(0)[w + 1], source->DataY()[source->StrideY() + 1]);
    EXPECT_EQ(buffer_of_engine(nullptr), nullptr);
}

TEST(VideoFrames, ANativeEngineBufferKeepsItsSizeAndConvertsThroughTheEngine) {
    auto picture = gradient(6, 4);
    auto texture = rtc::make_ref_counted<TextureLike>(picture);
    auto sink = std::make_shared<KeepFrames>();
    oru::media_bridge::VideoSinkAdapter adapter(sink);
    adapter.OnFrame(webrtc::VideoFrame::Builder().set_video_frame_buffer(texture).set_timestamp_us(5).build());
    ASSERT_EQ(sink->frames.size(), 1U);
    const auto& buffer = *sink->frames[0].buffer;
    ASSERT_NE(buffer.as_native(), nullptr);
    EXPECT_EQ(buffer.as_i420(), nullptr);
    EXPECT_EQ(buffer.buffer_type(), wb::VideoBufferType::Native);
    EXPECT_EQ(buffer.describe(), "NativeBuffer { width: 6, height: 4 }");
    EXPECT_EQ(texture->conversions, 0);  // nothing converted to hand it over
    auto i420 = buffer.to_i420();
    ASSERT_TRUE(i420.has_value()) << i420.error();
    EXPECT_EQ(texture->conversions, 1);
    EXPECT_EQ((*i420)->width(), 6);
    EXPECT_EQ((*i420)->data(0)[7], picture->DataY()[picture->StrideY() + 1]);
    // Sent on, it is the engine's own buffer again.
    EXPECT_EQ(oru::media_bridge::engine_buffer_of(sink->frames[0].buffer).get(), texture.get());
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
    auto view = buffer_of_engine(original);
    EXPECT_EQ(engine_buffer_of(view).get(), original.get());

    // A kind other than I420 that the program made itself goes as one conversion.
    auto i444 = wb::PlanarBuffer::create(wb::VideoBufferType::I444, 4, 2);
    oru::media_bridge::install_video_conversions();
    auto converted = engine_buffer_of(i444);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->type(), webrtc::VideoFrameBuffer::Type::kI420);
    EXPECT_EQ(converted->width(), 4);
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

// A sink that wants the rotation applied gets the picture turned whatever its kind: the
// engine only turns I420, so a received native buffer sent on is made I420 first.
TEST(VideoFrames, ARotatedFrameOfAnotherKindIsTurnedForASinkThatWantsItApplied) {
    // Sides that are multiples of 4: the source's adaptation crops to that alignment.
    auto received = buffer_of_engine(rtc::make_ref_counted<TextureLike>(gradient(8, 4)));
    ASSERT_NE(received, nullptr);
    auto source = oru::media_bridge::new_video_source(0, 0, false, nullptr);
    auto engine = oru::media_bridge::engine_video_source(*source);
    EngineSink sink;
    rtc::VideoSinkWants wants;
    wants.rotation_applied = true;
    engine->AddOrUpdateSink(&sink, wants);
    EXPECT_TRUE(source->on_captured_frame(wb::VideoFrame{received, 0, 0, 90}));
    engine->RemoveSink(&sink);
    ASSERT_EQ(sink.frames.size(), 1U);
    const auto& turned = sink.frames[0];
    EXPECT_EQ(turned.rotation(), webrtc::kVideoRotation_0);
    EXPECT_EQ(turned.video_frame_buffer()->type(), webrtc::VideoFrameBuffer::Type::kI420);
    EXPECT_EQ(turned.width(), 4);
    EXPECT_EQ(turned.height(), 8);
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
