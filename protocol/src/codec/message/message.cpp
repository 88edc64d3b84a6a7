// Record tables of messages and their parts.

#include "oru/codec/message/message.hpp"

#include "oru/codec/common/support.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/document.hpp"
#include "oru/json/record_impl.hpp"
#include "oru/json/tagged.hpp"
#include "oru/model/common/time.hpp"
#include "oru/model/message/embeds.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Each field that may be left out on writing also has a default for reading, here and in this
// file's other tables, so a missing key reads back as the value that was skipped. Keep the two
// paired: a skip without its default breaks that round trip. An HdImage whose url is none is
// written without the key and reads back as none. The filename has a default but no skip, so it is
// written even when empty.
template <>
struct json::RecordTable<m::HdImage> {
    static constexpr std::string_view name = "HdImage";
    static constexpr auto fields =
        json::fields(field("id", &m::HdImage::id), field("filename", &m::HdImage::filename).or_default(),
                     field("url", &m::HdImage::url).default_none().skip_if_none(), field("size", &m::HdImage::size),
                     field("width", &m::HdImage::width), field("height", &m::HdImage::height),
                     field("contentType", &m::HdImage::content_type));
};

template <>
struct json::RecordTable<m::VoiceInfo> {
    static constexpr std::string_view name = "VoiceInfo";
    static constexpr auto fields =
        json::fields(field("durationMs", &m::VoiceInfo::duration_ms), field("waveform", &m::VoiceInfo::waveform));
};

template <>
struct json::RecordTable<m::Attachment> {
    static constexpr std::string_view name = "Attachment";
    // Voice, placeholder, hd and url appear only when set, so a plain file is written with its six
    // basic keys alone. A missing "processing" means false, as the key is written only while the
    // flag is true.
    static constexpr auto fields =
        json::fields(field("id", &m::Attachment::id), field("filename", &m::Attachment::filename),
                     field("contentType", &m::Attachment::content_type), field("sizeBytes", &m::Attachment::size_bytes),
                     field("width", &m::Attachment::width), field("height", &m::Attachment::height),
                     field("url", &m::Attachment::url).default_none().skip_if_none(),
                     field("voice", &m::Attachment::voice).default_none().skip_if_none(),
                     field("placeholder", &m::Attachment::placeholder).default_none().skip_if_none(),
                     field("hd", &m::Attachment::hd).default_none().skip_if_none(),
                     field("processing", &m::Attachment::processing).or_default().skip_if_false());
};

template <>
struct json::RecordTable<m::MessageReply> {
    static constexpr std::string_view name = "MessageReply";
    // A reply to a message with 3 attachments is written with "attachmentCount":3; with 0 the key
    // is left out and reads back as 0. The snippet has no skip rule, so an empty one still
    // appears. A reader therefore cannot tell an absent count from a zero one.
    static constexpr auto fields = json::fields(
        field("messageId", &m::MessageReply::message_id),
        field("authorId", &m::MessageReply::author_id).default_none().skip_if_none(),
        field("snippet", &m::MessageReply::snippet).or_default(),
        field("attachmentCount", &m::MessageReply::attachment_count).or_default().skip_if_equal(std::uint64_t{0}),
        field("deleted", &m::MessageReply::deleted).or_default().skip_if_false(),
        field("mention", &m::MessageReply::mention).or_default().skip_if_false(),
        field("author", &m::MessageReply::author).default_none().skip_if_none(),
        field("plain", &m::MessageReply::plain).or_default().skip_if_false(),
        field("voiceDurationMs", &m::MessageReply::voice_duration_ms).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::Button> {
    static constexpr std::string_view name = "Button";
    // The table does not tie customId or url to the style: each is written when it is present,
    // whatever the style says. An empty label is left out and comes back as empty text.
    static constexpr auto fields =
        json::fields(field("style", &m::Button::style), field("label", &m::Button::label).or_default().skip_if_empty(),
                     field("emoji", &m::Button::emoji).default_none().skip_if_none(),
                     field("customId", &m::Button::custom_id).default_none().skip_if_none(),
                     field("url", &m::Button::url).default_none().skip_if_none(),
                     field("disabled", &m::Button::disabled).or_default().skip_if_false());
};

template <>
struct json::RecordTable<m::ActionRow> {
    static constexpr std::string_view name = "ActionRow";
    // The row is written as an object with one key, not as a bare list, so further keys can be
    // added without changing its shape.
    static constexpr auto fields = json::fields(field("components", &m::ActionRow::components));
};

template <>
struct json::RecordTable<m::Reaction> {
    static constexpr std::string_view name = "Reaction";
    static constexpr auto fields =
        json::fields(field("emoji", &m::Reaction::emoji), field("count", &m::Reaction::count),
                     field("me", &m::Reaction::me).or_default().skip_if_false());
};

template <>
struct json::RecordTable<m::PollAnswer> {
    static constexpr std::string_view name = "PollAnswer";
    static constexpr auto fields = json::fields(field("id", &m::PollAnswer::id), field("text", &m::PollAnswer::text),
                                                field("emoji", &m::PollAnswer::emoji).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::PollResult> {
    static constexpr std::string_view name = "PollResult";
    static constexpr auto fields =
        json::fields(field("answerId", &m::PollResult::answer_id), field("count", &m::PollResult::count),
                     field("me", &m::PollResult::me).or_default().skip_if_false());
};

template <>
struct json::RecordTable<m::Poll> {
    static constexpr std::string_view name = "Poll";
    // The lists and the vote total have no skip rule: a poll without votes is still written with
    // its results, as an empty list, and with "totalVoters":0. Only the two flags vanish when
    // false.
    static constexpr auto fields = json::fields(
        field("question", &m::Poll::question), field("answers", &m::Poll::answers),
        field("allowMultiselect", &m::Poll::allow_multiselect).or_default().skip_if_false(),
        field("expiresAt", &m::Poll::expires_at), field("closed", &m::Poll::closed).or_default().skip_if_false(),
        field("results", &m::Poll::results).or_default(), field("totalVoters", &m::Poll::total_voters).or_default());
};

// ---- Embeds as they are read --------------------------------------------------------
//
// The embed parts are first read as they stand in the JSON, their texts as any scalar,
// and then judged: blank texts become none, colours and timestamps are parsed, and
// parts without their main text are dropped.

// A named namespace, not an anonymous one: the records' codecs are instantiated
// explicitly below, and members of an internal type that no caller uses would be
// reported as unused.
namespace oru::codec::embed_read {

using oru::model::Stringish;
namespace m = oru::model;
namespace json = oru::json;

// All texts are optional here, so a missing name is no reading error; author_from later turns it
// into empty text, and embed_from drops the author for it.
struct RawEmbedAuthor {
    std::optional<Stringish> name;
    std::optional<Stringish> url;
    std::optional<Stringish> icon_url;
};
struct RawEmbedField {
    std::optional<Stringish> name;
    std::optional<Stringish> value;
    // The trailing underscore is there because inline is a C++ keyword; the JSON key is plain
    // "inline".
    bool inline_ = false;
};
struct RawEmbedMedia {
    std::optional<Stringish> url;
};
struct RawEmbedFooter {
    std::optional<Stringish> text;
    std::optional<Stringish> icon_url;
};
// Holds an embed halfway: its own texts, colour and timestamp are still raw, while its parts
// already have their model types. That is why embed_from can test raw.author->name as an ordinary
// string.
struct RawEmbed {
    std::optional<Stringish> title;
    std::optional<Stringish> description;
    std::optional<Stringish> url;
    std::optional<Stringish> color;
    std::optional<m::EmbedAuthor> author;
    std::vector<m::EmbedField> fields;
    std::optional<m::EmbedMedia> image;
    std::optional<m::EmbedMedia> thumbnail;
    std::optional<m::EmbedFooter> footer;
    // Kept as a whole JSON value because a timestamp may come as a number or as text;
    // timestamp_from decides by its kind.
    std::optional<json::Value> timestamp;
};

}  // namespace oru::codec::embed_read

using namespace oru::codec::embed_read;

// The raw tables have no skip rules because the embed codecs use them for reading only. Writing
// goes through the tables of the model types further down, so a key added to one set must be added
// to the other as well.
template <>
struct json::RecordTable<RawEmbedAuthor> {
    static constexpr std::string_view name = "EmbedAuthor";
    static constexpr auto fields = json::fields(
        field("name", &RawEmbedAuthor::name).default_none(), field("url", &RawEmbedAuthor::url).default_none(),
        field("iconUrl", &RawEmbedAuthor::icon_url).also("icon_url").default_none());
};

template <>
struct json::RecordTable<RawEmbedField> {
    static constexpr std::string_view name = "EmbedField";
    // An explicit null for "inline" counts as false, the same as a missing key.
    static constexpr auto fields = json::fields(
        field("name", &RawEmbedField::name).default_none(), field("value", &RawEmbedField::value).default_none(),
        field("inline", &RawEmbedField::inline_).or_default().null_as_default());
};

template <>
struct json::RecordTable<RawEmbedMedia> {
    static constexpr std::string_view name = "EmbedMedia";
    static constexpr auto fields = json::fields(field("url", &RawEmbedMedia::url).default_none());
};

template <>
struct json::RecordTable<RawEmbedFooter> {
    static constexpr std::string_view name = "EmbedFooter";
    static constexpr auto fields =
        json::fields(field("text", &RawEmbedFooter::text).default_none(),
                     field("iconUrl", &RawEmbedFooter::icon_url).also("icon_url").default_none());
};

template <>
struct json::RecordTable<RawEmbed> {
    static constexpr std::string_view name = "Embed";
    // The one extra entry is what lets a later check notice the excess. If the limit were 3, a
    // list of 10 fields would be built up to 4 entries, and 4 is already more than 3. With the
    // bare limit the list would be cut to 3 and look valid.
    static constexpr auto fields = json::fields(
        field("title", &RawEmbed::title).default_none(), field("description", &RawEmbed::description).default_none(),
        field("url", &RawEmbed::url).default_none(), field("color", &RawEmbed::color).default_none(),
        field("author", &RawEmbed::author).default_none(),
        // One past the most an embed may have: a longer list is still refused where
        // embeds are checked, and one of millions of tiny fields is not built whole.
        field("fields", &RawEmbed::fields)
            .with<json::ListOfAtMost<m::EmbedField, m::server_core::max_embed_fields + 1>>()
            .or_default()
            .null_as_default(),
        field("image", &RawEmbed::image).default_none(), field("thumbnail", &RawEmbed::thumbnail).default_none(),
        field("footer", &RawEmbed::footer).default_none(), field("timestamp", &RawEmbed::timestamp).default_none());
};

// These must stay below the raw tables: a specialisation has to be declared before the first use
// that would instantiate it.
template struct oru::json::RecordCodec<RawEmbedAuthor>;
template struct oru::json::RecordCodec<RawEmbedField>;
template struct oru::json::RecordCodec<RawEmbedMedia>;
template struct oru::json::RecordCodec<RawEmbedFooter>;
template struct oru::json::RecordCodec<RawEmbed>;

// ---- Embeds as they are written ------------------------------------------------------

template <>
struct json::RecordTable<m::EmbedAuthor> {
    static constexpr std::string_view name = "EmbedAuthor";
    // Used for writing, to_value and debug; Codec<EmbedAuthor>::read goes through RawEmbedAuthor
    // instead. A change to the defaults here therefore does not change how an author is read by
    // that codec.
    static constexpr auto fields =
        json::fields(field("name", &m::EmbedAuthor::name).or_default().null_as_default(),
                     field("url", &m::EmbedAuthor::url).default_none().skip_if_none(),
                     field("iconUrl", &m::EmbedAuthor::icon_url).also("icon_url").default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::EmbedField> {
    static constexpr std::string_view name = "EmbedField";
    // Name and value have no skip rule, so both keys are written even when their texts are empty;
    // "inline" appears only when true.
    static constexpr auto fields =
        json::fields(field("name", &m::EmbedField::name).or_default().null_as_default(),
                     field("value", &m::EmbedField::value).or_default().null_as_default(),
                     field("inline", &m::EmbedField::inline_).or_default().null_as_default().skip_if_false());
};

template <>
struct json::RecordTable<m::EmbedMedia> {
    static constexpr std::string_view name = "EmbedMedia";
    static constexpr auto fields = json::fields(field("url", &m::EmbedMedia::url).or_default().null_as_default());
};

template <>
struct json::RecordTable<m::EmbedFooter> {
    static constexpr std::string_view name = "EmbedFooter";
    static constexpr auto fields =
        json::fields(field("text", &m::EmbedFooter::text).or_default().null_as_default(),
                     field("iconUrl", &m::EmbedFooter::icon_url).also("icon_url").default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::Embed> {
    static constexpr std::string_view name = "Embed";
    // The list of fields has no cap here, unlike in the raw table, since this table serves the
    // writing side. An embed with only a title is written with that single key, as each other
    // field has a skip rule.
    static constexpr auto fields =
        json::fields(field("title", &m::Embed::title).default_none().skip_if_none(),
                     field("description", &m::Embed::description).default_none().skip_if_none(),
                     field("url", &m::Embed::url).default_none().skip_if_none(),
                     field("color", &m::Embed::color).default_none().skip_if_none(),
                     field("author", &m::Embed::author).default_none().skip_if_none(),
                     field("fields", &m::Embed::fields).or_default().null_as_default().skip_if_empty(),
                     field("image", &m::Embed::image).default_none().skip_if_none(),
                     field("thumbnail", &m::Embed::thumbnail).default_none().skip_if_none(),
                     field("footer", &m::Embed::footer).default_none().skip_if_none(),
                     field("timestamp", &m::Embed::timestamp).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::GifMedia> {
    static constexpr std::string_view name = "GifMedia";
    // A size of 0 is left out and a missing size reads as 0, so 0 cannot be told from a size that
    // was not given. Width and height have no such rule and are written even when 0.
    static constexpr auto fields = json::fields(
        field("url", &m::GifMedia::url), field("width", &m::GifMedia::width), field("height", &m::GifMedia::height),
        field("size", &m::GifMedia::size).or_default().skip_if_equal(std::uint64_t{0}),
        field("contentType", &m::GifMedia::content_type));
};

template <>
struct json::RecordTable<m::Gif> {
    static constexpr std::string_view name = "Gif";
    // An empty title is left out, but an empty attribution is still written: it has a default for
    // reading and no skip rule.
    static constexpr auto fields =
        json::fields(field("provider", &m::Gif::provider), field("id", &m::Gif::id),
                     field("title", &m::Gif::title).or_default().skip_if_empty(), field("url", &m::Gif::url),
                     field("preview", &m::Gif::preview), field("full", &m::Gif::full),
                     field("still", &m::Gif::still).default_none().skip_if_none(),
                     field("blur", &m::Gif::blur).default_none().skip_if_none(),
                     field("attribution", &m::Gif::attribution).or_default());
};

template <>
struct json::RecordTable<m::Message> {
    static constexpr std::string_view name = "Message";
    // Attachments and mentions are written even when empty, while empty components, reactions and
    // embeds are left out. The cap on embeds has no extra entry, unlike the cap on an embed's
    // fields: surplus embeds are passed over, and the message is not refused for them.
    static constexpr auto fields =
        json::fields(field("id", &m::Message::id), field("channelId", &m::Message::channel_id),
                     field("authorId", &m::Message::author_id), field("content", &m::Message::content),
                     field("nonce", &m::Message::nonce), field("editedAt", &m::Message::edited_at),
                     field("attachments", &m::Message::attachments).or_default(),
                     field("mentions", &m::Message::mentions).or_default(),
                     field("reply", &m::Message::reply).default_none().skip_if_none(),
                     field("components", &m::Message::components).or_default().skip_if_empty(),
                     field("ephemeral", &m::Message::ephemeral).or_default().skip_if_false(),
                     field("author", &m::Message::author).default_none().skip_if_none(),
                     field("reactions", &m::Message::reactions).or_default().skip_if_empty(),
                     field("plain", &m::Message::plain).or_default().skip_if_false(),
                     field("poll", &m::Message::poll).default_none().skip_if_none(),
                     field("language", &m::Message::language).default_none().skip_if_none(),
                     // A message never carries more embeds than may be sent with one;
                     // past those, a hostile list of tiny ones is passed over unbuilt.
                     field("embeds", &m::Message::embeds)
                         .with<json::ListOfAtMost<m::Embed, m::server_core::max_embeds>>()
                         .or_default()
                         .skip_if_empty(),
                     field("webhookId", &m::Message::webhook_id).default_none().skip_if_none(),
                     field("webhookAvatarUrl", &m::Message::webhook_avatar_url).default_none().skip_if_none(),
                     field("gif", &m::Message::gif).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::EditMessageRequest> {
    using R = m::EditMessageRequest;
    static constexpr std::string_view name = "EditMessageRequest";
    // Components, plain and embeds each have a third state, none, which leaves the key out. So
    // plain set to false is written as false, and an empty list of embeds is written as an empty
    // list; neither is the same as leaving the key away. Do not change these to skip_if_false or
    // skip_if_empty, which would merge the states.
    static constexpr auto fields =
        json::fields(field("content", &R::content), field("components", &R::components).default_none().skip_if_none(),
                     field("plain", &R::plain).default_none().skip_if_none(),
                     field("embeds", &R::embeds).default_none().skip_if_none());
};

// The embed types are not in this list, as their Codec members are defined by
// ORU_CODEC_EMBED_PART_READERS at the end of the file.
ORU_JSON_DEFINE_RECORD(oru::model::HdImage)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceInfo)
ORU_JSON_DEFINE_RECORD(oru::model::Attachment)
ORU_JSON_DEFINE_RECORD(oru::model::MessageReply)
ORU_JSON_DEFINE_RECORD(oru::model::Button)
ORU_JSON_DEFINE_RECORD(oru::model::ActionRow)
ORU_JSON_DEFINE_RECORD(oru::model::Reaction)
ORU_JSON_DEFINE_RECORD(oru::model::PollAnswer)
ORU_JSON_DEFINE_RECORD(oru::model::PollResult)
ORU_JSON_DEFINE_RECORD(oru::model::Poll)
template struct oru::json::RecordCodec<oru::model::EmbedAuthor>;
// Only the record codec is instantiated for the embed types here. The Codec members at the end of
// the file call it for writing, to_value and debug.
template struct oru::json::RecordCodec<oru::model::EmbedField>;
template struct oru::json::RecordCodec<oru::model::EmbedMedia>;
template struct oru::json::RecordCodec<oru::model::EmbedFooter>;
template struct oru::json::RecordCodec<oru::model::Embed>;
ORU_JSON_DEFINE_RECORD(oru::model::GifMedia)
ORU_JSON_DEFINE_RECORD(oru::model::Gif)
ORU_JSON_DEFINE_RECORD(oru::model::Message)
ORU_JSON_DEFINE_RECORD(oru::model::EditMessageRequest)

std::string oru::codec::edit_message_body_to_json(const oru::model::EditMessageRequest& edit) {
    // The table of EditMessageRequest decides the keys: an edit with the content "hi" and nothing
    // else set gives {"content":"hi"}.
    return oru::json::to_text(edit);
}

namespace {

// The order matters, since a type given as a number is a position in this list: 0 is "button". The
// array must also keep static storage, because component_spec holds a pointer into it.
constexpr std::array<std::string_view, 2> component_names = {"button", "unknown"};
// Inside held content a component's type may also come as a whole number (0 a button).
constexpr oru::json::TagSpec component_spec{"type",
                                            "internally tagged enum Component",
                                            oru::json::NameTable{component_names.data(), component_names.size(), 1},
                                            {},
                                            false,
                                            true};

}  // namespace

ORU_JSON_DEFINE_INTERNALLY_TAGGED(oru::model::Component, component_spec)

// ---- Embed readers -------------------------------------------------------------------

namespace oru::json {

namespace {

// Used for text that is neither blank nor a valid time; values of a wrong JSON kind get the
// mismatch error instead.
constexpr std::string_view timestamp_error = "timestamp: Unix milliseconds or RFC 3339";

// For main texts, whose model members are plain strings: a missing text becomes empty, which
// blank() later treats like a blank one.
std::string text_or_empty(const std::optional<model::Stringish>& v) {
    return v ? model::stringish_to_string(*v) : std::string();
}

// For optional texts: a missing one and a blank one both end as none, so an icon address of spaces
// is not kept.
std::optional<std::string> nonblank(const std::optional<model::Stringish>& v) {
    return v ? oru::codec::nonblank_text(*v) : std::nullopt;
}

// Wraps the text as a Stringish so that the same rule decides here as in nonblank().
bool blank(const std::string& text) { return !oru::codec::nonblank_text(model::Stringish(text)); }

// The values are given by position, here and in the three functions below. Since url and icon_url
// have the same type, swapping those members in the model would swap the two addresses without a
// compile error.
model::EmbedAuthor author_from(RawEmbedAuthor&& raw) {
    return {text_or_empty(raw.name), nonblank(raw.url), nonblank(raw.icon_url)};
}
// A blank name or value is kept as it is: nothing here or in embed_from drops a field for its
// texts.
model::EmbedField field_from(RawEmbedField&& raw) {
    return {text_or_empty(raw.name), text_or_empty(raw.value), raw.inline_};
}
model::EmbedMedia media_from(RawEmbedMedia&& raw) { return {text_or_empty(raw.url)}; }
model::EmbedFooter footer_from(RawEmbedFooter&& raw) { return {text_or_empty(raw.text), nonblank(raw.icon_url)}; }

// Unix milliseconds (a whole number not below 0) or RFC 3339 text from 1970 on; blank
// text is no timestamp.
[[nodiscard]] Result<std::optional<std::uint64_t>> timestamp_from(const Value& v) {
    // There are three outcomes: a time, none for blank text, or an error. The caller must keep the
    // last two apart, as none leaves the embed valid.
    switch (v.kind()) {
        case Value::Kind::u64: return v.as_u64();
        case Value::Kind::string: {
            // Has to come before the parsing, which would otherwise turn blank text into an error.
            if (blank(v.as_string())) return std::nullopt;
            // The text is turned into milliseconds since 1970, so "1970-01-01T00:00:01Z" gives
            // 1000, the same as the number 1000 above.
            if (auto ms = model::parse_rfc3339_ms_strict(v.as_string())) return *ms;
            return fail(std::string(timestamp_error));
        }
        default: break;
    }
    // Reached by the kinds not handled above, such as an object, a list or a boolean.
    return fail(untagged_mismatch("Raw"));
}

// Builds the embed in a local value, so a bad colour or timestamp fails the whole embed and no
// half-filled one gets out. Blank texts and incomplete parts are no errors. For example,
// {"title":"Hi","footer":{"iconUrl":"x"}} keeps its title but loses the footer, icon included,
// because the footer has no text.
[[nodiscard]] Result<model::Embed> embed_from(RawEmbed&& raw) {
    model::Embed out;
    out.title = nonblank(raw.title);
    out.description = nonblank(raw.description);
    out.url = nonblank(raw.url);
    if (raw.color) {
        // Unlike a blank title, a colour that cannot be read is an error and not simply left out.
        auto color = oru::codec::color_from_stringish(*raw.color);
        if (!color) return fail(std::move(color.error()));
        out.color = *color;
    }
    // A part without its main text is dropped; the embed stays.
    if (raw.author && !blank(raw.author->name)) out.author = std::move(raw.author);
    // Moved over whole, without a check on the count: a list one past the limit must stay that
    // long for the later check to see it.
    out.fields = std::move(raw.fields);
    // A media part has nothing but its url, so a blank one leaves nothing to show.
    if (raw.image && !blank(raw.image->url)) out.image = std::move(raw.image);
    if (raw.thumbnail && !blank(raw.thumbnail->url)) out.thumbnail = std::move(raw.thumbnail);
    if (raw.footer && !blank(raw.footer->text)) out.footer = std::move(raw.footer);
    if (raw.timestamp) {
        auto ms = timestamp_from(*raw.timestamp);
        if (!ms) return std::unexpected(std::move(ms.error()));
        // The result itself holds an optional, so blank text sets the timestamp to none here.
        out.timestamp = *ms;
    }
    return out;
}

// Passes a reading error on unchanged. It shares its name with the overload above so that the
// reader macro can call embed_from directly on what RecordCodec returns.
[[nodiscard]] Result<model::Embed> embed_from(Result<RawEmbed>&& raw) {
    if (!raw) return std::unexpected(std::move(raw.error()));
    // Dereferencing gives a RawEmbed, which selects the overload above. That one must stay
    // declared first, or this call could not find it.
    return embed_from(std::move(*raw));
}

// A judgement of what was read gets the position at which reading stopped.
template <class T>
[[nodiscard]] Result<T> at(JsonReader& r, Result<T>&& v) {
    // An error that already has a position keeps it, as it marks the exact spot, while the reader
    // has since moved on. Only errors from the judging step, which sees no reader, are rebuilt
    // with the current position.
    if (!v && !v.error().has_position()) return std::unexpected(r.error(std::move(v.error().message)));
    return std::move(v);
}

}  // namespace

// Defines the Codec members of one embed type. Reading goes through the raw record and then
// CONVERT, while writing, to_value and debug use the model type's own table. Only read_at has a
// reader and so can add a position; the Value and Content forms return the error as it is.
#define ORU_CODEC_EMBED_PART_READERS(T, RAW, CONVERT)                                                                 \
    const char* Codec<T>::read_at(JsonReader& r, const char* p, T& out) {                                             \
        return read_by_cursor(r, p, out, [](JsonReader& rr) { return at(rr, CONVERT(RecordCodec<RAW>::read(rr))); }); \
    }                                                                                                                 \
    Result<T> Codec<T>::read(Value&& v) { return CONVERT(RecordCodec<RAW>::read(std::move(v))); }                     \
    Result<T> Codec<T>::read(Content&& c) { return CONVERT(RecordCodec<RAW>::read(std::move(c))); }                   \
    void Codec<T>::write(Writer& w, const T& v) { RecordCodec<T>::write(w, v); }                                      \
    Value Codec<T>::to_value(const T& v) { return RecordCodec<T>::to_value(v); }                                      \
    void Codec<T>::debug(std::string& out, const T& v) { RecordCodec<T>::debug(out, v); }

namespace {
// Turns a conversion that cannot fail into one that accepts a reading result: an error is passed
// on, a value goes through F. The embed itself does not use it, because its colour and timestamp
// can fail after reading.
template <class T, class Raw, T (*F)(Raw&&)>
[[nodiscard]] Result<T> convert(Result<Raw>&& raw) {
    if (!raw) return std::unexpected(std::move(raw.error()));
    return F(std::move(*raw));
}
}  // namespace

// Names the instance of convert for one part, so that the reader macro can call it like a
// function.
#define ORU_CONVERT(T, RAW, F) convert<T, RAW, &F>

// The extra parentheses keep the expanded template arguments, which contain commas, together as
// one macro argument.
ORU_CODEC_EMBED_PART_READERS(model::EmbedAuthor, RawEmbedAuthor,
                             (ORU_CONVERT(model::EmbedAuthor, RawEmbedAuthor, author_from)))
ORU_CODEC_EMBED_PART_READERS(model::EmbedField, RawEmbedField,
                             (ORU_CONVERT(model::EmbedField, RawEmbedField, field_from)))
ORU_CODEC_EMBED_PART_READERS(model::EmbedMedia, RawEmbedMedia,
                             (ORU_CONVERT(model::EmbedMedia, RawEmbedMedia, media_from)))
ORU_CODEC_EMBED_PART_READERS(model::EmbedFooter, RawEmbedFooter,
                             (ORU_CONVERT(model::EmbedFooter, RawEmbedFooter, footer_from)))
ORU_CODEC_EMBED_PART_READERS(model::Embed, RawEmbed, embed_from)

#undef ORU_CONVERT
#undef ORU_CODEC_EMBED_PART_READERS

}  // namespace oru::json
