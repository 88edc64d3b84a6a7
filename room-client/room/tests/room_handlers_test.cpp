// The room's handlers of the server's participant records, speaker and quality
// updates, room records and data-channel thresholds, fed engine events directly.

#include "oru/room/room/e2ee_manager.hpp"
#include "oru/room/room/plugins.hpp"
#include "oru/room/room/room.hpp"

#include "oru/base/log_limit.hpp"
#include "oru/room/rtc_engine/bounds.hpp"
#include "oru/room/rtc_engine/data_encryption.hpp"

#include "../../../base/tests/async_support.hpp"
#include "fake_track.hpp"
#include "log_capture.hpp"
#include "publishing_room.hpp"
#include "room_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
namespace re = rtc_engine;

proto::ParticipantInfo record(std::string sid, std::string identity, proto::ParticipantState state,
                              std::vector<std::string> tracks = {}) {
    proto::ParticipantInfo info;
    info.sid = std::move(sid);
    info.identity = std::move(identity);
    info.state = static_cast<std::int32_t>(state);
    for (auto& t : tracks) {
        proto::TrackInfo track;
        track.sid = std::move(t);
        info.tracks.push_back(std::move(track));
    }
    return info;
}

// The header of a text stream.
proto::Header header(std::string id, std::string topic, proto::StringMap attributes = {}) {
    proto::Header out;
    out.stream_id = std::move(id);
    out.topic = std::move(topic);
    out.content_header = proto::TextHeader{};
    out.attributes = std::move(attributes);
    return out;
}

struct RoomHandlers : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<EventDispatcher> dispatcher = std::make_shared<EventDispatcher>();
    LocalParticipant local = make_local_participant("PA_me", "me");
    std::shared_ptr<Room> room = make_room(dispatcher);
    base::ChannelReceiver<RoomEvent> events = event_dispatcher_register(*dispatcher);

    // The largest room a server may list: members PA_0 .. PA_n-1 named p0 .. pn-1.
    void join_largest_room() {
        std::vector<proto::ParticipantInfo> everyone;
        for (std::size_t i = 0; i < re::kMaxParticipantsPerMessage; ++i)
            everyone.push_back(
                record("PA_" + std::to_string(i), "p" + std::to_string(i), proto::ParticipantState::Active));
        (void)join(std::move(everyone));
    }

    // A room as a connect leaves it, with an engine and an encryption manager, over an
    // engine that never connected: its requests go nowhere, its close only reports the
    // end. (A room never lives without an engine: connect makes the engine first.)
    std::shared_ptr<Room> make_room(std::shared_ptr<EventDispatcher> to) {
        RoomConnectOptions options;
        auto [engine_tx, engine_rx] = base::make_channel<re::EngineEvent>();
        auto engine = std::make_shared<re::RtcEngine>(io.get_executor(), std::move(engine_tx), options.timings);
        auto made = std::make_shared<Room>(io.get_executor(), std::move(engine), options, local, std::move(to));
        made->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
        return made;
    }

    // The room again, its own tasks run on `tasks` (only when the test runs it) while the
    // engine events are handled on `io`. Its tasks hold executors of `tasks`: the room
    // goes with what is returned, before `tasks`, whatever ends the test.
    struct DropRoom {
        std::shared_ptr<Room>& room;
        ~DropRoom() { room.reset(); }
    };
    [[nodiscard]] DropRoom run_room_tasks_on(asio::io_context& tasks) {
        RoomConnectOptions options;
        auto [engine_tx, engine_rx] = base::make_channel<re::EngineEvent>();
        auto engine = std::make_shared<re::RtcEngine>(io.get_executor(), std::move(engine_tx), options.timings);
        room = std::make_shared<Room>(tasks.get_executor(), std::move(engine), options, local, dispatcher);
        room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
        return DropRoom{room};
    }
    // Hands the room one engine event and returns what it raised.
    template <class E>
    std::vector<RoomEvent> feed(E payload) {
        re::EngineEvent event{std::move(payload)};
        asio::co_spawn(io, room->on_engine_event(std::move(event)), asio::detached);
        io.restart();
        io.run();
        std::vector<RoomEvent> out;
        while (auto e = events.try_receive()) out.push_back(std::move(*e));
        return out;
    }
    // Closes the room and returns what it raised.
    std::vector<RoomEvent> close_room() {
        asio::co_spawn(
            io, [](std::shared_ptr<Room> r) -> asio::awaitable<void> { (void)co_await r->close(); }(room),
            asio::detached);
        io.restart();
        io.run();
        std::vector<RoomEvent> out;
        while (auto e = events.try_receive()) out.push_back(std::move(*e));
        return out;
    }
    static std::vector<std::string> names(const std::vector<RoomEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(room_event_name(e));
        return out;
    }
    static std::string sid_of(const Participant& p) {
        return std::visit([](const auto& x) { return x.state->sid; }, p);
    }
    std::vector<RoomEvent> join(std::vector<proto::ParticipantInfo> records) {
        return feed(re::se::ParticipantUpdate{std::move(records)});
    }
};

TEST_F(RoomHandlers, ANewParticipantConnectsThenBecomesActiveThenPublishes) {
    auto out = join({record("PA_a", "ann", proto::ParticipantState::Active, {"TR_1"}),
                     record("PA_b", "bob", proto::ParticipantState::Joined)});
    // Only new participants: nobody known was updated.
    EXPECT_EQ(names(out), (std::vector<std::string>{"ParticipantConnected", "ParticipantActive", "TrackPublished",
                                                    "ParticipantConnected"}));
}

TEST_F(RoomHandlers, WhatARecordSaysOfAParticipantIsStoredAndEachChangeReportedInOrder) {
    auto first = record("PA_a", "ann", proto::ParticipantState::Joined);
    first.attributes = {{"a", "1"}, {"b", "2"}};
    first.kind = 7;
    first.kind_details = {1, 9, 5};
    first.capabilities = {258, 3, 1};
    first.joined_at_ms = 1234;
    first.disconnect_reason = 20;
    first.permission = proto::ParticipantPermission{.can_subscribe = true};
    (void)join({first});
    auto ann = room->remote_participant_by_identity("ann");
    ASSERT_TRUE(ann);
    const auto& state = *ann->state;
    EXPECT_EQ(state.attributes, first.attributes);
    EXPECT_EQ(state.kind, ParticipantKind::Connector);
    EXPECT_EQ(state.kind_details,
              (std::vector{proto::ParticipantKindDetail::Forwarded, proto::ParticipantKindDetail::Simulation}));
    // 258 is no known capability: it must not read as deflate (2).
    EXPECT_EQ(state.capabilities, std::vector<std::uint8_t>{1});
    EXPECT_EQ(state.joined_at_ms, 1234);
    EXPECT_EQ(state.disconnect_reason, proto::DisconnectReason::UnknownReason);
    EXPECT_EQ(state.permission, first.permission);

    auto second = first;
    second.name = "Ann";
    second.attributes = {{"a", "1"}, {"c", "4"}};
    second.permission.reset();
    second.version = 2;
    auto out = join({second});
    ASSERT_EQ(names(out), (std::vector<std::string>{"ParticipantNameChanged", "ParticipantAttributesChanged",
                                                    "ParticipantPermissionChanged", "ParticipantsUpdated"}));
    EXPECT_EQ(std::get<ev::ParticipantAttributesChanged>(out[1]).changed_attributes,
              (AttributeMap{{"b", ""}, {"c", "4"}}));
    EXPECT_EQ(std::get<ev::ParticipantPermissionChanged>(out[2]).permission, std::nullopt);

    // The same record again changes nothing.
    second.version = 3;
    EXPECT_EQ(names(join({second})), std::vector<std::string>{"ParticipantsUpdated"});

    // The local participant's record is read the same way.
    auto mine = record("PA_me", "me", proto::ParticipantState::Active);
    mine.attributes = {{"role", "host"}};
    mine.permission = proto::ParticipantPermission{.can_publish = true};
    out = join({mine});
    ASSERT_EQ(names(out), (std::vector<std::string>{"ParticipantAttributesChanged", "ParticipantPermissionChanged",
                                                    "ParticipantsUpdated"}));
    EXPECT_EQ(local.state->attributes, mine.attributes);
    EXPECT_EQ(local.state->permission, mine.permission);
}

TEST(PublicationDescriptions, ServerValuesAreNormalised) {
    proto::TrackInfo info;
    info.type = 7;        // not video: audio
    info.source = 5;      // past the known sources
    info.encryption = 5;  // an encryption nobody knows
    info.audio_features = {0, 9, 6};
    info.packet_trailer_features = {3, 1};
    info.codecs = {proto::SimulcastCodecInfo{.layers = {{}, {}}}};
    auto d = describe_track(info);
    EXPECT_EQ(d.kind, TrackKind::Audio);
    EXPECT_EQ(d.source, TrackSource::Unknown);
    EXPECT_EQ(d.encryption, proto::EncryptionType::None);
    EXPECT_EQ(d.audio_features,
              (std::vector{proto::AudioTrackFeature::TfStereo, proto::AudioTrackFeature::TfPreconnectBuffer}));
    EXPECT_EQ(d.packet_trailer_features, std::vector{proto::PacketTrailerFeature::PtfFrameId});
    EXPECT_TRUE(d.simulcasted);
    info = proto::TrackInfo{.type = 1, .source = 3, .encryption = 2};
    d = describe_track(info);
    EXPECT_EQ(d.kind, TrackKind::Video);
    EXPECT_EQ(d.source, TrackSource::ScreenShare);
    EXPECT_EQ(d.encryption, proto::EncryptionType::Custom);
    EXPECT_FALSE(d.simulcasted);
}

TEST_F(RoomHandlers, AServerMuteRequestForAnUnknownOrMalformedSidIsIgnoredWithItsWarning) {
    LogCapture lines("room");
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active, {"TR_theirs"})});
    const struct {
        const char* sid;
        const char* line;
    } cases[] = {{"bogus", "warning Invalid track sid in mute request: bogus"},
                 {"TR_none", "warning Track not found in mute request: TR_none"},
                 // A remote participant's track is not ours to mute.
                 {"TR_theirs", "warning Track not found in mute request: TR_theirs"}};
    for (const auto& c : cases) {
        base::reset_log_limits();  // two cases share a line, which is written once per interval
        EXPECT_TRUE(feed(re::se::TrackMuted{c.sid, true}).empty()) << c.sid;
        EXPECT_NE(lines.text().find(c.line), std::string::npos) << lines.text();
    }
}

TEST(ParticipantRecordConversions, UnknownValuesFallBackAndChangedAttributesNameRemovals) {
    const struct {
        std::int32_t kind;
        ParticipantKind want;
    } kinds[] = {{0, ParticipantKind::Standard}, {1, ParticipantKind::Ingress},   {4, ParticipantKind::Agent},
                 {5, ParticipantKind::Standard}, {7, ParticipantKind::Connector}, {8, ParticipantKind::Bridge},
                 {-1, ParticipantKind::Standard}};
    for (const auto& k : kinds) EXPECT_EQ(participant_kind_from_proto(k.kind), k.want) << k.kind;
    EXPECT_EQ(participant_state_from_proto(7), 0);
    EXPECT_EQ(participant_state_from_proto(3), 3);
    EXPECT_EQ(disconnect_reason_from_proto(16), proto::DisconnectReason::AgentError);
    EXPECT_EQ(disconnect_reason_from_proto(17), proto::DisconnectReason::UnknownReason);
    using M = std::map<std::string, std::string>;
    EXPECT_EQ(changed_attributes(M{{"a", "1"}, {"b", "2"}}, M{{"a", "1"}, {"b", "3"}, {"c", "4"}}),
              (M{{"b", "3"}, {"c", "4"}}));
    EXPECT_EQ(changed_attributes(M{{"a", "1"}}, M{}), (M{{"a", ""}}));
    EXPECT_TRUE(changed_attributes(M{{"a", "1"}}, M{{"a", "1"}}).empty());
}

TEST_F(RoomHandlers, KnownParticipantsAndTheLocalOneAreReportedOncePerBatchAndActiveOnlyOnTheChange) {
    (void)join({record("PA_b", "bob", proto::ParticipantState::Joined),
                record("PA_c", "cy", proto::ParticipantState::Joined)});

    auto out = join({record("PA_c", "cy", proto::ParticipantState::Active),
                     record("PA_me", "me", proto::ParticipantState::Active),
                     record("PA_b", "bob", proto::ParticipantState::Joined)});
    ASSERT_EQ(names(out), (std::vector<std::string>{"ParticipantActive", "ParticipantsUpdated"}));
    const auto& updated = std::get<ev::ParticipantsUpdated>(out[1]).participants;
    ASSERT_EQ(updated.size(), 3u);
    // In record order, the local participant among them.
    EXPECT_EQ(sid_of(updated[0]), "PA_c");
    EXPECT_TRUE(std::holds_alternative<LocalParticipant>(updated[1]));
    EXPECT_EQ(sid_of(updated[2]), "PA_b");

    // Active again: no second ParticipantActive.
    out = join({record("PA_c", "cy", proto::ParticipantState::Active)});
    EXPECT_EQ(names(out), (std::vector<std::string>{"ParticipantsUpdated"}));
}

TEST_F(RoomHandlers, AReturningIdentityLeavesBeforeItJoinsAgain) {
    (void)join({record("PA_old", "ann", proto::ParticipantState::Active, {"TR_1"})});
    auto out = join({record("PA_new", "ann", proto::ParticipantState::Joined)});
    EXPECT_EQ(names(out), (std::vector<std::string>{"TrackUnpublished", "ParticipantEncryptionStatusChanged",
                                                    "ParticipantDisconnected", "ParticipantConnected"}));
    ASSERT_TRUE(room->remote_participant_by_identity("ann"));
    EXPECT_EQ(room->remote_participant_by_identity("ann")->state->sid, "PA_new");
}

// A sid names one member: its record under another identity renames that member, which
// keeps its publications and leaves under the new identity, and no second member with the
// same sid is made beside it.
TEST_F(RoomHandlers, AKnownSidUnderANewIdentityIsTheSameParticipantHeldUnderTheNewIdentity) {
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active, {"TR_1"})});
    const auto before = room->remote_participant_by_identity("ann");
    ASSERT_TRUE(before);
    auto out = join({record("PA_a", "anna", proto::ParticipantState::Active, {"TR_1"})});
    EXPECT_EQ(names(out), (std::vector<std::string>{"ParticipantsUpdated"}));
    EXPECT_FALSE(room->remote_participant_by_identity("ann"));
    const auto renamed = room->remote_participant_by_identity("anna");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->state, before->state);
    EXPECT_EQ(renamed->state->identity, "anna");
    EXPECT_EQ(renamed->state->publications.size(), 1u);
    EXPECT_EQ(room->remote_participants().size(), 1u);

    out = join({record("PA_a", "anna", proto::ParticipantState::Disconnected)});
    EXPECT_EQ(names(out).back(), "ParticipantDisconnected");
    EXPECT_TRUE(room->remote_participants().empty());
    // The sid is free again: a record of it is a new member.
    out = join({record("PA_a", "ann", proto::ParticipantState::Joined)});
    EXPECT_EQ(names(out), (std::vector<std::string>{"ParticipantConnected"}));
}

// The room's data plumbing on a context of its own (its tasks never end by themselves),
// over an engine that never connected, and a transport whose callee takes each request
// and never answers by itself; the test answers as the callee's packets would.
struct DataPlumbing {
    struct NoDirectory final : data_stream::ParticipantDirectory {
        std::int32_t participant_client_protocol(const std::string&) const override { return 0; }
        std::vector<std::uint8_t> participant_capabilities(const std::string&) const override { return {}; }
        std::vector<std::string> remote_participant_identities() const override { return {}; }
    };
    struct Unanswered final : rpc::RpcTransport {
        std::vector<std::string> request_ids;
        asio::awaitable<std::expected<void, rpc::RpcTransportError>> publish(proto::DataPacket packet) override {
            if (const auto* request = std::get_if<proto::RpcRequest>(&packet.value)) request_ids.push_back(request->id);
            co_return std::expected<void, rpc::RpcTransportError>{};
        }
        asio::awaitable<std::expected<data_stream::TextStreamInfo, data_stream::StreamError>> send_text(
            std::string, data_stream::TextStreamOptions) override {
            co_return std::unexpected(data_stream::StreamError::of(data_stream::StreamError::Kind::Internal));
        }
    };
    asio::io_context io;
    std::shared_ptr<rpc::RoomData> data;
    std::shared_ptr<Unanswered> transport = std::make_shared<Unanswered>();

    explicit DataPlumbing(Room& room) {
        auto [engine_tx, engine_rx] = base::make_channel<re::EngineEvent>();
        auto engine = std::make_shared<re::RtcEngine>(io.get_executor(), std::move(engine_tx), re::EngineTimings{});
        data = rpc::RoomData::start(engine, std::make_shared<NoDirectory>(), {});
        RoomTasks::use_data(room, data);
    }
    ~DataPlumbing() {
        data->close();
        for (auto& [task, what] : data->take_tasks()) (void)test::run(io, task.join_for(std::chrono::seconds(2)));
    }
    // A call to `to` whose request is out; its id is the last of `request_ids`.
    std::future<rpc::RpcResult> call(std::string to) {
        auto future = test::start(
            io, rpc::perform_rpc(data->rpc_state(), transport,
                                 {std::move(to), "m", "x", std::chrono::minutes(1), std::chrono::minutes(1)}));
        test::settle(io);
        return future;
    }
    static bool ready(const std::future<rpc::RpcResult>& call) {
        return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
};

// A member held under a new identity ends at once the streams it was sending under the
// old one, whose data would match none of them; another member's stream goes on. The
// call to it is still its call: it is answered under the new identity. A member that
// really leaves ends the call to it with 1503.
TEST_F(RoomHandlers, ARenameEndsTheOldIdentitysStreamsWhileTheCallsToItFollowIt) {
    DataPlumbing plumbing(*room);
    auto& data = plumbing.data;
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active),
                record("PA_b", "bob", proto::ParticipantState::Active)});

    auto to_ann = plumbing.call("ann");
    const auto ann_call = plumbing.transport->request_ids.back();
    auto to_bob = plumbing.call("bob");
    const auto engine_event = [&](auto payload) {
        re::EngineEvent event{std::move(payload)};
        EXPECT_TRUE(data->handle_engine_event(event, false));
    };
    for (const auto* who : {"ann", "bob"}) {
        proto::Header header;
        header.stream_id = std::string("from-") + who;
        header.topic = "chat";
        header.content_header = proto::TextHeader{};
        engine_event(re::se::DataStreamHeader{std::move(header), who, {}});
    }
    test::settle(plumbing.io);
    std::map<std::string, data_stream::TextStreamReader> readers;
    while (auto e = data->events().try_receive())
        if (auto* text = std::get_if<rpc::room_data_event::IncomingTextStream>(&*e))
            readers.emplace(text->participant_identity, *text->reader->take());
    ASSERT_EQ(readers.size(), 2u);
    ASSERT_EQ(data->rpc_state()->pending_responses(), 2u);

    (void)join({record("PA_a", "anna", proto::ParticipantState::Active)});
    auto cut = test::run(plumbing.io, readers.at("ann").next_chunk());
    ASSERT_TRUE(cut && !*cut);
    EXPECT_EQ(cut->error().display(),
              "stream closed abnormally: Participant ann changed its identity to anna in the middle of sending data");
    test::settle(plumbing.io);
    EXPECT_FALSE(DataPlumbing::ready(to_ann)) << "the renamed callee is still in the room";
    engine_event(re::se::RpcResponse{ann_call, std::string("from anna"), std::nullopt, "anna"});
    EXPECT_EQ(test::drive(plumbing.io, to_ann), rpc::RpcResult("from anna"));

    engine_event(re::se::DataStreamChunk{proto::Chunk{"from-bob", 0, {'h', 'i'}}, "bob", {}});
    auto piece = test::run(plumbing.io, readers.at("bob").next_chunk());
    ASSERT_TRUE(piece && *piece);
    EXPECT_EQ(**piece, "hi");

    (void)join({record("PA_b", "bob", proto::ParticipantState::Disconnected)});
    auto left = test::drive(plumbing.io, to_bob);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().code, 1503u);
}

// The server stamps a packet with its sender's identity and sid when it relays it, and
// the participant update that renames the sender travels apart from its packets: one
// sent before the rename can arrive after it under the old identity, which may now be
// another member's. Named by its sid, it is the renamed member's: its answer settles
// the call that followed that member, its request is served and answered under the
// member's new identity, and its data and chat are the member's. A call to the member who held
// the new identity before ends as that member leaves, and no answer of the renamed
// member settles it.
TEST_F(RoomHandlers, PacketsSentBeforeARenameAreTheRenamedMembersWhicheverIdentityTheyCarry) {
    DataPlumbing plumbing(*room);
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active),
                record("PA_b", "bob", proto::ParticipantState::Active)});
    std::vector<std::string> served;
    plumbing.data->registry().register_method("who",
                                              [&served](rpc::RpcInvocation inv) -> asio::awaitable<rpc::RpcResult> {
                                                  served.push_back(inv.caller_identity);
                                                  co_return std::string();
                                              });
    auto to_ann = plumbing.call("ann");
    const auto ann_call = plumbing.transport->request_ids.back();
    auto to_bob = plumbing.call("bob");
    const auto bob_call = plumbing.transport->request_ids.back();

    // ann becomes bob; the member held as bob leaves, and comes back as ann.
    (void)join({record("PA_a", "bob", proto::ParticipantState::Active),
                record("PA_b", "ann", proto::ParticipantState::Active)});
    (void)feed(re::se::RpcResponse{bob_call, std::string("not the callee's"), std::nullopt, "bob", "PA_a"});
    auto gone = test::drive(plumbing.io, to_bob);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, 1503u);

    // The new ann answers the call that went to the old one: it is not the callee.
    (void)feed(re::se::RpcResponse{ann_call, std::string("forged"), std::nullopt, "ann", "PA_b"});
    test::settle(plumbing.io);
    EXPECT_FALSE(DataPlumbing::ready(to_ann));
    (void)feed(re::se::RpcResponse{ann_call, std::string("sent as ann"), std::nullopt, "ann", "PA_a"});
    EXPECT_EQ(test::drive(plumbing.io, to_ann), rpc::RpcResult("sent as ann"));

    (void)feed(re::se::RpcRequest{"ann", "r1", "who", "", std::chrono::seconds(5), 1, "PA_a"});
    (void)feed(re::se::RpcRequest{"ann", "r2", "who", "", std::chrono::seconds(5), 1, "PA_b"});
    test::settle(plumbing.io);
    EXPECT_EQ(served, (std::vector<std::string>{"bob", "ann"}));

    re::se::Data packet;
    packet.participant_identity = "ann";
    packet.participant_sid = "PA_a";
    auto out = feed(std::move(packet));
    ASSERT_FALSE(out.empty());
    const auto& from = std::get<ev::DataReceived>(out.back()).participant;
    ASSERT_TRUE(from);
    EXPECT_EQ(from->state->sid, "PA_a");
    EXPECT_EQ(from->state->identity, "bob");
    out = feed(re::se::ChatMessage{"ann", {"m1", 1, std::nullopt, "hi", false, false}, "PA_a"});
    ASSERT_EQ(out.size(), 1u);
    const auto& chat = std::get<ev::ChatMessageReceived>(out.back()).participant;
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->state->sid, "PA_a");
}

// A packet stamped with the sid of a session that has left is that session's, and goes
// to nobody: not to the member who holds its identity now, nor as nobody's. Whatever
// the packet is (data, chat, a digit, a request, a stream's header), it reaches
// nothing; the same packets from the identity's present session reach everything, and
// so do those of a new session that come before the record naming it. A request in
// progress when its caller leaves is answered to nobody, though a new member holds the
// caller's identity by the time its handler returns.
TEST_F(RoomHandlers, ALatePacketOfASessionThatLeftIsNobodysWhoeverHoldsItsIdentityNow) {
    DataPlumbing plumbing(*room);
    using State = proto::ParticipantState;
    (void)join({record("PA_a", "ann", State::Active), record("PA_b", "bob", State::Active)});
    std::vector<std::string> served;
    auto gate = std::make_shared<asio::steady_timer>(plumbing.io, asio::steady_timer::time_point::max());
    plumbing.data->registry().register_method("who",
                                              [&served](rpc::RpcInvocation inv) -> asio::awaitable<rpc::RpcResult> {
                                                  served.push_back(inv.caller_identity);
                                                  co_return std::string();
                                              });
    plumbing.data->registry().register_method("hang", [gate](rpc::RpcInvocation) -> asio::awaitable<rpc::RpcResult> {
        boost::system::error_code ignored;
        co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_return std::string();
    });

    int sent = 0;
    // What each kind of packet stamped with `identity` and `sid` reaches.
    const auto reached = [&](std::optional<std::string> identity, const std::string& sid) {
        const auto n = std::to_string(++sent);
        std::vector<std::string> out;
        const auto add = [&](const std::vector<RoomEvent>& events) {
            for (const auto& e : events) out.emplace_back(room_event_name(e));
        };
        re::se::Data data;
        data.participant_identity = identity;
        data.participant_sid = sid;
        add(feed(std::move(data)));
        add(feed(re::se::ChatMessage{identity.value_or(""), {"m" + n, 1, std::nullopt, "hi", false, false}, sid}));
        add(feed(re::se::SipDTMF{identity, 1, std::string("1"), sid}));
        (void)feed(re::se::RpcRequest{identity, "r" + n, "who", "", std::chrono::seconds(5), 1, sid});
        proto::Header header;
        header.stream_id = "s" + n;
        header.topic = "chat";
        header.content_header = proto::TextHeader{};
        (void)feed(re::se::DataStreamHeader{std::move(header), identity.value_or(""), {}, sid});
        test::settle(plumbing.io);
        for (const auto& caller : std::exchange(served, {})) out.push_back("served " + caller);
        while (auto e = plumbing.data->events().try_receive()) {
            if (std::holds_alternative<rpc::room_data_event::HeaderReceived>(*e)) out.emplace_back("header");
            if (std::holds_alternative<rpc::room_data_event::IncomingTextStream>(*e)) out.emplace_back("stream");
        }
        return out;
    };
    const std::vector<std::string> everything{
        "DataReceived", "ChatMessageReceived", "SipDtmfReceived", "served ann", "header", "stream"};
    // ann's next session sends before the record that names it comes: its sid is new
    // to the room, and its packets are ann's.
    EXPECT_EQ(reached("ann", "PA_c"), everything);
    {
        // A request that names no caller is refused, though its sid names one: no
        // acknowledgement, no answer.
        base::reset_log_limits();
        LogCapture warnings("room");
        rtc_engine::LogCapture replies("rpc::server", spdlog::level::debug);
        (void)feed(re::se::RpcRequest{std::nullopt, "anon", "who", "", std::chrono::seconds(5), 1, "PA_a"});
        test::settle(plumbing.io);
        EXPECT_EQ(served, std::vector<std::string>{});
        EXPECT_EQ(warnings.count("Received RPC request with null caller identity"), 1u) << warnings.text();
        EXPECT_EQ(replies.text(), "");
    }

    (void)feed(re::se::RpcRequest{"ann", "held", "hang", "", std::chrono::minutes(1), 1, "PA_a"});
    test::settle(plumbing.io);
    (void)join({record("PA_a", "ann", State::Disconnected), record("PA_b", "bob", State::Disconnected)});
    (void)join({record("PA_c", "ann", State::Active)});
    {
        // The room's engine never connected: an answer sent would fail to go out.
        base::reset_log_limits();
        rtc_engine::LogCapture lines("rpc::server", spdlog::level::debug);
        gate->cancel();
        test::settle(plumbing.io);
        EXPECT_EQ(lines.count("Dropped the reply to RPC request held"), 1u) << lines.text();
        EXPECT_EQ(lines.count("Failed to publish RPC response"), 0u) << lines.text();
    }

    EXPECT_EQ(reached("ann", "PA_a"), std::vector<std::string>{}) << "ann's identity is another session's now";
    EXPECT_EQ(reached("bob", "PA_b"), std::vector<std::string>{}) << "nobody holds bob's identity";
    EXPECT_EQ(reached(std::nullopt, "PA_a"), std::vector<std::string>{}) << "named by the sid alone";
    EXPECT_EQ(reached("ann", "PA_c"), everything);
}

// The record of an identity's new session replaces its old session, and the new
// session's packets may come before that record. What the new session sent is its own
// across the replace: its request in progress is answered, its request stream that is
// still on its way is served under the identity, and its data stream goes on. The old
// session's request in progress is answered to nobody.
TEST_F(RoomHandlers, WhatANewSessionSentBeforeItsRecordOutlastsTheSessionItReplaces) {
    DataPlumbing plumbing(*room);
    using State = proto::ParticipantState;
    (void)join({record("PA_a", "ann", State::Active)});
    std::vector<std::string> served;
    // Each request is held until its own gate opens.
    std::map<std::string, std::shared_ptr<asio::steady_timer>> gates;
    for (const auto* id : {"old", "early", "s-early"})
        gates[id] = std::make_shared<asio::steady_timer>(plumbing.io, asio::steady_timer::time_point::max());
    plumbing.data->registry().register_method(
        "hang", [&served, &gates](rpc::RpcInvocation inv) -> asio::awaitable<rpc::RpcResult> {
            served.push_back(inv.request_id + " as " + inv.caller_identity);
            auto gate = gates.at(inv.request_id);
            boost::system::error_code ignored;
            co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            co_return std::string();
        });
    // What becomes of a request's answer once its handler returns.
    const auto answer_of = [&](const std::string& id) {
        base::reset_log_limits();
        rtc_engine::LogCapture lines("rpc::server", spdlog::level::debug);
        gates.at(id)->cancel();
        test::settle(plumbing.io);
        if (lines.count("Dropped the reply to RPC request " + id) == 1) return std::string("dropped");
        // The room's engine never connected: an answer sent fails to go out.
        if (lines.count("Failed to publish RPC response") + lines.count("Failed to send RPC v2 response stream") == 1)
            return std::string("sent");
        return lines.text();
    };
    (void)feed(re::se::RpcRequest{"ann", "old", "hang", "", std::chrono::minutes(1), 1, "PA_a"});
    (void)feed(re::se::RpcRequest{"ann", "early", "hang", "", std::chrono::minutes(1), 1, "PA_c"});
    (void)feed(re::se::DataStreamHeader{header("chat-c", "chat"), "ann", {}, "PA_c"});
    test::settle(plumbing.io);
    // A whole request stream, not yet through the incoming streams when the record comes.
    (void)feed(re::se::DataStreamHeader{header("s-early", std::string(rpc::kRequestTopic),
                                               {{std::string(rpc::kAttrRequestId), "s-early"},
                                                {std::string(rpc::kAttrMethod), "hang"},
                                                {std::string(rpc::kAttrVersion), "2"}}),
                                        "ann",
                                        {},
                                        "PA_c"});
    (void)feed(re::se::DataStreamTrailer{proto::Trailer{"s-early", "", {}}, "ann", {}, "PA_c"});
    const auto out = join({record("PA_c", "ann", State::Active)});
    ASSERT_EQ(names(out),
              (std::vector<std::string>{"ParticipantDisconnected", "ParticipantConnected", "ParticipantActive"}));
    test::settle(plumbing.io);
    EXPECT_EQ(served, (std::vector<std::string>{"old as ann", "early as ann", "s-early as ann"}));

    EXPECT_EQ(answer_of("old"), "dropped");
    EXPECT_EQ(answer_of("early"), "sent");
    EXPECT_EQ(answer_of("s-early"), "sent");

    std::optional<data_stream::TextStreamReader> chat;
    while (auto e = plumbing.data->events().try_receive())
        if (auto* text = std::get_if<rpc::room_data_event::IncomingTextStream>(&*e)) chat = text->reader->take();
    ASSERT_TRUE(chat);
    (void)feed(re::se::DataStreamChunk{proto::Chunk{"chat-c", 0, {'h', 'i'}}, "ann", {}, "PA_c"});
    auto piece = test::run(plumbing.io, chat->next_chunk());
    ASSERT_TRUE(piece && *piece) << (piece ? piece->error().display() : "ended");
    EXPECT_EQ(**piece, "hi");
}

// A packet credited to one identity but stamped with a session the room holds under
// another, or with a session whose first record then names another, is that session's
// only if a record later gives the session the identity: a member renamed before its
// record came keeps its request and stream. Otherwise its request in progress and its
// stream end when the identity's holder or the session leaves, and nothing of them
// reaches whoever holds the identity next. Requests still served when the room's data
// side closes are not answered; one that comes after it is answered at once.
TEST_F(RoomHandlers, AStampedSessionHeldUnderAnotherIdentityKeepsAPacketAliveOnlyWhileItsRecordsAgree) {
    DataPlumbing plumbing(*room);
    using State = proto::ParticipantState;
    (void)join({record("PA_a", "ann", State::Active), record("PA_z", "zed", State::Active),
                record("PA_y", "yan", State::Active), record("PA_b", "bob", State::Active),
                record("PA_w", "wes", State::Active), record("PA_v", "vic", State::Active),
                record("PA_t", "tia", State::Active)});
    std::vector<std::string> served;
    std::map<std::string, std::shared_ptr<asio::steady_timer>> gates;
    plumbing.data->registry().register_method(
        "hang", [&served, &gates](rpc::RpcInvocation inv) -> asio::awaitable<rpc::RpcResult> {
            served.push_back(inv.request_id + " as " + inv.caller_identity);
            auto gate = gates.at(inv.request_id);
            boost::system::error_code ignored;
            co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            co_return std::string();
        });
    const auto request = [&](const std::string& caller, const std::string& id, const std::string& sid) {
        gates[id] = std::make_shared<asio::steady_timer>(plumbing.io, asio::steady_timer::time_point::max());
        (void)feed(re::se::RpcRequest{caller, id, "hang", "", std::chrono::minutes(1), 1, sid});
    };
    const auto answer_of = [&](const std::string& id) {
        base::reset_log_limits();
        rtc_engine::LogCapture lines("rpc::server", spdlog::level::debug);
        gates.at(id)->cancel();
        test::settle(plumbing.io);
        if (lines.count("Dropped the reply to RPC request " + id) == 1) return std::string("dropped");
        // The room's engine never connected: an answer sent fails to go out.
        if (lines.count("Failed to publish RPC response") == 1) return std::string("sent");
        return lines.text();
    };
    std::map<std::string, data_stream::TextStreamReader> chats;
    const auto open_chat = [&](const std::string& sender, const std::string& id, const std::string& sid) {
        proto::Header header;
        header.stream_id = id;
        header.topic = "chat";
        header.content_header = proto::TextHeader{};
        (void)feed(re::se::DataStreamHeader{std::move(header), sender, {}, sid});
        test::settle(plumbing.io);
        while (auto e = plumbing.data->events().try_receive())
            if (auto* text = std::get_if<rpc::room_data_event::IncomingTextStream>(&*e))
                chats.emplace(id, *text->reader->take());
    };
    // What the stream's reader gets once `sender` of session `sid` sends a chunk on it.
    const auto chat_after_chunk = [&](const std::string& id, const std::string& sender, const std::string& sid) {
        (void)feed(re::se::DataStreamChunk{proto::Chunk{id, 0, {'o', 'k'}}, sender, {}, sid});
        auto piece = test::run(plumbing.io, chats.at(id).next_chunk());
        if (!piece) return std::string("ended");
        return *piece ? **piece : "!" + piece->error().display();
    };

    // Stamped under ann with zed's session.
    request("ann", "held", "PA_z");
    open_chat("ann", "s-held", "PA_z");
    // Stamped under zoe with yan's session: yan was renamed zoe, its record not come yet.
    request("zoe", "renamed", "PA_y");
    open_chat("zoe", "s-renamed", "PA_y");
    // Stamped under ann with a session not seen yet, whose record then names carol.
    request("ann", "unseen", "PA_u");
    open_chat("ann", "s-unseen", "PA_u");
    // Stamped under bob with wes's session, which leaves while bob stays.
    request("bob", "wes-gone", "PA_w");
    request("bob", "bob-own", "PA_b");
    request("zed", "zed-own", "PA_z");
    // Stamped under tia with vic's session: vic was renamed onto tia, which tia's old
    // session still holds until vic's record takes it.
    request("tia", "onto-held", "PA_v");
    open_chat("tia", "s-onto-held", "PA_v");
    request("tia", "tia-own", "PA_t");
    test::settle(plumbing.io);
    ASSERT_EQ(chats.size(), 4u);

    (void)join({record("PA_y", "zoe", State::Active), record("PA_u", "carol", State::Active),
                record("PA_w", "wes", State::Disconnected), record("PA_v", "tia", State::Active)});
    (void)join({record("PA_a", "ann", State::Disconnected)});
    EXPECT_EQ(served,
              (std::vector<std::string>{"held as ann", "renamed as zoe", "unseen as ann", "wes-gone as bob",
                                        "bob-own as bob", "zed-own as zed", "onto-held as tia", "tia-own as tia"}));
    EXPECT_EQ(answer_of("onto-held"), "sent") << "its own session took the identity";
    EXPECT_EQ(answer_of("tia-own"), "dropped") << "the session that sent it was replaced";

    EXPECT_EQ(answer_of("held"), "dropped");
    EXPECT_EQ(answer_of("unseen"), "dropped");
    EXPECT_EQ(answer_of("wes-gone"), "dropped") << "the session that sent it left";
    EXPECT_EQ(answer_of("renamed"), "sent");
    EXPECT_EQ(answer_of("bob-own"), "sent");
    const auto ann_left =
        "!stream closed abnormally: Participant ann unexpectedly disconnected in the middle of sending data";
    EXPECT_EQ(chat_after_chunk("s-held", "ann", "PA_z"), ann_left);
    EXPECT_EQ(chat_after_chunk("s-unseen", "ann", "PA_u"), ann_left);
    EXPECT_EQ(chat_after_chunk("s-renamed", "zoe", "PA_y"), "ok");
    EXPECT_EQ(chat_after_chunk("s-onto-held", "tia", "PA_v"), "ok");

    // Stamped under ann, which nobody holds now, with a session not seen yet; another
    // session takes the identity.
    request("ann", "before-newcomer", "PA_q");
    test::settle(plumbing.io);
    (void)join({record("PA_n", "ann", State::Active)});
    EXPECT_EQ(answer_of("before-newcomer"), "dropped") << "the newcomer never asked";

    // zed's own request is still served when the room's data side closes: it is not
    // answered, and one line says so.
    base::reset_log_limits();
    rtc_engine::LogCapture lines("rpc::server", spdlog::level::debug);
    plumbing.data->close();
    gates.at("zed-own")->cancel();
    test::settle(plumbing.io);
    EXPECT_EQ(lines.count("The room's data side closed with 1 RPC requests in progress"), 1u) << lines.text();
    EXPECT_EQ(lines.count("RPC response"), 0u) << lines.text();
    EXPECT_EQ(lines.count("Dropped the reply"), 0u) << lines.text();

    // A request that comes after the close, as a packet or as a stream's header, is not
    // served but answered at once (which the unconnected engine fails to send).
    const auto served_before = served.size();
    (void)feed(re::se::RpcRequest{"zed", "after-close", "hang", "", std::chrono::minutes(1), 1, "PA_z"});
    test::settle(plumbing.io);
    base::reset_log_limits();
    (void)feed(re::se::DataStreamHeader{header("s-after-close", std::string(rpc::kRequestTopic),
                                               {{std::string(rpc::kAttrRequestId), "s-after-close"},
                                                {std::string(rpc::kAttrMethod), "hang"},
                                                {std::string(rpc::kAttrVersion), "2"}}),
                                        "zed",
                                        {},
                                        "PA_z"});
    test::settle(plumbing.io);
    base::reset_log_limits();
    (void)feed(re::se::DataStreamHeader{header("chat-after-close", "chat"), "zed", {}, "PA_z"});
    test::settle(plumbing.io);
    EXPECT_EQ(served.size(), served_before);
    EXPECT_EQ(lines.count("Failed to publish the refusal of RPC request after-close"), 1u) << lines.text();
    EXPECT_EQ(lines.count("Failed to publish the refusal of RPC request s-after-close"), 1u) << lines.text();
    EXPECT_EQ(lines.count("Failed to publish the refusal"), 2u) << "an ordinary stream is no request";
}

// vic's session is renamed onto tia while tia's old session still holds it, and a
// stream vic sent under tia comes before its record. When tia's old session leaves
// before that record (and comes back, under its own sid or a new one), the stream ends
// with tia's departure: nothing then tells that vic will hold tia (and so does one
// opened while nobody held tia, once the old holder is back). A stream vic opens once
// the old holder is back or while nobody holds tia, and one sent before a rename that
// comes first, go on; the old holder's own stream ends when vic's record takes tia.
TEST_F(RoomHandlers, AStreamSentUnderAHeldIdentityBeforeItsRenameFollowsTheOldHoldersLeaveAndReturn) {
    using State = proto::ParticipantState;
    const auto vic_onto_tia = record("PA_v", "tia", State::Active);
    const auto tia_leaves = record("PA_t", "tia", State::Disconnected);
    const auto tia_back = record("PA_t", "tia", State::Active);
    const auto tia_back_anew = record("PA_t2", "tia", State::Active);
    const std::string tia_left =
        "!stream closed abnormally: Participant tia unexpectedly disconnected in the middle of sending data";
    const struct {
        const char* what;
        std::vector<std::vector<proto::ParticipantInfo>> before, after;  // batches around the stream's opening
        std::string sid;                                                 // the stream's stamped session
        std::string reader_gets;
    } cases[] = {
        {"old holder leaves, then the rename", {}, {{tia_leaves}, {vic_onto_tia}}, "PA_v", tia_left},
        {"old holder leaves and returns, then the rename",
         {},
         {{tia_leaves}, {tia_back}, {vic_onto_tia}},
         "PA_v",
         tia_left},
        {"old holder leaves and returns in one batch, then the rename",
         {},
         {{tia_leaves, tia_back}, {vic_onto_tia}},
         "PA_v",
         tia_left},
        {"old holder returns under a new sid, then the rename",
         {},
         {{tia_leaves}, {tia_back_anew}, {vic_onto_tia}},
         "PA_v",
         tia_left},
        {"opened once the old holder is back, then the rename",
         {{tia_leaves}, {tia_back}},
         {{vic_onto_tia}},
         "PA_v",
         "ok"},
        {"the rename, then the old holder's stale leave", {}, {{vic_onto_tia}, {tia_leaves}}, "PA_v", "ok"},
        {"opened while nobody holds tia, then the rename", {{tia_leaves}}, {{vic_onto_tia}}, "PA_v", "ok"},
        {"opened while nobody holds tia, then the old holder returns",
         {{tia_leaves}},
         {{tia_back}, {vic_onto_tia}},
         "PA_v",
         tia_left},
        {"the old holder's own stream, opened once it is back",
         {{tia_leaves}, {tia_back}},
         {{vic_onto_tia}},
         "PA_t",
         tia_left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto plumbing = std::make_unique<DataPlumbing>(*room);
        (void)join({record("PA_v", "vic", State::Active), record("PA_t", "tia", State::Active)});
        for (const auto& batch : c.before) (void)join(batch);
        (void)feed(re::se::DataStreamHeader{header("s", "chat"), "tia", {}, c.sid});
        test::settle(plumbing->io);
        std::optional<data_stream::TextStreamReader> reader;
        while (auto e = plumbing->data->events().try_receive())
            if (auto* text = std::get_if<rpc::room_data_event::IncomingTextStream>(&*e)) reader = text->reader->take();
        ASSERT_TRUE(reader);
        for (const auto& batch : c.after) (void)join(batch);
        (void)feed(re::se::DataStreamChunk{proto::Chunk{"s", 0, {'o', 'k'}}, "tia", {}, c.sid});
        auto piece = test::run(plumbing->io, reader->next_chunk());
        ASSERT_TRUE(piece);
        EXPECT_EQ(*piece ? **piece : "!" + piece->error().display(), c.reader_gets);
        plumbing.reset();
        room = make_room(dispatcher);
    }
}

// The requests a renamed member has in progress, and a request stream it sent that is
// still on its way through the incoming streams, are served under its new identity and
// take that identity's places; the old identity's places are free for whoever sends
// under it next.
TEST_F(RoomHandlers, ARenamedCallersRequestsAreServedUnderItsNewIdentity) {
    DataPlumbing plumbing(*room);
    auto& data = plumbing.data;
    auto& data_io = plumbing.io;
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active)});

    // Every request is held until the gate opens; the handler notes whom it serves.
    std::vector<std::string> served;
    auto gate = std::make_shared<asio::steady_timer>(data_io, asio::steady_timer::time_point::max());
    data->registry().register_method("hang",
                                     [&served, gate](rpc::RpcInvocation inv) -> asio::awaitable<rpc::RpcResult> {
                                         served.push_back(inv.caller_identity);
                                         boost::system::error_code ignored;
                                         co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                                         co_return std::string();
                                     });
    const auto engine_event = [&](auto payload) {
        re::EngineEvent event{std::move(payload)};
        EXPECT_TRUE(data->handle_engine_event(event, false));
    };
    const auto packet_request = [&](std::string from, std::string id) {
        engine_event(re::se::RpcRequest{std::move(from), std::move(id), "hang", "", std::chrono::minutes(1), 1});
    };
    for (std::size_t i = 1; i < rpc::kRpcMaxRequestsInProgressPerCaller; ++i)
        packet_request("ann", fmt::format("p{}", i));
    test::settle(data_io);
    ASSERT_EQ(served.size(), rpc::kRpcMaxRequestsInProgressPerCaller - 1);

    // ann's last place goes to a request stream, whole but not yet through the pipeline
    // when the rename comes.
    proto::Header header;
    header.stream_id = "s1";
    header.topic = std::string(rpc::kRequestTopic);
    header.content_header = proto::TextHeader{};
    header.attributes = {{std::string(rpc::kAttrRequestId), "s1"},
                         {std::string(rpc::kAttrMethod), "hang"},
                         {std::string(rpc::kAttrVersion), "2"}};
    engine_event(re::se::DataStreamHeader{std::move(header), "ann", {}});
    engine_event(re::se::DataStreamTrailer{proto::Trailer{"s1", "", {}}, "ann", {}});
    (void)join({record("PA_a", "anna", proto::ParticipantState::Active)});
    test::settle(data_io);
    ASSERT_EQ(served.size(), rpc::kRpcMaxRequestsInProgressPerCaller);
    EXPECT_EQ(served.back(), "anna") << "the stream request is the renamed member's";

    // All of anna's places are taken; "ann" has all of its own.
    packet_request("anna", "over");
    packet_request("ann", "fresh");
    test::settle(data_io);
    ASSERT_EQ(served.size(), rpc::kRpcMaxRequestsInProgressPerCaller + 1);
    EXPECT_EQ(served.back(), "ann");

    gate->cancel();
    test::settle(data_io);
}

// However a participant leaves, its publications go first, and with them what made it
// count as not encrypted: the status it ends with is reported before it leaves, on
// every path as on the record of its leaving.
TEST_F(RoomHandlers, ALeavingParticipantsEncryptionStatusIsReportedBeforeItLeavesOnEveryPath) {
    using Leave = std::function<std::vector<RoomEvent>(RoomHandlers&)>;
    const auto restart_join = [] {
        proto::JoinResponse join;
        join.participant = record("PA_me2", "me", proto::ParticipantState::Active);
        join.room = proto::Room{};
        join.room->sid = "RM_x";
        return join;
    };
    const struct {
        const char* what;
        Leave leave;
    } cases[] = {
        {"the record of its leaving",
         [](RoomHandlers& t) { return t.join({record("PA_a", "ann", proto::ParticipantState::Disconnected)}); }},
        {"a resume's list", [](RoomHandlers& t) { return t.feed(re::engine_event::ParticipantReconcile{{"bob"}}); }},
        {"a move's list",
         [](RoomHandlers& t) {
             proto::RoomMovedResponse moved;
             moved.other_participants = {record("PA_b", "bob", proto::ParticipantState::Active)};
             return t.feed(re::se::RoomMoved{moved});
         }},
        {"its identity joining again",
         [](RoomHandlers& t) { return t.join({record("PA_a2", "ann", proto::ParticipantState::Active)}); }},
        {"a restart",
         [](RoomHandlers& t) { return t.feed(re::engine_event::Restarting{re::RecoveryReply::make().first}); }},
        {"a restart's join that does not name it",
         [&](RoomHandlers& t) {
             (void)t.feed(re::engine_event::Restarting{re::RecoveryReply::make().first});
             (void)t.feed(re::engine_event::SignalRestarted{
                 [&] {
                     auto join = restart_join();
                     join.other_participants = {record("PA_a", "ann", proto::ParticipantState::Active, {"TR_1"})};
                     return join;
                 }(),
                 re::RecoveryReply::make().first});
             return t.feed(re::engine_event::SignalRestarted{restart_join(), re::RecoveryReply::make().first});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dispatcher = std::make_shared<EventDispatcher>();
        room = make_room(dispatcher);
        events = event_dispatcher_register(*dispatcher);
        (void)join({record("PA_a", "ann", proto::ParticipantState::Active, {"TR_1"}),
                    record("PA_b", "bob", proto::ParticipantState::Active)});
        const auto out = c.leave(*this);
        const auto gone = std::ranges::find_if(out, [](const RoomEvent& e) {
            const auto* left = std::get_if<ev::ParticipantDisconnected>(&e);
            return left && left->participant.state->identity == "ann";
        });
        ASSERT_NE(gone, out.end()) << fmt::format("{}", names(out));
        ASSERT_NE(gone, out.begin());
        const auto* status = std::get_if<ev::ParticipantEncryptionStatusChanged>(&*std::prev(gone));
        ASSERT_NE(status, nullptr) << fmt::format("{}", names(out));
        EXPECT_EQ(std::get<RemoteParticipant>(status->participant).state->identity, "ann");
        EXPECT_TRUE(status->is_encrypted);
    }
}

// The record that says a participant left is applied first: the program sees why it left.
TEST_F(RoomHandlers, ALeavingParticipantsLastRecordIsKeptBeforeItGoes) {
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active)});
    auto gone = record("PA_a", "ann", proto::ParticipantState::Disconnected);
    gone.disconnect_reason = static_cast<std::int32_t>(proto::DisconnectReason::ParticipantRemoved);
    auto out = join({gone});
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(room_event_name(out.back()), "ParticipantDisconnected");
    const auto& left = std::get<ev::ParticipantDisconnected>(out.back()).participant;
    EXPECT_EQ(left.state->disconnect_reason, proto::DisconnectReason::ParticipantRemoved);
    EXPECT_EQ(left.state->participant_state, static_cast<std::uint8_t>(proto::ParticipantState::Disconnected));
    EXPECT_FALSE(room->remote_participant_by_identity("ann"));
    // A record of an older sid removes nobody.
    (void)join({record("PA_b", "bob", proto::ParticipantState::Active)});
    out = join({record("PA_old", "bob", proto::ParticipantState::Disconnected)});
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(room->remote_participant_by_identity("bob"));
}

// A server that floods the room with malformed records gets one line per interval,
// with a cut copy of the text it chose.
TEST_F(RoomHandlers, AFloodOfMalformedRecordsWritesOneShortLine) {
    base::reset_log_limits();
    LogCapture lines("room");
    std::vector<proto::ParticipantInfo> flood;
    for (int i = 0; i < 200; ++i)
        flood.push_back(record("XX_" + std::string(1000, 'x') + std::to_string(i), "p" + std::to_string(i),
                               proto::ParticipantState::Active));
    EXPECT_TRUE(join(std::move(flood)).empty());
    const auto text = lines.text();
    const std::string line = "ignoring a participant record with an invalid sid";
    const auto first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
    EXPECT_LT(text.size(), 400u) << text;
}

// A track record whose sid is no track sid cannot become a publication: it is skipped
// with a line naming whose record it was, the rest of the record applies, and a server
// that sends many gets one line for them.
TEST_F(RoomHandlers, ATrackRecordWithAnInvalidSidIsSkippedWithALine) {
    base::reset_log_limits();
    LogCapture lines("room");
    auto ann = record("PA_a", "ann", proto::ParticipantState::Active, {"XX_bad", "TR_ok", "T"});
    EXPECT_EQ(names(join({ann})),
              (std::vector<std::string>{"ParticipantConnected", "ParticipantActive", "TrackPublished"}));
    auto held = room->remote_participant_by_identity("ann");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state->publications.size(), 1u);
    EXPECT_TRUE(held->state->publications.contains("TR_ok"));
    const auto text = lines.text();
    const std::string line = "ignoring a track record of participant ann with an invalid sid: XX_bad";
    const auto first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("invalid sid", first + line.size()), std::string::npos) << text;
}

// Each update may stay within the bound of one message and the room still must not
// grow past its own: a server that names new participants update after update gets
// no one beyond the room's bound, one short line with a count, and the participants
// already in the room keep their updates. A place freed by one who leaves is taken.
TEST_F(RoomHandlers, ParticipantsSpreadOverManyUpdatesStopAtTheRoomsBound) {
    // The room holds as many as one message may name.
    constexpr std::size_t kMaxRemoteParticipants = re::kMaxParticipantsPerMessage;
    base::reset_log_limits();
    LogCapture lines("room");
    const auto batch = [](std::size_t from, std::size_t count) {
        std::vector<proto::ParticipantInfo> out;
        for (auto i = from; i < from + count; ++i)
            out.push_back(record("PA_" + std::to_string(i), "p" + std::to_string(i) + std::string(500, 'x'),
                                 proto::ParticipantState::Active));
        return out;
    };
    const std::size_t half = kMaxRemoteParticipants / 2 + 1;
    (void)join(batch(0, half));
    (void)join(batch(half, half));
    (void)join(batch(2 * half, half));
    EXPECT_EQ(room->remote_participants().size(), kMaxRemoteParticipants);
    const auto first_out = "p" + std::to_string(kMaxRemoteParticipants) + std::string(500, 'x');
    EXPECT_FALSE(room->remote_participant_by_identity(first_out));

    EXPECT_EQ(lines.count("the room already holds 10000 participants, the most it accepts"), 1u)
        << "one line per interval, not one per participant: " << lines.text().substr(0, 2000);
    EXPECT_LT(lines.text().size(), 400u) << lines.text().substr(0, 2000);

    // A known participant's update still applies in a full room.
    auto renamed = batch(0, 1);
    renamed[0].name = "Zero";
    renamed[0].version = 2;
    (void)join(std::move(renamed));
    auto zero = room->remote_participant_by_identity("p0" + std::string(500, 'x'));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->state->name, "Zero");

    // One leaves: the next newcomer gets the place.
    (void)join({record("PA_0", "p0" + std::string(500, 'x'), proto::ParticipantState::Disconnected)});
    (void)join(batch(kMaxRemoteParticipants, 1));
    EXPECT_TRUE(room->remote_participant_by_identity(first_out));
    EXPECT_EQ(room->remote_participants().size(), kMaxRemoteParticipants);
}

// The room's records together stay within their bound, counted as the room keeps them:
// a record the room ignores (a departure under another sid) frees nothing and a record
// it keeps (any other record of the member, whatever its version, a real departure)
// replaces what its participant held. The room fills to the bound, a step follows, then newcomers come.
TEST_F(RoomHandlers, TheRoomsRecordsStopAtTheirTotalCountedAsTheRoomKeepsThem) {
    constexpr std::size_t per = 64 * 1024;
    const std::size_t fit = re::kMaxRoomRecordBytes / per;  // at most, with ids and all
    const auto member = [](std::size_t i, std::size_t fill, std::uint32_t version, std::string sid_tag = "",
                           proto::ParticipantState state = proto::ParticipantState::Active) {
        auto info = record("PA_" + sid_tag + std::to_string(i), "p" + std::to_string(i), state);
        info.metadata.assign(fill, 'm');
        info.version = version;
        return info;
    };
    const auto members = [&](std::size_t from, std::size_t count, auto&& make) {
        std::vector<proto::ParticipantInfo> out;
        for (auto i = from; i < from + count; ++i) out.push_back(make(i));
        return out;
    };
    struct Case {
        const char* name;
        std::function<proto::ParticipantInfo(std::size_t)> step;  // for each member held
        bool frees;
    };
    const Case cases[] = {
        {"a departure under another sid",
         [&](auto i) { return member(i, 0, 6, "Z", proto::ParticipantState::Disconnected); }, false},
        {"an older, empty record", [&](auto i) { return member(i, 0, 1); }, true},
        {"a newer, empty record", [&](auto i) { return member(i, 0, 6); }, true},
        {"a real departure", [&](auto i) { return member(i, 0, 6, "", proto::ParticipantState::Disconnected); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dispatcher = std::make_shared<EventDispatcher>();
        room = make_room(dispatcher);
        events = event_dispatcher_register(*dispatcher);
        base::reset_log_limits();
        LogCapture lines("room");
        (void)join(members(0, fit + 50, [&](auto i) { return member(i, per, 5); }));
        const auto held = room->remote_participants().size();
        EXPECT_LT(held, fit);
        EXPECT_GT(held, fit - 20);
        EXPECT_EQ(lines.count("more than the 67108864 accepted"), 1u) << lines.text().substr(0, 1000);

        (void)join(members(0, held, c.step));
        (void)join(members(10000, 20, [&](auto i) { return member(i, per, 1); }));
        EXPECT_EQ(room->remote_participant_by_identity("p10019").has_value(), c.frees);
        if (!c.frees) {
            EXPECT_EQ(room->remote_participants().size(), held);
            ASSERT_TRUE(room->remote_participant_by_identity("p0"));
            EXPECT_EQ(room->remote_participant_by_identity("p0")->state->metadata.size(), per);
        }
    }
}

// What the room keeps of a member's former identities counts towards its records' bound
// and gives way to a record: while there is room, a chat message sent under bob's
// identity before his rename is still his; once a newcomer's record needs that room,
// the old identity names nobody.
TEST_F(RoomHandlers, FormerIdentitiesCountTowardsTheRoomsRecordsAndGiveWayToThem) {
    using State = proto::ParticipantState;
    const std::string old_bob(1000, 'b');
    const auto sized = [](proto::ParticipantInfo info, std::size_t bytes) {
        info.metadata.assign(bytes - re::held_record_bytes(info), 'm');
        return info;
    };
    const auto said_by_old_bob = [&] {
        return feed(re::se::ChatMessage{old_bob, {"m", 1, std::nullopt, "hi", false, false}, "PA_b"});
    };
    const auto ann = sized(record("PA_a", "ann", State::Active), re::kMaxRoomRecordBytes - old_bob.size() - 100);
    (void)join({ann, record("PA_b", old_bob, State::Active)});
    (void)join({record("PA_b", "bo", State::Active)});
    ASSERT_TRUE(room->remote_participant_by_identity("bo"));
    EXPECT_EQ(said_by_old_bob().size(), 1u) << "kept while it fits";

    // cat's record fits beside ann's and bob's, but not with bob's former identity too.
    const auto records = re::held_record_bytes(ann) + re::held_record_bytes(record("PA_b", "bo", State::Active));
    const auto cat = sized(record("PA_c", "cat", State::Active), re::kMaxRoomRecordBytes - records - 1);
    (void)join({cat});
    EXPECT_TRUE(room->remote_participant_by_identity("cat"));
    EXPECT_EQ(said_by_old_bob().size(), 0u) << "let go for cat's record";

    // With no room left, a rename keeps nothing of the identity it leaves, and the
    // records stay whole.
    (void)join({record("PA_b", "bob", State::Active)});
    EXPECT_EQ(feed(re::se::ChatMessage{"bo", {"m2", 1, std::nullopt, "hi", false, false}, "PA_b"}).size(), 0u);
    EXPECT_EQ(room->remote_participants().size(), 3u);
}

// Where a record needs the room that former identities take, the oldest renames' go
// first, only as many as it needs: a packet sent before the latest rename still finds
// its renamed member, not the newcomer who took its old identity. One sent before the
// oldest rename, whose former identity went, goes by its identity as any other does.
TEST_F(RoomHandlers, UnderRecordPressureTheOldestFormerIdentitiesGoFirst) {
    using State = proto::ParticipantState;
    (void)join({record("PA_a", "ann", State::Active), record("PA_b", "bob", State::Active),
                record("PA_m", "mal", State::Active)});
    (void)join({record("PA_b", "bobby", State::Active)});
    (void)join({record("PA_a", "anna", State::Active)});
    // Newcomers take both old identities.
    (void)join({record("PA_x", "ann", State::Active), record("PA_y", "bob", State::Active)});
    const auto chat_from = [&](std::string identity, std::string sid) -> std::string {
        for (const auto& e : feed(re::se::ChatMessage{identity, {"m", 1, std::nullopt, "hi", false, false}, sid}))
            if (const auto* chat = std::get_if<ev::ChatMessageReceived>(&e))
                return chat->participant->state->identity + "/" + chat->participant->state->sid;
        return "nobody";
    };
    ASSERT_EQ(chat_from("ann", "PA_a"), "anna/PA_a");
    ASSERT_EQ(chat_from("bob", "PA_b"), "bobby/PA_b");

    // mal's record grows until the records leave room for one former identity alone.
    std::size_t others = 0;
    for (const auto& [sid, identity] : std::vector<std::pair<std::string, std::string>>{
             {"PA_a", "anna"}, {"PA_b", "bobby"}, {"PA_x", "ann"}, {"PA_y", "bob"}})
        others += re::held_record_bytes(record(sid, identity, State::Active));
    // What ann's former identity beside PA_a holds, as much as bob's beside PA_b.
    const std::size_t one_former = std::string_view("PA_a").size() + std::string_view("ann").size();
    auto mal = record("PA_m", "mal", State::Active);
    mal.metadata.assign(re::kMaxRoomRecordBytes - others - one_former - re::held_record_bytes(mal), 'm');
    const auto out = join({mal});
    ASSERT_EQ(names(out), (std::vector<std::string>{"ParticipantMetadataChanged", "ParticipantsUpdated"}));
    EXPECT_EQ(chat_from("ann", "PA_a"), "anna/PA_a") << "the latest rename's is kept";
    EXPECT_EQ(chat_from("bob", "PA_b"), "bob/PA_y") << "the oldest rename's went";
}

// A record of a known sid under a new identity that the records' bound refuses changes
// nothing, its rename included: the member is still held, and its packets still
// found, under the identity it had, with no event. A later record that fits renames it.
TEST_F(RoomHandlers, ARenameWhoseRecordIsRefusedLeavesTheMemberAsItWas) {
    using State = proto::ParticipantState;
    (void)join({record("PA_a", "ann", State::Active)});
    auto too_big = record("PA_a", "anna", State::Active);
    too_big.metadata.assign(re::kMaxRoomRecordBytes, 'm');
    base::reset_log_limits();
    LogCapture lines("room");
    EXPECT_EQ(names(join({too_big})), std::vector<std::string>{});
    EXPECT_EQ(lines.count("ignoring participant ann: the room's participants would hold"), 1u) << lines.text();
    ASSERT_TRUE(room->remote_participant_by_identity("ann"));
    EXPECT_FALSE(room->remote_participant_by_identity("anna"));
    EXPECT_EQ(room->remote_participant_by_identity("ann")->state->identity, "ann");
    const auto chat = feed(re::se::ChatMessage{"ann", {"m", 1, std::nullopt, "hi", false, false}, "PA_a"});
    ASSERT_EQ(names(chat), std::vector<std::string>{"ChatMessageReceived"});

    const auto out = join({record("PA_a", "anna", State::Active)});
    EXPECT_EQ(names(out), std::vector<std::string>{"ParticipantsUpdated"});
    EXPECT_TRUE(room->remote_participant_by_identity("anna"));
    EXPECT_FALSE(room->remote_participant_by_identity("ann"));
}

// A track's texts are held as long as its participant: members whose tracks each keep to
// the bounds of a track record still stop at the room's total.
TEST_F(RoomHandlers, TrackTextsCountTowardsTheRoomsTotal) {
    base::reset_log_limits();
    LogCapture lines("room");
    const auto member = [](std::size_t i) {
        auto info = record("PA_" + std::to_string(i), "p" + std::to_string(i), proto::ParticipantState::Active);
        for (std::size_t t = 0; t < re::kMaxTracksPerParticipant; ++t) {
            proto::TrackInfo track;
            track.sid = fmt::format("TR_{}_{}", i, t);
            for (auto* text : {&track.name, &track.stream, &track.mime_type, &track.mid})
                text->assign(re::kMaxTrackTextBytes, 'n');
            info.tracks.push_back(std::move(track));
        }
        return info;
    };
    const std::size_t texts = re::kMaxTracksPerParticipant * 4 * re::kMaxTrackTextBytes;
    std::vector<proto::ParticipantInfo> flood;
    for (std::size_t i = 0; i < re::kMaxRoomRecordBytes / texts + 50; ++i) flood.push_back(member(i));
    (void)join(std::move(flood));
    EXPECT_LT(room->remote_participants().size(), re::kMaxRoomRecordBytes / texts);
    EXPECT_GT(room->remote_participants().size(), re::kMaxRoomRecordBytes / texts / 2);
    EXPECT_EQ(lines.count("more than the 67108864 accepted"), 1u) << lines.text().substr(0, 1000);
}

// A server that asks again and again to mute tracks that are not there, with a 2 KB
// track id each time, gets one short line per kind of refusal.
TEST_F(RoomHandlers, AFloodOfMuteRequestsForUnknownTracksWritesOneShortLineOfEachKind) {
    base::reset_log_limits();
    LogCapture lines("room");
    for (int i = 0; i < 10000; ++i) {
        (void)feed(re::se::TrackMuted{"XX_" + std::string(2000, 'x') + std::to_string(i), true});
        (void)feed(re::se::TrackMuted{"TR_" + std::string(2000, 't') + std::to_string(i), true});
    }
    EXPECT_EQ(lines.count("Invalid track sid in mute request: "), 1u);
    EXPECT_EQ(lines.count("Track not found in mute request: "), 1u);
    EXPECT_LT(lines.text().size(), 600u) << lines.text().substr(0, 1000);
}

TEST_F(RoomHandlers, ActiveSpeakersAreListedQuietestFirstInTheServersOrderOnTies) {
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active),
                record("PA_b", "bob", proto::ParticipantState::Active),
                record("PA_c", "cy", proto::ParticipantState::Active)});
    auto out = feed(re::se::SpeakersChanged{{{"PA_a", 0.2f, true},
                                             {"PA_b", 0.9f, true},
                                             {"PA_c", 0.5f, false},
                                             {"PA_me", 0.2f, true},
                                             {"PA_nobody", 0.7f, true}}});
    ASSERT_EQ(out.size(), 1u);
    const auto& speakers = std::get<ev::ActiveSpeakersChanged>(out[0]).speakers;
    std::vector<std::string> sids;
    for (const auto& p : speakers) sids.push_back(sid_of(p));
    EXPECT_EQ(sids, (std::vector<std::string>{"PA_a", "PA_me", "PA_b"}));
    EXPECT_EQ(room->active_speakers(), speakers);
    auto cy = room->remote_participant_by_identity("cy");
    EXPECT_FALSE(cy->state->speaking);
    EXPECT_FLOAT_EQ(cy->state->audio_level, 0.5f);
    EXPECT_TRUE(local.state->speaking);

    // Nobody active: the event still comes, with nobody, and the list empties.
    out = feed(re::se::SpeakersChanged{{{"PA_a", 0.1f, false}}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::get<ev::ActiveSpeakersChanged>(out[0]).speakers.empty());
    EXPECT_TRUE(room->active_speakers().empty());
}

// Who leaves the room, however it goes, leaves the list of active speakers at once, and
// the program hears the shorter list; the handle the program keeps of it speaks no more.
// A restart's departures change the list once, and we speak to nobody while the session
// is replaced. The room's end empties the list and silences everyone. A member who was
// not speaking changes nothing.
TEST_F(RoomHandlers, WhoLeavesLeavesTheActiveSpeakersAndTheEndEmptiesThem) {
    using Leave = std::function<std::vector<RoomEvent>(RoomHandlers&)>;
    using Identities = std::vector<std::string>;
    using Levels = std::map<std::string, float>;
    // What the held handles of ann, bob, cy and me read: the speaking ones, and every level.
    const Levels before{{"ann", 0.5f}, {"bob", 0.2f}, {"cy", 0.1f}, {"me", 0.3f}};
    const Levels ann_gone{{"ann", 0}, {"bob", 0.2f}, {"cy", 0.1f}, {"me", 0.3f}};
    const Levels nobody{{"ann", 0}, {"bob", 0}, {"cy", 0}, {"me", 0}};
    const struct {
        const char* what;
        Leave leave;
        Identities speakers;  // quietest first, as the list keeps them
        std::size_t changes;  // ActiveSpeakersChanged raised
        Identities speaking;  // held handles that still say they speak
        Levels levels;
    } cases[] = {
        {"the record of its leaving",
         [](RoomHandlers& t) { return t.join({record("PA_a", "ann", proto::ParticipantState::Disconnected)}); },
         {"bob", "me"},
         1,
         {"bob", "me"},
         ann_gone},
        {"our own record taking its sid",
         [](RoomHandlers& t) { return t.join({record("PA_a", "me", proto::ParticipantState::Active)}); },
         {"bob", "me"},
         1,
         {"bob", "me"},
         ann_gone},
        {"its identity joining again under a new sid",
         [](RoomHandlers& t) { return t.join({record("PA_a2", "ann", proto::ParticipantState::Active)}); },
         {"bob", "me"},
         1,
         {"bob", "me"},
         ann_gone},
        {"the room's reconciliation",
         [](RoomHandlers& t) {
             return t.feed(re::engine_event::ParticipantReconcile{{"bob", "cy"}});
         },
         {"bob", "me"},
         1,
         {"bob", "me"},
         ann_gone},
        {"a restart",
         [](RoomHandlers& t) { return t.feed(re::engine_event::Restarting{re::RecoveryReply::make().first}); },
         {},
         1,
         {},
         nobody},
        {"a member who was not speaking",
         [](RoomHandlers& t) { return t.join({record("PA_c", "cy", proto::ParticipantState::Disconnected)}); },
         {"bob", "me", "ann"},
         0,
         {"bob", "me", "ann"},
         {{"ann", 0.5f}, {"bob", 0.2f}, {"cy", 0}, {"me", 0.3f}}},
        {"the room's close",
         [](RoomHandlers& t) {
             // The end's list comes while the program still listens.
             return t.close_room();
         },
         {},
         1,
         {},
         nobody},
        {"the engine's end",
         [](RoomHandlers& t) {
             return t.feed(re::engine_event::Disconnected{proto::DisconnectReason::ClientInitiated});
         },
         {},
         1,
         {},
         nobody},
        {"a speakers update handled after the room's close",
         [](RoomHandlers& t) {
             auto out = t.close_room();
             // Engine events still queued at the end are handled after it.
             auto late = t.feed(re::se::SpeakersChanged{{{"PA_me", 0.4f, true}, {"PA_b", 0.2f, true}}});
             std::ranges::move(late, std::back_inserter(out));
             return out;
         },
         {},
         1,
         {},
         nobody},
    };
    const auto identities = [](const std::vector<Participant>& list) {
        Identities out;
        for (const auto& p : list) out.push_back(std::visit([](const auto& x) { return x.state->identity; }, p));
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dispatcher = std::make_shared<EventDispatcher>();
        local = make_local_participant("PA_me", "me");
        room = make_room(dispatcher);
        events = event_dispatcher_register(*dispatcher);
        (void)join({record("PA_a", "ann", proto::ParticipantState::Active),
                    record("PA_b", "bob", proto::ParticipantState::Active),
                    record("PA_c", "cy", proto::ParticipantState::Active)});
        (void)feed(re::se::SpeakersChanged{
            {{"PA_a", 0.5f, true}, {"PA_b", 0.2f, true}, {"PA_me", 0.3f, true}, {"PA_c", 0.1f, false}}});
        ASSERT_EQ(identities(room->active_speakers()), (Identities{"bob", "me", "ann"}));
        // The handles the program holds, read again once the member has gone.
        std::map<std::string, Participant> held{{"me", Participant{local}}};
        for (const auto* identity : {"ann", "bob", "cy"})
            held.emplace(identity, *room->remote_participant_by_identity(identity));
        Levels levels;
        for (const auto& [identity, p] : held)
            levels[identity] = std::visit([](const auto& x) { return x.state->audio_level; }, p);
        ASSERT_EQ(levels, before);

        const auto out = c.leave(*this);
        EXPECT_EQ(identities(room->active_speakers()), c.speakers);
        std::vector<const ev::ActiveSpeakersChanged*> told;
        for (const auto& e : out)
            if (const auto* changed = std::get_if<ev::ActiveSpeakersChanged>(&e)) told.push_back(changed);
        EXPECT_EQ(told.size(), c.changes) << fmt::format("{}", names(out));
        if (!told.empty()) {
            EXPECT_EQ(identities(told.back()->speakers), c.speakers);
        }
        Identities speaking;
        for (const auto& [identity, p] : held) {
            if (std::visit([](const auto& x) { return x.state->speaking; }, p)) speaking.push_back(identity);
            levels[identity] = std::visit([](const auto& x) { return x.state->audio_level; }, p);
        }
        auto expected_speaking = c.speaking;
        std::ranges::sort(expected_speaking);
        EXPECT_EQ(speaking, expected_speaking);
        EXPECT_EQ(levels, c.levels);
        // The end's comes while the program still listens: before the room reports it.
        const auto ended =
            std::ranges::find_if(out, [](const RoomEvent& e) { return std::holds_alternative<ev::Disconnected>(e); });
        if (ended != out.end() && !told.empty()) {
            EXPECT_TRUE(std::any_of(out.begin(), ended, [](const RoomEvent& e) {
                return std::holds_alternative<ev::ActiveSpeakersChanged>(e);
            })) << fmt::format("{}", names(out));
        }
    }
}

// A restart lets every member go: each leaves first, then the list of speakers changes
// once, to nobody, and only then is the room reconnecting. It stays empty until the
// restart's join.
TEST_F(RoomHandlers, ARestartEmptiesTheActiveSpeakersOnceAfterEveryDeparture) {
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active),
                record("PA_b", "bob", proto::ParticipantState::Active),
                record("PA_c", "cy", proto::ParticipantState::Active)});
    (void)feed(re::se::SpeakersChanged{
        {{"PA_a", 0.5f, true}, {"PA_b", 0.2f, true}, {"PA_c", 0.1f, true}, {"PA_me", 0.3f, true}}});
    auto out = feed(re::engine_event::Restarting{re::RecoveryReply::make().first});
    EXPECT_EQ(names(out),
              (std::vector<std::string>{"ParticipantDisconnected", "ParticipantDisconnected", "ParticipantDisconnected",
                                        "ActiveSpeakersChanged", "ConnectionStateChanged", "Reconnecting"}));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_TRUE(std::get<ev::ActiveSpeakersChanged>(out[3]).speakers.empty());

    // The session being replaced still passes the server's updates until the join: one
    // naming us under the sid we are leaving lists nobody, and we stay silent.
    out = feed(re::se::SpeakersChanged{{{"PA_a", 0.5f, true}, {"PA_me", 0.3f, true}}});
    EXPECT_TRUE(out.empty()) << fmt::format("{}", names(out));
    EXPECT_TRUE(room->active_speakers().empty());
    EXPECT_FALSE(local.state->speaking);
    EXPECT_EQ(local.state->audio_level, 0);

    // Back in the room, the server's next update lists whoever speaks again.
    auto [reply, reply_rx] = re::RecoveryReply::make();
    proto::JoinResponse join_response;
    join_response.participant = record("PA_me2", "me", proto::ParticipantState::Active);
    join_response.room = proto::Room{};
    join_response.other_participants = {record("PA_a", "ann", proto::ParticipantState::Active)};
    (void)feed(re::engine_event::SignalRestarted{std::move(join_response), std::move(reply)});
    EXPECT_TRUE(room->active_speakers().empty());
    EXPECT_FALSE(local.state->speaking);
    out = feed(re::se::SpeakersChanged{{{"PA_a", 0.4f, true}, {"PA_me2", 0.6f, true}}});
    ASSERT_EQ(out.size(), 1u);
    std::vector<std::string> sids;
    for (const auto& p : std::get<ev::ActiveSpeakersChanged>(out[0]).speakers) sids.push_back(sid_of(p));
    EXPECT_EQ(sids, (std::vector<std::string>{"PA_a", "PA_me2"}));
}

// One restart may join more than once, and the session an earlier join began may list
// speakers before the next join replaces it: that join empties the list itself, once,
// and leaves us silent under our new sid.
TEST_F(RoomHandlers, EveryJoinOfARestartBeginsWithNobodySpeaking) {
    const auto join_as = [](std::string sid) {
        proto::JoinResponse join;
        join.participant = record(std::move(sid), "me", proto::ParticipantState::Active);
        join.room = proto::Room{};
        join.other_participants = {record("PA_a", "ann", proto::ParticipantState::Active)};
        return join;
    };
    const auto told = [](const std::vector<RoomEvent>& out) {
        return std::ranges::count_if(
            out, [](const RoomEvent& e) { return std::holds_alternative<ev::ActiveSpeakersChanged>(e); });
    };
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active)});
    (void)feed(re::engine_event::Restarting{re::RecoveryReply::make().first});
    (void)feed(re::engine_event::SignalRestarted{join_as("PA_me2"), re::RecoveryReply::make().first});
    (void)feed(re::se::SpeakersChanged{{{"PA_a", 0.4f, true}, {"PA_me2", 0.6f, true}}});
    ASSERT_EQ(room->active_speakers().size(), 2u);
    ASSERT_TRUE(local.state->speaking);
    const auto ann = room->remote_participant_by_identity("ann");
    ASSERT_TRUE(ann);

    auto out = feed(re::engine_event::SignalRestarted{join_as("PA_me3"), re::RecoveryReply::make().first});
    EXPECT_EQ(told(out), 1) << fmt::format("{}", names(out));
    const auto emptied = std::ranges::find_if(
        out, [](const RoomEvent& e) { return std::holds_alternative<ev::ActiveSpeakersChanged>(e); });
    ASSERT_NE(emptied, out.end());
    EXPECT_TRUE(std::get<ev::ActiveSpeakersChanged>(*emptied).speakers.empty());
    EXPECT_TRUE(room->active_speakers().empty());
    EXPECT_EQ(local.state->sid, "PA_me3");
    EXPECT_FALSE(local.state->speaking);
    EXPECT_EQ(local.state->audio_level, 0);
    EXPECT_FALSE(ann->state->speaking);
    EXPECT_EQ(ann->state->audio_level, 0);

    // A join that finds the list empty already tells no change.
    out = feed(re::engine_event::SignalRestarted{join_as("PA_me4"), re::RecoveryReply::make().first});
    EXPECT_EQ(told(out), 0) << fmt::format("{}", names(out));
}

// The room task still handles the engine events queued before the end, and what it
// raises reaches the program: a participant record among them must not bring anyone
// into a room that has ended, nor change or let go those it holds.
TEST_F(RoomHandlers, AParticipantUpdateHandledAfterTheRoomsEndChangesNothing) {
    using End = std::function<std::vector<RoomEvent>(RoomHandlers&)>;
    const struct {
        const char* what;
        End end;
        // Whether the program still hears the room: the engine's end leaves the
        // dispatcher open while the room task works through what was queued; the
        // program's close ends its streams, so there only the room's state can show a
        // fault.
        bool heard;
    } cases[] = {
        {"the engine's end",
         [](RoomHandlers& t) {
             return t.feed(re::engine_event::Disconnected{proto::DisconnectReason::ClientInitiated});
         },
         true},
        {"the program's close", [](RoomHandlers& t) { return t.close_room(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dispatcher = std::make_shared<EventDispatcher>();
        local = make_local_participant("PA_me", "me");
        room = make_room(dispatcher);
        events = event_dispatcher_register(*dispatcher);
        (void)join({record("PA_a", "ann", proto::ParticipantState::Joined, {"TR_a"}),
                    record("PA_b", "bob", proto::ParticipantState::Active)});
        const auto ann = room->remote_participant_by_identity("ann");
        ASSERT_TRUE(ann);
        ASSERT_TRUE(std::ranges::any_of(
            c.end(*this), [](const RoomEvent& e) { return std::holds_alternative<ev::Disconnected>(e); }));

        auto renamed = record("PA_a", "ann", proto::ParticipantState::Active);
        renamed.name = "Ann";
        auto mine = record("PA_me", "me", proto::ParticipantState::Active);
        mine.name = "Me";
        const auto late =
            feed(re::se::ParticipantUpdate{{record("PA_d", "dan", proto::ParticipantState::Active, {"TR_d"}), renamed,
                                            mine, record("PA_b", "bob", proto::ParticipantState::Disconnected)}});
        if (c.heard) {
            EXPECT_TRUE(late.empty()) << fmt::format("{}", names(late));
        }
        std::vector<std::string> held;
        for (const auto& p : room->remote_participants()) held.push_back(p.state->identity);
        std::ranges::sort(held);
        EXPECT_EQ(held, (std::vector<std::string>{"ann", "bob"}));
        EXPECT_EQ(ann->state->name, "");
        EXPECT_EQ(ann->state->participant_state, static_cast<std::uint8_t>(proto::ParticipantState::Joined));
        EXPECT_TRUE(ann->state->publications.contains("TR_a"));
        EXPECT_EQ(local.state->name, "");
    }
}

// What the token-taking plugins of the tests were handed, in call order.
std::vector<std::string>& plugin_calls();

// Nor does anything else the server said before the engine's end: a move, a restart's
// start or join, a reconciliation, a quality report or a room record handled after it
// neither changes the room, its members or ourselves, nor raises an event the program
// would hear after Disconnected. The engine still has its answer to a restart's step.
TEST_F(RoomHandlers, WhatTheServerSaidBeforeTheEnginesEndChangesNothingAfterIt) {
    using Late = std::function<std::vector<RoomEvent>(RoomHandlers&, re::RecoveryReply)>;
    const struct {
        const char* what;
        Late late;
        bool answered;  // the engine waits for the room's answer to this one
    } cases[] = {
        {"a move to a room that names nobody else",
         [](RoomHandlers& t, re::RecoveryReply) {
             proto::RoomMovedResponse moved;
             moved.token = "moved";
             moved.participant = record("PA_me", "me", proto::ParticipantState::Active);
             moved.participant->name = "Moved";
             moved.room = proto::Room{};
             moved.room->metadata = "moved";
             return t.feed(re::se::RoomMoved{std::move(moved)});
         },
         false},
        {"a restart's start",
         [](RoomHandlers& t, re::RecoveryReply reply) {
             return t.feed(re::engine_event::Restarting{std::move(reply)});
         },
         true},
        {"a restart's join that names only ann",
         [](RoomHandlers& t, re::RecoveryReply reply) {
             proto::JoinResponse join;
             join.participant = record("PA_me2", "me", proto::ParticipantState::Active);
             join.participant->name = "Joined";
             join.room = proto::Room{};
             join.room->metadata = "joined";
             join.other_participants = {record("PA_a", "ann", proto::ParticipantState::Active)};
             return t.feed(re::engine_event::SignalRestarted{std::move(join), std::move(reply)});
         },
         true},
        {"a reconciliation that sees only ann",
         [](RoomHandlers& t, re::RecoveryReply) { return t.feed(re::engine_event::ParticipantReconcile{{"ann"}}); },
         false},
        {"a quality report",
         [](RoomHandlers& t, re::RecoveryReply) {
             return t.feed(re::se::ConnectionQuality{{{"PA_a", 0, 0.f}, {"PA_me", 3, 0.f}}});
         },
         false},
        {"a room record",
         [](RoomHandlers& t, re::RecoveryReply) {
             proto::Room late;
             late.name = "late";
             late.metadata = "late";
             return t.feed(re::se::RoomUpdate{late});
         },
         false},
        {"a data channel's new threshold",
         [](RoomHandlers& t, re::RecoveryReply) {
             return t.feed(re::se::DataChannelBufferedAmountLowThresholdChanged{re::DataPacketKind::Reliable, 4096});
         },
         false},
        {"a refreshed token",
         [](RoomHandlers& t, re::RecoveryReply) {
             plugin_calls().clear();
             plugin_registry().add("late-token",
                                   std::make_shared<RoomPlugin>(RoomPlugin{
                                       [](const char*, const char* token) { plugin_calls().push_back(token); }}));
             auto out = t.feed(re::se::RefreshToken{"wss://media.test", "late"});
             plugin_registry().remove("late-token");
             EXPECT_TRUE(plugin_calls().empty()) << fmt::format("{}", plugin_calls());
             return out;
         },
         false},
        {"a restart's end, with a track published",
         [](RoomHandlers& t, re::RecoveryReply reply) {
             LocalPublication publication{std::make_shared<PublicationState>()};
             publication.state->sid = "TR_mic";
             publication.state->local_track = LocalTrack{std::make_shared<LocalTrackState>(
                 "mic", TrackKind::Audio, TrackSource::Microphone,
                 webrtc_binding::MediaStreamTrack(std::make_shared<FakeTrack>("audio", "mic-1")))};
             t.local.state->publications.emplace("TR_mic", publication);
             LogCapture lines("room");
             auto out = t.feed(re::engine_event::Restarted{std::move(reply)});
             EXPECT_EQ(lines.count("republish"), 0u) << lines.text();
             EXPECT_TRUE(t.local.state->publications.contains("TR_mic"));
             EXPECT_TRUE(publication.state->local_track);
             return out;
         },
         true},
        {"a resume's sync step",
         [](RoomHandlers& t, re::RecoveryReply reply) {
             LogCapture lines("room");
             auto out = t.feed(re::engine_event::SignalResumed{{}, std::move(reply)});
             EXPECT_EQ(lines.text(), "");
             return out;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dispatcher = std::make_shared<EventDispatcher>();
        local = make_local_participant("PA_me", "me");
        room = make_room(dispatcher);
        events = event_dispatcher_register(*dispatcher);
        (void)join({record("PA_a", "ann", proto::ParticipantState::Joined, {"TR_a"}),
                    record("PA_b", "bob", proto::ParticipantState::Active)});
        const auto ann = room->remote_participant_by_identity("ann");
        ASSERT_TRUE(ann);
        ASSERT_TRUE(
            std::ranges::any_of(feed(re::engine_event::Disconnected{proto::DisconnectReason::ClientInitiated}),
                                [](const RoomEvent& e) { return std::holds_alternative<ev::Disconnected>(e); }));
        const auto info = room->room_info();

        auto [reply, reply_rx] = re::RecoveryReply::make();
        const auto late = c.late(*this, std::move(reply));
        EXPECT_TRUE(late.empty()) << fmt::format("{}", names(late));
        std::vector<std::string> held;
        for (const auto& p : room->remote_participants()) held.push_back(p.state->identity);
        std::ranges::sort(held);
        EXPECT_EQ(held, (std::vector<std::string>{"ann", "bob"}));
        EXPECT_EQ(ann->state->participant_state, static_cast<std::uint8_t>(proto::ParticipantState::Joined));
        EXPECT_TRUE(ann->state->publications.contains("TR_a"));
        EXPECT_EQ(ann->state->connection_quality, ConnectionQuality::Excellent);
        EXPECT_EQ(local.state->sid, "PA_me");
        EXPECT_EQ(local.state->name, "");
        EXPECT_EQ(local.state->connection_quality, ConnectionQuality::Excellent);
        const auto now = room->room_info();
        EXPECT_EQ(now.name, info.name);
        EXPECT_EQ(now.metadata, info.metadata);
        EXPECT_EQ(now.reliable_buffered_amount_low_threshold, info.reliable_buffered_amount_low_threshold);
        EXPECT_EQ(now.connection_state, ConnectionState::Disconnected);

        std::optional<std::expected<bool, base::OneshotError>> answer;
        asio::co_spawn(
            io,
            [](base::OneshotReceiver<bool>& rx, std::optional<std::expected<bool, base::OneshotError>>& to)
                -> asio::awaitable<void> { to = co_await rx.receive(); }(reply_rx, answer),
            asio::detached);
        io.restart();
        io.run();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->has_value(), c.answered);
    }
}

// A resume's or a restart's end still queued when the room ended sends the server
// nothing over the session the engine still holds: no subscription permissions, no track
// published again. The engine still has its answer.
TEST(RecoveryAfterTheRoomsEnd, SendsTheServerNothing) {
    namespace ee = re::engine_event;
    using Step = std::function<re::EngineEvent(re::RecoveryReply)>;
    const struct {
        const char* what;
        Step step;
    } cases[] = {
        {"a resume's end", [](re::RecoveryReply reply) { return re::EngineEvent{ee::Resumed{std::move(reply)}}; }},
        {"a restart's end", [](re::RecoveryReply reply) { return re::EngineEvent{ee::Restarted{std::move(reply)}}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publishing::PublishingRoom r;
        LocalPublication publication{std::make_shared<PublicationState>()};
        publication.state->sid = "TR_mic";
        publication.state->local_track = r.track;
        r.room->local_participant().state->publications.emplace("TR_mic", publication);
        oru::test::run(
            r.io, r.room->on_engine_event(re::EngineEvent{ee::Disconnected{proto::DisconnectReason::ClientInitiated}}));
        ASSERT_EQ(r.room->connection_state(), ConnectionState::Disconnected);
        (void)r.raised();
        r.signalling->queue.clear();

        auto [reply, reply_rx] = re::RecoveryReply::make();
        oru::test::run(r.io, r.room->on_engine_event(c.step(std::move(reply))));
        r.run_until([&] { return !r.signalling->queue.empty(); });
        std::vector<std::string> sent;  // what was queued for the server, by its kind
        for (const auto& request : r.signalling->queue)
            sent.push_back(fmt::format("request kind {}", request.message.index()));
        EXPECT_TRUE(sent.empty()) << fmt::format("{}", sent);
        EXPECT_EQ(r.raised(), std::vector<std::string>{});
        const auto answer = oru::test::run(r.io, reply_rx.receive());
        EXPECT_TRUE(answer.has_value());
    }
}

// Speakers who go together leave the list together: an update, a reconciliation or a
// move that lets several of them go tells the shorter list once, after the last departure.
TEST_F(RoomHandlers, SpeakersWhoGoTogetherShortenTheActiveSpeakersOnce) {
    using Go = std::function<std::vector<RoomEvent>(RoomHandlers&)>;
    const struct {
        const char* what;
        Go go;
        std::vector<std::string> events;
    } cases[] = {
        {"an update whose records say ann and bob have left",
         [](RoomHandlers& t) {
             return t.join({record("PA_a", "ann", proto::ParticipantState::Disconnected),
                            record("PA_b", "bob", proto::ParticipantState::Disconnected)});
         },
         {"ParticipantDisconnected", "ParticipantDisconnected", "ActiveSpeakersChanged"}},
        {"a reconciliation that sees only cy",
         [](RoomHandlers& t) { return t.feed(re::engine_event::ParticipantReconcile{{"cy"}}); },
         {"ParticipantDisconnected", "ParticipantDisconnected", "ActiveSpeakersChanged"}},
        // Ann stays behind; bob's record says he left the new room.
        {"a move to a room where cy stays and bob has left",
         [](RoomHandlers& t) {
             proto::RoomMovedResponse moved;
             moved.token = "t2";
             moved.other_participants = {record("PA_b", "bob", proto::ParticipantState::Disconnected),
                                         record("PA_c", "cy", proto::ParticipantState::Active)};
             return t.feed(re::se::RoomMoved{std::move(moved)});
         },
         {"TokenRefreshed", "ParticipantDisconnected", "ParticipantDisconnected", "ParticipantsUpdated",
          "ActiveSpeakersChanged", "RoomMoved"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dispatcher = std::make_shared<EventDispatcher>();
        local = make_local_participant("PA_me", "me");
        room = make_room(dispatcher);
        events = event_dispatcher_register(*dispatcher);
        (void)join({record("PA_a", "ann", proto::ParticipantState::Active),
                    record("PA_b", "bob", proto::ParticipantState::Active),
                    record("PA_c", "cy", proto::ParticipantState::Active)});
        (void)feed(re::se::SpeakersChanged{{{"PA_a", 0.5f, true}, {"PA_b", 0.2f, true}, {"PA_c", 0.1f, true}}});

        const auto out = c.go(*this);
        EXPECT_EQ(names(out), c.events);
        const auto told = std::ranges::find_if(
            out, [](const RoomEvent& e) { return std::holds_alternative<ev::ActiveSpeakersChanged>(e); });
        ASSERT_NE(told, out.end());
        std::vector<std::string> sids;
        for (const auto& p : std::get<ev::ActiveSpeakersChanged>(*told).speakers) sids.push_back(sid_of(p));
        EXPECT_EQ(sids, std::vector<std::string>{"PA_c"});
        sids.clear();
        for (const auto& p : room->active_speakers()) sids.push_back(sid_of(p));
        EXPECT_EQ(sids, std::vector<std::string>{"PA_c"});
    }
}

// The largest lists a server may send, to the largest room, again and again: each entry
// costs one lookup, not a walk through the room (which took the room's lock for most of
// a second per message). The bound is far above what the work takes.
TEST_F(RoomHandlers, FullSpeakerAndQualityListsInTheLargestRoomCostOneLookupPerEntry) {
    constexpr std::size_t kRoom = re::kMaxParticipantsPerMessage;
    join_largest_room();
    ASSERT_EQ(room->remote_participants().size(), kRoom);
    // Named last in the room's order: a walk reaches it after every other member.
    const auto last = "PA_" + std::to_string(kRoom - 1);
    const auto started = std::chrono::steady_clock::now();
    // Every member speaking, listed from the last in the room's order to the first.
    std::vector<proto::SpeakerInfo> everyone;
    for (std::size_t i = kRoom; i-- > 0;) everyone.push_back({"PA_" + std::to_string(i), 0.5f, true});
    for (int message = 0; message < 10; ++message) {
        auto out = feed(re::se::SpeakersChanged{everyone});
        ASSERT_EQ(std::get<ev::ActiveSpeakersChanged>(out.at(0)).speakers.size(), kRoom);
        // The same member named in every entry speaks once.
        out = feed(re::se::SpeakersChanged{std::vector<proto::SpeakerInfo>(kRoom, {last, 0.5f, true})});
        ASSERT_EQ(std::get<ev::ActiveSpeakersChanged>(out.at(0)).speakers.size(), 1u);
        out = feed(re::se::ConnectionQuality{std::vector<proto::ConnectionQualityInfo>(kRoom, {last, 1, 1.0f})});
        ASSERT_EQ(out.size(), kRoom);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Short lists, many of them: a server may send a one-entry update as often as it likes,
// so an update must cost what it lists, not what the room holds (a table of the whole
// room built per message made these twenty thousand updates take over ten seconds).
TEST_F(RoomHandlers, OneEntrySpeakerAndQualityUpdatesInTheLargestRoomCostWhatTheyList) {
    constexpr std::size_t kRoom = re::kMaxParticipantsPerMessage;
    join_largest_room();
    ASSERT_EQ(room->remote_participants().size(), kRoom);
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t message = 0; message < 10000; ++message) {
        const auto sid = "PA_" + std::to_string(message % kRoom);
        auto out = feed(re::se::SpeakersChanged{{{sid, 0.5f, true}}});
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(sid_of(std::get<ev::ActiveSpeakersChanged>(out[0]).speakers.at(0)), sid);
        out = feed(re::se::ConnectionQuality{{{sid, 2, 1.0f}}});
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(sid_of(std::get<ev::ConnectionQualityChanged>(out[0]).participant), sid);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(RoomHandlers, ConnectionQualityIsTranslatedByNameAndReportedPerEntry) {
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active)});
    struct Case {
        std::int32_t value;
        ConnectionQuality quality;
    } cases[] = {{0, ConnectionQuality::Poor}, {1, ConnectionQuality::Good}, {2, ConnectionQuality::Excellent},
                 {3, ConnectionQuality::Lost}, {7, ConnectionQuality::Poor}, {-1, ConnectionQuality::Poor}};
    for (const auto& c : cases) {
        // The same value twice is reported twice; an unknown sid not at all.
        auto out = feed(
            re::se::ConnectionQuality{{{"PA_a", c.value, 1.0f}, {"PA_x", c.value, 1.0f}, {"PA_a", c.value, 1.0f}}});
        ASSERT_EQ(out.size(), 2u) << c.value;
        for (const auto& e : out) {
            const auto& changed = std::get<ev::ConnectionQualityChanged>(e);
            EXPECT_EQ(changed.quality, c.quality) << c.value;
            EXPECT_EQ(sid_of(changed.participant), "PA_a");
        }
        EXPECT_EQ(room->remote_participant_by_identity("ann")->state->connection_quality, c.quality);
    }
    auto out = feed(re::se::ConnectionQuality{{{"PA_me", 3, 0.0f}}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(local.state->connection_quality, ConnectionQuality::Lost);
}

TEST_F(RoomHandlers, ARoomRecordReportsWhatChangedAndKeepsOnlyARoomSid) {
    proto::Room record;
    record.sid = "RM_abc";
    record.name = "hall";
    record.metadata = "m1";
    record.max_participants = 9;
    auto out = feed(re::se::RoomUpdate{record});
    ASSERT_EQ(names(out), (std::vector<std::string>{"RoomMetadataChanged", "RoomUpdated"}));
    const auto& metadata = std::get<ev::RoomMetadataChanged>(out[0]);
    EXPECT_EQ(metadata.old_metadata, "");
    EXPECT_EQ(metadata.metadata, "m1");
    const auto& info = std::get<ev::RoomUpdated>(out[1]).room;
    EXPECT_EQ(info.sid, std::optional<std::string>("RM_abc"));
    EXPECT_EQ(info.name, "hall");
    EXPECT_EQ(info.max_participants, 9u);

    // Only the creation time: stored, not reported. An empty sid keeps the old one.
    record.sid.clear();
    record.creation_time_ms = 1234;
    EXPECT_TRUE(feed(re::se::RoomUpdate{record}).empty());
    EXPECT_EQ(room->room_info().creation_time, 1234);
    EXPECT_EQ(room->room_info().sid, std::optional<std::string>("RM_abc"));

    // A sid that is not a room's clears it, and is no change of its own.
    record.sid = "xyz";
    EXPECT_TRUE(feed(re::se::RoomUpdate{record}).empty());
    EXPECT_FALSE(room->room_info().sid);
    record.num_participants = 3;
    out = feed(re::se::RoomUpdate{record});
    ASSERT_EQ(names(out), (std::vector<std::string>{"RoomUpdated"}));
    EXPECT_EQ(std::get<ev::RoomUpdated>(out[0]).room.num_participants, 3u);
}

// A room's name or metadata beyond what any room holds is not taken: the room keeps the
// one it had (and says so), and the rest of the record still applies.
TEST_F(RoomHandlers, ARoomRecordsTextBeyondItsBoundIsKeptAsItWas) {
    proto::Room record;
    record.sid = "RM_abc";
    record.name = "hall";
    record.metadata = "m1";
    (void)feed(re::se::RoomUpdate{record});
    const struct {
        const char* what;
        std::size_t name, metadata;
    } cases[] = {{"a name too long", rtc_engine::kMaxRoomNameBytes + 1, 2},
                 {"metadata too long", 4, rtc_engine::kMaxRoomMetadataBytes + 1},
                 {"both at their bound", rtc_engine::kMaxRoomNameBytes, rtc_engine::kMaxRoomMetadataBytes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base::reset_log_limits();
        LogCapture lines("room");
        const auto before = room->room_info();
        proto::Room big = record;
        big.name = std::string(c.name, 'n');
        big.metadata = std::string(c.metadata, 'm');
        big.num_participants = before.num_participants + 1;
        const auto out = feed(re::se::RoomUpdate{big});
        const auto after = room->room_info();
        const bool name_fits = c.name <= rtc_engine::kMaxRoomNameBytes;
        const bool metadata_fits = c.metadata <= rtc_engine::kMaxRoomMetadataBytes;
        EXPECT_EQ(after.name, name_fits ? big.name : before.name);
        EXPECT_EQ(after.metadata, metadata_fits ? big.metadata : before.metadata);
        EXPECT_EQ(after.num_participants, big.num_participants) << "the rest of the record was lost";
        for (const auto& e : out)
            if (const auto* m = std::get_if<ev::RoomMetadataChanged>(&e)) {
                EXPECT_TRUE(metadata_fits);
                EXPECT_EQ(m->metadata, big.metadata);
            }
        EXPECT_EQ(lines.text().find("more than the") != std::string::npos, !(name_fits && metadata_fits))
            << lines.text();
    }
}

TEST_F(RoomHandlers, AThresholdChangesOnlyItsKindsSlotAndIsReportedEvenUnchanged) {
    for (int i = 0; i < 2; ++i) {
        auto out = feed(re::se::DataChannelBufferedAmountLowThresholdChanged{re::DataPacketKind::Reliable, 4096});
        ASSERT_EQ(out.size(), 1u);
        const auto& changed = std::get<ev::DataChannelBufferedAmountLowThresholdChanged>(out[0]);
        EXPECT_TRUE(changed.reliable);
        EXPECT_EQ(changed.threshold, 4096u);
    }
    EXPECT_EQ(room->room_info().reliable_buffered_amount_low_threshold, 4096u);
    EXPECT_EQ(room->room_info().lossy_buffered_amount_low_threshold, 0u);
    // A room record carries no thresholds: a plain update leaves both where they were.
    proto::Room record;
    record.sid = "RM_abc";
    record.num_participants = 2;
    ASSERT_EQ(names(feed(re::se::RoomUpdate{record})), (std::vector<std::string>{"RoomUpdated"}));
    EXPECT_EQ(room->room_info().reliable_buffered_amount_low_threshold, 4096u);
    EXPECT_EQ(room->room_info().lossy_buffered_amount_low_threshold, 0u);
    // A subscription to a track this participant does not publish says nothing.
    EXPECT_TRUE(feed(re::se::LocalTrackSubscribed{"TR_unknown"}).empty());
}

TEST_F(RoomHandlers, DataChatDigitsAndTranscriptionsFindTheirSender) {
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active, {"TR_1"})});
    auto sender_of = [](const RoomEvent& e) {
        const auto& p = std::get<ev::DataReceived>(e).participant;
        return p ? p->state->identity : std::string("none");
    };
    struct DataCase {
        std::optional<std::string> sid, identity;
        std::string sender;
    } data_cases[] = {
        {std::nullopt, std::string("ann"), "ann"},
        // An unknown identity with a known sid: the sid decides.
        {std::string("PA_a"), std::string("stranger"), "ann"},
        {std::nullopt, std::nullopt, "none"},
    };
    for (const auto& c : data_cases) {
        re::se::Data data;
        data.participant_sid = c.sid;
        data.participant_identity = c.identity;
        data.payload = {1, 2};
        auto out = feed(std::move(data));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(sender_of(out[0]), c.sender);
    }

    // A chat message only from somebody known.
    EXPECT_TRUE(feed(re::se::ChatMessage{"stranger", {"m1", 1, std::nullopt, "hi", false, false}}).empty());
    auto out = feed(re::se::ChatMessage{"ann", {"m2", 2, std::nullopt, "hello", false, false}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<ev::ChatMessageReceived>(out[0]).message.message, "hello");
    EXPECT_EQ(std::get<ev::ChatMessageReceived>(out[0]).participant->state->identity, "ann");

    // A digit without an identity has no sender, whatever its sid; one from an unknown
    // identity is dropped.
    out = feed(re::se::SipDTMF{std::nullopt, 5, std::string("5"), std::string("PA_a")});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(std::get<ev::SipDtmfReceived>(out[0]).participant);
    EXPECT_EQ(std::get<ev::SipDtmfReceived>(out[0]).code, 5u);
    EXPECT_TRUE(feed(re::se::SipDTMF{std::string("stranger"), 1, std::string("1")}).empty());
    out = feed(re::se::SipDTMF{std::string("ann"), 11, std::string("#")});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<ev::SipDtmfReceived>(out[0]).participant->state->identity, "ann");

    // A transcription is always raised, with what of its sender is known.
    out = feed(re::se::Transcription{"ann", "TR_1", {{"s1", "words", 0, 10, true, "en"}}});
    ASSERT_EQ(out.size(), 1u);
    const auto& known = std::get<ev::TranscriptionReceived>(out[0]);
    ASSERT_TRUE(known.participant && known.publication);
    EXPECT_EQ(std::get<RemotePublication>(*known.publication).state->sid, "TR_1");
    EXPECT_EQ(known.segments.at(0).text, "words");
    out = feed(re::se::Transcription{"me", "TR_none", {}});
    ASSERT_EQ(out.size(), 1u);
    const auto& own = std::get<ev::TranscriptionReceived>(out[0]);
    ASSERT_TRUE(own.participant);
    EXPECT_TRUE(std::holds_alternative<LocalParticipant>(*own.participant));
    EXPECT_FALSE(own.publication);
    out = feed(re::se::Transcription{"stranger", "TR_1", {}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(std::get<ev::TranscriptionReceived>(out[0]).participant);
}

// A data packet that names its sender by sid alone finds whom the room holds under
// that sid now; one stamped with the sid of a member who left, or came back under
// another sid, is dropped; after a record of the sid under another identity, the
// member under that identity.
TEST_F(RoomHandlers, ASenderNamedBySidIsWhomTheRoomHoldsUnderItNow) {
    auto sender_by_sid = [&](std::string sid) {
        re::se::Data data;
        data.participant_sid = std::move(sid);
        data.participant_identity = "stranger";
        auto out = feed(std::move(data));
        if (out.empty()) return std::string("dropped");
        const auto& p = std::get<ev::DataReceived>(out.back()).participant;
        return p ? p->state->identity : std::string("none");
    };
    using State = proto::ParticipantState;
    const struct {
        const char* what;
        std::vector<proto::ParticipantInfo> update;
        std::vector<std::pair<std::string, std::string>> senders;  // sid, identity found
    } steps[] = {
        {"ann joins", {record("PA_a", "ann", State::Active)}, {{"PA_a", "ann"}, {"PA_x", "none"}}},
        {"ann comes back under another sid",
         {record("PA_a2", "ann", State::Active)},
         {{"PA_a", "dropped"}, {"PA_a2", "ann"}}},
        {"ann leaves", {record("PA_a2", "ann", State::Disconnected)}, {{"PA_a2", "dropped"}}},
        {"a sid named again under another identity",
         {record("PA_s", "zed", State::Active), record("PA_s", "amy", State::Active)},
         {{"PA_s", "amy"}}},
        {"it leaves under that identity", {record("PA_s", "amy", State::Disconnected)}, {{"PA_s", "dropped"}}},
        // A leave names its member by sid, whatever identity it carries; a stale leave of
        // an identity's earlier sid names nobody the room holds.
        {"bea joins", {record("PA_b", "bea", State::Active)}, {{"PA_b", "bea"}}},
        {"a stale leave of bea's earlier sid", {record("PA_b0", "bea", State::Disconnected)}, {{"PA_b", "bea"}}},
        {"bea is named again under another identity",
         {record("PA_b", "beatrice", State::Active)},
         {{"PA_b", "beatrice"}}},
        {"she leaves under her earlier identity", {record("PA_b", "bea", State::Disconnected)}, {{"PA_b", "dropped"}}},
        {"cal joins", {record("PA_c", "cal", State::Active)}, {{"PA_c", "cal"}}},
        {"he leaves under an identity never held", {record("PA_c", "zed", State::Disconnected)}, {{"PA_c", "dropped"}}},
    };
    for (const auto& step : steps) {
        (void)join(step.update);
        for (const auto& [sid, identity] : step.senders) EXPECT_EQ(sender_by_sid(sid), identity) << step.what;
    }
    EXPECT_TRUE(room->remote_participants().empty()) << "a member the server said left is still held";
}

// What a sender writes into its user packet proves nothing: a sid written there never
// names the sender in place of the identity the server stamped, nor a sid the server
// stamped in place of an identity the sender wrote. Between a stamped identity and a
// stamped sid of two different members, the identity decides. Only when the server
// stamped nothing is the sender's own word taken. A forged sid changes nothing of the
// member it names, its encryption status included.
TEST_F(RoomHandlers, ASendersOwnSidNeverOutranksWhatTheServerStamped) {
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active),
                record("PA_m", "mal", proto::ParticipantState::Active)});
    const auto member = [&](const std::string& identity) {
        for (auto& p : room->remote_participants())
            if (p.state->identity == identity) return p;
        throw std::runtime_error("no member " + identity);
    };
    struct Case {
        const char *outer_identity, *outer_sid, *inner_identity, *inner_sid;
        std::string sender;
    } cases[] = {
        {"mal", "", "", "PA_a", "mal"},       {"mal", "PA_a", "", "", "mal"}, {"", "PA_m", "ann", "", "mal"},
        {"stranger", "", "", "PA_a", "none"}, {"", "", "ann", "PA_m", "ann"}, {"", "", "", "PA_a", "ann"},
    };
    bool ann_has_sent = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{} {}/{}", c.outer_identity, c.outer_sid, c.inner_identity, c.inner_sid));
        proto::DataPacket packet;
        packet.participant_identity = c.outer_identity;
        packet.participant_sid = c.outer_sid;
        packet.value =
            proto::UserPacket{.participant_sid = c.inner_sid, .payload = {1}, .participant_identity = c.inner_identity};
        auto events = re::data_packet_events(std::move(packet), re::DataPacketKind::Reliable, nullptr);
        ASSERT_EQ(events.size(), 1u);
        auto engine_event = re::engine_event_from(std::move(events[0]));
        ASSERT_TRUE(engine_event);
        auto out = feed(std::move(std::get<re::se::Data>(engine_event->value)));
        ASSERT_FALSE(out.empty());
        const auto& from = std::get<ev::DataReceived>(out.back()).participant;
        EXPECT_EQ(from ? from->state->identity : std::string("none"), c.sender);
        // The clear data counts for its sender only; ann sends none before the last two.
        ann_has_sent = ann_has_sent || c.sender == "ann";
        EXPECT_EQ(member("ann").state->data_encrypted.has_value(), ann_has_sent);
        for (const auto& e : out) {
            if (const auto* status = std::get_if<ev::ParticipantEncryptionStatusChanged>(&e)) {
                EXPECT_EQ(std::visit([](const auto& p) { return p.state->identity; }, status->participant), c.sender);
            }
        }
    }
}

// Data packets naming their sender by sid alone, in the largest room, the sender last
// in the room's order: each costs a lookup, not a walk through the room (two walks a
// packet took 21 s for these). The bound is far above what the work takes.
TEST_F(RoomHandlers, DataPacketsNamingTheirSenderBySidInTheLargestRoomCostOneLookupEach) {
    constexpr std::size_t kRoom = re::kMaxParticipantsPerMessage;
    join_largest_room();
    ASSERT_EQ(room->remote_participants().size(), kRoom);
    const auto last = "PA_" + std::to_string(kRoom - 1);
    const auto started = std::chrono::steady_clock::now();
    for (int packet = 0; packet < 100000; ++packet) {
        re::se::Data data;
        data.participant_sid = last;
        data.participant_identity = "stranger";
        auto out = feed(std::move(data));
        ASSERT_FALSE(out.empty());
        ASSERT_EQ(std::get<ev::DataReceived>(out.back()).participant->state->sid, last);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(RoomHandlers, ARoomMoveLeavesBehindWhoTheNewRoomDoesNotNameAndEndsWithRoomMoved) {
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active, {"TR_1"}),
                record("PA_b", "bob", proto::ParticipantState::Active)});
    proto::RoomMovedResponse moved;
    moved.token = "new-token";
    moved.participant = record("PA_me", "me", proto::ParticipantState::Active);
    moved.other_participants = {record("PA_b", "bob", proto::ParticipantState::Active),
                                record("PA_c", "cy", proto::ParticipantState::Joined)};
    proto::Room target;
    target.sid = "RM_new";
    target.name = "elsewhere";
    moved.room = target;
    auto out = feed(re::se::RoomMoved{moved});
    EXPECT_EQ(names(out),
              (std::vector<std::string>{"TokenRefreshed", "ParticipantsUpdated", "TrackUnpublished",
                                        "ParticipantEncryptionStatusChanged", "ParticipantDisconnected",
                                        "ParticipantConnected", "ParticipantsUpdated", "RoomUpdated", "RoomMoved"}));
    EXPECT_EQ(std::get<ev::TokenRefreshed>(out[0]).token, "new-token");
    EXPECT_EQ(std::get<ev::ParticipantDisconnected>(out[4]).participant.state->identity, "ann");
    const auto& info = std::get<ev::RoomMoved>(out.back()).room;
    EXPECT_EQ(info.name, "elsewhere");
    EXPECT_EQ(info.sid, std::optional<std::string>("RM_new"));
    EXPECT_FALSE(room->remote_participant_by_identity("ann"));
    EXPECT_TRUE(room->remote_participant_by_identity("cy"));

    // A new room with nobody else in it: everybody stayed behind.
    moved.participant.reset();
    moved.other_participants.clear();
    moved.room.reset();
    out = feed(re::se::RoomMoved{moved});
    EXPECT_EQ(names(out), (std::vector<std::string>{"TokenRefreshed", "ParticipantDisconnected",
                                                    "ParticipantDisconnected", "RoomMoved"}));
    EXPECT_TRUE(room->remote_participants().empty());
}

// The new room of a move numbers its records afresh: a member held under the same sid
// whose record there has a lower version than the old room's is still taken as the new
// room describes it, with that room's publications.
TEST_F(RoomHandlers, ARoomMoveTakesTheNewRoomsRecordOfAMemberWhateverItsVersion) {
    auto before = record("PA_a", "ann", proto::ParticipantState::Active, {"TR_old"});
    before.name = "Ann";
    before.version = 5;
    (void)join({before});
    proto::RoomMovedResponse moved;
    moved.token = "new-token";
    auto there = record("PA_a", "ann", proto::ParticipantState::Active, {"TR_new"});
    there.name = "Ann elsewhere";
    there.version = 1;
    moved.other_participants = {there};
    auto out = feed(re::se::RoomMoved{moved});
    EXPECT_EQ(names(out), (std::vector<std::string>{"TokenRefreshed", "ParticipantNameChanged", "TrackPublished",
                                                    "TrackUnpublished", "ParticipantsUpdated", "RoomMoved"}));
    auto ann = room->remote_participant_by_identity("ann");
    ASSERT_TRUE(ann);
    EXPECT_EQ(ann->state->name, "Ann elsewhere");
    EXPECT_EQ(ann->state->publications.size(), 1u);
    EXPECT_TRUE(ann->state->publications.contains("TR_new"));

    // Later records of the new room, counted from there, keep applying.
    there.version = 2;
    there.name = "Ann again";
    EXPECT_EQ(names(join({there})), (std::vector<std::string>{"ParticipantNameChanged", "ParticipantsUpdated"}));
}

// A server that leaves a thousand members out of a resume's or a move's complete list,
// each under a long identity, gets each let go and one short line for them all that
// counts them.
TEST_F(RoomHandlers, AThousandAbsentMembersAreLetGoWithOneShortLine) {
    using Leave = std::function<std::vector<RoomEvent>(RoomHandlers&)>;
    const struct {
        const char* what;
        Leave leave;
    } cases[] = {
        {"a resume's list",
         [](RoomHandlers& t) { return t.feed(re::engine_event::ParticipantReconcile{{"someone else"}}); }},
        {"a move's list", [](RoomHandlers& t) { return t.feed(re::se::RoomMoved{proto::RoomMovedResponse{}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base::reset_log_limits();
        std::vector<proto::ParticipantInfo> records;
        for (int i = 0; i < 1000; ++i)
            records.push_back(record(fmt::format("PA_{}", i), fmt::format("{}{}", std::string(3000, 'i'), i),
                                     proto::ParticipantState::Active));
        (void)join(std::move(records));
        ASSERT_EQ(room->remote_participants().size(), 1000u);
        LogCapture lines("room");
        const auto out = c.leave(*this);
        EXPECT_EQ(std::ranges::count(names(out), std::string("ParticipantDisconnected")), 1000);
        EXPECT_TRUE(room->remote_participants().empty());
        EXPECT_EQ(lines.count("synthesizing disconnect for 1000 absent participants: iii"), 1u)
            << lines.text().substr(0, 500);
        EXPECT_EQ(lines.count(" and 997 more"), 1u) << lines.text().substr(0, 500);
        EXPECT_LT(lines.text().size(), 500u) << lines.text().substr(0, 500);
    }
    // One alone is named as before.
    base::reset_log_limits();
    (void)join({record("PA_a", "ann", proto::ParticipantState::Active)});
    LogCapture lines("room");
    (void)feed(re::engine_event::ParticipantReconcile{{"someone else"}});
    EXPECT_NE(lines.text().find("info synthesizing disconnect for absent participant: ann\n"), std::string::npos)
        << lines.text();
}

// The room's name is the server's to choose: the line of the room's end shows its start.
TEST_F(RoomHandlers, ARoomNameAsLongAsARoomHoldsIsOnlyBegunInTheLineOfTheEnd) {
    proto::Room named;
    named.sid = "RM_a";
    named.name = std::string(rtc_engine::kMaxRoomNameBytes, 'n');
    (void)feed(re::se::RoomUpdate{named});
    LogCapture lines("room");
    (void)feed(re::engine_event::Disconnected{proto::DisconnectReason::ClientInitiated});
    EXPECT_EQ(lines.count("Disconnected from room \"nnn"), 1u) << lines.text().substr(0, 500);
    EXPECT_LT(lines.text().size(), 500u) << lines.text().substr(0, 500);
}

// However the connection ends, the room ends disconnected with the reason, once; one
// ended by the server or the connection closes itself, and the program's stream of
// events ends after the room's last events.
TEST_F(RoomHandlers, ADisconnectForAnyReasonEndsTheRoomOnceWithThatReason) {
    using R = proto::DisconnectReason;
    for (const auto reason :
         {R::ServerShutdown, R::ParticipantRemoved, R::RoomDeleted, R::DuplicateIdentity, R::StateMismatch,
          R::SignalClose, R::ConnectionTimeout, R::UnknownReason, R::ClientInitiated}) {
        SCOPED_TRACE(proto::value_name(reason));
        auto dispatcher = std::make_shared<EventDispatcher>();
        room = make_room(dispatcher);
        events = event_dispatcher_register(*dispatcher);
        // Connected, as a connect or a resume leaves it, with someone in the room.
        auto [resumed, resumed_rx] = re::RecoveryReply::make();
        (void)feed(re::engine_event::Resumed{std::move(resumed)});
        ASSERT_EQ(room->connection_state(), ConnectionState::Connected);
        (void)join({record("PA_a", "ann", proto::ParticipantState::Active)});

        auto out = feed(re::engine_event::Disconnected{reason});
        EXPECT_EQ(names(out), (std::vector<std::string>{"ConnectionStateChanged", "Disconnected"}));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(std::get<ev::ConnectionStateChanged>(out[0]).state, ConnectionState::Disconnected);
        EXPECT_EQ(std::get<ev::Disconnected>(out[1]).reason, reason);
        EXPECT_EQ(room->connection_state(), ConnectionState::Disconnected);
        const auto after = events.try_receive();
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error() == base::ChannelError::empty, reason == R::ClientInitiated)
            << "the program's events end when the room closed itself, and only then";
        // A second end raises nothing.
        if (reason == R::ClientInitiated) {
            EXPECT_TRUE(feed(re::engine_event::Disconnected{R::ServerShutdown}).empty());
        }
    }
}

// A restart's republish that ends while a later resume still runs leaves the room
// reconnecting: the room is connected again, and says so once, when the resume is
// through. A resume that failed over to a restart leaves it to that restart's republish.
TEST_F(RoomHandlers, ARepublishEndingDuringAResumeLeavesTheReconnectedToTheResume) {
    namespace ee = re::engine_event;
    using Names = std::vector<std::string>;
    const auto reply = [] { return re::RecoveryReply::make().first; };
    // The room's own tasks run on a runtime of their own, after the engine events handed
    // over before them: a restart's republish (here without tracks) then ends only after
    // them, as one that waits for the server's answers does.
    asio::io_context tasks;
    const auto drop_room = run_room_tasks_on(tasks);
    const auto handle = [&](std::vector<re::EngineEvent> handed) {
        for (auto& event : handed) asio::co_spawn(io, room->on_engine_event(std::move(event)), asio::detached);
        io.restart();
        io.run();
        tasks.restart();
        tasks.run();
        std::vector<RoomEvent> out;
        while (auto e = events.try_receive()) out.push_back(std::move(*e));
        return names(out);
    };
    const auto one = [&](re::EngineEvent event) {
        std::vector<re::EngineEvent> handed;
        handed.push_back(std::move(event));
        return handle(std::move(handed));
    };
    (void)one({ee::Resumed{reply()}});
    ASSERT_EQ(room->connection_state(), ConnectionState::Connected);

    EXPECT_EQ(one({ee::Restarting{reply()}}), (Names{"ConnectionStateChanged", "Reconnecting"}));
    std::vector<re::EngineEvent> restarted_then_resuming;
    restarted_then_resuming.push_back({ee::Restarted{reply()}});
    restarted_then_resuming.push_back({ee::Resuming{reply()}});
    EXPECT_EQ(handle(std::move(restarted_then_resuming)), Names{}) << "connected while the resume still runs";
    EXPECT_EQ(room->connection_state(), ConnectionState::Reconnecting);
    EXPECT_EQ(one({ee::Resumed{reply()}}), (Names{"ConnectionStateChanged", "Reconnected"}));
    EXPECT_EQ(room->connection_state(), ConnectionState::Connected);

    // A resume whose attempts fail over to a restart: that restart's republish ends it.
    EXPECT_EQ(one({ee::Resuming{reply()}}), (Names{"ConnectionStateChanged", "Reconnecting"}));
    EXPECT_EQ(one({ee::Restarting{reply()}}), Names{});
    EXPECT_EQ(one({ee::Restarted{reply()}}), (Names{"ConnectionStateChanged", "Reconnected"}));
    EXPECT_EQ(room->connection_state(), ConnectionState::Connected);
}

// The room may end after a restart's end is handled and before its republish reaches
// the tracks (the room's tasks run on a runtime of their own, here only after the
// server's disconnect): the republish then leaves every track to the room's own close,
// which takes it down once, and asks the server nothing; nothing is logged as failed.
TEST_F(RoomHandlers, ARepublishThatComesAfterTheRoomsEndLeavesTheTracksToItsClose) {
    namespace ee = re::engine_event;
    asio::io_context tasks;
    const auto drop_room = run_room_tasks_on(tasks);
    const auto handle = [&](re::EngineEvent event) {
        asio::co_spawn(io, room->on_engine_event(std::move(event)), asio::detached);
        io.restart();
        io.run();
    };
    const auto run_tasks = [&] {
        for (int i = 0; i < 5; ++i) {
            tasks.restart();
            tasks.run();
            io.restart();
            io.run();
        }
        std::vector<RoomEvent> out;
        while (auto e = events.try_receive()) out.push_back(std::move(*e));
        return names(out);
    };
    LocalPublication publication{std::make_shared<PublicationState>()};
    publication.state->sid = "TR_mic";
    publication.state->local_track = LocalTrack{std::make_shared<LocalTrackState>(
        "mic", TrackKind::Audio, TrackSource::Microphone,
        webrtc_binding::MediaStreamTrack(std::make_shared<FakeTrack>("audio", "mic-1")))};
    local.state->publications.emplace("TR_mic", publication);
    handle({ee::Resumed{re::RecoveryReply::make().first}});
    handle({ee::Restarting{re::RecoveryReply::make().first}});
    (void)run_tasks();
    ASSERT_EQ(room->connection_state(), ConnectionState::Reconnecting);

    LogCapture lines("room");
    auto [reply, reply_rx] = re::RecoveryReply::make();
    handle({ee::Restarted{std::move(reply)}});
    handle({ee::Disconnected{proto::DisconnectReason::ServerShutdown}});
    const auto raised = run_tasks();
    EXPECT_EQ(lines.count("failed to republish"), 0u) << lines.text();
    EXPECT_EQ(std::ranges::count(raised, std::string("LocalTrackUnpublished")), 1) << fmt::format("{}", raised);
    EXPECT_EQ(std::ranges::count(raised, std::string("Reconnected")), 0) << fmt::format("{}", raised);
    EXPECT_TRUE(local.state->publications.empty()) << "the close left the track published";
    EXPECT_TRUE(oru::test::run(io, reply_rx.receive()).has_value()) << "the engine waits for its answer";
}

std::vector<std::string>& plugin_calls() {
    static std::vector<std::string> calls;
    return calls;
}

TEST_F(RoomHandlers, ARefreshedTokenReachesEveryRegisteredPluginThatTakesTokensBeforeItsEvent) {
    plugin_calls().clear();
    // Nothing registered: the token only raises the event.
    auto out = feed(re::se::RefreshToken{"wss://media.test", "t1"});
    EXPECT_EQ(names(out), std::vector<std::string>{"TokenRefreshed"});
    EXPECT_TRUE(plugin_registry_snapshot().empty());

    auto first = std::make_shared<RoomPlugin>(RoomPlugin{
        [](const char* url, const char* token) { plugin_calls().push_back(std::string("a ") + url + " " + token); }});
    auto second = std::make_shared<RoomPlugin>(RoomPlugin{
        [](const char* url, const char* token) { plugin_calls().push_back(std::string("b ") + url + " " + token); }});
    plugin_registry().add("b", second);
    plugin_registry().add("a", first);
    plugin_registry().add("no-entry", std::make_shared<RoomPlugin>());
    EXPECT_EQ(plugin_registry_snapshot().size(), 3u);
    out = feed(re::se::RefreshToken{"wss://media.test", "t2"});
    EXPECT_EQ(plugin_calls(), (std::vector<std::string>{"a wss://media.test t2", "b wss://media.test t2"}));
    ASSERT_EQ(names(out), std::vector<std::string>{"TokenRefreshed"});
    EXPECT_EQ(std::get<ev::TokenRefreshed>(out[0]).token, "t2");

    // A plugin taken out is not called again.
    plugin_registry().remove("a");
    plugin_calls().clear();
    (void)feed(re::se::RefreshToken{"wss://media.test", "t3"});
    EXPECT_EQ(plugin_calls(), std::vector<std::string>{"b wss://media.test t3"});
    plugin_registry().remove("b");
    plugin_registry().remove("no-entry");
    EXPECT_TRUE(plugin_registry_snapshot().empty());
}

// A move's token is the new room's: the token-taking plugins are handed it as a
// refreshed one, with the address of the room's signalling, before the program hears
// TokenRefreshed. A move after the room's end hands it to nobody.
TEST(RoomMoveToken, ReachesTheTokenTakingPluginsBeforeItsEvent) {
    publishing::PublishingRoom r;
    r.room->install_e2ee(std::make_shared<E2eeManager>(std::nullopt, false, std::nullopt));
    r.signalling->url = "wss://media.test";
    plugin_calls().clear();
    // What the program had heard when the plugin was handed the token (a plugin is a
    // plain function: it reaches the room through these).
    static publishing::PublishingRoom* watched = nullptr;
    static std::vector<std::string> heard_first;
    watched = &r;
    heard_first = {"not handed"};
    plugin_registry().add("moves", std::make_shared<RoomPlugin>(RoomPlugin{[](const char* url, const char* token) {
                              plugin_calls().push_back(std::string(url) + " " + token);
                              heard_first = watched->raised();
                          }}));
    const auto move = [&](std::string token) {
        proto::RoomMovedResponse moved;
        moved.token = std::move(token);
        oru::test::run(r.io, r.room->on_engine_event(re::EngineEvent{re::se::RoomMoved{std::move(moved)}}));
    };
    move("moved-token");
    EXPECT_EQ(plugin_calls(), std::vector<std::string>{"wss://media.test moved-token"});
    EXPECT_EQ(heard_first, std::vector<std::string>{});
    const auto raised = r.raised();
    EXPECT_EQ(std::ranges::count(raised, std::string("TokenRefreshed")), 1) << fmt::format("{}", raised);
    // A move that carries no token leaves the one held: the signalling keeps it, and so
    // do the plugins and the program.
    plugin_calls().clear();
    move("");
    EXPECT_TRUE(plugin_calls().empty()) << fmt::format("{}", plugin_calls());
    const auto moved_without = r.raised();
    EXPECT_EQ(std::ranges::count(moved_without, std::string("TokenRefreshed")), 0) << fmt::format("{}", moved_without);
    EXPECT_EQ(std::ranges::count(moved_without, std::string("RoomMoved")), 1) << fmt::format("{}", moved_without);

    oru::test::run(r.io, r.room->on_engine_event(re::EngineEvent{
                             re::engine_event::Disconnected{proto::DisconnectReason::ClientInitiated}}));
    plugin_calls().clear();
    move("late-token");
    plugin_registry().remove("moves");
    watched = nullptr;
    EXPECT_TRUE(plugin_calls().empty()) << fmt::format("{}", plugin_calls());
}

}  // namespace
}  // namespace oru::room::room
