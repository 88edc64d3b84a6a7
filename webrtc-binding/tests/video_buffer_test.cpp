#include <gtest/gtest.h>

#include <limits>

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
        {VideoBufferType::I420A, 4, {5, 3, 3, 5}, {3, 2, 2, 3}},
        {VideoBufferType::I422, 3, {5, 3, 3, 0}, {3, 3, 3, 0}},
        {VideoBufferType::I444, 3, {5, 5, 5, 0}, {3, 3, 3, 0}},
        {VideoBufferType::I010, 3, {10, 6, 6, 0}, {3, 2, 2, 0}},
        {VideoBufferType::NV12, 2, {5, 6, 0, 0}, {3, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(buffer_type_name(c.type)));
        auto b = VideoBuffer::create(c.type, 5, 3);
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
    EXPECT_EQ(VideoBuffer::create(VideoBufferType::I444, 0, 4), nullptr);
    EXPECT_EQ(VideoBuffer::create(VideoBufferType::I444, 4, -1), nullptr);
    // Each side fits, their product (and twice it for 16-bit samples) does not.
    EXPECT_EQ(VideoBuffer::create(VideoBufferType::I010, big, big), nullptr);
    EXPECT_EQ(VideoBuffer::create(VideoBufferType::I420A, 65536, 65536), nullptr);
    // I420 and the engine's own kind have their own types.
    EXPECT_EQ(VideoBuffer::create(VideoBufferType::I420, 4, 4), nullptr);
    EXPECT_EQ(VideoBuffer::create(VideoBufferType::Native, 4, 4), nullptr);
}

TEST(VideoBuffer, DescribesItsKindAndSize) {
    auto b = VideoBuffer::create(VideoBufferType::I420A, 320, 180);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->describe(), "I420ABuffer { width: 320, height: 180 }");
    EXPECT_EQ(buffer_type_name(VideoBufferType::NV12), "NV12Buffer");
    EXPECT_EQ(static_cast<int>(VideoBufferType::NV12), 6);
}

TEST(VideoBuffer, ConversionWithoutTheLibraryIsAnError) {
    install_video_conversions({});
    auto b = VideoBuffer::create(VideoBufferType::I422, 4, 2);
    ASSERT_NE(b, nullptr);
    auto out = b->to_i420();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "no video conversions installed");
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
