// The shared records as the guild, member, voice and message replies carry them:
// which array elements may be left off, which keys are required, and which keys the
// writers leave out.

#include "oru/codec/account/user.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/guild/webhook.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/voice/voice.hpp"
#include "codec_test_support.hpp"

#include <gtest/gtest.h>

namespace {

namespace m = oru::model;
using namespace codec_test;

struct Case {
    std::string_view doc;
    std::string_view expected;  // the record written back, or "error: " and the message
};

template <class T>
void expect_cases(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        for (const auto s : sources) {
            EXPECT_EQ(rewrite<T>(c.doc, s), c.expected) << source_name(s) << ": " << c.doc;
        }
    }
}

TEST(SharedRecords, AttachmentAndReplyWriteTheirFixedKeysAndLeaveOutTheRest) {
    expect_cases<m::Attachment>({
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
    expect_cases<m::MessageReply>({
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

TEST(SharedRecords, AttachmentMedia) {
    expect_cases<m::HdImage>({
        {R"({"id":"5","size":10,"width":4294967295,"height":1,"contentType":"image/png"})",
         R"({"id":"5","filename":"","size":10,"width":4294967295,"height":1,"contentType":"image/png"})"},
        {R"({"id":"5","url":null,"size":10,"width":1,"height":1,"contentType":"x","filename":"f"})",
         R"({"id":"5","filename":"f","size":10,"width":1,"height":1,"contentType":"x"})"},
        {R"({"id":"5","size":10,"width":4294967296,"height":1,"contentType":"x"})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"(["5","f",null,10,1,1])", "error: invalid length 6, expected struct HdImage with 7 elements"},
    });
    expect_cases<m::VoiceInfo>({
        {R"({"waveform":"","durationMs":7})", R"({"durationMs":7,"waveform":""})"},
        {R"({"durationMs":7})", "error: missing field `waveform`"},
    });
}

TEST(SharedRecords, ButtonsPollsAndReactionsLeaveOutEmptyAndFalseKeys) {
    expect_cases<m::ActionRow>({
        {R"({"components":[{"style":"secondary","label":"","customId":"go","type":"button"}]})",
         R"({"components":[{"type":"button","style":"secondary","customId":"go"}]})"},
        {R"({"components":[{"type":"select","options":[1]}]})", R"({"components":[{"type":"unknown"}]})"},
    });
    expect_cases<m::Poll>({
        {R"({"question":"q","answers":[{"id":255,"text":"a"}],"expiresAt":9})",
         R"({"question":"q","answers":[{"id":255,"text":"a"}],"expiresAt":9,"results":[],"totalVoters":0})"},
        {R"(["q",[],true,9,true,[{"answerId":1,"count":2,"me":false},[3,4,true]],5])",
         R"({"question":"q","answers":[],"allowMultiselect":true,"expiresAt":9,"closed":true,)"
         R"("results":[{"answerId":1,"count":2},{"answerId":3,"count":4,"me":true}],"totalVoters":5})"},
        {R"(["q",[],true])", "error: invalid length 3, expected struct Poll with 7 elements"},
    });
    expect_cases<m::Reaction>({
        {R"({"emoji":{"id":"3","name":"party"},"count":2})", R"({"emoji":{"id":"3","name":"party"},"count":2})"},
        {R"([["4","x"],1,true])", R"({"emoji":{"id":"4","name":"x"},"count":1,"me":true})"},
        {R"({"emoji":{},"count":-1})", "error: invalid value: integer `-1`, expected u32"},
    });
    expect_cases<m::Gif>({
        {R"({"provider":"p","id":"g","url":"u","preview":["a",1,1,0,"image/gif"],"full":["b",2,2,5,"image/gif"]})",
         R"({"provider":"p","id":"g","url":"u","preview":{"url":"a","width":1,"height":1,"size":0,)"
         R"("contentType":"image/gif"},"full":{"url":"b","width":2,"height":2,"size":5,"contentType":"image/gif"},)"
         R"("attribution":""})"},
    });
}

TEST(SharedRecords, PresenceAndDevicesLeaveOutEmptyListsAndAbsentForms) {
    expect_cases<m::PresenceUpdate>({
        {R"({"userId":"7","status":"online"})", R"({"userId":"7","status":"online","version":0})"},
        {R"({"userId":"7","status":"idle","devices":[],"platforms":[]})", R"({"userId":"7","status":"idle","version":0})"},
        {R"({"userId":"7","status":"online","devices":[{"platform":"windows","form":"desktop"},["ios"]]})",
         R"({"userId":"7","status":"online","version":0,"devices":[{"platform":"windows","form":"desktop"},)"
         R"({"platform":"ios"}]})"},
        {R"({"userId":"7","status":"online","devices":null})", "error: invalid type: null, expected a sequence"},
        {R"({"userId":"7","status":"invisible"})",
         "error: unknown variant `invisible`, expected one of `online`, `idle`, `doNotDisturb`, `offline`"},
    });
    expect_cases<m::Device>({
        {R"({"platform":"beos","form":null})", R"({"platform":"unknown"})"},
        {"[]", "error: invalid length 0, expected struct Device with 2 elements"},
    });
}

TEST(SharedRecords, RolesRelationshipsAndConversationsRequireWhatTheyCarry) {
    expect_cases<m::Role>({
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
    expect_cases<m::Relationship>({
        {R"({"user":{"id":"1","username":"u"},"kind":"friend"})", "error: missing field `since`"},
    });
    expect_cases<m::DmChannel>({
        {R"({"id":"1"})", "error: missing field `recipients`"},
        {R"(["1",[],null,null])", "error: invalid length 4, expected struct DmChannel with 5 elements"},
        {R"(["1",[],null,null,null])", R"({"id":"1","recipients":[],"ownerId":null,"name":null,"lastMessageId":null})"},
    });
}

TEST(SharedRecords, GuildRecordsOfTheFrontEnd) {
    expect_cases<m::Webhook>({
        {R"({"id":"1","guildId":"2","channelId":"3","name":"w","avatar":null,"createdAt":4})",
         R"({"id":"1","guildId":"2","channelId":"3","name":"w","createdAt":4})"},
    });
    expect_cases<m::CustomEmoji>({
        {R"(["1","2","e"])", R"({"id":"1","guildId":"2","name":"e"})"},
        {R"({"id":"1","guildId":"2","name":"e","animated":true,"creatorId":"9"})",
         R"({"id":"1","guildId":"2","name":"e","animated":true,"creatorId":"9"})"},
        {R"(["1","2"])", "error: invalid length 2, expected struct CustomEmoji with 5 elements"},
    });
    expect_cases<m::Invite>({
        {R"({"code":"c","guildId":"1","maxUses":null,"uses":0,"createdAt":5})",
         R"({"code":"c","guildId":"1","channelId":null,"inviterId":null,"maxUses":null,"uses":0,"expiresAt":null,)"
         R"("createdAt":5})"},
        {R"({"code":"c","guildId":"1","createdAt":5})", "error: missing field `uses`"},
        {R"({"code":"c","guildId":"1","uses":0,"maxUses":-1,"createdAt":5})",
         "error: invalid value: integer `-1`, expected u32"},
    });
    expect_cases<m::Channel>({
        {R"(["1","2","text","general",null,0,null,null])",
         R"({"id":"1","guildId":"2","kind":"text","name":"general","parentId":null,"position":0,"topic":null,)"
         R"("voice":null,"permissionOverwrites":[]})"},
        {R"(["1","2","text","general",null,0,null])",
         "error: invalid length 7, expected struct Channel with 10 elements"},
        {R"({"id":"1","guildId":"2","kind":"forum","name":"n","position":2147483648})",
         "error: invalid value: integer `2147483648`, expected i32"},
    });
    expect_cases<m::Guild>({
        {R"({"id":"1","name":"g","ownerId":"2","plan":"pro","limits":{"max_members":50,"max_everything":1}})",
         R"({"id":"1","name":"g","ownerId":"2","plan":"pro","icon":null,"banner":null,"access":"inviteOnly",)"
         R"("limits":{"max_members":50}})"},
        {R"({"id":"1","name":"g","ownerId":"2","plan":"pro","limits":{"max_members":"lots"}})",
         R"(error: expected a whole number or "unlimited")"},
        {R"({"id":"1","name":"g","ownerId":"2","plan":"pro","limits":"none"})",
         R"(error: invalid type: string "none", expected an object of entitlement values)"},
    });
}

TEST(SharedRecords, GuildSnapshotLeavesOutEmptyCountsAndLists) {
    m::GuildSnapshot s;
    s.guild.name = "g";
    s.presence_version = 3;
    const auto bare = json::to_text(s);
    EXPECT_TRUE(bare.ends_with(R"("permissions":"0","channelPermissions":[],"presences":[],"presenceVersion":3})"))
        << bare;
    s.open_reports = 2;
    s.emojis.push_back(m::CustomEmoji{m::Snowflake{1}, m::Snowflake{2}, "e", false, std::nullopt});
    const auto counted = json::to_text(s);
    EXPECT_TRUE(counted.ends_with(
        R"("presenceVersion":3,"openReports":2,"emojis":[{"id":"1","guildId":"2","name":"e"}]})"))
        << counted;
}

TEST(SharedRecords, VoiceStateArrayNeedsItsFirstTwelveElements) {
    expect_cases<m::VoiceState>({
        {R"(["1","2",null,false,false,false,false,false,null,[],false,null])",
         R"({"guildId":"1","userId":"2","channelId":null,"selfMute":false,"selfDeaf":false,"serverMute":false,)"
         R"("serverDeaf":false,"streaming":false,"streamingSince":null,"watching":[],"away":false,"movedBy":null,)"
         R"("connectionId":null,"device":"desktop","camera":false,"cameraSource":null,"stream":null})"},
        {R"(["1","2",null,false,false,false,false,false,null,[],false])",
         "error: invalid length 11, expected struct VoiceState with 17 elements"},
        {R"(["1","2",null,true])", "error: invalid length 4, expected struct VoiceState with 17 elements"},
        {R"({"guildId":"1","userId":"2","watching":[5]})",
         "error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"guildId":"1","userId":"2","device":"tablet"})",
         "error: unknown variant `tablet`, expected `desktop` or `mobile`"},
    });
    EXPECT_EQ(message_of<m::VoiceState>(R"({"guildId":"1","userId":"2","stream":{"mode":"server")"),
              "EOF while parsing an object");
}

}  // namespace

namespace {

TEST(SharedRecords, TagEmojiHasNoIdWhenItIsAUnicodeEmoji) {
    expect_cases<m::GuildTag>({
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
    expect_cases<m::ActionRow>({
        {R"([[["button","link","Docs",null,null,"https://d"]]])",
         R"({"components":[{"type":"button","style":"link","label":"Docs","url":"https://d"}]})"},
        {R"([[["button","danger"],["spinner"]]])",
         R"({"components":[{"type":"button","style":"danger"},{"type":"unknown"}]})"},
        {R"([[[]]])", "error: missing field `type`"},
        {R"([[["button"]]])", "error: invalid length 0, expected struct Button with 6 elements"},
    });
    // Only held content takes a whole number as a component's type.
    for (const auto s : {Source::text, Source::value})
        EXPECT_EQ(rewrite<m::ActionRow>(R"([[[7]]])", s), "error: invalid type: integer `7`, expected variant identifier");
    EXPECT_EQ(rewrite<m::ActionRow>(R"([[[7]]])", Source::content), R"({"components":[{"type":"unknown"}]})");
    EXPECT_NE(rewrite<m::ActionRow>(R"([[["spinner",1]]])").find("error: invalid length 1"), std::string::npos);
    expect_cases<m::Guild>({
        {R"(["1","g","2","pro",null,null])",
         R"({"id":"1","name":"g","ownerId":"2","plan":"pro","icon":null,"banner":null,"access":"inviteOnly"})"},
        {R"(["1","g","2","pro",null])", "error: invalid length 5, expected struct Guild with 13 elements"},
    });
}

}  // namespace
