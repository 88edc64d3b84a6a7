// Preferences and notification settings: every key has a default, sets and id maps.

#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

TEST(Preferences, DefaultsAnOrderedOffSetAndCatchAlls) {
    for (const auto s : sources) {
        // The empty object and the empty array both read as the full defaults, so no element of
        // the array form is required.
        EXPECT_EQ(must_read<m::Preferences>("{}", s), m::Preferences{});
        EXPECT_EQ(must_read<m::Preferences>("[]", s), m::Preferences{});
        // The repeated mute collapses in the set, and the sound set keeps its default because only
        // off was given.
        const auto p = must_read<m::Preferences>(R"({"sounds":{"off":["mute","join","mute"]}})", s);
        EXPECT_EQ(p.sounds.set, m::SoundSet::klasik);
        EXPECT_EQ(p.sounds.off, (std::set<m::SoundEvent>{m::SoundEvent::join, m::SoundEvent::mute}));
        // Neither "nudge" nor "boing" is a sound event, so both become the catch-all and leave a
        // single entry in the set.
        const auto odd = must_read<m::Preferences>(R"({"sounds":{"set":"jazz","off":["nudge","boing"]}})", s);
        EXPECT_EQ(odd.sounds.set, m::SoundSet::unknown);
        EXPECT_EQ(odd.sounds.off, std::set<m::SoundEvent>{m::SoundEvent::unknown});
        // The colour is kept as plain text without any check, and null reads as unset.
        const auto colors = must_read<m::Preferences>(R"({"statusColors":{"online":"#GREEN!","idle":null}})", s);
        EXPECT_EQ(colors.status_colors.online, "#GREEN!");
        EXPECT_EQ(colors.status_colors.idle, std::nullopt);
    }
    // An unknown set name is accepted but null is not, and a repeated key is an error.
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
    // The sound set is written even at its default, while an empty off set and unset colours drop
    // their keys. An empty colour text counts as set and is written. The last text uses the x
    // delimiter because it contains a closing parenthesis followed by a quote, which would end a
    // plain raw string early.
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
        // Comparing value trees checks the second way of writing against the same expected text.
        EXPECT_EQ(json::to_value(c.prefs), *json::Value::parse(c.text)) << c.text;
    }
    // Alone, the unset colours write an empty object; inside Preferences the whole key is left
    // out.
    EXPECT_EQ(json::to_text(m::StatusColors{}), "{}");
}

}  // namespace
