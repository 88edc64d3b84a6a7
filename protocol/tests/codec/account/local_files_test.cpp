// The stored session and local preferences files: what a partial file reads as, and
// what fails the whole file.

#include "oru/codec/account/local_files.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

TEST(PreferencesFile, PartialFilesTakeTheDefaults) {
    // An empty object must equal a default-constructed struct, so the reader and the member
    // initialisers have to agree on every default. An empty audio object changes nothing either.
    EXPECT_EQ(must_read<m::PreferencesFile>("{}"), m::PreferencesFile{});
    EXPECT_EQ(must_read<m::PreferencesFile>(R"({"audio":{}})"), m::PreferencesFile{});
    // The keys "42" and "+42" are both read as the id 42. The second entry replaces the first as a
    // whole and is not merged with it: the voice of 0.5 is lost and goes back to 1.0, leaving 1.0
    // and 0.1.
    const auto p = must_read<m::PreferencesFile>(
        R"({"audio":{"effectsVolume":0.2,"inputGain":7.5},"userVolumes":{"42":{"voice":0.5},"+42":{"stream":0.1},"7":[0.3]},)"
        R"("pttBinding":null,"selfDeaf":true})");
    // The comparison is exact, so the text 0.2 has to be read to the same float as the literal
    // 0.2f.
    EXPECT_EQ(p.audio.effects_volume, 0.2f);
    // A gain of 7.5 is kept as given; reading does not clamp it.
    EXPECT_EQ(p.audio.input_gain, 7.5f);
    // A key left out of an audio object that is present still gets its own default.
    EXPECT_EQ(p.audio.noise_suppression, m::NoiseSuppressionLevel::standard);
    EXPECT_TRUE(p.self_deaf);
    EXPECT_FALSE(p.ptt_binding.has_value());
    // The id given twice keeps the later value; the array form of the volumes ends early.
    EXPECT_EQ(p.user_volumes.at(m::Snowflake{42}), (m::UserVolumes{1.0f, 0.1f}));
    // The single element 0.3 goes to the first field, voice, and stream keeps its default of 1.0.
    EXPECT_EQ(p.user_volumes.at(m::Snowflake{7}), (m::UserVolumes{0.3f, 1.0f}));
}

TEST(PreferencesFile, AnyBadKeyFailsTheFile) {
    // Null is not the same as a missing key here: audio, userVolumes and selfMute fall back to
    // defaults when absent but fail on null. A pttBinding may be null, yet once it is an object it
    // needs its label. One bad entry fails the whole read, so no partly filled preferences come
    // back.
    expect_errors<m::PreferencesFile>({
        {R"({"audio":null})", "invalid type: null, expected struct AudioSettings"},
        {R"({"userVolumes":{"abc":{}}})",
         "invalid value: string \"abc\", expected an unsigned 64-bit integer as a decimal string"},
        {R"({"userVolumes":{"-42":{}}})",
         "invalid value: string \"-42\", expected an unsigned 64-bit integer as a decimal string"},
        {R"({"userVolumes":null})", "invalid type: null, expected a map"},
        {R"({"userVolumes":[]})", "invalid type: sequence, expected a map"},
        {R"({"pttBinding":{"code":"KeyV"}})", "missing field `label`"},
        {R"({"selfMute":null})", "invalid type: null, expected a boolean"},
    });
    // These two check only that each source refuses the value, whatever the wording: a boolean
    // where a level name belongs, and a name that is not a jitter mode.
    for (const auto s : sources) {
        EXPECT_NE(message_of<m::PreferencesFile>(s, R"({"audio":{"noiseSuppression":true}})"), "<read>");
        EXPECT_NE(message_of<m::PreferencesFile>(s, R"({"audio":{"jitterMode":"fast"}})"), "<read>");
    }
}

TEST(PreferencesFile, WrittenAndReadBack) {
    // Each field set below differs from its default. A field left at its default would come back
    // equal even if its key had never been written, because the reader fills it in.
    m::PreferencesFile p;
    p.audio.gate = m::GatePushToTalk{300};
    p.audio.input_device = "pulse:mic";
    p.user_volumes[m::Snowflake{9}] = {0.5f, 2.0f};
    p.ptt_binding = m::PttBinding{"KeyV", "V"};
    p.camera_device = "/dev/video0";
    const std::string text = round_trip(p);
    // The id becomes a quoted key and the whole number 2 keeps its decimal part as 2.0. The search
    // text spans two neighbouring keys, so it also fixes their order.
    EXPECT_NE(text.find(R"("userVolumes":{"9":{"voice":0.5,"stream":2.0}},"pttBinding":{"code":"KeyV","label":"V"})"),
              std::string::npos)
        << text;
}

TEST(SessionFile, ServerUrlRequiredUserOptional) {
    // A missing user and a null user read the same.
    EXPECT_EQ(must_read<m::SessionFile>(R"({"serverUrl":"http://h"})"), (m::SessionFile{"http://h", std::nullopt}));
    EXPECT_EQ(must_read<m::SessionFile>(R"({"serverUrl":"http://h","user":null})"),
              (m::SessionFile{"http://h", std::nullopt}));
    // The server address has no default, so a file without it is refused even when the user key is
    // there.
    expect_errors<m::SessionFile>({{R"({"user":null})", "missing field `serverUrl`"}});
}

// The stored files: defaults for what is left out, refusals that make the client keep
// the file aside, and the volumes' array form.
TEST(StoredFiles, ReadFromEverySource) {
    // The written file always carries every key, with null for unset devices and bindings, so even
    // {} grows into the full defaults. A change to a default, a key name or the key order
    // therefore shows up in several of these texts. The enumerations have no catch-all here:
    // "medium" fails and the message lists the accepted names. The gain takes the integer 2 and
    // writes it as 2.0, but refuses the string "2". The effects volume of 0.2 is written back as
    // 0.2, without the extra digits of its nearest float.
    expect_rewrites<m::PreferencesFile>({
        {R"({})",
         R"({"audio":{"inputDevice":null,"outputDevice":null,"echoCancellation":true,"noiseSuppression":"standard","autoGain":true,"highPass":true,"gate":{"mode":"auto"},"inputGain":1.0,"outputVolume":1.0,"effectsVolume":0.6,"jitterMode":"balanced"},"selfMute":false,"selfDeaf":false,"userVolumes":{},"pttBinding":null,"cameraDevice":null})"},
        {R"({"audio":{}})",
         R"({"audio":{"inputDevice":null,"outputDevice":null,"echoCancellation":true,"noiseSuppression":"standard","autoGain":true,"highPass":true,"gate":{"mode":"auto"},"inputGain":1.0,"outputVolume":1.0,"effectsVolume":0.6,"jitterMode":"balanced"},"selfMute":false,"selfDeaf":false,"userVolumes":{},"pttBinding":null,"cameraDevice":null})"},
        {R"({"audio":null})", R"(error: invalid type: null, expected struct AudioSettings)"},
        {R"({"audio":{"effectsVolume":0.2}})",
         R"({"audio":{"inputDevice":null,"outputDevice":null,"echoCancellation":true,"noiseSuppression":"standard","autoGain":true,"highPass":true,"gate":{"mode":"auto"},"inputGain":1.0,"outputVolume":1.0,"effectsVolume":0.2,"jitterMode":"balanced"},"selfMute":false,"selfDeaf":false,"userVolumes":{},"pttBinding":null,"cameraDevice":null})"},
        {R"({"audio":{"noiseSuppression":"medium"}})",
         R"(error: unknown variant `medium`, expected one of `off`, `light`, `standard`, `strong`)"},
        {R"({"audio":{"jitterMode":"fast"}})",
         R"(error: unknown variant `fast`, expected one of `lowLatency`, `balanced`, `stable`)"},
        {R"({"audio":{"inputGain":2}})",
         R"({"audio":{"inputDevice":null,"outputDevice":null,"echoCancellation":true,"noiseSuppression":"standard","autoGain":true,"highPass":true,"gate":{"mode":"auto"},"inputGain":2.0,"outputVolume":1.0,"effectsVolume":0.6,"jitterMode":"balanced"},"selfMute":false,"selfDeaf":false,"userVolumes":{},"pttBinding":null,"cameraDevice":null})"},
        {R"({"audio":{"inputGain":"2"}})", R"(error: invalid type: string "2", expected f32)"},
        {R"({"audio":{"inputGain":7.5}})",
         R"({"audio":{"inputDevice":null,"outputDevice":null,"echoCancellation":true,"noiseSuppression":"standard","autoGain":true,"highPass":true,"gate":{"mode":"auto"},"inputGain":7.5,"outputVolume":1.0,"effectsVolume":0.6,"jitterMode":"balanced"},"selfMute":false,"selfDeaf":false,"userVolumes":{},"pttBinding":null,"cameraDevice":null})"},
        {R"({"userVolumes":{"42":{"voice":0.5}}})",
         R"({"audio":{"inputDevice":null,"outputDevice":null,"echoCancellation":true,"noiseSuppression":"standard","autoGain":true,"highPass":true,"gate":{"mode":"auto"},"inputGain":1.0,"outputVolume":1.0,"effectsVolume":0.6,"jitterMode":"balanced"},"selfMute":false,"selfDeaf":false,"userVolumes":{"42":{"voice":0.5,"stream":1.0}},"pttBinding":null,"cameraDevice":null})"},
        {R"({"userVolumes":{"abc":{}}})",
         R"(error: invalid value: string "abc", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"userVolumes":{"-42":{}}})",
         R"(error: invalid value: string "-42", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"userVolumes":null})", R"(error: invalid type: null, expected a map)"},
        {R"({"userVolumes":[]})", R"(error: invalid type: sequence, expected a map)"},
        {R"({"pttBinding":null})",
         R"({"audio":{"inputDevice":null,"outputDevice":null,"echoCancellation":true,"noiseSuppression":"standard","autoGain":true,"highPass":true,"gate":{"mode":"auto"},"inputGain":1.0,"outputVolume":1.0,"effectsVolume":0.6,"jitterMode":"balanced"},"selfMute":false,"selfDeaf":false,"userVolumes":{},"pttBinding":null,"cameraDevice":null})"},
        {R"({"pttBinding":{"code":"KeyA"}})", R"(error: missing field `label`)"},
        {R"({"selfMute":null})", R"(error: invalid type: null, expected a boolean)"},
    });
    // The user key is written as null when there is no user; it is not left out.
    expect_rewrites<m::SessionFile>({
        {R"({})", R"(error: missing field `serverUrl`)"},
        {R"({"serverUrl":"http://x","user":null})", R"({"serverUrl":"http://x","user":null})"},
    });
    // Elements may be missing from the end of the array, even all of them: [0.3] sets voice alone,
    // and [] gives 1.0 for both.
    expect_rewrites<m::UserVolumes>({
        {R"([0.3])", R"({"voice":0.3,"stream":1.0})"},
        {R"([])", R"({"voice":1.0,"stream":1.0})"},
    });
}

}  // namespace
