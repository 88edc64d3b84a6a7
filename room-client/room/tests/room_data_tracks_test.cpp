// The room's data tracks end with the room: once a close returns (the program's own,
// or the one a lost connection starts), no data-track task of the room is left, so a
// runtime stopped right after it holds nothing of theirs.

#include "oru/room/room/e2ee_manager.hpp"
#include "oru/room/room/room.hpp"

#include "log_capture.hpp"
#include "room_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace dt = data_track;
namespace re = rtc_engine;
using namespace std::chrono_literals;

proto::ParticipantInfo publisher_of(std::string identity, std::string data_track_sid) {
    proto::ParticipantInfo info;
    info.sid = "PA_" + identity;
    info.identity = std::move(identity);
    info.state = static_cast<std::int32_t>(proto::ParticipantState::Active);
    proto::DataTrackInfo track;
    track.pub_handle = 1;
    track.sid = std::move(data_track_sid);
    track.name = "telemetry";
    info.data_tracks.push_back(std::move(track));
    return info;
}

// A room over an engine without a session (its requests go nowhere, its close only
// reports the end), with both data-track managers running: one local track published
// and one remote track subscribed, each with its track task.
struct RoomDataTracks : ::testing::Test {
    // Declared first, so it goes last: nothing parked in it outlives it.
    asio::io_context io;
    std::shared_ptr<EventDispatcher> dispatcher = std::make_shared<EventDispatcher>();
    std::shared_ptr<re::RtcEngine> engine;
    std::shared_ptr<Room> room;
    std::optional<base::ChannelReceiver<RoomEvent>> events;
    std::optional<dt::LocalDataTrack> local;
    std::optional<dt::RemoteDataTrack> remote;
    std::optional<dt::FanOutReceiver<dt::DataTrackFrame>> frames;

    void SetUp() override {
        auto [engine_tx, engine_rx] = base::make_channel<re::EngineEvent>();
        RoomConnectOptions options;
        engine = std::make_shared<re::RtcEngine>(io.get_executor(), std::move(engine_tx), options.timings);
        room = std::make_shared<Room>(io.get_executor(), engine, options, make_local_participant("PA_me", "me"),
                                      dispatcher);
        room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
        events.emplace(event_dispatcher_register(*dispatcher));
        RoomTasks::start_data_tracks(*room, {publisher_of("ann", "DTR_ann")});

        // The remote track comes as an event; its subscription is active once the
        // server names the handle it is sent under.
        ASSERT_TRUE(run_until([&] {
            while (auto e = events->try_receive())
                if (auto* published = std::get_if<ev::RemoteDataTrackPublished>(&*e)) remote = published->track;
            return remote.has_value();
        }));
        std::optional<dt::SubscribeResult> subscribed;
        asio::co_spawn(
            io,
            [](dt::RemoteDataTrack track, std::optional<dt::SubscribeResult>& out) -> asio::awaitable<void> {
                auto subscribing = track.subscribe(dt::DataTrackSubscribeOptions{4});
                out = co_await std::move(subscribing);
            }(*remote, subscribed),
            asio::detached);
        feed(re::se::RemoteDataTrackInput{
            dt::RemoteDataTrackInput{dt::SfuSubscriberHandles{{{dt::Handle{9}, dt::DataTrackSid{"DTR_ann"}}}}}});
        ASSERT_TRUE(run_until([&] { return subscribed.has_value(); }));
        ASSERT_TRUE(*subscribed);
        frames.emplace(std::move(**subscribed));

        // The local track: the request goes nowhere; the server's acceptance comes as
        // an engine event.
        std::optional<dt::PublishResult> published;
        asio::co_spawn(
            io,
            [](std::shared_ptr<Room> room, std::optional<dt::PublishResult>& out) -> asio::awaitable<void> {
                auto publishing = room->publish_data_track(dt::DataTrackOptions{"mine", nullptr, std::nullopt});
                out = co_await std::move(publishing);
            }(room, published),
            asio::detached);
        feed(re::se::LocalDataTrackInput{dt::SfuPublishResponse{
            dt::Handle{1}, dt::DataTrackInfo{dt::SidCell("DTR_mine"), dt::Handle{1}, "mine", false, nullptr, {}}}});
        ASSERT_TRUE(run_until([&] { return published.has_value(); }));
        ASSERT_TRUE(*published);
        local.emplace(std::move(**published));
        ASSERT_TRUE(local->is_published());
        ASSERT_TRUE(remote->is_published());
    }

    void TearDown() override {
        // What the program holds goes before the room, and the room before the
        // context, as a program's own end does.
        frames.reset();
        local.reset();
        remote.reset();
        events.reset();
        room.reset();
        engine.reset();
    }

    // Runs the context until `done` holds, at most `bound`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || io.stopped()) return false;
            io.run_one_for(10ms);
        }
        return true;
    }

    template <class E>
    void feed(E payload) {
        asio::co_spawn(io, room->on_engine_event(re::EngineEvent{std::move(payload)}), asio::detached);
    }

    // What the room's data tracks look like the moment `closing` returns; the
    // context is stopped right then, as a program's end stops its runtime.
    struct AtTheEnd {
        bool local_published = true;
        bool remote_published = true;
    };
    std::optional<AtTheEnd> close_then_stop(std::function<asio::awaitable<void>()> closing) {
        std::optional<AtTheEnd> seen;
        asio::co_spawn(
            io,
            [](std::function<asio::awaitable<void>()> closing, RoomDataTracks& t,
               std::optional<AtTheEnd>& seen) -> asio::awaitable<void> {
                auto running = closing();
                co_await std::move(running);
                seen = AtTheEnd{t.local->is_published(), t.remote->is_published()};
                t.io.stop();
            }(std::move(closing), *this, seen),
            asio::detached);
        (void)run_until([&] { return seen.has_value(); }, 20000ms);
        return seen;
    }
};

TEST_F(RoomDataTracks, TheProgramsCloseReturnsOnlyOnceEveryDataTrackHasEnded) {
    auto seen = close_then_stop([room = room]() -> asio::awaitable<void> { co_await room->close(); });
    ASSERT_TRUE(seen) << "the close never returned";
    EXPECT_FALSE(seen->local_published);
    EXPECT_FALSE(seen->remote_published);
}

TEST_F(RoomDataTracks, ALostConnectionClosesTheRoomAndEndsEveryDataTrackBeforeTheEventsEnd) {
    // The room closes itself; the program learns of the end when its events end.
    feed(re::engine_event::Disconnected{proto::DisconnectReason::ServerShutdown});
    auto seen = close_then_stop([events = &*events]() -> asio::awaitable<void> {
        while (co_await events->receive()) {}
    });
    ASSERT_TRUE(seen) << "the room's events never ended";
    EXPECT_FALSE(seen->local_published);
    EXPECT_FALSE(seen->remote_published);
}

// The recovery asks the local manager for its published tracks while it holds the
// reconnect gate: a manager that does not answer must not hold the recovery for good.
TEST(RoomDataTrackSync, AManagerThatDoesNotAnswerGivesAnEmptyListAtTheLimitWithOneWarning) {
    asio::io_context io;
    RoomConnectOptions options;
    options.data_track_query_limit = 50ms;
    auto [engine_tx, engine_rx] = base::make_channel<re::EngineEvent>();
    auto engine = std::make_shared<re::RtcEngine>(io.get_executor(), std::move(engine_tx), options.timings);
    auto room = std::make_shared<Room>(io.get_executor(), engine, options, make_local_participant("PA_me", "me"),
                                       std::make_shared<EventDispatcher>());
    // Made and never run: its queries wait for ever.
    auto parts = dt::data_track_local_manager_new(nullptr);
    RoomTasks::use_local_manager(*room, parts.input);
    LogCapture lines("room");
    std::optional<std::vector<std::shared_ptr<const dt::DataTrackInfo>>> listed;
    asio::co_spawn(
        io,
        [](std::shared_ptr<Room> room, std::optional<std::vector<std::shared_ptr<const dt::DataTrackInfo>>>& out)
            -> asio::awaitable<void> { out = co_await RoomTasks::data_tracks_for_sync(*room); }(room, listed),
        asio::detached);
    const auto started = std::chrono::steady_clock::now();
    while (!listed && std::chrono::steady_clock::now() - started < 5s) io.run_one_for(10ms);
    ASSERT_TRUE(listed) << "the query was not bounded";
    EXPECT_TRUE(listed->empty());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_EQ(lines.text(),
              "warning the published data tracks were not listed within 50 ms; the state sync goes without them\n");
}

// Closes `room` on `io`, running it until the close returns (at most 20 s); whether it did.
bool closes_within_bound(asio::io_context& io, std::shared_ptr<Room> room) {
    bool closed = false;
    auto closing = [](std::shared_ptr<Room> room, bool& closed) -> asio::awaitable<void> {
        co_await room->close();
        closed = true;
    };
    asio::co_spawn(io, closing(std::move(room), closed), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(10ms);
    }
    return closed;
}

// A server can name ever-new publishers with data tracks that the room does not take
// in: beyond the participants it holds, or with a malformed record. Their tracks go
// nowhere: without this each would stay in the data-track table until a later update
// named its publisher again, so the table grew with every such message.
TEST(RoomDataTrackPublishers, PublishersTheRoomRefusesGetNoDataTracks) {
    asio::io_context io;
    RoomConnectOptions options;
    auto [engine_tx, engine_rx] = base::make_channel<re::EngineEvent>();
    auto engine = std::make_shared<re::RtcEngine>(io.get_executor(), std::move(engine_tx), options.timings);
    auto dispatcher = std::make_shared<EventDispatcher>();
    auto room =
        std::make_shared<Room>(io.get_executor(), engine, options, make_local_participant("PA_me", "me"), dispatcher);
    room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
    auto events = event_dispatcher_register(*dispatcher);
    RoomTasks::start_data_tracks(*room, {});
    const auto update = [&](std::vector<proto::ParticipantInfo> records) {
        asio::co_spawn(io, room->on_engine_event(re::EngineEvent{re::se::ParticipantUpdate{std::move(records)}}),
                       asio::detached);
        io.restart();
        io.poll();
    };
    std::vector<std::string> published;  // the publishers of the data tracks announced
    const auto settle_until = [&](const std::string& identity) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto e = events.try_receive())
                if (auto* track = std::get_if<ev::RemoteDataTrackPublished>(&*e))
                    published.push_back(track->track.publisher_identity());
            if (!published.empty() && published.back() == identity) return true;
            io.restart();
            io.run_one_for(10ms);
        }
        return false;
    };

    auto malformed = publisher_of("odd", "DTR_odd");
    malformed.sid = "XX_odd";
    update({malformed});
    std::vector<proto::ParticipantInfo> members;
    for (std::size_t i = 0; i < re::kMaxParticipantsPerMessage; ++i) {
        auto member = publisher_of("m" + std::to_string(i), "DTR_m" + std::to_string(i));
        member.data_tracks.clear();
        members.push_back(std::move(member));
    }
    update(std::move(members));
    ASSERT_EQ(room->remote_participants().size(), re::kMaxParticipantsPerMessage);
    for (int message = 0; message < 100; ++message) {
        std::vector<proto::ParticipantInfo> newcomers;
        for (int i = 0; i < 100; ++i) {
            const auto n = std::to_string(message * 100 + i);
            newcomers.push_back(publisher_of("new" + n, "DTR_new" + n));
        }
        update(std::move(newcomers));
    }
    // One member leaves and one more comes: it is held, so its track is announced, and
    // after everything sent before it.
    auto leaving = publisher_of("m0", "DTR_m0");
    leaving.data_tracks.clear();
    leaving.state = static_cast<std::int32_t>(proto::ParticipantState::Disconnected);
    update({leaving, publisher_of("last", "DTR_last")});
    ASSERT_TRUE(settle_until("last"));
    EXPECT_EQ(published, std::vector<std::string>{"last"}) << published.size() << " tracks announced";
    EXPECT_TRUE(room->remote_participant_by_identity("last"));
    EXPECT_TRUE(closes_within_bound(io, room));
}

// A room without a server fed one engine event at a time, telling what each raises as
// "connected ann", "published ann:DTR_a", "unpublished DTR_a", "disconnected ann".
struct PublisherRoom {
    asio::io_context io;
    RoomConnectOptions options;
    std::shared_ptr<EventDispatcher> dispatcher = std::make_shared<EventDispatcher>();
    std::shared_ptr<Room> room;
    std::optional<base::ChannelReceiver<RoomEvent>> events;
    // Whether a published track is told with its sid ("published ann:DTR_a") or by its
    // publisher alone ("published ann").
    bool with_sids = true;
    // Whether a ParticipantsUpdated is told too, with whom it names ("updated me,ann").
    bool with_updates = false;
    // Whether changes of a description are told too ("name me: ->New Me", "metadata
    // me: ->m2", "permission me").
    bool with_descriptions = false;

    explicit PublisherRoom(const std::string& local_sid = "PA_me") {
        auto [engine_tx, engine_rx] = base::make_channel<re::EngineEvent>();
        auto engine = std::make_shared<re::RtcEngine>(io.get_executor(), std::move(engine_tx), options.timings);
        room = std::make_shared<Room>(io.get_executor(), engine, options, make_local_participant(local_sid, "me"),
                                      dispatcher);
        room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
        events.emplace(event_dispatcher_register(*dispatcher));
        RoomTasks::start_data_tracks(*room, {});
    }
    // Runs until `last` has come (at most 20 s), and a little past it for anything after.
    template <typename Payload>
    std::vector<std::string> step(Payload payload, const std::string& last) {
        asio::co_spawn(io, room->on_engine_event(re::EngineEvent{std::move(payload)}), asio::detached);
        std::vector<std::string> seen;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        bool done = false;
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto e = events->try_receive()) {
                if (auto* x = std::get_if<ev::ParticipantConnected>(&*e))
                    seen.push_back("connected " + x->participant.state->identity);
                else if (auto* x = std::get_if<ev::ParticipantDisconnected>(&*e))
                    seen.push_back("disconnected " + x->participant.state->identity);
                else if (auto* x = std::get_if<ev::RemoteDataTrackPublished>(&*e))
                    seen.push_back("published " + x->track.publisher_identity() +
                                   (with_sids ? ":" + x->track.info().sid.get().text : std::string()));
                else if (auto* x = std::get_if<ev::RemoteDataTrackUnpublished>(&*e))
                    seen.push_back("unpublished " + x->sid);
                else if (auto* x = std::get_if<ev::ParticipantNameChanged>(&*e); x && with_descriptions)
                    seen.push_back("name " + identity_of(x->participant) + ": " + x->old_name + "->" + x->name);
                else if (auto* x = std::get_if<ev::ParticipantMetadataChanged>(&*e); x && with_descriptions)
                    seen.push_back("metadata " + identity_of(x->participant) + ": " + x->old_metadata + "->" +
                                   x->metadata);
                else if (auto* x = std::get_if<ev::ParticipantPermissionChanged>(&*e); x && with_descriptions)
                    seen.push_back("permission " + identity_of(x->participant));
                else if (auto* x = std::get_if<ev::ParticipantsUpdated>(&*e); x && with_updates) {
                    std::string names;
                    for (const auto& p : x->participants)
                        names += (names.empty() ? "" : ",") +
                                 std::visit([](const auto& held) { return held.state->identity; }, p);
                    seen.push_back("updated " + names);
                }
                if (!done && !seen.empty() && seen.back() == last) {
                    done = true;
                    deadline = std::chrono::steady_clock::now() + 200ms;
                }
            }
            io.restart();
            io.run_one_for(10ms);
        }
        return seen;
    }
    static std::string identity_of(const Participant& p) {
        return std::visit([](const auto& held) { return held.state->identity; }, p);
    }
    // One update the room refuses: what it raises, up to a newcomer's track sent after it.
    std::vector<std::string> refused(std::vector<proto::ParticipantInfo> records, const std::string& newcomer) {
        records.push_back(publisher_of(newcomer, "DTR_" + newcomer));
        return step(re::se::ParticipantUpdate{std::move(records)}, "published " + newcomer + ":DTR_" + newcomer);
    }
};

// The data tracks follow the room where it lets participants go without a record of
// their leaving: a restart's join (whom it no longer names, and whom the room refuses),
// a reconcile after a resume and a room move. Each track ends after its publisher has
// left; one whose publisher comes back with the restart stays, as its subscriptions do.
TEST(RoomDataTrackPublishers, DataTracksEndWithThePublishersARecoveryLetsGo) {
    namespace ee = re::engine_event;
    PublisherRoom r;
    r.with_sids = false;
    const auto step = [&](auto payload, const std::string& last) { return r.step(std::move(payload), last); };
    using Seen = std::vector<std::string>;
    EXPECT_EQ(
        step(re::se::ParticipantUpdate{{publisher_of("ann", "DTR_ann"), publisher_of("bob", "DTR_bob"),
                                        publisher_of("cat", "DTR_cat")}},
             "published cat"),
        (Seen{"connected ann", "connected bob", "connected cat", "published ann", "published bob", "published cat"}));
    EXPECT_EQ(step(ee::Restarting{re::RecoveryReply::make().first}, "disconnected cat"),
              (Seen{"disconnected ann", "disconnected bob", "disconnected cat"}));

    proto::JoinResponse join;
    join.participant = publisher_of("me", "");
    join.participant->data_tracks.clear();
    join.participant->sid = "PA_me2";
    join.room = proto::Room{};
    join.room->sid = "RM_x";
    auto refused = publisher_of("odd", "DTR_odd");
    refused.sid = "XX_odd";
    join.other_participants = {publisher_of("ann", "DTR_ann"), refused, publisher_of("dan", "DTR_dan")};
    EXPECT_EQ(step(ee::SignalRestarted{std::move(join), re::RecoveryReply::make().first}, "unpublished DTR_cat"),
              (Seen{"connected ann", "connected dan", "published dan", "unpublished DTR_bob", "unpublished DTR_cat"}));
    EXPECT_FALSE(r.room->remote_participant_by_identity("odd"));

    EXPECT_EQ(step(ee::ParticipantReconcile{{"ann"}}, "unpublished DTR_dan"),
              (Seen{"disconnected dan", "unpublished DTR_dan"}));
    EXPECT_EQ(step(re::se::RoomMoved{proto::RoomMovedResponse{}}, "unpublished DTR_ann"),
              (Seen{"disconnected ann", "unpublished DTR_ann"}));

    EXPECT_TRUE(closes_within_bound(r.io, r.room));
}

proto::ParticipantInfo with(proto::ParticipantInfo info, std::string sid, std::uint32_t version = 0) {
    info.sid = std::move(sid);
    info.version = version;
    return info;
}

// A record past the room's bound of record bytes, counted with its data tracks.
proto::ParticipantInfo oversized(proto::ParticipantInfo info) {
    for (int i = 0; i < 70; ++i) {
        proto::DataTrackInfo track;
        track.pub_handle = static_cast<std::uint32_t>(100 + i);
        track.sid = "DTR_big" + std::to_string(i);
        track.name = std::string(1024 * 1024, 'n');
        info.data_tracks.push_back(std::move(track));
    }
    return info;
}

// The data tracks follow only the records the room takes in. A record it refuses for a
// participant it holds (past its record bytes, or the leaving of a sid it no longer
// holds) must neither rewind, add to nor end that participant's tracks: the
// bound of the room's records would otherwise not bound the data-track table.
TEST(RoomDataTrackPublishers, RecordsTheRoomRefusesLeaveTheTracksOfThoseItHoldsAsTheyAre) {
    using Seen = std::vector<std::string>;
    PublisherRoom r;
    ASSERT_EQ(
        r.step(re::se::ParticipantUpdate{{with(publisher_of("ann", "DTR_a1"), "PA_ann", 5)}}, "published ann:DTR_a1"),
        (Seen{"connected ann", "published ann:DTR_a1"}));

    const auto big = oversized(with(publisher_of("ann", "DTR_a1"), "PA_ann", 6));
    ASSERT_GT(re::held_record_bytes(big), re::kMaxRoomRecordBytes);
    EXPECT_EQ(r.refused({big}, "n2"), (Seen{"connected n2", "published n2:DTR_n2"})) << "a record past the bound";

    auto earlier = with(publisher_of("ann", ""), "PA_ann0");
    earlier.data_tracks.clear();
    earlier.state = static_cast<std::int32_t>(proto::ParticipantState::Disconnected);
    EXPECT_EQ(r.refused({earlier}, "n3"), (Seen{"connected n3", "published n3:DTR_n3"}))
        << "the leaving of an earlier sid";
    EXPECT_TRUE(r.room->remote_participant_by_identity("ann"));

    // A new sid pushes the held participant out even when its own record is refused:
    // the old participant's tracks end with it.
    EXPECT_EQ(r.step(re::se::ParticipantUpdate{{oversized(with(publisher_of("ann", "DTR_a3"), "PA_ann9"))}},
                     "unpublished DTR_a1"),
              (Seen{"disconnected ann", "unpublished DTR_a1"}));
    EXPECT_FALSE(r.room->remote_participant_by_identity("ann"));
    EXPECT_TRUE(closes_within_bound(r.io, r.room));
}

// One restart run can join more than once: an attempt that got its join and then failed
// is followed by another's. Each join names the whole room, so whom the first took in
// and the second does not name has left, with its data tracks.
TEST(RoomDataTrackPublishers, ASecondJoinOfOneRestartLetsGoWhomItNoLongerNames) {
    namespace ee = re::engine_event;
    using Seen = std::vector<std::string>;
    PublisherRoom r;
    ASSERT_EQ(r.step(re::se::ParticipantUpdate{{publisher_of("ann", "DTR_ann"), publisher_of("bob", "DTR_bob")}},
                     "published bob:DTR_bob"),
              (Seen{"connected ann", "connected bob", "published ann:DTR_ann", "published bob:DTR_bob"}));
    ASSERT_EQ(r.step(ee::Restarting{re::RecoveryReply::make().first}, "disconnected bob"),
              (Seen{"disconnected ann", "disconnected bob"}));
    const auto join_of = [](std::vector<proto::ParticipantInfo> others) {
        proto::JoinResponse join;
        join.participant = publisher_of("me", "");
        join.participant->data_tracks.clear();
        join.participant->sid = "PA_me2";
        join.room = proto::Room{};
        join.room->sid = "RM_x";
        join.other_participants = std::move(others);
        return join;
    };
    EXPECT_EQ(r.step(ee::SignalRestarted{join_of({publisher_of("ann", "DTR_ann"), publisher_of("bob", "DTR_bob")}),
                                         re::RecoveryReply::make().first},
                     "connected bob"),
              (Seen{"connected ann", "connected bob"}));
    EXPECT_EQ(r.step(ee::SignalRestarted{join_of({publisher_of("ann", "DTR_ann")}), re::RecoveryReply::make().first},
                     "unpublished DTR_bob"),
              (Seen{"disconnected bob", "unpublished DTR_bob"}));
    EXPECT_FALSE(r.room->remote_participant_by_identity("bob"));
    EXPECT_TRUE(r.room->remote_participant_by_identity("ann"));
    EXPECT_TRUE(closes_within_bound(r.io, r.room));
}

// A restart's join carries the local participant's whole record, not only its new sid:
// a name, metadata and permission changed meanwhile are taken, each told once, a
// second join tells only what changed since the first, and a third may rename it.
TEST(RoomRestartJoin, AppliesTheLocalRecordWithItsChangeEvents) {
    namespace ee = re::engine_event;
    using Seen = std::vector<std::string>;
    PublisherRoom r;
    r.with_descriptions = true;
    proto::JoinResponse join;
    join.participant = publisher_of("me", "");
    join.participant->data_tracks.clear();
    join.participant->sid = "PA_me2";
    join.participant->name = "New Me";
    join.participant->metadata = "m2";
    join.participant->permission.emplace().can_publish = true;
    join.room = proto::Room{};
    join.room->sid = "RM_x";
    EXPECT_EQ(r.step(ee::SignalRestarted{join, re::RecoveryReply::make().first}, "permission me"),
              (Seen{"name me: ->New Me", "metadata me: ->m2", "permission me"}));
    const auto& me = *r.room->local_participant().state;
    EXPECT_EQ(me.sid, "PA_me2");
    EXPECT_EQ(me.name, "New Me");
    EXPECT_EQ(me.metadata, "m2");
    ASSERT_TRUE(me.permission);
    EXPECT_TRUE(me.permission->can_publish);
    join.participant->metadata = "m3";
    EXPECT_EQ(r.step(ee::SignalRestarted{join, re::RecoveryReply::make().first}, "metadata me: m2->m3"),
              Seen{"metadata me: m2->m3"});
    // A join that names the local participant under a new identity renames it, and the
    // member the same join names under the former identity is somebody else.
    join.participant->identity = "me-r";
    join.participant->sid = "PA_r";
    join.other_participants = {publisher_of("me", "DTR_me")};
    EXPECT_EQ(r.step(ee::SignalRestarted{join, re::RecoveryReply::make().first}, "published me:DTR_me"),
              (Seen{"connected me", "published me:DTR_me"}));
    EXPECT_EQ(me.identity, "me-r");
    EXPECT_EQ(me.sid, "PA_r");
    EXPECT_EQ(me.name, "New Me");
    auto former = r.room->remote_participant_by_identity("me");
    ASSERT_TRUE(former);
    EXPECT_EQ(former->state->sid, "PA_me");
    EXPECT_FALSE(r.room->remote_participant_by_identity("me-r"));
    EXPECT_TRUE(closes_within_bound(r.io, r.room));
}

// The local participant keeps its sid when a record under its identity (an update or
// a restart's join) names a malformed one, and a malformed sid never names it: another
// participant's record with an empty sid must not rewrite the local description, even
// where the local sid itself is malformed (connect refuses a join that names one, so
// only a room built by hand, as the second block's, holds one).
TEST(RoomLocalRecord, AnInvalidSidNeitherReplacesNorNamesTheLocalParticipant) {
    namespace ee = re::engine_event;
    using Seen = std::vector<std::string>;
    const auto me_named = [](std::string sid, std::string name) {
        auto me = publisher_of("me", "");
        me.data_tracks.clear();
        me.sid = std::move(sid);
        me.name = std::move(name);
        return me;
    };
    auto zed = publisher_of("zed", "DTR_zed");
    zed.sid = "";
    zed.name = "Zed";
    {
        PublisherRoom r;
        r.with_descriptions = true;
        proto::JoinResponse join;
        join.participant = me_named("", "Me1");
        join.room = proto::Room{};
        join.room->sid = "RM_x";
        EXPECT_EQ(r.step(ee::SignalRestarted{join, re::RecoveryReply::make().first}, "name me: ->Me1"),
                  Seen{"name me: ->Me1"});
        EXPECT_EQ(r.room->local_participant().state->sid, "PA_me") << "a restart's join with sid ''";
        const struct {
            const char* sid;
            const char* name;
        } updates[] = {{"", "Me2"}, {"XX_me", "Me3"}};
        std::string old_name = "Me1";
        for (const auto& u : updates) {
            SCOPED_TRACE(u.sid);
            const auto told = "name me: " + old_name + "->" + u.name;
            EXPECT_EQ(r.step(re::se::ParticipantUpdate{{me_named(u.sid, u.name)}}, told), Seen{told});
            EXPECT_EQ(r.room->local_participant().state->sid, "PA_me");
            old_name = u.name;
        }
        EXPECT_EQ(r.step(re::se::ParticipantUpdate{{zed, publisher_of("new", "DTR_new")}}, "published new:DTR_new"),
                  (Seen{"connected new", "published new:DTR_new"}));
        EXPECT_EQ(r.room->local_participant().state->name, "Me3");
        EXPECT_FALSE(r.room->remote_participant_by_identity("zed"));
        EXPECT_TRUE(closes_within_bound(r.io, r.room));
    }
    {
        PublisherRoom r("");
        r.with_descriptions = true;
        EXPECT_EQ(r.step(re::se::ParticipantUpdate{{zed, publisher_of("new", "DTR_new")}}, "published new:DTR_new"),
                  (Seen{"connected new", "published new:DTR_new"}))
            << "a room whose local sid is ''";
        EXPECT_EQ(r.room->local_participant().state->name, "");
        EXPECT_TRUE(closes_within_bound(r.io, r.room));
    }
}

// A move's own record is the local participant's in the new room even when it names
// another identity there: it renames nobody remote, takes the new identity, sid and the
// record's changes, and is reported as one ParticipantsUpdated for the local participant.
TEST(RoomLocalRecord, AMovesOwnRecordUnderANewIdentityIsTheLocalParticipants) {
    using Seen = std::vector<std::string>;
    PublisherRoom r;
    r.with_updates = true;
    r.with_descriptions = true;
    proto::RoomMovedResponse moved;
    auto me = publisher_of("me-moved", "");
    me.data_tracks.clear();
    me.sid = "PA_moved";
    me.name = "Moved Me";
    moved.participant = me;
    moved.other_participants = {publisher_of("bob", "DTR_bob")};
    EXPECT_EQ(r.step(re::se::RoomMoved{std::move(moved)}, "published bob:DTR_bob"),
              (Seen{"name me-moved: ->Moved Me", "updated me-moved", "connected bob", "published bob:DTR_bob"}));
    EXPECT_EQ(r.room->local_participant().state->sid, "PA_moved");
    EXPECT_EQ(r.room->local_participant().state->identity, "me-moved");
    EXPECT_FALSE(r.room->remote_participant_by_identity("me-moved"));
    EXPECT_TRUE(r.room->remote_participant_by_identity("bob"));

    // The old identity is free after the move: another member's record under it is
    // that member's, and the local participant keeps what the move gave it.
    auto other = publisher_of("me", "DTR_other");
    other.sid = "PA_other";
    other.name = "Other";
    EXPECT_EQ(r.step(re::se::ParticipantUpdate{{other}}, "published me:DTR_other"),
              (Seen{"connected me", "published me:DTR_other"}));
    EXPECT_EQ(r.room->local_participant().state->sid, "PA_moved");
    EXPECT_EQ(r.room->local_participant().state->name, "Moved Me");
    auto remote = r.room->remote_participant_by_identity("me");
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->state->sid, "PA_other");
    // And a record under the new identity is the local participant's again.
    auto again = publisher_of("me-moved", "");
    again.data_tracks.clear();
    again.sid = "PA_moved";
    again.name = "Moved Again";
    EXPECT_EQ(r.step(re::se::ParticipantUpdate{{again}}, "updated me-moved"),
              (Seen{"name me-moved: Moved Me->Moved Again", "updated me-moved"}));
    EXPECT_TRUE(closes_within_bound(r.io, r.room));
}

// A record of the local participant, found by its sid, that names the identity a
// remote participant is still held under: one identity names one member, so the
// stale one leaves and its data tracks end, and the local participant takes the name.
TEST(RoomLocalRecord, TakingTheIdentityOfAHeldMemberLetsThatMemberGo) {
    using Seen = std::vector<std::string>;
    PublisherRoom r;
    r.with_updates = true;
    ASSERT_EQ(r.step(re::se::ParticipantUpdate{{publisher_of("ann", "DTR_ann")}}, "published ann:DTR_ann"),
              (Seen{"connected ann", "published ann:DTR_ann"}));
    auto me = publisher_of("ann", "");
    me.data_tracks.clear();
    me.sid = "PA_me";
    EXPECT_EQ(r.step(re::se::ParticipantUpdate{{me}}, "unpublished DTR_ann"),
              (Seen{"disconnected ann", "updated ann", "unpublished DTR_ann"}));
    EXPECT_EQ(r.room->local_participant().state->identity, "ann");
    EXPECT_FALSE(r.room->remote_participant_by_identity("ann"));
    EXPECT_TRUE(closes_within_bound(r.io, r.room));
}

// The same for a sid: a record under the local identity that gives the local
// participant the sid a remote participant is held under lets that member go, so that
// every lookup by the sid (speakers, quality, media, data) finds the local participant.
TEST(RoomLocalRecord, TakingTheSidOfAHeldMemberLetsThatMemberGo) {
    using Seen = std::vector<std::string>;
    PublisherRoom r;
    r.with_updates = true;
    ASSERT_EQ(r.step(re::se::ParticipantUpdate{{publisher_of("ann", "DTR_ann")}}, "published ann:DTR_ann"),
              (Seen{"connected ann", "published ann:DTR_ann"}));
    auto me = publisher_of("me", "");
    me.data_tracks.clear();
    me.sid = "PA_ann";
    EXPECT_EQ(r.step(re::se::ParticipantUpdate{{me}}, "unpublished DTR_ann"),
              (Seen{"disconnected ann", "updated me", "unpublished DTR_ann"}));
    EXPECT_EQ(r.room->local_participant().state->sid, "PA_ann");
    EXPECT_FALSE(r.room->remote_participant_by_identity("ann"));
    EXPECT_TRUE(r.room->remote_participants().empty());
    EXPECT_TRUE(closes_within_bound(r.io, r.room));
}

// A restart's join and a room move name the room's others, and either may list the
// local participant among them: its data tracks are the local ones and are never
// announced as a remote participant's. A move is a new room, so the data tracks of the
// others it names are announced as a join's are.
TEST(RoomDataTrackPublishers, AJoinOrAMoveAnnouncesTheOthersDataTracksButNeverTheLocalOnes) {
    namespace ee = re::engine_event;
    using Seen = std::vector<std::string>;
    PublisherRoom r;
    proto::JoinResponse join;
    join.participant = publisher_of("me", "");
    join.participant->data_tracks.clear();
    join.participant->sid = "PA_me2";
    join.room = proto::Room{};
    join.room->sid = "RM_x";
    join.other_participants = {publisher_of("me", "DTR_me"), publisher_of("ann", "DTR_ann")};
    EXPECT_EQ(r.step(ee::SignalRestarted{std::move(join), re::RecoveryReply::make().first}, "published ann:DTR_ann"),
              (Seen{"connected ann", "published ann:DTR_ann"}));
    EXPECT_FALSE(r.room->remote_participant_by_identity("me"));

    proto::RoomMovedResponse moved;
    moved.other_participants = {publisher_of("ann", "DTR_ann"), publisher_of("me", "DTR_me2"),
                                publisher_of("bob", "DTR_bob")};
    EXPECT_EQ(r.step(re::se::RoomMoved{std::move(moved)}, "published bob:DTR_bob"),
              (Seen{"connected bob", "published bob:DTR_bob"}));
    EXPECT_TRUE(r.room->remote_participant_by_identity("ann"));
    EXPECT_FALSE(r.room->remote_participant_by_identity("me"));
    EXPECT_TRUE(closes_within_bound(r.io, r.room));
}

// A member renamed (its sid under a new identity) keeps publishing: its data track ends
// under the old identity and is announced under the new one, once.
TEST(RoomDataTrackPublishers, ARenamedMembersTrackIsAnnouncedAgainUnderItsNewIdentity) {
    PublisherRoom r;
    r.step(re::se::ParticipantUpdate{{publisher_of("ann", "DTR_ann")}}, "published ann:DTR_ann");
    auto renamed = publisher_of("anna", "DTR_ann");
    renamed.sid = "PA_ann";
    EXPECT_EQ(r.step(re::se::ParticipantUpdate{{renamed}}, "published anna:DTR_ann"),
              (std::vector<std::string>{"unpublished DTR_ann", "published anna:DTR_ann"}));
    // The next record of the same member changes nothing (a newcomer's track, in the same
    // update, marks its end).
    EXPECT_EQ(r.step(re::se::ParticipantUpdate{{renamed, publisher_of("cat", "DTR_cat")}}, "published cat:DTR_cat"),
              (std::vector<std::string>{"connected cat", "published cat:DTR_cat"}));
    EXPECT_TRUE(closes_within_bound(r.io, r.room));
}

// Renamed away and back in one batch, the member's track is its own again, and goes
// when it leaves.
TEST(RoomDataTrackPublishers, AMemberRenamedAwayAndBackInOneBatchKeepsItsTrackUntilItLeaves) {
    PublisherRoom r;
    r.step(re::se::ParticipantUpdate{{publisher_of("ann", "DTR_ann")}}, "published ann:DTR_ann");
    auto away = publisher_of("aa", "DTR_ann");
    away.sid = "PA_ann";
    EXPECT_EQ(r.step(re::se::ParticipantUpdate{{away, publisher_of("ann", "DTR_ann")}}, "published ann:DTR_ann"),
              (std::vector<std::string>{"unpublished DTR_ann", "published ann:DTR_ann"}));
    auto gone = publisher_of("ann", "DTR_ann");
    gone.state = static_cast<std::int32_t>(proto::ParticipantState::Disconnected);
    EXPECT_EQ(r.step(re::se::ParticipantUpdate{{gone}}, "unpublished DTR_ann"),
              (std::vector<std::string>{"disconnected ann", "unpublished DTR_ann"}));
    EXPECT_TRUE(closes_within_bound(r.io, r.room));
}

// What a batch says a member did before its departure in the same batch stays undone:
// a member whose sid the local record then takes, and a member whose identity another
// session takes, publish nothing after they have gone.
TEST(RoomDataTrackPublishers, AMemberGoneLaterInItsBatchPublishesNothingAfterIt) {
    PublisherRoom r;
    auto me_as_bob = publisher_of("me", "");
    me_as_bob.data_tracks.clear();
    me_as_bob.sid = "PA_bob";
    EXPECT_EQ(
        r.step(re::se::ParticipantUpdate{{publisher_of("bob", "DTR_bob"), me_as_bob, publisher_of("cat", "DTR_cat")}},
               "published cat:DTR_cat"),
        (std::vector<std::string>{"connected bob", "disconnected bob", "connected cat", "published cat:DTR_cat"}));
    // Ann's identity taken by another session: her track ends, the newcomer's comes.
    r.step(re::se::ParticipantUpdate{{publisher_of("ann", "DTR_ann")}}, "published ann:DTR_ann");
    auto other_ann = publisher_of("ann", "DTR_ann2");
    other_ann.sid = "PA_ann2";
    const auto seen = r.step(re::se::ParticipantUpdate{{other_ann}}, "published ann:DTR_ann2");
    EXPECT_NE(std::ranges::find(seen, "unpublished DTR_ann"), seen.end()) << fmt::format("{}", seen);
    EXPECT_EQ(seen.back(), "published ann:DTR_ann2") << fmt::format("{}", seen);
    EXPECT_TRUE(closes_within_bound(r.io, r.room));
}

// A record the room refuses for a participant it holds (past the room's record bytes)
// changes nothing, and no ParticipantsUpdated names it;
// the records taken in beside it are still reported.
TEST(RoomParticipantsUpdated, NamesOnlyTheRecordsTheRoomTakesIn) {
    using Seen = std::vector<std::string>;
    PublisherRoom r;
    r.with_updates = true;
    ASSERT_EQ(r.step(re::se::ParticipantUpdate{{with(publisher_of("ann", "DTR_a1"), "PA_ann", 5),
                                                with(publisher_of("bob", "DTR_b1"), "PA_bob", 5)}},
                     "published bob:DTR_b1"),
              (Seen{"connected ann", "connected bob", "published ann:DTR_a1", "published bob:DTR_b1"}));
    const auto big = oversized(with(publisher_of("bob", "DTR_b1"), "PA_bob", 6));
    ASSERT_GT(re::held_record_bytes(big), re::kMaxRoomRecordBytes);
    const struct {
        const char* what;
        proto::ParticipantInfo refused;
        std::string newcomer;
    } cases[] = {
        {"a record past the bound", big, "n2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto me = publisher_of("me", "");
        me.data_tracks.clear();
        // After them, the sentinel: a newcomer's track.
        EXPECT_EQ(
            r.step(re::se::ParticipantUpdate{{c.refused, me, with(publisher_of("ann", "DTR_a1"), "PA_ann", 6),
                                              publisher_of(c.newcomer, "DTR_" + c.newcomer)}},
                   "published " + c.newcomer + ":DTR_" + c.newcomer),
            (Seen{"connected " + c.newcomer, "updated me,ann", "published " + c.newcomer + ":DTR_" + c.newcomer}));
    }
    const auto only_refused =
        r.step(re::se::ParticipantUpdate{{big, publisher_of("cat", "DTR_c")}}, "published cat:DTR_c");
    EXPECT_EQ(only_refused, (Seen{"connected cat", "published cat:DTR_c"})) << "no empty ParticipantsUpdated";
    EXPECT_TRUE(closes_within_bound(r.io, r.room));
}

// Room tasks that do not end on the close: each is cancelled at the deadline, and those
// that take a while even then share one short grace, so that however many there are the
// close ends just past its bound (a grace each would put it seconds past the exit's).
TEST(RoomTasksAtTheClose, TasksPastTheDeadlineShareOneGraceAndTheCloseEndsJustAfterIt) {
    asio::io_context io;
    RoomConnectOptions options;
    options.timings.close_bound = 300ms;
    auto [engine_tx, engine_rx] = base::make_channel<re::EngineEvent>();
    auto engine = std::make_shared<re::RtcEngine>(io.get_executor(), std::move(engine_tx), options.timings);
    auto room = std::make_shared<Room>(io.get_executor(), engine, options, make_local_participant("PA_me", "me"),
                                       std::make_shared<EventDispatcher>());
    room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
    // Three that end once cancelled, three that go on for a while after it.
    constexpr int each = 3;
    int cancelled = 0, stubborn_ended = 0;
    for (int i = 0; i < each; ++i) {
        RoomTasks::add_task(*room,
                            base::spawn(io.get_executor(),
                                        [](int& cancelled) -> asio::awaitable<void> {
                                            asio::steady_timer never(co_await asio::this_coro::executor, 60s);
                                            auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
                                            if (ec) ++cancelled;
                                        }(cancelled)),
                            "waiting task");
        RoomTasks::add_task(*room,
                            base::spawn(io.get_executor(),
                                        [](int& ended) -> asio::awaitable<void> {
                                            co_await asio::this_coro::reset_cancellation_state(
                                                [](asio::cancellation_type) { return asio::cancellation_type::none; });
                                            asio::steady_timer busy(co_await asio::this_coro::executor, 1500ms);
                                            co_await busy.async_wait(asio::use_awaitable);
                                            ++ended;
                                        }(stubborn_ended)),
                            "stubborn task");
    }
    LogCapture lines("room");
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> took;
    asio::co_spawn(
        io,
        [](std::shared_ptr<Room> room, std::chrono::steady_clock::time_point start,
           std::optional<std::chrono::steady_clock::duration>& took) -> asio::awaitable<void> {
            (void)co_await room->close();
            took = std::chrono::steady_clock::now() - start;
        }(room, start, took),
        asio::detached);
    while (!took && std::chrono::steady_clock::now() - start < 5s) io.run_one_for(10ms);
    ASSERT_TRUE(took) << "the close never returned";
    // 300 ms of close, 200 ms of grace for all the tasks, and room for a loaded machine.
    EXPECT_LT(*took, 800ms) << "the tasks past the deadline held the close";
    EXPECT_EQ(cancelled, each) << "a task still waiting at the deadline was not cancelled";
    EXPECT_EQ(stubborn_ended, 0);
    EXPECT_NE(lines.text().find("left behind"), std::string::npos) << lines.text();
    // The stubborn ones end by themselves, before the context goes.
    while (stubborn_ended < each && std::chrono::steady_clock::now() - start < 5s) io.run_one_for(10ms);
    EXPECT_EQ(stubborn_ended, each);
}

}  // namespace
}  // namespace oru::room::room
