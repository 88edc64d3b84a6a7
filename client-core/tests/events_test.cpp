// Client events: the hub's delivery and the JSON form of the payloads.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>

#include "oru/client_core/events.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;

namespace {
// Takes success for granted through value(), so an event that cannot be written must go to
// serialize_client_event directly, as in UnknownGatewayEventCannotBeWritten.
std::string json_of(const cc::ClientEvent& e) { return cc::serialize_client_event(e).value(); }

// Takes what is already queued and stops at the first empty try_receive, so it never waits for a
// later event. The events are consumed: a second drain sees only what was emitted since.
std::vector<std::string> drain(cc::EventReceiver& r) {
    std::vector<std::string> out;
    while (auto e = r.try_receive()) out.push_back(json_of(*e));
    return out;
}
}  // namespace

TEST(EventHub, EverySubscriberGetsEveryEventInOrderAndDroppedOnesLeave) {
    cc::EventHub hub;
    hub.emit(cc::ClientEvent::error(m::ClientError::timeout()));  // nobody listens: dropped
    auto a = hub.subscribe();
    {
        auto b = hub.subscribe();
        hub.emit(cc::ClientEvent::connection({m::GatewayConnectionState::connecting, std::nullopt}));
        hub.emit(cc::ClientEvent::error(m::ClientError::not_signed_in()));
        // Draining b leaves a's queue alone: a still yields these same two events at the end.
        EXPECT_EQ(drain(b).size(), 2u);
    }
    // b's receiver is destroyed by now but still counted: the hub notices a gone receiver at the
    // next emit, not when it goes.
    EXPECT_EQ(hub.subscriber_count(), 2u);
    hub.emit(cc::ClientEvent::error(m::ClientError::signed_out()));
    EXPECT_EQ(hub.subscriber_count(), 1u);
    const auto got = drain(a);
    // Three, not four: the timeout error went out before a subscribed, and a new subscriber is not
    // sent earlier events.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], R"({"type":"connection","data":{"state":"connecting","pingMs":null}})");
    EXPECT_EQ(got[1], R"({"type":"error","data":{"code":10003,"message":"not signed in"}})");
    EXPECT_EQ(got[2], R"({"type":"error","data":{"code":10009,"message":"signed out"}})");
}

// The last subscriber is handed the event itself, the others copies: whichever
// subscribers have gone, each one left gets the whole event.
TEST(EventHub, EachSubscriberLeftGetsTheWholeEventWhicheverOnesWent) {
    cc::EventHub hub;
    auto a = hub.subscribe();
    // Optional, so that reset() can destroy the receiver in the middle of the test.
    std::optional<cc::EventReceiver> b = hub.subscribe();
    std::optional<cc::EventReceiver> c = hub.subscribe();
    const auto failed = [](const char* nonce) {
        return cc::ClientEvent::message_failed(nonce, m::ClientError::signed_out());
    };
    hub.emit(failed("n1"));
    b.reset();  // one in the middle
    hub.emit(failed("n2"));
    // Read before the reset, since c's undelivered events can no longer be received once it is
    // gone.
    const auto from_c = drain(*c);
    c.reset();  // the last
    // With b and c gone, a is both the first and the last subscriber, so it must get the event
    // whole and not a moved-from one.
    hub.emit(failed("n3"));
    const auto json = [](const char* nonce) {
        // Doubled braces are fmt's escape for a literal one; only the single {} takes the nonce.
        return fmt::format(
            R"({{"type":"messageFailed","data":{{"nonce":"{}","error":{{"code":10009,"message":"signed out"}}}}}})",
            nonce);
    };
    EXPECT_EQ(drain(a), (std::vector<std::string>{json("n1"), json("n2"), json("n3")}));
    EXPECT_EQ(from_c, (std::vector<std::string>{json("n1"), json("n2")}));
    EXPECT_EQ(hub.subscriber_count(), 1u);
}

TEST(ClientEventJson, Payloads) {
    // Only the channel is set: the read state's other fields are then left out of the JSON, not
    // written as null.
    m::ReadState empty;
    empty.channel_id = m::Snowflake{5};
    m::ReadState full = empty;
    full.last_read_message_id = m::Snowflake{7};
    full.last_message_id = m::Snowflake{9};
    full.unread_count = 2;
    full.mention_count = 1;
    // height stays unset and, unlike a read state's missing fields, is written as null.
    cc::ShareState share;
    share.sharing = true;
    share.width = 1280;
    // speaking and watching share the UserFlag payload, so the event's kind picks the key of the
    // flag. The audio case's -1.0f / 0.0f is negative infinity, which JSON has no number for,
    // hence null.
    struct Case {
        cc::ClientEvent event;
        const char* json;
    } cases[] = {
        {cc::ClientEvent::read_state(empty), R"({"type":"readState","data":{"channelId":"5"}})"},
        {cc::ClientEvent::read_state(full),
         R"({"type":"readState","data":{"channelId":"5","lastReadMessageId":"7","lastMessageId":"9","unreadCount":2,"mentionCount":1}})"},
        {cc::ClientEvent::message_failed("01ABC", m::ClientError::signed_out()),
         R"({"type":"messageFailed","data":{"nonce":"01ABC","error":{"code":10009,"message":"signed out"}}})"},
        {cc::ClientEvent{cc::ClientEventKind::speaking, cc::UserFlag{m::Snowflake{3}, true}},
         R"({"type":"speaking","data":{"userId":"3","speaking":true}})"},
        {cc::ClientEvent{cc::ClientEventKind::watching, cc::UserFlag{m::Snowflake{3}, false}},
         R"({"type":"watching","data":{"userId":"3","watching":false}})"},
        {cc::ClientEvent{cc::ClientEventKind::audioLevels, cc::AudioLevels{-1.0f / 0.0f, -20.5f, false}},
         R"({"type":"audioLevels","data":{"inputDb":null,"voiceDb":-20.5,"speaking":false}})"},
        {cc::ClientEvent{cc::ClientEventKind::shareState, share},
         R"({"type":"shareState","data":{"sharing":true,"width":1280,"height":null}})"},
        {cc::ClientEvent{cc::ClientEventKind::uploadProgress, cc::UploadProgress{"", 100, 100}},
         R"({"type":"uploadProgress","data":{"uploadId":"","sent":100,"total":100}})"},
        {cc::ClientEvent{cc::ClientEventKind::cameraState, cc::RawJson{R"({"on":false})"}},
         R"({"type":"cameraState","data":{"on":false}})"},
        {cc::ClientEvent::gateway(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{m::Snowflake{8}})),
         R"({"type":"gateway","data":{"t":"guildDelete","d":{"guildId":"8"}}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_of(c.event), c.json);
}

TEST(ClientEventJson, UnknownGatewayEventCannotBeWritten) {
    auto e = cc::ClientEvent::gateway(m::make_event<m::EventKind::unknown>());
    auto written = cc::serialize_client_event(e);
    // Must stop the test here, because error() may be read only when there is no value.
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "the enum variant Event::Unknown cannot be serialized");
}

TEST(ClientEventJson, SignedOutSnapshot) {
    auto text = json_of(cc::ClientEvent::snapshot(m::ClientSnapshot{}));
    // Compares just the beginning, so fields written after connection do not affect this check.
    EXPECT_TRUE(text.starts_with(
        R"({"type":"snapshot","data":{"me":null,"guilds":[],"connection":{"state":"offline","pingMs":null})"))
        << text;
    // An absent entitlements is left out altogether, while an absent me is written as null.
    EXPECT_EQ(text.find("entitlements"), std::string::npos);
}
