/*
 * Checks how room events travel from a dispatcher, or from a local participant's handler slots, to
 * the receivers registered with it. Tests register first, then dispatch an event or call a slot,
 * then drain the receivers and compare contents and order. Dispatching queues the event before it
 * returns, so draining needs no waiting. Ownership is checked as well, through use counts, a weak
 * pointer and the channel's disconnect, because relays share the dispatcher and events share
 * participant and publication state.
 */
#include "oru/room/room/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace oru::room::room {
namespace {

namespace ev = room_event;

// Never waits: it stops at the first receive without an event, whether the channel is empty or
// disconnected, so a caller that cares about the difference must ask the receiver itself.
std::vector<RoomEvent> drain(base::ChannelReceiver<RoomEvent>& receiver) {
    std::vector<RoomEvent> events;
    while (auto event = receiver.try_receive()) events.push_back(std::move(*event));
    return events;
}

// GoogleTest builds a new one for each test, so the dispatcher has no subscribers at the start and
// `remote` and `publication` are the sole owners of their states. The use counts below rely on
// this.
struct Fixture : ::testing::Test {
    std::shared_ptr<EventDispatcher> dispatcher = std::make_shared<EventDispatcher>();
    LocalParticipant local = make_local_participant("PA_local", "me");
    RemoteParticipant remote{
        std::make_shared<RemoteParticipantState>(RemoteParticipantState{"PA_r", "them", "", "", {}, 0, {}})};
    LocalPublication publication{std::make_shared<PublicationState>(PublicationState{.sid = "TR_1"})};
};

using RoomDispatch = Fixture;

TEST_F(RoomDispatch, CopiesToEverySubscriberInOrderAndForgetsGoneOnes) {
    auto first = event_dispatcher_register(*dispatcher);
    std::optional<base::ChannelReceiver<RoomEvent>> gone{event_dispatcher_register(*dispatcher)};
    auto third = event_dispatcher_register(*dispatcher);
    // Gone before the first dispatch and from the middle of the three, so dropping it must not
    // make the dispatcher skip or repeat a neighbour.
    gone.reset();

    const RoomEvent names{ev::ParticipantNameChanged{Participant{remote}, "a", "b"}};
    room_dispatch_event(*dispatcher, names);
    room_dispatch_event(*dispatcher,
                        RoomEvent{ev::TrackSubscriptionFailed{remote, "TR_9", ev::TrackSubscriptionError{"TR_9"}}});

    for (auto* receiver : {&first, &third}) {
        const auto events = drain(*receiver);
        ASSERT_EQ(events.size(), 2u);
        // The index is the alternative's position in RoomEvent: 16 for the name change, 9 for the
        // failed subscription. Inserting or reordering alternatives changes these numbers here and
        // in the relay test.
        ASSERT_EQ(events[0].index(), 16u);
        const auto& e = std::get<ev::ParticipantNameChanged>(events[0]);
        EXPECT_EQ(std::get<RemoteParticipant>(e.participant), remote);  // the same handle, not a copy of the state
        EXPECT_EQ(e.old_name, "a");
        EXPECT_EQ(e.name, "b");
        EXPECT_EQ(events[1].index(), 9u);
    }
    // The forgotten subscriber released its sender: the remaining two plus our own handle.
    EXPECT_EQ(remote.state.use_count(), 2);
}

TEST_F(RoomDispatch, NoSubscriberDoesNothing) {
    room_dispatch_event(*dispatcher, RoomEvent{ev::TrackMuted{Participant{local}, TrackPublication{publication}}});
    // Back to the fixture's handle alone: without subscribers the event is dropped, not kept for a
    // later one.
    EXPECT_EQ(publication.state.use_count(), 1);
}

TEST_F(RoomDispatch, ChannelEndsWhenDispatcherAndRelaysAreGone) {
    auto receiver = event_dispatcher_register(*dispatcher);
    install_local_participant_relays(local, dispatcher);
    dispatcher.reset();
    // The relays keep the dispatcher alive.
    local.handlers->name_changed.call(Participant{local}, "x", "y");
    ASSERT_EQ(drain(receiver).size(), 1u);
    // Destroys the slots and the relays in them, and so the last references to the dispatcher. Its
    // sender goes too, and the receiver reports disconnected rather than empty.
    local.handlers.reset();
    EXPECT_EQ(receiver.try_receive().error(), base::ChannelError::disconnected);
}

using LocalParticipantRelays = Fixture;

TEST_F(LocalParticipantRelays, EachSlotRaisesItsRoomEventWithArgumentsUnchanged) {
    auto receiver = event_dispatcher_register(*dispatcher);
    install_local_participant_relays(local, dispatcher);
    auto& slots = *local.handlers;
    proto::ParticipantPermission permission;
    permission.can_publish = true;
    permission.can_publish_sources = {1, 2};

    slots.track_muted.call(Participant{local}, TrackPublication{publication});
    // The remote participant is passed to the local participant's slot on purpose: a relay that
    // put in its own participant instead of forwarding the argument would fail the check below.
    slots.track_unmuted.call(Participant{remote}, TrackPublication{publication});
    slots.metadata_changed.call(Participant{local}, "old", "new");
    slots.attributes_changed.call(Participant{local}, AttributeMap{{"k", "v"}, {"z", ""}});
    slots.name_changed.call(Participant{local}, "n0", "n1");
    slots.encryption_status_changed.call(Participant{local}, true);  // no relay in slot 5
    slots.permission_changed.call(Participant{local}, permission);
    slots.permission_changed.call(Participant{local}, std::nullopt);

    const auto events = drain(receiver);
    // Eight calls give seven events, since the encryption slot has no relay.
    ASSERT_EQ(events.size(), 7u);
    std::vector<std::size_t> indexes;
    for (const auto& e : events) indexes.push_back(e.index());
    // Follows the order of the calls, so attributes (17) come before the name (16). Both
    // permission calls give 19, the one without a permission included.
    EXPECT_EQ(indexes, (std::vector<std::size_t>{12, 13, 15, 17, 16, 19, 19}));

    const auto& muted = std::get<ev::TrackMuted>(events[0]);
    EXPECT_EQ(std::get<LocalParticipant>(muted.participant), local);
    EXPECT_EQ(std::get<LocalPublication>(muted.publication), publication);
    EXPECT_EQ(std::get<RemoteParticipant>(std::get<ev::TrackUnmuted>(events[1]).participant), remote);
    const auto& metadata = std::get<ev::ParticipantMetadataChanged>(events[2]);
    EXPECT_EQ(metadata.old_metadata, "old");
    EXPECT_EQ(metadata.metadata, "new");
    EXPECT_EQ(std::get<ev::ParticipantAttributesChanged>(events[3]).changed_attributes,
              (AttributeMap{{"k", "v"}, {"z", ""}}));
    const auto& name = std::get<ev::ParticipantNameChanged>(events[4]);
    EXPECT_EQ(name.old_name, "n0");
    EXPECT_EQ(name.name, "n1");
    EXPECT_EQ(std::get<ev::ParticipantPermissionChanged>(events[5]).permission, permission);
    EXPECT_FALSE(std::get<ev::ParticipantPermissionChanged>(events[6]).permission);
}

TEST_F(LocalParticipantRelays, SettingASlotTwiceReleasesTheFirstHandler) {
    auto first_owned = std::make_shared<int>(0);
    // After the move below, the first handler holds the only strong reference, so expiry proves
    // that the handler was destroyed on replacement and not merely bypassed.
    std::weak_ptr<int> first_alive = first_owned;
    int first_calls = 0, second_calls = 0;
    set_attributes_changed_handler(
        local, [owned = std::move(first_owned), &first_calls](Participant, AttributeMap) { ++first_calls; });
    // Adds the map's size rather than one, so a total of 1 means one call with its single entry
    // intact.
    set_attributes_changed_handler(local, [&second_calls](Participant, AttributeMap m) { second_calls += m.size(); });
    EXPECT_TRUE(first_alive.expired());
    local.handlers->attributes_changed.call(Participant{local}, AttributeMap{{"a", "1"}});
    EXPECT_EQ(first_calls, 0);
    EXPECT_EQ(second_calls, 1);
}

TEST_F(LocalParticipantRelays, ReplacingASlotWhileItsHandlerRunsWaitsForIt) {
    auto receiver = event_dispatcher_register(*dispatcher);
    install_local_participant_relays(local, dispatcher);
    std::atomic<bool> stop{false};
    std::atomic<int> fired{0};
    std::jthread firing([&] {
        while (!stop) {
            local.handlers->metadata_changed.call(Participant{local}, "a", "b");
            ++fired;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // Each replacement holds its own state; a use after release would be caught
        // by the sanitizers and a lock-order fault would hang here.
        auto token = std::make_shared<std::string>("handler " + std::to_string(i));
        // Dispatches by itself because it takes the place of the installed relay. It puts its
        // token before the old value, so handler 7 turns "a" into "handler 7a".
        set_metadata_changed_handler(local, [token, d = dispatcher](Participant p, std::string o, std::string n) {
            room_dispatch_event(*d, RoomEvent{ev::ParticipantMetadataChanged{std::move(p), *token + o, std::move(n)}});
        });
    }
    while (fired.load() < 10) std::this_thread::yield();
    stop = true;
    // Joined before draining, so no call is still adding events and the list is complete.
    firing.join();
    const auto events = drain(receiver);
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        const auto& m = std::get<ev::ParticipantMetadataChanged>(e);
        // A plain "a" comes from the relay installed first, the prefixed text from one of its
        // replacements; anything else means a handler ran with damaged state.
        EXPECT_TRUE(m.old_metadata == "a" || m.old_metadata.starts_with("handler ")) << m.old_metadata;
    }
}

}  // namespace
}  // namespace oru::room::room
