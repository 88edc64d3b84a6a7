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

}  // namespace client_drivers_test
