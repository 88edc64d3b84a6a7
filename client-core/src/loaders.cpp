// The loaders of the user's server-owned documents.

#include "oru/client_core/loaders.hpp"
#include "oru/client_core/client.hpp"

#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/client_core/endpoints.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"
#include "oru/codec/common/limits.hpp"
#include "oru/codec/common/requests.hpp"
#include "oru/codec/voice/voice.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

namespace {

// GET `path` for the session of `generation` and hand the record to `store`; nothing
// when that session is gone, one info line when the request or the reading fails.
template <class R, class Store>
asio::awaitable<void> load_document(ClientPtr client, std::uint64_t generation, const char* path, const char* target,
                                    const char* what, Store store) {
    auto handle = client->session_rest_handle_for(generation);
    if (!handle) co_return;
    // Copied before the handle is moved into the request; the log line below needs it to redact
    // the token from the error text.
    const auto token = handle->token;
    auto document = co_await rest_get_json<R>(std::move(*handle), "GET", path);
    if (!document) {
        base::logger(target)->info("{} unavailable: {}", what, server_error_for_log(document.error(), token));
        co_return;
    }
    // The session may have changed during the request, so the callbacks carry the generation along
    // for the client's setters.
    store(*client, std::move(*document));
}

}  // namespace

// Hands the result or the error straight to the caller and stores nothing, unlike
// load_entitlements, which logs a failure and keeps the record in the client.
asio::awaitable<std::expected<m::MyEntitlements, m::ClientError>> fetch_entitlements(RestHandle handle) {
    co_return co_await rest_get_json<m::MyEntitlements>(std::move(handle), "GET", "/v1/users/@me/entitlements");
}

asio::awaitable<std::expected<m::VoiceState, m::ClientError>> update_own_voice_state(RestHandle handle,
                                                                                     m::Snowflake guild_id,
                                                                                     m::VoiceStatePatch patch) {
    co_return co_await rest_get_json<m::VoiceState>(
        std::move(handle), "PATCH", fmt::format("/v1/guilds/{}/voice-states/@me", guild_id.value), json_body(patch));
}

asio::awaitable<void> load_entitlements(ClientPtr client, std::uint64_t generation) {
    // The generation is captured by value, because set_entitlements compares it with the current
    // session once the reply is in.
    auto apply = [generation](Client& c, m::MyEntitlements e) { c.set_entitlements(generation, std::move(e)); };
    co_await load_document<m::MyEntitlements>(std::move(client), generation, "/v1/users/@me/entitlements",
                                              "client_core::tiers", "entitlements", std::move(apply));
}

asio::awaitable<void> fetch_notification_settings(ClientPtr client, std::uint64_t generation) {
    auto apply = [generation](Client& c, m::NotificationSettings s) {
        c.set_notification_settings(generation, std::move(s));
    };
    co_await load_document<m::NotificationSettings>(std::move(client), generation,
                                                    "/v1/users/@me/notification-settings", "client_core::notify",
                                                    "notification settings", std::move(apply));
}

asio::awaitable<void> fetch_personal_settings(ClientPtr client, std::uint64_t generation) {
    auto apply = [generation](Client& c, m::Preferences p) { c.set_personal_settings(generation, std::move(p)); };
    co_await load_document<m::Preferences>(std::move(client), generation, "/v1/users/@me/preferences",
                                           "client_core::personal", "personal settings", std::move(apply));
}

// Fetches what cached channels missed, page by page from their newest known message, and announces
// the messages that are new. A channel that cannot be brought fully up to date loses its cache
// instead of keeping a gap in it. The work ends quietly once the session is no longer the current
// one.
asio::awaitable<void> catch_up_channels(ClientPtr client, std::uint64_t generation) {
    constexpr std::uint32_t page_size = 100;
    constexpr int page_limit = 5;
    auto handle = client->session_rest_handle_for(generation);
    if (!handle) co_return;
    // Takes a copy of the ids, so that no store lock is held over the requests below. An empty
    // cache has no newest message to continue from and is marked with nullopt.
    const auto channels = client->with_store([](Store& store) {
        std::vector<std::pair<m::Snowflake, std::optional<m::Snowflake>>> out;
        for (const auto& [id, cache] : store.channel_messages)
            out.emplace_back(id, cache.messages.empty() ? std::nullopt : std::optional(cache.messages.back().id));
        return out;
    });
    for (const auto& [channel, newest] : channels) {
        // Stays false for an empty cache, a failed page and a channel still not finished after the
        // page limit; all three end in the drop below.
        bool complete = false;
        if (newest) {
            m::Snowflake after = *newest;
            // At most 5 pages of 100, so 500 messages for a channel.
            for (int pages = 0; pages < page_limit; ++pages) {
                // Taken before the request goes out, so that insert_message is given the sequence
                // from when the page was asked for, not from when it arrived.
                const std::uint64_t asked_at = client->tag_sequence();
                auto page = co_await fetch_messages_page(*handle, channel, std::nullopt, after, page_size);
                if (!page) {
                    base::logger("client_core::client")
                        ->info("catching up channel {} failed: {}", channel.value,
                               server_error_for_log(page.error(), handle->token));
                    break;
                }
                // The request may have outlasted the session; its messages must not enter the
                // store of another one.
                if (!client->is_current_session(generation)) co_return;
                for (auto& message : *page) {
                    // The highest id seen becomes the next starting point, whatever order the page
                    // lists its messages in.
                    after = std::max(after, message.id);
                    const bool fresh =
                        client->with_store([&](Store& store) { return store.insert_message(message, asked_at); });
                    client->ack_own_message(message);
                    // A message the store did not take as new raises no second event. The move
                    // comes last, as the insert and the acknowledgement still need the message.
                    if (fresh)
                        client->emit(
                            ClientEvent::gateway(m::make_event<m::EventKind::messageCreate>(std::move(message))));
                }
                // A short page is the last one: pages of 100, 100 and 37 finish at the third.
                // After exactly 100 missed messages, one more request returns an empty page and
                // completes the channel.
                if (page->size() < page_size) {
                    complete = true;
                    break;
                }
            }
        }
        // Messages may be missing after the cached ones, and a later live message would hide that
        // gap.
        if (!complete) client->with_store([&](Store& store) { store.drop_channel_cache(channel); });
    }
}

// A reply for an earlier session is dropped. The event goes out only when the account state
// accepts the record; it is given a copy first, so the original can still be moved into the event.
void Client::set_entitlements(std::uint64_t generation, m::MyEntitlements entitlements) {
    if (!is_current_session(generation)) return;
    if (!account_.set_entitlements(entitlements)) return;
    emit({ClientEventKind::entitlements, std::move(entitlements)});
}

std::optional<m::MyEntitlements> Client::entitlements() { return account_.entitlements(); }

}  // namespace oru::client_core
