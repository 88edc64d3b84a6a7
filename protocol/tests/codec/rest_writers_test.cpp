// Front-end payloads, the shell's own records, the voice statistics event and the
// small request bodies: keys in their order, absent values as null or left out.

#include "oru/codec/rest_interactions.hpp"
#include "oru/codec/rest_payloads.hpp"
#include "oru/codec/rest_shell.hpp"
#include "oru/codec/rest_support.hpp"
#include "oru/codec/rest_tiers.hpp"
#include "oru/codec/rest_voice_sample.hpp"

#include <cmath>

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;
using m::Snowflake;

// Fixes the exact JSON of front-end payloads, shell records, request bodies and voice statistics.
// Most checks compare the full text, so key order matters as well as content; long records are
// checked by their beginning, their end or a fragment. The main thing to watch is how absence is
// written, since some fields become null and others lose their key, and this varies within a
// single record. Records that are also read go through round_trip, which returns the text for
// comparison.
TEST(FrontEndPayloads, CameraAndNotificationAbsenceRules) {
    EXPECT_EQ(json::to_text(m::CameraState{}), R"({"on":false,"paused":false,"preview":false})");
    EXPECT_EQ(round_trip(m::CameraState{true, false, true, "cam0", true}),
              R"({"on":true,"paused":false,"preview":true,"deviceId":"cam0","deviceLost":true})");
    // The deviceLost flag is written only when true, whereas the first three flags appear even
    // when false.
    EXPECT_EQ(json::to_text(m::CameraState{true, true, false, "cam0", false}),
              R"({"on":true,"paused":true,"preview":false,"deviceId":"cam0"})");
    EXPECT_EQ(json::to_text(std::vector<m::CameraDevice>{{"a", "A", m::CameraDeviceKind::virtual_}}),
              R"([{"id":"a","name":"A","kind":"virtual"}])");
    // Of the empty optionals, guildId and deepLink are written as null, but the author's avatar
    // has no key at all.
    m::NotificationPayload dm{m::NotificationKind::dm, std::nullopt, Snowflake{2}, Snowflake{3}, Snowflake{4},
                              std::nullopt, "t", "b", "g", std::nullopt, true};
    EXPECT_EQ(round_trip(dm), R"({"kind":"dm","guildId":null,"channelId":"2","messageId":"3","authorId":"4",)"
                              R"("title":"t","body":"b","group":"g","deepLink":null,"sound":true})");
    dm.author_avatar = "av.png";
    // Once set, the avatar key takes its place right after authorId, not at the end.
    EXPECT_NE(json::to_text(dm).find(R"("authorId":"4","authorAvatar":"av.png","title")"), std::string::npos);
}

TEST(FrontEndPayloads, PollAndReactionUpdates) {
    // An emoji given by its character still carries an id key, with null in it.
    m::ReactionsUpdate r{Snowflake{1}, Snowflake{2}, {m::Reaction{m::UnicodeEmoji{"👍"}, 3, true}}};
    EXPECT_EQ(json::to_text(r), R"({"channelId":"1","messageId":"2","reactions":[{"emoji":{"id":null,"name":"👍"},)"
                                R"("count":3,"me":true}]})");
    // Ends at the opening quote of the question, so the defaults of the remaining poll fields are
    // not fixed here.
    const std::string poll = json::to_text(m::PollUpdate{Snowflake{1}, Snowflake{2}, m::Poll{}});
    EXPECT_TRUE(poll.starts_with(R"({"channelId":"1","messageId":"2","poll":{"question":"")")) << poll;
}

TEST(FrontEndPayloads, SessionUserFieldsAndInteractions) {
    m::User user;
    user.id = Snowflake{3};
    user.username = "u";
    user.hd_media = true;
    std::string out;
    json::Writer w(out);
    w.begin_object();
    // Writes members without the surrounding braces, so the caller has to open the object first
    // and can add its own keys before closing it. That is how serverUrl ends up beside the user's
    // fields.
    oru::codec::write_user_fields_json(w, user);
    w.key("serverUrl");
    w.string("https://chat.example");
    w.end_object();
    EXPECT_EQ(out, R"({"id":"3","username":"u","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false,)"
                   R"("hdMedia":true,"serverUrl":"https://chat.example"})");

    m::Interaction i{Snowflake{1}, m::InteractionKind::button, Snowflake{2}, Snowflake{3}, m::Message{}, "ok", user};
    // The same user is written as a nested object here, after the message and customId.
    const std::string text = round_trip(i);
    EXPECT_TRUE(text.starts_with(R"({"id":"1","kind":"button","guildId":"2","channelId":"3","message":{)")) << text;
    EXPECT_NE(text.find(R"(,"customId":"ok","user":{"id":"3")"), std::string::npos) << text;
}

TEST(RequestBodies, OptionalKeysAreLeftOutNeverNull) {
    EXPECT_EQ(json::to_text(m::OpenDmBody{{Snowflake{1}, Snowflake{2}}, std::nullopt}), R"({"recipientIds":["1","2"]})");
    EXPECT_EQ(json::to_text(m::TransferBody{Snowflake{8}, "pw"}), R"({"userId":"8","password":"pw"})");
    EXPECT_EQ(json::to_text(m::UsernamePasswordBody{"neo", "pw"}), R"({"username":"neo","password":"pw"})");
    // Passwords go out in the request body but must not show up in debug text.
    EXPECT_EQ(json::debug_text(m::PasswordBody{"hunter2"}).find("hunter2"), std::string::npos);
    EXPECT_EQ(json::to_text(m::TranslateRequest{"de", std::nullopt}), R"({"lang":"de"})");
    EXPECT_EQ(json::to_text(m::TranslateRequest{"de", Snowflake{123}}), R"({"lang":"de","attachmentId":"123"})");
    // For a patch, a missing key and an empty list are different requests: no languages gives {},
    // while an empty list is written out as [].
    EXPECT_EQ(json::to_text(m::TranslationSettingsPatch{}), "{}");
    EXPECT_EQ(json::to_text(m::TranslationSettingsPatch{std::nullopt, true}), R"({"auto":true})");
    EXPECT_EQ(json::to_text(m::TranslationSettingsPatch{std::vector<std::string>{}, std::nullopt}), R"({"languages":[]})");
    EXPECT_EQ(json::to_text(m::SetPlanRequest{m::PlanId::internal}), R"({"plan":"internal"})");
    // The two self flags are written even when false; replaceOtherDevice and direct appear only
    // when true.
    EXPECT_EQ(json::to_text(m::VoiceJoinRequest{}), R"({"selfMute":false,"selfDeaf":false})");
    EXPECT_EQ(json::to_text(m::VoiceJoinRequest{false, false, true, true}),
              R"({"selfMute":false,"selfDeaf":false,"replaceOtherDevice":true,"direct":true})");
    EXPECT_EQ(json::to_text(m::VoiceMoveRequest{Snowflake{5}, std::nullopt}), R"({"channelId":"5"})");
    // This false is written because the field is optional and has been set. The default request
    // below, with nothing set, gives an empty object.
    EXPECT_EQ(json::to_text(m::VoiceModerationRequest{false, std::nullopt}), R"({"serverMute":false})");
    EXPECT_EQ(json::to_text(m::VoiceModerationRequest{}), "{}");
    // Here replace is a plain flag, so false leaves it out, while audio is written either way.
    EXPECT_EQ(json::to_text(m::P2pShareRequest{true, std::nullopt, std::nullopt, false, std::nullopt}), R"({"audio":true})");
    EXPECT_EQ(json::to_text(m::P2pShareRequest{false, 1920, 1080, true, Snowflake{4}}),
              R"({"audio":false,"width":1920,"height":1080,"replace":true,"connectionId":"4"})");
    EXPECT_EQ(json::to_text(m::P2pWatchRequest{Snowflake{6}}), R"({"userId":"6"})");
    EXPECT_EQ(json::to_text(m::TranslationConsent{"v3"}), R"({"version":"v3"})");
}

TEST(ShellPayloads, DeepLinksUpdateStatusAndIceCandidates) {
    // A channel link without a message keeps the messageId key as null.
    EXPECT_EQ(round_trip(m::DeepLinkTarget{m::DeepLinkChannel{Snowflake{1}, Snowflake{2}, std::nullopt}}),
              R"({"kind":"channel","guildId":"1","channelId":"2","messageId":null})");
    EXPECT_EQ(round_trip(m::DeepLinkTarget{m::DeepLinkDm{Snowflake{3}, Snowflake{4}}}),
              R"({"kind":"dm","channelId":"3","messageId":"4"})");
    EXPECT_EQ(round_trip(m::DeepLinkTarget{m::DeepLinkFriendRequests{}}), R"({"kind":"friendRequests"})");
    // The kind decides which record is built, so an unknown one is an error that lists the
    // accepted names; there is no catch-all as there is for interaction kinds.
    EXPECT_EQ(message_of<m::DeepLinkTarget>(R"({"kind":"elsewhere"})"),
              "unknown variant `elsewhere`, expected one of `channel`, `dm`, `friendRequests`");

    EXPECT_EQ(json::to_text(m::UpdateStatus{"downloading", "1.2.0", 0.5f, std::nullopt, false}),
              R"({"state":"downloading","version":"1.2.0","progress":0.5,"restartIn":null,"startup":false})");
    // A whole float keeps its decimal part, 1.0 and not 1.
    EXPECT_EQ(json::to_text(m::UpdateStatus{"ready", std::nullopt, 1.0f, 10, true}),
              R"({"state":"ready","version":null,"progress":1.0,"restartIn":10,"startup":true})");
    // JSON has no NaN, so the progress becomes null. The comparison is on text only, because a NaN
    // would not equal itself after a round trip.
    EXPECT_EQ(json::to_text(m::UpdateStatus{"idle", std::nullopt, std::nanf(""), std::nullopt, false}),
              R"({"state":"idle","version":null,"progress":null,"restartIn":null,"startup":false})");
    // An empty sdpMid and line index 0 are real values and are written in full.
    EXPECT_EQ(round_trip(m::IceCandidateJson{"", 0, "candidate:1 1 udp 1 10.0.0.1 5000 typ host"}),
              R"({"sdpMid":"","sdpMLineIndex":0,"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host"})");
}

TEST(ShellPayloads, NullableTimeWriter) {
    using Opt = std::optional<std::uint64_t>;
    // The second template argument picks the writer: times in milliseconds written as RFC 3339
    // text, wrapped so that an empty optional gives null.
    const auto write = [](Opt v) { return json::to_text<Opt, json::OptionalOf<oru::codec::Rfc3339Ms, std::uint64_t>>(v); };
    EXPECT_EQ(write(std::nullopt), "null");
    EXPECT_EQ(write(1767225600250), R"("2026-01-01T00:00:00.250Z")");
    EXPECT_EQ(write(1767225600000), R"("2026-01-01T00:00:00Z")");
}

TEST(Entitlements, DirectVoiceLimitIsLeftOutWhenNone) {
    m::MyEntitlements e;
    e.tier = m::TierId::velmora;
    // An empty tierUntil is written as null, but the direct voice limit has no key until it is
    // set; it then comes last.
    EXPECT_EQ(round_trip(e), R"({"tier":"velmora","tierUntil":null,"limits":{},"tiers":[],"community":{}})");
    e.direct_voice_max_members = 8;
    EXPECT_TRUE(round_trip(e).ends_with(R"("community":{},"directVoiceMaxMembers":8})"));
}

TEST(Entitlements, ReadingRules) {
    // An unknown limit is skipped whatever its value, here a nested array, and leaves no entry
    // behind.
    const auto e = must_read<m::MyEntitlements>(R"({"tier":"free","limits":{"no_such_limit":[1,{}]},"tiers":[]})");
    EXPECT_EQ(e.tier_until, std::nullopt);
    EXPECT_TRUE(e.community.empty());
    EXPECT_TRUE(e.limits.empty());
    // Zero is a limit in its own right and must not turn into none. The unfamiliar tier name "x"
    // does not make the read fail either.
    EXPECT_EQ(must_read<m::MyEntitlements>(R"({"tier":"x","limits":{},"tiers":[],"directVoiceMaxMembers":0})")
                  .direct_voice_max_members,
              0u);
    // Four elements suffice, because community and the voice limit at the end have defaults.
    EXPECT_EQ(must_read<m::MyEntitlements>(R"(["quorin",null,{},[]])").tier, m::TierId::quorin);
    // Limits and tiers are required while community may be left out, but not sent as null. For
    // ["free"] the absent tierUntil is passed over and limits, at index 2, is the first required
    // gap, hence length 2.
    expect_errors<m::MyEntitlements>({
        {R"({"tier":"free","limits":{}})", "missing field `tiers`"},
        {R"({"tiers":[]})", "missing field `tier`"},
        {R"({"tier":"free","limits":{},"tiers":[],"community":null})",
         "invalid type: null, expected an object of entitlement values"},
        {R"(["free"])", "invalid length 2, expected struct MyEntitlements with 6 elements"},
        {R"({"tier":"free","limits":{},"tiers":[{"limits":{}}]})", "missing field `id`"},
        {R"({"tier":"free","limits":{},"tiers":null})", "invalid type: null, expected a sequence"},
    });
}

// Builds a stream whose numbers are fixed; only the optional user differs, so the tests can look
// for that key alone.
m::StreamInStats stream(std::optional<std::string> user) {
    return m::StreamInStats{std::move(user), 30.0f, 1, 2, 3.5f, 1920, 1080, 2500.0f, 0.0f, 4.0f, 5.0f};
}

TEST(VoiceStatsSample, TheTenAlwaysWrittenKeysAndNullForNonFiniteFloats) {
    m::VoiceStatsSample s;
    // The field is a plain float, and NaN is what turns it into null; the untouched ones come out
    // as 0.0.
    s.loss_in_pct = std::nanf("");
    s.jitter_ms = 30.0f;
    // Comparing the whole text also shows that the stream list and the direct numbers have no key
    // when unset, while shareOut and streamIn stay as null.
    EXPECT_EQ(json::to_text(s), R"({"rttMs":null,"lossInPct":null,"lossOutPct":0.0,"inKbps":0.0,"outKbps":0.0,)"
                                R"("jitterMs":30.0,"jitterBufferMs":0.0,"estimatedLatencyMs":null,"shareOut":null,)"
                                R"("streamIn":null})");
}

TEST(VoiceStatsSample, SharesListsAndDirectNumbers) {
    m::VoiceStatsSample s;
    s.rtt_ms = 12.5f;
    s.share_out = m::ShareOutStats{30.0f, 29.5f, 1920, 1080, 4000.0f, 4500.0f, "bandwidth", "x264", 0, 1, 2, 3, 0};
    s.stream_in = stream("ignored");  // the watched share never carries the sharer
    // One entry with a user and one without: the first must start with userId, the second directly
    // with fps.
    s.streams_in = {stream("u1"), stream(std::nullopt)};
    s.direct = m::DirectLinkStats{{}, 2};
    const std::string text = json::to_text(s);
    EXPECT_NE(text.find(R"("shareOut":{"fps":30.0,"encodedFps":29.5,"width":1920,"height":1080,"kbps":4000.0,)"
                        R"("targetKbps":4500.0,"limitation":"bandwidth","encoder":"x264","hugeFrames":0,"nacks":1,)"
                        R"("plis":2,"layers":3,"directViewers":0})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("streamIn":{"fps":30.0,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("streamsIn":[{"userId":"u1","fps":30.0,)"), std::string::npos) << text;
    // The fragment spans the border between the two list entries, which proves that the second one
    // has no userId key.
    EXPECT_NE(text.find(R"(},{"fps":30.0,)"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(R"("direct":{"pairs":[],"total":2}})")) << text;
    // The name given to the watched stream must not appear anywhere in the output, although the
    // same record type writes it inside the list.
    EXPECT_EQ(text.find("ignored"), std::string::npos);
    // With the count removed the key goes too, whereas the 0 set earlier was written.
    s.share_out->direct_viewers.reset();
    EXPECT_EQ(json::to_text(s).find("directViewers"), std::string::npos);
    m::DirectPairStats pair{"peer-1", std::nullopt, 1.0f, 2.0f, 3.0f, 64.0f};
    // In a pair the missing round-trip time stays as null, so these six keys are present even
    // without a measurement.
    EXPECT_EQ(json::to_text(pair),
              R"({"peer":"peer-1","rttMs":null,"lossInPct":1.0,"lossOutPct":2.0,"jitterMs":3.0,"outKbps":64.0})");
}

}  // namespace
