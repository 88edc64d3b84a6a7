// Files this program saved into the downloads folder: which still exist, showing one
// in the file manager, and opening one with the desktop's default application. Only
// files saved in this run are acted on, and programs and scripts are never opened.

#include "downloads.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <set>

#include "oru/base/blocking_pool.hpp"
#include "oru/base/log.hpp"
#include "oru/desktop/launch.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace {

namespace m = model;
namespace fs = std::filesystem;

constexpr std::string_view log_target = "oru_desktop::commands::downloads";

// One instance lives for the whole run, and the mutex guards the set on both insertion and lookup.
// Nothing takes a path out again: a file deleted later stays listed, and the check on disk in
// check_downloaded_path is what notices it.
struct Downloaded {
    std::mutex mutex;
    std::set<fs::path> paths;
};

Downloaded& downloaded() {
    static Downloaded d;
    return d;
}

// Entries must be lower case and without the dot, because is_risky_file_name compares them with a
// lowered, dotless extension. The size is written out: one entry more without raising it does not
// compile, and one fewer leaves an empty entry at the end.
constexpr std::array<std::string_view, 111> risky_extensions = {
    "exe",
    "bat",
    "cmd",
    "com",
    "scr",
    "pif",
    "cpl",
    "msc",
    "msi",
    "msp",
    "mst",
    "msix",
    "msixbundle",
    "appx",
    "appxbundle",
    "appinstaller",
    "application",
    "appref-ms",
    "xbap",
    "hta",
    "chm",
    "hlp",
    "js",
    "jse",
    "vbs",
    "vbe",
    "vb",
    "wsf",
    "wsh",
    "ws",
    "wsc",
    "sct",
    "ps1",
    "psm1",
    "psd1",
    "ps1xml",
    "psc1",
    "pssc",
    "cdxml",
    "reg",
    "inf",
    "jar",
    "jnlp",
    "xll",
    "gadget",
    "shb",
    "shs",
    "mde",
    "ade",
    "adp",
    "diagcab",
    "diagcfg",
    "diagpkg",
    "wsb",
    "vsto",
    "ppkg",
    "msu",
    "iqy",
    "slk",
    "lnk",
    "url",
    "website",
    "scf",
    "library-ms",
    "search-ms",
    "searchconnector-ms",
    "settingcontent-ms",
    "rdp",
    "theme",
    "themepack",
    "deskthemepack",
    "iso",
    "img",
    "vhd",
    "vhdx",
    "py",
    "pyw",
    "pyz",
    "pyzw",
    "pyc",
    "pl",
    "rb",
    "ahk",
    "au3",
    "app",
    "command",
    "pkg",
    "mpkg",
    "sh",
    "bash",
    "zsh",
    "csh",
    "tool",
    "terminal",
    "workflow",
    "action",
    "fileloc",
    "inetloc",
    "webloc",
    "prefpane",
    "mobileconfig",
    "dmg",
    "saver",
    "desktop",
    "appimage",
    "run",
    "deb",
    "rpm",
    "flatpakref",
    "flatpak",
    "snap",
};

// Puts every refusal of this module in the form of a validation error on the field "path", whether
// the path was not accepted or the file type is not opened.
Rejection refuse(std::string message) {
    return reject(m::ClientError::from_api(m::field_validation_error("path", std::move(message))));
}

// The desktop's default application for the file, through GIO (no shell).
void open_with_default_app(const fs::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    // A failed launch is only logged. The function returns nothing, so open_downloaded answers
    // null in that case too.
    if (std::string why; !launch_default_for_uri(uri, why))
        base::logger(log_target)->warn("opening a downloaded file failed ({})", why);
    g_free(uri);
    g_object_unref(file);
}

// The file manager showing the file selected (the desktop's FileManager1 service),
// else its folder opened.
void show_in_file_manager(const fs::path& path) {
    GError* error = nullptr;
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    bool shown = false;
    // At most one of the two calls sets the error: without a bus the second is not made, and with
    // a bus the first has succeeded. One clearing after the block is therefore enough.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        const gchar* uris[] = {uri, nullptr};
        // The argument tuple is a floating GVariant that the call takes over, so it must not be
        // released here. The time limit is 5000 milliseconds, and a null reply means failure and
        // leads to the folder fallback.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply) {
            g_variant_unref(reply);
            shown = true;
        }
        g_object_unref(bus);
    }
    if (error) g_clear_error(&error);
    if (!shown) {
        GFile* folder = g_file_get_parent(file);
        gchar* folder_uri = folder ? g_file_get_uri(folder) : nullptr;
        // This text is logged only when there is no folder address, since the condition below then
        // stops before the launch that would write its own reason.
        std::string why = "no folder";
        if (!folder_uri || !launch_default_for_uri(folder_uri, why))
            base::logger(log_target)->warn("showing a downloaded file failed: {}", why);
        g_free(folder_uri);
        // Unlike g_free, g_object_unref does not accept null, and a path without a parent gives a
        // null folder.
        if (folder) g_object_unref(folder);
    }
    g_free(uri);
    g_object_unref(file);
}

boost::asio::awaitable<CommandResult> downloads_present(const CommandContext&, const InvokeMessage& call) {
    ORU_TRY_ARG(paths, command_arg_download_paths(arg(call, "paths")));
    std::string out;
    json::Writer w(out);
    w.begin_array();
    // Gives one boolean per path in the order asked, so the caller matches answers by position. A
    // path unknown to this run and a file that has gone both give false, and the reason is
    // dropped.
    for (const auto& p : paths) w.boolean(check_downloaded_path(p).has_value());
    w.end_array();
    co_return out;
}

// The file manager's D-Bus answer may take its whole time limit: the call waits
// here, never on the runtime thread.
base::BlockingPool& file_manager_pool() {
    static base::BlockingPool pool("oru-reveal", 1, 8);
    return pool;
}

boost::asio::awaitable<CommandResult> reveal_downloaded(const CommandContext&, const InvokeMessage& call) {
    ORU_TRY_ARG(path, command_arg_string(arg(call, "path")));
    auto accepted = check_downloaded_path(path);
    if (!accepted) co_return std::unexpected(refuse(accepted.error()));
    // A named awaitable: g++ 12 destroys a lambda inside a co_await expression twice.
    auto showing = file_manager_pool().run([path = *accepted] { show_in_file_manager(path); });
    auto shown = co_await std::move(showing);
    // An error here means the pool did not complete the work. It is logged and the command still
    // answers null; only a refused path is an error to the caller.
    if (!shown)
        base::logger(log_target)
            ->warn("showing a downloaded file failed: {}", base::blocking_error_text(shown.error()));
    co_return std::string("null");
}

boost::asio::awaitable<CommandResult> open_downloaded(const CommandContext&, const InvokeMessage& call) {
    ORU_TRY_ARG(path, command_arg_string(arg(call, "path")));
    auto accepted = check_downloaded_path(path);
    if (!accepted) co_return std::unexpected(refuse(accepted.error()));
    // The name tested comes from the accepted path, so it is the name of the very file that would
    // be opened. Revealing a file has no such test, since that does not open it.
    if (is_risky_file_name(accepted->filename().string()))
        co_return std::unexpected(refuse("programs are not opened from chat"));
    open_with_default_app(*accepted);
    co_return std::string("null");
}

constexpr Entry download_entries[] = {
    {"downloads_present", downloads_present},
    {"open_downloaded", open_downloaded},
    {"reveal_downloaded", reveal_downloaded},
};

}  // namespace

void mark_downloaded_file(const std::filesystem::path& path) {
    auto& d = downloaded();
    std::lock_guard lock(d.mutex);
    // Normalising works on the text alone, so /d/./a.png is stored as /d/a.png and links are not
    // resolved. check_downloaded_path must normalise in the same way, or saved files would not be
    // found. Marking a file twice changes nothing.
    d.paths.insert(path.lexically_normal());
}

[[nodiscard]] std::expected<std::filesystem::path, std::string> check_downloaded_path(std::string_view text) {
    const auto path = fs::path(text).lexically_normal();
    {
        // The inner block releases the lock before the disk is touched, so a slow file system does
        // not hold up mark_downloaded_file.
        auto& d = downloaded();
        std::lock_guard lock(d.mutex);
        if (!d.paths.contains(path)) return std::unexpected("not a file Oru downloaded");
    }
    // With an error code the test does not throw. A file that cannot be examined counts as not
    // regular and is reported as gone, and so does a directory now standing at that path.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::unexpected("the file is gone");
    return path;
}

// For example, "Setup.EXE. " loses its trailing space and dot, becomes "setup.exe" and matches
// "exe". "archive.tar.gz" is judged by "gz" alone and passes.
bool is_risky_file_name(std::string_view name) {
    std::string n(name);
    while (!n.empty() && (n.back() == '.' || n.back() == ' ')) n.pop_back();
    // The character is taken as unsigned because std::tolower is undefined for negative values,
    // which bytes of UTF-8 names can have where char is signed.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // This comes before the search for a dot, so a name with a colon is risky even when it has no
    // extension.
    if (n.find(':') != std::string::npos) return true;
    const auto dot = n.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string_view ext = std::string_view(n).substr(dot + 1);
    return std::find(risky_extensions.begin(), risky_extensions.end(), ext) != risky_extensions.end();
}

std::span<const Entry> download_commands() { return download_entries; }

}  // namespace oru::desktop::commands
