#include "oru/desktop/autostart.hpp"

#include <system_error>

#include <fmt/format.h>

#include "oru/base/atomic_file.hpp"
#include "oru/base/log.hpp"
#include "oru/json/document.hpp"
#include "oru/json/record_impl.hpp"

// "autostart.json": read by the record rules ("enabled" required, "hidden" false
// when left out; a key given twice or text after the object is no choice).
ORU_JSON_DECLARE_RECORD(oru::desktop::AutostartChoice)

template <>
struct oru::json::RecordTable<oru::desktop::AutostartChoice> {
    using R = oru::desktop::AutostartChoice;
    static constexpr std::string_view name = "Choice";
    static constexpr auto fields =
        json::fields(json::field("enabled", &R::enabled), json::field("hidden", &R::hidden).or_default());
};
ORU_JSON_DEFINE_RECORD(oru::desktop::AutostartChoice)

namespace oru::desktop {

namespace fs = std::filesystem;

std::string write_choice(const AutostartChoice& c) {
    return fmt::format(R"({{"enabled":{},"hidden":{}}})", c.enabled, c.hidden);
}

std::optional<AutostartChoice> read_choice(std::string_view text) {
    auto read = json::from_text<AutostartChoice>(text);
    if (!read) return std::nullopt;
    return *read;
}

StoredChoice load_choice(const fs::path& path) {
    // A file that is missing, cannot be read or is not a choice is no choice: the next
    // start stores the first start's choice over it, so a damaged file does not leave
    // autostart off for good with nothing the user chose behind it.
    auto text = base::read_file(path);
    if (!text) return {};
    auto choice = read_choice(*text);
    if (!choice) return {};
    return {true, *choice};
}

[[nodiscard]] std::expected<void, std::string> store_choice(const fs::path& path, const AutostartChoice& choice) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    auto written = base::write_file_atomic(path, write_choice(choice));
    if (!written) {
        const std::string why = written.error().message();
        base::logger("oru_desktop::autostart")->warn("autostart: storing the choice failed: {}", why);
        return std::unexpected(why);
    }
    return {};
}

std::string quote_exec_path(const fs::path& program) {
    std::string quoted = "\"";
    for (char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

std::string autostart_entry(const fs::path& program) {
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Vell\nExec={} --autostart\nX-GNOME-Autostart-enabled=true\n"
        "NoDisplay=true\n",
        quote_exec_path(program));
}

[[nodiscard]] std::expected<void, std::string> apply_autostart_entry(const fs::path& entry_path, bool enabled,
                                                                     const fs::path& program) {
    auto log = base::logger("oru_desktop::autostart");
    std::error_code ec;
    if (enabled) {
        fs::create_directories(entry_path.parent_path(), ec);
        auto written = base::write_file_atomic(entry_path, autostart_entry(program));
        if (!written) {
            log->warn("autostart: {}", written.error().message());
            return std::unexpected(written.error().message());
        }
        log->info("autostart: {}", "registered");
        return {};
    }
    fs::remove(entry_path, ec);
    if (ec) {
        log->warn("autostart: {}", ec.message());
        return std::unexpected(ec.message());
    }
    log->info("autostart: {}", "removed");
    return {};
}

[[nodiscard]] std::expected<AutostartChoice, std::string> sync_autostart(const fs::path& choice_path,
                                                                         const fs::path& entry_path,
                                                                         const fs::path& program) {
    StoredChoice stored = load_choice(choice_path);
    if (!stored.present) {
        stored.choice = AutostartChoice{true, false};
        (void)store_choice(choice_path, stored.choice);
    }
    auto applied = apply_autostart_entry(entry_path, stored.choice.enabled, program);
    if (!applied) return std::unexpected(applied.error());
    return stored.choice;
}

bool reveal_hidden_main_window(std::atomic<bool>& started_hidden, const std::function<void()>& show) {
    if (!started_hidden.exchange(false)) return false;
    if (show) show();
    return true;
}

bool keeps_main_window_hidden(const fs::path& choice_path, std::span<const std::string> arguments) {
    if (!launched_by_autostart(arguments)) return false;
    const StoredChoice stored = load_choice(choice_path);
    return stored.present && stored.choice.hidden;
}

bool launched_by_autostart(std::span<const std::string> arguments) {
    for (const auto& a : arguments)
        if (a == "--autostart") return true;
    return false;
}

}  // namespace oru::desktop
