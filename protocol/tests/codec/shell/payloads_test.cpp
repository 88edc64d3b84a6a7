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

// `deviceId` and `deviceLost` are left out when unset or false, while `on`, `paused` and `preview`
// are written even when false. A default `CameraState` therefore gives just three keys.
TEST(FrontEndPayloads, CameraAndNotificationAbsenceRules) {
    EXPECT_EQ(json::to_text(m::CameraState{}), R"({"on":false,"paused":false,"preview":false})");
    EXPECT_EQ(round_trip(m::CameraState{true, false, true, "cam0", true}),
              R"({"on":true,"paused":false,"preview":true,"deviceId":"cam0","deviceLost":true})");
    // A false `deviceLost` disappears even though a device id is present, so the two keys are
    // decided separately.
    EXPECT_EQ(json::to_text(m::CameraState{true, true, false, "cam0", false}),
              R"({"on":true,"paused":true,"preview":false,"deviceId":"cam0"})");
    // The enumerator ends in an underscore because `virtual` is a C++ keyword; the written name
    // has none.
    EXPECT_EQ(json::to_text(std::vector<m::CameraDevice>{{"a", "A", m::CameraDeviceKind::virtual_}}),
              R"([{"id":"a","name":"A","kind":"virtual"}])");
    // The absent guild and deep link must come out as null, in contrast to the avatar, which has
    // no key at all until it is set below.
    m::NotificationPayload dm{m::NotificationKind::dm,
                              std::nullopt,
                              Snowflake{2},
                              Snowflake{3},
                              Snowflake{4},
                              std::nullopt,
                              "t",
                              "b",
                              "g",
                              std::nullopt,
                              true};
    EXPECT_EQ(round_trip(dm), R"({"kind":"dm","guildId":null,"channelId":"2","messageId":"3","authorId":"4",)"
                              R"("title":"t","body":"b","group":"g","deepLink":null,"sound":true})");
    // Once set, the avatar appears between `authorId` and `title`. The search text includes both
    // neighbours, so it checks the position as well as the value.
    dm.author_avatar = "av.png";
    EXPECT_NE(json::to_text(dm).find(R"("authorId":"4","authorAvatar":"av.png","title")"), std::string::npos);
}

TEST(FrontEndPayloads, PollAndReactionUpdates) {
    // A Unicode emoji in a reaction list carries an explicit null `id`. Gateway reaction events
    // write the same kind of emoji with `name` alone, so the two forms can't be swapped.
    m::ReactionsUpdate r{Snowflake{1}, Snowflake{2}, {m::Reaction{m::UnicodeEmoji{"👍"}, 3, true}}};
    EXPECT_EQ(json::to_text(r), R"({"channelId":"1","messageId":"2","reactions":[{"emoji":{"id":null,"name":"👍"},)"
                                R"("count":3,"me":true}]})");
    // Just the start is compared: a default poll still writes its empty question, and the keys
    // after it don't matter here.
    const std::string poll = json::to_text(m::PollUpdate{Snowflake{1}, Snowflake{2}, m::Poll{}});
    EXPECT_TRUE(poll.starts_with(R"({"channelId":"1","messageId":"2","poll":{"question":"")")) << poll;
}

// `write_user_fields_json` writes the members without the braces. The caller opens and closes the
// object, which lets it add `serverUrl` beside the user's own keys instead of nesting a user
// inside.
TEST(FrontEndPayloads, SessionUserFieldsAndInteractions) {
    m::User user;
    user.id = Snowflake{3};
    user.username = "u";
    // Set to true so that `hdMedia` shows up; a user that leaves it unset is written without the
    // key.
    user.hd_media = true;
    std::string out;
    json::Writer w(out);
    w.begin_object();
    oru::codec::write_user_fields_json(w, user);
    w.key("serverUrl");
    w.string("https://chat.example");
    w.end_object();
    EXPECT_EQ(out, R"({"id":"3","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false,)"
                   R"("hdMedia":true,"serverUrl":"https://chat.example"})");

    // The message in the middle is long and not the point here, so the text is checked from both
    // sides: the keys leading up to `message`, then `customId` and `user` following it.
    m::Interaction i{Snowflake{1}, m::InteractionKind::button, Snowflake{2}, Snowflake{3}, m::Message{}, "ok", user};
    const std::string text = round_trip(i);
    EXPECT_TRUE(text.starts_with(R"({"id":"1","kind":"button","guildId":"2","channelId":"3","message":{)")) << text;
    EXPECT_NE(text.find(R"(,"customId":"ok","user":{"id":"3")"), std::string::npos) << text;
}

}  // namespace
