// The data-track output tasks against an engine whose reconnect the test holds: what
// goes to the server waits for the reconnect and keeps its order, frames never wait,
// and the local manager keeps answering while a reconnect runs.

#include "oru/room/room/data_track_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace dt = data_track;
namespace re = rtc_engine;
namespace rq = proto::signal_request;
using namespace std::chrono_literals;

// An engine whose reconnect gate is a lock the test takes for writing, as a recovery does.
struct HeldEngine final : DataTrackTransport {
    // The output tasks take read shares of this lock. While a test holds the write guard from
    // try_write(), no share is granted, and that stands for a running reconnect.
    base::AsyncRwLock gate;
    bool engine_closed = false;
    // What every open_data_track_channel() call answers. The default is success; a test that wants
    // a failing channel sets it before the task runs.
    std::expected<void, re::EngineError> channel = {};
    // Requests in the order the task handed them over, whether or not the gate was held at that
    // moment. Checking that this is empty during a reconnect therefore tests the task's own
    // waiting, not this engine's.
    std::vector<proto::SignalRequest> sent;
    std::size_t frames = 0;
    std::size_t channel_waits = 0;

    // The closed flag is read after the share is granted, not before. A caller that began waiting
    // while the engine was open thus still gets the error if the engine closed during the
    // reconnect. On that path the share is released as the coroutine ends; on success it moves to
    // the caller, and a writer has to wait until the caller lets it go.
    asio::awaitable<std::expected<base::AsyncRwLock::ReadGuard, re::EngineError>> wait_for_reconnect_gate() override {
        auto share = co_await gate.read();
        if (engine_closed) co_return std::unexpected(re::EngineError::connection("engine is closed"));
        co_return std::move(share);
    }
    asio::awaitable<std::expected<void, re::EngineError>> open_data_track_channel() override {
        ++channel_waits;
        co_return channel;
    }
    // Does not look at the gate or at engine_closed. A task that skipped wait_for_reconnect_gate()
    // would show up at once as an entry in sent.
    asio::awaitable<void> send_signal(proto::SignalRequest request) override {
        sent.push_back(std::move(request));
        co_return;
    }
    // Takes no share of the gate, so frames can be counted while the write guard is held. A closed
    // engine or a frame without packets leaves the count as it was.
    void enqueue_frame(std::vector<std::vector<std::uint8_t>> packets) override {
        if (!engine_closed && !packets.empty()) ++frames;
    }
    bool closed() const override { return engine_closed; }

    // The publish handles, unpublish handles (negated) and subscription sids sent, in order.
    std::vector<std::string> sent_forms() const {
        std::vector<std::string> out;
        for (const auto& request : sent) {
            // The request enumerator serves as the index into the message variant, so the two must
            // keep the same order. For a subscription just the first update is read, and at(0)
            // throws if there is none.
            if (const auto* p = std::get_if<static_cast<std::size_t>(rq::PublishDataTrack)>(&request.message))
                out.push_back("publish " + std::to_string(p->pub_handle));
            else if (const auto* u = std::get_if<static_cast<std::size_t>(rq::UnpublishDataTrack)>(&request.message))
                out.push_back("unpublish " + std::to_string(u->pub_handle));
            else if (const auto* s =
                         std::get_if<static_cast<std::size_t>(rq::UpdateDataSubscription)>(&request.message))
                out.push_back((s->updates.at(0).subscribe ? "subscribe " : "unsubscribe ") +
                              s->updates.at(0).track_sid);
            else
                out.push_back("other");
        }
        return out;
    }
};

// Everything runs on the test's own thread: spawned tasks make progress only inside run_until(),
// settle() or a direct poll of io. Between those calls a test can queue outputs and change the
// engine without a race.
struct DataTrackOutputs : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<HeldEngine> engine = std::make_shared<HeldEngine>();

    // Tests the condition before the deadline and again after each handler, so it stops at the
    // first handler that makes it true. A condition that holds on entry runs no handler at all.
    // The 10 ms slice limits how long an idle context can delay the deadline check.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io.run_one_for(10ms);
        }
        return true;
    }
    // Lets every ready handler run.
    void settle() {
        // For checks that something did not happen, where there is no condition to wait for.
        // poll() never blocks, so work that depends on a timer still to expire is not waited for.
        for (int i = 0; i < 50; ++i) io.poll();
    }
    // The lambda receives its values as parameters because those are kept in the coroutine frame;
    // captures would die with the temporary lambda at the end of the statement. The flag is held
    // by reference and must outlive the task.
    void spawn(asio::awaitable<void> work, bool& ended) {
        asio::co_spawn(
            io,
            [](asio::awaitable<void> work, bool& ended) -> asio::awaitable<void> {
                co_await std::move(work);
                // Reached only when the work returns normally. An exception is dropped by the
                // detached handler and leaves the flag false, so a wait on it runs out.
                ended = true;
            }(std::move(work), ended),
            asio::detached);
    }
};

// Requests differ in their handle alone, which is what sent_forms() prints: publish_request(2)
// shows up as "publish 2".
dt::local_output::SfuPublishRequest publish_request(std::uint16_t handle) {
    return dt::local_output::SfuPublishRequest{dt::PublishRequestFields{dt::Handle{handle}, "t", false, nullptr, {}}};
}

TEST_F(DataTrackOutputs, SignallingDuringAReconnectIsHeldAndSentAfterItInOrderWhileFramesGoAtOnce) {
    auto [tx, rx] = dt::make_queue<dt::LocalDataTrackOutput>(dt::kManagerQueueCapacity);
    bool ended = false;
    spawn(local_data_track_output_task(engine, std::move(rx)), ended);
    // The spawned task has not run yet, since io has not been driven, so the gate is still free
    // and the write guard is granted before the first output is read.
    std::optional<base::AsyncRwLock::WriteGuard> reconnect = engine->gate.try_write();
    ASSERT_TRUE(reconnect);

    ASSERT_TRUE(tx.try_send(publish_request(1)));
    // Frames are placed between the signalling requests on purpose. A task that took its outputs
    // strictly in turn would stop at publish 1 and count no frame, where two are expected below.
    ASSERT_TRUE(tx.try_send(dt::local_output::PacketsAvailable{{{1, 2, 3}}}));
    ASSERT_TRUE(tx.try_send(dt::local_output::SfuUnpublishRequest{dt::Handle{7}}));
    ASSERT_TRUE(tx.try_send(dt::local_output::PacketsAvailable{{{4}}}));
    ASSERT_TRUE(tx.try_send(publish_request(2)));
    // An empty frame has nothing to send.
    ASSERT_TRUE(tx.try_send(dt::local_output::PacketsAvailable{{}}));
    settle();
    EXPECT_TRUE(engine->sent.empty()) << "sent while the reconnect ran";
    EXPECT_EQ(engine->frames, 2u) << "frames waited for the reconnect";

    reconnect.reset();
    ASSERT_TRUE(run_until([&] { return engine->sent.size() == 3; }));
    EXPECT_EQ(engine->sent_forms(), (std::vector<std::string>{"publish 1", "unpublish 7", "publish 2"}));
    // Each publish first waited for the data-track channel; the unpublish did not.
    EXPECT_EQ(engine->channel_waits, 2u);

    { auto ending = std::move(tx); }
    // The sender died with the block above, which closes the queue; the task ends once it has
    // nothing left to read.
    ASSERT_TRUE(run_until([&] { return ended; })) << "the task did not end with its outputs";
}

TEST_F(DataTrackOutputs, APublishWhoseChannelDoesNotOpenIsSentAllTheSameAndAClosedEngineSwallowsEverything) {
    engine->channel = std::unexpected(re::EngineError::connection("could not establish publisher connection: timeout"));
    auto [tx, rx] = dt::make_queue<dt::LocalDataTrackOutput>(dt::kManagerQueueCapacity);
    bool ended = false;
    spawn(local_data_track_output_task(engine, std::move(rx)), ended);
    ASSERT_TRUE(tx.try_send(publish_request(3)));
    ASSERT_TRUE(run_until([&] { return engine->sent.size() == 1; }));
    EXPECT_EQ(engine->sent_forms(), std::vector<std::string>{"publish 3"});

    // Held during a reconnect that ends with the engine closed: dropped, and the task goes on.
    std::optional<base::AsyncRwLock::WriteGuard> reconnect = engine->gate.try_write();
    ASSERT_TRUE(tx.try_send(publish_request(4)));
    ASSERT_TRUE(tx.try_send(dt::local_output::SfuUnpublishRequest{dt::Handle{3}}));
    settle();
    // Set while the write guard is still held, so the waiter woken by the release finds the engine
    // closed however soon it resumes.
    engine->engine_closed = true;
    reconnect.reset();
    ASSERT_TRUE(tx.try_send(dt::local_output::PacketsAvailable{{{9}}}));
    settle();
    // Still just publish 3: the held publish 4 and unpublish 3 were dropped, and the frame pushed
    // after the close was not counted.
    EXPECT_EQ(engine->sent.size(), 1u);
    EXPECT_EQ(engine->frames, 0u);
    EXPECT_FALSE(ended);
    { auto ending = std::move(tx); }
    ASSERT_TRUE(run_until([&] { return ended; }));
}

TEST_F(DataTrackOutputs, SubscriptionChangesWaitForTheReconnectButTrackNoticesReachTheProgramAtOnce) {
    auto dispatcher = std::make_shared<EventDispatcher>();
    // Registered before the task runs, so the notice has a receiver when it is dispatched.
    auto events = event_dispatcher_register(*dispatcher);
    auto [tx, rx] = dt::make_queue<dt::RemoteDataTrackOutput>(dt::kRemoteOutputCapacity);
    bool ended = false;
    spawn(remote_data_track_output_task(engine, dispatcher, std::move(rx)), ended);
    std::optional<base::AsyncRwLock::WriteGuard> reconnect = engine->gate.try_write();
    ASSERT_TRUE(tx.try_send(dt::remote_output::SfuUpdateSubscription{dt::DataTrackSid{"DTR_a"}, true}));
    // Queued between two subscription changes that are both held, so its arrival shows that it
    // overtook the one before it.
    ASSERT_TRUE(tx.try_send(dt::remote_output::TrackUnpublished{dt::DataTrackSid{"DTR_b"}}));
    ASSERT_TRUE(tx.try_send(dt::remote_output::SfuUpdateSubscription{dt::DataTrackSid{"DTR_a"}, false}));
    settle();
    EXPECT_TRUE(engine->sent.empty());
    auto notice = events.try_receive();
    ASSERT_TRUE(notice);
    const auto* gone = std::get_if<ev::RemoteDataTrackUnpublished>(&*notice);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->sid, "DTR_b");

    reconnect.reset();
    ASSERT_TRUE(run_until([&] { return engine->sent.size() == 2; }));
    // Both changes name the same track, so order matters and neither may be merged away: reversed,
    // the server would end with the track subscribed.
    EXPECT_EQ(engine->sent_forms(), (std::vector<std::string>{"subscribe DTR_a", "unsubscribe DTR_a"}));
    { auto ending = std::move(tx); }
    ASSERT_TRUE(run_until([&] { return ended; }));
}

// The local manager and its output task as a room runs them: a reconnect holds a
// publish request while a track keeps sending frames. Were the frames held behind the
// request, they would fill the manager's output queue, the manager would stop at its
// next output and never answer the query that the recovery waits on.
TEST_F(DataTrackOutputs, FramesDuringAReconnectDoNotStallTheManager) {
    auto parts = dt::data_track_local_manager_new(nullptr);
    auto input = parts.input;
    bool manager_ended = false, task_ended = false;
    spawn(dt::data_track_local_manager_run(std::move(parts.manager)), manager_ended);
    spawn(local_data_track_output_task(engine, std::move(parts.outputs)), task_ended);

    std::optional<dt::PublishResult> first;
    asio::co_spawn(
        io,
        [](dt::LocalManagerInput input, std::optional<dt::PublishResult>& out) -> asio::awaitable<void> {
            auto publishing = dt::publish_data_track(input, dt::DataTrackOptions{"a", nullptr, std::nullopt}, 5s);
            out = co_await std::move(publishing);
        }(input, first),
        asio::detached);
    // The test plays the server here. The request must have gone out before the answer below is
    // given, and the answer names handle 1, the one that request carried.
    ASSERT_TRUE(run_until([&] { return engine->sent.size() == 1; }));
    ASSERT_TRUE(dt::data_track_manager_input(
        input, dt::SfuPublishResponse{
                   dt::Handle{1}, dt::DataTrackInfo{dt::SidCell("DTR_a"), dt::Handle{1}, "a", false, nullptr, {}}}));
    ASSERT_TRUE(run_until([&] { return first.has_value(); }));
    // The optional only says that the publish call returned; this second look checks that its
    // result is a track and not an error.
    ASSERT_TRUE(*first);
    auto track = std::move(**first);

    std::optional<base::AsyncRwLock::WriteGuard> reconnect = engine->gate.try_write();
    ASSERT_TRUE(reconnect);
    // No answer is ever given to these publishes, so their results are ignored and their tracks
    // stay out of the published list.
    auto publish = [&](std::string name) {
        asio::co_spawn(
            io,
            [](dt::LocalManagerInput input, std::string name) -> asio::awaitable<void> {
                auto publishing = dt::publish_data_track(input, dt::DataTrackOptions{name, nullptr, std::nullopt}, 5s);
                (void)co_await std::move(publishing);
            }(input, std::move(name)),
            asio::detached);
    };
    // A publish request reaches the task during the reconnect and is held; then more
    // frames than the manager's output queue holds, then another publish request,
    // which the manager can only hand on when the task keeps reading.
    publish("b");
    settle();
    // More than the queue can hold even if nothing had been in it, so the loop below can finish
    // only if the task drains frames while it holds publish "b".
    const std::size_t pushed = dt::kManagerQueueCapacity + 100;
    for (std::size_t i = 0; i < pushed; ++i) {
        // The push is itself the condition. A refused push lets one handler run and is tried
        // again, and the first accepted one ends the wait, so each pass adds exactly one frame.
        ASSERT_TRUE(run_until([&] {
            return track.try_push(dt::DataTrackFrame{dt::SharedBytes(std::vector<std::uint8_t>{1, 2}), std::nullopt})
                .has_value();
        })) << "frame "
            << i << " found no room";
        io.poll();
    }
    publish("c");
    settle();

    std::optional<std::vector<std::shared_ptr<const dt::DataTrackInfo>>> listed;
    asio::co_spawn(
        io,
        [](dt::LocalManagerInput input,
           std::optional<std::vector<std::shared_ptr<const dt::DataTrackInfo>>>& out) -> asio::awaitable<void> {
            auto querying = dt::query_published_data_tracks(input);
            out = co_await std::move(querying);
        }(input, listed),
        asio::detached);
    ASSERT_TRUE(run_until([&] { return listed.has_value(); }, 3000ms)) << "the manager stopped answering";
    // Tracks "b" and "c" are still waiting for the server, which leaves "a" alone in the list.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0)->name, "a");
    EXPECT_TRUE(run_until([&] { return engine->frames == pushed; })) << engine->frames << " frames sent";
    // The one request is the publish of "a" from before the reconnect; those for "b" and "c" are
    // still held and go out as handles 2 and 3 after the release.
    EXPECT_EQ(engine->sent.size(), 1u);

    reconnect.reset();
    ASSERT_TRUE(run_until([&] { return engine->sent.size() == 3; }));
    EXPECT_EQ(engine->sent_forms(), (std::vector<std::string>{"publish 1", "publish 2", "publish 3"}));

    // The test still holds an input, so the manager is ended by this message and not by its inputs
    // going away. The output task then ends with the manager's outputs.
    ASSERT_TRUE(dt::data_track_manager_input(input, dt::local_input::Shutdown{}));
    ASSERT_TRUE(run_until([&] { return manager_ended && task_ended; }));
}

}  // namespace
}  // namespace oru::room::room
