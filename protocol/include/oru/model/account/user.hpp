#pragma once

// Users, their guild memberships and roles, presence, relationships, direct-message
// channels and read states.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oru/model/common/box.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/common/permissions.hpp"
#include "oru/model/common/tags.hpp"

namespace oru::model {

// A user account as others see it.
struct User {
    Snowflake id;
    std::string username;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar;
    std::optional<std::string> banner;
    std::optional<std::string> bio;
    bool bot = false;
    bool deleted = false;
    bool hd_media = false;
    TierId tier = TierId::free;
    std::vector<BadgeId> badges;
    OptionalBox<WornTag> tag;

    friend bool operator==(const User&, const User&) = default;
};

// A guild role. `color` is 0xRRGGBB, 0 for no colour.
struct Role {
    Snowflake id;
    Snowflake guild_id;
    std::string name;
    std::uint32_t color = 0;
    std::int32_t position = 0;
    Permissions permissions;
    bool hoist = false;
    bool mentionable = false;

    friend bool operator==(const Role&, const Role&) = default;
};

// A user's membership in a guild.
struct Member {
    Snowflake user_id;
    Snowflake guild_id;
    std::optional<std::string> nick;
    std::vector<Snowflake> role_ids;
    std::uint64_t joined_at = 0;  // Unix milliseconds
    std::optional<std::string> avatar;
    std::optional<std::string> banner;
    std::optional<GuildTag> tag;

    friend bool operator==(const Member&, const Member&) = default;
};

// A member together with its user.
struct GuildMember {
    Member member;
    User user;

    friend bool operator==(const GuildMember&, const GuildMember&) = default;
};

// One device on which a user is present.
struct Device {
    Platform platform = Platform::unknown;
    std::optional<DeviceForm> form;

    friend bool operator==(const Device&, const Device&) = default;
};

// A user's presence.
struct PresenceUpdate {
    Snowflake user_id;
    PresenceStatus status = PresenceStatus::offline;
    std::uint64_t version = 0;
    std::vector<Platform> platforms;
    std::vector<Device> devices;

    friend bool operator==(const PresenceUpdate&, const PresenceUpdate&) = default;
};

// A friend, a friend request received or sent, or a block.
struct Relationship {
    User user;
    RelationshipKind kind = RelationshipKind::unknown;
    std::uint64_t since = 0;  // Unix milliseconds
    std::optional<PresenceUpdate> presence;

    friend bool operator==(const Relationship&, const Relationship&) = default;
};

// A direct-message conversation, one-to-one or a group.
struct DmChannel {
    Snowflake id;
    std::vector<User> recipients;
    std::optional<Snowflake> owner_id;
    std::optional<std::string> name;
    std::optional<Snowflake> last_message_id;

    friend bool operator==(const DmChannel&, const DmChannel&) = default;
};

// The read position of one channel.
struct ReadState {
    Snowflake channel_id;
    std::optional<Snowflake> last_read_message_id;
    std::optional<Snowflake> last_message_id;
    std::uint32_t unread_count = 0;
    std::uint32_t mention_count = 0;

    friend bool operator==(const ReadState&, const ReadState&) = default;
};

}  // namespace oru::model
