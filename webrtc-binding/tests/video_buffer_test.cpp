#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

#include "oru/webrtc_binding/video.hpp"

using namespace oru::webrtc_binding;

// Plane sizes of every planar kind at an odd size: a chroma rounding or a sample width
// taken wrong shows as a plane one row or one column short (or too long).
TEST(VideoBuffer, PlanesOfEachKindAtAnOddSize) {
    struct Case {
        VideoBufferType type;
        int planes;
        std::int32_t strides[4];
        std::int32_t rows[4];
    };
    const Case cases[] = {
        {VideoBufferType::I420, 3, {5, 3, 3, 0}, {3, 2, 2, 0}},
        {VideoBufferType::I420A, 4, {5, 3, 3, 5}, {3, 2, 2, 3}},
        {VideoBufferType::I422, 3, {5, 3, 3, 0}, {3, 3, 3, 0}},
        {VideoBufferType::I444, 3, {5, 5, 5, 0}, {3, 3, 3, 0}},
        {VideoBufferType::I010, 3, {10, 6, 6, 0}, {3, 2, 2, 0}},
        {VideoBufferType::NV12, 2, {5, 6, 0, 0}, {3, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(buffer_type_name(c.type)));
        auto b = PlanarBuffer::create(c.type, 5, 3);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->buffer_type(), c.type);
        ASSERT_EQ(b->planes(), c.planes);
        for (int p = 0; p < c.planes; ++p) {
            EXPECT_EQ(b->stride(p), c.strides[p]) << p;
            EXPECT_EQ(b->rows(p), c.rows[p]) << p;
            EXPECT_EQ(b->size(p), static_cast<std::size_t>(c.strides[p]) * c.rows[p]) << p;
        }
    }
}

TEST(VideoBuffer, RefusesSizesThatAreNotPicturesOrOverflow) {
    constexpr auto big = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(PlanarBuffer::create(VideoBufferType::I444, 0, 4), nullptr);
    EXPECT_EQ(PlanarBuffer::create(VideoBufferType::I444, 4, -1), nullptr);
    // Each side fits, their product (and twice it for 16-bit samples) does not.
    EXPECT_EQ(PlanarBuffer::create(VideoBufferType::I010, big, big), nullptr);
    EXPECT_EQ(PlanarBuffer::create(VideoBufferType::I420A, 65536, 65536), nullptr);
    // The engine's own kind has no planes to make.
    EXPECT_EQ(PlanarBuffer::create(VideoBufferType::Native, 4, 4), nullptr);
}

TEST(VideoBuffer, DescribesItsKindAndSize) {
    auto b = PlanarBuffer::create(VideoBufferType::I420A, 320, 180);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->describe(), "I420ABuffer { width: 320, height: 180 }");
    EXPECT_EQ(buffer_type_name(VideoBufferType::NV12), "NV12Buffer");
    EXPECT_EQ(static_cast<int>(VideoBufferType::NV12), 6);
}

TEST(VideoBuffer, ConversionWithoutTheLibraryIsAnError) {
    install_video_conversions({});
    auto b = PlanarBuffer::create(VideoBufferType::I422, 4, 2);
    ASSERT_NE(b, nullptr);
    auto out = b->to_i420();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "no video conversions installed");
}

// The Y, U and V views an I420 buffer gives for its strides: a chroma row count taken
// from the width, or a stride ignored, shows as a view of the wrong length.
TEST(I420Buffer, StridesGiveThePlaneViews) {
    struct Case {
        std::uint32_t width, height, stride_y, stride_u, stride_v;
        std::size_t y, u, v;
    };
    const Case cases[] = {
        {5, 3, 5, 3, 3, 15, 6, 6},  // two chroma rows for three picture rows
        {640, 480, 640, 320, 320, 307200, 76800, 76800},
        {4, 2, 8, 4, 6, 16, 4, 6},  // padded rows
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        auto b = I420Buffer::with_strides(c.width, c.height, c.stride_y, c.stride_u, c.stride_v);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->strides(), (std::array<std::uint32_t, 3>{c.stride_y, c.stride_u, c.stride_v}));
        EXPECT_EQ(b->size(0), c.y);
        EXPECT_EQ(b->size(1), c.u);
        EXPECT_EQ(b->size(2), c.v);
        EXPECT_EQ(b->chroma_width(), static_cast<std::int32_t>((c.width + 1) / 2));
        EXPECT_EQ(b->chroma_height(), static_cast<std::int32_t>((c.height + 1) / 2));
    }
    // create is with_strides at the tight strides.
    auto tight = I420Buffer::create(5, 3);
    ASSERT_NE(tight, nullptr);
    EXPECT_EQ(tight->strides(), (std::array<std::uint32_t, 3>{5, 3, 3}));
    // A stride short of its row would let a conversion write past the plane.
    EXPECT_EQ(I420Buffer::with_strides(4, 2, 3, 2, 2), nullptr);
    EXPECT_EQ(I420Buffer::with_strides(5, 2, 5, 2, 3), nullptr);
    EXPECT_EQ(I420Buffer::with_strides(0, 2, 4, 2, 2), nullptr);
    // Padding that asks for more memory than any real picture needs.
    EXPECT_EQ(I420Buffer::with_strides(1, 16384, 1U << 30, 1, 1), nullptr);
}

TEST(I420Buffer, BlackIsYZeroAndChroma128) {
    auto b = I420Buffer::black_with_strides(4, 2, 4, 2, 2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(b->data(0), b->data(0) + b->size(0)), std::vector<std::uint8_t>(8, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(b->data(1), b->data(1) + b->size(1)), std::vector<std::uint8_t>(2, 128));
    EXPECT_EQ(std::vector<std::uint8_t>(b->data(2), b->data(2) + b->size(2)), std::vector<std::uint8_t>(2, 128));
}

TEST(I420BufferDeathTest, ASizeAboveTheSigned32BitRangeIsFatal) {
    EXPECT_DEATH((void)I420Buffer::with_strides(4, 2, 0x80000000U, 2, 2), "signed 32-bit");
    EXPECT_DEATH((void)I420Buffer::black_with_strides(0x80000000U, 2, 4, 2, 2), "signed 32-bit");
}

TEST(I420Buffer, ToI420IsAnIndependentCopy) {
    auto source = I420Buffer::with_strides(4, 2, 6, 3, 3);
    ASSERT_NE(source, nullptr);
    source->data(0)[5] = 9;
    source->data(2)[2] = 70;
    auto copy = source->to_i420();
    ASSERT_TRUE(copy.has_value());
    ASSERT_NE(copy->get(), source.get());
    EXPECT_EQ((*copy)->strides(), source->strides());
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(std::vector<std::uint8_t>((*copy)->data(p), (*copy)->data(p) + (*copy)->size(p)),
                  std::vector<std::uint8_t>(source->data(p), source->data(p) + source->size(p)));
    (*copy)->data(0)[5] = 1;
    EXPECT_EQ(source->data(0)[5], 9);
}

namespace {

// An engine buffer as the bridge would keep it: counts the engine's conversions.
struct FakeEngineBuffer final : PlaneOwner {
    explicit FakeEngineBuffer(std::shared_ptr<I420Buffer> picture) : picture(std::move(picture)) {}
    std::shared_ptr<I420Buffer> to_i420() const override {
        ++conversions;
        return picture;
    }
    std::shared_ptr<I420Buffer> picture;
    mutable int conversions = 0;
};

struct NoConversion final : PlaneOwner {};

std::shared_ptr<VideoBuffer> of_kind(VideoBufferType type) {
    if (type == VideoBufferType::Native)
        return NativeBuffer::wrap(8, 6, std::make_shared<FakeEngineBuffer>(I420Buffer::create(8, 6)));
    return PlanarBuffer::create(type, 8, 6);
}

}  // namespace

// Each kind answers its own accessor with itself and every other one with nothing: an
// I420A buffer is not an I420 buffer.
TEST(VideoBuffer, EachKindAnswersOnlyItsOwnAccessor) {
    for (int code = 0; code <= 6; ++code) {
        const auto type = static_cast<VideoBufferType>(code);
        SCOPED_TRACE(std::string(buffer_type_name(type)));
        auto b = of_kind(type);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->buffer_type(), type);
        const VideoBuffer* answers[] = {b->as_native(), b->as_i420(), b->as_i420a(), b->as_i422(),
                                        b->as_i444(),   b->as_i010(), b->as_nv12()};
        for (int kind = 0; kind <= 6; ++kind) EXPECT_EQ(answers[kind], kind == code ? b.get() : nullptr) << kind;
    }
}

TEST(NativeBuffer, ConvertsOnlyThroughTheEngine) {
    auto engine = std::make_shared<FakeEngineBuffer>(I420Buffer::create(8, 6));
    auto native = NativeBuffer::wrap(8, 6, engine);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->describe(), "NativeBuffer { width: 8, height: 6 }");
    auto i420 = native->to_i420();
    ASSERT_TRUE(i420.has_value());
    EXPECT_EQ(i420->get(), engine->picture.get());
    EXPECT_EQ(engine->conversions, 1);

    auto refused = NativeBuffer::wrap(8, 6, std::make_shared<NoConversion>())->to_i420();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(NativeBuffer::wrap(8, 6, nullptr), nullptr);
    EXPECT_EQ(NativeBuffer::wrap(0, 6, engine), nullptr);
}

// Packed output: an I420 buffer from its own planes, every other kind through one
// temporary I420 buffer; the caller's size is checked against those planes.
TEST(VideoBuffer, ToArgbGoesThroughOneI420BufferForOtherKinds) {
    int packed_calls = 0;
    const std::uint8_t* seen_y = nullptr;
    VideoConversions c;
    c.i420_to_packed = [&](VideoFormatType, const std::uint8_t* y, int, const std::uint8_t*, int, const std::uint8_t*,
                           int, std::uint8_t* dst, int, int, int) {
        ++packed_calls;
        seen_y = y;
        dst[0] = y[0];
        return 0;
    };
    install_video_conversions(c);
    auto picture = I420Buffer::create(8, 6);
    picture->data(0)[0] = 42;
    auto engine = std::make_shared<FakeEngineBuffer>(picture);
    auto native = NativeBuffer::wrap(8, 6, engine);
    std::vector<std::uint8_t> dst(8 * 4 * 6);
    ASSERT_TRUE(native->to_argb(VideoFormatType::BGRA, {dst.data(), dst.size(), 32}, 8, 6).has_value());
    EXPECT_EQ(engine->conversions, 1);
    EXPECT_EQ(seen_y, picture->data(0));
    EXPECT_EQ(dst[0], 42);
    // The I420 buffer itself: no conversion.
    ASSERT_TRUE(to_argb(*picture, VideoFormatType::ARGB, {dst.data(), dst.size(), 32}, 8, 6).has_value());
    EXPECT_EQ(engine->conversions, 1);
    EXPECT_EQ(packed_calls, 2);
    // A height above the buffer's own fails the plane check, and nothing is written.
    std::vector<std::uint8_t> tall(8 * 4 * 7);
    auto too_tall = picture->to_argb(VideoFormatType::ARGB, {tall.data(), tall.size(), 32}, 8, 7);
    ASSERT_FALSE(too_tall.has_value());
    EXPECT_EQ(too_tall.error(), "src_y isn't large enough");
    EXPECT_EQ(packed_calls, 2);
    install_video_conversions({});
}

TEST(FrameMetadata, ZeroAndEmptyFieldsCrossAsAbsent) {
    EXPECT_EQ(from_crossing(to_crossing(std::nullopt)), std::nullopt);
    const FrameMetadata full{std::uint64_t{1234}, std::uint32_t{7}, std::vector<std::uint8_t>{1, 2}};
    EXPECT_EQ(from_crossing(to_crossing(full)), full);
    const FrameMetadata zeros{std::uint64_t{0}, std::uint32_t{0}, std::vector<std::uint8_t>{}};
    auto back = from_crossing(to_crossing(zeros));
    ASSERT_TRUE(back.has_value());  // the record itself stays present
    EXPECT_EQ(*back, FrameMetadata{});
}
