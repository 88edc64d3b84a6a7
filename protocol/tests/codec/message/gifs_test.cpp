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

// Each check hands a short JSON text to must_read for the value or to message_of for the error
// text, and compares the result exactly. Pages, categories and status are tried as objects and as
// arrays, so a change to a required key, a default or an error's wording shows up here.
TEST(Gifs, PagesCategoriesAndStatus) {
    for (const char* empty : {"{}", "[]", R"({"next":null})"}) {
        // An empty array reads like an empty object, and a null `next` equals an absent one.
        EXPECT_EQ(must_read<m::GifPage>(empty), m::GifPage{});
    }
    // A missing `gifs` gets the empty default, but a null one is refused.
    EXPECT_EQ(message_of<m::GifPage>(R"({"gifs":null})"), "invalid type: null, expected a sequence");
    EXPECT_EQ(message_of<m::GifPage>(R"({"gifs":[{}]})"), "missing field `provider`");
    EXPECT_EQ(must_read<std::vector<m::GifCategory>>("[]"), std::vector<m::GifCategory>{});
    EXPECT_EQ(must_read<std::vector<m::GifCategory>>(R"([{"name":"n","query":"q"}])").at(0).preview_url, std::nullopt);
    EXPECT_EQ(message_of<std::vector<m::GifCategory>>("{}"), "invalid type: map, expected a sequence");
    EXPECT_EQ(message_of<std::vector<m::GifCategory>>(R"([{"name":"n"}])"), "missing field `query`");
    EXPECT_EQ(message_of<m::GifCategory>(R"(["n"])"), "invalid length 1, expected struct GifCategory with 3 elements");
    EXPECT_EQ(must_read<m::GifStatus>(R"({"available":false})"), (m::GifStatus{false, std::nullopt}));
    // One element is enough: the optional second one may be left off the end.
    EXPECT_EQ(must_read<m::GifStatus>("[true]"), (m::GifStatus{true, std::nullopt}));
    EXPECT_EQ(message_of<m::GifStatus>("{}"), "missing field `available`");
}

}  // namespace
