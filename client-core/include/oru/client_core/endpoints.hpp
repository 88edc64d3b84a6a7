#pragma once

// The endpoint operations of the REST interface: each builds its path and body, runs
// the request and reads the reply record. Their errors are the request's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oru/client_core/rest.hpp"
#include "oru/model/account/account.hpp"
#include "oru/model/account/settings.hpp"
#include "oru/model/account/auth.hpp"
#include "oru/model/guild/guild.hpp"
#include "oru/model/guild/requests.hpp"
#include "oru/model/message/gifs.hpp"
#include "oru/model/message/message.hpp"
#include "oru/model/message/translation.hpp"

namespace oru::client_core {

// "/v1/channels/{}/messages" with before, after and limit in that order, each when given.
[[nodiscard]] std::string messages_page_path(model::Snowflake channel_id, std::optional<model::Snowflake> before,
                                             std::optional<model::Snowflake> after, std::optional<std::uint32_t> limit);

struct GifQuery {
    std::optional<std::string> q;
    std::optional<std::string> locale;
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> limit;
};

// Empty, or "?" and q, locale, cursor, limit (each when given) joined by "&"; the texts
// keep only ASCII letters and digits unencoded.
[[nodiscard]] std::string gif_query_string(const GifQuery& query);

boost::asio::awaitable<std::expected<std::vector<model::Message>, model::ClientError>> fetch_messages_page(
    RestHandle handle, model::Snowflake channel_id, std::optional<model::Snowflake> before,
    std::optional<model::Snowflake> after, std::optional<std::uint32_t> limit);

// `kind` is "search" or "trending".
boost::asio::awaitable<std::expected<model::GifPage, model::ClientError>> search_gifs_rest(RestHandle handle,
                                                                                         std::string kind,
                                                                                         GifQuery query);

boost::asio::awaitable<std::expected<void, model::ClientError>> decide_join_request(
    RestHandle handle, model::Snowflake guild_id, model::Snowflake user_id, bool approve,
    std::optional<std::string> reason);

// PUT with the consent version, DELETE without one.
boost::asio::awaitable<std::expected<model::TranslationSettings, model::ClientError>> put_translation_consent(
    RestHandle handle, std::optional<std::string> version);

boost::asio::awaitable<std::expected<model::Message, model::ClientError>> patch_message_rest(
    RestHandle handle, model::Snowflake channel_id, model::Snowflake message_id, model::EditMessageRequest edit);

boost::asio::awaitable<std::expected<model::Guild, model::ClientError>> patch_guild_rest(
    RestHandle handle, model::Snowflake guild_id, model::UpdateGuildRequest patch);

boost::asio::awaitable<std::expected<model::User, model::ClientError>> patch_me_rest(RestHandle handle,
                                                                                   model::UpdateMeRequest patch);

// The typed server address normalised first (its error before any request); sent
// without a token, whoever is signed in. The base address and the reply.
struct PasswordResetStarted {
    std::string base_url;
    std::string login;  // trimmed
    model::PasswordReset reply;
};
boost::asio::awaitable<std::expected<PasswordResetStarted, model::ClientError>> post_password_reset_rest(
    std::shared_ptr<HttpClient> http, std::string server_address, std::string login);

}  // namespace oru::client_core
