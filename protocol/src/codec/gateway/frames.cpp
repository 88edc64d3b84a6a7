/*
 * Reads a gateway frame, an object with an "op" name and a "d" payload, into a GatewayFrame.
 * read_gateway_frame passes the adjacently tagged reader three callbacks, and which one runs
 * depends on whether "d" comes after "op", before it or not at all. The first two check the
 * payload's JSON type and then share payload_of, which picks the record for the op. The callbacks
 * receive the op as an index and cast it to GatewayOp, so the name table must keep the order of
 * the enum values.
 */
#include "oru/codec/gateway/frames.hpp"

#include "oru/codec/common/support.hpp"

#include "oru/json/content.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"
#include "oru/json/tagged.hpp"

#include <optional>

namespace json = oru::json;
using json::field;
using oru::codec::GatewayFrame;
using oru::model::GatewayOp;

template <>
struct json::RecordTable<oru::model::Hello> {
    static constexpr std::string_view name = "Hello";
    static constexpr auto fields =
        json::fields(field("heartbeatIntervalMs", &oru::model::Hello::heartbeat_interval_ms));
};
template <>
struct json::RecordTable<oru::model::Heartbeat> {
    static constexpr std::string_view name = "Heartbeat";
    static constexpr auto fields = json::fields(field("lastSeq", &oru::model::Heartbeat::last_seq));
};
template <>
struct json::RecordTable<oru::model::Resume> {
    static constexpr std::string_view name = "Resume";
    // The token goes through TokenCodec instead of the plain codec of its type; the other two
    // fields use their defaults.
    static constexpr auto fields = json::fields(
        field("token", &oru::model::Resume::token).with<oru::codec::TokenCodec>(),
        field("sessionId", &oru::model::Resume::session_id), field("lastSeq", &oru::model::Resume::last_seq));
};
template <>
struct json::RecordTable<oru::model::InvalidSession> {
    static constexpr std::string_view name = "InvalidSession";
    static constexpr auto fields = json::fields(field("resumable", &oru::model::InvalidSession::resumable));
};

template <>
struct json::RecordTable<oru::model::ClientInfo> {
    using R = oru::model::ClientInfo;
    static constexpr std::string_view name = "ClientInfo";
    // Only os lacks a default. The other three read as none when missing and are left out when
    // none.
    static constexpr auto fields =
        json::fields(field("os", &R::os), field("version", &R::version).default_none().skip_if_none(),
                     field("form", &R::form).default_none().skip_if_none(),
                     field("locale", &R::locale).default_none().skip_if_none());
};

ORU_JSON_DEFINE_RECORD(oru::model::Hello)
ORU_JSON_DEFINE_RECORD(oru::model::Heartbeat)
ORU_JSON_DEFINE_RECORD(oru::model::Resume)
ORU_JSON_DEFINE_RECORD(oru::model::InvalidSession)
ORU_JSON_DEFINE_RECORD(oru::model::ClientInfo)

namespace oru::codec {

namespace {

constexpr json::NameTable op_table = json::name_table<GatewayOp>();

// "Hello" for hello, "HeartbeatAck" for heartbeatAck.
std::string variant_name(GatewayOp op) {
    std::string name(oru::wire::wire_name(op));
    // Shifts the first letter to upper case by ASCII arithmetic: 'h' is 104, and 104 - 97 + 65
    // gives 72, 'H'. This needs a non-empty name that starts with a lower-case letter.
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// The payload from buffered content (a "d" met before "op") or straight from the text.
template <class Src>
[[nodiscard]] json::Result<GatewayFrame> payload_of(GatewayOp op, Src&& src) {
    using Payload = decltype(GatewayFrame::payload);
    // Wraps any record's result the same way: an error passes through unchanged, a value moves
    // into the payload next to its op.
    auto frame = [&](auto&& r) -> json::Result<GatewayFrame> {
        if (!r) return std::unexpected(std::move(r.error()));
        return GatewayFrame{op, Payload(std::move(*r))};
    };
    switch (op) {
        case GatewayOp::hello: return frame(json::Codec<model::Hello>::read(std::forward<Src>(src)));
        case GatewayOp::heartbeat: return frame(json::Codec<model::Heartbeat>::read(std::forward<Src>(src)));
        case GatewayOp::resume: return frame(json::Codec<model::Resume>::read(std::forward<Src>(src)));
        case GatewayOp::invalidSession: return frame(json::Codec<model::InvalidSession>::read(std::forward<Src>(src)));
        // Ops that have a payload but no case above keep it as a generic JSON value. Ops without a
        // payload never get here, as both callers return earlier for them.
        default: return frame(json::Codec<json::Value>::read(std::forward<Src>(src)));
    }
}

// A payload met before its op, held as buffered content.
[[nodiscard]] json::Result<GatewayFrame> decode_held(std::size_t index, json::Content&& held) {
    const auto op = static_cast<GatewayOp>(index);
    if (!gateway_op_has_payload(op)) {
        // A bare op accepts an explicit null, as in {"d":null,"op":"reconnect"}, and nothing else.
        if (!held.is_unit()) return json::fail(json::invalid_type(held.describe(), gateway_unit_variant(op)));
        return GatewayFrame{op, {}};
    }
    // Checked before the record codec runs, so that an array is refused here with the frame's own
    // error text.
    if (!held.is_map()) return json::fail(json::invalid_type(held.describe(), gateway_struct_variant(op)));
    return payload_of(op, std::move(held));
}

[[nodiscard]] json::Result<GatewayFrame> decode_text(std::size_t index, json::JsonReader& r) {
    const auto op = static_cast<GatewayOp>(index);
    if (!gateway_op_has_payload(op)) {
        // In JSON only null starts with 'n', so one character settles the type; consume_null then
        // checks the rest of the word.
        if (r.peek() != 'n') return std::unexpected(r.invalid_type(gateway_unit_variant(op)));
        if (auto n = r.consume_null(); !n) return std::unexpected(std::move(n.error()));
        return GatewayFrame{op, {}};
    }
    if (r.peek() != '{') return std::unexpected(r.invalid_type(gateway_struct_variant(op)));
    return payload_of(op, r);
}

// The ops without a payload may leave "d" out.
std::optional<GatewayFrame> without_payload(std::size_t index) {
    const auto op = static_cast<GatewayOp>(index);
    // An empty result tells the reader that this op cannot do without "d".
    if (gateway_op_has_payload(op)) return std::nullopt;
    return GatewayFrame{op, {}};
}

}  // namespace

bool gateway_op_has_payload(GatewayOp op) {
    // Lists the exceptions, so a newly added op counts as having a payload until it is named here.
    return op != GatewayOp::heartbeatAck && op != GatewayOp::resumed && op != GatewayOp::reconnect;
}
// For hello this gives "struct variant GatewayMessage::Hello", used as the expected type in
// errors.
std::string gateway_struct_variant(GatewayOp op) { return "struct variant GatewayMessage::" + variant_name(op); }
std::string gateway_unit_variant(GatewayOp op) { return "unit variant GatewayMessage::" + variant_name(op); }

namespace {

constexpr json::AdjacentSpec frame_spec{"op", "d", "adjacently tagged enum GatewayMessage", op_table, false};
constexpr json::AdjacentParts<GatewayFrame> frame_parts{&decode_text, &decode_held, &without_payload};

}  // namespace

[[nodiscard]] json::Result<GatewayFrame> read_gateway_frame(std::string_view text) {
    json::JsonReader r(text);
    auto frame = json::read_adjacently_tagged(r, frame_spec, frame_parts);
    if (!frame) return frame;
    // The frame must be the whole text: anything but whitespace after it turns a good frame into
    // an error.
    if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
    return frame;
}

}  // namespace oru::codec
