#pragma once
// A peer connection that does nothing: descriptions, candidates and settings are taken
// and answered at once, statistics are an empty list, offers and new channels, tracks
// and transceivers are refused, and it has no transceivers, receivers or senders. Tests
// derive from it and override only what they look at.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oru/webrtc_binding/bridge.hpp"

namespace oru::webrtc_binding::testing {

// A session description that is only its text and its type, as the bridge numbers
// them (offer 0, answer 2).
struct TextDescription final : bridge::SessionDescription {
    explicit TextDescription(std::string text = "v=0\r\n", std::uint32_t type = 0)
        : text(std::move(text)), sdp_type(type) {}
    std::uint32_t type() const override { return sdp_type; }
    std::string to_string() const override { return text; }
    std::unique_ptr<bridge::SessionDescription> clone() const override {
        return std::make_unique<TextDescription>(text, sdp_type);
    }
    std::string text;
    std::uint32_t sdp_type;
};

// A host candidate on the loopback, the same each time: for tests that count what
// reaches the library, not what it says.
struct LoopbackCandidate final : bridge::IceCandidate {
    std::string sdp_mid() const override { return "0"; }
    std::int32_t sdp_mline_index() const override { return 0; }
    std::string to_string() const override { return "candidate:1 1 udp 1 127.0.0.1 9 typ host"; }
};

struct IdlePeerConnection : bridge::PeerConnection {
    static std::string refusal() { return "not in these tests"; }

    void create_offer(const RtcOfferAnswerOptions&, SdpDone done) override {
        done(std::unexpected(BridgeRtcError{6, refusal(), 0, false, 0}));
    }
    void create_answer(const RtcOfferAnswerOptions& options, SdpDone done) override {
        create_offer(options, std::move(done));
    }
    void set_local_description(std::unique_ptr<bridge::SessionDescription>, Done done) override { done({}); }
    void set_remote_description(std::unique_ptr<bridge::SessionDescription>, Done done) override { done({}); }
    void add_ice_candidate(std::shared_ptr<bridge::IceCandidate>, Done done) override { done({}); }
    void get_stats(StatsDone done) override { done("[]"); }

    std::uint32_t signaling_state() const override { return 0; }
    std::uint32_t connection_state() const override { return 0; }
    std::unique_ptr<bridge::SessionDescription> current_local_description() const override { return nullptr; }
    std::unique_ptr<bridge::SessionDescription> current_remote_description() const override { return nullptr; }
    [[nodiscard]] std::expected<void, bridge::Failure> set_configuration(const bridge::Configuration&) override {
        return {};
    }
    [[nodiscard]] std::expected<void, bridge::Failure> set_bitrate(const BridgeBitrateSettings&) override { return {}; }
    void close() override {}

    [[nodiscard]] std::expected<std::shared_ptr<bridge::DataChannel>, bridge::Failure> create_data_channel(
        const std::string&, const DataChannelInit&) override {
        return std::unexpected(refusal());
    }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpSender>, bridge::Failure> add_track(
        std::shared_ptr<bridge::MediaStreamTrack>, const std::vector<std::string>&) override {
        return std::unexpected(refusal());
    }
    [[nodiscard]] std::expected<void, bridge::Failure> remove_track(std::shared_ptr<bridge::RtpSender>) override {
        return {};
    }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver(
        std::shared_ptr<bridge::MediaStreamTrack>, const RtpTransceiverInit&) override {
        return std::unexpected(refusal());
    }
    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver_for_media(
        MediaType, const RtpTransceiverInit&) override {
        return std::unexpected(refusal());
    }
    std::vector<std::shared_ptr<bridge::RtpTransceiver>> transceivers() const override { return {}; }
    std::vector<std::shared_ptr<bridge::RtpReceiver>> receivers() const override { return {}; }
    std::vector<std::shared_ptr<bridge::RtpSender>> senders() const override { return {}; }
};

}  // namespace oru::webrtc_binding::testing
