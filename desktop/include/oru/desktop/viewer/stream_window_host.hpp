#pragma once

// The viewer windows behind the stream commands: every window call is carried over to
// the GTK main context and waited for (with a bound), so commands may call from any
// thread. A window closes by itself once the watch it shows is released.

#include <memory>

#include "oru/desktop/viewers.hpp"

namespace oru::desktop {

// The host for the windows listed in `registry`; GTK must be initialised and its main
// loop run on the default main context.
std::shared_ptr<StreamWindowHost> make_gtk_stream_window_host(std::shared_ptr<Viewers> registry);

}  // namespace oru::desktop
