// The WebRTC library decodes H.264 through FFmpeg's decoder. Linked in the usual
// way, FFmpeg's libraries (and the thirty-odd codec, network and hardware libraries
// they need) are loaded and bound at every start of every program, before main,
// though only a call receiving H.264 video uses them. These definitions stand in for
// the few FFmpeg functions the library calls: the first call loads FFmpeg and each
// forwards to the real function. Where FFmpeg cannot be loaded, every call fails the
// way FFmpeg reports a failure (no decoder, no frame, an error code), and the
// library's decoder gives up on H.264 instead of the program failing to start.

#include "ffmpeg_on_demand.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#define ORU_STRINGIFY_(x) #x
#define ORU_STRINGIFY(x) ORU_STRINGIFY_(x)

namespace oru::media_bridge::ffmpeg {

// The versions the headers above describe: a library of another major version has
// other structure layouts, so only these are loaded.
const char* const codec_library = "libavcodec.so." ORU_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
const char* const util_library = "libavutil.so." ORU_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

OnDemandLibrary::OnDemandLibrary(const char* name) : name_(name) {}

void* OnDemandLibrary::symbol(const char* name) {
    std::call_once(opened_, [this] {
        handle_ = ::dlopen(name_, RTLD_NOW | RTLD_LOCAL);
        if (!handle_.load()) {
            const char* why = ::dlerror();
            std::fprintf(stderr, "[oru] %s could not be loaded: %s\n", name_, why ? why : "unknown error");
        }
    });
    void* handle = handle_.load();
    return handle ? ::dlsym(handle, name) : nullptr;
}

bool OnDemandLibrary::loaded() const { return handle_ != nullptr; }

namespace {

OnDemandLibrary& codec() {
    static OnDemandLibrary library(codec_library);
    return library;
}

OnDemandLibrary& util() {
    static OnDemandLibrary library(util_library);
    return library;
}

// The real function of this name in `library`, found once; null when it cannot be.
template <class Function>
Function* real(OnDemandLibrary& library, const char* name) {
    return reinterpret_cast<Function*>(library.symbol(name));
}

}  // namespace

}  // namespace oru::media_bridge::ffmpeg

namespace ff = oru::media_bridge::ffmpeg;

// Each stand-in has the declaration FFmpeg's headers give it (the compiler holds the
// definitions to them) and finds its function once.
#define ORU_FFMPEG_FORWARD(library, name, failed, ...)                              \
    static auto* const function = ff::real<decltype(::name)>(ff::library(), #name); \
    if (!function) return failed;                                                   \
    return function(__VA_ARGS__)

extern "C" {

AVBufferRef* av_buffer_create(uint8_t* data, size_t size, void (*free)(void* opaque, uint8_t* data), void* opaque,
                              int flags) {
    ORU_FFMPEG_FORWARD(util, av_buffer_create, nullptr, data, size, free, opaque, flags);
}

void* av_buffer_get_opaque(const AVBufferRef* buf) { ORU_FFMPEG_FORWARD(util, av_buffer_get_opaque, nullptr, buf); }

AVFrame* av_frame_alloc(void) { ORU_FFMPEG_FORWARD(util, av_frame_alloc, nullptr); }

// Frees and unrefs: nothing can have been made where FFmpeg is missing.
void av_frame_free(AVFrame** frame) { ORU_FFMPEG_FORWARD(util, av_frame_free, void(), frame); }

void av_frame_unref(AVFrame* frame) { ORU_FFMPEG_FORWARD(util, av_frame_unref, void(), frame); }

int av_image_check_size(unsigned int w, unsigned int h, int log_offset, void* log_ctx) {
    ORU_FFMPEG_FORWARD(util, av_image_check_size, AVERROR(ENOSYS), w, h, log_offset, log_ctx);
}

AVPacket* av_packet_alloc(void) { ORU_FFMPEG_FORWARD(codec, av_packet_alloc, nullptr); }

void av_packet_free(AVPacket** pkt) { ORU_FFMPEG_FORWARD(codec, av_packet_free, void(), pkt); }

void avcodec_align_dimensions(AVCodecContext* s, int* width, int* height) {
    ORU_FFMPEG_FORWARD(codec, avcodec_align_dimensions, void(), s, width, height);
}

AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) {
    ORU_FFMPEG_FORWARD(codec, avcodec_alloc_context3, nullptr, codec);
}

const AVCodec* avcodec_find_decoder(enum AVCodecID id) { ORU_FFMPEG_FORWARD(codec, avcodec_find_decoder, nullptr, id); }

void avcodec_free_context(AVCodecContext** avctx) { ORU_FFMPEG_FORWARD(codec, avcodec_free_context, void(), avctx); }

int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options) {
    ORU_FFMPEG_FORWARD(codec, avcodec_open2, AVERROR(ENOSYS), avctx, codec, options);
}

int avcodec_receive_frame(AVCodecContext* avctx, AVFrame* frame) {
    ORU_FFMPEG_FORWARD(codec, avcodec_receive_frame, AVERROR(ENOSYS), avctx, frame);
}

int avcodec_send_packet(AVCodecContext* avctx, const AVPacket* avpkt) {
    ORU_FFMPEG_FORWARD(codec, avcodec_send_packet, AVERROR(ENOSYS), avctx, avpkt);
}

}  // extern "C"
