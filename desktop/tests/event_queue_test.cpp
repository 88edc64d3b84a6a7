#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "oru/desktop/event_queue.hpp"

using namespace oru::desktop;

namespace {

TEST(EventQueue, RunsOfEventsBecomeOneBatchAndAnswersKeepTheirPlace) {
    int wakes = 0;
    EventQueue q([&] { ++wakes; });
    q.push_event("client://event", R"({"type":"a"})");
    q.push_event("client://event", R"({"type":"b"})");
    q.push_answer(7, true, "null");
    q.push_event("deeplink://open", R"("vell://x")");
    EXPECT_EQ(wakes, 1);  // woken once while items wait

    auto steps = plan_drain(q.take_all());
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_TRUE(steps[0].is_batch);
    EXPECT_EQ(steps[0].batch, R"([["client://event",{"type":"a"}],["client://event",{"type":"b"}]])");
    EXPECT_FALSE(steps[1].is_batch);
    EXPECT_EQ(steps[1].answer.reply_id, 7u);
    EXPECT_EQ(steps[2].batch, R"([["deeplink://open","vell://x"]])");

    EXPECT_TRUE(q.take_all().empty());
    q.push_event("x", "1");
    EXPECT_EQ(wakes, 2);  // empty again: the next item wakes the loop again
}

TEST(EventQueue, ChannelIsEscapedAndEmptyPayloadIsNull) {
    auto steps = plan_drain({QueueItem{QueueItem::Kind::event, "a\"b", "", 0, true}});
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].batch, R"([["a\"b",null]])");
}

// A window that sends one event at a time (the overlay) gets the batch a drain makes
// of that event alone.
TEST(EventQueue, ABatchOfOneEventIsTheBatchADrainMakesOfIt) {
    for (const auto& [channel, json] : std::vector<std::pair<std::string, std::string>>{
             {"overlay://roster", R"({"members":[{"name":"a\"b"}]})"}, {"a\"b", ""}, {"x", "1"}}) {
        const auto steps = plan_drain({QueueItem{QueueItem::Kind::event, channel, json, 0, true}});
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(event_batch(channel, json), steps[0].batch) << channel;
    }
    EXPECT_EQ(event_batch("overlay://roster", "[]"), R"([["overlay://roster",[]]])");
}

}  // namespace
