// Front-end payloads, the shell's own records, the voice statistics event and the
// small request bodies: keys in their order, absent values as null or left out.

#include "oru/codec/common/limits.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/codec/message/interactions.hpp"
#include "oru/codec/shell/payloads.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/codec/voice/stats.hpp"

#include <cmath>

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;
using m::Snowflake;

// The `kind` key decides which deep link alternative is read back, so each alternative needs its
// own name. A channel link without a message keeps `messageId` as null.
TEST(ShellPayloads, DeepLinksUpdateStatusAndIceCandidates) {
    EXPECT_EQ(round_trip(m::DeepLinkTarget{m::DeepLinkChannel{Snowflake{1}, Snowflake{2}, std::nullopt}}),
              R"({"kind":"channel","guildId":"1","channelId":"2","messageId":null})");
    EXPECT_EQ(round_trip(m::DeepLinkTarget{m::DeepLinkDm{Snowflake{3}, Snowflake{4}}}),
              R"({"kind":"dm","channelId":"3","messageId":"4"})");
    EXPECT_EQ(round_trip(m::DeepLinkTarget{m::DeepLinkFriendRequests{}}), R"({"kind":"friendRequests"})");
    // An unknown kind is an error that lists the accepted names in order, so adding a kind changes
    // this text too.
    EXPECT_EQ(message_of<m::DeepLinkTarget>(R"({"kind":"elsewhere"})"),
              "unknown variant `elsewhere`, expected one of `channel`, `dm`, `friendRequests`");

    // `version`, `progress` and `restartIn` keep their keys and turn to null when there is nothing
    // to write. A whole float keeps its decimal part, so 1.0f gives `1.0` and not `1`, and a NaN
    // progress gives null.
    EXPECT_EQ(json::to_text(m::UpdateStatus{"downloading", "1.2.0", 0.5f, std::nullopt, false}),
              R"({"state":"downloading","version":"1.2.0","progress":0.5,"restartIn":null,"startup":false})");
    EXPECT_EQ(json::to_text(m::UpdateStatus{"ready", std::nullopt, 1.0f, 10, true}),
              R"({"state":"ready","version":null,"progress":1.0,"restartIn":10,"startup":true})");
    EXPECT_EQ(json::to_text(m::UpdateStatus{"idle", std::nullopt, std::nanf(""), std::nullopt, false}),
              R"({"state":"idle","version":null,"progress":null,"restartIn":null,"startup":false})");
    // An empty `sdpMid` is a real value and must survive the round trip as "", not turn into null
    // or a missing key.
    EXPECT_EQ(round_trip(m::IceCandidateJson{"", 0, "candidate:1 1 udp 1 10.0.0.1 5000 typ host"}),
              R"({"sdpMid":"","sdpMLineIndex":0,"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host"})");
}

// The time is held as a plain 64-bit count of milliseconds, so its type alone would not ask for a
// date. The codec is named explicitly as the second template argument, with `OptionalOf` adding
// the null case.
TEST(ShellPayloads, NullableTimeWriter) {
    using Opt = std::optional<std::uint64_t>;
    const auto write = [](Opt v) {
        return json::to_text<Opt, json::OptionalOf<oru::codec::Rfc3339Ms, std::uint64_t>>(v);
    };
    EXPECT_EQ(write(std::nullopt), "null");
    // 1767225600 seconds after the Unix epoch is midnight UTC on 1 January 2026, and the remaining
    // 250 ms become `.250`. With no milliseconds left over, the fraction is dropped altogether, as
    // the next line shows.
    EXPECT_EQ(write(1767225600250), R"("2026-01-01T00:00:00.250Z")");
    EXPECT_EQ(write(1767225600000), R"("2026-01-01T00:00:00Z")");
}

}  // namespace

namespace {

using namespace codec_test;
namespace m = oru::model;

// In the second value `shift` and `meta` land in the last two flags, which fixes the member order
// as well as the defaults.
TEST(KeybindSpec, ModifiersDefaultToUnheld) {
    EXPECT_EQ(must_read<m::KeybindSpec>(R"({"action":"x","code":"y"})", Source::value),
              (m::KeybindSpec{"x", "y", false, false, false, false}));
    EXPECT_EQ(must_read<m::KeybindSpec>(R"({"action":"x","code":"KeyM","shift":true,"meta":true})", Source::value),
              (m::KeybindSpec{"x", "KeyM", false, false, true, true}));
    // The default covers a missing key only: an explicit null for a modifier is a type error.
    // `action` and `code` have no default.
    expect_errors<m::KeybindSpec>(
        {{R"({"action":"x"})", "missing field `code`"},
         {R"({"action":"x","code":"y","ctrl":null})", "invalid type: null, expected a boolean"}},
        Source::value);
}

// Here a null `clip` means no clip, a missing `camera` means false and the unknown key `other` is
// skipped. The rectangle's position may be negative, as with x = -20.
TEST(InlineTile, RectRequiredClipOptional) {
    const auto tile = must_read<m::InlineTile>(
        R"({"userId":"7","rect":{"x":-20,"y":5,"width":320,"height":180},"clip":null,"other":1})", Source::value);
    EXPECT_EQ(tile, (m::InlineTile{m::Snowflake{7}, false, {-20, 5, 320, 180}, std::nullopt}));
    // A clip of height 0 stays a rectangle. It must not be folded into "no clip", because the two
    // are different values to whoever reads the tile.
    EXPECT_EQ(must_read<m::InlineTile>(R"({"userId":"7","camera":true,"rect":{"x":0,"y":0,"width":1,"height":1},)"
                                       R"("clip":{"x":0,"y":0,"width":1,"height":0}})",
                                       Source::value)
                  .clip,
              (m::InlineRect{0, 0, 1, 0}));
    // Width is unsigned, so -1 is refused although a negative x is fine. A null `rect` is a type
    // error, unlike a null `clip`, because the rectangle is required.
    expect_errors<m::InlineTile>(
        {
            {R"({"userId":"7","rect":{"x":0,"y":0,"width":1}})", "missing field `height`"},
            {R"({"userId":"7","rect":{"x":0,"y":0,"width":-1,"height":1}})",
             "invalid value: integer `-1`, expected u32"},
            {R"({"userId":"7","rect":"full"})", "invalid type: string \"full\", expected struct InlineRect"},
            {R"({"userId":"7","rect":null})", "invalid type: null, expected struct InlineRect"},
            {R"({"rect":{"x":0,"y":0,"width":1,"height":1}})", "missing field `userId`"},
        },
        Source::value);
}

}  // namespace

namespace {

using namespace codec_test;
namespace m = oru::model;
using oru::codec::OverlayConfig;

// An empty array reads like an empty object, with defaults for the fields it doesn't give. Each
// check in the loop runs once per entry in `sources`, so results and messages have to agree across
// them.
TEST(OverlayConfig, EveryFieldHasADefaultAndTheViewIsCarriedUnread) {
    for (const auto s : sources) {
        EXPECT_EQ(must_read<OverlayConfig>("{}", s), OverlayConfig{});
        EXPECT_EQ(must_read<OverlayConfig>("[]", s), OverlayConfig{});
        EXPECT_EQ(must_read<OverlayConfig>(R"({"view":null})", s), OverlayConfig{});
        // `view` is kept as a JSON value without being interpreted. Its keys come back sorted, `a`
        // before `b`, while the nested null and the array order are preserved.
        const auto c = must_read<OverlayConfig>(
            R"({"enabled":true,"anchor":"bottomRight","x":1.5,"view":{"b":[1,{"c":null}],"a":"x"}})", s);
        EXPECT_TRUE(c.enabled);
        EXPECT_EQ(c.anchor, m::Anchor::bottomRight);
        EXPECT_EQ(c.x, 1.5);
        EXPECT_EQ(c.view.to_text(), R"({"a":"x","b":[1,{"c":null}]})");
        // Null is accepted for `view`, where it equals the default, but not for `enabled`, where a
        // missing key is the way to ask for the default.
        EXPECT_EQ(message_of<OverlayConfig>(s, R"({"enabled":null})"), "invalid type: null, expected a boolean");
        EXPECT_EQ(message_of<OverlayConfig>(s, "3"), "invalid type: integer `3`, expected struct OverlayConfig");
    }
    // The comparison stops after the first three anchor names, so the rest of the list is not
    // fixed here.
    EXPECT_TRUE(message_of<OverlayConfig>(Source::value, R"({"anchor":"center"})")
                    .starts_with("unknown variant `center`, expected one of `topLeft`, `topCenter`, `topRight`, "));
}

// `swap` may be missing from the object form and then reads as false. The array form has no such
// freedom in this test: one element is refused with a message asking for three.
TEST(ViewerCamera, CornerAndSizeRequired) {
    for (const auto s : sources) {
        EXPECT_EQ(must_read<m::ViewerCamera>(R"({"corner":"bottomLeft","size":0.25})", s),
                  (m::ViewerCamera{m::Corner::bottomLeft, 0.25, false}));
        EXPECT_EQ(must_read<m::ViewerCamera>(R"(["topRight",0.5,true])", s),
                  (m::ViewerCamera{m::Corner::topRight, 0.5, true}));
        EXPECT_EQ(message_of<m::ViewerCamera>(s, R"({"corner":"topLeft"})"), "missing field `size`");
        EXPECT_EQ(message_of<m::ViewerCamera>(s, R"(["topLeft"])"),
                  "invalid length 1, expected struct ViewerCamera with 3 elements");
        EXPECT_EQ(message_of<m::ViewerCamera>(s, "3"), "invalid type: integer `3`, expected struct ViewerCamera");
    }
    // The debug text is a separate format from the JSON: it starts with the type name and shows
    // the corner as `TopLeft`, where the JSON form has `topLeft`.
    EXPECT_EQ(json::debug_text(m::ViewerCamera{m::Corner::topLeft, 0.5, true}),
              "ViewerCamera { corner: TopLeft, size: 0.5, swap: true }");
}

// In the array form a missing `clip` can't be told by its key, so three elements are refused and a
// null must hold the fourth place. The nested rectangle may be an array too.
TEST(InlineTile, TheArrayFormGivesTheClipToo) {
    EXPECT_EQ(message_of<m::InlineTile>(Source::value, R"(["7",false,[0,0,1,1]])"),
              "invalid length 3, expected struct InlineTile with 4 elements");
    EXPECT_EQ(must_read<m::InlineTile>(R"(["7",false,[0,0,1,1],null])", Source::value).clip, std::nullopt);
    // A fractional coordinate is an error; it is neither rounded nor cut to 1.
    EXPECT_EQ(message_of<m::InlineTile>(Source::value, R"({"userId":"7","rect":{"x":1.5,"y":0,"width":1,"height":1}})"),
              "invalid type: floating point `1.5`, expected i32");
}

}  // namespace

namespace {

using namespace codec_test;
namespace m = oru::model;

// Both fields are required in both forms. The object without `code` names the missing field, while
// the array that is too short reports its length instead.
TEST(PttBindingAndVideoKey, FormsAndDiagnostics) {
    EXPECT_EQ(round_trip(m::PttBinding{"KeyV", "V"}), R"({"code":"KeyV","label":"V"})");
    for (const auto s : sources) {
        EXPECT_EQ(message_of<m::PttBinding>(s, R"(["KeyV"])"),
                  "invalid length 1, expected struct PttBinding with 2 elements");
        EXPECT_EQ(message_of<m::PttBinding>(s, R"({"label":"V"})"), "missing field `code`");
    }
    // Debug text uses the snake case name `user_id` and shows the id inside its type, where JSON
    // would hold a quoted number.
    EXPECT_EQ(json::debug_text(m::VideoKey{m::Snowflake{5}, true}), "VideoKey { user_id: Snowflake(5), camera: true }");
}

}  // namespace
