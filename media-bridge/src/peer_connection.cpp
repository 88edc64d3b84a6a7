#include "peer_connection.hpp"

#include <system_error>
#include <thread>

#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtc_stats_report.h"
#include "connection_end.hpp"
#include "rtc_base/logging.h"
#include "rtc_runtime.hpp"

namespace oru::media_bridge {

namespace wb = webrtc_binding;

// ---- Events ----------------------------------------------------------------------------

void NativePeerConnectionObserver::OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) {
    std::shared_ptr(target_)->on_signaling_change(static_cast<std::uint32_t>(state));
}
void NativePeerConnectionObserver::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    std::shared_ptr(target_)->on_data_channel(wrap_data_channel(runtime_, std::move(channel)));
}
void NativePeerConnectionObserver::OnNegotiationNeededEvent(uint32_t id) {
    std::shared_ptr(target_)->on_negotiation_needed_event(id);
}
void NativePeerConnectionObserver::OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) {
    std::shared_ptr(target_)->on_ice_connection_change(static_cast<std::uint32_t>(state));
}
void NativePeerConnectionObserver::OnStandardizedIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState state) {
    std::shared_ptr(target_)->on_standardized_ice_connection_change(static_cast<std::uint32_t>(state));
}
void NativePeerConnectionObserver::OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) {
    std::shared_ptr(target_)->on_connection_change(static_cast<std::uint32_t>(state));
}
void NativePeerConnectionObserver::OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) {
    std::shared_ptr(target_)->on_ice_gathering_change(static_cast<std::uint32_t>(state));
}
void NativePeerConnectionObserver::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
    if (candidate == nullptr) return;
    // Through its text form, as a peer would receive it: the local-only attributes
    // (network type, interface) must not travel with it.
    std::string text;
    if (!candidate->ToString(&text)) return;
    std::unique_ptr<webrtc::IceCandidateInterface> copy(
        webrtc::CreateIceCandidate(candidate->sdp_mid(), candidate->sdp_mline_index(), text, nullptr));
    if (!copy) return;
    std::shared_ptr(target_)->on_ice_candidate(std::make_shared<BridgeIceCandidate>(std::move(copy)));
}
void NativePeerConnectionObserver::OnIceCandidateError(const std::string& address, int port, const std::string& url,
                                                       int error_code, const std::string& error_text) {
    // The reason phrase is the STUN or TURN server's own bytes: it crosses as valid UTF-8,
    // as every other engine text does.
    std::shared_ptr(target_)->on_ice_candidate_error(engine_message(address), port, engine_message(url), error_code,
                                                     engine_message(error_text));
}
void NativePeerConnectionObserver::OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) {
    std::vector<wb::Candidate> removed;
    removed.reserve(candidates.size());
    for (const auto& c : candidates)
        removed.push_back(wb::Candidate{c.address().ipaddr().ToString(), c.address().port(), c.protocol(), c.type()});
    std::shared_ptr(target_)->on_ice_candidates_removed(std::move(removed));
}
void NativePeerConnectionObserver::OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
    std::shared_ptr(target_)->on_track(wrap_transceiver(runtime_, std::move(transceiver)));
}

// ---- Completions -------------------------------------------------------------------------

namespace {

// Each observer calls its completion once; one destroyed unanswered drops it, and
// the waiting side hears that no result will come.
class CreateSdpObserver : public webrtc::CreateSessionDescriptionObserver {
public:
    explicit CreateSdpObserver(bridge::PeerConnection::SdpDone done) : done_(std::move(done)) {}
    void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
        std::unique_ptr<webrtc::SessionDescriptionInterface> owned(description);
        if (auto done = std::exchange(done_, nullptr))
            done(std::make_unique<BridgeSessionDescription>(std::move(owned)));
    }
    void OnFailure(webrtc::RTCError error) override {
        if (auto done = std::exchange(done_, nullptr)) done(std::unexpected(bridge_error(error)));
    }

private:
    bridge::PeerConnection::SdpDone done_;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
public:
    explicit SetLocalObserver(bridge::PeerConnection::Done done) : done_(std::move(done)) {}
    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
        if (auto done = std::exchange(done_, nullptr)) done(bridge_error(error));
    }

private:
    bridge::PeerConnection::Done done_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
public:
    explicit SetRemoteObserver(bridge::PeerConnection::Done done) : done_(std::move(done)) {}
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
        if (auto done = std::exchange(done_, nullptr)) done(bridge_error(error));
    }

private:
    bridge::PeerConnection::Done done_;
};

class StatsObserver : public webrtc::RTCStatsCollectorCallback {
public:
    explicit StatsObserver(bridge::PeerConnection::StatsDone done) : done_(std::move(done)) {}
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
        if (auto done = std::exchange(done_, nullptr)) done(report ? report->ToJson() : std::string());
    }

private:
    bridge::PeerConnection::StatsDone done_;
};

std::unique_ptr<webrtc::SessionDescriptionInterface> engine_description(
    std::unique_ptr<bridge::SessionDescription> description) {
    return std::move(static_cast<BridgeSessionDescription&>(*description)).take();
}

webrtc::PeerConnectionInterface::RTCOfferAnswerOptions engine_options(const wb::RtcOfferAnswerOptions& o) {
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions out;
    out.offer_to_receive_video = o.offer_to_receive_video;
    out.offer_to_receive_audio = o.offer_to_receive_audio;
    out.voice_activity_detection = o.voice_activity_detection;
    out.ice_restart = o.ice_restart;
    out.use_rtp_mux = o.use_rtp_mux;
    out.raw_packetization_for_video = o.raw_packetization_for_video;
    out.num_simulcast_layers = o.num_simulcast_layers;
    out.use_obsolete_sctp_sdp = o.use_obsolete_sctp_sdp;
    return out;
}

std::unique_ptr<bridge::SessionDescription> copy_of(const webrtc::SessionDescriptionInterface* description) {
    if (description == nullptr) return nullptr;
    return std::make_unique<BridgeSessionDescription>(description->Clone());
}

class BridgePeerConnection final : public bridge::PeerConnection {
public:
    BridgePeerConnection(std::unique_ptr<NativePeerConnectionObserver> observer,
                         rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc, std::shared_ptr<void> factory,
                         std::shared_ptr<RtcRuntime> runtime)
        : runtime_(std::move(runtime)),
          factory_(std::move(factory)),
          signaling_(runtime_->signaling_thread()),
          observer_(std::move(observer)),
          pc_(std::move(pc)) {
        RTC_LOG(LS_VERBOSE) << "PeerConnection::PeerConnection()";
    }

    ~BridgePeerConnection() override {
        RTC_LOG(LS_VERBOSE) << "PeerConnection::~PeerConnection()";
        // The last copy dropped inside one of this connection's own events: the engine
        // is still inside the connection, so it is released once the event returns.
        if (signaling_->IsCurrent()) {
            signaling_->PostTask(release_job(std::move(pc_), std::move(observer_)));
            return;
        }
        // Dropped elsewhere, the close is queued on the signalling thread at once, so
        // whatever the caller asks the engine afterwards finds the connection closed,
        // and the release, which waits for the engine's threads, runs on a thread of its
        // own: a caller on the runtime never waits there while a busy peer holds them.
        // The release holds the runtime, so a program that ends right after waits for
        // it (see the runtime's end).
        signaling_->PostTask([pc = pc_]() mutable {
            pc->Close();
            pc = nullptr;
        });
        auto release =
            std::make_shared<std::move_only_function<void()>>(release_job(std::move(pc_), std::move(observer_)));
        // Once the program's end has waited for the runtimes, nothing may run beside the
        // statics going down: a connection let go of from then on is released here.
        if (RtcRuntime::program_ending()) {
            (*release)();
            return;
        }
        try {
            std::thread([release] { (*release)(); }).detach();
        } catch (const std::system_error&) {
            (*release)();  // no thread to be had: released here, as the last resort
        }
    }

    void post_to_library(std::move_only_function<void()> job) override {
        signaling_->PostTask([job = std::move(job)]() mutable { job(); });
    }
    void create_offer(const wb::RtcOfferAnswerOptions& options, SdpDone done) override {
        pc_->CreateOffer(rtc::make_ref_counted<CreateSdpObserver>(std::move(done)).get(), engine_options(options));
    }
    void create_answer(const wb::RtcOfferAnswerOptions& options, SdpDone done) override {
        pc_->CreateAnswer(rtc::make_ref_counted<CreateSdpObserver>(std::move(done)).get(), engine_options(options));
    }
    void set_local_description(std::unique_ptr<bridge::SessionDescription> description, Done done) override {
        pc_->SetLocalDescription(engine_description(std::move(description)),
                                 rtc::make_ref_counted<SetLocalObserver>(std::move(done)));
    }
    void set_remote_description(std::unique_ptr<bridge::SessionDescription> description, Done done) override {
        pc_->SetRemoteDescription(engine_description(std::move(description)),
                                  rtc::make_ref_counted<SetRemoteObserver>(std::move(done)));
    }
    void add_ice_candidate(std::shared_ptr<bridge::IceCandidate> candidate, Done done) override {
        auto copy = static_cast<const BridgeIceCandidate&>(*candidate).copy();
        pc_->AddIceCandidate(std::move(copy), [done = std::make_shared<Done>(std::move(done))](webrtc::RTCError e) {
            if (auto d = std::exchange(*done, nullptr)) d(bridge_error(e));
        });
    }
    void get_stats(StatsDone done) override {
        pc_->GetStats(rtc::make_ref_counted<StatsObserver>(std::move(done)).get());
    }

    std::uint32_t signaling_state() const override { return static_cast<std::uint32_t>(pc_->signaling_state()); }
    std::uint32_t connection_state() const override { return static_cast<std::uint32_t>(pc_->peer_connection_state()); }
    // Runs `f` on the signalling thread and answers what it answers.
    template <class F>
    auto on_signaling(F&& f) const {
        return signaling_->IsCurrent() ? f() : signaling_->BlockingCall(std::forward<F>(f));
    }
    // The engine hands out its own description, which it frees on the signalling
    // thread when a negotiation replaces it: the copy is taken there, not from a
    // pointer that may go while another thread copies it. (On that thread itself the
    // engine allows no blocking call, not even to itself.)
    std::unique_ptr<bridge::SessionDescription> current_local_description() const override {
        return on_signaling([this] { return copy_of(pc_->current_local_description()); });
    }
    std::unique_ptr<bridge::SessionDescription> current_remote_description() const override {
        return on_signaling([this] { return copy_of(pc_->current_remote_description()); });
    }

    [[nodiscard]] std::expected<void, bridge::Failure> set_configuration(
        const bridge::Configuration& configuration) override {
        auto result = pc_->SetConfiguration(engine_configuration(configuration));
        if (!result.ok()) return std::unexpected(failure_text(result));
        return {};
    }

    [[nodiscard]] std::expected<void, bridge::Failure> set_bitrate(const wb::BridgeBitrateSettings& settings) override {
        webrtc::BitrateSettings engine;
        if (settings.min_bitrate_bps) engine.min_bitrate_bps = *settings.min_bitrate_bps;
        if (settings.start_bitrate_bps) engine.start_bitrate_bps = *settings.start_bitrate_bps;
        if (settings.max_bitrate_bps) engine.max_bitrate_bps = *settings.max_bitrate_bps;
        // The library applies the settings to a call that a closed connection no longer
        // has, and stops the program there: a closed connection refuses them instead.
        // Asked on the signalling thread, so no close comes between the test and the call.
        auto result = on_signaling([&] {
            if (pc_->signaling_state() == webrtc::PeerConnectionInterface::kClosed)
                return webrtc::RTCError(webrtc::RTCErrorType::INVALID_STATE, "PeerConnection is closed.");
            return pc_->SetBitrate(engine);
        });
        if (!result.ok()) return std::unexpected(failure_text(result));
        return {};
    }

    void close() override { pc_->Close(); }

    [[nodiscard]] std::expected<std::shared_ptr<bridge::DataChannel>, bridge::Failure> create_data_channel(
        const std::string& label, const wb::DataChannelInit& init) override {
        webrtc::DataChannelInit engine;
        engine.ordered = init.ordered;
        if (init.max_retransmit_time) engine.maxRetransmitTime = *init.max_retransmit_time;
        if (init.max_retransmits) engine.maxRetransmits = *init.max_retransmits;
        engine.protocol = init.protocol;
        engine.negotiated = init.negotiated;
        engine.id = init.id;
        auto made = pc_->CreateDataChannelOrError(label, &engine);
        if (!made.ok()) return std::unexpected(failure_text(made.error()));
        return wrap_data_channel(runtime_, made.MoveValue());
    }

    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpSender>, bridge::Failure> add_track(
        std::shared_ptr<bridge::MediaStreamTrack> track, const std::vector<std::string>& stream_ids) override {
        auto made = pc_->AddTrack(engine_track(*track), stream_ids);
        if (!made.ok()) return std::unexpected(failure_text(made.error()));
        return wrap_sender(runtime_, made.MoveValue());
    }

    [[nodiscard]] std::expected<void, bridge::Failure> remove_track(
        std::shared_ptr<bridge::RtpSender> sender) override {
        auto result = pc_->RemoveTrackOrError(engine_sender(*sender));
        if (!result.ok()) return std::unexpected(failure_text(result));
        return {};
    }

    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver(
        std::shared_ptr<bridge::MediaStreamTrack> track, const wb::RtpTransceiverInit& init) override {
        auto made = on_signaling([&] { return add_transceiver_unless_closed(engine_track(*track), init); });
        if (!made.ok()) return std::unexpected(failure_text(made.error()));
        return wrap_transceiver(runtime_, made.MoveValue());
    }

    [[nodiscard]] std::expected<std::shared_ptr<bridge::RtpTransceiver>, bridge::Failure> add_transceiver_for_media(
        wb::MediaType media, const wb::RtpTransceiverInit& init) override {
        auto made =
            on_signaling([&] { return add_transceiver_unless_closed(static_cast<cricket::MediaType>(media), init); });
        if (!made.ok()) return std::unexpected(failure_text(made.error()));
        return wrap_transceiver(runtime_, made.MoveValue());
    }

    std::vector<std::shared_ptr<bridge::RtpTransceiver>> transceivers() const override {
        std::vector<std::shared_ptr<bridge::RtpTransceiver>> out;
        for (auto& t : pc_->GetTransceivers()) out.push_back(wrap_transceiver(runtime_, t));
        return out;
    }
    std::vector<std::shared_ptr<bridge::RtpReceiver>> receivers() const override {
        std::vector<std::shared_ptr<bridge::RtpReceiver>> out;
        for (auto& r : pc_->GetReceivers()) out.push_back(wrap_receiver(runtime_, r));
        return out;
    }
    std::vector<std::shared_ptr<bridge::RtpSender>> senders() const override {
        std::vector<std::shared_ptr<bridge::RtpSender>> out;
        for (auto& s : pc_->GetSenders()) out.push_back(wrap_sender(runtime_, s));
        return out;
    }

private:
    // The library adds a media section to a closed connection as if it were open, and
    // the caller would wait for a negotiation that never comes: a closed connection
    // refuses it as it refuses a track. Run on the signalling thread, so no close comes
    // between the test and the adding.
    template <typename What>
    webrtc::RTCErrorOr<rtc::scoped_refptr<webrtc::RtpTransceiverInterface>> add_transceiver_unless_closed(
        What what, const wb::RtpTransceiverInit& init) const {
        if (pc_->signaling_state() == webrtc::PeerConnectionInterface::kClosed)
            return webrtc::RTCError(webrtc::RTCErrorType::INVALID_STATE, "PeerConnection is closed.");
        return pc_->AddTransceiver(std::move(what), engine_transceiver_init(init));
    }

    // Closes and lets go of the engine connection, then its observer (the connection
    // calls it until it is gone), then this connection's holds on the factory and the
    // runtime.
    std::move_only_function<void()> release_job(rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc,
                                                std::unique_ptr<NativePeerConnectionObserver> observer) {
        return [pc = std::move(pc), observer = std::move(observer), factory = factory_, runtime = runtime_,
                signaling = signaling_]() mutable {
            // The engine connection goes first: no event can reach the observer after it.
            pc->Close();
            // A peer whose DTLS handshake failed must not make its end abort the program.
            ready_connection_end(*pc, *runtime->network_thread());
            pc = nullptr;
            observer.reset();
            // The factory's last hold is let go of on a thread of its own: it waits on the
            // engine's threads as it ends. (The runtime sees to its own threads itself.)
            if (signaling->IsCurrent() && factory.use_count() == 1)
                std::thread([f = std::move(factory)]() mutable { f.reset(); }).detach();
        };
    }

    // Declared first, so the engine connection is released while the threads still run.
    std::shared_ptr<RtcRuntime> runtime_;
    std::shared_ptr<void> factory_;
    rtc::Thread* signaling_;
    std::unique_ptr<NativePeerConnectionObserver> observer_;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
};

}  // namespace

std::shared_ptr<bridge::PeerConnection> new_bridge_peer_connection(
    std::unique_ptr<NativePeerConnectionObserver> observer, rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc,
    std::shared_ptr<void> factory, std::shared_ptr<RtcRuntime> runtime) {
    return std::make_shared<BridgePeerConnection>(std::move(observer), std::move(pc), std::move(factory),
                                                  std::move(runtime));
}

webrtc::PeerConnectionInterface::RTCConfiguration engine_configuration(const bridge::Configuration& c) {
    webrtc::PeerConnectionInterface::RTCConfiguration out;
    out.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& s : c.ice_servers) {
        webrtc::PeerConnectionInterface::IceServer server;
        server.urls = s.urls;
        server.username = s.username;
        server.password = s.password;
        out.servers.push_back(std::move(server));
    }
    out.type = static_cast<webrtc::PeerConnectionInterface::IceTransportsType>(c.ice_transport_type);
    out.continual_gathering_policy =
        static_cast<webrtc::PeerConnectionInterface::ContinualGatheringPolicy>(c.continual_gathering_policy);
    out.audio_jitter_buffer_max_packets = c.audio_jitter_buffer_max_packets;
    out.audio_jitter_buffer_fast_accelerate = c.audio_jitter_buffer_fast_accelerate;
    out.audio_jitter_buffer_min_delay_ms = c.audio_jitter_buffer_min_delay_ms;
    if (!c.tcp_candidates) out.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
    // This library has no setting for SCTP SNAP: `enable_sctp_snap` reaches nothing, and
    // the data channels' association is negotiated the library's own way.
    return out;
}

}  // namespace oru::media_bridge
