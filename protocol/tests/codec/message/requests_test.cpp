// The message send body: what the client writes, member by member, and what the
// service reads back from it.

#include "oru/codec/message/requests.hpp"
#include "oru/json/document.hpp"

#include "codec_test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = oru::json;
namespace m = oru::model;

using namespace codec_test;

// Requests are built in memory, written as JSON and read back, which holds the sending and the
// receiving side to one format. The body helper makes the base request: it sets content and nonce
// and leaves everything else at its default, so a test states just what it adds. Sparse and faulty
// documents then go to the reader alone. The same is done for a poll, a GIF and the draft, whose
// readers are more forgiving about missing members than about null ones.
m::CreateMessageRequest body(std::string content, std::optional<std::string> nonce) {
    m::CreateMessageRequest r;
    r.content = std::move(content);
    r.nonce = std::move(nonce);
    return r;
}

TEST(CreateMessageRequest, WritesOnlyWhatSaysSomething) {
    struct Case {
        const char* what;
        m::CreateMessageRequest request;
        std::string json;
    };
    // Each fill starts from a fresh request, so cases can't affect each other. A fill must take
    // its argument by reference, or its changes would be lost with the copy.
    auto with = [](auto fill) {
        auto r = body("hi", "01N");
        fill(r);
        return r;
    };
    m::Embed titled;
    titled.title = "t";
    m::Button button;
    button.style = m::ButtonStyle::link;
    button.label = "go";
    button.url = "https://x";
    const std::vector<Case> cases = {
        {"smallest", body("", "01N"), R"({"content":"","nonce":"01N"})"},
        {"no nonce is null, never left out", body("hi", std::nullopt), R"({"content":"hi","nonce":null})"},
        {"empty lists and false flags left out", with([](auto& r) {
             // These are the defaults, set by hand: the output must be the same as for a request
             // where they were never touched.
             r.attachment_ids = {};
             r.mention_replied = false;
             r.plain = false;
         }),
         R"({"content":"hi","nonce":"01N"})"},
        {"reply to id zero", with([](auto& r) { r.reply_to = m::Snowflake{0}; }),
         R"({"content":"hi","nonce":"01N","replyTo":"0"})"},
        {"one attachment, flags true", with([](auto& r) {
             r.plain = true;
             r.mention_replied = true;
             // The largest 64-bit id. Ids are written as strings, because many JSON readers keep
             // numbers as doubles and would round this one.
             r.attachment_ids = {m::Snowflake{18446744073709551615ull}};
         }),
         R"({"content":"hi","nonce":"01N","attachmentIds":["18446744073709551615"],"mentionReplied":true,"plain":true})"},
        {"every member, in the body's order whatever the fill order", with([&](auto& r) {
             // Filled roughly back to front: gif is set first here and must still be written last.
             r.gif = m::SendGif{"p", "g1", "cats"};
             r.embeds = {titled};
             // The first answer has no emoji and must be written without that key, the second must
             // keep it.
             r.poll = m::CreatePoll{"Q?", {{"a", std::nullopt}, {"b", "🍕"}}, true, 1};
             r.plain = true;
             r.components = {m::ActionRow{{m::Component(button)}}};
             r.mention_replied = true;
             r.reply_to = m::Snowflake{9};
             r.attachment_ids = {m::Snowflake{3}, m::Snowflake{4}};
         }),
         R"({"content":"hi","nonce":"01N","attachmentIds":["3","4"],"replyTo":"9","mentionReplied":true,)"
         R"("components":[{"components":[{"type":"button","style":"link","label":"go","url":"https://x"}]}],"plain":true,)"
         R"("poll":{"question":"Q?","answers":[{"text":"a"},{"text":"b","emoji":"🍕"}],"allowMultiselect":true,"durationHours":1},)"
         R"("embeds":[{"title":"t"}],"gif":{"provider":"p","id":"g1","query":"cats"}})"},
    };
    for (const auto& c : cases) {
        // Whole texts are compared, so a changed member order fails too. The read below then shows
        // that each member left out comes back as its default.
        EXPECT_EQ(json::to_text(c.request), c.json) << c.what;
        // The service reads what the client wrote, from every source.
        for (const auto s : sources) EXPECT_EQ(must_read<m::CreateMessageRequest>(c.json, s), c.request) << c.what;
    }
}

TEST(CreateMessageRequest, ServiceReadsSparseAndRefusesBadMembers) {
    for (const auto s : sources) {
        const auto r = must_read<m::CreateMessageRequest>(R"({"content":"x"})", s);
        // A missing nonce and a null one mean the same to the reader, though the writer always
        // puts the key in.
        EXPECT_EQ(r, body("x", std::nullopt));
        // Even content may be missing and then reads as an empty string.
        EXPECT_EQ(must_read<m::CreateMessageRequest>("{}", s), body("", std::nullopt));
        // The value has the right type, a string, so the error is about the value and quotes it.
        EXPECT_EQ(message_of<m::CreateMessageRequest>(s, R"({"content":"x","replyTo":"abc"})"),
                  "invalid value: string \"abc\", expected an unsigned 64-bit integer as a decimal string");
        // A poll that is present must be complete; the error names the poll's own missing member.
        EXPECT_EQ(message_of<m::CreateMessageRequest>(s, R"({"poll":{"answers":[]}})"), "missing field `question`");
    }
    // Checked on text, the default source here, where both copies of the key are still seen.
    EXPECT_EQ(message_of<m::CreateMessageRequest>(R"({"nonce":"a","nonce":"b"})"), "duplicate field `nonce`");
}

// The poll and GIF the front end passes for a message, read from value trees.

constexpr Source tree = Source::value;

TEST(CreatePoll, DurationDefaultsToADay) {
    // No durationHours gives 24, and no allowMultiselect gives false.
    EXPECT_EQ(must_read<m::CreatePoll>(R"({"question":"q","answers":[]})", tree), (m::CreatePoll{"q", {}, false, 24}));
    // Answers may mix both forms in one list: ["b","🙂"] equals an object with text and emoji.
    const auto p = must_read<m::CreatePoll>(R"({"question":"q","answers":[{"text":"a"},["b","🙂"]]})", tree);
    EXPECT_EQ(p.answers, (std::vector<m::CreatePollAnswer>{{"a", std::nullopt}, {"b", "🙂"}}));
    // The default of 24 replaces a missing duration, not a null one.
    expect_errors<m::CreatePoll>(
        {
            {R"({"question":"q","answers":[],"durationHours":null})", "invalid type: null, expected u32"},
            {R"({"question":"q"})", "missing field `answers`"},
        },
        tree);
}

TEST(CreatePoll, WritersLeaveOutWhatIsNotGiven) {
    // The duration is written even at its default of 24, whereas a false allowMultiselect is left
    // out.
    EXPECT_EQ(json::to_text(m::CreatePoll{"q", {{"a", std::nullopt}, {"b", "x"}}, false, 24}),
              R"({"question":"q","answers":[{"text":"a"},{"text":"b","emoji":"x"}],"durationHours":24})");
    EXPECT_EQ(json::to_text(m::CreatePoll{"q", {}, true, 1}),
              R"({"question":"q","answers":[],"allowMultiselect":true,"durationHours":1})");
    EXPECT_EQ(json::to_text(m::SendGif{"p", "id1", std::nullopt}), R"({"provider":"p","id":"id1"})");
    EXPECT_EQ(json::to_text(m::SendGif{"p", "id1", "cats"}), R"({"provider":"p","id":"id1","query":"cats"})");
}

}  // namespace

namespace {

using namespace codec_test;
namespace m = oru::model;

TEST(MessageDraft, DefaultsNullsAndBadIds) {
    for (const auto s : sources) {
        EXPECT_EQ(must_read<m::MessageDraft>("{}", s), m::MessageDraft{}) << source_name(s);
        // Null counts as absent for replyTo, poll and gif. The list members differ: attachmentIds
        // takes an empty list but refuses null, as the errors below show.
        EXPECT_EQ(must_read<m::MessageDraft>(R"({"replyTo":null,"poll":null,"gif":null,"attachmentIds":[]})", s),
                  m::MessageDraft{});
        // An array may stop early: content comes first, and the members after it keep their
        // defaults.
        EXPECT_EQ(must_read<m::MessageDraft>(R"(["hello"])", s).content, "hello");
        // The poll leaves out its duration and the GIF comes as a two-element array, so defaults
        // and the array form are tested inside the draft too.
        const auto full = must_read<m::MessageDraft>(
            R"({"content":"c","attachmentIds":["1","2"],"replyTo":"9","mentionReplied":true,"plain":true,)"
            R"("poll":{"question":"Q","answers":[{"text":"a"}]},"gif":["p","g"]})",
            s);
        EXPECT_EQ(full.attachment_ids, (std::vector<m::Snowflake>{m::Snowflake{1}, m::Snowflake{2}}));
        EXPECT_EQ(full.reply_to, m::Snowflake{9});
        ASSERT_TRUE(full.poll.has_value());
        EXPECT_EQ(full.poll->duration_hours, 24u);
        EXPECT_EQ(full.gif, (m::SendGif{"p", "g", std::nullopt}));
        // An id given as the number 12 fails on its type, while "abc" fails on its value. One bad
        // id fails the whole list, even after a good "1".
        expect_errors<m::MessageDraft>(
            {{R"({"replyTo":"abc"})",
              "invalid value: string \"abc\", expected an unsigned 64-bit integer as a decimal string"},
             {R"({"replyTo":12})",
              "invalid type: integer `12`, expected an unsigned 64-bit integer as a decimal string"},
             {R"({"attachmentIds":null})", "invalid type: null, expected a sequence"},
             {R"({"attachmentIds":["1","x"]})",
              "invalid value: string \"x\", expected an unsigned 64-bit integer as a decimal string"},
             {R"({"content":null})", "invalid type: null, expected a string"},
             {"3", "invalid type: integer `3`, expected struct MessageDraft"}},
            s);
    }
}

}  // namespace
