#pragma once

// The pictures the client core hands to the viewers: frame sources that the media
// side fills, each drawn from its video view.

#include <memory>

#include "oru/client_core/voice.hpp"
#include "oru/media_engine/video/view.hpp"

namespace oru::media_engine::video {

// Anything the media side fills that a window or tile can draw. Frame sources of
// several kinds carry it (a watched stream, a received camera): the viewers find it
// on a source by a cross cast.
class ViewedVideo {
public:
    virtual ~ViewedVideo() = default;
    [[nodiscard]] virtual std::shared_ptr<VideoView> view() const = 0;
};

// The view of a source; none for a source without a picture.
[[nodiscard]] inline std::shared_ptr<VideoView> view_of(const client_core::FrameSource* source) {
    const auto* viewed = dynamic_cast<const ViewedVideo*>(source);
    return viewed ? viewed->view() : nullptr;
}

class WatchedVideo : public client_core::FrameSource, public ViewedVideo {};

// A view filled on this machine (the camera's self view, the share's own view) as a
// source the viewers draw.
class LocalVideo final : public WatchedVideo {
public:
    explicit LocalVideo(std::shared_ptr<VideoView> view) : view_(std::move(view)) {}
    [[nodiscard]] std::shared_ptr<VideoView> view() const override { return view_; }

private:
    std::shared_ptr<VideoView> view_;
};

// The source of a local view; none for none.
[[nodiscard]] inline std::shared_ptr<client_core::FrameSource> local_video(std::shared_ptr<VideoView> view) {
    if (!view) return nullptr;
    return std::make_shared<LocalVideo>(std::move(view));
}

}  // namespace oru::media_engine::video
