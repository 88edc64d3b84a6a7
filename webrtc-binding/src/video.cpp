#include "oru/webrtc_binding/video.hpp"

#include <mutex>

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
    for (int p = 0; p < 3; ++p) planes_[p].assign(static_cast<std::size_t>(stride(p)) * rows(p), 0);
}

std::shared_ptr<I420Buffer> I420Buffer::create(std::int32_t width, std::int32_t height) {
    if (width < 1 || height < 1) return nullptr;
    return std::make_shared<I420Buffer>(width, height);
}

std::shared_ptr<I420Buffer> I420Buffer::scale(std::int32_t width, std::int32_t height) const {
    auto out = create(width, height);
    if (!out) return nullptr;
    if (auto c = current(); c.scale) c.scale(*this, *out);
    return out;
}

std::expected<void, std::string> argb_to_i420(const std::uint8_t* src, std::size_t src_size, std::int32_t src_stride,
                                              I420Buffer& dst) {
    if (src_stride < 0 || src_size < static_cast<std::size_t>(src_stride) * static_cast<std::size_t>(dst.height()))
        return std::unexpected(std::string("src isn't large enough"));
    auto c = current();
    if (!c.argb_to_i420) return std::unexpected(std::string("no video conversions installed"));
    c.argb_to_i420(src, src_stride, dst);
    return {};
}

void install_video_conversions(VideoConversions conversions) {
    std::lock_guard lock(installed().mutex);
    installed().conversions = std::move(conversions);
}

}  // namespace oru::webrtc_binding
