/*
 * Fills a database with a small demo world and returns the login for it. The presence of the demo
 * username decides whether anything is built, and the administrator flag is set on both paths.
 * Accounts, guild, role and membership are written inside one transaction, and the opening
 * messages are posted after it commits.
 */
#include "seed.hpp"

#include "accounts.hpp"
#include "oru/codec/message/requests.hpp"
#include "store.hpp"

#include "oru/codec/account/user.hpp"

namespace oru::chat {

model::GuildSnapshot create_guild(App& app, model::Snowflake owner, std::string name);
model::Channel create_channel(App& app, model::Snowflake guild, model::ChannelKind kind, std::string name);
model::Member join_guild(App& app, model::Snowflake guild, model::Snowflake user);
model::Message post_message(App& app, const ChannelAccess& access, model::Snowflake author,
                            const model::CreateMessageRequest& body);

DemoAccount seed_demo(App& app) {
    DemoAccount demo{"demo", app.config.demo_password};
    // The demo account is the service's administrator (also in data folders made
    // before accounts had the flag).
    auto make_admin = [&] {
        app.db->prepare("UPDATE users SET admin = 1 WHERE username = ?1").bind(1, demo.username).run();
    };
    // An existing account is left as it is apart from the flag; the password returned is the
    // configured one.
    if (user_by_name(app, demo.username)) {
        make_admin();
        return demo;
    }
    // The name check above takes the demo user as proof that the guild exists too, so both are
    // committed together.
    Database::Transaction tx(*app.db);
    auto me = create_account(app, demo.username, "demo@oru.invalid", demo.password, true, "Demo User");
    auto sam = create_account(app, "sam", "sam@oru.invalid", random_token(18), true, "Sam");
    auto snapshot = create_guild(app, me.id, "Oru Demo");
    auto guild = snapshot.guild.id;
    join_guild(app, guild, sam.id);
    create_channel(app, guild, model::ChannelKind::text, "random");
    model::Role mods;
    mods.id = app.next_id();
    mods.guild_id = guild;
    mods.name = "Moderators";
    mods.color = 0x3BA55C;
    mods.position = 1;
    mods.hoist = true;
    mods.permissions = model::Permissions::of(model::Permission::MANAGE_MESSAGES) |
                       model::Permissions::of(model::Permission::KICK_MEMBERS);
    save_role(app, mods);
    // Dereferenced without a check, so this relies on join_guild having stored Sam's member
    // record.
    auto member = *load_member(app, guild, sam.id);
    member.role_ids.push_back(mods.id);
    save_member(app, member);
    make_admin();
    tx.commit();
    // The snapshot predates "random", so this is a channel create_guild made itself, and there
    // must be at least one.
    auto general = snapshot.channels.front().id;
    const std::pair<model::Snowflake, const char*> history[] = {
        {sam.id, "Welcome to the demo guild!"},
        {me.id, "Thanks, Sam. Everything here runs on a local stand-in server."},
        {sam.id, "Try sending a message, reacting, or creating a channel."},
    };
    for (const auto& [author, text] : history) {
        model::CreateMessageRequest body;
        body.content = text;
        post_message(app, channel_access(app, general, author), author, body);
    }
    return demo;
}

}  // namespace oru::chat
