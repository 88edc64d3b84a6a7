// The in-memory store: message cache, read states, events and maintenance.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "oru/client_core/gateway/reactions.hpp"
#include "oru/client_core/store.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
using m::Snowflake;

namespace {

constexpr Snowflake guild_id{100};
constexpr Snowflake me_id{1};
constexpr Snowflake other_id{2};
constexpr Snowflake text_channel{200};

m::User user(Snowflake id, std::string name) {
    m::User u;
    u.id = id;
    u.username = std::move(name);
    return u;
}

m::Message msg(std::uint64_t id, Snowflake channel = text_channel, Snowflake author = other_id) {
    m::Message x;
    x.id = Snowflake{id};
    x.channel_id = channel;
    x.author_id = author;
    x.content = "m" + std::to_string(id);
    return x;
}

m::Channel channel(Snowflake id, std::int32_t position = 0) {
    m::Channel c;
    c.id = id;
    c.guild_id = guild_id;
    c.name = "c";
    c.position = position;
    return c;
}

m::GuildSnapshot guild_with_me(std::vector<m::Channel> channels = {channel(text_channel)}) {
    m::GuildSnapshot g;
    g.guild.id = guild_id;
    g.guild.owner_id = Snowflake{999};
    m::Role everyone;
    everyone.id = guild_id;
    everyone.guild_id = guild_id;
    everyone.permissions =
        m::Permissions::of(m::Permission::VIEW_CHANNEL) | m::Permissions::of(m::Permission::SEND_MESSAGES);
    g.roles.push_back(everyone);
    g.channels = std::move(channels);
    m::GuildMember mine;
    mine.member.user_id = me_id;
    mine.member.guild_id = guild_id;
    mine.user = user(me_id, "me");
    g.members.push_back(mine);
    return g;
}

// A store signed in as `me` with one guild and its text channel.
cc::Store signed_in(std::uint64_t limit = 200) {
    cc::Store s(limit);
    s.me = user(me_id, "me");
    s.put_guild(guild_with_me());
    s.take_changed_read_states();
    return s;
}

std::vector<std::uint64_t> ids(const std::vector<m::Message>& list) {
    std::vector<std::uint64_t> out;
    for (const auto& x : list) out.push_back(x.id.value);
    return out;
}

std::vector<m::Message> range(std::uint64_t first, std::uint64_t last) {
    std::vector<m::Message> out;
    for (auto i = first; i <= last; ++i) out.push_back(msg(i));
    return out;
}

}  // namespace

TEST(StoreCache, ZeroLimitBehavesAsOne) { EXPECT_EQ(cc::Store(0).message_limit, 1u); }

TEST(StoreCache, PagesAnswerOnlyWhenCertain) {
    auto s = signed_in();
    s.store_message_page(text_channel, std::nullopt, 120, range(1, 120));  // full page: not complete
    EXPECT_EQ(ids(s.read_cached_page(text_channel, std::nullopt, 50).value()).front(), 71u);
    EXPECT_EQ(s.read_cached_page(text_channel, std::nullopt, 50)->size(), 50u);
    EXPECT_FALSE(s.read_cached_page(text_channel, Snowflake{10}, 50));  // only 9 older, not complete
    EXPECT_FALSE(s.read_cached_page(text_channel, Snowflake{1}, 50));
    s.store_message_page(text_channel, Snowflake{1}, 50, {});  // an older page shorter than asked
    EXPECT_EQ(ids(s.read_cached_page(text_channel, Snowflake{10}, 50).value()), ids(range(1, 9)));
    EXPECT_TRUE(s.read_cached_page(text_channel, Snowflake{1}, 50).value().empty());
    EXPECT_FALSE(s.read_cached_page(Snowflake{999}, std::nullopt, 50));
}

TEST(StoreCache, TrimmingAndOlderPagesThatDoNotFit) {
    auto s = signed_in();
    s.store_message_page(text_channel, std::nullopt, 200, range(101, 300));
    s.store_message_page(text_channel, std::nullopt, 50, range(301, 330));  // short page, but it overflows
    const auto& cache = s.channel_messages.at(text_channel);
    EXPECT_EQ(cache.messages.size(), 200u);
    EXPECT_EQ(cache.messages.front().id.value, 131u);
    EXPECT_FALSE(cache.complete);
    s.store_message_page(text_channel, Snowflake{131}, 10, range(121, 130));  // would exceed the limit
    EXPECT_EQ(s.channel_messages.at(text_channel).messages.front().id.value, 131u);
}

TEST(StoreCache, GatewayMessagesNeedAnOpenedChannelAndDirectChannelsAreNeverCached) {
    auto s = signed_in();
    EXPECT_FALSE(s.insert_message(msg(5)));
    s.ensure_channel_cache(text_channel);
    EXPECT_TRUE(s.insert_message(msg(5)));
    auto again = msg(5);
    again.content = "edited";
    EXPECT_FALSE(s.insert_message(again));
    EXPECT_EQ(s.cached_message_content(text_channel, Snowflake{5}), "edited");
    const Snowflake dm{300};
    s.ensure_channel_cache(dm);
    s.store_message_page(dm, std::nullopt, 50, {msg(1, dm)});
    EXPECT_FALSE(s.channel_messages.contains(dm));
}

TEST(StoreCache, QuotesFollowEditsAndDeletes) {
    auto s = signed_in();
    auto quoted = msg(10);
    quoted.content = "";
    quoted.poll = m::Poll{};
    quoted.poll->question = "Lunch?";
    auto reply = msg(11);
    reply.reply = m::MessageReply{};
    reply.reply->message_id = Snowflake{10};
    reply.reply->mention = true;
    reply.reply->snippet = "old";
    s.store_message_page(text_channel, std::nullopt, 50, {quoted, reply});
    s.replace_cached_message(quoted);
    EXPECT_EQ(s.cached_message(text_channel, Snowflake{11})->reply->snippet, "📊 Lunch?");
    s.remove_cached_message(text_channel, Snowflake{10});
    const auto r = s.cached_message(text_channel, Snowflake{11})->reply.value();
    EXPECT_TRUE(r.deleted);
    EXPECT_TRUE(r.mention);
    EXPECT_TRUE(r.snippet.empty());
    EXPECT_FALSE(r.author_id);
    EXPECT_FALSE(s.cached_message(text_channel, Snowflake{10}));
}

TEST(StoreReadStates, CountingLocalReadsAndServerStates) {
    auto s = signed_in();
    for (std::uint64_t i = 1; i <= 150; ++i) s.note_new_message(msg(i), me_id);
    auto& entry = s.read_states.entries.at(text_channel);
    EXPECT_EQ(entry.state.unread_count, 150u);
    EXPECT_EQ(entry.unread.size(), 100u);
    EXPECT_EQ(s.take_changed_read_states().size(), 1u);

    auto mention = msg(151);
    mention.mentions = {me_id};
    s.note_new_message(mention, me_id);
    EXPECT_EQ(entry.state.mention_count, 1u);
    s.note_deleted_message(text_channel, Snowflake{151});
    EXPECT_EQ(entry.state.unread_count, 150u);
    EXPECT_EQ(entry.state.mention_count, 0u);

    // Reading locally, then an older server state: the local position holds.
    // The deleted message keeps the channel's last message id: it never moves back.
    EXPECT_EQ(s.mark_channel_read(text_channel), Snowflake{151});
    EXPECT_FALSE(s.mark_channel_read(text_channel));  // nothing unread any more
    s.take_changed_read_states();
    m::ReadState older;
    older.channel_id = text_channel;
    older.last_read_message_id = Snowflake{100};
    older.last_message_id = Snowflake{151};
    older.unread_count = 50;
    s.upsert_read_state(older);
    EXPECT_EQ(entry.state.last_read_message_id, Snowflake{151});
    EXPECT_EQ(entry.state.unread_count, 0u);
    EXPECT_TRUE(s.take_changed_read_states().empty());
    older.last_read_message_id = Snowflake{151};
    older.unread_count = 0;
    s.upsert_read_state(older);
    EXPECT_FALSE(entry.local_ack);

    // Own message zeroes the counts and moves the read position.
    s.note_new_message(msg(160), me_id);
    s.note_new_message(msg(161, text_channel, me_id), me_id);
    EXPECT_EQ(entry.state.unread_count, 0u);
    EXPECT_EQ(entry.state.last_read_message_id, Snowflake{161});
}

TEST(StoreReadStates, ServerStateBehindCountedMessagesKeepsThem) {
    auto s = signed_in();
    s.note_new_message(msg(20), me_id);
    s.note_new_message(msg(21), me_id);
    m::ReadState st;
    st.channel_id = text_channel;
    st.last_read_message_id = Snowflake{19};
    st.last_message_id = Snowflake{20};
    st.unread_count = 1;
    s.upsert_read_state(st);
    EXPECT_EQ(s.read_states.entries.at(text_channel).state.unread_count, 2u);
    EXPECT_EQ(s.read_states.entries.at(text_channel).state.last_message_id, Snowflake{21});
}

TEST(StoreEvents, HidingAChannelForgetsEverythingOfIt) {
    auto s = signed_in();
    s.ensure_channel_cache(text_channel);
    s.note_new_message(msg(5), me_id);
    m::VoiceState v;
    v.guild_id = guild_id;
    v.user_id = other_id;
    v.channel_id = text_channel;
    s.apply_event(m::make_event<m::EventKind::voiceStateUpdate>(v));
    s.take_changed_read_states();
    auto hidden = channel(text_channel);
    hidden.permission_overwrites.push_back(
        {m::RoleTarget{guild_id}, {}, m::Permissions::of(m::Permission::VIEW_CHANNEL)});
    s.apply_event(m::make_event<m::EventKind::channelUpdate>(hidden));
    EXPECT_TRUE(s.guilds.at(guild_id).channels.empty());
    EXPECT_TRUE(s.guilds.at(guild_id).voice_states.empty());
    EXPECT_FALSE(s.channel_guilds.contains(text_channel));
    EXPECT_FALSE(s.channel_messages.contains(text_channel));
    auto changed = s.take_changed_read_states();
    ASSERT_EQ(changed.size(), 1u);
    m::ReadState cleared;
    cleared.channel_id = text_channel;
    EXPECT_EQ(changed[0], cleared);
    EXPECT_FALSE(s.my_channel_permissions(text_channel));
}

TEST(StoreEvents, ChannelsWithoutMyMemberAreAddedWithoutPermissions) {
    cc::Store s(200);
    s.me = user(me_id, "me");
    auto g = guild_with_me({});
    g.members.clear();
    s.put_guild(g);
    s.apply_event(m::make_event<m::EventKind::channelCreate>(channel(Snowflake{7}, 2)));
    s.apply_event(m::make_event<m::EventKind::channelCreate>(channel(Snowflake{6}, 2)));
    s.apply_event(m::make_event<m::EventKind::channelCreate>(channel(Snowflake{9}, -1)));
    std::vector<std::uint64_t> order;
    for (const auto& c : s.guilds.at(guild_id).channels) order.push_back(c.id.value);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{9, 6, 7}));
    EXPECT_TRUE(s.guilds.at(guild_id).channel_permissions.empty());
    EXPECT_EQ(s.channel_guild(Snowflake{6}), guild_id);
}

// Member updates keep the channel index exact: another member's changes nothing, one
// of mine that hides a channel takes it out (with its cache); the read states of
// channels outside the index go either way.
TEST(StoreEvents, MemberUpdatesKeepTheChannelIndexExact) {
    constexpr Snowflake hidden{201};
    constexpr Snowflake muted_role{300};
    auto secret = channel(hidden, 1);
    secret.permission_overwrites.push_back(
        {m::RoleTarget{muted_role}, m::Permissions{}, m::Permissions::of(m::Permission::VIEW_CHANNEL)});
    cc::Store s(200);
    s.me = user(me_id, "me");
    s.put_guild(guild_with_me({channel(text_channel), secret}));
    s.ensure_channel_cache(hidden);
    s.insert_message(msg(5, hidden));
    const auto member_update = [](Snowflake user_id, std::vector<Snowflake> roles) {
        m::Member member;
        member.user_id = user_id;
        member.guild_id = guild_id;
        member.role_ids = std::move(roles);
        return m::make_event<m::EventKind::guildMemberUpdate>(member);
    };
    const auto stray_read_state = [&](std::uint64_t channel_id) {
        m::ReadState r;
        r.channel_id = Snowflake{channel_id};
        s.read_states.entries[r.channel_id].state = r;
    };

    stray_read_state(900);
    s.take_changed_read_states();
    s.apply_event(member_update(other_id, {muted_role}));
    EXPECT_EQ(s.channel_guild(text_channel), guild_id);
    EXPECT_EQ(s.channel_guild(hidden), guild_id);
    EXPECT_TRUE(s.cached_message(hidden, Snowflake{5}));
    EXPECT_FALSE(s.read_states.entries.contains(Snowflake{900}));

    stray_read_state(901);
    s.apply_event(member_update(me_id, {muted_role}));
    EXPECT_EQ(s.channel_guild(text_channel), guild_id);
    EXPECT_FALSE(s.channel_guild(hidden));
    EXPECT_FALSE(s.cached_message(hidden, Snowflake{5}));
    EXPECT_FALSE(s.read_states.entries.contains(Snowflake{901}));
}

TEST(StoreEvents, MembersLeavingAndJoiningKeepAuthorsInStep) {
    auto s = signed_in();
    m::GuildMember other;
    other.member.user_id = other_id;
    other.member.guild_id = guild_id;
    other.user = user(other_id, "bo");
    s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(other));
    s.ensure_channel_cache(text_channel);
    s.insert_message(msg(5));
    s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, other_id}));
    EXPECT_EQ(s.guild_user(guild_id, other_id)->username, "bo");
    EXPECT_EQ(s.cached_message(text_channel, Snowflake{5})->author->username, "bo");
    s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(other));
    EXPECT_FALSE(s.guild_user(guild_id, other_id));
    EXPECT_FALSE(s.cached_message(text_channel, Snowflake{5})->author);
    s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, me_id}));
    EXPECT_TRUE(s.guilds.empty());
    EXPECT_TRUE(s.channel_guilds.empty());
}

TEST(StoreEvents, PresenceUserAndRelationshipRules) {
    auto s = signed_in();
    m::Relationship friend_;
    friend_.user = user(other_id, "bo");
    friend_.kind = m::RelationshipKind::friend_;
    friend_.presence = m::PresenceUpdate{};
    friend_.presence->user_id = other_id;
    friend_.presence->version = 5;
    s.apply_event(m::make_event<m::EventKind::relationshipAdd>(friend_));
    m::PresenceUpdate p;
    p.user_id = other_id;
    p.version = 4;
    p.status = m::PresenceStatus::online;
    s.apply_event(m::make_event<m::EventKind::presenceUpdate>(p));
    EXPECT_EQ(s.relationships[0].presence->version, 5u);
    p.version = 5;
    s.apply_event(m::make_event<m::EventKind::presenceUpdate>(p));
    EXPECT_EQ(s.relationships[0].presence->status, m::PresenceStatus::online);

    s.me->hd_media = true;
    auto renamed = user(me_id, "me2");
    s.apply_event(m::make_event<m::EventKind::userUpdate>(renamed));
    EXPECT_EQ(s.me->username, "me2");
    EXPECT_TRUE(s.me->hd_media);
    EXPECT_EQ(s.guilds.at(guild_id).members.front().user.username, "me2");

    auto gone = friend_;
    gone.kind = m::RelationshipKind::unknown;
    s.apply_event(m::make_event<m::EventKind::relationshipAdd>(gone));
    EXPECT_TRUE(s.relationships.empty());
    s.replace_relationships({friend_, gone, friend_});
    EXPECT_EQ(s.relationships.size(), 2u);
}

TEST(StoreMaintenance, DmOrderAndClear) {
    auto s = signed_in();
    for (std::uint64_t id : {1, 2, 3}) s.upsert_dm(m::DmChannel{Snowflake{id}, {}, {}, {}, {}}, true);  // 3 2 1
    s.upsert_dm(m::DmChannel{Snowflake{1}, {}, {}, std::string("x"), {}}, false);
    EXPECT_EQ(s.dms[2].id, Snowflake{1});
    s.upsert_dm(m::DmChannel{Snowflake{1}, {}, {}, {}, {}}, true);
    EXPECT_EQ(s.dms[0].id, Snowflake{1});
    // A direct channel's read state survives pruning; a vanished guild channel's does not.
    m::ReadState dm_state;
    dm_state.channel_id = Snowflake{1};
    s.upsert_read_state(dm_state);
    m::ReadState stray;
    stray.channel_id = Snowflake{77};
    stray.unread_count = 1;
    s.upsert_read_state(stray);
    s.take_changed_read_states();
    s.prune_read_states();
    s.prune_read_states();
    EXPECT_TRUE(s.read_states.entries.contains(Snowflake{1}));
    EXPECT_EQ(s.take_changed_read_states().size(), 1u);

    s.clear();
    m::ClientSnapshot snap;
    s.fill_snapshot(snap);
    EXPECT_FALSE(s.me);
    EXPECT_TRUE(snap.guilds.empty() && snap.dms.empty() && snap.read_states.empty());
    EXPECT_EQ(s.message_limit, 200u);
}

TEST(StoreMaintenance, WornTagsChangeEveryCopyOfTheUser) {
    auto s = signed_in();
    m::WornTag tag;
    tag.guild_id = guild_id;
    tag.text = "OLD";
    m::WornTag foreign = tag;
    foreign.guild_id = Snowflake{555};
    s.me->tag = tag;
    auto author = user(other_id, "bo");
    author.tag = tag;
    auto third = user(Snowflake{3}, "cy");
    third.tag = foreign;
    s.ensure_channel_cache(text_channel);
    auto m1 = msg(5);
    m1.author = author;
    m1.reply = m::MessageReply{};
    m1.reply->author = author;
    auto m2 = msg(6, text_channel, Snowflake{3});
    m2.author = third;
    s.insert_message(m1);
    s.insert_message(m2);
    auto fresh = tag;
    fresh.text = "NEW";
    s.update_worn_tags(guild_id, other_id, fresh);
    EXPECT_EQ(s.cached_message(text_channel, Snowflake{5})->author->tag->text, "NEW");
    EXPECT_EQ(s.cached_message(text_channel, Snowflake{5})->reply->author->tag->text, "NEW");
    EXPECT_EQ(s.me->tag->text, "OLD");
    s.update_worn_tags(guild_id, std::nullopt, std::nullopt);
    EXPECT_FALSE(s.me->tag);
    EXPECT_EQ(s.cached_message(text_channel, Snowflake{6})->author->tag->guild_id, Snowflake{555});
}

TEST(StoreCaches, TranslationsAndTranscripts) {
    cc::Store s(10);
    m::Translation t;
    t.text = "hallo";
    s.store_translation(Snowflake{1}, std::nullopt, "DE", t, std::string("hello"));
    EXPECT_EQ(s.lookup_translation(Snowflake{1}, std::nullopt, "de")->text, "hallo");
    s.store_translation(Snowflake{1}, Snowflake{9}, "de", t, std::nullopt);
    auto edited = msg(1);
    edited.content = "hello!";
    s.purge_translations_for_edit(edited);
    EXPECT_FALSE(s.lookup_translation(Snowflake{1}, std::nullopt, "de"));
    EXPECT_TRUE(s.lookup_translation(Snowflake{1}, Snowflake{9}, "de"));
    for (std::uint64_t i = 2; i <= 2001; ++i) s.store_translation(Snowflake{i}, std::nullopt, "en", t, std::nullopt);
    EXPECT_FALSE(s.lookup_translation(Snowflake{1}, Snowflake{9}, "de"));  // first stored goes first
    EXPECT_EQ(s.translations.entries.size(), 2000u);

    m::AttachmentTranscript done;
    done.attachment_id = Snowflake{50};
    done.message_id = Snowflake{5};
    done.text = "hi";
    auto event = m::make_event<m::EventKind::attachmentTranscript>(done);
    EXPECT_TRUE(s.apply_transcript_event(event));
    EXPECT_FALSE(s.apply_transcript_event(event));
    cc::TranscriptEntry pending{Snowflake{}, Snowflake{5}, Snowflake{50}, std::nullopt, {}, {}, 0, 1};
    EXPECT_FALSE(s.put_transcript(pending));
    EXPECT_EQ(s.lookup_transcript(Snowflake{50})->text, "hi");
    s.apply_transcript_event(m::make_event<m::EventKind::messageDelete>(m::MessageDelete{Snowflake{5}, text_channel}));
    EXPECT_FALSE(s.lookup_transcript(Snowflake{50}));
}

TEST(DirectMedia, Rules) {
    std::vector<m::VoiceState> states(3);
    states[0].user_id = Snowflake{8};
    states[0].channel_id = Snowflake{1};
    states[0].server_mute = true;
    states[1] = states[0];
    states[1].device = m::VoiceDevice::mobile;
    states[2].user_id = me_id;
    states[2].channel_id = Snowflake{1};
    const auto others = cc::voice_states_in_channel(states, Snowflake{1}, me_id);
    EXPECT_EQ(others.size(), 2u);
    EXPECT_EQ(cc::direct_media_rules(false, false, false, false, true, others).silenced_peers,
              std::vector<Snowflake>{Snowflake{8}});
    const auto deaf = cc::direct_media_rules(false, true, false, false, true, {});
    EXPECT_FALSE(deaf.send);
    EXPECT_FALSE(deaf.receive);
    const auto mute = cc::direct_media_rules(true, false, false, false, true, {});
    EXPECT_FALSE(mute.send);
    EXPECT_TRUE(mute.receive);
    EXPECT_FALSE(cc::direct_media_rules(false, false, false, false, false, {}).send);
}

namespace {

m::GuildMember listed_member(Snowflake id, std::string name) {
    m::GuildMember gm;
    gm.member.user_id = id;
    gm.member.guild_id = guild_id;
    gm.user = user(id, std::move(name));
    return gm;
}

m::Event nick_update(Snowflake id, std::string nick) {
    m::Member member;
    member.user_id = id;
    member.guild_id = guild_id;
    member.nick = std::move(nick);
    return m::make_event<m::EventKind::guildMemberUpdate>(member);
}

// (user id, nick) of every listed member, in list order.
std::vector<std::pair<std::uint64_t, std::string>> roster(const cc::Store& s) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& gm : s.guilds.at(guild_id).members)
        out.emplace_back(gm.user.id.value, gm.member.nick.value_or("") + "/" + gm.user.username);
    return out;
}

}  // namespace

// Members found by id must stay the right ones while others leave and join around
// them: every later member moves up a place when one in the middle leaves.
TEST(StoreEvents, MemberLookupsFollowLeavesAndJoins) {
    auto s = signed_in();
    for (std::uint64_t id : {11, 12, 13, 14})
        s.apply_event(
            m::make_event<m::EventKind::guildMemberAdd>(listed_member(Snowflake{id}, "u" + std::to_string(id))));
    s.apply_event(nick_update(Snowflake{13}, "a"));  // looked up once: the guild is indexed
    s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, Snowflake{12}}));
    s.apply_event(nick_update(Snowflake{13}, "b"));
    s.apply_event(nick_update(Snowflake{14}, "c"));
    s.apply_event(nick_update(Snowflake{12}, "gone"));  // not a member any more: nothing
    s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(listed_member(Snowflake{12}, "back")));
    s.apply_event(nick_update(Snowflake{12}, "d"));
    s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, Snowflake{11}}));
    auto renamed = user(Snowflake{14}, "renamed");
    s.apply_event(m::make_event<m::EventKind::userUpdate>(renamed));
    const std::vector<std::pair<std::uint64_t, std::string>> expected{
        {1, "/me"}, {13, "b/u13"}, {14, "c/renamed"}, {12, "d/back"}};
    EXPECT_EQ(roster(s), expected);
}

// A leave takes every entry of the user, the first and last places included and a
// user listed twice, and the members around them are still found by id afterwards.
TEST(StoreEvents, ALeaveTakesEveryEntryOfTheUser) {
    struct Case {
        std::vector<std::uint64_t> listed;  // after me
        std::uint64_t leaver;
        std::vector<std::uint64_t> left;  // after me
    };
    const std::vector<Case> cases{
        {{11, 12, 13}, 11, {12, 13}},
        {{11, 12, 13}, 13, {11, 12}},
        {{11, 12, 11, 13}, 11, {12, 13}},
        {{11, 12, 13}, 14, {11, 12, 13}},
    };
    for (const auto& c : cases) {
        cc::Store s(200);
        s.me = user(me_id, "me");
        auto g = guild_with_me();
        for (auto id : c.listed) g.members.push_back(listed_member(Snowflake{id}, "u"));
        s.put_guild(g);
        s.apply_event(nick_update(Snowflake{12}, "indexed"));
        s.apply_event(
            m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, Snowflake{c.leaver}}));
        for (auto id : c.left) s.apply_event(nick_update(Snowflake{id}, std::to_string(id)));
        std::vector<std::pair<std::uint64_t, std::string>> expected{{1, "/me"}};
        for (auto id : c.left) expected.emplace_back(id, std::to_string(id) + "/u");
        EXPECT_EQ(roster(s), expected) << "leaver " << c.leaver;
    }
}

// A copied store looks members up in its own lists: what happens to the copy's
// members leaves the original's as they were.
TEST(StoreEvents, ACopiedStoreChangesOnlyItsOwnMembers) {
    auto s = signed_in();
    for (std::uint64_t id : {11, 12})
        s.apply_event(
            m::make_event<m::EventKind::guildMemberAdd>(listed_member(Snowflake{id}, "u" + std::to_string(id))));
    cc::Store copy = s;
    copy.apply_event(nick_update(Snowflake{11}, "copy"));
    copy.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, Snowflake{12}}));
    s.apply_event(nick_update(Snowflake{12}, "kept"));
    EXPECT_EQ(roster(copy), (std::vector<std::pair<std::uint64_t, std::string>>{{1, "/me"}, {11, "copy/u11"}}));
    EXPECT_EQ(roster(s),
              (std::vector<std::pair<std::uint64_t, std::string>>{{1, "/me"}, {11, "/u11"}, {12, "kept/u12"}}));
    ASSERT_NE(copy.listed_member(guild_id, Snowflake{11}), nullptr);
    EXPECT_EQ(copy.listed_member(guild_id, Snowflake{11})->member.nick, "copy");
    EXPECT_EQ(copy.listed_member(guild_id, Snowflake{12}), nullptr);
}

// A user in two guilds: a profile change reaches both entries, and leaving one guild
// keeps the other's entry, still found by id.
TEST(StoreEvents, AUserInTwoGuildsIsChangedInBothAndLeavesOne) {
    constexpr Snowflake other_guild{101};
    auto s = signed_in();
    auto second = guild_with_me({});
    second.guild.id = other_guild;
    second.members.front().member.guild_id = other_guild;
    auto theirs = listed_member(other_id, "bo");
    theirs.member.guild_id = other_guild;
    second.members.push_back(theirs);
    s.put_guild(second);
    s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(listed_member(other_id, "bo")));

    s.apply_event(m::make_event<m::EventKind::userUpdate>(user(other_id, "renamed")));
    for (auto g : {guild_id, other_guild}) {
        ASSERT_NE(s.listed_member(g, other_id), nullptr) << g.value;
        EXPECT_EQ(s.listed_member(g, other_id)->user.username, "renamed") << g.value;
    }
    s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, other_id}));
    EXPECT_EQ(s.listed_member(guild_id, other_id), nullptr);
    m::Member nick;
    nick.user_id = other_id;
    nick.guild_id = other_guild;
    nick.nick = "still";
    s.apply_event(m::make_event<m::EventKind::guildMemberUpdate>(nick));
    ASSERT_NE(s.listed_member(other_guild, other_id), nullptr);
    EXPECT_EQ(s.listed_member(other_guild, other_id)->member.nick, "still");
    EXPECT_EQ(s.guilds.at(other_guild).members.size(), 2u);
}

// A user listed in many guilds, which reach the store in no order of their ids
// (stored, joined by event, stored again, left): each guild's lookup finds that
// guild's own entry, for another user and for me (whose entry gives a new channel
// its permissions).
TEST(StoreEvents, AUserInManyGuildsIsFoundInEachWhateverOrderTheyCame) {
    cc::Store s(200);
    s.me = user(me_id, "me");
    const auto in_guild = [](std::uint64_t id, bool listing_other) {
        auto g = guild_with_me({});
        g.guild.id = Snowflake{id};
        g.roles.front().id = g.roles.front().guild_id = g.guild.id;
        g.members.front().member.guild_id = g.guild.id;
        if (listing_other) {
            auto theirs = listed_member(other_id, "bo");
            theirs.member.guild_id = g.guild.id;
            g.members.push_back(theirs);
        }
        return g;
    };
    for (std::uint64_t id : {105, 101, 109, 103}) s.put_guild(in_guild(id, true));
    for (std::uint64_t id : {107, 102, 110}) {
        s.put_guild(in_guild(id, false));
        auto joined = listed_member(other_id, "bo");
        joined.member.guild_id = Snowflake{id};
        s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(joined));
    }
    s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{Snowflake{103}, other_id}));
    s.replace_guild(in_guild(101, true));
    const std::vector<std::uint64_t> listing{101, 102, 105, 107, 109, 110};
    for (std::uint64_t id : listing) {
        m::Member nick;
        nick.user_id = other_id;
        nick.guild_id = Snowflake{id};
        nick.nick = std::to_string(id);
        s.apply_event(m::make_event<m::EventKind::guildMemberUpdate>(nick));
    }
    for (std::uint64_t id : {101, 102, 103, 105, 107, 109, 110}) {
        const auto* gm = s.listed_member(Snowflake{id}, other_id);
        const bool listed = std::find(listing.begin(), listing.end(), id) != listing.end();
        ASSERT_EQ(gm != nullptr, listed) << id;
        if (listed) {
            EXPECT_EQ(gm->member.nick, std::to_string(id)) << id;
        }
        ASSERT_NE(s.listed_member(Snowflake{id}, me_id), nullptr) << id;
        // A channel shown to me is added with my permissions in it, found through my entry.
        auto c = channel(Snowflake{id * 10});
        c.guild_id = Snowflake{id};
        s.apply_event(m::make_event<m::EventKind::channelCreate>(c));
        EXPECT_TRUE(s.my_channel_permissions(c.id).has_value()) << id;
    }
    EXPECT_EQ(s.guilds.at(Snowflake{103}).members.size(), 1u);
}

// A guild stored again (the server's fresh copy, or a guild deleted and joined
// again) is looked up in its new list, not by the old one's places.
TEST(StoreEvents, MemberLookupsFollowAGuildStoredAgain) {
    auto s = signed_in();
    s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(listed_member(Snowflake{11}, "u11")));
    s.apply_event(nick_update(Snowflake{11}, "x"));
    auto fresh = guild_with_me();
    fresh.members.insert(fresh.members.begin(), listed_member(Snowflake{11}, "u11"));  // same length, other order
    s.apply_event(m::make_event<m::EventKind::guildCreate>(fresh));
    s.apply_event(nick_update(Snowflake{11}, "y"));
    s.apply_event(nick_update(me_id, "mine"));
    EXPECT_EQ(roster(s), (std::vector<std::pair<std::uint64_t, std::string>>{{11, "y/u11"}, {1, "mine/me"}}));

    s.apply_event(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{guild_id}));
    EXPECT_TRUE(s.guilds.empty());
    EXPECT_FALSE(s.channel_guild(text_channel));
    auto again = guild_with_me();
    again.members.push_back(listed_member(Snowflake{11}, "u11"));
    s.apply_event(m::make_event<m::EventKind::guildCreate>(again));
    s.apply_event(nick_update(Snowflake{11}, "z"));
    EXPECT_EQ(roster(s), (std::vector<std::pair<std::uint64_t, std::string>>{{1, "/me"}, {11, "z/u11"}}));
    EXPECT_EQ(s.channel_guild(text_channel), guild_id);
}

// A member who leaves a guild stops wearing its tag in every cached copy, also in
// another guild's channels, whichever road the copy took into the cache; and again
// after a later copy came in once the first leave had cleared them all.
TEST(StoreEvents, ALeaverLosesTheTagInEveryCachedCopy) {
    constexpr Snowflake other_guild{101};
    constexpr Snowflake third_id{3};
    // One channel of the other guild for each road a copy takes into the cache.
    constexpr Snowflake created{210}, paged{211}, edited{212}, refreshed{213};
    auto s = signed_in();
    auto second = guild_with_me({});
    second.guild.id = other_guild;
    second.roles[0].id = other_guild;
    second.roles[0].guild_id = other_guild;
    second.members.front().member.guild_id = other_guild;
    for (auto id : {created, paged, edited, refreshed}) {
        second.channels.push_back(channel(id));
        second.channels.back().guild_id = other_guild;
    }
    s.put_guild(second);
    for (auto id : {created, paged, edited, refreshed}) s.ensure_channel_cache(id);
    const auto join = [&] {
        s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(listed_member(other_id, "bo")));
    };
    const auto leave = [&] {
        s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, other_id}));
    };
    join();

    m::WornTag tag;
    tag.guild_id = guild_id;
    tag.text = "TAG";
    auto plain = user(other_id, "bo");
    auto tagged = plain;
    tagged.tag = tag;
    auto third = user(third_id, "cy");
    third.tag = tag;
    const auto with_author = [&](std::uint64_t id, Snowflake in, const m::User& author) {
        auto x = msg(id, in, author.id);
        x.author = author;
        return x;
    };
    s.insert_message(with_author(5, created, tagged));
    auto replying = with_author(6, paged, third);  // the tag on the replied-to author
    replying.reply = m::MessageReply{};
    replying.reply->author_id = other_id;
    replying.reply->author = tagged;
    s.store_message_page(paged, std::nullopt, 50, {replying});
    s.insert_message(with_author(7, edited, plain));
    s.replace_cached_message(with_author(7, edited, tagged));
    s.insert_message(with_author(8, refreshed, plain));
    s.refresh_cached_authors(other_guild, other_id, &tagged);

    const auto tag_of = [&](Snowflake in, std::uint64_t id) {
        auto x = s.cached_message(in, Snowflake{id});
        return x && x->author && x->author->tag ? x->author->tag->text : std::string("-");
    };
    ASSERT_EQ(tag_of(refreshed, 8), "TAG");
    leave();
    EXPECT_EQ(tag_of(created, 5), "-");
    EXPECT_FALSE(s.cached_message(paged, Snowflake{6})->reply->author->tag);
    EXPECT_EQ(tag_of(paged, 6), "TAG");  // another user wearing the same tag keeps it
    EXPECT_EQ(tag_of(edited, 7), "-");
    EXPECT_EQ(tag_of(refreshed, 8), "-");

    join();
    s.insert_message(with_author(9, created, tagged));
    leave();
    EXPECT_EQ(tag_of(created, 9), "-");
}

// The channel index after the events that may change which channels a guild shows
// me, in a store of two guilds: only the touched guild's channels change, and a
// channel hidden from me takes its cache and read state with it.
TEST(StoreEvents, ChannelIndexFollowsRoleAndOverwriteChanges) {
    constexpr Snowflake other_guild{101};
    constexpr Snowflake other_channel{210};
    constexpr Snowflake secret_channel{201};
    constexpr Snowflake hiding_role{300};
    auto s = signed_in();
    auto second = guild_with_me({channel(other_channel)});
    second.guild.id = other_guild;
    second.roles[0].id = other_guild;
    second.roles[0].guild_id = other_guild;
    second.channels[0].guild_id = other_guild;
    second.members.front().member.guild_id = other_guild;
    s.put_guild(second);
    auto secret = channel(secret_channel, 1);
    s.apply_event(m::make_event<m::EventKind::channelCreate>(secret));
    s.ensure_channel_cache(secret_channel);
    s.ensure_channel_cache(other_channel);
    s.note_new_message(msg(5, secret_channel), me_id);
    s.insert_message(msg(5, secret_channel));
    s.take_changed_read_states();

    // An overwrite that hides the channel from a role I do not have: nothing changes.
    secret.permission_overwrites.push_back(
        {m::RoleTarget{hiding_role}, m::Permissions{}, m::Permissions::of(m::Permission::VIEW_CHANNEL)});
    s.apply_event(m::make_event<m::EventKind::channelUpdate>(secret));
    EXPECT_EQ(s.channel_guild(secret_channel), guild_id);
    EXPECT_TRUE(s.take_changed_read_states().empty());

    // The role becomes mine: the channel goes, with its cache and read state.
    m::Role hiding;
    hiding.id = hiding_role;
    hiding.guild_id = guild_id;
    hiding.position = 1;
    s.apply_event(m::make_event<m::EventKind::guildRoleCreate>(hiding));
    m::Member mine;
    mine.user_id = me_id;
    mine.guild_id = guild_id;
    mine.role_ids = {hiding_role};
    s.apply_event(m::make_event<m::EventKind::guildMemberUpdate>(mine));
    EXPECT_FALSE(s.channel_guild(secret_channel));
    EXPECT_FALSE(s.channel_messages.contains(secret_channel));
    EXPECT_FALSE(s.read_states.entries.contains(secret_channel));
    const auto changed = s.take_changed_read_states();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].channel_id, secret_channel);
    EXPECT_EQ(s.channel_guild(text_channel), guild_id);
    EXPECT_EQ(s.channel_guild(other_channel), other_guild);
    EXPECT_TRUE(s.channel_messages.contains(other_channel));

    // The role deleted: the channel is mine to see again once the server sends it.
    s.apply_event(m::make_event<m::EventKind::guildRoleDelete>(m::GuildRoleDelete{guild_id, hiding_role}));
    EXPECT_TRUE(s.guilds.at(guild_id).members.front().member.role_ids.empty());
    s.apply_event(m::make_event<m::EventKind::channelUpdate>(secret));
    EXPECT_EQ(s.channel_guild(secret_channel), guild_id);

    // Another member leaving changes no channel; the other guild's delete takes only its own.
    s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, other_id}));
    s.apply_event(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{other_guild}));
    EXPECT_FALSE(s.channel_guild(other_channel));
    EXPECT_FALSE(s.channel_messages.contains(other_channel));
    EXPECT_EQ(s.channel_guild(secret_channel), guild_id);
    EXPECT_EQ(s.channel_guild(text_channel), guild_id);
    s.apply_event(nick_update(other_id, "stranger"));
    EXPECT_EQ(s.channel_guilds.size(), 2u);
}

// A read state for a channel no one lists (a message of a channel not yet known)
// is pruned by the next index refresh, as a whole rebuild would.
TEST(StoreEvents, StrayReadStatesGoAtTheNextRefresh) {
    auto s = signed_in();
    m::ReadState stray;
    stray.channel_id = Snowflake{999};
    stray.unread_count = 1;
    s.upsert_read_state(stray);
    s.take_changed_read_states();
    EXPECT_TRUE(s.read_states.entries.contains(Snowflake{999}));
    s.apply_event(nick_update(other_id, "x"));
    EXPECT_FALSE(s.read_states.entries.contains(Snowflake{999}));
    EXPECT_EQ(s.take_changed_read_states().size(), 1u);
    s.apply_event(nick_update(other_id, "y"));
    EXPECT_TRUE(s.take_changed_read_states().empty());
}

// A message counts in the read state of a channel a guild lists or of a direct-message
// channel; one in a channel neither is keeps no entry and reports none, however many
// such channels a server names, and whether the channel was never known or has gone.
TEST(StoreEvents, AMessageInAChannelNobodyListsKeepsNoReadState) {
    constexpr Snowflake dm_channel{400};
    constexpr Snowflake deleted_channel{201};
    struct Case {
        const char* what;
        Snowflake channel;
        bool counted;
    };
    const Case cases[] = {
        {"a listed channel", text_channel, true},
        {"a direct-message channel", dm_channel, true},
        {"a channel never listed", Snowflake{999}, false},
        {"a channel its guild deleted", deleted_channel, false},
    };
    for (const auto& c : cases) {
        auto s = signed_in();
        s.upsert_dm(m::DmChannel{dm_channel, {}, {}, {}, {}}, true);
        s.apply_event(m::make_event<m::EventKind::channelCreate>(channel(deleted_channel)));
        s.apply_event(m::make_event<m::EventKind::channelDelete>(m::ChannelDelete{deleted_channel, guild_id}));
        s.take_changed_read_states();
        const auto before = s.read_states.entries.size();
        for (std::uint64_t id = 10; id < 20; ++id) {
            auto x = msg(id, c.channel);
            // Each stray message names a channel of its own.
            if (!c.counted && c.channel != deleted_channel) x.channel_id = Snowflake{c.channel.value + id};
            s.apply_event(m::make_event<m::EventKind::messageCreate>(x));
        }
        const auto changed = s.take_changed_read_states();
        if (c.counted) {
            ASSERT_TRUE(s.read_states.entries.contains(c.channel)) << c.what;
            EXPECT_EQ(s.read_states.entries.at(c.channel).state.unread_count, 10u) << c.what;
            EXPECT_EQ(s.read_states.entries.at(c.channel).state.last_message_id, Snowflake{19}) << c.what;
            ASSERT_EQ(changed.size(), 1u) << c.what;
            EXPECT_EQ(changed[0].channel_id, c.channel) << c.what;
        } else {
            EXPECT_EQ(s.read_states.entries.size(), before) << c.what;
            EXPECT_TRUE(changed.empty()) << c.what;
        }
    }
}

// The gateway's words on tags stay bounded however many users and guilds a server
// names, and forgetting them never lets an answer asked before bring back a tag the
// gateway had changed since; an answer asked afterwards is judged as before.
TEST(StoreTagWords, WordsPastTheLimitAreForgottenWithoutBringingBackAnOldTag) {
    cc::TagWords words;
    constexpr Snowflake changed_user{7};
    constexpr Snowflake quiet_user{8};
    constexpr Snowflake tagged_guild{70};
    const auto worn_tag = [](Snowflake of, std::string text) {
        m::WornTag tag;
        tag.guild_id = of;
        tag.text = std::move(text);
        return tag;
    };
    const auto asked_before = words.sequence();
    words.gateway_said_user(changed_user);
    words.gateway_said_guild(tagged_guild, worn_tag(tagged_guild, "NEW"));
    for (std::uint64_t i = 0; i <= cc::TagWords::word_limit; ++i) {
        if (i % 2 == 0)
            words.gateway_said_user(Snowflake{1000 + i});
        else
            words.gateway_said_guild(Snowflake{1000 + i}, std::nullopt);
        ASSERT_LE(words.size(), cc::TagWords::word_limit);
    }
    const auto retags = [&](std::uint64_t asked, Snowflake user_id, m::OptionalBox<m::WornTag>& tag) {
        const cc::TagWords::Answering answering(words, asked);
        return words.answer_may_retag(user_id, tag);
    };
    m::OptionalBox<m::WornTag> old_tag = worn_tag(tagged_guild, "OLD");
    EXPECT_FALSE(retags(asked_before, changed_user, old_tag)) << "a tag changed after the ask came back";
    old_tag = worn_tag(tagged_guild, "OLD");
    const bool took = retags(asked_before, quiet_user, old_tag);
    EXPECT_TRUE(!took || (old_tag && old_tag->text == "NEW")) << "the guild's old tag came back";

    const auto asked_after = words.sequence();
    words.gateway_said_user(changed_user);
    m::OptionalBox<m::WornTag> tag = worn_tag(tagged_guild, "LATER");
    EXPECT_FALSE(retags(asked_after, changed_user, tag));
    tag = worn_tag(tagged_guild, "LATER");
    EXPECT_TRUE(retags(asked_after, quiet_user, tag));
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->text, "LATER");
}

namespace {

constexpr Snowflake second_guild{101};
constexpr Snowflake second_channel{210};
constexpr Snowflake bo = other_id;
constexpr Snowflake cy{3};

m::WornTag worn(Snowflake of, std::string text) {
    m::WornTag tag;
    tag.guild_id = of;
    tag.text = std::move(text);
    return tag;
}

m::User wearing(Snowflake id, std::string name, Snowflake of = guild_id) {
    auto u = user(id, std::move(name));
    u.tag = worn(of, "OLD");
    return u;
}

m::GuildMember member_of(Snowflake guild, const m::User& u) {
    m::GuildMember gm;
    gm.member.user_id = u.id;
    gm.member.guild_id = guild;
    gm.user = u;
    return gm;
}

m::GuildMember with_own_tag(m::GuildMember gm) {
    gm.member.tag = m::GuildTag{"MINE", m::default_tag_style()};
    return gm;
}

m::GuildSnapshot second_guild_snapshot() {
    auto second = guild_with_me({channel(second_channel)});
    second.guild.id = second_guild;
    second.roles[0].id = second_guild;
    second.roles[0].guild_id = second_guild;
    second.channels[0].guild_id = second_guild;
    second.members.front().member.guild_id = second_guild;
    return second;
}

// Signed in, with the first guild and a second one, one opened channel in each.
void fill_two_guilds(cc::Store& s) {
    s.me = user(me_id, "me");
    s.put_guild(guild_with_me());
    s.put_guild(second_guild_snapshot());
    s.ensure_channel_cache(text_channel);
    s.ensure_channel_cache(second_channel);
    s.take_changed_read_states();
}

cc::Store two_guilds() {
    cc::Store s(200);
    fill_two_guilds(s);
    return s;
}

// Every copy of a user anywhere in the store that wears the guild's tag: the tag's text.
std::vector<std::string> worn_tags(const cc::Store& s, Snowflake of) {
    std::vector<std::string> out;
    auto look = [&](const m::User& u) {
        if (u.tag && u.tag->guild_id == of) out.push_back(u.tag->text);
    };
    if (s.me) look(*s.me);
    // The member lists as the page is sent them.
    m::ClientSnapshot snapshot;
    s.fill_snapshot(snapshot);
    for (const auto& g : snapshot.guilds)
        for (const auto& gm : g.members) look(gm.user);
    for (const auto& r : s.relationships) look(r.user);
    for (const auto& d : s.dms)
        for (const auto& u : d.recipients) look(u);
    // The remembered users and the cached messages as their readers get them.
    for (const auto& [id, users] : s.guild_users)
        for (const auto& [uid, u] : users) look(*s.guild_user(id, uid));
    for (const auto& [id, cache] : s.channel_messages) {
        const auto page = s.read_cached_page(id, std::nullopt, cache.messages.size());
        for (const auto& x : *page) {
            if (x.author) look(*x.author);
            if (x.reply && x.reply->author) look(*x.reply->author);
        }
    }
    return out;
}

// The user's copies among the remembered users and the cached messages, as their
// readers get them: (how many wear a tag, how many there are).
std::pair<std::size_t, std::size_t> copies_of(const cc::Store& s, Snowflake user_id) {
    std::pair<std::size_t, std::size_t> out;
    auto look = [&](const m::User& u) {
        if (u.id != user_id) return;
        out.first += u.tag.has_value();
        ++out.second;
    };
    for (const auto& [id, users] : s.guild_users)
        for (const auto& [uid, u] : users) look(*s.guild_user(id, uid));
    for (const auto& [id, cache] : s.channel_messages)
        for (const auto& x : cache.messages) {
            const auto shown = s.cached_message(id, x.id);
            if (shown->author) look(*shown->author);
            if (shown->reply && shown->reply->author) look(*shown->reply->author);
        }
    return out;
}

std::size_t own_tags(const cc::Store& s, Snowflake guild) {
    auto it = s.guilds.find(guild);
    if (it == s.guilds.end()) return 0;
    return static_cast<std::size_t>(std::count_if(it->second.members.begin(), it->second.members.end(),
                                                  [](const m::GuildMember& gm) { return gm.member.tag.has_value(); }));
}

m::Event member_tags_switched(Snowflake guild, bool on) {
    m::Guild g;
    g.id = guild;
    g.owner_id = Snowflake{999};
    g.member_tags = on;
    return m::make_event<m::EventKind::guildUpdate>(g);
}

m::Event tag_changed(Snowflake guild, std::optional<m::WornTag> tag) {
    return m::make_event<m::EventKind::guildTagUpdate>(m::GuildTagUpdate{guild, std::move(tag)});
}

m::Message authored(std::uint64_t id, Snowflake in, const m::User& author) {
    auto x = msg(id, in, author.id);
    x.author = author;
    return x;
}

}  // namespace

// Switching a guild's member tags off clears every member's own tag there, however
// the tag came into the list, also after an earlier switch had cleared them all;
// switching them on clears nothing.
TEST(StoreEvents, MemberTagsOffClearsEveryOwnTagWhateverItsRoad) {
    const std::vector<std::pair<const char*, std::function<void(cc::Store&)>>> roads = {
        {"join",
         [](cc::Store& s) {
             s.apply_event(
                 m::make_event<m::EventKind::guildMemberAdd>(with_own_tag(member_of(guild_id, user(other_id, "bo")))));
         }},
        {"join over a listed entry",
         [](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(guild_id, user(other_id, "bo"))));
             s.apply_event(
                 m::make_event<m::EventKind::guildMemberAdd>(with_own_tag(member_of(guild_id, user(other_id, "bo")))));
         }},
        {"member update",
         [](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(guild_id, user(other_id, "bo"))));
             auto member = with_own_tag(member_of(guild_id, user(other_id, "bo"))).member;
             s.apply_event(m::make_event<m::EventKind::guildMemberUpdate>(member));
         }},
        {"my own entry made by an update",
         [](cc::Store& s) {
             auto fresh = guild_with_me();
             fresh.members.clear();
             s.put_guild(fresh);
             s.apply_event(m::make_event<m::EventKind::guildMemberUpdate>(
                 with_own_tag(member_of(guild_id, user(me_id, "me"))).member));
         }},
        {"a user listed twice",
         [](cc::Store& s) {
             auto fresh = guild_with_me();
             fresh.members.push_back(with_own_tag(member_of(guild_id, user(other_id, "bo"))));
             fresh.members.push_back(with_own_tag(member_of(guild_id, user(other_id, "bo"))));
             s.apply_event(m::make_event<m::EventKind::guildCreate>(fresh));
         }},
        {"left and joined again",
         [](cc::Store& s) {
             s.apply_event(
                 m::make_event<m::EventKind::guildMemberAdd>(with_own_tag(member_of(guild_id, user(other_id, "bo")))));
             s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, other_id}));
             s.apply_event(
                 m::make_event<m::EventKind::guildMemberAdd>(with_own_tag(member_of(guild_id, user(other_id, "bo")))));
         }},
        {"deleted and created again",
         [](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{guild_id}));
             auto fresh = guild_with_me();
             fresh.members.push_back(with_own_tag(member_of(guild_id, user(other_id, "bo"))));
             s.apply_event(m::make_event<m::EventKind::guildCreate>(fresh));
         }},
        {"all guilds replaced",
         [](cc::Store& s) {
             auto fresh = guild_with_me();
             fresh.members.push_back(with_own_tag(member_of(guild_id, user(other_id, "bo"))));
             std::vector<m::GuildSnapshot> all;
             all.push_back(fresh);
             s.replace_all_guilds(std::move(all));
         }},
        {"copied store",
         [](cc::Store& s) {
             s.apply_event(
                 m::make_event<m::EventKind::guildMemberAdd>(with_own_tag(member_of(guild_id, user(other_id, "bo")))));
             cc::Store copy = s;
             s = copy;
         }},
        {"cleared store filled again",
         [](cc::Store& s) {
             s.clear();
             s.me = user(me_id, "me");
             auto fresh = guild_with_me();
             fresh.members.push_back(with_own_tag(member_of(guild_id, user(other_id, "bo"))));
             s.put_guild(fresh);
         }},
    };
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        auto s = two_guilds();
        s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(
            with_own_tag(member_of(second_guild, user(Snowflake{3}, "cy")))));
        s.apply_event(member_tags_switched(guild_id, false));  // nothing to clear yet
        road(s);
        ASSERT_GT(own_tags(s, guild_id), 0u);
        const auto tagged = own_tags(s, guild_id);
        const auto elsewhere = own_tags(s, second_guild);
        s.apply_event(member_tags_switched(guild_id, true));
        EXPECT_EQ(own_tags(s, guild_id), tagged);
        s.apply_event(member_tags_switched(guild_id, false));
        EXPECT_EQ(own_tags(s, guild_id), 0u);
        EXPECT_EQ(own_tags(s, second_guild), elsewhere);  // another guild's members keep theirs
    }
}

// A guild's tag change reaches every copy of every user wearing it, whichever road
// the copy took into the store, in another guild's lists and channels too, and also
// after an earlier change had already moved them all; a tag taken away leaves no copy
// wearing it, and another guild's tag is untouched.
TEST(StoreEvents, AGuildTagChangeReachesEveryWearerWhateverTheRoad) {
    const std::vector<std::pair<const char*, std::function<void(cc::Store&)>>> roads = {
        {"listed in a stored guild",
         [](cc::Store& s) {
             auto fresh = guild_with_me({channel(second_channel)});
             fresh.guild.id = second_guild;
             fresh.roles[0].id = second_guild;
             fresh.roles[0].guild_id = second_guild;
             fresh.channels[0].guild_id = second_guild;
             fresh.members.front().member.guild_id = second_guild;
             fresh.members.push_back(member_of(second_guild, wearing(bo, "bo")));
             s.apply_event(m::make_event<m::EventKind::guildCreate>(fresh));
         }},
        {"join",
         [](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(second_guild, wearing(bo, "bo"))));
         }},
        {"join over a listed entry",
         [](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(second_guild, user(bo, "bo"))));
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(second_guild, wearing(bo, "bo"))));
         }},
        {"user update",
         [](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(second_guild, user(bo, "bo"))));
             s.apply_event(m::make_event<m::EventKind::userUpdate>(wearing(bo, "bo")));
         }},
        {"left another guild: remembered",
         [](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(second_guild, wearing(bo, "bo"))));
             s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{second_guild, bo}));
         }},
        {"a page of messages: remembered and cached",
         [](cc::Store& s) {
             s.store_message_page(second_channel, std::nullopt, 50, {authored(5, second_channel, wearing(bo, "bo"))});
         }},
        {"a gateway message", [](cc::Store& s) { s.insert_message(authored(5, second_channel, wearing(bo, "bo"))); }},
        {"a message event in a channel not opened: remembered only",
         [](cc::Store& s) {
             s.drop_channel_cache(second_channel);
             s.apply_event(m::make_event<m::EventKind::messageCreate>(authored(5, second_channel, wearing(bo, "bo"))));
         }},
        {"a reply's author",
         [](cc::Store& s) {
             auto x = authored(5, second_channel, user(cy, "cy"));
             x.reply = m::MessageReply{};
             x.reply->author_id = bo;
             x.reply->author = wearing(bo, "bo");
             s.insert_message(x);
         }},
        {"an edited message",
         [](cc::Store& s) {
             s.insert_message(authored(5, second_channel, user(bo, "bo")));
             s.replace_cached_message(authored(5, second_channel, wearing(bo, "bo")));
         }},
        {"cached authors refreshed",
         [](cc::Store& s) {
             s.insert_message(authored(5, second_channel, user(bo, "bo")));
             const auto tagged = wearing(bo, "bo");
             s.refresh_cached_authors(second_guild, bo, &tagged);
         }},
        {"a leaver of the tag's guild joins again",
         [](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(guild_id, wearing(bo, "bo"))));
             s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, bo}));
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(guild_id, wearing(bo, "bo"))));
         }},
        {"copied store",
         [](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(second_guild, wearing(bo, "bo"))));
             s.insert_message(authored(5, second_channel, wearing(bo, "bo")));
             cc::Store copy = s;
             s = copy;
         }},
        {"cleared store filled again",
         [](cc::Store& s) {
             s.clear();
             fill_two_guilds(s);
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(second_guild, wearing(bo, "bo"))));
         }},
    };
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        auto s = two_guilds();
        // Another guild's tag, worn by another member, in a list and a message.
        const auto foreign = wearing(cy, "cy", Snowflake{555});
        s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(second_guild, foreign)));
        s.insert_message(authored(4, second_channel, foreign));
        s.apply_event(tag_changed(guild_id, worn(guild_id, "OLD")));  // no one wears it yet
        road(s);
        const auto foreign_worn = worn_tags(s, Snowflake{555});
        const auto before = worn_tags(s, guild_id);
        ASSERT_FALSE(before.empty());
        s.apply_event(tag_changed(guild_id, worn(guild_id, "NEW")));
        EXPECT_EQ(worn_tags(s, guild_id), std::vector<std::string>(before.size(), "NEW"));
        s.apply_event(tag_changed(guild_id, worn(guild_id, "NEWER")));
        EXPECT_EQ(worn_tags(s, guild_id), std::vector<std::string>(before.size(), "NEWER"));
        s.apply_event(tag_changed(guild_id, std::nullopt));
        EXPECT_TRUE(worn_tags(s, guild_id).empty());
        EXPECT_EQ(worn_tags(s, Snowflake{555}), foreign_worn);
    }
}

namespace {

constexpr Snowflake deleted_role{700};
constexpr Snowflake kept_role{701};

m::GuildMember holding(m::GuildMember gm, std::vector<Snowflake> roles) {
    gm.member.role_ids = std::move(roles);
    return gm;
}

m::Event roles_update(Snowflake guild, Snowflake id, std::vector<Snowflake> roles) {
    m::Member member;
    member.user_id = id;
    member.guild_id = guild;
    member.role_ids = std::move(roles);
    return m::make_event<m::EventKind::guildMemberUpdate>(member);
}

m::Event role_deleted(Snowflake guild, Snowflake role) {
    return m::make_event<m::EventKind::guildRoleDelete>(m::GuildRoleDelete{guild, role});
}

// The entries of a guild's member list that hold the role.
std::size_t holders(const cc::Store& s, Snowflake guild, Snowflake role) {
    auto it = s.guilds.find(guild);
    if (it == s.guilds.end()) return 0;
    return static_cast<std::size_t>(
        std::count_if(it->second.members.begin(), it->second.members.end(), [&](const m::GuildMember& gm) {
            const auto& ids = gm.member.role_ids;
            return std::find(ids.begin(), ids.end(), role) != ids.end();
        }));
}

}  // namespace

// Deleting a role takes it from every member entry that holds it, however the role
// came into the list, and from no one else: another role of the guild and the same
// role id in another guild stay, and so do the roles around it in each entry.
TEST(StoreEvents, ARoleDeleteReachesEveryHolderWhateverTheRoad) {
    const auto bo_with = [](std::vector<Snowflake> roles) {
        return holding(member_of(guild_id, user(bo, "bo")), std::move(roles));
    };
    const std::vector<std::pair<const char*, std::function<void(cc::Store&)>>> roads = {
        {"join",
         [&](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(bo_with({kept_role, deleted_role})));
         }},
        {"join over a listed entry",
         [&](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(bo_with({})));
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(bo_with({deleted_role})));
         }},
        {"member update",
         [&](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(bo_with({})));
             s.apply_event(roles_update(guild_id, bo, {deleted_role, kept_role}));
         }},
        {"member update keeping it among others",
         [&](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(bo_with({deleted_role})));
             s.apply_event(roles_update(guild_id, bo, {kept_role, deleted_role}));
         }},
        {"updated away and back",
         [&](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(bo_with({deleted_role})));
             s.apply_event(roles_update(guild_id, bo, {}));
             s.apply_event(roles_update(guild_id, bo, {deleted_role}));
         }},
        {"my own entry made by an update",
         [](cc::Store& s) {
             auto fresh = guild_with_me();
             fresh.members.clear();
             s.put_guild(fresh);
             s.apply_event(roles_update(guild_id, me_id, {deleted_role}));
         }},
        {"a user listed twice, the first entry updated away",
         [&](cc::Store& s) {
             auto fresh = guild_with_me();
             fresh.members.push_back(bo_with({deleted_role}));
             fresh.members.push_back(bo_with({deleted_role}));
             s.apply_event(m::make_event<m::EventKind::guildCreate>(fresh));
             s.apply_event(roles_update(guild_id, bo, {kept_role}));
         }},
        {"left and joined again",
         [&](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(bo_with({deleted_role})));
             s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, bo}));
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(bo_with({deleted_role})));
         }},
        {"created again over itself",
         [&](cc::Store& s) {
             auto fresh = guild_with_me();
             fresh.members.push_back(bo_with({deleted_role}));
             s.apply_event(m::make_event<m::EventKind::guildCreate>(fresh));
         }},
        {"deleted and created again",
         [&](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{guild_id}));
             auto fresh = guild_with_me();
             fresh.members.push_back(bo_with({deleted_role}));
             s.apply_event(m::make_event<m::EventKind::guildCreate>(fresh));
         }},
        {"all guilds replaced",
         [&](cc::Store& s) {
             auto fresh = guild_with_me();
             fresh.members.push_back(bo_with({deleted_role}));
             std::vector<m::GuildSnapshot> all;
             all.push_back(fresh);
             s.replace_all_guilds(std::move(all));
         }},
        {"copied store",
         [&](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(bo_with({deleted_role})));
             cc::Store copy = s;
             s = copy;
         }},
        {"cleared store filled again",
         [&](cc::Store& s) {
             s.clear();
             s.me = user(me_id, "me");
             auto fresh = guild_with_me();
             fresh.members.push_back(bo_with({deleted_role}));
             s.put_guild(fresh);
         }},
    };
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        auto s = two_guilds();
        s.apply_event(
            m::make_event<m::EventKind::guildMemberAdd>(holding(member_of(guild_id, user(cy, "cy")), {kept_role})));
        s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(
            holding(member_of(second_guild, user(cy, "cy")), {deleted_role})));
        s.apply_event(role_deleted(guild_id, deleted_role));  // no one holds it yet
        road(s);
        ASSERT_GT(holders(s, guild_id, deleted_role), 0u);
        const auto kept = holders(s, guild_id, kept_role);
        const auto elsewhere = holders(s, second_guild, deleted_role);
        s.apply_event(role_deleted(guild_id, deleted_role));
        EXPECT_EQ(holders(s, guild_id, deleted_role), 0u);
        EXPECT_EQ(holders(s, guild_id, kept_role), kept);
        EXPECT_EQ(holders(s, second_guild, deleted_role), elsewhere);
        // A role given again after the delete is taken by the next one.
        s.apply_event(roles_update(guild_id, me_id, {deleted_role, kept_role}));
        s.apply_event(role_deleted(guild_id, deleted_role));
        EXPECT_EQ(holders(s, guild_id, deleted_role), 0u);
        ASSERT_NE(s.listed_member(guild_id, me_id), nullptr);
        EXPECT_EQ(s.listed_member(guild_id, me_id)->member.role_ids, std::vector<Snowflake>{kept_role});
    }
}

namespace {

m::Message quoting(m::Message x, Snowflake quoted_id, const m::User& quoted_author) {
    x.reply = m::MessageReply{};
    x.reply->message_id = quoted_id;
    x.reply->author_id = quoted_author.id;
    x.reply->author = quoted_author;
    return x;
}

}  // namespace

// A wearer's copies in the message cache take every change of the tag and lose it when
// the wearer leaves the tag's guild, however their messages came into the cache,
// changed or went: the cache's note of who wears a tag where follows each of them.
TEST(StoreEvents, ACachedCopyFollowsTheTagWhateverTheRoadOfItsMessage) {
    const auto bo_tagged = wearing(bo, "bo");
    const auto bo_plain = user(bo, "bo");
    const auto cy_plain = user(cy, "cy");
    const std::vector<std::pair<const char*, std::function<void(cc::Store&)>>> roads = {
        {"a gateway message", [&](cc::Store& s) { s.insert_message(authored(5, second_channel, bo_tagged)); }},
        {"a page",
         [&](cc::Store& s) {
             s.store_message_page(second_channel, std::nullopt, 50, {authored(5, second_channel, bo_tagged)});
         }},
        {"an older page",
         [&](cc::Store& s) {
             s.insert_message(authored(10, second_channel, cy_plain));
             s.store_message_page(second_channel, Snowflake{10}, 50, {authored(5, second_channel, bo_tagged)});
         }},
        {"a message put again over its plain copy",
         [&](cc::Store& s) {
             s.insert_message(authored(5, second_channel, bo_plain));
             s.insert_message(authored(5, second_channel, bo_tagged));
         }},
        {"a page over a plain copy",
         [&](cc::Store& s) {
             s.insert_message(authored(5, second_channel, bo_plain));
             s.store_message_page(second_channel, std::nullopt, 50, {authored(5, second_channel, bo_tagged)},
                                  s.tag_sequence());
         }},
        {"edited to wear it",
         [&](cc::Store& s) {
             s.insert_message(authored(5, second_channel, bo_plain));
             s.replace_cached_message(authored(5, second_channel, bo_tagged));
         }},
        {"the quote of an edited message",
         [&](cc::Store& s) {
             s.insert_message(authored(5, second_channel, bo_plain));
             s.insert_message(quoting(authored(6, second_channel, cy_plain), Snowflake{5}, bo_plain));
             s.replace_cached_message(authored(5, second_channel, bo_tagged));
         }},
        {"an edit bringing its quote's author",
         [&](cc::Store& s) {
             s.insert_message(quoting(authored(6, second_channel, cy_plain), Snowflake{4}, bo_plain));
             s.replace_cached_message(quoting(authored(6, second_channel, cy_plain), Snowflake{4}, bo_tagged));
         }},
        {"a plain copy between two tagged ones",
         [&](cc::Store& s) {
             s.insert_message(authored(5, second_channel, bo_tagged));
             s.insert_message(authored(6, second_channel, bo_plain));
             s.insert_message(quoting(authored(7, second_channel, cy_plain), Snowflake{5}, bo_tagged));
         }},
        {"its quoted message deleted",
         [&](cc::Store& s) {
             s.insert_message(authored(5, second_channel, bo_tagged));
             s.insert_message(quoting(authored(6, second_channel, bo_tagged), Snowflake{5}, bo_tagged));
             s.remove_cached_message(second_channel, Snowflake{5});
         }},
        {"one of two messages deleted",
         [&](cc::Store& s) {
             s.insert_message(authored(5, second_channel, bo_tagged));
             s.insert_message(authored(6, second_channel, bo_tagged));
             s.apply_event(m::make_event<m::EventKind::messageDelete>(m::MessageDelete{Snowflake{5}, second_channel}));
         }},
        {"the older of two evicted by the limit",
         [&](cc::Store& s) {
             s.message_limit = 3;
             for (std::uint64_t id : {5, 7})
                 s.insert_message(authored(id, second_channel, id == 7 ? cy_plain : bo_tagged));
             s.insert_message(authored(8, second_channel, bo_tagged));
             s.insert_message(authored(9, second_channel, cy_plain));
         }},
        {"left a guild: the cached copies take the listed one",
         [&](cc::Store& s) {
             s.insert_message(authored(5, second_channel, bo_plain));
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(second_guild, bo_tagged)));
             s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{second_guild, bo}));
         }},
        {"a user update of a remembered author",
         [&](cc::Store& s) {
             s.store_message_page(second_channel, std::nullopt, 50, {authored(5, second_channel, bo_plain)});
             s.apply_event(m::make_event<m::EventKind::userUpdate>(bo_tagged));
         }},
        {"a channel's cache dropped and made again",
         [&](cc::Store& s) {
             s.insert_message(authored(5, second_channel, bo_tagged));
             s.drop_channel_cache(second_channel);
             s.ensure_channel_cache(second_channel);
             s.insert_message(authored(6, second_channel, bo_tagged));
         }},
        {"copied store",
         [&](cc::Store& s) {
             s.insert_message(authored(5, second_channel, bo_tagged));
             cc::Store copy = s;
             s = copy;
         }},
        {"cleared store filled again",
         [&](cc::Store& s) {
             s.insert_message(authored(5, second_channel, bo_tagged));
             s.clear();
             fill_two_guilds(s);
             s.insert_message(authored(6, second_channel, bo_tagged));
         }},
    };
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        auto s = two_guilds();
        const auto foreign = wearing(cy, "cy", Snowflake{555});
        s.insert_message(authored(3, second_channel, foreign));
        road(s);
        const auto foreign_worn = worn_tags(s, Snowflake{555});
        const auto before = worn_tags(s, guild_id);
        ASSERT_FALSE(before.empty());
        s.apply_event(tag_changed(guild_id, worn(guild_id, "NEW")));
        EXPECT_EQ(worn_tags(s, guild_id), std::vector<std::string>(before.size(), "NEW"));
        s.apply_event(tag_changed(guild_id, worn(guild_id, "NEWER")));
        EXPECT_EQ(worn_tags(s, guild_id), std::vector<std::string>(before.size(), "NEWER"));
        // Leaving the tag's guild takes it from every copy of the leaver.
        s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, bo}));
        EXPECT_TRUE(worn_tags(s, guild_id).empty());
        EXPECT_EQ(worn_tags(s, Snowflake{555}), foreign_worn);
    }
}

// A user wears one tag at a time: whatever road brings the store a newer copy of the
// user, every copy it holds of them (listed ones apart, which follow their own
// list's events) wears what that copy wears, and another user's stay.
TEST(StoreEvents, EveryCopyOfAUserWearsWhatItsNewestCopyWears) {
    const auto bo_tagged = wearing(bo, "bo");
    const auto bo_plain = user(bo, "bo");
    const auto cy_tagged = wearing(cy, "cy");
    const std::vector<std::pair<const char*, std::function<void(cc::Store&, const m::User&)>>> roads = {
        {"a gateway message", [](cc::Store& s, const m::User& u) { s.insert_message(authored(9, second_channel, u)); }},
        {"a message event",
         [](cc::Store& s, const m::User& u) {
             s.apply_event(m::make_event<m::EventKind::messageCreate>(authored(9, second_channel, u)));
         }},
        {"a message event in a channel not opened",
         [](cc::Store& s, const m::User& u) {
             s.apply_event(m::make_event<m::EventKind::messageCreate>(authored(9, Snowflake{230}, u)));
         }},
        {"a page",
         [](cc::Store& s, const m::User& u) {
             s.store_message_page(second_channel, std::nullopt, 50, {authored(9, second_channel, u)}, s.tag_sequence());
         }},
        {"an edit", [](cc::Store& s, const m::User& u) { s.replace_cached_message(authored(5, second_channel, u)); }},
        {"the quote of another message",
         [](cc::Store& s, const m::User& u) {
             s.insert_message(quoting(authored(9, second_channel, user(Snowflake{40}, "di")), Snowflake{2}, u));
         }},
        {"a user update",
         [](cc::Store& s, const m::User& u) { s.apply_event(m::make_event<m::EventKind::userUpdate>(u)); }},
        {"cached authors refreshed",
         [](cc::Store& s, const m::User& u) { s.refresh_cached_authors(second_guild, bo, &u); }},
    };
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        auto s = two_guilds();
        auto unopened = channel(Snowflake{230});
        unopened.guild_id = second_guild;
        s.apply_event(m::make_event<m::EventKind::channelCreate>(unopened));
        s.insert_message(authored(4, second_channel, cy_tagged));
        s.insert_message(authored(5, second_channel, bo_tagged));
        s.insert_message(quoting(authored(6, second_channel, cy_tagged), Snowflake{5}, bo_tagged));
        s.store_message_page(text_channel, std::nullopt, 50, {authored(7, text_channel, bo_tagged)});
        const auto cy_before = copies_of(s, cy);
        ASSERT_EQ(copies_of(s, bo).first, copies_of(s, bo).second);
        road(s, bo_plain);
        EXPECT_EQ(copies_of(s, bo).first, 0u);
        EXPECT_GT(copies_of(s, bo).second, 0u);
        EXPECT_EQ(copies_of(s, cy), cy_before);
        road(s, bo_tagged);
        EXPECT_EQ(copies_of(s, bo).first, copies_of(s, bo).second);
        EXPECT_EQ(copies_of(s, cy), cy_before);
    }
}

namespace {

constexpr Snowflake voice_a{220};
constexpr Snowflake voice_b{221};

m::VoiceState in_voice(Snowflake user_id, std::optional<Snowflake> in,
                       m::VoiceDevice device = m::VoiceDevice::desktop) {
    m::VoiceState v;
    v.guild_id = guild_id;
    v.user_id = user_id;
    v.channel_id = in;
    v.device = device;
    return v;
}

m::Event voice_update(Snowflake user_id, std::optional<Snowflake> in, m::VoiceDevice device = m::VoiceDevice::desktop) {
    return m::make_event<m::EventKind::voiceStateUpdate>(in_voice(user_id, in, device));
}

m::GuildSnapshot voice_guild(std::vector<m::VoiceState> states = {}) {
    auto g = guild_with_me({channel(text_channel), channel(voice_a, 1), channel(voice_b, 2)});
    g.members.push_back(member_of(guild_id, user(bo, "bo")));
    g.members.push_back(member_of(guild_id, user(cy, "cy")));
    g.voice_states = std::move(states);
    return g;
}

// The guild's voice states as (user, device, channel), in the list's order.
std::vector<std::tuple<std::uint64_t, int, std::uint64_t>> voice_list(const cc::Store& s) {
    std::vector<std::tuple<std::uint64_t, int, std::uint64_t>> out;
    auto it = s.guilds.find(guild_id);
    if (it == s.guilds.end()) return out;
    for (const auto& v : it->second.voice_states)
        out.emplace_back(v.user_id.value, static_cast<int>(v.device), v.channel_id ? v.channel_id->value : 0);
    return out;
}

}  // namespace

// However a member's voice state came into the guild's list (or left it and came
// back), the next update of the same device replaces it and moves it to the end,
// a leave takes it, and the member's leaving the guild takes all of theirs; the
// member's other device and other members' states stay where they are.
TEST(StoreEvents, AVoiceUpdateFindsTheMembersStateWhateverTheRoadOfIt) {
    const auto phone = m::VoiceDevice::mobile;
    const std::vector<std::pair<const char*, std::function<void(cc::Store&)>>> roads = {
        {"joined", [](cc::Store& s) { s.apply_event(voice_update(bo, voice_a)); }},
        {"moved between channels",
         [](cc::Store& s) {
             s.apply_event(voice_update(bo, voice_a));
             s.apply_event(voice_update(bo, voice_b));
         }},
        {"left and joined again",
         [](cc::Store& s) {
             s.apply_event(voice_update(bo, voice_a));
             s.apply_event(voice_update(bo, std::nullopt));
             s.apply_event(voice_update(bo, voice_b));
         }},
        {"in the guild's snapshot",
         [](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildCreate>(voice_guild({in_voice(bo, voice_a)})));
         }},
        {"listed twice in the snapshot",
         [](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildCreate>(
                 voice_guild({in_voice(bo, voice_a), in_voice(cy, voice_a), in_voice(bo, voice_b)})));
         }},
        {"the guild deleted and created again",
         [](cc::Store& s) {
             s.apply_event(voice_update(bo, voice_a));
             s.apply_event(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{guild_id}));
             s.apply_event(m::make_event<m::EventKind::guildCreate>(voice_guild({in_voice(bo, voice_b)})));
         }},
        {"the guild deleted, created again without it, then joined",
         [](cc::Store& s) {
             s.apply_event(voice_update(bo, voice_a));
             s.apply_event(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{guild_id}));
             s.apply_event(m::make_event<m::EventKind::guildCreate>(voice_guild()));
             s.apply_event(voice_update(bo, voice_b));
         }},
        {"all guilds replaced",
         [](cc::Store& s) {
             std::vector<m::GuildSnapshot> all;
             all.push_back(voice_guild({in_voice(bo, voice_a)}));
             s.replace_all_guilds(std::move(all));
         }},
        {"its channel deleted, then joined again",
         [](cc::Store& s) {
             s.apply_event(voice_update(bo, voice_b));
             s.apply_event(m::make_event<m::EventKind::channelDelete>(m::ChannelDelete{voice_b, guild_id}));
             s.apply_event(voice_update(bo, voice_a));
         }},
        {"the member left the guild and came back, then joined",
         [](cc::Store& s) {
             s.apply_event(voice_update(bo, voice_a));
             s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, bo}));
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(guild_id, user(bo, "bo"))));
             s.apply_event(voice_update(bo, voice_b));
         }},
        {"copied store",
         [](cc::Store& s) {
             s.apply_event(voice_update(bo, voice_a));
             cc::Store copy = s;
             s = copy;
         }},
        {"cleared store filled again",
         [](cc::Store& s) {
             s.apply_event(voice_update(bo, voice_a));
             s.clear();
             s.me = user(me_id, "me");
             s.put_guild(voice_guild({in_voice(bo, voice_b)}));
         }},
    };
    const std::tuple<std::uint64_t, int, std::uint64_t> bo_phone{bo.value, static_cast<int>(phone), voice_a.value};
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        cc::Store s(200);
        s.me = user(me_id, "me");
        s.put_guild(voice_guild());
        road(s);
        // Beside what the road left, another member and the member's phone.
        s.apply_event(voice_update(cy, voice_b));
        s.apply_event(voice_update(bo, voice_a, phone));
        auto before = voice_list(s);
        ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const auto& v) {
            return std::get<0>(v) == bo.value && std::get<1>(v) == static_cast<int>(m::VoiceDevice::desktop);
        }));
        std::erase_if(before, [](const auto& v) {
            return std::get<0>(v) == bo.value && std::get<1>(v) == static_cast<int>(m::VoiceDevice::desktop);
        });
        s.apply_event(voice_update(bo, voice_b));
        auto moved = before;
        moved.emplace_back(bo.value, static_cast<int>(m::VoiceDevice::desktop), voice_b.value);
        EXPECT_EQ(voice_list(s), moved);
        s.apply_event(voice_update(bo, std::nullopt));
        EXPECT_EQ(voice_list(s), before);
        s.apply_event(voice_update(bo, voice_a));
        s.apply_event(voice_update(bo, voice_b));
        EXPECT_EQ(voice_list(s), moved);
        // Leaving the guild takes every state of the member, the phone's too.
        s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, bo}));
        std::erase(before, bo_phone);
        EXPECT_EQ(voice_list(s), before);
    }
}

namespace {

// Each cached copy of the user as (message id, "author" or "quote", username or
// "none"), over every cached channel, for the messages by or quoting the user.
std::vector<std::tuple<std::uint64_t, std::string, std::string>> cached_copies(const cc::Store& s, Snowflake user_id) {
    std::vector<std::tuple<std::uint64_t, std::string, std::string>> out;
    for (const auto& [id, cache] : s.channel_messages)
        for (const auto& x : cache.messages) {
            if (x.author_id == user_id) out.emplace_back(x.id.value, "author", x.author ? x.author->username : "none");
            if (x.reply && x.reply->author_id == user_id)
                out.emplace_back(x.id.value, "quote", x.reply->author ? x.reply->author->username : "none");
        }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// However a member's messages (or quotes of them) came into the cache, changed or
// went, a user update of the remembered author renames every cached copy, leaving
// the guild gives them the listed copy, and joining again clears them: the cache's
// note of each user's messages follows every road.
TEST(StoreEvents, ACachedMessageFollowsItsAuthorWhateverTheRoadOfIt) {
    const auto bo_plain = user(bo, "bo");
    const auto cy_plain = user(cy, "cy");
    const std::vector<std::pair<const char*, std::function<void(cc::Store&)>>> roads = {
        {"a gateway message",
         [&](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::messageCreate>(authored(5, text_channel, bo_plain)));
         }},
        {"a page",
         [&](cc::Store& s) {
             s.store_message_page(text_channel, std::nullopt, 50, {authored(5, text_channel, bo_plain)});
         }},
        {"an older page",
         [&](cc::Store& s) {
             s.insert_message(authored(10, text_channel, cy_plain));
             s.store_message_page(text_channel, Snowflake{10}, 50, {authored(5, text_channel, bo_plain)});
         }},
        {"put again over another author's copy",
         [&](cc::Store& s) {
             s.insert_message(authored(5, text_channel, cy_plain));
             s.insert_message(authored(5, text_channel, bo_plain));
         }},
        {"edited over another author's copy",
         [&](cc::Store& s) {
             s.insert_message(authored(5, text_channel, cy_plain));
             s.apply_event(m::make_event<m::EventKind::messageUpdate>(authored(5, text_channel, bo_plain)));
         }},
        {"quoted, and the quoted message edited to the member's",
         [&](cc::Store& s) {
             s.insert_message(authored(4, text_channel, cy_plain));
             s.insert_message(quoting(authored(6, text_channel, cy_plain), Snowflake{4}, cy_plain));
             s.replace_cached_message(authored(4, text_channel, bo_plain));
         }},
        {"a quote of it whose message was deleted, and another kept",
         [&](cc::Store& s) {
             s.insert_message(authored(4, text_channel, bo_plain));
             s.insert_message(quoting(authored(6, text_channel, cy_plain), Snowflake{4}, bo_plain));
             s.insert_message(quoting(authored(7, text_channel, cy_plain), Snowflake{3}, bo_plain));
             s.apply_event(m::make_event<m::EventKind::messageDelete>(m::MessageDelete{Snowflake{4}, text_channel}));
         }},
        {"the older of two evicted by the limit",
         [&](cc::Store& s) {
             s.message_limit = 3;
             s.insert_message(authored(5, text_channel, bo_plain));
             s.insert_message(authored(6, text_channel, cy_plain));
             s.insert_message(authored(7, text_channel, bo_plain));
             s.insert_message(authored(8, text_channel, cy_plain));
         }},
        {"in another guild's channel", [&](cc::Store& s) { s.insert_message(authored(5, second_channel, bo_plain)); }},
        {"the cache dropped and made again",
         [&](cc::Store& s) {
             s.insert_message(authored(5, text_channel, bo_plain));
             s.drop_channel_cache(text_channel);
             s.ensure_channel_cache(text_channel);
             s.insert_message(authored(6, text_channel, bo_plain));
         }},
        {"left and joined before",
         [&](cc::Store& s) {
             s.insert_message(authored(5, text_channel, bo_plain));
             s.insert_message(quoting(authored(7, text_channel, cy_plain), Snowflake{5}, bo_plain));
             s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, bo}));
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(guild_id, bo_plain)));
             s.insert_message(authored(6, text_channel, bo_plain));
         }},
        {"copied store",
         [&](cc::Store& s) {
             s.insert_message(authored(5, text_channel, bo_plain));
             cc::Store copy = s;
             s = copy;
         }},
        {"cleared store filled again",
         [&](cc::Store& s) {
             s.insert_message(authored(5, text_channel, bo_plain));
             s.clear();
             fill_two_guilds(s);
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(guild_id, bo_plain)));
             s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(second_guild, bo_plain)));
             s.insert_message(authored(6, text_channel, bo_plain));
         }},
    };
    const auto renamed = [](std::vector<std::tuple<std::uint64_t, std::string, std::string>> copies,
                            const std::string& name) {
        for (auto& c : copies) std::get<2>(c) = name;
        return copies;
    };
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        auto s = two_guilds();
        s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(guild_id, bo_plain)));
        s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(second_guild, bo_plain)));
        s.insert_message(authored(3, text_channel, cy_plain));
        road(s);
        const auto copies = cached_copies(s, bo);
        ASSERT_FALSE(copies.empty());
        const auto others = cached_copies(s, cy);
        // A user update reaches the copies of the guilds that remember the user.
        for (Snowflake g : {guild_id, second_guild})
            s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{g, bo}));
        EXPECT_EQ(cached_copies(s, bo), renamed(copies, "bo"));
        s.apply_event(m::make_event<m::EventKind::userUpdate>(user(bo, "bo2")));
        EXPECT_EQ(cached_copies(s, bo), renamed(copies, "bo2"));
        for (Snowflake g : {guild_id, second_guild})
            s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(g, user(bo, "bo3"))));
        EXPECT_EQ(cached_copies(s, bo), renamed(copies, "none"));
        EXPECT_EQ(cached_copies(s, cy), others);
    }
}

// A new look at my permissions drops every voice state outside the channels I see,
// whichever road put it there, also after an earlier look had found none to drop;
// the states in listed channels stay in their order.
TEST(StoreEvents, MyPermissionsLookedAtAgainDropEveryVoiceStateOutsideTheChannels) {
    constexpr Snowflake unlisted{299};
    const auto with_outside = [&](std::optional<Snowflake> in) {
        return voice_guild({in_voice(cy, voice_a), in_voice(bo, in)});
    };
    const std::vector<std::pair<const char*, std::function<void(cc::Store&)>>> roads = {
        {"an update into a channel not listed", [&](cc::Store& s) { s.apply_event(voice_update(bo, unlisted)); }},
        {"a snapshot with one", [&](cc::Store& s) { s.put_guild(with_outside(unlisted)); }},
        {"a snapshot with a state in no channel", [&](cc::Store& s) { s.put_guild(with_outside(std::nullopt)); }},
        {"created again with one",
         [&](cc::Store& s) { s.apply_event(m::make_event<m::EventKind::guildCreate>(with_outside(unlisted))); }},
        {"deleted and created again with one",
         [&](cc::Store& s) {
             s.apply_event(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{guild_id}));
             s.apply_event(m::make_event<m::EventKind::guildCreate>(with_outside(unlisted)));
         }},
        {"all replaced",
         [&](cc::Store& s) {
             std::vector<m::GuildSnapshot> all;
             all.push_back(with_outside(unlisted));
             s.replace_all_guilds(std::move(all));
         }},
        {"copied store",
         [&](cc::Store& s) {
             s.apply_event(voice_update(bo, unlisted));
             cc::Store copy = s;
             s = copy;
         }},
    };
    const auto everyone = guild_with_me().roles.front();
    const auto look_again = [&](cc::Store& s) {
        s.apply_event(m::make_event<m::EventKind::guildRoleUpdate>(everyone));
    };
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        cc::Store s(200);
        s.me = user(me_id, "me");
        s.put_guild(voice_guild({in_voice(cy, voice_a)}));
        look_again(s);  // nothing outside yet
        road(s);
        ASSERT_GT(voice_list(s).size(), 1u);
        look_again(s);
        const std::vector<std::tuple<std::uint64_t, int, std::uint64_t>> kept = {
            {cy.value, static_cast<int>(m::VoiceDevice::desktop), voice_a.value}};
        EXPECT_EQ(voice_list(s), kept);
    }
}

// Another member's join or update changes no channel list, but a guild stored over
// an older copy whose channel went still has that channel dropped from the index
// by it, as by any event after which the index is looked at.
TEST(StoreEvents, AnotherMembersEventSettlesAChannelAReplacedGuildLeft) {
    constexpr Snowflake gone{250};
    const std::vector<std::pair<const char*, m::Event>> events = {
        {"member update", nick_update(other_id, "bo")},
        {"join", m::make_event<m::EventKind::guildMemberAdd>(listed_member(other_id, "bo"))},
    };
    for (const auto& [name, event] : events) {
        SCOPED_TRACE(name);
        auto s = signed_in();
        s.put_guild(guild_with_me({channel(text_channel), channel(gone)}));
        s.put_guild(guild_with_me());
        ASSERT_TRUE(s.channel_guild(gone));
        s.apply_event(event);
        EXPECT_FALSE(s.channel_guild(gone));
        EXPECT_EQ(s.channel_guild(text_channel), guild_id);
    }
}

// A guild's channels and roles stay in order of position, then id, after each
// create or update: one moved goes to its place, one updated in place stays.
TEST(StoreEvents, ChannelsAndRolesKeepTheirOrderThroughUpdates) {
    const auto channel_ids = [](const cc::Store& s) {
        std::vector<std::uint64_t> out;
        for (const auto& c : s.guilds.at(guild_id).channels) out.push_back(c.id.value);
        return out;
    };
    const auto role_ids = [](const cc::Store& s) {
        std::vector<std::uint64_t> out;
        for (const auto& r : s.guilds.at(guild_id).roles) out.push_back(r.id.value);
        return out;
    };
    const auto placed = [](Snowflake id, std::int32_t position) {
        auto c = channel(id, position);
        c.topic = "changed";
        return m::make_event<m::EventKind::channelUpdate>(c);
    };
    const auto role_at = [](std::uint64_t id, std::int32_t position) {
        auto r = guild_with_me().roles.front();
        r.id = Snowflake{id};
        r.position = position;
        return r;
    };
    auto s = signed_in();
    s.apply_event(m::make_event<m::EventKind::channelCreate>(channel(Snowflake{21}, 1)));
    s.apply_event(m::make_event<m::EventKind::channelCreate>(channel(Snowflake{22}, 1)));
    ASSERT_EQ(channel_ids(s), (std::vector<std::uint64_t>{text_channel.value, 21, 22}));
    const std::vector<std::tuple<const char*, m::Event, std::vector<std::uint64_t>>> channel_steps = {
        {"kept its place", placed(Snowflake{21}, 1), {text_channel.value, 21, 22}},
        {"moved to the front", placed(Snowflake{22}, -1), {22, text_channel.value, 21}},
        {"moved to the end", placed(Snowflake{22}, 5), {text_channel.value, 21, 22}},
        {"the same position, ordered by id", placed(text_channel, 1), {21, text_channel.value, 22}},
    };
    for (const auto& [name, event, order] : channel_steps) {
        SCOPED_TRACE(name);
        s.apply_event(event);
        EXPECT_EQ(channel_ids(s), order);
    }
    s.apply_event(m::make_event<m::EventKind::guildRoleCreate>(role_at(801, 2)));
    s.apply_event(m::make_event<m::EventKind::guildRoleCreate>(role_at(802, 1)));
    EXPECT_EQ(role_ids(s), (std::vector<std::uint64_t>{guild_id.value, 802, 801}));
    s.apply_event(m::make_event<m::EventKind::guildRoleUpdate>(role_at(801, 2)));
    EXPECT_EQ(role_ids(s), (std::vector<std::uint64_t>{guild_id.value, 802, 801}));
    s.apply_event(m::make_event<m::EventKind::guildRoleUpdate>(role_at(801, 1)));
    EXPECT_EQ(role_ids(s), (std::vector<std::uint64_t>{guild_id.value, 801, 802}));
}

namespace {

// Every copy of the user the store hands out (the member lists as the page is sent
// them, the remembered users, the cached messages with their quotes): the text of
// the tag each wears, "-" for none.
std::vector<std::string> tags_worn_by(const cc::Store& s, Snowflake user_id) {
    std::vector<std::string> out;
    auto look = [&](const m::User& u) {
        if (u.id == user_id) out.push_back(u.tag ? u.tag->text : "-");
    };
    m::ClientSnapshot snapshot;
    s.fill_snapshot(snapshot);
    for (const auto& g : snapshot.guilds)
        for (const auto& gm : g.members) look(gm.user);
    for (const auto& [id, users] : s.guild_users)
        for (const auto& [uid, u] : users) look(*s.guild_user(id, uid));
    for (const auto& [id, cache] : s.channel_messages) {
        const auto page = s.read_cached_page(id, std::nullopt, cache.messages.size());
        if (!page) continue;
        for (const auto& x : *page) {
            if (x.author) look(*x.author);
            if (x.reply && x.reply->author) look(*x.reply->author);
        }
    }
    return out;
}

// bo wearing the first guild's "OLD" tag: listed in the second guild, author of a
// cached message there and remembered in the first from a page.
cc::Store bo_everywhere() {
    auto s = two_guilds();
    s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(second_guild, wearing(bo, "bo"))));
    s.insert_message(authored(5, second_channel, wearing(bo, "bo")));
    s.store_message_page(text_channel, std::nullopt, 50, {authored(7, text_channel, wearing(bo, "bo"))},
                         s.tag_sequence());
    return s;
}

}  // namespace

// An answer of the service asked before the gateway changed a user's tag, and
// answered after, carries the tag from before: it puts it back on no copy of the
// user. Asked after the change, it is the newer word and every copy takes it.
TEST(StoreEvents, ALateAnswerNeverPutsBackAnEarlierTag) {
    const auto bo_old = wearing(bo, "bo");
    auto bo_elsewhere = user(bo, "bo");
    bo_elsewhere.tag = worn(second_guild, "HIS");
    const std::vector<std::tuple<const char*, m::Event, std::string>> changes = {
        {"a tag change", tag_changed(guild_id, worn(guild_id, "NEW")), "NEW"},
        {"the tag taken away", tag_changed(guild_id, std::nullopt), "-"},
        {"a user update to another tag", m::make_event<m::EventKind::userUpdate>(bo_elsewhere), "HIS"},
        {"a user update to none", m::make_event<m::EventKind::userUpdate>(user(bo, "bo")), "-"},
        {"a leave of the tag's guild",
         m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, bo}), "-"},
    };
    using Answer = std::function<void(cc::Store&, std::optional<std::uint64_t>)>;
    const std::vector<std::tuple<const char*, Answer, bool>> answers = {
        {"a page",
         [&](cc::Store& s, std::optional<std::uint64_t> asked) {
             s.store_message_page(second_channel, std::nullopt, 50, {authored(9, second_channel, bo_old)}, asked);
         },
         true},
        {"an older page",
         [&](cc::Store& s, std::optional<std::uint64_t> asked) {
             s.store_message_page(second_channel, Snowflake{5}, 50, {authored(3, second_channel, bo_old)}, asked);
         },
         true},
        {"a page quoting the user",
         [&](cc::Store& s, std::optional<std::uint64_t> asked) {
             s.store_message_page(second_channel, std::nullopt, 50,
                                  {quoting(authored(9, second_channel, user(cy, "cy")), Snowflake{5}, bo_old)}, asked);
         },
         true},
        {"a page whose ask is not known",
         [&](cc::Store& s, std::optional<std::uint64_t>) {
             s.store_message_page(second_channel, std::nullopt, 50, {authored(9, second_channel, bo_old)});
         },
         false},
        {"a message fetched again for a fresh attachment link",
         [&](cc::Store& s, std::optional<std::uint64_t> asked) {
             s.apply_answered_message_update(authored(5, second_channel, bo_old), *asked);
         },
         true},
        {"a message caught up or sent",
         [&](cc::Store& s, std::optional<std::uint64_t> asked) {
             s.insert_message(authored(9, second_channel, bo_old), asked);
         },
         true},
        {"a guild snapshot",
         [&](cc::Store& s, std::optional<std::uint64_t> asked) {
             auto g = second_guild_snapshot();
             g.members.push_back(member_of(second_guild, bo_old));
             s.replace_guild(std::move(g), asked);
         },
         true},
    };
    for (const auto& [change_name, change, after_change] : changes) {
        for (const auto& [answer_name, answer, knows_its_ask] : answers) {
            SCOPED_TRACE(std::string(change_name) + ", " + answer_name);
            {
                SCOPED_TRACE("asked before the change");
                auto s = bo_everywhere();
                const auto asked = s.tag_sequence();
                s.apply_event(change);
                answer(s, asked);
                const auto shown = tags_worn_by(s, bo);
                ASSERT_FALSE(shown.empty());
                EXPECT_EQ(shown, std::vector<std::string>(shown.size(), after_change));
            }
            if (!knows_its_ask) continue;
            SCOPED_TRACE("asked after the change");
            auto s = bo_everywhere();
            s.apply_event(change);
            answer(s, s.tag_sequence());
            const auto shown = tags_worn_by(s, bo);
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown, std::vector<std::string>(shown.size(), "OLD"));
        }
    }
}

// After the gateway's session begins anew, what the last one said may have missed a
// change: a page whose ask is not known speaks for the user again, and the events of
// the new session still outrank it.
TEST(StoreEvents, AReadyLetsAPageOfUnknownAskCorrectTheLastSessionsTags) {
    auto s = bo_everywhere();
    auto later = wearing(bo, "bo");
    later.tag->text = "LATER";
    s.store_message_page(second_channel, std::nullopt, 50, {authored(9, second_channel, later)});
    auto shown = tags_worn_by(s, bo);
    EXPECT_EQ(shown, std::vector<std::string>(shown.size(), "OLD"));
    std::vector<m::GuildSnapshot> ready = {guild_with_me(), second_guild_snapshot()};
    s.replace_all_guilds(std::move(ready));
    s.store_message_page(second_channel, std::nullopt, 50, {authored(10, second_channel, later)});
    shown = tags_worn_by(s, bo);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown, std::vector<std::string>(shown.size(), "LATER"));
    s.apply_event(tag_changed(guild_id, worn(guild_id, "NEW")));
    s.store_message_page(second_channel, std::nullopt, 50, {authored(11, second_channel, later)});
    shown = tags_worn_by(s, bo);
    EXPECT_EQ(shown, std::vector<std::string>(shown.size(), "NEW"));
}

// A server may list one channel in two guilds; the index files it under the later one.
// Whatever takes the channel out of one of them, the other keeps it indexed, with its
// messages and read state, as a whole rebuild of the index would.
TEST(StoreEvents, AChannelAnotherGuildStillListsStaysIndexedWithItsMessages) {
    constexpr Snowflake second{101};
    const auto second_guild = [&](bool with_channel) {
        auto g = guild_with_me(with_channel ? std::vector{channel(text_channel)} : std::vector<m::Channel>{});
        g.guild.id = second;
        g.roles[0].id = second;
        g.roles[0].guild_id = second;
        g.members.front().member.guild_id = second;
        return g;
    };
    using K = m::EventKind;
    struct Case {
        const char* name;
        std::function<void(cc::Store&)> act;
        Snowflake keeper;  // the guild that lists the channel afterwards
    };
    const std::vector<Case> cases{
        {"a delete said of the guild that does not hold the index entry",
         [&](cc::Store& s) {
             s.apply_event(m::make_event<K::channelDelete>(m::ChannelDelete{text_channel, guild_id}));
         },
         second},
        {"a delete said of the guild that holds the index entry",
         [&](cc::Store& s) {
             s.apply_event(m::make_event<K::channelDelete>(m::ChannelDelete{text_channel, second}));
         },
         guild_id},
        {"a delete said of a guild the store does not hold",
         [&](cc::Store& s) {
             s.apply_event(m::make_event<K::channelDelete>(m::ChannelDelete{text_channel, Snowflake{555}}));
         },
         second},
        {"the later guild deleted",
         [&](cc::Store& s) { s.apply_event(m::make_event<K::guildDelete>(m::GuildDelete{second})); }, guild_id},
        {"the later guild stored anew without the channel",
         [&](cc::Store& s) { s.apply_event(m::make_event<K::guildCreate>(second_guild(false))); }, guild_id},
        {"the channel hidden in the later guild",
         [&](cc::Store& s) {
             auto hidden = channel(text_channel);
             hidden.guild_id = second;
             hidden.permission_overwrites.push_back(
                 {m::RoleTarget{second}, {}, m::Permissions::of(m::Permission::VIEW_CHANNEL)});
             s.apply_event(m::make_event<K::channelUpdate>(hidden));
         },
         guild_id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = signed_in();
        s.put_guild(second_guild(true));
        ASSERT_EQ(s.channel_guild(text_channel), second);
        s.ensure_channel_cache(text_channel);
        s.note_new_message(msg(5), me_id);
        ASSERT_TRUE(s.insert_message(msg(5)));
        s.take_changed_read_states();
        c.act(s);
        const auto& keeper = s.guilds.at(c.keeper).channels;
        ASSERT_TRUE(
            std::any_of(keeper.begin(), keeper.end(), [](const m::Channel& x) { return x.id == text_channel; }));
        EXPECT_EQ(s.channel_guild(text_channel), c.keeper);
        EXPECT_TRUE(s.cached_message(text_channel, Snowflake{5}));
        EXPECT_TRUE(s.read_states.entries.contains(text_channel));
        EXPECT_TRUE(s.take_changed_read_states().empty());
    }
}

// However a second guild comes to list a channel, deleting the guild the index files
// it under passes it to the other, with its messages and read state, as a whole
// rebuild of the index would.
TEST(StoreEvents, AChannelPassesToTheOtherListerHoweverThatOneCameToListIt) {
    constexpr Snowflake second{101};
    const auto second_guild = [&](bool with_channel) {
        auto g = guild_with_me(with_channel ? std::vector{channel(text_channel)} : std::vector<m::Channel>{});
        g.guild.id = second;
        g.roles[0].id = second;
        g.roles[0].guild_id = second;
        g.members.front().member.guild_id = second;
        for (auto& c : g.channels) c.guild_id = second;
        return g;
    };
    auto in_second = channel(text_channel);
    in_second.guild_id = second;
    using K = m::EventKind;
    struct Case {
        const char* name;
        std::function<void(cc::Store&)> list;
    };
    const std::vector<Case> cases{
        {"its snapshot", [&](cc::Store& s) { s.apply_event(m::make_event<K::guildCreate>(second_guild(true))); }},
        {"a channel created",
         [&](cc::Store& s) {
             s.put_guild(second_guild(false));
             s.apply_event(m::make_event<K::channelCreate>(in_second));
         }},
        {"a channel updated",
         [&](cc::Store& s) {
             s.put_guild(second_guild(false));
             s.apply_event(m::make_event<K::channelUpdate>(in_second));
         }},
        {"a whole rebuild",
         [&](cc::Store& s) {
             s.put_guild(second_guild(false));
             s.guilds.at(second).channels.push_back(in_second);
             s.rebuild_channel_index();
         }},
        {"every guild stored anew",
         [&](cc::Store& s) {
             s.replace_all_guilds({guild_with_me(), second_guild(true)});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = signed_in();
        s.ensure_channel_cache(text_channel);
        s.note_new_message(msg(5), me_id);
        ASSERT_TRUE(s.insert_message(msg(5)));
        s.take_changed_read_states();
        c.list(s);
        const auto holder = s.channel_guild(text_channel);
        ASSERT_TRUE(holder == guild_id || holder == second);
        const auto other = *holder == guild_id ? second : guild_id;
        s.apply_event(m::make_event<K::guildDelete>(m::GuildDelete{*holder}));
        EXPECT_EQ(s.channel_guild(text_channel), other);
        EXPECT_TRUE(s.cached_message(text_channel, Snowflake{5}));
        EXPECT_TRUE(s.read_states.entries.contains(text_channel));
    }
}

// Of the guilds that list one channel, the index files it under the latest (the
// highest id) whatever order they were stored in, as a whole rebuild does; when that
// guild drops it, it passes to the latest of the others.
TEST(StoreEvents, AChannelThreeGuildsListIsTheLatestListersWhateverTheOrder) {
    const auto lister = [&](std::uint64_t id) {
        auto g = guild_with_me({channel(text_channel)});
        g.guild.id = Snowflake{id};
        g.roles[0].id = Snowflake{id};
        g.roles[0].guild_id = Snowflake{id};
        g.members.front().member.guild_id = Snowflake{id};
        return g;
    };
    auto s = signed_in();  // guild_id lists the channel
    s.put_guild(lister(guild_id.value + 2));
    s.put_guild(lister(guild_id.value + 1));
    EXPECT_EQ(s.channel_guild(text_channel), Snowflake{guild_id.value + 2}) << "the guild stored last took it";
    auto rebuilt = s;
    rebuilt.rebuild_channel_index();
    EXPECT_EQ(rebuilt.channel_guild(text_channel), s.channel_guild(text_channel));

    // An earlier guild stored anew (the gateway's guildCreate over the copy held) leaves
    // the channel the latest guild's.
    s.apply_event(m::make_event<m::EventKind::guildCreate>(lister(guild_id.value + 1)));
    EXPECT_EQ(s.channel_guild(text_channel), Snowflake{guild_id.value + 2}) << "the guild stored anew took it";
    // So does the channel created or changed in an earlier guild.
    auto changed = channel(text_channel);
    changed.guild_id = Snowflake{guild_id.value + 1};
    changed.name = "renamed";
    s.apply_event(m::make_event<m::EventKind::channelCreate>(changed));
    EXPECT_EQ(s.channel_guild(text_channel), Snowflake{guild_id.value + 2}) << "the channel created took it";
    s.apply_event(m::make_event<m::EventKind::channelUpdate>(changed));
    EXPECT_EQ(s.channel_guild(text_channel), Snowflake{guild_id.value + 2}) << "the channel changed took it";

    s.apply_event(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{Snowflake{guild_id.value + 2}}));
    EXPECT_EQ(s.channel_guild(text_channel), Snowflake{guild_id.value + 1}) << "it passed to an earlier guild";
    // The handover keeps the guilds still listing it, so a second one finds the first guild.
    s.apply_event(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{Snowflake{guild_id.value + 1}}));
    EXPECT_EQ(s.channel_guild(text_channel), guild_id) << "a second handover found the guild left";
}

// Reaction details are kept by message id, oldest dropped first, whatever order the
// messages come in: a message newer than all, one older than all, one between, and
// the newest again (kept as first seen, replaced when the service answers it again).
TEST(StoreCache, ReactionDetailsFollowEveryMessageWhateverItsOrder) {
    auto s = signed_in();
    s.ensure_channel_cache(text_channel);
    const auto with_count = [](std::uint64_t id, std::uint32_t count) {
        m::Message x = msg(id);
        x.reactions.push_back(m::Reaction{m::UnicodeEmoji{"a"}, count, false});
        return x;
    };
    const auto count_of = [&](std::uint64_t id) -> std::optional<std::uint32_t> {
        auto it = s.reaction_details.find(Snowflake{id});
        if (it == s.reaction_details.end()) return std::nullopt;
        EXPECT_EQ(it->second.second, text_channel);
        return it->second.first.empty() ? 0u : it->second.first.front().count;
    };
    s.insert_message(with_count(20, 1));
    s.insert_message(with_count(10, 2));
    s.insert_message(with_count(15, 3));
    s.insert_message(with_count(20, 4));  // from the gateway again: the first word stays
    EXPECT_EQ(count_of(20), 1u);
    s.record_message_extras({with_count(20, 5), with_count(10, 6)});  // answered by the service
    EXPECT_EQ(count_of(20), 5u);
    EXPECT_EQ(count_of(10), 6u);
    EXPECT_EQ(count_of(15), 3u);
    EXPECT_EQ(s.reaction_details.size(), 3u);
}

// In a long session the details of messages the cache does not hold pile up; bounding
// them must not take those of a quiet channel's cached messages, whose reactions the
// gateway still changes, nor those of an older page just fetched to be shown.
TEST(StoreCache, ReactionDetailsOfShownMessagesOutlastAFloodOfOthers) {
    constexpr auto limit = cc::Store::reaction_details_limit;
    auto s = signed_in();
    s.ensure_channel_cache(text_channel);
    const Snowflake unopened{999};
    const auto reacted = [](std::uint64_t id, Snowflake in) {
        m::Message x = msg(id, in);
        x.reactions.push_back(m::Reaction{m::UnicodeEmoji{"a"}, 1, false});
        return x;
    };
    const auto reaction_applies = [&](std::uint64_t id) {
        m::MessageReaction r;
        r.channel_id = text_channel;
        r.message_id = Snowflake{id};
        r.user_id = other_id;
        r.emoji = m::UnicodeEmoji{"a"};
        return cc::gateway::apply_reaction_event(s.reaction_details, m::make_event<m::EventKind::messageReactionAdd>(r),
                                                 me_id)
            .has_value();
    };
    for (std::uint64_t id = 10; id < 15; ++id) s.insert_message(reacted(id, text_channel));
    std::uint64_t next = 1000;
    for (std::size_t i = 0; i < limit + 500; ++i) s.insert_message(reacted(next++, unopened));
    EXPECT_TRUE(reaction_applies(10)) << "a cached message lost its details";
    EXPECT_TRUE(reaction_applies(14));
    EXPECT_EQ(s.reaction_details.size(), limit + 5) << "the others are not bounded";
    EXPECT_FALSE(s.reaction_details.contains(Snowflake{1000})) << "the least recently seen goes first";

    // An older page scrolled back to (not cached: the cache holds its newest messages)
    // is what is on screen now.
    s.record_message_extras({reacted(3, text_channel), reacted(4, text_channel)});
    EXPECT_TRUE(reaction_applies(3)) << "a page just fetched lost its details at once";
    EXPECT_EQ(s.reaction_details.size(), limit + 5);

    // Messages that leave the cache become like the others, the last to go.
    s.drop_channel_cache(text_channel);
    EXPECT_EQ(s.reaction_details.size(), limit);
    EXPECT_TRUE(s.reaction_details.contains(Snowflake{10}));
    for (std::size_t i = 0; i < limit - 5; ++i) s.insert_message(reacted(next++, unopened));
    EXPECT_TRUE(s.reaction_details.contains(Snowflake{10}));
    for (int i = 0; i < 5; ++i) s.insert_message(reacted(next++, unopened));
    EXPECT_FALSE(s.reaction_details.contains(Snowflake{10}));
    EXPECT_EQ(s.reaction_details.size(), limit);
}

// A message trimmed off the cache, or deleted, lets its details go like any other's;
// one put back in the cache keeps them again.
TEST(StoreCache, ReactionDetailsFollowTheirMessageInAndOutOfTheCache) {
    constexpr auto limit = cc::Store::reaction_details_limit;
    auto s = signed_in(2);
    s.ensure_channel_cache(text_channel);
    const auto reacted = [](std::uint64_t id, Snowflake in = text_channel) {
        m::Message x = msg(id, in);
        x.reactions.push_back(m::Reaction{m::UnicodeEmoji{"a"}, 1, false});
        return x;
    };
    std::uint64_t next = 1'000'000;
    const auto flood = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) s.insert_message(reacted(next++, Snowflake{999}));
    };
    s.insert_message(reacted(10));
    s.insert_message(reacted(11));
    s.insert_message(reacted(12));  // 10 is trimmed off
    flood(limit);
    EXPECT_FALSE(s.reaction_details.contains(Snowflake{10})) << "a trimmed message's details stayed";
    EXPECT_TRUE(s.reaction_details.contains(Snowflake{11}));
    EXPECT_EQ(s.reaction_details.size(), limit + 2);

    // Deleted, cached or not: the details go as the gateway's rule drops them, and
    // nothing of them is left to count against the others.
    const auto remove = [&](std::uint64_t id, Snowflake in) {
        const auto deleted = m::make_event<m::EventKind::messageDelete>(m::MessageDelete{Snowflake{id}, in});
        (void)cc::gateway::apply_reaction_event(s.reaction_details, deleted, me_id);
        s.apply_event(deleted);
    };
    remove(11, text_channel);
    remove(next - 1, Snowflake{999});
    EXPECT_EQ(s.reaction_details.size(), limit);
    flood(1);
    EXPECT_EQ(s.reaction_details.size(), limit + 1) << "a deleted message still counted";

    // A loose message that a page brings into the cache is held again.
    const std::uint64_t taken_back = next - 5;
    const m::Message back = reacted(taken_back);
    s.record_message_extras({back});
    s.store_message_page(text_channel, std::nullopt, 50, {back});
    flood(limit);
    EXPECT_TRUE(s.reaction_details.contains(Snowflake{taken_back}));
    EXPECT_EQ(s.reaction_details.size(), limit + 2);
}

// Polls pile up in a long session as reaction details do: bounding them must not take
// the poll of a quiet channel's cached message, whose votes still come, whichever way
// the others came; the others go least recently seen first.
TEST(StoreCache, PollsOfShownMessagesOutlastAFloodOfOthers) {
    constexpr auto limit = cc::Store::poll_limit;
    const Snowflake unopened{999};
    const auto polled = [](std::uint64_t id, Snowflake in) {
        m::Message x = msg(id, in);
        x.poll = m::Poll{};
        x.poll->question = "q";
        x.poll->results = {{1, 0, false}};
        return x;
    };
    // As the dispatch path hands an event to the poll cache and then to the store.
    const auto dispatch = [](cc::Store& s, m::Event e) {
        (void)s.polls.apply_poll_event(e, me_id);
        s.apply_event(e);
    };
    using Road = std::function<void(cc::Store&, const m::Message&)>;
    const std::vector<std::pair<const char*, Road>> roads = {
        {"a message from the gateway",
         [&](cc::Store& s, const m::Message& x) { dispatch(s, m::make_event<m::EventKind::messageCreate>(x)); }},
        {"a page", [](cc::Store& s, const m::Message& x) { s.record_message_extras({x}); }},
        {"an update",
         [&](cc::Store& s, const m::Message& x) { dispatch(s, m::make_event<m::EventKind::messageUpdate>(x)); }},
        {"an ended poll", [](cc::Store& s, const m::Message& x) { (void)s.apply_poll_message(x); }},
    };
    const auto vote_shows = [](cc::Store& s, std::uint64_t id) {
        m::MessagePollVote v;
        v.channel_id = text_channel;
        v.message_id = Snowflake{id};
        v.user_id = other_id;
        v.answer_ids = {1};
        v.results = {{1, 1, false}};
        v.total_voters = 1;
        auto e = m::make_event<m::EventKind::messagePollVote>(v);
        return s.polls.apply_poll_event(e, me_id).has_value();
    };
    // How the shown messages came: one by one into the cache, or as the list command
    // takes a page (its polls recorded first, as of no cached message, then the page
    // stored).
    using Shown = std::function<void(cc::Store&, const std::vector<m::Message>&)>;
    const std::vector<std::pair<const char*, Shown>> shown = {
        {"shown one by one",
         [](cc::Store& s, const std::vector<m::Message>& page) {
             s.ensure_channel_cache(text_channel);
             for (auto x = page.rbegin(); x != page.rend(); ++x) s.insert_message(*x);
         }},
        {"shown from a listed page",
         [](cc::Store& s, const std::vector<m::Message>& page) {
             s.record_message_extras(page);
             s.store_message_page(text_channel, std::nullopt, 50, page);
         }},
    };
    for (const auto& [came, show] : shown)
        for (const auto& [name, road] : roads) {
            SCOPED_TRACE(std::string(came) + ", then " + name);
            auto s = signed_in();
            std::vector<m::Message> page;
            for (std::uint64_t id = 14; id >= 10; --id) page.push_back(polled(id, text_channel));
            show(s, page);
            std::uint64_t next = 1000;
            for (std::size_t i = 0; i < limit + 500; ++i) road(s, polled(next++, unopened));
            EXPECT_TRUE(vote_shows(s, 10)) << "a cached message lost its poll";
            EXPECT_TRUE(vote_shows(s, 14));
            EXPECT_EQ(s.polls.size(), limit + 5) << "the others are not bounded";
            EXPECT_FALSE(s.polls.contains(Snowflake{1499}));
            EXPECT_TRUE(s.polls.contains(Snowflake{1500}));
            // Seen again: the last of them to go.
            road(s, polled(1500, unopened));
            road(s, polled(next++, unopened));
            EXPECT_TRUE(s.polls.contains(Snowflake{1500}));
            EXPECT_FALSE(s.polls.contains(Snowflake{1501}));
            // A deleted message's poll leaves no place behind to count against the others.
            dispatch(s, m::make_event<m::EventKind::messageDelete>(m::MessageDelete{Snowflake{next - 1}, unopened}));
            road(s, polled(next++, unopened));
            EXPECT_EQ(s.polls.size(), limit + 5) << "a deleted message still counted";

            // Messages that leave the cache become like the others, the last to go.
            s.drop_channel_cache(text_channel);
            EXPECT_EQ(s.polls.size(), limit);
            for (std::size_t i = 0; i < limit - 5; ++i) road(s, polled(next++, unopened));
            EXPECT_TRUE(s.polls.contains(Snowflake{10}));
            for (int i = 0; i < 5; ++i) road(s, polled(next++, unopened));
            EXPECT_FALSE(s.polls.contains(Snowflake{10}));
            EXPECT_EQ(s.polls.size(), limit);
        }
}

// Thousands of joins, leaves, updates and new authors, so that the member index and
// the remembered users grow through many sizes while earlier users keep changing:
// every lookup afterwards finds each user as the last event left them.
TEST(StoreEvents, MembersAndRememberedUsersStayFoundWhileTheirTablesGrow) {
    auto s = signed_in();
    s.ensure_channel_cache(text_channel);
    struct Expected {
        bool listed = false;
        bool remembered = false;
        std::string username;
        std::optional<std::string> nick;
    };
    std::map<std::uint64_t, Expected> expected;
    const auto member = [](std::uint64_t id, std::string name) {
        m::GuildMember gm;
        gm.member.user_id = Snowflake{id};
        gm.member.guild_id = guild_id;
        gm.user = user(Snowflake{id}, std::move(name));
        return gm;
    };
    std::uint64_t next_message = 1;
    for (std::uint64_t i = 0; i < 3000; ++i) {
        const std::uint64_t joiner = 10'000 + i;
        s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member(joiner, "j" + std::to_string(i))));
        expected[joiner] = {true, false, "j" + std::to_string(i), std::nullopt};
        // A new author who is no member, remembered from its message.
        const std::uint64_t author = 100'000 + i;
        m::Message x = msg(next_message++, text_channel, Snowflake{author});
        x.author = user(Snowflake{author}, "a" + std::to_string(i));
        s.apply_event(m::make_event<m::EventKind::messageCreate>(x));
        expected[author] = {false, true, "a" + std::to_string(i), std::nullopt};
        if (i % 3 == 1) {  // an earlier joiner's nick
            const std::uint64_t id = 10'000 + i / 2;
            m::Member update;
            update.user_id = Snowflake{id};
            update.guild_id = guild_id;
            update.nick = "n" + std::to_string(i);
            s.apply_event(m::make_event<m::EventKind::guildMemberUpdate>(update));
            if (expected[id].listed) expected[id].nick = update.nick;  // a leaver's update changes nothing
        }
        if (i % 5 == 2) {  // an earlier joiner leaves, and is remembered
            const std::uint64_t id = 10'000 + i / 3;
            if (expected[id].listed) expected[id].remembered = true;  // a second leave changes nothing
            s.apply_event(
                m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, Snowflake{id}}));
            expected[id].listed = false;
            expected[id].nick.reset();
        }
        if (i % 7 == 3) {  // an earlier author and an earlier joiner are renamed
            for (const std::uint64_t id : {100'000 + i / 2, 10'000 + i / 4}) {
                m::User renamed = user(Snowflake{id}, "r" + std::to_string(i));
                s.apply_event(m::make_event<m::EventKind::userUpdate>(renamed));
                expected[id].username = renamed.username;
            }
        }
    }
    std::size_t listed = 0, remembered = 0;
    for (const auto& [id, e] : expected) {
        const auto* gm = s.listed_member(guild_id, Snowflake{id});
        ASSERT_EQ(gm != nullptr, e.listed) << id;
        if (gm) {
            EXPECT_EQ(gm->user.username, e.username) << id;
            EXPECT_EQ(gm->member.nick, e.nick) << id;
            ++listed;
        }
        const auto copy = s.guild_user(guild_id, Snowflake{id});
        ASSERT_EQ(copy.has_value(), e.remembered) << id;
        if (copy) {
            EXPECT_EQ(copy->username, e.username) << id;
            ++remembered;
        }
    }
    // Nothing else is listed or remembered: me, and the users above.
    EXPECT_EQ(s.guilds.at(guild_id).members.size(), listed + 1);
    EXPECT_EQ(s.guild_users.at(guild_id).size(), remembered);
}

// The gateway speaks of users the store holds nowhere (a friend of a friend, a user of
// a guild not stored): the tags the store holds stay those of its own users, while the
// users it holds take the update wherever they are.
TEST(StoreEvents, AnUpdateOfAUserHeldNowhereHoldsNoTagForThem) {
    auto s = two_guilds();
    s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(guild_id, wearing(bo, "bo"))));
    s.apply_event(m::make_event<m::EventKind::messageCreate>(authored(5, second_channel, user(cy, "cy"))));
    const auto held = s.held_tag_count();
    for (std::uint64_t id = 10'000; id < 11'000; ++id)
        s.apply_event(m::make_event<m::EventKind::userUpdate>(wearing(Snowflake{id}, "stranger")));
    EXPECT_EQ(s.held_tag_count(), held) << "a tag held for users the store holds nowhere";

    auto bo_now = wearing(bo, "bo");
    bo_now.tag->text = "NEW";
    auto cy_now = wearing(cy, "cy");
    cy_now.tag->text = "NEW";
    s.apply_event(m::make_event<m::EventKind::userUpdate>(bo_now));
    s.apply_event(m::make_event<m::EventKind::userUpdate>(cy_now));
    EXPECT_EQ(copies_of(s, cy), std::make_pair(std::size_t{2}, std::size_t{2})) << "the remembered author";
    EXPECT_EQ(worn_tags(s, guild_id), std::vector<std::string>({"NEW", "NEW", "NEW"}));
}

// The gateway's word on a user the store holds nowhere still counts: an answer asked
// before it brings the user in without the tag the update replaced.
TEST(StoreEvents, ALateAnswerGivesWayToAnUpdateOfAUserHeldNowhere) {
    constexpr Snowflake dee{4};
    using Answer = std::function<void(cc::Store&, std::uint64_t)>;
    const std::vector<std::pair<const char*, Answer>> answers = {
        {"a page",
         [&](cc::Store& s, std::uint64_t asked) {
             s.store_message_page(second_channel, std::nullopt, 50, {authored(9, second_channel, wearing(dee, "dee"))},
                                  asked);
         }},
        {"a message caught up or sent",
         [&](cc::Store& s, std::uint64_t asked) {
             s.insert_message(authored(9, second_channel, wearing(dee, "dee")), asked);
         }},
        {"a guild snapshot",
         [&](cc::Store& s, std::uint64_t asked) {
             auto g = second_guild_snapshot();
             g.members.push_back(member_of(second_guild, wearing(dee, "dee")));
             s.replace_guild(std::move(g), asked);
         }},
    };
    auto dee_now = wearing(dee, "dee");
    dee_now.tag->text = "NEW";
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        auto s = two_guilds();
        const auto asked = s.tag_sequence();
        const auto held = s.held_tag_count();
        s.apply_event(m::make_event<m::EventKind::userUpdate>(dee_now));
        EXPECT_EQ(s.held_tag_count(), held) << "a tag held for a user held nowhere";
        answer(s, asked);
        const auto shown = tags_worn_by(s, dee);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown, std::vector<std::string>(shown.size(), "-")) << "the tag from before the update";
    }
}

// A user whose only guild went keeps no tag for a late answer to bring back: an update
// of them then, held nowhere, is the gateway's word on their tag.
TEST(StoreEvents, ALateAnswerGivesWayToAnUpdateOfAUserWhoseOnlyGuildWent) {
    constexpr Snowflake dee{4};
    auto s = two_guilds();
    s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(second_guild, wearing(dee, "dee"))));
    s.apply_event(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{second_guild}));
    const auto asked = s.tag_sequence();
    auto dee_now = wearing(dee, "dee");
    dee_now.tag.reset();
    s.apply_event(m::make_event<m::EventKind::userUpdate>(dee_now));
    s.store_message_page(text_channel, std::nullopt, 50, {authored(9, text_channel, wearing(dee, "dee"))}, asked);
    const auto shown = tags_worn_by(s, dee);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown, std::vector<std::string>(shown.size(), "-")) << "the tag from before the update";
}

// Guild after guild of tagged members comes and goes in a long session: the store
// holds the tags of the users it still shows and no others, whichever way the guild
// or its members went. A user the guild took along who is still shown elsewhere (a
// member of another guild, a remembered author, the author of a cached message the
// store keeps no other copy of) keeps the tag, and loses it with their last copy.
TEST(StoreEvents, HeldTagsGoWithTheLastCopyOfTheirUser) {
    constexpr Snowflake cy_friend{5};
    constexpr Snowflake dee{4};  // author of a cached message of the first guild only
    constexpr Snowflake eve{6};  // the same, in a channel of its own
    constexpr Snowflake eve_channel{201};
    constexpr std::uint64_t crowd_size = 50;
    const auto crowd = [&](std::uint64_t round) {
        auto g = second_guild_snapshot();
        for (std::uint64_t i = 0; i < crowd_size; ++i)
            g.members.push_back(
                member_of(second_guild, wearing(Snowflake{10'000 + round * crowd_size + i}, "m", second_guild)));
        // The guild's copies of the users shown elsewhere.
        for (const Snowflake keeper : {bo, cy, dee, eve})
            g.members.push_back(member_of(second_guild, wearing(keeper, "k")));
        return g;
    };
    const auto guild_create = [&](std::uint64_t round) {
        return m::make_event<m::EventKind::guildCreate>(crowd(round));
    };
    struct Road {
        const char* name;
        std::function<void(cc::Store&, std::uint64_t)> run;
        bool keeps_crowd;  // the round's crowd is still listed afterwards
    };
    const std::vector<Road> roads = {
        {"a guild delete",
         [&](cc::Store& s, std::uint64_t round) {
             s.apply_event(guild_create(round));
             s.apply_event(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{second_guild}));
         },
         false},
        {"my leave",
         [&](cc::Store& s, std::uint64_t round) {
             s.apply_event(guild_create(round));
             s.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{second_guild, me_id}));
         },
         false},
        {"members joining one by one, then a guild delete",
         [&](cc::Store& s, std::uint64_t round) {
             s.apply_event(m::make_event<m::EventKind::guildCreate>(second_guild_snapshot()));
             const auto joining = crowd(round);
             for (const auto& gm : joining.members)
                 if (gm.user.id != me_id) s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(gm));
             s.apply_event(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{second_guild}));
         },
         false},
        {"the same guild stored again", [&](cc::Store& s, std::uint64_t) { s.apply_event(guild_create(0)); }, true},
        {"a snapshot listing other members",
         [&](cc::Store& s, std::uint64_t round) { s.replace_guild(crowd(round), s.tag_sequence()); }, true},
        {"a ready without the guild",
         [&](cc::Store& s, std::uint64_t round) {
             s.apply_event(guild_create(round));
             auto first = guild_with_me({channel(text_channel), channel(eve_channel)});
             first.members.push_back(member_of(guild_id, wearing(bo, "bo")));
             s.replace_all_guilds({std::move(first)});
         },
         false},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        cc::Store s(200);
        s.me = user(me_id, "me");
        auto first = guild_with_me({channel(text_channel), channel(eve_channel)});
        first.members.push_back(member_of(guild_id, wearing(bo, "bo")));
        s.put_guild(std::move(first));
        s.ensure_channel_cache(text_channel);
        s.ensure_channel_cache(eve_channel);
        // cy is remembered from a message; dee and eve come in only as cached authors
        // (a message caught up or sent); a friend keeps a copy of their own.
        s.apply_event(m::make_event<m::EventKind::messageCreate>(authored(1, text_channel, wearing(cy, "cy"))));
        s.insert_message(authored(2, text_channel, wearing(dee, "dee")));
        s.insert_message(authored(3, eve_channel, wearing(eve, "eve")));
        m::Relationship friendship;
        friendship.user = wearing(cy_friend, "friend");
        friendship.kind = m::RelationshipKind::friend_;
        s.apply_event(m::make_event<m::EventKind::relationshipAdd>(friendship));
        const auto held = s.held_tag_count();
        ASSERT_EQ(held, 4u);

        constexpr std::uint64_t rounds = 20;
        for (std::uint64_t round = 0; round < rounds; ++round) road.run(s, round);
        EXPECT_EQ(s.held_tag_count(), held + (road.keeps_crowd ? crowd_size : 0))
            << "tags held for users the store holds nowhere";
        for (const Snowflake keeper : {bo, cy, dee, eve}) {
            const auto shown = tags_worn_by(s, keeper);
            ASSERT_FALSE(shown.empty()) << keeper.value;
            EXPECT_EQ(shown, std::vector<std::string>(shown.size(), "OLD")) << keeper.value;
        }
        ASSERT_EQ(s.relationships.size(), 1u);
        ASSERT_TRUE(s.relationships[0].user.tag);
        EXPECT_EQ(s.relationships[0].user.tag->text, "OLD");

        // An update of a user only a cached message holds reaches that message.
        auto dee_now = wearing(dee, "dee");
        dee_now.tag->text = "NEW";
        s.apply_event(m::make_event<m::EventKind::userUpdate>(dee_now));
        const auto shown = tags_worn_by(s, dee);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown, std::vector<std::string>(shown.size(), "NEW"));
        if (road.keeps_crowd) continue;  // dee and eve are still listed there

        // Their last cached message trimmed off, or their channel's cache dropped: the
        // tag goes with it; the remembered author's stays.
        const auto before = s.held_tag_count();
        for (std::uint64_t id = 100; id < 100 + s.message_limit; ++id)
            s.insert_message(authored(id, text_channel, wearing(bo, "bo")));
        EXPECT_TRUE(tags_worn_by(s, dee).empty());
        EXPECT_EQ(s.held_tag_count(), before - 1) << "the trimmed author's tag stayed";
        s.drop_channel_cache(eve_channel);
        EXPECT_EQ(s.held_tag_count(), before - 2) << "the dropped channel's author's tag stayed";
        EXPECT_EQ(tags_worn_by(s, cy), std::vector<std::string>({"OLD"}));
    }
}

// Wearers of one guild's tag in several versions, a change to another guild's tag, a
// tag taken off, a leave and a copy of the store: every change reaches exactly the
// users wearing the guild's tag at that moment, in this store alone.
TEST(StoreEvents, AGuildTagChangeReachesWearersOfEveryVersionOfIt) {
    constexpr Snowflake other_guild{555};
    constexpr Snowflake dee{4};
    constexpr Snowflake eve{5};
    const auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    using Texts = std::vector<std::string>;
    auto s = two_guilds();
    auto cy_odd = wearing(cy, "cy");
    cy_odd.tag->text = "ODD";
    auto dee_foreign = wearing(dee, "dee", other_guild);
    dee_foreign.tag->text = "FOREIGN";
    for (const auto& u : {wearing(bo, "bo"), cy_odd, dee_foreign})
        s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(guild_id, u)));
    s.apply_event(tag_changed(guild_id, worn(guild_id, "NEW")));
    EXPECT_EQ(worn_tags(s, guild_id), Texts({"NEW", "NEW"}));

    cc::Store copy = s;
    s.apply_event(tag_changed(guild_id, worn(other_guild, "MOVED")));
    EXPECT_TRUE(worn_tags(s, guild_id).empty());
    EXPECT_EQ(sorted(worn_tags(s, other_guild)), Texts({"FOREIGN", "MOVED", "MOVED"}));
    s.apply_event(tag_changed(other_guild, worn(other_guild, "LATER")));
    EXPECT_EQ(worn_tags(s, other_guild), Texts({"LATER", "LATER", "LATER"}));
    s.apply_event(tag_changed(other_guild, std::nullopt));
    s.apply_event(tag_changed(other_guild, worn(other_guild, "BACK")));
    s.apply_event(tag_changed(guild_id, worn(guild_id, "BACK")));
    EXPECT_TRUE(worn_tags(s, other_guild).empty()) << "a tag taken off came back";
    EXPECT_TRUE(worn_tags(s, guild_id).empty());
    auto eve_fresh = wearing(eve, "eve", other_guild);
    eve_fresh.tag->text = "FRESH";
    s.apply_event(m::make_event<m::EventKind::guildMemberAdd>(member_of(guild_id, eve_fresh)));
    s.apply_event(tag_changed(other_guild, worn(other_guild, "AGAIN")));
    EXPECT_EQ(worn_tags(s, other_guild), Texts({"AGAIN"}));

    // The copy kept what it had, and changes on its own.
    EXPECT_EQ(worn_tags(copy, guild_id), Texts({"NEW", "NEW"}));
    EXPECT_EQ(worn_tags(copy, other_guild), Texts({"FOREIGN"}));
    copy.apply_event(m::make_event<m::EventKind::guildMemberRemove>(m::GuildMemberRemove{guild_id, bo}));
    copy.apply_event(tag_changed(guild_id, worn(guild_id, "COPY")));
    EXPECT_EQ(worn_tags(copy, guild_id), Texts({"COPY"}));
    EXPECT_EQ(worn_tags(s, other_guild), Texts({"AGAIN"}));
    EXPECT_TRUE(worn_tags(s, guild_id).empty());
}

// A server giving one guild's tag another guild's, round after round: the tag's one
// wearer keeps the newest tag through a bounded number of records, in the store and
// in a copy of it, and letting the wearer go lets every record go.
TEST(StoreMaintenance, TagsMovingFromGuildToGuildFormNoChain) {
    constexpr Snowflake you{1};
    constexpr Snowflake passer{2};
    const auto guild_of = [](std::uint64_t round) { return Snowflake{1000 + round}; };
    cc::HeldTags held;
    held.put(you, worn(guild_of(0), "0"));
    constexpr std::uint64_t rounds = 2000;
    std::size_t most_records = 0;
    for (std::uint64_t round = 1; round <= rounds; ++round) {
        const auto text = std::to_string(round);
        held.put(passer, worn(guild_of(round), text));
        held.retag_guild(guild_of(round - 1), worn(guild_of(round), text));
        held.retag_guild(guild_of(round), worn(guild_of(round), text + "+"));
        EXPECT_TRUE(held.erase(passer));
        most_records = std::max(most_records, held.record_count());
    }
    EXPECT_LE(most_records, 3u) << "records pile up as the tag moves";
    const auto copy = held;
    for (const cc::HeldTags* tags : {&std::as_const(held), &copy}) {
        const auto* tag = tags->find(you);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->guild_id, guild_of(rounds));
        EXPECT_EQ(tag->text, std::to_string(rounds) + "+");
    }
    held.retag_guild(guild_of(rounds), std::nullopt);
    EXPECT_EQ(held.find(you), nullptr);
    EXPECT_NE(copy.find(you), nullptr);
    EXPECT_FALSE(held.erase(you));
    EXPECT_EQ(held.record_count(), 0u);
}
