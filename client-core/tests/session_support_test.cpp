// Ready assembly, heartbeats, suspension, display profiles and the preference operations.

#include <gtest/gtest.h>

#include "client_support.hpp"
#include "oru/client_core/session_support.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
using m::Snowflake;
using namespace std::chrono_literals;

namespace {
// Fills in only the id and the name, the two fields the assembly test below tells guilds apart by.
m::GuildSnapshot snapshot(std::uint64_t id, std::string name) {
    m::GuildSnapshot g;
    g.guild.id = Snowflake{id};
    g.guild.name = std::move(name);
    return g;
}
}  // namespace

TEST(ReadyAssembly, CollectsSnapshotsAndHoldsOtherEvents) {
    // Guild 2 is announced before guild 1 although its snapshot arrives last, so the order checked
    // at the end can't come from arrival or from sorting by id.
    std::vector<m::Guild> announced(2);
    announced[0].id = Snowflake{2};
    announced[1].id = Snowflake{1};
    auto a = cc::ready_assembly_new(oru::test::test_user(9, "me"), m::StatusSetting::idle, announced, {});
    a.dms.push_back({});
    m::Message early;
    early.id = Snowflake{50};
    cc::ready_assembly_collect(a, m::make_event<m::EventKind::messageCreate>(early));
    cc::ready_assembly_collect(a, m::make_event<m::EventKind::guildCreate>(snapshot(1, "first")));
    cc::ready_assembly_collect(a, m::make_event<m::EventKind::guildCreate>(snapshot(3, "unannounced")));
    // A second snapshot of a guild takes the place of the first. Three have now arrived for two
    // announced guilds, yet guild 2 is still outstanding: completeness goes by id, not by count.
    cc::ready_assembly_collect(a, m::make_event<m::EventKind::guildCreate>(snapshot(1, "again")));
    EXPECT_FALSE(a.complete());
    cc::ready_assembly_collect(a, m::make_event<m::EventKind::guildCreate>(snapshot(2, "second")));
    EXPECT_TRUE(a.complete());
    std::vector<std::string> names;
    for (const auto& g : a.snapshots_in_order()) names.push_back(g.guild.name);
    // Announced guilds come first, in the announced order, and the unannounced one follows them.
    EXPECT_EQ(names, (std::vector<std::string>{"second", "again", "unannounced"}));
    // Guild snapshots are taken into the assembly and don't show up among the held events.
    ASSERT_EQ(a.buffered.size(), 1u);
    EXPECT_EQ(m::event_kind(a.buffered[0]), m::EventKind::messageCreate);
}

TEST(Heartbeats, FirstBeatWithinTheInterval) {
    oru::base::ManualClock clock;
    oru::base::SeededRandom random(1);
    for (int i = 0; i < 50; ++i) {
        // The due time is drawn from a half-open range: now is allowed, now plus the interval is
        // not. The manual clock stands still, so both bounds stay fixed through the loop.
        auto s = cc::heartbeat_schedule(41250ms, clock, random);
        EXPECT_GE(s.next_due, clock.now());
        EXPECT_LT(s.next_due, clock.now() + 41250ms);
        EXPECT_FALSE(s.last_sent);
    }
    // An interval of zero leaves no range to draw from; the beat is due at once.
    EXPECT_EQ(cc::heartbeat_schedule(0ms, clock, random).next_due, clock.now());
    // Each schedule draws anew from the shared generator. The fixed seed keeps this comparison
    // repeatable.
    EXPECT_NE(cc::heartbeat_schedule(41250ms, clock, random).next_due,
              cc::heartbeat_schedule(41250ms, clock, random).next_due);
}

TEST(Suspension, WallClockJumps) {
    oru::base::ManualClock clock(1'000'000);
    // The watch holds a pair of readings, wall and monotonic. A check compares how far each clock
    // has moved since that pair, then stores the new readings.
    cc::SuspensionClock watch{clock.unix_millis(), clock.now()};
    clock.advance(10s);  // both clocks move together
    EXPECT_FALSE(cc::suspension_check(watch, clock));
    clock.set_unix_millis(clock.unix_millis() - 3'600'000);  // wall clock set back
    EXPECT_FALSE(cc::suspension_check(watch, clock));
    // This relies on the check before having stored the set-back time. Measured from the older
    // reading, the wall clock would be 3,594 s behind instead of 6 s ahead.
    clock.set_unix_millis(clock.unix_millis() + 6'000);  // wall ahead by 6 s, monotonic still
    EXPECT_TRUE(cc::suspension_check(watch, clock));
    // The baseline moves after a reported suspension too, otherwise the lead here would be 11 s.
    // The limit itself is exclusive.
    clock.set_unix_millis(clock.unix_millis() + 5'000);  // exactly 5 s is not a suspension
    EXPECT_FALSE(cc::suspension_check(watch, clock));
}

TEST(DisplayProfile, MemberAndUserRecords) {
    auto user = oru::test::test_user(7, "bo");
    user.display_name = "Bo";
    user.avatar = "aaaaaaaaaaaaaaaa";
    user.banner = "bbbbbbbbbbbbbbbb";
    m::WornTag own_tag;
    own_tag.guild_id = Snowflake{100};
    own_tag.text = "USR";
    user.tag = own_tag;
    m::Member member;
    member.user_id = Snowflake{7};
    member.guild_id = Snowflake{100};
    member.avatar = "cccccccccccccccc";

    // Each field falls back on its own: the member record has an avatar but no nick, banner or
    // tag, so those three come from the user.
    auto p = cc::member_display_profile(user, &member);
    EXPECT_EQ(p.name, "Bo");
    EXPECT_FALSE(p.name_from_member);
    EXPECT_EQ(p.avatar, "/v1/media/member-avatars/100/7/cccccccccccccccc");
    EXPECT_TRUE(p.avatar_from_member);
    EXPECT_EQ(p.banner, "/v1/media/banners/7/bbbbbbbbbbbbbbbb");
    EXPECT_FALSE(p.banner_from_member);
    EXPECT_EQ(p.tag->text, "USR");

    member.nick = "Bobby";
    member.tag = m::GuildTag{"GLD", {}};
    p = cc::member_display_profile(user, &member);
    EXPECT_EQ(p.name, "Bobby");
    EXPECT_EQ(p.tag->text, "GLD");

    // A member record of another user is ignored whole, nick and tag included, as if none had been
    // passed.
    auto other = member;
    other.user_id = Snowflake{8};
    EXPECT_EQ(cc::member_display_profile(user, &other), cc::member_display_profile(user, nullptr));

    auto bot = user;
    bot.bot = true;
    EXPECT_FALSE(cc::member_display_profile(bot, &member).tag);
    // For a deleted user the nick "Bobby" is passed over as well as both tags.
    auto deleted = user;
    deleted.deleted = true;
    p = cc::member_display_profile(deleted, &member);
    EXPECT_FALSE(p.tag);
    EXPECT_FALSE(p.name_from_member);
    user.display_name.reset();
    EXPECT_EQ(cc::member_display_profile(user, nullptr).name, "bo");
}

TEST(Sounds, SwitchedOffEventsAndNudges) {
    m::Preferences personal;
    EXPECT_TRUE(cc::sound_enabled(personal, m::SoundEffect::message));
    personal.sounds.off = {m::SoundEvent::message};
    EXPECT_FALSE(cc::sound_enabled(personal, m::SoundEffect::message));
    EXPECT_TRUE(cc::sound_enabled(personal, m::SoundEffect::join));
    // Nudge isn't silenced along with message.
    EXPECT_TRUE(cc::sound_enabled(personal, m::SoundEffect::nudge));
}

TEST(ClientPreferences, PushToTalkVolumesAndDevicesAreSaved) {
    oru::test::ClientHarness h([](cc::ClientConfig& c) { c.audio_backend.kind = cc::AudioBackend::Kind::Virtual; });
    // A code of nothing but white space counts as no binding; any other code is kept as given,
    // spaces included.
    h.client->replace_ptt_binding(cc::PttBinding{"   ", "Space"});
    EXPECT_FALSE(h.client->ptt_binding());
    h.client->replace_ptt_binding(cc::PttBinding{" KeyV ", "V"});
    EXPECT_EQ(h.client->ptt_binding()->code, " KeyV ");
    EXPECT_TRUE(h.client->user_volumes().empty());
    h.client->set_user_voice_volume(Snowflake{5}, 7.0f);
    h.client->set_user_stream_volume(Snowflake{5}, std::numeric_limits<float>::quiet_NaN());
    // 7.0 is brought down to the upper limit 2.0, and a value that is not a number becomes the
    // normal 1.0.
    EXPECT_EQ(h.client->user_volumes().at(Snowflake{5}), (m::UserVolumes{2.0f, 1.0f}));
    h.client->set_user_voice_volume(Snowflake{5}, 1.0f);
    // Once both volumes are back at 1.0 the user's entry is dropped, not kept with default values.
    EXPECT_TRUE(h.client->user_volumes().empty());
    // Pending writes must be finished before the file is read back.
    h.flush_storage();
    auto saved = h.client->config().storage->load_preferences_file().value();
    EXPECT_EQ(saved.ptt_binding->code, " KeyV ");
    auto devices = h.run([](cc::ClientPtr c) { return c->audio_device_lists(); }).value();
    ASSERT_EQ(devices.inputs.size(), 1u);
    EXPECT_EQ(devices.inputs[0], (cc::AudioDevice{"virtual", "Virtual audio", true}));
    EXPECT_EQ(devices.outputs.size(), 1u);
}
