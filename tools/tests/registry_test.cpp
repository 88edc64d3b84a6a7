// The registry of the types oru-json reads: the guild extras by their model names,
// from each source.

#include "registry.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// A type, a document, and what reading it from every source and writing it back gives.
struct Case {
    std::string_view type;
    std::string_view doc;
    // Compared byte for byte with the output, so key order, spacing and explicit nulls all count.
    std::string_view written;
};

// Taking the array by reference lets N be deduced, so a table can grow without a count to keep in
// step. The return type has to stay void, because a failed ASSERT returns from this function.
template <std::size_t N>
void expect_reads(const Case (&cases)[N]) {
    for (const auto& c : cases) {
        const auto* entry = oru::codec::find_type(c.type);
        // An unregistered name ends the whole table here, since the next step dereferences the
        // entry. A mere text mismatch below is recorded and the loop goes on.
        ASSERT_NE(entry, nullptr) << c.type;
        // One expected text serves all three sources, so a type that reads differently from one of
        // them fails.
        for (const auto from : {oru::codec::Source::text, oru::codec::Source::value, oru::codec::Source::content}) {
            const auto out = entry->read_and_write(c.doc, from);
            ASSERT_TRUE(out) << c.type << ": " << out.error().message;
            EXPECT_EQ(*out, c.written) << c.type;
        }
    }
}

// Arrays are read by position: in LinkedId the null in fourth place is left out of the output.
// Unlisted names fall back per type, "sticker" to "unknown" but the reason "x" to "other".
TEST(Registry, GuildExtrasReadByTheirModelNames) {
    const Case cases[] = {
        {"LinkedId", R"(["tessel","x","5",null,1])",
         R"({"provider":"tessel","externalId":"x","userId":"5","createdAt":1})"},
        {"JoinRequestStatus", R"({"closed":null})", R"("closed")"},
        {"AuditTargetKind", R"("sticker")", R"("unknown")"},
        {"VoiceRoomReset", R"({"guildId":"1","channelId":"2","path":"p2p","reason":"x"})",
         R"({"guildId":"1","channelId":"2","path":"unknown","reason":"other"})"},
        {"WebhookToken", R"({"webhook":{"id":"1","guildId":"2","channelId":"3","name":"w","createdAt":4},"token":"t"})",
         R"({"webhook":{"id":"1","guildId":"2","channelId":"3","name":"w","createdAt":4},"token":"t"})"},
        {"Event", R"({"d":{"id":"3"},"t":"dmDelete"})", R"({"t":"dmDelete","d":{"id":"3"}})"},
        {"RawEvent", R"(["later"])", R"({"t":"later","d":null})"},
        {"RelationshipRemove", R"(["42"])", R"({"userId":"42"})"},
    };
    expect_reads(cases);
}

// Reading is looser than writing: the number 0 becomes "0", icon_url comes back as iconUrl, and
// the unlisted key "newer" is dropped.
TEST(Registry, EmbedPartsComponentsLimitsAndEnumerationsAreReachable) {
    const Case cases[] = {
        {"EmbedField", R"(["n"])", R"({"name":"n","value":""})"},
        {"EmbedFooter", R"({"text":0,"icon_url":"i"})", R"({"text":"0","iconUrl":"i"})"},
        {"Component", R"({"type":"select","options":[]})", R"({"type":"unknown"})"},
        {"LimitsDocument", R"({"max_bots":3,"newer":[1]})", R"({"max_bots":3})"},
        {"OverwriteTarget", R"(["member","4"])", R"({"type":"member","id":"4"})"},
        {"StreamMode", R"({"p2p":null})", R"("p2p")"},
        {"CameraSource", R"("phone")", R"("phone")"},
        {"TagShape", R"("blob")", R"("pill")"},
        {"VoicePath", R"("relay")", R"("unknown")"},
    };
    expect_reads(cases);
}

// Absent optionals differ by field: width and height are written as null, while a null "ended"
// disappears.
TEST(Registry, DirectMediaEventDataAndEmojiReferencesAreReachable) {
    const Case cases[] = {
        {"DirectPairStatus", R"(["1","2","3","4",false,"failed"])",
         R"({"pairId":"1","guildId":"2","channelId":"3","peerId":"4","weOffer":false,"state":"failed"})"},
        {"DirectShareUpdate",
         R"({"share":{"guildId":"1","channelId":"2","companion":false,"audio":true,)"
         R"("maxViewers":3},"ended":null})",
         R"({"share":{"guildId":"1","channelId":"2","companion":false,"audio":true,"width":null,"height":null,)"
         R"("maxViewers":3}})"},
        {"EmojiRef", R"({"id":"7","name":"cat"})", R"({"id":"7","name":"cat"})"},
        {"EmojiRef", R"({"name":"x"})", R"({"id":null,"name":"x"})"},
    };
    expect_reads(cases);
}

}  // namespace
