#pragma once
// A notification's texts made ready for the interface language at the moment it is
// shown: deleted users get the language's label, and texts the client core wrote in
// Turkish are written again in the interface language.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "oru/client_core/events.hpp"
#include "oru/desktop/locale.hpp"

namespace oru::desktop {

// The argument of a text made from `tmpl` (the Turkish text with U+E000 for its
// argument): what lies between the template's fixed beginning and end.
[[nodiscard]] std::optional<std::string> match_one_placeholder(std::string_view text, std::string_view tmpl);
// The two arguments of a text made from `tmpl` (U+E000 first, U+E001 second); the
// last occurrence of the literal between them splits the two.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> match_two_placeholders(std::string_view text,
                                                                                        std::string_view tmpl);

[[nodiscard]] client_core::DesktopNotification localize_notification(client_core::DesktopNotification notification,
                                                                     Locale language);

}  // namespace oru::desktop
