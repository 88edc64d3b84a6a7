// The front end's state snapshot, voice events and the gateway events it receives.

#include "oru/codec/gateway/events.hpp"
#include "oru/codec/shell/snapshot.hpp"
#include "codec_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace m = oru::model;
using namespace codec_test;

// Adapts a codec function taking a writer and a value into one that returns text. The string is
// local and returned once the function is done.
template <class T, class F>
std::string written(F writer, const T& v) {
    std::string out;
    json::Writer w(out);
    writer(w, v);
    return out;
}

std::string snapshot_text(const m::ClientSnapshot& s) { return written(&oru::codec::client_snapshot_to_json, s); }

// On failure the text includes whatever was already written. That lets a test tell a refusal made
// up front, with nothing between the quotes, from one that leaves half an event behind.
std::string event_text(const m::Event& e) {
    std::string out;
    json::Writer w(out);
    auto r = oru::codec::event_to_json(w, e);
    if (!r) return "error: " + r.error().message + " after \"" + out + "\"";
    return out;
}

// Sets just the id and the name, leaving the rest at their defaults, so expected texts show the
// nullable fields as null.
m::User user(std::uint64_t id, std::string name) {
    m::User u;
    u.id = m::Snowflake{id};
    u.username = std::move(name);
    return u;
}

// Shared by the snapshot test and the voice status test, which ties the `voice` part of a snapshot
// to the form of a voice status written alone.
constexpr std::string_view idle_voice =
    R"({"state":"idle","guildId":null,"channelId":null,"selfMute":false,"selfDeaf":false,"serverMute":false,)"
    R"("serverDeaf":false})";

// Signed out, `me` is null but the `entitlements` key is missing altogether. Lists are written as
// empty arrays, so a reader can walk them without checking for null first.
TEST(ClientSnapshot, SignedOutWritesEveryListAndNoEntitlements) {
    const std::string expected =
        std::string(R"({"me":null,"guilds":[],"connection":{"state":"offline","pingMs":null},)") + R"("voice":)" +
        std::string(idle_voice) +
        R"(,"status":"online","dms":[],"relationships":[],"readStates":[],)"
        R"("joinRequestUpdates":[]})";
    EXPECT_EQ(snapshot_text(m::ClientSnapshot{}), expected);
}

TEST(ClientSnapshot, SignedInWithEverything) {
    m::ClientSnapshot s;
    // The session is written flat: `serverUrl` sits in the `me` object right after the user's own
    // fields, with no nested user object.
    s.me = m::SessionInfo{user(5, "ann"), "https://chat.example/"};
    // Default entitlements are enough to make the key appear, since what counts is that the
    // optional holds a value.
    s.entitlements = m::MyEntitlements{};
    s.connection = {m::GatewayConnectionState::connected, 42u};
    s.status = m::StatusSetting::invisible;
    m::GuildSnapshot g;
    g.guild.id = m::Snowflake{1};
    s.guilds.push_back(g);
    s.dms.push_back(m::DmChannel{m::Snowflake{3}, {}, std::nullopt, std::nullopt, std::nullopt});
    s.read_states.push_back(m::ReadState{m::Snowflake{4}, std::nullopt, std::nullopt, 1, 0});
    s.join_request_updates.push_back({m::Snowflake{9}, "Club", m::JoinRequestStatus::approved});
    const auto text = snapshot_text(s);
    // The text is checked in pieces because the entitlements, guild and read state objects have
    // more keys than this test wants to fix. The first piece also shows that `entitlements`
    // follows `me` directly.
    EXPECT_TRUE(text.starts_with(R"({"me":{"id":"5","username":"ann","displayName":null,"avatar":null,)"
                                 R"("banner":null,"bio":null,"bot":false,"serverUrl":"https://chat.example/"},)"
                                 R"("entitlements":{)"))
        << text;
    // Ending the search text with the `voice` key checks that it comes right after `connection`.
    EXPECT_NE(text.find(R"("connection":{"state":"connected","pingMs":42},"voice":)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("status":"invisible","dms":[{"id":"3","recipients":[],"ownerId":null,"name":null,)"
                        R"("lastMessageId":null}],"relationships":[],"readStates":[{"channelId":"4",)"),
              std::string::npos)
        << text;
    // Matching the end of the text, closing brace included, makes this list the last key of the
    // snapshot.
    EXPECT_TRUE(text.ends_with(R"("joinRequestUpdates":[{"guildId":"9","guildName":"Club","status":"approved"}]})"))
        << text;
    EXPECT_NE(text.find(R"("guilds":[{"guild":{"id":"1",)"), std::string::npos) << text;
}

TEST(VoiceEvents, StatusNoticesAndVolumes) {
    // A default status is the idle one: no guild or channel, with both keys kept as null.
    EXPECT_EQ(json::to_text(m::VoiceStatus{}), idle_voice);
    EXPECT_EQ(json::to_text(m::VoiceStatus{m::VoiceConnectionState::connected, m::Snowflake{1}, m::Snowflake{2}, true,
                                           false, false, true}),
              R"({"state":"connected","guildId":"1","channelId":"2","selfMute":true,"selfDeaf":false,)"
              R"("serverMute":false,"serverDeaf":true})");

    // A notice holds one of several alternatives, and each writes its own `kind` followed by its
    // own keys. The parameter type lets the calls below pass an alternative directly and have it
    // converted.
    const auto notice = [](const m::VoiceNotice& n) { return written(&oru::codec::voice_notice_to_json, n); };
    EXPECT_EQ(notice(m::VoiceNoticeOtherDevice{}), R"({"kind":"otherDevice"})");
    EXPECT_EQ(notice(m::VoiceNoticeMoved{m::Snowflake{1}, m::Snowflake{2}, m::Snowflake{3}}),
              R"({"kind":"moved","guildId":"1","channelId":"2","by":"3"})");
    EXPECT_EQ(notice(m::VoiceNoticeDisconnected{m::Snowflake{1}, m::Snowflake{3}}),
              R"({"kind":"disconnected","guildId":"1","by":"3"})");
    EXPECT_EQ(notice(m::VoiceNoticeMovedToOtherDevice{m::VoiceDevice::mobile}),
              R"({"kind":"movedToOtherDevice","device":"mobile"})");
    EXPECT_EQ(notice(m::VoiceNoticeDirectConsentNeeded{m::Snowflake{1}, m::Snowflake{2}}),
              R"({"kind":"directConsentNeeded","guildId":"1","channelId":"2"})");

    std::map<m::Snowflake, m::UserVolumes> volumes;
    // The extra parentheses are needed: the comma between the template arguments would otherwise
    // make the macro see three arguments. `UserVolumesById` is named explicitly to write the map
    // as an object keyed by user id.
    EXPECT_EQ((json::to_text<decltype(volumes), oru::codec::UserVolumesById>(volumes)), "{}");
    // User 10 is inserted before user 9, yet 9 is written first. The map orders ids as numbers;
    // sorted as text, "10" would come before "9". The infinite volume becomes null.
    volumes[m::Snowflake{10}] = {0.5f, 1.0f};
    volumes[m::Snowflake{9}] = {std::numeric_limits<float>::infinity(), 2.0f};
    EXPECT_EQ((json::to_text<decltype(volumes), oru::codec::UserVolumesById>(volumes)),
              R"({"9":{"voice":null,"stream":2.0},"10":{"voice":0.5,"stream":1.0}})");
}

TEST(GatewayEvent, PayloadsUnderTheirEventNames) {
    // The four bytes are the UTF-8 form of the thumbs-up emoji. The absent guild must leave no key
    // behind, which the expected text shows by going from `messageId` straight to `userId`.
    m::MessageReaction reaction{
        m::Snowflake{1}, m::Snowflake{2}, std::nullopt, m::Snowflake{3}, m::UnicodeEmoji{"\xf0\x9f\x91\x8d"},
        std::nullopt};
    // An empty answer list is written as `[]`, so it differs from the absent guild, whose key is
    // left out.
    m::MessagePollVote vote{m::Snowflake{1}, std::nullopt, m::Snowflake{2}, m::Snowflake{3}, {}, {{0, 4, true}}, 4};
    // An end signal with a reason but neither of the two optional values around its kind, so
    // `reason` follows `kind` directly in the text.
    m::P2pSignal signal{m::Snowflake{1},       m::Snowflake{2}, m::Snowflake{3},
                        m::Snowflake{4},       m::Snowflake{5}, std::nullopt,
                        m::P2pSignalKind::end, std::nullopt,    m::P2pEndReason::expired};
    // The final false leaves no trace in the expected text, which ends with `model`.
    m::AttachmentTranscript transcript{m::Snowflake{1}, m::Snowflake{2}, m::Snowflake{3}, "hi", "en", 900, "m1", false};
    struct Case {
        m::Event event;
        std::string_view text;
    };
    // The event name goes under `t` and the payload under `d`, which need not be an object: a
    // status setting is a bare string. Absent optionals are mostly left out, but a guild tag
    // update writes `tag` as null. The emoji row avoids a raw string literal because hex escapes
    // are not processed inside one.
    const Case cases[] = {
        {m::make_event<m::EventKind::typingStart>(m::TypingStart{m::Snowflake{1}, m::Snowflake{2}}),
         R"({"t":"typingStart","d":{"channelId":"1","userId":"2"}})"},
        {m::make_event<m::EventKind::statusSettingUpdate>(m::StatusSetting::invisible),
         R"({"t":"statusSettingUpdate","d":"invisible"})"},
        {m::make_event<m::EventKind::messageReactionRemove>(reaction),
         "{\"t\":\"messageReactionRemove\",\"d\":{\"channelId\":\"1\",\"messageId\":\"2\",\"userId\":\"3\","
         "\"emoji\":{\"name\":\"\xf0\x9f\x91\x8d\"}}}"},
        {m::make_event<m::EventKind::messageReactionRemoveEmoji>(m::MessageReactionRemoveEmoji{
             m::Snowflake{1}, m::Snowflake{2}, m::Snowflake{7}, m::CustomEmojiRef{m::Snowflake{8}, "party"}}),
         R"({"t":"messageReactionRemoveEmoji","d":{"channelId":"1","messageId":"2","guildId":"7",)"
         R"("emoji":{"id":"8","name":"party"}}})"},
        {m::make_event<m::EventKind::messagePollVote>(vote),
         R"({"t":"messagePollVote","d":{"channelId":"1","messageId":"2","userId":"3","answerIds":[],)"
         R"("results":[{"answerId":0,"count":4,"me":true}],"totalVoters":4}})"},
        {m::make_event<m::EventKind::attachmentTranscript>(transcript),
         R"({"t":"attachmentTranscript","d":{"channelId":"1","messageId":"2","attachmentId":"3","text":"hi",)"
         R"("language":"en","durationMs":900,"model":"m1"}})"},
        {m::make_event<m::EventKind::guildTagUpdate>(m::GuildTagUpdate{m::Snowflake{5}, std::nullopt}),
         R"({"t":"guildTagUpdate","d":{"guildId":"5","tag":null}})"},
        {m::make_event<m::EventKind::p2pSignal>(signal),
         R"({"t":"p2pSignal","d":{"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5",)"
         R"("kind":"end","reason":"expired"}})"},
        {m::make_event<m::EventKind::voiceRoomReset>(m::VoiceRoomReset{
             m::Snowflake{1}, m::Snowflake{2}, m::VoicePath::direct, m::VoiceResetReason::pathChanged}),
         R"({"t":"voiceRoomReset","d":{"guildId":"1","channelId":"2","path":"direct","reason":"pathChanged"}})"},
        {m::make_event<m::EventKind::relationshipRemove>(m::RelationshipRemove{m::Snowflake{42}}),
         R"({"t":"relationshipRemove","d":{"userId":"42"}})"},
        {m::make_event<m::EventKind::joinRequestCreate>(m::JoinRequestCount{m::Snowflake{6}, 3}),
         R"({"t":"joinRequestCreate","d":{"guildId":"6","count":3}})"},
        {m::make_event<m::EventKind::preferencesUpdate>(m::Preferences{}),
         R"({"t":"preferencesUpdate","d":{"sounds":{"set":"klasik"}}})"},
        {m::make_event<m::EventKind::dmDelete>(m::DmDelete{m::Snowflake{3}}), R"({"t":"dmDelete","d":{"id":"3"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_text(c.event), c.text) << c.text;
}

// An ephemeral message has the same shape under `d` as other messages, with `ephemeral` as its
// last key. The unset `nonce` and `editedAt` stay as null, and the empty lists are written out.
TEST(GatewayEvent, MessageEventsUseTheMessageWriter) {
    m::Message message;
    message.id = m::Snowflake{1};
    message.channel_id = m::Snowflake{2};
    message.author_id = m::Snowflake{3};
    message.content = "hi";
    message.ephemeral = true;
    EXPECT_EQ(event_text(m::make_event<m::EventKind::ephemeralMessage>(message)),
              R"({"t":"ephemeralMessage","d":{"id":"1","channelId":"2","authorId":"3","content":"hi","nonce":null,)"
              R"("editedAt":null,"attachments":[],"mentions":[],"ephemeral":true}})");
}

// Nothing may be written before the refusal: the empty quotes at the end show that the output was
// still untouched, so a caller's buffer isn't left with a broken object.
TEST(GatewayEvent, AnUnknownEventIsRefusedBeforeAnythingIsWritten) {
    EXPECT_EQ(event_text(m::make_event<m::EventKind::unknown>()),
              R"(error: the enum variant Event::Unknown cannot be serialized after "")");
}

// An unrecognised kind such as `ping` becomes `unknown` instead of failing the whole signal, and a
// reason that is not a string, here 42, is dropped.
TEST(GatewayPayloads, SignalReasonsAndTagsAreReadLeniently) {
    EXPECT_EQ(rewrite<m::P2pSignal>(
                  R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":"ping",)"
                  R"("reason":42,"data":"sdp"})",
                  Source::value),
              R"({"sessionId":"1","guildId":"2","channelId":"3","sharerId":"4","viewerId":"5","kind":"unknown",)"
              R"("data":"sdp"})");
    // A reason that is a string but not a known one is kept as `other`, so the reader still learns
    // that a reason was given.
    EXPECT_EQ(rewrite<m::DirectSignal>(
                  R"({"pairId":"1","guildId":"2","channelId":"3","offererId":"4","answererId":"5","kind":"close",)"
                  R"("reason":"moon"})",
                  Source::value),
              R"({"pairId":"1","guildId":"2","channelId":"3","offererId":"4","answererId":"5","kind":"close",)"
              R"("reason":"other"})");
    // A tag object that can't be read as a tag counts as no tag, and the update itself still
    // succeeds.
    EXPECT_EQ(rewrite<m::GuildTagUpdate>(R"({"guildId":"5","tag":{"text":"x"}})", Source::value),
              R"({"guildId":"5","tag":null})");
    // The leniency covers values, not absence: a signal without `kind` is still an error.
    EXPECT_EQ(message_of<m::P2pSignal>(Source::value, R"({"sessionId":"1","guildId":"2","channelId":"3",)"
                                                      R"("sharerId":"4","viewerId":"5"})"),
              "missing field `kind`");
}

}  // namespace
