// Dispatched events applied to a client: the generation check, what is emitted and
// in which order.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "oru/client_core/client.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/gateway/supervisor.hpp"

namespace gw = oru::client_core::gateway;
namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
using m::Snowflake;

namespace {

// Every test gets a fresh client with a session begun and an event receiver attached. A test calls
// apply_dispatch directly, then reads the receiver and the store. Since io is not run, nothing
// queued on it executes, so what a test sees was already delivered when apply_dispatch returned.
// Members are destroyed in reverse order, so io must stay declared before the client built on its
// executor.
struct DispatchFixture : ::testing::Test {
    asio::io_context io;  // never run: sessions here start no background work that matters
    std::filesystem::path data;
    cc::ClientPtr client;
    // Optional because the receiver can only be obtained once the constructor body has created the
    // client.
    std::optional<cc::EventReceiver> events;
    std::uint64_t generation = 0;

    DispatchFixture() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/oru-dispatch-XXXXXX";
        data = ::mkdtemp(tmpl);
        client = cc::Client::create(cc::client_config_in("Oru", data, std::make_shared<cc::MemoryCredentialStore>()),
                                    io.get_executor())
                     .value();
        m::User me;
        me.id = Snowflake{1};
        me.username = "me";
        client->begin_session("http://127.0.0.1:1", "t", me);
        // Read after begin_session, so it is the number that counts as current for this session.
        // Tests pass it unchanged to have an event accepted.
        generation = client->generation_counter();
        events = client->subscribe_events();
    }
    ~DispatchFixture() override { std::filesystem::remove_all(data); }

    // Empties the queue without waiting and keeps only the kinds, in the order received. Payloads
    // are lost, so a test that needs them reads the receiver itself. A second call returns only
    // what arrived after the first.
    std::vector<cc::ClientEventKind> drain() {
        std::vector<cc::ClientEventKind> out;
        while (auto e = events->try_receive()) out.push_back(e->kind);
        return out;
    }

    // Builds a small consistent guild: guild 100, owned by user 1, with channel 200 and user 1 as
    // its one member. User 1 is also the session's own user, and the ids repeated in the channel
    // and member must match the guild's.
    static m::Event guild_create() {
        m::GuildSnapshot s;
        s.guild.id = Snowflake{100};
        s.guild.name = "g";
        s.guild.owner_id = Snowflake{1};
        m::Channel c;
        c.id = Snowflake{200};
        c.guild_id = Snowflake{100};
        c.name = "c";
        s.channels.push_back(c);
        m::GuildMember member;
        member.member.user_id = Snowflake{1};
        member.member.guild_id = Snowflake{100};
        member.user.id = Snowflake{1};
        member.user.username = "me";
        s.members.push_back(member);
        return m::make_event<m::EventKind::guildCreate>(std::move(s));
    }
};

}  // namespace

TEST_F(DispatchFixture, GuildCreateEmitsGuildAndNeverGateway) {
    gw::apply_dispatch(*client, generation, guild_create());
    auto kinds = drain();
    // Counts single kinds instead of comparing the whole list, so other kinds may accompany the
    // guild event without failing the test.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), cc::ClientEventKind::guild), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), cc::ClientEventKind::gateway), 0);
    EXPECT_TRUE(client->with_store([](cc::Store& s) { return s.guilds.contains(Snowflake{100}); }));
}

TEST_F(DispatchFixture, StaleGenerationAndUnknownEventsEmitNothing) {
    // The number is one ahead of the current one, so this checks that a mismatch is refused even
    // when the number is higher. The store is checked too, because a refused event must leave no
    // state behind.
    gw::apply_dispatch(*client, generation + 1, guild_create());
    EXPECT_TRUE(drain().empty());
    EXPECT_FALSE(client->with_store([](cc::Store& s) { return s.guilds.contains(Snowflake{100}); }));
    // Uses the current generation, so the silence here comes from the unknown kind and not from
    // the generation check.
    gw::apply_dispatch(*client, generation, m::make_event<m::EventKind::unknown>(m::UnknownEvent{"somethingNew"}));
    EXPECT_TRUE(drain().empty());
}

TEST_F(DispatchFixture, KnownEventsAreAppliedThenForwardedOnce) {
    gw::apply_dispatch(*client, generation, m::make_event<m::EventKind::statusSettingUpdate>(m::StatusSetting::idle));
    // Comparing the full list means that a duplicate, or an extra event of another kind, fails the
    // test.
    EXPECT_EQ(drain(), std::vector<cc::ClientEventKind>{cc::ClientEventKind::gateway});
    EXPECT_EQ(client->with_store([](cc::Store& s) { return s.status; }), m::StatusSetting::idle);
}

// A settings document reaches the front end whole in the forwarded event and in its own
// event, and the client keeps it.
TEST_F(DispatchFixture, SettingsDocumentsReachTheForwardedEventAndTheClient) {
    m::NotificationSettings settings;
    settings.global.sound = false;
    settings.global.types.reaction = false;
    gw::apply_dispatch(*client, generation, m::make_event<m::EventKind::notificationSettingsUpdate>(settings));
    std::vector<cc::ClientEvent> seen;
    while (auto e = events->try_receive()) seen.push_back(std::move(*e));
    // An assertion that stops the test, since the lines below index both elements.
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[0].kind, cc::ClientEventKind::gateway);
    const auto& forwarded = std::get<m::Event>(seen[0].payload);
    ASSERT_EQ(m::event_kind(forwarded), m::EventKind::notificationSettingsUpdate);
    // The payload is picked by the numeric value of the event kind, so the order of the variant's
    // alternatives must match the order of the enum.
    EXPECT_EQ(std::get<static_cast<std::size_t>(m::EventKind::notificationSettingsUpdate)>(forwarded), settings);
    ASSERT_EQ(seen[1].kind, cc::ClientEventKind::notificationSettings);
    EXPECT_EQ(std::get<m::NotificationSettings>(seen[1].payload), settings);
    EXPECT_EQ(client->notification_settings(), settings);
}

TEST_F(DispatchFixture, ChannelChangesReportPermissionsOnlyWhenTheyChange) {
    // The guild has to be in the store first, because the permissions event is expected only for a
    // guild the client holds. Its own events are then drained so they don't mix with the
    // channel's.
    gw::apply_dispatch(*client, generation, guild_create());
    (void)drain();
    m::Channel added;
    added.id = Snowflake{201};
    added.guild_id = Snowflake{100};
    added.name = "new";
    gw::apply_dispatch(*client, generation, m::make_event<m::EventKind::channelCreate>(added));
    // Order matters here: the forwarded event comes first, then the permissions that follow from
    // it.
    EXPECT_EQ(drain(),
              (std::vector<cc::ClientEventKind>{cc::ClientEventKind::gateway, cc::ClientEventKind::permissions}));
    added.name = "renamed";  // the same permissions: nothing to report
    gw::apply_dispatch(*client, generation, m::make_event<m::EventKind::channelUpdate>(added));
    EXPECT_EQ(drain(), std::vector<cc::ClientEventKind>{cc::ClientEventKind::gateway});
    // A channel of a guild the client does not hold reports no permissions.
    added.guild_id = Snowflake{999};
    added.id = Snowflake{300};
    gw::apply_dispatch(*client, generation, m::make_event<m::EventKind::channelCreate>(added));
    EXPECT_EQ(drain(), std::vector<cc::ClientEventKind>{cc::ClientEventKind::gateway});
}

// A finished or failed transcript reaches the front end as a status it reads, even for
// a message the store does not hold.
TEST_F(DispatchFixture, AttachmentTranscriptEmitsItsStatus) {
    // No guild was dispatched in this test, so neither channel 200 nor message 300 has been put in
    // the store by it.
    m::AttachmentTranscript done;
    done.channel_id = Snowflake{200};
    done.message_id = Snowflake{300};
    done.attachment_id = Snowflake{400};
    done.text = "hello";
    done.language = "en";
    done.duration_ms = 1200;
    done.model = "m1";
    // The copy keeps the text, language, duration and model. The expected output for 401 has none
    // of them, which shows that a failed transcript is written with its status alone.
    m::AttachmentTranscript failed = done;
    failed.attachment_id = Snowflake{401};
    failed.failed = true;
    gw::apply_dispatch(*client, generation, m::make_event<m::EventKind::attachmentTranscript>(done));
    gw::apply_dispatch(*client, generation, m::make_event<m::EventKind::attachmentTranscript>(failed));
    std::vector<std::string> texts;
    while (auto e = events->try_receive()) {
        // Other kinds are skipped, so this test says nothing about whether a gateway event is sent
        // as well.
        if (e->kind == cc::ClientEventKind::transcript) texts.push_back(cc::serialize_client_event(*e).value());
    }
    ASSERT_EQ(texts.size(), 2u);
    // An exact text comparison, so key order and number format count: ids are quoted strings,
    // while the duration 1200 stays a plain number.
    EXPECT_EQ(texts[0],
              R"({"type":"transcript","data":{"transcript":{"channelId":"200","messageId":"300","attachmentId":"400",)"
              R"("status":"done","transcript":{"text":"hello","language":"en","durationMs":1200,"model":"m1"}}}})");
    EXPECT_EQ(texts[1],
              R"({"type":"transcript","data":{"transcript":{"channelId":"200","messageId":"300","attachmentId":"401",)"
              R"("status":"failed"}}})");
}
