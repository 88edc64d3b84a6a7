#pragma once

// One peer connection of a session with its offer state: remote candidates wait until
// a remote description is there, an offer asked for while one is outstanding is made
// once the answer arrives, and each local offer is rewritten (receive-only sections in
// single-connection mode, stereo Opus, the start bitrate of the first video offer).

#include "oru/base/async_mutex.hpp"
#include "oru/base/clock.hpp"
#include "oru/base/watch.hpp"
#include "oru/room/rtc_engine/records.hpp"
#include "oru/room/rtc_engine/watchdog.hpp"
#include "oru/webrtc_binding/candidate_budget.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace oru::room::rtc_engine {

struct OfferRequest {
    bool ice_restart = false;
};

class PeerTransport {
public:
    // `clock` times the remote candidates' budget.
    PeerTransport(webrtc_binding::PeerConnection pc, SignalTarget target, bool single_pc, EngineTimings timings,
                  std::shared_ptr<const base::Clock> clock = base::system_clock());

    const webrtc_binding::PeerConnection& peer_connection() const { return pc_; }
    SignalTarget target() const { return target_; }

    void set_on_offer(std::function<void(webrtc_binding::SessionDescription)> on_offer);
    // How many offers this side has applied and handed on to the server; a receiver
    // wakes at each new one.
    base::WatchReceiver<std::uint64_t> offers_made() const { return offers_made_.subscribe(); }
    // Stops a section whose track was taken off, right before the next offer is made, so
    // that offer rejects it and a later track may take it over. Not sooner: an answer to
    // an offer that holds the section may still be on its way, and the library cannot
    // apply one to a section stopped meanwhile. With `still_unused`, asked right before
    // that offer, the section stays when it answers false (another track came into it
    // meanwhile).
    void stop_before_next_offer(webrtc_binding::RtpTransceiver section, std::function<bool()> still_unused = nullptr);
    // Start-bitrate inputs of the next video offer.
    void set_start_bitrate_inputs(std::optional<std::uint64_t> target_bps, bool cap_only,
                                  std::optional<std::chrono::nanoseconds> connection_setup);
    // The video target of the next offers (the sum of the senders' bitrates, and
    // whether a screen is shared), set under the state lock offers are made under.
    // Gives the start bitrate (kbit/s) the next video offer will carry, none where it
    // carries none.
    [[nodiscard]] boost::asio::awaitable<std::optional<std::uint32_t>> set_video_target(
        std::optional<std::uint64_t> target_bps, bool screen_share);

    [[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> add_ice_candidate(
        webrtc_binding::IceCandidate candidate);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> set_remote_description(
        webrtc_binding::SessionDescription description);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> munge_offer_sdp(OfferRequest request);
    // The offer that goes with a join on the single-connection path: made (receive-only
    // sections kept as such) and held, not applied, until the server's answer comes, so
    // the candidates it gathers find the session's handlers in place. Answers its text.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, EngineError>> create_initial_offer();
    // Ends the connection on the library's thread and resumes once it has (or after the
    // call's bound): the caller's executor never waits for that thread meanwhile.
    [[nodiscard]] boost::asio::awaitable<void> close();
    // The same, waiting `bound` at most (a close with a deadline).
    [[nodiscard]] boost::asio::awaitable<void> close(std::chrono::milliseconds bound);

    // The remote candidates this connection gave the library in its life.
    std::size_t remote_candidates_taken() const { return remote_taken_.load(); }
    // Whether another ICE restart still finds room for a whole generation of remote
    // candidates; when it does not, only a fresh connection bounds what the library holds.
    // Read without the state lock: a recovery never waits for a negotiation to ask.
    bool has_room_for_ice_restart() const;

    // Reported changes to Connected, and to any other state.
    std::atomic<std::uint32_t> connected_changes{0};
    std::atomic<std::uint32_t> other_changes{0};

private:
    [[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> offer_locked(OfferRequest request);

    webrtc_binding::PeerConnection pc_;
    SignalTarget target_;
    EngineTimings timings_;
    std::shared_ptr<const base::Clock> clock_;
    base::AsyncMutex state_lock_;
    // Under state_lock_:
    bool recvonly_munging_;
    bool renegotiate_ = false;
    bool restarting_ice_ = false;
    bool start_bitrate_applied_ = false;
    // Media sections of the last offer this side gave the library: what the remote
    // side's descriptions are bounded against.
    std::size_t offered_sections_ = 0;
    // Candidates that wait for a remote description, at most kMaxRemoteCandidates.
    std::vector<webrtc_binding::IceCandidate> pending_candidates_;
    // What the remote side may still give the library, in this ICE generation and
    // across restarts.
    webrtc_binding::RemoteCandidateBudget remote_budget_;
    // remote_budget_.taken(), for readers outside the state lock.
    std::atomic<std::size_t> remote_taken_{0};
    std::optional<webrtc_binding::SessionDescription> pending_local_offer_;
    // The last remote description the library took, as it was given to it.
    std::optional<webrtc_binding::SessionDescription> last_remote_;
    std::optional<std::uint64_t> start_bitrate_target_bps_;
    bool start_bitrate_cap_only_ = false;
    std::optional<std::chrono::nanoseconds> connection_setup_time_;

    std::mutex on_offer_mutex_;
    std::function<void(webrtc_binding::SessionDescription)> on_offer_;
    base::WatchSender<std::uint64_t> offers_made_{0};
    std::mutex to_stop_mutex_;
    struct ToStop {
        webrtc_binding::RtpTransceiver section;
        std::function<bool()> still_unused;
    };
    std::vector<ToStop> to_stop_;
};

EngineError rtc_error(webrtc_binding::RtcError error);

// Gives the connection a new configuration on the library's signalling thread: made
// from the caller's executor, the call would hold it until that thread is free.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> set_configuration_off_runtime(
    const webrtc_binding::PeerConnection& pc, webrtc_binding::RtcConfiguration configuration,
    std::chrono::milliseconds bound);

}  // namespace oru::room::rtc_engine
