#pragma once
// The commands the window answers from its own state (the updater, the tray, the
// window itself): one table, like every other command module, registered with the
// shell's commands over the state the window holds.

#include <gtk/gtk.h>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "oru/desktop/command_args.hpp"
#include "oru/desktop/shell_commands.hpp"

namespace oru::desktop {

class Shell;
class Tray;
class Updates;
class Updater;

struct WindowCommandState {
    std::shared_ptr<Updates> updates;
    // The program's own updates, run on `executor`.
    std::shared_ptr<Updater> updater;
    boost::asio::any_io_executor executor;
    // Set once the tray is up; commands that need it refuse until then.
    std::atomic<std::shared_ptr<Tray>> tray;
    GtkWindow* window = nullptr;
    // The window while it is open (threads that outlive it reach the page through it).
    std::shared_ptr<std::atomic<Shell*>> page;
    // Tells the inline video view whether the window is in full screen and its inner
    // size in physical pixels (main loop); none while no inline view exists.
    std::function<void(bool fullscreen, std::uint32_t width, std::uint32_t height)> set_inline_area;
};

class InlineView;

// The `set_inline_area` hook that tells `view` of full screen.
[[nodiscard]] std::function<void(bool fullscreen, std::uint32_t width, std::uint32_t height)> inline_area_hook(
    std::shared_ptr<InlineView> view);

using WindowBody = std::expected<std::string, std::string> (*)(const WindowCommandState& state,
                                                               const InvokeMessage& call);

// A body whose window work runs on the main loop: it answers through `reply` once
// that work has run, never holding up the thread that called it.
using DeferredWindowBody = void (*)(const WindowCommandState& state, const InvokeMessage& call, ShellReply reply);

// One of the two bodies is set.
struct WindowCommandEntry {
    std::string_view name;
    WindowBody body = nullptr;
    DeferredWindowBody deferred = nullptr;
};

[[nodiscard]] std::span<const WindowCommandEntry> window_commands();

// Registers every entry of the table over `state`.
void register_window_commands(const std::shared_ptr<WindowCommandState>& state);

}  // namespace oru::desktop
