// The endpoint operations.

#include "oru/client_core/endpoints.hpp"

#include <fmt/format.h>

#include "oru/base/whitespace.hpp"
#include "oru/codec/account/account.hpp"
#include "oru/codec/account/auth.hpp"
#include "oru/codec/account/settings.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/message/gifs.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/message/translation.hpp"
#include "oru/codec/common/requests.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/requests.hpp"
#include "oru/client_core/uploads.hpp"
#include "oru/client_core/gateway/reactions.hpp"
#include "oru/json/writer.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

namespace {

// Every byte but ASCII letters and digits as "%XX".
std::string encode_alphanumeric_only(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned because a plain char may be signed: a byte such as 0xC3 would
    // then be negative, and the shift below would index outside the table. Text is taken byte by
    // byte, so a two-byte UTF-8 letter such as "é" (C3 A9) becomes "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low half: a space (0x20) gives "%20".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The value can be free text, such as a moderator's reason, so it goes through the JSON writer as
// a string instead of being pasted between quotes.
std::string one_key_object(std::string_view key, std::string_view value) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key(key);
    w.string(value);
    w.end_object();
    return out;
}

}  // namespace

// Builds the path together with its query. Channel 5 with before 9 and limit 50 gives
// "/v1/channels/5/messages?before=9&limit=50"; with nothing set the path ends at "messages". If
// both before and after are set, both are sent, and the choice between them is left to the
// service.
std::string messages_page_path(m::Snowflake channel_id, std::optional<m::Snowflake> before,
                               std::optional<m::Snowflake> after, std::optional<std::uint32_t> limit) {
    std::string path = fmt::format("/v1/channels/{}/messages", channel_id.value);
    // The lambda below captures this by reference and changes it after its first use, so whichever
    // parameter comes first gets the "?" and later ones get "&". The values are numbers and need
    // no encoding.
    char separator = '?';
    auto add = [&](std::string_view name, std::uint64_t value) {
        path += fmt::format("{}{}={}", separator, name, value);
        separator = '&';
    };
    if (before) add("before", before->value);
    if (after) add("after", after->value);
    // What counts is whether a limit is present, not its value: a limit of 0 is still sent.
    if (limit) add("limit", *limit);
    return path;
}

// The result carries its own "?" or is empty, so a caller can append it to a path without
// checking. A search for "a b" with limit 20 gives "?q=a%20b&limit=20".
std::string gif_query_string(const GifQuery& query) {
    std::vector<std::string> parts;
    // Encoding keeps a "&", "=" or "#" typed into the search from ending the parameter or starting
    // another. A text that is present but empty is still sent, as "q=".
    if (query.q) parts.push_back("q=" + encode_alphanumeric_only(*query.q));
    if (query.locale) parts.push_back("locale=" + encode_alphanumeric_only(*query.locale));
    if (query.cursor) parts.push_back("cursor=" + encode_alphanumeric_only(*query.cursor));
    if (query.limit) parts.push_back(fmt::format("limit={}", *query.limit));
    if (parts.empty()) return {};
    return fmt::format("?{}", fmt::join(parts, "&"));
}

// The bound on the reply is a compile-time constant, so it stays the same whatever limit the
// caller passes.
asio::awaitable<std::expected<std::vector<m::Message>, m::ClientError>> fetch_messages_page(
    RestHandle handle, m::Snowflake channel_id, std::optional<m::Snowflake> before, std::optional<m::Snowflake> after,
    std::optional<std::uint32_t> limit) {
    // A page holds at most the most the client ever asks for: past that, a reply of
    // hundreds of thousands of small messages (each a kilobyte once read) is passed over.
    co_return co_await rest_get_json<std::vector<m::Message>, json::ListOfAtMost<m::Message, most_messages_page>>(
        std::move(handle), "GET", messages_page_path(channel_id, before, after, limit));
}

// The kind becomes a path segment exactly as given; the encoding covers the query's texts alone.
asio::awaitable<std::expected<m::GifPage, m::ClientError>> search_gifs_rest(RestHandle handle, std::string kind,
                                                                            GifQuery query) {
    co_return co_await rest_get_json<m::GifPage>(std::move(handle), "GET",
                                                 fmt::format("/v1/gifs/{}{}", kind, gif_query_string(query)));
}

asio::awaitable<std::expected<void, m::ClientError>> decide_join_request(RestHandle handle, m::Snowflake guild_id,
                                                                         m::Snowflake user_id, bool approve,
                                                                         std::optional<std::string> reason) {
    const auto path =
        fmt::format("/v1/guilds/{}/join-requests/{}/{}", guild_id.value, user_id.value, approve ? "approve" : "reject");
    // (The body is made before the await: g++ 12 miscompiles a conditional inside one.)
    std::optional<std::string> body;
    // An approval goes out without a body, and a reason passed along with it is dropped. A
    // rejection always has a JSON body: "{}" when there is no reason.
    if (!approve) body = reason ? one_key_object("reason", *reason) : std::string("{}");
    co_return co_await rest_send(std::move(handle), "POST", path, std::move(body));
}

// One path serves both directions: a version records consent to it with PUT, and no version
// withdraws consent with DELETE. Either way the reply is read as the resulting settings.
asio::awaitable<std::expected<m::TranslationSettings, m::ClientError>> put_translation_consent(
    RestHandle handle, std::optional<std::string> version) {
    constexpr const char* path = "/v1/users/@me/translation-consent";
    if (!version) co_return co_await rest_get_json<m::TranslationSettings>(std::move(handle), "DELETE", path);
    co_return co_await rest_get_json<m::TranslationSettings>(std::move(handle), "PUT", path,
                                                             one_key_object("version", *version));
}

// The parameters are taken by value, here and in the other requests, because a coroutine keeps its
// own copies across a suspension, while a reference could outlive what the caller passed.
asio::awaitable<std::expected<m::Message, m::ClientError>> patch_message_rest(RestHandle handle,
                                                                              m::Snowflake channel_id,
                                                                              m::Snowflake message_id,
                                                                              m::EditMessageRequest edit) {
    auto body = json_body(edit);
    auto path = fmt::format("/v1/channels/{}/messages/{}", channel_id.value, message_id.value);
    co_return co_await rest_get_json<m::Message>(std::move(handle), "PATCH", std::move(path), std::move(body));
}

asio::awaitable<std::expected<m::Guild, m::ClientError>> patch_guild_rest(RestHandle handle, m::Snowflake guild_id,
                                                                          m::UpdateGuildRequest patch) {
    auto body = json_body(patch);
    auto path = fmt::format("/v1/guilds/{}", guild_id.value);
    co_return co_await rest_get_json<m::Guild>(std::move(handle), "PATCH", std::move(path), std::move(body));
}

asio::awaitable<std::expected<m::User, m::ClientError>> patch_me_rest(RestHandle handle, m::UpdateMeRequest patch) {
    auto body = json_body(patch);
    co_return co_await rest_get_json<m::User>(std::move(handle), "PATCH", "/v1/users/@me", std::move(body));
}

// Asks for a reset by login and, once the service has accepted, records it on the client as
// pending. A bad address or a failed request returns early and leaves any earlier pending reset as
// it was.
asio::awaitable<std::expected<m::PasswordReset, m::ClientError>> post_password_reset_rest(ClientPtr client,
                                                                                          std::string server_address,
                                                                                          std::string login) {
    auto base = parse_server_url(server_address);
    if (!base) co_return std::unexpected(std::move(base.error()));
    std::string trimmed(base::trim_whitespace(login));
    // Before sign-in there is no session to speak for: no token goes with it.
    RestHandle anonymous{0, *base, std::nullopt, client->http_client()};
    // The login is copied into the body, not moved, because the record of the pending reset needs
    // it again after the reply.
    auto body = json_body(m::PasswordResetRequest{trimmed});
    auto reply = co_await rest_get_json<m::PasswordReset>(std::move(anonymous), "POST", "/v1/auth/password-reset",
                                                          std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The fields are copied out of the reply here, before the return below moves it away. The
    // steady clock marks when the reply was handled, so a change of the system time does not
    // disturb waits measured from it.
    client->record_pending_password_reset({std::move(*base), reply->ticket, std::move(trimmed), reply->expires_at,
                                           reply->resend_after_ms, std::chrono::steady_clock::now()});
    co_return std::move(*reply);
}

namespace {

// The user's own reaction change on the stored summary, announced when it changed
// anything; whether it did.
bool apply_own_reaction(Client& client, m::Snowflake message_id, const m::EmojiRef& emoji, bool add) {
    // The change is carried out of the store callback and announced after it has returned, so the
    // event is not emitted from inside the store access.
    auto change = client.with_store([&](Store& store) {
        return gateway::apply_reaction_change(store.reaction_details, message_id, emoji, add, true);
    });
    if (!change) return false;
    client.emit(ClientEvent{ClientEventKind::reactions, std::move(*change)});
    return true;
}

}  // namespace

// Shows the reaction at once and sends the request afterwards. The emoji and the session are
// checked first, so those two failures return before the store is touched and leave nothing to
// undo.
asio::awaitable<std::expected<void, m::ClientError>> react_rest(ClientPtr client, m::Snowflake channel_id,
                                                                m::Snowflake message_id, std::string emoji, bool add) {
    auto parsed = reaction_emoji_path(emoji);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    auto handle = client->session_rest_handle();
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    // Read now because the handle is moved into the request below, and the check after the reply
    // still needs it.
    const auto generation = handle->generation;
    // Adding a reaction the summary already holds as the user's own changes nothing. Remembering
    // that matters on failure: undoing it anyway would remove a reaction that was there before the
    // call.
    const bool changed = apply_own_reaction(*client, message_id, *parsed, add);
    auto path = reactions_path(channel_id, message_id, *parsed, "@me");
    std::string method = add ? "PUT" : "DELETE";
    auto sent = co_await rest_send(std::move(*handle), std::move(method), std::move(path));
    // A refused change is taken back, but never into the store of a later session.
    if (!sent && changed && client->is_current_session(generation))
        apply_own_reaction(*client, message_id, *parsed, !add);
    co_return sent;
}

// With an image, sends its raw bytes using the given method and timeout; without one, sends a
// DELETE and uses neither. The reply's body is returned unparsed.
asio::awaitable<std::expected<std::string, m::ClientError>> send_image_request(RestHandle handle, std::string path,
                                                                               std::optional<ProfileImage> image,
                                                                               Duration timeout, std::string method) {
    HttpRequest request;
    request.url = handle.base_url + path;
    if (image) {
        // The type comes from the page: a line break in it would add headers of its own.
        if (auto checked = check_upload_texts(image->content_type, ""); !checked)
            co_return std::unexpected(std::move(checked.error()));
        request.method = std::move(method);
        request.headers.push_back({"content-type", image->content_type});
        request.body = std::move(image->bytes);  // Content-Length follows from it
        request.timeout = timeout;
    } else {
        request.method = "DELETE";
    }
    // A handle without a token sends no authorization header at all.
    if (handle.token) request.headers.push_back({"authorization", "Bearer " + *handle.token});
    auto response = co_await handle.http->send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    // Only 200 to 299 counts as success; a 304, for instance, becomes an error just as a 404 does.
    // The check above covers requests that got no response.
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected(api_error_from_reply(response->status, response->body));
    co_return std::move(response->body);
}

// Sets the avatar or the banner, or removes it when there is no image, and returns the user as the
// service now describes it.
asio::awaitable<std::expected<m::User, m::ClientError>> upload_profile_image(ClientPtr client,
                                                                             std::optional<ProfileImage> image,
                                                                             bool banner) {
    auto handle = client->session_rest_handle();
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    if (image && image->bytes.empty()) image.reset();  // no bytes: a removal
    // Declared outside the block below so that the permit outlives it; a permit local to that
    // block would be gone before the request started.
    std::optional<base::SemaphorePermit> slot;
    if (image) {
        // Held until the reply has been handled; a removal takes none.
        auto permit = co_await client->upload_permit();
        slot.emplace(std::move(permit));
    }
    std::string path = banner ? "/v1/users/@me/banner" : "/v1/users/@me/avatar";
    auto body = co_await send_image_request(std::move(*handle), std::move(path), std::move(image),
                                            client->config().image_upload_timeout);
    if (!body) co_return std::unexpected(std::move(body.error()));
    // Reading can fail too: a successful status with a body that is not a user still ends as an
    // error.
    co_return read_reply<m::User>(*body);
}

asio::awaitable<std::expected<m::P2pStreamResponse, m::ClientError>> set_p2p_share(RestHandle handle,
                                                                                   m::Snowflake channel_id,
                                                                                   m::P2pShareRequest share) {
    auto body = json_body(share);
    auto path = fmt::format("/v1/channels/{}/voice/p2p", channel_id.value);
    co_return co_await rest_get_json<m::P2pStreamResponse>(std::move(handle), "PUT", std::move(path), std::move(body));
}

// Uses the same path as setting the share, with DELETE, and reports success or failure without a
// value.
asio::awaitable<std::expected<void, m::ClientError>> withdraw_p2p_share(RestHandle handle, m::Snowflake channel_id) {
    std::string method = "DELETE";
    std::string path = fmt::format("/v1/channels/{}/voice/p2p", channel_id.value);
    co_return co_await rest_send(std::move(handle), std::move(method), std::move(path));
}

}  // namespace oru::client_core
