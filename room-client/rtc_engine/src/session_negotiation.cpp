#include "session_internal.hpp"

#include "oru/room/rtc_engine/engine.hpp"

#include "oru/room/rtc_engine/bounds.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// The publisher's negotiation: debounced, or with fast publish one offer loop at a
// time; and the receive-only sections the single connection takes, and gives back
// when their remote track goes. All on the strand.

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;

asio::awaitable<void> negotiate_now(std::shared_ptr<RtcSession> s) {
    auto negotiated = co_await s->publisher->munge_offer_sdp({});
    if (!negotiated) session_log()->error("failed to negotiate the publisher: {}", negotiated.error().text());
}

// Waits for the answer to the offer just sent, the time limit or the session's close.
// A permit stored by an answer that came after an earlier pass gave up waiting does
// not count: this pass's answer is the one that clears the awaiting flag.
asio::awaitable<bool> wait_for_answer(const std::shared_ptr<RtcSession>& s) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, s->options.timings.answer_wait);
    for (;;) {
        if (!s->state().awaiting_answer) co_return true;
        if (s->state().closed) co_return false;
        asio::steady_timer timer(executor, deadline.expiry());
        auto first = co_await (s->answer_notify.notified() || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                               s->close_notifier.notified());
        if (first.index() == 1) co_return !s->state().awaiting_answer;
    }
}

asio::awaitable<void> session_negotiation_loop(std::shared_ptr<RtcSession> s) {
    using State = RtcSession::NegotiationState;
    for (;;) {
        session_log()->debug("negotiating the publisher (fast mode)");
        s->state().awaiting_answer = true;
        auto negotiated = co_await s->publisher->munge_offer_sdp({});
        if (!negotiated) {
            session_log()->error("failed to negotiate the publisher: {}", negotiated.error().text());
            s->state().awaiting_answer = false;
        } else {
            session_log()->debug("offer sent, waiting for answer...");
            bool answered = co_await wait_for_answer(s);
            if (answered) {
                session_log()->debug("answer received successfully");
            } else {
                session_log()->debug("timeout waiting for answer");
                s->state().awaiting_answer = false;
            }
        }
        auto& state = s->state();
        if (state.negotiation == State::RetryPending && !state.closed) {
            session_log()->debug("retrying negotiation");
            state.negotiation = State::Negotiating;
            continue;
        }
        session_log()->debug("negotiation completed");
        // Both in one step, so a request that comes after this finds Idle with no loop
        // marked running and starts a new one.
        state.negotiation = State::Idle;
        state.negotiation_task_running = false;
        co_return;
    }
}

void fast_negotiation(const std::shared_ptr<RtcSession>& s) {
    using State = RtcSession::NegotiationState;
    auto& state = s->state();
    if (state.awaiting_answer) {
        session_log()->debug("already waiting for answer, marking for retry");
        state.negotiation = State::RetryPending;
        return;
    }
    switch (state.negotiation) {
        case State::Negotiating:
            session_log()->debug("queue_negotiation: marking for retry");
            state.negotiation = State::RetryPending;
            return;
        case State::RetryPending: session_log()->debug("queue_negotiation: already pending retry"); return;
        case State::Idle: break;
    }
    if (std::exchange(state.negotiation_task_running, true)) {
        session_log()->debug("queue_negotiation: task already running, marking for retry");
        state.negotiation = State::RetryPending;
        return;
    }
    session_log()->debug("queue_negotiation: starting new negotiation");
    state.negotiation = State::Negotiating;
    (void)base::spawn_detached(s->strand(), session_negotiation_loop(s), "rtc_engine::rtc_session",
                               "publisher negotiation");
}

void negotiation_requested(const std::shared_ptr<RtcSession>& session) {
    auto& state = session->state();
    state.publisher_negotiation_requested = true;
    session_log()->debug("publisher_negotiation_needed: fast_publish={}", session->fast_publish);
    if (session->fast_publish) {
        fast_negotiation(session);
        return;
    }
    if (state.negotiation_debouncer && state.negotiation_debouncer->trigger()) return;
    std::weak_ptr<RtcSession> weak = session;
    state.negotiation_debouncer =
        Debouncer::spawn(session->strand(), std::chrono::milliseconds(150), [weak]() -> asio::awaitable<void> {
            if (auto s = weak.lock()) {
                session_log()->debug("negotiating the publisher (debounced)");
                co_await negotiate_now(std::move(s));
            }
        });
}

}  // namespace

void queue_negotiation(const std::shared_ptr<RtcSession>& session) {
    // At once on the strand; from elsewhere after what the strand already has queued.
    asio::dispatch(session->strand(), [session] { negotiation_requested(session); });
}

[[nodiscard]] std::expected<void, EngineError> add_transceiver(const wb::PeerConnection& pc, std::uint32_t audio,
                                                               std::uint32_t video) {
    for (auto [media, count] : {std::pair{wb::MediaType::Audio, audio}, std::pair{wb::MediaType::Video, video}}) {
        for (std::uint32_t i = 0; i < count; ++i) {
            auto added = pc.add_transceiver_for_media(
                media, wb::RtpTransceiverInit{wb::RtpTransceiverDirection::RecvOnly, {}, {}});
            if (!added) return std::unexpected(rtc_error(added.error()));
        }
    }
    return {};
}

asio::awaitable<std::expected<void, EngineError>> add_transceiver_off_runtime(const wb::PeerConnection& pc,
                                                                              std::uint32_t audio, std::uint32_t video,
                                                                              bool bounded,
                                                                              std::chrono::milliseconds bound) {
    // The count and the additions in one job, so nothing lands between them.
    auto add = [audio, video, bounded](const wb::PeerConnection& on_library) -> std::expected<void, EngineError> {
        if (bounded) {
            if (auto room = check_media_sections(on_library, audio, video); !room) return room;
        }
        return add_transceiver(on_library, audio, video);
    };
    auto adding = pc.in_library(std::move(add), "add_transceiver", bound);
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(rtc_error(std::move(added.error())));
    co_return std::move(*added);
}

asio::awaitable<std::expected<void, EngineError>> session_add_recvonly_transceivers(std::shared_ptr<RtcSession> session,
                                                                                    std::uint32_t audio,
                                                                                    std::uint32_t video) {
    session_log()->debug("MediaSectionsRequirement: adding {} audio and {} video recvonly transceivers", audio, video);
    auto adding = add_transceiver_off_runtime(session->publisher->peer_connection(), audio, video, true,
                                              session->options.timings.library_call);
    auto added = co_await std::move(adding);
    if (!added) co_return added;
    // Once they are there: the offer this asks for carries them.
    queue_negotiation(session);
    co_return std::expected<void, EngineError>{};
}

namespace {

// On the strand: whether the section `mid` still carries `track_sid` or nothing the
// server named, so stopping it loses no other track.
bool section_left_to(const RtcSession& s, const std::string& mid, const std::string& track_sid) {
    auto named = session_track_id_for_mid(s, mid);
    return !named || *named == track_sid;
}

}  // namespace

void RtcEngine::release_remote_track(std::string receiver_track_id, std::string track_sid) {
    (void)base::spawn_detached(
        executor_,
        [](std::weak_ptr<RtcEngine> weak, std::string receiver_id, std::string sid) -> asio::awaitable<void> {
            std::shared_ptr<RtcSession> s;
            {
                auto engine = weak.lock();
                if (!engine) co_return;
                auto gate = co_await engine->wait_for_reconnect_gate();
                if (!gate) co_return;
                s = engine->session();
            }
            // Two connections: the server's offer stops the section itself.
            if (!s || !s->single_pc_active || !s->publisher) co_return;
            // Looked for on this session's connection: a track that came over a session a
            // restart replaced has no section here.
            auto find =
                [receiver_id](
                    const wb::PeerConnection& on_library) -> std::optional<std::pair<wb::RtpTransceiver, std::string>> {
                for (auto& transceiver : on_library.transceivers()) {
                    auto track = transceiver.receiver().track();
                    if (!track || track->id() != receiver_id) continue;
                    auto mid = transceiver.mid();
                    if (!mid) return std::nullopt;
                    return std::pair{transceiver, std::move(*mid)};
                }
                return std::nullopt;
            };
            auto finding = s->publisher->peer_connection().in_library(std::move(find), "remote_section",
                                                                      s->options.timings.library_call);
            auto found = co_await std::move(finding);
            if (!found || !*found) co_return;
            auto [section, mid] = std::move(**found);
            asio::dispatch(s->strand(),
                           [s, section = std::move(section), mid = std::move(mid), sid = std::move(sid)]() mutable {
                               if (s->state().closed || !section_left_to(*s, mid, sid)) return;
                               // Asked again right before the offer: an answer that comes first may have
                               // put another track into the section.
                               std::weak_ptr<RtcSession> weak = s;
                               auto still_unused = [weak, mid, sid] {
                                   auto held = weak.lock();
                                   if (!held || !held->strand().running_in_this_thread()) return true;
                                   return section_left_to(*held, mid, sid);
                               };
                               s->publisher->stop_before_next_offer(std::move(section), std::move(still_unused));
                               queue_negotiation(s);
                           });
        }(weak_from_this(), std::move(receiver_track_id), std::move(track_sid)),
        "rtc_engine", "remote track release");
}

}  // namespace oru::room::rtc_engine
