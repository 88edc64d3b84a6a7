// The GPU renderer of viewer windows and inline tiles: OpenGL ES 3 through EGL on
// the window's X11 display.

#include "oru/media_engine/video/render.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
// Xlib after the GL headers: its macros (None, Bool, Status) would break theirs.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "oru/base/log.hpp"

namespace oru::media_engine::video {

namespace {

using audio::VoiceError;
namespace wb = webrtc_binding;

// The logger is looked up on the first call and kept; later calls return the same one.
const std::shared_ptr<spdlog::logger>& render_log() {
    static const auto log = base::logger("media_engine::video::render");
    return log;
}

// eglGetError also resets the stored error, so this must run right after the failing call and once
// per failure. A code without a case here, success included, gives the plain text "EGL error".
std::string egl_error_text() {
    switch (eglGetError()) {
        case EGL_NOT_INITIALIZED: return "EGL_NOT_INITIALIZED";
        case EGL_BAD_ACCESS: return "EGL_BAD_ACCESS";
        case EGL_BAD_ALLOC: return "EGL_BAD_ALLOC";
        case EGL_BAD_ATTRIBUTE: return "EGL_BAD_ATTRIBUTE";
        case EGL_BAD_CONFIG: return "EGL_BAD_CONFIG";
        case EGL_BAD_CONTEXT: return "EGL_BAD_CONTEXT";
        case EGL_BAD_DISPLAY: return "EGL_BAD_DISPLAY";
        case EGL_BAD_MATCH: return "EGL_BAD_MATCH";
        case EGL_BAD_NATIVE_WINDOW: return "EGL_BAD_NATIVE_WINDOW";
        case EGL_BAD_SURFACE: return "EGL_BAD_SURFACE";
        case EGL_CONTEXT_LOST: return "EGL_CONTEXT_LOST";
        default: return "EGL error";
    }
}

constexpr const char* kVertexShader = R"(#version 300 es
uniform vec2 u_scale;
uniform vec2 u_offset;
out vec2 v_uv;
void main() {
    // Vertices 0..3: the corners (-1,-1), (1,-1), (-1,1), (1,1) of a triangle strip.
    vec2 c = vec2(float((gl_VertexID & 1) * 2 - 1), float((gl_VertexID >> 1) * 2 - 1));
    gl_Position = vec4(c * u_scale + u_offset, 0.0, 1.0);
    v_uv = vec2((c.x + 1.0) / 2.0, (1.0 - c.y) / 2.0);
}
)";

// BT.601 limited range to RGB; the rounded frame as a signed distance in target pixels.
constexpr const char* kFragmentShader = R"(#version 300 es
precision highp float;
uniform sampler2D u_y;
uniform sampler2D u_u;
uniform sampler2D u_v;
uniform float u_dim;
uniform vec4 u_frame;
uniform float u_radius;
uniform float u_border;
uniform float u_target_height;
in vec2 v_uv;
out vec4 colour;
void main() {
    if (u_radius > 0.0) {
        vec2 p = vec2(gl_FragCoord.x, u_target_height - gl_FragCoord.y);
        vec2 half_size = (u_frame.zw - u_frame.xy) / 2.0;
        vec2 centre = u_frame.xy + half_size;
        vec2 q = abs(p - centre) - half_size + vec2(u_radius);
        float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - u_radius;
        if (d > 0.0) discard;
        if (d > -u_border) {
            colour = vec4(0.925, 0.933, 0.957, 1.0);
            return;
        }
    }
    float y = (texture(u_y, v_uv).r - 16.0 / 255.0) * 255.0 / 219.0;
    float u = (texture(u_u, v_uv).r - 128.0 / 255.0) * 255.0 / 224.0;
    float v = (texture(u_v, v_uv).r - 128.0 / 255.0) * 255.0 / 224.0;
    vec3 rgb = vec3(y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u);
    colour = vec4(clamp(rgb * u_dim, 0.0, 1.0), 1.0);
}
)";

// Half the side, rounded up, because in 4:2:0 an odd last column or row still has its own chroma
// sample: 5 gives 3.
std::uint32_t chroma(std::uint32_t side) { return (side + 1) / 2; }

}  // namespace

// ---- Sizes, schedules and parameters ---------------------------------------------------

void downscale_plane(std::span<const std::uint8_t> src, std::int32_t src_stride, std::uint32_t sw, std::uint32_t sh,
                     std::span<std::uint8_t> dst, std::int32_t dst_stride, std::uint32_t dw, std::uint32_t dh) {
    if (dw == 0 || dh == 0) return;
    // Four points at 1/8, 3/8, 5/8 and 7/8 of a span, spread evenly inside it. Start 90 and span
    // 90 give 101, 123, 146 and 168; a span of 1 gives the start four times.
    const auto taps = [](std::uint64_t start, std::uint64_t span) {
        return std::array<std::uint64_t, 4>{start + span / 8, start + 3 * span / 8, start + 5 * span / 8,
                                            start + 7 * span / 8};
    };
    for (std::uint64_t i = 0; i < dh; ++i) {
        const std::uint64_t r0 = std::uint64_t{sh} * i / dh;
        // The span is at least 1, also when the target has more rows than the source. With 2 rows
        // into 4, row 0 would run from 0 to 0; it is widened to 0 to 1.
        const std::uint64_t rspan = std::max<std::uint64_t>(std::uint64_t{sh} * (i + 1) / dh, r0 + 1) - r0;
        const auto rows = taps(r0, rspan);
        for (std::uint64_t j = 0; j < dw; ++j) {
            const std::uint64_t c0 = std::uint64_t{sw} * j / dw;
            const std::uint64_t cspan = std::max<std::uint64_t>(std::uint64_t{sw} * (j + 1) / dw, c0 + 1) - c0;
            const auto cols = taps(c0, cspan);
            std::uint64_t sum = 0, count = 0;
            for (auto r : rows)
                for (auto c : cols) {
                    // A negative stride counts as 0, so the unsigned index cannot wrap round.
                    const std::uint64_t at = r * static_cast<std::uint64_t>(std::max(src_stride, 0)) + c;
                    // A sample past the end of the source is left out of both the sum and the
                    // count, so it does not darken the average.
                    if (at >= src.size()) continue;
                    sum += src[at];
                    ++count;
                }
            const std::uint64_t out = i * static_cast<std::uint64_t>(std::max(dst_stride, 0)) + j;
            // With no sample in reach the pixel becomes 0. A target index past the end of the span
            // is not written.
            if (out < dst.size()) dst[out] = static_cast<std::uint8_t>(count == 0 ? 0 : sum / count);
        }
    }
}

// Pictures 25 or more wide shrink to a width of 24 with the height in proportion; narrower ones
// keep their size. Both sides are then made even and at least 2. 1920x1080 gives 24 by 13, rounded
// down to 24x12; 23x17 gives 22x16; 4000x100 gives 24x2.
std::pair<std::uint32_t, std::uint32_t> backdrop_size(std::uint32_t width, std::uint32_t height) {
    std::uint64_t bw = width, bh = height;
    if (width >= 25) {
        bw = 24;
        bh = std::uint64_t{height} * 24 / width;
    }
    const auto even = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::max<std::uint64_t>(v & ~1ull, 2)); };
    return {even(bw), even(bh)};
}

// Intersects the tile, its clip and the target, which starts at (0, 0). A tile at x = -10 with
// width 100, a clip from 0 to 50 and a target 80 wide leave x = 0 and width 50. The sums are taken
// in 64 bits because x plus width can pass 32.
std::optional<ViewerRect> visible_rect(const ViewerRect& rect, const ViewerRect& clip, std::uint32_t target_width,
                                       std::uint32_t target_height) {
    const std::int64_t left = std::max<std::int64_t>({rect.x, clip.x, 0});
    const std::int64_t top = std::max<std::int64_t>({rect.y, clip.y, 0});
    const std::int64_t right = std::min<std::int64_t>(
        {std::int64_t{rect.x} + rect.width, std::int64_t{clip.x} + clip.width, std::int64_t{target_width}});
    const std::int64_t bottom = std::min<std::int64_t>(
        {std::int64_t{rect.y} + rect.height, std::int64_t{clip.y} + clip.height, std::int64_t{target_height}});
    // Right and bottom are exclusive, so rectangles that merely touch have nothing in common.
    if (right <= left || bottom <= top) return std::nullopt;
    return ViewerRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                      static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

// Places the picture in clip space of the visible part, because render_viewer sets the viewport to
// that part and not to the whole tile. The picture is fitted to the full tile, so clipping cuts it
// without rescaling it.
ViewerParams viewer_params(std::uint32_t pw, std::uint32_t ph, const ViewerRect& rect, const ViewerRect& visible,
                           Fitting fitting, float dim, const std::optional<PictureFrame>& frame, bool mirror) {
    // Sides of at least 1 keep the divisions below from dividing by zero.
    const double W = std::max<double>(rect.width, 1), H = std::max<double>(rect.height, 1);
    const double SW = std::max<double>(visible.width, 1), SH = std::max<double>(visible.height, 1);
    const double a = static_cast<double>(pw) / std::max<double>(ph, 1);
    const double t = W / H;
    // A picture wider than its tile is bound by the tile's width in Contain and by its height in
    // Cover, hence the flip. 1920x1080 in a 400x400 tile is drawn at 400x225 for Contain and at
    // about 711x400 for Cover, where the viewport cuts off the excess.
    bool wide = a > t;
    if (fitting == Fitting::Cover) wide = !wide;
    const double drawn_w = wide ? W : a * H;
    const double drawn_h = wide ? W / a : H;
    ViewerParams p;
    p.scale = {static_cast<float>(drawn_w / SW), static_cast<float>(drawn_h / SH)};
    // The tile's centre in the viewport's coordinates from -1 to 1. A tile from 0 to 400 seen from
    // 100 to 400 gives 2 * (200 - 100) / 300 - 1, about -0.33; with a scale of 1.33 the right edge
    // lands on 1 and the left edge outside. The vertical formula is reversed because clip space
    // points up.
    p.offset = {static_cast<float>(2 * (rect.x + W / 2 - visible.x) / SW - 1),
                static_cast<float>(1 - 2 * (rect.y + H / 2 - visible.y) / SH)};
    p.dim = dim;
    // The frame follows the whole tile in target pixels, not the visible part, so a clipped tile
    // keeps its rounded corners at its real corners. The order is left, top, right, bottom, as the
    // shader reads u_frame.
    if (frame) {
        p.frame = {static_cast<float>(rect.x), static_cast<float>(rect.y),
                   static_cast<float>(std::int64_t{rect.x} + rect.width),
                   static_cast<float>(std::int64_t{rect.y} + rect.height)};
        // The shader skips the frame altogether when the radius is 0, so a border needs a radius
        // above 0 to appear.
        p.radius = frame->radius;
        p.border = frame->border;
    }
    // A negative horizontal scale turns the picture about its own centre; the offset holds that
    // centre and stays as it is. Face culling is not enabled here, so the reversed winding is
    // still drawn.
    if (mirror) p.scale[0] = -p.scale[0];
    return p;
}

// Decides whether this frame renews the backdrop. New planes or a new width do so at once;
// otherwise a changed height, a missing backdrop or the third call since the last renewal does. In
// a steady stream the counter goes 1, 2, 3 and starts again from 0, so one frame in three pays for
// the downscale.
bool BackdropSchedule::rebuild(bool planes_made, bool width_changed, bool height_changed, bool have_backdrop) {
    bool now = planes_made || width_changed;
    if (!now) {
        ++counter;
        now = height_changed || counter > 2 || !have_backdrop;
    }
    if (now) counter = 0;
    return now;
}

// ---- The GPU side ----------------------------------------------------------------------

struct ViewerPlanes {
    // In the order Y, U, V, the same as the buffer's plane indices and the texture units of the
    // shader's samplers.
    GLuint textures[3] = {0, 0, 0};
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Creates storage without contents; write() fills it. Texture names belong to the current GL
    // context, so creation, writing and destruction need the right one to be current.
    ViewerPlanes(std::uint32_t w, std::uint32_t h) : width(w), height(h) {
        glGenTextures(3, textures);
        for (int i = 0; i < 3; ++i) {
            glBindTexture(GL_TEXTURE_2D, textures[i]);
            const auto pw = i == 0 ? w : chroma(w), ph = i == 0 ? h : chroma(h);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, static_cast<GLsizei>(pw), static_cast<GLsizei>(ph), 0, GL_RED,
                         GL_UNSIGNED_BYTE, nullptr);
            // The default minifying filter expects mipmaps; without them the texture would count
            // as incomplete and could not be sampled properly. Linear filtering uses the single
            // level and also smooths the enlarged backdrop.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            // Clamping keeps linear filtering at an edge from mixing in texels of the opposite
            // edge.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
    }
    ~ViewerPlanes() { glDeleteTextures(3, textures); }
    // The object owns its texture names; a copy would delete the same names a second time.
    ViewerPlanes(const ViewerPlanes&) = delete;
    ViewerPlanes& operator=(const ViewerPlanes&) = delete;

    // Each plane with one copy from the buffer's own rows.
    void write(const wb::I420Buffer& frame) {
        // The default alignment of 4 would make GL round each row's length up, so a stride that is
        // no multiple of 4 would shear the picture.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        for (int i = 0; i < 3; ++i) {
            glBindTexture(GL_TEXTURE_2D, textures[i]);
            // The row length is counted in pixels; with one byte per pixel it equals the stride,
            // so padded rows need no repacking. The frame must have the size these planes were
            // made with.
            glPixelStorei(GL_UNPACK_ROW_LENGTH, frame.stride(i));
            const auto pw = i == 0 ? width : chroma(width), ph = i == 0 ? height : chroma(height);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(pw), static_cast<GLsizei>(ph), GL_RED,
                            GL_UNSIGNED_BYTE, frame.data(i));
        }
        // Unpack settings belong to the context and not to the texture, so the row length goes
        // back to its default for later uploads.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
};

// Defined here, where ViewerPlanes is a complete type: destroying or replacing the planes a
// picture owns needs its destructor.
ViewerPicture::ViewerPicture() = default;
ViewerPicture::~ViewerPicture() = default;
ViewerPicture::ViewerPicture(ViewerPicture&&) noexcept = default;
ViewerPicture& ViewerPicture::operator=(ViewerPicture&&) noexcept = default;

// Empty until the first upload_viewer_frame has made the planes.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ViewerPicture::size() const {
    if (!main) return std::nullopt;
    return std::pair{main->width, main->height};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ViewerPicture::backdrop_planes_size() const {
    if (!backdrop) return std::nullopt;
    return std::pair{backdrop->width, backdrop->height};
}

// Owns the X connection, the EGL objects and the GL names of one renderer. The fields are filled
// step by step during creation, and the destructor tests each one, so a creation that stops
// halfway can simply drop the object.
struct ViewerRenderer::Gpu {
    Display* x = nullptr;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    GLuint program = 0;
    GLuint vertex_array = 0;
    // Drawing into a picture of its own (read back by the caller): its framebuffer
    // and colour buffer; 0 when it draws on a window.
    GLuint framebuffer = 0;
    GLuint colour = 0;
    // -1 is the location GL ignores when a uniform is set.
    GLint u_scale = -1, u_offset = -1, u_dim = -1, u_frame = -1, u_radius = -1, u_border = -1, u_target_height = -1;

    // Releases in the reverse order of creation: GL names, surface and context, EGL display, X
    // connection.
    ~Gpu() {
        if (display != EGL_NO_DISPLAY) {
            // GL names can be deleted only while their context is current. If it cannot be made
            // current, they go with the context below.
            if (context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE &&
                eglMakeCurrent(display, surface, surface, context)) {
                if (program != 0) glDeleteProgram(program);
                if (vertex_array != 0) glDeleteVertexArrays(1, &vertex_array);
                if (framebuffer != 0) glDeleteFramebuffers(1, &framebuffer);
                if (colour != 0) glDeleteRenderbuffers(1, &colour);
            }
            // A surface or context that is still current is merely marked for destruction, so it
            // is released first.
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
            if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
            eglTerminate(display);
        }
        // Last, because the EGL display was made on this connection and may still use it until it
        // is terminated.
        if (x != nullptr) XCloseDisplay(x);
    }
};

namespace {

// On success the caller owns the shader and must delete it. On failure the shader is already
// deleted and the error holds the driver's log, cut to 511 characters.
[[nodiscard]] std::expected<GLuint, std::string> compile(GLenum kind, const char* source) {
    const GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return shader;
    char log[512] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    glDeleteShader(shader);
    return std::unexpected(std::string(log));
}

// The program "oru-viewer-i420" and its uniform slots.
[[nodiscard]] std::expected<void, std::string> make_pipeline(ViewerRenderer::Gpu& gpu) {
    auto vs = compile(GL_VERTEX_SHADER, kVertexShader);
    if (!vs) return std::unexpected("vertex stage: " + vs.error());
    auto fs = compile(GL_FRAGMENT_SHADER, kFragmentShader);
    if (!fs) {
        // The program does not exist yet, so nothing else would free the vertex shader.
        glDeleteShader(*vs);
        return std::unexpected("fragment stage: " + fs.error());
    }
    gpu.program = glCreateProgram();
    glAttachShader(gpu.program, *vs);
    glAttachShader(gpu.program, *fs);
    glLinkProgram(gpu.program);
    // Both shaders are still attached, so this only marks them; they disappear together with the
    // program.
    glDeleteShader(*vs);
    glDeleteShader(*fs);
    GLint ok = 0;
    glGetProgramiv(gpu.program, GL_LINK_STATUS, &ok);
    // The program stays in gpu.program on this path, and ~Gpu deletes it.
    if (ok != GL_TRUE) return std::unexpected(std::string("the viewer's shaders do not link"));
    // glUniform1i writes to the program in use, so this has to come first. The sampler units never
    // change afterwards and are set here once; the other uniforms are set while drawing, through
    // the slots kept below.
    glUseProgram(gpu.program);
    glUniform1i(glGetUniformLocation(gpu.program, "u_y"), 0);
    glUniform1i(glGetUniformLocation(gpu.program, "u_u"), 1);
    glUniform1i(glGetUniformLocation(gpu.program, "u_v"), 2);
    gpu.u_scale = glGetUniformLocation(gpu.program, "u_scale");
    gpu.u_offset = glGetUniformLocation(gpu.program, "u_offset");
    gpu.u_dim = glGetUniformLocation(gpu.program, "u_dim");
    gpu.u_frame = glGetUniformLocation(gpu.program, "u_frame");
    gpu.u_radius = glGetUniformLocation(gpu.program, "u_radius");
    gpu.u_border = glGetUniformLocation(gpu.program, "u_border");
    gpu.u_target_height = glGetUniformLocation(gpu.program, "u_target_height");
    // The quad's corners come from the vertex index: an empty vertex array.
    glGenVertexArrays(1, &gpu.vertex_array);
    return {};
}

// The X display and an EGL display on it, bound to OpenGL ES: what every renderer starts
// from, whether it draws into a window or into a picture of its own.
[[nodiscard]] std::expected<std::unique_ptr<ViewerRenderer::Gpu>, VoiceError> open_gpu(const std::string& display) {
    // Without the EGL library every call below would end the process.
    if (!epoxy_has_egl()) return std::unexpected(VoiceError::video("viewer adapter: no EGL library"));
    // From here on each early return frees what has been opened so far through ~Gpu.
    auto gpu = std::make_unique<ViewerRenderer::Gpu>();
    // An empty name becomes null, for which Xlib takes the display from the DISPLAY environment
    // variable.
    gpu->x = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (gpu->x == nullptr) return std::unexpected(VoiceError::video("viewer adapter: no X display"));
    gpu->display = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(gpu->x));
    if (gpu->display == EGL_NO_DISPLAY || !eglInitialize(gpu->display, nullptr, nullptr)) {
        // An EGL display that was not initialized must not be terminated; clearing the field makes
        // ~Gpu skip the EGL part and just close the X connection.
        gpu->display = EGL_NO_DISPLAY;
        return std::unexpected(VoiceError::video("viewer adapter: " + egl_error_text()));
    }
    // The bound API decides which kind of context eglCreateContext makes, so it is chosen before
    // either creation function goes on.
    if (!eglBindAPI(EGL_OPENGL_ES_API))
        return std::unexpected(VoiceError::video("viewer adapter: " + egl_error_text()));
    return gpu;
}

}  // namespace

// Takes over a finished Gpu; the size is the target's, in pixels.
ViewerRenderer::ViewerRenderer(std::unique_ptr<Gpu> gpu, std::uint32_t width, std::uint32_t height)
    : gpu_(std::move(gpu)), width_(width), height_(height) {}

ViewerRenderer::~ViewerRenderer() = default;

// Opens the display, picks a configuration that suits the window, then makes context and surface
// current before the first GL call. The context stays current on the calling thread after the
// return.
[[nodiscard]] std::expected<std::unique_ptr<ViewerRenderer>, VoiceError> create_viewer_renderer(
    const std::string& display, std::uint64_t window, std::uint32_t width, std::uint32_t height) {
    auto opened = open_gpu(display);
    if (!opened) return std::unexpected(opened.error());
    auto gpu = std::move(*opened);

    // A configuration that draws into windows of the window's own visual.
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(gpu->x, static_cast<Window>(window), &attributes))
        return std::unexpected(VoiceError::video("viewer surface: no such window"));
    const EGLint wanted[] = {EGL_SURFACE_TYPE,
                             EGL_WINDOW_BIT,
                             EGL_RENDERABLE_TYPE,
                             EGL_OPENGL_ES3_BIT,
                             EGL_RED_SIZE,
                             8,
                             EGL_GREEN_SIZE,
                             8,
                             EGL_BLUE_SIZE,
                             8,
                             EGL_NONE};
    EGLint count = 0;
    // The first call only asks for the number of matches, the second one fetches them. The list is
    // then cut to what the second call delivered.
    if (!eglChooseConfig(gpu->display, wanted, nullptr, 0, &count) || count == 0)
        return std::unexpected(VoiceError::video("surface has no formats"));
    std::vector<EGLConfig> configs(static_cast<std::size_t>(count));
    eglChooseConfig(gpu->display, wanted, configs.data(), count, &count);
    configs.resize(static_cast<std::size_t>(std::max(count, 0)));
    // An exact match of the visual wins and ends the search; the first one that merely looks alike
    // is kept as a fallback.
    std::optional<EGLConfig> config;
    std::optional<EGLConfig> alike;
    for (auto c : configs) {
        EGLint visual = 0;
        if (!eglGetConfigAttrib(gpu->display, c, EGL_NATIVE_VISUAL_ID, &visual)) continue;
        if (static_cast<VisualID>(visual) == XVisualIDFromVisual(attributes.visual)) {
            config = c;
            break;
        }
        // A server may offer several visuals of one format (the default one among
        // them with no configuration of its own): one of the same depth and channel
        // layout draws the same pixels.
        if (alike) continue;
        XVisualInfo wanted_visual{};
        wanted_visual.visualid = static_cast<VisualID>(visual);
        int found = 0;
        XVisualInfo* info = XGetVisualInfo(gpu->x, VisualIDMask, &wanted_visual, &found);
        if (info != nullptr && found > 0 && info->depth == attributes.depth &&
            info->c_class == attributes.visual->c_class && info->red_mask == attributes.visual->red_mask &&
            info->green_mask == attributes.visual->green_mask && info->blue_mask == attributes.visual->blue_mask)
            alike = c;
        // XGetVisualInfo allocates its result, which has to be freed whether it matched or not.
        if (info != nullptr) XFree(info);
    }
    if (!config) config = alike;
    if (!config) return std::unexpected(VoiceError::video("surface is not supported by the adapter"));

    const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    gpu->context = eglCreateContext(gpu->display, *config, EGL_NO_CONTEXT, context_attributes);
    if (gpu->context == EGL_NO_CONTEXT) return std::unexpected(VoiceError::video("viewer device: " + egl_error_text()));
    gpu->surface = eglCreateWindowSurface(gpu->display, *config, static_cast<EGLNativeWindowType>(window), nullptr);
    if (gpu->surface == EGL_NO_SURFACE)
        return std::unexpected(VoiceError::video("viewer surface: " + egl_error_text()));
    // eglSwapInterval, the shader calls and glGetString below all work on the current context, so
    // none of them may move above this.
    if (!eglMakeCurrent(gpu->display, gpu->surface, gpu->surface, gpu->context))
        return std::unexpected(VoiceError::video("viewer device: " + egl_error_text()));
    // Never wait for the display's refresh: the render loop paces the pictures itself.
    const bool immediate = eglSwapInterval(gpu->display, 0);
    if (auto made = make_pipeline(*gpu); !made)
        return std::unexpected(VoiceError::video("viewer device: " + made.error()));

    render_log()->info("stream viewer: {} ({}), {}, {}", reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
                       reinterpret_cast<const char*>(glGetString(GL_VERSION)), "rgb8",
                       immediate ? "immediate" : "fifo");
    // A side of 0 is raised to 1, so the renderer never starts with an empty target.
    return std::unique_ptr<ViewerRenderer>(
        new ViewerRenderer(std::move(gpu), std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1)));
}

[[nodiscard]] bool gpu_library_present() { return epoxy_has_egl(); }

// Draws into a colour buffer of its own instead of a window; read_viewer_pixels fetches the
// result. It shares the display setup and the shaders with the window renderer.
[[nodiscard]] std::expected<std::unique_ptr<ViewerRenderer>, VoiceError> create_picture_renderer(
    const std::string& display, std::uint32_t width, std::uint32_t height) {
    auto opened = open_gpu(display);
    if (!opened) return std::unexpected(opened.error());
    auto gpu = std::move(*opened);
    // The context needs a surface to be current on: one pixel, never shown.
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_NONE};
    // The first match is enough: the pixels land in the RGBA8 buffer made below, so the
    // configuration's own colour format does not matter.
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(gpu->display, wanted, &config, 1, &count) || count == 0)
        return std::unexpected(VoiceError::video("surface has no formats"));
    const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    gpu->context = eglCreateContext(gpu->display, config, EGL_NO_CONTEXT, context_attributes);
    if (gpu->context == EGL_NO_CONTEXT) return std::unexpected(VoiceError::video("viewer device: " + egl_error_text()));
    const EGLint one_pixel[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    gpu->surface = eglCreatePbufferSurface(gpu->display, config, one_pixel);
    if (gpu->surface == EGL_NO_SURFACE)
        return std::unexpected(VoiceError::video("viewer surface: " + egl_error_text()));
    if (!eglMakeCurrent(gpu->display, gpu->surface, gpu->surface, gpu->context))
        return std::unexpected(VoiceError::video("viewer device: " + egl_error_text()));
    if (auto made = make_pipeline(*gpu); !made)
        return std::unexpected(VoiceError::video("viewer device: " + made.error()));
    // The names must exist before resize_viewer runs, which allocates storage only when the colour
    // name is not 0.
    glGenFramebuffers(1, &gpu->framebuffer);
    glGenRenderbuffers(1, &gpu->colour);
    std::unique_ptr<ViewerRenderer> renderer(new ViewerRenderer(std::move(gpu), 1, 1));
    // Replaces the 1x1 placeholder size and allocates the buffer. Sides of 0 are raised to 1
    // because resize_viewer ignores them, which would leave the buffer without storage.
    resize_viewer(*renderer, std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1));
    auto& made = *renderer->gpu_;
    glBindFramebuffer(GL_FRAMEBUFFER, made.framebuffer);
    // The storage already exists here, as the completeness check requires. Later resizes give the
    // same buffer new storage, so the attachment stays valid.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, made.colour);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        return std::unexpected(VoiceError::video("viewer device: the picture cannot be drawn into"));
    render_log()->info("inline picture: {} ({}), {}", reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
                       reinterpret_cast<const char*>(glGetString(GL_VERSION)), "rgba8");
    return renderer;
}

// Copies the part of rect that lies inside the target and returns it with the rectangle really
// read. The result is empty for a window renderer or when nothing overlaps. The renderer's context
// must be current.
[[nodiscard]] ViewerPixels read_viewer_pixels(ViewerRenderer& renderer, const ViewerRect& rect) {
    auto& gpu = *renderer.gpu_;
    const auto visible = visible_rect(rect, rect, renderer.width_, renderer.height_);
    if (!visible || gpu.framebuffer == 0) return {};
    const auto w = visible->width, h = visible->height;
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, gpu.framebuffer);
    // Rows are packed without padding, matching the buffer's size of width * height * 4.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // GL counts rows from the bottom.
    const auto y = static_cast<GLint>(std::int64_t{renderer.height_} - visible->y - h);
    // The start row is the lower edge of the rectangle: in a target 100 high, y = 10 and height 20
    // start at GL row 70.
    glReadPixels(visible->x, y, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE,
                 rgba.data());
    // Top row first, each pixel B G R A.
    std::vector<std::uint8_t> out(rgba.size());
    const std::size_t row = std::size_t{w} * 4;
    for (std::uint32_t r = 0; r < h; ++r) {
        // Reads the source from its last row upwards, since GL delivered the bottom row first.
        const auto* from = rgba.data() + (h - 1 - r) * row;
        auto* to = out.data() + r * row;
        for (std::uint32_t c = 0; c < w; ++c) {
            to[c * 4 + 0] = from[c * 4 + 2];
            to[c * 4 + 1] = from[c * 4 + 1];
            to[c * 4 + 2] = from[c * 4 + 0];
            // The alpha byte is set to opaque whatever the buffer holds.
            to[c * 4 + 3] = 255;
        }
    }
    return {*visible, std::move(out)};
}

// A size with a zero side is ignored and the last one stays in force. For a window just the
// numbers change, and the next render_viewer uses them.
void resize_viewer(ViewerRenderer& renderer, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return;
    renderer.width_ = width;
    renderer.height_ = height;
    if (auto& gpu = *renderer.gpu_; gpu.colour != 0) {
        glBindRenderbuffer(GL_RENDERBUFFER, gpu.colour);
        // New storage has undefined contents: render again before reading pixels back.
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    }
}

// Copies a frame into the picture's textures and now and then renews its small backdrop. The
// textures are made in and written to the context that is current, which must be the one that
// later draws the picture.
void upload_viewer_frame(ViewerRenderer&, ViewerPicture& picture, const wb::I420Buffer& frame) {
    const auto width = static_cast<std::uint32_t>(frame.width()), height = static_cast<std::uint32_t>(frame.height());
    // Read before the planes are replaced, because the comparisons further down need the old size.
    const auto before = picture.size();
    bool made = false;
    // Textures are made again only for a first frame or a new size; otherwise the existing ones
    // are overwritten.
    if (!before || before->first != width || before->second != height) {
        picture.main = std::make_unique<ViewerPlanes>(width, height);
        made = true;
    }
    picture.main->write(frame);
    // An earlier backdrop is kept while the option is off; render_viewer checks the same flag and
    // does not draw it.
    if (!picture.backdrop_enabled) return;
    const bool width_changed = before && before->first != width;
    const bool height_changed = before && before->second != height;
    // The check for a missing backdrop makes one appear with the next frame after the option is
    // turned on, without waiting for the counter.
    if (!picture.schedule.rebuild(made, width_changed, height_changed, picture.backdrop != nullptr)) return;

    const auto [bw, bh] = backdrop_size(width, height);
    auto small = wb::I420Buffer::create(static_cast<std::int32_t>(bw), static_cast<std::int32_t>(bh));
    // Without a buffer the previous backdrop, if there is one, simply stays; the main picture is
    // already uploaded.
    if (!small) return;
    for (int i = 0; i < 3; ++i) {
        const auto sw = i == 0 ? width : chroma(width), sh = i == 0 ? height : chroma(height);
        const auto dw = i == 0 ? bw : chroma(bw), dh = i == 0 ? bh : chroma(bh);
        // Each span covers stride times rows, padding included, which is the range downscale_plane
        // checks its indices against.
        downscale_plane({frame.data(i), static_cast<std::size_t>(frame.stride(i)) * sh}, frame.stride(i), sw, sh,
                        {small->data(i), static_cast<std::size_t>(small->stride(i)) * dh}, small->stride(i), dw, dh);
    }
    if (!picture.backdrop || picture.backdrop->width != bw || picture.backdrop->height != bh)
        picture.backdrop = std::make_unique<ViewerPlanes>(bw, bh);
    picture.backdrop->write(*small);
}

// Clears the whole target to black, then draws the tiles in the order given, so a later tile
// covers an earlier one where they overlap. It ends with a swap for a window, or leaves the pixels
// in the framebuffer for read_viewer_pixels.
[[nodiscard]] std::expected<void, VoiceError> render_viewer(ViewerRenderer& renderer,
                                                            std::span<const ViewerTile> tiles) {
    auto& gpu = *renderer.gpu_;
    const auto target_w = renderer.width_, target_h = renderer.height_;
    // Framebuffer 0 is the window's own surface, so the same line serves both kinds of renderer.
    glBindFramebuffer(GL_FRAMEBUFFER, gpu.framebuffer);
    // glClear obeys the scissor, and the previous call left it on the last tile; without this only
    // that part would be cleared.
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, static_cast<GLsizei>(target_w), static_cast<GLsizei>(target_h));
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(gpu.program);
    glBindVertexArray(gpu.vertex_array);
    glEnable(GL_SCISSOR_TEST);
    glUniform1f(gpu.u_target_height, static_cast<float>(target_h));
    // Draws one set of planes into the visible rectangle. The viewport and the ViewerParams must
    // come from the same rectangle, since scale and offset are relative to it.
    auto draw = [&](const ViewerPlanes& planes, const ViewerRect& visible, const ViewerParams& p) {
        // GL counts rows from the bottom.
        const auto y = static_cast<GLint>(std::int64_t{target_h} - visible.y - visible.height);
        glViewport(visible.x, y, static_cast<GLsizei>(visible.width), static_cast<GLsizei>(visible.height));
        glScissor(visible.x, y, static_cast<GLsizei>(visible.width), static_cast<GLsizei>(visible.height));
        glUniform2f(gpu.u_scale, p.scale[0], p.scale[1]);
        glUniform2f(gpu.u_offset, p.offset[0], p.offset[1]);
        glUniform1f(gpu.u_dim, p.dim);
        glUniform4f(gpu.u_frame, p.frame[0], p.frame[1], p.frame[2], p.frame[3]);
        glUniform1f(gpu.u_radius, p.radius);
        glUniform1f(gpu.u_border, p.border);
        for (int i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(GL_TEXTURE_2D, planes.textures[i]);
        }
        // Four vertices without any buffer: the vertex shader works out the corners from the
        // vertex index.
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    };
    for (const auto& tile : tiles) {
        // A tile without a picture, or before its first frame, adds nothing, so what lies beneath
        // it stays.
        if (tile.picture == nullptr || !tile.picture->main) continue;
        const auto visible = visible_rect(tile.rect, tile.clip, target_w, target_h);
        if (!visible) continue;
        const auto& picture = *tile.picture;
        const double pw = picture.main->width, ph = picture.main->height;
        // The picture's aspect ratio divided by the tile's; 1 means an exact fit.
        const double aspect =
            (pw / std::max(ph, 1.0)) / (std::max<double>(tile.rect.width, 1) / std::max<double>(tile.rect.height, 1));
        // The backdrop fills the bars that Contain leaves, so it is skipped when the shapes differ
        // by no more than 0.5 percent. 1280x720 in a 640x400 tile gives 1.11 and gets one;
        // 1920x1080 in 640x361 gives 1.003 and does not.
        if (picture.backdrop && picture.backdrop_enabled && std::abs(aspect - 1) > 0.005)
            draw(*picture.backdrop, *visible,
                 viewer_params(picture.main->width, picture.main->height, tile.rect, *visible, Fitting::Cover, 0.42f,
                               picture.frame, picture.mirror));
        // Drawn after the backdrop, so it lies on top. Both draws use the main picture's size: the
        // backdrop's sides are rounded, and 24x12 has a ratio of 2 where 1920x1080 has 1.78, so
        // its own size would distort it.
        draw(*picture.main, *visible,
             viewer_params(picture.main->width, picture.main->height, tile.rect, *visible, Fitting::Contain, 1.0f,
                           picture.frame, picture.mirror));
    }
    if (gpu.framebuffer != 0) {
        // A picture of its own: it is read back, not shown.
        if (glGetError() == GL_OUT_OF_MEMORY) return std::unexpected(VoiceError::video("viewer device: out of memory"));
        return {};
    }
    if (!eglSwapBuffers(gpu.display, gpu.surface)) {
        // Read once and kept, because eglGetError resets the error and two codes are compared.
        const auto error = eglGetError();
        // A window on its way out is no failure of the renderer.
        if (error == EGL_BAD_NATIVE_WINDOW || error == EGL_CONTEXT_LOST) return {};
        return std::unexpected(VoiceError::video("viewer surface validation error"));
    }
    return {};
}

}  // namespace oru::media_engine::video
