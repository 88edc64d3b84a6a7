/*
 * Checks the printed forms of the engine's errors and events, and the step that turns a session
 * event into an engine event. Expected strings are compared whole where the exact layout matters,
 * and by search or prefix where only part of it does, such as a token that must be absent. The
 * tests share no state: each builds its values in place and calls text(), debug() or
 * engine_event_from() on them directly, so no event loop or session is needed.
 */
#include "oru/room/rtc_engine/events.hpp"

#include <gtest/gtest.h>

namespace oru::room::rtc_engine {
namespace {

// text() is the short form and may drop detail: the Rtc row reads just "internal webrtc failure",
// while its debug() still carries the kind and "bad line". Quotes inside a message stay bare in
// text() and are escaped in debug().
TEST(EngineErrorForms, TextAndDebug) {
    const struct {
        EngineError error;
        const char* text;
        const char* debug;
    } cases[] = {
        {EngineError::internal("boom \"x\""), "internal error: boom \"x\"", "Internal(\"boom \\\"x\\\"\")"},
        {EngineError::connection("engine is closed"), "connection error: engine is closed",
         "Connection(\"engine is closed\")"},
        {EngineError{engine_error::Rtc{{webrtc_binding::RtcErrorKind::InvalidSdp, "bad line"}}},
         "internal webrtc failure", "Rtc(RtcError { error_type: InvalidSdp, message: \"bad line\" })"},
        {EngineError{engine_error::Signal{{signal_client::signal_error::Timeout{"join timed out"}}}},
         "signal failure: join timed out", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        // A null debug marks a row compared by its text only, as the Signal row is.
        if (c.debug) {
            EXPECT_EQ(c.error.debug(), c.debug);
        }
    }
}

// The whole string is compared, so renaming or reordering a printed field fails here. The
// reconnect reason is stored as a number and printed by name: 3 comes out as RrSubscriberFailed.
TEST(EventDebugForms, CloseShowsEveryFieldInOrder) {
    SessionEvent close{
        se::Close{"pc_state failed", proto::DisconnectReason::SignalClose, 3, CloseAction::Resume, false}};
    EXPECT_EQ(close.debug(),
              "Close { source: \"pc_state failed\", reason: SignalClose, reconnect_reason: RrSubscriberFailed, action: "
              "Resume, retry_now: false }");
}

// Each event must hide its token yet still print its harmless part, the url or the room name;
// without that second check an empty string would pass.
TEST(EventDebugForms, SecretsNeverPrint) {
    const std::string secret = "eyJhbGciOiJIUzI1NiJ9.secret-token";
    SessionEvent refresh{se::RefreshToken{"wss://media.example/rtc", secret}};
    auto text = refresh.debug();
    EXPECT_NE(text.find("url: \"wss://media.example/rtc\""), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;

    proto::RoomMovedResponse moved;
    moved.token = secret;
    proto::Room room;
    room.name = "room-a";
    moved.room = room;
    SessionEvent moved_event{se::RoomMoved{moved}};
    auto moved_text = moved_event.debug();
    EXPECT_EQ(moved_text.find(secret), std::string::npos) << moved_text;
    EXPECT_NE(moved_text.find("room-a"), std::string::npos) << moved_text;

    // The engine-side copy of the event keeps the masking.
    auto engine = engine_event_from(std::move(refresh));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->debug().find(secret), std::string::npos);
}

// An empty optional prints None and a set one Some(...), 1500 ms prints as 1.5s, payload bytes
// print as decimal numbers, and an event without fields prints its bare name with no braces.
TEST(EventDebugForms, OptionalsDurationsAndBareVariants) {
    SessionEvent rpc{se::RpcRequest{std::nullopt, "r1", "ping", "{}", std::chrono::milliseconds(1500), 2}};
    EXPECT_EQ(rpc.debug(),
              "RpcRequest { caller_identity: None, request_id: \"r1\", method: \"ping\", payload: \"{}\", "
              "response_timeout: 1.5s, version: 2 }");
    SessionEvent data{
        se::Data{"PA_x", std::nullopt, {1, 2}, std::string("t"), DataPacketKind::Lossy, proto::EncryptionType::Gcm}};
    EXPECT_EQ(data.debug(),
              "Data { participant_sid: Some(ParticipantSid(\"PA_x\")), participant_identity: None, payload: [1, 2], "
              "topic: Some(\"t\"), kind: Lossy, encryption_type: Gcm }");
    EXPECT_EQ(SessionEvent{se::RefreshPublishingLayers{}}.debug(), "RefreshPublishingLayers");
    RtcEvent sent{rtc_event::DataChannelBufferedAmountChange{512, DataPacketKind::Reliable}};
    EXPECT_EQ(sent.debug(), "DataChannelBufferedAmountChange { sent: 512, kind: Reliable }");
}

TEST(EventDebugForms, RecoveryEventsPrintTheirSenderAndOnlyTheSignalOnesNameIt) {
    namespace ee = engine_event;
    struct Case {
        EngineEvent event;
        std::string starts;
    };
    const Case cases[] = {
        {EngineEvent{ee::Resuming{RecoveryReply::make().first}}, "Resuming(Sender { .. })"},
        {EngineEvent{ee::Resumed{RecoveryReply::make().first}}, "Resumed(Sender { .. })"},
        {EngineEvent{ee::Restarting{RecoveryReply::make().first}}, "Restarting(Sender { .. })"},
        {EngineEvent{ee::Restarted{RecoveryReply::make().first}}, "Restarted(Sender { .. })"},
        {EngineEvent{ee::SignalResumed{proto::ReconnectResponse{}, RecoveryReply::make().first}}, "SignalResumed { "},
        {EngineEvent{ee::SignalRestarted{proto::JoinResponse{}, RecoveryReply::make().first}}, "SignalRestarted { "},
    };
    for (const auto& c : cases) {
        const auto text = c.event.debug();
        SCOPED_TRACE(text);
        EXPECT_TRUE(text.starts_with(c.starts));
        // The expected prefix also selects the shape: one ending in an open brace has named
        // fields, so "tx" must appear and come last; "Resumed(Sender { .. })" ends in a
        // parenthesis, so "tx" must not appear.
        const bool signal = c.starts.ends_with("{ ");
        EXPECT_EQ(text.find("tx") != std::string::npos, signal);
        if (signal) {
            EXPECT_TRUE(text.ends_with(", tx: Sender { .. } }"));
        }
    }
}

// Close is the one event that converts to nothing, since the engine acts on it itself; TrackMuted
// stands in for the variants passed on.
TEST(EngineEventFrom, EveryVariantButCloseKeepsItsPayload) {
    EXPECT_FALSE(engine_event_from(SessionEvent{se::Close{}}));
    auto muted = engine_event_from(SessionEvent{se::TrackMuted{"TR_1", true}});
    ASSERT_TRUE(muted);
    auto* payload = std::get_if<se::TrackMuted>(&muted->value);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->sid, "TR_1");
    EXPECT_TRUE(payload->muted);
}

}  // namespace
}  // namespace oru::room::rtc_engine
