// The signed-in user's plan entitlements: fetched in the background and kept in the
// client, announced only when they change.

#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/codec/common/limits.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/json/document.hpp"

namespace oru::client_core {

namespace m = oru::model;

// A reply is fetched with the credentials of one session generation, parsed, and stored under the
// mutex if that generation is still current. The generation is checked again after the request,
// because the session can change while the coroutine is suspended. A failed request or parse is
// only logged and leaves the held value as it was.
void Client::set_entitlements(std::uint64_t generation, m::MyEntitlements entitlements) {
    if (!is_current_session(generation)) return;
    {
        std::lock_guard lock(entitlements_mutex_);
        // An empty optional equals nothing, so the first load is announced even if it holds
        // default values.
        if (entitlements_ && *entitlements_ == entitlements) return;
        // Copied, since the event below takes the value itself.
        entitlements_ = entitlements;
    }
    emit({ClientEventKind::entitlements, std::move(entitlements)});
}

boost::asio::awaitable<void> Client::load_entitlements(std::uint64_t generation) {
    auto credentials = session_rest_handle_for(generation);
    if (!credentials) co_return;
    auto reply = co_await task_rest_request(*credentials, "GET", "/v1/users/@me/entitlements", std::nullopt);
    std::expected<m::MyEntitlements, m::ClientError> loaded = std::unexpected(m::ClientError::cancelled());
    if (reply) {
        auto read = json::from_text<m::MyEntitlements>(*reply);
        if (read) loaded = std::move(*read);
        else loaded = std::unexpected(codec::protocol_error(read.error()));
    } else {
        loaded = std::unexpected(std::move(reply.error()));
    }
    if (!loaded) {
        base::logger("client_core::tiers")->info("entitlements unavailable: {}", m::client_error_text(loaded.error()));
        co_return;
    }
    set_entitlements(generation, std::move(*loaded));
}

}  // namespace oru::client_core
