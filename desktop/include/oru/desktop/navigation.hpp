#pragma once
// What the program's web views may show: only the front end on the program's own
// origin. Links to the outside world open in the user's browser, never in a window.

#include <string>
#include <string_view>

namespace oru::desktop {

// The program's own URL scheme; pages are served from "oru://localhost".
inline constexpr std::string_view app_scheme = "oru";
// The same origin as an http(s) host.
inline constexpr std::string_view app_host = "oru.localhost";
inline constexpr std::string_view app_origin = "oru://localhost";

// True when the URL belongs to the program's own origin: http(s) on the
// application host, or the program's scheme on "localhost", in both cases with no
// port. Path, query, fragment and user information play no part.
[[nodiscard]] bool is_app_url(std::string_view url);

// True when a page at this URL may call the program's commands: only pages served
// by the program itself through its scheme. An http(s) page on the application host
// may be shown, but nothing here serves one, and such a name reaches whatever
// listens on the machine's loopback address.
[[nodiscard]] bool may_call_commands(std::string_view page_url);

// The URL's scheme in lower case (empty when the text has none): what the log says
// about a refused navigation, never the whole address.
[[nodiscard]] std::string url_scheme(std::string_view url);

// The navigation hook: allows the program's own pages, refuses and logs the rest.
[[nodiscard]] bool allow_navigation(std::string_view url);

}  // namespace oru::desktop
