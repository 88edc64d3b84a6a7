#pragma once

// Desktop notifications: the texts they show in the five interface languages, the
// in-app links a click opens, and the planner that decides, for one applied gateway
// event, whether the user sees a notification and what it says.
//
// Languages are indexes: 0 tr, 1 en, 2 de, 3 fr, 4 es; any other index reads as
// Turkish.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "oru/client_core/events.hpp"
#include "oru/model/account/notification_settings.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/gateway/events.hpp"
#include "oru/model/shell/shell.hpp"

namespace oru::client_core {

class Client;

namespace notifications {

// ---- Texts -----------------------------------------------------------------------

// A name made safe for a toast: directional marks, embeddings, overrides and isolates
// go; each run of white space and control characters becomes one space; nothing
// leads or trails.
[[nodiscard]] std::string clean_notification_text(std::string_view text);

// "{guild} · #{channel}", both cleaned.
[[nodiscard]] std::string join_notification_title(std::string_view guild, std::string_view channel);

[[nodiscard]] std::string friend_request_notification_text(std::uint8_t language, std::string_view name);
[[nodiscard]] std::string nudge_notification_text(std::uint8_t language, std::string_view name);
[[nodiscard]] std::string reaction_notification_text(std::uint8_t language, std::string_view name,
                                                     std::string_view emoji);
// 0 others: the one-reaction text with the emoji; else the "and N others" text.
[[nodiscard]] std::string reactions_notification_text(std::uint8_t language, std::string_view name,
                                                      std::string_view emoji, std::uint64_t others);
// With previews off the fixed "new reaction" text; with them on the texts above.
[[nodiscard]] std::string reaction_notification_body(std::uint8_t language, bool previews, std::string_view name,
                                                     std::string_view emoji, std::uint64_t others);
// "reaction-{message id}".
[[nodiscard]] std::string reaction_notification_tag(model::Snowflake message_id);
// "{author}: {preview}" (author cleaned), or the new-message text without a preview.
[[nodiscard]] std::string message_notification_body(std::uint8_t language, std::string_view author,
                                                    std::optional<std::string_view> preview);

[[nodiscard]] std::string_view new_message_text(std::uint8_t language);
[[nodiscard]] std::string_view fixed_reaction_text(std::uint8_t language);
[[nodiscard]] std::string_view attachment_label(std::uint8_t language);
[[nodiscard]] std::string_view friend_request_title(std::uint8_t language);
[[nodiscard]] std::string_view test_notification_text(std::uint8_t language);

// A preview is cut to this many characters, the last being "…".
inline constexpr std::size_t preview_chars = 180;

// The body of a message notification. With previews on: the text with each user
// mention that has a name written as "@name", cleaned, cut to 180 characters; an
// attachment label when nothing is left and the message has attachments.
[[nodiscard]] std::string notification_preview_text(bool previews, std::uint8_t language, std::string_view author,
                                                    std::string_view source, std::size_t attachments,
                                                    const std::map<model::Snowflake, std::string>& mention_names);

// ---- In-app links ----------------------------------------------------------------

inline constexpr std::string_view deep_link_scheme = "vell";

using ChannelLink = model::DeepLinkChannel;
using DirectLink = model::DeepLinkDm;
using FriendRequestsLink = model::DeepLinkFriendRequests;
using DeepLink = model::DeepLinkTarget;

// "vell://channel/{guild}/{channel}", "vell://dm/{channel}" (each with
// "?message={id}" when a message is targeted) or "vell://friends/requests".
[[nodiscard]] std::string fmt_deep_link(const DeepLink& link);

}  // namespace notifications

// ---- The planner -----------------------------------------------------------------

// The notification the user should see for an event that has just been applied, or
// none. Reads the settings, the viewed channel and the store (one lock at a time) and
// changes nothing but the reaction grouping record.
[[nodiscard]] std::optional<DesktopNotification> notification_for_event(Client& client, const model::Event& event);

// The fixed notification that shows the user that notifications work; every switch
// but `sound` is ignored.
[[nodiscard]] DesktopNotification test_notification_payload(const model::NotificationSettings& settings,
                                                            std::uint8_t language);

// The language index of the configured locale (Turkish when absent or unsupported).
[[nodiscard]] std::uint8_t notification_language(const std::optional<std::string>& locale);

}  // namespace oru::client_core
