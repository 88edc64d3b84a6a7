#pragma once

// Decoded I420 pictures put on a native X11 window with the GPU (OpenGL ES through
// EGL): the planes are converted to RGB in a fragment shader, fitted into their
// rectangle (letterboxed, over a dimmed and blurred backdrop where the aspects
// differ), optionally mirrored and drawn inside a rounded frame. One renderer serves
// one window and belongs to the thread that created it.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oru/media_engine/audio/voice_error.hpp"
#include "oru/webrtc_binding/video.hpp"

namespace oru::media_engine::video {

// The uniform values of one draw: the quad's half-extent and centre in clip space, the
// colour factor, and the rounded frame in target pixels (all zero for none).
struct ViewerParams {
    std::array<float, 2> scale{};
    std::array<float, 2> offset{};
    float dim = 1.0f;
    std::array<float, 4> frame{};  // left, top, right, bottom
    float radius = 0.0f;
    float border = 0.0f;
};

struct ViewerRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool operator==(const ViewerRect&) const = default;
};

struct PictureFrame {
    float radius = 0.0f;
    float border = 0.0f;
};

enum class Fitting { Contain, Cover };

// One plane scaled down by averaging 16 samples per output pixel; indexes outside
// either buffer are skipped, nothing is written when the destination is empty.
void downscale_plane(std::span<const std::uint8_t> src, std::int32_t src_stride, std::uint32_t sw, std::uint32_t sh,
                     std::span<std::uint8_t> dst, std::int32_t dst_stride, std::uint32_t dw, std::uint32_t dh);

// The backdrop's size for a picture: at most 24 wide with the aspect kept, even sides
// of at least 2.
std::pair<std::uint32_t, std::uint32_t> backdrop_size(std::uint32_t width, std::uint32_t height);

// The part of `rect` inside `clip` and the target; none when it is empty.
std::optional<ViewerRect> visible_rect(const ViewerRect& rect, const ViewerRect& clip, std::uint32_t target_width,
                                       std::uint32_t target_height);

// The parameters that fit a pw × ph picture into `rect`, drawn through the viewport
// `visible`.
ViewerParams viewer_params(std::uint32_t pw, std::uint32_t ph, const ViewerRect& rect, const ViewerRect& visible,
                           Fitting fitting, float dim, const std::optional<PictureFrame>& frame, bool mirror);

// When a picture's backdrop is rebuilt: on the first upload and a change of width at
// once, then on every third upload of an unchanged size, and at once on a change of
// height.
struct BackdropSchedule {
    std::uint32_t counter = 0;
    // Whether this upload rebuilds, given whether the main planes were just made and
    // whether the width or height changed and whether backdrop planes exist.
    bool rebuild(bool planes_made, bool width_changed, bool height_changed, bool have_backdrop);
};

class ViewerRenderer;
struct ViewerPlanes;

// One video the caller draws: its latest picture on the GPU and its backdrop.
struct ViewerPicture {
    ViewerPicture();
    ~ViewerPicture();
    ViewerPicture(ViewerPicture&&) noexcept;
    ViewerPicture& operator=(ViewerPicture&&) noexcept;

    std::unique_ptr<ViewerPlanes> main;
    std::unique_ptr<ViewerPlanes> backdrop;
    BackdropSchedule schedule;
    std::optional<PictureFrame> frame;
    bool mirror = false;
    bool backdrop_enabled = true;

    std::optional<std::pair<std::uint32_t, std::uint32_t>> size() const;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> backdrop_planes_size() const;
};

struct ViewerTile {
    ViewerPicture* picture = nullptr;
    ViewerRect rect;
    ViewerRect clip;
};

class ViewerRenderer {
public:
    ~ViewerRenderer();
    ViewerRenderer(const ViewerRenderer&) = delete;
    ViewerRenderer& operator=(const ViewerRenderer&) = delete;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    struct Gpu;  // the GL objects, defined where GL is included

private:
    friend std::expected<std::unique_ptr<ViewerRenderer>, audio::VoiceError> create_viewer_renderer(
        const std::string& display, std::uint64_t window, std::uint32_t width, std::uint32_t height);
    friend std::expected<std::unique_ptr<ViewerRenderer>, audio::VoiceError> create_picture_renderer(
        const std::string& display, std::uint32_t width, std::uint32_t height);
    friend struct ViewerPixels read_viewer_pixels(ViewerRenderer&, const ViewerRect&);
    friend void resize_viewer(ViewerRenderer&, std::uint32_t, std::uint32_t);
    friend void upload_viewer_frame(ViewerRenderer&, ViewerPicture&, const webrtc_binding::I420Buffer&);
    friend std::expected<void, audio::VoiceError> render_viewer(ViewerRenderer&, std::span<const ViewerTile>);
    explicit ViewerRenderer(std::unique_ptr<Gpu> gpu, std::uint32_t width, std::uint32_t height);

    std::unique_ptr<Gpu> gpu_;
    std::uint32_t width_;
    std::uint32_t height_;
};

// A renderer for the X11 window `window` (its id) of the display named `display`
// (empty: the one DISPLAY names), on a connection of its own. The window's own
// toolkit may be on another display than DISPLAY's, so its caller names it. Blocks
// while the GPU context is made.
[[nodiscard]] std::expected<std::unique_ptr<ViewerRenderer>, audio::VoiceError> create_viewer_renderer(
    const std::string& display, std::uint64_t window, std::uint32_t width, std::uint32_t height);
// Whether the GPU library can be loaded here at all (without it every renderer
// fails, and callers that have a software drawing use that instead).
[[nodiscard]] bool gpu_library_present();
// A renderer that draws into a picture of its own on the display named `display`
// (empty: DISPLAY's), read back with `read_viewer_pixels`: for videos the toolkit
// shows under its own drawing (a see-through page over them), which a GPU surface
// on a window of its own would cover.
[[nodiscard]] std::expected<std::unique_ptr<ViewerRenderer>, audio::VoiceError> create_picture_renderer(
    const std::string& display, std::uint32_t width, std::uint32_t height);
// Pixels read back: where they lie in the target, rows top first, each pixel
// B G R A (A 255).
struct ViewerPixels {
    ViewerRect rect;
    std::vector<std::uint8_t> bgra;
};
// The part `rect` of what a picture renderer last drew, cut to its size; empty when
// nothing of it lies inside or the renderer draws on a window.
[[nodiscard]] ViewerPixels read_viewer_pixels(ViewerRenderer& renderer, const ViewerRect& rect);
// A new target size; a side of 0 changes nothing.
void resize_viewer(ViewerRenderer& renderer, std::uint32_t width, std::uint32_t height);
// The frame into the picture's planes (made or re-made for its size) and, on its
// schedule, into the backdrop.
void upload_viewer_frame(ViewerRenderer& renderer, ViewerPicture& picture, const webrtc_binding::I420Buffer& frame);
// The tiles drawn in order over black and shown.
[[nodiscard]] std::expected<void, audio::VoiceError> render_viewer(ViewerRenderer& renderer,
                                                                   std::span<const ViewerTile> tiles);

}  // namespace oru::media_engine::video
