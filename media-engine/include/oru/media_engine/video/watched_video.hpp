#pragma once

// The picture of a watched stream as the client core hands it to the viewers: a frame
// source that the media side fills, drawn from its video view.

#include <memory>

#include "oru/client_core/voice.hpp"
#include "oru/media_engine/video/view.hpp"

namespace oru::media_engine::video {

class WatchedVideo : public client_core::FrameSource {
public:
    [[nodiscard]] virtual std::shared_ptr<VideoView> view() const = 0;
};

}  // namespace oru::media_engine::video
