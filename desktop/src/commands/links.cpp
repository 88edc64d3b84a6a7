// Web links opened with the desktop's browser, and what this desktop offers the page:
// its capabilities and the permissions it needs.

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "modules.hpp"
#include "oru/base/log.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/desktop/launch.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace {

namespace m = model;
namespace asio = boost::asio;

Rejection refuse_link(std::string message) {
    return reject(m::ClientError::from_api(m::field_validation_error("url", std::move(message))));
}

// Spaces and bytes outside ASCII are written as the URL standard writes them, so that
// such a link parses.
std::string escape_loose(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

// Only http and https: the link opens in the browser, never as a file, a program or
// another scheme's handler. The normalised form is what opens.
[[nodiscard]] std::expected<std::string, Rejection> web_link(std::string_view text) {
    const auto trimmed = base::trim_whitespace(text);
    if (trimmed.empty()) return std::unexpected(refuse_link("not a link"));
    const std::string escaped = escape_loose(trimmed);
    auto parsed = boost::urls::parse_absolute_uri(escaped);
    if (!parsed) return std::unexpected(refuse_link("not a link"));
    boost::urls::url url(*parsed);
    url.normalize_scheme();
    if (url.scheme() != "http" && url.scheme() != "https") return std::unexpected(refuse_link("only web links open"));
    if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected(refuse_link("not a link"));
    url.normalize_authority();
    if (url.encoded_path().empty()) url.set_path_absolute(true);
    return std::string(url.buffer());
}

namespace {

asio::awaitable<CommandResult> open_link(const CommandContext&, const InvokeMessage& call) {
    ORU_TRY_ARG(text, command_arg_string(arg(call, "url")));
    auto link = web_link(text);
    if (!link) co_return std::unexpected(std::move(link.error()));
    if (std::string why; !launch_default_for_uri(*link, why))
        base::logger("oru_desktop::commands::shell")->warn("opening a link failed ({})", why);
    co_return std::string("null");
}

bool has_x11() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// A sound server to record a shared application's sound from.
bool has_sound_server() {
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && std::filesystem::exists(std::filesystem::path(runtime) / "pulse" / "native", ec);
}

// What this program, here, really offers: the window's features only in the window,
// the global keys, overlay and screen capture only on an X display.
asio::awaitable<CommandResult> get_capabilities(const CommandContext& ctx, const InvokeMessage&) {
    const bool window = ctx.app != nullptr;
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("inlineStream");
    w.boolean(window);
    w.key("sharePicker");
    w.string("list");
    w.key("streamAudio");
    w.boolean(has_sound_server());
    w.key("globalPushToTalk");
    w.boolean(window && has_x11());
    w.key("selfUpdate");
    w.boolean(window && ctx.app->self_update());
    w.key("overlay");
    w.boolean(window && has_x11());
    w.end_object();
    co_return out;
}

// Screen capture and global input need no grant on an X display; without one
// neither is possible, and asking changes nothing.
asio::awaitable<CommandResult> get_permissions(const CommandContext&, const InvokeMessage&) {
    const bool x11 = has_x11();
    co_return fmt::format(R"({{"screen":{},"input":{}}})", x11, x11);
}

asio::awaitable<CommandResult> request_permission(const CommandContext&, const InvokeMessage& call) {
    ORU_TRY_ARG(kind, command_arg_string(arg(call, "kind")));
    (void)kind;
    co_return std::string(has_x11() ? "true" : "false");
}

constexpr Entry link_entries[] = {
    {"get_capabilities", get_capabilities},
    {"get_permissions", get_permissions},
    {"open_link", open_link},
    {"request_permission", request_permission},
};

}  // namespace

std::span<const Entry> link_commands() { return link_entries; }

}  // namespace oru::desktop::commands
