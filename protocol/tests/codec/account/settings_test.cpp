// Personal and notification settings for the front end, their patches, and the
// account request bodies.

#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"
#include "oru/codec/account/settings.hpp"
#include "codec_test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace m = oru::model;
using namespace codec_test;

// Calls the preferences writer directly over a Writer, without going through json::to_text. The
// Writer is given out and fills it, so out has to be declared first and is complete once the call
// returns.
std::string preferences_text(const m::Preferences& p) {
    std::string out;
    json::Writer w(out);
    oru::codec::preferences_to_json(w, p);
    return out;
}

TEST(Preferences, FrontEndFormLeavesOutWhatIsNotSet) {
    m::Preferences p;
    EXPECT_EQ(preferences_text(p), R"({"sounds":{"set":"klasik"}})");
    p.sounds.set = m::SoundSet::kristal;
    // The set is filled with mention first but written as join, mention, since it is ordered by
    // the enumeration.
    p.sounds.off = {m::SoundEvent::mention, m::SoundEvent::join};
    p.status_colors.idle = "#ffaa00";
    EXPECT_EQ(preferences_text(p),
              R"({"sounds":{"set":"kristal","off":["join","mention"]},"statusColors":{"idle":"#ffaa00"}})");
    // Colour texts are carried as they came, never interpreted.
    p.status_colors = {"red\"", "", "x", "url(javascript:0)"};
    // The search finds the s of the key, after its opening quote, so the expected text starts
    // without that quote. It runs to the end of the output, so nothing may follow the colours.
    EXPECT_EQ(preferences_text(p).substr(preferences_text(p).find("statusColors")),
              R"x(statusColors":{"online":"red\"","idle":"","doNotDisturb":"x","offline":"url(javascript:0)"}})x");
}

TEST(PreferencesPatch, OnlyTheChangesInEventOrder) {
    m::PreferencesPatch patch;
    // A new patch holds no changes and writes an empty object.
    EXPECT_EQ(json::to_text(patch), "{}");
    patch.sounds.emplace();
    // The events are added as message, then join, but written as join, then message: the order of
    // the enumeration counts, not that of insertion.
    patch.sounds->events[m::SoundEvent::message] = true;
    patch.sounds->events[m::SoundEvent::join] = false;
    EXPECT_EQ(json::to_text(patch), R"({"sounds":{"events":{"join":false,"message":true}}})");
    patch.sounds->set = m::SoundSet::sade;
    // The colours must exist before one of them can be set. The three left unset are not written,
    // so the patch leaves them unchanged.
    patch.status_colors = m::StatusColors{};
    patch.status_colors->offline = "#000";
    EXPECT_EQ(json::to_text(patch),
              R"({"sounds":{"set":"sade","events":{"join":false,"message":true}},"statusColors":{"offline":"#000"}})");
    // Read back, an unknown event name stands for the catch-all.
    auto read = json::from_text<m::PreferencesPatch>(R"({"sounds":{"events":{"boom":true,"leave":false}}})");
    // Using the result after a failed read would be undefined, so the assertion ends the test
    // first and shows the message.
    ASSERT_TRUE(read) << read.error().text();
    // The event "boom" was read first, but as the catch-all it is written after leave.
    EXPECT_EQ(json::to_text(*read), R"({"sounds":{"events":{"leave":false,"unknown":true}}})");
}

TEST(NotificationPatches, ThreeStateKeysAndIdMaps) {
    // The first of the three states is unchanged: with no field touched, no key is written.
    EXPECT_EQ(json::to_text(m::GlobalNotificationPatch{}), "{}");
    EXPECT_EQ(json::to_text(m::NotificationTypesPatch{}), "{}");
    EXPECT_EQ(json::to_text(m::ScopeNotificationPatch{}), "{}");
    EXPECT_EQ(json::to_text(m::DmNotificationPatch{}), "{}");

    // The second state is cleared, written as an explicit null so that it differs from a key left
    // out.
    m::ScopeNotificationPatch scope{m::Patch<m::NotificationLevel>::cleared(), m::Patch<std::uint64_t>::cleared()};
    EXPECT_EQ(json::to_text(scope), R"({"level":null,"muteUntil":null})");
    scope.level = m::Patch<m::NotificationLevel>::set(m::NotificationLevel::mentions);
    scope.mute_until = m::Patch<std::uint64_t>::set(1767225600000ull);
    EXPECT_EQ(json::to_text(scope), R"({"level":"mentions","muteUntil":"2026-01-01T00:00:00Z"})");
    // The value is 250 milliseconds above the previous one, and only now does the text carry a
    // fraction.
    scope.mute_until = m::Patch<std::uint64_t>::set(1767225600250ull);
    EXPECT_EQ(json::to_text(scope), R"({"level":"mentions","muteUntil":"2026-01-01T00:00:00.250Z"})");

    m::NotificationSettingsPatch patch;
    EXPECT_EQ(json::to_text(patch), "{}");
    // A map that is present but empty is written as {}, unlike an absent map, whose key is
    // dropped.
    patch.guilds.emplace();
    EXPECT_EQ(json::to_text(patch), R"({"guilds":{}})");
    (*patch.guilds)[m::Snowflake{12}] = std::nullopt;
    EXPECT_EQ(json::to_text(patch), R"({"guilds":{"12":null}})");

    m::GuildNotificationPatch guild;
    // Ids are ordered as numbers, not as text: channel 9 comes before 10 and guild 12 before 100,
    // where text order would reverse both pairs. Channel 10 has an empty patch, written as {},
    // while channel 9 has no patch at all, written as null.
    guild.channels.emplace();
    (*guild.channels)[m::Snowflake{10}] = m::ScopeNotificationPatch{};
    (*guild.channels)[m::Snowflake{9}] = std::nullopt;
    (*patch.guilds)[m::Snowflake{100}] = guild;
    // Zero is a real time here and must not be taken for cleared: it is written as the start of
    // the Unix epoch, not as null.
    patch.dms.emplace();
    (*patch.dms)[m::Snowflake{3}] = m::DmNotificationPatch{m::Patch<std::uint64_t>::set(0)};
    // The global part is assigned last but written first, as the key order is fixed. Its types
    // record has to be created before a switch inside it can be set.
    patch.global = m::GlobalNotificationPatch{};
    patch.global->types = m::NotificationTypesPatch{};
    patch.global->types->friend_request = false;
    patch.global->quiet_when_dnd = true;
    EXPECT_EQ(json::to_text(patch), R"({"global":{"types":{"friendRequest":false},"quietWhenDnd":true},)"
                                    R"("guilds":{"12":null,"100":{"channels":{"9":null,"10":{}}}},)"
                                    R"("dms":{"3":{"muteUntil":"1970-01-01T00:00:00Z"}}})");
}

TEST(NotificationSettings, FullFormWritesEveryKey) {
    const auto text = json::to_text(m::NotificationSettings{});
    // Unlike a patch, the full form writes empty maps too.
    EXPECT_NE(text.find(R"("guilds":{},"dms":{})"), std::string::npos) << text;
    m::NotificationSettings settings;
    // A default conversation entry is still written, with a null mute. The guild on the next line
    // is created by the lookup itself, so its level is the default inherit and only its mute is
    // set.
    settings.dms[m::Snowflake{7}] = {};
    settings.guilds[m::Snowflake{5}].mute_until = 1767225600250ull;
    const auto full = json::to_text(settings);
    EXPECT_NE(full.find(R"("guilds":{"5":{"level":"inherit","muteUntil":"2026-01-01T00:00:00.250Z",)"
                        R"("categories":{},"channels":{}}},"dms":{"7":{"muteUntil":null}})"),
              std::string::npos)
        << full;
}

TEST(AccountRequests, ClearsAreNullAndFlagsOnlyWhenSet) {
    m::UpdateMeRequest me;
    EXPECT_EQ(json::to_text(me), "{}");
    me.bio = m::Patch<std::string>::cleared();
    me.tag_guild_id = m::Patch<m::Snowflake>::cleared();
    EXPECT_EQ(json::to_text(me), R"({"bio":null,"tagGuildId":null})");
    // The whole request is replaced. The empty second field puts the bio back to unchanged, so its
    // earlier null disappears, the true flag is written and the false one is left out. The guild
    // id is written as quoted text.
    me = {m::Patch<std::string>::set("Ann"), {}, true, false, m::Patch<m::Snowflake>::set(m::Snowflake{4})};
    EXPECT_EQ(json::to_text(me), R"({"displayName":"Ann","clearAvatar":true,"tagGuildId":"4"})");

    EXPECT_EQ(json::to_text(m::EmailConsentRequest{}), "{}");
    // This flag is optional, so false is an answer of its own and is written; only the unset one
    // above leaves its key out.
    EXPECT_EQ(json::to_text(m::EmailConsentRequest{false}), R"({"emailTransfer":false})");
}

TEST(SettingsEnumerations, UnknownNamesTakeTheirFallback) {
    // The fallback depends on the enumeration: a sound event becomes unknown, while a notification
    // level becomes inherit.
    EXPECT_EQ(rewrite<m::SoundEvent>(R"("thunder")"), R"("unknown")");
    // An enumeration value may also come as an object with the name as its single key and null as
    // its value; it is written back as the plain name.
    EXPECT_EQ(rewrite<m::SoundSet>(R"({"ahsap":null})"), R"("ahsap")");
    EXPECT_EQ(rewrite<m::NotificationLevel>(R"("everything")"), R"("inherit")");
    EXPECT_EQ(json::to_text(m::NotificationKind::friendRequest), R"("friendRequest")");
}

// The patches as the commands read them: null means unchanged for switches and records,
// cleared for a level or a mute, and removes an entry of an id map (the front end's
// way of dropping a guild's, a scope's or a conversation's settings).
TEST(SettingsPatches, ReadFromTheCommandArguments) {
    // A null colour and an unknown key both vanish on rewriting, but a number is not turned into
    // text.
    expect_rewrites<m::StatusColors>({
        {"{}", "{}"},
        {R"({"online":"red","idle":null,"other":1})", R"({"online":"red"})"},
        {R"({"online":12})", "error: invalid type: integer `12`, expected a string"},
        {"5", "error: invalid type: integer `5`, expected struct StatusColors"},
    });
    // Null is accepted for the sounds and colours records as a whole, but not for the events map
    // or for a single event, which needs true or false. Events are written in enumeration order
    // whatever the input order, and an unknown set name is kept as "unknown".
    expect_rewrites<m::PreferencesPatch>({
        {"{}", "{}"},
        {R"({"sounds":null,"statusColors":null})", "{}"},
        {R"({"sounds":{"events":null}})", "error: invalid type: null, expected a map"},
        {R"({"sounds":{"events":{"message":false,"join":true}}})",
         R"({"sounds":{"events":{"join":true,"message":false}}})"},
        {R"({"sounds":{"events":{"message":null}}})", "error: invalid type: null, expected a boolean"},
        {R"({"sounds":{"set":"loud"}})", R"({"sounds":{"set":"unknown"}})"},
        {R"({"sounds":"loud"})", R"(error: invalid type: string "loud", expected struct SoundPreferencesPatch)"},
    });
    // A null switch disappears and leaves an empty global record, while a null mute or a null
    // conversation entry is kept, since there it is a change. In the longer guild case "+3" is
    // read as 3 and written before 5, the unknown level "often" becomes inherit, the null channels
    // map is dropped, and guild 5 stays as an empty patch. Bad ids and bad times still fail the
    // whole patch.
    expect_rewrites<m::NotificationSettingsPatch>({
        {R"({"global":{"desktop":null,"types":null}})", R"({"global":{}})"},
        {R"({"global":{"types":{"nudge":false,"dm":null},"quietWhenDnd":true}})",
         R"({"global":{"types":{"nudge":false},"quietWhenDnd":true}})"},
        {R"({"global":{"desktop":1}})", "error: invalid type: integer `1`, expected a boolean"},
        {R"({"global":5})", "error: invalid type: integer `5`, expected struct GlobalNotificationPatch"},
        {R"({"guilds":{"5":{"muteUntil":null}}})", R"({"guilds":{"5":{"muteUntil":null}}})"},
        {R"({"guilds":{"5":{},"+3":{"level":"inherit","categories":{"1":{"level":"often"}},"channels":null}}})",
         R"({"guilds":{"3":{"level":"inherit","categories":{"1":{"level":"inherit"}}},"5":{}}})"},
        {R"({"guilds":{"5":{"muteUntil":"yesterday"}}})",
         R"(error: invalid value: string "yesterday", expected an RFC 3339 date-time)"},
        {R"({"guilds":{"5":{"muteUntil":5}}})", "error: invalid type: integer `5`, expected a string"},
        {R"({"dms":{"x":{}}})",
         R"(error: invalid value: string "x", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"dms":{"9":null,"8":{"muteUntil":"2026-01-01T00:00:00Z"}}})",
         R"({"dms":{"8":{"muteUntil":"2026-01-01T00:00:00Z"},"9":null}})"},
    });
    // The full form refuses what a patch reads as unchanged.
    EXPECT_EQ(rewrite<m::NotificationSettings>(R"({"global":{"desktop":null}})"),
              "error: invalid type: null, expected a boolean");
}

}  // namespace
