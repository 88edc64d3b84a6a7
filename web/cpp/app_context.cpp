/*
 * Assembles the application's constant configuration and answers two questions from it: which
 * content security policy a page gets, and whether a window may call a shell built-in. app_context
 * joins the tables here with the build's data once, and the other functions take that record as a
 * parameter. page_policy writes the policy directive by directive and passes each media address
 * through plain_origin, so an address that is not a plain http or https origin adds nothing to the
 * text.
 */
#include "oru/web/app_context.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "context_data.hpp"
#include "oru/web/commands.hpp"

namespace oru::web {
namespace {

// An array with static storage because the context keeps just a span over it; the same holds for
// the grants below.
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

// Designated initializers must follow the order in which WindowConfig declares its fields, so a
// new field goes at the matching place here too.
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

// The separator goes before a directive, not after it, so the caller can still add sources to the
// directive written last.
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
    // Built on the first call; the language makes this initialization run once even when threads
    // race to it, and later calls return the same object.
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

std::optional<std::string> plain_origin(std::string_view address) {
    // Converts ASCII letters alone, so the result does not depend on the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    std::string out;
    const auto colon = address.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    for (char c : address.substr(0, colon)) out += lower(c);
    if (out != "http" && out != "https") return std::nullopt;
    out += "://";
    std::string_view rest = address.substr(colon + 3);
    // With no path, query or fragment, find_first_of gives npos and substr takes the whole rest.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 address contains colons itself, so the port is looked for after the closing
    // bracket. The shortest accepted form is "[::]", whose bracket closes at index 3.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos || close < 3) return std::nullopt;
        for (char c : host.substr(1, close - 1))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
        const auto after = host.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            if (port.empty()) return std::nullopt;
        }
        host = host.substr(0, close + 1);
    } else {
        // Splitting at the last colon also turns away user information: in "user:pw@host" the port
        // becomes "pw@host", which fails the port checks, and in "user@host" the '@' fails the
        // host check.
        if (const auto p = host.rfind(':'); p != std::string_view::npos) {
            port = host.substr(p + 1);
            host = host.substr(0, p);
            if (port.empty()) return std::nullopt;
        }
        if (host.empty() || host.front() == '.' || host.front() == '-') return std::nullopt;
        for (char c : host)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return std::nullopt;
    }
    // Five digits are enough for 65535 and keep the sum below at 99999 at most, so it cannot
    // overflow.
    if (port.size() > 5) return std::nullopt;
    unsigned number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    // An absent port is fine, but a written one must lie in 1 to 65535. It is kept as written, so
    // ":443" stays on an https origin.
    if (!port.empty() && (number == 0 || number > 65535)) return std::nullopt;
    for (char c : host) out += lower(c);
    if (!port.empty()) {
        out += ':';
        out += port;
    }
    return out;
}

// Extra sources are appended right after their directive, before the next one adds its "; ". They
// join directives already in the chosen policy: if it has no img-src, none is created for the
// media origins.
std::string page_policy(const AppContext& ctx, std::string_view nonce, bool dev,
                        std::span<const std::string> media_origins) {
    std::string out;
    for (const auto& d : dev ? ctx.dev_policy : ctx.policy) {
        append_directive(out, d);
        if (d.name == "img-src" || d.name == "media-src") {
            std::vector<std::string> added;
            for (const auto& o : media_origins) {
                auto origin = plain_origin(o);
                if (!origin) continue;
                const bool listed = std::find(d.sources.begin(), d.sources.end(), *origin) != d.sources.end() ||
                                    std::find(added.begin(), added.end(), *origin) != added.end();
                if (listed) continue;
                out += ' ';
                out += *origin;
                added.push_back(std::move(*origin));
            }
        }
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
    // An unknown label gives 0, which matches no grant, so the call is refused.
    const unsigned bit = window_bit(window);
    for (const auto& g : ctx.grants) {
        if (g.function == function && (g.windows & bit) != 0) return {};
    }
    return std::unexpected("Command " + std::string(function) + " not allowed by ACL");
}

}  // namespace oru::web
