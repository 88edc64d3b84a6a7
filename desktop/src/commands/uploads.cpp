// Attachment and voice-message uploads: the file is the call's raw body and its
// parameters are the request's headers.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "modules.hpp"
#include "oru/base/utf8.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/transfers.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/model/message/input_rules.hpp"

namespace oru::desktop::commands {

namespace {

namespace asio = boost::asio;
namespace cc = client_core;
namespace m = model;

// A header value counts only when it is non-empty visible ASCII (tab allowed).
std::optional<std::string_view> visible_header(const RawBody& raw, std::string_view name) {
    auto v = raw.header(name);
    if (!v || v->empty()) return std::nullopt;
    // One byte outside the range discards the whole value, so a raw UTF-8 name counts as a missing
    // header.
    for (unsigned char c : *v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return v;
}

m::ClientError upload_error(std::string_view what) { return m::ClientError::protocol(fmt::format("upload: {}", what)); }

// Wraps the text in a JSON string so that header ids go through read_id_arg; the reason for a
// failed reading is dropped.
std::optional<m::Snowflake> decimal_id(std::string_view text) {
    auto id = read_id_arg(json::Value::string(std::string(text)));
    if (!id) return std::nullopt;
    return *id;
}

// A missing, empty, non-ASCII or unreadable id gives the same error, which names the header, such
// as "upload: x-channel-id".
[[nodiscard]] std::expected<m::Snowflake, m::ClientError> read_id_header(const RawBody& raw, std::string_view name) {
    auto v = visible_header(raw, name);
    auto id = v ? decimal_id(*v) : std::nullopt;
    if (!id) return std::unexpected(upload_error(name));
    return *id;
}

std::string read_upload_content_type(const RawBody& raw) {
    return std::string(visible_header(raw, "x-content-type").value_or("application/octet-stream"));
}

// The front end percent-encodes the name; what does not decode to UTF-8 is replaced.
std::string read_upload_filename(const RawBody& raw) {
    // The encoding matters because visible_header lets only ASCII through: "%C5%9F.png" is read as
    // "ş.png", while the raw letter would end as "file".
    auto v = visible_header(raw, "x-filename");
    if (!v) return "file";
    return base::utf8_lossy(percent_decode_lenient(*v));
}

// An absent id becomes an empty string and does not stop the upload.
std::string read_upload_id(const RawBody& raw) { return std::string(visible_header(raw, "x-upload-id").value_or("")); }

// The common start: the payload must be raw bytes.
[[nodiscard]] std::expected<const RawBody*, m::ClientError> upload_body(const InvokeMessage& call) {
    // The pointer leads into call's payload, so it is valid only while the message lives.
    const RawBody* raw = std::get_if<RawBody>(&call.payload);
    if (!raw) return std::unexpected(upload_error("expected a raw body"));
    return raw;
}

// The four headers every attachment upload reads, in their order.
[[nodiscard]] std::expected<cc::UploadRequest, m::ClientError> attachment_request(const RawBody& raw) {
    auto channel = read_id_header(raw, "x-channel-id");
    if (!channel) return std::unexpected(std::move(channel.error()));
    cc::UploadRequest request;
    request.channel_id = *channel;
    request.file_name = read_upload_filename(raw);
    request.content_type = read_upload_content_type(raw);
    request.upload_id = read_upload_id(raw);
    // Taken after the channel check, so a refused request leaves the body where it was.
    request.data = raw.take_bytes();
    return request;
}

// Both objects are held by value, which keeps the client alive across the awaits. checked picks
// the client call: true for attachments, false for voice messages, which upload_voice has
// validated itself.
asio::awaitable<CommandResult> answer_upload(cc::ClientPtr client, cc::UploadRequest request, bool checked) {
    std::expected<m::Attachment, m::ClientError> done;
    if (checked)
        done = co_await client->attachment_upload(std::move(request));
    else
        done = co_await client->run_upload(std::move(request));
    if (!done) co_return std::unexpected(reject(done.error()));
    co_return json::to_text(*done);
}

asio::awaitable<CommandResult> upload_attachment(const CommandContext& ctx, const InvokeMessage& call) {
    auto raw = upload_body(call);
    if (!raw) co_return std::unexpected(reject(raw.error()));
    auto request = attachment_request(**raw);
    if (!request) co_return std::unexpected(reject(request.error()));
    co_return co_await answer_upload(ctx.client, std::move(*request), true);
}

asio::awaitable<CommandResult> upload_attachment_with(const CommandContext& ctx, const InvokeMessage& call) {
    auto raw = upload_body(call);
    if (!raw) co_return std::unexpected(reject(raw.error()));
    // An unreadable high-definition id fails before any other header is read.
    std::optional<m::Snowflake> hd_of;
    // An absent or non-visible header leaves hd_of empty; one with visible text must hold an id or
    // the upload stops.
    if (visible_header(**raw, "x-hd-of")) {
        auto id = read_id_header(**raw, "x-hd-of");
        if (!id) co_return std::unexpected(reject(id.error()));
        hd_of = *id;
    }
    std::optional<std::string> placeholder;
    if (auto p = visible_header(**raw, "x-placeholder")) placeholder = std::string(*p);
    auto request = attachment_request(**raw);
    if (!request) co_return std::unexpected(reject(request.error()));
    // attachment_request does not fill these two fields, so they are added to its result before it
    // is moved on.
    request->hd_of = hd_of;
    request->placeholder = std::move(placeholder);
    co_return co_await answer_upload(ctx.client, std::move(*request), true);
}

// The text up to the first ";", trimmed, in lower case.
std::string normalized_content_type(std::string_view type) {
    // Without a ";" find gives npos and substr keeps the whole text. " Audio/AAC ; x=1" ends as
    // "audio/aac".
    type = type.substr(0, type.find(';'));
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) type.remove_prefix(1);
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.remove_suffix(1);
    std::string out(type);
    // Lowers only the ASCII letters, so this step does not depend on the locale.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return out;
}

// An unsigned 32-bit decimal number, "+" allowed in front.
std::optional<std::uint32_t> duration_ms(std::string_view text) {
    // One sign at most: "+5" gives 5, while "++5" fails on the second plus in the digit test.
    if (text.starts_with('+')) text.remove_prefix(1);
    // Ten digits are enough for 4294967295 and keep stoull from overflowing and throwing; leading
    // zeros count, so eleven digits are refused even for a small number.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const std::uint64_t v = std::stoull(std::string(text));
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Checks duration, waveform, channel and then the message as a whole, so the first failure is the
// one answered and nothing is sent before the last check passes.
asio::awaitable<CommandResult> upload_voice(const CommandContext& ctx, const InvokeMessage& call) {
    auto raw_r = upload_body(call);
    if (!raw_r) co_return std::unexpected(reject(raw_r.error()));
    const RawBody& raw = **raw_r;
    auto duration_text = visible_header(raw, "x-voice-duration-ms");
    auto duration = duration_text ? duration_ms(*duration_text) : std::nullopt;
    if (!duration) co_return std::unexpected(reject(upload_error("x-voice-duration-ms")));
    auto waveform = visible_header(raw, "x-voice-waveform");
    if (!waveform) co_return std::unexpected(reject(upload_error("x-voice-waveform")));
    auto channel = read_id_header(raw, "x-channel-id");
    if (!channel) co_return std::unexpected(reject(channel.error()));
    // Normalised once, so the validation, the choice of file name and the request see the same
    // type.
    const std::string content_type = normalized_content_type(read_upload_content_type(raw));
    const std::string upload_id = read_upload_id(raw);
    // The size is read while the bytes are still in raw, so this must stay ahead of take_bytes.
    auto valid = m::server_core::validate_voice_message(*duration, *waveform, content_type, raw.bytes.size());
    if (!valid) co_return std::unexpected(reject(m::ClientError::from_api(std::move(valid.error()))));
    cc::UploadRequest request;
    request.channel_id = *channel;
    // The x-filename header is not read here: "audio/aac" gets the .aac name, and other types that
    // passed validation get .m4a.
    request.file_name = content_type == "audio/aac" ? "sesli-mesaj.aac" : "sesli-mesaj.m4a";
    request.content_type = content_type;
    request.upload_id = upload_id;
    request.data = raw.take_bytes();
    request.voice = std::pair{*duration, std::string(*waveform)};
    co_return co_await answer_upload(ctx.client, std::move(request), false);
}

const Entry upload_entries[] = {
    {"upload_attachment", upload_attachment},
    {"upload_attachment_with", upload_attachment_with},
    {"upload_voice", upload_voice},
};

}  // namespace

std::span<const Entry> upload_commands() { return upload_entries; }

}  // namespace oru::desktop::commands
