/*
 * Holds the chat database's SQL as four scripts, one per schema version, and hands them out as an
 * ordered list. Rows that hang on a guild or user mostly go with it through ON DELETE CASCADE,
 * which SQLite carries out only on connections that have foreign keys switched on. Some ids carry
 * no reference: messages.channel_id names neither channels nor dm_channels, so deleting a channel
 * leaves its messages and attachment rows for the caller to remove. Usernames and e-mails compare
 * without ASCII case, so "Sam" and "sam" clash. The partial index on nonce rejects a repeat by one
 * author in one channel, while messages without a nonce never clash.
 */
#include "schema.hpp"

#include <array>

namespace oru::chat {

namespace {
// Records the client reads are kept as their JSON text in `data`, written by the
// protocol codec; the columns beside it are what queries filter and sort on.
constexpr std::string_view v1 = R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  data TEXT NOT NULL,
  preferences TEXT,
  notification_settings TEXT
);
CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE TABLE tickets (
  ticket_hash TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE guilds (
  id INTEGER PRIMARY KEY,
  owner_id INTEGER NOT NULL,
  data TEXT NOT NULL
);
CREATE TABLE channels (
  id INTEGER PRIMARY KEY,
  guild_id INTEGER NOT NULL REFERENCES guilds(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  data TEXT NOT NULL
);
CREATE INDEX channels_guild ON channels(guild_id);
CREATE TABLE roles (
  id INTEGER PRIMARY KEY,
  guild_id INTEGER NOT NULL REFERENCES guilds(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  data TEXT NOT NULL
);
CREATE INDEX roles_guild ON roles(guild_id);
CREATE TABLE members (
  guild_id INTEGER NOT NULL REFERENCES guilds(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  joined_at INTEGER NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (guild_id, user_id)
);
CREATE INDEX members_user ON members(user_id);
CREATE TABLE dm_channels (
  id INTEGER PRIMARY KEY,
  owner_id INTEGER,
  name TEXT,
  last_message_id INTEGER
);
CREATE TABLE dm_recipients (
  channel_id INTEGER NOT NULL REFERENCES dm_channels(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (channel_id, user_id)
);
CREATE INDEX dm_recipients_user ON dm_recipients(user_id);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  channel_id INTEGER NOT NULL,
  author_id INTEGER NOT NULL,
  nonce TEXT,
  data TEXT NOT NULL
);
CREATE INDEX messages_channel ON messages(channel_id, id);
CREATE UNIQUE INDEX messages_nonce ON messages(channel_id, author_id, nonce) WHERE nonce IS NOT NULL;
CREATE TABLE reactions (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  emoji_key TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  emoji TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (message_id, emoji_key, user_id)
);
CREATE TABLE read_states (
  user_id INTEGER NOT NULL,
  channel_id INTEGER NOT NULL,
  last_read_message_id INTEGER,
  PRIMARY KEY (user_id, channel_id)
);
CREATE TABLE relationships (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  other_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  since INTEGER NOT NULL,
  PRIMARY KEY (user_id, other_id)
);
CREATE TABLE invites (
  code TEXT PRIMARY KEY,
  guild_id INTEGER NOT NULL REFERENCES guilds(id) ON DELETE CASCADE,
  data TEXT NOT NULL
);
CREATE INDEX invites_guild ON invites(guild_id);
CREATE TABLE attachments (
  id INTEGER PRIMARY KEY,
  channel_id INTEGER NOT NULL,
  uploader_id INTEGER NOT NULL,
  message_id INTEGER,
  data TEXT NOT NULL
);
)sql";

// Bans, bots (accounts whose sessions are their tokens), poll votes, and the
// administrator flag and translation settings of accounts.
constexpr std::string_view v2_guild_tools = R"sql(
ALTER TABLE users ADD COLUMN admin INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN translation TEXT;
CREATE TABLE bans (
  guild_id INTEGER NOT NULL REFERENCES guilds(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL,
  banned_by INTEGER,
  reason TEXT,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (guild_id, user_id)
);
CREATE TABLE bots (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  guild_id INTEGER NOT NULL REFERENCES guilds(id) ON DELETE CASCADE,
  creator_id INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX bots_guild ON bots(guild_id);
CREATE TABLE poll_votes (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL,
  answer_id INTEGER NOT NULL,
  PRIMARY KEY (message_id, user_id, answer_id)
);
)sql";

// The audit log, webhooks, custom emoji, linked ids, join requests, reports, and an
// account's pending deletion, consents and plan tier.
constexpr std::string_view v3_guild_extras = R"sql(
ALTER TABLE users ADD COLUMN deletion_due_at INTEGER;
ALTER TABLE users ADD COLUMN consents TEXT;
ALTER TABLE users ADD COLUMN tier TEXT;
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY,
  guild_id INTEGER NOT NULL REFERENCES guilds(id) ON DELETE CASCADE,
  actor_id INTEGER,
  target_user_id INTEGER,
  grp TEXT NOT NULL,
  data TEXT NOT NULL
);
CREATE INDEX audit_log_guild ON audit_log(guild_id, id);
CREATE TABLE webhooks (
  id INTEGER PRIMARY KEY,
  guild_id INTEGER NOT NULL REFERENCES guilds(id) ON DELETE CASCADE,
  channel_id INTEGER NOT NULL,
  token_hash TEXT NOT NULL,
  data TEXT NOT NULL
);
CREATE INDEX webhooks_channel ON webhooks(channel_id);
CREATE TABLE webhook_images (
  hash TEXT PRIMARY KEY,
  content_type TEXT NOT NULL,
  bytes BLOB NOT NULL
);
CREATE TABLE emojis (
  id INTEGER PRIMARY KEY,
  guild_id INTEGER NOT NULL REFERENCES guilds(id) ON DELETE CASCADE,
  content_type TEXT NOT NULL,
  image BLOB NOT NULL,
  data TEXT NOT NULL
);
CREATE INDEX emojis_guild ON emojis(guild_id);
CREATE TABLE linked_ids (
  guild_id INTEGER NOT NULL REFERENCES guilds(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  external_id TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (guild_id, provider, external_id)
);
CREATE TABLE join_requests (
  id INTEGER PRIMARY KEY,
  guild_id INTEGER NOT NULL REFERENCES guilds(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  message TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE (guild_id, user_id)
);
CREATE TABLE reports (
  id INTEGER PRIMARY KEY,
  guild_id INTEGER,
  reporter_id INTEGER NOT NULL,
  status TEXT NOT NULL,
  data TEXT NOT NULL
);
CREATE INDEX reports_guild ON reports(guild_id, id);
)sql";

// The server mute and deafen moderators give a guild's members: kept across the members'
// voice connections and the server's restarts (a member still in its call through one is
// held to them again).
constexpr std::string_view v4_voice_moderation = R"sql(
CREATE TABLE voice_moderation (
  guild_id INTEGER NOT NULL REFERENCES guilds(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL,
  mute INTEGER NOT NULL,
  deaf INTEGER NOT NULL,
  PRIMARY KEY (guild_id, user_id)
);
)sql";

// The position is the version a script starts from: steps[0] takes an empty database from 0 to 1,
// steps[3] takes 3 to 4, so a database at version 2 needs the last two. Order matters because
// later scripts alter and reference tables made by v1. The size is written out, so a fifth script
// needs the 4 raised as well, or the array does not compile; a size raised without a script would
// leave an empty entry at the end. A NOT NULL column added to an existing table needs a default,
// as users.admin has, because SQLite refuses the ALTER otherwise.
constexpr std::array<std::string_view, 4> steps = {v1, v2_guild_tools, v3_guild_extras, v4_voice_moderation};
}  // namespace

// The span looks into a constant array of string literals, so it stays valid for the whole run and
// the caller frees nothing. Its size is also the newest version number, 4 here. Entries can hold
// many statements separated by semicolons, so whoever applies one has to run the text to its end;
// preparing it as a single SQLite statement would compile just the first CREATE or ALTER. The
// scripts use plain CREATE TABLE without IF NOT EXISTS, so running one twice fails, and the
// version has to move together with the tables.
std::span<const std::string_view> schema_migrations() { return steps; }

}  // namespace oru::chat
