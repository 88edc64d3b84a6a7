#pragma once

// Guilds and what they hold: tags and their styles, channels with their voice
// settings and permission overwrites, custom emojis, invites, webhooks, snapshots.

#include "oru/codec/account/user.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/codec/voice/voice.hpp"
#include "oru/json/record.hpp"
#include "oru/model/common/tags.hpp"
#include "oru/model/guild/guild.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::TagGradient)
ORU_JSON_DECLARE_RECORD(oru::model::TagStyle)
ORU_JSON_DECLARE_RECORD(oru::model::GuildTag)
ORU_JSON_DECLARE_RECORD(oru::model::WornTag)
ORU_JSON_DECLARE_RECORD(oru::model::RawEmoji)
ORU_JSON_DECLARE_RECORD(oru::model::Guild)
ORU_JSON_DECLARE_RECORD(oru::model::VoiceSettings)
ORU_JSON_DECLARE_RECORD(oru::model::PermissionOverwrite)
ORU_JSON_DECLARE_RECORD(oru::model::Channel)
ORU_JSON_DECLARE_RECORD(oru::model::CustomEmoji)
ORU_JSON_DECLARE_RECORD(oru::model::Invite)
ORU_JSON_DECLARE_RECORD(oru::model::ChannelPermissions)
ORU_JSON_DECLARE_RECORD(oru::model::GuildSnapshot)

// The target of a permission overwrite, adjacently tagged: the kind ("role" or
// "member") under "type" and the id under "id", in either order; or the array
// [kind, id]. Its expected text is "adjacently tagged enum OverwriteTarget".
template <>
struct oru::json::Codec<oru::model::OverwriteTarget> {
    using T = model::OverwriteTarget;
    ORU_JSON_CODEC_FUNCTIONS
};

namespace oru::codec {

// The guild as the front end's snapshot writes it: description always, as null when
// none (the default writer leaves it out).
std::string guild_snapshot_json(const model::Guild& guild);

}  // namespace oru::codec
