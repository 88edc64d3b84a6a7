// The WebRTC library decodes H.264 through FFmpeg's decoder. Linked in the usual
// way, FFmpeg's libraries (and the thirty-odd codec, network and hardware libraries
// they need) are loaded and bound at every start of every program, before main,
// though only a call receiving H.264 video uses them. These definitions stand in for
// the few FFmpeg functions the library calls: the first use loads FFmpeg and each
// forwards to the real function. The first use is when a call's connection factory
// is made, voice-only calls too: its decoder factory must know then whether to offer
// H.264. A program that never calls never loads FFmpeg.
//
// Where FFmpeg cannot be loaded (not installed, or only another major version), every
// call fails the way FFmpeg reports a failure (no decoder, no frame, an error code).
// That alone does not keep the library's H.264 decoder safe: it uses the context it
// asked for without checking it. So the decoder factory asks `available()` first and
// offers no H.264 decoding at all when FFmpeg is missing.

#include "ffmpeg_on_demand.hpp"

#include "oru/base/log.hpp"

#include <dlfcn.h>

#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#define ORU_STRINGIFY_(x) #x
#define ORU_STRINGIFY(x) ORU_STRINGIFY_(x)

// Every FFmpeg function the WebRTC library calls, with the library that has it.
#define ORU_FFMPEG_FUNCTIONS(X)        \
    X(util, av_buffer_create)          \
    X(util, av_buffer_get_opaque)      \
    X(util, av_frame_alloc)            \
    X(util, av_frame_free)             \
    X(util, av_frame_unref)            \
    X(util, av_image_check_size)       \
    X(codec, av_packet_alloc)          \
    X(codec, av_packet_free)           \
    X(codec, avcodec_align_dimensions) \
    X(codec, avcodec_alloc_context3)   \
    X(codec, avcodec_find_decoder)     \
    X(codec, avcodec_free_context)     \
    X(codec, avcodec_open2)            \
    X(codec, avcodec_receive_frame)    \
    X(codec, avcodec_send_packet)

namespace oru::media_bridge::ffmpeg {

// The versions the headers above describe: a library of another major version has
// other structure layouts, so only these are loaded.
const char* const codec_library = "libavcodec.so." ORU_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
const char* const util_library = "libavutil.so." ORU_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

struct Functions {
#define ORU_FFMPEG_POINTER(library, name) decltype(::name)* name = nullptr;
    ORU_FFMPEG_FUNCTIONS(ORU_FFMPEG_POINTER)
#undef ORU_FFMPEG_POINTER
};

void* open_library(const char* name, std::string& why) {
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        why = error ? error : "unknown error";
    }
    return handle;
}

Libraries::Libraries(Opener open) : open_(open) {}

Libraries::~Libraries() = default;

bool Libraries::open_with(Opener open) {
    std::lock_guard lock(mutex_);
    if (tried_.load(std::memory_order_relaxed)) return false;
    open_ = open;
    return true;
}

const Functions* Libraries::functions() {
    // After the first load the answer never changes: no lock on the calls' path.
    if (!tried_.load(std::memory_order_acquire)) load();
    return functions_.get();
}

bool Libraries::available() { return functions() != nullptr; }

void Libraries::load() {
    std::lock_guard lock(mutex_);
    if (tried_.load(std::memory_order_relaxed)) return;
    // Said in the program's log with the rest of the media bridge's lines, so a user's
    // log file tells why their calls show no H.264 video.
    const auto unavailable = [](const char* library, const char* what, const std::string& why) {
        oru::base::logger("media_bridge")
            ->warn("FFmpeg: {} {}, H.264 video will not be decoded: {}", library, what, why);
    };
    // libavcodec needs libavutil: without it, the other is not tried.
    std::string why;
    void* util = open_(util_library, why);
    void* codec = nullptr;
    if (!util) {
        unavailable(util_library, "could not be loaded", why);
    } else if (!(codec = open_(codec_library, why))) {
        unavailable(codec_library, "could not be loaded", why);
    } else {
        auto found = std::make_unique<Functions>();
        const char* missing_library = nullptr;
        const char* missing = nullptr;
#define ORU_FFMPEG_FIND(library, name)                                              \
    if (!missing) {                                                                 \
        found->name = reinterpret_cast<decltype(::name)*>(::dlsym(library, #name)); \
        if (!found->name) missing_library = library##_library, missing = #name;     \
    }
        ORU_FFMPEG_FUNCTIONS(ORU_FFMPEG_FIND)
#undef ORU_FFMPEG_FIND
        if (missing)
            unavailable(missing_library, "lacks a function", missing);
        else
            functions_ = std::move(found);
    }
    // A library opened beside one that failed stays open, unused: nothing of it was
    // handed out, and closing it would gain nothing but a window for a race.
    tried_.store(true, std::memory_order_release);
}

Libraries& process_libraries() {
    // Never destroyed: the library's decoder threads may still call FFmpeg while the
    // process runs its exit handlers.
    static Libraries* const libraries = new Libraries;
    return *libraries;
}

}  // namespace oru::media_bridge::ffmpeg

namespace ff = oru::media_bridge::ffmpeg;

// Each stand-in has the declaration FFmpeg's headers give it (the compiler holds the
// definitions to them) and fails as FFmpeg does when FFmpeg is not there.
#define ORU_FFMPEG_FORWARD(name, failed, ...)                          \
    const ff::Functions* ffmpeg = ff::process_libraries().functions(); \
    if (!ffmpeg) return failed;                                        \
    return ffmpeg->name(__VA_ARGS__)

extern "C" {

AVBufferRef* av_buffer_create(uint8_t* data, size_t size, void (*free)(void* opaque, uint8_t* data), void* opaque,
                              int flags) {
    ORU_FFMPEG_FORWARD(av_buffer_create, nullptr, data, size, free, opaque, flags);
}

void* av_buffer_get_opaque(const AVBufferRef* buf) { ORU_FFMPEG_FORWARD(av_buffer_get_opaque, nullptr, buf); }

AVFrame* av_frame_alloc(void) { ORU_FFMPEG_FORWARD(av_frame_alloc, nullptr); }

// Frees and unrefs: nothing can have been made where FFmpeg is missing.
void av_frame_free(AVFrame** frame) { ORU_FFMPEG_FORWARD(av_frame_free, void(), frame); }

void av_frame_unref(AVFrame* frame) { ORU_FFMPEG_FORWARD(av_frame_unref, void(), frame); }

int av_image_check_size(unsigned int w, unsigned int h, int log_offset, void* log_ctx) {
    ORU_FFMPEG_FORWARD(av_image_check_size, AVERROR(ENOSYS), w, h, log_offset, log_ctx);
}

AVPacket* av_packet_alloc(void) { ORU_FFMPEG_FORWARD(av_packet_alloc, nullptr); }

void av_packet_free(AVPacket** pkt) { ORU_FFMPEG_FORWARD(av_packet_free, void(), pkt); }

void avcodec_align_dimensions(AVCodecContext* s, int* width, int* height) {
    ORU_FFMPEG_FORWARD(avcodec_align_dimensions, void(), s, width, height);
}

AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) {
    ORU_FFMPEG_FORWARD(avcodec_alloc_context3, nullptr, codec);
}

const AVCodec* avcodec_find_decoder(enum AVCodecID id) { ORU_FFMPEG_FORWARD(avcodec_find_decoder, nullptr, id); }

void avcodec_free_context(AVCodecContext** avctx) { ORU_FFMPEG_FORWARD(avcodec_free_context, void(), avctx); }

int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options) {
    ORU_FFMPEG_FORWARD(avcodec_open2, AVERROR(ENOSYS), avctx, codec, options);
}

int avcodec_receive_frame(AVCodecContext* avctx, AVFrame* frame) {
    ORU_FFMPEG_FORWARD(avcodec_receive_frame, AVERROR(ENOSYS), avctx, frame);
}

int avcodec_send_packet(AVCodecContext* avctx, const AVPacket* avpkt) {
    ORU_FFMPEG_FORWARD(avcodec_send_packet, AVERROR(ENOSYS), avctx, avpkt);
}

}  // extern "C"
