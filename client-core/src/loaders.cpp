// The loaders of the user's server-owned documents.

#include "oru/client_core/loaders.hpp"

#include "oru/base/log.hpp"
#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"
#include "oru/codec/common/limits.hpp"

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
    auto document = co_await rest_get_json<R>(std::move(*handle), "GET", path);
    if (!document) {
        base::logger(target)->info("{} unavailable: {}", what, m::client_error_text(document.error()));
        co_return;
    }
    store(*client, std::move(*document));
}

}  // namespace

asio::awaitable<std::expected<m::MyEntitlements, m::ClientError>> fetch_entitlements(RestHandle handle) {
    co_return co_await rest_get_json<m::MyEntitlements>(std::move(handle), "GET", "/v1/users/@me/entitlements");
}

asio::awaitable<void> load_entitlements(ClientPtr client, std::uint64_t generation) {
    co_await load_document<m::MyEntitlements>(
        std::move(client), generation, "/v1/users/@me/entitlements", "client_core::tiers", "entitlements",
        [generation](Client& c, m::MyEntitlements e) { c.set_entitlements(generation, std::move(e)); });
}

asio::awaitable<void> fetch_notification_settings(ClientPtr client, std::uint64_t generation) {
    co_await load_document<m::NotificationSettings>(
        std::move(client), generation, "/v1/users/@me/notification-settings", "client_core::notify",
        "notification settings",
        [generation](Client& c, m::NotificationSettings s) { c.set_notification_settings(generation, std::move(s)); });
}

asio::awaitable<void> fetch_personal_settings(ClientPtr client, std::uint64_t generation) {
    co_await load_document<m::Preferences>(
        std::move(client), generation, "/v1/users/@me/preferences", "client_core::personal", "personal settings",
        [generation](Client& c, m::Preferences p) { c.set_personal_settings(generation, std::move(p)); });
}

void Client::set_entitlements(std::uint64_t generation, m::MyEntitlements entitlements) {
    if (!is_current_session(generation)) return;
    {
        std::lock_guard lock(entitlements_mutex_);
        if (entitlements_ && *entitlements_ == entitlements) return;
        entitlements_ = entitlements;
    }
    emit({ClientEventKind::entitlements, std::move(entitlements)});
}

std::optional<m::MyEntitlements> Client::entitlements() {
    std::lock_guard lock(entitlements_mutex_);
    return entitlements_;
}

}  // namespace oru::client_core
