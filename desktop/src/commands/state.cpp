// Messages, guilds and channels of the signed-in session.

#include <algorithm>

#include <fmt/format.h>

#include "modules.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/endpoints.hpp"
#include "oru/client_core/requests.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/common/requests.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/guild/requests.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/message/requests.hpp"
#include "oru/codec/shell/snapshot.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/message/input_rules.hpp"
#include "oru/model/message/reactions.hpp"

namespace oru::desktop::commands {

namespace {

namespace asio = boost::asio;
namespace cc = client_core;
namespace m = model;

// A REST call of the signed-in session; its reply body.
asio::awaitable<std::expected<std::string, m::ClientError>> session_call(cc::ClientPtr client, std::string method,
                                                                         std::string path,
                                                                         std::optional<std::string> body) {
    auto handle = client->session_rest_handle();
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    co_return co_await cc::rest_request(*handle, std::move(method), std::move(path), std::move(body));
}

asio::awaitable<CommandResult> get_snapshot(const CommandContext& ctx, const InvokeMessage&) {
    std::string out;
    json::Writer w(out);
    codec::client_snapshot_to_json(w, ctx.client->snapshot());
    co_return out;
}

asio::awaitable<CommandResult> list_messages(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(channel, command_arg_id(arg(call, "channelId")));
    ORU_TRY_ARG(before, command_arg_optional_id(arg(call, "before")));
    ORU_TRY_ARG(limit_arg, command_arg_optional_u32(arg(call, "limit")));
    ORU_TRY_ARG(after, command_arg_optional_id(arg(call, "after")));
    // A page lies before a message or after one: given both, either would be
    // answered as if the other had not been asked for.
    if (before && after)
        co_return std::unexpected(reject_text(
            "invalid args `before`, `after` for command `list_messages`: a page is asked before a message or after "
            "one, not both"));
    const std::size_t limit = std::clamp<std::size_t>(limit_arg.value_or(50), 1, 100);
    auto client = ctx.client;
    // The session first, the cache after: a session being ended is taken before
    // the store is cleared, and its messages must not answer meanwhile.
    auto handle = client->session_rest_handle();
    if (!handle) co_return std::unexpected(reject(handle.error()));
    // A page after a message (a log brought forward from where it stops short of
    // the present) comes from the service as it is: the store's history holds the
    // newest messages, not the stretch after an old one, and takes no such page.
    const bool forward = after.has_value();
    if (!forward) {
        auto cached = client->with_store([&](cc::Store& s) {
            auto page = s.read_cached_page(channel, before, limit);
            if (page)
                s.decorate_messages(*page);
            else if (!before)
                s.ensure_channel_cache(channel);
            return page;
        });
        if (cached) co_return json::to_text(*cached);
    }
    // Where the gateway's word on users' tags stood when the page was asked: a tag
    // it changes while the page is on its way is not put back by the page.
    const std::uint64_t asked_at = client->tag_sequence();
    std::string path = fmt::format("/v1/channels/{}/messages?limit={}", channel.value, limit);
    if (before)
        path += fmt::format("&before={}", before->value);
    else if (forward)
        path += fmt::format("&after={}", after->value);
    auto reply = co_await cc::rest_request(*handle, "GET", path, std::nullopt);
    if (!reply) co_return std::unexpected(reject(reply.error()));
    auto page = read_reply<std::vector<m::Message>>(*reply);
    if (!page) co_return std::unexpected(reject(page.error()));
    if (client->is_current_session(handle->generation)) {
        client->with_store([&](cc::Store& s) {
            s.record_message_extras(*page);
            if (!forward) s.store_message_page(channel, before, limit, *page, asked_at);
            return 0;
        });
    }
    co_return json::to_text(*page);
}

// Queues a draft through the outbox; the page gets its nonce.
[[nodiscard]] CommandResult queue_draft(const CommandContext& ctx, m::Snowflake channel, m::MessageDraft draft) {
    auto nonce = ctx.client->queue_message(channel, std::move(draft));
    if (!nonce) return std::unexpected(reject(nonce.error()));
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("nonce");
    w.string(*nonce);
    w.end_object();
    return out;
}

asio::awaitable<CommandResult> send_message(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(channel, command_arg_id(arg(call, "channelId")));
    ORU_TRY_ARG(content, command_arg_string(arg(call, "content")));
    ORU_TRY_ARG(attachments, command_arg_id_list(arg(call, "attachmentIds")));
    ORU_TRY_ARG(reply_to, command_arg_optional_id(arg(call, "replyTo")));
    ORU_TRY_ARG(mention, command_arg_optional_bool(arg(call, "mentionReplied")));
    cc::MessageDraft draft;
    draft.content = std::move(content);
    if (attachments) draft.attachment_ids = std::move(*attachments);
    if (reply_to) {
        draft.reply_to = *reply_to;
        draft.mention_replied = mention.value_or(false);
    }
    co_return queue_draft(ctx, channel, std::move(draft));
}

// The composer's send: the whole draft (text, attachments, reply, plain, poll, GIF) as one object.
asio::awaitable<CommandResult> send_draft(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(channel, command_arg_id(arg(call, "channelId")));
    ORU_TRY_ARG(draft, command_arg_record<m::MessageDraft>(arg(call, "draft")));
    co_return queue_draft(ctx, channel, std::move(draft));
}

template <bool Retry>
asio::awaitable<CommandResult> by_nonce(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(nonce, command_arg_string(arg(call, "nonce")));
    // A retry sends again, so it needs the session; a discard does not.
    if (Retry)
        if (auto handle = ctx.client->session_rest_handle(); !handle) co_return std::unexpected(reject(handle.error()));
    auto done = Retry ? ctx.client->retry_outbox_message(nonce) : ctx.client->discard_outbox_message(nonce);
    if (!done) co_return std::unexpected(reject(done.error()));
    co_return null_reply;
}

asio::awaitable<CommandResult> delete_message(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(channel, command_arg_id(arg(call, "channelId")));
    ORU_TRY_ARG(message, command_arg_id(arg(call, "messageId")));
    auto r = co_await session_call(
        ctx.client, "DELETE", fmt::format("/v1/channels/{}/messages/{}", channel.value, message.value), std::nullopt);
    if (!r) co_return std::unexpected(reject(r.error()));
    co_return null_reply;
}

asio::awaitable<CommandResult> send_typing(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(channel, command_arg_id(arg(call, "channelId")));
    auto handle = ctx.client->session_rest_handle();
    if (!handle) co_return std::unexpected(reject(handle.error()));
    // At most one indicator per channel and interval, however often the page asks.
    if (!ctx.client->claim_typing_indicator(channel)) co_return null_reply;
    auto r =
        co_await cc::rest_request(*handle, "POST", fmt::format("/v1/channels/{}/typing", channel.value), std::nullopt);
    if (!r) co_return std::unexpected(reject(r.error()));
    co_return null_reply;
}

asio::awaitable<CommandResult> mark_read(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(channel, command_arg_id(arg(call, "channelId")));
    if (auto done = ctx.client->mark_read(channel); !done) co_return std::unexpected(reject(done.error()));
    co_return null_reply;
}

template <bool Add>
asio::awaitable<CommandResult> react(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(channel, command_arg_id(arg(call, "channelId")));
    ORU_TRY_ARG(message, command_arg_id(arg(call, "messageId")));
    ORU_TRY_ARG(emoji, command_arg_string(arg(call, "emoji")));
    auto r = co_await cc::react_rest(ctx.client, channel, message, std::move(emoji), Add);
    if (!r) co_return std::unexpected(reject(r.error()));
    co_return null_reply;
}

asio::awaitable<CommandResult> cancel_upload(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(id, command_arg_string(arg(call, "uploadId")));
    co_return std::string(ctx.client->cancel_upload_by_id(id) ? "true" : "false");
}

asio::awaitable<CommandResult> set_viewing_channel(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(channel, command_arg_optional_id(arg(call, "channelId")));
    ctx.client->set_viewing_channel(channel);
    co_return null_reply;
}

asio::awaitable<CommandResult> transcription_available(const CommandContext& ctx, const InvokeMessage&) {
    co_return std::string(ctx.client->is_transcription_available() ? "true" : "false");
}

asio::awaitable<CommandResult> webhook_url(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(webhook, command_arg_id(arg(call, "webhookId")));
    ORU_TRY_ARG(token, command_arg_string(arg(call, "token")));
    auto url = ctx.client->webhook_url(webhook, token);
    if (!url) co_return std::unexpected(reject(url.error()));
    std::string out;
    json::Writer w(out);
    w.string(*url);
    co_return out;
}

constexpr Entry state_entries[] = {
    {"cancel_upload", cancel_upload},
    {"delete_message", delete_message},
    {"discard_message", by_nonce<false>},
    {"get_snapshot", get_snapshot},
    {"list_messages", list_messages},
    {"mark_read", mark_read},
    {"react", react<true>},
    {"retry_message", by_nonce<true>},
    {"send_draft", send_draft},
    {"send_message", send_message},
    {"send_typing", send_typing},
    {"set_viewing_channel", set_viewing_channel},
    {"transcription_available", transcription_available},
    {"unreact", react<false>},
    {"webhook_url", webhook_url},
};

}  // namespace

std::span<const Entry> state_commands() { return state_entries; }

}  // namespace oru::desktop::commands
