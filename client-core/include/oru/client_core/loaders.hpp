#pragma once

// The documents of the signed-in user that the server owns (plan entitlements,
// notification settings, personal settings), loaded in the background once the
// gateway is connected. A loader that fails logs one info line and does not retry.

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "oru/client_core/client_ptr.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/common/limits.hpp"
#include "oru/model/common/requests.hpp"
#include "oru/model/voice/voice.hpp"

namespace oru::client_core {

// GET "/v1/users/@me/entitlements".
boost::asio::awaitable<std::expected<model::MyEntitlements, model::ClientError>> fetch_entitlements(RestHandle handle);

boost::asio::awaitable<void> load_entitlements(ClientPtr client, std::uint64_t generation);

// PATCH "/v1/guilds/{}/voice-states/@me" with the keys the patch sets; the server's
// record of the own voice state in that guild.
boost::asio::awaitable<std::expected<model::VoiceState, model::ClientError>> update_own_voice_state(
    RestHandle handle, model::Snowflake guild_id, model::VoiceStatePatch patch);

// After a fresh identify (events missed while disconnected are not replayed): pages
// forward from the newest cached message of every cached channel, up to five pages of
// 100, putting what it finds into the cache as `messageCreate` events and settling the
// user's own messages still in the outbox; the cache of a channel it cannot bring up to
// date is dropped, so that the channel loads afresh when opened. Nothing is retried.
boost::asio::awaitable<void> catch_up_channels(ClientPtr client, std::uint64_t generation);
boost::asio::awaitable<void> fetch_notification_settings(ClientPtr client, std::uint64_t generation);
boost::asio::awaitable<void> fetch_personal_settings(ClientPtr client, std::uint64_t generation);

}  // namespace oru::client_core
