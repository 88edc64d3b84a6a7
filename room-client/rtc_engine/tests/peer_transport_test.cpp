// A peer transport's offers over a hand-made connection that records what it is given.

#include "oru/room/rtc_engine/peer_transport.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "fake_bridge.hpp"
#include "log_capture.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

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

// The publishing code starts the estimate at the start bitrate before the encoder
// exists: the transport names the value the next video offer carries, and none once
// an offer carried one.
TEST(PeerTransportOffers, TheVideoTargetNamesTheStartBitrateUntilAVideoOfferCarriedOne) {
    using namespace std::chrono_literals;
    const struct {
        std::optional<std::uint64_t> target;
        bool screen;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {2'500'000, false, 1000},
        {800'000, false, 720},
        {2'500'000, true, 2250},
        {250'000, false, std::nullopt},
        {std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.transport.set_start_bitrate_inputs(std::nullopt, false, 1200ms);
        EXPECT_EQ(oru::test::run(rig.io, rig.transport.set_video_target(c.target, c.screen)), c.want)
            << c.target.value_or(0) << " " << c.screen;
    }
    install_fake_bridge();  // the rewritten offer is parsed
    Rig rig;
    rig.fake->offer_text = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n";
    ASSERT_EQ(oru::test::run(rig.io, rig.transport.set_video_target(2'500'000, false)), 1000u);
    ASSERT_TRUE(oru::test::run(rig.io, rig.transport.munge_offer_sdp({})));
    EXPECT_EQ(oru::test::run(rig.io, rig.transport.set_video_target(2'500'000, false)), std::nullopt);
}

// A connection whose offers say it is waiting for an answer until one is applied, and
// whose sections of removed tracks tell when they are stopped. `offer_text` is every
// offer's text and, once applied, the local description's.
struct SectionStoppingConnection final : wb::testing::IdlePeerConnection {
    struct Section final : bridge::RtpTransceiver {
        Section(std::string mid, std::vector<std::string>& steps) : mid_(std::move(mid)), steps_(steps) {}
        std::uint32_t direction() const override { return 3; }
        [[nodiscard]] std::expected<std::string, bridge::Failure> mid() const override { return mid_; }
        std::shared_ptr<bridge::RtpSender> sender() const override { return nullptr; }
        std::shared_ptr<bridge::RtpReceiver> receiver() const override { return nullptr; }
        [[nodiscard]] std::expected<void, bridge::Failure> set_codec_preferences(
            const std::vector<wb::RtpCodecCapability>&) override {
            return {};
        }
        [[nodiscard]] std::expected<void, bridge::Failure> stop() override {
            steps_.push_back("stop " + mid_);
            return {};
        }
        std::string mid_;
        std::vector<std::string>& steps_;
    };

    explicit SectionStoppingConnection(std::shared_ptr<wb::PeerObserverHandlers> handlers)
        : handlers_(std::move(handlers)) {}
    std::string offer_text = "v=0\r\n";
    std::vector<std::string> steps;
    bool applied = false;

    void create_offer(const wb::RtcOfferAnswerOptions&, SdpDone done) override {
        steps.push_back("offer");
        done(std::make_unique<Description>(offer_text));
    }
    void set_local_description(std::unique_ptr<bridge::SessionDescription>, Done done) override {
        applied = true;
        handlers_->last_signaling_state = static_cast<std::uint8_t>(wb::SignalingState::HaveLocalOffer);
        done({});
    }
    void set_remote_description(std::unique_ptr<bridge::SessionDescription>, Done done) override {
        handlers_->last_signaling_state = static_cast<std::uint8_t>(wb::SignalingState::Stable);
        done({});
    }
    std::unique_ptr<bridge::SessionDescription> current_local_description() const override {
        return applied ? std::make_unique<Description>(offer_text) : nullptr;
    }
    wb::RtpTransceiver section(std::string mid) {
        return wb::RtpTransceiver(std::make_shared<Section>(std::move(mid), steps));
    }

private:
    std::shared_ptr<wb::PeerObserverHandlers> handlers_;
};

// A removed track's section is stopped right before the next offer, never while an
// offer that holds it waits for its answer (the library cannot apply an answer to a
// section stopped meanwhile); the section that tags the bundle is never stopped (the
// track taking its place would bring a transport of its own and restart ICE). A stop
// asked with a check stays undone when the check, made right before that offer, finds
// the section given to another track meanwhile.
TEST(PeerTransportOffers, ARemovedTracksSectionStopsRightBeforeTheNextOfferAndTheBundlesFirstStays) {
    const struct Case {
        const char* what;
        bool offer_out;  // an offer waits for its answer when the track is removed
        const char* mid;
        std::vector<std::string> steps;
        // With a check: whether the section is taken by the time the answer is in.
        std::optional<bool> taken_meanwhile = std::nullopt;
    } cases[] = {
        {"no offer out", false, "1", {"offer", "stop 1", "offer"}},
        {"an offer waits for its answer", true, "1", {"offer", "stop 1", "offer"}},
        {"the bundle's first section", false, "0", {"offer", "offer"}},
        {"checked, still unused", true, "1", {"offer", "stop 1", "offer"}, false},
        {"checked, taken by the answer", true, "1", {"offer", "offer"}, true},
        {"checked, taken before the next offer", false, "1", {"offer", "offer"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        auto handlers = std::make_shared<wb::PeerObserverHandlers>();
        auto fake = std::make_shared<SectionStoppingConnection>(handlers);
        fake->offer_text =
            "v=0\r\na=group:BUNDLE 0 1\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n";
        PeerTransport transport{wb::PeerConnection(handlers, fake), proto::SignalTarget::Publisher, false,
                                EngineTimings{}};
        const auto answer = [&] {
            return oru::test::run(
                io, transport.set_remote_description(wb::SessionDescription(std::make_unique<Description>("v=0\r\n"))));
        };
        ASSERT_TRUE(oru::test::run(io, transport.munge_offer_sdp({})));
        if (!c.offer_out) {
            ASSERT_TRUE(answer());
        }
        bool taken = false;
        if (c.taken_meanwhile)
            transport.stop_before_next_offer(fake->section(c.mid), [&taken] { return !taken; });
        else
            transport.stop_before_next_offer(fake->section(c.mid));
        if (!c.offer_out) taken = c.taken_meanwhile.value_or(false);
        ASSERT_TRUE(oru::test::run(io, transport.munge_offer_sdp({})));
        if (c.offer_out) {
            // Asked while the answer is awaited: nothing yet, and the offer follows it.
            EXPECT_EQ(fake->steps, std::vector<std::string>{"offer"});
            taken = c.taken_meanwhile.value_or(false);
            ASSERT_TRUE(answer());
        }
        EXPECT_EQ(fake->steps, c.steps);
    }
}

}  // namespace
}  // namespace oru::room::rtc_engine
