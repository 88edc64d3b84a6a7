/*
 * Downloads one notification picture over the client's session and hands the bytes, or nullopt, to
 * a callback. A coroutine on the client's executor waits for its turn, checks the path's media
 * kind, takes the session's address and token, and sends one request whose size limit follows from
 * that kind. Each refusal on the way is logged at debug level and still answered through the
 * callback.
 */
#include "oru/desktop/notify/fetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "oru/base/log.hpp"
#include "oru/base/semaphore.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/requests.hpp"

namespace oru::desktop {

// The cap handed to send(): 10u << 20 is 10485760 for the three banner kinds, 8u << 20 is 8388608
// for the rest.
std::uint64_t picture_download_limit(model::MediaKind kind) {
    switch (kind) {
        case model::MediaKind::banners:
        case model::MediaKind::guildBanners:
        case model::MediaKind::memberBanners: return 10u << 20;
        default: return 8u << 20;
    }
}

void fetch_notification_picture(client_core::ClientPtr client, std::string avatar_path,
                                std::function<void(std::optional<std::string>)> reply) {
    namespace asio = boost::asio;
    // One download at a time, for the whole process.
    static base::Semaphore one_at_a_time(1);
    asio::co_spawn(
        client->executor(),
        [client, path = std::move(avatar_path), reply = std::move(reply)]() -> asio::awaitable<void> {
            // Waiting suspends the coroutine, not the thread. The permit is a local, so reply runs
            // while it is still held.
            auto permit = co_await one_at_a_time.acquire();
            auto log = base::logger("oru_desktop::notifications::pictures");
            auto failed = [&](std::string_view why) {
                log->debug("a notification's picture was not fetched: {}", why);
                reply(std::nullopt);
            };
            // Tested before the session is asked: a path without a media kind never leads to a
            // request with the bearer token.
            const auto kind = client_core::media_path_kind(path);
            if (!kind) co_return failed("not a media path");
            auto handle = client->session_rest_handle();
            if (!handle) co_return failed(model::client_error_text(handle.error()));
            client_core::HttpRequest request;
            request.url = handle->base_url + path;
            request.timeout = std::chrono::seconds(10);
            if (handle->token) request.headers.push_back({"authorization", "Bearer " + *handle->token});
            auto response = co_await handle->http->send(std::move(request), picture_download_limit(*kind));
            if (!response) {
                const auto text = model::client_error_text(response.error());
                co_return failed(text.find("too large") != std::string::npos ? "image too large" : text);
            }
            if (response->status < 200 || response->status >= 300)
                co_return failed(fmt::format("HTTP {}", response->status));
            reply(std::move(response->body));
        },
        asio::detached);
}

}  // namespace oru::desktop
