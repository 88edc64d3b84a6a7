// A peer transport's offers over a hand-made connection that records what it is given.

#include "oru/room/rtc_engine/peer_transport.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "log_capture.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace bridge = webrtc_binding::bridge;

using Description = wb::testing::TextDescription;

// Offers `offer_text`, and counts the local descriptions it is given.
struct OfferingConnection final : wb::testing::IdlePeerConnection {
    std::string offer_text = "v=0\r\n";
    std::atomic<int> local_descriptions{0};
    void create_offer(const wb::RtcOfferAnswerOptions&, SdpDone done) override {
        done(std::make_unique<Description>(offer_text));
    }
    void set_local_description(std::unique_ptr<bridge::SessionDescription>, Done done) override {
        ++local_descriptions;
        done({});
    }
};

struct Rig {
    asio::io_context io;
    std::shared_ptr<OfferingConnection> fake = std::make_shared<OfferingConnection>();
    PeerTransport transport{wb::PeerConnection(std::make_shared<wb::PeerObserverHandlers>(), fake),
                            proto::SignalTarget::Publisher, false, EngineTimings{}};
    [[nodiscard]] std::expected<void, EngineError> answer() {
        return oru::test::run(
            io, transport.set_remote_description(wb::SessionDescription(std::make_unique<Description>("v=0\r\n"))));
    }
};

TEST(PeerTransportOffers, TheJoinsOfferIsAppliedByTheAnswerUnlessTheTransportWasClosed) {
    for (const bool closed : {false, true}) {
        Rig rig;
        auto offer = oru::test::run(rig.io, rig.transport.create_initial_offer());
        ASSERT_TRUE(offer);
        if (closed) oru::test::run(rig.io, rig.transport.close());
        EXPECT_TRUE(rig.answer());
        EXPECT_EQ(rig.fake->local_descriptions.load(), closed ? 0 : 1) << closed;
    }
}

// A video codec is named as an rtpmap line names it, after a space; text that merely
// ends the same way is no video.
TEST(PeerTransportOffers, AVideoCodecIsToldByItsNameAfterASpace) {
    // No rtpmap lines: the start-bitrate rewrite leaves the text as it is.
    const struct {
        const char* sdp;
        bool video;
    } cases[] = {
        {"v=0\r\na=x-codec: VP8/90000\r\n", true},     {"v=0\r\na=x-codec: H265/90000\r\n", true},
        {"v=0\r\na=x-codec:VP8/90000\r\n", false},     {"v=0\r\na=x-codec:xH264/90000\r\n", false},
        {"v=0\r\na=x-codec: opus/48000/2\r\n", false},
    };
    for (const auto& c : cases) {
        Rig rig;
        LogCapture capture("rtc_engine::peer_transport", spdlog::level::info);
        rig.fake->offer_text = c.sdp;
        rig.transport.set_start_bitrate_inputs(2'000'000, false, std::nullopt);
        EXPECT_TRUE(oru::test::run(rig.io, rig.transport.munge_offer_sdp({})));
        EXPECT_EQ(capture.text().find("Applying x-google-start-bitrate") != std::string::npos, c.video) << c.sdp;
    }
}

}  // namespace
}  // namespace oru::room::rtc_engine
