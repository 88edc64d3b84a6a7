// The shared records as the guild, member, voice and message replies carry them:
// which array elements may be left off, which keys are required, and which keys the
// writers leave out.

#include "oru/codec/account/user.hpp"
#include "oru/codec/message/interactions.hpp"
#include "oru/codec/account/preferences.hpp"
#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/guild/webhook.hpp"
#include "oru/codec/message/gifs.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/voice/voice.hpp"
#include "codec_test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace m = oru::model;
using namespace codec_test;

// Each pair holds an input and either the text written after reading it or the error it gives. The
// expected text is exact, so it fixes the key order, the defaults filled in and the keys left out.
TEST(SharedRecords, AttachmentAndReplyWriteTheirFixedKeysAndLeaveOutTheRest) {
    // `contentType`, `width` and `height` are written as null when absent; the keys after them
    // vanish when null or false. An array has to reach the sixth element, since the rest have
    // defaults: six read, five fail. The error quotes the full 11 elements, not the six that would
    // be enough.
    expect_rewrites<m::Attachment>({
        {R"({"id":"1","filename":"a.txt","sizeBytes":3})",
         R"({"id":"1","filename":"a.txt","contentType":null,"sizeBytes":3,"width":null,"height":null})"},
        {R"({"id":"1","filename":"a","sizeBytes":3,"url":null,"processing":false,"voice":null,"hd":null})",
         R"({"id":"1","filename":"a","contentType":null,"sizeBytes":3,"width":null,"height":null})"},
        {R"(["1","p.png","image/png",9,4,2,"https://x/p.png",null,"ph",null,true])",
         R"({"id":"1","filename":"p.png","contentType":"image/png","sizeBytes":9,"width":4,"height":2,)"
         R"("url":"https://x/p.png","placeholder":"ph","processing":true})"},
        {R"(["1","a",null,3,null,null])",
         R"({"id":"1","filename":"a","contentType":null,"sizeBytes":3,"width":null,"height":null})"},
        {R"(["1","a",null,3,null])", "error: invalid length 5, expected struct Attachment with 11 elements"},
        {R"({"id":"1","filename":"a"})", "error: missing field `sizeBytes`"},
    });
    // Just `messageId` is required. `snippet` defaults to empty text and is written even then,
    // whereas zero counts and false flags are dropped. Null suits the optional author but not
    // `snippet`, which is plain text with a default. 4294967296 is one past the largest 32-bit
    // value and is refused, not wrapped to 0.
    expect_rewrites<m::MessageReply>({
        {R"({"messageId":"42"})", R"({"messageId":"42","snippet":""})"},
        {R"(["42"])", R"({"messageId":"42","snippet":""})"},
        {R"({"messageId":"42","authorId":null,"author":null,"voiceDurationMs":null,"attachmentCount":0,)"
         R"("deleted":false,"mention":false,"plain":false})",
         R"({"messageId":"42","snippet":""})"},
        {R"({"messageId":"42","authorId":"7","snippet":"hi","attachmentCount":2,"deleted":true,"mention":true,)"
         R"("plain":true,"voiceDurationMs":1500})",
         R"({"messageId":"42","authorId":"7","snippet":"hi","attachmentCount":2,"deleted":true,"mention":true,)"
         R"("plain":true,"voiceDurationMs":1500})"},
        {"[]", "error: invalid length 0, expected struct MessageReply with 9 elements"},
        {R"({"messageId":"42","snippet":null})", "error: invalid type: null, expected a string"},
        {R"({"messageId":"42","attachmentCount":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32"},
    });
}

// These nested records are tested by themselves here; below, a fault in one of them fails the
// attachment that holds it.
TEST(SharedRecords, AttachmentMedia) {
    // A width of 4294967295 is the largest accepted and one more fails. `filename` may be missing
    // and is then written as empty text, and a null `url` is dropped. In array form the last
    // element, `contentType`, is required, so six of seven elements aren't enough even though two
    // of the earlier ones are optional in an object.
    expect_rewrites<m::HdImage>({
        {R"({"id":"5","size":10,"width":4294967295,"height":1,"contentType":"image/png"})",
         R"({"id":"5","filename":"","size":10,"width":4294967295,"height":1,"contentType":"image/png"})"},
        {R"({"id":"5","url":null,"size":10,"width":1,"height":1,"contentType":"x","filename":"f"})",
         R"({"id":"5","filename":"f","size":10,"width":1,"height":1,"contentType":"x"})"},
        {R"({"id":"5","size":10,"width":4294967296,"height":1,"contentType":"x"})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"(["5","f",null,10,1,1])", "error: invalid length 6, expected struct HdImage with 7 elements"},
    });
    // An empty waveform is a valid value, but a missing one is an error: the reader doesn't treat
    // the two alike. The output puts `durationMs` first whatever the input order.
    expect_rewrites<m::VoiceInfo>({
        {R"({"waveform":"","durationMs":7})", R"({"durationMs":7,"waveform":""})"},
        {R"({"durationMs":7})", "error: missing field `waveform`"},
    });
}

TEST(SharedRecords, ButtonsPollsAndReactionsLeaveOutEmptyAndFalseKeys) {
    // A button's empty label is dropped on writing. An unrecognised component survives as a
    // placeholder only: its `options` are lost and its type becomes `unknown`, so reading and
    // rewriting a row doesn't preserve components this model doesn't know.
    expect_rewrites<m::ActionRow>({
        {R"({"components":[{"style":"secondary","label":"","customId":"go","type":"button"}]})",
         R"({"components":[{"type":"button","style":"secondary","customId":"go"}]})"},
        {R"({"components":[{"type":"select","options":[1]}]})", R"({"components":[{"type":"unknown"}]})"},
    });
    // `results` and `totalVoters` are written even when empty or zero, while `allowMultiselect`,
    // `closed` and `me` appear just when true. Object and array forms can be mixed within one
    // list, as the two results show: `[3,4,true]` becomes answer 3 with count 4 and `me` set. The
    // answer id 255 is the largest that fits its 8 bits.
    expect_rewrites<m::Poll>({
        {R"({"question":"q","answers":[{"id":255,"text":"a"}],"expiresAt":9})",
         R"({"question":"q","answers":[{"id":255,"text":"a"}],"expiresAt":9,"results":[],"totalVoters":0})"},
        {R"(["q",[],true,9,true,[{"answerId":1,"count":2,"me":false},[3,4,true]],5])",
         R"({"question":"q","answers":[],"allowMultiselect":true,"expiresAt":9,"closed":true,)"
         R"("results":[{"answerId":1,"count":2},{"answerId":3,"count":4,"me":true}],"totalVoters":5})"},
        {R"(["q",[],true])", "error: invalid length 3, expected struct Poll with 7 elements"},
    });
    // The emoji can itself be an array inside an array-form reaction. In the last case the empty
    // emoji object is accepted, so the error comes from the negative count.
    expect_rewrites<m::Reaction>({
        {R"({"emoji":{"id":"3","name":"party"},"count":2})", R"({"emoji":{"id":"3","name":"party"},"count":2})"},
        {R"([["4","x"],1,true])", R"({"emoji":{"id":"4","name":"x"},"count":1,"me":true})"},
        {R"({"emoji":{},"count":-1})", "error: invalid value: integer `-1`, expected u32"},
    });
    // Both renditions are given as arrays and written as objects. The preview's size of 0 counts
    // as unknown and is left out, while the full image's size of 5 is kept. `attribution` is
    // written even when empty.
    expect_rewrites<m::Gif>({
        {R"({"provider":"p","id":"g","url":"u","preview":["a",1,1,0,"image/gif"],"full":["b",2,2,5,"image/gif"]})",
         R"({"provider":"p","id":"g","url":"u","preview":{"url":"a","width":1,"height":1,)"
         R"("contentType":"image/gif"},"full":{"url":"b","width":2,"height":2,"size":5,"contentType":"image/gif"},)"
         R"("attribution":""})"},
    });
}

TEST(SharedRecords, PresenceAndDevicesLeaveOutEmptyListsAndAbsentForms) {
    // `version` is written even at 0, but empty `devices` and `platforms` lists are dropped. An
    // explicit null list is refused, so absence and null aren't the same here. The status names
    // have no catch-all, which makes an unfamiliar status an error for the whole update.
    expect_rewrites<m::PresenceUpdate>({
        {R"({"userId":"7","status":"online"})", R"({"userId":"7","status":"online","version":0})"},
        {R"({"userId":"7","status":"idle","devices":[],"platforms":[]})",
         R"({"userId":"7","status":"idle","version":0})"},
        {R"({"userId":"7","status":"online","devices":[{"platform":"windows","form":"desktop"},["ios"]]})",
         R"({"userId":"7","status":"online","version":0,"devices":[{"platform":"windows","form":"desktop"},)"
         R"({"platform":"ios"}]})"},
        {R"({"userId":"7","status":"online","devices":null})", "error: invalid type: null, expected a sequence"},
        {R"({"userId":"7","status":"invisible"})",
         "error: unknown variant `invisible`, expected one of `online`, `idle`, `doNotDisturb`, `offline`"},
    });
    // A platform name does have a catch-all, so `beos` is kept as `unknown`. An empty array fails
    // because the platform itself has no default.
    expect_rewrites<m::Device>({
        {R"({"platform":"beos","form":null})", R"({"platform":"unknown"})"},
        {"[]", "error: invalid length 0, expected struct Device with 2 elements"},
    });
}

TEST(SharedRecords, RolesRelationshipsAndConversationsRequireWhatTheyCarry) {
    // The color uses the full unsigned 32-bit range and the position is signed, so -2 is kept
    // while a color of -1 is refused. The flags `hoist` and `mentionable` are required in a role
    // and don't default to false, unlike most flags in these records.
    expect_rewrites<m::Role>({
        {R"({"id":"1","guildId":"2","name":"r","color":4294967295,"position":-2,"permissions":"8","hoist":false,)"
         R"("mentionable":true})",
         R"({"id":"1","guildId":"2","name":"r","color":4294967295,"position":-2,"permissions":"8","hoist":false,)"
         R"("mentionable":true})"},
        {R"({"id":"1","guildId":"2","name":"r","color":1,"position":0,"permissions":"8","hoist":false})",
         "error: missing field `mentionable`"},
        {R"({"id":"1","guildId":"2","name":"r","color":-1,"position":0,"permissions":"8","hoist":false,)"
         R"("mentionable":true})",
         "error: invalid value: integer `-1`, expected u32"},
    });
    // The user inside is complete enough to read, so the missing `since` is what fails the record.
    expect_rewrites<m::Relationship>({
        {R"({"user":{"id":"1","username":"u"},"kind":"friend"})", "error: missing field `since`"},
    });
    // The array needs all five elements, even when the last three are null; four fail. In object
    // form those three keys may be left out, so the two forms don't have the same minimum.
    expect_rewrites<m::DmChannel>({
        {R"({"id":"1"})", "error: missing field `recipients`"},
        {R"(["1",[],null,null])", "error: invalid length 4, expected struct DmChannel with 5 elements"},
        {R"(["1",[],null,null,null])", R"({"id":"1","recipients":[],"ownerId":null,"name":null,"lastMessageId":null})"},
    });
}

TEST(SharedRecords, GuildRecordsOfTheFrontEnd) {
    // A null avatar is dropped from the output, unlike a user's avatar, which is written as null.
    expect_rewrites<m::Webhook>({
        {R"({"id":"1","guildId":"2","channelId":"3","name":"w","avatar":null,"createdAt":4})",
         R"({"id":"1","guildId":"2","channelId":"3","name":"w","createdAt":4})"},
    });
    // An array may stop after the name, with `animated` and `creatorId` taking their defaults and
    // being left out again. Two elements fail because the name is required.
    expect_rewrites<m::CustomEmoji>({
        {R"(["1","2","e"])", R"({"id":"1","guildId":"2","name":"e"})"},
        {R"({"id":"1","guildId":"2","name":"e","animated":true,"creatorId":"9"})",
         R"({"id":"1","guildId":"2","name":"e","animated":true,"creatorId":"9"})"},
        {R"(["1","2"])", "error: invalid length 2, expected struct CustomEmoji with 5 elements"},
    });
    // Absent optional values come back as null, including `channelId` and `inviterId`, which the
    // input doesn't mention. `uses` has no default: a missing count is an error, not 0. A negative
    // `maxUses` is refused and doesn't stand for no maximum.
    expect_rewrites<m::Invite>({
        {R"({"code":"c","guildId":"1","maxUses":null,"uses":0,"createdAt":5})",
         R"({"code":"c","guildId":"1","channelId":null,"inviterId":null,"maxUses":null,"uses":0,"expiresAt":null,)"
         R"("createdAt":5})"},
        {R"({"code":"c","guildId":"1","createdAt":5})", "error: missing field `uses`"},
        {R"({"code":"c","guildId":"1","uses":0,"maxUses":-1,"createdAt":5})",
         "error: invalid value: integer `-1`, expected u32"},
    });
    // Eight elements are enough and seven aren't, because the list of overwrites has a default and
    // the nullable values before it must still be spelled out in an array. 2147483648 is one past
    // the largest signed 32-bit position. In that case `forum` isn't the error, since an
    // unfamiliar kind is accepted.
    expect_rewrites<m::Channel>({
        {R"(["1","2","text","general",null,0,null,null])",
         R"({"id":"1","guildId":"2","kind":"text","name":"general","parentId":null,"position":0,"topic":null,)"
         R"("voice":null,"permissionOverwrites":[]})"},
        {R"(["1","2","text","general",null,0,null])",
         "error: invalid length 7, expected struct Channel with 10 elements"},
        {R"({"id":"1","guildId":"2","kind":"forum","name":"n","position":2147483648})",
         "error: invalid value: integer `2147483648`, expected i32"},
    });
    // `access` is filled in as `inviteOnly` when absent. Limits follow the rules of the limits
    // document: an unknown limit is dropped, but a bad value for a known one makes the whole guild
    // unreadable, not just its limits.
    expect_rewrites<m::Guild>({
        {R"({"id":"1","name":"g","ownerId":"2","plan":"pro","limits":{"max_members":50,"max_everything":1}})",
         R"({"id":"1","name":"g","ownerId":"2","plan":"pro","icon":null,"banner":null,"access":"inviteOnly",)"
         R"("limits":{"max_members":50}})"},
        {R"({"id":"1","name":"g","ownerId":"2","plan":"pro","limits":{"max_members":"lots"}})",
         R"(error: expected a whole number or "unlimited")"},
        {R"({"id":"1","name":"g","ownerId":"2","plan":"pro","limits":"none"})",
         R"(error: invalid type: string "none", expected an object of entitlement values)"},
    });
}

// This test builds the record in code, so the writer is tested without a reader filling in
// defaults first.
TEST(SharedRecords, GuildSnapshotLeavesOutEmptyCountsAndLists) {
    m::GuildSnapshot s;
    s.guild.name = "g";
    s.presence_version = 3;
    const auto bare = json::to_text(s);
    // Just the tail is compared, because the start holds the default guild. It shows that an empty
    // `presences` list is still written, while a zero `openReports` and an empty `emojis` are not.
    EXPECT_TRUE(bare.ends_with(R"("permissions":"0","channelPermissions":[],"presences":[],"presenceVersion":3})"))
        << bare;
    // Both left-out keys are given values in one go, which also fixes their order after
    // `presenceVersion`.
    s.open_reports = 2;
    s.emojis.push_back(m::CustomEmoji{m::Snowflake{1}, m::Snowflake{2}, "e", false, std::nullopt});
    const auto counted = json::to_text(s);
    EXPECT_TRUE(
        counted.ends_with(R"("presenceVersion":3,"openReports":2,"emojis":[{"id":"1","guildId":"2","name":"e"}]})"))
        << counted;
}

// The elements after the twelfth have defaults: `device` becomes `desktop` and `camera` false, and
// both are written. The error quotes all 17 elements, whether 11 or four were given. In object
// form much less is needed, but a `watching` id must be a string and `device` has no catch-all.
TEST(SharedRecords, VoiceStateArrayNeedsItsFirstTwelveElements) {
    expect_rewrites<m::VoiceState>({
        {R"(["1","2",null,false,false,false,false,false,null,[],false,null])",
         R"({"guildId":"1","userId":"2","channelId":null,"selfMute":false,"selfDeaf":false,"serverMute":false,)"
         R"("serverDeaf":false,"streaming":false,"watching":[],"away":false,"movedBy":null,)"
         R"("device":"desktop","camera":false})"},
        {R"(["1","2",null,false,false,false,false,false,null,[],false])",
         "error: invalid length 11, expected struct VoiceState with 17 elements"},
        {R"(["1","2",null,true])", "error: invalid length 4, expected struct VoiceState with 17 elements"},
        {R"({"guildId":"1","userId":"2","watching":[5]})",
         "error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"guildId":"1","userId":"2","device":"tablet"})",
         "error: unknown variant `tablet`, expected `desktop` or `mobile`"},
    });
    // A document that is cut off within `stream` fails as a whole. This matters because a complete
    // stream object with bad contents is merely dropped from the voice state; that leniency must
    // not hide broken JSON.
    EXPECT_EQ(message_of<m::VoiceState>(R"({"guildId":"1","userId":"2","stream":{"mode":"server")"),
              "EOF while parsing an object");
}

}  // namespace

namespace {

// The null id in the first input is dropped and the second input's `name`, `id` order is turned
// round, so the tag form comes out the same whichever way it arrived. `shape` and `font` are
// absent from both inputs and are written with their defaults.
TEST(SharedRecords, TagEmojiHasNoIdWhenItIsAUnicodeEmoji) {
    expect_rewrites<m::GuildTag>({
        {R"({"text":"T","style":{"background":1,"textColor":2,"emoji":{"id":null,"name":"x"}}})",
         R"({"text":"T","style":{"shape":"pill","font":"sans","background":1,"textColor":2,"emoji":{"name":"x"}}})"},
        {R"({"text":"T","style":{"background":1,"textColor":2,"emoji":{"name":"p","id":"9"}}})",
         R"({"text":"T","style":{"shape":"pill","font":"sans","background":1,"textColor":2,)"
         R"("emoji":{"id":"9","name":"p"}}})"},
    });
}

}  // namespace

namespace {

TEST(SharedRecords, ComponentsInArrayFormAndGuildsThatEndEarly) {
    // The brackets nest three deep: the row as an array, its single element the list of
    // components, and each component an array that starts with its type. After the tag, a button
    // needs at least its style, so `["button"]` reports length 0: the tag itself isn't counted. An
    // empty component has no tag at all and gives a missing `type`.
    expect_rewrites<m::ActionRow>({
        {R"([[["button","link","Docs",null,null,"https://d"]]])",
         R"({"components":[{"type":"button","style":"link","label":"Docs","url":"https://d"}]})"},
        {R"([[["button","danger"],["spinner"]]])",
         R"({"components":[{"type":"button","style":"danger"},{"type":"unknown"}]})"},
        {R"([[[]]])", "error: missing field `type`"},
        {R"([[["button"]]])", "error: invalid length 0, expected struct Button with 6 elements"},
    });
    // Only held content takes a whole number as a component's type.
    for (const auto s : {Source::text, Source::value})
        EXPECT_EQ(rewrite<m::ActionRow>(R"([[[7]]])", s),
                  "error: invalid type: integer `7`, expected variant identifier");
    // The same input that text and value trees refuse is accepted here, and the number 7 becomes
    // the unknown variant. This is why the case can't sit in a table that expects one result from
    // the sources.
    EXPECT_EQ(rewrite<m::ActionRow>(R"([[[7]]])", Source::content), R"({"components":[{"type":"unknown"}]})");
    // Just the opening words of the message are checked. An unknown component accepts no elements
    // after its tag, and one follows here.
    EXPECT_NE(rewrite<m::ActionRow>(R"([[["spinner",1]]])").find("error: invalid length 1"), std::string::npos);
    // A guild array may end after the banner, the sixth element; `access` then takes its default.
    // Five elements fail, though the missing one could have been null.
    expect_rewrites<m::Guild>({
        {R"(["1","g","2","pro",null,null])",
         R"({"id":"1","name":"g","ownerId":"2","plan":"pro","icon":null,"banner":null,"access":"inviteOnly"})"},
        {R"(["1","g","2","pro",null])", "error: invalid length 5, expected struct Guild with 13 elements"},
    });
}

// The snapshot's bit set and the read state's counts: decimal strings and ranges.
TEST(SharedRecords, GuildSnapshotPermissionsAndReadStateCounts) {
    // Ends right after the `permissions` key, so each case has to add the value and the closing
    // brace. The unknown `extra` key comes before it, which also shows that nested unknown content
    // is skipped without upsetting what follows.
    const std::string head =
        R"({"guild":{"id":"1","name":"g","ownerId":"2","plan":"free"},"channels":[],"roles":[],"members":[],)"
        R"("voiceStates":[],"channelPermissions":[],"extra":{"a":[1]},"permissions":)";
    // One output serves three inputs: a leading plus sign and leading zeros are accepted on
    // reading, and the number is written in its plain form, `"8"`.
    const std::string out =
        R"({"guild":{"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"inviteOnly"},)"
        R"("channels":[],"roles":[],"members":[],"voiceStates":[],"permissions":"8","channelPermissions":[],)"
        R"("presences":[],"presenceVersion":0})";
    // The common end of the id error. The bit set is read by the same rule as an id, so the number
    // 8 without quotes is refused.
    const std::string id_error = ", expected an unsigned 64-bit integer as a decimal string";
    // The whole string must be digits after an optional plus: empty text, a minus sign and a
    // trailing letter are refused, and so is 2^64, which is one too large. The last case lacks
    // nearly every key and reports `guild`, the first in the record's order.
    expect_rewrites<m::GuildSnapshot>({
        {head + R"("8"})", out},
        {head + R"("+8"})", out},
        {head + R"("008"})", out},
        {head + "8}", "error: invalid type: integer `8`" + id_error},
        {head + R"(""})", R"(error: invalid value: string "")" + id_error},
        {head + R"("-8"})", R"(error: invalid value: string "-8")" + id_error},
        {head + R"("8a"})", R"(error: invalid value: string "8a")" + id_error},
        {head + R"("18446744073709551616"})", R"(error: invalid value: string "18446744073709551616")" + id_error},
        {head + R"("8","presences":null})", "error: invalid type: null, expected a sequence"},
        {R"({"roles":[]})", "error: missing field `guild`"},
    });
    // The counts accept 0 to 4294967295. A value below, a value above and a fraction each fail,
    // the fraction with a type error and the others with a value error. Absent counts are written
    // as 0.
    expect_rewrites<m::ReadState>({
        {R"({"channelId":"5","lastReadMessageId":null,"extra":[]})",
         R"({"channelId":"5","lastReadMessageId":null,"lastMessageId":null,"unreadCount":0,"mentionCount":0})"},
        {R"({"channelId":"5","unreadCount":4294967295})",
         R"({"channelId":"5","lastReadMessageId":null,"lastMessageId":null,"unreadCount":4294967295,"mentionCount":0})"},
        {R"({"channelId":"5","unreadCount":-1})", "error: invalid value: integer `-1`, expected u32"},
        {R"({"channelId":"5","mentionCount":1.5})", "error: invalid type: floating point `1.5`, expected u32"},
        {R"({"channelId":"5","unreadCount":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
    });
    // A present null isn't read as no permissions: it fails in the same words as any other value
    // that isn't a decimal string.
    expect_rewrites<m::ChannelPermissions>({
        {"{}", "error: missing field `channelId`"},
        {R"({"channelId":"1","permissions":null})", "error: invalid type: null" + id_error},
    });
    // An empty object is of the right type but lacks `member`, whereas a number is refused before
    // any field is looked for. The two messages keep these apart.
    expect_rewrites<m::GuildMember>({
        {"{}", "error: missing field `member`"},
        {"5", "error: invalid type: integer `5`, expected struct GuildMember"},
    });
}

// A message's reply and attachments, and a guild's members and channels: what is
// required, what null gives, and which decorations never fail the record.
TEST(SharedRecords, MessagePartsMembersAndChannels) {
    // The null rule depends on the field: null author details read as absent and are left out, but
    // `snippet` refuses null though it may be missing. The voice duration has the same 32-bit
    // bound as the attachment count.
    expect_rewrites<m::MessageReply>({
        {R"({"messageId":"1"})", R"({"messageId":"1","snippet":""})"},
        {R"({"messageId":"1","snippet":null})", R"(error: invalid type: null, expected a string)"},
        {R"({"messageId":"1","authorId":null,"author":null})", R"({"messageId":"1","snippet":""})"},
        {R"({"messageId":"1","voiceDurationMs":4294967296})",
         R"(error: invalid value: integer `4294967296`, expected u32)"},
    });
    // A missing width and a null width give the same output. The `hd` and `voice` parts aren't
    // lenient: one required key missing inside either fails the attachment. Null is fine for
    // `voice`, which is optional, but not for `processing`, a flag that must be a boolean if it is
    // there. `sizeBytes` doesn't accept a number in quotes.
    expect_rewrites<m::Attachment>({
        {R"({"id":"1","filename":"f","sizeBytes":5})",
         R"({"id":"1","filename":"f","contentType":null,"sizeBytes":5,"width":null,"height":null})"},
        {R"({"id":"1","filename":"f","sizeBytes":5,"width":null})",
         R"({"id":"1","filename":"f","contentType":null,"sizeBytes":5,"width":null,"height":null})"},
        {R"({"id":"1","filename":"f","sizeBytes":"5"})", R"(error: invalid type: string "5", expected u64)"},
        {R"({"id":"1","filename":"f","sizeBytes":5,"hd":{"id":"2","size":1,"width":1,"height":2,"contentType":"image/png"}})",
         R"({"id":"1","filename":"f","contentType":null,"sizeBytes":5,"width":null,"height":null,"hd":{"id":"2","filename":"","size":1,"width":1,"height":2,"contentType":"image/png"}})"},
        {R"({"id":"1","filename":"f","sizeBytes":5,"hd":{"id":"2","size":1,"height":2,"contentType":"image/png"}})",
         R"(error: missing field `width`)"},
        {R"({"id":"1","filename":"f","sizeBytes":5,"voice":{"durationMs":1}})", R"(error: missing field `waveform`)"},
        {R"({"id":"1","filename":"f","sizeBytes":5,"voice":null,"processing":null})",
         R"(error: invalid type: null, expected a boolean)"},
    });
    // The tag is decoration: text, null or an object without its required parts gives a member
    // without a tag, and no error. That leniency stops at the tag. A null join time fails, and so
    // does a role id given as a number, since one bad element is enough to refuse the list.
    expect_rewrites<m::Member>({
        {R"({"userId":"1","guildId":"2","joinedAt":3})",
         R"({"userId":"1","guildId":"2","nick":null,"roleIds":[],"joinedAt":3})"},
        {R"({"userId":"1","guildId":"2","joinedAt":3,"tag":"x"})",
         R"({"userId":"1","guildId":"2","nick":null,"roleIds":[],"joinedAt":3})"},
        {R"({"userId":"1","guildId":"2","joinedAt":3,"tag":null})",
         R"({"userId":"1","guildId":"2","nick":null,"roleIds":[],"joinedAt":3})"},
        {R"({"userId":"1","guildId":"2","joinedAt":3,"tag":{"guildId":"1"}})",
         R"({"userId":"1","guildId":"2","nick":null,"roleIds":[],"joinedAt":3})"},
        {R"({"userId":"1","guildId":"2","joinedAt":null})", R"(error: invalid type: null, expected u64)"},
        {R"({"userId":"1","guildId":"2","joinedAt":3,"roleIds":[5]})",
         R"(error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string)"},
    });
    // An unfamiliar kind is kept as `unknown`, so its original name is lost on rewriting, but a
    // missing kind is an error. `nameAlign` is lenient: `middle` isn't a known value and is
    // dropped without failing the channel, while `right` is written back. Voice settings are
    // strict, so a missing bitrate refuses the whole channel, as does a null overwrite list.
    expect_rewrites<m::Channel>({
        {R"({"id":"1","guildId":"2","name":"c","position":-1,"kind":"forum"})",
         R"({"id":"1","guildId":"2","kind":"unknown","name":"c","parentId":null,"position":-1,"topic":null,"voice":null,"permissionOverwrites":[]})"},
        {R"({"id":"1","guildId":"2","name":"c","position":-1})", R"(error: missing field `kind`)"},
        {R"({"id":"1","guildId":"2","name":"c","position":-1,"kind":"text","nameAlign":"middle"})",
         R"({"id":"1","guildId":"2","kind":"text","name":"c","parentId":null,"position":-1,"topic":null,"voice":null,"permissionOverwrites":[]})"},
        {R"({"id":"1","guildId":"2","name":"c","position":-1,"kind":"text","nameAlign":"right"})",
         R"({"id":"1","guildId":"2","kind":"text","name":"c","parentId":null,"position":-1,"topic":null,"voice":null,"permissionOverwrites":[],"nameAlign":"right"})"},
        {R"({"id":"1","guildId":"2","name":"c","position":2147483648,"kind":"text"})",
         R"(error: invalid value: integer `2147483648`, expected i32)"},
        {R"({"id":"1","guildId":"2","name":"c","position":-1,"kind":"text","parentId":null,"topic":null,"voice":null})",
         R"({"id":"1","guildId":"2","kind":"text","name":"c","parentId":null,"position":-1,"topic":null,"voice":null,"permissionOverwrites":[]})"},
        {R"({"id":"1","guildId":"2","name":"c","position":-1,"kind":"text","permissionOverwrites":null})",
         R"(error: invalid type: null, expected a sequence)"},
        {R"({"id":"1","guildId":"2","name":"c","position":-1,"kind":"voice","voice":{"audioProfile":"voice"}})",
         R"(error: missing field `maxBitrateKbps`)"},
    });
    // Both the profile and the bitrate must be given. The user maximum and the push-to-talk flag
    // have defaults, and both are written out even though the input names neither.
    expect_rewrites<m::VoiceSettings>({
        {R"({"maxBitrateKbps":5})", R"(error: missing field `audioProfile`)"},
        {R"({"audioProfile":"voice","maxBitrateKbps":5})",
         R"({"maxUsers":null,"audioProfile":"voice","maxBitrateKbps":5,"forcePushToTalk":false})"},
    });
}

// Users, roles, relationships, conversations, GIFs, polls and tag styles: ids as
// decimal strings, catch-all names, and the decorations that read as none on a fault.
TEST(SharedRecords, UsersRolesConversationsPollsAndTags) {
    // `display_name` is an unknown key, not a second spelling, so its value is ignored. An id may
    // have a leading plus but no trailing space. An unknown tier or badge becomes `unknown`, and
    // repeated badges are all kept in order. A faulty tag is dropped in three forms: an incomplete
    // object, text and null. A null `bot` or badge list still fails.
    expect_rewrites<m::User>({
        {R"({"id":"7","username":"ann","displayName":null,"display_name":"x"})",
         R"({"id":"7","username":"ann","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})"},
        {R"({"id":"+7","username":"ann","bot":null})", R"(error: invalid type: null, expected a boolean)"},
        {R"({"id":"7 ","username":"ann"})",
         R"(error: invalid value: string "7 ", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"id":"18446744073709551616","username":"ann"})",
         R"(error: invalid value: string "18446744073709551616", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"id":"7","username":"ann","tier":"gold"})",
         R"({"id":"7","username":"ann","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false,"tier":"unknown"})"},
        {R"({"id":"7","username":"ann","badges":["founder","founder","x"]})",
         R"({"id":"7","username":"ann","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false,"badges":["founder","founder","unknown"]})"},
        {R"({"id":"7","username":"ann","badges":null})", R"(error: invalid type: null, expected a sequence)"},
        {R"({"id":"7","username":"ann","tag":{"guildId":"1"}})",
         R"({"id":"7","username":"ann","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})"},
        {R"({"id":"7","username":"ann","tag":"ABC"})",
         R"({"id":"7","username":"ann","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})"},
        {R"({"id":"7","username":"ann","tag":null})",
         R"({"id":"7","username":"ann","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})"},
    });
    // The permissions may use all 64 bits, and 18446744073709551615 comes back digit for digit
    // because it stays a string. The color refuses 1.0 even though its value is whole: the form of
    // the number counts, not just its value.
    expect_rewrites<m::Role>({
        {R"({"id":"1","guildId":"2","name":"r","color":0,"position":-1,"permissions":"18446744073709551615","hoist":false})",
         R"(error: missing field `mentionable`)"},
        {R"({"id":"1","guildId":"2","name":"r","color":0,"position":-1,"permissions":"18446744073709551615","hoist":false,"mentionable":false})",
         R"({"id":"1","guildId":"2","name":"r","color":0,"position":-1,"permissions":"18446744073709551615","hoist":false,"mentionable":false})"},
        {R"({"id":"1","guildId":"2","name":"r","color":1.0,"position":1,"permissions":"1","hoist":false,"mentionable":false})",
         R"(error: invalid type: floating point `1.0`, expected u32)"},
        {R"({"id":"1","guildId":"2","name":"r","color":1,"position":2147483648,"permissions":"1","hoist":false,"mentionable":false})",
         R"(error: invalid value: integer `2147483648`, expected i32)"},
    });
    // A null presence is the same as none. The kind `muted` isn't known and becomes `unknown`, but
    // leaving the kind out is an error. A fault in the nested user comes up as the relationship's
    // own error, with no mention of where it was found.
    expect_rewrites<m::Relationship>({
        {R"({"user":{"id":"1","username":"u"},"kind":"friend","since":0,"presence":null})",
         R"({"user":{"id":"1","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false},"kind":"friend","since":0})"},
        {R"({"user":{"id":"1","username":"u"},"kind":"muted","since":0})",
         R"({"user":{"id":"1","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false},"kind":"unknown","since":0})"},
        {R"({"user":{"id":"1","username":"u"},"since":0})", R"(error: missing field `kind`)"},
        {R"({"user":{"id":"1"},"kind":"friend","since":0})", R"(error: missing field `username`)"},
    });
    // In object form `name` and `lastMessageId` can be missing, and they are written as null. An
    // owner id must be a string when it isn't null, and the recipient list must be a real list,
    // though it can be empty.
    expect_rewrites<m::DmChannel>({
        {R"({"id":"1","recipients":[],"ownerId":null})",
         R"({"id":"1","recipients":[],"ownerId":null,"name":null,"lastMessageId":null})"},
        {R"({"id":"1","recipients":[],"ownerId":5})",
         R"(error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"id":"1"})", R"(error: missing field `recipients`)"},
        {R"({"id":"1","recipients":null})", R"(error: invalid type: null, expected a sequence)"},
    });
    // The size is missing from the first input and isn't written, so no made-up size appears in
    // the output. A width of `480.0` is refused for the same reason as a role's color of 1.0.
    expect_rewrites<m::GifMedia>({
        {R"({"url":"u","width":1,"height":2,"contentType":"x"})",
         R"({"url":"u","width":1,"height":2,"contentType":"x"})"},
        {R"({"url":"u","width":1,"height":2})", R"(error: missing field `contentType`)"},
        {R"({"url":"u","width":480.0,"height":2,"contentType":"x"})",
         R"(error: invalid type: floating point `480.0`, expected u32)"},
    });
    // The id here is free text and not a decimal id. The wrong type is reported before the other
    // required keys are found missing, because a value is checked when it is met.
    expect_rewrites<m::Gif>({
        {R"({"id":42})", R"(error: invalid type: integer `42`, expected a string)"},
    });
    // `1.7e12` is a whole number of milliseconds but is written as a float, so it fails. A
    // negative answer id is out of its 8-bit range. An answer's emoji is plain text, hence the
    // complaint about a map. Nothing is checked across lists: two answers with id 1 are both kept,
    // and so is a result for answer 9, which no answer has.
    expect_rewrites<m::Poll>({
        {R"({"question":"q","answers":[],"expiresAt":0})",
         R"({"question":"q","answers":[],"expiresAt":0,"results":[],"totalVoters":0})"},
        {R"({"question":"q","answers":[]})", R"(error: missing field `expiresAt`)"},
        {R"({"expiresAt":0})", R"(error: missing field `question`)"},
        {R"({"question":"q","answers":[],"expiresAt":0,"results":null})",
         R"(error: invalid type: null, expected a sequence)"},
        {R"({"question":"q","answers":[],"expiresAt":1.7e12})",
         R"(error: invalid type: floating point `1700000000000.0`, expected u64)"},
        {R"({"question":"q","answers":[],"expiresAt":"5"})", R"(error: invalid type: string "5", expected u64)"},
        {R"({"question":"q","answers":[{"id":-1,"text":"a"}],"expiresAt":0})",
         R"(error: invalid value: integer `-1`, expected u8)"},
        {R"({"question":"q","answers":[{"id":255,"text":"a","emoji":null}],"expiresAt":0})",
         R"({"question":"q","answers":[{"id":255,"text":"a"}],"expiresAt":0,"results":[],"totalVoters":0})"},
        {R"({"question":"q","answers":[{"id":1,"text":"a","emoji":{}}],"expiresAt":0})",
         R"(error: invalid type: map, expected a string)"},
        {R"({"question":"q","answers":[{"id":1,"text":"a"},{"id":1,"text":"b"}],"expiresAt":0,"results":[{"answerId":9,"count":1}]})",
         R"({"question":"q","answers":[{"id":1,"text":"a"},{"id":1,"text":"b"}],"expiresAt":0,"results":[{"answerId":9,"count":1}],"totalVoters":0})"},
        {R"({"question":"q","answers":[],"expiresAt":0,"results":[{"answerId":9}]})",
         R"(error: missing field `count`)"},
    });
    // The two colors are strict, since a missing, textual or oversized background fails the style.
    // The rest falls back: `star` and `Mono`, wrong just by its capital, give the defaults. A
    // gradient without an angle or with 359.5 is dropped. An emoji is dropped if it has no name,
    // an empty name or a numeric id. When kept, the gradient is written between the two colors.
    expect_rewrites<m::TagStyle>({
        {R"({"textColor":0})", R"(error: missing field `background`)"},
        {R"({"background":16711680,"textColor":0,"shape":"star","font":"Mono"})",
         R"({"shape":"pill","font":"sans","background":16711680,"textColor":0})"},
        {R"({"background":1,"textColor":0,"shape":null,"font":"mono"})",
         R"({"shape":"pill","font":"mono","background":1,"textColor":0})"},
        {R"({"background":1,"textColor":0,"gradient":{"to":255}})",
         R"({"shape":"pill","font":"sans","background":1,"textColor":0})"},
        {R"({"background":1,"textColor":0,"gradient":{"to":255,"angle":90}})",
         R"({"shape":"pill","font":"sans","background":1,"gradient":{"to":255,"angle":90},"textColor":0})"},
        {R"({"background":1,"textColor":0,"gradient":{"to":255,"angle":359.5}})",
         R"({"shape":"pill","font":"sans","background":1,"textColor":0})"},
        {R"({"background":1,"textColor":0,"emoji":{"name":"x"}})",
         R"({"shape":"pill","font":"sans","background":1,"textColor":0,"emoji":{"name":"x"}})"},
        {R"({"background":1,"textColor":0,"emoji":{"id":"42","name":"x"}})",
         R"({"shape":"pill","font":"sans","background":1,"textColor":0,"emoji":{"id":"42","name":"x"}})"},
        {R"({"background":1,"textColor":0,"emoji":{"id":"42"}})",
         R"({"shape":"pill","font":"sans","background":1,"textColor":0})"},
        {R"({"background":1,"textColor":0,"emoji":{"name":""}})",
         R"({"shape":"pill","font":"sans","background":1,"textColor":0})"},
        {R"({"background":1,"textColor":0,"emoji":{"id":42,"name":"x"}})",
         R"({"shape":"pill","font":"sans","background":1,"textColor":0})"},
        {R"({"background":"#ff0000","textColor":0})", R"(error: invalid type: string "#ff0000", expected u32)"},
        {R"({"background":4294967296,"textColor":0})", R"(error: invalid value: integer `4294967296`, expected u32)"},
    });
    // A worn tag without a style gets a complete default one, colors included, and a missing guild
    // name becomes empty text. The id is written without its plus sign. Taken alone, the record is
    // strict: a null name or numeric id is an error here, and the leniency belongs to the record
    // that wears the tag.
    expect_rewrites<m::WornTag>({
        {R"({"guildId":"+7","text":"t","guildIcon":null})",
         R"({"guildId":"7","guildName":"","text":"t","style":{"shape":"pill","font":"sans","background":5195493,"textColor":16777215}})"},
        {R"({"guildId":"7","text":"t","guildName":null})", R"(error: invalid type: null, expected a string)"},
        {R"({"guildId":123,"text":"t"})",
         R"(error: invalid type: integer `123`, expected an unsigned 64-bit integer as a decimal string)"},
    });
}

// The guild family in both forms: arrays that may end where the defaults begin, and
// nested decorations (tags, streams) that leave the record without them on a fault.
TEST(SharedRecords, GuildFamilyArrayFormsAndLenientDecorations) {
    // The color `"#fff"` fails the style, which fails the tag, and the guild is then read without
    // a tag. Limits don't get that treatment: an array in their place fails the guild, and just
    // unknown names within them are ignored.
    expect_rewrites<m::Guild>({
        {R"({"id":"1","name":"g","ownerId":"2","plan":"free","tag":{"text":"t","style":{"background":"#fff","textColor":1}}})",
         R"({"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"inviteOnly"})"},
        {R"({"id":"1","name":"g","ownerId":"2","plan":"free","limits":{"nope":1,"max_members":5}})",
         R"({"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"inviteOnly","limits":{"max_members":5}})"},
        {R"({"id":"1","name":"g","ownerId":"2","plan":"free","limits":[]})",
         R"(error: invalid type: sequence, expected an object of entitlement values)"},
    });
    // The same boundary as in the front-end cases: `voice`, the eighth element, must be there even
    // as null, and the ninth and tenth can be missing.
    expect_rewrites<m::Channel>({
        {R"(["1","2","text","c",null,0,null])", R"(error: invalid length 7, expected struct Channel with 10 elements)"},
        {R"(["1","2","text","c",null,0,null,null])",
         R"({"id":"1","guildId":"2","kind":"text","name":"c","parentId":null,"position":0,"topic":null,"voice":null,"permissionOverwrites":[]})"},
    });
    // The counterpart of the missing `mentionable` above: neither flag has a default, and leaving
    // out `hoist` isn't read as false.
    expect_rewrites<m::Role>({
        {R"({"id":"1","guildId":"2","name":"r","color":16777215,"position":0,"permissions":"1","mentionable":false})",
         R"(error: missing field `hoist`)"},
    });
    // An angle of 400 is kept as it is, neither reduced to 40 nor refused, so code that draws the
    // gradient can meet angles over 360. 70000 is out of range and costs the whole gradient but
    // not the style. A font given as a number falls back in the same way as an unknown name.
    expect_rewrites<m::TagStyle>({
        {R"({"background":1,"textColor":0,"gradient":{"to":255,"angle":400}})",
         R"({"shape":"pill","font":"sans","background":1,"gradient":{"to":255,"angle":400},"textColor":0})"},
        {R"({"background":1,"textColor":0,"gradient":{"to":255,"angle":70000}})",
         R"({"shape":"pill","font":"sans","background":1,"textColor":0})"},
        {R"({"background":1,"textColor":0,"gradient":null,"font":3})",
         R"({"shape":"pill","font":"sans","background":1,"textColor":0})"},
    });
    // The text is what a tag can't do without: with just a guild name it is dropped, while with
    // text alone it is kept and gets an empty guild name and the default style.
    expect_rewrites<m::User>({
        {R"({"id":"7","username":"ann","tag":{"guildId":"1","guildName":"g"}})",
         R"({"id":"7","username":"ann","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})"},
        {R"({"id":"7","username":"ann","tag":{"guildId":"1","text":"t"}})",
         R"({"id":"7","username":"ann","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false,"tag":{"guildId":"1","guildName":"","text":"t","style":{"shape":"pill","font":"sans","background":5195493,"textColor":16777215}}})"},
    });
    // The type is written first although the id came first, and the unknown key `x` is ignored.
    expect_rewrites<m::OverwriteTarget>({
        {R"({"id":"1","type":"role","x":1})", R"({"type":"role","id":"1"})"},
    });
    // Quoted numbers are for ids; a time in quotes is a type error.
    expect_rewrites<m::Member>({
        {R"({"userId":"1","guildId":"2","joinedAt":"3"})", R"(error: invalid type: string "3", expected u64)"},
    });
    // `streaming` and `stream` are independent: the flag stays true when the details are null. In
    // the last case the width is one past the 32-bit maximum, so the stream details are dropped
    // and the state is still read, with `streaming` false because the input doesn't set it. A null
    // flag is refused as usual.
    expect_rewrites<m::VoiceState>({
        {R"({"guildId":"1","userId":"2","streaming":true,"stream":null})",
         R"({"guildId":"1","userId":"2","channelId":null,"selfMute":false,"selfDeaf":false,"serverMute":false,"serverDeaf":false,"streaming":true,"watching":[],"away":false,"movedBy":null,"device":"desktop","camera":false})"},
        {R"({"guildId":"1","userId":"2","selfMute":null})", R"(error: invalid type: null, expected a boolean)"},
        {R"(["1","2",null,false,false,false,false,false,null,[],false])",
         R"(error: invalid length 11, expected struct VoiceState with 17 elements)"},
        {R"({"guildId":"1","userId":"2","stream":{"mode":"server","width":4294967296}})",
         R"({"guildId":"1","userId":"2","channelId":null,"selfMute":false,"selfDeaf":false,"serverMute":false,"serverDeaf":false,"streaming":false,"watching":[],"away":false,"movedBy":null,"device":"desktop","camera":false})"},
    });
    // Each entry of `members` pairs a membership with its user, and a missing half fails the whole
    // snapshot. The messages name just the missing key, not which entry lacked it. A null
    // `presenceVersion` fails, although leaving it out gives 0.
    expect_rewrites<m::GuildSnapshot>({
        {R"([{"id":"1","name":"g","ownerId":"2","plan":"free"},[],[],[],[],"8",[]])",
         R"({"guild":{"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"inviteOnly"},"channels":[],"roles":[],"members":[],"voiceStates":[],"permissions":"8","channelPermissions":[],"presences":[],"presenceVersion":0})"},
        {R"([{"id":"1","name":"g","ownerId":"2","plan":"free"},[],[],[],[],"8"])",
         R"(error: invalid length 6, expected struct GuildSnapshot with 13 elements)"},
        {R"({"guild":{"id":"1","name":"g","ownerId":"2","plan":"free"},"channels":[],"roles":[],"members":[{"member":{"userId":"1","guildId":"2","joinedAt":3}}],"voiceStates":[],"permissions":"8","channelPermissions":[]})",
         R"(error: missing field `user`)"},
        {R"({"guild":{"id":"1","name":"g","ownerId":"2","plan":"free"},"channels":[],"roles":[],"members":[{"user":{"id":"1","username":"u"}}],"voiceStates":[],"permissions":"8","channelPermissions":[]})",
         R"(error: missing field `member`)"},
        // Members keep the server's order, not their ids'.
        {R"({"guild":{"id":"1","name":"g","ownerId":"2","plan":"free"},"channels":[],"roles":[],"members":[{"member":{"userId":"5","guildId":"1","joinedAt":3},"user":{"id":"5","username":"b"}},{"member":{"userId":"4","guildId":"1","joinedAt":3},"user":{"id":"4","username":"a"}}],"voiceStates":[],"permissions":"8","channelPermissions":[]})",
         R"({"guild":{"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"inviteOnly"},"channels":[],"roles":[],"members":[{"member":{"userId":"5","guildId":"1","nick":null,"roleIds":[],"joinedAt":3},"user":{"id":"5","username":"b","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false}},{"member":{"userId":"4","guildId":"1","nick":null,"roleIds":[],"joinedAt":3},"user":{"id":"4","username":"a","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false}}],"voiceStates":[],"permissions":"8","channelPermissions":[],"presences":[],"presenceVersion":0})"},
        {R"({"guild":{"id":"1","name":"g","ownerId":"2","plan":"free"},"channels":[],"roles":[],"members":[],"voiceStates":[],"permissions":"8","channelPermissions":[],"presenceVersion":null})",
         R"(error: invalid type: null, expected u64)"},
    });
}

// The records as every source reads them: array forms of users, devices, conversations
// and GIF renditions, the embed's loose text, colours and times, the settings documents
// and the writers' left-out keys.
TEST(SharedRecords, UsersEmbedsAndSettingsFromEverySource) {
    // A presence may be null, but an object has to be a full presence. One without a status isn't
    // dropped, as a tag would be: it refuses the relationship.
    expect_rewrites<m::Relationship>({
        {R"({"user":{"id":"1","username":"u"},"kind":"friend","since":0,"presence":{"userId":"1"}})",
         R"(error: missing field `status`)"},
    });
    // The message lists the accepted names in order, so adding a status also changes this expected
    // text.
    expect_rewrites<m::PresenceUpdate>({
        {R"({"userId":"1","status":"idle"})", R"({"userId":"1","status":"idle","version":0})"},
        {R"({"userId":"1","status":"away"})",
         R"(error: unknown variant `away`, expected one of `online`, `idle`, `doNotDisturb`, `offline`)"},
    });
    // The form can't stand in for a missing platform. In array form the platform alone is enough,
    // and the form is then left out of the output.
    expect_rewrites<m::Device>({
        {R"({"platform":"amiga"})", R"({"platform":"unknown"})"},
        {R"({"form":"phone"})", R"(error: missing field `platform`)"},
        {R"(["windows"])", R"({"platform":"windows"})"},
    });
    expect_rewrites<m::DmChannel>({
        {R"(["1",[],null,null])", R"(error: invalid length 4, expected struct DmChannel with 5 elements)"},
    });
    // Six elements are enough here, and `bot` falls to false. The later decorations are absent and
    // aren't written.
    expect_rewrites<m::User>({
        {R"(["7","ann",null,null,null,null])",
         R"({"id":"7","username":"ann","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})"},
    });
    // The fourth element is the size, which an object may leave out, but an array has to give it
    // to reach the required content type in fifth place.
    expect_rewrites<m::GifMedia>({
        {R"(["u",1,2,0])", R"(error: invalid length 4, expected struct GifMedia with 5 elements)"},
    });
    expect_rewrites<m::Gif>({});
    // Blank text counts as absent, yet spaces around real text are kept. Titles accept scalars, so
    // `2.50` becomes `2.5`. A field with empty name and value stays. Colors can be numbers,
    // decimal text or hex: `#FF0000` is 255 times 65536, or 16711680. Times with an offset are
    // converted: 01:00:00.250 at +01:00 is 250 milliseconds. A time before 1970, a bare date and
    // digits in quotes are refused, while empty text means no time.
    expect_rewrites<m::Embed>({
        {R"({"title":"   ","description":" Hi "})", R"({"description":" Hi "})"},
        {R"({"title":true})", R"({"title":"true"})"},
        {R"({"title":2.50})", R"({"title":"2.5"})"},
        {R"({"title":{}})", R"(error: data did not match any variant of untagged enum Stringish)"},
        {R"({"image":null,"thumbnail":{"url":" "},"footer":{"iconUrl":"i"}})", R"({})"},
        {R"({"fields":[{"name":"","value":""}]})", R"({"fields":[{"name":"","value":""}]})"},
        {R"({"color":16711680})", R"({"color":16711680})"},
        {R"({"color":"#FF0000"})", R"({"color":16711680})"},
        {R"({"color":"0xff0000"})", R"({"color":16711680})"},
        {R"({"color":" 16711680 "})", R"({"color":16711680})"},
        {R"({"color":null})", R"({})"},
        {R"({"color":"#"})", R"(error: color: a number, or "#rrggbb")"},
        {R"({"color":"red"})", R"(error: color: a number, or "#rrggbb")"},
        {R"({"color":"#ff00zz"})", R"(error: color: a number, or "#rrggbb")"},
        {R"({"color":1.5})", R"(error: color: a number, or "#rrggbb")"},
        {R"({"color":true})", R"(error: color: a number, or "#rrggbb")"},
        {R"({"timestamp":0})", R"({"timestamp":0})"},
        {R"({"timestamp":""})", R"({})"},
        {R"({"timestamp":"1970-01-01T00:00:01Z"})", R"({"timestamp":1000})"},
        {R"({"timestamp":"1970-01-01T01:00:00.250+01:00"})", R"({"timestamp":250})"},
        {R"({"timestamp":"1969-12-31T23:59:59Z"})", R"(error: timestamp: Unix milliseconds or RFC 3339)"},
        {R"({"timestamp":"2024-01-02"})", R"(error: timestamp: Unix milliseconds or RFC 3339)"},
        {R"({"timestamp":"12345"})", R"(error: timestamp: Unix milliseconds or RFC 3339)"},
        {R"({"timestamp":-5})", R"(error: data did not match any variant of untagged enum Raw)"},
    });
    // An interaction needs its message. Null is refused when it is met, so the valid user after it
    // doesn't matter.
    expect_rewrites<m::Interaction>({
        {R"({"id":"1","guildId":"2","channelId":"3","message":null,"customId":"c","user":{"id":"5","username":"u"}})",
         R"(error: invalid type: null, expected struct Message)"},
    });
    // Settings left out are filled in, which makes the output much longer than the input. The key
    // `+42` is written as `42`. Of two entries for channel 2 the later wins, so its level is
    // `none`. The array `[false]` sets just the first type, `message`, and the others stay true.
    // Guilds come out by numeric id, so 9 precedes 10 although it would follow it as text.
    expect_rewrites<m::NotificationSettings>({
        {R"({"guilds":{"+42":{"muteUntil":"9999-12-31T23:59:59Z"}}})",
         R"({"global":{"desktop":true,"mobilePush":true,"types":{"message":true,"mention":true,"reply":true,"dm":true,"friendRequest":true,"nudge":true,"reaction":true},"previews":true,"sound":true,"quietWhenDnd":true,"quietPhoneOnDesktop":true},"guilds":{"42":{"level":"inherit","muteUntil":"9999-12-31T23:59:59Z","categories":{},"channels":{}}},"dms":{}})"},
        {R"({"guilds":{"1":{"channels":{"2":{"level":"all"},"2":{"level":"none"}}}}})",
         R"({"global":{"desktop":true,"mobilePush":true,"types":{"message":true,"mention":true,"reply":true,"dm":true,"friendRequest":true,"nudge":true,"reaction":true},"previews":true,"sound":true,"quietWhenDnd":true,"quietPhoneOnDesktop":true},"guilds":{"1":{"level":"inherit","muteUntil":null,"categories":{},"channels":{"2":{"level":"none","muteUntil":null}}}},"dms":{}})"},
        {R"({"global":{"types":[false]}})",
         R"({"global":{"desktop":true,"mobilePush":true,"types":{"message":false,"mention":true,"reply":true,"dm":true,"friendRequest":true,"nudge":true,"reaction":true},"previews":true,"sound":true,"quietWhenDnd":true,"quietPhoneOnDesktop":true},"guilds":{},"dms":{}})"},
        {R"({"guilds":{"10":{},"9":{}}})",
         R"({"global":{"desktop":true,"mobilePush":true,"types":{"message":true,"mention":true,"reply":true,"dm":true,"friendRequest":true,"nudge":true,"reaction":true},"previews":true,"sound":true,"quietWhenDnd":true,"quietPhoneOnDesktop":true},"guilds":{"9":{"level":"inherit","muteUntil":null,"categories":{},"channels":{}},"10":{"level":"inherit","muteUntil":null,"categories":{},"channels":{}}},"dms":{}})"},
    });
    // Unknown sound names become `unknown` and aren't refused. Status colors are free text: a null
    // one is dropped, but `not a colour` passes through unchecked, so whoever uses the value has
    // to cope with it. An empty `off` list is left out, and the missing set becomes `klasik`.
    expect_rewrites<m::Preferences>({
        {R"({"sounds":{"off":["newerEvent"],"set":"ocean"},"statusColors":{"online":"#00ff00","idle":null,"offline":"not a colour"}})",
         R"({"sounds":{"set":"unknown","off":["unknown"]},"statusColors":{"online":"#00ff00","offline":"not a colour"}})"},
        {R"({"sounds":{"off":[]}})", R"({"sounds":{"set":"klasik"}})"},
    });
    // `left` is accepted and then left out, so it can't be told from a channel that gave no
    // alignment. `center` differs from that default and is written.
    expect_rewrites<m::Channel>({
        {R"({"id":"1","guildId":"2","name":"c","position":0,"kind":"text","nameAlign":"left"})",
         R"({"id":"1","guildId":"2","kind":"text","name":"c","parentId":null,"position":0,"topic":null,"voice":null,"permissionOverwrites":[]})"},
        {R"({"id":"1","guildId":"2","name":"c","position":0,"kind":"text","nameAlign":"center"})",
         R"({"id":"1","guildId":"2","kind":"text","name":"c","parentId":null,"position":0,"topic":null,"voice":null,"permissionOverwrites":[],"nameAlign":"center"})"},
    });
    // A null path reads as no path and leaves no key behind.
    expect_rewrites<m::VoiceSettings>({
        {R"({"audioProfile":"voice","maxBitrateKbps":5,"path":null})",
         R"({"maxUsers":null,"audioProfile":"voice","maxBitrateKbps":5,"forcePushToTalk":false})"},
    });
    // The mute time is kept to the millisecond and written as text again, not as a number. When
    // there is none, the key stays with null, which differs from the keys other records drop.
    expect_rewrites<m::DmNotificationSettings>({
        {R"({"muteUntil":"1970-01-02T00:00:00.123Z"})", R"({"muteUntil":"1970-01-02T00:00:00.123Z"})"},
        {R"({"muteUntil":null})", R"({"muteUntil":null})"},
    });
    // A null level is refused (the text reader words it as the JSON library does).
    for (const auto s : sources) {
        // Comparing just the prefix lets each source word the refusal in its own way while still
        // requiring that all of them refuse.
        EXPECT_TRUE(rewrite<m::NotificationSettings>(R"({"guilds":{"1":{"level":null}}})", s).starts_with("error: "));
    }
}

}  // namespace
