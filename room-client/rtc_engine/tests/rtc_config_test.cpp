// What the engine hands the media bridge for its peer connections: the server decides
// the ICE servers (unless the program named some) and may force relay; every other
// value of the program's configuration arrives unchanged.

#include "oru/room/rtc_engine/session.hpp"
#include "oru/webrtc_binding/bridge.hpp"

#include <gtest/gtest.h>

namespace oru::room::rtc_engine {
namespace {

namespace wb = webrtc_binding;

TEST(RtcConfig, TheProgramsValuesReachTheBridgeUnchanged) {
    wb::RtcConfiguration config;
    config.continual_gathering_policy = wb::ContinualGatheringPolicy::GatherOnce;
    config.ice_transport_type = wb::IceTransportsType::NoHost;
    config.audio_jitter_buffer_max_packets = 77;
    config.audio_jitter_buffer_fast_accelerate = true;
    config.audio_jitter_buffer_min_delay_ms = 30;
    config.extra_policy = 201;
    const std::vector<proto::IceServer> servers = {proto::IceServer{{"stun:a"}, "", ""}};
    const auto out = webrtc_binding::bridge::Configuration::from(rtc_config_from(servers, std::nullopt, config));
    EXPECT_EQ(out.continual_gathering_policy, 0u);
    EXPECT_EQ(out.ice_transport_type, 2u);
    EXPECT_EQ(out.audio_jitter_buffer_max_packets, 77);
    EXPECT_TRUE(out.audio_jitter_buffer_fast_accelerate);
    EXPECT_EQ(out.audio_jitter_buffer_min_delay_ms, 30);
    EXPECT_EQ(out.extra_policy, 201);
    ASSERT_EQ(out.ice_servers.size(), 1u);
    EXPECT_EQ(out.ice_servers[0].urls, std::vector<std::string>{"stun:a"});
}

}  // namespace
}  // namespace oru::room::rtc_engine
