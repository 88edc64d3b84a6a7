#pragma once

// The render thread of the inline view of a GTK main window. The tiles are drawn by
// the GPU into a picture of the main window's size, and their parts are painted on a
// layer that lies under the see-through web page, at the rectangles the page reports
// and cut to their visible parts: the page shows them through its holes and keeps
// everything it draws over them (and every click) its own. Where there is no GPU
// library the tiles are scaled and painted in software instead.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "oru/desktop/inline_view.hpp"
#include "oru/media_engine/audio/voice_error.hpp"

namespace oru::media_engine::video {
class ViewerRenderer;
}

typedef struct _GtkWidget GtkWidget;

namespace oru::desktop {

// A front-end event of the inline view: its name and its payload as JSON text.
using InlineEventSink = std::function<void(const std::string& event, const std::string& payload)>;

// Makes the render thread's GPU renderer for a target of width × height: none (a
// null renderer) where the machine has no GPU library, which leaves the drawing to
// software; the failure when there is one and it cannot be used.
using InlineGpuMaker =
    std::function<std::expected<std::unique_ptr<media_engine::video::ViewerRenderer>, media_engine::audio::VoiceError>(
        std::uint32_t width, std::uint32_t height)>;

// How the render thread has a call of the layer's (a placing, a draw's pictures) run
// on the main context, which runs it there: post_on_main_loop unless given. Another
// one lets a test see the layer between two such calls.
using InlineMainPost = std::function<void(std::function<void()> call)>;

// `layer` lies under the page at the page's own size and place (a drawing area). The
// GPU renderer is made on the layer's display unless `gpu` is given. Main thread.
[[nodiscard]] InlineRendererStarter gtk_inline_renderer_starter(GtkWidget* layer, InlineEventSink events = {},
                                                                InlineGpuMaker gpu = {}, InlineMainPost post = {});

}  // namespace oru::desktop
