#include "oru/room/data_track/remote.hpp"

#include "oru/base/log_limit.hpp"

#include "../../rtc_engine/tests/log_capture.hpp"
#include "async_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <set>

namespace oru::room::data_track {
namespace {

namespace asio = boost::asio;
namespace remote_out = remote_output;

DataTrackInfo info(std::string sid, std::uint16_t pub_handle, std::string name = "track") {
    return DataTrackInfo{SidCell(std::move(sid)), Handle{pub_handle}, std::move(name), false, nullptr, std::nullopt};
}

// Results without a default value go through an optional: futures need one.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

RemoteDataTrackInput in(auto value) { return RemoteDataTrackInput{std::move(value)}; }

struct RemoteFixture {
    asio::io_context ioc;
    std::optional<RemoteInputSender> input;
    std::optional<RemoteInputHandle> handle;
    std::optional<QueueReceiver<RemoteDataTrackOutput>> outputs;
    std::future<void> task;
    std::shared_ptr<std::atomic<std::uint64_t>> visited;

    RemoteFixture() {
        auto parts = data_track_remote_manager_new(nullptr);
        visited = parts.manager->tracks_visited;
        input.emplace(parts.input);
        handle.emplace(std::move(parts.handle));
        outputs.emplace(std::move(parts.outputs));
        task = test::start(ioc, data_track_remote_task(std::move(parts.manager)));
    }
    // The manager and its track tasks end before the context goes, so no task is left
    // parked in a queue that outlives it.
    ~RemoteFixture() {
        handle.reset();
        try {
            if (task.valid()) test::drive(ioc, task);
        } catch (...) {}
    }

    void send(RemoteDataTrackInput event) { ASSERT_TRUE(data_track_send_input(*input, std::move(event))); }
    void packets(const std::vector<std::vector<std::uint8_t>>& buffers) {
        for (const auto& b : buffers) send(in(remote_input::PacketReceived{b}));
    }
    // The serialized packets of one frame as the server forwards them: under the
    // subscriber's handle, numbered on from the handle's previous frame.
    std::map<std::uint16_t, Packetizer> packetizers;
    std::vector<std::vector<std::uint8_t>> packets_of(std::uint16_t handle, std::vector<std::uint8_t> payload,
                                                      std::uint64_t timestamp) {
        auto it = packetizers.try_emplace(handle, Handle{handle}, 1000, 60).first;
        auto packets = it->second.packetize(SharedBytes(std::move(payload)), Extensions{std::nullopt, timestamp});
        return data_track_serialize_packets(std::move(*packets));
    }

    RemoteDataTrackOutput next() {
        auto got = test::run(ioc, outputs->receive());
        if (!got) throw std::runtime_error("the outputs ended");
        return std::move(*got);
    }
    bool quiet() {
        test::settle(ioc);
        return outputs->size() == 0;
    }

    // A publication of `identity`, announced.
    RemoteDataTrack publish(const std::string& identity, std::vector<DataTrackInfo> infos) {
        std::map<std::string, std::vector<DataTrackInfo>> updates;
        updates.emplace(identity, std::move(infos));
        send(in(SfuPublicationUpdates{std::move(updates)}));
        return std::get<remote_out::TrackPublished>(next()).track;
    }

    // Starts a subscription; its answer comes once the server names a handle.
    std::future<std::optional<SubscribeResult>> subscribe(
        const RemoteDataTrack& track, std::size_t buffer_size = 8,
        std::chrono::milliseconds timeout = kDataTrackSubscribeTimeout) {
        return test::start(ioc, as_optional(track.subscribe(DataTrackSubscribeOptions{buffer_size}, timeout)));
    }
    SubscribeResult answer(std::future<std::optional<SubscribeResult>>& pending) {
        return std::move(*test::drive(ioc, pending));
    }
    // A subscription the server names `handle` for, once its request is out.
    SubscribeResult subscribed(const RemoteDataTrack& track, std::uint16_t handle, const std::string& sid) {
        auto pending = subscribe(track);
        test::settle(ioc);
        (void)next();
        send(in(SfuSubscriberHandles{{{Handle{handle}, DataTrackSid{sid}}}}));
        return answer(pending);
    }

    std::optional<std::expected<DataTrackFrame, FanOutLag>> read(FanOutReceiver<DataTrackFrame>& rx) {
        return test::run(ioc, rx.receive());
    }
};

TEST(RemoteDataTrackManager, SubscribersGetTheReassembledFramesWithTheirTimestamps) {
    RemoteFixture f;
    auto track = f.publish("alice", {info("DTR_a", 1, "pose")});
    EXPECT_EQ(track.info().name, "pose");
    EXPECT_EQ(track.publisher_identity(), "alice");
    EXPECT_TRUE(track.is_published());

    // Two subscriptions before the server answers: one request to the server.
    auto first = f.subscribe(track, 3);
    auto second = f.subscribe(track, 100);
    test::settle(f.ioc);
    auto update = std::get<remote_out::SfuUpdateSubscription>(f.next());
    EXPECT_EQ(update.sid.text, "DTR_a");
    EXPECT_TRUE(update.subscribe);
    EXPECT_TRUE(f.quiet());

    f.send(in(SfuSubscriberHandles{{{Handle{9}, DataTrackSid{"DTR_a"}}}}));
    auto a = f.answer(first);
    auto b = f.answer(second);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);

    // A frame cut into three packets arrives whole, with its timestamp, at both.
    std::vector<std::uint8_t> payload(100);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    f.packets(f.packets_of(9, payload, 123456));
    for (auto* rx : {&*a, &*b}) {
        auto got = f.read(*rx);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->payload.to_vector(), payload);
        EXPECT_EQ((*got)->user_timestamp, std::optional<std::uint64_t>(123456));
    }

    // A third subscriber joining now sees only later frames; the ring's size came
    // from the first request (3 rounded up to 4).
    auto late = f.subscribe(track);
    auto c = f.answer(late);
    ASSERT_TRUE(c);
    for (std::uint64_t i = 1; i <= 6; ++i) f.packets(f.packets_of(9, {static_cast<std::uint8_t>(i)}, i));
    test::settle(f.ioc);
    auto lagged = f.read(*a);
    ASSERT_TRUE(lagged && !*lagged);
    EXPECT_EQ(lagged->error().skipped, 2u);  // 6 frames into a ring of 4
    auto third = f.read(*a);
    ASSERT_TRUE(third && *third);
    EXPECT_EQ((*third)->user_timestamp, std::optional<std::uint64_t>(3));
    auto first_late = f.read(*c);
    ASSERT_TRUE(first_late);
}

// A ring of no frames, or one larger than memory should hold, is refused before the
// manager sees it: its task allocates the ring and serves every track of the room.
TEST(RemoteDataTrackManager, ABufferSizeOfNoneOrPastTheBoundIsRefused) {
    const struct {
        std::size_t buffer_size;
        bool accepted;
    } cases[] = {
        {0, false},
        {kMaxSubscribeBufferSize, true},
        {kMaxSubscribeBufferSize + 1, false},
        {(std::size_t{1} << 63) + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer_size);
        RemoteFixture f;
        auto track = f.publish("alice", {info("DTR_a", 1)});
        auto pending = f.subscribe(track, c.buffer_size);
        test::settle(f.ioc);
        if (!c.accepted) {
            ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            auto refused = std::move(*pending.get());
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().kind, DataTrackSubscribeError::Kind::invalid_options);
            EXPECT_TRUE(f.quiet()) << "nothing goes to the server";
            continue;
        }
        EXPECT_TRUE(std::get<remote_out::SfuUpdateSubscription>(f.next()).subscribe);
        f.send(in(SfuSubscriberHandles{{{Handle{3}, DataTrackSid{"DTR_a"}}}}));
        auto rx = f.answer(pending);
        ASSERT_TRUE(rx);
        f.packets(f.packets_of(3, {1}, 11));
        auto got = f.read(*rx);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->user_timestamp, std::optional<std::uint64_t>(11));
    }
}

TEST(RemoteDataTrackManager, RefusedSubscriptions) {
    RemoteFixture f;
    auto track = f.publish("alice", {info("DTR_a", 1)});

    auto [tx, rx] = base::make_oneshot<SubscribeResult>();
    f.send(in(SubscribeRequest{DataTrackSid{"DTR_unknown"}, DataTrackSubscribeOptions{4}, std::move(tx)}));
    auto unknown = test::run(f.ioc, as_optional(rx.receive()));
    ASSERT_TRUE(unknown && *unknown);
    ASSERT_FALSE(**unknown);
    EXPECT_EQ((*unknown)->error(),
              (DataTrackSubscribeError{DataTrackSubscribeError::Kind::internal, "Cannot subscribe to unknown track"}));
    EXPECT_TRUE(f.quiet()) << "nothing goes to the server for an unknown track";
}

TEST(RemoteDataTrackManager, PacketsAreDroppedWhenTheirLaneIsFullButControlInputsNeverAre) {
    asio::io_context ioc;
    auto parts = data_track_remote_manager_new(nullptr);
    int refused = 0;
    for (int i = 0; i < 600; ++i) {
        auto sent = data_track_send_input(parts.input, in(remote_input::PacketReceived{{1, 2, 3}}));
        if (!sent) {
            ++refused;
            EXPECT_EQ(sent.error().cause, QueueFault::full);
            EXPECT_EQ(queue_fault_text(sent.error().cause), "no available capacity");
        }
    }
    EXPECT_EQ(refused, 600 - static_cast<int>(kRemoteInputCapacity));
    // With the packet lane full, a publication and a shutdown still get through.
    std::map<std::string, std::vector<DataTrackInfo>> updates;
    updates.emplace("bob", std::vector<DataTrackInfo>{info("DTR_b", 2)});
    ASSERT_TRUE(data_track_send_input(parts.input, in(SfuPublicationUpdates{std::move(updates)})));
    ASSERT_TRUE(data_track_send_input(parts.input, in(remote_input::Shutdown{})));
    auto task = test::start(ioc, data_track_remote_task(std::move(parts.manager)));
    test::drive(ioc, task);
    auto published = test::run(ioc, parts.outputs.receive());
    ASSERT_TRUE(published);
    EXPECT_TRUE(std::holds_alternative<remote_out::TrackPublished>(*published));
    // An ended manager refuses every input.
    auto late = data_track_send_input(parts.input, in(remote_input::ResendSubscriptionUpdates{}));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().cause, QueueFault::closed);
}

TEST(RemoteDataTrackManager, AnUnpublishedTrackEndsItsSubscriptionsAndTheLastSubscriberLeavingUnsubscribes) {
    RemoteFixture f;
    auto track = f.publish("alice", {info("DTR_a", 1), info("DTR_b", 2)});
    auto other = std::get<remote_out::TrackPublished>(f.next()).track;
    auto sub_a = f.subscribe(track);
    auto sub_b = f.subscribe(other);
    test::settle(f.ioc);
    (void)f.next();
    (void)f.next();
    f.send(in(
        SfuSubscriberHandles{{{Handle{5}, DataTrackSid{"DTR_a"}}, {Handle{6}, DataTrackSid{other.info().sid.get()}}}}));
    auto a = f.answer(sub_a);
    auto b = f.answer(sub_b);
    ASSERT_TRUE(a && b);

    // The last subscriber of b goes: the server is told to stop, and b's handle no
    // longer routes.
    { auto gone = std::move(*b); }
    auto stop = std::get<remote_out::SfuUpdateSubscription>(f.next());
    EXPECT_EQ(stop.sid, other.info().sid.get());
    EXPECT_FALSE(stop.subscribe);

    // Alice's next update lists b only: a is unpublished and its subscriber sees the
    // end after what was already sent.
    f.packets(f.packets_of(5, {42}, 1));
    test::settle(f.ioc);
    std::map<std::string, std::vector<DataTrackInfo>> updates;
    updates.emplace("alice", std::vector<DataTrackInfo>{info(other.info().sid.get().text, 2)});
    f.send(in(SfuPublicationUpdates{std::move(updates)}));
    auto unpublished = std::get<remote_out::TrackUnpublished>(f.next());
    EXPECT_EQ(unpublished.sid.text, "DTR_a");
    EXPECT_FALSE(track.is_published());
    auto last = f.read(*a);
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->payload.to_vector(), std::vector<std::uint8_t>{42});
    EXPECT_FALSE(f.read(*a)) << "the stream ends after the track is unpublished";
    EXPECT_TRUE(other.is_published());
}

TEST(RemoteDataTrackManager, ARepublishedTrackUnderANewSidKeepsItsSubscription) {
    RemoteFixture f;
    auto track = f.publish("alice", {info("DTR_old", 3, "same")});
    auto rx = f.subscribed(track, 7, "DTR_old");
    ASSERT_TRUE(rx);

    std::map<std::string, std::vector<DataTrackInfo>> updates;
    updates.emplace("alice", std::vector<DataTrackInfo>{info("DTR_new", 3, "same")});
    f.send(in(SfuPublicationUpdates{std::move(updates)}));
    auto again = std::get<remote_out::SfuUpdateSubscription>(f.next());
    EXPECT_EQ(again.sid.text, "DTR_new");
    EXPECT_TRUE(again.subscribe);
    EXPECT_TRUE(f.quiet()) << "no publication events for a reassigned sid";
    EXPECT_EQ(track.info().sid.get().text, "DTR_new");
    f.packets(f.packets_of(7, {1}, 5));
    auto got = f.read(*rx);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->user_timestamp, std::optional<std::uint64_t>(5));

    // After a restart the subscriptions are asked for again.
    f.send(in(remote_input::ResendSubscriptionUpdates{}));
    EXPECT_EQ(std::get<remote_out::SfuUpdateSubscription>(f.next()).sid.text, "DTR_new");
}

// The server may name a handle that another track holds for a new one: the handle is
// the new track's alone, and the old track's end (its last subscriber leaving, or its
// publisher withdrawing it) leaves the new track's packets routed.
TEST(RemoteDataTrackManager, AHandleNamedForAnotherTrackStaysWithItWhenTheOldTrackEnds) {
    enum class End { unsubscribed, unpublished };
    for (const auto end : {End::unsubscribed, End::unpublished}) {
        SCOPED_TRACE(end == End::unsubscribed ? "unsubscribed" : "unpublished");
        RemoteFixture f;
        auto a = f.publish("alice", {info("DTR_a", 1), info("DTR_b", 2)});
        auto b = std::get<remote_out::TrackPublished>(f.next()).track;
        auto rx_a = f.subscribed(a, 7, "DTR_a");
        ASSERT_TRUE(rx_a);
        auto rx_b = f.subscribed(b, 7, "DTR_b");
        ASSERT_TRUE(rx_b);

        if (end == End::unsubscribed) {
            { auto gone = std::move(*rx_a); }
            auto stop = std::get<remote_out::SfuUpdateSubscription>(f.next());
            EXPECT_EQ(stop.sid.text, "DTR_a");
            EXPECT_FALSE(stop.subscribe);
        } else {
            std::map<std::string, std::vector<DataTrackInfo>> updates;
            updates.emplace("alice", std::vector<DataTrackInfo>{info("DTR_b", 2)});
            f.send(in(SfuPublicationUpdates{std::move(updates)}));
            EXPECT_EQ(std::get<remote_out::TrackUnpublished>(f.next()).sid.text, "DTR_a");
        }
        f.packets(f.packets_of(7, {9}, 77));
        auto reading = test::start(f.ioc, rx_b->receive());
        test::settle(f.ioc);
        if (reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ADD_FAILURE() << "b's packet was dropped";
            continue;
        }
        auto got = reading.get();
        EXPECT_TRUE(got && *got && (*got)->user_timestamp == std::optional<std::uint64_t>(77));
    }
}

// A publisher names its tracks and the server its sids: in the debug lines they come
// quoted with control characters escaped and cut to a short prefix, so a crafted name
// cannot forge a line or flood the log.
TEST(RemoteDataTrackManager, PeerTextsInDebugLinesAreQuotedAndCut) {
    rtc_engine::LogCapture lines("data_track::remote::manager", spdlog::level::debug);
    RemoteFixture f;
    const std::string name = "evil\ndebug forged line" + std::string(5000, 'n');
    const std::string old_sid = "DTR_old\r" + std::string(5000, 'o');
    auto track = f.publish("alice", {info(old_sid, 3, name)});
    auto rx = f.subscribed(track, 7, old_sid);
    ASSERT_TRUE(rx);
    std::map<std::string, std::vector<DataTrackInfo>> updates;
    updates.emplace("alice", std::vector<DataTrackInfo>{info("DTR_new\n", 3, name)});
    f.send(in(SfuPublicationUpdates{std::move(updates)}));
    (void)f.next();
    { auto gone = std::move(*rx); }  // the last subscriber leaves: the track task ends
    (void)f.next();
    test::settle(f.ioc);
    const auto text = lines.text();
    for (const auto* needle :
         {"debug Track task started: name=\"evil\\ndebug forged line", "debug Track task ended: name=\"evil\\n",
          "debug SID reassigned: \"DTR_old\\r", "-> \"DTR_new\\n\""})
        EXPECT_NE(text.find(needle), std::string::npos) << needle << "\n" << text.substr(0, 2000);
    EXPECT_EQ(text.find("\ndebug forged line"), std::string::npos) << "a raw newline forged a line";
    EXPECT_EQ(text.find(std::string(1000, 'n')), std::string::npos) << "the name was not cut";
    EXPECT_EQ(text.find(std::string(1000, 'o')), std::string::npos) << "the sid was not cut";
}

TEST(RemoteDataTrackManager, ShutdownAnswersWaitingSubscribersAndEndsTrackTasks) {
    RemoteFixture f;
    auto active = f.publish("alice", {info("DTR_a", 1)});
    auto waiting = f.publish("bob", {info("DTR_b", 1)});
    auto rx = f.subscribed(active, 1, "DTR_a");
    ASSERT_TRUE(rx);
    auto pending = f.subscribe(waiting);
    test::settle(f.ioc);
    (void)f.next();

    f.handle.reset();  // the room lets go: Shutdown
    auto answer = f.answer(pending);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, DataTrackSubscribeError::Kind::disconnected);
    test::drive(f.ioc, f.task);
    EXPECT_FALSE(f.read(*rx));
    EXPECT_FALSE(active.is_published());
}

// A subscribe ends: at its time limit when the server never names the track's handle,
// and at once, long before it, when the track is unpublished or the room closes.
TEST(RemoteDataTrackManager, ASubscribeTheServerNeverAnswersEndsAtItsTimeLimitOrAtTheTracksEnd) {
    using namespace std::chrono_literals;
    enum class End { never_answered, unpublished, room_closed };
    struct Case {
        End end;
        std::chrono::milliseconds timeout;
        DataTrackSubscribeError::Kind kind;
    };
    for (const auto& c : {Case{End::never_answered, 30ms, DataTrackSubscribeError::Kind::timeout},
                          Case{End::unpublished, 1h, DataTrackSubscribeError::Kind::disconnected},
                          Case{End::room_closed, 1h, DataTrackSubscribeError::Kind::disconnected}}) {
        SCOPED_TRACE(static_cast<int>(c.end));
        RemoteFixture f;
        auto track = f.publish("alice", {info("DTR_a", 1), info("DTR_b", 2)});
        (void)f.next();
        auto pending = f.subscribe(track, 8, c.timeout);
        test::settle(f.ioc);
        EXPECT_TRUE(std::get<remote_out::SfuUpdateSubscription>(f.next()).subscribe);
        std::optional<SubscribeResult> answer;
        if (c.end == End::never_answered) {
            answer = f.answer(pending);
        } else {
            if (c.end == End::unpublished) {
                std::map<std::string, std::vector<DataTrackInfo>> updates;
                updates.emplace("alice", std::vector<DataTrackInfo>{info("DTR_b", 2)});
                f.send(in(SfuPublicationUpdates{std::move(updates)}));
            } else {
                f.handle.reset();
            }
            test::settle(f.ioc);
            if (pending.wait_for(0s) != std::future_status::ready) {
                ADD_FAILURE() << "the subscribe still waits";
                continue;
            }
            answer = std::move(*pending.get());
        }
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error().kind, c.kind);
        if (c.end != End::never_answered) continue;
        EXPECT_EQ(answer->error().text(), "subscription timed out");
        // No one is left waiting: the server is told to stop at once, and a handle it
        // names after all finds no subscription and asks for nothing more.
        auto stop = std::get<remote_out::SfuUpdateSubscription>(f.next());
        EXPECT_EQ(stop.sid.text, "DTR_a");
        EXPECT_FALSE(stop.subscribe);
        f.send(in(SfuSubscriberHandles{{{Handle{4}, DataTrackSid{"DTR_a"}}}}));
        EXPECT_TRUE(f.quiet());
    }
}

// A server that loses subscribe requests: each timed-out subscribe withdraws its
// request, so the next one asks the server again (instead of joining a request that
// will never be answered) and is served once the server answers it.
TEST(RemoteDataTrackManager, ASubscribeAfterATimeOutAsksTheServerAgain) {
    using namespace std::chrono_literals;
    RemoteFixture f;
    auto track = f.publish("alice", {info("DTR_a", 1)});
    for (int lost = 0; lost < 2; ++lost) {
        SCOPED_TRACE(lost);
        auto pending = f.subscribe(track, 8, 20ms);
        test::settle(f.ioc);
        auto ask = std::get<remote_out::SfuUpdateSubscription>(f.next());
        EXPECT_EQ(ask.sid.text, "DTR_a");
        EXPECT_TRUE(ask.subscribe);
        auto answer = f.answer(pending);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, DataTrackSubscribeError::Kind::timeout);
        auto stop = std::get<remote_out::SfuUpdateSubscription>(f.next());
        EXPECT_EQ(stop.sid.text, "DTR_a");
        EXPECT_FALSE(stop.subscribe);
        EXPECT_TRUE(f.quiet());
    }
    auto pending = f.subscribe(track, 8, 1h);
    test::settle(f.ioc);
    EXPECT_TRUE(std::get<remote_out::SfuUpdateSubscription>(f.next()).subscribe);
    f.send(in(SfuSubscriberHandles{{{Handle{6}, DataTrackSid{"DTR_a"}}}}));
    auto rx = f.answer(pending);
    ASSERT_TRUE(rx);
    f.packets(f.packets_of(6, {9}, 60));
    auto got = f.read(*rx);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->user_timestamp, std::optional<std::uint64_t>(60));
}

// A caller that gives up on its own, before the subscribe's time limit, lets the
// request go as the time limit does: the server is told to stop, and the next subscribe
// asks again instead of joining a request nobody waits for.
TEST(RemoteDataTrackManager, ASubscribeItsCallerGivesUpOnIsWithdrawnAndAskedAgain) {
    using namespace std::chrono_literals;
    using namespace asio::experimental::awaitable_operators;
    RemoteFixture f;
    auto track = f.publish("alice", {info("DTR_a", 1)});
    auto impatient = [&]() -> asio::awaitable<bool> {
        asio::steady_timer limit(co_await asio::this_coro::executor, 20ms);
        const DataTrackSubscribeOptions options{8};
        auto first = co_await (track.subscribe(options, 1h) || limit.async_wait(asio::use_awaitable));
        co_return first.index() == 1;
    };
    auto gave_up = test::start(f.ioc, impatient());
    test::settle(f.ioc);
    EXPECT_TRUE(std::get<remote_out::SfuUpdateSubscription>(f.next()).subscribe);
    ASSERT_TRUE(test::drive(f.ioc, gave_up)) << "the caller's limit did not end the wait";
    auto stop = std::get<remote_out::SfuUpdateSubscription>(f.next());
    EXPECT_EQ(stop.sid.text, "DTR_a");
    EXPECT_FALSE(stop.subscribe);
    auto pending = f.subscribe(track, 8, 1h);
    test::settle(f.ioc);
    EXPECT_TRUE(std::get<remote_out::SfuUpdateSubscription>(f.next()).subscribe) << "the next subscribe did not ask";
    f.send(in(SfuSubscriberHandles{{{Handle{6}, DataTrackSid{"DTR_a"}}}}));
    EXPECT_TRUE(f.answer(pending));
}

// One subscriber giving up leaves the request standing for those still waiting; the
// last one giving up withdraws it.
TEST(RemoteDataTrackManager, ATimedOutSubscribeLeavesTheRequestToThoseStillWaiting) {
    using namespace std::chrono_literals;
    RemoteFixture f;
    auto track = f.publish("alice", {info("DTR_a", 1)});
    auto patient = f.subscribe(track, 8, 1s);
    auto hasty = f.subscribe(track, 8, 10ms);
    test::settle(f.ioc);
    EXPECT_TRUE(std::get<remote_out::SfuUpdateSubscription>(f.next()).subscribe);
    auto gave_up = f.answer(hasty);
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error().kind, DataTrackSubscribeError::Kind::timeout);
    ASSERT_NE(patient.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(f.quiet()) << "a subscriber still waits: the request stands";
    auto also = f.answer(patient);
    ASSERT_FALSE(also);
    EXPECT_EQ(also.error().kind, DataTrackSubscribeError::Kind::timeout);
    EXPECT_FALSE(std::get<remote_out::SfuUpdateSubscription>(f.next()).subscribe);
    EXPECT_TRUE(f.quiet());
}

TEST(RemoteDataTrackManager, PacketsThatCannotBeRoutedAreDropped) {
    RemoteFixture f;
    auto track = f.publish("alice", {info("DTR_a", 1)});
    // Unknown handle, garbage, and a track without subscription: all dropped, and the
    // manager goes on.
    f.packets(f.packets_of(99, {1}, 1));
    f.send(in(remote_input::PacketReceived{{0xFF}}));
    auto rx = f.subscribed(track, 4, "DTR_a");
    ASSERT_TRUE(rx);
    f.packets(f.packets_of(4, {7}, 70));
    auto got = f.read(*rx);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->user_timestamp, std::optional<std::uint64_t>(70));
}

// A packet is at most the size a sender cuts frames into: one past it is dropped with a
// warning before it is read, one at it arrives, and the track goes on after the drop.
TEST(RemoteDataTrackManager, APacketLargerThanAPacketMayBeIsDroppedAndTheTrackGoesOn) {
    base::reset_log_limits();
    RemoteFixture f;
    auto track = f.publish("alice", {info("DTR_a", 1)});
    auto rx = f.subscribed(track, 4, "DTR_a");
    ASSERT_TRUE(rx);
    // One packet of `bytes` bytes in all, cut by a sender with a larger packet size.
    Packetizer wide(Handle{4}, 1000, 2 * kMaxPacketBytes);
    const auto packet_of = [&](std::size_t bytes, std::uint64_t timestamp) {
        const Extensions extensions{std::nullopt, timestamp};
        auto packets = wide.packetize(
            SharedBytes(std::vector<std::uint8_t>(bytes - data_track_header_len(extensions), 7)), extensions);
        auto serialized = data_track_serialize_packets(std::move(*packets));
        EXPECT_EQ(serialized.size(), 1u);
        EXPECT_EQ(serialized.at(0).size(), bytes);
        return serialized;
    };
    rtc_engine::LogCapture lines("data_track::remote::manager");
    f.packets(packet_of(kMaxPacketBytes + 1, 1));
    f.packets(packet_of(kMaxPacketBytes, 2));
    auto got = f.read(*rx);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->user_timestamp, std::optional<std::uint64_t>(2));
    EXPECT_EQ((*got)->payload.size(), kMaxPacketBytes - data_track_header_len(Extensions{std::nullopt, 2}));
    EXPECT_NE(lines.text().find("warning Dropping a packet of 16001 bytes, more than the 16000 a packet may hold"),
              std::string::npos)
        << lines.text();
}

// A sid the server sent cannot forge a log line of its own.
TEST(RemoteDataTrackManager, PipelineOptionsForAnUnknownTrackLogItsSidQuoted) {
    RemoteFixture f;
    rtc_engine::LogCapture lines("data_track::remote::manager");
    f.send(in(SetPipelineOptions{DataTrackSid{"DTR_x\nerror forged"}, {2}}));
    EXPECT_TRUE(f.quiet());
    EXPECT_NE(lines.text().find(R"(Unknown track "DTR_x\nerror forged", cannot set pipeline options)"),
              std::string::npos)
        << lines.text();
    EXPECT_EQ(lines.text().find("\nerror forged"), std::string::npos) << lines.text();
}

// One update that lists a thousand publishers with as many tracks as each may have, then
// one that drops a track of each: every track is looked up by its publisher and handle,
// not by walking the whole table (the walk took about 25 s for this update). The bound
// is far above what the work takes.
TEST(RemoteDataTrackManager, AnUpdateOfManyPublishersCostsOneLookupPerTrack) {
    constexpr int kPublishers = 1000;
    constexpr int kTracks = 64;
    RemoteFixture f;
    auto listing = [](int tracks) {
        std::map<std::string, std::vector<DataTrackInfo>> updates;
        for (int p = 0; p < kPublishers; ++p) {
            auto& list = updates["p" + std::to_string(p)];
            for (int t = 0; t < tracks; ++t)
                list.push_back(
                    info("DTR_" + std::to_string(p) + "_" + std::to_string(t), static_cast<std::uint16_t>(t + 1)));
        }
        return updates;
    };
    const auto started = std::chrono::steady_clock::now();
    f.send(in(SfuPublicationUpdates{listing(kTracks)}));
    for (int i = 0; i < kPublishers * kTracks; ++i)
        ASSERT_TRUE(std::holds_alternative<remote_out::TrackPublished>(f.next())) << i;
    f.send(in(SfuPublicationUpdates{listing(kTracks - 1)}));
    std::set<std::string> gone;
    for (int i = 0; i < kPublishers; ++i) {
        auto event = f.next();
        ASSERT_TRUE(std::holds_alternative<remote_out::TrackUnpublished>(event)) << i;
        gone.insert(std::get<remote_out::TrackUnpublished>(event).sid.text);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(gone.size(), static_cast<std::size_t>(kPublishers));
    EXPECT_TRUE(gone.contains("DTR_0_63"));
    EXPECT_TRUE(gone.contains("DTR_999_63"));
    EXPECT_TRUE(f.quiet());
}

// What the manager said, in short: "+sid by identity" announced, "-sid" ended, "sub sid"
// or "unsub sid" asked of the server.
std::string said(const RemoteDataTrackOutput& event) {
    if (auto* p = std::get_if<remote_out::TrackPublished>(&event))
        return "+" + p->track.info().sid.get().text + " by " + p->track.publisher_identity();
    if (auto* u = std::get_if<remote_out::TrackUnpublished>(&event)) return "-" + u->sid.text;
    const auto& s = std::get<remote_out::SfuUpdateSubscription>(event);
    return (s.subscribe ? "sub " : "unsub ") + s.sid.text;
}

std::vector<std::string> all_said(RemoteFixture& f) {
    std::vector<std::string> out;
    test::settle(f.ioc);
    while (f.outputs->size() > 0) out.push_back(said(f.next()));
    return out;
}

using Listing = std::map<std::string, std::vector<DataTrackInfo>>;

RemoteDataTrackInput update(Listing listing) { return in(SfuPublicationUpdates{std::move(listing)}); }

// Inputs that wait together before the manager takes any of them, server updates with
// the manager's own inputs between them, are handled as they came: each sees what the
// ones before it did, and none sees what came after it.
TEST(RemoteDataTrackManager, InputsWaitingTogetherAreHandledInTheOrderTheyCame) {
    struct Case {
        const char* name;
        // Run before the inputs are queued; gives what it said.
        std::function<std::vector<std::string>(RemoteFixture&)> before;
        // Queues the inputs without letting the manager run.
        std::function<void(RemoteFixture&)> queue;
        std::vector<std::string> said;
    };
    std::optional<base::OneshotReceiver<SubscribeResult>> reply;
    std::optional<SubscribeResult> subscribed;
    const auto alice_a1 = [&](RemoteFixture& f) {
        (void)f.publish("alice", {info("a1", 1, "pose")});
        return all_said(f);
    };
    const Case cases[] = {
        {"a subscribe before the republication of its track under a new sid follows it there",
         alice_a1,
         [&](RemoteFixture& f) {
             auto [tx, rx] = base::make_oneshot<SubscribeResult>();
             reply.emplace(std::move(rx));
             f.send(update({{"bob", {info("b1", 1)}}}));
             f.send(in(SubscribeRequest{DataTrackSid{"a1"}, {4}, std::move(tx)}));
             f.send(update({{"alice", {info("a2", 1, "pose")}}}));
         },
         {"+b1 by bob", "sub a1", "sub a2"}},
        {"an unsubscribe before the republication ends the subscription at the server",
         [&](RemoteFixture& f) {
             auto track = f.publish("alice", {info("a1", 1, "pose")});
             subscribed.emplace(f.subscribed(track, 7, "a1"));
             return all_said(f);
         },
         [&](RemoteFixture& f) {
             f.send(update({{"bob", {info("b1", 1)}}}));
             f.send(in(UnsubscribeRequest{DataTrackSid{"a1"}}));
             f.send(update({{"alice", {info("a2", 1, "pose")}}}));
         },
         {"+b1 by bob", "unsub a1"}},
        {"nothing after a shutdown is announced",
         [](RemoteFixture&) { return std::vector<std::string>{}; },
         [](RemoteFixture& f) {
             f.send(update({{"bob", {info("b1", 1)}}}));
             f.send(in(remote_input::Shutdown{}));
             f.send(update({{"carol", {info("c1", 1)}}}));
         },
         {"+b1 by bob"}},
        {"a track one update takes from its publisher and the next gives another is announced afresh",
         [](RemoteFixture& f) {
             (void)f.publish("alice", {info("x", 1)});
             return all_said(f);
         },
         [](RemoteFixture& f) {
             f.send(update({{"alice", {}}}));
             f.send(update({{"bob", {info("x", 2)}}}));
         },
         {"-x", "+x by bob"}},
        {"a track listed again after its publisher dropped it is a new track",
         alice_a1,
         [](RemoteFixture& f) {
             f.send(update({{"alice", {}}}));
             f.send(update({{"alice", {info("a1", 1, "pose")}}}));
         },
         {"-a1", "+a1 by alice"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply.reset();
        subscribed.reset();
        RemoteFixture f;
        (void)c.before(f);
        c.queue(f);
        EXPECT_EQ(all_said(f), c.said);
        if (!reply) continue;
        // Still waiting for the server, under the track's new sid.
        auto answer = test::start(f.ioc, as_optional(reply->receive()));
        test::settle(f.ioc);
        if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            auto early = answer.get();
            ADD_FAILURE() << "answered before the server named a handle: "
                          << (early && *early && !**early ? (**early).error().text() : std::string("a receiver"));
            continue;
        }
        f.send(in(SfuSubscriberHandles{{{Handle{5}, DataTrackSid{"a2"}}}}));
        auto got = test::drive(f.ioc, answer);
        ASSERT_TRUE(got && *got && **got);
    }
}

// The index an update goes by follows every change of the table: a track moved to a new
// sid ends under that sid, one replaced under its handle is gone from it, and a publisher
// not named keeps its tracks.
TEST(RemoteDataTrackManager, EachUpdateFindsThePublishersTracksAsTheEarlierOnesLeftThem) {
    struct Step {
        Listing update;
        std::vector<std::string> said;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a track left out ends, an empty list ends all, a publisher not named keeps its own",
         {{{{"alice", {info("a1", 1), info("a2", 2)}}, {"bob", {info("b1", 1)}}},
           {"+a1 by alice", "+a2 by alice", "+b1 by bob"}},
          {{{"alice", {info("a2", 2)}}}, {"-a1"}},
          {{{"alice", {}}}, {"-a2"}},
          {{{"bob", {info("b1", 1)}}}, {}}}},
        {"a track moved to a new sid is found there and ends under it",
         {{{{"alice", {info("a1", 1, "pose")}}}, {"+a1 by alice"}},
          {{{"alice", {info("a9", 1, "pose")}}}, {}},
          {{{"alice", {info("a8", 1, "pose")}}}, {}},
          {{{"alice", {}}}, {"-a8"}}}},
        {"a track replaced under its handle leaves it to the new one",
         {{{{"alice", {info("a1", 1, "pose")}}}, {"+a1 by alice"}},
          {{{"alice", {info("a2", 1, "depth")}}}, {"+a2 by alice", "-a1"}},
          {{{"alice", {info("a3", 1, "depth")}}}, {}},
          {{{"alice", {}}}, {"-a3"}}}},
        {"another publisher's track of the same handle and info is its own",
         {{{{"alice", {info("a1", 1, "pose")}}}, {"+a1 by alice"}},
          {{{"bob", {info("b1", 1, "pose")}}}, {"+b1 by bob"}},
          {{{"bob", {}}}, {"-b1"}},
          {{{"alice", {info("a1", 1, "pose")}}}, {}}}},
        {"a sid another publisher holds stays with it",
         {{{{"alice", {info("x", 1)}}}, {"+x by alice"}},
          {{{"bob", {info("x", 2)}}}, {}},
          {{{"bob", {}}}, {}},
          {{{"alice", {}}}, {"-x"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1));
            f.send(update(c.steps[i].update));
            EXPECT_EQ(all_said(f), c.steps[i].said);
        }
    }
}

// An update of one publisher in a big room looks at that publisher's tracks and the
// ones it lists, not at the room.
TEST(RemoteDataTrackManager, AnUpdateLooksOnlyAtTheTracksOfThePublishersItNames) {
    constexpr int kPublishers = 1000;
    constexpr int kTracks = 32;
    RemoteFixture f;
    auto tracks_of = [](int p, int count) {
        std::vector<DataTrackInfo> list;
        for (int t = 0; t < count; ++t)
            list.push_back(info("T" + std::to_string(p) + "_" + std::to_string(t), static_cast<std::uint16_t>(t + 1)));
        return list;
    };
    Listing room;
    for (int p = 0; p < kPublishers; ++p) room["p" + std::to_string(p)] = tracks_of(p, kTracks);
    f.send(update(room));
    for (int i = 0; i < kPublishers * kTracks; ++i)
        ASSERT_TRUE(std::holds_alternative<remote_out::TrackPublished>(f.next()));

    const struct {
        const char* name;
        Listing listing;
        std::vector<std::string> said;
        std::uint64_t tracks;  // listed plus held by the publishers named
    } cases[] = {
        {"one track left out, one added",
         {{"p500",
           [&] {
               auto list = tracks_of(500, kTracks + 1);
               list.erase(list.begin() + 3);
               return list;
           }()}},
         {"+T500_32 by p500", "-T500_3"},
         2 * kTracks + 1},
        {"a republication under a new sid",
         {{"p7",
           [&] {
               auto list = tracks_of(7, kTracks);
               list[0] = info("N7", 1);
               return list;
           }()}},
         {},
         2 * kTracks},
        {"a publisher that leaves", {{"p9", {}}}, {"-T9_0"}, kTracks},
        {"a new publisher", {{"newcomer", {info("n1", 1)}}}, {"+n1 by newcomer"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = f.visited->load();
        f.send(update(c.listing));
        auto out = all_said(f);
        if (c.listing.begin()->second.empty()) {
            ASSERT_EQ(out.size(), static_cast<std::size_t>(kTracks));
            out.resize(1);
        }
        EXPECT_EQ(out, c.said);
        // A few looks a track at most; the room holds a thousand times more.
        EXPECT_LE(f.visited->load() - before, 3 * c.tracks + 3);
    }
}

}  // namespace
}  // namespace oru::room::data_track
