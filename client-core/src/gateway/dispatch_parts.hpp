#pragma once

// A dispatch read from its two members of a value tree (the benches read it so): the
// sequence number first, then the event, whose failure is kept beside the number.

#include "oru/client_core/gateway/frames.hpp"
#include "oru/codec/gateway/dispatch.hpp"

namespace oru::client_core::gateway {

template <class Src>
[[nodiscard]] json::Result<DispatchPayload> dispatch_from_members(Src* seq_value, Src* event_value) {
    if (!seq_value) return json::fail(json::missing_field("seq"));
    auto seq = json::Codec<std::uint64_t>::read(std::move(*seq_value));
    if (!seq) return std::unexpected(std::move(seq.error()));
    DispatchPayload out{*seq, std::unexpected(std::string())};
    if (!event_value) {
        out.event = std::unexpected(std::string("missing field `event`"));
        return out;
    }
    auto raw = json::Codec<codec::RawEvent>::read(std::move(*event_value));
    if (!raw) {
        out.event = std::unexpected("event: " + raw.error().text());
        return out;
    }
    auto decoded = codec::decode_event(std::move(*raw));
    if (decoded)
        out.event = std::move(*decoded);
    else
        out.event = std::unexpected(decoded.error().text());
    return out;
}

}  // namespace oru::client_core::gateway
