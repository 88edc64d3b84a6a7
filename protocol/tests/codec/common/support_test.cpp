// The shared records described by the codec's tables, read from each source and
// written back, with their special readers: lenient tags, adjacently tagged overwrite
// targets, internally tagged components, untagged text and a patch request.

#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/voice/voice.hpp"
#include "oru/json/document.hpp"

#include "codec_test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = oru::json;
namespace m = oru::model;

using namespace codec_test;

constexpr const char* guild_head = R"({"id":"1","name":"g","ownerId":"2","plan":"pro")";

TEST(Stringish, UntaggedAlternativesInOrder) {
    for (const auto s : sources) {
        EXPECT_EQ(read_from<m::Stringish>(s, R"("a")"), m::Stringish(std::string("a")));
        EXPECT_EQ(read_from<m::Stringish>(s, "true"), m::Stringish(true));
        EXPECT_EQ(read_from<m::Stringish>(s, "7"), m::Stringish(std::uint64_t{7}));
        EXPECT_EQ(read_from<m::Stringish>(s, "-7"), m::Stringish(std::int64_t{-7}));
        EXPECT_EQ(read_from<m::Stringish>(s, "7.5"), m::Stringish(7.5));
        EXPECT_EQ(message_of<m::Stringish>(s, "[1]"), "data did not match any variant of untagged enum Stringish");
        EXPECT_EQ(message_of<m::Stringish>(s, "{}"), "data did not match any variant of untagged enum Stringish");
    }
    EXPECT_EQ(json::from_text<m::Stringish>("[[1]]").error().text(),
              "data did not match any variant of untagged enum Stringish at line 1 column 5");
}

}  // namespace
