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

// Literal JSON is read and compared as a value, as rewritten text or by its exact error.
// Translations and their settings have fixed members, some of them optional. A transcript answer
// carries no tag, so its shape decides: a full transcript is tried first, then a pending state,
// and a document that fits neither gets one general error. The attachment status does name its
// state, from a closed list.
TEST(Translation, OptionalSourceAndAttachment) {
    const auto t = must_read<m::Translation>(R"({"text":"Hallo","lang":"de","provider":"p","model":"m1"})");
    EXPECT_EQ(t, (m::Translation{"Hallo", std::nullopt, "de", "p", "m1", std::nullopt}));
    // The two absent members, source and attachment id, leave no keys in the output.
    EXPECT_EQ(json::to_text(t), R"({"text":"Hallo","lang":"de","provider":"p","model":"m1"})");
    round_trip(m::Translation{"a", "en", "de", "p", "m", Snowflake{9}});
    // In array form the members after the third are missing here, and provider and model are
    // required, so three elements can't be enough.
    expect_errors<m::Translation>({
        {R"({"text":"a","lang":"de","provider":"p","attachmentId":5})",
         "invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"text":"a","lang":"de","provider":"p"})", "missing field `model`"},
        {R"(["a",null,"de"])", "invalid length 3, expected struct Translation with 6 elements"},
    });
}

TEST(TranslationSettings, RequiredKeysDefaultsAndWriting) {
    // The five required members, without braces, so that each case can add its own member after
    // them.
    const std::string five =
        R"("available":true,"consentVersion":"v1","consented":false,"dailyChars":10,"usedToday":20)";
    const auto s = must_read<m::TranslationSettings>("{" + five + "}");
    EXPECT_EQ(s.consented_at, std::nullopt);
    EXPECT_TRUE(s.languages.empty());
    EXPECT_EQ(s.used_today, 20u);  // more than the allowance, kept as sent
    // consentedAt has no key when absent, but languages, auto and directMessages are written even
    // at their defaults.
    EXPECT_EQ(json::to_text(s), R"({"available":true,"consentVersion":"v1","consented":false,"languages":[],)"
                                R"("auto":false,"directMessages":false,"dailyChars":10,"usedToday":20})");
    // The sixth element is `auto`. The seventh is false, so mixing up the two flags would be
    // noticed.
    EXPECT_EQ(must_read<m::TranslationSettings>(R"([true,"v",true,null,["de"],true,false,1,2])").auto_translate, true);
    // Eight elements fail because the ninth, usedToday, is required. A negative time is a value
    // error, not a type error, as the member is an unsigned integer.
    expect_errors<m::TranslationSettings>({
        {"{" + five + R"(,"consentedAt":-5})", "invalid value: integer `-5`, expected u64"},
        {"{" + five + R"(,"languages":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"consentVersion":"v"})", "missing field `available`"},
        {R"([true,"v",true,null,[],false,false,1])",
         "invalid length 8, expected struct TranslationSettings with 9 elements"},
    });
}

}  // namespace

namespace {

namespace m = oru::model;
using namespace codec_test;

TEST(TranscriptAnswer, ShapeDecidesTranscriptFirst) {
    const m::TranscriptAnswer done = m::Transcript{"hello", "en", 1200, "m1"};
    const m::TranscriptAnswer queued = m::TranscriptPending{m::TranscriptState::queued};
    const m::TranscriptAnswer running = m::TranscriptPending{m::TranscriptState::running};
    // The reason why each alternative failed is not reported, so the failing cases below all
    // expect this same text.
    const std::string untagged = "data did not match any variant of untagged enum TranscriptAnswer";
    const std::string full = R"("text":"hello","language":"en","durationMs":1200,"model":"m1")";
    struct Case {
        std::string doc;
        std::optional<m::TranscriptAnswer> answer;  // none: fails with the untagged error
    };
    // A complete transcript wins even with a state beside it, and extra members are ignored. If it
    // fails, the state may still save the document: a duration of -1 with "queued" reads as
    // queued. 4294967296 is one more than 32 unsigned bits can hold, and with no state to fall
    // back on the read fails. "done" is not a pending state, so alone it matches nothing.
    const std::vector<Case> cases = {
        {"{" + full + "}", done},
        {"{" + full + R"(,"state":"queued","x":[1]})", done},
        {R"({"state":"queued"})", queued},
        {R"({"state":"running","text":"partial"})", running},
        {R"({"state":"done"})", std::nullopt},
        {R"({"text":"hello","language":"en","durationMs":4294967296,"model":"m1"})", std::nullopt},
        {R"({"text":"hello","language":"en","durationMs":-1,"model":"m1","state":"queued"})", queued},
        {R"({"text":"a","text":"b","language":"en","durationMs":1,"model":"m1"})", std::nullopt},
        {R"({"text":"a","language":"en","durationMs":1,"model":null})", std::nullopt},
        {R"(["hello","en",1200,"m1"])", std::nullopt},
        {R"("queued")", std::nullopt},
    };
    for (const auto s : sources) {
        for (const auto& c : cases) {
            // A value tree keeps the last of a repeated key, so that document reads there.
            if (s == Source::value && c.doc.find(R"("text":"a","text")") != std::string::npos) continue;
            // Read without must_read, as failure is the expected outcome for many cases.
            const auto r = read_from<m::TranscriptAnswer>(s, c.doc);
            if (c.answer) {
                ASSERT_TRUE(r.has_value()) << source_name(s) << ": " << c.doc << ": " << r.error().text();
                EXPECT_EQ(*r, *c.answer) << c.doc;
            } else {
                // A read that wrongly succeeds gives "<read>", which can't equal the error text
                // and shows plainly in the test output.
                EXPECT_EQ(r ? std::string("<read>") : r.error().message, untagged) << source_name(s) << ": " << c.doc;
            }
        }
    }
}

TEST(TranscriptAnswer, WholeReplyText) {
    // Whitespace is allowed on both sides of the reply, line breaks included.
    EXPECT_TRUE(oru::codec::transcript_answer_from_json(" {\"state\":\"running\"}\r\n\t "));
    // The object takes columns 1 to 19 and the space column 20, so the stray x is at 21.
    EXPECT_EQ(oru::codec::transcript_answer_from_json(R"({"state":"running"} x)").error().text(),
              "trailing characters at line 1 column 21");
    // The shape is judged before the rest of the text: with both faults present, the untagged
    // error is the one reported.
    EXPECT_EQ(oru::codec::transcript_answer_from_json(R"({"state":"done"} x)").error().message,
              "data did not match any variant of untagged enum TranscriptAnswer");
    // Broken JSON keeps its own syntax error and is not turned into the untagged one.
    EXPECT_EQ(oru::codec::transcript_answer_from_json(R"({"state":)").error().message, "EOF while parsing a value");
}

// The transcript status the client hands to the front end: the three ids, the status by
// name, and the transcript only once there is one.
TEST(AttachmentTranscriptStatus, WrittenWithTheTranscriptOnlyWhenThereIsOne) {
    const std::string ids = R"("channelId":"1","messageId":"2","attachmentId":"3")";
    // Each pair is a document and what it becomes when read and written back. A null transcript
    // reads as none, so its key disappears. An unfamiliar status is an error here, with no
    // catch-all, and the message lists the four names allowed.
    expect_rewrites<m::AttachmentTranscriptStatus>({
        {"{" + ids + R"(,"status":"queued"})", "{" + ids + R"(,"status":"queued"})"},
        {"{" + ids + R"(,"status":"running","transcript":null})", "{" + ids + R"(,"status":"running"})"},
        {"{" + ids + R"(,"status":"done","transcript":{"text":"t","language":"en","durationMs":5,"model":"m"}})",
         "{" + ids + R"(,"status":"done","transcript":{"text":"t","language":"en","durationMs":5,"model":"m"}})"},
        {"{" + ids + R"(,"status":"finished"})",
         "error: unknown variant `finished`, expected one of `queued`, `running`, `done`, `failed`"},
        {"{" + ids + "}", "error: missing field `status`"},
    });
}

}  // namespace
