#include "oru/web/app_context.hpp"

#include "context_data.hpp"
#include "oru/web/commands.hpp"

namespace oru::web {
namespace {

constexpr std::string_view deep_link_schemes[] = {"vell"};

// The shell built-ins each page may call. The overlay page only listens to
// events and drags its window; everything else is the main page's.
constexpr Grant grants[] = {
    {"plugin:app|version", "allow-version", "core:app", window_main},
    {"plugin:event|listen", "allow-listen", "core:event", window_main | window_overlay},
    {"plugin:event|unlisten", "allow-unlisten", "core:event", window_main | window_overlay},
    {"plugin:window|close", "allow-close", "core:window", window_main},
    {"plugin:window|is_maximized", "allow-is-maximized", "core:window", window_main},
    {"plugin:window|set_title", "allow-set-title", "core:window", window_main},
    {"plugin:window|start_dragging", "allow-start-dragging", "core:window", window_main | window_overlay},
    {"plugin:window|toggle_maximize", "allow-toggle-maximize", "core:window", window_main},
};

constexpr WindowConfig main_window{
    .label = "main",
    .page = "index.html",
    .title = "Vell",
    .inner_size = {1280, 800},
    .min_inner_size = {940, 600},
    .centered = true,
    .created_at_startup = true,
    .visible = false,
    .decorations = false,
    .transparent = true,
    .background = "#0B0E1A",
    .shell_file_drop = false,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .focused = true,
    .focusable = true,
    .shadow = true,
    .fullscreen = false,
    .maximized = false,
    .always_on_top = false,
    .always_on_bottom = false,
    .all_workspaces = false,
    .content_protected = false,
    .skip_taskbar = false,
    .private_browsing = false,
    .zoom_hotkeys = false,
    .browser_extensions = false,
    .scripting_disabled = false,
    .link_previews = true,
};

void append_directive(std::string& out, const Directive& d) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (auto s : d.sources) {
        out += ' ';
        out += s;
    }
}

}  // namespace

const AppContext& app_context() {
    static const AppContext ctx = [] {
        const auto& b = detail::build_data();
        return AppContext{
            .product_name = "Vell",
            .version = b.version,
            .identifier = "com.mirotalunveks.oru",
            .package_name = "oru-desktop",
            .description = "The desktop shell that hosts the Vell front end and connects it to the client core",
            .main_window = main_window,
            .policy = b.policy,
            .dev_policy = b.dev_policy,
            .script_hashes = b.script_hashes,
            .style_nonce_placeholder = b.style_nonce_placeholder,
            .deep_link_schemes = deep_link_schemes,
            .updater = {b.updater_public_key, true},
            .grants = grants,
            .files = embedded_files(),
        };
    }();
    return ctx;
}

std::string page_policy(const AppContext& ctx, std::string_view nonce, bool dev) {
    std::string out;
    for (const auto& d : dev ? ctx.dev_policy : ctx.policy) {
        append_directive(out, d);
        if (d.name == "script-src") {
            for (auto h : ctx.script_hashes) {
                out += ' ';
                out += h;
            }
        } else if (d.name == "style-src" && !nonce.empty()) {
            out += " 'nonce-";
            out += nonce;
            out += '\'';
        }
    }
    return out;
}

[[nodiscard]] std::expected<void, std::string> check_window_permission(const AppContext& ctx, std::string_view window,
                                                                       std::string_view function) {
    const unsigned bit = window_bit(window);
    for (const auto& g : ctx.grants) {
        if (g.function == function && (g.windows & bit) != 0) return {};
    }
    return std::unexpected("Command " + std::string(function) + " not allowed by ACL");
}

}  // namespace oru::web
