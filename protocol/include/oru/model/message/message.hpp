#pragma once

// Chat messages and their parts: attachments, replies, components, reactions, polls,
// embeds and GIFs.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oru/model/account/user.hpp"
#include "oru/model/common/box.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/common/tags.hpp"

namespace oru::model {

// The high-resolution variant of an image attachment.
struct HdImage {
    Snowflake id;
    std::string filename;
    std::optional<std::string> url;
    std::uint64_t size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string content_type;

    friend bool operator==(const HdImage&, const HdImage&) = default;
};

// Voice-message data of an attachment; `waveform` is base64url text, one byte a level.
struct VoiceInfo {
    std::uint32_t duration_ms = 0;
    std::string waveform;

    friend bool operator==(const VoiceInfo&, const VoiceInfo&) = default;
};

struct Attachment {
    Snowflake id;
    std::string filename;
    std::optional<std::string> content_type;
    std::uint64_t size_bytes = 0;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> url;
    std::optional<VoiceInfo> voice;
    std::optional<std::string> placeholder;
    std::optional<HdImage> hd;
    bool processing = false;

    friend bool operator==(const Attachment&, const Attachment&) = default;
};

// The summary of the message a message answers.
struct MessageReply {
    Snowflake message_id;
    std::optional<Snowflake> author_id;
    std::string snippet;
    std::uint32_t attachment_count = 0;
    bool deleted = false;
    bool mention = false;
    OptionalBox<User> author;
    bool plain = false;
    std::optional<std::uint32_t> voice_duration_ms;

    friend bool operator==(const MessageReply&, const MessageReply&) = default;
};

struct Button {
    ButtonStyle style = ButtonStyle::unknown;
    std::string label;
    std::optional<std::string> emoji;
    std::optional<std::string> custom_id;
    std::optional<std::string> url;
    bool disabled = false;

    friend bool operator==(const Button&, const Button&) = default;
};

// A component of a type this client does not know; it holds nothing.
struct UnknownComponent {
    friend bool operator==(const UnknownComponent&, const UnknownComponent&) = default;
};

// A message component, tagged by "type": "button", or anything else.
using Component = std::variant<Button, UnknownComponent>;

struct ActionRow {
    std::vector<Component> components;

    friend bool operator==(const ActionRow&, const ActionRow&) = default;
};

// The reaction summary of one emoji on a message.
struct Reaction {
    EmojiRef emoji;
    std::uint32_t count = 0;
    bool me = false;

    friend bool operator==(const Reaction&, const Reaction&) = default;
};

struct PollAnswer {
    std::uint8_t id = 0;
    std::string text;
    std::optional<std::string> emoji;

    friend bool operator==(const PollAnswer&, const PollAnswer&) = default;
};

struct PollResult {
    std::uint8_t answer_id = 0;
    std::uint32_t count = 0;
    bool me = false;

    friend bool operator==(const PollResult&, const PollResult&) = default;
};

struct Poll {
    std::string question;
    std::vector<PollAnswer> answers;
    bool allow_multiselect = false;
    std::uint64_t expires_at = 0;  // Unix milliseconds
    bool closed = false;
    std::vector<PollResult> results;
    std::uint32_t total_voters = 0;

    friend bool operator==(const Poll&, const Poll&) = default;
};

// A user's votes on the poll of a message changed (gateway payload).
struct MessagePollVote {
    Snowflake channel_id;
    std::optional<Snowflake> guild_id;
    Snowflake message_id;
    Snowflake user_id;
    std::vector<std::uint8_t> answer_ids;
    std::vector<PollResult> results;
    std::uint32_t total_voters = 0;

    friend bool operator==(const MessagePollVote&, const MessagePollVote&) = default;
};

struct EmbedAuthor {
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> icon_url;

    friend bool operator==(const EmbedAuthor&, const EmbedAuthor&) = default;
};

struct EmbedField {
    std::string name;
    std::string value;
    bool inline_ = false;

    friend bool operator==(const EmbedField&, const EmbedField&) = default;
};

struct EmbedMedia {
    std::string url;

    friend bool operator==(const EmbedMedia&, const EmbedMedia&) = default;
};

struct EmbedFooter {
    std::string text;
    std::optional<std::string> icon_url;

    friend bool operator==(const EmbedFooter&, const EmbedFooter&) = default;
};

struct Embed {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> url;
    std::optional<std::uint32_t> color;
    std::optional<EmbedAuthor> author;
    std::vector<EmbedField> fields;
    std::optional<EmbedMedia> image;
    std::optional<EmbedMedia> thumbnail;
    std::optional<EmbedFooter> footer;
    std::optional<std::uint64_t> timestamp;  // Unix milliseconds

    friend bool operator==(const Embed&, const Embed&) = default;
};

// One rendition of a GIF.
struct GifMedia {
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t size = 0;
    std::string content_type;

    friend bool operator==(const GifMedia&, const GifMedia&) = default;
};

struct Gif {
    std::string provider;
    std::string id;
    std::string title;
    std::string url;
    GifMedia preview;
    GifMedia full;
    std::optional<GifMedia> still;
    std::optional<std::string> blur;
    std::string attribution;

    friend bool operator==(const Gif&, const Gif&) = default;
};

struct Message {
    Snowflake id;
    Snowflake channel_id;
    Snowflake author_id;
    std::string content;
    std::optional<std::string> nonce;
    std::optional<std::uint64_t> edited_at;  // Unix milliseconds
    std::vector<Attachment> attachments;
    std::vector<Snowflake> mentions;
    std::optional<MessageReply> reply;
    std::vector<ActionRow> components;
    bool ephemeral = false;
    OptionalBox<User> author;
    std::vector<Reaction> reactions;
    bool plain = false;
    std::optional<Poll> poll;
    std::optional<std::string> language;
    std::vector<Embed> embeds;
    std::optional<Snowflake> webhook_id;
    std::optional<std::string> webhook_avatar_url;
    std::optional<Gif> gif;

    // A message carries no time of its own: it is the creation time of its id.
    [[nodiscard]] std::uint64_t created_at_ms() const { return id.created_at_ms(); }

    friend bool operator==(const Message&, const Message&) = default;
};

// An edit of a sent message: the new content and, where given, new components, plain
// flag and embeds.
struct EditMessageRequest {
    std::string content;
    std::optional<std::vector<ActionRow>> components;
    std::optional<bool> plain;
    std::optional<std::vector<Embed>> embeds;

    friend bool operator==(const EditMessageRequest&, const EditMessageRequest&) = default;
};

}  // namespace oru::model
