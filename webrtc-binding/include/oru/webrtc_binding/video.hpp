#pragma once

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

// Whatever keeps the planes of a viewing I420Buffer alive (the engine's buffer).
struct PlaneOwner {
    virtual ~PlaneOwner() = default;
};

// A picture in I420: a full-size Y plane and U, V planes of half the size, rounded up.
// Either it owns its planes (tightly packed), or it views planes another owner keeps,
// such as the engine's own buffer of a received frame: no pixel is copied, and a write
// through `data` changes the picture every holder of that memory sees.
class I420Buffer {
public:
    // None for a side below 1 or more than kMaxPixels pixels.
    static constexpr std::int64_t kMaxPixels = std::int64_t{16384} * 16384;
    static std::shared_ptr<I420Buffer> create(std::int32_t width, std::int32_t height);
    // A view of planes kept alive by `owner` for as long as the view lives.
    static std::shared_ptr<I420Buffer> view(std::int32_t width, std::int32_t height, std::uint8_t* const planes[3],
                                            const std::int32_t strides[3], std::shared_ptr<const PlaneOwner> owner);

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::uint8_t* data(int plane) { return data_[plane]; }
    const std::uint8_t* data(int plane) const { return data_[plane]; }
    std::int32_t stride(int plane) const { return strides_[plane]; }
    std::int32_t rows(int plane) const { return plane == 0 ? height_ : (height_ + 1) / 2; }
    // What keeps viewed planes alive; none for a buffer that owns its planes.
    const std::shared_ptr<const PlaneOwner>& owner() const { return owner_; }

    // The whole picture scaled to a new buffer of that size; this one is unchanged.
    std::shared_ptr<I420Buffer> scale(std::int32_t width, std::int32_t height) const;

    I420Buffer(std::int32_t width, std::int32_t height);
    I420Buffer(std::int32_t width, std::int32_t height, std::uint8_t* const planes[3], const std::int32_t strides[3],
               std::shared_ptr<const PlaneOwner> owner);
    // The plane pointers point into this object's own storage.
    I420Buffer(const I420Buffer&) = delete;
    I420Buffer& operator=(const I420Buffer&) = delete;

private:
    std::int32_t width_;
    std::int32_t height_;
    std::vector<std::uint8_t> planes_[3];
    std::uint8_t* data_[3] = {};
    std::int32_t strides_[3] = {};
    std::shared_ptr<const PlaneOwner> owner_;
};

// The kind code every buffer reports; the numbers cross to the engine side.
enum class VideoBufferType : std::uint8_t { Native = 0, I420 = 1, I420A = 2, I422 = 3, I444 = 4, I010 = 5, NV12 = 6 };

// A planar picture of one of the layouts beside plain I420, as the engine may hand it
// over: I420A (I420 plus a full-size alpha plane), I422 (chroma halved across only),
// I444 (three full planes), I010 (I420 layout with 16-bit samples holding 10-bit
// values) and NV12 (a Y plane and one plane of interleaved U,V pairs). Planes are
// tightly packed; strides are in bytes.
class VideoBuffer {
public:
    // None for I420 or Native (they have their own types), for a side below 1 or more
    // than I420Buffer::kMaxPixels pixels.
    static std::shared_ptr<VideoBuffer> create(VideoBufferType type, std::int32_t width, std::int32_t height);

    VideoBufferType buffer_type() const { return type_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    int planes() const { return planes_count_; }
    std::uint8_t* data(int plane) { return planes_[plane].data(); }
    const std::uint8_t* data(int plane) const { return planes_[plane].data(); }
    std::size_t size(int plane) const { return planes_[plane].size(); }
    std::int32_t stride(int plane) const;
    std::int32_t rows(int plane) const;

    // The same picture as a new I420 buffer (the alpha plane of I420A is dropped, 10-bit
    // samples are reduced to 8 bits); an error when no conversion is installed or the
    // library refuses.
    [[nodiscard]] std::expected<std::shared_ptr<I420Buffer>, std::string> to_i420() const;

    // "I422Buffer { width: 320, height: 180 }".
    std::string describe() const;

    VideoBuffer(VideoBufferType type, std::int32_t width, std::int32_t height);

private:
    VideoBufferType type_;
    std::int32_t width_;
    std::int32_t height_;
    int planes_count_;
    std::vector<std::uint8_t> planes_[4];
};

// The kind's name as the diagnostic form prints it ("NV12Buffer").
std::string_view buffer_type_name(VideoBufferType type);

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

// One picture with its timing, as it travels between a source, the engine and a sink.
struct VideoFrame {
    std::shared_ptr<I420Buffer> buffer;
    std::int64_t timestamp_us = 0;
    std::uint32_t rtp_timestamp = 0;
    std::int32_t rotation = 0;                      // 0, 90, 180 or 270
    std::optional<FrameMetadata> frame_metadata{};  // carried in the packet trailer
};

// BGRA to I420 (BT.601 limited range). Refuses a stride below four bytes a pixel and
// a source shorter than stride × height with "src isn't large enough".
[[nodiscard]] std::expected<void, std::string> argb_to_i420(const std::uint8_t* src, std::size_t src_size,
                                                            std::int32_t src_stride, I420Buffer& dst);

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

// Packed 4-byte layouts by their 32-bit little-endian word: ARGB is B, G, R, A in memory,
// BGRA is A, R, G, B, ABGR is R, G, B, A, RGBA is A, B, G, R.
enum class VideoFormatType : std::uint8_t { ARGB = 0, BGRA = 1, ABGR = 2, RGBA = 3 };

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
// A whole buffer as packed pixels.
[[nodiscard]] std::expected<void, std::string> to_argb(const I420Buffer& buffer, VideoFormatType format,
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
    // Any planar kind of VideoBuffer into an I420 buffer of the same size; libyuv's result.
    std::function<int(const VideoBuffer& src, I420Buffer& dst)> to_i420;
};
void install_video_conversions(VideoConversions conversions);

}  // namespace oru::webrtc_binding
