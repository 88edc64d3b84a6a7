// The service's answers (a page of messages, a message, a guild's snapshot, a read
// state, the voice and account answers), mutated: each reads from text, from a value
// tree and from buffered content, or is refused with a reason; the sources agree on
// what reads; what reads writes back to the same record; an answer as written reads
// to the record it was written from; and no answer takes long or
// allocates out of proportion to its size.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "../../../../base/tests/mutation_support.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/codec/common/limits.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/gifs.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/message/translation.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/codec/voice/voice.hpp"
#include "oru/json/content.hpp"
#include "oru/json/document.hpp"
#include "oru/json/value.hpp"

namespace {

namespace json = oru::json;
namespace m = oru::model;

std::string sample(const char* name) {
    std::ifstream in(std::string(ORU_JSON_SAMPLES_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class T>
void reads_alike(const std::string& doc, int& read) {
    const auto from_text = json::from_text<T>(doc);
    if (!from_text) {
        EXPECT_FALSE(from_text.error().text().empty());
    }
    auto tree = json::Value::parse(doc);
    auto content = json::Content::parse(doc);
    EXPECT_EQ(tree.has_value(), content.has_value()) << doc.substr(0, 300);
    if (tree) {
        const auto from_tree = json::from_value<T>(std::move(*tree));
        if (from_text && from_tree) {
            EXPECT_EQ(*from_text, *from_tree) << doc.substr(0, 300);
        }
    }
    if (content) {
        const auto from_content = json::from_content<T>(std::move(*content));
        if (from_text && from_content) {
            EXPECT_EQ(*from_text, *from_content) << doc.substr(0, 300);
        }
    }
    if (from_text) {
        ++read;
        const auto text = json::to_text(*from_text);
        const auto again = json::from_text<T>(text);
        ASSERT_TRUE(again) << again.error().text() << " reading back " << text.substr(0, 300);
        EXPECT_EQ(*again, *from_text) << text.substr(0, 300);
    }
}

m::IceServer answers_ice() {
    return m::IceServer{{"stun:stun.example.com:3478", "turn:turn.example.com:3478?transport=udp"}, "user", "secret"};
}
m::DirectPair answers_pair() {
    return m::DirectPair{m::Snowflake{900}, m::Snowflake{2}, m::Snowflake{1}, m::DirectPairState::connected};
}
m::Gif answers_gif() {
    m::Gif gif;
    gif.provider = "p";
    gif.id = "g1";
    gif.title = "a cat";
    gif.url = "https://gifs.example.com/g1";
    gif.preview = m::GifMedia{"https://gifs.example.com/g1/small.gif", 100, 80, 2048, "image/gif"};
    gif.full = m::GifMedia{"https://gifs.example.com/g1.mp4", 480, 360, 90000, "video/mp4"};
    gif.still = m::GifMedia{"https://gifs.example.com/g1.png", 480, 360, 9000, "image/png"};
    gif.blur = "LKO2?U%2Tw=w";
    gif.attribution = "via p";
    return gif;
}
m::User filled_user() {
    m::User user;
    user.id = m::Snowflake{2};
    user.username = "bob";
    user.display_name = "Bob";
    user.badges = {m::BadgeId::founder, m::BadgeId::earlySupporter};
    return user;
}
m::MyEntitlements filled_entitlements() {
    m::MyEntitlements e;
    e.tier = m::TierId::velmora;
    e.tier_until = 1700000000000;
    e.limits.max_file_size_bytes = m::LimitCount::of(1 << 20);
    e.limits.max_stream = std::vector<m::StreamQuality>{{}, {}};
    e.tiers = {m::TierLimits{m::TierId::free, e.limits}, m::TierLimits{m::TierId::quorin, {}}};
    e.direct_voice_max_members = 8;
    return e;
}
m::Guild filled_guild() {
    m::Guild guild;
    guild.id = m::Snowflake{100};
    guild.name = "g";
    guild.owner_id = m::Snowflake{1};
    guild.description = "a guild";
    guild.limits = filled_entitlements().limits;
    return guild;
}
m::VoiceState filled_voice_state() {
    m::VoiceState voice;
    voice.guild_id = m::Snowflake{100};
    voice.user_id = m::Snowflake{2};
    voice.channel_id = m::Snowflake{200};
    voice.watching = {m::Snowflake{3}, m::Snowflake{4}};
    return voice;
}
m::VoiceJoinResponse filled_voice_join() {
    m::VoiceJoinResponse join;
    join.url = "wss://media.example.com";
    join.token = "token";
    join.room = "room-1";
    join.identity = "2";
    join.expires_at = 1700000000;
    join.ice_servers = {answers_ice(), answers_ice()};
    join.grants.can_subscribe = true;
    join.grants.can_publish_sources = {m::PublishSource::microphone, m::PublishSource::screenShare};
    join.grants.max_music_bitrate_kbps = 256;
    join.connection_id = m::Snowflake{77};
    join.p2p_ice_servers = {answers_ice()};
    join.direct = m::DirectVoiceJoin{{answers_ice()}, 8, 120, 60, 15, {answers_pair(), answers_pair()}};
    return join;
}
m::VoiceRoomStats filled_room_stats() {
    m::MemberVoiceStats member;
    member.user_id = m::Snowflake{2};
    member.connection_id = m::Snowflake{77};
    member.age_ms = 1500;
    member.stats = m::VoiceStatsNumbers{40, 0.5F, 1.25F, 12, m::VoiceHealth::fair};
    return m::VoiceRoomStats{{member, member}, 3600};
}

struct AnswerSeed {
    std::string doc;
    void (*reads)(const std::string&, int&);
    // Set for the answers written here: the text must read to the record it was written
    // from, which catches a writer and a reader that agree on the same fault.
    std::function<void(const std::string&)> as_written;
};

template <class T>
AnswerSeed written_answer(T record) {
    auto doc = json::to_text(record);
    return AnswerSeed{std::move(doc), reads_alike<T>, [record = std::move(record)](const std::string& text) {
                          const auto back = json::from_text<T>(text);
                          ASSERT_TRUE(back) << back.error().text() << " reading " << text.substr(0, 300);
                          EXPECT_EQ(*back, record) << text.substr(0, 300);
                      }};
}

TEST(AnswersMutation, MutatedAnswersReadAlikeFromEverySourceOrAreRefused) {
    const AnswerSeed seeds[] = {
        {sample("page.json"), reads_alike<std::vector<m::Message>>},
        {sample("message0.json"), reads_alike<m::Message>},
        {sample("message10.json"), reads_alike<m::Message>},
        {sample("snapshot.json"), reads_alike<m::GuildSnapshot>},
        {sample("readstate.json"), reads_alike<m::ReadState>},
        // The other answers the client reads, as the writer writes them, with an element
        // in each list so that the readers of the nested records meet mutations too.
        written_answer(filled_user()),
        written_answer(filled_guild()),
        written_answer(filled_voice_state()),
        written_answer(filled_voice_join()),
        written_answer(filled_room_stats()),
        written_answer(m::DirectVoiceRoom{{answers_pair(), answers_pair()}, 120}),
        written_answer(m::P2pWatchResponse{m::Snowflake{40}, m::Snowflake{2}, {answers_ice(), answers_ice()}}),
        written_answer(m::P2pStreamResponse{filled_voice_state(), {answers_ice()}, 4, 60}),
        written_answer(filled_entitlements()),
        written_answer(m::GifPage{{answers_gif(), answers_gif()}, "cursor-2"}),
        written_answer(m::TranslationSettings{true, "v2", true, 1700000000000, {"en", "de"}, true, false, 5000, 12}),
    };
    // The answers as the service writes them read: the mutations start from answers that work.
    for (const auto& s : seeds) {
        ASSERT_FALSE(s.doc.empty());
        int read = 0;
        s.reads(s.doc, read);
        EXPECT_EQ(read, 1) << s.doc.substr(0, 100);
        if (s.as_written) s.as_written(s.doc);
    }

    oru::test::Mutator mutate(oru::test::mutation_seed(1717));
    oru::test::SlowestInput slowest;
    oru::test::LargestAllocation largest;
    int read = 0;
    std::size_t longest = 0;
    for (int round = 0, rounds = oru::test::mutation_rounds(4000); round < rounds; ++round) {
        const auto& seed = seeds[mutate.pick(std::size(seeds))];
        const auto doc = mutate.text(seed.doc, 2);
        longest = std::max(longest, doc.size());
        slowest.time([&] { seed.reads(doc, read); });
    }
    EXPECT_GT(read, 200);
    EXPECT_LT(slowest.slowest(), std::chrono::milliseconds(1000));
    // A value tree's element takes far more than a short number's bytes: a long array
    // allocates in proportion to the text, and nothing beyond.
    if (largest.bytes() >= 0) {
        EXPECT_LT(static_cast<std::size_t>(largest.bytes()), 256 * longest);
    }
}

// The error bodies of failed replies, mutated: each reads or is refused, and what reads
// names an error whose code, text and body come out whatever its fields hold.
TEST(AnswersMutation, MutatedErrorBodiesReadOrAreRefusedAndNameAnError) {
    std::vector<std::string> seeds;
    for (const std::uint32_t code : {40000u, 40100u, 40300u, 40301u, 40302u, 40303u, 40304u, 40400u, 40921u, 40922u,
                                     40923u, 40924u, 40925u, 42900u, 42901u, 42902u, 50000u, 50301u}) {
        m::ErrorBody body;
        body.code = code;
        body.message = "something went wrong";
        body.retry_after_ms = 1500;
        body.key = "max_bots";
        body.errors = {{"name", "too long"}, {"topic", "empty"}};
        body.verification = m::EmailVerification{"ticket-1", "a@example.com", 1700000000000, 30000, false};
        body.other_device = m::VoiceDevice::mobile;
        body.deletion_due_at = 1700000000000;
        body.guild_ids = std::vector<m::Snowflake>{m::Snowflake{1}, m::Snowflake{2}};
        seeds.push_back(json::to_text(body));
    }
    for (const auto& doc : seeds) ASSERT_TRUE(json::from_text<m::ErrorBody>(doc)) << doc;

    oru::test::Mutator mutate(oru::test::mutation_seed(1718));
    oru::test::SlowestInput slowest;
    int read = 0;
    for (int round = 0, rounds = oru::test::mutation_rounds(4000); round < rounds; ++round) {
        const auto doc = mutate.text(seeds[mutate.pick(seeds.size())], 2);
        slowest.time([&] {
            auto body = json::from_text<m::ErrorBody>(doc);
            if (!body) {
                EXPECT_FALSE(body.error().text().empty());
                return;
            }
            ++read;
            const auto code = body->code;
            const auto error = m::api_error_from_body(std::move(*body));
            (void)error.display_text();
            EXPECT_FALSE(error.kind_name().empty());
            // The error keeps the code it was read with, known to it or not.
            EXPECT_EQ(error.code(), code) << doc.substr(0, 300);
            EXPECT_EQ(m::api_error_to_body(error).code, code);
        });
    }
    EXPECT_GT(read, 200);
    EXPECT_LT(slowest.slowest(), std::chrono::milliseconds(1000));
}

}  // namespace
