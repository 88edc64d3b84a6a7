#include "oru/desktop/locale.hpp"

#include <array>
#include <cstdlib>
#include <mutex>

#include "oru/base/atomic_file.hpp"
#include "oru/base/log.hpp"

namespace oru::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> codes = {"tr", "en", "de", "fr", "es"};
std::atomic<std::uint8_t> current{static_cast<std::uint8_t>(Locale::en)};
std::mutex folder_mutex;
std::optional<fs::path> remembered_folder;

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

std::string_view locale_code(Locale locale) { return codes[static_cast<std::size_t>(locale)]; }

std::optional<Locale> locale_from_code(std::string_view code) {
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] == code) return static_cast<Locale>(i);
    return std::nullopt;
}

Locale current_ui_language() { return static_cast<Locale>(current.load()); }
void set_current_ui_language(Locale locale) { current.store(static_cast<std::uint8_t>(locale)); }

std::vector<std::string> system_languages() {
    std::vector<std::string> out;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view rest = list;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            if (auto part = rest.substr(0, colon); !part.empty()) out.emplace_back(part);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(name); v && *v) out.emplace_back(v);
    return out;
}

Locale detect_ui_locale(const std::optional<fs::path>& data_folder, std::span<const std::string> languages) {
    auto decide = [&]() -> Locale {
        if (data_folder) {
            {
                std::lock_guard lock(folder_mutex);
                if (!remembered_folder) remembered_folder = *data_folder;
            }
            if (auto text = base::read_file(*data_folder / "ui-locale"))
                if (auto l = locale_from_code(trim(*text))) return *l;
            std::error_code ec;
            if (fs::exists(*data_folder / "session.json", ec)) return Locale::tr;
        }
        for (const auto& name : languages) {
            std::string primary = name.substr(0, name.find_first_of("-._"));
            if (primary.empty()) continue;
            for (char& c : primary)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (auto l = locale_from_code(primary)) return *l;
        }
        return Locale::en;
    };
    const Locale l = decide();
    set_current_ui_language(l);
    return l;
}

void locale_store_choice(Locale locale) {
    std::optional<fs::path> folder;
    {
        std::lock_guard lock(folder_mutex);
        folder = remembered_folder;
    }
    if (!folder) return;
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (auto written = base::write_file_atomic(*folder / "ui-locale", locale_code(locale)); !written)
        base::logger("oru_desktop::locale")->debug("storing the UI language failed: {}", written.error().message());
}

}  // namespace oru::desktop
