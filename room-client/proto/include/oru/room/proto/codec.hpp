#pragma once

// The generic codec of every room protocol record: one table per record drives its
// reader, its writer and its text form. Instantiated for every record type of
// data_packet.hpp and signal.hpp.

#include "oru/room/proto/data_packet.hpp"
#include "oru/room/proto/signal.hpp"

#include <string>
#include <string_view>

namespace oru::room::proto {

// What one decode builds, whatever the sender writes. An empty record is two bytes on
// the wire and hundreds in memory, so the wire size alone does not bound what a
// message makes the reader hold. The budget counts the elements of every list and map
// the message fills; 64 MiB is what a room holds of all its participants' records,
// and a join answer of 10,000 participants with their tracks takes about half of it.
inline constexpr std::size_t max_decoded_list_bytes = 64 * 1024 * 1024;
// Participants listed in one message (a join answer, a reconnect answer, an update),
// and tracks listed in one participant's record. A message with more is refused as a
// whole, before the rest is built.
inline constexpr std::size_t max_listed_participants = 10000;
inline constexpr std::size_t max_listed_tracks = 64;

// A top-level decode with the nesting budget of 100 and the bounds above.
template <class R>
[[nodiscard]] std::expected<R, DecodeError> decode(std::span<const std::uint8_t> bytes);

// The record's body, in a buffer of exactly its length.
template <class R>
Bytes encode(const R& record);

// The exact length of the record's body.
template <class R>
std::size_t encoded_len(const R& record);

// Appends the record's body.
template <class R>
void append_body(const R& record, Bytes& out);

// The one-line text form: "Name { field: value, ... }"; credentials print as
// "<redacted>".
template <class R>
std::string text_form(const R& record);

template <class R>
void append_text_form(std::string& out, const R& record);

// The protobuf message name of a record ("SignalResponse", "Header", ...).
template <class R>
std::string_view record_name();

// The text form of the variant alone: "Join(JoinResponse { ... })", "Pong(0)";
// "None" when the message holds no variant.
std::string message_text_form(const SignalResponse& response);
std::string request_text_form(const RequestResponse& response);
// The variant's name alone ("Join", "Update"; "None"), made without reading the rest:
// what a line can say of a message of any size.
std::string_view message_kind(const SignalResponse& response);

}  // namespace oru::room::proto
