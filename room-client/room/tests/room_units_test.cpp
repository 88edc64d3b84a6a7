// The room's small rules: held tracks, reconcile, join attempts and its error texts.

#include "oru/room/room/room.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace oru::room::room {
namespace {

using namespace std::chrono_literals;
// The holding rules do not depend on the track: a number stands in for it.
using Held = BasicHeldTracks<int>;
using Clock = Held::Clock;

// The value itself is never compared: the tests look only at whether a take gives something and at
// which sids come back, so one constant serves for every track.
int no_track() { return 7; }

TEST(HeldTracks, ATrackWaitsForItsRecordUntilItsTimeIsUp) {
    // At most two tracks are held at once in this test, below the limit of 4, so only time can
    // make one be given up here.
    Held held(10s, 4);
    // Every call is handed its time, so the test moves the clock by adding to t0 and never sleeps.
    auto t0 = Clock::time_point{} + 1h;
    EXPECT_TRUE(held.hold("PA_a", "TR_1", no_track(), t0).empty());
    // Another participant's or another sid's record does not take it.
    EXPECT_FALSE(held.take("PA_b", "TR_1", t0 + 1s));
    EXPECT_FALSE(held.take("PA_a", "TR_2", t0 + 1s));
    // The record arriving in time takes it, once.
    EXPECT_TRUE(held.take("PA_a", "TR_1", t0 + 10s));
    EXPECT_FALSE(held.take("PA_a", "TR_1", t0 + 10s));
    // An hour is far past the 10 s limit, so an entry left behind by the take would show up here.
    EXPECT_TRUE(held.expire(t0 + 1h).empty()) << "a track taken is never given up";

    // Past its time it is not taken, and it is given up once.
    EXPECT_TRUE(held.hold("PA_a", "TR_3", no_track(), t0).empty());
    // Held 5 s later, this one runs until t0 + 15 s and must outlive TR_3 below.
    EXPECT_TRUE(held.hold("PA_a", "TR_4", no_track(), t0 + 5s).empty());
    // One millisecond late is refused, yet the refusal must leave the entry in place: the expire
    // further down still has to report it, or nobody would learn that the track was given up.
    EXPECT_FALSE(held.take("PA_a", "TR_3", t0 + 10s + 1ms));
    // Expire uses the same inclusive limit as take, so there is no instant at which a track can be
    // both taken and expired.
    EXPECT_TRUE(held.expire(t0 + 10s).empty());
    auto expired = held.expire(t0 + 10s + 1ms);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].participant_sid, "PA_a");
    EXPECT_EQ(expired[0].track_sid, "TR_3");
    EXPECT_TRUE(held.expire(t0 + 10s + 1ms).empty());
    // TR_4 is the one left.
    EXPECT_EQ(held.size(), 1u);
}

TEST(HeldTracks, AreBoundedInNumberTheOldestGivenUpFirst) {
    Held held(10s, 3);
    auto t0 = Clock::time_point{} + 1h;
    std::vector<std::string> given_up;
    // All five share the time t0, so age alone cannot order them and the order of holding decides.
    // With room for 3, holding TR_3 pushes out TR_0 and holding TR_4 pushes out TR_1; hold returns
    // what it pushed out.
    for (int i = 0; i < 5; ++i)
        for (auto& g : held.hold("PA_a", "TR_" + std::to_string(i), no_track(), t0)) given_up.push_back(g.track_sid);
    EXPECT_EQ(given_up, (std::vector<std::string>{"TR_0", "TR_1"}));
    EXPECT_EQ(held.size(), 3u);
    EXPECT_FALSE(held.take("PA_a", "TR_0", t0));
    EXPECT_TRUE(held.take("PA_a", "TR_4", t0));

    // Holding nothing gives the track up at once.
    Held none(10s, 0);
    // With no room at all, the track handed in is itself the one returned, so a caller has to look
    // at the result of every hold.
    auto at_once = none.hold("PA_a", "TR_0", no_track(), t0);
    ASSERT_EQ(at_once.size(), 1u);
    EXPECT_EQ(at_once[0].track_sid, "TR_0");
    EXPECT_EQ(none.size(), 0u);
}

TEST(Reconcile, RemovesOnlyTheParticipantsAFullListNoLongerNames) {
    const std::vector<std::string> known{"ann", "bob", "cy"};
    struct Case {
        std::set<std::string> seen;
        std::vector<std::string> absent;
    } cases[] = {
        // An empty list says nothing about who is there: nobody is removed.
        {{}, {}},
        {{"ann", "bob", "cy"}, {}},
        {{"bob", "me"}, {"ann", "cy"}},
        // Identities compare exactly.
        {{"ANN", "bob", "cy"}, {"ann"}},
    };
    // The result keeps the order of the known list. For {"bob", "me"} it is ann, then cy; "me" is
    // seen but not known, and adds nothing.
    for (const auto& c : cases) EXPECT_EQ(absent_identities(known, c.seen), c.absent);
}

TEST(JoinAttempts, AreOneMoreThanTheRetriesAndNeverWrap) {
    EXPECT_EQ(join_attempts(0), 1u);
    EXPECT_EQ(join_attempts(3), 4u);
    // The sum has to be made in a type wider than 32 bits: in 32 bits, 0xffffffff + 1 would wrap
    // to 0 attempts.
    EXPECT_EQ(join_attempts(0xffffffffu), 0x100000000u);
}

TEST(RoomErrorText, ReadsAsTheCallerShowsIt) {
    struct Case {
        RoomError error;
        std::string text;
    } cases[] = {
        {RoomError{room_error::Engine{rtc_engine::EngineError::internal("track already published")}},
         "engine: internal error: track already published"},
        {RoomError{room_error::Request{proto::RequestResponseReason::NotAllowed, "denied"}},
         "request error: NotAllowed - denied"},
        {RoomError{room_error::TrackAlreadyPublished{}},
         "this track or a track of the same source is already published"},
        {RoomError{room_error::AlreadyClosed{}}, "already closed"},
        {RoomError{room_error::RoomFailure{"track not found"}}, "room failure: track not found"},
    };
    // Whole strings are compared, so the nested prefixes count too: an engine error puts "engine:
    // " before the text of the error it wraps.
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// Two connections, every description there, the server's channels open, nothing
// published yet.
SyncSources two_connections() {
    // Each description and channel id differs from the others, so a test can tell from a value
    // alone which connection it was taken from.
    SyncSources s;
    s.has_subscriber = true;
    s.publisher_local = {{"offer", "pub-offer"}};
    s.publisher_remote = {{"answer", "pub-answer"}};
    s.subscriber_local = {{"answer", "sub-answer"}};
    s.subscriber_remote = {{"offer", "sub-offer"}};
    s.publisher_reliable = {{"_reliable", 1}};
    s.publisher_lossy = {{"_lossy", 2}};
    s.subscriber_reliable = {{"_reliable", 3}};
    s.subscriber_lossy = {{"_lossy", 4}};
    return s;
}

TEST(SyncState, ReportsTheConnectionThatReceivesMedia) {
    auto sync = make_sync_state(two_connections());
    ASSERT_TRUE(sync) << sync.error();
    // The subscriber receives: the server's offer to it and its answer, never the
    // publisher's own negotiation.
    ASSERT_TRUE(sync->offer && sync->answer);
    EXPECT_EQ(sync->offer->sdp, "sub-offer");
    EXPECT_EQ(sync->offer->type, "offer");
    EXPECT_EQ(sync->answer->sdp, "sub-answer");
    EXPECT_EQ(sync->answer->type, "answer");
    EXPECT_EQ(sync->answer->id, 0u);

    // With a single connection the publisher's descriptions are the ones reported. The
    // subscriber's are still filled in here, which shows that they are ignored, and a missing
    // subscriber is no reason to skip.
    auto single = two_connections();
    single.single_pc = true;
    single.has_subscriber = false;
    sync = make_sync_state(single);
    ASSERT_TRUE(sync) << sync.error();
    EXPECT_EQ(sync->offer->sdp, "pub-offer");
    EXPECT_EQ(sync->answer->sdp, "pub-answer");
    // Not answered yet: the offer goes alone.
    single.publisher_remote.reset();
    sync = make_sync_state(single);
    ASSERT_TRUE(sync) << sync.error();
    // A missing answer is no error here, whereas with two connections a missing subscriber answer
    // skips the whole state.
    EXPECT_FALSE(sync->answer);
    EXPECT_EQ(sync->offer->sdp, "pub-offer");
}

TEST(SyncState, IsSkippedWithoutTheDescriptionsItNeeds) {
    struct Case {
        std::function<void(SyncSources&)> change;
        std::string reason;
    } cases[] = {
        {[](SyncSources& s) { s.has_subscriber = false; }, "skipping sendSyncState, no subscriber"},
        {[](SyncSources& s) { s.subscriber_local.reset(); }, "skipping sendSyncState, no subscriber answer"},
        {[](SyncSources& s) { s.subscriber_remote.reset(); }, "skipping sendSyncState, no subscriber offer"},
        {[](SyncSources& s) {
             s.single_pc = true;
             s.publisher_local.reset();
         },
         "skipping sendSyncState, no publisher offer"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh, complete set, so the reason returned can come only from
        // its own change.
        auto sources = two_connections();
        c.change(sources);
        auto sync = make_sync_state(sources);
        ASSERT_FALSE(sync) << c.reason;
        EXPECT_EQ(sync.error(), c.reason);
    }
}

TEST(SyncState, ListsTheSubscriptionExceptionsChannelsAndReceiveStates) {
    auto sources = two_connections();
    // TR_b is the only one marked false; the same three entries give opposite lists for the two
    // auto-subscribe settings below.
    sources.remote_publications = {{"TR_a", true}, {"TR_b", false}, {"TR_c", true}};
    sources.receive_states = {{"PA_x", 41}, {"PA_y", 7}};
    auto sync = make_sync_state(sources);
    ASSERT_TRUE(sync && sync->subscription);
    // Auto-subscribe: only the unwanted track is an exception.
    EXPECT_FALSE(sync->subscription->subscribe);
    EXPECT_EQ(sync->subscription->track_sids, std::vector<std::string>{"TR_b"});
    EXPECT_TRUE(sync->subscription->participant_tracks.empty());
    // Nothing published yet: only the server's channels.
    ASSERT_EQ(sync->data_channels.size(), 2u);
    // The last number tells the two sides apart: 1 for the subscriber's channels, 0 for the
    // publisher's.
    EXPECT_EQ(sync->data_channels[0], (proto::DataChannelInfo{"_reliable", 3, 1}));
    EXPECT_EQ(sync->data_channels[1], (proto::DataChannelInfo{"_lossy", 4, 1}));
    EXPECT_EQ(sync->datachannel_receive_states,
              (std::vector<proto::DataChannelReceiveState>{{"PA_x", 41}, {"PA_y", 7}}));

    // The subscribe flag is the opposite of auto-subscribe, and the list turns round with it:
    // without auto-subscribe the wanted tracks, TR_a and TR_c, are the exceptions.
    sources.auto_subscribe = false;
    sources.has_published = true;
    sync = make_sync_state(sources);
    ASSERT_TRUE(sync && sync->subscription);
    EXPECT_TRUE(sync->subscription->subscribe);
    EXPECT_EQ(sync->subscription->track_sids, (std::vector<std::string>{"TR_a", "TR_c"}));
    // Published: the publisher's two first, reliable before lossy.
    ASSERT_EQ(sync->data_channels.size(), 4u);
    EXPECT_EQ(sync->data_channels[0], (proto::DataChannelInfo{"_reliable", 1, 0}));
    EXPECT_EQ(sync->data_channels[1], (proto::DataChannelInfo{"_lossy", 2, 0}));
    // The server's channels now follow the publisher's, so its reliable one, id 3, moves from
    // index 0 to 2.
    EXPECT_EQ(sync->data_channels[2].id, 3u);

    // No server reliable channel: its lossy one is not listed either.
    sources.subscriber_reliable.reset();
    sync = make_sync_state(sources);
    ASSERT_TRUE(sync);
    // The two left are the publisher's; the subscriber's lossy channel is still set in the sources
    // but depends on the reliable one being there.
    EXPECT_EQ(sync->data_channels.size(), 2u);
}

TEST(SubscriptionPermissions, CarryTheFlagAndEveryEntryInOrder) {
    auto request = subscription_permission_request(false, {{"ann", true, {}}, {"bob", false, {"TR_a", "TR_b"}}});
    // The pointer is null if the request holds another kind of message, and it points into the
    // request, so it is good only while that message stays in place.
    const auto* permission = std::get_if<proto::signal_request::SubscriptionPermission>(&request.message);
    ASSERT_TRUE(permission);
    EXPECT_FALSE(permission->all_participants);
    ASSERT_EQ(permission->track_permissions.size(), 2u);
    EXPECT_EQ(permission->track_permissions[0].participant_identity, "ann");
    EXPECT_TRUE(permission->track_permissions[0].all_tracks);
    EXPECT_EQ(permission->track_permissions[1].track_sids, (std::vector<std::string>{"TR_a", "TR_b"}));
    // The server knows participants by identity here: no sid is sent.
    EXPECT_TRUE(permission->track_permissions[1].participant_sid.empty());

    request = subscription_permission_request(true, {});
    // Assigning the new request replaced the message, so the pointer has to be fetched again.
    permission = std::get_if<proto::signal_request::SubscriptionPermission>(&request.message);
    ASSERT_TRUE(permission);
    EXPECT_TRUE(permission->all_participants);
    EXPECT_TRUE(permission->track_permissions.empty());
}

}  // namespace
}  // namespace oru::room::room
