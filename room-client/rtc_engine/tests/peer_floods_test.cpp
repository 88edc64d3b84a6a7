// Lines a server or the far end can make the engine write at will: a flood of each
// writes one short line, and the count of the rest once its interval ends (here at
// once), never one line per message.

#include "oru/base/clock.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/room/rtc_engine/bounds.hpp"
#include "oru/room/rtc_engine/session.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "log_capture.hpp"
#include "one_connection_session.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace bridge = webrtc_binding::bridge;

// A library that refuses every candidate with a long reason.
struct RefusingConnection final : wb::testing::IdlePeerConnection {
    void add_ice_candidate(std::shared_ptr<bridge::IceCandidate>, Done done) override {
        done(wb::BridgeRtcError{1, "refused: " + std::string(3000, 'r')});
    }
};

// A candidate whose text the far end made long.
struct LongCandidate final : bridge::IceCandidate {
    std::string sdp_mid() const override { return "0"; }
    std::int32_t sdp_mline_index() const override { return 0; }
    std::string to_string() const override {
        return "candidate:1 1 udp 1 127.0.0.1 9 typ host " + std::string(3000, 'c');
    }
};

// The data-track channel the server opened; the test sends on it as the server would.
struct ServerChannel final : bridge::DataChannel {
    std::mutex mutex;
    std::shared_ptr<bridge::DataChannelObserver> observer;
    void register_observer(std::shared_ptr<bridge::DataChannelObserver> o) override {
        std::lock_guard lock(mutex);
        observer = std::move(o);
    }
    bool send(std::span<const std::uint8_t>, bool) override { return true; }
    std::uint32_t state() const override { return 1; }
    std::int32_t id() const override { return 0; }
    std::string label() const override { return "_data_track"; }
    void arrive_text(std::string_view text) {
        std::lock_guard lock(mutex);
        if (observer) observer->on_message({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false);
    }
};

// A session on one connection over the refusing library.
struct OneConnection : testing::OneConnectionSession {
    OneConnection()
        : OneConnectionSession(std::make_shared<RefusingConnection>(), std::make_shared<base::ManualClock>()) {}
};

wb::SessionDescription remote_offer() {
    return wb::SessionDescription(std::make_unique<wb::testing::TextDescription>(
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n", 0));
}

TEST(PeerFloods, AFloodOfEachWritesOneShortLineAndItsCount) {
    struct Kind {
        std::string line;
        std::uint64_t held_back;
    };
    const auto pending = static_cast<std::uint64_t>(kMaxRemoteCandidates);
    const struct {
        const char* what;
        const char* logger;
        std::vector<Kind> kinds;
        std::function<void(OneConnection&)> flood;
    } cases[] = {
        {"a server's offers while on one connection",
         "rtc_engine::rtc_session",
         {{"received unexpected offer in single PC mode, ignoring", 999}},
         [](OneConnection& c) {
             for (int i = 0; i < 1000; ++i) {
                 proto::SignalResponse offer;
                 offer.message.emplace<proto::signal_response::Offer>(
                     proto::SessionDescription{"offer", std::string(3000, 'o'), 1, {}});
                 EXPECT_TRUE(oru::test::run(c.io, session_on_signal_event(c.session, std::move(offer))));
             }
         }},
        {"text on the data-track channel",
         "rtc_engine::rtc_session",
         {{"Received non-binary message", 999}},
         [](OneConnection& c) {
             auto channel = std::make_shared<ServerChannel>();
             ASSERT_TRUE(oru::test::run(
                 c.io, session_on_rtc_event(c.session, {rtc_event::DataChannel{wb::DataChannel::wrap(channel),
                                                                               proto::SignalTarget::Publisher}})));
             for (int i = 0; i < 1000; ++i) channel->arrive_text(std::string(3000, 't'));
         }},
        {"candidates before the description that the library then refuses",
         "rtc_engine::peer_transport",
         // Those past the pending bound are refused at once; the rest fail in the library.
         {{"Publisher: remote ICE candidate refused: ", 1000 - pending - 1},
          {"Publisher: failed to add pending ice candidate candidate:1 1 udp 1 127.0.0.1 9 typ host ", pending - 1}},
         [](OneConnection& c) {
             auto& transport = *c.session->publisher;
             for (int i = 0; i < 1000; ++i)
                 EXPECT_TRUE(oru::test::run(
                     c.io, transport.add_ice_candidate(wb::IceCandidate(std::make_shared<LongCandidate>()))));
             EXPECT_TRUE(oru::test::run(c.io, transport.set_remote_description(remote_offer())));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base::reset_log_limits();
        LogCapture lines(c.logger);
        OneConnection connection;
        c.flood(connection);
        base::write_held_back_counts(true);
        for (const auto& kind : c.kinds) {
            // The line itself and the one with its count.
            EXPECT_EQ(lines.count(kind.line), 2u) << kind.line;
            EXPECT_EQ(lines.count(fmt::format("{} more like this not logged since: {}", kind.held_back, kind.line)), 1u)
                << kind.line;
        }
        EXPECT_LT(lines.text().size(), 600u * c.kinds.size()) << lines.text().substr(0, 2000);
    }
}

}  // namespace
}  // namespace oru::room::rtc_engine
