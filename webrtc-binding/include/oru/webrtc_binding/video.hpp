#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oru::webrtc_binding {

// One frame captured from a screen or window: 4 bytes per pixel, B, G, R, A.
struct DesktopFrame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;  // bytes readable at data
};

// The kind code every buffer reports; the numbers cross to the engine side.
enum class VideoBufferType : std::uint8_t { Native = 0, I420 = 1, I420A = 2, I422 = 3, I444 = 4, I010 = 5, NV12 = 6 };

class I420Buffer;
class NativeBuffer;
template <VideoBufferType Kind>
class PlanarKind;
using I420ABuffer = PlanarKind<VideoBufferType::I420A>;
using I422Buffer = PlanarKind<VideoBufferType::I422>;
using I444Buffer = PlanarKind<VideoBufferType::I444>;
using I010Buffer = PlanarKind<VideoBufferType::I010>;
using NV12Buffer = PlanarKind<VideoBufferType::NV12>;

// Whatever keeps the memory of a buffer the program did not allocate alive: the engine's
// own buffer of a received frame, one reference to it for as long as the view lives.
struct PlaneOwner {
    virtual ~PlaneOwner() = default;
    // The engine's own conversion of its buffer to I420; none when this owner has none.
    virtual std::shared_ptr<I420Buffer> to_i420() const { return nullptr; }
};

// Packed 4-byte layouts by their 32-bit little-endian word: ARGB is B, G, R, A in memory,
// BGRA is A, R, G, B, ABGR is R, G, B, A, RGBA is A, B, G, R.
enum class VideoFormatType : std::uint8_t { ARGB = 0, BGRA = 1, ABGR = 2, RGBA = 3 };

// Pixel memory handed to a conversion: the view's start, its length in bytes and the
// bytes per row.
struct PlaneView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint32_t stride = 0;
};
struct MutablePlaneView {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint32_t stride = 0;
};

// One picture of any kind. A received frame's buffer has the kind of the engine's own
// buffer and views the engine's memory (no pixel is copied to hand it over); the only
// copies are to_i420 and the conversions.
class VideoBuffer {
public:
    virtual ~VideoBuffer() = default;
    VideoBuffer(const VideoBuffer&) = delete;
    VideoBuffer& operator=(const VideoBuffer&) = delete;

    virtual VideoBufferType buffer_type() const = 0;
    virtual std::int32_t width() const = 0;
    virtual std::int32_t height() const = 0;
    // The same picture as a new I420 buffer: a deep copy of an I420 buffer, otherwise the
    // engine's conversion (or libyuv's over the planes of a buffer the program made).
    // The alpha plane of I420A is dropped, 10-bit samples are reduced to 8 bits.
    [[nodiscard]] virtual std::expected<std::shared_ptr<I420Buffer>, std::string> to_i420() const = 0;
    // The picture as packed pixels: an I420 buffer from its own planes, any other kind
    // through one temporary I420 buffer. `width` and `height` are the caller's.
    [[nodiscard]] std::expected<void, std::string> to_argb(VideoFormatType format, MutablePlaneView dst,
                                                           std::int32_t width, std::int32_t height) const;
    // "I422Buffer { width: 320, height: 180 }".
    std::string describe() const;

    // What keeps the engine's memory alive under this buffer; none for the program's own.
    const std::shared_ptr<const PlaneOwner>& owner() const { return owner_; }

    // Each kind answers its own accessor with itself and every other one with nothing.
    const NativeBuffer* as_native() const;
    const I420Buffer* as_i420() const;
    const I420ABuffer* as_i420a() const;
    const I422Buffer* as_i422() const;
    const I444Buffer* as_i444() const;
    const I010Buffer* as_i010() const;
    const NV12Buffer* as_nv12() const;

protected:
    explicit VideoBuffer(std::shared_ptr<const PlaneOwner> owner) : owner_(std::move(owner)) {}

private:
    std::shared_ptr<const PlaneOwner> owner_;
};

// The kind's name as the diagnostic form prints it ("NV12Buffer").
std::string_view buffer_type_name(VideoBufferType type);

// An engine buffer of the engine's own kind: no planes the program can read, only its
// size and the engine's conversion to I420.
class NativeBuffer final : public VideoBuffer {
public:
    // Null without an owner or for a side below 1.
    static std::shared_ptr<NativeBuffer> wrap(std::int32_t width, std::int32_t height,
                                              std::shared_ptr<const PlaneOwner> owner);
    NativeBuffer(std::int32_t width, std::int32_t height, std::shared_ptr<const PlaneOwner> owner)
        : VideoBuffer(std::move(owner)), width_(width), height_(height) {}

    VideoBufferType buffer_type() const override { return VideoBufferType::Native; }
    std::int32_t width() const override { return width_; }
    std::int32_t height() const override { return height_; }
    [[nodiscard]] std::expected<std::shared_ptr<I420Buffer>, std::string> to_i420() const override;

private:
    std::int32_t width_;
    std::int32_t height_;
};

// A picture in planes: I420 (a full-size Y plane, U and V halved both ways, rounded up),
// I420A (I420 plus a full-size alpha plane, the fourth), I422 (chroma halved across
// only), I444 (three full planes), I010 (the I420 layout with 16-bit samples holding
// 10-bit values) and NV12 (a Y plane and one plane of interleaved U,V pairs). Either it
// owns its planes (tightly packed), or it views planes an owner keeps, such as the
// engine's own buffer of a received frame: a write through `data` then changes the
// picture every holder of that memory sees. Strides are in bytes.
class PlanarBuffer : public VideoBuffer {
public:
    // A tightly packed buffer of a planar kind, zero-filled: an I420Buffer for I420, the
    // kind's PlanarKind for the others. None for Native, for a side below 1 or more than
    // kMaxPixels pixels.
    static constexpr std::int64_t kMaxPixels = std::int64_t{16384} * 16384;
    static std::shared_ptr<PlanarBuffer> create(VideoBufferType type, std::int32_t width, std::int32_t height);
    // A view of planes kept alive by `owner` for as long as the view lives; `planes` and
    // `strides` hold as many entries as the kind has planes. None for Native, without an
    // owner or for a side below 1.
    static std::shared_ptr<PlanarBuffer> view(VideoBufferType type, std::int32_t width, std::int32_t height,
                                              std::uint8_t* const planes[], const std::int32_t strides[],
                                              std::shared_ptr<const PlaneOwner> owner);

    VideoBufferType buffer_type() const override { return type_; }
    std::int32_t width() const override { return width_; }
    std::int32_t height() const override { return height_; }
    int planes() const { return planes_count_; }
    std::uint8_t* data(int plane) { return data_[plane]; }
    const std::uint8_t* data(int plane) const { return data_[plane]; }
    std::int32_t stride(int plane) const { return strides_[plane]; }
    std::int32_t rows(int plane) const;
    // Bytes of the plane's view: stride × rows.
    std::size_t size(int plane) const {
        return static_cast<std::size_t>(strides_[plane]) * static_cast<std::size_t>(rows(plane));
    }
    [[nodiscard]] std::expected<std::shared_ptr<I420Buffer>, std::string> to_i420() const override;

protected:
    struct Owned {};
    // Owned, tightly packed planes, or given strides (each covers a row) when not null.
    PlanarBuffer(Owned, VideoBufferType type, std::int32_t width, std::int32_t height,
                 const std::int32_t* strides = nullptr);
    PlanarBuffer(VideoBufferType type, std::int32_t width, std::int32_t height, std::uint8_t* const planes[],
                 const std::int32_t strides[], std::shared_ptr<const PlaneOwner> owner);

private:
    VideoBufferType type_;
    std::int32_t width_;
    std::int32_t height_;
    int planes_count_;
    std::vector<std::uint8_t> storage_[4];
    std::uint8_t* data_[4] = {};
    std::int32_t strides_[4] = {};
};

// The planar kinds beside I420, told apart by their type.
template <VideoBufferType Kind>
class PlanarKind final : public PlanarBuffer {
public:
    PlanarKind(Owned owned, std::int32_t width, std::int32_t height) : PlanarBuffer(owned, Kind, width, height) {}
    PlanarKind(std::int32_t width, std::int32_t height, std::uint8_t* const planes[], const std::int32_t strides[],
               std::shared_ptr<const PlaneOwner> owner)
        : PlanarBuffer(Kind, width, height, planes, strides, std::move(owner)) {}
};

// The I420 picture: the kind the program makes, fills and hands to a local source.
class I420Buffer final : public PlanarBuffer {
public:
    static constexpr std::int64_t kMaxPixels = PlanarBuffer::kMaxPixels;
    // Tightly packed strides: width, (width+1)/2, (width+1)/2; zero-filled. None for a side
    // below 1 or more than kMaxPixels pixels.
    static std::shared_ptr<I420Buffer> create(std::int32_t width, std::int32_t height);
    // Rows of the given strides; contents zero-filled. None for a side below 1, more than
    // kMaxPixels pixels, or a stride that does not cover its row (a conversion would
    // write past the plane). A value above the largest signed 32-bit one is a fatal error.
    static std::shared_ptr<I420Buffer> with_strides(std::uint32_t width, std::uint32_t height, std::uint32_t stride_y,
                                                    std::uint32_t stride_u, std::uint32_t stride_v);
    // The same, black: every Y sample 0, every U and V sample 128.
    static std::shared_ptr<I420Buffer> black_with_strides(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t stride_y, std::uint32_t stride_u,
                                                          std::uint32_t stride_v);
    // A view of planes kept alive by `owner` for as long as the view lives.
    static std::shared_ptr<I420Buffer> view(std::int32_t width, std::int32_t height, std::uint8_t* const planes[3],
                                            const std::int32_t strides[3], std::shared_ptr<const PlaneOwner> owner);

    std::array<std::uint32_t, 3> strides() const {
        return {static_cast<std::uint32_t>(stride(0)), static_cast<std::uint32_t>(stride(1)),
                static_cast<std::uint32_t>(stride(2))};
    }
    std::int32_t chroma_width() const { return (width() + 1) / 2; }
    std::int32_t chroma_height() const { return (height() + 1) / 2; }

    // The whole picture scaled to a new buffer of that size; this one is unchanged.
    std::shared_ptr<I420Buffer> scale(std::int32_t width, std::int32_t height) const;
    // An independent copy: writing into it never changes this buffer.
    [[nodiscard]] std::expected<std::shared_ptr<I420Buffer>, std::string> to_i420() const override;

    I420Buffer(Owned owned, std::int32_t width, std::int32_t height, const std::int32_t* strides = nullptr)
        : PlanarBuffer(owned, VideoBufferType::I420, width, height, strides) {}
    I420Buffer(std::int32_t width, std::int32_t height, std::uint8_t* const planes[3], const std::int32_t strides[3],
               std::shared_ptr<const PlaneOwner> owner)
        : PlanarBuffer(VideoBufferType::I420, width, height, planes, strides, std::move(owner)) {}
};

// Per-frame values the publisher attaches; every field may be absent.
struct FrameMetadata {
    std::optional<std::uint64_t> user_timestamp;
    std::optional<std::uint32_t> frame_id;
    std::optional<std::vector<std::uint8_t>> user_data;
    bool operator==(const FrameMetadata&) const = default;
};

// How the record crosses to the engine side: one presence flag, and 0 or empty bytes for
// an absent field. A field present as 0 (or empty) therefore reads back as absent.
struct FrameMetadataCrossing {
    bool present = false;
    std::uint64_t user_timestamp = 0;
    std::uint32_t frame_id = 0;
    std::vector<std::uint8_t> user_data;
};
FrameMetadataCrossing to_crossing(const std::optional<FrameMetadata>& metadata);
std::optional<FrameMetadata> from_crossing(const FrameMetadataCrossing& crossing);

// One picture with its timing, as it travels between a source, the engine and a sink. A
// frame for a local source holds an I420 buffer; a received frame a buffer of the
// engine's kind.
struct VideoFrame {
    std::shared_ptr<VideoBuffer> buffer;
    std::int64_t timestamp_us = 0;
    std::uint32_t rtp_timestamp = 0;
    std::int32_t rotation = 0;                      // 0, 90, 180 or 270
    std::optional<FrameMetadata> frame_metadata{};  // carried in the packet trailer

    // The picture as I420: the buffer itself when it is one, otherwise one conversion
    // (none when there is no buffer or the conversion fails).
    std::shared_ptr<I420Buffer> i420() const;
};

// BGRA to I420 (BT.601 limited range). Refuses a stride below four bytes a pixel and
// a source shorter than stride × height with "src isn't large enough".
[[nodiscard]] std::expected<void, std::string> argb_to_i420(const std::uint8_t* src, std::size_t src_size,
                                                            std::int32_t src_stride, I420Buffer& dst);

// The conversions (BT.601 limited range). Each checks first that every view holds its
// rows (a negative height is a bottom-up picture and is checked by its magnitude) and
// that each stride covers one row of the given width, so a conversion never reads or
// writes past a view. Failures: "src_y isn't large enough", "src_u ...", "src_v ...",
// "src_uv ...", "src isn't large enough" (whatever the direction of the memory), and
// "libyuv error: N" when the library refuses the sizes (a width below 1, a height of 0).
[[nodiscard]] std::expected<void, std::string> argb_to_i420(PlaneView src, MutablePlaneView dst_y,
                                                            MutablePlaneView dst_u, MutablePlaneView dst_v,
                                                            std::int32_t width, std::int32_t height);
[[nodiscard]] std::expected<void, std::string> i420_to_packed(VideoFormatType format, PlaneView src_y, PlaneView src_u,
                                                              PlaneView src_v, MutablePlaneView dst, std::int32_t width,
                                                              std::int32_t height);
[[nodiscard]] std::expected<void, std::string> nv12_to_i420(PlaneView src_y, PlaneView src_uv, MutablePlaneView dst_y,
                                                            MutablePlaneView dst_u, MutablePlaneView dst_v,
                                                            std::int32_t width, std::int32_t height);
// A whole buffer as packed pixels (VideoBuffer::to_argb).
[[nodiscard]] std::expected<void, std::string> to_argb(const VideoBuffer& buffer, VideoFormatType format,
                                                       MutablePlaneView dst, std::int32_t width, std::int32_t height);

// The pixel work is the WebRTC library's (libyuv); the media bridge installs it. The
// packed and NV12 entries answer libyuv's result (0 is success).
struct VideoConversions {
    std::function<void(const std::uint8_t* src, std::int32_t src_stride, I420Buffer& dst)> argb_to_i420;
    std::function<void(const I420Buffer& src, I420Buffer& dst)> scale;
    std::function<int(const std::uint8_t* src, int src_stride, std::uint8_t* y, int sy, std::uint8_t* u, int su,
                      std::uint8_t* v, int sv, int width, int height)>
        argb_to_i420_planes;
    std::function<int(VideoFormatType format, const std::uint8_t* y, int sy, const std::uint8_t* u, int su,
                      const std::uint8_t* v, int sv, std::uint8_t* dst, int dst_stride, int width, int height)>
        i420_to_packed;
    std::function<int(const std::uint8_t* y, int sy, const std::uint8_t* uv, int suv, std::uint8_t* dy, int dsy,
                      std::uint8_t* du, int dsu, std::uint8_t* dv, int dsv, int width, int height)>
        nv12_to_i420;
    // A planar kind other than I420 into an I420 buffer of the same size; libyuv's result.
    std::function<int(const PlanarBuffer& src, I420Buffer& dst)> to_i420;
};
void install_video_conversions(VideoConversions conversions);

}  // namespace oru::webrtc_binding
