#pragma once

// Key lookups of the records whose readers identify a key before they read its value:
// the front end's command arguments, the settings, the guild snapshot, transcripts,
// report snapshots, the statistics dictionaries and the dispatch payloads read from
// buffered content. Keys match exactly, byte for byte and case included; a second key
// of a field gives that field. Each lookup is defined beside its record's table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace oru::codec {

// The field's number in declaration order, or the record's field count for a key to
// be passed over.
[[nodiscard]] std::size_t audio_settings_field_from_name(std::string_view key);
[[nodiscard]] std::size_t share_settings_field_from_name(std::string_view key);
[[nodiscard]] std::size_t message_draft_field_from_name(std::string_view key);
[[nodiscard]] std::size_t notification_types_field_from_name(std::string_view key);
[[nodiscard]] std::size_t desktop_notification_field_from_name(std::string_view key);
[[nodiscard]] std::size_t guild_snapshot_field_from_name(std::string_view key);
[[nodiscard]] std::size_t transcript_field_from_name(std::string_view key);
[[nodiscard]] std::size_t report_message_snapshot_field_from_name(std::string_view key);
[[nodiscard]] std::size_t report_user_snapshot_field_from_name(std::string_view key);
[[nodiscard]] std::size_t report_guild_snapshot_field_from_name(std::string_view key);
[[nodiscard]] std::size_t rtp_stream_stats_field_from_name(std::string_view key);
[[nodiscard]] std::size_t received_rtp_stream_stats_field_from_name(std::string_view key);
[[nodiscard]] std::size_t inbound_rtp_stream_stats_field_from_name(std::string_view key);
[[nodiscard]] std::size_t stream_stats_field_from_name(std::string_view key);

// The dispatch payloads: the field's number in declaration order, or none for any
// other key. A key may come as text or as bytes.
[[nodiscard]] std::optional<std::size_t> message_reaction_field_from_name(std::string_view key);
[[nodiscard]] std::optional<std::size_t> message_reaction_remove_all_field_from_name(std::string_view key);
[[nodiscard]] std::optional<std::size_t> message_reaction_remove_emoji_field_from_name(std::string_view key);
[[nodiscard]] std::optional<std::size_t> message_poll_vote_field_from_name(std::string_view key);
[[nodiscard]] std::optional<std::size_t> attachment_transcript_field_from_name(std::string_view key);
[[nodiscard]] std::optional<std::size_t> message_reaction_field_from_bytes(std::span<const std::uint8_t> key);
[[nodiscard]] std::optional<std::size_t> message_reaction_remove_all_field_from_bytes(
    std::span<const std::uint8_t> key);
[[nodiscard]] std::optional<std::size_t> message_reaction_remove_emoji_field_from_bytes(
    std::span<const std::uint8_t> key);
[[nodiscard]] std::optional<std::size_t> message_poll_vote_field_from_bytes(std::span<const std::uint8_t> key);
[[nodiscard]] std::optional<std::size_t> attachment_transcript_field_from_bytes(std::span<const std::uint8_t> key);

}  // namespace oru::codec
