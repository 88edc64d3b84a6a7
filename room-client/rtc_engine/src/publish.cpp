// What the room's publishing needs of the engine: the add-track exchange with the
// server, the publisher's senders and the negotiation they call for.

#include "oru/base/log.hpp"
#include "oru/room/rtc_engine/bounds.hpp"
#include "oru/room/rtc_engine/engine.hpp"
#include "oru/room/rtc_engine/marking_cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;

const std::shared_ptr<spdlog::logger>& publish_log() {
    static const auto log = base::logger("rtc_engine::peer_transport");
    return log;
}

// An ask the server has not answered is forgotten on every way out of the publish that
// did not bring its answer: a cancel, a coroutine destroyed mid-wait, a wait cut short.
// Left in the session's table it would refuse every later ask of the track as already
// published for as long as the server stays silent, and a resume would ask the server
// for it again on nobody's behalf.
class UnansweredAsk {
public:
    UnansweredAsk(std::shared_ptr<RtcSession> session, std::string cid)
        : session_(std::move(session)), cid_(std::move(cid)) {}
    UnansweredAsk(const UnansweredAsk&) = delete;
    UnansweredAsk& operator=(const UnansweredAsk&) = delete;
    ~UnansweredAsk() {
        if (!session_) return;
        // The table is the strand's, and is never touched from inside whatever the strand
        // is running now. By the time this runs there a later ask of the same track may
        // hold the cid: only an entry whose receiver is gone is this one.
        const auto strand = session_->strand();
        asio::post(strand, [s = std::move(session_), cid = std::move(cid_)] {
            auto& pending = s->state().pending_tracks;
            if (auto it = pending.find(cid); it != pending.end() && it->second.reply.is_closed()) pending.erase(it);
        });
    }
    // The entry is gone already, or was never this ask's.
    void settled() { session_.reset(); }

private:
    std::shared_ptr<RtcSession> session_;
    std::string cid_;
};

// A sender is made by a job on the library's thread, which still runs after its waiter
// has gone (a cancel, a coroutine destroyed mid-wait, a wait cut short by its bound).
// A sender made for nobody would stay on the publisher for good and put the track on a
// second sender at its next publish: the job makes none once its waiter has gone, takes
// down one it made meanwhile, and one it handed over that never reached the waiter is
// taken down when the waiter leaves.
class SenderHandoff {
public:
    // On the library's thread, before the job makes anything.
    bool waiter_gone() {
        std::lock_guard lock(mutex_);
        return gone_;
    }
    // On the library's thread, once the job made `section`: false when the waiter has
    // gone meanwhile, and the job takes it down itself.
    bool hand_over(const wb::RtpTransceiver& section) {
        std::lock_guard lock(mutex_);
        if (gone_) return false;
        unclaimed_ = section;
        return true;
    }
    // On the waiter's side, with the sender in hand.
    void claimed() {
        std::lock_guard lock(mutex_);
        unclaimed_.reset();
    }
    // On the waiter's side, on every way out: what was handed over and not claimed.
    std::optional<wb::RtpTransceiver> leave() {
        std::lock_guard lock(mutex_);
        gone_ = true;
        return std::exchange(unclaimed_, std::nullopt);
    }

private:
    std::mutex mutex_;
    bool gone_ = false;
    std::optional<wb::RtpTransceiver> unclaimed_;
};

// A track's kind as a type of the protocol names it: 1 video, 2 a data track, any other
// value audio.
std::string_view track_type_kind(std::int32_t type) {
    if (type == 1) return "video";
    if (type == 2) return "data";
    return "audio";
}

// How a refusal names the kind a server answered: "kind video", or "unknown track type 7".
std::string answered_kind_text(std::int32_t type) {
    if (type >= 0 && type <= 2) return fmt::format("kind {}", track_type_kind(type));
    return fmt::format("unknown track type {}", type);
}

// Takes a section that was never offered off the publisher on the library's thread: its
// track is removed and the section stopped, so no later negotiation carries it.
void drop_unoffered_section(const wb::PeerConnection& on_library, const wb::RtpTransceiver& section) {
    if (auto removed = on_library.remove_track(section.sender()); !removed)
        publish_log()->warn("an abandoned sender stays: {}", removed.error().message);
    if (auto stopped = section.stop(); !stopped)
        publish_log()->debug("an abandoned sender's section stays: {}", stopped.error().message);
}

// The waiter's end of a handoff, left on every way out of the sender's making.
class SenderWaiter {
public:
    SenderWaiter(std::shared_ptr<SenderHandoff> handoff, std::shared_ptr<RtcSession> session)
        : handoff_(std::move(handoff)), session_(std::move(session)) {}
    SenderWaiter(const SenderWaiter&) = delete;
    SenderWaiter& operator=(const SenderWaiter&) = delete;
    ~SenderWaiter() {
        auto orphan = handoff_->leave();
        if (!orphan || !session_->publisher) return;
        session_->publisher->peer_connection().post_in_library(
            [section = std::move(*orphan)](const wb::PeerConnection& on_library) {
                drop_unoffered_section(on_library, section);
            });
    }

private:
    std::shared_ptr<SenderHandoff> handoff_;
    std::shared_ptr<RtcSession> session_;
};

}  // namespace

asio::awaitable<std::expected<RtcEngine::AnsweredTrack, EngineError>> RtcEngine::add_track(
    proto::AddTrackRequest request) {
    std::shared_ptr<RtcSession> s;
    {
        // Only the wait for a running reconnect: the gate is let go before the answer
        // is awaited, so a reconnect never waits up to the time limit behind us.
        auto gate = co_await wait_for_reconnect_gate();
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        s = session();
    }
    if (!s) co_return std::unexpected(EngineError::connection("engine is closed"));
    // A cancelled publish takes a few turns of the executor to unwind and forget its
    // ask, and the same track published again at once (a camera turned off and on) may
    // reach the session's table first: the mark, made in the cancel itself, tells the
    // table that this ask waits for nobody any more, so the new one takes its place
    // instead of being refused as a second publish of the track.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto asking = ask_for_track(std::move(s), std::move(request), abandoned);
    co_return co_await marking_cancel(std::move(asking), std::move(abandoned));
}

asio::awaitable<std::expected<RtcEngine::AnsweredTrack, EngineError>> RtcEngine::ask_for_track(
    std::shared_ptr<RtcSession> s, proto::AddTrackRequest request, std::shared_ptr<std::atomic<bool>> abandoned) {
    using namespace asio::experimental::awaitable_operators;
    const auto cid = request.cid;
    const auto asked_kind = track_type_kind(request.type);
    // Made before the reply's receiver, so that the receiver is gone when it looks.
    UnansweredAsk unanswered(s, cid);
    auto [tx, rx] = base::make_oneshot<std::expected<proto::TrackInfo, std::string>>();
    if (!co_await session_expect_track(s, request, std::move(tx), std::move(abandoned))) {
        unanswered.settled();
        co_return std::unexpected(EngineError::track_already_published());
    }
    auto letting_go = let_go_overtaken_publishes({cid});
    co_await std::move(letting_go);
    proto::SignalRequest add;
    add.message.emplace<proto::signal_request::AddTrack>(std::move(request));
    auto sending = s->signal_client->send(std::move(add));
    co_await std::move(sending);

    asio::steady_timer limit(co_await asio::this_coro::executor, timings_.publish_timeout);
    auto first = co_await (rx.receive() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Whoever ended the wait with a value, or without one, took the entry out.
    if (first.index() == 0) {
        unanswered.settled();
        auto& info = std::get<0>(first);
        if (info && *info) {
            // A track keeps the kind it was made with: an answer naming another would have
            // its sender set up, and the track announced from then on, as what it is not.
            // No other answer comes for the ask, so the publish fails and the track is free.
            if (const auto answered_kind = track_type_kind((*info)->type); answered_kind != asked_kind) {
                // A type the protocol gives no kind is named by its number: calling it audio
                // would tell whoever reads the error that the server said audio.
                const auto answered = answered_kind_text((*info)->type);
                publish_log()->warn("the server answered the publish of {} track {} with {}; it is not published",
                                    asked_kind, cid, answered);
                co_return std::unexpected(EngineError::internal(
                    fmt::format("track publication answered with {} for a track of kind {}", answered, asked_kind)));
            }
            co_return AnsweredTrack{std::move(**info), s};
        }
        if (info) co_return std::unexpected(EngineError::internal(std::move(info->error())));
        // Only the track's removal takes the entry away without an answer.
        co_return std::unexpected(EngineError::internal("track publication cancelled"));
    }
    co_await session_forget_track(s, cid);
    unanswered.settled();
    co_return std::unexpected(
        EngineError::internal("track publication timed out, no response received from the server"));
}

asio::awaitable<void> RtcEngine::let_go_overtaken_publishes(std::set<std::string> cids) {
    std::vector<std::shared_ptr<RtcSession>> replaced;
    {
        std::shared_lock lock(state_mutex_);
        for (const auto& weak : state_.replaced_sessions)
            if (auto old = weak.lock(); old && old != state_.session) replaced.push_back(std::move(old));
    }
    for (const auto& old : replaced)
        for (const auto& cid : cids) {
            auto forgetting = session_forget_track(old, cid);
            co_await std::move(forgetting);
        }
}

asio::awaitable<std::set<std::string>> RtcEngine::publishes_on_replaced_sessions(std::set<std::string> cids) {
    std::vector<std::shared_ptr<RtcSession>> replaced;
    {
        std::shared_lock lock(state_mutex_);
        for (const auto& weak : state_.replaced_sessions)
            if (auto old = weak.lock(); old && old != state_.session) replaced.push_back(std::move(old));
    }
    std::set<std::string> waiting;
    for (const auto& old : replaced) {
        auto asking = session_waiting_tracks(old);
        for (auto& cid : co_await std::move(asking))
            if (cids.contains(cid)) waiting.insert(std::move(cid));
    }
    co_return waiting;
}

asio::awaitable<std::expected<wb::RtpTransceiver, EngineError>> RtcEngine::create_sender(
    wb::MediaStreamTrack track, std::vector<wb::RtpEncodingParameters> encodings, std::vector<std::string> stream_ids,
    std::optional<VideoSenderSetup> video, std::optional<std::weak_ptr<RtcSession>> answered_on) {
    auto gate = co_await wait_for_reconnect_gate();
    if (!gate) co_return std::unexpected(std::move(gate.error()));
    auto s = session();
    if (!s) co_return std::unexpected(EngineError::connection("engine is closed"));
    // Checked under the gate, so no restart can come between the check and the sender.
    if (answered_on && answered_on->lock() != s)
        co_return std::unexpected(EngineError::connection("the session that answered the publish was replaced"));
    std::optional<std::uint32_t> start_kbps;
    if (video) {
        std::uint64_t sum = 0;
        for (const auto& e : encodings) sum += e.max_bitrate.value_or(0);
        auto setting = s->publisher->set_video_target(sum == 0 ? std::nullopt : std::optional<std::uint64_t>(sum),
                                                      video->screen_share);
        start_kbps = co_await std::move(setting);
    }
    // The sender and its set-up are made on the library's signalling thread, in one
    // job: from here each call would wait until that thread is free.
    auto handoff = std::make_shared<SenderHandoff>();
    SenderWaiter waiter(handoff, s);
    auto add = [track = std::move(track), stream_ids = std::move(stream_ids), encodings = std::move(encodings),
                video = std::move(video), factory = factory_, start_kbps, handoff](
                   const wb::PeerConnection& on_library) mutable -> std::expected<wb::RtpTransceiver, EngineError> {
        if (handoff->waiter_gone()) return std::unexpected(EngineError::internal("the sender's publish has ended"));
        if (auto room = check_sender_room(on_library); !room) return std::unexpected(std::move(room.error()));
        // The start bitrate in the offer reaches the estimate only with the answer, after
        // the encoder has begun at the library's low default and cut the picture down
        // for it, which it then wins back only slowly: the estimate starts there now.
        if (start_kbps)
            if (auto set = on_library.set_bitrate({.start_bitrate_bps = std::uint64_t{*start_kbps} * 1000}); !set)
                publish_log()->debug("start bitrate: {}", set.error().message);
        auto added = on_library.add_transceiver(
            track,
            wb::RtpTransceiverInit{wb::RtpTransceiverDirection::SendOnly, std::move(stream_ids), std::move(encodings)});
        if (!added) return std::unexpected(rtc_error(added.error()));
        if (video) {
            added->sender().set_video_encoder_backend(video->encoder_backend);
            if (video->order_codecs && factory) {
                auto codecs = video->order_codecs(factory->sender_capabilities(wb::MediaType::Video).codecs);
                auto preferred = added->set_codec_preferences(codecs);
                if (!preferred) {
                    // No offer has carried the section yet: left on the publisher, it would
                    // go out with the next one sending a track that no publication holds
                    // and nothing can take down.
                    drop_unoffered_section(on_library, *added);
                    return std::unexpected(rtc_error(preferred.error()));
                }
            }
        }
        if (!handoff->hand_over(*added)) {
            drop_unoffered_section(on_library, *added);
            return std::unexpected(EngineError::internal("the sender's publish has ended"));
        }
        return std::move(*added);
    };
    auto adding =
        s->publisher->peer_connection().in_library(std::move(add), "add_transceiver", s->options.timings.library_call);
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(rtc_error(std::move(added.error())));
    if (*added) handoff->claimed();
    co_return std::move(*added);
}

namespace {

// Runs `remove` (the library's answer to a removal) on the publisher's signalling thread.
template <typename F>
asio::awaitable<std::expected<void, EngineError>> remove_in_library(const std::shared_ptr<RtcSession>& s, F remove,
                                                                    std::optional<CloseDeadline> by = std::nullopt) {
    auto bound = s->options.timings.library_call;
    if (by) bound = std::min(bound, close_time_left(*by));
    auto removing = s->publisher->peer_connection().in_library(std::move(remove), "remove_track", bound);
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(rtc_error(std::move(removed.error())));
    if (!*removed) co_return std::unexpected(rtc_error(std::move(removed->error())));
    co_return std::expected<void, EngineError>{};
}

}  // namespace

asio::awaitable<std::expected<void, EngineError>> RtcEngine::remove_sender(wb::RtpSender sender) {
    // On whatever session is current, at once: taking a track down never waits for a
    // reconnect, and the renegotiation it asks for waits instead.
    auto s = session();
    if (!s) co_return std::unexpected(EngineError::connection("engine is closed"));
    // A publish of the same track that still waits for the server ends cancelled.
    if (auto track = sender.track()) co_await session_forget_track(s, track->id());
    auto remove = [sender = std::move(sender)](const wb::PeerConnection& on_library) {
        return on_library.remove_track(sender);
    };
    co_return co_await remove_in_library(s, std::move(remove));
}

namespace {

// Whether an offer has carried the section: its mid is given when an offer of ours that
// holds it is applied, and that offer goes to the server right after.
asio::awaitable<bool> section_offered(const std::shared_ptr<RtcSession>& s, const wb::RtpTransceiver& section) {
    auto asking = s->publisher->peer_connection().in_library(
        [section](const wb::PeerConnection&) { return section.mid().has_value(); }, "transceiver_mid",
        s->options.timings.library_call);
    auto offered = co_await std::move(asking);
    // Unanswered: the removal goes on as it would have.
    co_return !offered || *offered;
}

}  // namespace

asio::awaitable<void> RtcEngine::offer_before_removal(std::shared_ptr<RtcSession> s, wb::RtpTransceiver section,
                                                      std::string track_id) {
    using namespace asio::experimental::awaitable_operators;
    // Counted from before the look, so an offer made meanwhile is not missed.
    auto offers = s->publisher->offers_made();
    if (co_await section_offered(s, section)) co_return;
    asio::steady_timer limit(co_await asio::this_coro::executor, timings_.unoffered_removal_wait);
    // An offer already being made when the section came may not hold it: a few rounds.
    for (int round = 0; round < 3; ++round) {
        publisher_negotiation_needed();
        auto woke = co_await (offers.changed() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() != 0 || !std::get<0>(woke)) break;
        if (co_await section_offered(s, section)) co_return;
    }
    base::logger("rtc_engine::rtc_session")
        ->warn("track {} is taken down before an offer carried it; the server may still list it", track_id);
}

asio::awaitable<std::expected<void, EngineError>> RtcEngine::remove_sender(wb::RtpTransceiver section,
                                                                           std::string track_id, bool server_keeps,
                                                                           std::optional<CloseDeadline> by) {
    auto s = session();
    if (!s) co_return std::unexpected(EngineError::connection("engine is closed"));
    co_await session_forget_track(s, track_id);
    // The server lists the track since it answered its AddTrack, and learns of its end
    // only from an offer that stops sending it: a section no offer carried goes out once.
    if (server_keeps) co_await offer_before_removal(s, section, track_id);
    // The section's sender is asked on the library's thread, where the removal runs.
    // The section is stopped too, before the next offer: a section left in place only
    // without its track stays in every later negotiation, so that each camera or share
    // started again would add one for good (memory, work on every offer, and in the end
    // the media section limit); a stopped one is rejected and the next track added takes
    // it over. The track is off once removed: a section that cannot stop only stays.
    auto remove = [section](const wb::PeerConnection& on_library) { return on_library.remove_track(section.sender()); };
    auto removed = co_await remove_in_library(s, std::move(remove), by);
    if (removed) s->publisher->stop_before_next_offer(std::move(section));
    co_return removed;
}

void RtcEngine::publisher_negotiation_needed() {
    (void)base::spawn_detached(
        executor_,
        [](std::weak_ptr<RtcEngine> weak) -> asio::awaitable<void> {
            auto engine = weak.lock();
            if (!engine) co_return;
            auto gate = co_await engine->wait_for_reconnect_gate();
            if (!gate) co_return;
            if (auto s = engine->session()) queue_negotiation(s);
        }(weak_from_this()),
        "rtc_engine", "publisher negotiation");
}

asio::awaitable<std::expected<void, EngineError>> RtcEngine::send_request(proto::SignalRequest request) {
    auto gate = co_await wait_for_reconnect_gate();
    if (!gate) co_return std::unexpected(std::move(gate.error()));
    auto s = session();
    if (!s || !s->signal_client) co_return std::unexpected(EngineError::connection("engine is closed"));
    auto op = s->signal_client->send(std::move(request));
    co_await std::move(op);
    co_return std::expected<void, EngineError>{};
}

asio::awaitable<void> RtcEngine::send_request_direct(proto::SignalRequest request) {
    auto s = session();
    if (!s || !s->signal_client) co_return;
    auto op = s->signal_client->send(std::move(request));
    co_await std::move(op);
}

}  // namespace oru::room::rtc_engine
