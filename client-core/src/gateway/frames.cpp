// Gateway payloads the connection reads, the frames written as JSON and the log forms.

#include "oru/client_core/gateway/frames.hpp"

#include "gateway_log.hpp"

#include <fmt/format.h>

#include "oru/codec/account/user.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/codec/gateway/dispatch.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/gateway/frames.hpp"
#include "oru/codec/gateway/ready.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/common/api_error.hpp"
#include "oru/wire/common.hpp"

namespace m = oru::model;
namespace gw = oru::client_core::gateway;

namespace oru::client_core::gateway {

// This and read_ready_held lead to the same ReadyPayload codec, once from a text reader and once
// from a value already held, so a change to the codec reaches both ways of reading a ready.
[[nodiscard]] json::Result<ReadyPayload> read_ready_text(json::JsonReader& r) {
    return json::Codec<ReadyPayload>::read(r);
}
[[nodiscard]] json::Result<ReadyPayload> read_ready_held(json::Content&& c) {
    return json::Codec<ReadyPayload>::read(std::move(c));
}

namespace {

// The payload of a frame, for the ops that carry one.
struct PayloadWriter {
    json::Writer& w;
    // An op without a payload gets no "d" key at all, rather than a null one.
    json::Result<void> operator()(const std::monostate&) const { return {}; }
    json::Result<void> operator()(const DispatchPayload& d) const {
        // Checked before anything is written, so that a failure leaves no half frame.
        if (std::holds_alternative<m::UnknownEvent>(d.event))
            return json::fail(std::string(codec::unknown_event_error));
        w.key("d");
        w.begin_object();
        w.key("seq");
        w.u64(d.seq);
        w.key("event");
        // An error here comes after part of the payload is written; write_gateway_message then
        // returns the error and drops its text.
        if (auto e = codec::event_to_json(w, d.event); !e) return e;
        w.end_object();
        return {};
    }
    // Takes every payload without an overload of its own. For monostate and DispatchPayload the
    // plain overloads match equally well and win over a template.
    template <class P>
    json::Result<void> operator()(const P& payload) const {
        w.key("d");
        json::Codec<P>::write(w, payload);
        return {};
    }
};

// The frames the client sends carry no event, so they always write; were one to fail,
// the failure is logged rather than lost.
std::string client_frame(GatewayMessage frame) {
    // On failure the caller gets an empty string, so the frame builders below return plain text
    // and have no error to pass on.
    auto text = write_gateway_message(frame);
    if (!text) gateway_log()->warn("gateway: encoding a frame failed: {}", text.error().text());
    return text ? std::move(*text) : std::string();
}

}  // namespace

// Builds one object with "op" first and then, for ops that carry a payload, "d". The text is
// returned only when complete: if the payload fails, the object is still open, but `out` is local
// and goes away with the error.
json::Result<std::string> write_gateway_message(const GatewayMessage& frame) {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    w.begin_object();
    w.key("op");
    w.string(wire::wire_name(frame.op));
    if (auto d = std::visit(PayloadWriter{w}, frame.payload); !d) return std::unexpected(std::move(d.error()));
    w.end_object();
    return out;
}

std::string identify_frame(std::string_view token, bool idle, const std::optional<m::ClientInfo>& client) {
    return client_frame({m::GatewayOp::identify, IdentifyPayload{m::Token{std::string(token)}, idle, client}});
}

// The frame carries the session id in full; the shortened form from redacted_session_id is only
// for the debug texts.
std::string resume_frame(std::string_view token, std::string_view session_id, std::uint64_t last_seq) {
    return client_frame(
        {m::GatewayOp::resume, m::Resume{m::Token{std::string(token)}, std::string(session_id), last_seq}});
}

std::string heartbeat_frame(std::uint64_t last_seq) {
    return client_frame({m::GatewayOp::heartbeat, m::Heartbeat{last_seq}});
}

std::string presence_frame(std::optional<bool> idle, std::optional<m::StatusSetting> status) {
    return client_frame({m::GatewayOp::updatePresence, PresencePayload{idle, status}});
}

// Log text for how a connection ended. A retry with a wait of 1.5 seconds that keeps its session
// reads "Retry { min_delay: 1.5s, fresh_identify: false }"; the doubled braces in the format are
// fmt's escape for single ones.
std::string connection_end_debug(const ConnectionEnd& end) {
    struct V {
        std::string operator()(const EndStop&) const { return "Stop"; }
        std::string operator()(const EndSessionEnded& e) const {
            return fmt::format("SessionEnded({})", m::client_error_text(e.error));
        }
        std::string operator()(const EndRetry& r) const {
            return fmt::format("Retry {{ min_delay: {}, fresh_identify: {} }}", duration_text(r.min_delay),
                               r.fresh_identify);
        }
        std::string operator()(const EndReconnectNow&) const { return "ReconnectNow"; }
    };
    return std::visit(V{}, end);
}

// Decides from the close code whether to connect again or end the session. Codes with a case of
// their own come first, then the rest of 4000 to 4999 end the session, and anything outside that
// range is retried. So 4005 ends it with gateway_closed(4005), while 1006 gives a plain retry.
ConnectionEnd close_frame_end(std::optional<std::uint16_t> code, std::string_view reason, const CloseWaits& waits) {
    using namespace std::chrono_literals;
    // A connection that ended without a close code says nothing against the session, so it is
    // retried with EndRetry's defaults.
    if (!code) return EndRetry{};
    switch (*code) {
        case 4000: return EndRetry{waits.reset, false};
        // No minimum wait, but the next connection has to identify afresh instead of resuming.
        case 4003: return EndRetry{0ns, true};
        case 4004: {
            // The close reason may hold an error body as JSON, which then becomes the error
            // reported. A reason that doesn't parse, an empty one included, falls back to
            // Unauthorized, so this code ends the session either way.
            auto body = json::from_text<m::ErrorBody>(reason);
            if (body) return EndSessionEnded{m::ClientError::from_api(m::api_error_from_body(std::move(*body)))};
            return EndSessionEnded{m::ClientError::from_api(m::ApiError(m::ApiError::Unauthorized{}))};
        }
        // Waits at least the rate limit time from `waits` and, as with 4000, doesn't ask for a
        // fresh identify.
        case 4008: return EndRetry{waits.rate_limit, false};
        case 4009: return EndRetry{};
        default: break;
    }
    // Must stay after the switch: 4000, 4003, 4008 and 4009 lie in this range too and would
    // otherwise end the session instead of retrying.
    if (*code >= 4000 && *code <= 4999) return EndSessionEnded{m::ClientError::gateway_closed(*code)};
    return EndRetry{};
}

std::string redacted_session_id(std::string_view session_id) {
    // An id of four bytes or fewer would be shown whole by the cut below, so only the ellipsis is
    // returned. "abcdef" becomes "abcd…".
    if (session_id.size() <= 4) return "…";
    return std::string(session_id.substr(0, 4)) + "…";
}

namespace {

// The event's form with the signalling text of peer and direct calls (session
// descriptions and candidates, which carry addresses) left out but for its size.
std::string event_debug(const m::Event& event) {
    // Works on a copy taken by value, so the event being logged keeps its data. Text of 1200 bytes
    // shows as "<1200 bytes>", and absent data stays absent, which keeps the two cases apart in
    // the log.
    auto redact = [](auto copy, const auto& data) {
        if (data) copy.data = fmt::format("<{} bytes>", data->size());
        return m::Event(std::move(copy));
    };
    std::string out;
    if (const auto* p = std::get_if<m::P2pSignal>(&event)) {
        json::Codec<m::Event>::debug(out, redact(*p, p->data));
    } else if (const auto* d = std::get_if<m::DirectSignal>(&event)) {
        json::Codec<m::Event>::debug(out, redact(*d, d->data));
    } else {
        json::Codec<m::Event>::debug(out, event);
    }
    return out;
}

template <class T>
std::string record_debug(const T& v) {
    std::string out;
    json::Codec<T>::debug(out, v);
    return out;
}

// Joins the items' debug forms as "[a, b]"; an empty list gives "[]".
template <class T>
std::string list_debug(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        json::Codec<T>::debug(out, items[i]);
    }
    return out + "]";
}

template <class T>
std::string optional_debug(const std::optional<T>& v) {
    if (!v) return "None";
    return "Some(" + record_debug(*v) + ")";
}

}  // namespace

// Debug text of a frame for the log, chosen by the payload's type. Session ids pass through
// redacted_session_id and signalling data through event_debug, so a new payload holding either
// should go the same way rather than be printed by its codec.
std::string frame_debug(const GatewayMessage& frame) {
    struct V {
        // Needed for frames without a payload: monostate doesn't tell which op it came with, so
        // the name is taken from here.
        m::GatewayOp op;
        std::string operator()(const std::monostate&) const {
            std::string out;
            json::detail::debug_variant(out, wire::wire_name(op));
            return out;
        }
        std::string operator()(const m::Hello& h) const {
            return fmt::format("Hello {{ heartbeat_interval_ms: {} }}", h.heartbeat_interval_ms);
        }
        std::string operator()(const IdentifyPayload& i) const {
            return fmt::format("Identify {{ token: {}, idle: {}, client: {} }}", m::debug_string(i.token), i.idle,
                               optional_debug(i.client));
        }
        std::string operator()(const ReadyPayload& r) const {
            std::string sid;
            // Shortened first and quoted afterwards, so the quotes enclose the shortened id and
            // the cut never falls inside an escape.
            json::debug_quoted(sid, redacted_session_id(r.session_id));
            return fmt::format(
                "Ready {{ session_id: {}, user: {}, guilds: {}, status: {}, dms: {}, relationships: {}, blocked: {}, "
                "read_states: {} }}",
                sid, record_debug(r.user), list_debug(r.guilds), record_debug(r.status), list_debug(r.dms),
                list_debug(r.relationships), list_debug(r.blocked), list_debug(r.read_states));
        }
        std::string operator()(const DispatchPayload& d) const {
            return fmt::format("Dispatch {{ seq: {}, event: {} }}", d.seq, event_debug(d.event));
        }
        std::string operator()(const m::Heartbeat& h) const {
            return fmt::format("Heartbeat {{ last_seq: {} }}", h.last_seq);
        }
        std::string operator()(const m::Resume& r) const {
            std::string sid;
            json::debug_quoted(sid, redacted_session_id(r.session_id));
            return fmt::format("Resume {{ token: {}, session_id: {}, last_seq: {} }}", m::debug_string(r.token), sid,
                               r.last_seq);
        }
        std::string operator()(const PresencePayload& p) const {
            return fmt::format("UpdatePresence {{ idle: {}, status: {} }}",
                               p.idle ? fmt::format("Some({})", *p.idle) : std::string("None"),
                               optional_debug(p.status));
        }
        std::string operator()(const m::InvalidSession& s) const {
            return fmt::format("InvalidSession {{ resumable: {} }}", s.resumable);
        }
    };
    return std::visit(V{frame.op}, frame.payload);
}

// Without a code the reason is ignored and "None" is returned. Otherwise at most the first 200
// bytes of the reason are shown, which bounds the line whatever length the server sends.
std::string close_debug(std::optional<std::uint16_t> code, std::string_view reason) {
    if (!code) return "None";
    std::string shown;
    json::debug_quoted(shown, reason.substr(0, 200));
    return fmt::format("Some(CloseFrame {{ code: {}, reason: {} }})", *code, shown);
}

// Picks the largest unit in which the value is at least one: 1'500'000 ns gives "1.5ms",
// 2'000'000'000 ns gives "2s" and 999 ns stays "999ns". Zero and negative durations pass none of
// the thresholds and are written in nanoseconds.
std::string duration_text(std::chrono::nanoseconds d) {
    const auto ns = d.count();
    auto fmt_unit = [](double v, std::string_view unit) {
        // Nine decimals reach down to a single nanosecond even when the unit is seconds.
        std::string s = fmt::format("{:.9f}", v);
        while (!s.empty() && s.back() == '0') s.pop_back();
        // The dot goes only after the zeros, and it is what stops them: "10.000000000" shrinks to
        // "10." and then to "10", keeping the zero that belongs to the number.
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s + std::string(unit);
    };
    // The thresholds must be tested from the largest down, since a value of whole seconds also
    // passes the smaller ones.
    if (ns >= 1'000'000'000) return fmt_unit(static_cast<double>(ns) / 1e9, "s");
    if (ns >= 1'000'000) return fmt_unit(static_cast<double>(ns) / 1e6, "ms");
    if (ns >= 1'000) return fmt_unit(static_cast<double>(ns) / 1e3, "µs");
    return std::to_string(ns) + "ns";
}

}  // namespace oru::client_core::gateway
