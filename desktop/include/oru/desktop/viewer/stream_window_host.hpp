#pragma once

// The viewer windows behind the stream commands: every window call is queued on the
// GTK main context, and the answers come from what that context last told (it
// tells after each call, and five times a second while the in-view answers are
// asked for), so commands may call from any thread. Only the first in-view ask in a
// while waits, briefly, for the context to look. A window closes by itself once the
// watch it shows is released.

#include <chrono>
#include <functional>
#include <memory>

#include "oru/desktop/viewers.hpp"

typedef struct _GtkWidget GtkWidget;

namespace oru::desktop {

// How long the first in-view ask in a while waits for the main context to look at the
// windows. An idle loop looks within a few milliseconds; a busy one (a modal dialog,
// a slow paint) must not hold a command for longer than the page would notice, so
// after this the answer last told is given.
inline constexpr std::chrono::milliseconds stream_window_look_wait{150};

// The host for the windows listed in `registry`, beside the program's main window
// (none where there is none); GTK must be initialised and its main loop run on the
// default main context. `make_window` makes the windows' toplevels (GTK's own by
// default). The in-view answers are kept up to date for `answers_kept` after they
// were last asked for (the page asks every 2 s while it watches a stream).
std::shared_ptr<StreamWindowHost> make_gtk_stream_window_host(
    std::shared_ptr<Viewers> registry, GtkWidget* main_window = nullptr,
    std::function<GtkWidget*()> make_window = nullptr,
    std::chrono::milliseconds answers_kept = std::chrono::seconds(10));

}  // namespace oru::desktop
