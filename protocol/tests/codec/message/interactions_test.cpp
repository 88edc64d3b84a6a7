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

// Covers both sides of an interaction: the answer to it, and the event that describes a pressed
// button. Literal documents check the answer's reader, while the event's variants are made by
// writing a full value and editing the text. In both, a kind that is a string nobody knows reads
// as `unknown`, and a null kind is an error.
TEST(InteractionResponse, KindCatchAllAndTheOptionalMessage) {
    const auto r = must_read<m::InteractionResponse>(R"({"id":"1","kind":"exploded"})");
    EXPECT_EQ(r.kind, m::InteractionResponseKind::unknown);
    EXPECT_EQ(r.message, std::nullopt);
    // A kind may also come as a one-member object holding null, here inside the array form.
    EXPECT_EQ(must_read<m::InteractionResponse>(R"(["1",{"deferred":null},null])").kind,
              m::InteractionResponseKind::deferred);
    // In the second case the response has its id, so the missing `id` is that of the empty message
    // inside it.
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
    // A prefix is enough: it fixes the key order and shows that a default message is still
    // written, with id "0".
    EXPECT_TRUE(with_message.starts_with(R"({"id":"1","kind":"updated","message":{"id":"0",)")) << with_message;
}

TEST(Interaction, KindIsAButtonUnlessSaidOtherwise) {
    m::User user;
    user.id = Snowflake{3};
    user.username = "u";
    const m::Interaction button{
        Snowflake{1}, m::InteractionKind::button, Snowflake{2}, Snowflake{3}, m::Message{}, "ok", user};
    std::string text = json::to_text(button);
    // The trailing comma belongs to the piece, so that cutting it out leaves valid JSON.
    const std::string kind = R"("kind":"button",)";
    // The edits below use the found position unchecked, and erase or replace at npos would throw.
    ASSERT_NE(text.find(kind), std::string::npos) << text;
    const std::string without_kind = std::string(text).erase(text.find(kind), kind.size());
    for (const auto s : sources) {
        EXPECT_EQ(must_read<m::Interaction>(without_kind, s), button) << source_name(s);
        std::string other = text;
        other.replace(other.find(kind), kind.size(), R"("kind":"select",)");
        // An absent kind means `button`, but an unfamiliar one must not: "select" becomes
        // `unknown`.
        EXPECT_EQ(must_read<m::Interaction>(other, s).kind, m::InteractionKind::unknown) << source_name(s);
        std::string null_kind = text;
        null_kind.replace(null_kind.find(kind), kind.size(), R"("kind":null,)");
        // Any error will do here; "<read>" is what message_of gives when the read succeeds.
        EXPECT_NE(message_of<m::Interaction>(null_kind, s), "<read>") << source_name(s);
    }
    expect_errors<m::Interaction>({{R"({"id":"1"})", "missing field `guildId`"}, {"{}", "missing field `id`"}});
}

}  // namespace
