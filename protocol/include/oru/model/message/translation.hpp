#pragma once

// Replies of the translation endpoints: one translation, and the account's
// translation settings with the day's usage.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oru/model/common/ids.hpp"
#include "oru/wire/message.hpp"

namespace oru::model {

struct Translation {
    std::string text;
    // The language the service detected in the source, when it reports one.
    std::optional<std::string> source_lang;
    std::string lang;
    std::string provider;
    std::string model;
    // Set when a voice message's attachment was translated instead of the text.
    std::optional<Snowflake> attachment_id;

    friend bool operator==(const Translation&, const Translation&) = default;
};

struct TranslationSettings {
    bool available = false;
    std::string consent_version;
    bool consented = false;
    std::optional<std::uint64_t> consented_at;  // Unix milliseconds
    std::vector<std::string> languages;
    bool auto_translate = false;  // the `auto` switch
    bool direct_messages = false;
    std::uint64_t daily_chars = 0;
    std::uint64_t used_today = 0;

    friend bool operator==(const TranslationSettings&, const TranslationSettings&) = default;
};

// The transcript of a voice message, once it is made.
struct Transcript {
    std::string text;
    std::string language;
    std::uint32_t duration_ms = 0;
    std::string model;

    friend bool operator==(const Transcript&, const Transcript&) = default;
};

// The transcript is not ready yet.
struct TranscriptPending {
    TranscriptState state = TranscriptState::queued;

    friend bool operator==(const TranscriptPending&, const TranscriptPending&) = default;
};

// The service's answer to a transcript request: told apart by shape alone.
using TranscriptAnswer = std::variant<Transcript, TranscriptPending>;

// A voice message's transcript as the front end follows it; `transcript` once done.
struct AttachmentTranscriptStatus {
    Snowflake channel_id;
    Snowflake message_id;
    Snowflake attachment_id;
    TranscriptStatus status = TranscriptStatus::queued;
    std::optional<Transcript> transcript;

    friend bool operator==(const AttachmentTranscriptStatus&, const AttachmentTranscriptStatus&) = default;
};

// The data of the "transcript" client event.
struct TranscriptUpdate {
    AttachmentTranscriptStatus transcript;

    friend bool operator==(const TranscriptUpdate&, const TranscriptUpdate&) = default;
};

}  // namespace oru::model
