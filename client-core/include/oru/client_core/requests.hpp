#pragma once

// Small pure functions behind the commands: checking an argument, building a path or
// query, reading an error.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "oru/model/common/client_error.hpp"
#include "oru/model/common/tags.hpp"
#include "oru/model/guild/requests.hpp"
#include "oru/model/moderation/audit_log.hpp"
#include "oru/model/common/media_names.hpp"

namespace oru::client_core {

// A reaction's emoji: one Unicode emoji (no white space, control character or ASCII
// letter) or a custom "name:id"; `Validation` "emoji" "not a single emoji" otherwise.
[[nodiscard]] std::expected<model::EmojiRef, model::ClientError> reaction_emoji_path(std::string_view text);

// "/v1/channels/{}/messages/{}/reactions", then "/" and the emoji's key when one is
// given, then "/" and the user segment when both are given.
[[nodiscard]] std::string reactions_path(model::Snowflake channel_id, model::Snowflake message_id,
                                         const std::optional<model::EmojiRef>& emoji,
                                         std::optional<std::string_view> user = std::nullopt);

// "name=" and the name, every byte but A-Z a-z 0-9 - . _ ~ as "%XX".
[[nodiscard]] std::string emoji_name_query(std::string_view name);

// "/v1/guilds/{}/audit-log" with limit, before (percent-encoded), user and group.
[[nodiscard]] std::string build_audit_log_query(model::Snowflake guild_id, const model::AuditLogQuery& query);

// The kind of a media path "/v1/media/{kind}/{id}[/{id}]/{16 lower-case hex digits}".
[[nodiscard]] std::optional<model::MediaKind> media_path_kind(std::string_view path);

// An `Api` `Validation` error about the field "ticket".
[[nodiscard]] bool is_ticket_error(const model::ClientError& error);

// The text of a failed gateway upgrade: "HTTP {}" for a refused upgrade, else the
// failure's own text.
[[nodiscard]] std::string gateway_http_error_text(std::optional<unsigned> refused_status, std::string_view message);

// Saves downloaded bytes into a folder under a safe name that is not yet taken; never
// replaces a file. The path written, or the file error.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> save_download(const std::filesystem::path& folder,
                                                                                  std::string_view offered_name,
                                                                                  std::string_view bytes);

// The safe file name `save_download` starts from.
[[nodiscard]] std::string safe_download_name(std::string_view offered_name);

}  // namespace oru::client_core
