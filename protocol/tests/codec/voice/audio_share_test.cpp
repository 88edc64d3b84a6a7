// The audio settings with their gate, and the screen-share records: defaults when
// read, the texts of what fails, and the keys as written.

#include "oru/codec/voice/audio.hpp"
#include "oru/codec/voice/share.hpp"

#include <cmath>

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

TEST(AudioSettings, EmptyObjectAndEmptyArrayGiveTheDefaults) {
    // The three checks below pin the defaults themselves. Without them, a changed default would
    // still pass the comparisons in the loop, as both sides would change together.
    const m::AudioSettings defaults;
    EXPECT_FALSE(defaults.input_device.has_value());
    EXPECT_TRUE(std::holds_alternative<m::GateAuto>(defaults.gate));
    EXPECT_EQ(defaults.effects_volume, 0.6f);
    for (const auto s : sources) {
        EXPECT_EQ(must_read<m::AudioSettings>("{}", s), defaults) << source_name(s);
        EXPECT_EQ(must_read<m::AudioSettings>("[]", s), defaults) << source_name(s);
        // Array elements are taken by position, the input device first and the output device
        // second. The array may stop early, and what is missing gets its default.
        auto devices = must_read<m::AudioSettings>(R"(["mic","speakers"])", s);
        EXPECT_EQ(devices.input_device, "mic");
        EXPECT_EQ(devices.output_device, "speakers");
        EXPECT_EQ(devices.jitter_mode, m::JitterModeSetting::balanced);
        // The integer 2 is accepted for a float, and null leaves the optional device empty.
        EXPECT_EQ(must_read<m::AudioSettings>(R"({"inputGain":2,"inputDevice":null})", s).input_gain, 2.0f);
    }
    // The device keys are written as null when empty, not left out. The volume must be written
    // from the float itself: widened to a double first, 0.6f would show as 0.6000000238418579.
    EXPECT_EQ(json::to_text(defaults),
              R"({"inputDevice":null,"outputDevice":null,"echoCancellation":true,"noiseSuppression":"standard",)"
              R"("autoGain":true,"highPass":true,"gate":{"mode":"auto"},"inputGain":1.0,"outputVolume":1.0,)"
              R"("effectsVolume":0.6,"jitterMode":"balanced"})");
}

TEST(AudioSettings, RefusedValues) {
    for (const auto s : sources) {
        // A default stands in only for a missing key. A null for `echoCancellation` is refused
        // although leaving the key out would give true, and the text "2" is not converted to a
        // number.
        expect_errors<m::AudioSettings>(
            {{R"({"noiseSuppression":"medium"})",
              "unknown variant `medium`, expected one of `off`, `light`, `standard`, `strong`"},
             {R"({"jitterMode":"fast"})", "unknown variant `fast`, expected one of `lowLatency`, `balanced`, `stable`"},
             {R"({"echoCancellation":null})", "invalid type: null, expected a boolean"},
             {R"({"inputGain":"2"})", "invalid type: string \"2\", expected f32"}},
            s);
    }
}

TEST(GateSetting, ModesFromObjectsAndArrays) {
    struct Case {
        const char* doc;
        m::GateSetting gate;
    };
    // The automatic mode has no members, so it ignores what comes with it, both as extra keys and
    // as extra array elements. The other modes take their one value from its key or from the
    // element after the mode; 4294967295 is the largest release time that fits.
    const Case cases[] = {
        {R"({"mode":"auto"})", m::GateAuto{}},
        {R"({"thresholdDb":-40,"mode":"auto"})", m::GateAuto{}},
        {R"(["auto",12,13])", m::GateAuto{}},
        {R"({"mode":"manual","thresholdDb":-42.5})", m::GateManual{-42.5f}},
        {R"(["manual",-3])", m::GateManual{-3.0f}},
        {R"({"releaseMs":200,"mode":"pushToTalk","other":1})", m::GatePushToTalk{200}},
        {R"(["pushToTalk",4294967295])", m::GatePushToTalk{4294967295u}},
    };
    for (const auto s : sources) {
        for (const auto& c : cases) EXPECT_EQ(must_read<m::GateSetting>(c.doc, s), c.gate) << source_name(s) << c.doc;
        // Neither the threshold nor the release time has a default, so both must be given. In the
        // array form the length is counted after the mode, which is why `["manual"]` is reported
        // with length 0.
        expect_errors<m::GateSetting>(
            {{R"({"mode":"manual"})", "missing field `thresholdDb`"},
             {R"({"thresholdDb":1})", "missing field `mode`"},
             {R"({"mode":"pushToTalk","releaseMs":200.5})", "invalid type: floating point `200.5`, expected u32"},
             {R"({"mode":"pushToTalk","releaseMs":-1})", "invalid value: integer `-1`, expected u32"},
             {R"({"mode":"loud"})", "unknown variant `loud`, expected one of `auto`, `manual`, `pushToTalk`"},
             {R"("auto")", "invalid type: string \"auto\", expected internally tagged enum GateSetting"},
             {R"(["manual"])", "invalid length 0, expected struct variant GateSetting::Manual with 1 element"},
             {R"(["pushToTalk"])", "invalid length 0, expected struct variant GateSetting::PushToTalk with 1 element"}},
            s);
    }
    // The threshold keeps its `.0` when written, while the release time is an integer and has
    // none.
    EXPECT_EQ(json::to_text(m::GateSetting{m::GateManual{-40.0f}}), R"({"mode":"manual","thresholdDb":-40.0})");
    EXPECT_EQ(json::to_text(m::GateSetting{m::GatePushToTalk{250}}), R"({"mode":"pushToTalk","releaseMs":250})");
}

// The members of a mode may arrive before the "mode" that decides how they read: they
// are held and read once the mode is known, by the same rules in either order.
TEST(GateSetting, MembersBeforeTheModeReadLikeMembersAfterIt) {
    struct Case {
        const char* after;   // "mode" first
        const char* before;  // "mode" last
        // One expected text serves both orders: the rewritten setting, or the message after
        // `error: `. A difference between the orders therefore cannot be entered in the table as
        // correct.
        std::string outcome;
    };
    const Case cases[] = {
        {R"({"mode":"manual","thresholdDb":-40})", R"({"thresholdDb":-40,"mode":"manual"})",
         R"({"mode":"manual","thresholdDb":-40.0})"},
        {R"({"mode":"manual","thresholdDb":-42.5})", R"({"thresholdDb":-42.5,"mode":"manual"})",
         R"({"mode":"manual","thresholdDb":-42.5})"},
        {R"({"mode":"manual","thresholdDb":"-40"})", R"({"thresholdDb":"-40","mode":"manual"})",
         R"(error: invalid type: string "-40", expected f32)"},
        {R"({"mode":"pushToTalk","releaseMs":0})", R"({"releaseMs":0,"mode":"pushToTalk"})",
         R"({"mode":"pushToTalk","releaseMs":0})"},
        {R"({"mode":"pushToTalk","releaseMs":4294967296})", R"({"releaseMs":4294967296,"mode":"pushToTalk"})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"mode":"pushToTalk","releaseMs":"250"})", R"({"releaseMs":"250","mode":"pushToTalk"})",
         R"(error: invalid type: string "250", expected u32)"},
        {R"({"mode":"auto","thresholdDb":true,"releaseMs":[1,2]})",
         R"({"thresholdDb":true,"releaseMs":[1,2],"mode":"auto"})", R"({"mode":"auto"})"},
        {R"({"mode":"Auto","releaseMs":1})", R"({"releaseMs":1,"mode":"Auto"})",
         "error: unknown variant `Auto`, expected one of `auto`, `manual`, `pushToTalk`"},
    };
    for (const auto s : sources) {
        for (const auto& c : cases) {
            // Reading and writing again puts the mode first, so both inputs must end in the same
            // text. For `auto` the held members vanish, even with values that no mode would
            // accept, such as true or `[1,2]`.
            EXPECT_EQ(rewrite<m::GateSetting>(c.after, s), c.outcome) << source_name(s) << c.after;
            EXPECT_EQ(rewrite<m::GateSetting>(c.before, s), c.outcome) << source_name(s) << c.before;
        }
    }
    // A member given twice fails even with equal values, wherever the mode stands.
    for (const auto s : {Source::text, Source::content}) {
        for (const char* doc : {R"({"mode":"manual","thresholdDb":-40,"thresholdDb":-40})",
                                R"({"thresholdDb":-40,"thresholdDb":-40,"mode":"manual"})",
                                R"({"thresholdDb":-40,"mode":"manual","thresholdDb":-40})"})
            EXPECT_EQ(message_of<m::GateSetting>(doc, s), "duplicate field `thresholdDb`") << source_name(s) << doc;
        // The mode itself may not be repeated either, and this is reported under its own key.
        EXPECT_EQ(message_of<m::GateSetting>(R"({"mode":"auto","mode":"auto"})", s), "duplicate field `mode`");
    }
}

TEST(AudioReports, DevicesAndLevels) {
    EXPECT_EQ(round_trip(m::AudioDevice{"pulse:mic", "Mic", true}),
              R"({"id":"pulse:mic","name":"Mic","isDefault":true})");
    // JSON has no infinity, so a level of minus infinity is written as null. Only the writing is
    // checked here, without reading the text back.
    EXPECT_EQ(json::to_text(m::AudioLevels{-INFINITY, -20.5f, true}),
              R"({"inputDb":null,"voiceDb":-20.5,"speaking":true})");
}

TEST(ShareSettings, RequiredFieldsAndDefaults) {
    // The source, its kind and the frame rate are required; the other four values here are the
    // defaults expected when their keys are missing.
    const m::ShareSettings minimal{
        "screen:0", m::ShareSourceKind::screen, m::ShareResolutionCap::auto_, 30, m::ShareContent::motion,
        false,      m::ShareAudioChoice::app};
    for (const auto s : sources) {
        EXPECT_EQ(must_read<m::ShareSettings>(R"({"sourceId":"screen:0","kind":"screen","fps":30})", s), minimal);
        // By position the resolution comes before the frame rate, so an array has to give it in
        // order to reach the required `fps`. Content, the flag after it and audio may be left off
        // the end.
        auto from_array = must_read<m::ShareSettings>(R"(["w:1","window","1080p",15])", s);
        EXPECT_EQ(from_array.resolution, m::ShareResolutionCap::r1080p);
        EXPECT_EQ(from_array.fps, 15u);
        EXPECT_EQ(from_array.audio, m::ShareAudioChoice::app);
        // The object form names the first required key that is missing, while an array that stops
        // before `fps` is reported by its length.
        expect_errors<m::ShareSettings>(
            {{R"({"sourceId":"a","kind":"screen"})", "missing field `fps`"},
             {R"({"sourceId":"a"})", "missing field `kind`"},
             {R"({"sourceId":"a","kind":"monitor","fps":30})",
              "unknown variant `monitor`, expected `screen` or `window`"},
             {R"(["a","window"])", "invalid length 2, expected struct ShareSettings with 7 elements"}},
            s);
        // The audio choice may be left out but not be null. Only the refusal is pinned, not the
        // message.
        EXPECT_NE(message_of<m::ShareSettings>(s, R"({"sourceId":"a","kind":"screen","fps":30,"audio":null})"),
                  "<read>");
    }
    expect_errors<m::ShareSettings>(
        {{R"({"sourceId":"a","kind":"screen","fps":30.0})", "invalid type: floating point `30.0`, expected u32"}});
}

TEST(ShareSource, OptionalKeysLeftOut) {
    // An empty width, height or app and a false `minimized` are left out, but a false `primary` is
    // still written. Reading has to put the missing ones back as empty and false for the round
    // trip to hold.
    EXPECT_EQ(round_trip(m::ShareSource{m::ShareSourceKind::window, "w:9", "Editor", false, std::nullopt, std::nullopt,
                                        std::nullopt, false}),
              R"({"kind":"window","id":"w:9","title":"Editor","primary":false})");
    EXPECT_EQ(
        round_trip(m::ShareSource{m::ShareSourceKind::window, "w:9", "Editor", false, 800, 600, "editor", true}),
        R"({"kind":"window","id":"w:9","title":"Editor","primary":false,"width":800,"height":600,"app":"editor","minimized":true})");
    // The share state follows another rule than the source above: an empty width or height is
    // written as null, and only a false `sourceLost` is left out.
    EXPECT_EQ(json::to_text(m::ShareState{false, std::nullopt, std::nullopt, false}),
              R"({"sharing":false,"width":null,"height":null})");
    EXPECT_EQ(json::to_text(m::ShareState{true, 1280, 720, true}),
              R"({"sharing":true,"width":1280,"height":720,"sourceLost":true})");
}

}  // namespace
