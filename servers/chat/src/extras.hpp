#pragma once

// Routes of a guild's extras (webhooks, custom emoji, GIFs, linked ids, the public
// directory and join requests, reports) and of the account's own end (deletion,
// restore, name, consents).

#include "app.hpp"

#include "oru/model/common/tags.hpp"
#include "oru/model/guild/guild.hpp"
#include "oru/model/message/message.hpp"

#include <vector>

#include <string>
#include <optional>
#include <string_view>

namespace oru::chat {

void add_extra_routes(Router& r);
void add_webhook_routes(Router& r);
void add_emoji_routes(Router& r);
void add_gif_routes(Router& r);
// A GIF of the service's own catalogue by its id, as the GIF pages give it.
std::optional<model::Gif> local_gif(std::string_view provider, std::string_view id);
bool local_gif_provider(std::string_view provider);
void add_directory_routes(Router& r);
void add_account_extra_routes(Router& r);
void add_report_routes(Router& r);

// Keeps an uploaded image (PNG, JPEG, GIF or WebP) as the owner's image of this kind;
// its hash names it, served at "/v1/media/{kind}/{owner}/{hash}".
std::string keep_image(App& app, const Request& req, std::string_view kind, model::Snowflake owner);

// A custom emoji of a reaction made to name the stored emoji; 400 when no guild has it.
model::EmojiRef resolve_custom_emoji(App& app, model::EmojiRef emoji);

// The guild's custom emoji, oldest first.
std::vector<model::CustomEmoji> guild_emojis(App& app, model::Snowflake guild);

// Deletes the accounts whose deletion has come due; returns how many went.
std::size_t purge_due_deletions(App& app);

}  // namespace oru::chat
