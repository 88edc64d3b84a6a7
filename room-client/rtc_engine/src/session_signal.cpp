#include "session_internal.hpp"

#include "oru/room/rtc_engine/bounds.hpp"

#include "oru/base/log_limit.hpp"
#include "oru/json/reader.hpp"
#include "oru/json/value.hpp"
#include "oru/json/writer.hpp"
#include "oru/room/proto/codec.hpp"
#include "oru/room/proto/debug.hpp"
#include "oru/room/rtc_engine/sdp_munging.hpp"

#include <fmt/format.h>

// The session's handlers of the server's signals and of the peer connections' events,
// and the two tasks that run them one at a time on the session's strand.

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace sr = proto::signal_response;
using session_detail::debug_server_text;
using session_detail::kServerTextShown;
namespace rq = proto::signal_request;
using session_detail::Ok;
using session_detail::raise;

std::optional<wb::SdpType> sdp_type_from(std::string_view text) {
    if (text == "offer") return wb::SdpType::Offer;
    if (text == "pranswer") return wb::SdpType::PrAnswer;
    if (text == "answer") return wb::SdpType::Answer;
    if (text == "rollback") return wb::SdpType::Rollback;
    return std::nullopt;
}

// The library's parse error repeats the line it refused, which the server wrote (a
// candidate or a description of any length): only its start goes into the error.
EngineError sdp_refusal(const wb::SdpParseError& error) {
    return EngineError::internal(
        wb::SdpParseError{base::peer_text(error.line), base::peer_text(error.description)}.text());
}

[[nodiscard]] std::expected<wb::SessionDescription, EngineError> parse_description(
    const proto::SessionDescription& record) {
    auto type = sdp_type_from(record.type);
    if (!type) return std::unexpected(EngineError::internal("invalid SdpType"));
    auto parsed = wb::SessionDescription::parse(record.sdp, *type);
    if (!parsed) return std::unexpected(sdp_refusal(parsed.error()));
    return std::move(*parsed);
}

proto::SignalRequest description_request(std::size_t index, std::string type, std::string sdp) {
    proto::SignalRequest request;
    proto::SessionDescription d{std::move(type), std::move(sdp), 0, {}};
    if (index == rq::Offer)
        request.message.emplace<rq::Offer>(std::move(d));
    else
        request.message.emplace<rq::Answer>(std::move(d));
    return request;
}

// ---- Signal events ----------------------------------------------------------------

// A list in a debug line: "[first, second]", each in its record text form.
template <class R>
std::string list_text_form(const std::vector<R>& records) {
    std::string out = "[";
    for (const auto& record : records) {
        if (out.size() > 1) out += ", ";
        proto::append_text_form(out, record);
    }
    return out + "]";
}

asio::awaitable<Ok> on_answer(std::shared_ptr<RtcSession> s, proto::SessionDescription answer) {
    debug_server_text("received publisher answer", [&] { return proto::text_form(answer); });
    auto declared = sdp_max_message_size(answer.sdp);
    auto size = declared ? std::min<std::uint64_t>(*declared, 64000) : 64000;
    s->data->max_message_size = size;
    session_log()->debug("negotiated data channel max message size: {} bytes", size);
    if (s->single_pc_active) session_store_track_ids(*s, answer.mid_to_track_id, answer.sdp);
    auto description = parse_description(answer);
    if (!description) co_return std::unexpected(description.error());
    auto applied = co_await s->publisher->set_remote_description(std::move(*description));
    if (!applied) co_return applied;
    raise(*s, {se::RefreshPublishingLayers{}});
    // On the single connection the remote tracks arrive on the publisher, and the
    // answer may have brought some without a track event of their own.
    if (s->single_pc_active) {
        auto synthesizing = session_synthesize_media_track(s, s->publisher->peer_connection());
        co_await std::move(synthesizing);
    }
    if (s->fast_publish && std::exchange(s->state().awaiting_answer, false)) {
        session_log()->debug("answer received, notifying negotiation loop");
        s->answer_notify.notify_one();
    }
    co_return Ok{};
}

asio::awaitable<Ok> on_offer(std::shared_ptr<RtcSession> s, proto::SessionDescription offer) {
    if (s->single_pc_active || !s->subscriber) {
        ORU_LOG_LIMITED(session_log(), spdlog::level::warn, "received unexpected offer in single PC mode, ignoring");
        co_return Ok{};
    }
    debug_server_text("received subscriber offer", [&] { return proto::text_form(offer); });
    auto description = parse_description(offer);
    if (!description) co_return std::unexpected(description.error());
    auto applied = co_await s->subscriber->set_remote_description(std::move(*description));
    if (!applied) co_return applied;
    const auto& pc = s->subscriber->peer_connection();
    auto answer = co_await pc.create_answer({}, s->options.timings.library_call);
    if (!answer) co_return std::unexpected(rtc_error(answer.error()));
    auto sdp = answer->to_string();
    auto set = co_await pc.set_local_description(std::move(*answer), s->options.timings.library_call);
    if (!set) co_return std::unexpected(rtc_error(set.error()));
    auto op = s->signal_client->send(description_request(rq::Answer, "answer", std::move(sdp)));
    co_await std::move(op);
    co_return Ok{};
}

asio::awaitable<Ok> on_trickle(std::shared_ptr<RtcSession> s, proto::TrickleRequest trickle) {
    auto target = proto::trickle_target(trickle);
    auto fields = read_ice_candidate_json(trickle.candidate_init);
    if (!fields) co_return std::unexpected(EngineError::internal("invalid ice candidate json"));
    auto candidate = wb::IceCandidate::parse(fields->sdp_mid, fields->sdp_mline_index, fields->candidate);
    if (!candidate) co_return std::unexpected(sdp_refusal(candidate.error()));
    session_log()->debug("remote ice_candidate {} {}", candidate->debug(), enum_debug(target));
    auto* transport = (target == proto::SignalTarget::Subscriber && !s->single_pc_active && s->subscriber)
                          ? s->subscriber.get()
                          : s->publisher.get();
    co_return co_await transport->add_ice_candidate(std::move(*candidate));
}

asio::awaitable<Ok> handle_signal(std::shared_ptr<RtcSession> s, proto::SignalResponse response,
                                  std::shared_ptr<base::SemaphorePermit> budget = nullptr) {
    auto& m = response.message;
    // What the message becomes keeps its share of the stream's budget until the room
    // has taken it, so a server that sends faster than the room handles pauses the
    // reading instead of piling decoded records up in the channels past the session.
    const auto pass = [&](SessionEvent event) {
        event.budget = budget;
        raise(*s, std::move(event));
    };
    switch (m.index()) {
        case sr::Answer: co_return co_await on_answer(s, std::move(std::get<sr::Answer>(m)));
        case sr::Offer: co_return co_await on_offer(s, std::move(std::get<sr::Offer>(m)));
        case sr::Trickle: co_return co_await on_trickle(s, std::move(std::get<sr::Trickle>(m)));
        case sr::Update: {
            auto& participants = std::get<sr::Update>(m).participants;
            if (auto bounded = check_participants(participants); !bounded) co_return bounded;
            if (auto& seen = s->state().seen_identities) {
                for (const auto& p : participants) seen->insert(p.identity);
                // A room holds no more than a message lists, and those who come and go while
                // the resume runs; a server that names more is not listing the room, and
                // what it named cannot say who is absent.
                if (seen->size() > 2 * kMaxParticipantsPerMessage) {
                    session_log()->warn(
                        "the server named more than {} participants during the resume; none is taken out as absent",
                        2 * kMaxParticipantsPerMessage);
                    seen.reset();
                }
            }
            pass({se::ParticipantUpdate{std::move(participants)}});
            break;
        }
        case sr::TrackPublished: {
            auto& published = std::get<sr::TrackPublished>(m);
            std::optional<base::OneshotSender<TrackReply>> waiting;
            auto& pending = s->state().pending_tracks;
            if (auto it = pending.find(published.cid); it != pending.end()) {
                waiting.emplace(std::move(it->second.reply));
                pending.erase(it);
            }
            if (waiting && published.track) {
                (void)std::move(*waiting).send(std::move(*published.track));
            } else if (waiting) {
                // Unusable, and no later answer will come for this cid: the publish ends now
                // with what went wrong rather than as a cancel nobody asked for.
                (void)std::move(*waiting).send(std::unexpected(std::string("the server's answer carried no track")));
            } else {
                session_log()->debug("track published for an unknown cid: {}", published.cid);
            }
            break;
        }
        case sr::SpeakersChanged:
            pass({se::SpeakersChanged{std::move(std::get<sr::SpeakersChanged>(m).speakers)}});
            break;
        case sr::ConnectionQuality:
            pass({se::ConnectionQuality{std::move(std::get<sr::ConnectionQuality>(m).updates)}});
            break;
        case sr::RoomUpdate: {
            auto& room = std::get<sr::RoomUpdate>(m).room;
            if (!room) co_return std::unexpected(EngineError::internal("room update without its room"));
            pass({se::RoomUpdate{std::move(*room)}});
            break;
        }
        case sr::RoomMoved: {
            // The new room's records replace the old ones: refused whole, like an update
            // over a bound, before the room applies any of it.
            auto& moved = std::get<sr::RoomMoved>(m);
            if (moved.participant)
                if (auto bounded = check_participant(*moved.participant); !bounded) co_return bounded;
            if (auto bounded = check_participants(moved.other_participants); !bounded) co_return bounded;
            // A move during a resume: whom the old room's updates named says nothing of
            // the new room, whose list names everyone in it.
            if (auto& seen = s->state().seen_identities) {
                seen->clear();
                for (const auto& p : moved.other_participants) seen->insert(p.identity);
            }
            pass({se::RoomMoved{std::move(moved)}});
            break;
        }
        case sr::TrackSubscribed:
            pass({se::LocalTrackSubscribed{std::move(std::get<sr::TrackSubscribed>(m).track_sid)}});
            break;
        case sr::Mute: {
            auto& mute = std::get<sr::Mute>(m);
            pass({se::TrackMuted{mute.sid, mute.muted}});
            break;
        }
        case sr::RefreshToken:
            pass({se::RefreshToken{signal_client::signal_url(*s->signal_client->inner()),
                                   std::get<sr::RefreshToken>(m)}});
            break;
        case sr::SubscribedQualityUpdate: {
            auto& update = std::get<sr::SubscribedQualityUpdate>(m);
            if (session_log()->should_log(spdlog::level::debug))
                session_log()->debug("received subscribed quality update for track {}: {}",
                                     base::peer_text(update.track_sid),
                                     base::peer_text(list_text_form(update.subscribed_codecs), kServerTextShown));
            pass({se::SubscribedQualityUpdate{std::move(update)}});
            break;
        }
        case sr::MediaSectionsRequirement: {
            // Only the single connection takes the server's receive sections.
            if (!s->single_pc_active || s->subscriber) break;
            const auto& needed = std::get<sr::MediaSectionsRequirement>(m);
            auto adding = session_add_recvonly_transceivers(s, needed.num_audios, needed.num_videos);
            auto added = co_await std::move(adding);
            if (!added) co_return added;
            break;
        }
        case sr::Leave: {
            auto& leave = std::get<sr::Leave>(m);
            debug_server_text("received leave request", [&] { return proto::text_form(leave); });
            // A number the protocol does not name (negative ones too) is a disconnect:
            // a server that says leave in words this side cannot read is not asking it
            // to come back.
            auto action = static_cast<CloseAction>(proto::leave_request_action(leave));
            session_emit_close(*s, "server request to leave", proto::leave_request_reason(leave), 0, action, true);
            break;
        }
        // The server's answers about data tracks go to their managers; one that does
        // not convert is this handler's error and reaches neither.
        case sr::PublishDataTrackResponse: {
            auto response =
                data_track::sfu_publish_response_from_proto(std::move(std::get<sr::PublishDataTrackResponse>(m)));
            if (!response) co_return std::unexpected(EngineError::internal(response.error().message));
            pass({se::LocalDataTrackInput{std::move(*response)}});
            break;
        }
        case sr::UnpublishDataTrackResponse: {
            auto response = data_track::sfu_unpublish_response_from_proto(std::get<sr::UnpublishDataTrackResponse>(m));
            if (!response) co_return std::unexpected(EngineError::internal(response.error().message));
            pass({se::LocalDataTrackInput{std::move(*response)}});
            break;
        }
        case sr::DataTrackSubscriberHandles: {
            auto handles = data_track::sfu_subscriber_handles_from_proto(std::get<sr::DataTrackSubscriberHandles>(m));
            if (!handles) co_return std::unexpected(EngineError::internal(handles.error().message));
            pass({se::RemoteDataTrackInput{data_track::RemoteDataTrackInput{std::move(*handles)}}});
            break;
        }
        case sr::RequestResponse: {
            auto& response = std::get<sr::RequestResponse>(m);
            // The answer to a data-track publish goes to its manager, whoever else waits.
            if (auto refused = data_track::publish_error_from_request_response(response)) {
                pass({se::LocalDataTrackInput{std::move(*refused)}});
                break;
            }
            // An add-track request carries no request id: its refusal names it by the
            // echoed cid, and the publish waiting for it ends at once.
            if (const auto* add = std::get_if<proto::AddTrackRequest>(&response.request)) {
                auto& pending = s->state().pending_tracks;
                if (auto it = pending.find(add->cid); it != pending.end()) {
                    auto waiting = std::move(it->second.reply);
                    pending.erase(it);
                    (void)std::move(waiting).send(std::unexpected(
                        fmt::format("track publication refused: {} ({})", response.message,
                                    enum_debug(static_cast<proto::RequestResponseReason>(response.reason)))));
                    break;
                }
            }
            const auto id = response.request_id;
            (void)s->pending_requests.deliver(id, std::move(response));
            break;
        }
        case sr::StoreDataBlobResponse: {
            auto& stored = std::get<sr::StoreDataBlobResponse>(m);
            const auto id = stored.request_id;
            (void)s->blob_store_waiters.deliver(id, std::move(stored));
            break;
        }
        case sr::GetDataBlobResponse: {
            auto& fetched = std::get<sr::GetDataBlobResponse>(m);
            const auto id = fetched.request_id;
            (void)s->blob_fetch_waiters.deliver(id, std::move(fetched));
            break;
        }
        default: break;  // join, pongs, reconnect and the rest need nothing here
    }
    co_return Ok{};
}

// ---- Peer-connection events ----------------------------------------------------------

void count_change(RtcSession& s, const rtc_event::ConnectionChange& e) {
    session_log()->debug("connection change, {} {}", wb::peer_connection_state_name(e.state), enum_debug(e.target));
    PeerTransport* transport = e.target == proto::SignalTarget::Publisher ? s.publisher.get() : s.subscriber.get();
    if (transport) {
        if (e.state == wb::PeerConnectionState::Connected)
            ++transport->connected_changes;
        else
            ++transport->other_changes;
    }
    s.connection_changed.notify_waiters();
    if (e.state == wb::PeerConnectionState::Failed) {
        session_log()->error("{} pc state failed", enum_debug(e.target));
        session_emit_close(s, "pc_state failed", proto::DisconnectReason::UnknownReason,
                           e.target == proto::SignalTarget::Publisher ? 2 : 3, CloseAction::Resume, false);
    }
}

// ---- The session tasks ------------------------------------------------------------------

// What a handler's failure shows of its error: the engine's own words fit, and any
// text of the server's inside it is cut at the longest.
constexpr std::size_t kHandlerErrorShown = 256;

// A server or a fellow participant can make a handler fail at will (garbage frames,
// refused messages): each kind of handler writes one line per interval, with the count
// of the failures held back, not one line per failure.
asio::awaitable<void> logged_handler(asio::awaitable<Ok> handler, std::string_view what, base::LogLimiter& limiter) {
    auto result = co_await std::move(handler);
    if (!result)
        base::log_limited(limiter, *session_log(), spdlog::level::err, "failed to handle {}: {}", what,
                          base::peer_text(result.error().debug(), kHandlerErrorShown));
}

// What the single connection's answers named the section `mid`; nothing elsewhere.
std::optional<std::string> section_track_id(const RtcSession& s, const std::string& mid) {
    if (!s.single_pc_active) return std::nullopt;
    return session_track_id_for_mid(s, mid);
}

Ok on_data(RtcSession& s, rtc_event::Data& e) {
    if (!e.binary) return std::unexpected(EngineError::internal("text messages aren't supported"));
    auto packet = proto::decode_DataPacket(e.data);
    if (!packet)
        return std::unexpected(
            EngineError::internal(fmt::format("failed to decode data packet: {}", packet.error().text())));
    if (e.kind == DataPacketKind::Reliable && !session_accept_reliable_sequence(*s.data, *packet)) return {};
    if (std::holds_alternative<std::monostate>(packet->value)) return {};
    for (auto& event : data_packet_events(std::move(*packet), e.kind, s.options.e2ee.get())) {
        // Held until the room has handled the event, as the budget counts what waits
        // for the room, not only what waits here.
        event.budget = e.budget;
        if (!s.session_tx.send(std::move(event)))
            session_log()->error("failed to emit incoming data packet: {}", "SendError { .. }");
    }
    return {};
}

asio::awaitable<Ok> handle_rtc(std::shared_ptr<RtcSession> s, RtcEvent event) {
    auto& v = event.value;
    if (auto* e = std::get_if<rtc_event::IceCandidate>(&v)) {
        session_log()->debug("local ice_candidate {} {}", e->ice_candidate.debug(), enum_debug(e->target));
        proto::SignalRequest request;
        request.message.emplace<rq::Trickle>(
            proto::TrickleRequest{candidate_init_json(e->ice_candidate.sdp_mid(), e->ice_candidate.sdp_mline_index(),
                                                      e->ice_candidate.candidate()),
                                  static_cast<std::int32_t>(e->target), false});
        auto op = s->signal_client->send(std::move(request));
        co_await std::move(op);
    } else if (auto* e = std::get_if<rtc_event::ConnectionChange>(&v)) {
        count_change(*s, *e);
    } else if (auto* e = std::get_if<rtc_event::DataChannel>(&v)) {
        bool accepted = s->single_pc_active ? e->target == proto::SignalTarget::Publisher
                                            : e->target == proto::SignalTarget::Subscriber;
        auto label = e->data_channel.label();
        if (!accepted) {
            // Its messages were forwarded from the start; a channel the session does not take stays silent.
            e->data_channel.on_message({});
            e->data_channel.on_buffered_amount_change({});
            co_return Ok{};
        }
        auto& state = s->state();
        if (label == "_lossy")
            state.remote_lossy = std::move(e->data_channel);
        else if (label == "_reliable")
            state.remote_reliable = std::move(e->data_channel);
        else if (label == "_data_track") {
            install_data_track_handler(e->data_channel, s, s->strand().get_inner_executor());
            state.remote_data_track = std::move(e->data_channel);
        }
    } else if (auto* e = std::get_if<rtc_event::Offer>(&v)) {
        session_log()->debug("sending publisher offer: {}", e->offer.debug());
        auto op = s->signal_client->send(description_request(rq::Offer, "offer", e->offer.to_string()));
        co_await std::move(op);
    } else if (auto* e = std::get_if<rtc_event::Track>(&v)) {
        if (e->streams.empty()) co_return Ok{};
        auto stream = e->streams.front();
        if (const auto& mid = e->mid; mid && !mid->empty()) {
            // Shared with the synthesis, so each pair is announced once.
            if (!s->state().emitted_track_mids.emplace(*mid, stream.id()).second) co_return Ok{};
            raise(*s, {se::MediaTrack{e->track, stream, e->transceiver, section_track_id(*s, *mid), mid}});
            co_return Ok{};
        }
        raise(*s, {se::MediaTrack{e->track, stream, e->transceiver, std::nullopt, std::nullopt}});
    } else if (auto* e = std::get_if<rtc_event::Data>(&v)) {
        co_return on_data(*s, *e);
    } else if (std::holds_alternative<rtc_event::ReliableDataOverrun>(v)) {
        // A reliable message was lost on this connection, and the ones after it with it:
        // a new connection and the room's state from its join are sound again.
        session_log()->error("reliable data arrived faster than the room took it in; reconnecting");
        session_emit_close(*s, "reliable data overrun", proto::DisconnectReason::UnknownReason, 0,
                           CloseAction::Reconnect, false);
    } else if (auto* e = std::get_if<rtc_event::DataChannelBufferedAmountChange>(&v)) {
        if (!s->dc_tx.send(DataChannelEvent{dc_event::BufferedAmountChange{e->sent, e->kind}}))
            session_log()->error("failed to send dc_event buffer_amount_change: {}", "channel closed");
    } else if (auto* e = std::get_if<rtc_event::LocalCandidatesRemoved>(&v)) {
        // The address the connection (and most likely the signalling stream) ran over
        // is gone: the resume's ICE restart moves both to the new one at once, instead
        // of waiting for the connection to fail and the pings to time out.
        session_log()->info("network changed: {} local candidate(s) of the {} connection withdrawn, restarting ICE",
                            e->candidates.size(),
                            e->target == proto::SignalTarget::Publisher ? "publisher" : "subscriber");
        raise(*s, {se::Close{"network changed", proto::DisconnectReason::UnknownReason,
                             static_cast<std::uint32_t>(proto::ReconnectReason::RrSwitchCandidate), CloseAction::Resume,
                             true, true}});
    }
    co_return Ok{};
}

// The watchdog's description of a server's message: its kind and, where the server
// decides how much it holds, a count (its whole text can run to tens of megabytes).
WatchedEvent watched(const proto::SignalResponse& message) {
    const auto kind = proto::message_kind(message);
    const auto& m = message.message;
    switch (m.index()) {
        case sr::Join: return {kind, {}, "participants", std::get<sr::Join>(m).other_participants.size()};
        case sr::Answer: return {kind, {}, "sdp bytes", std::get<sr::Answer>(m).sdp.size()};
        case sr::Offer: return {kind, {}, "sdp bytes", std::get<sr::Offer>(m).sdp.size()};
        case sr::Trickle: {
            const auto& trickle = std::get<sr::Trickle>(m);
            return {kind, proto::trickle_target(trickle) == proto::SignalTarget::Publisher ? "publisher" : "subscriber",
                    "candidate bytes", trickle.candidate_init.size()};
        }
        case sr::Update: return {kind, {}, "participants", std::get<sr::Update>(m).participants.size()};
        case sr::SpeakersChanged: return {kind, {}, "speakers", std::get<sr::SpeakersChanged>(m).speakers.size()};
        case sr::ConnectionQuality: return {kind, {}, "updates", std::get<sr::ConnectionQuality>(m).updates.size()};
        case sr::RoomMoved: return {kind, {}, "participants", std::get<sr::RoomMoved>(m).other_participants.size()};
        case sr::MediaSectionsRequirement: {
            const auto& sections = std::get<sr::MediaSectionsRequirement>(m);
            return {kind, {}, "sections", std::uint64_t{sections.num_audios} + sections.num_videos};
        }
        default: return {kind};
    }
}

asio::awaitable<void> run_signal_task(std::shared_ptr<RtcSession> s, signal_client::SignalEventReceiver events,
                                      CloseSignal close) {
    static base::LogLimiter signal_failures;
    auto* input = &events;
    for (;;) {
        auto next = co_await next_event(input, close);
        if (next.kind == NextEvent<signal_client::SignalEvent>::Kind::closed) break;
        if (next.kind == NextEvent<signal_client::SignalEvent>::Kind::ended) {
            input = nullptr;
            continue;
        }
        auto& event = next.event->value;
        if (auto* closed = std::get_if<signal_client::SignalEvent::Close>(&event)) {
            if (!s->state().closed)
                session_emit_close(*s, fmt::format("signal client closed: {}", proto::debug_quoted(closed->reason)),
                                   proto::DisconnectReason::UnknownReason, 1, CloseAction::Resume, false);
            continue;
        }
        auto& held = std::get<signal_client::SignalEvent::Message>(event);
        auto& message = held.response;
        const auto what = watched(message);
        std::shared_ptr<base::SemaphorePermit> budget;
        if (held.budget) budget = std::make_shared<base::SemaphorePermit>(std::move(*held.budget));
        auto outcome = co_await run_watched(
            logged_handler(handle_signal(s, std::move(message), std::move(budget)), "signal", signal_failures),
            session_log(), "signal_event taking too much time: {}", what, s->options.timings);
        if (outcome.kind == HandlerOutcome::Kind::failed) {
            // A handler that broke leaves the session in an unknown state: start over
            // rather than leave the following events unread.
            session_log()->error("signal event handler panicked: {}", outcome.failure);
            session_emit_close(*s, fmt::format("signal event handler panicked: {}", outcome.failure),
                               proto::DisconnectReason::UnknownReason, 0, CloseAction::Reconnect, false);
            break;
        }
        if (outcome.kind == HandlerOutcome::Kind::overran)
            session_emit_close(*s, "signal event handler timed out", proto::DisconnectReason::UnknownReason, 0,
                               CloseAction::Resume, false);
    }
    session_log()->debug("closing signal_task");
}

asio::awaitable<void> run_rtc_session_task(std::shared_ptr<RtcSession> s, base::ChannelReceiver<RtcEvent> events,
                                           CloseSignal close) {
    static base::LogLimiter rtc_failures;
    auto* input = &events;
    for (;;) {
        auto next = co_await next_event(input, close);
        if (next.kind == NextEvent<RtcEvent>::Kind::closed) break;
        if (next.kind == NextEvent<RtcEvent>::Kind::ended) {
            input = nullptr;
            continue;
        }
        const auto what = next.event->watched();
        auto outcome =
            co_await run_watched(logged_handler(handle_rtc(s, std::move(*next.event)), "rtc event", rtc_failures),
                                 session_log(), "rtc_event is taking too much time: {}", what, s->options.timings);
        if (outcome.kind == HandlerOutcome::Kind::failed) {
            session_log()->error("rtc event handler panicked: {}", outcome.failure);
            session_emit_close(*s, fmt::format("rtc event handler panicked: {}", outcome.failure),
                               proto::DisconnectReason::UnknownReason, 0, CloseAction::Reconnect, false);
            break;
        }
        if (outcome.kind == HandlerOutcome::Kind::overran)
            session_emit_close(*s, "rtc event handler timed out", proto::DisconnectReason::UnknownReason, 0,
                               CloseAction::Resume, false);
    }
    session_log()->debug("rtc_session_task closed");
}

asio::awaitable<void> remember_track(std::shared_ptr<RtcSession> s, proto::AddTrackRequest request,
                                     base::OneshotSender<TrackReply> reply,
                                     std::shared_ptr<const std::atomic<bool>> abandoned, bool& taken) {
    auto& state = s->state();
    if (state.tracks_refused) {
        taken = true;
        (void)std::move(reply).send(std::unexpected(std::string(session_closed_before_answer)));
        co_return;
    }
    auto cid = request.cid;
    RtcSession::State::PendingTrack asked{std::move(reply), std::move(request), std::move(abandoned)};
    auto [it, inserted] = state.pending_tracks.try_emplace(std::move(cid), std::move(asked));
    if (!inserted) {
        const auto& waiting = it->second;
        // The earlier publish of the track is cancelled, or gone, without having forgotten
        // its ask yet: the track is not asked for twice, this ask is the one that waits.
        if (waiting.reply.is_closed() || (waiting.abandoned && waiting.abandoned->load())) {
            it->second = std::move(asked);
            inserted = true;
        }
    }
    taken = inserted;
    co_return;
}

asio::awaitable<std::set<std::string>> waiting_tracks(std::shared_ptr<RtcSession> s) {
    std::set<std::string> cids;
    for (const auto& [cid, pending] : s->state().pending_tracks) cids.insert(cid);
    co_return cids;
}

asio::awaitable<std::vector<proto::AddTrackRequest>> track_requests(std::shared_ptr<RtcSession> s,
                                                                    std::set<std::string> cids) {
    std::vector<proto::AddTrackRequest> requests;
    const auto& pending = s->state().pending_tracks;
    for (const auto& cid : cids)
        if (auto it = pending.find(cid); it != pending.end()) requests.push_back(it->second.request);
    co_return requests;
}

asio::awaitable<void> drop_track(std::shared_ptr<RtcSession> s, std::string cid) {
    s->state().pending_tracks.erase(cid);
    co_return;
}

asio::awaitable<void> start_watching(std::shared_ptr<RtcSession> s) {
    s->state().seen_identities.emplace();
    co_return;
}

asio::awaitable<std::optional<std::set<std::string>>> take_seen(std::shared_ptr<RtcSession> s) {
    co_return std::exchange(s->state().seen_identities, std::nullopt);
}

asio::awaitable<SessionSyncView> sync_view(std::shared_ptr<RtcSession> s) {
    const auto& state = s->state();
    co_return SessionSyncView{state.publisher_negotiation_requested, state.remote_reliable, state.remote_lossy};
}

}  // namespace

// The tasks run on the strand whatever executor spawned them.
asio::awaitable<void> signal_task(std::shared_ptr<RtcSession> s, signal_client::SignalEventReceiver events,
                                  CloseSignal close) {
    auto& session = *s;
    co_await on_strand(session, run_signal_task(std::move(s), std::move(events), std::move(close)));
}

asio::awaitable<void> rtc_session_task(std::shared_ptr<RtcSession> s, base::ChannelReceiver<RtcEvent> events,
                                       CloseSignal close) {
    auto& session = *s;
    co_await on_strand(session, run_rtc_session_task(std::move(s), std::move(events), std::move(close)));
}

asio::awaitable<Ok> session_on_signal_event(std::shared_ptr<RtcSession> session, proto::SignalResponse response) {
    auto& s = *session;
    co_return co_await on_strand(s, handle_signal(std::move(session), std::move(response)));
}

asio::awaitable<Ok> session_on_rtc_event(std::shared_ptr<RtcSession> session, RtcEvent event) {
    auto& s = *session;
    co_return co_await on_strand(s, handle_rtc(std::move(session), std::move(event)));
}

asio::awaitable<bool> session_expect_track(std::shared_ptr<RtcSession> session, proto::AddTrackRequest request,
                                           base::OneshotSender<TrackReply> reply,
                                           std::shared_ptr<const std::atomic<bool>> abandoned) {
    bool taken = false;
    auto& s = *session;
    co_await on_strand(
        s, remember_track(std::move(session), std::move(request), std::move(reply), std::move(abandoned), taken));
    co_return taken;
}

asio::awaitable<std::set<std::string>> session_waiting_tracks(std::shared_ptr<RtcSession> session) {
    auto& s = *session;
    co_return co_await on_strand(s, waiting_tracks(std::move(session)));
}

asio::awaitable<std::vector<proto::AddTrackRequest>> session_track_requests(std::shared_ptr<RtcSession> session,
                                                                            std::set<std::string> cids) {
    auto& s = *session;
    co_return co_await on_strand(s, track_requests(std::move(session), std::move(cids)));
}

asio::awaitable<void> session_forget_track(std::shared_ptr<RtcSession> session, std::string cid) {
    auto& s = *session;
    co_await on_strand(s, drop_track(std::move(session), std::move(cid)));
}

asio::awaitable<void> session_watch_identities(std::shared_ptr<RtcSession> session) {
    auto& s = *session;
    co_await on_strand(s, start_watching(std::move(session)));
}

asio::awaitable<std::optional<std::set<std::string>>> session_take_identities(std::shared_ptr<RtcSession> session) {
    auto& s = *session;
    co_return co_await on_strand(s, take_seen(std::move(session)));
}

asio::awaitable<SessionSyncView> session_sync_view(std::shared_ptr<RtcSession> session) {
    auto& s = *session;
    co_return co_await on_strand(s, sync_view(std::move(session)));
}

asio::awaitable<SessionDescriptions> session_descriptions(std::shared_ptr<RtcSession> session) {
    using Both = std::pair<std::optional<wb::SessionDescription>, std::optional<wb::SessionDescription>>;
    const auto bound = session->options.timings.library_call;
    auto read = [](const wb::PeerConnection& on_library) {
        return Both{on_library.current_local_description(), on_library.current_remote_description()};
    };
    SessionDescriptions out;
    auto reading = session->publisher->peer_connection().in_library(read, "current_description", bound);
    if (auto publisher = co_await std::move(reading)) {
        out.publisher_local = std::move(publisher->first);
        out.publisher_remote = std::move(publisher->second);
    } else {
        session_log()->warn("the publisher's descriptions: {}", publisher.error().message);
    }
    if (session->subscriber) {
        auto reading_subscriber = session->subscriber->peer_connection().in_library(read, "current_description", bound);
        if (auto subscriber = co_await std::move(reading_subscriber)) {
            out.subscriber_local = std::move(subscriber->first);
            out.subscriber_remote = std::move(subscriber->second);
        } else {
            session_log()->warn("the subscriber's descriptions: {}", subscriber.error().message);
        }
    }
    co_return out;
}

// A response's value as the RPC client takes it: a payload, or an error; a response
// without a value or with a compressed one becomes error 1500.
se::RpcResponse rpc_response_event(proto::RpcResponse response) {
    se::RpcResponse out{std::move(response.request_id), std::nullopt, std::nullopt};
    auto application_error = [](std::string data) {
        return proto::RpcError{1500, "Application error in method handler", std::move(data)};
    };
    switch (response.value.index()) {
        case 1: out.payload = std::move(std::get<1>(response.value)); break;
        case 2: out.error = std::move(std::get<2>(response.value)); break;
        case 3: out.error = application_error("Compressed RPC responses are not supported"); break;
        default: out.error = application_error("RPC response carried no value"); break;
    }
    return out;
}

namespace {

// Whether one of the candidate's three fields is given more than once: the value tree
// keeps only the last of equal keys, so the repeat is looked for in the text itself.
bool repeats_a_candidate_field(std::string_view text) {
    static constexpr std::string_view fields[] = {"sdpMid", "sdpMLineIndex", "candidate"};
    json::JsonReader reader(text);
    if (reader.peek() != '{') return false;
    auto object = reader.begin_object();
    if (!object) return false;
    bool seen[std::size(fields)] = {};
    for (;;) {
        auto key = object->next_key();
        if (!key || !*key) return false;
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            if (**key != fields[i]) continue;
            if (seen[i]) return true;
            seen[i] = true;
        }
        if (!object->skip()) return false;
    }
}

}  // namespace

std::optional<IceCandidateJson> read_ice_candidate_json(std::string_view text) {
    auto json = json::Value::parse(text);
    if (!json || repeats_a_candidate_field(text)) return std::nullopt;
    const json::Value* mid = json->find("sdpMid");
    const json::Value* index = json->find("sdpMLineIndex");
    const json::Value* candidate = json->find("candidate");
    std::optional<std::int64_t> mline;
    if (index && index->kind() == json::Value::Kind::u64 && index->as_u64() <= 0x7fffffff)
        mline = static_cast<std::int64_t>(index->as_u64());
    if (index && index->kind() == json::Value::Kind::i64) mline = index->as_i64();
    if (!mid || !mline || !candidate || !mid->is_string() || !candidate->is_string() || *mline < INT32_MIN ||
        *mline > INT32_MAX)
        return std::nullopt;
    return IceCandidateJson{mid->as_string(), static_cast<std::int32_t>(*mline), candidate->as_string()};
}

std::string candidate_init_json(std::string_view mid, std::int32_t mline_index, std::string_view candidate) {
    std::string out = "{\"sdpMid\":";
    json::append_escaped(out, mid);
    out += fmt::format(",\"sdpMLineIndex\":{},\"candidate\":", mline_index);
    json::append_escaped(out, candidate);
    return out + "}";
}

std::vector<TrackKey> update_emitted_tracks(std::set<TrackKey>& emitted, const std::vector<TrackKey>& present) {
    std::set<TrackKey> wanted(present.begin(), present.end());
    std::erase_if(emitted, [&](const TrackKey& key) { return !wanted.contains(key); });
    std::vector<TrackKey> fresh;
    for (const auto& key : present)
        if (emitted.insert(key).second) fresh.push_back(key);
    return fresh;
}

asio::awaitable<void> session_synthesize_media_track(std::shared_ptr<RtcSession> session, wb::PeerConnection pc) {
    struct Candidate {
        wb::MediaStream stream;
        wb::MediaStreamTrack track;
        wb::RtpTransceiver transceiver;
    };
    struct Found {
        std::vector<TrackKey> keys;  // the first stream seen for a key wins
        std::map<TrackKey, Candidate> candidates;
    };
    // The transceivers, receivers and streams are read where the library runs: each
    // read from here would wait until its signalling thread is free.
    auto gather = [](const wb::PeerConnection& on_library) {
        Found found;
        for (auto& transceiver : on_library.transceivers()) {
            auto mid = transceiver.mid();
            if (!mid) continue;
            auto receiver = transceiver.receiver();
            auto track = receiver.track();
            if (!track) continue;
            for (auto& stream : receiver.streams()) {
                TrackKey key{*mid, stream.id()};
                if (found.candidates.try_emplace(key, Candidate{stream, *track, transceiver}).second)
                    found.keys.push_back(key);
            }
        }
        return found;
    };
    auto reading = pc.in_library(std::move(gather), "transceivers", session->options.timings.library_call);
    auto found = co_await std::move(reading);
    if (!found) {
        session_log()->warn("the remote tracks after an answer: {}", found.error().message);
        co_return;
    }
    for (const auto& key : update_emitted_tracks(session->state().emitted_track_mids, found->keys)) {
        session_log()->debug("blink-diff: synthesizing MediaTrack for mid={}, stream_id={}", key.first, key.second);
        auto& c = found->candidates.at(key);
        raise(*session,
              {se::MediaTrack{c.track, c.stream, c.transceiver, section_track_id(*session, key.first), key.first}});
    }
}

std::optional<std::string> session_track_id_for_mid(const RtcSession& session, const std::string& mid) {
    const auto& ids = session.state().track_ids_by_mid;
    auto it = ids.find(mid);
    if (it == ids.end()) return std::nullopt;
    return it->second;
}

void session_store_track_ids(RtcSession& session, const std::map<std::string, std::string>& mid_to_track_id,
                             std::string_view answer_sdp) {
    auto& ids = session.state().track_ids_by_mid;
    // A stopped section that a new track takes over comes back under a new mid, so a
    // long session sees more mids than it has sections at once: the names of sections
    // the answer no longer carries go, or the bound below would in the end refuse the
    // new ones. An answer without mids leaves the table as it is.
    std::set<std::string_view> present;
    constexpr std::string_view mid_line = "a=mid:";
    for (std::size_t at = answer_sdp.find(mid_line); at != std::string_view::npos;
         at = answer_sdp.find(mid_line, at + mid_line.size())) {
        if (at != 0 && answer_sdp[at - 1] != '\n') continue;
        const auto from = at + mid_line.size();
        const auto end = answer_sdp.find_first_of("\r\n", from);
        present.insert(answer_sdp.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    }
    if (!present.empty()) std::erase_if(ids, [&](const auto& entry) { return !present.contains(entry.first); });
    // A server may send answers without end: the map holds what the connection can
    // have, one entry for each of its sections (it takes no more than
    // `kMaxMediaSections`; sections the answer no longer carries went above), each a
    // short mid and a server's track id (held to a track record's text bound). What
    // lies beyond names no section of ours.
    std::size_t refused = 0;
    for (const auto& [mid, track_id] : mid_to_track_id) {
        if (mid.size() > kMaxTrackTextBytes || track_id.size() > kMaxTrackTextBytes) {
            ++refused;
            continue;
        }
        if (auto it = ids.find(mid); it != ids.end()) {
            it->second = track_id;
        } else if (ids.size() < kMaxMediaSections) {
            ids.emplace(mid, track_id);
        } else {
            ++refused;
        }
    }
    if (refused > 0)
        ORU_LOG_LIMITED(session_log(), spdlog::level::warn,
                        "an answer named {} track ids past the {} sections a connection takes or over {} bytes; "
                        "they are not kept",
                        refused, kMaxMediaSections, kMaxTrackTextBytes);
}

}  // namespace oru::room::rtc_engine
