#pragma once
// Starting with the user's desktop session: the user's choice in "autostart.json"
// and the XDG autostart entry "oru.desktop" that launches the program with
// "--autostart".

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oru::desktop {

struct AutostartChoice {
    bool enabled = true;
    bool hidden = false;
    friend bool operator==(const AutostartChoice&, const AutostartChoice&) = default;
};

[[nodiscard]] std::string write_choice(const AutostartChoice& choice);
[[nodiscard]] std::optional<AutostartChoice> read_choice(std::string_view text);

// What the file says. A file that is missing, cannot be read or does not read as a
// choice is no stored choice (the next start turns autostart on and stores that).
struct StoredChoice {
    bool present = false;
    AutostartChoice choice;
};
[[nodiscard]] StoredChoice load_choice(const std::filesystem::path& path);
// Creates the folder and replaces the file whole.
[[nodiscard]] std::expected<void, std::string> store_choice(const std::filesystem::path& path,
                                                            const AutostartChoice& choice);

// A program path in double quotes, with the characters special inside them escaped,
// as the Exec key of a desktop entry requires.
[[nodiscard]] std::string quote_exec_path(const std::filesystem::path& program);

// The desktop entry that starts `program` with "--autostart".
[[nodiscard]] std::string autostart_entry(const std::filesystem::path& program);
// Writes (atomically) or removes the entry at `entry_path`; removing an absent
// entry succeeds.
[[nodiscard]] std::expected<void, std::string> apply_autostart_entry(const std::filesystem::path& entry_path,
                                                                     bool enabled,
                                                                     const std::filesystem::path& program);

// At every start: store the default choice when none is stored, then bring the
// entry in line with it. The error of the entry, if any.
[[nodiscard]] std::expected<AutostartChoice, std::string> sync_autostart(const std::filesystem::path& choice_path,
                                                                         const std::filesystem::path& entry_path,
                                                                         const std::filesystem::path& program);

// Whether any argument, the program path included, is "--autostart".
[[nodiscard]] bool launched_by_autostart(std::span<const std::string> arguments);

// Whether this start keeps the main window hidden: an autostart launch whose stored
// choice asks for a hidden start (whatever became of the autostart entry).
[[nodiscard]] bool keeps_main_window_hidden(const std::filesystem::path& choice_path,
                                            std::span<const std::string> arguments);

// Brings back a main window that an autostart kept hidden: clears `started_hidden`
// and, only when it was set, runs `show`. Whether it was set, so a second reveal
// does nothing. (Turning close-to-tray off must not leave the program without a
// window or a tray to reach it by.)
bool reveal_hidden_main_window(std::atomic<bool>& started_hidden, const std::function<void()>& show);

}  // namespace oru::desktop
