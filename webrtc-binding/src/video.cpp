/*
 * Creates picture buffers in planar layouts and converts between them through a replaceable table
 * of conversion functions. Plane sizes are checked here before raw pointers reach a conversion,
 * since those functions receive no lengths. A buffer either owns its storage or is a view whose
 * owner keeps the memory alive. Packed output goes through I420: to_argb obtains an I420 picture
 * and hands its planes to i420_to_packed. install_video_conversions must have filled the table
 * first, otherwise the conversions that need it return an error.
 */
#include "oru/webrtc_binding/video.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "oru/webrtc_binding/rtc_error.hpp"

namespace oru::webrtc_binding {

namespace {

struct Installed {
    std::mutex mutex;
    VideoConversions conversions;
};

// A function-local static is built on first use, so the table can be installed during the start-up
// of other static objects too.
Installed& installed() {
    static Installed i;
    return i;
}

// Returns a copy so that a conversion runs without the lock. One that is under way keeps the
// functions it started with, even if the table is replaced.
VideoConversions current() {
    std::lock_guard lock(installed().mutex);
    return installed().conversions;
}

}  // namespace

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
    // Strides are later passed on as int, so a larger one has to be refused here.
    if (stride > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return false;
    if (stride < row_bytes) return false;
    // Dividing the maximum by the row count tells whether the product would overflow before it is
    // computed.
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

// Gives the sizes used by the checks, while the conversion itself gets the signed height, whose
// sign means a vertical flip in libyuv. Chroma is rounded up: 641 × -481 gives 641 by 481, with
// chroma 321 by 241.
Geometry geometry(std::int32_t width, std::int32_t height) {
    const std::uint64_t w = width > 0 ? static_cast<std::uint64_t>(width) : 0;
    // Widened before std::abs because the smallest 32-bit value has no positive counterpart in 32
    // bits.
    const std::uint64_t h = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(height)));
    return {w, h, (w + 1) / 2, (h + 1) / 2};
}

// A template so that one check serves both the read-only and the writable plane views.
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

// In libyuv 0 means success; another result is passed on in the error text.
[[nodiscard]] std::expected<void, std::string> libyuv_answer(int result) {
    if (result != 0) return std::unexpected(fmt::format("libyuv error: {}", result));
    return {};
}

// Keeps the value only for strides that holds has accepted, so the checks must come before any
// call of this.
int s(std::uint32_t stride) { return static_cast<int>(stride); }

}  // namespace

// The planes are checked before the table is read, so a wrong size is reported even when no
// conversions are installed. The source needs four bytes per pixel.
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

// The output has four bytes per pixel whatever the format, so its stride must be at least four
// times the width.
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
    // The second plane holds a U and a V byte for each chroma column, so a width of 641 needs 321
    // × 2 = 642 bytes per row.
    if (!holds(src_uv.size, src_uv.stride, g.chroma_width * 2, g.chroma_rows))
        return std::unexpected(std::string("src_uv isn't large enough"));
    if (auto ok = check_i420(dst_y, dst_u, dst_v, g); !ok) return ok;
    auto c = current();
    if (!c.nv12_to_i420) return std::unexpected(std::string("no video conversions installed"));
    return libyuv_answer(c.nv12_to_i420(src_y.data, s(src_y.stride), src_uv.data, s(src_uv.stride), dst_y.data,
                                        s(dst_y.stride), dst_u.data, s(dst_u.stride), dst_v.data, s(dst_v.stride),
                                        width, height));
}

// Leaves the work to the buffer, which knows whether it must become I420 first.
[[nodiscard]] std::expected<void, std::string> to_argb(const VideoBuffer& buffer, VideoFormatType format,
                                                       MutablePlaneView dst, std::int32_t width, std::int32_t height) {
    return buffer.to_argb(format, dst, width, height);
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

// The one table that sizes, plane counts and row counts are derived from. Native has no entry
// because its bytes are not laid out in planes here, and callers use the empty result to refuse
// it.
std::optional<Layout> layout(VideoBufferType type) {
    switch (type) {
        case VideoBufferType::I420: return Layout{3, 1, true, true, false};
        case VideoBufferType::I420A: return Layout{4, 1, true, true, false};
        case VideoBufferType::I422: return Layout{3, 1, true, false, false};
        case VideoBufferType::I444: return Layout{3, 1, false, false, false};
        case VideoBufferType::I010: return Layout{3, 2, true, true, false};
        case VideoBufferType::NV12: return Layout{2, 1, true, true, true};
        case VideoBufferType::Native: break;
    }
    return std::nullopt;
}

// Planes 0 and 3 are luma and alpha, which keep the full size; a type with fewer planes never gets
// to ask about 3.
bool is_chroma(int plane) { return plane == 1 || plane == 2; }

// Bytes of one row of a plane at this width: Y and alpha are full width, chroma halved
// (rounded up) where the kind says so.
std::int32_t row_bytes(const Layout& l, int plane, std::int32_t width) {
    if (!is_chroma(plane)) return width * l.sample_bytes;
    if (l.interleaved) return (width + 1) / 2 * 2;
    return (l.half_width ? (width + 1) / 2 : width) * l.sample_bytes;
}

// Rounds up as well, so an odd last luma row still has its chroma: 5 rows give 3 in I420, but 5 in
// I422.
std::int32_t plane_rows(const Layout& l, int plane, std::int32_t height) {
    return is_chroma(plane) && l.half_height ? (height + 1) / 2 : height;
}

// The parameters are 64 bits wide so that the product of two 32-bit sizes cannot overflow before
// it is compared.
bool picture_size(std::int64_t width, std::int64_t height) {
    // Nothing real is larger (16384 × 16384); a hostile or broken size must not ask for
    // exabytes and end the program.
    return width >= 1 && height >= 1 && width * height <= PlanarBuffer::kMaxPixels;
}

template <typename Buffer>
std::shared_ptr<PlanarBuffer> make_view(std::int32_t width, std::int32_t height, std::uint8_t* const planes[],
                                        const std::int32_t strides[], std::shared_ptr<const PlaneOwner> owner) {
    return std::make_shared<Buffer>(width, height, planes, strides, std::move(owner));
}

}  // namespace

// Allocates its own zeroed planes and has no owner. Without given strides the rows are packed
// tightly. The type must have a layout, since value() throws for Native; create refuses that type
// beforehand.
PlanarBuffer::PlanarBuffer(Owned, VideoBufferType type, std::int32_t width, std::int32_t height,
                           const std::int32_t* strides)
    : VideoBuffer(nullptr), type_(type), width_(width), height_(height), planes_count_(layout(type).value().planes) {
    const auto l = *layout(type);
    for (int p = 0; p < planes_count_; ++p) {
        strides_[p] = strides != nullptr ? strides[p] : row_bytes(l, p, width);
        storage_[p].assign(size(p), 0);
        // Taken after the assign, because that is what allocates the memory the pointer refers to.
        data_[p] = storage_[p].data();
    }
}

// Takes over the plane pointers and strides without copying a byte, so the memory must stay valid
// for as long as the owner is held. Both arrays need an entry for every plane: two for NV12, four
// for I420A.
PlanarBuffer::PlanarBuffer(VideoBufferType type, std::int32_t width, std::int32_t height, std::uint8_t* const planes[],
                           const std::int32_t strides[], std::shared_ptr<const PlaneOwner> owner)
    : VideoBuffer(std::move(owner)),
      type_(type),
      width_(width),
      height_(height),
      planes_count_(layout(type).value().planes) {
    for (int p = 0; p < planes_count_; ++p) {
        data_[p] = planes[p];
        strides_[p] = strides[p];
    }
}

std::int32_t PlanarBuffer::rows(int plane) const { return plane_rows(*layout(type_), plane, height_); }

// Returns null for Native, for a side below 1 and for a picture above the pixel limit. The
// concrete class is chosen here so that the as_ casts find it later.
std::shared_ptr<PlanarBuffer> PlanarBuffer::create(VideoBufferType type, std::int32_t width, std::int32_t height) {
    if (!layout(type) || !picture_size(width, height)) return nullptr;
    switch (type) {
        case VideoBufferType::I420: return std::make_shared<I420Buffer>(Owned{}, width, height);
        case VideoBufferType::I420A: return std::make_shared<I420ABuffer>(Owned{}, width, height);
        case VideoBufferType::I422: return std::make_shared<I422Buffer>(Owned{}, width, height);
        case VideoBufferType::I444: return std::make_shared<I444Buffer>(Owned{}, width, height);
        case VideoBufferType::I010: return std::make_shared<I010Buffer>(Owned{}, width, height);
        case VideoBufferType::NV12: return std::make_shared<NV12Buffer>(Owned{}, width, height);
        case VideoBufferType::Native: break;
    }
    return nullptr;
}

// Has no pixel limit, unlike create, because it allocates no picture memory. An owner is required:
// without one nothing would keep the planes alive.
std::shared_ptr<PlanarBuffer> PlanarBuffer::view(VideoBufferType type, std::int32_t width, std::int32_t height,
                                                 std::uint8_t* const planes[], const std::int32_t strides[],
                                                 std::shared_ptr<const PlaneOwner> owner) {
    if (!layout(type) || width < 1 || height < 1 || !owner) return nullptr;
    switch (type) {
        case VideoBufferType::I420: return make_view<I420Buffer>(width, height, planes, strides, std::move(owner));
        case VideoBufferType::I420A: return make_view<I420ABuffer>(width, height, planes, strides, std::move(owner));
        case VideoBufferType::I422: return make_view<I422Buffer>(width, height, planes, strides, std::move(owner));
        case VideoBufferType::I444: return make_view<I444Buffer>(width, height, planes, strides, std::move(owner));
        case VideoBufferType::I010: return make_view<I010Buffer>(width, height, planes, strides, std::move(owner));
        case VideoBufferType::NV12: return make_view<NV12Buffer>(width, height, planes, strides, std::move(owner));
        case VideoBufferType::Native: break;
    }
    return nullptr;
}

[[nodiscard]] std::expected<std::shared_ptr<I420Buffer>, std::string> PlanarBuffer::to_i420() const {
    // A view of an engine buffer is converted by the engine, where it can.
    if (owner())
        if (auto converted = owner()->to_i420()) return converted;
    auto c = current();
    if (!c.to_i420) return std::unexpected(std::string("no video conversions installed"));
    // Can fail even for a valid source, because a view may be larger than the limit that applies
    // to new pictures.
    auto out = I420Buffer::create(width_, height_);
    if (!out) return std::unexpected(std::string("buffer too large"));
    if (auto ok = libyuv_answer(c.to_i420(*this, *out)); !ok) return std::unexpected(ok.error());
    return out;
}

// Refuses a missing owner because to_i420 uses it without asking again.
std::shared_ptr<NativeBuffer> NativeBuffer::wrap(std::int32_t width, std::int32_t height,
                                                 std::shared_ptr<const PlaneOwner> owner) {
    if (width < 1 || height < 1 || !owner) return nullptr;
    return std::make_shared<NativeBuffer>(width, height, std::move(owner));
}

// There are no planes to read on this side, so unlike a planar buffer it has no second way when
// the engine gives nothing.
[[nodiscard]] std::expected<std::shared_ptr<I420Buffer>, std::string> NativeBuffer::to_i420() const {
    if (auto converted = owner()->to_i420()) return converted;
    return std::unexpected(std::string("the engine did not convert its buffer"));
}

std::shared_ptr<I420Buffer> I420Buffer::create(std::int32_t width, std::int32_t height) {
    if (!picture_size(width, height)) return nullptr;
    return std::make_shared<I420Buffer>(Owned{}, width, height);
}

// Has two ways to fail: a number above the signed 32-bit range ends the process, while a picture
// or padding that is too large, or a stride that is too short, gives null. A 5 × 3 picture needs
// strides of at least 5, 3 and 3; with 8, 4 and 4 it takes 24 + 8 + 8 = 40 bytes.
std::shared_ptr<I420Buffer> I420Buffer::with_strides(std::uint32_t width, std::uint32_t height, std::uint32_t stride_y,
                                                     std::uint32_t stride_u, std::uint32_t stride_v) {
    constexpr auto largest = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    // Has to come before the casts below, which would otherwise make such values negative.
    if (width > largest || height > largest || stride_y > largest || stride_u > largest || stride_v > largest)
        fatal_internal_error("I420Buffer: a size above the largest signed 32-bit value");
    if (!picture_size(width, height)) return nullptr;
    const std::int32_t strides[3] = {static_cast<std::int32_t>(stride_y), static_cast<std::int32_t>(stride_u),
                                     static_cast<std::int32_t>(stride_v)};
    const auto w = static_cast<std::int32_t>(width);
    const auto h = static_cast<std::int32_t>(height);
    const auto l = *layout(VideoBufferType::I420);
    std::uint64_t bytes = 0;
    for (int p = 0; p < 3; ++p) {
        // A stride short of its row would let every conversion into the buffer write past
        // the plane.
        if (strides[p] < row_bytes(l, p, w)) return nullptr;
        bytes += static_cast<std::uint64_t>(strides[p]) * static_cast<std::uint64_t>(plane_rows(l, p, h));
    }
    // Padding may not ask for more memory than the largest tight picture holds.
    if (bytes > static_cast<std::uint64_t>(kMaxPixels) * 3 / 2) return nullptr;
    return std::make_shared<I420Buffer>(Owned{}, w, h, strides);
}

// Black needs chroma at its neutral value of 128; planes left at zero throughout would show as
// green.
std::shared_ptr<I420Buffer> I420Buffer::black_with_strides(std::uint32_t width, std::uint32_t height,
                                                           std::uint32_t stride_y, std::uint32_t stride_u,
                                                           std::uint32_t stride_v) {
    auto out = with_strides(width, height, stride_y, stride_u, stride_v);
    if (!out) return nullptr;
    // Fills by plane size, so the padding at the row ends is set as well.
    std::fill_n(out->data(0), out->size(0), std::uint8_t{0});
    std::fill_n(out->data(1), out->size(1), std::uint8_t{128});
    std::fill_n(out->data(2), out->size(2), std::uint8_t{128});
    return out;
}

// The I420 form of PlanarBuffer::view with the same conditions: both sides at least 1 and an owner
// that holds the memory.
std::shared_ptr<I420Buffer> I420Buffer::view(std::int32_t width, std::int32_t height, std::uint8_t* const planes[3],
                                             const std::int32_t strides[3], std::shared_ptr<const PlaneOwner> owner) {
    if (width < 1 || height < 1 || !owner) return nullptr;
    return std::make_shared<I420Buffer>(width, height, planes, strides, std::move(owner));
}

// Writes into a new buffer and leaves this one unchanged. The conversion learns the target size
// from that buffer, and a size that create refuses gives null.
std::shared_ptr<I420Buffer> I420Buffer::scale(std::int32_t width, std::int32_t height) const {
    auto out = create(width, height);
    if (!out) return nullptr;
    if (auto c = current(); c.scale) c.scale(*this, *out);
    return out;
}

// Makes a full copy even though the format already fits, so the result has its own storage and
// does not depend on this buffer's owner.
[[nodiscard]] std::expected<std::shared_ptr<I420Buffer>, std::string> I420Buffer::to_i420() const {
    // With the same strides both buffers have planes of equal size, so each plane can be copied in
    // one piece, padding included.
    const std::int32_t strides[3] = {stride(0), stride(1), stride(2)};
    auto out = std::make_shared<I420Buffer>(Owned{}, width(), height(), strides);
    for (int p = 0; p < 3; ++p) std::copy_n(data(p), size(p), out->data(p));
    return out;
}

[[nodiscard]] std::expected<void, std::string> VideoBuffer::to_argb(VideoFormatType format, MutablePlaneView dst,
                                                                    std::int32_t width, std::int32_t height) const {
    // Holds a converted picture until the function returns, because picture and the plane views
    // only borrow from it.
    std::shared_ptr<I420Buffer> temporary;
    // An I420 buffer is read in place, which avoids the full copy that its to_i420 would make.
    const I420Buffer* picture = as_i420();
    if (picture == nullptr) {
        auto converted = to_i420();
        if (!converted) return std::unexpected(converted.error());
        temporary = std::move(*converted);
        picture = temporary.get();
    }
    const auto plane = [&](int p) {
        return PlaneView{picture->data(p), picture->size(p), static_cast<std::uint32_t>(picture->stride(p))};
    };
    // The size is the caller's and not the buffer's; one that is too large for the planes is
    // refused by the checks in there.
    return i420_to_packed(format, plane(0), plane(1), plane(2), dst, width, height);
}

// These casts return null when the buffer is of another class, and the pointer they give is
// borrowed: it is valid only while the buffer lives.
const NativeBuffer* VideoBuffer::as_native() const { return dynamic_cast<const NativeBuffer*>(this); }
const I420Buffer* VideoBuffer::as_i420() const { return dynamic_cast<const I420Buffer*>(this); }
const I420ABuffer* VideoBuffer::as_i420a() const { return dynamic_cast<const I420ABuffer*>(this); }
const I422Buffer* VideoBuffer::as_i422() const { return dynamic_cast<const I422Buffer*>(this); }
const I444Buffer* VideoBuffer::as_i444() const { return dynamic_cast<const I444Buffer*>(this); }
const I010Buffer* VideoBuffer::as_i010() const { return dynamic_cast<const I010Buffer*>(this); }
const NV12Buffer* VideoBuffer::as_nv12() const { return dynamic_cast<const NV12Buffer*>(this); }

// Gives null both for a frame without a buffer and for a failed conversion, whose error text is
// dropped.
std::shared_ptr<I420Buffer> VideoFrame::i420() const {
    if (!buffer) return nullptr;
    // Shares the frame's own buffer, so writing to the result changes the frame too. The static
    // cast is valid because as_i420 has just confirmed the class.
    if (buffer->as_i420() != nullptr) return std::static_pointer_cast<I420Buffer>(buffer);
    auto converted = buffer->to_i420();
    return converted ? std::move(*converted) : nullptr;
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

// Gives, for example, "I420Buffer { width: 640, height: 480 }".
std::string VideoBuffer::describe() const {
    return fmt::format("{} {{ width: {}, height: {} }}", buffer_type_name(buffer_type()), width(), height());
}

// Flattens the optional fields into plain values, with 0 or an empty value for those that are
// unset. The present flag keeps metadata with no field set apart from no metadata at all.
FrameMetadataCrossing to_crossing(const std::optional<FrameMetadata>& metadata) {
    FrameMetadataCrossing out;
    if (!metadata) return out;
    out.present = true;
    out.user_timestamp = metadata->user_timestamp.value_or(0);
    out.frame_id = metadata->frame_id.value_or(0);
    if (metadata->user_data) out.user_data = *metadata->user_data;
    return out;
}

// The reverse of to_crossing: 0 and empty values become unset fields again, so a timestamp that
// was set to 0 comes back as unset.
std::optional<FrameMetadata> from_crossing(const FrameMetadataCrossing& crossing) {
    if (!crossing.present) return std::nullopt;
    FrameMetadata out;
    if (crossing.user_timestamp != 0) out.user_timestamp = crossing.user_timestamp;
    if (crossing.frame_id != 0) out.frame_id = crossing.frame_id;
    if (!crossing.user_data.empty()) out.user_data = crossing.user_data;
    return out;
}

// Replaces the whole table, so functions from an earlier call do not remain. An entry left empty
// makes the checked conversions report that none are installed.
void install_video_conversions(VideoConversions conversions) {
    std::lock_guard lock(installed().mutex);
    installed().conversions = std::move(conversions);
}

}  // namespace oru::webrtc_binding
