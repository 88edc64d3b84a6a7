/*
 * Registers the shell commands through which the overlay's state is read and its roster, settings
 * and placing mode are set. Each handler parses its argument first and returns the error without
 * touching the overlay, then makes a single Overlay call, which does its own locking.
 */
#include "oru/desktop/overlay_commands.hpp"

#include "oru/codec/shell/replies.hpp"
#include "oru/desktop/shell_commands.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop {

// The handlers keep a reference to `overlay`, so it must outlive every call to them.
void register_overlay_commands(Overlay& overlay) {
    using Answer = std::expected<std::string, std::string>;
    register_shell_command("overlay_state", [&overlay](const InvokeMessage&) -> Answer {
        std::string text;
        json::Writer w(text);
        codec::write_overlay_state(w, overlay.overlay_state_snapshot());
        return text;
    });
    register_shell_command("set_overlay_roster", [&overlay](const InvokeMessage& call) -> Answer {
        auto people = command_arg_overlay_people(CommandArgRequest{call.command, "people", call});
        if (!people) return std::unexpected(argument_rejection(people.error()));
        overlay.set_overlay_roster_state(std::move(*people));
        // Answers are JSON text, so a command with nothing to tell returns the literal null.
        return "null";
    });
    register_shell_command("set_overlay", [&overlay](const InvokeMessage& call) -> Answer {
        auto config = record_argument<OverlayConfig>(call, "config");
        if (!config) return std::unexpected(config.error());
        overlay.apply_overlay_config(std::move(*config));
        return "null";
    });
    register_shell_command("set_overlay_placing", [&overlay](const InvokeMessage& call) -> Answer {
        auto placing = bool_argument(call, "placing");
        if (!placing) return std::unexpected(placing.error());
        // Passing false also stores the dragged position, as well as ending the mode.
        overlay.report_overlay_place(*placing);
        return "null";
    });
}

}  // namespace oru::desktop
