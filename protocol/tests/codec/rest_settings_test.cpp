// Preferences and notification settings: every key has a default, sets and id maps.

#include "oru/codec/rest_notification_settings.hpp"
#include "oru/codec/rest_preferences.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

// Checks that preferences and notification settings can be read from almost nothing and written
// back in the agreed shape. The reading tests start from empty documents, which must equal a
// default-built record, then add single keys to show that the rest keeps its defaults. Several run
// over all the sources, so text, value trees and buffered content have to agree. Writing differs
// between the records: preferences leave unset colours out, while a guild's notification settings
// write an unset mute as null.
TEST(Preferences, DefaultsAnOrderedOffSetAndCatchAlls) {
    for (const auto s : sources) {
        EXPECT_EQ(must_read<m::Preferences>("{}", s), m::Preferences{});
        EXPECT_EQ(must_read<m::Preferences>("[]", s), m::Preferences{});
        const auto p = must_read<m::Preferences>(R"({"sounds":{"off":["mute","join","mute"]}})", s);
        EXPECT_EQ(p.sounds.set, m::SoundSet::klasik);
        // Three names go in and two events come out, since a set drops the repeated mute and the
        // order sent does not matter.
        EXPECT_EQ(p.sounds.off, (std::set<m::SoundEvent>{m::SoundEvent::join, m::SoundEvent::mute}));
        const auto odd = must_read<m::Preferences>(R"({"sounds":{"set":"jazz","off":["nudge","boing"]}})", s);
        EXPECT_EQ(odd.sounds.set, m::SoundSet::unknown);
        // Both names map to the catch-all, so the set collapses them into a single entry.
        EXPECT_EQ(odd.sounds.off, std::set<m::SoundEvent>{m::SoundEvent::unknown});
        const auto colors = must_read<m::Preferences>(R"({"statusColors":{"online":"#GREEN!","idle":null}})", s);
        // The colour is kept as sent; reading does not check that it is a valid colour.
        EXPECT_EQ(colors.status_colors.online, "#GREEN!");
        EXPECT_EQ(colors.status_colors.idle, std::nullopt);
    }
    // A key that may be left out still refuses null when its field is a record or a plain enum:
    // sounds.set and statusColors both fail that way.
    expect_errors<m::Preferences>({
        {R"({"sounds":{"off":"mute"}})", "invalid type: string \"mute\", expected a sequence"},
        {R"({"sounds":{"set":null}})", "expected value"},
        {R"({"sounds":{},"sounds":{}})", "duplicate field `sounds`"},
        {R"({"statusColors":null})", "invalid type: null, expected struct StatusColors"},
    });
}

// Written for the front end: only what is set, and the same whether written as text or
// built as a value tree.
TEST(Preferences, WrittenWithOnlyWhatIsSet) {
    using E = m::SoundEvent;
    // An empty string counts as set and is written, unlike an absent colour. The last text needs
    // the x delimiter because it contains a parenthesis followed by a quote, which would end an
    // ordinary raw string early.
    const struct {
        m::Preferences prefs;
        const char* text;
    } cases[] = {
        {{}, R"({"sounds":{"set":"klasik"}})"},
        {{{m::SoundSet::sade, {E::mention, E::join}}, {}}, R"({"sounds":{"set":"sade","off":["join","mention"]}})"},
        {{{}, {std::nullopt, "#ffaa00", std::nullopt, std::nullopt}},
         R"({"sounds":{"set":"klasik"},"statusColors":{"idle":"#ffaa00"}})"},
        {{{}, {"a", "", "c", "url(x)"}},
         R"x({"sounds":{"set":"klasik"},"statusColors":{"online":"a","idle":"","doNotDisturb":"c","offline":"url(x)"}})x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip(c.prefs), c.text);
        // Compares the tree built directly from the record with the one parsed from the expected
        // text, so the two ways of writing cannot drift apart.
        EXPECT_EQ(json::to_value(c.prefs), *json::Value::parse(c.text)) << c.text;
    }
    // On its own an empty colour record is an empty object; inside preferences the whole key
    // disappears, as the first case shows.
    EXPECT_EQ(json::to_text(m::StatusColors{}), "{}");
}

TEST(NotificationSettings, AnEmptyObjectGivesTheFullDefaults) {
    for (const auto s : sources) {
        const auto n = must_read<m::NotificationSettings>("{}", s);
        EXPECT_EQ(n, m::NotificationSettings{});
        EXPECT_TRUE(n.global.types.reaction);
        EXPECT_TRUE(n.global.quiet_phone_on_desktop);
    }
    // A partly filled object changes just the keys it names; the other notification types keep
    // their defaults.
    const auto only_nudge = must_read<m::NotificationSettings>(R"({"global":{"types":{"nudge":false}}})");
    m::NotificationTypes types;
    types.nudge = false;
    EXPECT_EQ(only_nudge.global.types, types);
    // The nested types object is the third of the seven elements. Two elements are false, and they
    // must land in desktop and sound.
    const auto by_array = must_read<m::NotificationSettings>(R"({"global":[false,true,{},true,false,true,true]})");
    EXPECT_FALSE(by_array.global.desktop);
    EXPECT_FALSE(by_array.global.sound);
    EXPECT_TRUE(by_array.global.previews);
}

// Ids used as map keys are parsed as numbers, so "+12" is found under 12. The unknown level "loud"
// falls back to inherit instead of failing. Mute times become milliseconds since 1970, which makes
// one second past the epoch 1000.
TEST(NotificationSettings, MapsAreKeyedByIdsAndMuteTimesAreRfc3339) {
    const auto n = must_read<m::NotificationSettings>(
        R"({"guilds":{"+12":{"muteUntil":null,"channels":{"5":{"level":"loud"}}}},)"
        R"("dms":{"9":{"muteUntil":"2026-01-01T00:00:00.250Z"},"9":{"muteUntil":"1970-01-01T00:00:01Z"}}})");
    // Must hold before the lookup below, as at() throws when the id is absent.
    ASSERT_EQ(n.guilds.count(m::Snowflake{12}), 1u);
    const auto& guild = n.guilds.at(m::Snowflake{12});
    EXPECT_EQ(guild.level, m::NotificationLevel::inherit);
    EXPECT_EQ(guild.mute_until, std::nullopt);
    EXPECT_EQ(guild.channels.at(m::Snowflake{5}).level, m::NotificationLevel::inherit);
    EXPECT_TRUE(guild.categories.empty());
    // The same id twice keeps the later value.
    EXPECT_EQ(n.dms.at(m::Snowflake{9}).mute_until, 1000u);

    // A plus sign is accepted in an id key but a minus sign or trailing letter is not. A mute time
    // needs date and time in text form, so a bare date and a number both fail, even though the
    // field is stored as a number.
    expect_errors<m::NotificationSettings>({
        {R"({"guilds":{"12a":{}}})", "invalid value: string \"12a\", expected an unsigned 64-bit integer as a decimal string"},
        {R"({"guilds":{"-12":{}}})", "invalid value: string \"-12\", expected an unsigned 64-bit integer as a decimal string"},
        {R"({"dms":{"1":{"muteUntil":"2026-01-01"}}})", "invalid value: string \"2026-01-01\", expected an RFC 3339 date-time"},
        {R"({"dms":{"1":{"muteUntil":5}}})", "invalid type: integer `5`, expected a string"},
        {R"({"guilds":{"1":{"level":null}}})", "expected value"},
        {R"({"global":null})", "invalid type: null, expected struct GlobalNotificationSettings"},
    });
    // Keys of an already parsed tree go through the same id check, and here the full error text is
    // the message alone.
    const auto from_value = read_from<m::NotificationSettings>(Source::value, R"({"guilds":{"x":{}}})");
    ASSERT_FALSE(from_value.has_value());
    EXPECT_EQ(from_value.error().text(), "invalid value: string \"x\", expected an unsigned 64-bit integer as a decimal string");
}

TEST(NotificationSettings, GuildSettingsRoundTripWithTheMuteAsText) {
    m::GuildNotificationSettings g;
    g.level = m::NotificationLevel::mentions;
    // These milliseconds are midnight UTC on 1 January 2026 plus 250, which gives the .250 in the
    // text.
    g.mute_until = 1767225600250;
    g.channels[m::Snowflake{3}] = m::ScopeNotificationSettings{m::NotificationLevel::none, std::nullopt};
    EXPECT_EQ(round_trip(g), R"({"level":"mentions","muteUntil":"2026-01-01T00:00:00.250Z","categories":{},)"
                             R"("channels":{"3":{"level":"none","muteUntil":null}}})");
    // With no milliseconds left over, the fraction is dropped altogether instead of being written
    // as .000.
    g.mute_until = 1767225600000;
    EXPECT_NE(round_trip(g).find(R"("muteUntil":"2026-01-01T00:00:00Z")"), std::string::npos);
}

}  // namespace
