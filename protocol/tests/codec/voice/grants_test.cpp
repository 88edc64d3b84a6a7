// Voice join grants, direct and peer-to-peer grants, and voice channel statistics.

#include "oru/codec/voice/grants.hpp"

#include <cmath>

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

// JSON for join replies, grants, ICE servers, direct pairs, peer-to-peer answers and region lists
// is read into model values, and either the fields or the exact error text are checked. The string
// constants at the top are shared fragments: the grants object is complete, while the join text
// has no outer braces so that a test can append keys before closing it. must_read supplies a value
// that has to parse, message_of and expect_errors compare failures, and expect_rewrites compares
// the text written back. Loops over the sources repeat the same checks for each way of feeding the
// reader.
const std::string grants = R"({"canSubscribe":true,"canPublishSources":["microphone"],"maxBitrateKbps":64,)"
                           R"("audioProfile":"voice","forcePushToTalk":false})";
// Holds all seven required keys and ends right after the grants object. An appended ,"grants":null
// is therefore a duplicate, while ,"direct":{...} adds an optional key.
const std::string required_join = R"("url":"wss://m","token":"tok","room":"v_1_2","identity":"u1","expiresAt":9,)"
                                  R"("iceServers":[{"urls":["stun:s"]}],"grants":)" +
                                  grants;

TEST(VoiceJoinResponse, TheSevenRequiredKeysGiveAGrant) {
    for (const auto s : sources) {
        const auto join = must_read<m::VoiceJoinResponse>("{" + required_join + "}", s);
        EXPECT_EQ(join.room, "v_1_2");
        // Absent optional keys take different forms: connection_id and direct stay unset, but
        // p2p_ice_servers becomes an empty list.
        EXPECT_EQ(join.connection_id, std::nullopt);
        EXPECT_TRUE(join.p2p_ice_servers.empty());
        EXPECT_EQ(join.direct, std::nullopt);
        EXPECT_EQ(join.ice_servers, (std::vector<m::IceServer>{{{"stun:s"}, std::nullopt, std::nullopt}}));
        EXPECT_FALSE(join.grants.can_publish_camera);
        EXPECT_EQ(join.grants.max_music_bitrate_kbps, std::nullopt);
    }
    // In the array form values are matched by position, with grants seventh. Seven elements are
    // enough; the three optional ones after it take their defaults.
    const auto arr = must_read<m::VoiceJoinResponse>(R"(["u","t","r","i",1,[],)" + grants + "]");
    EXPECT_EQ(arr.identity, "i");
    // Errors surface as the input is read, before the check for missing keys: expiresAt of -1 is
    // reported although iceServers and grants are absent too. In the same way the repeated grants
    // key is refused as a duplicate before its null is looked at. The six-element array stops at
    // grants, yet the message names all 10 elements.
    expect_errors<m::VoiceJoinResponse>({
        {R"(["u","t","r","i",1,[]])", "invalid length 6, expected struct VoiceJoinResponse with 10 elements"},
        {R"({"url":"u","room":"r"})", "missing field `token`"},
        {"{" + required_join + R"(,"grants":null})", "duplicate field `grants`"},
        {R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":1,"iceServers":[],"grants":null})",
         "invalid type: null, expected struct VoiceGrants"},
        {"{" + required_join + R"(,"p2pIceServers":null})", "invalid type: null, expected a sequence"},
        {"{" + required_join + R"(,"connectionId":5})",
         "invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        // A misspelt key is an unlisted key, so the real one is missing.
        {R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":1,"IceServers":[],"grants":)" + grants + "}",
         "missing field `iceServers`"},
    });
    // The largest u64, 2^64 - 1, must survive exactly; passing through a double or a signed
    // integer would change it.
    EXPECT_EQ(must_read<m::VoiceJoinResponse>(R"({"url":"u","token":"t","room":"r","identity":"i",)"
                                              R"("expiresAt":18446744073709551615,"iceServers":[],"grants":)" +
                                              grants + "}")
                  .expires_at,
              18446744073709551615ull);
}

TEST(VoiceJoinResponse, TheTokenAndCredentialsStayOutOfTheDiagnosticForm) {
    // The token and the credential carry distinctive values, so a plain text search of the
    // diagnostic form can tell whether either one leaked.
    const auto join = must_read<m::VoiceJoinResponse>(
        R"({"url":"u","token":"room-secret","room":"r","identity":"i","expiresAt":1,)"
        R"("iceServers":[{"urls":[],"username":"n","credential":"turn-secret"}],"grants":)" +
        grants + "}");
    const std::string debug = json::debug_text(join);
    EXPECT_EQ(debug.find("room-secret"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("turn-secret"), std::string::npos) << debug;
}

TEST(VoiceGrants, EnumerationsAndTheirFailures) {
    // Ends with a comma and lacks canPublishSources and audioProfile, which each case supplies.
    const std::string head = R"({"canSubscribe":true,"maxBitrateKbps":1,"forcePushToTalk":true,)";
    // An object with one name and a null value, {"studio":null}, reads the same as the plain
    // string "studio".
    const auto g = must_read<m::VoiceGrants>(head + R"("canPublishSources":[],"audioProfile":{"studio":null}})");
    EXPECT_EQ(g.audio_profile, m::AudioProfile::studio);
    EXPECT_TRUE(g.can_publish_sources.empty());
    // Names are matched by exact case and unlisted ones fail, also inside the source list. The
    // value 4294967296 is 2^32, one more than u32 holds, and is refused before the missing
    // audioProfile is noticed. The four-element array is one short of the five required values. A
    // null canStreamP2p fails, although leaving the key out is allowed.
    expect_errors<m::VoiceGrants>({
        {head + R"("canPublishSources":[],"audioProfile":"HdVoice"})",
         "unknown variant `HdVoice`, expected one of `voice`, `hdVoice`, `studio`"},
        {head + R"("canPublishSources":[],"audioProfile":1})", "expected value"},
        {head + R"("canPublishSources":["microphone","camera"],"audioProfile":"voice"})",
         "unknown variant `camera`, expected one of `microphone`, `screenShare`, `screenShareAudio`"},
        {head + R"("canPublishSources":[],"audioProfile":"voice","canStreamP2p":null})",
         "invalid type: null, expected a boolean"},
        {R"({"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"[true,[],1,\"voice\"]", "invalid length 4, expected struct VoiceGrants with 8 elements"},
    });
}

TEST(IceServer, UrlsMustBeAList) {
    // An empty list satisfies the required key, and the absent username and credential stay unset,
    // so the result equals a default IceServer.
    EXPECT_EQ(must_read<m::IceServer>(R"({"urls":[]})"), m::IceServer{});
    // A lone string is not taken as a list of one. The empty array fails at position 0, where the
    // required urls belong.
    expect_errors<m::IceServer>({
        {R"({"urls":"stun:x"})", "invalid type: string \"stun:x\", expected a sequence"},
        {"[]", "invalid length 0, expected struct IceServer with 3 elements"},
    });
}

TEST(DirectGrants, PairsStatesAndRequiredKeys) {
    // The closing brace is left off so that pairs can be appended; adding just "}" already makes a
    // valid grant.
    const std::string direct_head =
        R"({"iceServers":[],"maxMembers":4,"leaseSecs":60,"renewSecs":30,"connectTimeoutSecs":10)";
    EXPECT_TRUE(must_read<m::DirectVoiceJoin>(direct_head + "}").pairs.empty());
    // Pair states are read leniently: "closed" is not a known name and becomes unknown instead of
    // failing the grant. The second pair uses the object form of a name.
    const auto d = must_read<m::DirectVoiceJoin>(
        direct_head + R"(,"pairs":[{"pairId":"1","peerId":"2","offererId":"2","state":"closed"},)"
                      R"({"pairId":"3","peerId":"4","offererId":"3","state":{"connected":null}}]})");
    EXPECT_EQ(d.pairs.at(0).state, m::DirectPairState::unknown);
    EXPECT_EQ(d.pairs.at(1).state, m::DirectPairState::connected);
    // Leaving pairs out gives an empty list, but an explicit null is an error.
    expect_errors<m::DirectVoiceJoin>({
        {direct_head + R"(,"pairs":null})", "invalid type: null, expected a sequence"},
        {R"({"iceServers":[],"maxMembers":4,"leaseSecs":60})", "missing field `renewSecs`"},
        {R"({"iceServers":[],"maxMembers":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    });
    // Leniency covers unlisted state names only, so a null state still fails. Ids must be decimal
    // strings; the bare number 1 is refused.
    expect_errors<m::DirectPair>({
        {R"({"pairId":"1","peerId":"2","offererId":"2","state":null})", "expected value"},
        {R"({"pairId":1})", "invalid type: integer `1`, expected an unsigned 64-bit integer as a decimal string"},
        {"{}", "missing field `pairId`"},
    });
    // A direct grant inside the join reply; a failure there fails the whole join.
    const auto join = must_read<m::VoiceJoinResponse>("{" + required_join + R"(,"direct":)" + direct_head + "}}");
    // The assertion ends the test here if the grant is unset, since the next line dereferences it.
    ASSERT_TRUE(join.direct.has_value());
    EXPECT_EQ(join.direct->max_members, 4u);
    // The direct key is optional, but once present its object must be complete. The message names
    // the inner key without saying that it lies under direct.
    EXPECT_EQ(message_of<m::VoiceJoinResponse>("{" + required_join + R"(,"direct":{}})"), "missing field `iceServers`");
}

TEST(P2pGrants, StreamAndWatchAnswers) {
    // Two ids are enough for a valid voice state, which keeps the cases below short.
    const std::string state = R"({"guildId":"1","userId":"2"})";
    const auto stream = must_read<m::P2pStreamResponse>(R"({"state":)" + state + R"(,"iceServers":[],"maxViewers":0})");
    EXPECT_EQ(stream.lease_secs, std::nullopt);
    EXPECT_EQ(stream.max_viewers, 0u);
    // The lease is the fourth and last element and may be dropped, so three values suffice; with
    // two, the required viewer limit is missing.
    EXPECT_EQ(must_read<m::P2pStreamResponse>("[" + state + ",[],3]").max_viewers, 3u);
    expect_errors<m::P2pStreamResponse>({
        {"[" + state + ",[]]", "invalid length 2, expected struct P2pStreamResponse with 4 elements"},
        {R"({"maxViewers":1})", "missing field `state`"},
        {R"({"state":null})", "invalid type: null, expected struct VoiceState"},
    });
    EXPECT_EQ(must_read<m::P2pWatchResponse>(R"({"sessionId":"5","sharerId":"6","iceServers":[]})").sharer_id,
              m::Snowflake{6});
    // The repeated sessionId is reported at once, before the absent sharerId could be.
    expect_errors<m::P2pWatchResponse>({
        {R"({"sessionId":"5","sessionId":"5"})", "duplicate field `sessionId`"},
        {R"({"iceServers":[]})", "missing field `sessionId`"},
    });
}

}  // namespace

namespace {

using namespace codec_test;
namespace m = oru::model;

TEST(DirectVoiceRoom, PairsThenLease) {
    for (const auto s : sources) {
        // The array order is pairs, then lease. The object below gives leaseSecs first to show
        // that keyed input is free of that order.
        const auto room = must_read<m::DirectVoiceRoom>(R"([[],30])", s);
        EXPECT_TRUE(room.pairs.empty());
        EXPECT_EQ(room.lease_secs, 30u);
        const auto keyed = must_read<m::DirectVoiceRoom>(
            R"({"leaseSecs":60,"pairs":[{"pairId":"1","peerId":"2","offererId":"3","state":"closed"}]})", s);
        // Stops the test before pairs[0] is read from a list that might be empty.
        ASSERT_EQ(keyed.pairs.size(), 1u);
        EXPECT_EQ(keyed.pairs[0].state, m::DirectPairState::unknown);
        // With the two values swapped, the reader fails on the first element, because 30 stands
        // where the list belongs.
        EXPECT_EQ(message_of<m::DirectVoiceRoom>(s, R"([30,[]])"), "invalid type: integer `30`, expected a sequence");
        EXPECT_EQ(message_of<m::DirectVoiceRoom>(s, R"([[]])"),
                  "invalid length 1, expected struct DirectVoiceRoom with 2 elements");
    }
}

TEST(RegionsResponse, RegionsAreRequiredAndMayBeEmpty) {
    for (const auto s : sources) {
        EXPECT_TRUE(must_read<m::RegionsResponse>(R"({"regions":[]})", s).regions.empty());
        // The unlisted rtt key is skipped, and a region may itself be a one-element array. Both
        // forms can be mixed in one list.
        EXPECT_EQ(
            must_read<m::RegionsResponse>(R"({"regions":[{"url":"https://a","rtt":3},["https://b"]]})", s).regions,
            (std::vector<m::RegionInfo>{{"https://a"}, {"https://b"}}));
        EXPECT_EQ(message_of<m::RegionsResponse>(s, "{}"), "missing field `regions`");
        EXPECT_EQ(message_of<m::RegionsResponse>(s, R"({"regions":null})"), "invalid type: null, expected a sequence");
        EXPECT_EQ(message_of<m::RegionsResponse>(s, "[]"),
                  "invalid length 0, expected struct RegionsResponse with 1 element");
        // An entry holding only an unlisted key fails for its missing url, and that fails the
        // whole response.
        EXPECT_EQ(message_of<m::RegionsResponse>(s, R"({"regions":[{"rtt":3}]})"), "missing field `url`");
    }
}

// Grants and ICE servers: defaults after the five required keys, the array form, and
// address lists that must be lists.
TEST(VoiceGrants, ReadFromEverySource) {
    // The written form spells out all eight keys: an unset music limit becomes null and absent
    // flags become false. Repeated sources are kept as given, not merged, while the unlisted key
    // "other" is dropped. The five-element array gives the same defaults as the five-key object.
    expect_rewrites<m::VoiceGrants>({
        {R"({"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":false})",
         R"({"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":false,"maxMusicBitrateKbps":null,"canPublishCamera":false,"canStreamP2p":false})"},
        {R"({"canSubscribe":true,"canPublishSources":["microphone","microphone"],"maxBitrateKbps":64,"audioProfile":{"studio":null},"forcePushToTalk":false,"maxMusicBitrateKbps":null,"other":[1]})",
         R"({"canSubscribe":true,"canPublishSources":["microphone","microphone"],"maxBitrateKbps":64,"audioProfile":"studio","forcePushToTalk":false,"maxMusicBitrateKbps":null,"canPublishCamera":false,"canStreamP2p":false})"},
        {R"({"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":false,"canPublishCamera":null})",
         R"(error: invalid type: null, expected a boolean)"},
        {R"([true,["microphone"],64,"voice",false])",
         R"({"canSubscribe":true,"canPublishSources":["microphone"],"maxBitrateKbps":64,"audioProfile":"voice","forcePushToTalk":false,"maxMusicBitrateKbps":null,"canPublishCamera":false,"canStreamP2p":false})"},
        {R"([true,["microphone"],64,"voice"])",
         R"(error: invalid length 4, expected struct VoiceGrants with 8 elements)"},
    });
    // Unset username and credential are written as null, not left out.
    expect_rewrites<m::IceServer>({
        {R"({"urls":[]})", R"({"urls":[],"username":null,"credential":null})"},
        {R"({"urls":"stun:x"})", R"(error: invalid type: string "stun:x", expected a sequence)"},
        {R"({"urls":["turn:x"],"username":"u","credential":"c"})",
         R"({"urls":["turn:x"],"username":"u","credential":"c"})"},
    });
}

}  // namespace
