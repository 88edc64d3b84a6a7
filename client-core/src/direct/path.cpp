// The direct-voice notice and the path changes of a voice channel: the device joins a
// channel over the direct path only after its user accepted the notice, and a switch
// of the channel's path (announced by "voiceRoomReset") leaves and joins it again
// without counting as a drop.

#include "oru/base/log.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/wire/common.hpp"
#include "../parts/media_access.hpp"
#include "direct_log.hpp"

namespace oru::client_core {

namespace m = oru::model;
using Clock = DirectClock;
using namespace std::chrono_literals;

namespace {

constexpr auto path_window = 10s;

bool names(const std::optional<PathRejoin>& record, Snowflake guild_id, Snowflake channel_id, Clock::time_point now) {
    return record && record->guild_id == guild_id && record->channel_id == channel_id && now - record->at < path_window;
}

// How the log names a media path (the wire's names are lower case).
std::string_view voice_path_name(m::VoicePath path) {
    switch (path) {
        case m::VoicePath::server: return "Server";
        case m::VoicePath::direct: return "Direct";
        case m::VoicePath::unknown: break;
    }
    return "Unknown";
}

}  // namespace

bool swap_direct_voice_consent(Client& client, bool accepted) {
    return std::exchange(voice_media(client).direct_voice_consent, accepted);
}

bool direct_voice_available(Client& client) {
    return direct_voice_driver(client) != nullptr && voice_media(client).direct_voice_consent;
}

void notify_direct_consent_needed(const ClientPtr& client, Snowflake guild_id, Snowflake channel_id) {
    client->emit(
        {ClientEventKind::voiceNotice, m::VoiceNotice{m::VoiceNoticeDirectConsentNeeded{guild_id, channel_id}}});
    if (auto driver = direct_voice_driver(*client)) driver->consent_needed(guild_id, channel_id);
}

void note_direct_voice_drop(Client& client, Snowflake guild_id, Snowflake channel_id) {
    voice_media(client).last_direct_drop = PathRejoin{guild_id, channel_id, Clock::now()};
}

bool path_change_pending(Client& client, Snowflake guild_id, Snowflake channel_id) {
    const auto now = Clock::now();
    const auto change = voice_media(client).path_rejoin;
    if (!names(change, guild_id, channel_id, now)) return false;
    const auto& call = voice_media(client).direct_call;
    return !call || call->record.joined_at <= change->at;
}

void handle_voice_room_reset(const ClientPtr& client, const m::VoiceRoomReset& reset) {
    if (reset.reason != m::VoiceResetReason::pathChanged) return;
    const auto now = Clock::now();
    auto& media = voice_media(*client);
    const GuildChannel target{reset.guild_id, reset.channel_id};
    // In the room: connected to exactly that channel, or a join of it begun less than
    // ten whole seconds ago (a join still under way).
    bool in_room =
        media.session.connection_state == m::VoiceConnectionState::connected && media.session.channel == target;
    if (!in_room) {
        const auto& attempt = media.voice_join_attempt;
        in_room = attempt && attempt->guild_id == reset.guild_id && attempt->channel_id == reset.channel_id &&
                  now - attempt->started_at < path_window;
    }
    // The service may take the client out of the room (the room deleted, the member
    // removed, the direct room left) just before it announces the path change: that
    // client is no longer connected, yet the change is still followed.
    if (!in_room) in_room = names(media.last_direct_drop, reset.guild_id, reset.channel_id, now);
    if (!in_room) return;
    media.path_rejoin = PathRejoin{reset.guild_id, reset.channel_id, now};
    direct_voice_log()->info("voice: channel {} switched to {}; rejoining", reset.channel_id.value,
                             voice_path_name(reset.path));
    (void)base::spawn_detached(client->executor(),
                               rejoin_after_path_change(client, reset.guild_id, reset.channel_id, reset.path),
                               "client_core::direct_voice", "rejoining after a path change");
}

boost::asio::awaitable<void> rejoin_after_path_change(ClientPtr client, Snowflake guild_id, Snowflake channel_id,
                                                      m::VoicePath path) {
    auto* session = VoiceSession::of(*client);
    if (!session) co_return;
    co_await session->leave_voice_channel(client);
    if (path == m::VoicePath::direct && !direct_voice_available(*client)) {
        notify_direct_consent_needed(client, guild_id, channel_id);
        co_return;
    }
    const auto token = request_token(*client);
    auto joined = co_await session->switch_voice_channel(client, channel_id, false);
    if (!joined)
        direct_voice_log()->warn("voice: rejoining after the path change failed: {}",
                                 server_error_for_log(joined.error(), token));
}

}  // namespace oru::client_core
