// What the adapter makes of the library's peer-connection events before the binding
// sees them.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../src/peer_connection.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

namespace wb = oru::webrtc_binding;

// The candidates the library withdraws reach the binding's handler as plain values: the
// address without its port, the port, the protocol and the library's type name.
TEST(PeerObserverEvents, WithdrawnCandidatesReachTheBindingAsPlainValues) {
    auto handlers = std::make_shared<wb::PeerObserverHandlers>();
    std::vector<wb::Candidate> seen;
    handlers->ice_candidates_removed.set([&seen](std::vector<wb::Candidate> removed) { seen = std::move(removed); });
    oru::media_bridge::NativePeerConnectionObserver observer(nullptr, handlers);
    const cricket::Candidate host(1, "udp", rtc::SocketAddress("10.77.0.2", 40123), 0, "", "", "local", 0, "1");
    const cricket::Candidate relay(1, "tcp", rtc::SocketAddress("2001:db8::7", 3478), 0, "", "", "relay", 0, "2");
    observer.OnIceCandidatesRemoved({host, relay});
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].address, "10.77.0.2");
    EXPECT_EQ(seen[0].port, 40123);
    EXPECT_EQ(seen[0].protocol, "udp");
    EXPECT_EQ(seen[0].type, "local");
    EXPECT_EQ(seen[1].address, "2001:db8::7");
    EXPECT_EQ(seen[1].port, 3478);
    EXPECT_EQ(seen[1].protocol, "tcp");
    EXPECT_EQ(seen[1].type, "relay");
}

// A candidate error's reason phrase is the STUN or TURN server's own bytes: it reaches
// the binding as valid UTF-8, cut at a NUL, like every other text of the engine.
TEST(PeerObserverEvents, ACandidateErrorsTextsReachTheBindingAsUtf8) {
    auto handlers = std::make_shared<wb::PeerObserverHandlers>();
    std::vector<wb::IceCandidateError> seen;
    handlers->ice_candidate_error.set([&seen](wb::IceCandidateError error) { seen.push_back(std::move(error)); });
    oru::media_bridge::NativePeerConnectionObserver observer(nullptr, handlers);
    observer.OnIceCandidateError("10.77.0.2", 40123, "turn:relay.example:3478", 401,
                                 std::string("Unauthori\xffzed\0and more", 22));
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].address, "10.77.0.2");
    EXPECT_EQ(seen[0].port, 40123);
    EXPECT_EQ(seen[0].url, "turn:relay.example:3478");
    EXPECT_EQ(seen[0].error_code, 401);
    EXPECT_EQ(seen[0].error_text, "Unauthori\xEF\xBF\xBDzed");
}
