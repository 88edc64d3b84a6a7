// The webhook's notices: a member's go out one after the other in the order made,
// however long each takes; another member's do not wait for them; a full line drops
// its oldest waiting notice.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "member_notices.hpp"

namespace oru::media_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct MemberNoticeLines : ::testing::Test {
    asio::io_context io;
    MemberNotices lines{io.get_executor()};
    std::vector<std::string> told;

    // A notice that takes `delay` to be told, then records its name.
    MemberNotices::Notice notice(std::string name, std::chrono::milliseconds delay) {
        return [this, name = std::move(name), delay]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, delay);
            co_await timer.async_wait(asio::use_awaitable);
            told.push_back(name);
        };
    }
    void run() { io.run_for(5s); }
};

TEST_F(MemberNoticeLines, AMembersNoticesArriveInTheOrderMadeThoughTheFirstIsSlow) {
    lines.push("ann", notice("ann:streamEnded", 60ms));
    lines.push("ann", notice("ann:streamStarted", 0ms));
    lines.push("bob", notice("bob:streamStarted", 10ms));
    run();
    EXPECT_EQ(told, (std::vector<std::string>{"bob:streamStarted", "ann:streamEnded", "ann:streamStarted"}));
}

TEST_F(MemberNoticeLines, ANoticePushedWhileTheLastIsBeingToldFollowsIt) {
    lines.push("ann", notice("first", 40ms));
    asio::steady_timer later(io, 10ms);
    later.async_wait([&](auto) { lines.push("ann", notice("second", 0ms)); });
    run();
    // The line ended after both: a new notice starts a line of its own.
    lines.push("ann", notice("third", 0ms));
    io.restart();
    run();
    EXPECT_EQ(told, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(MemberNoticeLines, AFullLineDropsItsOldestWaitingNoticeAndKeepsTheLatest) {
    lines.push("ann", notice("sending", 20ms));
    io.poll();  // its line has taken it and is telling it
    for (std::size_t i = 0; i < MemberNotices::kWaitingLimit + 2; ++i)
        lines.push("ann", notice("n" + std::to_string(i), 0ms));
    run();
    ASSERT_EQ(told.size(), MemberNotices::kWaitingLimit + 1);
    EXPECT_EQ(told.front(), "sending");
    EXPECT_EQ(told[1], "n2");
    EXPECT_EQ(told.back(), "n" + std::to_string(MemberNotices::kWaitingLimit + 1));
}

}  // namespace
}  // namespace oru::media_server
