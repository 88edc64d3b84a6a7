// The shell's own commands: the main window, starting with the desktop session,
// and the language of the shell's own texts.

#include <fmt/format.h>

#include "modules.hpp"
#include "oru/desktop/autostart.hpp"
#include "oru/desktop/locale.hpp"

namespace oru::desktop::commands {

namespace {

namespace asio = boost::asio;

// Answers the page's calls about the main window, autostart and the language of the shell's texts,
// all of which go through `ctx.app` and are rejected as not available when it is null. Autostart
// has two parts: a stored choice (enabled, hidden) and an entry in the autostart folder. The
// getters read only the choice, while `set_autostart` writes the choice and then the entry. A
// setter changes one flag of the choice it has just read, so the other flag survives.
asio::awaitable<CommandResult> focus_main_window(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.app) co_return std::unexpected(not_available(call.command, "main window"));
    ctx.app->show_main_window();
    co_return null_reply;
}

// The stored choice, or the defaults (on, not hidden) when there is none.
AutostartChoice stored_or_default(const AutostartPlace& place) {
    if (!place.choice_path) return AutostartChoice{};
    // An absent choice is told by `present`, not by the values, so a stored "off" is not mistaken
    // for a missing one.
    StoredChoice stored = load_choice(*place.choice_path);
    return stored.present ? stored.choice : AutostartChoice{};
}

// The answer comes from the stored choice; the entry in the autostart folder is not looked at.
asio::awaitable<CommandResult> get_autostart(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.app) co_return std::unexpected(not_available(call.command, "autostart settings"));
    co_return std::string(stored_or_default(ctx.app->autostart_place()).enabled ? "true" : "false");
}

asio::awaitable<CommandResult> get_autostart_hidden(const CommandContext& ctx, const InvokeMessage& call) {
    if (!ctx.app) co_return std::unexpected(not_available(call.command, "autostart settings"));
    co_return std::string(stored_or_default(ctx.app->autostart_place()).hidden ? "true" : "false");
}

Rejection autostart_failed(std::string_view why) {
    return reject_text(fmt::format("autostart could not be changed: {}", why));
}

asio::awaitable<CommandResult> set_autostart(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(enabled, command_arg_bool(arg(call, "enabled")));
    if (!ctx.app) co_return std::unexpected(not_available(call.command, "autostart settings"));
    const AutostartPlace place = ctx.app->autostart_place();
    // Holds the last failure: both steps below run whatever the first one gives, and an error from
    // the entry replaces one from the store. A rejected call may therefore still have changed one
    // of the two.
    std::optional<std::string> failure;
    if (place.choice_path) {
        // Read first, then change one flag: with enabled and hidden both stored as true, a call
        // with false stores enabled false, hidden true.
        AutostartChoice choice = stored_or_default(place);
        choice.enabled = enabled;
        if (auto stored = store_choice(*place.choice_path, choice); !stored) failure = stored.error();
    }
    if (place.entry_path) {
        if (auto applied = apply_autostart_entry(*place.entry_path, enabled, place.program); !applied)
            failure = applied.error();
    } else {
        failure = "no autostart folder";
    }
    // The user must learn that the change did not take.
    if (failure) co_return std::unexpected(autostart_failed(*failure));
    co_return null_reply;
}

// Touches only the stored choice: `apply_autostart_entry` takes no hidden flag, so the entry needs
// no rewrite. With nothing stored yet, a call with true stores the defaults with hidden set, that
// is enabled and hidden.
asio::awaitable<CommandResult> set_autostart_hidden(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(hidden, command_arg_bool(arg(call, "hidden")));
    if (!ctx.app) co_return std::unexpected(not_available(call.command, "autostart settings"));
    const AutostartPlace place = ctx.app->autostart_place();
    if (!place.choice_path) co_return null_reply;
    AutostartChoice choice = stored_or_default(place);
    choice.hidden = hidden;
    if (auto stored = store_choice(*place.choice_path, choice); !stored)
        co_return std::unexpected(autostart_failed(stored.error()));
    co_return null_reply;
}

asio::awaitable<CommandResult> set_locale(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(code, command_arg_string(arg(call, "locale")));
    if (!ctx.app) co_return std::unexpected(not_available(call.command, "tray"));
    // Only the five codes count; anything else leaves everything as it is.
    auto locale = locale_from_code(code);
    if (!locale) co_return null_reply;
    // The exchange returns the previous language, so the texts are refreshed only on a real
    // change, and the new language is already current when that happens.
    if (exchange_current_ui_language(*locale) != *locale) ctx.app->refresh_texts();
    // Stored even when the language was already current, so that an explicit pick is recorded as a
    // choice.
    locale_store_choice(*locale);
    co_return null_reply;
}

constexpr Entry shell_entries[] = {
    {"focus_main_window", focus_main_window},       {"get_autostart", get_autostart},
    {"get_autostart_hidden", get_autostart_hidden}, {"set_autostart", set_autostart},
    {"set_autostart_hidden", set_autostart_hidden}, {"set_locale", set_locale},
};

}  // namespace

// The span points into a constexpr array at namespace scope, so it stays valid for the whole run.
std::span<const Entry> shell_commands() { return shell_entries; }

}  // namespace oru::desktop::commands
