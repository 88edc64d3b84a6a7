// What acts on a message beyond sending it: edits, other users' reactions, components,
// voice-message transcripts, polls and translations.

#include "downloads.hpp"
#include "rows.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "oru/base/utf8.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/client_core/requests.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/message/interactions.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/message/translation.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/message/input_rules.hpp"
#include "oru/model/message/reactions.hpp"

namespace oru::desktop::commands {

namespace {

namespace asio = boost::asio;
namespace cc = client_core;
namespace m = model;

// The reply must read as T, then the answer is JSON null.
template <class T>
[[nodiscard]] std::expected<std::string, m::ClientError> read_then_null(const RowReply& reply) {
    // The parsed record is dropped after the check: it serves to turn a body that doesn't read as
    // T into an error instead of a false success. The page gets null and not the message itself.
    auto record = read_reply<T>(reply.body);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::string("null");
}

// Edits: the content checked before anything is sent, `plain` after it when given.
template <bool AllowBlank>
Prepared edit_body(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(content, command_arg_string(arg(call, "content")));
    std::optional<bool> plain;
    // Compiled in for edit_message_with alone, so edit_message neither reads a `plain` argument
    // nor sends one. `plain` is declared outside the block because `flag` ends with it.
    if constexpr (AllowBlank) {
        ORU_ROW_ARG(flag, command_arg_optional_bool(arg(call, "plain")));
        plain = flag;
    }
    // The two edit commands differ here: one accepts whatever validate_message_content allows with
    // its flag set, the other goes through validate_required_content. A refusal returns before
    // req.body is touched.
    auto ok = AllowBlank ? m::server_core::validate_message_content(content, true)
                         : m::server_core::validate_required_content(content);
    if (!ok) return std::unexpected(reject(m::ClientError::from_api(std::move(ok.error()))));
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("content");
    w.string(content);
    // This tests whether the argument was given, not its value: an explicit false is written as
    // "plain":false, while an absent one leaves the key out of the body.
    if (plain) {
        w.key("plain");
        w.boolean(*plain);
    }
    w.end_object();
    req.body = std::move(body);
    return {};
}

// "/" and the emoji's path segment; a refused emoji ends the command before the session.
Prepared emoji_segment(const InvokeMessage& call, RowRequest& req, bool required) {
    // Filled from either branch below; it stays empty only when the emoji is optional and the page
    // gave none.
    std::optional<std::string> text;
    if (required) {
        ORU_ROW_ARG(emoji, command_arg_string(arg(call, "emoji")));
        text = std::move(emoji);
    } else {
        ORU_ROW_ARG(emoji, command_arg_optional_string(arg(call, "emoji")));
        text = std::move(emoji);
    }
    // No emoji counts as success with the path unchanged, so the request addresses the message's
    // whole reactions collection.
    if (!text) return {};
    auto emoji = cc::reaction_emoji_path(*text);
    if (!emoji) return std::unexpected(reject(emoji.error()));
    // The path is extended only once the emoji has been accepted. Callers append further segments
    // or the query after this, so this call has to come first in them.
    req.path += '/';
    req.path += m::reaction_emoji_key(*emoji);
    return {};
}

// Builds .../reactions/<emoji>/<user>: the emoji segment first, then the user id, so userId 42
// ends the path in "/42". Both are required.
Prepared other_users_reaction(const InvokeMessage& call, RowRequest& req) {
    if (auto done = emoji_segment(call, req, true); !done) return done;
    ORU_ROW_ARG(user, command_arg_id(arg(call, "userId")));
    req.path += fmt::format("/{}", user.value);
    return {};
}

// One command serves two deletions: without an emoji the DELETE goes to .../reactions, with one it
// goes to .../reactions/<emoji>.
Prepared all_reactions(const InvokeMessage& call, RowRequest& req) { return emoji_segment(call, req, false); }

// `after` and `limit`, in that order, each only when given.
Prepared page_query(const InvokeMessage& call, RowRequest& req) {
    // Both arguments are read before either is appended. A given limit of 0 is still sent, since
    // the test below is for presence and not for a non-zero value.
    ORU_ROW_ARG(after, command_arg_optional_id(arg(call, "after")));
    ORU_ROW_ARG(limit, command_arg_optional_u32(arg(call, "limit")));
    if (after) add_query(req.path, "after", fmt::to_string(after->value));
    if (limit) add_query(req.path, "limit", fmt::to_string(*limit));
    return {};
}

// The emoji segment must be in place before page_query runs: both append to the same string, and
// in the reverse order the emoji would end up inside the query.
Prepared reactors_page(const InvokeMessage& call, RowRequest& req) {
    if (auto done = emoji_segment(call, req, true); !done) return done;
    return page_query(call, req);
}

// The answer id becomes the last path segment, for example .../poll/votes/3, and the query follows
// it for the same reason as in reactors_page.
Prepared voters_page(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(answer, command_arg_poll_answer_id(arg(call, "answerId")));
    req.path += fmt::format("/{}", answer);
    return page_query(call, req);
}

// The id is validated here, so a refused one never becomes a request body. An accepted one is sent
// as an object with the single member "customId".
Prepared click(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(custom_id, command_arg_string(arg(call, "customId")));
    if (auto ok = m::server_core::validate_custom_id(custom_id); !ok)
        return std::unexpected(reject(m::ClientError::from_api(std::move(ok.error()))));
    req.body = one_member("customId", json_string(custom_id));
    return {};
}

// The poll's new state goes into the client's table and to the page.
[[nodiscard]] std::expected<std::string, m::ClientError> ended_poll(const RowReply& reply) {
    // An unreadable reply ends here, before the store or the page's listeners hear of anything.
    auto message = read_reply<m::Message>(reply.body);
    if (!message) return std::unexpected(std::move(message.error()));
    // The session may have changed while the request was under way. The generation taken with the
    // request tells: a stale reply changes no store and emits no event, but the page that asked
    // still gets its message.
    if (reply.client->is_current_session(reply.generation)) {
        // The store answers with a value only when there is a change to announce. The event is
        // emitted after with_store has returned, not from inside the callback.
        auto update = reply.client->with_store([&](cc::Store& s) { return s.apply_poll_message(*message); });
        if (update) {
            auto& [channel, id, poll] = *update;
            reply.client->emit(
                cc::ClientEvent{cc::ClientEventKind::poll, cc::PollChange{channel, id, std::move(poll)}});
        }
    }
    return json::to_text(*message);
}

// Writes just the settings the page gave, so a PATCH body names what is to change. With neither
// argument the body is an empty object.
Prepared translation_patch(const InvokeMessage& call, RowRequest& req) {
    // (Read in place: g++ 12 mistakes a moved optional list for an uninitialised one.)
    const auto languages_read = command_arg_string_list(arg(call, "languages"));
    if (!languages_read) return std::unexpected(reject_text(languages_read.error()));
    const auto& languages = *languages_read;
    ORU_ROW_ARG(automatic, command_arg_optional_bool(arg(call, "auto")));
    // Ten languages pass and eleven are refused. An empty list passes too and is written as
    // "languages":[], which differs from an absent list, whose key is left out.
    if (languages && languages->size() > 10)
        return std::unexpected(reject(cc::field_error("languages", "too many languages")));
    std::string body;
    json::Writer w(body);
    w.begin_object();
    if (languages) {
        w.key("languages");
        w.begin_array();
        for (const auto& l : *languages) w.string(l);
        w.end_array();
    }
    if (automatic) {
        w.key("auto");
        w.boolean(*automatic);
    }
    w.end_object();
    req.body = std::move(body);
    return {};
}

// The version of the translation terms the user agrees to.
constexpr std::string_view translation_terms_version = "2026-11-09";

// One row covers both directions: agreeing keeps the row's PUT and sends the terms version,
// withdrawing switches the method to DELETE and sets no body.
Prepared consent(const InvokeMessage& call, RowRequest& req) {
    ORU_ROW_ARG(given, command_arg_bool(arg(call, "given")));
    if (given)
        req.body = one_member("version", json_string(translation_terms_version));
    else
        req.method = "DELETE";
    return {};
}

// Each row gives the command's name, method, path, reply reader and, where needed, the function
// that prepares the request. Those functions append to the path, so a path such as .../reactions
// stops just before the segments they add. The preparer may also override the method, as consent
// does.
constexpr Row message_row_entries[] = {
    {"edit_message", "PATCH", "/v1/channels/{channelId}/messages/{messageId}", read_then_null<m::Message>,
     edit_body<false>},
    {"edit_message_with", "PATCH", "/v1/channels/{channelId}/messages/{messageId}", read_then_null<m::Message>,
     edit_body<true>},
    {"remove_reaction", "DELETE", "/v1/channels/{channelId}/messages/{messageId}/reactions", nullptr,
     other_users_reaction},
    {"clear_reactions", "DELETE", "/v1/channels/{channelId}/messages/{messageId}/reactions", nullptr, all_reactions},
    {"reaction_users", "GET", "/v1/channels/{channelId}/messages/{messageId}/reactions", echo<std::vector<m::User>>,
     reactors_page},
    {"click_component", "POST", "/v1/channels/{channelId}/messages/{messageId}/interactions",
     echo<m::InteractionResponse>, click},
    {"end_poll", "POST", "/v1/channels/{channelId}/messages/{messageId}/poll/end", ended_poll},
    {"poll_voters", "GET", "/v1/channels/{channelId}/messages/{messageId}/poll/votes", echo<std::vector<m::User>>,
     voters_page},
    {"translation_settings", "GET", "/v1/users/@me/translation", echo<m::TranslationSettings>},
    {"update_translation_settings", "PATCH", "/v1/users/@me/translation", echo<m::TranslationSettings>,
     translation_patch},
    {"set_translation_consent", "PUT", "/v1/users/@me/translation-consent", echo<m::TranslationSettings>, consent},
};

// A full command body and not a row, because the vote is compared with the stored poll before a
// session handle is asked for. A vote refused here causes no request.
asio::awaitable<CommandResult> vote_poll(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(channel, command_arg_id(arg(call, "channelId")));
    ORU_TRY_ARG(message, command_arg_id(arg(call, "messageId")));
    ORU_TRY_ARG(answers, command_arg_answer_ids(arg(call, "answerIds")));
    // Checked against the poll the client holds; an unknown poll is the service's to judge.
    auto checked = ctx.client->with_store([&](cc::Store& s) -> std::expected<void, m::ApiError> {
        auto poll = s.poll_state(message);
        if (!poll) return {};
        // The ids of the poll's own answers are collected so that the chosen ones can be checked
        // against them, together with whether several may be chosen.
        std::vector<std::uint8_t> ids;
        for (const auto& a : poll->answers) ids.push_back(a.id);
        auto ok = m::server_core::validate_poll_vote(answers, ids, poll->allow_multiselect);
        if (!ok) return std::unexpected(std::move(ok.error()));
        return {};
    });
    if (!checked) co_return std::unexpected(reject(m::ClientError::from_api(std::move(checked.error()))));
    auto handle = ctx.client->session_rest_handle();
    if (!handle) co_return std::unexpected(reject(handle.error()));
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("answerIds");
    w.begin_array();
    // Answer ids go out as JSON numbers: answers 1 and 3 give {"answerIds":[1,3]}.
    for (auto id : answers) w.u64(id);
    w.end_array();
    w.end_object();
    auto r = co_await cc::rest_request(
        *handle, "PUT", fmt::format("/v1/channels/{}/messages/{}/poll/votes", channel.value, message.value),
        std::move(body));
    if (!r) co_return std::unexpected(reject(r.error()));
    // The reply's body is not read and the store is not changed here; success is reported as null.
    co_return std::string("null");
}

// Answers from the store when the transcript is finished, otherwise asks the service and records
// what it says, be it a finished transcript or a pending state. The page may therefore call it
// again while one is pending.
asio::awaitable<CommandResult> request_transcript(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(channel, command_arg_id(arg(call, "channelId")));
    ORU_TRY_ARG(message, command_arg_id(arg(call, "messageId")));
    ORU_TRY_ARG(attachment, command_arg_id(arg(call, "attachmentId")));
    auto client = ctx.client;
    auto held = client->with_store([&](cc::Store& s) { return s.lookup_transcript(attachment); });
    // State 2 is the finished state, set below together with the text. An entry in state 0 or 1
    // does not stop here and leads to a new request.
    if (held && held->state == 2) co_return json::to_text(cc::transcript_update(*held).transcript);
    auto handle = client->session_rest_handle();
    if (!handle) co_return std::unexpected(reject(handle.error()));
    // Kept from before the wait, so that after it the code can tell whether the reply still
    // belongs to the current session.
    const auto generation = handle->generation;
    auto reply = co_await cc::rest_request(*handle, "POST",
                                           fmt::format("/v1/channels/{}/messages/{}/attachments/{}/transcript",
                                                       channel.value, message.value, attachment.value),
                                           std::nullopt);
    if (!reply) {
        const auto* api = reply.error().api();
        // This one code also marks transcription as unavailable in the store, unless the session
        // has changed meanwhile. The command is rejected with the service's error either way.
        if (api && api->code() == 50302 && client->is_current_session(generation))
            client->with_store([](cc::Store& s) { return s.transcription_unavailable = true; });
        co_return std::unexpected(reject(reply.error()));
    }
    auto answer = codec::transcript_answer_from_json(*reply);
    if (!answer) co_return std::unexpected(reject(m::ClientError::protocol(answer.error().text())));
    // Starts as an entry without text in state 0; the branches below fill in the finished
    // transcript or the pending state.
    cc::TranscriptEntry made{channel, message, attachment, std::nullopt, {}, {}, 0, 0};
    if (const auto* done = std::get_if<m::Transcript>(&*answer)) {
        made.text = done->text;
        made.language = done->language;
        made.model = done->model;
        made.duration_ms = done->duration_ms;
        made.state = 2;
    } else {
        // Running becomes 1 and any other pending state 0. std::get throws if the answer holds
        // neither a transcript nor a pending record, so a further alternative in the variant would
        // need its own branch.
        made.state = std::get<m::TranscriptPending>(*answer).state == m::TranscriptState::running ? 1 : 0;
    }
    // After a session change the page still gets the answer, but nothing is stored or emitted, so
    // one session's transcript does not enter another's store.
    if (!client->is_current_session(generation)) co_return json::to_text(cc::transcript_update(made).transcript);
    // The entry is read back after the put because the store's version may differ from the one
    // just made; the page should be told what the store holds.
    auto [changed, now, copy] = client->with_store([&](cc::Store& s) {
        auto stored = s.put_transcript(made);
        std::optional<m::Message> message_copy;
        if (stored) message_copy = s.cached_message(channel, message);
        return std::make_tuple(stored.has_value(), s.lookup_transcript(attachment), std::move(message_copy));
    });
    // The stored entry wins, with the fresh one as fallback when the lookup finds none. The event
    // and the command's answer are built from this same value, so they agree.
    const auto answered = cc::transcript_update(now ? *now : made);
    if (changed) client->emit(cc::ClientEvent{cc::ClientEventKind::transcript, answered});
    co_return json::to_text(answered.transcript);
}

// Lower case for ASCII letters, "-" for "_", white space trimmed.
std::string normalized_language(std::string_view lang) {
    // For example " pt_BR " becomes "pt-br". Bytes outside A to Z and "_" are kept as they are,
    // and the result does not depend on the locale.
    std::string out(base::trim_whitespace(lang));
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c == '_')
            c = '-';
    }
    return out;
}

// Looks in the store first and asks the service on a miss, then keeps the translation for the next
// call. Covers the message's text or, with attachmentId, one attachment.
asio::awaitable<CommandResult> translate_message(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(channel, command_arg_id(arg(call, "channelId")));
    ORU_TRY_ARG(message, command_arg_id(arg(call, "messageId")));
    ORU_TRY_ARG(lang_arg, command_arg_string(arg(call, "lang")));
    ORU_TRY_ARG(attachment, command_arg_optional_id(arg(call, "attachmentId")));
    // Normalised before the check, the lookup and the request, so "EN_us" and "en-us" count as one
    // language and find the same stored translation.
    const std::string lang = normalized_language(lang_arg);
    if (!m::server_core::is_language_code(lang))
        co_return std::unexpected(reject(cc::field_error("lang", "not a language code")));
    auto client = ctx.client;
    // The lookup and the reading of the source text share one store access. The text is read only
    // on a miss and only for the message itself, and it is taken before the request, so it is what
    // the client held when it asked.
    auto [cached, source] = client->with_store([&](cc::Store& s) {
        auto hit = s.lookup_translation(message, attachment, lang);
        std::optional<std::string> text;
        if (!hit && !attachment) text = s.cached_message_content(channel, message);
        return std::make_pair(std::move(hit), std::move(text));
    });
    if (cached) co_return json::to_text(*cached);
    auto handle = client->session_rest_handle();
    if (!handle) co_return std::unexpected(reject(handle.error()));
    const auto generation = handle->generation;
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("lang");
    w.string(lang);
    if (attachment) {
        w.key("attachmentId");
        // The attachment id is sent as a string of decimal digits, not as a JSON number.
        w.string(fmt::to_string(attachment->value));
    }
    w.end_object();
    auto reply = co_await cc::rest_request(
        *handle, "POST", fmt::format("/v1/channels/{}/messages/{}/translation", channel.value, message.value),
        std::move(body));
    if (!reply) co_return std::unexpected(reject(reply.error()));
    auto translation = read_reply<m::Translation>(*reply);
    if (!translation) co_return std::unexpected(reject(translation.error()));
    // Stored under the language and attachment named in the reply, along with the source text read
    // earlier. After a session change the translation is answered but not kept.
    if (client->is_current_session(generation))
        client->with_store([&](cc::Store& s) {
            s.store_translation(message, translation->attachment_id, translation->lang, *translation, source);
            return 0;
        });
    co_return json::to_text(*translation);
}

// The user's downloads folder: the XDG user directory, else ~/Downloads.
[[nodiscard]] std::expected<std::filesystem::path, std::string> downloads_folder() {
    // A non-empty environment variable wins outright and is taken as it stands; neither HOME nor
    // the configuration file is consulted then.
    if (const char* dir = std::getenv("XDG_DOWNLOAD_DIR"); dir && *dir) return std::filesystem::path(dir);
    const char* home = std::getenv("HOME");
    // From here on HOME is required, even if XDG_CONFIG_HOME is set, because both "$HOME" in the
    // file and the final fallback need it.
    if (!home || !*home) return std::unexpected(std::string("no downloads folder: HOME is not set"));
    std::filesystem::path config = std::getenv("XDG_CONFIG_HOME") && *std::getenv("XDG_CONFIG_HOME")
                                       ? std::filesystem::path(std::getenv("XDG_CONFIG_HOME"))
                                       : std::filesystem::path(home) / ".config";
    // A missing or unreadable file is no error: the first getline fails, the loop does not run and
    // the fallback below applies.
    std::ifstream dirs(config / "user-dirs.dirs");
    for (std::string line; std::getline(dirs, line);) {
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        // The key includes the opening quote, so the line must start exactly this way and end with
        // the closing quote. Comments, other directories and lines with trailing blanks are passed
        // over.
        if (!line.starts_with(key) || !line.ends_with('"')) continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // "$HOME" is five characters long; with HOME=/home/u the example becomes /home/u/Stuff.
        // Other variables are not expanded.
        if (value.starts_with("$HOME")) value = home + value.substr(5);
        // Only an absolute path is accepted; with anything else the search goes on to the next
        // line, and the first usable line decides.
        if (value.starts_with('/')) return std::filesystem::path(value);
    }
    return std::filesystem::path(home) / "Downloads";
}

asio::awaitable<CommandResult> download_attachment(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(url, command_arg_string(arg(call, "url")));
    ORU_TRY_ARG(filename, command_arg_string(arg(call, "filename")));
    auto folder = downloads_folder();
    if (!folder) co_return std::unexpected(reject(m::ClientError::storage(folder.error())));
    std::error_code ec;
    // A folder that already exists is not an error. With the error_code overload, a failure lands
    // in ec and becomes a storage error naming the folder.
    std::filesystem::create_directories(*folder, ec);
    if (ec)
        co_return std::unexpected(
            reject(m::ClientError::storage(fmt::format("{}: {}", folder->string(), ec.message()))));
    auto client = ctx.client;
    auto saved = co_await client->download_attachment(url, *folder, filename);
    // An address the service no longer honours is fetched afresh once.
    const auto* api = saved ? nullptr : saved.error().api();
    // `api` points into the error held by `saved`, so it must not be used once `saved` is assigned
    // again below. Without a session, or when no fresh address comes, the first error stays and is
    // reported; otherwise the second attempt's result replaces it.
    if (api && api->code() == 40300) {
        if (auto handle = client->session_rest_handle()) {
            if (auto fresh = co_await client->refresh_attachment_url(*handle, url))
                saved = co_await client->download_attachment(*fresh, *folder, filename);
        }
    }
    if (!saved) co_return std::unexpected(reject(saved.error()));
    // Reached after success of either attempt, so a failed download is never marked.
    mark_downloaded_file(*saved);
    std::string out;
    json::Writer w(out);
    w.string(saved->string());
    co_return out;
}

// An attachment of the session's own server, for the page's previews: the bytes as
// they are (at most 8 MiB), or the text when it is UTF-8 (at most 1 MiB).
template <bool Text>
asio::awaitable<CommandResult> attachment_content(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(url, command_arg_string(arg(call, "url")));
    // The limit is handed to the client, which makes the fetch; this function does not measure the
    // result itself.
    constexpr std::uint64_t limit = Text ? 1048576 : 8388608;
    auto bytes = co_await ctx.client->attachment_preview(std::move(url), limit);
    if (!bytes) co_return std::unexpected(reject(bytes.error()));
    // Raw bytes are the whole answer here, without JSON around them, unlike the text variant
    // below.
    if (!Text) co_return std::move(*bytes);
    // Null tells the page that the content is not text, which it can tell apart from a JSON
    // string, even an empty one.
    if (!base::is_valid_utf8(*bytes)) co_return std::string("null");
    co_return json_string(*bytes);
}

// Commands that use the store around a request, make more than one request or write files have
// their own bodies here; those that fit one prepared request are rows above.
constexpr Entry message_entries[] = {
    {"attachment_bytes", attachment_content<false>}, {"attachment_text", attachment_content<true>},
    {"download_attachment", download_attachment},    {"request_transcript", request_transcript},
    {"translate_message", translate_message},        {"vote_poll", vote_poll},
};

}  // namespace

// Both tables are constexpr arrays at namespace scope, so the spans stay valid for the whole run
// of the program.
std::span<const Row> message_rows() { return message_row_entries; }
std::span<const Entry> message_commands() { return message_entries; }

}  // namespace oru::desktop::commands
