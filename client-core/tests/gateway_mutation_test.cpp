// What the chat gateway sends, mutated: every frame reads or is refused with a reason,
// nothing throws out of the reader or out of applying an event to the client, and no
// frame takes long or makes an allocation out of proportion to its size.

#include <gtest/gtest.h>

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

template <std::size_t... I>
void every_event_kind(std::index_sequence<I...>, std::uint64_t& seq, std::vector<std::string>& frames) {
    const auto add = [&](mm::Event event) {
        frames.push_back("{\"op\":\"dispatch\",\"d\":{\"seq\":" + std::to_string(++seq) +
                         ",\"event\":" + oru::json::to_text(event) + "}}");
    };
    (add(mm::Event{std::in_place_index<I>}), ...);
}

// A session's worth of frames as the server writes them: a ready, a guild with its
// channel, member and role, messages in it, reactions, reads, voice and call signals.
std::vector<std::string> session_frames() {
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

    std::uint64_t seq = 0;
    std::vector<std::string> frames{
        R"({"op":"hello","d":{"heartbeatIntervalMs":41250}})",
        "{\"op\":\"ready\",\"d\":" + to_text(ready) + "}",
        dispatch_text(++seq, "guildCreate", to_text(guild)),
        dispatch_text(++seq, "messageCreate", to_text(message)),
        dispatch_text(++seq, "messageUpdate", to_text(message)),
        dispatch_text(++seq, "channelUpdate", to_text(channel)),
        dispatch_text(++seq, "guildRoleUpdate", to_text(role)),
        dispatch_text(++seq, "messageReactionAdd", to_text(reaction)),
        dispatch_text(++seq, "readStateUpdate", to_text(read)),
        dispatch_text(++seq, "voiceStateUpdate", to_text(voice)),
        dispatch_text(++seq, "directSignal", to_text(direct)),
        dispatch_text(++seq, "p2pSignal", to_text(p2p)),
        dispatch_text(++seq, "guildMemberUpdate", R"({"userId":"2","guildId":"100","roleIds":["100"],"joinedAt":9})"),
        dispatch_text(++seq, "presenceUpdate", R"({"userId":"2","status":"doNotDisturb"})"),
        dispatch_text(++seq, "typingStart", R"({"channelId":"200","userId":"2"})"),
        dispatch_text(++seq, "messageDelete", R"({"id":"300","channelId":"200"})"),
        dispatch_text(++seq, "guildDelete", R"({"guildId":"100"})"),
        R"({"op":"invalidSession","d":{"resumable":true}})",
    };
    // Every other kind of event the client reads, as the writer writes its empty
    // record, so each payload reader and each way of applying an event meets mutations.
    every_event_kind(std::make_index_sequence<static_cast<std::size_t>(mm::EventKind::unknown)>{}, seq, frames);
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
    // frame was refused.
    bool receive(const std::string& text) {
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
            harness.on_strand([&] { gwm::apply_dispatch(*harness.client, generation, std::move(*dispatch->event)); });
        }
        while (harness.events->try_receive()) {}
        return true;
    }
};

TEST_F(GatewayMutationFixture, MutatedFramesReadOrAreRefusedAndApplyWithoutFault) {
    const auto frames = session_frames();
    // The frames as written apply: the mutations start from frames that work.
    for (const auto& f : frames) EXPECT_TRUE(receive(f)) << f;

    oru::test::Mutator mutate(oru::test::mutation_seed(20200));
    oru::test::SlowestInput slowest;
    oru::test::LargestAllocation largest;
    int applied = 0;
    std::size_t longest = 0;
    for (int round = 0, rounds = oru::test::mutation_rounds(10000); round < rounds; ++round) {
        const auto text = mutate.text(frames[mutate.pick(frames.size())], 2);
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
