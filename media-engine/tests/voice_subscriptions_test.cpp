// The remote voices a voice room asks for: a failure that may pass is asked again
// after a bounded pause, a request whose track does not follow is asked again after a
// bound, and an unpublish, a departure or the teardown ends the asking without a task
// or a timer left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/media_engine/voice/voice_subscriptions.hpp"

namespace mv = oru::media_engine::voice;
namespace rr = oru::room::room;
namespace re = oru::room::rtc_engine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

rr::RoomError engine_connection(std::string text) {
    return rr::RoomError{rr::room_error::Engine{re::EngineError::connection(std::move(text))}};
}
rr::RoomError track_not_found() { return rr::RoomError{rr::room_error::RoomFailure{"track not found"}}; }
rr::RoomError refused(oru::room::proto::RequestResponseReason reason) {
    return rr::RoomError{rr::room_error::Request{reason, "no"}};
}
const rr::RoomError severed = engine_connection("signal connection severed during resume");

// The room's records of a member and of a publication, as its events carry them.
rr::RemoteParticipant member(std::string identity) {
    rr::RemoteParticipantState state;
    state.sid = "PA_" + identity;
    state.identity = std::move(identity);
    return rr::RemoteParticipant{std::make_shared<rr::RemoteParticipantState>(std::move(state))};
}
rr::RemotePublication publication(std::string sid) {
    return rr::RemotePublication{std::make_shared<rr::PublicationState>(rr::PublicationState{.sid = std::move(sid)})};
}

// A room that answers each request with the next of its answers (the last one again
// once they run out), after `delay`. A request that passes brings its track when
// `delivers` (otherwise it was lost on the way, as a dropped signal is).
struct FakeRoom {
    std::vector<std::expected<void, rr::RoomError>> answers;
    Clock::duration delay{};
    bool delivers = true;
    std::vector<std::string> asked;
    std::vector<Clock::time_point> asked_at;
    std::set<std::string> received;

    static boost::asio::awaitable<std::expected<void, rr::RoomError>> answer(std::shared_ptr<FakeRoom> room,
                                                                             std::string sid) {
        room->asked.push_back(std::move(sid));
        room->asked_at.push_back(Clock::now());
        if (room->delay > Clock::duration::zero()) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, room->delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        auto answered = room->answers[std::min(room->asked.size(), room->answers.size()) - 1];
        if (answered && room->delivers) room->received.insert(room->asked.back());
        co_return answered;
    }
    static mv::VoiceSubscriptions::Ask ask(const std::shared_ptr<FakeRoom>& room) {
        return [room](std::string sid) { return answer(room, std::move(sid)); };
    }
    static mv::VoiceSubscriptions::Held held(const std::shared_ptr<FakeRoom>& room) {
        return [room](const std::string& sid) { return room->received.contains(sid); };
    }
};

// Runs `io` until `done` holds or `bound` passes; whether it held.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done, Clock::duration bound = 5s) {
    const auto deadline = Clock::now() + bound;
    while (!done() && Clock::now() < deadline) {
        io.restart();
        io.run_for(5ms);
    }
    return done();
}

// Runs `io` until it has nothing left to do; false when something still waits after
// `bound` (a task in its pause, a timer).
bool runs_out(boost::asio::io_context& io, Clock::duration bound = 2s) {
    io.restart();
    io.run_for(bound);
    return io.stopped();
}

TEST(SubscriptionMayPass, OnlyAFailureOnTheWayIsAskedAgain) {
    using R = oru::room::proto::RequestResponseReason;
    const struct {
        const char* what;
        rr::RoomError error;
        bool may_pass;
    } cases[] = {
        {"a recovery under way", severed, true},
        {"a connection timed out", engine_connection("wait_pc_connection timed out"), true},
        {"a signalling failure", rr::RoomError{rr::room_error::Engine{re::EngineError::internal("send")}}, true},
        {"the server's limit", refused(R::LimitExceeded), true},
        {"the room's engine closed", engine_connection("engine is closed"), false},
        {"the publication is gone", track_not_found(), false},
        {"the room is closed", rr::RoomError{rr::room_error::AlreadyClosed{}}, false},
        {"the server does not allow it", refused(R::NotAllowed), false},
        {"the server does not know it", refused(R::NotFound), false},
    };
    for (const auto& c : cases) EXPECT_EQ(mv::subscription_may_pass(c.error), c.may_pass) << c.what;
}

TEST(SubscribeBackoff, ThePauseDoublesUpToItsBound) {
    const mv::SubscribeBackoff backoff{1000ms, 30000ms};
    EXPECT_EQ(mv::subscribe_backoff(1, backoff), 1000ms);
    EXPECT_EQ(mv::subscribe_backoff(2, backoff), 2000ms);
    EXPECT_EQ(mv::subscribe_backoff(5, backoff), 16000ms);
    EXPECT_EQ(mv::subscribe_backoff(6, backoff), 30000ms);
    EXPECT_EQ(mv::subscribe_backoff(4'000'000'000U, backoff), 30000ms) << "a long outage keeps the bound";
    EXPECT_EQ(mv::subscribe_backoff(1, {5000ms, 2000ms}), 2000ms) << "the first pause is bounded too";
}

// A request that fails on the way is asked again, after the pause, until it passes;
// each failure is a warning with the member and the reason; then nothing is left.
TEST(VoiceSubscriptions, AFailedSubscriptionIsAskedAgainUntilItPasses) {
    oru::base::reset_log_limits();
    auto logger = oru::base::logger("media_engine::voice");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    boost::asio::io_context io;
    auto room = std::make_shared<FakeRoom>();
    room->answers = {std::unexpected(severed), std::unexpected(severed), {}};
    {
        mv::VoiceSubscriptions voices(io.get_executor(), FakeRoom::ask(room), FakeRoom::held(room), {40ms, 60ms});
        voices.subscribe("TR_eight", "eight");
        EXPECT_TRUE(run_until(io, [&] { return room->asked.size() == 3; }));
        EXPECT_TRUE(runs_out(io)) << "the asking ended with the answer that passed";
    }
    logger->sinks().pop_back();
    EXPECT_EQ(room->asked, (std::vector<std::string>(3, "TR_eight")));
    ASSERT_EQ(room->asked_at.size(), 3u);
    EXPECT_GE(room->asked_at[1] - room->asked_at[0], 40ms);
    EXPECT_GE(room->asked_at[2] - room->asked_at[1], 60ms) << "the second pause is the doubled one, bounded";
    const auto lines = sink->last_formatted();
    ASSERT_FALSE(lines.empty());
    const auto& first = lines.front();
    EXPECT_EQ(first.rfind("warning voice: subscribing to the voice TR_eight of eight failed", 0), 0u) << first;
    EXPECT_NE(first.find("signal connection severed during resume"), std::string::npos) << first;
}

// A failure that cannot pass (the voice was unpublished meanwhile) is asked once.
TEST(VoiceSubscriptions, AFailureThatCannotPassIsNotAskedAgain) {
    boost::asio::io_context io;
    auto room = std::make_shared<FakeRoom>();
    room->answers = {std::unexpected(track_not_found())};
    mv::VoiceSubscriptions voices(io.get_executor(), FakeRoom::ask(room), FakeRoom::held(room), {10ms, 10ms});
    voices.subscribe("TR_eight", "eight");
    EXPECT_TRUE(runs_out(io));
    EXPECT_EQ(room->asked.size(), 1u);
}

// Whatever ends the voice's wanting while it waits ends the asking there, both in the
// pause after a failure and in the wait for the track of a request that was sent: no
// other request, and no task or timer left (the fake room is held by nothing but the
// test).
TEST(VoiceSubscriptions, AnEndWhileWaitingEndsTheAsking) {
    const auto follow = [](rr::RoomEvent event) {
        return [event = std::move(event)](std::optional<mv::VoiceSubscriptions>& voices) { voices->follow(event); };
    };
    const struct {
        const char* what;
        std::function<void(std::optional<mv::VoiceSubscriptions>&)> end;
    } cases[] = {
        // (a track cannot be made here; the voice room's tests follow a real one)
        {"the voice arrived", [](auto& voices) { voices->forget("TR_eight"); }},
        {"unpublished", follow(rr::ev::TrackUnpublished{publication("TR_eight"), member("eight")})},
        {"the member left", follow(rr::ev::ParticipantDisconnected{member("eight")})},
        {"the room disconnected", follow(rr::ev::Disconnected{})},
        {"the room closed", [](auto& voices) { voices->stop(); }},
        {"teardown", [](auto& voices) { voices.reset(); }},
    };
    const struct {
        const char* what;
        std::expected<void, rr::RoomError> answer;
    } waits[] = {{"in the pause after a failure", std::unexpected(severed)}, {"waiting for the track", {}}};
    for (const auto& w : waits)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(w.what) + ": " + c.what);
            boost::asio::io_context io;
            auto room = std::make_shared<FakeRoom>();
            room->answers = {w.answer};
            room->delivers = false;
            std::optional<mv::VoiceSubscriptions> voices;
            voices.emplace(io.get_executor(), FakeRoom::ask(room), FakeRoom::held(room),
                           mv::SubscribeBackoff{10s, 10s, 10s});
            voices->subscribe("TR_eight", "eight");
            ASSERT_TRUE(run_until(io, [&] { return room->asked.size() == 1; }));
            io.restart();
            io.run_for(20ms);  // into the wait
            EXPECT_EQ(voices->asking(), std::vector<std::string>{"TR_eight"});
            c.end(voices);
            EXPECT_TRUE(runs_out(io)) << "the wait went on";
            EXPECT_EQ(room->asked.size(), 1u);
            if (voices) {
                EXPECT_TRUE(voices->asking().empty());
            }
            voices.reset();
            EXPECT_EQ(room.use_count(), 1) << "a task still holds the room";
        }
}

// A request the room answers as sent but whose track never comes (the signalling lost
// it) is asked again after the bound, which grows with the misses like the pause, each
// miss a warning; once the room holds the track the asking ends.
TEST(VoiceSubscriptions, ASentRequestWhoseTrackDoesNotComeIsAskedAgain) {
    oru::base::reset_log_limits();
    auto logger = oru::base::logger("media_engine::voice");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    boost::asio::io_context io;
    auto room = std::make_shared<FakeRoom>();
    room->answers = {{}};
    room->delivers = false;
    mv::VoiceSubscriptions voices(io.get_executor(), FakeRoom::ask(room), FakeRoom::held(room), {10ms, 40ms, 20ms});
    voices.subscribe("TR_eight", "eight");
    EXPECT_TRUE(run_until(io, [&] { return room->asked.size() == 4; }));
    room->received.insert("TR_eight");  // the fourth one's track came
    EXPECT_TRUE(runs_out(io)) << "the asking went on with the track there";
    logger->sinks().pop_back();
    EXPECT_EQ(room->asked, (std::vector<std::string>(4, "TR_eight")));
    EXPECT_TRUE(voices.asking().empty());
    ASSERT_EQ(room->asked_at.size(), 4u);
    EXPECT_GE(room->asked_at[1] - room->asked_at[0], 20ms) << "the bound, not the shorter pause";
    EXPECT_GE(room->asked_at[2] - room->asked_at[1], 20ms);
    EXPECT_GE(room->asked_at[3] - room->asked_at[2], 40ms) << "the pause grown past the bound";
    const auto lines = sink->last_formatted();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "warning voice: the voice TR_eight of eight did not arrive within 20 ms, asking again\n");
}

// A voice the room already receives (asked for again after a microphone change) is
// asked once and not waited for.
TEST(VoiceSubscriptions, AVoiceAlreadyReceivedIsAskedOnce) {
    boost::asio::io_context io;
    auto room = std::make_shared<FakeRoom>();
    room->answers = {{}};
    room->delivers = false;
    room->received.insert("TR_eight");
    mv::VoiceSubscriptions voices(io.get_executor(), FakeRoom::ask(room), FakeRoom::held(room), {10s, 10s, 10s});
    voices.subscribe("TR_eight", "eight");
    EXPECT_TRUE(runs_out(io)) << "it waited for a track it had";
    EXPECT_EQ(room->asked.size(), 1u);
}

// The end of another member's voice, or another member leaving, leaves this asking on.
TEST(VoiceSubscriptions, AnotherVoicesEndLeavesTheAskingOn) {
    boost::asio::io_context io;
    auto room = std::make_shared<FakeRoom>();
    room->answers = {std::unexpected(severed), {}};
    mv::VoiceSubscriptions voices(io.get_executor(), FakeRoom::ask(room), FakeRoom::held(room), {50ms, 50ms});
    voices.subscribe("TR_eight", "eight");
    ASSERT_TRUE(run_until(io, [&] { return room->asked.size() == 1; }));
    voices.follow(rr::ev::TrackUnpublished{publication("TR_seven"), member("seven")});
    voices.follow(rr::ev::ParticipantDisconnected{member("seven")});
    voices.follow(rr::ev::Reconnecting{});
    EXPECT_TRUE(run_until(io, [&] { return room->asked.size() == 2; })) << "the retry was dropped";
    EXPECT_TRUE(runs_out(io));
}

// A request still on its way when the room goes is not cut short, and its failure is
// not asked again.
TEST(VoiceSubscriptions, NothingIsAskedAfterTheRoomWent) {
    boost::asio::io_context io;
    auto room = std::make_shared<FakeRoom>();
    room->answers = {std::unexpected(severed)};
    room->delay = 100ms;
    mv::VoiceSubscriptions voices(io.get_executor(), FakeRoom::ask(room), FakeRoom::held(room), {10ms, 10ms});
    voices.subscribe("TR_eight", "eight");
    ASSERT_TRUE(run_until(io, [&] { return room->asked.size() == 1; }));
    voices.stop();
    voices.subscribe("TR_nine", "nine");
    EXPECT_TRUE(runs_out(io));
    EXPECT_EQ(room->asked, std::vector<std::string>{"TR_eight"});
}

// Asking again for a voice in its pause (after a restart of the room) asks at once and
// leaves one asking for it.
TEST(VoiceSubscriptions, AskingAgainReplacesThePause) {
    boost::asio::io_context io;
    auto room = std::make_shared<FakeRoom>();
    room->answers = {std::unexpected(severed), {}};
    mv::VoiceSubscriptions voices(io.get_executor(), FakeRoom::ask(room), FakeRoom::held(room), {10s, 10s});
    voices.subscribe("TR_eight", "eight");
    ASSERT_TRUE(run_until(io, [&] { return room->asked.size() == 1; }));
    io.restart();
    io.run_for(20ms);
    voices.subscribe("TR_eight", "eight");
    EXPECT_TRUE(run_until(
        io, [&] { return room->asked.size() == 2; }, 2s))
        << "the new asking waited for the pause";
    EXPECT_TRUE(runs_out(io)) << "the replaced asking is still in its pause";
}

}  // namespace
