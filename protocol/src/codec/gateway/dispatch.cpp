// Reading dispatched gateway events: the envelope, then the payload its name selects.

#include "oru/codec/gateway/dispatch.hpp"

#include "oru/codec/account/notification_settings.hpp"
#include "oru/codec/account/preferences.hpp"
#include "oru/codec/message/interactions.hpp"
#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

#include <array>
#include <utility>

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<oru::codec::RawEvent> {
    using R = oru::codec::RawEvent;
    static constexpr std::string_view name = "RawEvent";
    static constexpr auto fields = json::fields(field("t", &R::t), field("d", &R::d).or_default());
};

template <>
struct json::RecordTable<oru::codec::GuildMemberAdd> {
    using R = oru::codec::GuildMemberAdd;
    static constexpr std::string_view name = "GuildMemberAdd";
    static constexpr auto fields = json::fields(field("member", &R::member), field("user", &R::user));
};

template <>
struct json::RecordTable<oru::codec::RelationshipRemove> {
    using R = oru::codec::RelationshipRemove;
    static constexpr std::string_view name = "RelationshipRemove";
    static constexpr auto fields = json::fields(field("userId", &R::user_id));
};

ORU_JSON_DEFINE_RECORD(oru::codec::RawEvent)
ORU_JSON_DEFINE_RECORD(oru::codec::GuildMemberAdd)
ORU_JSON_DEFINE_RECORD(oru::codec::RelationshipRemove)

namespace oru::codec {

namespace {

constexpr std::size_t event_count = static_cast<std::size_t>(m::EventKind::unknown);

// The 44 names without the catch-all: the strict reader refuses any other name.
constexpr json::NameTable event_names{oru::wire::EnumInfo<m::EventKind>::wire.data(), event_count, std::nullopt};

// The event names hashed (length and three bytes, open addressing, at most half
// full): the one-pass reader finds a name with one or two comparisons.
constexpr std::size_t event_slot_count = 128;
static_assert(event_count * 2 <= event_slot_count);
constexpr auto event_slots = [] {
    std::array<std::uint8_t, event_slot_count> slots{};
    for (auto& slot : slots) slot = 0xFF;
    for (std::size_t i = 0; i < event_count; ++i) {
        std::size_t h = json::detail::key_hash(oru::wire::EnumInfo<m::EventKind>::wire[i]) & (event_slot_count - 1);
        while (slots[h] != 0xFF) h = (h + 1) & (event_slot_count - 1);
        slots[h] = static_cast<std::uint8_t>(i);
    }
    return slots;
}();

}  // namespace

std::optional<std::size_t> find_event_name(std::string_view name) {
    for (std::size_t h = json::detail::key_hash(name) & (event_slot_count - 1);; h = (h + 1) & (event_slot_count - 1)) {
        const std::uint8_t slot = event_slots[h];
        if (slot == 0xFF) return std::nullopt;
        const std::string_view known = oru::wire::EnumInfo<m::EventKind>::wire[slot];
        if (known.size() == name.size() && json::detail::same_bytes(known.data(), name.data(), name.size()))
            return slot;
    }
}

namespace {

using PayloadReader = json::Result<m::Event> (*)(json::Value&&);

template <std::size_t... I>
constexpr std::array<PayloadReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
    return {&read_event_payload<I, json::Value>...};
}
constexpr auto payload_readers = make_readers(std::make_index_sequence<event_count>{});

// The payload read straight from the text, into the event where it stays.
template <std::size_t I>
const char* read_payload_text(json::JsonReader& r, const char* p, m::Event& out) {
    using W = EventWire<I>;
    using C = json::Codec<typename W::type>;
    if constexpr (std::is_same_v<typename W::type, std::variant_alternative_t<I, m::Event>>) {
        // A default-constructed event already holds a default first alternative.
        if (I == 0 && out.index() == 0) return json::read_value_at<C>(r, p, *std::get_if<I>(&out));
        return json::read_value_at<C>(r, p, out.emplace<I>());
    } else {
        typename W::type payload{};
        p = json::read_value_at<C>(r, p, payload);
        if (p) out.emplace<I>(W::to_model(std::move(payload)));
        return p;
    }
}

using PayloadTextReader = const char* (*)(json::JsonReader&, const char*, m::Event&);

template <std::size_t... I>
constexpr std::array<PayloadTextReader, sizeof...(I)> make_text_readers(std::index_sequence<I...>) {
    return {&read_payload_text<I>...};
}
constexpr auto payload_text_readers = make_text_readers(std::make_index_sequence<event_count>{});

}  // namespace

const char* read_event_payload_at(std::size_t index, json::JsonReader& r, const char* p, m::Event& out) {
    return payload_text_readers[index](r, p, out);
}

namespace {

// The usual envelope, {"t": a known name, "d": the payload, ...}, read in one pass:
// the payload goes from the text into its record without a value tree in between.
// Every value passed over is checked as the tree would check it, so this accepts
// exactly what the two-step reading accepts and gives the same event. Gives nullptr,
// the reader's nesting budget as it was, on any other shape and on any fault: the
// two-step reading then gives the answer and its error texts.
const char* read_event_in_one_pass(json::JsonReader& r, const char* p, m::Event& out) {
    r.seek(p);
    const auto start = r.mark();
    const bool checks = r.checks_skipped_values();
    r.check_skipped_values(true);
    const auto give_up = [&]() -> const char* {
        r.reset(start);
        r.check_skipped_values(checks);
        return nullptr;
    };
    // The key and its colon: true with p past them.
    const auto key_is = [&](std::string_view key) {
        if (r.peek_at(p) != '"') return false;
        const char* q = r.plain_key_at(p + 1, key);
        if (!q || r.peek_at(q) != ':') return false;
        p = q + 1;
        return true;
    };
    if (r.peek_at(p) != '{' || !(p = r.enter_at(p))) return give_up();
    if (!key_is("t") || r.peek_at(p) != '"') return give_up();
    std::string_view name;
    if (!(p = r.string_at(p + 1, name))) return give_up();
    const auto index = find_event_name(name);
    if (!index || r.peek_at(p) != ',') return give_up();
    ++p;
    if (!key_is("d") || !(p = payload_text_readers[*index](r, p, out))) return give_up();
    // Other keys of the envelope are passed over; "t" or "d" again is a duplicate.
    for (;;) {
        const int c = r.peek_at(p);
        if (c == '}') break;
        if (c != ',') return give_up();
        ++p;
        if (r.peek_at(p) != '"') return give_up();
        std::string_view key;
        if (!(p = r.string_at(p + 1, key)) || key == "t" || key == "d" || r.peek_at(p) != ':') return give_up();
        if (!(p = r.skip_at(p + 1))) return give_up();
    }
    r.leave();
    r.check_skipped_values(checks);
    return p + 1;
}

[[nodiscard]] json::Result<m::Event> decode_raw(RawEvent&& raw) {
    const auto index = event_names.exact(raw.t);
    if (!index) return m::Event(std::in_place_index<event_count>, m::UnknownEvent{std::move(raw.t)});
    return payload_readers[*index](std::move(raw.d));
}

// "messageCreate" -> "MessageCreate", the event's variant name in the diagnostic form.
void debug_event_name(std::string& out, std::string_view wire) { json::detail::debug_variant(out, wire); }

}  // namespace

std::string EventDecodeError::text() const { return event + ": " + error.text(); }

std::string_view event_name(m::EventKind kind) { return oru::wire::wire_name(kind); }

[[nodiscard]] json::Result<RawEvent> parse_raw_event_json(std::string_view text) {
    return json::from_text<RawEvent>(text);
}

[[nodiscard]] std::expected<m::Event, EventDecodeError> decode_event(RawEvent raw) {
    std::string name = raw.t;
    auto event = decode_raw(std::move(raw));
    if (!event) return std::unexpected(EventDecodeError{std::move(name), std::move(event.error())});
    return std::move(*event);
}

[[nodiscard]] json::Result<m::Event> event_from_value(json::Value value) {
    constexpr std::string_view expected = "adjacently tagged enum Event";
    json::Value* tag = nullptr;
    json::Value* payload = nullptr;
    if (value.is_object()) {
        tag = value.find("t");
        payload = value.find("d");
    } else if (value.is_array()) {
        auto& items = value.as_array();
        if (items.size() > 2) return json::fail(json::invalid_length(items.size(), "fewer elements in array"));
        if (!items.empty()) tag = &items[0];
        if (items.size() > 1) payload = &items[1];
    } else {
        return json::fail(json::invalid_type(value.describe(), expected));
    }
    if (!tag) return json::fail(json::missing_field("t"));
    auto index = json::detail::read_tag_name(std::move(*tag), event_names);
    if (!index) return std::unexpected(std::move(index.error()));
    if (!payload) return json::fail(json::missing_field("d"));
    return payload_readers[*index](std::move(*payload));
}

}  // namespace oru::codec

namespace {

using oru::codec::RawEvent;

[[nodiscard]] json::Result<m::Event> decode_read(json::Result<RawEvent>&& raw) {
    if (!raw) return std::unexpected(std::move(raw.error()));
    return oru::codec::decode_raw(std::move(*raw));
}

}  // namespace

const char* json::Codec<m::Event>::read_at(JsonReader& r, const char* p, m::Event& out) {
    if (const char* q = oru::codec::read_event_in_one_pass(r, p, out)) [[likely]]
        return q;
    r.seek(p);
    auto event = decode_read(json::Codec<RawEvent>::read(r));
    if (!event) {
        // A payload read from the held tree has no position of its own: it is reported
        // where the envelope ended.
        if (!event.error().has_position()) return r.fail(r.here(), std::move(event.error().message));
        return r.fail(std::move(event.error()));
    }
    out = std::move(*event);
    return r.here();
}

json::Result<m::Event> json::Codec<m::Event>::read(Value&& v) {
    return decode_read(json::Codec<RawEvent>::read(std::move(v)));
}

json::Result<m::Event> json::Codec<m::Event>::read(Content&& c) {
    return decode_read(json::Codec<RawEvent>::read(std::move(c)));
}

void json::Codec<m::Event>::write(Writer& w, const m::Event& v) {
    if (const auto* unknown = std::get_if<m::UnknownEvent>(&v)) {
        w.begin_object();
        w.key("t");
        w.string(unknown->event_type);
        w.key("d");
        w.null();
        w.end_object();
        return;
    }
    (void)oru::codec::event_to_json(w, v);
}

json::Value json::Codec<m::Event>::to_value(const m::Event& v) {
    std::string text;
    Writer w(text);
    write(w, v);
    auto value = Value::parse(text);
    return value ? std::move(*value) : Value();
}

void json::Codec<m::Event>::debug(std::string& out, const m::Event& v) {
    std::visit(
        [&](const auto& payload) {
            using P = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, m::UnknownEvent>) {
                out += "Unknown { event_type: ";
                json::debug_quoted(out, payload.event_type);
                out += " }";
            } else {
                oru::codec::debug_event_name(out, oru::wire::wire_name(m::event_kind(v)));
                out += '(';
                json::Codec<P>::debug(out, payload);
                out += ')';
            }
        },
        v);
}
