/*
 * Checks how a member's permissions are worked out, first for the guild and then for a channel. A
 * fixture builds a guild with four roles and the lookup that the calculations read; small helpers
 * make members and overwrites for it. The channel table starts from the guild set and applies the
 * overwrites for everyone, then for the member's roles, then for the member. Owner and
 * administrator bypass those steps and hold the full set.
 */
#include "oru/model/guild/permission_rules.hpp"

#include <gtest/gtest.h>

namespace {

using namespace oru::model;

// Also the id of the @everyone role, so an overwrite with this id as its role target applies to
// the whole guild.
constexpr Snowflake guild_id{100};
constexpr Snowflake owner{1};
constexpr Snowflake me{2};
constexpr Snowflake mods{200};
constexpr Snowflake muted{201};
constexpr Snowflake admins{202};

// ORs the flags together, so repeats don't matter and an empty list gives the empty set.
Permissions P(std::initializer_list<Permission> flags) {
    Permissions p;
    for (auto f : flags) p |= Permissions::of(f);
    return p;
}

const Permissions view = P({Permission::VIEW_CHANNEL});
const Permissions send = P({Permission::SEND_MESSAGES});
const Permissions view_send = P({Permission::VIEW_CHANNEL, Permission::SEND_MESSAGES});

// The lookup is built last, once the guild's owner and the roles are in place. A test that edits
// the roles afterwards builds it again.
struct Fixture {
    Guild guild;
    std::vector<Role> roles;
    RoleLookup lookup;

    explicit Fixture(Permissions everyone = view_send) {
        guild.id = guild_id;
        guild.owner_id = owner;
        roles = {
            Role{guild_id, guild_id, "@everyone", 0, 0, everyone, false, false},
            Role{mods, guild_id, "mods", 0, 2, P({Permission::MANAGE_MESSAGES, Permission::KICK_MEMBERS}), false,
                 false},
            Role{muted, guild_id, "muted", 0, 1, Permissions{}, false, false},
            Role{admins, guild_id, "admins", 0, 3, P({Permission::ADMINISTRATOR}), false, false},
        };
        lookup = build_role_lookup(guild, roles);
    }
};

// The @everyone role is not listed in role_ids; the calculation adds it without being told.
Member member(Snowflake user, std::vector<Snowflake> roles = {}) {
    Member m;
    m.user_id = user;
    m.guild_id = guild_id;
    m.role_ids = std::move(roles);
    return m;
}

// Allow comes before deny. Both have the same type, so swapped arguments compile and reverse the
// meaning; a {} at a call site leaves that side empty.
PermissionOverwrite role_ow(Snowflake id, Permissions allow, Permissions deny) {
    return PermissionOverwrite{RoleTarget{id}, allow, deny};
}
PermissionOverwrite member_ow(Snowflake id, Permissions allow, Permissions deny) {
    return PermissionOverwrite{MemberTarget{id}, allow, deny};
}

TEST(BasePermissions, OwnerAndAdministratorHoldEveryNamedFlag) {
    const Fixture f;
    EXPECT_EQ(base_permissions(f.lookup, member(owner)), Permissions::all());
    EXPECT_EQ(base_permissions(f.lookup, member(me, {admins})), Permissions::all());
    // 29 flags fill bits 0 to 28, so a new flag changes this number. The highest named bit is
    // checked at the end of the file.
    EXPECT_EQ(Permissions::all().bits, (1ULL << 29) - 1);
}

TEST(BasePermissions, EveryoneRoleOredWithOwnRolesUnknownRolesIgnored) {
    const Fixture f;
    EXPECT_EQ(base_permissions(f.lookup, member(me)), view_send);
    // Role 999 is not in the lookup. It adds nothing and does not disturb the other roles, so a
    // stale id in a member is harmless here.
    EXPECT_EQ(base_permissions(f.lookup, member(me, {mods, Snowflake{999}})),
              view_send | P({Permission::MANAGE_MESSAGES, Permission::KICK_MEMBERS}));
}

TEST(BasePermissions, GuildWithoutEveryoneRoleGivesOnlyOwnRoles) {
    Fixture f;
    // Relies on @everyone being the first role in the fixture.
    f.roles.erase(f.roles.begin());
    f.lookup = build_role_lookup(f.guild, f.roles);
    EXPECT_EQ(base_permissions(f.lookup, member(me)), Permissions{});
}

struct ChannelCase {
    const char* name;
    std::vector<PermissionOverwrite> overwrites;
    std::vector<Snowflake> my_roles;
    Permissions expected;
};

class ChannelPermissionsTable : public ::testing::TestWithParam<ChannelCase> {};

// The member is neither the owner nor, apart from the last case, an administrator, so the
// overwrites do take effect.
TEST_P(ChannelPermissionsTable, AppliesEveryoneThenRolesThenMember) {
    const Fixture f;
    Channel channel;
    channel.id = Snowflake{300};
    channel.guild_id = guild_id;
    channel.permission_overwrites = GetParam().overwrites;
    EXPECT_EQ(member_channel_permissions(f.lookup, member(me, GetParam().my_roles), channel).bits,
              GetParam().expected.bits)
        << GetParam().name;
}

const Permissions mods_perms = P({Permission::MANAGE_MESSAGES, Permission::KICK_MEMBERS});

// Trace of "member deny beats role allow": the guild set is view, send and the two mods flags; the
// everyone overwrite takes send away, the mods overwrite gives it back, and the member overwrite
// removes it for good. Between roles the allow wins whatever their rank. Losing VIEW_CHANNEL
// empties the whole set, so send does not survive alone, yet a role allow of that bit brings the
// other permissions back.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelPermissionsTable,
    ::testing::Values(
        ChannelCase{"no overwrites keeps the guild set", {}, {}, view_send},
        ChannelCase{"everyone deny removes the bit", {role_ow(guild_id, {}, send)}, {}, view},
        ChannelCase{"role allow restores what everyone denied",
                    {role_ow(guild_id, {}, send), role_ow(mods, send, {})},
                    {mods},
                    view_send | mods_perms},
        ChannelCase{"member deny beats role allow",
                    {role_ow(guild_id, {}, send), role_ow(mods, send, {}), member_ow(me, {}, send)},
                    {mods},
                    view | mods_perms},
        ChannelCase{"roles combine: an allow of one role beats a deny of another",
                    {role_ow(muted, {}, send), role_ow(mods, send, {})},
                    {mods, muted},
                    view_send | mods_perms},
        ChannelCase{"a role the member lacks does not apply", {role_ow(mods, {}, send)}, {}, view_send},
        ChannelCase{"member allow grants beyond roles",
                    {member_ow(me, P({Permission::ATTACH_FILES}), {})},
                    {},
                    view_send | P({Permission::ATTACH_FILES})},
        ChannelCase{"another member's overwrite does not apply", {member_ow(Snowflake{3}, {}, view)}, {}, view_send},
        ChannelCase{"without VIEW_CHANNEL nothing is left", {role_ow(guild_id, {}, view)}, {}, Permissions{}},
        ChannelCase{"role allow of VIEW_CHANNEL opens a private channel",
                    {role_ow(guild_id, {}, view), role_ow(mods, view, {})},
                    {mods},
                    view_send | mods_perms},
        ChannelCase{"member overwrite naming a role id is not a role overwrite",
                    {member_ow(mods, {}, send)},
                    {mods},
                    view_send | mods_perms},
        ChannelCase{"administrator ignores every deny",
                    {role_ow(guild_id, {}, view), member_ow(me, {}, view)},
                    {admins},
                    Permissions::all()}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ChannelPermissions, OwnerIgnoresDenies) {
    const Fixture f;
    Channel channel;
    // One deny targets everyone and one the owner in person; neither counts, because ownership is
    // settled before overwrites are looked at.
    channel.permission_overwrites = {role_ow(guild_id, {}, view), member_ow(owner, {}, view)};
    EXPECT_EQ(member_channel_permissions(f.lookup, member(owner), channel), Permissions::all());
}

TEST(PermissionNames, FollowBitOrder) {
    EXPECT_EQ(Permissions::bit(Permission::VIEW_CHANNEL), 1u);
    EXPECT_EQ(Permissions::bit(Permission::ADMINISTRATOR), 1ULL << 24);
    EXPECT_EQ(Permissions::bit(Permission::MANAGE_EXPRESSIONS), 1ULL << 28);
    // The index in the name table is the bit number, so table and enum must keep the same order:
    // entry 24 names the flag 1 << 24.
    EXPECT_EQ(permission_names[24], "ADMINISTRATOR");
    EXPECT_EQ(permission_names[28], "MANAGE_EXPRESSIONS");
}

}  // namespace
