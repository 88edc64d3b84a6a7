/*
 * Runs one room session over signalling and one or two peer connections. session_connect joins,
 * builds the RtcSession and starts four tasks; session_close ends them and closes the transports.
 * Transport callbacks pass what happens into a channel of RtcEvents, which rtc_session_task
 * handles one by one, as signal_task does for the server's messages, and what the session's owner
 * must know leaves through session_tx. Offers for the publisher are requested through
 * queue_negotiation, which either debounces them or runs a loop that waits for each answer. Waits
 * for a connection sleep on connection_changed and look again after a short tick, and they give up
 * once session_closed is set.
 */
#include "oru/room/rtc_engine/session.hpp"

#include "oru/room/rtc_engine/bounds.hpp"

#include "oru/base/log.hpp"
#include "oru/json/value.hpp"
#include "oru/json/writer.hpp"
#include "oru/room/proto/codec.hpp"
#include "oru/room/proto/debug.hpp"
#include "oru/room/rtc_engine/sdp_munging.hpp"
#include "oru/room/signal_client/region.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace sr = proto::signal_response;
namespace rq = proto::signal_request;
using Ok = std::expected<void, EngineError>;

// A function-local static is created on first use, and C++ makes that initialization thread-safe.
// The same holds for session_log below.
const std::shared_ptr<spdlog::logger>& rtc_events_log() {
    static const auto log = base::logger("rtc_engine::rtc_events");
    return log;
}

const std::shared_ptr<spdlog::logger>& session_log() {
    static const auto log = base::logger("rtc_engine::rtc_session");
    return log;
}

// The result of the send is dropped on purpose: a handler carries on even if nobody takes the
// event any more.
void raise(RtcSession& s, SessionEvent event) { (void)s.session_tx.send(std::move(event)); }

// Matches exact lower-case names. Any other text gives nullopt, which parse_description turns into
// an internal error before the library sees the SDP.
std::optional<wb::SdpType> sdp_type_from(std::string_view text) {
    if (text == "offer") return wb::SdpType::Offer;
    if (text == "pranswer") return wb::SdpType::PrAnswer;
    if (text == "answer") return wb::SdpType::Answer;
    if (text == "rollback") return wb::SdpType::Rollback;
    return std::nullopt;
}

[[nodiscard]] std::expected<wb::SessionDescription, EngineError> parse_description(
    const proto::SessionDescription& record) {
    auto type = sdp_type_from(record.type);
    if (!type) return std::unexpected(EngineError::internal("invalid SdpType"));
    auto parsed = wb::SessionDescription::parse(record.sdp, *type);
    if (!parsed) return std::unexpected(EngineError::internal(parsed.error().text()));
    return std::move(*parsed);
}

// Any index other than Offer builds an Answer, so callers must pass one of these two.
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
        // The text holds only the opening bracket before the first record, so size 1 means that no
        // comma is due.
        if (out.size() > 1) out += ", ";
        proto::append_text_form(out, record);
    }
    return out + "]";
}

// Applies the server's answer to the publisher. The steps depend on each other: the size limit and
// track ids are stored first, then the description is applied, then layers and tracks are
// reported, and the negotiation loop is woken last. A description that does not parse or apply
// returns early with awaiting_answer still set, so in fast mode the loop then runs into its time
// limit.
asio::awaitable<Ok> on_answer(std::shared_ptr<RtcSession> s, proto::SessionDescription answer) {
    session_log()->debug("received publisher answer: {}", proto::text_form(answer));
    auto declared = sdp_max_message_size(answer.sdp);
    // The server can lower the limit but not raise it: a declared 16000 stays 16000, while 262144
    // or no declaration gives 64000.
    auto size = declared ? std::min<std::uint64_t>(*declared, 64000) : 64000;
    s->data->max_message_size = size;
    session_log()->debug("negotiated data channel max message size: {} bytes", size);
    // Stored before the description is applied, because applying it can bring tracks whose ids are
    // then looked up by mid.
    if (s->single_pc_active) session_store_track_ids(*s, answer.mid_to_track_id);
    auto description = parse_description(answer);
    if (!description) co_return std::unexpected(description.error());
    auto applied = co_await s->publisher->set_remote_description(std::move(*description));
    if (!applied) co_return applied;
    raise(*s, {se::RefreshPublishingLayers{}});
    // On the single connection the remote tracks arrive on the publisher, and the
    // answer may have brought some without a track event of their own.
    if (s->single_pc_active) session_synthesize_media_track(*s, s->publisher->peer_connection());
    // exchange clears the flag and tells whether it was set, so an answer that nobody awaits sends
    // no wake-up. The flag falls before the notification, because the woken waiter reads it to
    // decide whether it is done.
    if (s->fast_publish && s->awaiting_answer.exchange(false)) {
        session_log()->debug("answer received, notifying negotiation loop");
        s->answer_notify.notify_one();
    }
    co_return Ok{};
}

// Answers an offer for the subscriber connection, in the order WebRTC demands: remote description,
// create the answer, local description, then send. A failure at one step returns before the next,
// so the server gets an answer only after it has been set locally.
asio::awaitable<Ok> on_offer(std::shared_ptr<RtcSession> s, proto::SessionDescription offer) {
    if (s->single_pc_active || !s->subscriber) {
        session_log()->warn("received unexpected offer in single PC mode, ignoring");
        co_return Ok{};
    }
    session_log()->debug("received subscriber offer: {}", proto::text_form(offer));
    auto description = parse_description(offer);
    if (!description) co_return std::unexpected(description.error());
    auto applied = co_await s->subscriber->set_remote_description(std::move(*description));
    if (!applied) co_return applied;
    const auto& pc = s->subscriber->peer_connection();
    auto answer = co_await pc.create_answer({}, s->options.timings.library_call);
    if (!answer) co_return std::unexpected(rtc_error(answer.error()));
    // The text is taken here because the next step moves the answer away.
    auto sdp = answer->to_string();
    auto set = co_await pc.set_local_description(std::move(*answer), s->options.timings.library_call);
    if (!set) co_return std::unexpected(rtc_error(set.error()));
    auto op = s->signal_client->send(description_request(rq::Answer, "answer", std::move(sdp)));
    co_await std::move(op);
    co_return Ok{};
}

// Reads a remote candidate from its JSON form, the one candidate_init_json writes, for example
// {"sdpMid":"0","sdpMLineIndex":0,"candidate":"..."}. All three members must be there with the
// right type, otherwise the candidate is an error and no transport is touched.
asio::awaitable<Ok> on_trickle(std::shared_ptr<RtcSession> s, proto::TrickleRequest trickle) {
    auto target = proto::trickle_target(trickle);
    auto json = json::Value::parse(trickle.candidate_init);
    const json::Value* mid = json ? json->find("sdpMid") : nullptr;
    const json::Value* index = json ? json->find("sdpMLineIndex") : nullptr;
    const json::Value* text = json ? json->find("candidate") : nullptr;
    std::optional<std::int64_t> mline;
    // The parser may give the index as an unsigned or a signed number. An unsigned one above
    // 0x7fffffff leaves mline empty and is refused below; a signed one is checked against the
    // 32-bit range there, which the later cast needs.
    if (index && index->kind() == json::Value::Kind::u64 && index->as_u64() <= 0x7fffffff)
        mline = static_cast<std::int64_t>(index->as_u64());
    if (index && index->kind() == json::Value::Kind::i64) mline = index->as_i64();
    if (!mid || !mline || !text || !mid->is_string() || !text->is_string() || *mline < INT32_MIN || *mline > INT32_MAX)
        co_return std::unexpected(EngineError::internal("invalid ice candidate json"));
    auto candidate = wb::IceCandidate::parse(mid->as_string(), static_cast<std::int32_t>(*mline), text->as_string());
    if (!candidate) co_return std::unexpected(EngineError::internal(candidate.error().text()));
    session_log()->debug("remote ice_candidate {} {}", candidate->debug(), enum_debug(target));
    // The subscriber gets a candidate only when the session runs two connections. On a single
    // connection the publisher takes it, whatever target the message names.
    auto* transport = (target == proto::SignalTarget::Subscriber && !s->single_pc_active && s->subscriber)
                          ? s->subscriber.get()
                          : s->publisher.get();
    co_return co_await transport->add_ice_candidate(std::move(*candidate));
}

// Handles one server message and moves its parts out, so the response is not usable afterwards. An
// error returned from here is only logged by logged_handler and the session goes on; a branch that
// wants the session to end or restart calls session_emit_close.
asio::awaitable<Ok> handle_signal(std::shared_ptr<RtcSession> s, proto::SignalResponse response) {
    auto& m = response.message;
    switch (m.index()) {
        case sr::Answer: co_return co_await on_answer(s, std::move(std::get<sr::Answer>(m)));
        case sr::Offer: co_return co_await on_offer(s, std::move(std::get<sr::Offer>(m)));
        case sr::Trickle: co_return co_await on_trickle(s, std::move(std::get<sr::Trickle>(m)));
        case sr::Update: {
            auto& participants = std::get<sr::Update>(m).participants;
            // Checked before anything is stored or raised, so a refused update leaves the seen
            // identities as they were and reaches no listener.
            if (auto bounded = check_participants(participants); !bounded) co_return bounded;
            {
                // Identities are copied here, before the raise below moves the participants away.
                // The lock's scope ends first, so no event is sent while it is held.
                std::lock_guard lock(s->seen_identities_mutex);
                if (s->seen_identities)
                    for (const auto& p : participants) s->seen_identities->insert(p.identity);
            }
            raise(*s, {se::ParticipantUpdate{std::move(participants)}});
            break;
        }
        case sr::TrackPublished: {
            auto& published = std::get<sr::TrackPublished>(m);
            // The waiting publish is taken out of the map under the lock and answered after it is
            // released, so the code that wakes up can use the map itself. Erasing the entry means
            // each cid is answered at most once, by this message or by a refusal.
            std::optional<base::OneshotSender<std::expected<proto::TrackInfo, std::string>>> waiting;
            {
                std::lock_guard lock(s->pending_tracks_mutex);
                if (auto it = s->pending_tracks.find(published.cid); it != s->pending_tracks.end()) {
                    waiting.emplace(std::move(it->second));
                    s->pending_tracks.erase(it);
                }
            }
            // A message without track info sends no value; the waiter taken from the map is simply
            // dropped at the end of this case.
            if (waiting && published.track)
                (void)std::move(*waiting).send(std::move(*published.track));
            else if (!waiting)
                session_log()->debug("track published for an unknown cid: {}", published.cid);
            break;
        }
        case sr::SpeakersChanged:
            raise(*s, {se::SpeakersChanged{std::move(std::get<sr::SpeakersChanged>(m).speakers)}});
            break;
        case sr::ConnectionQuality:
            raise(*s, {se::ConnectionQuality{std::move(std::get<sr::ConnectionQuality>(m).updates)}});
            break;
        case sr::RoomUpdate:
            if (auto& room = std::get<sr::RoomUpdate>(m).room) raise(*s, {se::RoomUpdate{std::move(*room)}});
            break;
        case sr::RoomMoved: raise(*s, {se::RoomMoved{std::move(std::get<sr::RoomMoved>(m))}}); break;
        case sr::TrackSubscribed:
            raise(*s, {se::LocalTrackSubscribed{std::move(std::get<sr::TrackSubscribed>(m).track_sid)}});
            break;
        case sr::Mute: {
            auto& mute = std::get<sr::Mute>(m);
            raise(*s, {se::TrackMuted{mute.sid, mute.muted}});
            break;
        }
        case sr::RefreshToken:
            // The new token is paired with the URL the signalling client uses now, so that the two
            // can be used together later.
            raise(*s, {se::RefreshToken{signal_client::signal_url(*s->signal_client->inner()),
                                        std::get<sr::RefreshToken>(m)}});
            break;
        case sr::SubscribedQualityUpdate: {
            auto& update = std::get<sr::SubscribedQualityUpdate>(m);
            session_log()->debug("received subscribed quality update for track {}: {}", update.track_sid,
                                 list_text_form(update.subscribed_codecs));
            raise(*s, {se::SubscribedQualityUpdate{std::move(update)}});
            break;
        }
        case sr::MediaSectionsRequirement: {
            // Only the single connection takes the server's receive sections.
            if (!s->single_pc_active || s->subscriber) break;
            const auto& needed = std::get<sr::MediaSectionsRequirement>(m);
            auto added = session_add_recvonly_transceivers(s, needed.num_audios, needed.num_videos);
            if (!added) co_return added;
            break;
        }
        case sr::Leave: {
            auto& leave = std::get<sr::Leave>(m);
            session_log()->debug("received leave request: {}", proto::text_form(leave));
            // Values up to 2 are cast as they are, and a larger one falls back to Disconnect. For
            // Disconnect session_emit_close also sets disconnect_requested, so session_close then
            // sends no leave message of its own.
            auto action = leave.action > 2 ? CloseAction::Disconnect : static_cast<CloseAction>(leave.action);
            session_emit_close(*s, "server request to leave", proto::leave_request_reason(leave), 0, action, true);
            break;
        }
        // The server's answers about data tracks go to their managers; one that does
        // not convert is this handler's error and reaches neither.
        case sr::PublishDataTrackResponse: {
            auto response =
                data_track::sfu_publish_response_from_proto(std::move(std::get<sr::PublishDataTrackResponse>(m)));
            // Here, as in the next two cases, a message that does not convert is returned as an
            // error before any event is raised.
            if (!response) co_return std::unexpected(EngineError::internal(response.error().message));
            raise(*s, {se::LocalDataTrackInput{std::move(*response)}});
            break;
        }
        case sr::UnpublishDataTrackResponse: {
            auto response = data_track::sfu_unpublish_response_from_proto(std::get<sr::UnpublishDataTrackResponse>(m));
            if (!response) co_return std::unexpected(EngineError::internal(response.error().message));
            raise(*s, {se::LocalDataTrackInput{std::move(*response)}});
            break;
        }
        case sr::DataTrackSubscriberHandles: {
            auto handles = data_track::sfu_subscriber_handles_from_proto(std::get<sr::DataTrackSubscriberHandles>(m));
            if (!handles) co_return std::unexpected(EngineError::internal(handles.error().message));
            raise(*s, {se::RemoteDataTrackInput{data_track::RemoteDataTrackInput{std::move(*handles)}}});
            break;
        }
        case sr::RequestResponse: {
            auto& response = std::get<sr::RequestResponse>(m);
            // The answer to a data-track publish goes to its manager, whoever else waits.
            if (auto refused = data_track::publish_error_from_request_response(response)) {
                raise(*s, {se::LocalDataTrackInput{std::move(*refused)}});
                break;
            }
            // An add-track request carries no request id: its refusal names it by the
            // echoed cid, and the publish waiting for it ends at once.
            if (const auto* add = std::get_if<proto::AddTrackRequest>(&response.request)) {
                std::optional<base::OneshotSender<std::expected<proto::TrackInfo, std::string>>> waiting;
                {
                    std::lock_guard lock(s->pending_tracks_mutex);
                    if (auto it = s->pending_tracks.find(add->cid); it != s->pending_tracks.end()) {
                        waiting.emplace(std::move(it->second));
                        s->pending_tracks.erase(it);
                    }
                }
                // With no publish waiting under this cid the response is not used up and goes on
                // to the lookup by request id below.
                if (waiting) {
                    (void)std::move(*waiting).send(std::unexpected(
                        fmt::format("track publication refused: {} ({})", response.message,
                                    enum_debug(static_cast<proto::RequestResponseReason>(response.reason)))));
                    break;
                }
            }
            // The id is copied first because the next call moves the response, and the order in
            // which arguments are evaluated is not fixed. The two blob cases below do the same.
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
    // The subscriber pointer is empty on a single connection, so the counting is skipped when
    // there is no transport.
    PeerTransport* transport = e.target == proto::SignalTarget::Publisher ? s.publisher.get() : s.subscriber.get();
    if (transport) {
        // wait_pc_connection compares these two counters with a PcSnapshot to tell a connection
        // that came back from one that never moved. They are raised before the wake-up below, so a
        // woken waiter already sees the new counts.
        if (e.state == wb::PeerConnectionState::Connected)
            ++transport->connected_changes;
        else
            ++transport->other_changes;
    }
    s.connection_changed.notify_waiters();
    // A failed connection asks for a Resume and not for a full reconnect. The reason number tells
    // the sides apart: 2 for the publisher, 3 for the subscriber.
    if (e.state == wb::PeerConnectionState::Failed) {
        session_log()->error("{} pc state failed", enum_debug(e.target));
        session_emit_close(s, "pc_state failed", proto::DisconnectReason::UnknownReason,
                           e.target == proto::SignalTarget::Publisher ? 2 : 3, CloseAction::Resume, false);
    }
}

}  // namespace

// A response's value as the RPC client takes it: a payload, or an error; a response
// without a value or with a compressed one becomes error 1500.
se::RpcResponse rpc_response_event(proto::RpcResponse response) {
    // Payload and error both start empty, and the switch fills exactly one of them, so a caller
    // can test either to know the outcome.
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

// Takes one data channel message through its checks in order: binary, decodable, in sequence, not
// empty. The first two failures are errors that get logged, while the last two drop the packet
// quietly and return success.
Ok on_data(RtcSession& s, rtc_event::Data& e) {
    if (!e.binary) return std::unexpected(EngineError::internal("text messages aren't supported"));
    auto packet = proto::decode_DataPacket(e.data);
    if (!packet)
        return std::unexpected(
            EngineError::internal(fmt::format("failed to decode data packet: {}", packet.error().text())));
    // Only the reliable channel goes through the sequence check. It must see the packet before
    // data_packet_events moves it, and it also sees packets that carry no value, which the next
    // line drops.
    if (e.kind == DataPacketKind::Reliable && !session_accept_reliable_sequence(*s.data, *packet)) return {};
    if (std::holds_alternative<std::monostate>(packet->value)) return {};
    // One packet can turn into several session events, which are sent in the order the list has
    // them.
    for (auto& event : data_packet_events(std::move(*packet), e.kind, s.options.e2ee.get()))
        if (!s.session_tx.send(std::move(event)))
            session_log()->error("failed to emit incoming data packet: {}", "SendError { .. }");
    return {};
}

void forward_data_channel_events(const wb::DataChannel& dc, DataPacketKind kind,
                                 const base::ChannelSender<RtcEvent>& rtc_tx);

// Handles one event from the peer connections, with the variant tested type by type. Like
// handle_signal it returns errors for logging only; a failed connection is reported from
// count_change.
asio::awaitable<Ok> handle_rtc(std::shared_ptr<RtcSession> s, RtcEvent event) {
    auto& v = event.value;
    if (auto* e = std::get_if<rtc_event::IceCandidate>(&v)) {
        session_log()->debug("local ice_candidate {} {}", e->ice_candidate.debug(), enum_debug(e->target));
        proto::SignalRequest request;
        // The candidate travels as JSON text next to the number of its target, so the server knows
        // which of the two connections it belongs to.
        request.message.emplace<rq::Trickle>(
            proto::TrickleRequest{candidate_init_json(e->ice_candidate.sdp_mid(), e->ice_candidate.sdp_mline_index(),
                                                      e->ice_candidate.candidate()),
                                  static_cast<std::int32_t>(e->target), false});
        auto op = s->signal_client->send(std::move(request));
        co_await std::move(op);
    } else if (auto* e = std::get_if<rtc_event::ConnectionChange>(&v)) {
        count_change(*s, *e);
    } else if (auto* e = std::get_if<rtc_event::DataChannel>(&v)) {
        // The server opens its channels on the connection that carries the downstream: the
        // publisher when there is only one, otherwise the subscriber. A channel from the other
        // side is refused.
        bool accepted = s->single_pc_active ? e->target == proto::SignalTarget::Publisher
                                            : e->target == proto::SignalTarget::Subscriber;
        auto label = e->data_channel.label();
        if (!accepted) {
            // Its messages were forwarded from the start; a channel the session does not take stays silent.
            e->data_channel.on_message({});
            e->data_channel.on_buffered_amount_change({});
            co_return Ok{};
        }
        // Guards the three remote channel handles, which are replaced when the server opens a
        // channel with the same label again. A channel with any other label is not stored.
        std::lock_guard lock(s->remote_dc_mutex);
        if (label == "_lossy")
            s->remote_lossy = std::move(e->data_channel);
        else if (label == "_reliable")
            s->remote_reliable = std::move(e->data_channel);
        else if (label == "_data_track") {
            // This handler needs the session, which the callback that first saw the channel does
            // not have, so it is installed here. The shared pointer becomes a weak one in the
            // call.
            install_data_track_handler(e->data_channel, s);
            s->remote_data_track = std::move(e->data_channel);
        }
    } else if (auto* e = std::get_if<rtc_event::Offer>(&v)) {
        // The offer was made by the publisher transport and comes back through the event queue, so
        // it is sent from this task in order with the candidates.
        session_log()->debug("sending publisher offer: {}", e->offer.debug());
        auto op = s->signal_client->send(description_request(rq::Offer, "offer", e->offer.to_string()));
        co_await std::move(op);
    } else if (auto* e = std::get_if<rtc_event::Track>(&v)) {
        // A track without a stream is not announced, since the media event needs one. With several
        // streams only the first is used here.
        if (e->streams.empty()) co_return Ok{};
        auto stream = e->streams.front();
        // A track with a mid goes through the set of announced pairs, shared with
        // session_synthesize_media_track. One without a mid has no key for that set and is raised
        // directly below.
        if (auto mid = e->transceiver.mid(); mid && !mid->empty()) {
            // Under the lock, like the synthesis, so each pair is announced once.
            std::lock_guard lock(s->emitted_track_mids_mutex);
            if (!s->emitted_track_mids.emplace(*mid, stream.id()).second) co_return Ok{};
            raise(*s, {se::MediaTrack{e->track, stream, e->transceiver}});
            co_return Ok{};
        }
        raise(*s, {se::MediaTrack{e->track, stream, e->transceiver}});
    } else if (auto* e = std::get_if<rtc_event::Data>(&v)) {
        co_return on_data(*s, *e);
    } else if (auto* e = std::get_if<rtc_event::DataChannelBufferedAmountChange>(&v)) {
        // The amount goes on to data_channel_task, the reader of dc_tx, and is not handled in this
        // task.
        if (!s->dc_tx.send(DataChannelEvent{dc_event::BufferedAmountChange{e->sent, e->kind}}))
            session_log()->error("failed to send dc_event buffer_amount_change: {}", "channel closed");
    }
    co_return Ok{};
}

// ---- The session tasks ------------------------------------------------------------------

asio::awaitable<void> logged_handler(asio::awaitable<Ok> handler, std::string_view failure_line) {
    // Turns a handler's error into a log line, so the task that watches it learns only of one that
    // broke or took too long. failure_line is used after the wait, so it must outlive the handler;
    // the callers pass string literals.
    auto result = co_await std::move(handler);
    if (!result) session_log()->error(fmt::runtime(failure_line), result.error().debug());
}

}  // namespace

// Reads the server's messages one at a time until the close signal. Each handler is finished,
// failed or given up on before the next message is taken, so messages are handled in the order
// they came.
asio::awaitable<void> signal_task(std::shared_ptr<RtcSession> s, signal_client::SignalEventReceiver events,
                                  CloseSignal close) {
    auto* input = &events;
    for (;;) {
        auto next = co_await next_event(input, close);
        if (next.kind == NextEvent<signal_client::SignalEvent>::Kind::closed) break;
        if (next.kind == NextEvent<signal_client::SignalEvent>::Kind::ended) {
            // When the stream ends the task does not. With a null input next_event has only the
            // close signal left to wait for, so the loop stays until session_close fires it.
            input = nullptr;
            continue;
        }
        auto& event = next.event->value;
        if (auto* closed = std::get_if<signal_client::SignalEvent::Close>(&event)) {
            // A signalling connection lost during normal running asks for a Resume. After the
            // session has closed its end is expected, and nothing is reported.
            if (!s->session_closed)
                session_emit_close(*s, fmt::format("signal client closed: {}", proto::debug_quoted(closed->reason)),
                                   proto::DisconnectReason::UnknownReason, 1, CloseAction::Resume, false);
            continue;
        }
        auto& message = std::get<signal_client::SignalEvent::Message>(event).response;
        // Taken before the message is moved into the handler, because the warning about a slow
        // handler prints it.
        auto debug_text = proto::message_text_form(message);
        auto outcome = co_await run_watched(
            logged_handler(session_on_signal_event(s, std::move(message)), "failed to handle signal: {}"),
            session_log(), "signal_event taking too much time: {}", debug_text, s->options.timings);
        if (outcome.kind == HandlerOutcome::Kind::failed) {
            // A handler that broke leaves the session in an unknown state: start over
            // rather than leave the following events unread.
            session_log()->error("signal event handler panicked: {}", outcome.failure);
            session_emit_close(*s, fmt::format("signal event handler panicked: {}", outcome.failure),
                               proto::DisconnectReason::UnknownReason, 0, CloseAction::Reconnect, false);
            break;
        }
        // A handler that ran too long asks for a Resume and the loop goes on with the next
        // message, unlike one that broke, which asks for a Reconnect and ends the loop above.
        if (outcome.kind == HandlerOutcome::Kind::overran)
            session_emit_close(*s, "signal event handler timed out", proto::DisconnectReason::UnknownReason, 0,
                               CloseAction::Resume, false);
    }
    session_log()->debug("closing signal_task");
}

// The counterpart of signal_task for peer-connection events, with the same rules: one event at a
// time, a null input after the stream ends, Resume after an overrun, Reconnect and exit after a
// handler that broke.
asio::awaitable<void> rtc_session_task(std::shared_ptr<RtcSession> s, base::ChannelReceiver<RtcEvent> events,
                                       CloseSignal close) {
    auto* input = &events;
    for (;;) {
        auto next = co_await next_event(input, close);
        if (next.kind == NextEvent<RtcEvent>::Kind::closed) break;
        if (next.kind == NextEvent<RtcEvent>::Kind::ended) {
            input = nullptr;
            continue;
        }
        auto debug_text = next.event->debug();
        auto outcome = co_await run_watched(
            logged_handler(session_on_rtc_event(s, std::move(*next.event)), "failed to handle rtc event: {}"),
            session_log(), "rtc_event is taking too much time: {}", debug_text, s->options.timings);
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

namespace {

// ---- Wiring ----------------------------------------------------------------------------

void forward_transport_events(PeerTransport& transport, const base::ChannelSender<RtcEvent>& rtc_tx) {
    // Each callback captures its own copies of the sender and the target and no reference to the
    // session or the transport. WebRTC calls them from its own threads, so they do no work beyond
    // passing the event on or logging it, and the session's state is changed in rtc_session_task.
    auto target = transport.target();
    const auto& pc = transport.peer_connection();
    pc.on_ice_candidate([rtc_tx, target](wb::IceCandidate c) {
        (void)rtc_tx.send({rtc_event::IceCandidate{std::move(c), target}});
    });
    pc.on_connection_change([rtc_tx, target](wb::PeerConnectionState state) {
        (void)rtc_tx.send({rtc_event::ConnectionChange{state, target}});
    });
    // Handled inside the callback and not only queued, so the channel's own handlers are in place
    // before its first message can be missed.
    pc.on_data_channel([rtc_tx, target](wb::DataChannel dc) { on_remote_data_channel(std::move(dc), target, rtc_tx); });
    pc.on_track([rtc_tx, target](wb::TrackEvent t) {
        (void)rtc_tx.send(
            {rtc_event::Track{std::move(t.streams), std::move(t.track), std::move(t.transceiver), target}});
    });
    // A candidate that could not be gathered (an unreachable TURN server, say) changes
    // nothing; the line helps find why a connection takes a worse path.
    pc.on_ice_candidate_error([](wb::IceCandidateError error) { rtc_events_log()->debug("{}", error.debug()); });
    // Offers made by the transport take the same queue as its candidates; handle_rtc sends them to
    // the server.
    transport.set_on_offer([rtc_tx, target](wb::SessionDescription offer) {
        (void)rtc_tx.send({rtc_event::Offer{std::move(offer), target}});
    });
}

void forward_data_channel_events(const wb::DataChannel& dc, DataPacketKind kind,
                                 const base::ChannelSender<RtcEvent>& rtc_tx) {
    // The bytes are copied into a vector, so the queued event owns them and does not depend on the
    // library's buffer after the callback returns.
    dc.on_message([rtc_tx, kind](const wb::DataChannelMessage& m) {
        (void)rtc_tx.send({rtc_event::Data{std::vector<std::uint8_t>(m.data.begin(), m.data.end()), m.binary, kind}});
    });
    dc.on_buffered_amount_change([rtc_tx, kind](std::uint64_t sent) {
        (void)rtc_tx.send({rtc_event::DataChannelBufferedAmountChange{sent, kind}});
    });
}

// Wraps a channel as a plain send function for the sending tasks. The handle is captured by value,
// so the sink does not depend on the caller's variable, and messages go out marked as binary, the
// kind that on_data and the data track handler accept.
DataSink sink_of(const wb::DataChannel& dc) {
    return [dc](std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
        auto sent = dc.send({bytes, true});
        if (!sent) return std::unexpected(sent.error().text());
        return {};
    };
}

wb::RtcConfiguration make_rtc_config(const proto::JoinResponse& join, wb::RtcConfiguration config) {
    return rtc_config_from(join.ice_servers, join.client_configuration, std::move(config));
}

// What make_publisher hands over as one piece. The transport has a single owner, while the channel
// handles are copied later into the session, the sinks and the callbacks.
struct PublisherParts {
    std::unique_ptr<PeerTransport> transport;
    wb::DataChannel reliable, lossy, data_track;
};

// The publisher transport with the session's three channels, in their fixed order.
[[nodiscard]] std::expected<PublisherParts, EngineError> make_publisher(wb::PeerConnection pc, bool single_pc,
                                                                        const EngineTimings& timings) {
    // _reliable is ordered with no limit on resending. _lossy and _data_track are unordered with
    // zero retransmits, so a lost packet is not sent again and does not hold up those behind it.
    // The channels are created before the connection is moved into the transport below, and thus
    // before the first offer, which then already contains their section.
    auto reliable =
        pc.create_data_channel("_reliable", wb::DataChannelInit{true, std::nullopt, std::nullopt, "", false, -1});
    if (!reliable) return std::unexpected(rtc_error(reliable.error()));
    auto lossy = pc.create_data_channel("_lossy", wb::DataChannelInit{false, std::nullopt, 0, "", false, -1});
    if (!lossy) return std::unexpected(rtc_error(lossy.error()));
    auto data_track = pc.create_data_channel("_data_track", wb::DataChannelInit{false, std::nullopt, 0, "", false, -1});
    if (!data_track) return std::unexpected(rtc_error(data_track.error()));
    return PublisherParts{
        std::make_unique<PeerTransport>(std::move(pc), proto::SignalTarget::Publisher, single_pc, timings),
        std::move(*reliable), std::move(*lossy), std::move(*data_track)};
}

// One round for the debounced mode. It does not wait for the answer, and a failure is only logged;
// the offer itself leaves through the transport's on_offer callback.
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
        // Read at the start of each pass, before sleeping, so an answer that came in between is
        // noticed without a wake-up.
        if (!s->awaiting_answer) co_return true;
        if (s->session_closed) co_return false;
        // Built anew in each pass but always with the expiry of the one deadline, so repeated
        // wake-ups do not stretch the limit.
        asio::steady_timer timer(executor, deadline.expiry());
        auto first = co_await (s->answer_notify.notified() || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                               s->close_notifier.notified());
        // Index 1 is the timer, the second of the three waits. The flag is read once more, because
        // the answer may have come at the very moment the time ran out. The other two outcomes go
        // round the loop, where the flag and session_closed decide.
        if (first.index() == 1) co_return !s->awaiting_answer;
    }
}

// Runs offer and answer rounds for fast mode until no further one is asked for. fast_negotiation
// starts it and makes sure that only one runs per session. Requests that come during a round only
// set RetryPending, so however many there are, they lead to one more round.
asio::awaitable<void> session_negotiation_loop(std::shared_ptr<RtcSession> s) {
    using State = RtcSession::NegotiationState;
    for (;;) {
        session_log()->debug("negotiating the publisher (fast mode)");
        // Set before the offer can leave. An answer that came back first would otherwise find the
        // flag down in on_answer, send no wake-up, and this round would wait for its full time
        // limit.
        s->awaiting_answer = true;
        auto negotiated = co_await s->publisher->munge_offer_sdp({});
        if (!negotiated) {
            session_log()->error("failed to negotiate the publisher: {}", negotiated.error().text());
            // Cleared after a failure, since fast_negotiation would otherwise take each later
            // request for one that overlaps a running round. The timeout branch below does it for
            // the same reason.
            s->awaiting_answer = false;
        } else {
            session_log()->debug("offer sent, waiting for answer...");
            bool answered = co_await wait_for_answer(s);
            if (answered) {
                session_log()->debug("answer received successfully");
            } else {
                session_log()->debug("timeout waiting for answer");
                s->awaiting_answer = false;
            }
        }
        std::lock_guard lock(s->negotiation_state_mutex);
        // Retries after a failed or timed-out round as well, but only if a new request came in. A
        // closed session starts no further round even with one pending.
        if (s->negotiation_state == State::RetryPending && !s->session_closed) {
            session_log()->debug("retrying negotiation");
            s->negotiation_state = State::Negotiating;
            continue;
        }
        session_log()->debug("negotiation completed");
        // Both in one step under the lock, so a request that comes after this finds
        // Idle with no loop marked running and starts a new one.
        s->negotiation_state = State::Idle;
        s->negotiation_task_running = false;
        co_return;
    }
}

}  // namespace

// Runs inside the library's callback for a channel the server opened. _lossy and _reliable are
// forwarded from here; for _data_track the handler follows in handle_rtc, and any other label gets
// none.
void on_remote_data_channel(webrtc_binding::DataChannel channel, proto::SignalTarget target,
                            const base::ChannelSender<RtcEvent>& rtc_tx) {
    // The label is read up front; the copy made next is the one that goes into the event.
    const auto label = channel.label();
    auto announced = channel;
    // Announced first, so its data events come after it.
    (void)rtc_tx.send({rtc_event::DataChannel{std::move(announced), target}});
    if (label == "_lossy" || label == "_reliable")
        forward_data_channel_events(channel, label == "_lossy" ? DataPacketKind::Lossy : DataPacketKind::Reliable,
                                    rtc_tx);
}

// The session owns the channel and the channel owns this handler, so a strong pointer here would
// form a cycle that keeps the session alive. Packets that come after the session is gone are
// dropped.
void install_data_track_handler(const webrtc_binding::DataChannel& channel, std::weak_ptr<RtcSession> session) {
    channel.on_message([session = std::move(session)](const webrtc_binding::DataChannelMessage& m) {
        if (!m.binary) {
            static const auto log = base::logger("rtc_engine::rtc_session");
            log->error("Received non-binary message");
            return;
        }
        auto held = session.lock();
        if (!held) return;
        // Data track packets go straight to the session's owner and skip the RtcEvent queue and
        // its per-event handling. The bytes are copied because the event outlives the callback.
        data_track::RemoteDataTrackInput input{
            data_track::remote_input::PacketReceived{std::vector<std::uint8_t>(m.data.begin(), m.data.end())}};
        (void)held->session_tx.send({se::RemoteDataTrackInput{std::move(input)}});
    });
}

// Gives text such as {"sdpMid":"0","sdpMLineIndex":0,"candidate":"..."}. The two strings go
// through the JSON writer, which adds quotes and escapes; the number needs neither.
std::string candidate_init_json(std::string_view mid, std::int32_t mline_index, std::string_view candidate) {
    std::string out = "{\"sdpMid\":";
    json::append_escaped(out, mid);
    out += fmt::format(",\"sdpMLineIndex\":{},\"candidate\":", mline_index);
    json::append_escaped(out, candidate);
    return out + "}";
}

// The way into the handlers of the unnamed namespace above, here for signal messages and below for
// peer-connection events. The two session tasks call them in turn for each event.
asio::awaitable<Ok> session_on_signal_event(std::shared_ptr<RtcSession> session, proto::SignalResponse response) {
    return handle_signal(std::move(session), std::move(response));
}

asio::awaitable<Ok> session_on_rtc_event(std::shared_ptr<RtcSession> session, RtcEvent event) {
    return handle_rtc(std::move(session), std::move(event));
}

// Adds the audio sections first and then the video ones, so 3 and 3 give six receive-only sections
// in that order. An error stops at once and leaves those already added in place.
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

[[nodiscard]] std::expected<void, EngineError> session_add_recvonly_transceivers(
    const std::shared_ptr<RtcSession>& session, std::uint32_t audio, std::uint32_t video) {
    session_log()->debug("MediaSectionsRequirement: adding {} audio and {} video recvonly transceivers", audio, video);
    // The whole request is checked before the first section is added, so a refused one changes
    // nothing on the connection.
    if (auto room = check_media_sections(session->publisher->peer_connection(), audio, video); !room) return room;
    auto added = add_transceiver(session->publisher->peer_connection(), audio, video);
    if (!added) return added;
    // New transceivers mean nothing to the server until an offer describes them, so a negotiation
    // is asked for right after.
    queue_negotiation(session);
    return {};
}

// Brings the set of announced pairs in line with what is present and returns those still to
// announce, in the order of present. With A and B announced and B and C present, A is forgotten, C
// is returned, and the set holds B and C. Forgetting A is what lets it be announced again if it
// comes back. A pair listed twice is returned once.
std::vector<TrackKey> update_emitted_tracks(std::set<TrackKey>& emitted, const std::vector<TrackKey>& present) {
    std::set<TrackKey> wanted(present.begin(), present.end());
    std::erase_if(emitted, [&](const TrackKey& key) { return !wanted.contains(key); });
    std::vector<TrackKey> fresh;
    for (const auto& key : present)
        if (emitted.insert(key).second) fresh.push_back(key);
    return fresh;
}

// Announces the remote tracks found on the connection that have not been announced yet. It gathers
// candidates first without the lock and then, under it, raises an event for each new pair of mid
// and stream id.
void session_synthesize_media_track(RtcSession& session, const wb::PeerConnection& pc) {
    struct Candidate {
        wb::MediaStream stream;
        wb::MediaStreamTrack track;
        wb::RtpTransceiver transceiver;
    };
    // The first stream seen for a key wins.
    std::vector<TrackKey> keys;
    // The map holds the objects for each pair, while keys remembers the order in which the pairs
    // were found, which the map would lose by sorting.
    std::map<TrackKey, Candidate> candidates;
    for (auto& transceiver : pc.transceivers()) {
        auto mid = transceiver.mid();
        // A transceiver has no mid until it has been negotiated, and without one there is no key
        // to announce it by.
        if (!mid) continue;
        auto receiver = transceiver.receiver();
        auto track = receiver.track();
        if (!track) continue;
        for (auto& stream : receiver.streams()) {
            TrackKey key{*mid, stream.id()};
            if (candidates.try_emplace(key, Candidate{stream, *track, transceiver}).second) keys.push_back(key);
        }
    }
    // Held until the last event, so the peer-connection handler finds the pairs
    // announced here already taken.
    std::lock_guard lock(session.emitted_track_mids_mutex);
    for (const auto& key : update_emitted_tracks(session.emitted_track_mids, keys)) {
        session_log()->debug("blink-diff: synthesizing MediaTrack for mid={}, stream_id={}", key.first, key.second);
        // at cannot fail here: the update returns only pairs from keys, and each of those was
        // entered into the map above.
        auto& c = candidates.at(key);
        raise(session, {se::MediaTrack{c.track, c.stream, c.transceiver}});
    }
}

// Only reports that the session should end; nothing is torn down here, that is the work of
// session_close. The caller picks how to go on through the action: Disconnect ends it for good,
// Resume and Reconnect ask for another attempt.
void session_emit_close(RtcSession& session, std::string source, proto::DisconnectReason reason,
                        std::uint32_t reconnect_reason, CloseAction action, bool retry_now) {
    // Set before the event is sent, so whoever reacts to the event already finds it. It keeps
    // session_close from sending a leave message and the channel callbacks from logging a closed
    // channel as an error.
    if (action == CloseAction::Disconnect) session.disconnect_requested = true;
    raise(session, {se::Close{std::move(source), reason, reconnect_reason, action, retry_now}});
}

namespace {

// Starts a negotiation loop or, if one is at work, leaves it a note to run again. The mutex covers
// the check and the change together, and the loop takes the same mutex before it decides to stop,
// so a request is either seen by the running loop or starts a new one.
void fast_negotiation(const std::shared_ptr<RtcSession>& s) {
    using State = RtcSession::NegotiationState;
    std::lock_guard lock(s->negotiation_state_mutex);
    if (s->awaiting_answer) {
        session_log()->debug("already waiting for answer, marking for retry");
        s->negotiation_state = State::RetryPending;
        return;
    }
    switch (s->negotiation_state) {
        // Covers the time when the loop is at work but awaits no answer, for instance between the
        // answer clearing the flag and the loop taking the lock.
        case State::Negotiating:
            session_log()->debug("queue_negotiation: marking for retry");
            s->negotiation_state = State::RetryPending;
            return;
        case State::RetryPending: session_log()->debug("queue_negotiation: already pending retry"); return;
        case State::Idle: break;
    }
    if (s->negotiation_task_running.exchange(true)) {
        session_log()->debug("queue_negotiation: task already running, marking for retry");
        s->negotiation_state = State::RetryPending;
        return;
    }
    session_log()->debug("queue_negotiation: starting new negotiation");
    // Set before the loop is spawned and still under the lock, so a second request right after
    // this one finds Negotiating and does not start another.
    s->negotiation_state = State::Negotiating;
    (void)base::spawn_detached(s->executor, session_negotiation_loop(s), "rtc_engine::rtc_session",
                               "publisher negotiation");
}

}  // namespace

// Asks for a new publisher offer and returns at once, without waiting for it to be sent or
// answered. In fast mode the loop takes over; otherwise requests within 150 ms are gathered by the
// debouncer into one offer.
void queue_negotiation(const std::shared_ptr<RtcSession>& session) {
    // Set even before an offer exists. ensure_publisher_channel reads it to avoid a second
    // request, and wait_pc_connection reads it to know that the publisher has to connect too.
    session->publisher_negotiation_requested = true;
    session_log()->debug("publisher_negotiation_needed: fast_publish={}", session->fast_publish);
    if (session->fast_publish) {
        fast_negotiation(session);
        return;
    }
    std::lock_guard lock(session->negotiation_mutex);
    // A debouncer that still takes the trigger absorbs this request. When there is none, or its
    // run is over and trigger returns false, a new one is made below.
    if (session->negotiation_debouncer && session->negotiation_debouncer->trigger()) return;
    // The session owns the debouncer, so its callback holds only a weak pointer; a strong one
    // would keep the session alive through its own member.
    std::weak_ptr<RtcSession> weak = session;
    session->negotiation_debouncer =
        Debouncer::spawn(session->executor, std::chrono::milliseconds(150), [weak]() -> asio::awaitable<void> {
            if (auto s = weak.lock()) {
                session_log()->debug("negotiating the publisher (debounced)");
                co_await negotiate_now(std::move(s));
            }
        });
}

wb::RtcConfiguration rtc_config_from(const std::vector<proto::IceServer>& ice_servers,
                                     const std::optional<proto::ClientConfiguration>& client_configuration,
                                     wb::RtcConfiguration config) {
    // ICE servers set by the application win as a whole: the list from the join is used only if
    // the application gave none, and the two are not mixed.
    if (config.ice_servers.empty()) {
        for (const auto& server : bounded_ice_servers(ice_servers))
            config.ice_servers.push_back({server.urls, server.username, server.credential});
    }
    // Only the value 2 forces relay candidates. Any other value, or no client configuration, keeps
    // the transport type the caller set.
    if (client_configuration && client_configuration->force_relay == 2)
        config.ice_transport_type = wb::IceTransportsType::Relay;
    return config;
}

// Returns a copy, because the map may change as soon as the lock is released. An unknown mid gives
// nullopt.
std::optional<std::string> session_track_id_for_mid(const RtcSession& session, const std::string& mid) {
    std::lock_guard lock(session.track_ids_by_mid_mutex);
    auto it = session.track_ids_by_mid.find(mid);
    if (it == session.track_ids_by_mid.end()) return std::nullopt;
    return it->second;
}

void session_store_track_ids(RtcSession& session, const std::map<std::string, std::string>& mid_to_track_id) {
    std::lock_guard lock(session.track_ids_by_mid_mutex);
    // Merges into what is there: a mid in the new answer replaces its old track id, and mids the
    // answer does not name keep theirs.
    for (const auto& [mid, track_id] : mid_to_track_id) session.track_ids_by_mid.insert_or_assign(mid, track_id);
}

// Looks at the connection's state at this moment. The publisher must be set, which session_connect
// does before it starts any task.
bool is_publisher_connected(const RtcSession& session) {
    return session.publisher->peer_connection().connection_state() == wb::PeerConnectionState::Connected;
}

asio::awaitable<Ok> ensure_publisher_connected(std::shared_ptr<RtcSession> s, DataPacketKind kind) {
    // Picked into a local before the call, since the call moves s away and its arguments may be
    // evaluated in any order.
    const auto dc = kind == DataPacketKind::Reliable ? s->reliable_dc : s->lossy_dc;
    co_return co_await ensure_publisher_channel(std::move(s), dc);
}

// Waits until data can be sent on the channel, and starts the publisher's negotiation if nobody
// has asked for it yet. That matters for sessions whose subscriber is the primary connection,
// where session_connect may leave the publisher without an offer until it is needed. An absent
// channel counts as not open, so the wait then ends by timeout.
asio::awaitable<Ok> ensure_publisher_channel(std::shared_ptr<RtcSession> s, std::optional<wb::DataChannel> dc) {
    using namespace asio::experimental::awaitable_operators;
    auto open = [&] { return dc && dc->state() == wb::DataChannelState::Open; };
    auto ready = [&] { return is_publisher_connected(*s) && open(); };
    if (!s->publisher_negotiation_requested) queue_negotiation(s);
    // An open channel is usable whatever the connection says of itself.
    if (open()) co_return Ok{};
    // This timer is not awaited; it only holds the time at which the loop below gives up.
    asio::steady_timer deadline(co_await asio::this_coro::executor, s->options.timings.publisher_wait);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // While waiting, both the connection and the channel must be ready, which is stricter than the
    // shortcut above. A close is looked for in each pass, so a waiter does not sit out the full
    // limit after session_close.
    while (!ready()) {
        if (s->session_closed) co_return std::unexpected(EngineError::connection("closed"));
        if (deadline.expiry() <= std::chrono::steady_clock::now()) {
            auto timeout = EngineError::connection("could not establish publisher connection: timeout");
            session_log()->error("{}", timeout.text());
            co_return std::unexpected(std::move(timeout));
        }
        // The channel's open state has no notifier of its own: look again shortly.
        tick.expires_after(std::chrono::milliseconds(50));
        (void)co_await (s->connection_changed.notified() || tick.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    co_return Ok{};
}

// Records how often each transport had changed state, to be taken before a restart and given to
// wait_pc_connection after it. The subscriber's counts stay 0 when there is none.
PcSnapshot pc_snapshot(const RtcSession& s) {
    PcSnapshot snapshot{s.publisher->connected_changes, s.publisher->other_changes, 0, 0};
    if (s.subscriber) {
        snapshot.subscriber_connected = s.subscriber->connected_changes;
        snapshot.subscriber_other = s.subscriber->other_changes;
    }
    return snapshot;
}

// Waits until the connections this session needs are up, for at most bound. Without a snapshot, as
// on a first connect, the present state is enough. With one, a connection must also show that it
// survived the restart, which is what the grace and the counters are for.
asio::awaitable<Ok> wait_pc_connection(std::shared_ptr<RtcSession> s, std::chrono::milliseconds bound,
                                       std::chrono::milliseconds grace, std::optional<PcSnapshot> snapshot) {
    using namespace asio::experimental::awaitable_operators;
    const auto started = std::chrono::steady_clock::now();
    // After an ICE restart a transport that never left Connected proves nothing until
    // the grace has passed; one that changed state must have come back to Connected.
    auto trusted = [&](const PeerTransport& t, std::uint32_t connected_before, std::uint32_t other_before,
                       bool grace_over) {
        if (t.peer_connection().connection_state() != wb::PeerConnectionState::Connected) return false;
        if (!snapshot) return true;
        const std::uint32_t connected = t.connected_changes, other = t.other_changes;
        // Say the snapshot holds 1 connected and 2 other changes. Counts of 2 and 3 mean that the
        // connection came back, so it is trusted at once. Unchanged counts are trusted only when
        // the grace is over. With 1 and 3 it has left Connected and no return was counted, so the
        // wait goes on.
        return connected != connected_before || (other == other_before && grace_over);
    };
    auto ready = [&] {
        const bool grace_over = std::chrono::steady_clock::now() - started >= grace;
        // With two connections a publisher for which no negotiation was ever requested cannot
        // connect, so it counts as ready instead of holding up the wait.
        const bool publisher_ready = trusted(*s->publisher, snapshot ? snapshot->publisher_connected : 0,
                                             snapshot ? snapshot->publisher_other : 0, grace_over) ||
                                     (!s->single_pc_active && !s->publisher_negotiation_requested);
        // Without a subscriber this side is ready only in single-connection mode. A subscriber
        // that is not the primary connection is not waited for.
        const bool subscriber_ready =
            !s->subscriber
                ? s->single_pc_active
                : (!s->subscriber_primary || trusted(*s->subscriber, snapshot ? snapshot->subscriber_connected : 0,
                                                     snapshot ? snapshot->subscriber_other : 0, grace_over));
        return publisher_ready && subscriber_ready;
    };
    auto executor = co_await asio::this_coro::executor;
    const auto deadline = started + bound;
    asio::steady_timer tick(executor);
    for (;;) {
        if (s->session_closed) co_return std::unexpected(EngineError::connection("closed"));
        // Looked at before the deadline, so a connection that comes up at the last moment still
        // counts, and even a bound of zero gets one look.
        if (ready()) co_return Ok{};
        if (std::chrono::steady_clock::now() >= deadline)
            co_return std::unexpected(EngineError::connection("wait_pc_connection timed out"));
        // A missed wake-up costs at most one tick.
        tick.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                         deadline - std::chrono::steady_clock::now()));
        (void)co_await (s->connection_changed.notified() || tick.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
}

// The second half of connecting: session_connect returns with the tasks running, and this waits
// for the media connection. On failure the session is closed completely before the error is
// returned, so the caller has nothing to clean up.
asio::awaitable<Ok> finish_session_connect(std::shared_ptr<RtcSession> session, std::chrono::milliseconds bound) {
    auto waited = co_await wait_pc_connection(session, bound);
    if (!waited) {
        // The session goes away with its handles; it is never installed.
        auto closing = session_close(session, proto::DisconnectReason::ClientInitiated);
        co_await std::move(closing);
        co_return waited;
    }
    // Counted from the start of session_connect, so it includes the join and not only the ICE and
    // DTLS setup.
    auto took = std::chrono::steady_clock::now() - session->connect_started_at;
    session_log()->info("connection setup took {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    // Hands the measured setup time to the publisher without a target bitrate.
    // compute_start_bitrate_kbps shows what such a time does: the longer the setup took, the lower
    // the start rate.
    session->publisher->set_start_bitrate_inputs(std::nullopt, false,
                                                 std::chrono::duration_cast<std::chrono::nanoseconds>(took));
    co_return Ok{};
}

// Joins a room and returns a running session together with the receiving end of its events. The
// order matters: join, check the response, create what is still needed, fill the session, install
// callbacks, start the tasks, and only then ask for an offer. The connections need not be up yet
// when it returns; finish_session_connect waits for that.
asio::awaitable<std::expected<SessionConnected, EngineError>> session_connect(std::string url, std::string token,
                                                                              EngineOptions options,
                                                                              wb::PeerConnectionFactory factory) {
    auto started = std::chrono::steady_clock::now();
    auto executor = co_await asio::this_coro::executor;

    // On the single-connection path the first offer goes with the join: the publisher,
    // its channels and its receive-only sections exist before the join is sent.
    std::optional<PublisherParts> early;
    std::optional<proto::SessionDescription> initial_offer;
    if (options.signal.single_pc_mode) {
        // Created with the application's configuration only, since the server's ICE servers come
        // with the join response. set_configuration below brings them in.
        auto pc = factory.create_peer_connection(options.rtc_config);
        if (!pc) co_return std::unexpected(rtc_error(pc.error()));
        auto made = make_publisher(std::move(*pc), true, options.timings);
        if (!made) co_return std::unexpected(std::move(made.error()));
        early.emplace(std::move(*made));
        if (auto added = add_transceiver(early->transport->peer_connection(), 3, 3); !added)
            co_return std::unexpected(std::move(added.error()));
        auto offer = co_await early->transport->create_initial_offer();
        // A failure here does not end the connect: the join goes out without an offer, and the
        // negotiation queued at the end makes up for it.
        if (offer)
            initial_offer = proto::SessionDescription{"offer", std::move(*offer), 0, {}};
        else
            session_log()->warn("failed to create initial publisher offer: {}", offer.error().text());
    }

    auto connecting = signal_client::signal_client_connect(url, token, options.signal, initial_offer);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(EngineError{engine_error::Signal{std::move(connected.error())}});
    auto join = connected->join_response;
    session_log()->debug("received JoinResponse: {}", proto::text_form(join));
    auto client = connected->client;
    auto signal_events = std::move(connected->events);
    // Past the join every failure takes the signalling client down with it: its ping
    // task would otherwise keep the socket, and the server a participant nobody runs.
    auto abandon = [&](EngineError error) -> asio::awaitable<std::expected<SessionConnected, EngineError>> {
        // The lambda is a coroutine that uses client by reference, so it has to be awaited on the
        // spot, as each use below does, while the variables of this function are still alive.
        auto closing = signal_client::signal_close(*client);
        co_await std::move(closing);
        co_return std::unexpected(std::move(error));
    };
    // The participant's sid is stored in the session and stands for it from then on, so a join
    // without a usable one ends here, before further connections are made.
    if (!join.participant || join.participant->sid.size() <= 2 || !join.participant->sid.starts_with("PA_"))
        co_return co_await abandon(EngineError::internal("Join response missing participant info"));
    if (auto bounded = check_participants(join.other_participants); !bounded)
        co_return co_await abandon(std::move(bounded.error()));
    // What counts from here on is the mode the signalling client ended up with, not the one asked
    // for in the options.
    const bool single_pc = client->inner()->single_pc;

    auto config = make_rtc_config(join, options.rtc_config);
    // A join that fell back to the two-connection path gets a fresh publisher: the
    // early one carries the receive-only sections made for the single connection.
    if (early && !single_pc) early.reset();
    std::optional<PublisherParts> publisher;
    if (early) {
        // Brings the early connection up to date with the ICE servers and relay setting of the
        // join. It keeps its channels and sections, so the offer already sent stays valid.
        if (auto set = early->transport->peer_connection().set_configuration(config); !set)
            co_return co_await abandon(rtc_error(set.error()));
        publisher = std::move(early);
    } else {
        auto pc = factory.create_peer_connection(config);
        if (!pc) co_return co_await abandon(rtc_error(pc.error()));
        auto made = make_publisher(std::move(*pc), single_pc, options.timings);
        if (!made) co_return co_await abandon(std::move(made.error()));
        publisher.emplace(std::move(*made));
        // The offer described a publisher that is gone. Clearing it lets the last step queue a new
        // negotiation instead of counting on an answer that matches nothing.
        initial_offer.reset();
    }
    std::optional<wb::PeerConnection> subscriber_pc;
    if (!single_pc) {
        auto pc = factory.create_peer_connection(config);
        if (!pc) {
            // The publisher already exists at this point and is closed explicitly before the
            // signalling client is taken down.
            publisher->transport->close();
            co_return co_await abandon(rtc_error(pc.error()));
        }
        subscriber_pc.emplace(std::move(*pc));
    }

    // Three queues with different readers: session events go to the caller, peer-connection events
    // to rtc_session_task, and data channel events to data_channel_task.
    auto [session_tx, session_rx] = base::make_channel<SessionEvent>();
    auto [rtc_tx, rtc_rx] = base::make_channel<RtcEvent>();
    auto [dc_tx, dc_rx] = base::make_channel<DataChannelEvent>();
    auto s = std::make_shared<RtcSession>(dc_tx, session_tx);
    // The fields are filled before any callback or task gets hold of the session, since those read
    // them without a lock.
    s->options = options;
    s->executor = executor;
    s->signal_client = client;
    s->connect_started_at = started;
    s->rtc_tx = rtc_tx;
    s->join_participant_sid = join.participant->sid;
    s->join_participant_identity = join.participant->identity;
    s->subscriber_primary = join.subscriber_primary;
    s->fast_publish = join.fast_publish;
    s->single_pc_active = single_pc;
    s->publisher = std::move(publisher->transport);
    if (subscriber_pc)
        s->subscriber = std::make_unique<PeerTransport>(std::move(*subscriber_pc), proto::SignalTarget::Subscriber,
                                                        false, options.timings);
    auto reliable = std::move(publisher->reliable);
    auto lossy = std::move(publisher->lossy);
    auto data_track = std::move(publisher->data_track);
    // The session gets handles to the same channels as the locals, which are still needed for the
    // callbacks and sinks below.
    s->reliable_dc = reliable;
    s->lossy_dc = lossy;
    s->data_track_dc = data_track;

    // The callbacks are wired before the tasks start. Whatever arrives in between waits in the
    // channel, so no early event is lost.
    forward_transport_events(*s->publisher, rtc_tx);
    if (s->subscriber) forward_transport_events(*s->subscriber, rtc_tx);
    forward_data_channel_events(lossy, DataPacketKind::Lossy, rtc_tx);
    forward_data_channel_events(reliable, DataPacketKind::Reliable, rtc_tx);
    install_data_track_handler(data_track, s);
    // An open channel wakes the publisher waits; one that closes while the session
    // goes on over a connected publisher is worth an error line.
    std::weak_ptr<RtcSession> weak = s;
    for (const auto* dc : {&reliable, &lossy, &data_track}) {
        // Holds the label as a copy, so the log line does not need the channel, and the session
        // weakly, because the session owns the channel.
        dc->on_state_change([weak, label = dc->label()](wb::DataChannelState state) {
            auto held = weak.lock();
            if (!held) return;
            held->connection_changed.notify_waiters();
            // A channel that closes because the session is closing, or because a disconnect was
            // requested, is expected and stays out of the log. The callback only reports and
            // starts no reconnect.
            if (state == wb::DataChannelState::Closed && !held->session_closed && !held->disconnect_requested &&
                is_publisher_connected(*held))
                session_log()->error("publisher data channel '{}' closed unexpectedly", label);
        });
    }

    SessionHandle handle{std::make_unique<CloseSender>(), {}, {}, {}, {}};
    // The CloseSender lives on the heap behind a unique_ptr, so this reference stays good when the
    // handle is moved into the session below.
    auto& close_signal = *handle.close_signal;
    // Every task gets a subscription of its own, so firing the signal once reaches all four.
    handle.signal_task = base::spawn(executor, signal_task(s, std::move(signal_events), close_signal.subscribe()));
    handle.rtc_session_task = base::spawn(executor, rtc_session_task(s, std::move(rtc_rx), close_signal.subscribe()));
    // This task gets the shared data, the two sinks and its queue, but not the session itself.
    handle.data_channel_task =
        base::spawn(executor, data_channel_task({s->data, sink_of(lossy), sink_of(reliable), dc_tx, std::move(dc_rx),
                                                 close_signal.subscribe()}));
    // The data track channel has its own sending task. Its buffered amount is reported straight to
    // that task through the callback given here, and not as an RtcEvent like that of the other two
    // channels.
    DataChannelSenderInput sender{
        "_data_track",
        sink_of(data_track),
        [dc = data_track](std::function<void(std::uint64_t)> report) {
            dc.on_buffered_amount_change([report = std::move(report)](std::uint64_t sent) { report(sent); });
        },
        s->data_track_queue,
        8192,
        close_signal.subscribe()};
    handle.dc_send_task = base::spawn(executor, dc_send_task(std::move(sender)));
    {
        std::lock_guard lock(s->handle_mutex);
        // From here on session_close can take the handle out and end the tasks.
        s->handle.emplace(std::move(handle));
    }
    // An offer sent with the join needs no second one, and the flag keeps ensure_publisher_channel
    // from asking for it. Otherwise the publisher negotiates now, unless the session has two
    // connections, no fast publish and a primary subscriber: then its offer waits until something
    // is to be sent.
    if (initial_offer)
        s->publisher_negotiation_requested = true;  // its answer comes with the join
    else if (single_pc || s->fast_publish || !s->subscriber_primary)
        queue_negotiation(s);
    co_return SessionConnected{s, std::move(session_rx)};
}

// Ends the tasks first, then wakes the waiters, closes the transports and finally the signalling
// client. The reason is only used for the leave message.
asio::awaitable<void> session_close(std::shared_ptr<RtcSession> s, proto::DisconnectReason reason) {
    std::optional<SessionHandle> handle;
    {
        std::lock_guard lock(s->handle_mutex);
        // Swapped out under the lock, so the tasks are joined by one caller only. A later call
        // finds no handle and goes straight to the steps below.
        handle = std::exchange(s->handle, std::nullopt);
    }
    if (handle) {
        handle->close_signal->fire();
        // Each task ends on the close signal between events; one stuck in a handler
        // is cancelled after a bound, so leaving never hangs.
        for (auto* task :
             {&handle->rtc_session_task, &handle->signal_task, &handle->data_channel_task, &handle->dc_send_task}) {
            if (!*task) continue;
            auto ended = co_await (*task)->join_for(s->options.timings.close_task_bound);
            // Only a timeout leads to cancelling; a task that ended with another error is over
            // anyway. A cancelled task gets the same bound once more, so each one can hold up the
            // close for at most two bounds.
            if (!ended && ended.error().kind == base::TaskError::Kind::timed_out) {
                session_log()->warn("a session task did not end within {} ms of the close; cancelled",
                                    s->options.timings.close_task_bound.count());
                (*task)->cancel();
                (void)co_await (*task)->join_for(s->options.timings.close_task_bound);
            }
        }
    }
    {
        // Drops a pending debounced negotiation before the transports close, so that it does not
        // try to make an offer on a closed connection.
        std::lock_guard lock(s->negotiation_mutex);
        s->negotiation_debouncer.reset();
    }
    // Set before the two wake-ups. The waiters check this flag when they wake, and one that woke
    // too early would go back to sleep until its next tick or time limit.
    s->session_closed = true;
    s->close_notifier.notify_waiters();
    s->connection_changed.notify_waiters();
    // Closed after the tasks have been joined, so their handlers are no longer working with the
    // transports.
    s->publisher->close();
    if (s->subscriber) s->subscriber->close();
    // A leave message is sent only if no disconnect was requested before; when the server itself
    // asked for it, it needs none. It has to go out before the signalling client is closed below,
    // since it travels over that connection.
    if (!s->disconnect_requested) {
        auto op = s->signal_client->send(signal_client::leave_request(reason));
        co_await std::move(op);
    }
    auto closing = signal_client::signal_close(*s->signal_client);
    co_await std::move(closing);
}

}  // namespace oru::room::rtc_engine
