/*
 * Turns events into text in two ways and provides two small pieces of event plumbing.
 * SessionEvent, EngineEvent and RtcEvent each hold a variant in value: debug() visits it with
 * Printer for a full record, and watched() visits it with Describer for a short kind, target and
 * count. The helpers at the top format single values, and Printer combines them into records.
 * Apart from the text, RecoveryReply pairs a sender that fires once with its receiver, and
 * engine_event_from turns a session event into an engine event, moving the payload and the budget
 * across.
 */
#include "oru/room/rtc_engine/events.hpp"

#include "oru/room/proto/codec.hpp"
#include "oru/room/proto/debug.hpp"

#include <fmt/format.h>

namespace oru::room::rtc_engine {
namespace {

namespace wb = webrtc_binding;
using proto::debug_quoted;

std::string q(std::string_view text) { return debug_quoted(text); }

// A one-shot sender's debug form.
constexpr std::string_view oneshot_sender = "Sender { .. }";
std::string b(bool value) { return value ? "true" : "false"; }
template <class N>
std::string n(N value) {
    return fmt::format("{}", value);
}

// Absent and empty stay distinct: a missing value gives None, while a present empty string is
// still wrapped in Some.
std::string opt_text(const std::optional<std::string>& value) {
    return value ? debug_tuple("Some", q(*value)) : "None";
}

// Joins the text that each returns for every item, in the order of the vector. An empty vector
// gives just the two brackets, "[]" by default. Callers that print a set pass braces instead.
template <class T, class F>
std::string list(const std::vector<T>& items, F each, std::string_view open = "[", std::string_view close = "]") {
    std::string out(open);
    bool first = true;
    for (const auto& item : items) {
        // The separator goes before every item but the first, so no trailing comma has to be
        // removed at the end.
        if (!first) out += ", ";
        first = false;
        out += each(item);
    }
    out += close;
    return out;
}

// Works for any element type that proto::text_form accepts; the elements keep their order.
template <class R>
std::string records(const std::vector<R>& items) {
    return list(items, [](const R& r) { return proto::text_form(r); });
}

// Prints every byte as a decimal number, so {10, 255} becomes "[10, 255]". Nothing is cut off: the
// text takes up to five characters a byte with its separator, which makes debug() on a large
// payload far longer than the payload itself.
std::string bytes(const std::vector<std::uint8_t>& data) {
    return list(data, [](std::uint8_t v) { return n(unsigned{v}); });
}

// "1.5s", "250ms", "3µs", "7ns": the largest unit the value reaches, the fraction
// shown only when it is not zero.
std::string duration(std::chrono::nanoseconds d) {
    // A negative duration is clamped to zero and prints as "0ns". Without the clamp, the cast to
    // unsigned would turn it into a huge positive value.
    auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    // Only meant for the three values of per passed below, because the digit width in the fraction
    // is chosen from them; any other value would fall through to three digits.
    auto with_unit = [&](std::uint64_t per, std::string_view unit) {
        auto whole = ns / per, frac = ns % per;
        if (frac == 0) return fmt::format("{}{}", whole, unit);
        // The fraction is padded with leading zeros to the full width of the unit, then loses its
        // trailing zeros. For 1050000000 ns, whole is 1 and frac is 50000000, padded to
        // "050000000" and trimmed to "05", giving "1.05s"; unpadded it would read "1.5s". The
        // trimming loop stops before the string is empty, because frac is not zero here and so has
        // a digit other than 0.
        auto digits = fmt::format("{:0{}}", frac, per == 1000000000 ? 9 : per == 1000000 ? 6 : 3);
        while (digits.back() == '0') digits.pop_back();
        return fmt::format("{}.{}{}", whole, digits, unit);
    };
    // The largest unit must be tested first, as a value of seconds also passes the smaller tests.
    // Nothing is rounded up to the next unit: 999999999 ns prints as "999.999999ms".
    if (ns >= 1000000000) return with_unit(1000000000, "s");
    if (ns >= 1000000) return with_unit(1000000, "ms");
    if (ns >= 1000) return with_unit(1000, "µs");
    return fmt::format("{}ns", ns);
}

// Nests a record named after the track class in an Audio or Video tuple. Both choices test for
// Audio alone, so every other kind prints as video and the two names always agree.
std::string track_debug(const wb::MediaStreamTrack& track) {
    auto inner = DebugRecord(track.kind() == wb::MediaType::Audio ? "RtcAudioTrack" : "RtcVideoTrack")
                     .field("id", q(track.id()));
    return debug_tuple(track.kind() == wb::MediaType::Audio ? "Audio" : "Video", inner.finish());
}
// Prints the id only. It also serves as the callback for list when an event carries several
// streams.
std::string stream_debug(const wb::MediaStream& stream) {
    return DebugRecord("MediaStream").field("id", q(stream.id())).finish();
}
// For the plain candidates in LocalCandidatesRemoved. The IceCandidate event does not come through
// here, since its candidate object has a debug() of its own.
std::string candidate_debug(const wb::Candidate& c) {
    return DebugRecord("Candidate")
        .field("address", q(c.address))
        .field("port", n(c.port))
        .field("protocol", q(c.protocol))
        .field("type", q(c.type))
        .finish();
}
// The mid as the event carries it: the transceiver is not asked, which would wait for
// the library's thread.
std::string transceiver_debug(const std::optional<std::string>& mid) {
    return DebugRecord("RtpTransceiver").field("mid", mid ? debug_tuple("Some", q(*mid)) : "None").finish();
}
std::string target_debug(SignalTarget target) { return enum_debug(target); }

// One visitor shared by the three event types. std::visit needs a call that fits each alternative
// and the same return type from all of them, so an alternative added to a variant needs an
// overload here and another in Describer before the code builds.
struct Printer {
    std::string operator()(const se::ParticipantUpdate& e) const {
        return DebugRecord("ParticipantUpdate").field("updates", records(e.updates)).finish();
    }
    std::string operator()(const engine_event::ParticipantReconcile& e) const {
        // Copied into a vector because list takes nothing else. The identities come out in the
        // iteration order of seen_identities, and the braces passed below mark them as a set.
        std::vector<std::string> ids(e.seen_identities.begin(), e.seen_identities.end());
        return DebugRecord("ParticipantReconcile")
            .field("seen_identities",
                   list(
                       ids, [](const std::string& id) { return debug_tuple("ParticipantIdentity", q(id)); }, "{", "}"))
            .finish();
    }
    std::string operator()(const se::MediaTrack& e) const {
        return DebugRecord("MediaTrack")
            .field("track", track_debug(e.track))
            .field("stream", stream_debug(e.stream))
            .field("transceiver", transceiver_debug(e.mid))
            .finish();
    }
    std::string operator()(const se::Data& e) const {
        // Two layers are printed for a present sid: Some for the optional and ParticipantSid for
        // the kind of string. The identity below follows the same pattern, so the two cannot be
        // confused in a log even when their text is alike.
        auto sid =
            e.participant_sid ? debug_tuple("Some", debug_tuple("ParticipantSid", q(*e.participant_sid))) : "None";
        auto identity = e.participant_identity
                            ? debug_tuple("Some", debug_tuple("ParticipantIdentity", q(*e.participant_identity)))
                            : "None";
        return DebugRecord("Data")
            .field("participant_sid", sid)
            .field("participant_identity", identity)
            .field("payload", bytes(e.payload))
            .field("topic", opt_text(e.topic))
            .field("kind", debug_name(e.kind))
            .field("encryption_type", enum_debug(e.encryption_type))
            .finish();
    }
    std::string operator()(const se::ChatMessage& e) const {
        return DebugRecord("ChatMessage")
            .field("participant_identity", debug_tuple("ParticipantIdentity", q(e.participant_identity)))
            .field("message", proto::text_form(e.message))
            .finish();
    }
    std::string operator()(const se::Transcription& e) const {
        return DebugRecord("Transcription")
            .field("participant_identity", debug_tuple("ParticipantIdentity", q(e.participant_identity)))
            .field("track_sid", q(e.track_sid))
            .field("segments", records(e.segments))
            .finish();
    }
    std::string operator()(const se::SipDTMF& e) const {
        return DebugRecord("SipDTMF")
            .field("participant_identity",
                   e.participant_identity
                       ? debug_tuple("Some", debug_tuple("ParticipantIdentity", q(*e.participant_identity)))
                       : "None")
            .field("code", n(e.code))
            .field("digit", opt_text(e.digit))
            .finish();
    }
    // The payload is printed whole, as quoted text. Describer gives only its size for the same
    // event.
    std::string operator()(const se::RpcRequest& e) const {
        return DebugRecord("RpcRequest")
            .field("caller_identity",
                   e.caller_identity ? debug_tuple("Some", debug_tuple("ParticipantIdentity", q(*e.caller_identity)))
                                     : "None")
            .field("request_id", q(e.request_id))
            .field("method", q(e.method))
            .field("payload", q(e.payload))
            .field("response_timeout", duration(e.response_timeout))
            .field("version", n(e.version))
            .finish();
    }
    // Payload and error are two separate optionals and are printed independently, so the text
    // shows whatever combination the event holds, including both as None.
    std::string operator()(const se::RpcResponse& e) const {
        return DebugRecord("RpcResponse")
            .field("request_id", q(e.request_id))
            .field("payload", opt_text(e.payload))
            .field("error", e.error ? debug_tuple("Some", proto::text_form(*e.error)) : "None")
            .finish();
    }
    std::string operator()(const se::RpcAck& e) const {
        return DebugRecord("RpcAck").field("request_id", q(e.request_id)).finish();
    }
    std::string operator()(const se::SpeakersChanged& e) const {
        return DebugRecord("SpeakersChanged").field("speakers", records(e.speakers)).finish();
    }
    std::string operator()(const se::ConnectionQuality& e) const {
        return DebugRecord("ConnectionQuality").field("updates", records(e.updates)).finish();
    }
    std::string operator()(const se::RoomUpdate& e) const {
        return DebugRecord("RoomUpdate").field("room", proto::text_form(e.room)).finish();
    }
    std::string operator()(const se::RoomMoved& e) const {
        return DebugRecord("RoomMoved").field("moved", proto::text_form(e.moved)).finish();
    }
    std::string operator()(const engine_event::Disconnected& e) const {
        return DebugRecord("Disconnected").field("reason", enum_debug(e.reason)).finish();
    }
    std::string operator()(const se::LocalTrackSubscribed& e) const {
        return DebugRecord("LocalTrackSubscribed").field("track_sid", q(e.track_sid)).finish();
    }
    std::string operator()(const se::Close& e) const {
        // Looks the number up in the enum's descriptor, which may have no name for it. A known
        // value prints as its bare name and an unknown one as the number itself, so an unfamiliar
        // reason still shows up in the text.
        auto reconnect =
            proto::EnumTraits<proto::ReconnectReason>::desc.name_of(static_cast<std::int32_t>(e.reconnect_reason));
        return DebugRecord("Close")
            .field("source", q(e.source))
            .field("reason", enum_debug(e.reason))
            .field("reconnect_reason", reconnect ? std::string(*reconnect) : n(e.reconnect_reason))
            .field("action", debug_name(e.action))
            .field("retry_now", b(e.retry_now))
            .finish();
    }
    // The identity in the three data stream records is a plain quoted string, without the
    // ParticipantIdentity tuple that Data and ChatMessage put around theirs.
    std::string operator()(const se::DataStreamHeader& e) const {
        return DebugRecord("DataStreamHeader")
            .field("header", proto::text_form(e.header))
            .field("participant_identity", q(e.participant_identity))
            .field("encryption_type", enum_debug(e.encryption_type))
            .finish();
    }
    std::string operator()(const se::DataStreamChunk& e) const {
        return DebugRecord("DataStreamChunk")
            .field("chunk", proto::text_form(e.chunk))
            .field("participant_identity", q(e.participant_identity))
            .field("encryption_type", enum_debug(e.encryption_type))
            .finish();
    }
    std::string operator()(const se::DataStreamTrailer& e) const {
        return DebugRecord("DataStreamTrailer")
            .field("trailer", proto::text_form(e.trailer))
            .field("participant_identity", q(e.participant_identity))
            .field("encryption_type", enum_debug(e.encryption_type))
            .finish();
    }
    std::string operator()(const se::DataChannelBufferedAmountLowThresholdChanged& e) const {
        return DebugRecord("DataChannelBufferedAmountLowThresholdChanged")
            .field("kind", debug_name(e.kind))
            .field("threshold", n(e.threshold))
            .finish();
    }
    // The token field is filled with masked_secret and e.token is not read, so the token does not
    // get into the debug text. Keep it that way when changing this record. The url is printed as
    // it stands.
    std::string operator()(const se::RefreshToken& e) const {
        return DebugRecord("RefreshToken").field("url", q(e.url)).field("token", masked_secret).finish();
    }
    std::string operator()(const se::TrackMuted& e) const {
        return DebugRecord("TrackMuted").field("sid", q(e.sid)).field("muted", b(e.muted)).finish();
    }
    std::string operator()(const se::SubscribedQualityUpdate& e) const {
        return DebugRecord("SubscribedQualityUpdate").field("update", proto::text_form(e.update)).finish();
    }
    // An event without fields prints as its bare name, with no record around it.
    std::string operator()(const se::RefreshPublishingLayers&) const { return "RefreshPublishingLayers"; }
    std::string operator()(const se::RemoteDataTrackInput& e) const {
        return debug_tuple("RemoteDataTrackInput", data_track::debug(e.input));
    }
    std::string operator()(const se::LocalDataTrackInput& e) const {
        return debug_tuple("LocalDataTrackInput", data_track::debug(e.input));
    }
    // The recovery events carry the one-shot sender the reconnect loop waits on: it
    // prints as what it is, never under a field name.
    std::string operator()(const engine_event::Resuming&) const { return debug_tuple("Resuming", oneshot_sender); }
    // The event is not read at all, so the text is the same whether or not its reply has been
    // fired, and printing never takes the lock on the reply's slot.
    std::string operator()(const engine_event::Resumed&) const { return debug_tuple("Resumed", oneshot_sender); }
    std::string operator()(const engine_event::Restarting&) const { return debug_tuple("Restarting", oneshot_sender); }
    std::string operator()(const engine_event::Restarted&) const { return debug_tuple("Restarted", oneshot_sender); }
    // This event and SignalResumed carry a response next to the sender, so they print as records
    // and the sender text stands under tx, unlike the four tuples above.
    std::string operator()(const engine_event::SignalRestarted& e) const {
        return DebugRecord("SignalRestarted")
            .field("join_response", proto::text_form(e.join_response))
            .field("tx", oneshot_sender)
            .finish();
    }
    std::string operator()(const engine_event::SignalResumed& e) const {
        return DebugRecord("SignalResumed")
            .field("reconnect_response", proto::text_form(e.reconnect_response))
            .field("tx", oneshot_sender)
            .finish();
    }

    // RtcEvent
    std::string operator()(const rtc_event::IceCandidate& e) const {
        return DebugRecord("IceCandidate")
            .field("ice_candidate", e.ice_candidate.debug())
            .field("target", target_debug(e.target))
            .finish();
    }
    std::string operator()(const rtc_event::ConnectionChange& e) const {
        return DebugRecord("ConnectionChange")
            .field("state", wb::peer_connection_state_name(e.state))
            .field("target", target_debug(e.target))
            .finish();
    }
    std::string operator()(const rtc_event::DataChannel& e) const {
        return DebugRecord("DataChannel")
            .field("data_channel", e.data_channel.debug())
            .field("target", target_debug(e.target))
            .finish();
    }
    std::string operator()(const rtc_event::Offer& e) const {
        return DebugRecord("Offer").field("offer", e.offer.debug()).field("target", target_debug(e.target)).finish();
    }
    // Unlike MediaTrack, which holds one stream, this event holds a list of them, and an empty
    // list prints as "[]".
    std::string operator()(const rtc_event::Track& e) const {
        return DebugRecord("Track")
            .field("streams", list(e.streams, stream_debug))
            .field("track", track_debug(e.track))
            .field("transceiver", transceiver_debug(e.mid))
            .field("target", target_debug(e.target))
            .finish();
    }
    // Shares the record name Data with the session event above. The fields tell them apart: this
    // one has data and binary, the other payload and topic.
    std::string operator()(const rtc_event::Data& e) const {
        return DebugRecord("Data")
            .field("data", bytes(e.data))
            .field("binary", b(e.binary))
            .field("kind", debug_name(e.kind))
            .finish();
    }
    std::string operator()(const rtc_event::ReliableDataOverrun&) const { return "ReliableDataOverrun"; }
    std::string operator()(const rtc_event::DataChannelBufferedAmountChange& e) const {
        return DebugRecord("DataChannelBufferedAmountChange")
            .field("sent", n(e.sent))
            .field("kind", debug_name(e.kind))
            .finish();
    }
    std::string operator()(const rtc_event::LocalCandidatesRemoved& e) const {
        return DebugRecord("LocalCandidatesRemoved")
            .field("candidates", list(e.candidates, candidate_debug))
            .field("target", target_debug(e.target))
            .finish();
    }
};

// Every value other than Publisher gives "subscriber". The views point at string literals, so they
// stay valid for as long as the program runs and a WatchedEvent can hold on to one.
std::string_view target_name(SignalTarget target) {
    return target == SignalTarget::Publisher ? "publisher" : "subscriber";
}

// The watchdog's description: the kind, and a count only where a peer or the server
// decides how much the event holds.
struct Describer {
    using W = WatchedEvent;
    // The braces are filled in order: kind, target, what is counted, and the count. The empty
    // second entry means no target. An update for three participants gives {"ParticipantUpdate",
    // {}, "participants", 3}. Only sizes are taken from the event, so no contents end up in the
    // description and no record is built.
    W operator()(const se::ParticipantUpdate& e) const {
        return {"ParticipantUpdate", {}, "participants", e.updates.size()};
    }
    W operator()(const engine_event::ParticipantReconcile& e) const {
        return {"ParticipantReconcile", {}, "identities", e.seen_identities.size()};
    }
    W operator()(const se::MediaTrack&) const { return {"MediaTrack"}; }
    W operator()(const se::Data& e) const { return {"Data", {}, "payload bytes", e.payload.size()}; }
    W operator()(const se::ChatMessage& e) const {
        return {"ChatMessage", {}, "message bytes", e.message.message.size()};
    }
    W operator()(const se::Transcription& e) const { return {"Transcription", {}, "segments", e.segments.size()}; }
    W operator()(const se::SipDTMF&) const { return {"SipDTMF"}; }
    W operator()(const se::RpcRequest& e) const { return {"RpcRequest", {}, "payload bytes", e.payload.size()}; }
    // A missing payload counts as 0, the same as an empty one, so the description does not tell
    // them apart. It does not show whether an error is present either.
    W operator()(const se::RpcResponse& e) const {
        return {"RpcResponse", {}, "payload bytes", e.payload ? e.payload->size() : 0};
    }
    W operator()(const se::RpcAck&) const { return {"RpcAck"}; }
    W operator()(const se::SpeakersChanged& e) const { return {"SpeakersChanged", {}, "speakers", e.speakers.size()}; }
    W operator()(const se::ConnectionQuality& e) const {
        return {"ConnectionQuality", {}, "updates", e.updates.size()};
    }
    W operator()(const se::RoomUpdate&) const { return {"RoomUpdate"}; }
    // Counts the other participants listed in the move message; RoomUpdate above gives its kind
    // alone.
    W operator()(const se::RoomMoved& e) const {
        return {"RoomMoved", {}, "participants", e.moved.other_participants.size()};
    }
    W operator()(const engine_event::Disconnected&) const { return {"Disconnected"}; }
    W operator()(const se::LocalTrackSubscribed&) const { return {"LocalTrackSubscribed"}; }
    W operator()(const se::Close&) const { return {"Close"}; }
    W operator()(const se::DataStreamHeader&) const { return {"DataStreamHeader"}; }
    // Of the three data stream events only the chunk has a count, taken from its content; the
    // header and the trailer give just their kind.
    W operator()(const se::DataStreamChunk& e) const {
        return {"DataStreamChunk", {}, "content bytes", e.chunk.content.size()};
    }
    W operator()(const se::DataStreamTrailer&) const { return {"DataStreamTrailer"}; }
    W operator()(const se::DataChannelBufferedAmountLowThresholdChanged&) const {
        return {"DataChannelBufferedAmountLowThresholdChanged"};
    }
    W operator()(const se::RefreshToken&) const { return {"RefreshToken"}; }
    W operator()(const se::TrackMuted&) const { return {"TrackMuted"}; }
    W operator()(const se::SubscribedQualityUpdate&) const { return {"SubscribedQualityUpdate"}; }
    W operator()(const se::RefreshPublishingLayers&) const { return {"RefreshPublishingLayers"}; }
    W operator()(const se::RemoteDataTrackInput&) const { return {"RemoteDataTrackInput"}; }
    W operator()(const se::LocalDataTrackInput&) const { return {"LocalDataTrackInput"}; }
    W operator()(const engine_event::Resuming&) const { return {"Resuming"}; }
    W operator()(const engine_event::Resumed&) const { return {"Resumed"}; }
    W operator()(const engine_event::Restarting&) const { return {"Restarting"}; }
    W operator()(const engine_event::Restarted&) const { return {"Restarted"}; }
    // The count comes from the participants in the join response. SignalResumed has no such list
    // to count here and gives only its kind.
    W operator()(const engine_event::SignalRestarted& e) const {
        return {"SignalRestarted", {}, "participants", e.join_response.other_participants.size()};
    }
    W operator()(const engine_event::SignalResumed&) const { return {"SignalResumed"}; }

    // The RtcEvent overloads from here on fill the second entry when the event has a target, which
    // tells apart the same kind of event on the publisher and the subscriber.
    W operator()(const rtc_event::IceCandidate& e) const { return {"IceCandidate", target_name(e.target)}; }
    W operator()(const rtc_event::ConnectionChange& e) const { return {"ConnectionChange", target_name(e.target)}; }
    W operator()(const rtc_event::DataChannel& e) const { return {"DataChannel", target_name(e.target)}; }
    W operator()(const rtc_event::Offer& e) const { return {"Offer", target_name(e.target)}; }
    W operator()(const rtc_event::Track& e) const { return {"Track", target_name(e.target)}; }
    // The session Data event has the same kind, so the unit is what separates them: "bytes" here,
    // "payload bytes" there.
    W operator()(const rtc_event::Data& e) const { return {"Data", {}, "bytes", e.data.size()}; }
    W operator()(const rtc_event::ReliableDataOverrun&) const { return {"ReliableDataOverrun"}; }
    W operator()(const rtc_event::DataChannelBufferedAmountChange&) const {
        return {"DataChannelBufferedAmountChange"};
    }
    // The one description that uses all four entries, for example {"LocalCandidatesRemoved",
    // "publisher", "candidates", 2}.
    W operator()(const rtc_event::LocalCandidatesRemoved& e) const {
        return {"LocalCandidatesRemoved", target_name(e.target), "candidates", e.candidates.size()};
    }
};

}  // namespace

// Sends true to the waiting receiver at most once. A reply without a slot does nothing. The method
// can be const because it changes only the shared slot, not the reply, so firing one copy uses up
// the sender for every copy that shares the slot. The mutex keeps two copies fired from different
// threads from both sending.
void RecoveryReply::fire() const {
    if (!slot) return;
    std::lock_guard lock(slot->mutex);
    // Sending consumes the sender, hence the move. The result is dropped on purpose: the caller is
    // not told whether anybody was still there to receive the value.
    if (slot->tx) (void)std::move(*slot->tx).send(true);
    // Moving out of an optional's value leaves the optional engaged, so it has to be emptied by
    // hand. Without this, a second fire() would find a sender that has already been moved from and
    // use it again.
    slot->tx.reset();
}

// Returns the two ends of one channel: the reply to put in an event and the receiver to wait on.
// The sender sits behind a shared_ptr, so it lives until the last copy of the reply is gone. If
// none of them fires, it is destroyed without having sent true.
std::pair<RecoveryReply, base::OneshotReceiver<bool>> RecoveryReply::make() {
    auto [tx, rx] = base::make_oneshot<bool>();
    auto slot = std::make_shared<RecoveryReply::Slot>();
    slot->tx.emplace(std::move(tx));
    return {RecoveryReply{std::move(slot)}, std::move(rx)};
}

// Only value is visited, so the budget does not show in the text. As the visitor is shared, a
// payload prints the same in a SessionEvent as in the EngineEvent made from it.
std::string SessionEvent::debug() const { return std::visit(Printer{}, value); }
std::string EngineEvent::debug() const { return std::visit(Printer{}, value); }
std::string RtcEvent::debug() const { return std::visit(Printer{}, value); }
// Cheap next to debug(), which formats the whole payload: this picks a fixed name and at most a
// target and a size.
WatchedEvent SessionEvent::watched() const { return std::visit(Describer{}, value); }
WatchedEvent EngineEvent::watched() const { return std::visit(Describer{}, value); }
WatchedEvent RtcEvent::watched() const { return std::visit(Describer{}, value); }

// Gives nullopt for Close and an EngineEvent for every other payload. The event is taken by value,
// so a caller that moves one in and gets nullopt back no longer has the Close to look at; handle
// Close before calling.
std::optional<EngineEvent> engine_event_from(SessionEvent event) {
    // The return type of the lambda is spelled out because its branches return different types,
    // nullopt and EngineEvent, while std::visit needs one type for all alternatives. The cast at
    // the end moves only from value, so event.budget is still intact when the lambda moves it into
    // the result.
    return std::visit(
        [&](auto&& payload) -> std::optional<EngineEvent> {
            using P = std::decay_t<decltype(payload)>;
            // The test is made at compile time and the other branch is discarded for Close, so
            // EngineEvent does not need to be constructible from it. With a plain if, both
            // branches would have to compile for every payload type.
            if constexpr (std::is_same_v<P, se::Close>)
                return std::nullopt;
            else
                return EngineEvent{std::move(payload), std::move(event.budget)};
        },
        std::move(event.value));
}

}  // namespace oru::room::rtc_engine
