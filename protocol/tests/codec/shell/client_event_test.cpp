/*
 * Checks the JSON text of client events: a type name, then the payload under `data`. The envelope
 * table turns each event into text through `text_of` and compares how that text begins, with one
 * row for each payload form it covers. A second test asks for the names of a few kinds directly,
 * without building an event.
 */
#include "oru/codec/shell/client_event.hpp"

#include <gtest/gtest.h>

namespace {

namespace m = oru::model;
using m::ClientEvent;
using m::ClientEventKind;
using m::Snowflake;

// A refused event becomes text starting with "error: " instead of being dereferenced, so a failing
// row prints the codec's message where the JSON was expected.
std::string text_of(const ClientEvent& e) {
    auto r = oru::codec::serialize_client_event(e);
    return r ? *r : "error: " + r.error().message;
}

// Whole strings fix the key order too, with `type` before `data`. `RawJson` goes in as it stands:
// the text "[]" for cameras becomes an array and not a quoted string.
TEST(ClientEventEnvelope, TypeThenDataForEachPayloadForm) {
    m::Poll poll;
    poll.question = "q";
    m::NotificationPayload dm;
    dm.kind = m::NotificationKind::dm;
    dm.channel_id = Snowflake{2};
    dm.title = "t";
    const struct {
        ClientEvent event;
        const char* json;
    } cases[] = {
        {{ClientEventKind::permissions, m::PermissionsChange{Snowflake{1}, m::Permissions{8}, {}}},
         R"({"type":"permissions","data":{"guildId":"1","permissions":"8","channelPermissions":[]}})"},
        {{ClientEventKind::reactions, m::ReactionsUpdate{Snowflake{1}, Snowflake{2}, {}}},
         R"({"type":"reactions","data":{"channelId":"1","messageId":"2","reactions":[]}})"},
        {{ClientEventKind::poll, m::PollUpdate{Snowflake{1}, Snowflake{2}, poll}},
         R"({"type":"poll","data":{"channelId":"1","messageId":"2","poll":{"question":"q",)"},
        {{ClientEventKind::deviceError, m::DeviceError{false, "gone"}},
         R"({"type":"deviceError","data":{"input":false,"message":"gone"}})"},
        {{ClientEventKind::deviceRecovered, m::DeviceRecovered{true}},
         R"({"type":"deviceRecovered","data":{"input":true}})"},
        {{ClientEventKind::stream, m::UserFlag{Snowflake{3}, true}},
         R"({"type":"stream","data":{"userId":"3","live":true}})"},
        {{ClientEventKind::cameras, m::RawJson{"[]"}}, R"({"type":"cameras","data":[]})"},
        // A direct message's notification: no guild, and no avatar key without an avatar.
        {{ClientEventKind::notification, dm},
         R"({"type":"notification","data":{"kind":"dm","guildId":null,"channelId":"2","messageId":null,"authorId":null,"title":"t","body":"","group":"","deepLink":null,"sound":false}})"},
    };
    // A prefix is compared because the poll row stops right after `question`, so the poll's
    // further keys are not repeated here.
    for (const auto& c : cases) {
        const std::string text = text_of(c.event);
        EXPECT_TRUE(text.starts_with(c.json)) << text;
    }
}

// These strings are what the envelope carries under `type`, so renaming one changes what a
// receiver has to match.
TEST(ClientEventEnvelope, NamesInTheWireOrder) {
    EXPECT_EQ(oru::codec::client_event_name(ClientEventKind::connection), "connection");
    EXPECT_EQ(oru::codec::client_event_name(ClientEventKind::p2pWatchEnded), "p2pWatchEnded");
    EXPECT_EQ(oru::codec::client_event_name(ClientEventKind::notificationSettings), "notificationSettings");
    EXPECT_EQ(oru::codec::client_event_name(ClientEventKind::notification), "notification");
}

}  // namespace
