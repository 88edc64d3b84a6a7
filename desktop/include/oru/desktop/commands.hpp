#pragma once
// The one table of the front end's commands: every command the program has a body
// for, run with the same arguments and answers whether the page of the window or
// a script through oru-cli calls it.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oru/base/watch.hpp"
#include "oru/client_core/client_ptr.hpp"
#include "oru/desktop/command_args.hpp"
#include "oru/model/common/client_error.hpp"

namespace oru::desktop {

class DeepLinks;
class Viewers;

// The JSON value a call is rejected with, as text: an error reply object, or a
// JSON string for the shell's own refusals and argument errors.
struct Rejection {
    std::string json;
    friend bool operator==(const Rejection&, const Rejection&) = default;
};
// A command's answer: the reply as JSON text, or the rejection.
using CommandResult = std::expected<std::string, Rejection>;

[[nodiscard]] Rejection reject(const model::ClientError& error);
[[nodiscard]] Rejection reject(const model::CommandError& error);
[[nodiscard]] Rejection reject_text(std::string_view text);

// Where the autostart choice and the desktop entry live, and the program the
// entry starts; empty paths when the folder is not known.
struct AutostartPlace {
    std::optional<std::filesystem::path> choice_path;
    std::optional<std::filesystem::path> entry_path;
    std::filesystem::path program;
};

// What the desktop window offers its commands ("app"). Callable from any thread:
// the window carries the work over to its main loop.
class ShellHost {
public:
    virtual ~ShellHost() = default;
    // Unminimizes, shows and focuses the main window.
    virtual void show_main_window() = 0;
    // An event for the main window's page, after the ones already queued.
    virtual void emit(std::string channel, std::string payload_json) = 0;
    virtual AutostartPlace autostart_place() const = 0;
    // The shell's own texts changed language (tray menu and tooltip).
    virtual void refresh_texts() {}
    // Whether this copy updates itself: not where the system's package manager
    // installed it, nor in a build without an update key.
    virtual bool self_update() const { return true; }
};

// The stored session's restore the shell starts at launch (`start_launch_restore`).
// Reached on the client's strand only.
struct LaunchRestore {
    // Sends true when the running restore has ended; none while none runs.
    std::shared_ptr<base::WatchSender<bool>> done;
};

// The shell objects a command may take. Outside the window (oru-cli) only the
// client exists; a command that needs another answers that it is not available.
struct CommandContext {
    client_core::ClientPtr client;
    std::shared_ptr<ShellHost> app;
    std::shared_ptr<DeepLinks> deep_links;
    // The stream viewer windows; none outside the window.
    std::shared_ptr<Viewers> viewers;
    // The window's launch restore, which its page's "session_restore" joins; none
    // outside the window.
    std::shared_ptr<LaunchRestore> launch_restore;
};

// Whether this build has a body for the command.
[[nodiscard]] bool command_built(std::string_view command);
// The names of the commands this build has bodies for, in byte order.
[[nodiscard]] std::vector<std::string_view> built_command_names();

// Runs the command's body with its arguments; a command without a body here
// answers "command {} not found in this build".
boost::asio::awaitable<CommandResult> run_command(CommandContext context, InvokeMessage call);

// Starts restoring the stored session on the client's executor at launch, while
// the page loads; a "session_restore" run with the context's `launch_restore` then
// waits for it and answers from the session it restored.
void start_launch_restore(const CommandContext& context);

}  // namespace oru::desktop
