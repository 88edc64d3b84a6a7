#pragma once

#include <string>

namespace oru::desktop {

// Opens `uri` with the desktop's default application for it (a link, a file, a
// folder), through GIO (no shell). The application starts with the limits this
// process had before any of its own: a call's real-time limit, inherited without its
// handler, would kill a real-time thread of the browser or the player. The error text
// when nothing could be started.
[[nodiscard]] bool launch_default_for_uri(const std::string& uri, std::string& error);

}  // namespace oru::desktop
