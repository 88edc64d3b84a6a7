#pragma once
// The interface language of the shell's own texts, chosen once at start-up.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oru::desktop {

enum class Locale : std::uint8_t { tr = 0, en = 1, de = 2, fr = 3, es = 4 };

[[nodiscard]] std::string_view locale_code(Locale locale);
[[nodiscard]] std::optional<Locale> locale_from_code(std::string_view code);

// The process's current language.
[[nodiscard]] Locale current_ui_language();
void set_current_ui_language(Locale locale);

// The user's preferred languages as the environment names them: $LANGUAGE (a
// colon-separated list), then $LC_ALL, $LC_MESSAGES, $LANG.
[[nodiscard]] std::vector<std::string> system_languages();

// The stored "ui-locale", else Turkish when a stored session exists, else the
// first system language that is one of the five, else English. Sets the current
// language and remembers the folder for `locale_store_choice`.
Locale detect_ui_locale(const std::optional<std::filesystem::path>& data_folder,
                        std::span<const std::string> system_languages);

// Stores the user's choice in "ui-locale" of the remembered folder.
void locale_store_choice(Locale locale);

}  // namespace oru::desktop
