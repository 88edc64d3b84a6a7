// The client's own drivers of the direct call and peer-to-peer engines: which of their
// operations make the process's engine, and which only reach one already made.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "client_support.hpp"
#include "media_state.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/p2p/driver.hpp"
#include "oru/media_engine/p2p/p2p.hpp"

#include "../p2p/engine_state.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace md = oru::media_engine::direct;
namespace mp = oru::media_engine::p2p;

namespace client_drivers_test {

cc::ClientHooks engine_hooks() {
    cc::ClientHooks hooks;
    hooks.make_p2p_driver = &mp::make_p2p_media;
    hooks.make_direct_voice_driver = &md::make_direct_voice_driver;
    return hooks;
}

// Ending what never started makes no engine: leaving a call whose media never came up
// (or changing its jitter mode) must not bring up the WebRTC runtime's engine.
TEST(DirectMediaDriver, ClosingWhatNeverStartedMakesNoEngine) {
    oru::media_bridge::install_webrtc_runtime();
    struct Case {
        const char* name;
        std::function<void(cc::DirectVoiceDriver&)> operation;
        bool makes_engine;
    };
    const Case cases[] = {
        {"close a pair", [](cc::DirectVoiceDriver& d) { d.close_pair(m::Snowflake{5}); }, false},
        {"close the call's media", [](cc::DirectVoiceDriver& d) { d.close_engine(); }, false},
        {"jitter mode", [](cc::DirectVoiceDriver& d) { d.set_jitter_mode(2); }, false},
        // The one check that the engine can be made here at all.
        {"a peer's volume", [](cc::DirectVoiceDriver& d) { d.set_peer_volume(m::Snowflake{5}, 0.5); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        oru::test::ClientHarness h{{}, engine_hooks()};
        const auto made = h.on_strand([&] {
            auto driver = cc::direct_voice_driver(*h.client);
            if (!driver) return std::optional<bool>{};
            c.operation(*driver);
            return std::optional<bool>{md::existing_direct_voice_engine(*driver) != nullptr};
        });
        ASSERT_TRUE(made.has_value()) << "no direct voice driver";
        EXPECT_EQ(*made, c.makes_engine);
    }
}

// A stream volume changed with no watch under way makes no peer-to-peer engine; once a
// watch has made one, a change reaches it.
TEST(P2pMediaDriver, AVolumeAloneMakesNoEngineAndReachesTheOneAWatchMade) {
    oru::media_bridge::install_webrtc_runtime();
    oru::test::ClientHarness h{{}, engine_hooks()};
    const auto heard = h.on_strand([&]() -> std::optional<std::pair<std::optional<float>, std::optional<float>>> {
        auto call_driver = cc::direct_voice_driver(*h.client);
        auto share_driver = oru::test::media_state(*h.client).p2p_driver;
        if (!call_driver || !share_driver) return std::nullopt;
        // The call's engine, which a watch with sound plays the stream through: the p2p
        // engine is seen there once a watch has made it.
        call_driver->set_peer_volume(m::Snowflake{5}, 1.0);
        auto call_engine = md::existing_direct_voice_engine(*call_driver);
        if (!call_engine) return std::nullopt;
        share_driver->set_user_volume(m::Snowflake{5}, 0.5F);
        if (md::direct_stream_engine(*call_engine)) return std::nullopt;
        auto watch = share_driver->register_watch(m::Snowflake{5}, true);
        auto engine = std::dynamic_pointer_cast<mp::P2pEngine>(md::direct_stream_engine(*call_engine));
        if (!watch || !engine) return std::nullopt;
        const auto before = mp::p2p_user_volume(*engine, "5");
        share_driver->set_user_volume(m::Snowflake{5}, 0.25F);
        return std::make_pair(before, mp::p2p_user_volume(*engine, "5"));
    });
    ASSERT_TRUE(heard.has_value()) << "no engines to watch with";
    EXPECT_EQ(heard->first, std::nullopt) << "the volume alone made the engine";
    EXPECT_EQ(heard->second, 0.25F);
}

// A member's direct picture as the viewers hold it; only its kind matters here.
class DirectPicture final : public cc::FrameSource {
public:
    bool direct() const override { return true; }
};

// A session's end at the driver: any end of a watch of ours but the user's own unwatch
// ends the member's watch and tells the page; the driver lets the session go either
// way, so a later end of it spares a watch made since; the end of a session that was no
// watch of ours ends nothing; and no end makes the engine.
TEST(P2pMediaDriver, ASessionsEndEndsItsWatchUnlessTheUserUnwatchedAndMakesNoEngine) {
    oru::media_bridge::install_webrtc_runtime();
    struct Case {
        const char* name;
        bool a_watch_of_ours;
        m::P2pEndReason reason;
        bool failed;
        bool ends_the_watch;
    };
    const Case cases[] = {
        {"the sharer stopped", true, m::P2pEndReason::stopped, false, true},
        {"unreachable", true, m::P2pEndReason::unreachable, true, true},
        {"the user's own unwatch", true, m::P2pEndReason::unwatched, false, false},
        {"an unwatch after a failure", true, m::P2pEndReason::unwatched, true, true},
        {"no watch of ours", false, m::P2pEndReason::stopped, false, false},
    };
    const m::Snowflake member{5}, session{31};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        oru::test::ClientHarness h{{}, engine_hooks()};
        const auto watched = [&] {
            return h.on_strand(
                [&] { return oru::test::media_state(*h.client).voice.watched_streams.contains(member); });
        };
        const auto ended_events = [&] {
            int n = 0;
            for (const auto& e : h.drain()) n += e.kind == cc::ClientEventKind::p2pWatchEnded;
            return n;
        };
        const auto made_by_the_end = h.on_strand([&]() -> std::optional<bool> {
            auto& media = oru::test::media_state(*h.client);
            auto call_driver = cc::direct_voice_driver(*h.client);
            auto share_driver = media.p2p_driver;
            if (!call_driver || !share_driver) return std::nullopt;
            call_driver->set_peer_volume(member, 1.0);  // the call's engine, which shows the p2p engine once linked
            auto call_engine = md::existing_direct_voice_engine(*call_driver);
            if (!call_engine) return std::nullopt;
            media.voice.watched_streams[member] = std::make_shared<DirectPicture>();
            if (c.a_watch_of_ours) share_driver->watching(session, member);
            share_driver->end(session, c.reason, c.failed);
            // A volume reaches only an engine already made: an engine the end had made
            // would hold it once the watch below links it.
            share_driver->set_user_volume(member, 0.5F);
            auto watch = share_driver->register_watch(member, true);
            auto engine = std::dynamic_pointer_cast<mp::P2pEngine>(md::direct_stream_engine(*call_engine));
            if (!watch || !engine) return std::nullopt;
            return mp::p2p_user_volume(*engine, "5").has_value();
        });
        ASSERT_TRUE(made_by_the_end.has_value()) << "no engines to watch with";
        EXPECT_FALSE(*made_by_the_end) << "the end made the engine";
        EXPECT_EQ(watched(), !c.ends_the_watch);
        EXPECT_EQ(ended_events(), c.ends_the_watch ? 1 : 0);

        // The session is gone from the driver: its end again spares a newer watch.
        h.on_strand([&] {
            oru::test::media_state(*h.client).voice.watched_streams[member] = std::make_shared<DirectPicture>();
            oru::test::media_state(*h.client).p2p_driver->end(session, m::P2pEndReason::stopped, false);
        });
        EXPECT_TRUE(watched()) << "a second end of the session ended a newer watch";
        EXPECT_EQ(ended_events(), 0);
    }
}

}  // namespace client_drivers_test
