// One dispatched event applied to the client: the store, the caches, the side steps
// and the events the front end receives.

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/client.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/writer.hpp"
#include "oru/client_core/gateway/reactions.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/client_core/loaders.hpp"
#include "oru/client_core/notifications.hpp"
#include "event_payload.hpp"

namespace oru::client_core::gateway {

namespace m = oru::model;
namespace asio = boost::asio;
using K = m::EventKind;

namespace {

// The guild whose permissions the event may change.
std::optional<m::Snowflake> permission_guild(const m::Event& e) {
    // Kinds left out yield nullopt, and apply_dispatch then compares no permissions for them.
    // guildCreate needs no case because apply_dispatch hands it off before asking. The guild sits
    // in a different place by kind: guildMemberAdd carries it inside the member, and for
    // guildUpdate it is the payload's own id.
    switch (m::event_kind(e)) {
        case K::channelCreate: return payload<K::channelCreate>(e).guild_id;
        case K::channelUpdate: return payload<K::channelUpdate>(e).guild_id;
        case K::channelDelete: return payload<K::channelDelete>(e).guild_id;
        case K::guildRoleDelete: return payload<K::guildRoleDelete>(e).guild_id;
        case K::guildMemberAdd: return payload<K::guildMemberAdd>(e).member.guild_id;
        case K::guildMemberUpdate: return payload<K::guildMemberUpdate>(e).guild_id;
        case K::guildUpdate: return payload<K::guildUpdate>(e).id;
        case K::guildRoleCreate: return payload<K::guildRoleCreate>(e).guild_id;
        case K::guildRoleUpdate: return payload<K::guildRoleUpdate>(e).guild_id;
        default: return std::nullopt;
    }
}

// Holds copies rather than references, so the snapshot taken before an event keeps its values
// while apply_event changes the guild in the store.
struct PermissionSnapshot {
    m::Permissions permissions;
    std::vector<m::ChannelPermissions> channels;
};

// Empty when the event concerns no guild or the store doesn't hold it, so a result taken after the
// event also tells that the guild is still there.
std::optional<PermissionSnapshot> permissions_of(const Store& store, std::optional<m::Snowflake> guild_id) {
    if (!guild_id) return std::nullopt;
    auto it = store.guilds.find(*guild_id);
    if (it == store.guilds.end()) return std::nullopt;
    return PermissionSnapshot{it->second.permissions, it->second.channel_permissions};
}

}  // namespace

// Runs in three stages: with_store changes the store and collects what changed in locals, the side
// steps and copies then read the event while it is still whole, and last the event moves out and
// the collected changes follow it. A new step that reads the event belongs before that move.
void apply_dispatch(Client& client, std::uint64_t generation, m::Event&& event) {
    // An event from a session that is no longer current is dropped before it can touch the store.
    if (!client.is_current_session(generation)) return;
    const K kind = m::event_kind(event);
    // A whole guild goes through apply_guild_snapshot, which takes the payload by move, so nothing
    // below may run on this event.
    if (kind == K::guildCreate) {
        client.apply_guild_snapshot(generation, std::move(payload<K::guildCreate>(event)));
        return;
    }
    if (kind == K::unknown) {
        client.emit_read_state_changes();
        return;
    }
    const auto guild = permission_guild(event);
    std::optional<ReactionsChange> reactions;
    std::optional<PollChange> poll;
    std::optional<PermissionsChange> permissions;
    std::optional<TranscriptEntry> transcript;
    std::vector<m::ReadState> read_states;
    bool own_user = false;
    client.with_store([&](Store& store) {
        // Must be read before apply_event, or before and after would always be equal and no
        // permissions change would be reported.
        const auto before = permissions_of(store, guild);
        std::optional<m::Snowflake> me;
        if (store.me) me = store.me->id;
        // Stays false while the store has no user of its own, so the entitlements are then not
        // loaded.
        if (kind == K::userUpdate) own_user = me && payload<K::userUpdate>(event).id == *me;
        // The reactions kept in the store replace those in the update, so both apply_event and the
        // event emitted later carry the stored ones.
        if (kind == K::messageUpdate) {
            auto& msg = payload<K::messageUpdate>(event);
            if (auto it = store.reaction_details.find(msg.id); it != store.reaction_details.end())
                msg.reactions = it->second.first;
        }
        // These three see the event before apply_event does, and each returns a value only when
        // there is something to emit.
        reactions = apply_reaction_event(store.reaction_details, event, me);
        poll = store.polls.apply_poll_event(event, me);
        transcript = store.apply_transcript_event(event);
        store.apply_event(event);
        // A guild that is gone afterwards reports nothing; one that has just appeared reports even
        // without a before. If both snapshots exist, a difference in either the guild's
        // permissions or its channel list is enough. `*guild` is valid here because permissions_of
        // returns nothing without it.
        if (const auto after = permissions_of(store, guild)) {
            if (!before || before->permissions != after->permissions || before->channels != after->channels)
                permissions = PermissionsChange{*guild, after->permissions, after->channels};
        }
        read_states = store.take_changed_read_states();
    });

    bool media_step = false;
    switch (kind) {
        case K::messageCreate: client.ack_own_message(payload<K::messageCreate>(event)); break;
        case K::voiceStateUpdate:
        case K::p2pSignal:
        case K::directSignal:
        case K::voiceRoomReset:
            run_media_dispatch_steps(client, event);
            media_step = true;
            break;
        default: break;
    }

    // What the later steps read of the event is taken first, so that the event itself
    // moves into the hub instead of being copied.
    std::optional<m::NotificationSettings> notification_settings;
    std::optional<DesktopNotification> notification;
    std::optional<m::Preferences> personal_settings;
    if (kind == K::notificationSettingsUpdate) {
        notification_settings = payload<K::notificationSettingsUpdate>(event);
    } else {
        notification = notification_for_event(client, event);
    }
    if (kind == K::preferencesUpdate) personal_settings = payload<K::preferencesUpdate>(event);

    // From here on the event is moved from; only `kind`, the flags and the copies taken above may
    // be read. The front end gets the event itself first, then the changes derived from it.
    client.emit(ClientEvent::gateway(std::move(event)));
    if (permissions) client.emit(ClientEvent{ClientEventKind::permissions, std::move(*permissions)});
    if (reactions) client.emit(ClientEvent{ClientEventKind::reactions, std::move(*reactions)});
    if (poll) client.emit(ClientEvent{ClientEventKind::poll, std::move(*poll)});
    if (transcript) client.emit(ClientEvent{ClientEventKind::transcript, transcript_update(*transcript)});

    if (notification_settings) {
        // The settings event never has a notification of its own, since the branch above fills
        // just one of the two.
        client.set_notification_settings(generation, std::move(*notification_settings));
    } else if (notification) {
        client.emit(ClientEvent{ClientEventKind::notification, std::move(*notification)});
    }
    if (personal_settings) client.set_personal_settings(generation, std::move(*personal_settings));
    // A change of the user's own profile may come with a change of plan.
    if (own_user) {
        (void)base::spawn_detached(client.executor(), load_entitlements(client.shared_from_this(), generation),
                                   "client_core::gateway", "loading the entitlements");
    }
    for (auto& state : read_states) client.emit(ClientEvent::read_state(std::move(state)));
    // The media steps may change read states of their own.
    if (media_step) client.emit_read_state_changes();
}

}  // namespace oru::client_core::gateway
