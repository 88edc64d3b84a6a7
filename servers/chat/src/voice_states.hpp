#pragma once

// Who is in which voice channel. A voice connection starts with a join grant and
// ends when the media server reports that its participant left its room (it is listed
// again when the media server reports it back on the same token), when the account
// joins from elsewhere, when a moderator disconnects it, or when the member, its guild
// or its channel goes. Nothing of it is kept across a restart: at its start the server
// asks the media server who is in its rooms, and lists each connection granted before it
// restarted that the media server reports there as it lists one back on its token (a
// connection it granted since, ended and reported again is taken out, and so is one from
// before that it ended since).

#include "oru/model/common/ids.hpp"
#include "oru/model/voice/stats.hpp"
#include "oru/model/guild/guild.hpp"
#include "oru/model/voice/grants.hpp"
#include "oru/model/voice/voice.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/wire/gateway.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oru::chat {

class App;

// What a voice connection may do in its media room: the sources it may publish (none:
// nothing) and whether it hears the others.
struct MediaRights {
    bool can_publish = false;
    std::vector<std::string> sources;
    bool can_subscribe = true;
    bool operator==(const MediaRights&) const = default;
};

struct VoiceConnection {
    model::VoiceState state;  // `connection_id` and `channel_id` always set
    std::string token_hash;   // the sign-in that joined
    std::uint64_t joined_ms = 0;
    std::optional<model::VoiceStatsNumbers> stats;  // the last numbers its client reported
    std::uint64_t stats_at_ms = 0;
    bool media_room = false;  // joined through the media server's room (not peer to peer)
    bool in_media = false;    // the media server reported its participant in the room
    MediaRights rights;       // what its media room was last told it may do (by its token or since)
    // Where the last of the media server's notices about it stood among that server's
    // notices (0: none yet): one that arrives later but was made earlier is stale.
    std::uint64_t notice_order = 0;
};

// A connection in the direct (peer-to-peer) room of a channel: held while its lease
// is renewed.
struct DirectMember {
    model::Snowflake guild_id;
    model::Snowflake channel_id;
    model::Snowflake user_id;
    std::uint64_t lease_until_ms = 0;
};
// Two members of a direct room joined by one peer connection; the newer member offers.
struct DirectPairRecord {
    model::Snowflake guild_id;
    model::Snowflake channel_id;
    model::Snowflake offerer_id;
    model::Snowflake answerer_id;
    std::uint64_t offerer_connection = 0;
    std::uint64_t answerer_connection = 0;
    model::DirectPairState state = model::DirectPairState::connecting;
};

// A member's screen share announced to be sent peer to peer, held while its lease is
// renewed.
struct P2pShareRecord {
    model::Snowflake guild_id;
    model::Snowflake channel_id;
    std::uint64_t lease_until_ms = 0;
};
// One viewer watching one sharer's direct share.
struct P2pSessionRecord {
    model::Snowflake guild_id;
    model::Snowflake channel_id;
    model::Snowflake sharer_id;
    model::Snowflake viewer_id;
};

struct VoiceRegistry {
    std::map<std::uint64_t, VoiceConnection> connections;    // by connection id
    std::map<std::uint64_t, DirectMember> direct_members;    // by connection id
    std::map<std::uint64_t, DirectPairRecord> direct_pairs;  // by pair id
    std::map<std::uint64_t, P2pShareRecord> p2p_shares;      // by sharer id
    std::map<std::uint64_t, P2pSessionRecord> p2p_sessions;  // by session id
    // The server mute and deafen a moderator set, by (guild, user); kept across joins and
    // in the database (read back at the start).
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<bool, bool>> server_flags;
    // When each channel with people in it was first joined.
    std::map<std::uint64_t, std::uint64_t> live_since_ms;
    // By user: the last connection whose participant the media server reported gone from
    // its room by itself. Its client may be back on the same token before the media server
    // lets go of it (a full restart leaves and joins again at once); while it is kept
    // here, the media server's report of that join lists it again, if it may still be
    // there. A newer grant of the user's, or a moderator's disconnect, lets go of it.
    std::map<std::uint64_t, VoiceConnection> departed;
    // Every connection this run of the server grants has a larger id: one below was
    // granted before it (re)started.
    std::uint64_t first_own_connection = 0;
    // By user: the newest of the connections granted before this run that this run ended
    // or told the media server to let go of. A report of one of them (or of an older one)
    // arriving again, told twice or asked for twice, is stale: the media server has ended
    // it, and listing it would show someone nobody is behind.
    std::map<std::uint64_t, std::uint64_t> ended_earlier;

    // The user's connection (one per user); nullptr when none.
    VoiceConnection* of_user(model::Snowflake user);
};

// Reads back the server mutes and deafens moderators gave before the server (re)started.
void load_server_flags(App& app);
// Has the media server tell again, as joins, of every member in its rooms (at the start:
// connections granted before a restart are listed nowhere).
void ask_media_server_who_is_present(App& app);
// The voice states of a guild, for its snapshot.
std::vector<model::VoiceState> guild_voice_states(App& app, model::Snowflake guild);
// Tells the guild's members the state.
void publish_voice_state(App& app, const model::VoiceState& state);
// Sends a voice signal to the user's device in voice only (every session of theirs when
// none is): another signed-in device of the user is in no call and would answer it.
void dispatch_to_voice_device(App& app, model::Snowflake user, std::string_view event, std::string_view d);
// What becomes of an ended connection's place in its media room: the room lets it go at
// once (`remove`), after a grace for its client to follow by itself (`move`), or it is
// gone already (`left`, the media server's own report: it takes the connection's token
// no more, as it takes no ended connection's).
enum class MediaRoomEnd { remove, move, left };
// Ends a connection and tells the guild (no channel; `moved_by` when a moderator did it).
// Whatever the member's own client does, it is no longer carried in the media room; one
// the media server reported `left` is kept among the departed.
void end_voice_connection(App& app, std::uint64_t connection_id, std::optional<model::Snowflake> moved_by = {},
                          MediaRoomEnd media = MediaRoomEnd::remove);
// Ends the user's connection in a guild they no longer belong to, or in a deleted channel.
void end_voice_in_guild(App& app, model::Snowflake guild, model::Snowflake user);
void end_voice_in_channel(App& app, model::Snowflake channel);
// After a change of permissions in the guild (a channel's overwrites, a role's
// permissions, a member's roles, its owner), every voice connection there is held to
// what its member may now do: one that may no longer connect to its channel ends, as a
// disconnect by `actor` would end it, and the media room of one whose rights there
// changed is told of them.
void hold_voice_to_permissions(App& app, model::Snowflake guild, model::Snowflake actor);

// The direct room of voice channels whose path is direct (routes_direct.cpp).
class Router;
struct BucketRule;
// What one user may signal on one direct pair or one direct share's session.
[[nodiscard]] BucketRule peer_signal_rate(const App& app);
void add_direct_routes(Router& r);
// Screen shares sent peer to peer (routes_p2p.cpp).
void add_p2p_routes(Router& r);
// The user's direct share ends when they are no longer in its channel (they left voice,
// switched or were moved): its viewers' sessions end with "left". Whether there was one.
[[nodiscard]] bool end_p2p_share_of_leaver(App& app, model::Snowflake user);
// The device of another sign-in whose voice connection a new one took over (`sign_in`
// empty: none), and why its sessions end there.
struct TakenOverDevice {
    std::string_view sign_in;
    model::P2pEndReason reason = model::P2pEndReason::left;
};
// The user's voice connection in `channel` ended or left it (they left voice, switched,
// were moved, disconnected, or another connection of theirs took its place): every
// direct share they watch there ends, and each sharer is told, with "left". A device
// taken over by another sign-in is told too, as a sharer's is: it holds the sessions'
// peer connections, and nothing of them is routed to it any more. As for a share, a
// takeover from another guild ends the connection as a leave first, and tells only
// the sharers.
void end_p2p_watches_of_leaver(App& app, model::Snowflake viewer, model::Snowflake channel,
                               const TakenOverDevice& taken_over = {});
// A new voice connection of the user's took the place of the one in `old_channel`, held by
// the sign-in `old_sign_in` (empty: unknown): the direct share ends, with "left", or with
// "replaced" when another sign-in took it over in that channel. That other sign-in's
// device is told of the ended sessions too: it holds their peer connections, and nothing
// of the share's is routed to it any more. Two takeovers tell only the viewers, with
// "left": one of a connection listed back after a restart, whose sign-in nobody knows,
// and one from another guild, whose connection (and share) ended as a leave before this
// runs. The old device still learns from its own voice state that its share is over.
void end_p2p_share_of_replaced(App& app, model::Snowflake user, model::Snowflake old_channel,
                               std::string_view old_sign_in);
// Whether one more member fits the channel's direct room.
[[nodiscard]] bool direct_room_has_space(App& app, model::Snowflake channel);
// Enters a new voice connection into the channel's direct room: a pair with every
// member already there (told with an "open" signal); the grant's direct part.
model::DirectVoiceJoin join_direct_room(App& app, model::Snowflake guild, model::Snowflake channel,
                                        model::Snowflake user, std::uint64_t connection_id);
// Takes a connection out of its direct room; its peers get "close" with the reason.
void leave_direct_room(App& app, std::uint64_t connection_id, model::DirectCloseReason reason);
// The media path of a voice channel (server unless it says direct).
[[nodiscard]] model::VoicePath voice_path_of(const model::Channel& channel);
// A channel whose path changed: the members in it are told to join again
// ("voiceRoomReset", reason "pathChanged").
void announce_path_change(App& app, const model::Channel& channel);

}  // namespace oru::chat
