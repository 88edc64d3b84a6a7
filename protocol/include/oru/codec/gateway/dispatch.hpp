#pragma once

// Dispatched gateway events read from their envelope {"t": name, "d": payload}.
//
// A dispatch is read in two steps: the envelope as a RawEvent (the name as text, the
// payload as an unread value tree), then the payload as the record that the name
// selects. A name the client does not know gives the Unknown event and its payload is
// never looked at, so a new event kind on the server never breaks the connection.

#include "oru/codec/gateway/events.hpp"
#include "oru/json/codec.hpp"
#include "oru/json/record.hpp"
#include "oru/json/value.hpp"
#include "oru/model/gateway/events.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <string>
#include <string_view>

namespace oru::codec {

// The envelope of one dispatched event, read loosely: the payload is held unread.
struct RawEvent {
    std::string t;
    json::Value d;  // null when the envelope has no "d"
    friend bool operator==(const RawEvent&, const RawEvent&) = default;
};

// The wire forms of two payloads whose records other domains share under another
// name: a joining member (the member and its user) and an ended relationship (the
// other user). They read into model::GuildMember and model::RelationshipRemove.
struct GuildMemberAdd {
    model::Member member;
    model::User user;
    friend bool operator==(const GuildMemberAdd&, const GuildMemberAdd&) = default;
};
struct RelationshipRemove {
    model::Snowflake user_id;
    friend bool operator==(const RelationshipRemove&, const RelationshipRemove&) = default;
};

// The record an event's payload is read as: the event's own record, except for the
// two whose wire form differs (above), each with its way into the model's record.
template <std::size_t I>
struct EventWire {
    using type = std::variant_alternative_t<I, model::Event>;
    static type to_model(type&& v) { return std::move(v); }
};
template <>
struct EventWire<static_cast<std::size_t>(model::EventKind::guildMemberAdd)> {
    using type = GuildMemberAdd;
    static model::GuildMember to_model(type&& v) { return model::GuildMember{std::move(v.member), std::move(v.user)}; }
};
template <>
struct EventWire<static_cast<std::size_t>(model::EventKind::relationshipRemove)> {
    using type = RelationshipRemove;
    static model::RelationshipRemove to_model(type&& v) { return model::RelationshipRemove{v.user_id}; }
};

// The payload of the event of index I from any source the records read from.
template <std::size_t I, class Src>
[[nodiscard]] json::Result<model::Event> read_event_payload(Src&& src) {
    using W = EventWire<I>;
    auto payload = json::Codec<typename W::type>::read(std::forward<Src>(src));
    if (!payload) return std::unexpected(std::move(payload.error()));
    return model::Event(std::in_place_index<I>, W::to_model(std::move(*payload)));
}

// A dispatch whose payload did not read as its event's record: the event's name and
// the payload reader's error, unchanged. The caller decides what to do with the frame,
// but always learns which event was lost and why.
struct EventDecodeError {
    std::string event;
    json::JsonError error;
    // "{event}: {error}"
    std::string text() const;
    friend bool operator==(const EventDecodeError&, const EventDecodeError&) = default;
};

// The envelope from the text of one JSON document: an object with "t" and "d" (other
// keys skipped) or the array [t] / [t, d].
[[nodiscard]] json::Result<RawEvent> parse_raw_event_json(std::string_view text);

// The event of an envelope: a known name reads its payload (from the value tree),
// any other name gives the Unknown event holding the name.
[[nodiscard]] std::expected<model::Event, EventDecodeError> decode_event(RawEvent raw);

// The strict form over a value tree ("adjacently tagged enum Event"): a name outside
// the 44 event names fails with the unknown-variant error, and a missing payload fails
// with the missing-field error for d whatever the event.
[[nodiscard]] json::Result<model::Event> event_from_value(json::Value value);

// The names the client decodes, in the order of the event kinds (Unknown excluded).
std::string_view event_name(model::EventKind kind);

// The index of the event kind a name selects, by its exact text; none for a name
// outside the 44.
[[nodiscard]] std::optional<std::size_t> find_event_name(std::string_view name);

// The payload of the event of index `index` (below the Unknown event's) read from the
// text at p into `out`, a default-constructed event, where it stays: the position
// after the payload, or nullptr with the fault in the reader's slot.
[[nodiscard]] const char* read_event_payload_at(std::size_t index, json::JsonReader& r, const char* p,
                                                model::Event& out);

}  // namespace oru::codec

ORU_JSON_DECLARE_RECORD(oru::codec::RawEvent)
ORU_JSON_DECLARE_RECORD(oru::codec::GuildMemberAdd)
ORU_JSON_DECLARE_RECORD(oru::codec::RelationshipRemove)

// The event inside a dispatch frame: the envelope read from any source, then decoded
// as decode_event does (an unknown name gives Unknown; an unreadable payload fails
// with its reader's error). Written as {"t","d"}; the Unknown event as its name with a
// null payload, since it kept nothing else.
template <>
struct oru::json::Codec<oru::model::Event> {
    using T = oru::model::Event;
    ORU_JSON_CODEC_FUNCTIONS
};
