#include "oru/webrtc_binding/video.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace oru::webrtc_binding {

namespace {

struct Installed {
    std::mutex mutex;
    VideoConversions conversions;
};

Installed& installed() {
    static Installed i;
    return i;
}

VideoConversions current() {
    std::lock_guard lock(installed().mutex);
    return installed().conversions;
}

}  // namespace

I420Buffer::I420Buffer(std::int32_t width, std::int32_t height) : width_(width), height_(height) {
    for (int p = 0; p < 3; ++p) {
        strides_[p] = p == 0 ? width_ : (width_ + 1) / 2;
        planes_[p].assign(static_cast<std::size_t>(strides_[p]) * rows(p), 0);
        data_[p] = planes_[p].data();
    }
}

I420Buffer::I420Buffer(std::int32_t width, std::int32_t height, std::uint8_t* const planes[3],
                       const std::int32_t strides[3], std::shared_ptr<const PlaneOwner> owner)
    : width_(width), height_(height), owner_(std::move(owner)) {
    for (int p = 0; p < 3; ++p) {
        data_[p] = planes[p];
        strides_[p] = strides[p];
    }
}

std::shared_ptr<I420Buffer> I420Buffer::view(std::int32_t width, std::int32_t height, std::uint8_t* const planes[3],
                                             const std::int32_t strides[3], std::shared_ptr<const PlaneOwner> owner) {
    if (width < 1 || height < 1 || !owner) return nullptr;
    return std::make_shared<I420Buffer>(width, height, planes, strides, std::move(owner));
}

std::shared_ptr<I420Buffer> I420Buffer::create(std::int32_t width, std::int32_t height) {
    if (width < 1 || height < 1) return nullptr;
    // Nothing real is larger (16384 × 16384); a hostile or broken size must not ask
    // for exabytes and end the program.
    if (static_cast<std::int64_t>(width) * height > kMaxPixels) return nullptr;
    return std::make_shared<I420Buffer>(width, height);
}

std::shared_ptr<I420Buffer> I420Buffer::scale(std::int32_t width, std::int32_t height) const {
    auto out = create(width, height);
    if (!out) return nullptr;
    if (auto c = current(); c.scale) c.scale(*this, *out);
    return out;
}

[[nodiscard]] std::expected<void, std::string> argb_to_i420(const std::uint8_t* src, std::size_t src_size,
                                                            std::int32_t src_stride, I420Buffer& dst) {
    // Each row must hold its pixels, and the memory every row: the conversion reads
    // four bytes per pixel of every row.
    if (src_stride < 0 || static_cast<std::int64_t>(src_stride) < 4 * static_cast<std::int64_t>(dst.width()) ||
        src_size < static_cast<std::size_t>(src_stride) * static_cast<std::size_t>(dst.height()))
        return std::unexpected(std::string("src isn't large enough"));
    auto c = current();
    if (!c.argb_to_i420) return std::unexpected(std::string("no video conversions installed"));
    c.argb_to_i420(src, src_stride, dst);
    return {};
}

namespace {

// A view holds `rows` rows of at least `row_bytes` each: its stride covers a row and
// its length covers every row, computed without overflow.
bool holds(std::size_t size, std::uint32_t stride, std::uint64_t row_bytes, std::uint64_t rows) {
    if (stride > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return false;
    if (stride < row_bytes) return false;
    return rows == 0 || static_cast<std::uint64_t>(stride) <= std::numeric_limits<std::uint64_t>::max() / rows
               ? static_cast<std::uint64_t>(stride) * rows <= size
               : false;
}

struct Geometry {
    std::uint64_t width;  // at least 0
    std::uint64_t rows;   // |height|
    std::uint64_t chroma_width;
    std::uint64_t chroma_rows;
};

Geometry geometry(std::int32_t width, std::int32_t height) {
    const std::uint64_t w = width > 0 ? static_cast<std::uint64_t>(width) : 0;
    const std::uint64_t h = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(height)));
    return {w, h, (w + 1) / 2, (h + 1) / 2};
}

template <typename View>
[[nodiscard]] std::expected<void, std::string> check_i420(const View& y, const View& u, const View& v,
                                                          const Geometry& g) {
    if (!holds(y.size, y.stride, g.width, g.rows)) return std::unexpected(std::string("src_y isn't large enough"));
    if (!holds(u.size, u.stride, g.chroma_width, g.chroma_rows))
        return std::unexpected(std::string("src_u isn't large enough"));
    if (!holds(v.size, v.stride, g.chroma_width, g.chroma_rows))
        return std::unexpected(std::string("src_v isn't large enough"));
    return {};
}

[[nodiscard]] std::expected<void, std::string> libyuv_answer(int result) {
    if (result != 0) return std::unexpected(fmt::format("libyuv error: {}", result));
    return {};
}

int s(std::uint32_t stride) { return static_cast<int>(stride); }

}  // namespace

[[nodiscard]] std::expected<void, std::string> argb_to_i420(PlaneView src, MutablePlaneView dst_y,
                                                            MutablePlaneView dst_u, MutablePlaneView dst_v,
                                                            std::int32_t width, std::int32_t height) {
    const auto g = geometry(width, height);
    if (auto ok = check_i420(dst_y, dst_u, dst_v, g); !ok) return ok;
    if (!holds(src.size, src.stride, g.width * 4, g.rows))
        return std::unexpected(std::string("src isn't large enough"));
    auto c = current();
    if (!c.argb_to_i420_planes) return std::unexpected(std::string("no video conversions installed"));
    return libyuv_answer(c.argb_to_i420_planes(src.data, s(src.stride), dst_y.data, s(dst_y.stride), dst_u.data,
                                               s(dst_u.stride), dst_v.data, s(dst_v.stride), width, height));
}

[[nodiscard]] std::expected<void, std::string> i420_to_packed(VideoFormatType format, PlaneView src_y, PlaneView src_u,
                                                              PlaneView src_v, MutablePlaneView dst, std::int32_t width,
                                                              std::int32_t height) {
    const auto g = geometry(width, height);
    if (auto ok = check_i420(src_y, src_u, src_v, g); !ok) return ok;
    if (!holds(dst.size, dst.stride, g.width * 4, g.rows))
        return std::unexpected(std::string("src isn't large enough"));
    auto c = current();
    if (!c.i420_to_packed) return std::unexpected(std::string("no video conversions installed"));
    return libyuv_answer(c.i420_to_packed(format, src_y.data, s(src_y.stride), src_u.data, s(src_u.stride), src_v.data,
                                          s(src_v.stride), dst.data, s(dst.stride), width, height));
}

[[nodiscard]] std::expected<void, std::string> nv12_to_i420(PlaneView src_y, PlaneView src_uv, MutablePlaneView dst_y,
                                                            MutablePlaneView dst_u, MutablePlaneView dst_v,
                                                            std::int32_t width, std::int32_t height) {
    const auto g = geometry(width, height);
    if (!holds(src_y.size, src_y.stride, g.width, g.rows))
        return std::unexpected(std::string("src_y isn't large enough"));
    if (!holds(src_uv.size, src_uv.stride, g.chroma_width * 2, g.chroma_rows))
        return std::unexpected(std::string("src_uv isn't large enough"));
    if (auto ok = check_i420(dst_y, dst_u, dst_v, g); !ok) return ok;
    auto c = current();
    if (!c.nv12_to_i420) return std::unexpected(std::string("no video conversions installed"));
    return libyuv_answer(c.nv12_to_i420(src_y.data, s(src_y.stride), src_uv.data, s(src_uv.stride), dst_y.data,
                                        s(dst_y.stride), dst_u.data, s(dst_u.stride), dst_v.data, s(dst_v.stride),
                                        width, height));
}

[[nodiscard]] std::expected<void, std::string> to_argb(const I420Buffer& buffer, VideoFormatType format,
                                                       MutablePlaneView dst, std::int32_t width, std::int32_t height) {
    const auto plane = [&](int p) {
        return PlaneView{buffer.data(p), static_cast<std::size_t>(buffer.stride(p)) * buffer.rows(p),
                         static_cast<std::uint32_t>(buffer.stride(p))};
    };
    return i420_to_packed(format, plane(0), plane(1), plane(2), dst, width, height);
}

namespace {

// Bytes per sample and the chroma subsampling of each planar kind.
struct Layout {
    int planes;
    int sample_bytes;
    bool half_width;
    bool half_height;
    bool interleaved;  // NV12: the second plane holds U,V pairs
};

std::optional<Layout> layout(VideoBufferType type) {
    switch (type) {
        case VideoBufferType::I420A: return Layout{4, 1, true, true, false};
        case VideoBufferType::I422: return Layout{3, 1, true, false, false};
        case VideoBufferType::I444: return Layout{3, 1, false, false, false};
        case VideoBufferType::I010: return Layout{3, 2, true, true, false};
        case VideoBufferType::NV12: return Layout{2, 1, true, true, true};
        case VideoBufferType::Native:
        case VideoBufferType::I420: break;
    }
    return std::nullopt;
}

}  // namespace

VideoBuffer::VideoBuffer(VideoBufferType type, std::int32_t width, std::int32_t height)
    : type_(type), width_(width), height_(height), planes_count_(layout(type).value().planes) {
    for (int p = 0; p < planes_count_; ++p)
        planes_[p].assign(static_cast<std::size_t>(stride(p)) * static_cast<std::size_t>(rows(p)), 0);
}

std::shared_ptr<VideoBuffer> VideoBuffer::create(VideoBufferType type, std::int32_t width, std::int32_t height) {
    if (!layout(type) || width < 1 || height < 1) return nullptr;
    // Same bound as I420: with it every stride and plane size fits its type.
    if (static_cast<std::int64_t>(width) * height > I420Buffer::kMaxPixels) return nullptr;
    return std::make_shared<VideoBuffer>(type, width, height);
}

std::int32_t VideoBuffer::stride(int plane) const {
    const auto l = *layout(type_);
    // Y and alpha are full width; chroma is halved (rounded up) where the kind says so.
    const bool chroma = plane == 1 || plane == 2;
    if (!chroma) return width_ * l.sample_bytes;
    if (l.interleaved) return (width_ + 1) / 2 * 2;
    return (l.half_width ? (width_ + 1) / 2 : width_) * l.sample_bytes;
}

std::int32_t VideoBuffer::rows(int plane) const {
    const auto l = *layout(type_);
    const bool chroma = plane == 1 || plane == 2;
    return chroma && l.half_height ? (height_ + 1) / 2 : height_;
}

[[nodiscard]] std::expected<std::shared_ptr<I420Buffer>, std::string> VideoBuffer::to_i420() const {
    auto c = current();
    if (!c.to_i420) return std::unexpected(std::string("no video conversions installed"));
    auto out = I420Buffer::create(width_, height_);
    if (!out) return std::unexpected(std::string("buffer too large"));
    if (auto ok = libyuv_answer(c.to_i420(*this, *out)); !ok) return std::unexpected(ok.error());
    return out;
}

std::string_view buffer_type_name(VideoBufferType type) {
    switch (type) {
        case VideoBufferType::Native: return "NativeBuffer";
        case VideoBufferType::I420: return "I420Buffer";
        case VideoBufferType::I420A: return "I420ABuffer";
        case VideoBufferType::I422: return "I422Buffer";
        case VideoBufferType::I444: return "I444Buffer";
        case VideoBufferType::I010: return "I010Buffer";
        case VideoBufferType::NV12: return "NV12Buffer";
    }
    return "VideoBuffer";
}

std::string VideoBuffer::describe() const {
    return fmt::format("{} {{ width: {}, height: {} }}", buffer_type_name(type_), width_, height_);
}

FrameMetadataCrossing to_crossing(const std::optional<FrameMetadata>& metadata) {
    FrameMetadataCrossing out;
    if (!metadata) return out;
    out.present = true;
    out.user_timestamp = metadata->user_timestamp.value_or(0);
    out.frame_id = metadata->frame_id.value_or(0);
    if (metadata->user_data) out.user_data = *metadata->user_data;
    return out;
}

std::optional<FrameMetadata> from_crossing(const FrameMetadataCrossing& crossing) {
    if (!crossing.present) return std::nullopt;
    FrameMetadata out;
    if (crossing.user_timestamp != 0) out.user_timestamp = crossing.user_timestamp;
    if (crossing.frame_id != 0) out.frame_id = crossing.frame_id;
    if (!crossing.user_data.empty()) out.user_data = crossing.user_data;
    return out;
}

void install_video_conversions(VideoConversions conversions) {
    std::lock_guard lock(installed().mutex);
    installed().conversions = std::move(conversions);
}

}  // namespace oru::webrtc_binding
