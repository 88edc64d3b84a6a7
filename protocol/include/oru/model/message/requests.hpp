#pragma once

// The body of a message send, as the client posts it and the service reads it, with
// the GIF and poll the front end passes for it, and the draft the composer hands over.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oru/model/common/ids.hpp"
#include "oru/model/message/message.hpp"

namespace oru::model {

struct SendGif {
    std::string provider;
    std::string id;
    std::optional<std::string> query;  // the search text that found it

    friend bool operator==(const SendGif&, const SendGif&) = default;
};

struct CreatePollAnswer {
    std::string text;
    std::optional<std::string> emoji;

    friend bool operator==(const CreatePollAnswer&, const CreatePollAnswer&) = default;
};

struct CreatePoll {
    std::string question;
    std::vector<CreatePollAnswer> answers;
    bool allow_multiselect = false;
    std::uint32_t duration_hours = 24;

    friend bool operator==(const CreatePoll&, const CreatePoll&) = default;
};

struct CreateMessageRequest {
    std::string content;
    std::optional<std::string> nonce;  // the client's ULID; written as null when none
    std::vector<Snowflake> attachment_ids;
    std::optional<Snowflake> reply_to;  // the message answered
    bool mention_replied = false;       // the reply mentions the answered message's author
    std::vector<ActionRow> components;
    bool plain = false;
    std::optional<CreatePoll> poll;
    std::vector<Embed> embeds;
    std::optional<SendGif> gif;

    friend bool operator==(const CreateMessageRequest&, const CreateMessageRequest&) = default;
};

// A rich message as the composer hands it over, before its checks.
struct MessageDraft {
    std::string content;
    std::vector<Snowflake> attachment_ids;  // already uploaded for this message
    std::optional<Snowflake> reply_to;
    bool mention_replied = false;
    bool plain = false;
    std::optional<CreatePoll> poll;
    std::optional<SendGif> gif;

    friend bool operator==(const MessageDraft&, const MessageDraft&) = default;
};

}  // namespace oru::model
