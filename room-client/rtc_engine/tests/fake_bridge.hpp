#pragma once

// A media bridge for the engine's unit tests: descriptions are only carried through
// (their text and type), candidates are refused (their line quoted back, as the
// library does) and no factory is made. Installed
// once per test program, whichever test asks first.

#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "oru/webrtc_binding/jsep.hpp"

#include <memory>
#include <string>

namespace oru::room::rtc_engine {

struct FakeBridge final : webrtc_binding::bridge::Bridge {
    std::shared_ptr<webrtc_binding::bridge::PeerConnectionFactory> create_peer_connection_factory(bool, bool) override {
        return nullptr;
    }
    [[nodiscard]] std::expected<std::unique_ptr<webrtc_binding::bridge::SessionDescription>,
                                webrtc_binding::bridge::Failure>
    create_session_description(std::uint32_t type, const std::string& sdp) override {
        return std::make_unique<webrtc_binding::testing::TextDescription>(sdp, type);
    }
    [[nodiscard]] std::expected<std::shared_ptr<webrtc_binding::bridge::IceCandidate>, webrtc_binding::bridge::Failure>
    create_ice_candidate(const std::string&, std::int32_t, const std::string& candidate) override {
        // As the library refuses a line it cannot read: the line itself in the error.
        return std::unexpected(webrtc_binding::write_sdp_parse_error({candidate, "no candidates here"}));
    }
    void install_log_sink(webrtc_binding::bridge::LogCallback) override {}
    std::string create_random_uuid() override { return "00000000-0000-4000-8000-000000000000"; }
};

inline void install_fake_bridge() {
    static const bool installed = [] {
        webrtc_binding::bridge::install(std::make_shared<FakeBridge>());
        return true;
    }();
    (void)installed;
}

}  // namespace oru::room::rtc_engine
