// Preferences and notification settings: every key has a default, sets and id maps.

#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

TEST(NotificationSettings, AnEmptyObjectGivesTheFullDefaults) {
    // Each source must give the same defaults.
    for (const auto s : sources) {
        const auto n = must_read<m::NotificationSettings>("{}", s);
        EXPECT_EQ(n, m::NotificationSettings{});
        EXPECT_TRUE(n.global.types.reaction);
        EXPECT_TRUE(n.global.quiet_phone_on_desktop);
    }
    // Defaults apply at each depth: one key inside types changes that switch, and the comparison
    // of the whole struct shows that the others kept theirs.
    const auto only_nudge = must_read<m::NotificationSettings>(R"({"global":{"types":{"nudge":false}}})");
    m::NotificationTypes types;
    types.nudge = false;
    EXPECT_EQ(only_nudge.global.types, types);
    // The third of the seven elements is the nested types record, given as an empty object and so
    // filled with defaults. The two false elements are the desktop and sound switches.
    const auto by_array = must_read<m::NotificationSettings>(R"({"global":[false,true,{},true,false,true,true]})");
    EXPECT_FALSE(by_array.global.desktop);
    EXPECT_FALSE(by_array.global.sound);
    EXPECT_TRUE(by_array.global.previews);
}

TEST(NotificationSettings, MapsAreKeyedByIdsAndMuteTimesAreRfc3339) {
    // The key "+12" is read as the id 12, and the unknown level "loud" falls back to inherit. Mute
    // times become milliseconds since the Unix epoch, so the later entry for 9, one second after
    // it, gives 1000.
    const auto n = must_read<m::NotificationSettings>(
        R"({"guilds":{"+12":{"muteUntil":null,"channels":{"5":{"level":"loud"}}}},)"
        R"("dms":{"9":{"muteUntil":"2026-01-01T00:00:00.250Z"},"9":{"muteUntil":"1970-01-01T00:00:01Z"}}})");
    // The lookup with at throws for a missing id, so the test stops here first if the guild was
    // not read.
    ASSERT_EQ(n.guilds.count(m::Snowflake{12}), 1u);
    const auto& guild = n.guilds.at(m::Snowflake{12});
    EXPECT_EQ(guild.level, m::NotificationLevel::inherit);
    EXPECT_EQ(guild.mute_until, std::nullopt);
    EXPECT_EQ(guild.channels.at(m::Snowflake{5}).level, m::NotificationLevel::inherit);
    EXPECT_TRUE(guild.categories.empty());
    // The same id twice keeps the later value.
    EXPECT_EQ(n.dms.at(m::Snowflake{9}).mute_until, 1000u);

    // An unknown level name is tolerated but a null level is not. A mute time needs both a date
    // and a time, and must be text, not a number.
    expect_errors<m::NotificationSettings>({
        {R"({"guilds":{"12a":{}}})",
         "invalid value: string \"12a\", expected an unsigned 64-bit integer as a decimal string"},
        {R"({"guilds":{"-12":{}}})",
         "invalid value: string \"-12\", expected an unsigned 64-bit integer as a decimal string"},
        {R"({"dms":{"1":{"muteUntil":"2026-01-01"}}})",
         "invalid value: string \"2026-01-01\", expected an RFC 3339 date-time"},
        {R"({"dms":{"1":{"muteUntil":5}}})", "invalid type: integer `5`, expected a string"},
        {R"({"guilds":{"1":{"level":null}}})", "expected value"},
        {R"({"global":null})", "invalid type: null, expected struct GlobalNotificationSettings"},
    });
    // Reading from an already built value must report a bad map key in the same words as reading
    // from text.
    const auto from_value = read_from<m::NotificationSettings>(Source::value, R"({"guilds":{"x":{}}})");
    ASSERT_FALSE(from_value.has_value());
    EXPECT_EQ(from_value.error().text(),
              "invalid value: string \"x\", expected an unsigned 64-bit integer as a decimal string");
}

TEST(NotificationSettings, GuildSettingsRoundTripWithTheMuteAsText) {
    m::GuildNotificationSettings g;
    g.level = m::NotificationLevel::mentions;
    // The last three digits are the milliseconds, written as .250; the value further down ends in
    // 000 and is written without a fraction.
    g.mute_until = 1767225600250;
    g.channels[m::Snowflake{3}] = m::ScopeNotificationSettings{m::NotificationLevel::none, std::nullopt};
    EXPECT_EQ(round_trip(g), R"({"level":"mentions","muteUntil":"2026-01-01T00:00:00.250Z","categories":{},)"
                             R"("channels":{"3":{"level":"none","muteUntil":null}}})");
    g.mute_until = 1767225600000;
    EXPECT_NE(round_trip(g).find(R"("muteUntil":"2026-01-01T00:00:00Z")"), std::string::npos);
}

}  // namespace
