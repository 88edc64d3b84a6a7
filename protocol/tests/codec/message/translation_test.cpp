// The smaller REST replies: translations, bots, GIF lists, invite previews, bans,
// interaction answers and the replies that are whole lists.

#include "oru/codec/guild/bots.hpp"
#include "oru/codec/guild/invite_preview.hpp"
#include "oru/codec/message/gifs.hpp"
#include "oru/codec/message/interactions.hpp"
#include "oru/codec/message/translation.hpp"
#include "oru/codec/moderation/admin.hpp"
#include "oru/codec/moderation/bans.hpp"
#include "oru/codec/moderation/reports.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;
using m::Snowflake;

const std::string user = R"({"id":"7","username":"ada"})";

TEST(Translation, OptionalSourceAndAttachment) {
    const auto t = must_read<m::Translation>(R"({"text":"Hallo","lang":"de","provider":"p","model":"m1"})");
    EXPECT_EQ(t, (m::Translation{"Hallo", std::nullopt, "de", "p", "m1", std::nullopt}));
    EXPECT_EQ(json::to_text(t), R"({"text":"Hallo","lang":"de","provider":"p","model":"m1"})");
    round_trip(m::Translation{"a", "en", "de", "p", "m", Snowflake{9}});
    expect_errors<m::Translation>({
        {R"({"text":"a","lang":"de","provider":"p","attachmentId":5})",
         "invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"text":"a","lang":"de","provider":"p"})", "missing field `model`"},
        {R"(["a",null,"de"])", "invalid length 3, expected struct Translation with 6 elements"},
    });
}

TEST(TranslationSettings, RequiredKeysDefaultsAndWriting) {
    const std::string five = R"("available":true,"consentVersion":"v1","consented":false,"dailyChars":10,"usedToday":20)";
    const auto s = must_read<m::TranslationSettings>("{" + five + "}");
    EXPECT_EQ(s.consented_at, std::nullopt);
    EXPECT_TRUE(s.languages.empty());
    EXPECT_EQ(s.used_today, 20u);  // more than the allowance, kept as sent
    EXPECT_EQ(json::to_text(s), R"({"available":true,"consentVersion":"v1","consented":false,"languages":[],)"
                                R"("auto":false,"directMessages":false,"dailyChars":10,"usedToday":20})");
    EXPECT_EQ(must_read<m::TranslationSettings>(R"([true,"v",true,null,["de"],true,false,1,2])").auto_translate, true);
    expect_errors<m::TranslationSettings>({
        {"{" + five + R"(,"consentedAt":-5})", "invalid value: integer `-5`, expected u64"},
        {"{" + five + R"(,"languages":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"consentVersion":"v"})", "missing field `available`"},
        {R"([true,"v",true,null,[],false,false,1])", "invalid length 8, expected struct TranslationSettings with 9 elements"},
    });
}

}  // namespace
