// Desktop notifications: their texts, their links and the planner's decisions.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "oru/client_core/client.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/client_core/notifications.hpp"

namespace cc = oru::client_core;
namespace gw = oru::client_core::gateway;
namespace n = oru::client_core::notifications;
namespace m = oru::model;
using m::Snowflake;

// Blanks of either kind are trimmed at the ends and a run of them becomes one space. Direction
// controls vanish without leaving a space, since they could make a name display in another order
// than it is stored.
TEST(NotificationTexts, CleaningNames) {
    // Two leading spaces, two no-break spaces, a right-to-left override, a line feed.
    EXPECT_EQ(n::clean_notification_text("  Ada\u00a0\u00a0\u202eLove\n"), "Ada Love");
    // The control byte and the tab together leave a single space.
    EXPECT_EQ(n::clean_notification_text("a\x01\tb"), "a b");
    EXPECT_EQ(n::clean_notification_text("\u2066x\u2069"), "x");
    // Joiners and other format characters stay.
    EXPECT_EQ(n::clean_notification_text("👩\u200d💻"), "👩\u200d💻");
    // Both parts are cleaned before they are joined. The override inside the channel name goes
    // without splitting the word.
    EXPECT_EQ(n::join_notification_title(" Guild\n", "gen\u202eeral"), "Guild · #general");
}

// Language numbers choose the wording: 0 is Turkish, 1 English, 2 German, 3 French and 4 Spanish.
// The number 9 gets the Turkish text as well.
TEST(NotificationTexts, LanguagesAndCounts) {
    struct Case {
        std::uint8_t language;
        std::string got;
        std::string_view want;
    };
    // The last argument of the reactions text is how many others reacted: 0 names the emoji, 1
    // takes the singular and 3 the plural. A message body cleans the sender's name but leaves the
    // text as given, so "hi\n" keeps its line feed, and no text at all gives the general wording.
    const Case cases[] = {
        {1, n::nudge_notification_text(1, "Ada"), "Ada is nudging you!"},
        {3, n::nudge_notification_text(3, "Ada"), "Ada te fait signe\u202f!"},
        {9, n::nudge_notification_text(9, "Ada"), "Ada seni uyandırıyor!"},
        {4, n::friend_request_notification_text(4, " Ada "), "Ada te ha enviado una solicitud de amistad"},
        {1, n::reactions_notification_text(1, "Ada", "👍", 0), "Ada reacted 👍 to your message"},
        {1, n::reactions_notification_text(1, "Ada", "👍", 1), "Ada and 1 other reacted to your message"},
        {1, n::reactions_notification_text(1, "Ada", "👍", 3), "Ada and 3 others reacted to your message"},
        {0, n::reactions_notification_text(0, "Ada", "👍", 1), "Ada ve 1 kişi daha mesajına tepki verdi"},
        {2, n::reactions_notification_text(2, "Ada", "👍", 1),
         "Ada und 1 weitere Person haben auf deine Nachricht reagiert"},
        {2, n::reaction_notification_body(2, false, "Ada", "👍", 3), "Neue Reaktion auf deine Nachricht"},
        {1, n::reaction_notification_tag(Snowflake{42}), "reaction-42"},
        {1, n::message_notification_body(1, "A\nb", std::nullopt), "New message"},
        {1, n::message_notification_body(1, "A\nb", "hi\n"), "A b: hi\n"},
    };
    // The language is printed as an int because a std::uint8_t would be streamed as a character.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << int(c.language);
}

// Arguments in order: whether previews are on, the language, the sender, the text, the number of
// attachments and the names for mentions.
TEST(NotificationTexts, MessagePreview) {
    const std::map<Snowflake, std::string> names{{Snowflake{5}, "Bob"}};
    // Only user 5 is in the map, so <@5> becomes @Bob while <@6> stays as it was written.
    EXPECT_EQ(n::notification_preview_text(true, 1, "Ada", "hi <@5> and <@6>", 0, names), "Ada: hi @Bob and <@6>");
    // With previews off, neither the sender nor the text gets into the body.
    EXPECT_EQ(n::notification_preview_text(false, 2, "Ada", "secret", 0, names), "Neue Nachricht");
    // Text of nothing but blanks counts as empty, so the attachments speak for the message. With
    // no attachments either, as in the next call, the general wording is left.
    EXPECT_EQ(n::notification_preview_text(true, 1, "Ada", " \n ", 2, names), "Ada: 📎 File");
    EXPECT_EQ(n::notification_preview_text(true, 1, "Ada", "", 0, names), "New message");
    // A mention whose number does not fit 64 bits stays text.
    EXPECT_EQ(n::notification_preview_text(true, 1, "A", "<@99999999999999999999>", 0, names),
              "A: <@99999999999999999999>");
    // 180 characters at most, counted as characters, not bytes.
    std::string long_text;
    // Each é takes two bytes in UTF-8, so a limit counted in bytes would cut this text at about
    // half the expected length.
    for (int i = 0; i < 200; ++i) long_text += "é";
    const auto body = n::notification_preview_text(true, 1, "A", long_text, 0, names);
    std::string want = "A: ";
    // The ellipsis counts towards the limit: 179 characters and the mark make 180. The sender's
    // "A: " in front does not count.
    for (int i = 0; i < 179; ++i) want += "é";
    EXPECT_EQ(body, want + "…");
    // A text of exactly 180 characters is not cut and gets no ellipsis.
    std::string exact(180, 'x');
    EXPECT_EQ(n::notification_preview_text(true, 1, "A", exact, 0, names), "A: " + exact);
}

TEST(NotificationTexts, DeepLinks) {
    // A guild link holds the guild, then the channel. The message is a query at the end, left out
    // when there is none.
    EXPECT_EQ(n::fmt_deep_link(n::ChannelLink{Snowflake{1}, Snowflake{2}, Snowflake{3}}),
              "vell://channel/1/2?message=3");
    EXPECT_EQ(n::fmt_deep_link(n::ChannelLink{Snowflake{1}, Snowflake{2}, std::nullopt}), "vell://channel/1/2");
    EXPECT_EQ(n::fmt_deep_link(n::DirectLink{Snowflake{5}, Snowflake{7}}), "vell://dm/5?message=7");
    EXPECT_EQ(n::fmt_deep_link(n::FriendRequestsLink{}), "vell://friends/requests");
}

namespace {

// These numbers turn up as plain text in the tests: "<@1>" in a message mentions the session's own
// user, and 2 in an avatar path is ada.
constexpr Snowflake me_id{1}, ada_id{2}, bot_id{3}, stranger_id{4};
constexpr Snowflake guild_id{100}, channel_id{200}, hidden_channel{201}, dm_id{300};

m::User user(Snowflake id, std::string name, bool bot = false) {
    m::User u;
    u.id = id;
    u.username = std::move(name);
    u.bot = bot;
    return u;
}

// A client with a session, one guild and one direct channel, all put into its store by hand. The
// tests call the planner or the dispatch directly and never run the io_context, so the session's
// address is not contacted.
struct PlannerFixture : ::testing::Test {
    boost::asio::io_context io;
    std::filesystem::path data;
    cc::ClientPtr client;
    std::uint64_t generation = 0;
    // Message ids start at 1001, apart from the fixed ids above.
    std::uint64_t next_id = 1000;

    PlannerFixture() {
        // mkdtemp writes the directory's final name over the X's, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/oru-notify-XXXXXX";
        data = ::mkdtemp(tmpl);
        auto config = cc::client_config_in("Oru", data, std::make_shared<cc::MemoryCredentialStore>());
        // Fixes the language of the notifications to English, which the expected texts rely on. It
        // must be set before the configuration is moved into the client.
        config.locale = "en-GB";
        client = cc::Client::create(std::move(config), io.get_executor()).value();
        client->begin_session("http://127.0.0.1:1", "t", user(me_id, "me"));
        // Read after the session has begun, so it is that session's number. Snapshots, settings
        // and dispatched events are all handed to the client with it.
        generation = client->generation_counter();

        m::GuildSnapshot s;
        s.guild.id = guild_id;
        s.guild.name = "Guild";
        s.guild.owner_id = me_id;
        for (auto id : {channel_id, hidden_channel}) {
            m::Channel c;
            c.id = id;
            c.guild_id = guild_id;
            c.name = id == channel_id ? "general" : "hidden";
            s.channels.push_back(c);
        }
        for (const auto& u : {user(me_id, "me"), user(ada_id, "ada"), user(bot_id, "bot", true)}) {
            m::GuildMember gm;
            gm.user = u;
            gm.member.user_id = u.id;
            gm.member.guild_id = guild_id;
            if (u.id == ada_id) {
                // Ada has a different name and avatar in the guild than in the direct channel
                // below. A test can therefore tell from "Ada L" or "Ada DM" which source the
                // planner used.
                gm.member.nick = "Ada L";
                gm.member.avatar = "av";
            }
            s.members.push_back(gm);
        }
        // Has to come before the store is edited: at() below throws if the guild is not there yet.
        client->apply_guild_snapshot(generation, std::move(s));
        // The user may see the one channel only.
        client->with_store([](cc::Store& st) {
            auto& g = st.guilds.at(guild_id);
            // Replaces the whole map, so the hidden channel is left with no entry, and that is
            // enough to keep it silent.
            g.channel_permissions = {{channel_id, m::Permissions::of(m::Permission::VIEW_CHANNEL)}};
            m::DmChannel dm;
            dm.id = dm_id;
            auto ada = user(ada_id, "ada");
            ada.display_name = "Ada DM";
            ada.avatar = "dm-av";
            dm.recipients = {ada};
            st.dms.push_back(dm);
            // The stranger is blocked, which the tests for silent messages and nudges depend on.
            st.relationships.push_back(m::Relationship{user(stranger_id, "s"), m::RelationshipKind::blocked, 0, {}});
        });
    }
    ~PlannerFixture() override { std::filesystem::remove_all(data); }

    // Every call takes a new id, so no two messages of a test are taken for the same one.
    m::Message message(Snowflake channel, Snowflake author, std::string content) {
        m::Message msg;
        msg.id = Snowflake{++next_id};
        msg.channel_id = channel;
        msg.author_id = author;
        msg.content = std::move(content);
        return msg;
    }
    // Asks the planner alone, without the gateway's dispatch, so the message is not applied to the
    // store first.
    std::optional<cc::DesktopNotification> plan(m::Message msg) {
        return cc::notification_for_event(*client, m::make_event<m::EventKind::messageCreate>(std::move(msg)));
    }
    // Reactions go to the visible guild channel with the same emoji each time. The message's
    // author travels in the event itself and is the session's user unless a test says otherwise.
    std::optional<cc::DesktopNotification> react(Snowflake by, Snowflake message_id,
                                                 std::optional<Snowflake> author = me_id) {
        m::MessageReaction r;
        r.channel_id = channel_id;
        r.message_id = message_id;
        r.user_id = by;
        r.emoji = m::UnicodeEmoji{"👍"};
        r.message_author_id = author;
        return cc::notification_for_event(*client, m::make_event<m::EventKind::messageReactionAdd>(std::move(r)));
    }
    // Changes a copy of the current settings and puts the whole back, so changes made one after
    // another in a test add up.
    void set_settings(const std::function<void(m::NotificationSettings&)>& change) {
        auto s = client->notification_settings();
        change(s);
        client->set_notification_settings(generation, s);
    }
};

}  // namespace

TEST_F(PlannerFixture, GuildMessageNotificationCarriesItsPlace) {
    auto msg = message(channel_id, ada_id, "hello <@1>");
    // Kept aside because the message is moved into the planner on the next line.
    const auto id = msg.id;
    auto note = plan(std::move(msg));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->kind, cc::NotificationKind::message);  // listed in content only, not in mentions
    EXPECT_EQ(note->guild_id, guild_id);
    EXPECT_EQ(note->channel_id, channel_id);
    EXPECT_EQ(note->message_id, id);
    EXPECT_EQ(note->author_id, ada_id);
    EXPECT_EQ(note->title, "Guild · #general");
    // The author appears by guild nickname, and the mention <@1> is replaced by that member's
    // name.
    EXPECT_EQ(note->body, "Ada L: hello @me");
    // The group is the channel's id, so messages of one channel share a group.
    EXPECT_EQ(note->group, "200");
    EXPECT_EQ(note->deep_link, fmt::format("vell://channel/100/200?message={}", id.value));
    // An avatar set for the guild is addressed by guild, user and avatar: 100, 2 and "av".
    EXPECT_EQ(note->author_avatar, "/v1/media/member-avatars/100/2/av");
    EXPECT_TRUE(note->sound);
}

TEST_F(PlannerFixture, SilentMessages) {
    struct Case {
        std::string_view what;
        m::Message msg;
    };
    auto ephemeral = message(channel_id, ada_id, "x");
    ephemeral.ephemeral = true;
    // Each row differs from a message that does notify in one respect. The blocked author writes
    // in the direct channel where ada's messages come through, so the block alone silences it.
    std::vector<Case> cases{
        {"own message", message(channel_id, me_id, "x")},
        {"ephemeral", ephemeral},
        {"blocked author", message(dm_id, stranger_id, "x")},
        {"channel not viewable", message(hidden_channel, ada_id, "x")},
        {"unknown channel", message(Snowflake{999}, ada_id, "x")},
    };
    for (auto& c : cases) EXPECT_FALSE(plan(c.msg)) << c.what;
    // Done last, because from here on this channel is silent for every message. The same message
    // notifies in other tests while the channel is not being viewed.
    client->set_viewing_channel(channel_id);
    EXPECT_FALSE(plan(message(channel_id, ada_id, "x"))) << "viewed channel";
}

TEST_F(PlannerFixture, MentionsAndRepliesChooseTheKind) {
    auto mention = message(channel_id, ada_id, "x");
    mention.mentions = {me_id};
    // Copied from the mention, so it has the user in its mentions as well as the reply data. Both
    // are needed for the reply kind.
    auto reply = mention;
    reply.reply = m::MessageReply{};
    reply.reply->mention = true;
    reply.reply->author_id = me_id;
    // Has the same reply data, its mention flag included, but an empty mentions list, and so
    // counts as a plain message.
    auto reply_without_mention = message(channel_id, ada_id, "x");
    reply_without_mention.reply = reply.reply;
    EXPECT_EQ(plan(mention)->kind, cc::NotificationKind::mention);
    EXPECT_EQ(plan(reply)->kind, cc::NotificationKind::reply);
    EXPECT_EQ(plan(reply_without_mention)->kind, cc::NotificationKind::message);
    // With plain messages switched off only the mention still notifies.
    set_settings([](m::NotificationSettings& s) { s.global.types.message = false; });
    EXPECT_FALSE(plan(message(channel_id, ada_id, "x")));
    EXPECT_EQ(plan(mention)->kind, cc::NotificationKind::mention);
}

// In a guild of more than a hundred members only mentions notify; the names a
// notification shows are still the guild's: the author's and the mentioned member's
// nicknames, or the message's own copy of an author the guild does not list.
TEST_F(PlannerFixture, MentionInALargeGuildShowsTheGuildsNames) {
    constexpr Snowflake big_guild{110}, big_channel{210}, carol_id{7}, outsider_id{8};
    m::GuildSnapshot s;
    s.guild.id = big_guild;
    s.guild.name = "Big";
    s.guild.owner_id = me_id;
    m::Channel c;
    c.id = big_channel;
    c.guild_id = big_guild;
    c.name = "hall";
    s.channels.push_back(c);
    auto add = [&](m::User u, std::optional<std::string> nick) {
        m::GuildMember gm;
        gm.user = std::move(u);
        // The id is read from gm.user because u has already been moved from.
        gm.member.user_id = gm.user.id;
        gm.member.guild_id = big_guild;
        gm.member.nick = std::move(nick);
        s.members.push_back(std::move(gm));
    };
    add(user(me_id, "me"), std::nullopt);
    add(user(ada_id, "ada"), "Ada in Big");
    add(user(carol_id, "carol"), "Carol in Big");
    // With the three named members this makes 153, well past the hundred. The ids start at 10000
    // so that none meets a named member's.
    for (std::uint64_t i = 0; i < 150; ++i) add(user(Snowflake{10'000 + i}, "m"), std::nullopt);
    client->apply_guild_snapshot(generation, std::move(s));
    client->with_store([&](cc::Store& st) {
        // Without this the first message below would be silent because the channel is hidden, and
        // would say nothing about the guild's size.
        st.guilds.at(big_guild).channel_permissions = {{big_channel, m::Permissions::of(m::Permission::VIEW_CHANNEL)}};
    });

    // The text mentions carol, not the session's user, so it counts as a plain message. The same
    // text with the user in its mentions notifies right after.
    EXPECT_FALSE(plan(message(big_channel, ada_id, "hello <@7>")));
    auto mention = message(big_channel, ada_id, "hello <@7>");
    mention.mentions = {me_id};
    auto note = plan(mention);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->kind, cc::NotificationKind::mention);
    EXPECT_EQ(note->title, "Big · #hall");
    EXPECT_EQ(note->body, "Ada in Big: hello @Carol in Big");

    auto outsider = user(outsider_id, "out");
    outsider.display_name = "Outsider";
    outsider.avatar = "oav";
    auto unlisted = message(big_channel, outsider_id, "hi");
    unlisted.mentions = {me_id};
    // The outsider is not in the snapshot, so the name and avatar can come only from this copy.
    // The avatar path is then the user's own, /avatars/8/oav, with no guild in it.
    unlisted.author = outsider;
    note = plan(unlisted);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->body, "Outsider: hi");
    EXPECT_EQ(note->author_avatar, "/v1/media/avatars/8/oav");
}

TEST_F(PlannerFixture, DirectMessagesAndPreviewsOff) {
    auto note = plan(message(dm_id, ada_id, "psst"));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->kind, cc::NotificationKind::dm);
    EXPECT_FALSE(note->guild_id);
    // The title is the other person's display name from the direct channel, not the guild
    // nickname.
    EXPECT_EQ(note->title, "Ada DM");
    EXPECT_EQ(note->body, "Ada DM: psst");
    EXPECT_EQ(note->deep_link, fmt::format("vell://dm/300?message={}", note->message_id->value));

    set_settings([](m::NotificationSettings& s) { s.global.previews = false; });
    auto dm = plan(message(dm_id, ada_id, "psst"));
    ASSERT_TRUE(dm);
    EXPECT_EQ(dm->body, "New message");
    EXPECT_TRUE(dm->author_avatar);  // a direct message keeps its avatar
    auto guild = plan(message(channel_id, ada_id, "secret"));
    ASSERT_TRUE(guild);
    EXPECT_EQ(guild->body, "New message");
    // With previews off a guild message loses its author's picture too, unlike a direct message.
    EXPECT_FALSE(guild->author_avatar);
}

TEST_F(PlannerFixture, FriendRequestsAndNudges) {
    // The relationship's user has no display name, so the username "kim" is what the body shows.
    auto relationship = [&](m::RelationshipKind kind) {
        return cc::notification_for_event(*client, m::make_event<m::EventKind::relationshipAdd>(
                                                       m::Relationship{user(Snowflake{7}, "kim"), kind, 0, {}}));
    };
    auto incoming = relationship(m::RelationshipKind::incoming);
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->kind, cc::NotificationKind::friendRequest);
    EXPECT_EQ(incoming->title, "Friend request");
    EXPECT_EQ(incoming->body, "kim sent you a friend request");
    EXPECT_EQ(incoming->group, "friends");
    EXPECT_EQ(incoming->deep_link, "vell://friends/requests");
    for (auto kind : {m::RelationshipKind::outgoing, m::RelationshipKind::friend_, m::RelationshipKind::blocked})
        EXPECT_FALSE(relationship(kind));

    // The channel 555 is not in the store and the nudge still notifies. Its name comes from the
    // user sent with the event, hence "ada" and neither the nickname nor "Ada DM".
    auto nudge = cc::notification_for_event(
        *client, m::make_event<m::EventKind::nudge>(m::Nudge{Snowflake{555}, user(ada_id, "ada")}));
    ASSERT_TRUE(nudge);
    EXPECT_EQ(nudge->title, "");
    EXPECT_EQ(nudge->body, "ada is nudging you!");
    EXPECT_EQ(nudge->group, "nudge-555");
    EXPECT_FALSE(nudge->deep_link);
    // The nudge from the blocked stranger gives nothing.
    EXPECT_FALSE(cc::notification_for_event(
        *client, m::make_event<m::EventKind::nudge>(m::Nudge{guild_id, user(stranger_id, "s")})));
}

TEST_F(PlannerFixture, ReactionsAreGroupedPerMessage) {
    const Snowflake mine{5000};
    // These three come first on purpose: a refused reaction must not be remembered, or ada's below
    // would no longer be worded as the first.
    EXPECT_FALSE(react(bot_id, mine)) << "bot";
    EXPECT_FALSE(react(me_id, mine)) << "own reaction";
    EXPECT_FALSE(react(ada_id, mine, Snowflake{9})) << "someone else's message";
    auto first = react(ada_id, mine);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, cc::NotificationKind::reaction);
    EXPECT_EQ(first->body, "Ada L reacted 👍 to your message");
    EXPECT_EQ(first->group, "reaction-5000");
    EXPECT_EQ(first->deep_link, "vell://channel/100/200?message=5000");
    // Inside the window: silent, but remembered.
    EXPECT_FALSE(react(Snowflake{8}, mine));
    EXPECT_FALSE(react(ada_id, mine));
    // Once the window has closed, the next reaction names its user and counts the others.
    client->with_recent_notifications([&](m::RecentNotifications& r) { r.at({me_id, mine}).window_end = 1; });
    auto later = react(ada_id, mine);
    ASSERT_TRUE(later);
    // Four reactions were accepted for this message, three by ada and one by user 8. Users are
    // counted, not reactions, and the one named is left out, so one other remains.
    EXPECT_EQ(later->body, "Ada L and 1 other reacted to your message");
}

TEST_F(PlannerFixture, DispatchEmitsTheNotificationAfterTheEvent) {
    // The subscription has to exist before the dispatch for its events to be received.
    auto events = client->subscribe_events();
    gw::apply_dispatch(*client, generation, m::make_event<m::EventKind::messageCreate>(message(dm_id, ada_id, "hi")));
    std::vector<cc::ClientEventKind> kinds;
    std::optional<cc::DesktopNotification> note;
    // Takes what is already queued and stops when nothing is left, so the loop need not run.
    while (auto e = events.try_receive()) {
        kinds.push_back(e->kind);
        if (auto* d = std::get_if<cc::DesktopNotification>(&e->payload)) note = *d;
    }
    const auto gateway = std::ranges::find(kinds, cc::ClientEventKind::gateway);
    const auto notification = std::ranges::find(kinds, cc::ClientEventKind::notification);
    ASSERT_NE(notification, kinds.end());
    // Also fails if no gateway event came at all, since end() does not lie before the notification
    // found.
    EXPECT_LT(gateway, notification);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->body, "Ada DM: hi");
    // A settings update never notifies.
    gw::apply_dispatch(*client, generation,
                       m::make_event<m::EventKind::notificationSettingsUpdate>(client->notification_settings()));
    while (auto e = events.try_receive()) EXPECT_NE(e->kind, cc::ClientEventKind::notification);
}

TEST(NotificationTest, TestPayloadIgnoresEverySwitchButSound) {
    m::NotificationSettings s;
    s.global.desktop = false;
    s.global.sound = false;
    // The second argument is the language number. 200 stands for no language of its own and gives
    // the Turkish text, as 0 does.
    const auto note = cc::test_notification_payload(s, 1);
    EXPECT_EQ(note.title, "Vell");
    EXPECT_EQ(note.body, "Notifications work. Click to open Vell.");
    EXPECT_EQ(note.group, "test");
    EXPECT_FALSE(note.sound);
    EXPECT_EQ(cc::test_notification_payload(s, 200).body, "Bildirimler çalışıyor. Tıklayınca Vell açılır.");
    // Turns a locale into the language number used by the texts. No locale, or one without texts
    // such as pt-BR, gives 0.
    EXPECT_EQ(cc::notification_language(std::nullopt), 0);
    EXPECT_EQ(cc::notification_language("pt-BR"), 0);
    EXPECT_EQ(cc::notification_language("fr"), 3);
}
