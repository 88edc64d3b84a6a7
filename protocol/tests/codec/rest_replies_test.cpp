// The smaller REST replies: translations, bots, GIF lists, invite previews, bans,
// interaction answers and the replies that are whole lists.

#include "oru/codec/rest_admin.hpp"
#include "oru/codec/rest_bans.hpp"
#include "oru/codec/rest_bots.hpp"
#include "oru/codec/rest_gifs.hpp"
#include "oru/codec/rest_interactions.hpp"
#include "oru/codec/rest_invite_preview.hpp"
#include "oru/codec/rest_reports.hpp"
#include "oru/codec/rest_translation.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;
using m::Snowflake;

// Pins down how the smaller REST replies are read from JSON and, for some, written back. Good
// documents go through must_read and are compared field by field or as whole records; bad ones are
// paired with the exact error wording. The tests lean on a few shared rules: a missing optional
// key gives a default, a record may also come as an array in field order, and an unknown enum name
// falls to a catch-all. The tests run independently and share only this user JSON, which is
// spliced into the bot and ban documents.
const std::string user = R"({"id":"7","username":"ada"})";

TEST(Translation, OptionalSourceAndAttachment) {
    const auto t = must_read<m::Translation>(R"({"text":"Hallo","lang":"de","provider":"p","model":"m1"})");
    // The two empty optionals are the second and last fields. The source language sits between
    // text and lang, so an array form has to put null there.
    EXPECT_EQ(t, (m::Translation{"Hallo", std::nullopt, "de", "p", "m1", std::nullopt}));
    // Absent optionals are left out rather than written as null, which is why the output matches
    // the input byte for byte.
    EXPECT_EQ(json::to_text(t), R"({"text":"Hallo","lang":"de","provider":"p","model":"m1"})");
    round_trip(m::Translation{"a", "en", "de", "p", "m", Snowflake{9}});
    // An id sent as a bare number is refused even though 5 would fit. In the array case the source
    // may be null, but the fourth element, provider, is absent, so the reported length is 3.
    expect_errors<m::Translation>({
        {R"({"text":"a","lang":"de","provider":"p","attachmentId":5})",
         "invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"text":"a","lang":"de","provider":"p"})", "missing field `model`"},
        {R"(["a",null,"de"])", "invalid length 3, expected struct Translation with 6 elements"},
    });
}

TEST(TranslationSettings, RequiredKeysDefaultsAndWriting) {
    // Holds the required members without braces, so a case can wrap them alone or append one more
    // key after a comma.
    const std::string five = R"("available":true,"consentVersion":"v1","consented":false,"dailyChars":10,"usedToday":20)";
    const auto s = must_read<m::TranslationSettings>("{" + five + "}");
    EXPECT_EQ(s.consented_at, std::nullopt);
    EXPECT_TRUE(s.languages.empty());
    EXPECT_EQ(s.used_today, 20u);  // more than the allowance, kept as sent
    // Unlike the absent consentedAt, which is left out, the defaulted list and flags are written
    // in full.
    EXPECT_EQ(json::to_text(s), R"({"available":true,"consentVersion":"v1","consented":false,"languages":[],)"
                                R"("auto":false,"directMessages":false,"dailyChars":10,"usedToday":20})");
    // Nine elements in field order: the null is consentedAt and the sixth element is auto.
    EXPECT_EQ(must_read<m::TranslationSettings>(R"([true,"v",true,null,["de"],true,false,1,2])").auto_translate, true);
    expect_errors<m::TranslationSettings>({
        {"{" + five + R"(,"consentedAt":-5})", "invalid value: integer `-5`, expected u64"},
        {"{" + five + R"(,"languages":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"consentVersion":"v"})", "missing field `available`"},
        {R"([true,"v",true,null,[],false,false,1])", "invalid length 8, expected struct TranslationSettings with 9 elements"},
    });
}

// Optionals are treated differently by the two forms: an object may drop creatorId or maxBots, but
// an array must hold a place for them. So [user,"1"] stops at length 2, where creatorId belongs,
// although the same gap is fine in an object.
TEST(Bots, ArrayFormsNeedEveryElementButObjectsMayLeaveOptionalsOut) {
    const std::string bot = R"({"user":)" + user + R"(,"guildId":"1","createdAt":2})";
    const auto bots = must_read<m::GuildBots>(R"({"bots":[)" + bot + "]}");
    ASSERT_EQ(bots.bots.size(), 1u);
    EXPECT_EQ(bots.bots[0].creator_id, std::nullopt);
    EXPECT_EQ(bots.max_bots, std::nullopt);
    // Id 0 is a present value and must not be mistaken for a missing creator.
    EXPECT_EQ(must_read<m::Bot>(R"({"user":)" + user + R"(,"guildId":"1","creatorId":"0","createdAt":2})").creator_id,
              Snowflake{0});
    expect_errors<m::GuildBots>({
        {"[[]]", "invalid length 1, expected struct GuildBots with 2 elements"},
        {R"({"bots":[)" + bot + R"(,{"user":)" + user + R"(,"guildId":"1"}]})", "missing field `createdAt`"},
        {R"({"bots":null})", "invalid type: null, expected a sequence"},
    });
    expect_errors<m::Bot>({
        {"[" + user + R"(,"1"])", "invalid length 2, expected struct Bot with 4 elements"},
        {R"({"user":)" + user + R"(,"guildId":5,"createdAt":2})",
         "invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string"},
    });
    // The bot inside a token reply is required, so null fails as the wrong type instead of giving
    // an empty bot.
    expect_errors<m::BotToken>({
        {R"({"bot":)" + bot + "}", "missing field `token`"},
        {R"({"bot":null,"token":"t"})", "invalid type: null, expected struct Bot"},
    });
    const auto token = must_read<m::BotToken>(R"({"bot":)" + bot + R"(,"token":"bot-secret"})");
    EXPECT_EQ(token.token, "bot-secret");
    // The token is readable from the record but must stay out of its debug text, or it could end
    // up in whatever prints that text.
    EXPECT_EQ(json::debug_text(token).find("bot-secret"), std::string::npos);
}

TEST(Gifs, PagesCategoriesAndStatus) {
    // An empty object, an empty array and a null next all give the default page.
    for (const char* empty : {"{}", "[]", R"({"next":null})"}) {
        EXPECT_EQ(must_read<m::GifPage>(empty), m::GifPage{});
    }
    // Missing and null differ for a list: leaving gifs out gives an empty one, while null is a
    // type error. Only an optional such as next takes null.
    EXPECT_EQ(message_of<m::GifPage>(R"({"gifs":null})"), "invalid type: null, expected a sequence");
    EXPECT_EQ(message_of<m::GifPage>(R"({"gifs":[{}]})"), "missing field `provider`");
    EXPECT_EQ(must_read<std::vector<m::GifCategory>>("[]"), std::vector<m::GifCategory>{});
    EXPECT_EQ(must_read<std::vector<m::GifCategory>>(R"([{"name":"n","query":"q"}])").at(0).preview_url, std::nullopt);
    EXPECT_EQ(message_of<std::vector<m::GifCategory>>("{}"), "invalid type: map, expected a sequence");
    EXPECT_EQ(message_of<std::vector<m::GifCategory>>(R"([{"name":"n"}])"), "missing field `query`");
    EXPECT_EQ(message_of<m::GifCategory>(R"(["n"])"), "invalid length 1, expected struct GifCategory with 3 elements");
    EXPECT_EQ(must_read<m::GifStatus>(R"({"available":false})"), (m::GifStatus{false, std::nullopt}));
    EXPECT_EQ(must_read<m::GifStatus>("[true]"), (m::GifStatus{true, std::nullopt}));
    EXPECT_EQ(message_of<m::GifStatus>("{}"), "missing field `available`");
}

// The object form also carries an icon key that sets no field: all the optionals stay empty, so
// the unknown key was skipped.
TEST(InvitePreview, DefaultsAndTheArrayFormsFifthElement) {
    const auto p = must_read<m::InvitePreview>(R"({"code":"abc","guildId":"1","guildName":"G","memberCount":3,"icon":"x"})");
    EXPECT_EQ(p, (m::InvitePreview{"abc", Snowflake{1}, "G", 3, std::nullopt, m::GuildAccess::inviteOnly, std::nullopt,
                                   std::nullopt}));
    // Five elements are enough here. The fifth must be present, if only as null, while the last
    // three fall back to their defaults; with four the read fails at length 4.
    EXPECT_EQ(must_read<m::InvitePreview>(R"(["abc","1","G",3,null])"), p);
    // Both enums take unfamiliar names. The category comes in the other enum form, an object with
    // the variant name as its one key, and still reaches the catch-all.
    const auto odd = must_read<m::InvitePreview>(
        R"({"code":"c","guildId":"1","guildName":"G","memberCount":3,"access":"secret","category":{"arts":null}})");
    EXPECT_EQ(odd.access, m::GuildAccess::unknown);
    EXPECT_EQ(odd.category, m::GuildCategory::unknown);
    // The order of checks shows in these messages. A bad guildId is reported at once, before the
    // later missing keys are noticed, and a repeated code is caught at its second appearance
    // although guildId is missing too. The catch-all for access covers unknown names, not null.
    expect_errors<m::InvitePreview>({
        {R"(["abc","1","G",3])", "invalid length 4, expected struct InvitePreview with 8 elements"},
        {R"({"code":"c","guildId":1})", "invalid type: integer `1`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"code":"c","guildId":"1","guildName":"G"})", "missing field `memberCount`"},
        {R"({"guildId":"1"})", "missing field `code`"},
        {R"({"code":"c","guildId":"1","guildName":"G","memberCount":3,"access":null})", "expected value"},
        {R"({"code":"c","code":"c"})", "duplicate field `code`"},
    });
    // Null is accepted here because category is optional, whereas access has a plain default and
    // refuses it.
    EXPECT_EQ(must_read<m::InvitePreview>(R"({"code":"c","guildId":"1","guildName":"G","memberCount":3,"category":null})")
                  .category,
              std::nullopt);
}

TEST(GuildBan, ListReplyAndOptionalKeys) {
    // The first ban leaves reason and bannedBy out and the second sends them as null; both must
    // read as none.
    const auto bans = must_read<std::vector<m::GuildBan>>(R"([{"user":)" + user + R"(,"createdAt":3},)"
                                                          R"({"user":)" + user + R"(,"reason":null,"bannedBy":null,"createdAt":4}])");
    ASSERT_EQ(bans.size(), 2u);
    EXPECT_EQ(bans[0].reason, std::nullopt);
    EXPECT_EQ(bans[1].banned_by, std::nullopt);
    EXPECT_EQ(must_read<std::vector<m::GuildBan>>("[]"), std::vector<m::GuildBan>{});
    // The reported length is the position of the first required element that is absent, not the
    // number sent. For [user,"spam"] the missing bannedBy is passed over and createdAt, at index
    // 3, is the one reported, so two elements give length 3.
    expect_errors<std::vector<m::GuildBan>>({
        {"{}", "invalid type: map, expected a sequence"},
        {"[[" + user + R"(,"spam"]])", "invalid length 3, expected struct GuildBan with 4 elements"},
        {"[[]]", "invalid length 0, expected struct GuildBan with 4 elements"},
        {R"([{"user":)" + user + R"(,"createdAt":-1}])", "invalid value: integer `-1`, expected u64"},
        {R"([{"user":)" + user + R"(,"createdAt":"1"}])", "invalid type: string \"1\", expected u64"},
        {"[] x", "trailing characters"},
    });
    // The other replies that are bare lists follow the same rule: an object is refused and an
    // empty array gives an empty list.
    EXPECT_EQ(message_of<std::vector<m::AdminUser>>("{}"), "invalid type: map, expected a sequence");
    EXPECT_EQ(must_read<std::vector<m::AdminGuild>>("[]"), std::vector<m::AdminGuild>{});
    EXPECT_EQ(must_read<std::vector<m::GuildReport>>("[]"), std::vector<m::GuildReport>{});
}

TEST(InteractionResponse, KindCatchAllAndTheOptionalMessage) {
    const auto r = must_read<m::InteractionResponse>(R"({"id":"1","kind":"exploded"})");
    EXPECT_EQ(r.kind, m::InteractionResponseKind::unknown);
    EXPECT_EQ(r.message, std::nullopt);
    // A kind may also arrive as an object with one key and a null value, which reads like the
    // plain name.
    EXPECT_EQ(must_read<m::InteractionResponse>(R"(["1",{"deferred":null},null])").kind, m::InteractionResponseKind::deferred);
    // In the second case the outer id is present, so the missing id is that of the empty message
    // object. An absent message is fine, but one that is sent has to be complete.
    expect_errors<m::InteractionResponse>({
        {R"({"id":"1","kind":null})", "expected value"},
        {R"({"id":"1","kind":"updated","message":{}})", "missing field `id`"},
        {R"({"id":"1","id":"1"})", "duplicate field `id`"},
        {"{}", "missing field `id`"},
        {R"(["1"])", "invalid length 1, expected struct InteractionResponse with 3 elements"},
    });
    // Written back for the front end: no message key at all when there is none.
    EXPECT_EQ(round_trip(m::InteractionResponse{Snowflake{1}, m::InteractionResponseKind::ephemeral, std::nullopt}),
              R"({"id":"1","kind":"ephemeral"})");
    const std::string with_message =
        round_trip(m::InteractionResponse{Snowflake{1}, m::InteractionResponseKind::updated, m::Message{}});
    // Only the beginning is compared, enough to show the key order and that a default id is
    // written as the string "0".
    EXPECT_TRUE(with_message.starts_with(R"({"id":"1","kind":"updated","message":{"id":"0",)")) << with_message;
}

TEST(Interaction, KindIsAButtonUnlessSaidOtherwise) {
    // This local record hides the JSON string of the same name at the top of the file.
    m::User user;
    user.id = Snowflake{3};
    user.username = "u";
    const m::Interaction button{Snowflake{1}, m::InteractionKind::button, Snowflake{2}, Snowflake{3},
                                m::Message{},  "ok",                      user};
    std::string text = json::to_text(button);
    const std::string kind = R"("kind":"button",)";
    // Stops the test if the key is not found, since the erase and replace calls below would throw
    // on npos.
    ASSERT_NE(text.find(kind), std::string::npos) << text;
    // Works on a copy because text is the starting point for the edited documents in the loop.
    const std::string without_kind = std::string(text).erase(text.find(kind), kind.size());
    for (const auto s : sources) {
        EXPECT_EQ(must_read<m::Interaction>(without_kind, s), button) << source_name(s);
        std::string other = text;
        other.replace(other.find(kind), kind.size(), R"("kind":"select",)");
        EXPECT_EQ(must_read<m::Interaction>(other, s).kind, m::InteractionKind::unknown) << source_name(s);
        std::string null_kind = text;
        null_kind.replace(null_kind.find(kind), kind.size(), R"("kind":null,)");
        // Checks just that a null kind fails, for each source, without fixing the wording;
        // "<read>" is the result for a document that was accepted.
        EXPECT_NE(message_of<m::Interaction>(null_kind, s), "<read>") << source_name(s);
    }
    expect_errors<m::Interaction>({{R"({"id":"1"})", "missing field `guildId`"}, {"{}", "missing field `id`"}});
}

}  // namespace
