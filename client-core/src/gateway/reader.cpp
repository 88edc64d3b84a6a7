// Reading gateway frames into their records in one pass over the text.
//
// A dispatch is by far the most frequent frame, and its usual shape lets every name
// be known before the value it decides: "op" before "d", "seq" before "event", "t"
// before the event's "d". Read in that order, each payload goes straight from the text
// into its record. A value met before its name is held as buffered content and read
// from there once the name is known. Whatever this pass refuses (a payload of the
// wrong shape, a repeated key, an event that does not decode) fails the frame.

#include <array>
#include <utility>

#include "oru/client_core/gateway/frames.hpp"
#include "oru/codec/common/support.hpp"
#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"
#include "oru/codec/gateway/dispatch.hpp"
#include "oru/codec/gateway/frames.hpp"
#include "oru/codec/message/interactions.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace m = oru::model;
namespace gw = oru::client_core::gateway;
using oru::json::field;

template <>
struct oru::json::RecordTable<gw::IdentifyPayload> {
    using R = gw::IdentifyPayload;
    static constexpr std::string_view name = "Identify";
    // A frame may leave out "idle", which then takes its default, and "client", which reads as
    // none. A client of none is also left out when the record is written.
    static constexpr auto fields =
        json::fields(field("token", &R::token).with<oru::codec::TokenCodec>(), field("idle", &R::idle).or_default(),
                     field("client", &R::client).default_none().skip_if_none());
};
template <>
struct oru::json::RecordTable<gw::PresencePayload> {
    using R = gw::PresencePayload;
    static constexpr std::string_view name = "UpdatePresence";
    // Both fields may be absent, so an empty object reads as a payload with neither set, and a
    // field that is none is not written.
    static constexpr auto fields = json::fields(field("idle", &R::idle).default_none().skip_if_none(),
                                                field("status", &R::status).default_none().skip_if_none());
};
ORU_JSON_DEFINE_RECORD(gw::IdentifyPayload)
ORU_JSON_DEFINE_RECORD(gw::PresencePayload)

namespace oru::client_core::gateway {

// Defined with the ready record's table.
[[nodiscard]] json::Result<ReadyPayload> read_ready_text(json::JsonReader& r);
[[nodiscard]] json::Result<ReadyPayload> read_ready_held(json::Content&& c);

namespace {

using m::GatewayOp;

// A name's place in this table is cast straight to GatewayOp in one_pass, so the table's order has
// to follow the enum's values.
constexpr json::NameTable op_table = json::name_table<GatewayOp>();
// The value of `unknown` serves as the count of the known kinds and also as the place of
// UnknownEvent in the event variant. A new kind therefore has to go before it, and the variant has
// to keep the same order.
constexpr std::size_t event_count = static_cast<std::size_t>(m::EventKind::unknown);
// Only the first event_count wire names are given to the table, so an index it finds always fits
// from_text and from_held.
constexpr json::NameTable event_names{oru::wire::EnumInfo<m::EventKind>::wire.data(), event_count, std::nullopt};

using TextReader = json::Result<m::Event> (*)(json::JsonReader&);
using HeldReader = json::Result<m::Event> (*)(json::Content&&);

template <std::size_t... I>
constexpr std::array<TextReader, sizeof...(I)> text_readers(std::index_sequence<I...>) {
    return {&codec::read_event_payload<I, json::JsonReader&>...};
}
// The same expansion for buffered content. Both arrays need the same order, because one index is
// used with either, depending on whether the name or the payload came first.
template <std::size_t... I>
constexpr std::array<HeldReader, sizeof...(I)> held_readers(std::index_sequence<I...>) {
    return {&codec::read_event_payload<I, json::Content>...};
}
constexpr auto from_text = text_readers(std::make_index_sequence<event_count>{});
constexpr auto from_held = held_readers(std::make_index_sequence<event_count>{});

// {"t": name, "d": payload} straight from the text. Only the object form with a
// known or unknown name and a payload that reads is accepted here.
[[nodiscard]] json::Result<m::Event> event_from_text(json::JsonReader& r) {
    if (r.peek() != '{') return std::unexpected(r.invalid_type("struct RawEvent"));
    auto cursor = r.begin_object();
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    // At most one of `index` and `unknown` is set, and both are empty until "t" has been read. The
    // branch for "d" relies on this to tell a known name, an unknown name and no name yet apart.
    std::optional<std::size_t> index;
    std::optional<std::string> unknown;
    std::optional<json::Content> held;
    std::optional<m::Event> event;
    bool d_seen = false;
    for (;;) {
        auto key = cursor->next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (**key == "t") {
            // Either value shows that a name was read already, so a second "t" is refused even
            // when the first was unknown.
            if (index || unknown) return std::unexpected(r.error(json::duplicate_field("t")));
            if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
            auto name = r.read_string();
            if (!name) return std::unexpected(std::move(name.error()));
            index = event_names.exact(*name);
            // An unknown name is not a fault. It is kept for the UnknownEvent made at the end, so
            // a kind this code has no record for does not fail the frame.
            if (!index) unknown = std::string(*name);
            // Here the payload came first, as in {"d":{...},"t":NAME}. A known name decodes the
            // held content now; for an unknown one the content is dropped undecoded.
            if (held) {
                if (index) {
                    auto e = from_held[*index](std::move(*held));
                    // Only the message of the held reader's error is taken on; it is raised again
                    // through the text reader, like the other errors of this pass.
                    if (!e) return std::unexpected(r.error(std::move(e.error().message)));
                    event = std::move(*e);
                }
                held.reset();
            }
        } else if (**key == "d") {
            // A flag of its own is needed: after a payload skipped for an unknown name both `held`
            // and `event` are empty, and they could not show that a "d" was already there.
            if (d_seen) return std::unexpected(r.error(json::duplicate_field("d")));
            d_seen = true;
            if (index) {
                if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
                auto e = from_text[*index](r);
                if (!e) return std::unexpected(std::move(e.error()));
                event = std::move(*e);
            } else if (unknown) {
                // No record exists for an unknown event, so its payload is passed over and not
                // stored.
                if (auto s = cursor->skip(); !s) return std::unexpected(std::move(s.error()));
            } else {
                if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
                auto content = json::Content::read(r);
                if (!content) return std::unexpected(std::move(content.error()));
                held = std::move(*content);
            }
        } else if (auto s = cursor->skip(); !s) {
            return std::unexpected(std::move(s.error()));
        }
    }
    // The unknown name is looked at first because such an event needs no payload: {"t":NAME} alone
    // gives an UnknownEvent, while a known name without "d" is refused below.
    if (unknown) return m::Event(std::in_place_index<event_count>, m::UnknownEvent{std::move(*unknown)});
    if (!index) return std::unexpected(r.error(json::missing_field("t")));
    // A payload that failed to decode has already returned its error, so an empty `event` here can
    // only mean that "d" was absent.
    if (!event) return std::unexpected(r.error(json::missing_field("d")));
    return std::move(*event);
}

// Neither "seq" nor "event" decides how the other is read, so both are decoded as they are met, in
// either order, and nothing is held. Other keys are skipped.
[[nodiscard]] json::Result<DispatchPayload> dispatch_from_text(json::JsonReader& r) {
    if (r.peek() != '{') return std::unexpected(r.invalid_type("struct variant GatewayMessage::Dispatch"));
    auto cursor = r.begin_object();
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    std::optional<std::uint64_t> seq;
    std::optional<m::Event> event;
    for (;;) {
        auto key = cursor->next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (**key == "seq") {
            if (seq) return std::unexpected(r.error(json::duplicate_field("seq")));
            if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
            auto n = json::Codec<std::uint64_t>::read(r);
            if (!n) return std::unexpected(std::move(n.error()));
            seq = *n;
        } else if (**key == "event") {
            if (event) return std::unexpected(r.error(json::duplicate_field("event")));
            if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
            auto e = event_from_text(r);
            if (!e) return std::unexpected(std::move(e.error()));
            event = std::move(*e);
        } else if (auto s = cursor->skip(); !s) {
            return std::unexpected(std::move(s.error()));
        }
    }
    // The checks come after the whole object was read, since either key may be last. When both are
    // missing, "seq" is the one named.
    if (!seq) return std::unexpected(r.error(json::missing_field("seq")));
    if (!event) return std::unexpected(r.error(json::missing_field("event")));
    return DispatchPayload{*seq, std::move(*event)};
}

// A held event, read by the same rules as one from the text: its record is read from
// the held content, where a repeated key is still seen.
[[nodiscard]] json::Result<m::Event> event_from_held(json::Content&& e) {
    if (!e.is_map()) return json::fail(json::invalid_type(e.describe(), "struct RawEvent"));
    // These point into the map that `e` owns. The values are moved out only after the loop, once
    // every key has been seen, so a repeated key is refused before anything is decoded.
    json::Content* name_value = nullptr;
    json::Content* d_value = nullptr;
    for (auto& entry : e.as_map()) {
        const auto key = entry.key.text();
        if (key == "t") {
            if (name_value) return json::fail(json::duplicate_field("t"));
            name_value = &entry.value;
        } else if (key == "d") {
            if (d_value) return json::fail(json::duplicate_field("d"));
            d_value = &entry.value;
        }
    }
    if (!name_value) return json::fail(json::missing_field("t"));
    auto name = json::Codec<std::string>::read(std::move(*name_value));
    if (!name) return std::unexpected(std::move(name.error()));
    const auto index = event_names.exact(*name);
    // Returns before "d" is looked at, so an unknown event may come with or without a payload, as
    // in event_from_text.
    if (!index) return m::Event(std::in_place_index<event_count>, m::UnknownEvent{std::move(*name)});
    if (!d_value) return json::fail(json::missing_field("d"));
    return from_held[*index](std::move(*d_value));
}

// A held dispatch: the sequence number first, then the event. An event that does not
// read fails it, as it fails a dispatch read from the text.
[[nodiscard]] json::Result<DispatchPayload> dispatch_from_held(json::Content&& d) {
    // The loop only finds the two values and refuses repeats; decoding waits until it is done, so
    // the order of the keys in the held map does not matter.
    if (!d.is_map()) return json::fail(json::invalid_type(d.describe(), "struct variant GatewayMessage::Dispatch"));
    json::Content* seq_value = nullptr;
    json::Content* event_value = nullptr;
    for (auto& entry : d.as_map()) {
        const auto key = entry.key.text();
        if (key == "seq") {
            if (seq_value) return json::fail(json::duplicate_field("seq"));
            seq_value = &entry.value;
        } else if (key == "event") {
            if (event_value) return json::fail(json::duplicate_field("event"));
            event_value = &entry.value;
        }
    }
    if (!seq_value) return json::fail(json::missing_field("seq"));
    // The number is decoded before the event is even required, so a bad "seq" is the error given
    // when both are at fault.
    auto seq = json::Codec<std::uint64_t>::read(std::move(*seq_value));
    if (!seq) return std::unexpected(std::move(seq.error()));
    if (!event_value) return json::fail(json::missing_field("event"));
    auto event = event_from_held(std::move(*event_value));
    if (!event) return std::unexpected(std::move(event.error()));
    return DispatchPayload{*seq, std::move(*event)};
}

// Turns the result of one payload reader into a frame, or passes its error on unchanged. T is
// named by the caller and picks the payload alternative; R is deduced from the reader's result.
template <class T, class R>
[[nodiscard]] json::Result<GatewayMessage> message(GatewayOp op, R&& read) {
    if (!read) return std::unexpected(std::move(read.error()));
    return GatewayMessage{op, T(std::move(*read))};
}

// Reads the "d" of a frame whose op is known. It must accept the same ops and payload types as
// message_from_held, or a frame's meaning would depend on the order of its keys.
json::Result<GatewayMessage> payload_from_text(GatewayOp op, json::JsonReader& r) {
    if (!codec::gateway_op_has_payload(op)) {
        // An op without a payload accepts only null here. In JSON a value that starts with 'n' can
        // only be null, and consume_null still checks the rest of the word.
        if (r.peek() != 'n') return std::unexpected(r.invalid_type(codec::gateway_unit_variant(op)));
        if (auto n = r.consume_null(); !n) return std::unexpected(std::move(n.error()));
        return GatewayMessage{op, {}};
    }
    // Checked once for every op that has a payload, so that a wrong type is reported with the name
    // of that op's variant.
    if (r.peek() != '{') return std::unexpected(r.invalid_type(codec::gateway_struct_variant(op)));
    switch (op) {
        case GatewayOp::hello: return message<m::Hello>(op, json::Codec<m::Hello>::read(r));
        case GatewayOp::identify: return message<IdentifyPayload>(op, json::Codec<IdentifyPayload>::read(r));
        case GatewayOp::ready: return message<ReadyPayload>(op, read_ready_text(r));
        case GatewayOp::dispatch: return message<DispatchPayload>(op, dispatch_from_text(r));
        case GatewayOp::heartbeat: return message<m::Heartbeat>(op, json::Codec<m::Heartbeat>::read(r));
        case GatewayOp::resume: return message<m::Resume>(op, json::Codec<m::Resume>::read(r));
        case GatewayOp::updatePresence: return message<PresencePayload>(op, json::Codec<PresencePayload>::read(r));
        case GatewayOp::invalidSession: return message<m::InvalidSession>(op, json::Codec<m::InvalidSession>::read(r));
        // Reached by an op that gateway_op_has_payload accepts but that has no case above; it then
        // fails with "unhandled op".
        default: break;
    }
    return std::unexpected(r.error("unhandled op"));
}

// The frame a server sends most, {"op":"dispatch","d":{"seq":N,"event":{"t":NAME,
// "d":PAYLOAD}}} with nothing else and a known event name, read in hand straight into
// `out`, where the event stays. false on any other shape and on any fault, `out` then
// to be overwritten: the general reading below decides such a frame. Each brace takes
// its unit of the nesting budget, so this refuses what that reading refuses.
[[nodiscard]] bool usual_dispatch(std::string_view text, GatewayMessage& out) {
    json::JsonReader r(text);
    // The position is kept by hand: the reading calls below return the place after what they read,
    // or null on a fault. A null `p` must never be read from, so each failure returns at once.
    const char* p = r.begin();
    const auto open = [&] {
        if (r.peek_at(p) != '{') return false;
        // enter_at may give null, which leaves `p` null when this returns false. The callers' ||
        // chains stop there, before the next step could use it.
        p = r.enter_at(p);
        return p != nullptr;
    };
    const auto punct = [&](char c) {
        if (r.peek_at(p) != c) return false;
        ++p;
        return true;
    };
    // A key with no escapes and its colon.
    const auto key = [&](std::string_view k) {
        if (r.peek_at(p) != '"') return false;
        // The search starts after the opening quote, and `p` moves only once the whole key has
        // matched.
        const char* q = r.plain_key_at(p + 1, k);
        if (!q) return false;
        p = q;
        return punct(':');
    };
    if (!open() || !key("op") || !punct('"')) return false;
    // The opening quote was taken by punct just before, so the match starts at the first letter.
    if (!(p = r.plain_key_at(p, "dispatch"))) return false;
    if (!punct(',') || !key("d") || !open() || !key("seq")) return false;
    std::uint64_t seq = 0;
    // The number goes into a local first, so `out` stays untouched until the event name is known.
    if (!(p = json::read_value_at<json::Codec<std::uint64_t>>(r, p, seq))) return false;
    if (!punct(',') || !key("event") || !open() || !key("t") || !punct('"')) return false;
    std::string_view name;
    if (!(p = r.string_at(p, name))) return false;
    // An unknown name is left to one_pass, which makes the UnknownEvent.
    const auto index = codec::find_event_name(name);
    if (!index || !punct(',') || !key("d")) return false;
    out.op = GatewayOp::dispatch;
    // The payload is put in place before it is filled, so the event is decoded where it will stay
    // and need not be moved. A fault after this leaves `out` half filled, which is why the caller
    // must overwrite it on false.
    auto& dispatch = out.payload.emplace<DispatchPayload>();
    dispatch.seq = seq;
    if (!(p = codec::read_event_payload_at(*index, r, p, dispatch.event))) return false;
    // The three braces close the event, the dispatch payload and the frame. An extra key at any of
    // these levels puts a comma where a brace is expected, so the frame goes to one_pass; so does
    // anything after the last brace.
    return punct('}') && punct('}') && punct('}') && r.peek_at(p) < 0;
}

// Reads any frame, with its keys in any order. An "op" met first sends "d" straight to
// payload_from_text; a "d" met first is buffered and goes to message_from_held when the op
// arrives.
[[nodiscard]] json::Result<GatewayMessage> one_pass(std::string_view text) {
    json::JsonReader r(text);
    if (r.peek() != '{') return std::unexpected(r.invalid_type("adjacently tagged enum GatewayMessage"));
    auto cursor = r.begin_object();
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    std::optional<GatewayOp> op;
    std::optional<json::Content> held;
    std::optional<GatewayMessage> frame;
    bool d_seen = false;
    for (;;) {
        auto key = cursor->next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (**key == "op") {
            if (op) return std::unexpected(r.error(json::duplicate_field("op")));
            if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
            auto index = json::detail::read_name(r, op_table);
            if (!index) return std::unexpected(std::move(index.error()));
            op = static_cast<GatewayOp>(*index);
            // For {"d":{"seq":7,"event":{...}},"op":"dispatch"} the payload is waiting here, and
            // is decoded now that its type is known.
            if (held) {
                auto decoded = message_from_held(*op, std::move(*held));
                if (!decoded) return std::unexpected(r.error(std::move(decoded.error().message)));
                frame = std::move(*decoded);
                held.reset();
            }
        } else if (**key == "d") {
            // As `held` is emptied after decoding, this flag is what refuses a second "d" wherever
            // it stands relative to "op".
            if (d_seen) return std::unexpected(r.error(json::duplicate_field("d")));
            d_seen = true;
            if (auto v = cursor->value(); !v) return std::unexpected(std::move(v.error()));
            if (op) {
                auto decoded = payload_from_text(*op, r);
                if (!decoded) return std::unexpected(std::move(decoded.error()));
                frame = std::move(*decoded);
            } else {
                auto content = json::Content::read(r);
                if (!content) return std::unexpected(std::move(content.error()));
                held = std::move(*content);
            }
        } else if (auto s = cursor->skip(); !s) {
            return std::unexpected(std::move(s.error()));
        }
    }
    if (!op) return std::unexpected(r.error(json::missing_field("op")));
    if (!frame) {
        // Only an op without a payload may leave "d" out, and the frame is then the same as with
        // "d" null. For the others an empty `frame` means that "d" never came.
        if (codec::gateway_op_has_payload(*op)) return std::unexpected(r.error(json::missing_field("d")));
        frame = GatewayMessage{*op, {}};
    }
    // Asked last, so a fault after the frame's closing brace refuses the frame although its
    // payload has been decoded.
    if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
    return std::move(*frame);
}

}  // namespace

// The counterpart of payload_from_text for content buffered before its op was known; a unit stands
// for null and a map for an object. It consumes `d`.
json::Result<GatewayMessage> message_from_held(GatewayOp op, json::Content&& d) {
    if (!codec::gateway_op_has_payload(op)) {
        if (!d.is_unit()) return json::fail(json::invalid_type(d.describe(), codec::gateway_unit_variant(op)));
        return GatewayMessage{op, {}};
    }
    if (!d.is_map()) return json::fail(json::invalid_type(d.describe(), codec::gateway_struct_variant(op)));
    switch (op) {
        case GatewayOp::hello: return message<m::Hello>(op, json::Codec<m::Hello>::read(std::move(d)));
        case GatewayOp::identify: return message<IdentifyPayload>(op, json::Codec<IdentifyPayload>::read(std::move(d)));
        case GatewayOp::ready: return message<ReadyPayload>(op, read_ready_held(std::move(d)));
        case GatewayOp::dispatch: return message<DispatchPayload>(op, dispatch_from_held(std::move(d)));
        case GatewayOp::heartbeat: return message<m::Heartbeat>(op, json::Codec<m::Heartbeat>::read(std::move(d)));
        case GatewayOp::resume: return message<m::Resume>(op, json::Codec<m::Resume>::read(std::move(d)));
        case GatewayOp::updatePresence:
            return message<PresencePayload>(op, json::Codec<PresencePayload>::read(std::move(d)));
        case GatewayOp::invalidSession:
            return message<m::InvalidSession>(op, json::Codec<m::InvalidSession>::read(std::move(d)));
        default: break;
    }
    return json::fail("unhandled op");
}

// Tries the fixed shape first and, if that gives up, reads again from the start of the text.
// usual_dispatch tells only that it failed, so the error a caller sees comes from one_pass.
[[nodiscard]] json::Result<GatewayMessage> read_gateway_message(std::string_view text) {
    // One result object on every path, so that the event is read where the caller
    // receives it.
    json::Result<GatewayMessage> out(std::in_place);
    if (usual_dispatch(text, *out)) [[likely]]
        return out;
    // A frame this pass refuses is refused: no second reading may take what it
    // refused, such as the last of two repeated keys.
    out = one_pass(text);
    return out;
}

}  // namespace oru::client_core::gateway
