#pragma once
// The one constant record that configures the desktop shell before any window
// exists: identity, the main window, the pages' content security policy, the
// plugin settings, the grants of the shell's built-in functions per window,
// and the embedded files. Built from the build configuration; nothing in it is
// read at run time.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "oru/web/embedded_files.hpp"

namespace oru::web {

struct Size {
    int width;
    int height;
};

struct WindowConfig {
    std::string_view label;
    std::string_view page;
    std::string_view title;
    Size inner_size;
    Size min_inner_size;
    bool centered;
    bool created_at_startup;
    bool visible;      // false: the shell shows it at the end of its setup
    bool decorations;  // false: the page draws its own title bar
    bool transparent;
    std::string_view background;  // opaque, the default theme's base colour
    bool shell_file_drop;         // false: dropped files reach the page as drag events
    bool resizable, maximizable, minimizable, closable;
    bool focused, focusable;
    bool shadow;
    bool fullscreen, maximized, always_on_top, always_on_bottom, all_workspaces;
    bool content_protected, skip_taskbar;
    bool private_browsing, zoom_hotkeys, browser_extensions, scripting_disabled;
    bool link_previews;
};

struct Directive {
    std::string_view name;
    std::span<const std::string_view> sources;
};

// One shell built-in function ("plugin:window|close") and the windows whose
// pages may call it.
struct Grant {
    std::string_view function;
    std::string_view permission;
    std::string_view manifest;
    unsigned windows;  // window_main | window_overlay bits of commands.hpp
};

struct UpdaterSettings {
    std::string_view public_key;  // base64 minisign public-key block; a deployment setting
    bool require_signed_version;
};

struct AppContext {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view package_name;
    std::string_view description;
    WindowConfig main_window;
    std::span<const Directive> policy;                // release builds
    std::span<const Directive> dev_policy;            // development builds (local dev server)
    std::span<const std::string_view> script_hashes;  // 'sha256-…' per script file
    std::string_view style_nonce_placeholder;
    std::span<const std::string_view> deep_link_schemes;
    UpdaterSettings updater;
    std::span<const Grant> grants;
    std::span<const EmbeddedFile> files;
};

const AppContext& app_context();

// The policy text a page is sent with: the script hash sources join
// script-src and, when given, the nonce joins style-src. `media_origins` (each
// checked with `plain_origin`; others are left out) join img-src and
// media-src: the servers the client was pointed at after the build, whose
// pictures, attachments and GIFs the page shows.
std::string page_policy(const AppContext& ctx, std::string_view nonce = {}, bool dev = false,
                        std::span<const std::string> media_origins = {});

// "scheme://host[:port]" of an absolute http or https address, scheme and host
// in lower case; none for anything else (another scheme, user information, a
// host or port that is not plain, characters a policy would read as syntax).
[[nodiscard]] std::optional<std::string> plain_origin(std::string_view address);

// Whether the page of `window` may call the shell built-in `function`; the
// refusal carries the text the page sees.
[[nodiscard]] std::expected<void, std::string> check_window_permission(const AppContext& ctx, std::string_view window,
                                                                       std::string_view function);

}  // namespace oru::web
