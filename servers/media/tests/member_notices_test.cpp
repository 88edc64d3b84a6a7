// The webhook's notices: a member's go out one after the other in the order made,
// however long each takes; another member's do not wait for them; a full line drops
// an outdated waiting notice, a stream's before a join's or leave's. One the service did
// not take is told again, after pauses that grow up to a bound, before anything made
// after it.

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
        return [this, name = std::move(name), delay]() -> asio::awaitable<bool> {
            asio::steady_timer timer(io, delay);
            co_await timer.async_wait(asio::use_awaitable);
            told.push_back(name);
            co_return true;
        };
    }
    void run() { io.run_for(5s); }
};

TEST_F(MemberNoticeLines, AMembersNoticesArriveInTheOrderMadeThoughTheFirstIsSlow) {
    lines.push("ann", NoticeKind::stream, notice("ann:streamEnded", 60ms));
    lines.push("ann", NoticeKind::stream, notice("ann:streamStarted", 0ms));
    lines.push("bob", NoticeKind::stream, notice("bob:streamStarted", 10ms));
    run();
    EXPECT_EQ(told, (std::vector<std::string>{"bob:streamStarted", "ann:streamEnded", "ann:streamStarted"}));
}

TEST_F(MemberNoticeLines, ANoticePushedWhileTheLastIsBeingToldFollowsIt) {
    lines.push("ann", NoticeKind::stream, notice("first", 40ms));
    asio::steady_timer later(io, 10ms);
    later.async_wait([&](auto) { lines.push("ann", NoticeKind::stream, notice("second", 0ms)); });
    run();
    // The line ended after both: a new notice starts a line of its own.
    lines.push("ann", NoticeKind::stream, notice("third", 0ms));
    io.restart();
    run();
    EXPECT_EQ(told, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(MemberNoticeLines, AFullLineDropsItsOldestWaitingNoticeAndKeepsTheLatest) {
    lines.push("ann", NoticeKind::stream, notice("sending", 20ms));
    io.poll();  // its line has taken it and is telling it
    for (std::size_t i = 0; i < MemberNotices::kWaitingLimit + 2; ++i)
        lines.push("ann", NoticeKind::stream, notice("n" + std::to_string(i), 0ms));
    run();
    ASSERT_EQ(told.size(), MemberNotices::kWaitingLimit + 1);
    EXPECT_EQ(told.front(), "sending");
    EXPECT_EQ(told[1], "n2");
    EXPECT_EQ(told.back(), "n" + std::to_string(MemberNotices::kWaitingLimit + 1));
}

// A service that takes nothing while `down` is set: each try is noted (name and when),
// and only those made while it is up are told.
struct MemberNoticeRetries : ::testing::Test {
    asio::io_context io;
    MemberNotices lines{io.get_executor(), NoticeRetry{.first = 10ms, .longest = 40ms}};
    bool down = true;
    std::vector<std::string> told;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> tries;

    MemberNotices::Notice notice(std::string name) {
        return [this, name = std::move(name)]() -> asio::awaitable<bool> {
            tries.emplace_back(name, std::chrono::steady_clock::now());
            if (down) co_return false;
            told.push_back(name);
            co_return true;
        };
    }
    // Runs until `done` holds (bounded).
    template <class Done>
    bool run_until(Done done, std::chrono::seconds bound = 10s) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < until) io.run_for(5ms);
        return done();
    }
};

// Ann's join is not taken, and her leave follows it: once the service is back the join
// is told, then the leave, never the other way round. Bob's line does not wait on hers.
TEST_F(MemberNoticeRetries, ANoticeNotTakenIsToldAgainBeforeWhatWasMadeAfterIt) {
    lines.push("ann", NoticeKind::membership, notice("ann:participantJoined"));
    ASSERT_TRUE(run_until([&] { return tries.size() >= 3; })) << "the join was not tried again";
    lines.push("ann", NoticeKind::membership, notice("ann:participantLeft"));
    down = false;
    lines.push("bob", NoticeKind::membership, notice("bob:participantJoined"));
    ASSERT_TRUE(run_until([&] { return told.size() == 3; }));
    EXPECT_EQ(told,
              (std::vector<std::string>{"bob:participantJoined", "ann:participantJoined", "ann:participantLeft"}));
    // The leave was tried only once the join was taken.
    const auto first_leave = std::ranges::find(tries, "ann:participantLeft", &decltype(tries)::value_type::first);
    ASSERT_NE(first_leave, tries.end());
    EXPECT_EQ(std::prev(first_leave)->first, "ann:participantJoined");
}

// The pauses between tries double from the first up to the longest, and stay there.
TEST_F(MemberNoticeRetries, ThePausesGrowUpToTheLongestAndNoFurther) {
    lines.push("ann", NoticeKind::membership, notice("ann:participantJoined"));
    ASSERT_TRUE(run_until([&] { return tries.size() >= 8; }));
    std::vector<std::chrono::milliseconds> pauses;
    for (std::size_t i = 1; i < tries.size(); ++i)
        pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(tries[i].second - tries[i - 1].second));
    const std::chrono::milliseconds least[] = {10ms, 20ms, 40ms, 40ms, 40ms, 40ms, 40ms};
    for (std::size_t i = 0; i < std::size(least); ++i) EXPECT_GE(pauses[i], least[i]) << "pause " << i;
    // Doubled without a bound, the seventh would be 640 ms.
    EXPECT_LT(pauses[6], 320ms);
}

// The service is gone while ann's notices pile up: her line keeps only the latest
// (the one being tried again counts among them), told in order once it is back.
TEST_F(MemberNoticeRetries, ALineHeldByAServiceThatIsGoneKeepsOnlyItsLatestNotices) {
    const std::size_t made = MemberNotices::kWaitingLimit + 20;
    for (std::size_t i = 0; i < made; ++i) {
        lines.push("ann", NoticeKind::stream, notice("n" + std::to_string(i)));
        io.run_for(1ms);
    }
    ASSERT_TRUE(run_until([&] { return tries.size() >= made / 4; }));
    down = false;
    ASSERT_TRUE(run_until([&] { return told.size() == MemberNotices::kWaitingLimit; }));
    io.run_for(100ms);
    std::vector<std::string> latest;
    for (std::size_t i = made - MemberNotices::kWaitingLimit; i < made; ++i) latest.push_back("n" + std::to_string(i));
    EXPECT_EQ(told, latest);
}

// The service is gone while a member's line fills: what the line drops is a notice that a
// later one of its kind outdates, a stream notice first, so that the latest join or leave,
// camera notice and stream notice are told once it is back, in the order made. A join lost
// so would leave the member unlisted, out of every moderator's reach.
TEST_F(MemberNoticeRetries, AFullLineKeepsTheLatestJoinOrLeaveWhateverTheStreamsDo) {
    using Made = std::vector<std::pair<std::string, NoticeKind>>;
    constexpr auto stream = NoticeKind::stream;
    constexpr auto membership = NoticeKind::membership;
    // `made` and then notices of one kind named prefix + index, for the indexes [from, to).
    const auto series = [](Made made, const std::string& prefix, NoticeKind kind, int from, int to) {
        for (int i = from; i < to; ++i) made.emplace_back(prefix + std::to_string(i), kind);
        return made;
    };
    const auto names = [](const Made& made) {
        std::vector<std::string> out;
        for (const auto& [name, kind] : made) out.push_back(name);
        return out;
    };
    const Made join{{"join", membership}};
    const Made started{{"started", stream}};
    struct Case {
        const char* what;
        Made made;  // the first is tried (and not taken) before the others are made
        std::vector<std::string> told;
    } cases[] = {
        {"a join tried again, then the streams start and end 20 times", series(join, "s", stream, 0, 20),
         names(series(join, "s", stream, 5, 20))},
        {"a join behind a stream notice tried again, then 20 more",
         series(Made{{"ended", stream}, {"join", membership}}, "s", stream, 0, 20),
         names(series(join, "s", stream, 5, 20))},
        {"a join tried again, then the camera starts and ends 20 times", series(join, "c", NoticeKind::camera, 0, 20),
         names(series(join, "c", NoticeKind::camera, 5, 20))},
        // Told as a stream notice, the camera's start would be dropped for a later share's.
        {"a camera start, then the streams start and end 20 times",
         series(Made{{"join", membership}, {"camera", NoticeKind::camera}}, "s", stream, 0, 20),
         names(series(Made{{"join", membership}, {"camera", NoticeKind::camera}}, "s", stream, 6, 20))},
        {"a stream start after 20 joins and leaves",
         series(series({}, "m", membership, 0, 20), "started", stream, 0, 1),
         names(series(series({}, "m", membership, 5, 20), "started", stream, 0, 1))},
    };
    for (const auto& c : cases) {
        MemberNotices line{io.get_executor(), NoticeRetry{.first = 10ms, .longest = 40ms}};
        io.restart();  // the case before ran out of work
        down = true;
        told.clear();
        tries.clear();
        line.push("ann", c.made.front().second, notice(c.made.front().first));
        ASSERT_TRUE(run_until([&] { return !tries.empty(); })) << c.what;
        for (std::size_t i = 1; i < c.made.size(); ++i) line.push("ann", c.made[i].second, notice(c.made[i].first));
        ASSERT_TRUE(run_until([&] { return tries.size() >= 3; })) << c.what;
        down = false;
        ASSERT_TRUE(run_until([&] { return told.size() >= c.told.size(); })) << c.what;
        io.run_for(100ms);
        EXPECT_EQ(told, c.told) << c.what;
        line.stop();
        io.run_for(50ms);
    }
}

// Stopped, a line that was trying again tries no more and ends, so the server's thread
// can end too.
TEST_F(MemberNoticeRetries, StoppedLinesTryNothingMoreAndEnd) {
    lines.push("ann", NoticeKind::membership, notice("ann:participantJoined"));
    ASSERT_TRUE(run_until([&] { return tries.size() >= 2; }));
    lines.stop();
    const auto tried = tries.size();
    lines.push("bob", NoticeKind::membership, notice("bob:participantJoined"));
    io.run_for(5s);
    EXPECT_TRUE(io.stopped()) << "a line still waits to try again";
    EXPECT_EQ(tries.size(), tried);
    EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace oru::media_server
