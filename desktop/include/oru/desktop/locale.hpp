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
// Sets the language; the one it replaces.
Locale exchange_current_ui_language(Locale locale);

// The shell's own texts (tray, viewer windows, notifications), 26 per language.
inline constexpr std::size_t shell_text_count = 26;
// Text `index` of the language; placeholders in braces are the caller's to fill.
[[nodiscard]] std::string_view shell_text(Locale locale, std::size_t index);
// "{n} notification(s)" in the language with the count written in: the singular
// for 1 (and for 0 in French).
[[nodiscard]] std::string plural_text(Locale locale, std::uint32_t count);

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
