// What the chat gateway sends, mutated: every frame reads or is refused with a reason,
// nothing throws out of the reader or out of applying an event to the client, and no
// frame takes long or makes an allocation out of proportion to its size.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>

#include "../../base/tests/mutation_support.hpp"
#include "client_support.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/gateway/frames.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/gateway/ready.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/document.hpp"

namespace {

namespace gwm = oru::client_core::gateway;
namespace ccm = oru::client_core;
namespace mm = oru::model;
using mm::Snowflake;

std::string dispatch_text(std::uint64_t seq, std::string_view event, const std::string& d) {
    return "{\"op\":\"dispatch\",\"d\":{\"seq\":" + std::to_string(seq) + ",\"event\":{\"t\":\"" + std::string(event) +
           "\",\"d\":" + d + "}}}";
}

std::string dispatch_of(std::uint64_t seq, const mm::Event& event) {
    return "{\"op\":\"dispatch\",\"d\":{\"seq\":" + std::to_string(seq) + ",\"event\":" + oru::json::to_text(event) +
           "}}";
}

// A frame to feed, and the event it must read to where it is one as written.
struct GwFrame {
    std::string text;
    std::optional<mm::Event> event;
};

template <class T, class Tuple>
constexpr bool gw_holds = false;
template <class T, class... Ts>
constexpr bool gw_holds<T, std::tuple<Ts...>> = (std::is_same_v<T, Ts> + ... + 0) == 1;

// Every kind of event, each with the filled record of its payload type from `samples`,
// so that mutation reaches the fields, lists and nested records of every payload. A
// payload type `samples` lacks, or holds twice, fails to build: an empty record would
// leave its readers almost untouched. Only the unknown event carries nothing.
template <class Samples, std::size_t... I>
void every_event_kind(std::index_sequence<I...>, const Samples& samples, std::uint64_t& seq,
                      std::vector<GwFrame>& frames) {
    const auto add = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        using T = std::variant_alternative_t<K, mm::Event>;
        static_assert(gw_holds<T, Samples> || std::is_same_v<T, mm::UnknownEvent>,
                      "every payload type needs exactly one filled sample");
        mm::Event event{std::in_place_index<K>};
        if constexpr (gw_holds<T, Samples>) std::get<K>(event) = std::get<T>(samples);
        frames.push_back({dispatch_of(++seq, event), event});
    };
    (add(std::integral_constant<std::size_t, I>{}), ...);
}

// A session's worth of frames as the server writes them: a ready, a guild with its
// channel, member and role, messages in it, reactions, reads, voice and call signals.
std::vector<GwFrame> session_frames() {
    using oru::json::to_text;
    mm::Ready ready;
    ready.session_id = "session-1";
    ready.user.id = Snowflake{1};
    ready.user.username = "me";
    mm::ReadState read;
    read.channel_id = Snowflake{200};
    read.last_message_id = Snowflake{300};
    read.unread_count = 2;
    ready.read_states.push_back(read);

    mm::GuildSnapshot guild;
    guild.guild.id = Snowflake{100};
    guild.guild.name = "g";
    guild.guild.owner_id = Snowflake{1};
    mm::Channel channel;
    channel.id = Snowflake{200};
    channel.guild_id = Snowflake{100};
    channel.name = "general";
    guild.channels.push_back(channel);
    mm::GuildMember member;
    member.member.user_id = Snowflake{2};
    member.member.guild_id = Snowflake{100};
    member.user.id = Snowflake{2};
    member.user.username = "bob";
    guild.members.push_back(member);
    mm::Role role;
    role.id = Snowflake{100};
    role.guild_id = Snowflake{100};
    role.name = "everyone";
    guild.roles.push_back(role);

    mm::Message message;
    message.id = Snowflake{300};
    message.channel_id = Snowflake{200};
    message.author_id = Snowflake{2};
    message.content = "hello there";
    message.mentions = {Snowflake{1}};
    mm::MessageReaction reaction;
    reaction.channel_id = Snowflake{200};
    reaction.message_id = Snowflake{300};
    reaction.guild_id = Snowflake{100};
    reaction.user_id = Snowflake{2};
    reaction.emoji = mm::UnicodeEmoji{"x"};
    mm::VoiceState voice;
    voice.guild_id = Snowflake{100};
    voice.user_id = Snowflake{2};
    voice.channel_id = Snowflake{200};
    mm::DirectSignal direct;
    direct.pair_id = Snowflake{900};
    direct.guild_id = Snowflake{100};
    direct.channel_id = Snowflake{200};
    direct.offerer_id = Snowflake{2};
    direct.answerer_id = Snowflake{1};
    direct.from = Snowflake{2};
    direct.kind = mm::DirectSignalKind::candidate;
    direct.data = R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0})";
    mm::P2pSignal p2p;
    p2p.session_id = Snowflake{901};
    p2p.guild_id = Snowflake{100};
    p2p.channel_id = Snowflake{200};
    p2p.sharer_id = Snowflake{2};
    p2p.viewer_id = Snowflake{1};
    p2p.from = Snowflake{2};
    p2p.kind = mm::P2pSignalKind::offer;
    p2p.data = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

    // Records with their lists filled, so that the readers of the nested records meet
    // mutations, not only the top-level fields.
    message.attachments.push_back({});
    message.attachments.back().id = Snowflake{310};
    message.attachments.back().filename = "a.png";
    message.attachments.back().width = 640;
    message.reactions = {mm::Reaction{mm::UnicodeEmoji{"x"}, 2, true},
                         mm::Reaction{mm::CustomEmojiRef{Snowflake{50}, "party"}, 1, false}};
    mm::User bob = member.user;
    bob.display_name = "Bob";
    bob.badges = {mm::BadgeId::founder, mm::BadgeId::earlySupporter};
    mm::DmChannel dm;
    dm.id = Snowflake{400};
    dm.recipients = {bob, ready.user};
    dm.last_message_id = Snowflake{301};
    mm::GuildEmojisUpdate emojis;
    emojis.guild_id = Snowflake{100};
    emojis.emojis = {mm::CustomEmoji{Snowflake{50}, Snowflake{100}, "party", true, Snowflake{2}},
                     mm::CustomEmoji{Snowflake{51}, Snowflake{100}, "wave", false, std::nullopt}};
    mm::MessagePollVote vote;
    vote.channel_id = Snowflake{200};
    vote.message_id = Snowflake{300};
    vote.user_id = Snowflake{2};
    vote.answer_ids = {1, 3};
    vote.results = {mm::PollResult{1, 4, true}, mm::PollResult{3, 1, false}};
    mm::PresenceUpdate presence;
    presence.user_id = Snowflake{2};
    presence.status = mm::PresenceStatus::idle;
    presence.version = 3;
    presence.platforms = {mm::Platform::linux, mm::Platform::android};
    presence.devices = {mm::Device{mm::Platform::linux, std::nullopt}};
    mm::Relationship friendship;
    friendship.user = bob;
    friendship.presence = presence;
    member.member.role_ids = {Snowflake{100}, Snowflake{101}};
    mm::Interaction interaction;
    interaction.id = Snowflake{500};
    interaction.guild_id = Snowflake{100};
    interaction.channel_id = Snowflake{200};
    interaction.message = message;
    interaction.user = bob;
    mm::NotificationSettings notify;
    notify.global.desktop = false;
    notify.global.types.reaction = false;
    notify.global.quiet_when_dnd = false;
    mm::GuildNotificationSettings guild_notify;
    guild_notify.level = mm::NotificationLevel::mentions;
    guild_notify.mute_until = 1'700'000'000'000;
    guild_notify.categories[Snowflake{201}] = {mm::NotificationLevel::none, std::nullopt};
    guild_notify.channels[Snowflake{200}] = {mm::NotificationLevel::all, 1'700'000'500'000};
    notify.guilds[Snowflake{100}] = guild_notify;
    notify.guilds[Snowflake{101}] = {};
    notify.dms[Snowflake{400}] = {1'700'000'900'000};
    mm::Preferences preferences;
    preferences.sounds.set = mm::SoundSet::ahsap;
    preferences.sounds.off = {mm::SoundEvent::join, mm::SoundEvent::message};
    preferences.status_colors.online = "#00ff00";
    preferences.status_colors.do_not_disturb = "#ff0000";
    mm::TagStyle tag_style;
    tag_style.shape = mm::TagShape::shield;
    tag_style.font = mm::TagFont::mono;
    tag_style.background = 0x112233;
    tag_style.gradient = mm::TagGradient{0x445566, 90};
    tag_style.emoji = mm::CustomEmojiRef{Snowflake{50}, "party"};
    const mm::GuildTagUpdate tag{Snowflake{100}, mm::WornTag{Snowflake{100}, "g", "icon-1", "GG", tag_style}};
    const mm::AttachmentTranscript transcript{Snowflake{200}, Snowflake{300}, Snowflake{310}, "hello there",
                                              "en",           1500,           "small",        false};
    const auto samples = std::make_tuple(
        message, channel, guild, guild.guild, role, reaction, voice, direct, p2p, read, bob, dm, emojis, vote, presence,
        friendship, member, member.member, interaction, mm::MessageDelete{Snowflake{300}, Snowflake{200}},
        mm::ChannelDelete{Snowflake{200}, Snowflake{100}}, mm::GuildMemberRemove{Snowflake{100}, Snowflake{2}},
        mm::StatusSetting::idle, mm::TypingStart{Snowflake{200}, Snowflake{2}},
        mm::GuildRoleDelete{Snowflake{100}, Snowflake{101}}, mm::DmDelete{Snowflake{400}},
        mm::RelationshipRemove{Snowflake{2}}, mm::Nudge{Snowflake{100}, bob}, notify, preferences,
        mm::GuildDelete{Snowflake{100}}, mm::JoinRequestCount{Snowflake{100}, 3},
        mm::JoinRequestUpdate{Snowflake{100}, "g", mm::JoinRequestStatus::approved},
        mm::MessageReactionRemoveAll{Snowflake{200}, Snowflake{300}, Snowflake{100}},
        mm::MessageReactionRemoveEmoji{Snowflake{200}, Snowflake{300}, Snowflake{100},
                                       mm::CustomEmojiRef{Snowflake{50}, "party"}},
        transcript, tag,
        mm::VoiceRoomReset{Snowflake{100}, Snowflake{200}, mm::VoicePath::direct, mm::VoiceResetReason::pathChanged});

    // A second guild, which the events about the first must leave alone. The server
    // lists the first guild's channel in it too: whatever takes the channel from one
    // guild must leave it indexed under the other.
    mm::GuildSnapshot neighbour = guild;
    neighbour.guild.id = Snowflake{101};
    neighbour.guild.name = "h";
    for (auto& r : neighbour.roles) r.id = r.guild_id = Snowflake{101};
    for (auto& m : neighbour.members) m.member.guild_id = Snowflake{101};
    neighbour.channels[0].guild_id = Snowflake{101};
    neighbour.channels.push_back(channel);
    neighbour.channels.back().id = Snowflake{210};
    neighbour.channels.back().guild_id = Snowflake{101};
    neighbour.channels.back().name = "other";

    // The shared channel taken from the guild it is filed under (the later one) and
    // given back: by a delete there, by that guild stored again without it, and by a
    // create there, so that the random rounds hand it from one lister to the other in
    // both directions.
    mm::Channel shared_there = neighbour.channels[0];
    mm::GuildSnapshot neighbour_without = neighbour;
    neighbour_without.channels.erase(neighbour_without.channels.begin());
    const mm::ChannelDelete shared_deleted_there{shared_there.id, neighbour.guild.id};

    using K = mm::EventKind;
    std::uint64_t seq = 0;
    const auto named = [&](std::string_view name, const std::string& d, std::optional<mm::Event> event) {
        return GwFrame{dispatch_text(++seq, name, d), std::move(event)};
    };
    std::vector<GwFrame> frames{
        {R"({"op":"hello","d":{"heartbeatIntervalMs":41250}})", std::nullopt},
        {"{\"op\":\"ready\",\"d\":" + to_text(ready) + "}", std::nullopt},
        named("guildCreate", to_text(guild), mm::make_event<K::guildCreate>(guild)),
        named("guildCreate", to_text(neighbour), mm::make_event<K::guildCreate>(neighbour)),
        named("messageCreate", to_text(message), mm::make_event<K::messageCreate>(message)),
        named("messageUpdate", to_text(message), mm::make_event<K::messageUpdate>(message)),
        named("channelUpdate", to_text(channel), mm::make_event<K::channelUpdate>(channel)),
        named("guildRoleUpdate", to_text(role), mm::make_event<K::guildRoleUpdate>(role)),
        named("channelDelete", to_text(shared_deleted_there), mm::make_event<K::channelDelete>(shared_deleted_there)),
        named("channelCreate", to_text(shared_there), mm::make_event<K::channelCreate>(shared_there)),
        named("guildCreate", to_text(neighbour_without), mm::make_event<K::guildCreate>(neighbour_without)),
        named("guildCreate", to_text(neighbour), mm::make_event<K::guildCreate>(neighbour)),
        named("messageReactionAdd", to_text(reaction), mm::make_event<K::messageReactionAdd>(reaction)),
        named("readStateUpdate", to_text(read), mm::make_event<K::readStateUpdate>(read)),
        named("voiceStateUpdate", to_text(voice), mm::make_event<K::voiceStateUpdate>(voice)),
        named("directSignal", to_text(direct), mm::make_event<K::directSignal>(direct)),
        named("p2pSignal", to_text(p2p), mm::make_event<K::p2pSignal>(p2p)),
        named("guildMemberUpdate", R"({"userId":"2","guildId":"100","roleIds":["100"],"joinedAt":9})", std::nullopt),
        named("presenceUpdate", R"({"userId":"2","status":"doNotDisturb"})", std::nullopt),
        named("typingStart", R"({"channelId":"200","userId":"2"})", std::nullopt),
        named("messageDelete", R"({"id":"300","channelId":"200"})", std::nullopt),
        named("guildDelete", R"({"guildId":"100"})", std::nullopt),
        {R"({"op":"invalidSession","d":{"resumable":true}})", std::nullopt},
    };
    // Every kind of event the client reads, so each payload reader and each way of
    // applying an event meets mutations.
    every_event_kind(std::make_index_sequence<static_cast<std::size_t>(mm::EventKind::unknown)>{}, samples, seq,
                     frames);
    return frames;
}

bool gw_lists(const mm::GuildSnapshot& guild, Snowflake channel_id) {
    return std::any_of(guild.channels.begin(), guild.channels.end(),
                       [&](const mm::Channel& c) { return c.id == channel_id; });
}

template <class Range, class Id>
std::vector<typename Range::value_type> gw_unnamed(const Range& range, Id id_of, const std::string& event_text) {
    std::vector<typename Range::value_type> kept;
    for (const auto& entry : range)
        if (event_text.find("\"" + std::to_string(id_of(entry).value) + "\"") == std::string::npos)
            kept.push_back(entry);
    return kept;
}

// What applying one event may do to the store, whatever the server sent: it stores
// nothing under an id the event does not name, leaves every guild it does not name as
// it was, and leaves the store's indexes agreeing with its lists. `event_text` is the
// event as written again, so every id it names appears there as a quoted decimal.
void expect_sound_apply(const ccm::Store& before, const ccm::Store& after, mm::EventKind kind,
                        const std::string& event_text, const std::string& frame) {
    const auto named = [&](Snowflake id) {
        return event_text.find("\"" + std::to_string(id.value) + "\"") != std::string::npos;
    };
    const auto where = [&] { return "\nevent " + event_text.substr(0, 400) + "\nframe " + frame.substr(0, 300); };
    for (const auto& [id, g] : after.guilds) {
        EXPECT_EQ(g.guild.id, id) << "a guild stored under another's id" << where();
        for (const auto& gm : g.members) {
            const auto* listed = after.listed_member(id, gm.user.id);
            EXPECT_TRUE(listed && listed->user.id == gm.user.id)
                << "member " << gm.user.id.value << " of guild " << id.value << " not found by id" << where();
        }
        for (const auto& c : g.channels) {
            const auto owner = after.channel_guild(c.id);
            EXPECT_TRUE(owner && after.guilds.contains(*owner) && gw_lists(after.guilds.at(*owner), c.id))
                << "channel " << c.id.value << " of guild " << id.value << " not indexed" << where();
        }
        const auto old = before.guilds.find(id);
        if (old == before.guilds.end()) {
            // Only a guild's snapshot brings a guild: any other event about a guild the
            // store does not hold is ignored.
            EXPECT_TRUE(kind == mm::EventKind::guildCreate && named(id))
                << "guild " << id.value << " came from an event that brings it not" << where();
            continue;
        }
        if (named(id)) continue;
        const auto& o = old->second;
        EXPECT_TRUE(g.guild == o.guild && g.roles == o.roles && g.emojis == o.emojis &&
                    g.voice_states == o.voice_states && g.permissions == o.permissions &&
                    g.channel_permissions == o.channel_permissions &&
                    g.pending_join_requests == o.pending_join_requests)
            << "guild " << id.value << " changed by an event that names it not" << where();
        const auto channel_id = [](const mm::Channel& c) { return c.id; };
        EXPECT_TRUE(gw_unnamed(g.channels, channel_id, event_text) == gw_unnamed(o.channels, channel_id, event_text))
            << "channels of guild " << id.value << " changed by an event that names them not" << where();
        const auto user_id = [](const mm::GuildMember& gm) { return gm.user.id; };
        EXPECT_TRUE(gw_unnamed(g.members, user_id, event_text) == gw_unnamed(o.members, user_id, event_text))
            << "members of guild " << id.value << " changed by an event that names them not" << where();
    }
    for (const auto& [id, g] : before.guilds)
        EXPECT_TRUE(after.guilds.contains(id) || named(id)) << "guild " << id.value << " went" << where();
    for (const auto& [channel, guild] : after.channel_guilds) {
        const auto g = after.guilds.find(guild);
        EXPECT_TRUE(g != after.guilds.end() && gw_lists(g->second, channel))
            << "channel " << channel.value << " indexed under guild " << guild.value << ", which lists it not"
            << where();
    }
    for (const auto& [channel, cache] : after.channel_messages) {
        EXPECT_TRUE(after.channel_guilds.contains(channel))
            << "messages kept for channel " << channel.value << ", which no guild lists" << where();
        const auto old = before.channel_messages.find(channel);
        if (old == before.channel_messages.end()) {
            EXPECT_TRUE(named(channel)) << "a cache for channel " << channel.value << where();
            continue;
        }
        if (named(channel)) continue;
        const auto ids = [](const ccm::ChannelMessages& c) {
            std::vector<Snowflake> out;
            for (const auto& message : c.messages) out.push_back(message.id);
            return out;
        };
        EXPECT_EQ(ids(cache), ids(old->second)) << "messages of channel " << channel.value << where();
    }
    for (const auto& [channel, cache] : before.channel_messages) {
        const auto guild = before.channel_guild(channel);
        EXPECT_TRUE(after.channel_messages.contains(channel) || named(channel) || (guild && named(*guild)))
            << "the cache of channel " << channel.value << " went" << where();
    }
    const auto new_keys_named = [&](const auto& now, const auto& then, const char* what) {
        for (const auto& [key, value] : now)
            EXPECT_TRUE(then.contains(key) || named(key)) << what << " " << key.value << where();
    };
    new_keys_named(after.read_states.entries, before.read_states.entries, "a read state for");
    new_keys_named(after.join_request_updates, before.join_request_updates, "a join request of");
    new_keys_named(after.transcripts, before.transcripts, "a transcript of");
    new_keys_named(after.reaction_details, before.reaction_details, "the reactions of");
    // A message remembers its users under the guild of its channel.
    for (const auto& [guild, users] : after.guild_users) {
        if (before.guild_users.contains(guild) || named(guild)) continue;
        const bool of_named_channel =
            std::any_of(after.channel_guilds.begin(), after.channel_guilds.end(),
                        [&](const auto& entry) { return entry.second == guild && named(entry.first); });
        EXPECT_TRUE(of_named_channel) << "the remembered users of " << guild.value << where();
    }
    const auto dm_id = [](const mm::DmChannel& d) { return d.id; };
    EXPECT_TRUE(gw_unnamed(after.dms, dm_id, event_text).size() <= gw_unnamed(before.dms, dm_id, event_text).size())
        << "a direct-message channel the event names not" << where();
    const auto friend_id = [](const mm::Relationship& r) { return r.user.id; };
    EXPECT_TRUE(gw_unnamed(after.relationships, friend_id, event_text) ==
                gw_unnamed(before.relationships, friend_id, event_text))
        << "a relationship the event names not" << where();
}

// The guilds a store holds, in a store that indexes them from nothing: the same event
// must leave both alike, or the live store's indexes drifted from its lists.
ccm::Store gw_fresh(const ccm::Store& store) {
    ccm::Store fresh(store.message_limit);
    fresh.me = store.me;
    std::vector<mm::GuildSnapshot> guilds;
    for (const auto& [id, g] : store.guilds) guilds.push_back(g);
    fresh.replace_all_guilds(std::move(guilds));
    return fresh;
}

// The index and the caches kept by channel that a live store leaves after an event,
// against what indexing its guilds from nothing gives: the same guild for every channel
// (of several that list one, the latest), no messages or read state kept for a channel
// no guild lists, and none dropped for a channel a guild still lists, unless the event
// names that channel.
void expect_whole_index(const ccm::Store& before, const ccm::Store& after, const std::string& event_text) {
    const auto named = [&](Snowflake id) {
        return event_text.find("\"" + std::to_string(id.value) + "\"") != std::string::npos;
    };
    auto rebuilt = after;
    rebuilt.rebuild_channel_index();
    const auto keys = [](const auto& map) {
        std::vector<Snowflake> out;
        for (const auto& entry : map) out.push_back(entry.first);
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto where = "\nevent " + event_text.substr(0, 400);
    EXPECT_TRUE(after.channel_guilds == rebuilt.channel_guilds) << "the channel index drifted from the lists" << where;
    EXPECT_EQ(keys(after.channel_messages), keys(rebuilt.channel_messages)) << "the message caches" << where;
    EXPECT_EQ(keys(after.read_states.entries), keys(rebuilt.read_states.entries)) << "the read states" << where;
    const auto still_listed = [&](Snowflake channel) {
        return rebuilt.channel_guilds.contains(channel) && !named(channel);
    };
    for (const auto& entry : before.channel_messages)
        EXPECT_TRUE(after.channel_messages.contains(entry.first) || !still_listed(entry.first))
            << "the messages of channel " << entry.first.value << ", which a guild still lists, went" << where;
    for (const auto& entry : before.read_states.entries)
        EXPECT_TRUE(after.read_states.entries.contains(entry.first) || !still_listed(entry.first))
            << "the read state of channel " << entry.first.value << ", which a guild still lists, went" << where;
}

struct GatewayMutationFixture : ::testing::Test {
    oru::test::ClientHarness harness;
    std::uint64_t generation = 0;

    GatewayMutationFixture() {
        mm::User me;
        me.id = Snowflake{1};
        me.username = "me";
        generation = harness.on_strand([&] {
            harness.client->begin_session("http://127.0.0.1:1", "t", me);
            return harness.client->generation_counter();
        });
    }

    // Reads one frame and applies its event as the connection does; false when the
    // frame was refused. An event that reads is written again and must read back to
    // itself, so a reader that takes in what the writer cannot give back shows; where
    // the frame is one as written, it must read to the event it was written from.
    bool receive(const std::string& text, const std::optional<mm::Event>& written = std::nullopt) {
        auto frame = gwm::read_gateway_message(text);
        if (!frame) {
            EXPECT_FALSE(frame.error().text().empty());
            return false;
        }
        (void)gwm::frame_debug(*frame);
        if (auto* dispatch = std::get_if<gwm::DispatchPayload>(&frame->payload)) {
            if (written) {
                EXPECT_EQ(mm::event_kind(dispatch->event), mm::event_kind(*written)) << text.substr(0, 300);
                EXPECT_TRUE(dispatch->event == *written) << text.substr(0, 300);
            }
            if (mm::event_kind(dispatch->event) != mm::EventKind::unknown) {
                const auto again_text = dispatch_of(dispatch->seq, dispatch->event);
                auto again = gwm::read_gateway_message(again_text);
                auto* again_dispatch = again ? std::get_if<gwm::DispatchPayload>(&again->payload) : nullptr;
                EXPECT_TRUE(again_dispatch && again_dispatch->event == dispatch->event)
                    << "read " << text.substr(0, 300) << "\nwrote " << again_text.substr(0, 300);
            }
            harness.on_strand([&] {
                const auto kind = mm::event_kind(dispatch->event);
                const auto event_text = oru::json::to_text(dispatch->event);
                auto before = harness.client->with_store([](const ccm::Store& store) { return store; });
                std::optional<ccm::Store> fresh;
                if (kind != mm::EventKind::guildCreate && kind != mm::EventKind::unknown) {
                    fresh = gw_fresh(before);
                    fresh->apply_event(dispatch->event);
                }
                gwm::apply_dispatch(*harness.client, generation, std::move(dispatch->event));
                harness.client->with_store([&](const ccm::Store& after) {
                    expect_sound_apply(before, after, kind, event_text, text);
                    EXPECT_TRUE(!fresh || fresh->guilds == after.guilds)
                        << "the store's indexes drifted from its lists\nevent " << event_text.substr(0, 400);
                    if (kind != mm::EventKind::unknown) expect_whole_index(before, after, event_text);
                });
            });
        }
        while (harness.events->try_receive()) {}
        return true;
    }
};

TEST_F(GatewayMutationFixture, MutatedFramesReadOrAreRefusedAndApplyWithoutFault) {
    const auto frames = session_frames();
    // The frames as written apply: the mutations start from frames that work.
    for (const auto& f : frames) EXPECT_TRUE(receive(f.text, f.event)) << f.text;

    oru::test::Mutator mutate(oru::test::mutation_seed(20200));
    oru::test::SlowestInput slowest;
    oru::test::LargestAllocation largest;
    int applied = 0;
    std::size_t longest = 0;
    for (int round = 0, rounds = oru::test::mutation_rounds(10000); round < rounds; ++round) {
        const auto text = mutate.text(frames[mutate.pick(frames.size())].text, 2);
        longest = std::max(longest, text.size());
        slowest.time([&] {
            try {
                applied += receive(text);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "threw " << e.what() << " on " << text.substr(0, 400);
            }
        });
    }
    EXPECT_GT(applied, 500);
    EXPECT_LT(slowest.slowest(), std::chrono::milliseconds(1000));
    // A frame makes no single allocation beyond a small multiple of its own size.
    if (largest.bytes() >= 0) {
        EXPECT_LT(static_cast<std::size_t>(largest.bytes()), std::max<std::size_t>(64 * longest, 1 << 20));
    }
}

}  // namespace
