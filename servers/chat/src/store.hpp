#pragma once

// Reading and writing the service's records. Records the client reads are stored as
// the protocol codec's JSON text and read back with the same codec.

#include "app.hpp"

#include "oru/json/document.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/guild/guild.hpp"
#include "oru/model/message/message.hpp"
#include "oru/model/common/permissions.hpp"
#include "oru/model/account/user.hpp"

#include <optional>
#include <string>
#include <vector>

namespace oru::chat {

template <class T>
T parse_stored(const std::string& text) {
    auto r = json::from_text<T>(text);
    if (!r) throw DbError{"stored record unreadable: " + r.error().text()};
    return std::move(*r);
}

// Records as one JSON array, each by its own writer.
template <class T>
std::string list_json(const std::vector<T>& items) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& i : items) json::Codec<T>::write(w, i);
    w.end_array();
    return out;
}

// A request body read as a record; a reply of 400 with the reader's message when it
// does not read.
template <class T>
T parse_body(const Request& req) {
    auto r = json::from_text<T>(req.body);
    if (!r) throw ReplyError{bad_request("body", r.error().text())};
    return std::move(*r);
}

std::optional<model::User> load_user(App& app, model::Snowflake id);
model::User require_user(App& app, model::Snowflake id);
void save_user(App& app, const model::User& user);
std::optional<model::Snowflake> user_by_name(App& app, std::string_view username);

std::optional<model::Guild> load_guild(App& app, model::Snowflake id);
void save_guild(App& app, const model::Guild& guild);
std::vector<model::Guild> guilds_of(App& app, model::Snowflake user);
std::vector<model::Channel> guild_channels(App& app, model::Snowflake guild);
std::optional<model::Channel> load_channel(App& app, model::Snowflake id);
void save_channel(App& app, const model::Channel& channel);
std::vector<model::Role> guild_roles(App& app, model::Snowflake guild);
std::optional<model::Role> load_role(App& app, model::Snowflake id);
void save_role(App& app, const model::Role& role);
std::optional<model::Member> load_member(App& app, model::Snowflake guild, model::Snowflake user);
std::vector<model::Member> guild_members(App& app, model::Snowflake guild);
void save_member(App& app, const model::Member& member);
std::vector<model::Snowflake> guild_member_ids(App& app, model::Snowflake guild);

// A guild as one member sees it, with the roles and channels that decide rights.
struct GuildView {
    model::Guild guild;
    std::vector<model::Role> roles;
    model::Member member;
    model::Permissions base;
    model::Permissions in(const model::Channel& channel) const;
};
// The viewer's view of a guild; 404 when the guild does not exist or the viewer is
// no member.
GuildView guild_view(App& app, model::Snowflake guild, model::Snowflake viewer);
// 403 unless the viewer holds the permission at guild level.
void require(const GuildView& view, model::Permission p);

// What others see of the user now, with the version it was set at.
model::PresenceUpdate current_presence(App& app, model::Snowflake user);
model::GuildSnapshot guild_snapshot(App& app, model::Snowflake guild, model::Snowflake viewer);

// A channel someone writes to or reads: a guild channel or a direct conversation.
struct ChannelAccess {
    model::Snowflake channel_id;
    std::optional<model::Snowflake> guild_id;  // none for a direct conversation
    model::Permissions permissions;
    std::optional<model::Channel> channel;
};
// 404 when the channel does not exist or the viewer cannot see it.
ChannelAccess channel_access(App& app, model::Snowflake channel, model::Snowflake viewer);
void require(const ChannelAccess& access, model::Permission p);
// Everyone who may see the channel.
std::vector<model::Snowflake> channel_audience(App& app, model::Snowflake channel);

std::optional<model::DmChannel> load_dm(App& app, model::Snowflake id);
std::vector<model::DmChannel> dms_of(App& app, model::Snowflake user);
std::vector<model::Snowflake> dm_recipient_ids(App& app, model::Snowflake id);

// Relationships of a user: friends and requests, and the users they block.
std::vector<model::Relationship> relationships_of(App& app, model::Snowflake user, bool blocked);
std::optional<model::Relationship> relationship(App& app, model::Snowflake user, model::Snowflake other);

model::ReadState read_state(App& app, model::Snowflake user, model::Snowflake channel);
std::vector<model::ReadState> read_states_of(App& app, model::Snowflake user);

std::optional<model::Message> load_message(App& app, model::Snowflake channel, model::Snowflake id);
// Writes the message's stored form over the row it has.
void store_message(App& app, const model::Message& m);
// The author's current profile in the message.
void with_author(App& app, model::Message& m);
// The message's reactions as the viewer sees them (`me` set on their own).
void fill_reactions(App& app, model::Message& message, model::Snowflake viewer);
// The poll's results as the viewer sees them (`me` on their own answers); a poll past
// its end reads as closed.
void fill_poll(App& app, model::Message& message, model::Snowflake viewer);

// Removes the attachments matching an SQL condition on `?1` (records and files).
void remove_attachments(App& app, std::string_view where, std::uint64_t value);
// Removes the uploads that no message took within their lifetime.
void purge_unused_uploads(App& app);

}  // namespace oru::chat
