#include "oru/room/rtc_engine/peer_transport.hpp"
#include "logs.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/room/rtc_engine/bounds.hpp"
#include "oru/room/rtc_engine/sdp_munging.hpp"
#include "oru/webrtc_binding/unsent_streams.hpp"
#include "oru/webrtc_binding/candidate_budget.hpp"
#include "oru/webrtc_binding/media_sections.hpp"

#include <fmt/format.h>

namespace oru::room::rtc_engine {
namespace {

namespace wb = webrtc_binding;

// With their leading space: a codec name as an rtpmap line gives it, not any text that
// merely ends the same way.
constexpr std::string_view video_codec_markers[] = {" VP8/90000", " VP9/90000", " AV1/90000", " H264/90000",
                                                    " H265/90000"};

std::string optional_debug(const std::optional<std::uint64_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// One line a while for all refusals, whichever bound refused the candidate.
void refuse_candidate(SignalTarget target, wb::RemoteCandidateBudget::Verdict verdict,
                      const wb::RemoteCandidateBudget::Limits& limits) {
    ORU_LOG_LIMITED(transport_log(), spdlog::level::warn, "{}: remote ICE candidate refused: {}", enum_debug(target),
                    wb::refusal_reason(verdict, limits));
}

}  // namespace

EngineError rtc_error(wb::RtcError error) { return EngineError{engine_error::Rtc{std::move(error)}}; }

boost::asio::awaitable<std::expected<void, EngineError>> set_configuration_off_runtime(
    const wb::PeerConnection& pc, wb::RtcConfiguration configuration, std::chrono::milliseconds bound) {
    // Named, then awaited: g++ 12 destroys a temporary argument of a coroutine twice
    // when the call sits in a co_await expression.
    auto apply = [configuration = std::move(configuration)](const wb::PeerConnection& on_library) {
        return on_library.set_configuration(configuration);
    };
    auto setting = pc.in_library(std::move(apply), "set_configuration", bound);
    auto set = co_await std::move(setting);
    if (!set) co_return std::unexpected(rtc_error(std::move(set.error())));
    if (!*set) co_return std::unexpected(rtc_error(std::move(set->error())));
    co_return std::expected<void, EngineError>{};
}

PeerTransport::PeerTransport(wb::PeerConnection pc, SignalTarget target, bool single_pc, EngineTimings timings,
                             std::shared_ptr<const base::Clock> clock)
    : pc_(std::move(pc)),
      target_(target),
      timings_(timings),
      clock_(std::move(clock)),
      recvonly_munging_(single_pc),
      remote_budget_({.per_generation = kMaxRemoteCandidates, .burst = kMaxRemoteCandidates}) {}

bool PeerTransport::has_room_for_ice_restart() const {
    return wb::RemoteCandidateBudget::room_for_restart(remote_budget_.limits(), remote_candidates_taken());
}

void PeerTransport::set_on_offer(std::function<void(wb::SessionDescription)> on_offer) {
    std::lock_guard lock(on_offer_mutex_);
    on_offer_ = std::move(on_offer);
}

namespace {

// The mid that tags the description's bundle group (its first), if it has one.
std::optional<std::string> bundle_tag(std::string_view sdp) {
    constexpr std::string_view group = "a=group:BUNDLE ";
    const auto at = sdp.find(group);
    if (at == std::string_view::npos) return std::nullopt;
    const auto from = at + group.size();
    const auto end = sdp.find_first_of(" \r\n", from);
    auto tag = sdp.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    if (tag.empty()) return std::nullopt;
    return std::string(tag);
}

}  // namespace

void PeerTransport::stop_before_next_offer(wb::RtpTransceiver section, std::function<bool()> still_unused) {
    std::lock_guard lock(to_stop_mutex_);
    to_stop_.push_back(ToStop{std::move(section), std::move(still_unused)});
}

void PeerTransport::set_start_bitrate_inputs(std::optional<std::uint64_t> target_bps, bool cap_only,
                                             std::optional<std::chrono::nanoseconds> connection_setup) {
    // Only read while an offer is made, under the state lock; set before the offer.
    start_bitrate_target_bps_ = target_bps;
    start_bitrate_cap_only_ = cap_only;
    connection_setup_time_ = connection_setup;
}

boost::asio::awaitable<std::optional<std::uint32_t>> PeerTransport::set_video_target(
    std::optional<std::uint64_t> target_bps, bool screen_share) {
    auto guard = co_await state_lock_.lock();
    start_bitrate_target_bps_ = target_bps;
    start_bitrate_cap_only_ = screen_share;
    if (start_bitrate_applied_) co_return std::nullopt;
    co_return compute_start_bitrate_kbps(start_bitrate_target_bps_, start_bitrate_cap_only_, connection_setup_time_);
}

boost::asio::awaitable<std::expected<void, EngineError>> PeerTransport::add_ice_candidate(wb::IceCandidate candidate) {
    {
        auto guard = co_await state_lock_.lock();
        // Kept here, not asked of the library: asking waits for its signalling thread,
        // which a flood like this one keeps busy.
        if (!last_remote_ || restarting_ice_) {
            if (pending_candidates_.size() >= kMaxRemoteCandidates) {
                refuse_candidate(target_, wb::RemoteCandidateBudget::Verdict::generation_full, remote_budget_.limits());
                co_return std::expected<void, EngineError>{};
            }
            pending_candidates_.push_back(std::move(candidate));
            co_return std::expected<void, EngineError>{};
        }
        // Each candidate the library takes makes the next one dearer, across
        // descriptions and ICE restarts: a flood of them, in one go or spread over many
        // descriptions, would hold its threads, and with them this side's calls, for
        // minutes.
        auto verdict = remote_budget_.admit(clock_->now(), candidate.candidate());
        remote_taken_ = remote_budget_.taken();
        if (verdict != wb::RemoteCandidateBudget::Verdict::taken) {
            refuse_candidate(target_, verdict, remote_budget_.limits());
            co_return std::expected<void, EngineError>{};
        }
    }
    auto added = co_await pc_.add_ice_candidate(std::move(candidate), timings_.library_call);
    if (!added) co_return std::unexpected(rtc_error(added.error()));
    co_return std::expected<void, EngineError>{};
}

boost::asio::awaitable<std::expected<void, EngineError>> PeerTransport::set_remote_description(
    wb::SessionDescription description) {
    bool offer_again = false;
    {
        auto guard = co_await state_lock_.lock();
        const auto now = clock_->now();
        const auto offered = description.to_string();
        // Counted first: a description refused here must not spend the budgets below.
        const auto ours =
            pending_local_offer_ ? wb::media_sections(pending_local_offer_->to_string()) : offered_sections_;
        if (auto refused = remote_sections_refusal(wb::media_sections(offered), description.sdp_type(), ours))
            co_return std::unexpected(EngineError::internal(fmt::format("{}: {}", enum_debug(target_), *refused)));
        if (!remote_budget_.may_describe(offered, now, restarting_ice_)) {
            const auto& limits = remote_budget_.limits();
            co_return std::unexpected(EngineError::internal(
                fmt::format("{}: remote ICE restart refused: more than {} at once, one more each {} s",
                            enum_debug(target_), limits.restart_burst,
                            std::chrono::duration_cast<std::chrono::seconds>(limits.restart_refill).count())));
        }
        // The candidates a description lists cost the library what trickled ones do:
        // those past the budget are left out, and the description still goes in.
        auto listed = remote_budget_.take_described(offered, now);
        remote_taken_ = remote_budget_.taken();
        if (listed.cut) {
            ORU_LOG_LIMITED(transport_log(), spdlog::level::warn,
                            "{}: {} remote ICE candidates of a description refused: {}", enum_debug(target_),
                            listed.dropped, wb::refusal_reason(listed.verdict, remote_budget_.limits()));
            auto parsed = wb::SessionDescription::parse(*listed.cut, description.sdp_type());
            if (!parsed) co_return std::unexpected(EngineError::internal(parsed.error().text()));
            description = std::move(*parsed);
        }
        if (pending_local_offer_) {
            auto offer = std::move(*pending_local_offer_);
            pending_local_offer_.reset();
            auto set = co_await pc_.set_local_description(std::move(offer), timings_.library_call);
            if (!set) co_return std::unexpected(rtc_error(set.error()));
            offered_sections_ = ours;
        }
        auto munged = munge_ptime(std::move(description));
        auto kept = munged.clone();
        auto text = kept.to_string();
        auto applied = co_await pc_.set_remote_description(std::move(munged), timings_.library_call);
        if (!applied) co_return std::unexpected(rtc_error(applied.error()));
        remote_budget_.described(text);
        last_remote_ = std::move(kept);
        auto pending = std::move(pending_candidates_);
        pending_candidates_.clear();
        for (auto& candidate : pending) {
            auto verdict = remote_budget_.admit(clock_->now(), candidate.candidate());
            remote_taken_ = remote_budget_.taken();
            if (verdict != wb::RemoteCandidateBudget::Verdict::taken) {
                refuse_candidate(target_, verdict, remote_budget_.limits());
                continue;
            }
            auto line = candidate.candidate();
            auto added = co_await pc_.add_ice_candidate(std::move(candidate), timings_.library_call);
            if (!added) {
                ORU_LOG_LIMITED(transport_log(), spdlog::level::warn, "{}: failed to add pending ice candidate {}: {}",
                                enum_debug(target_), base::peer_text(line), base::peer_text(added.error().text()));
            }
        }
        restarting_ice_ = false;
        offer_again = std::exchange(renegotiate_, false);
    }
    if (offer_again) co_return co_await munge_offer_sdp({});
    co_return std::expected<void, EngineError>{};
}

boost::asio::awaitable<std::expected<void, EngineError>> PeerTransport::munge_offer_sdp(OfferRequest request) {
    auto guard = co_await state_lock_.lock();
    co_return co_await offer_locked(request);
}

boost::asio::awaitable<std::expected<std::string, EngineError>> PeerTransport::create_initial_offer() {
    const wb::OfferOptions options{false, false, false};
    auto created = co_await pc_.create_offer(options, timings_.library_call);
    if (!created) co_return std::unexpected(rtc_error(created.error()));
    auto offer = std::move(*created);
    auto text = offer.to_string();
    auto guard = co_await state_lock_.lock();
    if (recvonly_munging_) {
        auto munged = munge_recvonly(text);
        if (munged != text) {
            if (auto parsed = wb::SessionDescription::parse(munged, offer.sdp_type())) {
                offer = std::move(*parsed);
                text = std::move(munged);
            }
        }
    }
    pending_local_offer_ = std::move(offer);
    co_return text;
}

boost::asio::awaitable<std::expected<void, EngineError>> PeerTransport::offer_locked(OfferRequest request) {
    if (request.ice_restart) restarting_ice_ = true;
    if (pending_local_offer_) {
        // The join's offer is still out: offer again once its answer is in.
        renegotiate_ = true;
        co_return std::expected<void, EngineError>{};
    }
    switch (pc_.reported_signaling_state()) {
        case wb::SignalingState::HaveLocalOffer: {
            if (request.ice_restart && last_remote_) {
                // Our offer is still out: the answer we hold brings the connection back
                // to stable, so the restart's offer can be made now.
                auto applying = pc_.set_remote_description(last_remote_->clone(), timings_.library_call);
                auto again = co_await std::move(applying);
                if (!again) co_return std::unexpected(rtc_error(again.error()));
                break;
            }
            renegotiate_ = true;
            co_return std::expected<void, EngineError>{};
        }
        case wb::SignalingState::Closed:
            transport_log()->warn("peer connection is closed, cannot create offer");
            co_return std::expected<void, EngineError>{};
        default: break;
    }
    // No offer is out now: the sections of removed tracks may stop.
    std::vector<wb::RtpTransceiver> stopping;
    {
        std::vector<ToStop> asked;
        {
            std::lock_guard lock(to_stop_mutex_);
            asked.swap(to_stop_);
        }
        for (auto& entry : asked)
            if (!entry.still_unused || entry.still_unused()) stopping.push_back(std::move(entry.section));
    }
    if (!stopping.empty()) {
        auto stop = [stopping = std::move(stopping)](const wb::PeerConnection& on_library) {
            // The bundle's first section carries the connection's transport: rejected, the
            // track that takes its place next brings a transport of its own, which restarts
            // ICE each time (and the answerer's restarts are rationed). That one stays.
            const auto local = on_library.current_local_description();
            const auto tag = local ? bundle_tag(local->to_string()) : std::nullopt;
            for (const auto& section : stopping) {
                if (tag && section.mid() == tag) continue;
                if (auto stopped = section.stop(); !stopped)
                    transport_log()->warn("the removed track's media section stays: {}", stopped.error().text());
            }
            return true;
        };
        auto stopped = co_await pc_.in_library(std::move(stop), "stop_transceivers", timings_.library_call);
        if (!stopped) transport_log()->warn("removed tracks' media sections stay: {}", stopped.error().text());
    }
    const wb::OfferOptions options{request.ice_restart, false, false};
    auto created = co_await pc_.create_offer(options, timings_.library_call);
    if (!created) co_return std::unexpected(rtc_error(created.error()));
    auto offer = std::move(*created);
    auto text = offer.to_string();

    auto rewrite = [&](std::string munged, std::string_view warning) {
        if (munged == text) return false;
        auto parsed = wb::SessionDescription::parse(munged, offer.sdp_type());
        if (!parsed) {
            transport_log()->warn(fmt::runtime(warning), parsed.error().text());
            return false;
        }
        offer = std::move(*parsed);
        text = std::move(munged);
        return true;
    };
    if (recvonly_munging_) rewrite(munge_recvonly(text), "Failed to parse recvonly-munged SDP: {}");
    rewrite(munge_stereo(text), "Failed to parse stereo-munged SDP, using original: {}");
    // A sender taken off stays in the connection (its section receive-only or
    // inactive); without its stream lines the library lets its encoder go.
    rewrite(wb::without_unsent_streams(text), "Failed to parse SDP without its unsent streams, using original: {}");

    bool carries_start_bitrate = false;
    bool has_video = std::any_of(std::begin(video_codec_markers), std::end(video_codec_markers),
                                 [&](std::string_view marker) { return text.find(marker) != std::string::npos; });
    if (has_video && !start_bitrate_applied_) {
        if (auto start = compute_start_bitrate_kbps(start_bitrate_target_bps_, start_bitrate_cap_only_,
                                                    connection_setup_time_)) {
            std::optional<std::uint64_t> setup_ms;
            if (connection_setup_time_)
                setup_ms = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(*connection_setup_time_).count());
            transport_log()->info("Applying x-google-start-bitrate={} kbps (target_bps={}, connection_setup_ms={})",
                                  *start, optional_debug(start_bitrate_target_bps_), optional_debug(setup_ms));
            auto munged = munge_start_bitrate(text, *start);
            if (munged == text) {
                transport_log()->debug("SDP munging produced no changes");
            } else {
                transport_log()->debug("SDP munged successfully for video codec");
                carries_start_bitrate =
                    rewrite(std::move(munged), "Failed to parse munged SDP, falling back to original offer: {}");
            }
        }
    }
    auto set = co_await pc_.set_local_description(offer.clone(), timings_.library_call);
    if (!set) co_return std::unexpected(rtc_error(set.error()));
    offered_sections_ = wb::media_sections(text);
    if (carries_start_bitrate) start_bitrate_applied_ = true;
    {
        std::lock_guard lock(on_offer_mutex_);
        if (on_offer_) on_offer_(std::move(offer));
    }
    offers_made_.send(offers_made_.borrow() + 1);
    co_return std::expected<void, EngineError>{};
}

boost::asio::awaitable<void> PeerTransport::close() { return close(timings_.library_call); }

boost::asio::awaitable<void> PeerTransport::close(std::chrono::milliseconds bound) {
    // Never waits for a negotiation in progress: the join's offer is let go only when
    // the lock is free at once, so a late answer does not apply it to a closed transport.
    if (auto guard = state_lock_.try_lock()) pending_local_offer_.reset();
    auto closing = pc_.in_library(
        [](const wb::PeerConnection& on_library) {
            on_library.close();
            return true;
        },
        "close", std::min(bound, timings_.library_call));
    if (auto closed = co_await std::move(closing); !closed)
        transport_log()->warn("closing the peer connection: {}", closed.error().text());
}

}  // namespace oru::room::rtc_engine
