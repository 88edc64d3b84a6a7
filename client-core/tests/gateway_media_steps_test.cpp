// The media side of voiceStateUpdate, p2pSignal, directSignal and voiceRoomReset:
// which driver or voice-code call each one makes, with what, and what the client keeps.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <future>
#include <thread>

#include "client_support.hpp"
#include "oru/base/log.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/client_core/p2p.hpp"
#include "oru/wire/common.hpp"
#include "oru/wire/gateway.hpp"
#include "raw_server.hpp"
#include "media_state.hpp"

namespace gw = oru::client_core::gateway;
namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
using m::Snowflake;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr Snowflake me{1};
constexpr Snowflake other_user{2};
constexpr Snowflake guild{100};
constexpr Snowflake channel{200};

constexpr Snowflake asked_sharer{3};
constexpr Snowflake stopped_sharer{4};
constexpr Snowflake rewatched_sharer{6};

std::string id(Snowflake s) { return std::to_string(s.value); }

// The picture of a peer-to-peer watch.
class DirectPicture final : public cc::FrameSource {
public:
    bool direct() const override { return true; }
};

class RecordingDriver final : public cc::PeerConnectionDriver {
public:
    std::vector<std::string> calls;
    std::vector<cc::ShareSession> sessions;
    void watch(const cc::ShareSession& s, const std::vector<m::IceServer>& ice) override {
        sessions.push_back(s);
        calls.push_back("watch " + id(s.session_id) + " ice " + std::to_string(ice.size()));
    }
    void offer(const cc::ShareSession& s, const std::string& sdp, const std::vector<m::IceServer>&) override {
        sessions.push_back(s);
        calls.push_back("offer " + id(s.session_id) + " " + sdp);
    }
    void answer(Snowflake s, const std::string& sdp) override { calls.push_back("answer " + id(s) + " " + sdp); }
    void candidate(Snowflake s, const std::string& c) override { calls.push_back("candidate " + id(s) + " " + c); }
    void end(Snowflake s, m::P2pEndReason reason, bool failed) override {
        calls.push_back("end " + id(s) + " " + std::string(oru::wire::wire_name(reason)) + (failed ? " failed" : ""));
    }
    void share_update(const std::optional<cc::DirectShareState>&, std::optional<m::P2pEndReason>) override {
        calls.push_back("share update");
    }
};

class RecordingBackend final : public cc::VoiceBackend {
public:
    std::vector<std::string> calls;
    void on_voice_state_update(const cc::ClientPtr&, const m::VoiceState& s) override {
        calls.push_back("voice state " + id(s.user_id));
    }
    void drop_watched_stream(const cc::ClientPtr&, Snowflake sharer, bool flag) override {
        calls.push_back("drop watched " + id(sharer) + (flag ? " true" : " false"));
    }
    void sync_direct_voice_members(const cc::ClientPtr&) override { calls.push_back("sync direct members"); }
    void rejoin_after_path_change(const cc::ClientPtr&, Snowflake g, Snowflake c, m::VoicePath path) override {
        calls.push_back("rejoin " + id(g) + " " + id(c) + " " + std::string(oru::wire::wire_name(path)));
    }
    void local_share_stopped(const cc::ClientPtr&) override { calls.push_back("share capture stopped"); }
};

struct MediaStepsFixture : ::testing::Test {
    asio::io_context io;  // run only while the test waits on the strand
    std::filesystem::path data;
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
    cc::ClientPtr client;
    std::optional<cc::EventReceiver> events;

    MediaStepsFixture() {
        char tmpl[] = "/tmp/oru-media-steps-XXXXXX";
        data = ::mkdtemp(tmpl);
        cc::ClientHooks hooks;
        hooks.voice_backend = backend;
        client = cc::Client::create(cc::client_config_in("Oru", data, std::make_shared<cc::MemoryCredentialStore>()),
                                    io.get_executor(), std::move(hooks))
                     .value();
        client->begin_session("http://127.0.0.1:1", "t", oru::test::test_user(me.value, "me"));
        events = client->subscribe_events();
    }
    ~MediaStepsFixture() override { std::filesystem::remove_all(data); }

    // Runs `f` on the client's strand: the runtime runs only until `f` has (the handlers
    // queued before it run first, as they would).
    template <class F>
    auto on_strand(F f) {
        auto done = asio::post(client->executor(), asio::use_future(std::move(f)));
        io.restart();
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
        return done.get();
    }
    void dispatch(m::Event e) {
        on_strand([&] { gw::apply_dispatch(*client, client->generation_counter(), std::move(e)); });
    }

    static m::P2pSignal p2p(m::P2pSignalKind kind, Snowflake session, Snowflake sharer, Snowflake viewer,
                            std::optional<std::string> data = std::nullopt,
                            std::optional<m::P2pEndReason> reason = std::nullopt) {
        return {session, guild, channel, sharer, viewer, std::nullopt, kind, std::move(data), reason};
    }
    void p2p_dispatch(m::P2pSignal s) { dispatch(m::make_event<m::EventKind::p2pSignal>(std::move(s))); }

    std::map<Snowflake, cc::ShareSession> share_sessions() {
        return on_strand([&] { return oru::test::media_state(*client).share_sessions; });
    }
    std::deque<cc::PendingDirectSignal> held() {
        return on_strand([&] { return oru::test::media_state(*client).pending_direct_signals; });
    }
    std::vector<cc::ClientEventKind> drain() {
        std::vector<cc::ClientEventKind> out;
        while (auto e = events->try_receive()) out.push_back(e->kind);
        return out;
    }
};

TEST_F(MediaStepsFixture, WatchRequestsForTheUsersOwnShareReachTheDriverWithTheIceServers) {
    on_strand([&] { return client->install_p2p_driver(driver); });
    on_strand([&] { oru::test::media_state(*client).p2p_ice_servers.resize(2); });
    p2p_dispatch(p2p(m::P2pSignalKind::watch, Snowflake{7}, other_user, me));  // another user's share
    EXPECT_TRUE(driver->calls.empty());
    EXPECT_TRUE(share_sessions().empty());

    p2p_dispatch(p2p(m::P2pSignalKind::watch, Snowflake{7}, me, other_user));
    EXPECT_EQ(driver->calls, std::vector<std::string>{"watch 7 ice 2"});
    // The generation is the client's own count of the records it made.
    const auto held = share_sessions().at(Snowflake{7});
    const cc::ShareSession stored{Snowflake{7}, guild, channel, me, other_user, false, held.generation};
    EXPECT_EQ(held, stored);
    // The page still sees both events.
    EXPECT_EQ(drain(), (std::vector<cc::ClientEventKind>{cc::ClientEventKind::gateway, cc::ClientEventKind::gateway}));
}

TEST_F(MediaStepsFixture, SignalsReachTheDriverOnlyAsTheRulesSay) {
    on_strand([&] { return client->install_p2p_driver(driver); });
    on_strand([&] {
        oru::test::media_state(*client).share_sessions[Snowflake{8}] =
            cc::ShareSession{Snowflake{8}, guild, channel, me, other_user, false};  // we share
        auto& media = oru::test::media_state(*client);
        media.share_sessions[Snowflake{9}] =
            cc::ShareSession{Snowflake{9}, guild, channel, other_user, me, true};  // we watch;
        media.voice.watched_streams[other_user] = std::make_shared<DirectPicture>();
        // A direct watch of user 3 waits for the service's answer.
        const auto asked = std::make_shared<DirectPicture>();
        media.voice.watched_streams[asked_sharer] = asked;
        media.direct_watches_asked[asked_sharer] =
            std::make_shared<cc::AskedDirectWatch>(cc::AskedDirectWatch{asked, {}, {}, false});
        // User 4's watch was stopped while it was asked for: its picture went.
        media.direct_watches_asked[stopped_sharer] = std::make_shared<cc::AskedDirectWatch>(
            cc::AskedDirectWatch{std::make_shared<DirectPicture>(), {}, {}, false});
        // User 6 is watched again right after a stop: the old session 13 stays
        // registered while its end is sent, and the new watch waits for its answer.
        media.share_sessions[Snowflake{13}] =
            cc::ShareSession{Snowflake{13}, guild, channel, rewatched_sharer, me, true};
        const auto again = std::make_shared<DirectPicture>();
        media.voice.watched_streams[rewatched_sharer] = again;
        media.direct_watches_asked[rewatched_sharer] =
            std::make_shared<cc::AskedDirectWatch>(cc::AskedDirectWatch{again, {}, {}, false});
    });
    using K = m::P2pSignalKind;
    struct Case {
        m::P2pSignal signal;
        std::vector<std::string> driver_calls;
        std::vector<std::string> backend_calls;
    };
    const Case cases[] = {
        // An offer for a session not known yet, while the user's watch of its sharer
        // waits for the service's answer: the user is its viewer.
        {p2p(K::offer, Snowflake{10}, asked_sharer, me, "sdp-a"), {"offer 10 sdp-a"}, {}},
        // An offer for a session the user shares never reaches the driver.
        {p2p(K::offer, Snowflake{8}, other_user, me, "sdp-b"), {}, {}},
        {p2p(K::offer, Snowflake{10}, asked_sharer, me), {}, {}},  // without data
        // Unknown sessions of a sharer the user is not asking to watch (one whose
        // watch was stopped while asked for, one watched in another session), or of
        // another viewer.
        {p2p(K::offer, Snowflake{12}, stopped_sharer, me, "sdp-d"), {}, {}},
        {p2p(K::offer, Snowflake{12}, other_user, me, "sdp-d"), {}, {}},
        {p2p(K::offer, Snowflake{12}, asked_sharer, other_user, "sdp-d"), {}, {}},
        // The re-watch's offer is taken although the old session is still registered.
        {p2p(K::offer, Snowflake{14}, rewatched_sharer, me, "sdp-e"), {"offer 14 sdp-e"}, {}},
        {p2p(K::answer, Snowflake{8}, me, other_user, "sdp-c"), {"answer 8 sdp-c"}, {}},
        {p2p(K::answer, Snowflake{8}, me, other_user), {}, {}},
        {p2p(K::candidate, Snowflake{8}, me, other_user, R"({"candidate":"x"})"),
         {R"(candidate 8 {"candidate":"x"})"},
         {}},
        {p2p(K::candidate, Snowflake{8}, me, other_user), {}, {}},
        // An end for a session never stored still reaches the driver, with "other".
        {p2p(K::end, Snowflake{11}, other_user, me), {"end 11 other"}, {}},
        {p2p(K::failed, Snowflake{8}, me, other_user, std::nullopt, m::P2pEndReason::unreachable),
         {"end 8 unreachable failed"},
         {}},
        // Ending a watched session forgets the watched stream first.
        {p2p(K::end, Snowflake{9}, other_user, me, std::nullopt, m::P2pEndReason::stopped),
         {"end 9 stopped"},
         {"drop watched 2 false"}},
        {p2p(K::unknown, Snowflake{8}, me, other_user, "x"), {}, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        driver->calls.clear();
        backend->calls.clear();
        p2p_dispatch(cases[i].signal);
        EXPECT_EQ(driver->calls, cases[i].driver_calls);
        EXPECT_EQ(backend->calls, cases[i].backend_calls);
    }
    ASSERT_FALSE(driver->sessions.empty());
    EXPECT_TRUE(driver->sessions.front().as_viewer);
    EXPECT_EQ(driver->sessions.front().sharer_id, asked_sharer);
    // Both stored sessions ended, the old one of the re-watched sharer is left.
    EXPECT_EQ(share_sessions().size(), 1u);
    EXPECT_TRUE(share_sessions().contains(Snowflake{13}));
    // The request of each watch asked for ends the sessions offered for it.
    const auto offered = on_strand([&] {
        std::map<Snowflake, std::vector<Snowflake>> out;
        for (const auto& [user, asked] : oru::test::media_state(*client).direct_watches_asked)
            out[user] = asked->offered;
        return out;
    });
    EXPECT_EQ(offered.at(asked_sharer), std::vector<Snowflake>{Snowflake{10}});
    EXPECT_EQ(offered.at(rewatched_sharer), std::vector<Snowflake>{Snowflake{14}});
    EXPECT_TRUE(offered.at(stopped_sharer).empty());
}

TEST_F(MediaStepsFixture, SignalsNamingAnotherSenderThanTheSessionsPeerAreRefused) {
    on_strand([&] { return client->install_p2p_driver(driver); });
    const Snowflake intruder{77};
    const Snowflake newcomer{78};
    on_strand([&] {
        auto& media = oru::test::media_state(*client);
        media.share_sessions[Snowflake{8}] = cc::ShareSession{Snowflake{8}, guild, channel, me, other_user, false};
        media.share_sessions[Snowflake{9}] = cc::ShareSession{Snowflake{9}, guild, channel, other_user, me, true};
    });
    using K = m::P2pSignalKind;
    const auto from = [](m::P2pSignal s, Snowflake sender) {
        s.from = sender;
        return s;
    };
    struct Case {
        m::P2pSignal signal;
        std::vector<std::string> driver_calls;
    };
    const Case cases[] = {
        // The viewer of the user's share, and the sharer the user watches, are heard.
        {from(p2p(K::answer, Snowflake{8}, me, other_user, "sdp"), other_user), {"answer 8 sdp"}},
        {from(p2p(K::candidate, Snowflake{9}, other_user, me, "c"), other_user), {"candidate 9 c"}},
        // A third member naming a session of the user's is not, whatever ids the signal
        // claims for the session's two ends.
        {from(p2p(K::answer, Snowflake{8}, me, other_user, "sdp"), intruder), {}},
        {from(p2p(K::answer, Snowflake{8}, me, intruder, "sdp"), intruder), {}},
        {from(p2p(K::candidate, Snowflake{8}, me, other_user, "c"), intruder), {}},
        {from(p2p(K::end, Snowflake{9}, other_user, me), intruder), {}},
        {from(p2p(K::failed, Snowflake{8}, me, other_user), intruder), {}},
        // The user's own id is no other end either.
        {from(p2p(K::answer, Snowflake{8}, me, other_user, "sdp"), me), {}},
        // A session not known yet: the sender must be its other end as the signal names it.
        // (A viewer with no session of the share yet: another watch of the same viewer
        // would replace their session 8.)
        {from(p2p(K::watch, Snowflake{20}, me, intruder), newcomer), {}},
        {from(p2p(K::watch, Snowflake{20}, me, newcomer), newcomer), {"watch 20 ice 0"}},
        // The service's own end names no sender and is heard.
        {p2p(K::end, Snowflake{9}, other_user, me), {"end 9 other"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        driver->calls.clear();
        p2p_dispatch(cases[i].signal);
        EXPECT_EQ(driver->calls, cases[i].driver_calls);
    }
    // The refused end left the user's own share session in place.
    EXPECT_TRUE(share_sessions().contains(Snowflake{8}));

    // A session the sharer offered before the service answered the watch is not stored
    // yet: its peer is that sharer, not whoever the signal names as the other end.
    on_strand([&] {
        auto& media = oru::test::media_state(*client);
        media.direct_watches_asked[other_user] =
            std::make_shared<cc::AskedDirectWatch>(cc::AskedDirectWatch{{}, {Snowflake{30}}, {}, false});
    });
    const Case early[] = {
        {from(p2p(K::candidate, Snowflake{30}, other_user, me, "c"), other_user), {"candidate 30 c"}},
        {from(p2p(K::candidate, Snowflake{30}, intruder, me, "c"), intruder), {}},
        {from(p2p(K::answer, Snowflake{30}, me, intruder, "sdp"), intruder), {}},
        {from(p2p(K::end, Snowflake{30}, intruder, me), intruder), {}},
    };
    for (std::size_t i = 0; i < std::size(early); ++i) {
        SCOPED_TRACE(i);
        driver->calls.clear();
        p2p_dispatch(early[i].signal);
        EXPECT_EQ(driver->calls, early[i].driver_calls);
    }

    // Should watches of several members list one offered id, the sharer who sent the
    // signal is heard, whatever the order of the records; one who lists none is not.
    on_strand([&] {
        auto& media = oru::test::media_state(*client);
        for (const Snowflake sharer : {other_user, Snowflake{40}, intruder})
            media.direct_watches_asked[sharer] =
                std::make_shared<cc::AskedDirectWatch>(cc::AskedDirectWatch{{}, {Snowflake{31}}, {}, false});
    });
    const Case listed_twice[] = {
        {from(p2p(K::candidate, Snowflake{31}, other_user, me, "c"), other_user), {"candidate 31 c"}},
        {from(p2p(K::candidate, Snowflake{31}, Snowflake{40}, me, "d"), Snowflake{40}), {"candidate 31 d"}},
        {from(p2p(K::candidate, Snowflake{31}, Snowflake{55}, me, "e"), Snowflake{55}), {}},
    };
    for (std::size_t i = 0; i < std::size(listed_twice); ++i) {
        SCOPED_TRACE(i);
        driver->calls.clear();
        p2p_dispatch(listed_twice[i].signal);
        EXPECT_EQ(driver->calls, listed_twice[i].driver_calls);
    }
}

TEST_F(MediaStepsFixture, SignalsAreIgnoredWhileNobodyIsSignedIn) {
    on_strand([&] { return client->install_p2p_driver(driver); });
    client->with_store([](cc::Store& s) { s.me.reset(); });
    gw::run_media_dispatch_steps(
        *client, m::make_event<m::EventKind::p2pSignal>(p2p(m::P2pSignalKind::watch, Snowflake{7}, me, other_user)));
    EXPECT_TRUE(driver->calls.empty());
    EXPECT_TRUE(share_sessions().empty());
}

TEST_F(MediaStepsFixture, DirectSignalsAreHeldUntilACallIsJoinedThenGoToIt) {
    auto signal = [](std::uint64_t pair) {
        return m::DirectSignal{
            Snowflake{pair}, guild,       channel, me, other_user, std::nullopt, m::DirectSignalKind::offer,
            "sdp",           std::nullopt};
    };
    const auto now = Clock::now();
    // One held entry is already 10 s old, one 9 s: the next arrival prunes only the first.
    on_strand([&] {
        oru::test::media_state(*client).pending_direct_signals.push_back({signal(1), now - 10s});
        oru::test::media_state(*client).pending_direct_signals.push_back({signal(2), now - 9s});
    });
    dispatch(m::make_event<m::EventKind::directSignal>(signal(3)));
    auto list = held();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].signal.pair_id, Snowflake{2});
    EXPECT_EQ(list[1].signal.pair_id, Snowflake{3});
    EXPECT_TRUE(backend->calls.empty());

    // The list never holds more than 256: the 257th is dropped.
    for (std::uint64_t pair = 4; pair < 4 + 300; ++pair)
        on_strand(
            [&] { gw::run_media_dispatch_steps(*client, m::make_event<m::EventKind::directSignal>(signal(pair))); });
    list = held();
    ASSERT_EQ(list.size(), cc::pending_direct_signal_limit);
    EXPECT_EQ(list.back().signal.pair_id, Snowflake{257});

    // The join applies what was held: each held offer opened its pair, and each pair
    // with the same member replaced the one before.
    ASSERT_TRUE(
        on_strand([&] { return cc::join_direct_voice(client, guild, channel, std::nullopt, m::DirectVoiceJoin{}); }));
    EXPECT_TRUE(held().empty());
    auto pairs = on_strand([&] { return cc::direct_pairs_snapshot(*client); });
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].pair_id, Snowflake{257});
    EXPECT_TRUE(pairs[0].we_offer);

    // With a joined call a signal goes to it at once.
    dispatch(m::make_event<m::EventKind::directSignal>(m::DirectSignal{Snowflake{900}, guild, channel, Snowflake{3}, me,
                                                                       std::nullopt, m::DirectSignalKind::open,
                                                                       std::nullopt, std::nullopt}));
    EXPECT_TRUE(held().empty());
    pairs = on_strand([&] { return cc::direct_pairs_snapshot(*client); });
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].pair_id, Snowflake{900});
    EXPECT_EQ(pairs[1].peer_id, Snowflake{3});
    EXPECT_FALSE(pairs[1].we_offer);
    EXPECT_TRUE(backend->calls.empty());
}

TEST_F(MediaStepsFixture, TheUsersOwnVoiceStateEndsADirectShareItNoLongerCarries) {
    const cc::DirectShareState running{1280, 720, guild, channel, 4, false, false};
    auto state = [](Snowflake user, m::VoiceDevice device, std::optional<Snowflake> in_channel,
                    std::optional<m::StreamMode> stream, Snowflake in_guild = guild) {
        m::VoiceState v;
        v.guild_id = in_guild;
        v.user_id = user;
        v.channel_id = in_channel;
        v.device = device;
        if (stream) v.stream = m::StreamInfo{*stream};
        return v;
    };
    using D = m::VoiceDevice;
    using S = m::StreamMode;
    struct Case {
        m::VoiceState state;
        std::optional<std::string> ended;  // the p2pShare payload, when the share ends
    };
    const Case cases[] = {
        {state(me, D::mobile, std::nullopt, std::nullopt), std::nullopt},
        {state(other_user, D::desktop, std::nullopt, std::nullopt), std::nullopt},
        {state(me, D::desktop, Snowflake{201}, S::p2p, Snowflake{101}), std::nullopt},  // another guild
        {state(me, D::desktop, channel, S::p2p), std::nullopt},
        {state(me, D::desktop, Snowflake{201}, S::p2p), R"({"share":null,"ended":"left"})"},
        {state(me, D::desktop, std::nullopt, std::nullopt), R"({"share":null,"ended":"left"})"},
        {state(me, D::desktop, channel, S::server), R"({"share":null,"ended":"replaced"})"},
        {state(me, D::desktop, channel, std::nullopt), R"({"share":null,"ended":"replaced"})"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        on_strand([&] { oru::test::media_state(*client).local_share = running; });
        backend->calls.clear();
        (void)drain();
        dispatch(m::make_event<m::EventKind::voiceStateUpdate>(cases[i].state));
        std::optional<std::string> ended;
        while (auto e = events->try_receive())
            if (e->kind == cc::ClientEventKind::p2pShare) ended = std::get<cc::RawJson>(e->payload).text;
        EXPECT_EQ(ended, cases[i].ended);
        EXPECT_EQ(on_strand([&] { return oru::test::media_state(*client).local_share.has_value(); }), !cases[i].ended);
        // The voice code always sees the state first.
        ASSERT_FALSE(backend->calls.empty());
        EXPECT_EQ(backend->calls.front(), "voice state " + id(cases[i].state.user_id));
        EXPECT_EQ(backend->calls.size(), cases[i].ended ? 2u : 1u);  // and the capture is stopped
    }
}

// Announcing a direct share, the service may first clear an earlier share of the user's
// (a state without a stream) and then carry the new one; its gateway states and the
// announce's answer arrive in any order. Until a state shows the announced share, one
// without it does not end the share; once one has, the genuine end still does.
TEST_F(MediaStepsFixture, AStateSentBeforeTheServiceTookUpTheAnnouncedShareDoesNotEndIt) {
    on_strand([&] {
        client->with_store([&](cc::Store& store) {
            m::GuildSnapshot g;
            g.guild.id = guild;
            store.guilds[guild] = g;
            return 0;
        });
    });
    auto state = [](std::optional<m::StreamMode> mode, std::optional<std::uint64_t> since = 5000,
                    std::optional<Snowflake> in_channel = channel) {
        m::VoiceState v;
        v.guild_id = guild;
        v.user_id = me;
        v.channel_id = in_channel;
        if (mode) v.stream = m::StreamInfo{*mode, false, false, 1280, 720, since};
        return v;
    };
    using S = m::StreamMode;
    const auto cleared = state(std::nullopt);
    const auto carried = state(S::p2p);
    // A step is a gateway state, the announce's answer or a renewal's (each with its own
    // state).
    enum class Kind { state, answer, renewal };
    struct Step {
        Kind kind = Kind::state;
        m::VoiceState state;
    };
    auto gw_state = [](m::VoiceState v) { return Step{Kind::state, std::move(v)}; };
    auto answer = [](m::VoiceState v) { return Step{Kind::answer, std::move(v)}; };
    auto renewal = [](m::VoiceState v) { return Step{Kind::renewal, std::move(v)}; };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::optional<std::string> ended;  // by the last step; the share runs after every other
    };
    const Case cases[] = {
        {"both states before the answer, then the end",
         {gw_state(cleared), gw_state(carried), answer(carried), gw_state(cleared)},
         R"({"share":null,"ended":"replaced"})"},
        {"the clearing before the answer, the share after it, then the end",
         {gw_state(cleared), answer(carried), gw_state(carried), gw_state(cleared)},
         R"({"share":null,"ended":"replaced"})"},
        {"both states after the answer, then the end",
         {answer(carried), gw_state(cleared), gw_state(carried), gw_state(cleared)},
         R"({"share":null,"ended":"replaced"})"},
        {"no clearing, then a server stream",
         {answer(carried), gw_state(carried), gw_state(state(S::server))},
         R"({"share":null,"ended":"replaced"})"},
        {"a server stream and a state of an earlier share do not show the new one",
         {gw_state(state(S::p2p, 1000)), answer(carried), gw_state(state(S::server)), gw_state(state(S::p2p, 1000)),
          gw_state(cleared), gw_state(carried), gw_state(cleared)},
         R"({"share":null,"ended":"replaced"})"},
        {"an answer whose stream has no start time: any peer-to-peer stream shows the share",
         {answer(state(S::p2p, std::nullopt)), gw_state(cleared), gw_state(state(S::p2p, 1000)), gw_state(cleared)},
         R"({"share":null,"ended":"replaced"})"},
        {"leaving the channel ends it while it is not shown yet",
         {answer(carried), gw_state(cleared), gw_state(state(std::nullopt, std::nullopt, Snowflake{201}))},
         R"({"share":null,"ended":"left"})"},
        {"still not shown", {answer(carried), gw_state(cleared), gw_state(cleared)}, std::nullopt},
        // The share taken up again later than the answer (a lapsed lease renewed, the
        // state of the answer's stream missed) shows it as well.
        {"a later start shows the share, then the end",
         {answer(carried), gw_state(cleared), gw_state(state(S::p2p, 6000)), gw_state(cleared)},
         R"({"share":null,"ended":"replaced"})"},
        {"states whose start is not the answer's: a renewal's answer names theirs, and the held one shows it",
         {answer(carried), gw_state(state(S::p2p, 4000)), gw_state(cleared), gw_state(state(S::p2p, 4000)),
          renewal(state(S::p2p, 4000)), gw_state(cleared)},
         R"({"share":null,"ended":"replaced"})"},
        {"a renewal names a later start: an earlier one does not show the share",
         {answer(carried), gw_state(cleared), renewal(state(S::p2p, 7000)), gw_state(carried), gw_state(cleared)},
         std::nullopt},
        {"still not shown after a renewal",
         {answer(carried), gw_state(cleared), renewal(carried), gw_state(cleared)},
         std::nullopt},
    };
    const cc::DirectShareState running{1280, 720, guild, channel, 4, false, false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The store holds the state that the share before ended on.
        dispatch(m::make_event<m::EventKind::voiceStateUpdate>(state(std::nullopt, std::nullopt, std::nullopt)));
        on_strand([&] { oru::test::media_state(*client).local_share.reset(); });
        (void)drain();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.steps[i].kind == Kind::answer) {
                // As the announce takes the answer: the share is the client's record first.
                on_strand([&] {
                    auto& media = oru::test::media_state(*client);
                    ++media.share_generation;
                    media.local_share = running;
                    cc::await_direct_share_carried(*client, c.steps[i].state);
                });
            } else if (c.steps[i].kind == Kind::renewal) {
                on_strand([&] {
                    cc::direct_share_renewed(*client, oru::test::media_state(*client).share_generation,
                                             c.steps[i].state);
                });
            } else {
                dispatch(m::make_event<m::EventKind::voiceStateUpdate>(c.steps[i].state));
            }
            std::optional<std::string> ended;
            while (auto e = events->try_receive())
                if (e->kind == cc::ClientEventKind::p2pShare) ended = std::get<cc::RawJson>(e->payload).text;
            const bool last = i + 1 == c.steps.size();
            EXPECT_EQ(ended, last ? c.ended : std::nullopt);
            const bool runs = on_strand([&] { return oru::test::media_state(*client).local_share.has_value(); });
            const bool announced = std::any_of(c.steps.begin(), c.steps.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                               [](const Step& s) { return s.kind == Kind::answer; });
            EXPECT_EQ(runs, announced && !(last && c.ended));
        }
    }
}

TEST_F(MediaStepsFixture, AVoiceStateInTheDirectCallsGuildSyncsItsMembers) {
    m::VoiceState v;
    v.guild_id = Snowflake{101};
    v.user_id = other_user;
    dispatch(m::make_event<m::EventKind::voiceStateUpdate>(v));  // no call joined
    on_strand([&] {
        oru::test::media_state(*client).direct_call =
            cc::DirectCall{guild, channel, {.table = cc::DirectPairTable(Snowflake{1}, guild, channel, 10)}};
    });
    dispatch(m::make_event<m::EventKind::voiceStateUpdate>(v));  // another guild
    v.guild_id = guild;
    dispatch(m::make_event<m::EventKind::voiceStateUpdate>(v));
    EXPECT_EQ(backend->calls,
              (std::vector<std::string>{"voice state 2", "voice state 2", "voice state 2", "sync direct members"}));
}

TEST_F(MediaStepsFixture, APathChangeRejoinsARoomDroppedFromJustNow) {
    auto reset = [](m::VoiceResetReason reason, Snowflake in_channel = channel) {
        return m::make_event<m::EventKind::voiceRoomReset>(
            m::VoiceRoomReset{guild, in_channel, m::VoicePath::direct, reason});
    };
    auto rejoined = [&] {
        return on_strand([&] { return std::exchange(oru::test::media_state(*client).path_rejoin, std::nullopt); });
    };
    auto drop = [&](Clock::duration ago) {
        on_strand([&] {
            oru::test::media_state(*client).last_direct_drop = cc::PathRejoin{guild, channel, Clock::now() - ago};
        });
    };
    // Not in the room and no drop from it: nothing.
    dispatch(reset(m::VoiceResetReason::pathChanged));
    EXPECT_FALSE(rejoined());
    // Dropped from the direct call 12 s ago: too long; 4 s ago: a rejoin.
    drop(12s);
    dispatch(reset(m::VoiceResetReason::pathChanged));
    EXPECT_FALSE(rejoined());
    drop(4s);
    dispatch(reset(m::VoiceResetReason::pathChanged));
    auto record = rejoined();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->channel_id, channel);
    EXPECT_TRUE(backend->calls.empty());
}

// A path change rejoins the channel when the client is connected to exactly that
// channel, or began a join of it less than ten whole seconds ago (whatever became of
// that join); the line names the new path by its display name.
TEST_F(MediaStepsFixture, APathChangeRejoinsTheConnectedChannelOrOneWhoseJoinBeganJustNow) {
    using S = m::VoiceConnectionState;
    constexpr Snowflake other_channel{201};
    struct Case {
        const char* what;
        S state;
        Snowflake session_channel;  // the session's channel, unless idle
        std::optional<Clock::duration> attempt_ago;
        Snowflake attempt_channel;
        m::VoicePath path;
        m::VoiceResetReason reason;
        std::optional<std::string> line;  // none: no rejoin
    };
    const auto rejoining = [](const char* path) {
        return std::optional<std::string>(fmt::format("voice: channel 200 switched to {}; rejoining\n", path));
    };
    const auto changed = m::VoiceResetReason::pathChanged;
    const Case cases[] = {
        {"connected, to direct",
         S::connected,
         channel,
         {},
         channel,
         m::VoicePath::direct,
         changed,
         rejoining("Direct")},
        {"connected, to server",
         S::connected,
         channel,
         {},
         channel,
         m::VoicePath::server,
         changed,
         rejoining("Server")},
        {"connected, to a path of another name",
         S::connected,
         channel,
         {},
         channel,
         m::VoicePath::unknown,
         changed,
         rejoining("Unknown")},
        {"connected, another reason",
         S::connected,
         channel,
         {},
         channel,
         m::VoicePath::direct,
         m::VoiceResetReason::other,
         {}},
        {"connected to another channel", S::connected, other_channel, {}, channel, m::VoicePath::direct, changed, {}},
        {"join begun 9 s ago, connecting", S::connecting, channel, 9s, channel, m::VoicePath::server, changed,
         rejoining("Server")},
        {"join begun 9 s ago that failed", S::idle, channel, 9s, channel, m::VoicePath::direct, changed,
         rejoining("Direct")},
        {"join begun 10 s ago that failed", S::idle, channel, 10s, channel, m::VoicePath::direct, changed, {}},
        {"join begun 11 s ago that failed", S::idle, channel, 11s, channel, m::VoicePath::direct, changed, {}},
        {"join still under way after 11 s", S::connecting, channel, 11s, channel, m::VoicePath::direct, changed, {}},
        {"reconnecting, join begun 30 s ago",
         S::reconnecting,
         channel,
         30s,
         channel,
         m::VoicePath::direct,
         changed,
         {}},
        {"no join at all", S::idle, channel, {}, channel, m::VoicePath::direct, changed, {}},
        {"join of another channel begun 1 s ago",
         S::connecting,
         other_channel,
         1s,
         other_channel,
         m::VoicePath::direct,
         changed,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto logger = oru::base::logger("client_core::direct_voice");
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
        sink->set_pattern("%v");
        logger->sinks().push_back(sink);
        on_strand([&] {
            auto& media = oru::test::media_state(*client);
            media.session.connection_state = c.state;
            media.session.channel =
                c.state == S::idle ? std::nullopt : std::optional(cc::GuildChannel{guild, c.session_channel});
            media.voice_join_attempt.reset();
            if (c.attempt_ago)
                media.voice_join_attempt =
                    cc::VoiceJoinAttempt{guild, c.attempt_channel, Clock::now() - *c.attempt_ago};
            media.path_rejoin.reset();
        });
        dispatch(m::make_event<m::EventKind::voiceRoomReset>(m::VoiceRoomReset{guild, channel, c.path, c.reason}));
        const auto record = on_strand([&] { return oru::test::media_state(*client).path_rejoin; });
        const auto lines = sink->last_formatted();
        std::erase(logger->sinks(), sink);
        EXPECT_EQ(record.has_value(), c.line.has_value());
        if (record) {
            EXPECT_EQ(std::make_pair(record->guild_id, record->channel_id), std::make_pair(guild, channel));
        }
        EXPECT_EQ(lines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    }
    EXPECT_TRUE(backend->calls.empty());
}

// A watch that no driver can serve is refused to the viewer through the service and
// forgotten.
TEST(MediaStepsRefusal, AWatchWithoutADriverIsStoredAndRefused) {
    std::promise<std::pair<std::string, std::string>> request;
    std::atomic<int> requests{0};
    oru::test::RawServer server([&](const std::string& head, const std::string& body) -> std::optional<std::string> {
        if (++requests == 1) request.set_value({head.substr(0, head.find("\r\n")), body});
        return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    });
    oru::test::ClientHarness h;
    h.on_strand([&] { return h.client->begin_session(server.url(""), "t", oru::test::test_user(me.value, "me")); });
    auto got = request.get_future();
    h.on_strand([&] {
        gw::run_media_dispatch_steps(*h.client, m::make_event<m::EventKind::p2pSignal>(m::P2pSignal{
                                                    Snowflake{77}, guild, channel, me, other_user, std::nullopt,
                                                    m::P2pSignalKind::watch, std::nullopt, std::nullopt}));
    });
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    const auto [line, body] = got.get();
    EXPECT_EQ(line, "POST /v1/voice/p2p/77 HTTP/1.1");
    EXPECT_EQ(body, R"({"kind":"end","reason":"refused"})");
    EXPECT_EQ(requests, 1);
    // The refused session leaves the table.
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        gone = !oru::test::on_client_strand(
            *h.client, [&] { return oru::test::media_state(*h.client).share_sessions.contains(Snowflake{77}); });
        if (!gone) std::this_thread::sleep_for(20ms);  // polling the table, bounded
    }
    EXPECT_TRUE(gone);
}

}  // namespace
