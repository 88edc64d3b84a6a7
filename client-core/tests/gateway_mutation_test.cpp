// What the chat gateway sends, mutated: every frame reads or is refused with a reason,
// nothing throws out of the reader or out of applying an event to the client, and no
// frame takes long or makes an allocation out of proportion to its size.

#include <gtest/gtest.h>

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

// Every kind of event, each with the filled record of its payload type where `samples`
// holds one and the empty record elsewhere.
template <class Samples, std::size_t... I>
void every_event_kind(std::index_sequence<I...>, const Samples& samples, std::uint64_t& seq,
                      std::vector<GwFrame>& frames) {
    const auto add = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        using T = std::variant_alternative_t<K, mm::Event>;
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
    const auto samples =
        std::make_tuple(message, channel, guild, guild.guild, role, reaction, voice, direct, p2p, read, bob, dm, emojis,
                        vote, presence, friendship, member, member.member, interaction);

    using K = mm::EventKind;
    std::uint64_t seq = 0;
    const auto named = [&](std::string_view name, const std::string& d, std::optional<mm::Event> event) {
        return GwFrame{dispatch_text(++seq, name, d), std::move(event)};
    };
    std::vector<GwFrame> frames{
        {R"({"op":"hello","d":{"heartbeatIntervalMs":41250}})", std::nullopt},
        {"{\"op\":\"ready\",\"d\":" + to_text(ready) + "}", std::nullopt},
        named("guildCreate", to_text(guild), mm::make_event<K::guildCreate>(guild)),
        named("messageCreate", to_text(message), mm::make_event<K::messageCreate>(message)),
        named("messageUpdate", to_text(message), mm::make_event<K::messageUpdate>(message)),
        named("channelUpdate", to_text(channel), mm::make_event<K::channelUpdate>(channel)),
        named("guildRoleUpdate", to_text(role), mm::make_event<K::guildRoleUpdate>(role)),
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
            if (!dispatch->event) {
                EXPECT_FALSE(dispatch->event.error().empty());
                return false;
            }
            if (written) {
                EXPECT_EQ(mm::event_kind(*dispatch->event), mm::event_kind(*written)) << text.substr(0, 300);
                EXPECT_TRUE(*dispatch->event == *written) << text.substr(0, 300);
            }
            if (mm::event_kind(*dispatch->event) != mm::EventKind::unknown) {
                const auto again_text = dispatch_of(dispatch->seq, *dispatch->event);
                auto again = gwm::read_gateway_message(again_text);
                auto* again_dispatch = again ? std::get_if<gwm::DispatchPayload>(&again->payload) : nullptr;
                EXPECT_TRUE(again_dispatch && again_dispatch->event && *again_dispatch->event == *dispatch->event)
                    << "read " << text.substr(0, 300) << "\nwrote " << again_text.substr(0, 300);
            }
            harness.on_strand([&] { gwm::apply_dispatch(*harness.client, generation, std::move(*dispatch->event)); });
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
