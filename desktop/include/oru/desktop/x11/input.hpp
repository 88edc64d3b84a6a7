#pragma once
// The X11 side of the global input: XInput2 raw key and button events of every
// device, whatever window has the focus. Raw events are only observed, never
// grabbed, so input always reaches the focused application.

#include <memory>
#include <stop_token>

#include "oru/desktop/input/input_hook.hpp"

namespace oru::desktop::x11 {

// The hook thread body: opens its own connection to the display named by DISPLAY,
// selects raw key and button events on the root window and sends each as an
// InputEvent until `stop` is asked. Logs (without any key) when the display or the
// extension is missing, and returns.
void run_input_hook(std::shared_ptr<InputChannel> channel, std::stop_token stop);

}  // namespace oru::desktop::x11
