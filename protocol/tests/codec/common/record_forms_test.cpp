// The records of replies and payloads in both the keyed and the array form, from every
// source: which array lengths are complete, which keys are required in which order,
// which decorations read as none on a fault, and the catch-all names.

#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/gifs.hpp"
#include "oru/codec/message/interactions.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/codec/voice/voice.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

// Each pair holds an input and the text expected after reading it and writing it back, or "error:
// " and the exact message, so both key order and defaults are pinned. A second argument to
// expect_rewrites limits a table to the listed sources. In the join response, keys come out in a
// fixed order whatever the input order: "direct" given before "connectionId" is still written
// last. A null is fine for connectionId but refused for p2pIceServers, where leaving the key out
// gives an empty list. Seven array elements are enough, as the last three positions have defaults.
TEST(RecordForms, VoiceJoinGifsPollsUsersAndRoles) {
    expect_rewrites<m::VoiceJoinResponse>({
        {R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":1,"iceServers":[],"grants":{"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":false}})",
         R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":1,"iceServers":[],"grants":{"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":false,"maxMusicBitrateKbps":null,"canPublishCamera":false,"canStreamP2p":false},"connectionId":null,"p2pIceServers":[],"direct":null})"},
        {R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":1,"iceServers":[],"grants":{"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":false},"direct":null,"connectionId":null})",
         R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":1,"iceServers":[],"grants":{"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":false,"maxMusicBitrateKbps":null,"canPublishCamera":false,"canStreamP2p":false},"connectionId":null,"p2pIceServers":[],"direct":null})"},
        {R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":1,"iceServers":[],"grants":{"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":false},"p2pIceServers":null})",
         R"(error: invalid type: null, expected a sequence)"},
        {R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":1,"iceServers":[],"grants":{"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":false},"connectionId":5})",
         R"(error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string)"},
        {R"(["u","t","r","i",1,[],{"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":false}])",
         R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":1,"iceServers":[],"grants":{"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":false,"maxMusicBitrateKbps":null,"canPublishCamera":false,"canStreamP2p":false},"connectionId":null,"p2pIceServers":[],"direct":null})"},
        {R"(["u","t","r","i",1,[]])", R"(error: invalid length 6, expected struct VoiceJoinResponse with 10 elements)"},
    });
    // Missing pairs become an empty list, but the timing numbers have no default, so dropping
    // renewSecs fails the record. The value 4294967296 is 2^32, one above the largest u32, and
    // must be refused, not wrapped to 0.
    expect_rewrites<m::DirectVoiceJoin>({
        {R"({"iceServers":[],"maxMembers":2,"leaseSecs":1,"renewSecs":1,"connectTimeoutSecs":1})",
         R"({"iceServers":[],"maxMembers":2,"leaseSecs":1,"renewSecs":1,"connectTimeoutSecs":1,"pairs":[]})"},
        {R"({"iceServers":[],"maxMembers":2,"leaseSecs":1,"connectTimeoutSecs":1})",
         R"(error: missing field `renewSecs`)"},
        {R"({"iceServers":[],"maxMembers":4294967296,"leaseSecs":1,"renewSecs":1,"connectTimeoutSecs":1})",
         R"(error: invalid value: integer `4294967296`, expected u32)"},
    });
    // An unlisted name falls back to "unknown" without failing. A name may also arrive as an
    // object with one key and a null value, and it is written back as the plain string.
    expect_rewrites<m::DirectPairState>({
        {R"("closed")", R"("unknown")"},
        {R"({"connected":null})", R"("connected")"},
    });
    // Array elements are matched by position and not by type, so swapping the list and the number
    // fails at the first element. Both positions are required: one element reports length 1.
    expect_rewrites<m::DirectVoiceRoom>({
        {R"([[],30])", R"({"pairs":[],"leaseSecs":30})"},
        {R"([30,[]])", R"(error: invalid type: integer `30`, expected a sequence)"},
        {R"([[]])", R"(error: invalid length 1, expected struct DirectVoiceRoom with 2 elements)"},
    });
    // The length in an array error is the position of the first required element that is absent,
    // not the number of elements given. Here two elements report length 3, because position 2 has
    // a default and is passed over, and position 3 is the first that must be there. The title may
    // be left out but not be null, while still and blur accept null and are then omitted. The id
    // "0042" keeps its leading zeros because it is plain text here, not a decimal id.
    expect_rewrites<m::Gif>({
        {R"({"provider":"p","id":"g","url":"u","preview":{"url":"u","width":1,"height":2,"contentType":"x"},"full":{"url":"u","width":1,"height":2,"contentType":"x"}})",
         R"({"provider":"p","id":"g","url":"u","preview":{"url":"u","width":1,"height":2,"contentType":"x"},"full":{"url":"u","width":1,"height":2,"contentType":"x"},"attribution":""})"},
        {R"({"provider":"p","id":"g","url":"u","preview":{"url":"u","width":1,"height":2,"contentType":"x"},"full":{"url":"u","width":1,"height":2,"contentType":"x"},"title":null})",
         R"(error: invalid type: null, expected a string)"},
        {R"({"provider":"p","id":"g","url":"u","preview":null,"full":{"url":"u","width":1,"height":2,"contentType":"x"}})",
         R"(error: invalid type: null, expected struct GifMedia)"},
        {R"({"provider":"p","id":"0042","url":"u","preview":{"url":"u","width":1,"height":2,"contentType":"x"},"full":{"url":"u","width":1,"height":2,"contentType":"x"},"still":null,"blur":null})",
         R"({"provider":"p","id":"0042","url":"u","preview":{"url":"u","width":1,"height":2,"contentType":"x"},"full":{"url":"u","width":1,"height":2,"contentType":"x"},"attribution":""})"},
        {R"(["p","g"])", R"(error: invalid length 3, expected struct Gif with 9 elements)"},
    });
    // Three elements report length 4: position 3 is size, which has a default, and position 4 is
    // the required contentType. An absent size is fine, as the previews above show, but an
    // explicit null is not.
    expect_rewrites<m::GifMedia>({
        {R"({"url":"u","width":1,"height":2,"contentType":"x","size":null})",
         R"(error: invalid type: null, expected u64)"},
        {R"(["u",1,2])", R"(error: invalid length 4, expected struct GifMedia with 5 elements)"},
    });
    // When several keys are absent, the error names the first one in declaration order: with both
    // answers and expiresAt gone, it is answers. In the array form, position 2 is a flag with a
    // default, so two elements fail at position 3, which is expiresAt. Results and totalVoters are
    // written even when they were not sent, as an empty list and 0.
    expect_rewrites<m::Poll>({
        {R"({"question":"q","expiresAt":0})", R"(error: missing field `answers`)"},
        {R"({"question":"q"})", R"(error: missing field `answers`)"},
        {R"(["q",[],false,5])", R"({"question":"q","answers":[],"expiresAt":5,"results":[],"totalVoters":0})"},
        {R"(["q",[]])", R"(error: invalid length 3, expected struct Poll with 7 elements)"},
    });
    // Two elements make a complete answer, and nothing is written for what was left out.
    expect_rewrites<m::PollAnswer>({
        {R"([1,"a"])", R"({"id":1,"text":"a"})"},
    });
    // The second position has no default, so one element fails at length 1 instead of giving a
    // count of 0.
    expect_rewrites<m::PollResult>({
        {R"([1])", R"(error: invalid length 1, expected struct PollResult with 3 elements)"},
    });
    // The nullable profile fields behave differently in the two forms. With keys they may be
    // absent and are written as null, but in an array their places must be filled, so six elements
    // are complete and five fail at position 5. An empty badges list is not written back. Input
    // that ends inside the tag's string must still fail: forgiving a bad tag does not extend to
    // broken JSON.
    expect_rewrites<m::User>({
        {R"({"username":"u"})", R"(error: missing field `id`)"},
        {R"({})", R"(error: missing field `id`)"},
        {R"({"id":"1","username":"u","tier":"velmora","badges":[]})",
         R"({"id":"1","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false,"tier":"velmora"})"},
        {R"({"id":"1","username":"u","tag":{"guildId":"1","text":"x})", R"(error: EOF while parsing a string)"},
        {R"(["1","u",null,null,null,null])",
         R"({"id":"1","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})"},
        {R"(["1","u",null,null,null])", R"(error: invalid length 5, expected struct User with 12 elements)"},
        {R"(["1","u"])", R"(error: invalid length 2, expected struct User with 12 elements)"},
    });
    // Unknown keys such as "x" are skipped. All eight fields are required, so an array of seven
    // fails at the last one and an empty array at position 0. An empty name is accepted, but a
    // null name is not, and position may be negative.
    expect_rewrites<m::Role>({
        {R"({"id":"1","guildId":"2","name":"","color":0,"position":-1,"permissions":"0","hoist":true,"mentionable":true,"x":1})",
         R"({"id":"1","guildId":"2","name":"","color":0,"position":-1,"permissions":"0","hoist":true,"mentionable":true})"},
        {R"({"id":"1","guildId":"2","name":"r","color":0,"position":0,"permissions":"0"})",
         R"(error: missing field `hoist`)"},
        {R"(["1","2","r",0,0,"0",false])", R"(error: invalid length 7, expected struct Role with 8 elements)"},
        {R"([])", R"(error: invalid length 0, expected struct Role with 8 elements)"},
        {R"({"id":"1","guildId":"2","name":null,"color":0,"position":0,"permissions":"0","hoist":true,"mentionable":true})",
         R"(error: invalid type: null, expected a string)"},
    });
    // A repeated key is refused even when its first value was dropped (a value tree keeps
    // one pair per key).
    expect_rewrites<m::User>(
        {
            {R"({"id":"1","username":"u","tag":5,"tag":null})", "error: duplicate field `tag`"},
            {R"({"id":"1","username":"u","displayName":null,"displayName":"x"})",
             "error: duplicate field `displayName`"},
        },
        {Source::text, Source::content});
}

// This group covers records with forgiving parts, where a bad or blank value is dropped, next to
// strict ones, where the same kind of fault fails the whole record. When changing a field, check
// which of the two it belongs to.
TEST(RecordForms, EmbedsEmojisGuildsVoiceStatesMembersAndVoiceSettings) {
    // Blank text counts as none, but other text keeps its spaces, so " x " survives. Color text is
    // trimmed, then read as hex after "#" or "0x" and as decimal otherwise: "255" gives 255, while
    // "0000ff" fails for lack of a prefix. The limit is the u32 range, not six digits, so
    // "#ffffffff" gives 4294967295 and one more fails. A timestamp needs an offset and a real
    // date; 01:00:00.25 at +01:00 is 00:00:00.25 UTC, hence 250. An author with a blank name is
    // dropped together with its url.
    expect_rewrites<m::Embed>({
        {R"([])", R"({})"},
        {R"({"title":"  "})", R"({})"},
        {R"({"title":" x "})", R"({"title":" x "})"},
        {R"({"color":"#0000ff"})", R"({"color":255})"},
        {R"({"color":"0x0000FF"})", R"({"color":255})"},
        {R"({"color":"255"})", R"({"color":255})"},
        {R"({"color":" #0000FF "})", R"({"color":255})"},
        {R"({"color":255.0})", R"({"color":255})"},
        {R"({"color":"0000ff"})", R"(error: color: a number, or "#rrggbb")"},
        {R"({"color":"0x"})", R"(error: color: a number, or "#rrggbb")"},
        {R"({"color":"-1"})", R"(error: color: a number, or "#rrggbb")"},
        {R"({"color":2.5})", R"(error: color: a number, or "#rrggbb")"},
        {R"({"color":"#ffffffff"})", R"({"color":4294967295})"},
        {R"({"color":"#100000000"})", R"(error: color: a number, or "#rrggbb")"},
        {R"({"timestamp":1000})", R"({"timestamp":1000})"},
        {R"({"timestamp":"1970-01-01 01:00:00.25+01:00"})", R"({"timestamp":250})"},
        {R"({"timestamp":"2024-02-29T12:00:00Z"})", R"({"timestamp":1709208000000})"},
        {R"({"timestamp":"2023-02-29T00:00:00Z"})", R"(error: timestamp: Unix milliseconds or RFC 3339)"},
        {R"({"timestamp":"2024-01-01T00:00:00"})", R"(error: timestamp: Unix milliseconds or RFC 3339)"},
        {R"({"timestamp":" "})", R"({})"},
        {R"({"timestamp":1.5})", R"(error: data did not match any variant of untagged enum Raw)"},
        {R"({"author":{"name":"  ","url":"u"}})", R"({})"},
        {R"({"author":{"name":"a","icon_url":"i","icon":"z"}})", R"({"author":{"name":"a","iconUrl":"i"}})"},
        {R"({"image":{},"thumbnail":{"url":null},"footer":{"text":0}})", R"({"footer":{"text":"0"}})"},
        {R"({"fields":[{"name":"n","inline":null}]})", R"({"fields":[{"name":"n","value":""}]})"},
        {R"(["t","d"])", R"({"title":"t","description":"d"})"},
    });
    // Key matching is case-sensitive, so "Name":5 is an unknown key and its wrong type does no
    // harm. The animated flag may be absent but not null, whereas the fifth array position accepts
    // null. Three elements are complete, and a false flag is not written back.
    expect_rewrites<m::CustomEmoji>({
        {R"({"id":"1","guildId":"2","name":"e"})", R"({"id":"1","guildId":"2","name":"e"})"},
        {R"({"id":"1"})", R"(error: missing field `guildId`)"},
        {R"({"id":"1","guildId":"2","name":"e","animated":null})", R"(error: invalid type: null, expected a boolean)"},
        {R"({"id":"1","guildId":"2","name":"e","Name":5,"other":[{}]})", R"({"id":"1","guildId":"2","name":"e"})"},
        {R"(["1","2","e"])", R"({"id":"1","guildId":"2","name":"e"})"},
        {R"(["1","2"])", R"(error: invalid length 2, expected struct CustomEmoji with 5 elements)"},
        {R"(["1","2","e",false,null])", R"({"id":"1","guildId":"2","name":"e"})"},
        {R"("e")", R"(error: invalid type: string "e", expected struct CustomEmoji)"},
    });
    // A tag with no style gets the full default style, but a style that is present must carry both
    // background and textColor; without textColor the whole tag is dropped and the guild still
    // reads. Inside a valid style, a bad gradient or emoji is dropped alone, and unknown shape and
    // font names fall back to "pill" and "sans". Icon and banner must hold a place in the array
    // form, so five elements fail and six pass, with access defaulting to "inviteOnly".
    expect_rewrites<m::Guild>({
        {R"({"id":"1","name":"g","ownerId":"2","plan":"free","tag":{"text":"t"}})",
         R"({"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"inviteOnly","tag":{"text":"t","style":{"shape":"pill","font":"sans","background":5195493,"textColor":16777215}}})"},
        {R"({"id":"1","name":"g","ownerId":"2","plan":"free","tag":{"text":"t","style":{"background":1,"textColor":2,"gradient":5,"emoji":[]}}})",
         R"({"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"inviteOnly","tag":{"text":"t","style":{"shape":"pill","font":"sans","background":1,"textColor":2}}})"},
        {R"({"id":"1","name":"g","ownerId":"2","plan":"free","tag":{"text":"t","style":{"background":1}}})",
         R"({"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"inviteOnly"})"},
        {R"({"id":"1","name":"g","ownerId":"2","plan":"free","tag":{"text":"t","style":{"background":1,"textColor":2,"shape":"blob","font":"comic"}}})",
         R"({"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"inviteOnly","tag":{"text":"t","style":{"shape":"pill","font":"sans","background":1,"textColor":2}}})"},
        {R"({"id":"1","name":"g","ownerId":"2","plan":"free","limits":null,"category":null,"locale":null})",
         R"({"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"inviteOnly"})"},
        {R"({"id":"1","name":"g"})", R"(error: missing field `ownerId`)"},
        {R"(["1","g","2","free",null,null])",
         R"({"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"inviteOnly"})"},
        {R"(["1","g","2","free",null])", R"(error: invalid length 5, expected struct Guild with 13 elements)"},
        {R"({"id":"1","name":"g","ownerId":"2","plan":"free","tag":{"text":"t})",
         R"(error: EOF while parsing a string)"},
    });
    // Device has no catch-all: an absent device reads as "desktop", but the unknown name "watch"
    // fails the record. The twelve-element array stops just after movedBy, and device and camera
    // then take their defaults. The stream key is left out when there is none, and an object that
    // is never closed is an error even though its last value was complete.
    expect_rewrites<m::VoiceState>({
        {R"({"guildId":"1","userId":"2","stream":{"mode":"server"}})",
         R"({"guildId":"1","userId":"2","channelId":null,"selfMute":false,"selfDeaf":false,"serverMute":false,"serverDeaf":false,"streaming":false,"watching":[],"away":false,"movedBy":null,"device":"desktop","camera":false,"stream":{"mode":"server"}})"},
        {R"({"guildId":"1","userId":"2","stream":{"mode":"p2p"})", R"(error: EOF while parsing an object)"},
        {R"({"guildId":"1","userId":"2","device":"mobile","watching":[]})",
         R"({"guildId":"1","userId":"2","channelId":null,"selfMute":false,"selfDeaf":false,"serverMute":false,"serverDeaf":false,"streaming":false,"watching":[],"away":false,"movedBy":null,"device":"mobile","camera":false})"},
        {R"({"guildId":"1","userId":"2","device":"watch"})",
         R"(error: unknown variant `watch`, expected `desktop` or `mobile`)"},
        {R"(["1","2",null,false,false,false,false,false,null,[],false,null])",
         R"({"guildId":"1","userId":"2","channelId":null,"selfMute":false,"selfDeaf":false,"serverMute":false,"serverDeaf":false,"streaming":false,"watching":[],"away":false,"movedBy":null,"device":"desktop","camera":false})"},
        {R"(["1","2"])", R"(error: invalid length 2, expected struct VoiceState with 17 elements)"},
    });
    // Role ids may be absent, which gives an empty list, but not null. Nick is nullable and is
    // written as null when absent. In the array form joinedAt is at position 4, so four elements
    // stop just short of it. A member's tag gets the same default style as a guild's.
    expect_rewrites<m::Member>({
        {R"({"userId":"1","guildId":"2","joinedAt":0,"roleIds":[],"nick":null})",
         R"({"userId":"1","guildId":"2","nick":null,"roleIds":[],"joinedAt":0})"},
        {R"({"userId":"1","guildId":"2","joinedAt":0,"roleIds":null})",
         R"(error: invalid type: null, expected a sequence)"},
        {R"({"userId":"1"})", R"(error: missing field `guildId`)"},
        {R"({"userId":"1","guildId":"2","joinedAt":0,"tag":{"text":"t"}})",
         R"({"userId":"1","guildId":"2","nick":null,"roleIds":[],"joinedAt":0,"tag":{"text":"t","style":{"shape":"pill","font":"sans","background":5195493,"textColor":16777215}}})"},
        {R"(["1","2",null,[],5])", R"({"userId":"1","guildId":"2","nick":null,"roleIds":[],"joinedAt":5})"},
        {R"(["1","2",null,[]])", R"(error: invalid length 4, expected struct Member with 8 elements)"},
    });
    // The same null is accepted for maxUsers and refused for maxBitrateKbps, because the first is
    // nullable and the second is a plain u32. Three elements are complete and forcePushToTalk then
    // reads as false.
    expect_rewrites<m::VoiceSettings>({
        {R"({"audioProfile":"hdVoice","maxBitrateKbps":null})", R"(error: invalid type: null, expected u32)"},
        {R"([null,"voice",5])",
         R"({"maxUsers":null,"audioProfile":"voice","maxBitrateKbps":5,"forcePushToTalk":false})"},
        {R"([null,"voice"])", R"(error: invalid length 2, expected struct VoiceSettings with 5 elements)"},
    });
    // A field needs its name only; a missing value reads as empty text and is still written.
    expect_rewrites<m::EmbedField>({{R"(["n"])", R"({"name":"n","value":""})"}});
}

// These records mix keys that are written even when empty with keys that are left out. Clients see
// that difference, so the expected texts spell out every null and empty list.
TEST(RecordForms, ChannelsRepliesAttachmentsAndMessages) {
    // Position is a signed 32-bit number: -5 is fine, 2147483648 is 2^31 and one too large, and
    // 1.5 is refused, not rounded. An unknown nameAlign is dropped, while "unknown" is itself a
    // valid kind and is written back. Permission overwrites may be left out of either form, but an
    // explicit null is an error. Eight array elements are therefore enough.
    expect_rewrites<m::Channel>({
        {R"({"id":"1","guildId":"2","kind":"text","name":"c","position":0})",
         R"({"id":"1","guildId":"2","kind":"text","name":"c","parentId":null,"position":0,"topic":null,"voice":null,"permissionOverwrites":[]})"},
        {R"({"id":"1","guildId":"2","kind":"text","name":"c"})", R"(error: missing field `position`)"},
        {R"({"id":"1","guildId":"2","kind":"text"})", R"(error: missing field `name`)"},
        {R"({"id":"1","guildId":"2","kind":"text","name":"c","position":-5})",
         R"({"id":"1","guildId":"2","kind":"text","name":"c","parentId":null,"position":-5,"topic":null,"voice":null,"permissionOverwrites":[]})"},
        {R"({"id":"1","guildId":"2","kind":"text","name":"c","position":2147483648})",
         R"(error: invalid value: integer `2147483648`, expected i32)"},
        {R"({"id":"1","guildId":"2","kind":"text","name":"c","position":1.5})",
         R"(error: invalid type: floating point `1.5`, expected i32)"},
        {R"({"id":"1","guildId":"2","kind":"unknown","name":"c","position":0})",
         R"({"id":"1","guildId":"2","kind":"unknown","name":"c","parentId":null,"position":0,"topic":null,"voice":null,"permissionOverwrites":[]})"},
        {R"({"id":"1","guildId":"2","kind":{"voice":null},"name":"c","position":0})",
         R"({"id":"1","guildId":"2","kind":"voice","name":"c","parentId":null,"position":0,"topic":null,"voice":null,"permissionOverwrites":[]})"},
        {R"({"id":"1","guildId":"2","kind":"text","name":"c","position":0,"nameAlign":"middle"})",
         R"({"id":"1","guildId":"2","kind":"text","name":"c","parentId":null,"position":0,"topic":null,"voice":null,"permissionOverwrites":[]})"},
        {R"({"id":"1","guildId":"2","kind":"text","name":"c","position":0,"permissionOverwrites":null})",
         R"(error: invalid type: null, expected a sequence)"},
        {R"({"id":"1","guildId":"2","kind":"text","name":"c","position":0,"permissionOverwrites":[]})",
         R"({"id":"1","guildId":"2","kind":"text","name":"c","parentId":null,"position":0,"topic":null,"voice":null,"permissionOverwrites":[]})"},
        {R"(["1","2","text","c",null,0,null,null])",
         R"({"id":"1","guildId":"2","kind":"text","name":"c","parentId":null,"position":0,"topic":null,"voice":null,"permissionOverwrites":[]})"},
    });
    // Only messageId is required; snippet defaults to empty text and is still written. A voice
    // duration of 0 must be kept, since 0 is a value and not the same as absent. Both ends of the
    // u32 range are checked for attachmentCount: -1 and 2^32 fail.
    expect_rewrites<m::MessageReply>({
        {R"({})", R"(error: missing field `messageId`)"},
        {R"({"messageId":"1","attachmentCount":-1})", R"(error: invalid value: integer `-1`, expected u32)"},
        {R"({"messageId":"1","attachmentCount":4294967296})",
         R"(error: invalid value: integer `4294967296`, expected u32)"},
        {R"({"messageId":"1","voiceDurationMs":0})", R"({"messageId":"1","snippet":"","voiceDurationMs":0})"},
        {R"({"messageId":"1","deleted":null})", R"(error: invalid type: null, expected a boolean)"},
        {R"(["1"])", R"({"messageId":"1","snippet":""})"},
        {R"([])", R"(error: invalid length 0, expected struct MessageReply with 9 elements)"},
    });
    // The size is 64 bits wide, so 1099511627776, which is 2^40, must come through unchanged. The
    // missing filename is reported before the missing sizeBytes, following declaration order.
    // Content type, width and height may be absent as keys but hold places in the array, so six
    // elements are needed. Null url, placeholder and hd are accepted and then not written.
    expect_rewrites<m::Attachment>({
        {R"({"id":"1","filename":"f"})", R"(error: missing field `sizeBytes`)"},
        {R"({"id":"1"})", R"(error: missing field `filename`)"},
        {R"({"id":"1","filename":"f","sizeBytes":-1})", R"(error: invalid value: integer `-1`, expected u64)"},
        {R"({"id":"1","filename":"f","sizeBytes":1.5})", R"(error: invalid type: floating point `1.5`, expected u64)"},
        {R"({"id":"1","filename":"f","sizeBytes":1099511627776})",
         R"({"id":"1","filename":"f","contentType":null,"sizeBytes":1099511627776,"width":null,"height":null})"},
        {R"({"id":"1","filename":"f","sizeBytes":1,"url":null,"placeholder":null,"hd":null})",
         R"({"id":"1","filename":"f","contentType":null,"sizeBytes":1,"width":null,"height":null})"},
        {R"(["1","f",null,5,null,null])",
         R"({"id":"1","filename":"f","contentType":null,"sizeBytes":5,"width":null,"height":null})"},
        {R"(["1","f",null,5,null])", R"(error: invalid length 5, expected struct Attachment with 11 elements)"},
    });
    // The waveform is text, and an empty one is valid. A list of samples is refused, and a
    // negative duration fails instead of wrapping.
    expect_rewrites<m::VoiceInfo>({
        {R"({"durationMs":1,"waveform":[1]})", R"(error: invalid type: sequence, expected a string)"},
        {R"({"durationMs":1,"waveform":""})", R"({"durationMs":1,"waveform":""})"},
        {R"({"durationMs":-1,"waveform":""})", R"(error: invalid value: integer `-1`, expected u32)"},
    });
    // Every optional part may be null on input, but the output differs: nonce and editedAt are
    // written as null, while reply, author, poll and the rest are left out. Lists and flags take
    // the opposite rule and refuse null, though they may be absent. Attachments and mentions are
    // written even when empty. Ids inside mentions must be decimal strings, so the number 1 fails.
    // An unknown key is skipped whatever the depth of its value.
    expect_rewrites<m::Message>({
        {R"({"id":"1","channelId":"2","authorId":"3"})", R"(error: missing field `content`)"},
        {R"({"channelId":"2","authorId":"3"})", R"(error: missing field `id`)"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","nonce":null,"editedAt":null,"reply":null,"author":null,"poll":null,"language":null,"webhookId":null,"webhookAvatarUrl":null,"gif":null})",
         R"({"id":"1","channelId":"2","authorId":"3","content":"","nonce":null,"editedAt":null,"attachments":[],"mentions":[]})"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","attachments":null})",
         R"(error: invalid type: null, expected a sequence)"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","mentions":null})",
         R"(error: invalid type: null, expected a sequence)"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","components":null})",
         R"(error: invalid type: null, expected a sequence)"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","reactions":null})",
         R"(error: invalid type: null, expected a sequence)"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","embeds":null})",
         R"(error: invalid type: null, expected a sequence)"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","ephemeral":null})",
         R"(error: invalid type: null, expected a boolean)"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","plain":null})",
         R"(error: invalid type: null, expected a boolean)"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","editedAt":"5"})",
         R"(error: invalid type: string "5", expected u64)"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","mentions":[1]})",
         R"(error: invalid type: integer `1`, expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","extra":[[[{"a":[[]]}]]]})",
         R"({"id":"1","channelId":"2","authorId":"3","content":"","nonce":null,"editedAt":null,"attachments":[],"mentions":[]})"},
        {R"({"id":"1","channelId":"2","authorId":"3","content":"","author":{"id":"9","username":"u"}})",
         R"({"id":"1","channelId":"2","authorId":"3","content":"","nonce":null,"editedAt":null,"attachments":[],"mentions":[],"author":{"id":"9","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false}})"},
    });
    // The high-resolution variant's link may be left off the array form with its file name.
    expect_rewrites<m::HdImage>({
        {R"(["1"])", R"(error: invalid length 3, expected struct HdImage with 7 elements)"},
        {R"(["1","f",null,5,1,2,"x"])", R"({"id":"1","filename":"f","size":5,"width":1,"height":2,"contentType":"x"})"},
    });
    // The first parentId is null, which is also what an absent key gives. The repeat must still be
    // noticed, so the reader has to remember that the key was seen and not just compare the value
    // with its default.
    expect_rewrites<m::Channel>(
        {
            {R"({"id":"1","guildId":"2","kind":"text","name":"c","position":0,"parentId":null,"parentId":"5"})",
             "error: duplicate field `parentId`"},
        },
        {Source::text, Source::content});
    // Snippet has a default, so here too a repeat must be told apart from a field that still holds
    // its initial value.
    expect_rewrites<m::MessageReply>(
        {{R"({"messageId":"1","snippet":"a","snippet":"b"})", "error: duplicate field `snippet`"}},
        {Source::text, Source::content});
    // Only the "error: " prefix is checked for a number in place of a kind, which leaves the
    // wording free to differ between sources. What matters is that the number is refused by each
    // of them and does not fall back to "unknown".
    for (const auto s : sources) {
        EXPECT_TRUE(rewrite<m::Channel>(R"({"id":"1","guildId":"2","kind":1,"name":"c","position":0})", s)
                        .starts_with("error: "));
    }
}

// Most of these are small records nested in others, so the errors come from the inner record and
// are passed up unchanged: a target without an id reports the id, not the target.
TEST(RecordForms, ReactionsRowsOverwritesAndPresences) {
    // The emoji's id is written as null when absent. The third array position has a default, so an
    // emoji and a count are enough.
    expect_rewrites<m::Reaction>({
        {R"({"emoji":{"name":"x"},"count":2})", R"({"emoji":{"id":null,"name":"x"},"count":2})"},
        {R"({})", R"(error: missing field `emoji`)"},
        {R"([{"name":"x"},2])", R"({"emoji":{"id":null,"name":"x"},"count":2})"},
        {R"([{"name":"x"}])", R"(error: invalid length 1, expected struct Reaction with 3 elements)"},
    });
    // An unknown key with a nested list is skipped as a whole.
    expect_rewrites<m::RawEmoji>({
        {R"({"id":null,"name":"x","extra":[1,[2]]})", R"({"id":null,"name":"x"})"},
    });
    // Components must be present, though the list may be empty. The expected text also pins the
    // singular "1 element" for a record with a single field.
    expect_rewrites<m::ActionRow>({
        {R"({"components":[]})", R"({"components":[]})"},
        {R"({})", R"(error: missing field `components`)"},
        {R"([])", R"(error: invalid length 0, expected struct ActionRow with 1 element)"},
    });
    // The target's type may come after its id, or with unknown keys between them, and is written
    // first in any case. The target may also be an array of type and id. Permission bits travel as
    // decimal strings, so the number 768 is refused; a leading plus is accepted and lost on
    // writing, so "+16" comes back as "16".
    expect_rewrites<m::PermissionOverwrite>({
        {R"({"target":{"type":"role","id":"1"},"allow":"768","deny":"0"})",
         R"({"target":{"type":"role","id":"1"},"allow":"768","deny":"0"})"},
        {R"({"target":{"id":"1","type":"member"},"allow":"0","deny":"0"})",
         R"({"target":{"type":"member","id":"1"},"allow":"0","deny":"0"})"},
        {R"({"target":{"type":"role","x":[1],"id":"1"},"allow":"0","deny":"0"})",
         R"({"target":{"type":"role","id":"1"},"allow":"0","deny":"0"})"},
        {R"({"target":{"type":"role"},"allow":"0","deny":"0"})", R"(error: missing field `id`)"},
        {R"({"target":{"type":"role","id":"1"},"allow":768,"deny":"0"})",
         R"(error: invalid type: integer `768`, expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"allow":"0","deny":"0"})", R"(error: missing field `target`)"},
        {R"({"target":{"type":"role","id":"1"}})", R"(error: missing field `allow`)"},
        {R"([{"type":"role","id":"1"},"0","0"])", R"({"target":{"type":"role","id":"1"},"allow":"0","deny":"0"})"},
        {R"([{"type":"role","id":"1"},"0"])",
         R"(error: invalid length 2, expected struct PermissionOverwrite with 3 elements)"},
        {R"([["member","7"],"+16","0"])", R"({"target":{"type":"member","id":"7"},"allow":"16","deny":"0"})"},
    });
    // Version defaults to 0 and is written even then, whereas an absent devices list is not
    // written. A null form in a device reads as absent. With nothing given, userId is named first,
    // then status, and those two alone make a complete array.
    expect_rewrites<m::PresenceUpdate>({
        {R"({"userId":"1","status":"online","devices":[{"platform":"linux"}]})",
         R"({"userId":"1","status":"online","version":0,"devices":[{"platform":"linux"}]})"},
        {R"({"userId":"1","status":"online","devices":[{"platform":"linux","form":null}]})",
         R"({"userId":"1","status":"online","version":0,"devices":[{"platform":"linux"}]})"},
        {R"({"userId":1,"status":"online"})",
         R"(error: invalid type: integer `1`, expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"status":"online"})", R"(error: missing field `userId`)"},
        {R"({"userId":"1"})", R"(error: missing field `status`)"},
        {R"({})", R"(error: missing field `userId`)"},
        {R"(["1","idle"])", R"({"userId":"1","status":"idle","version":0})"},
        {R"(["1"])", R"(error: invalid length 1, expected struct PresenceUpdate with 5 elements)"},
    });
    // The platform has no default, so an empty array fails at position 0.
    expect_rewrites<m::Device>({
        {R"([])", R"(error: invalid length 0, expected struct Device with 2 elements)"},
    });
    // The sources are limited for the same reason as in the other duplicate-key tables: a value
    // tree has already merged the pair before the record is read.
    expect_rewrites<m::Reaction>({{R"({"emoji":{"name":"x"},"count":1,"count":2})", "error: duplicate field `count`"}},
                                 {Source::text, Source::content});
    // The repeat is refused although version is an optional key with a default.
    expect_rewrites<m::PresenceUpdate>(
        {
            {R"({"userId":"1","status":"idle","version":1,"version":2})", "error: duplicate field `version`"},
        },
        {Source::text, Source::content});
}

// Buffered content keeps the JSON library's own texts for over-long arrays ("N elements
// in sequence"), repeated keys and one-key name objects, and reads variant indexes.
TEST(RecordForms, BufferedContentForms) {
    // Preferences has two positions, and a third element fails even though the first two are fine.
    // Repeated names in the "off" list are merged, unlike repeated keys, which are errors. An
    // absent sound set reads as "klasik".
    expect_rewrites<m::Preferences>(
        {
            {R"([{},{},1])", R"(error: invalid length 3, expected 2 elements in sequence)"},
            {R"({"sounds":{"off":["mute","mute"]}})", R"({"sounds":{"set":"klasik","off":["mute"]}})"},
        },
        {Source::content});
    // The null in the first position is accepted, so the failure comes from the extra element
    // alone. The message uses the singular "element" for a limit of one.
    expect_rewrites<m::DmNotificationSettings>(
        {
            {R"([null,1])", R"(error: invalid length 2, expected 1 element in sequence)"},
        },
        {Source::content});
    // Text is not converted to a boolean, so "true" in quotes fails. A null level is refused as
    // well, because a name must be a string or a one-key object; leaving the key out is the way to
    // say nothing.
    expect_rewrites<m::NotificationSettings>(
        {
            {R"({"global":{"quietWhenDnd":"true"}})", R"(error: invalid type: string "true", expected a boolean)"},
            {R"({"guilds":{"1":{"level":null}}})", R"(error: invalid type: null, expected string or map)"},
        },
        {Source::content});
    // This fixes the order of all nine positions. Five neighbours are empty lists, so swapping two
    // of them in the code would pass here unnoticed; permissions at position 5 and presenceVersion
    // at position 8 are the ones that carry a value.
    expect_rewrites<m::GuildSnapshot>(
        {
            {R"([{"id":"1","name":"g","ownerId":"2","plan":"free"},[],[],[],[],"8",[],[],9])",
             R"({"guild":{"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"inviteOnly"},"channels":[],"roles":[],"members":[],"voiceStates":[],"permissions":"8","channelPermissions":[],"presences":[],"presenceVersion":9})"},
        },
        {Source::content});
    // Access and category have a catch-all and read new names as "unknown", but plan does not, and
    // its error lists the names it accepts. The catch-all covers names only: the number 2 as
    // access is still an error. A bad tag of 5 would be dropped on its own, yet the second tag key
    // must fail the record, so repeats are checked apart from the value.
    expect_rewrites<m::Guild>(
        {
            {R"({"id":"1","name":"g","ownerId":"2","plan":"free","access":"hidden","category":"Art"})",
             R"({"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"unknown","category":"unknown"})"},
            {R"({"id":"1","name":"g","ownerId":"2","plan":"free","access":{"closed":null}})",
             R"({"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null,"access":"closed"})"},
            {R"({"id":"1","name":"g","ownerId":"2","plan":"free","access":2})",
             R"(error: invalid type: integer `2`, expected string or map)"},
            {R"({"id":"1","name":"g","ownerId":"2","plan":"enterprise"})",
             R"(error: unknown variant `enterprise`, expected one of `free`, `standard`, `pro`, `community`, `internal`)"},
            {R"({"id":"1","name":"g","ownerId":"2","plan":"free","tag":5,"tag":null})",
             R"(error: duplicate field `tag`)"},
            {R"({"id":"1","name":"g","ownerId":"2","plan":"free","memberTags":0})",
             R"(error: invalid type: integer `0`, expected a boolean)"},
        },
        {Source::content});
    // Keys may come in any order, but the array form takes the member first. With the user in
    // front, its object is read as a member, and the first key it lacks is userId.
    expect_rewrites<m::GuildMember>(
        {
            {R"({"user":{"id":"1","username":"u"},"member":{"userId":"1","guildId":"2","joinedAt":3}})",
             R"({"member":{"userId":"1","guildId":"2","nick":null,"roleIds":[],"joinedAt":3},"user":{"id":"1","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false}})"},
            {R"([{"id":"1","username":"u"},{"userId":"1","guildId":"2","joinedAt":3}])",
             R"(error: missing field `userId`)"},
        },
        {Source::content});
    // The key differs in one letter's case, so it counts as unknown and the real guildId is
    // reported missing.
    expect_rewrites<m::Role>(
        {
            {R"({"id":"1","guildID":"2","name":"r","color":0,"position":0,"permissions":"0","hoist":true,"mentionable":true})",
             R"(error: missing field `guildId`)"},
        },
        {Source::content});
    // A short array keeps the "expected struct" wording in buffered content; the "in sequence"
    // wording is for arrays that are too long.
    expect_rewrites<m::PollResult>(
        {
            {R"([1])", R"(error: invalid length 1, expected struct PollResult with 3 elements)"},
        },
        {Source::content});
    // One element reports length 2 because position 1 has a default and position 2 is the first
    // required one left. A null kind is refused, not treated as absent.
    expect_rewrites<m::Interaction>(
        {
            {R"(["1"])", R"(error: invalid length 2, expected struct Interaction with 7 elements)"},
            {R"({"kind":null})", R"(error: invalid type: null, expected string or map)"},
        },
        {Source::content});
    // An id and an empty list fill two of the five positions, and the third has no default.
    expect_rewrites<m::DmChannel>(
        {
            {R"(["1",[]])", R"(error: invalid length 2, expected struct DmChannel with 5 elements)"},
        },
        {Source::content});
    // Position order is user, kind, since. The nested user is itself in keyed form, so the two
    // forms can be mixed, and its defaults are filled in.
    expect_rewrites<m::Relationship>(
        {
            {R"([{"id":"1","username":"u"},"incoming",5])",
             R"({"user":{"id":"1","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false},"kind":"incoming","since":5})"},
        },
        {Source::content});
    // Here four elements are given and size is filled, so position 4, the content type, is the one
    // reported. The count and the position agree, unlike in the three-element case for the same
    // record.
    expect_rewrites<m::GifMedia>(
        {
            {R"(["u",1,2,3])", R"(error: invalid length 4, expected struct GifMedia with 5 elements)"},
        },
        {Source::content});
    // Three elements report length 4: role ids at position 3 have a default, and joinedAt at
    // position 4 does not.
    expect_rewrites<m::Member>(
        {
            {R"(["1","2",null])", R"(error: invalid length 4, expected struct Member with 8 elements)"},
        },
        {Source::content});
    // Image sizes without a url leave nothing to show, so the image is dropped, as is a thumbnail
    // given as an empty array. Short hex is not widened as in CSS: "#fff" is plain 0xfff, which is
    // 4095. An object as color is an error, so the forgiveness for images does not apply to
    // colors.
    expect_rewrites<m::Embed>(
        {
            {R"([])", R"({})"},
            {R"({"image":{"width":1,"height":2},"thumbnail":[]})", R"({})"},
            {R"({"color":"#fff"})", R"({"color":4095})"},
            {R"({"color":{}})", R"(error: data did not match any variant of untagged enum Stringish)"},
            {R"({"timestamp":"2024-01-02T03:04:05.678Z"})", R"({"timestamp":1704164645678})"},
        },
        {Source::content});
    // Position 3 is the content, so an author object placed there fails as text. An empty reply
    // fails the whole message with the reply's own error; it is not dropped like a bad tag.
    expect_rewrites<m::Message>(
        {
            {R"(["1","2","3",{"id":"1","username":"u"}])", R"(error: invalid type: map, expected a string)"},
            {R"({"id":"1","channelId":"2","authorId":"3","content":"","reply":{}})",
             R"(error: missing field `messageId`)"},
        },
        {Source::content});
    // A bare string is not accepted as shorthand for an emoji with that name.
    expect_rewrites<m::Reaction>(
        {
            {R"({"emoji":"x","count":1})", R"(error: invalid type: string "x", expected struct RawEmoji)"},
        },
        {Source::content});
    // The "type" key is not part of the button itself: it is skipped on reading and missing from
    // the output. A style given as a one-key object is written back as its name.
    expect_rewrites<m::Button>(
        {
            {R"({"type":"button","style":"primary","label":"l"})", R"({"style":"primary","label":"l"})"},
            {R"({"style":{"link":null},"label":"l"})", R"({"style":"link","label":"l"})"},
        },
        {Source::content});
    // A broken voice part fails the attachment. Null would have been the way to say there is none,
    // as with the other optional parts.
    expect_rewrites<m::Attachment>(
        {
            {R"({"id":"1","filename":"f","sizeBytes":1,"voice":{}})", R"(error: missing field `durationMs`)"},
        },
        {Source::content});
    // The size key is "size" here, not "sizeBytes" as in an attachment. Neither input has a
    // filename, and the errors name later keys, so the filename must stay optional.
    expect_rewrites<m::HdImage>(
        {
            {R"({"id":"1","sizeBytes":1,"width":1,"height":2,"contentType":"x"})", R"(error: missing field `size`)"},
            {R"({"id":"1","size":1,"width":1,"height":2,"ContentType":"x"})", R"(error: missing field `contentType`)"},
        },
        {Source::content});
    // The waveform is passed through as it came, with no decoding, so a reader of this field must
    // be ready for text that is not base64.
    expect_rewrites<m::VoiceInfo>(
        {
            {R"({"durationMs":1,"waveform":"!!not base64"})", R"({"durationMs":1,"waveform":"!!not base64"})"},
        },
        {Source::content});
    // Names are case-sensitive, so "Linux" reads as "unknown" although "linux" is known. Both
    // fields have the catch-all, and it is written back as "unknown", which loses the name
    // received.
    expect_rewrites<m::Device>(
        {
            {R"(["ios","phone"])", R"({"platform":"ios","form":"phone"})"},
            {R"({"platform":"Linux","form":"tv"})", R"({"platform":"unknown","form":"unknown"})"},
        },
        {Source::content});
    // An absent version gives 0, but null is not taken as absent.
    expect_rewrites<m::PresenceUpdate>(
        {
            {R"({"userId":"1","status":"idle","version":null})", R"(error: invalid type: null, expected u64)"},
        },
        {Source::content});
    // In an array the type may be an index, 0 for role and so on, and must be below 2, the number
    // of names. The type is settled before the id is read, even if it comes later: with a bad id
    // "x" and a bad type, the type is the one reported. A repeated id is refused.
    expect_rewrites<m::OverwriteTarget>(
        {
            {R"({"type":"role","id":"1","id":"2"})", R"(error: duplicate field `id`)"},
            {R"([0,"5"])", R"({"type":"role","id":"5"})"},
            {R"([2,"5"])", R"(error: invalid value: integer `2`, expected variant index 0 <= i < 2)"},
            {R"({"id":"x","type":"everyone"})", R"(error: unknown variant `everyone`, expected `role` or `member`)"},
        },
        {Source::content});
    // A bad tag followed by null is reported as a repeat, so the first value's fault does not hide
    // the second key. With no guildId the update has no subject and fails, even though a null tag
    // is valid.
    expect_rewrites<m::GuildTagUpdate>(
        {
            {R"({"guildId":"1","tag":5,"tag":null})", R"(error: duplicate field `tag`)"},
            {R"({"tag":null})", R"(error: missing field `guildId`)"},
        },
        {Source::content});
    // The catch-all applies to an unknown name only. A known name carrying a value, as in
    // {"closed":1}, and a bare number are both errors.
    expect_rewrites<m::JoinRequestStatus>(
        {
            {R"("accepted")", R"("unknown")"},
            {R"({"closed":1})", R"(error: invalid type: integer `1`, expected unit)"},
            {R"(3)", R"(error: invalid type: integer `3`, expected string or map)"},
        },
        {Source::content});
    // The two fields use different catch-all names: an unknown path becomes "unknown", an unknown
    // reason becomes "other". Neither has a default in the array form, so three elements fail at
    // position 3.
    expect_rewrites<m::VoiceRoomReset>(
        {
            {R"({"guildId":"1","channelId":"2","path":"relay","reason":"timeout"})",
             R"({"guildId":"1","channelId":"2","path":"unknown","reason":"other"})"},
            {R"(["1","2","server"])", R"(error: invalid length 3, expected struct VoiceRoomReset with 4 elements)"},
        },
        {Source::content});
    // The record holds a single element, so a second id is refused, not ignored.
    expect_rewrites<m::DmDelete>(
        {
            {R"(["12","13"])", R"(error: invalid length 2, expected 1 element in sequence)"},
        },
        {Source::content});
    // Kind and reason meet the same fault differently. A value on kind's "end" fails the signal,
    // while the same fault on reason, or a boolean there, just reads as no reason and the key is
    // left out. A repeated reason still fails, even when the first was a value of 7 that would
    // have been dropped. The array has nine positions with kind at position 6, and a tenth element
    // is an error.
    expect_rewrites<m::P2pSignal>(
        {
            {R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":{"end":null},"reason":{"expired":null}})",
             R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":"end","reason":"expired"})"},
            {R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":{"end":1}})",
             R"(error: invalid type: integer `1`, expected unit)"},
            {R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":"end","reason":{"expired":1}})",
             R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":"end"})"},
            {R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":"end","reason":true})",
             R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":"end"})"},
            {R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":"end","reason":7,"reason":"stopped"})",
             R"(error: duplicate field `reason`)"},
            {R"(["1","2","3","4","5",null,"offer",null,null,1])",
             R"(error: invalid length 10, expected 9 elements in sequence)"},
        },
        {Source::content});
    // Unlike a bad value in a peer signal's reason, an unknown reason name here is kept as
    // "other", and an unknown kind as "unknown", so a signal with new names still reads and keeps
    // its ids.
    expect_rewrites<m::DirectSignal>(
        {
            {R"({"pairId":"1","guildId":"2","channelId":"3","offererId":"4","answererId":"5","kind":"watch","reason":"stopped"})",
             R"({"pairId":"1","guildId":"2","channelId":"3","offererId":"4","answererId":"5","kind":"unknown","reason":"other"})"},
        },
        {Source::content});
}

}  // namespace
