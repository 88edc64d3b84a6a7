#pragma once

// The endpoint operations of the REST interface: each builds its path and body, runs
// the request and reads the reply record. Their errors are the request's.

#include <cstddef>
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
#include "oru/model/common/requests.hpp"
#include "oru/model/voice/grants.hpp"

namespace oru::client_core {

class Client;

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

// The most messages a page is ever asked for (the message list's count is held to it),
// and so the most a page's reply is read for.
inline constexpr std::size_t most_messages_page = 100;

boost::asio::awaitable<std::expected<std::vector<model::Message>, model::ClientError>> fetch_messages_page(
    RestHandle handle, model::Snowflake channel_id, std::optional<model::Snowflake> before,
    std::optional<model::Snowflake> after, std::optional<std::uint32_t> limit);

// `kind` is "search" or "trending".
boost::asio::awaitable<std::expected<model::GifPage, model::ClientError>> search_gifs_rest(RestHandle handle,
                                                                                           std::string kind,
                                                                                           GifQuery query);

boost::asio::awaitable<std::expected<void, model::ClientError>> decide_join_request(RestHandle handle,
                                                                                    model::Snowflake guild_id,
                                                                                    model::Snowflake user_id,
                                                                                    bool approve,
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
// without a token, whoever is signed in. On success the client's pending password
// reset is replaced by this one.
boost::asio::awaitable<std::expected<model::PasswordReset, model::ClientError>> post_password_reset_rest(
    std::shared_ptr<Client> client, std::string server_address, std::string login);

// The user's own reaction added (PUT) or taken back (DELETE). The stored summary
// changes at once and is announced; a failed request undoes it while the session
// lasts.
boost::asio::awaitable<std::expected<void, model::ClientError>> react_rest(std::shared_ptr<Client> client,
                                                                           model::Snowflake channel_id,
                                                                           model::Snowflake message_id,
                                                                           std::string emoji, bool add);

struct ProfileImage {
    std::string content_type;
    std::string bytes;
};

// PUT of an image on `path` (its content type checked for control characters first,
// `timeout` for the whole request), or DELETE without a body when there is none; the
// body of a 2xx reply.
// `method` sends the image (PUT sets an image in place, POST adds one).
boost::asio::awaitable<std::expected<std::string, model::ClientError>> send_image_request(
    RestHandle handle, std::string path, std::optional<ProfileImage> image, Duration timeout,
    std::string method = "PUT");

// The user's avatar or banner: PUT of the image holding an upload slot, or DELETE
// without one (no image).
boost::asio::awaitable<std::expected<model::User, model::ClientError>> upload_profile_image(
    std::shared_ptr<Client> client, std::optional<ProfileImage> image, bool banner);

// Announces or renews a running peer-to-peer share.
boost::asio::awaitable<std::expected<model::P2pStreamResponse, model::ClientError>> set_p2p_share(
    RestHandle handle, model::Snowflake channel_id, model::P2pShareRequest share);
// Withdraws the own peer-to-peer share of a channel.
boost::asio::awaitable<std::expected<void, model::ClientError>> withdraw_p2p_share(RestHandle handle,
                                                                                   model::Snowflake channel_id);

}  // namespace oru::client_core
