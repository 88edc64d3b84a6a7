// Messages, reactions, read states, typing and attachments.

#include "audit.hpp"
#include "extras.hpp"
#include "gateway.hpp"
#include "oru/codec/message/requests.hpp"
#include "store.hpp"

#include "oru/base/percent_encoding.hpp"
#include "oru/base/utf8.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/model/message/mentions.hpp"
#include "oru/model/message/reactions.hpp"

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace oru::chat {

using model::Permission;
using model::Snowflake;

namespace {

// Compared with the byte length of the UTF-8 text, so a letter that takes two bytes counts twice.
// Sending and editing share this limit.
constexpr std::size_t max_content = 4000;
constexpr std::size_t max_attachments = 10;
// 25 × 1024 × 1024 = 26,214,400 bytes, given to the upload route as its own body limit.
constexpr std::uint64_t max_upload = 25ull * 1024 * 1024;

// Keeps the order it is given, so the caller must already have put the page in reading order. An
// empty page becomes an empty JSON array.
std::string list_messages_json(const std::vector<model::Message>& items) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& m : items) json::Codec<model::Message>::write(w, m);
    w.end_array();
    return out;
}

}  // namespace

// The stored form leaves out what depends on the reader (reactions) or on the
// moment (the nonce, the author's current profile).
void store_message(App& app, const model::Message& m) {
    // The fields are cleared on a copy, so the caller's message keeps its nonce, author and
    // reactions for the event or reply that follows.
    auto stored = m;
    stored.reactions.clear();
    stored.nonce.reset();
    stored.author.reset();
    // This is an UPDATE and creates nothing: the row has to exist already, which is why
    // post_message inserts a bare row before calling it.
    app.db->prepare("UPDATE messages SET data = ?2 WHERE id = ?1")
        .bind(1, m.id.value)
        .bind(2, json::to_text(stored))
        .run();
}

// Stored messages hold only author_id, so each path that shows a message to someone calls this
// first. If the user can't be loaded, m.author stays as it was, which for a freshly read message
// means unset.
void with_author(App& app, model::Message& m) {
    if (auto u = load_user(app, m.author_id)) m.author = std::move(*u);
}

namespace {

// Throws the not-found reply instead of returning an empty value, so a handler can use the result
// without a check of its own.
model::Message require_message(App& app, Snowflake channel, Snowflake id) {
    auto m = load_message(app, channel, id);
    if (!m) throw ReplyError{not_found()};
    return *m;
}

// Empty for a direct message channel, and the reaction events then carry no guild.
std::optional<Snowflake> guild_of(const ChannelAccess& a) { return a.guild_id; }

// Attachment addresses carry their own access: a keyed hash of the id, so that a
// fetch needs no bearer token and an address cannot be guessed.
std::string attachment_signature(App& app, Snowflake id) {
    // The key is read once per process and then kept in memory. It also lives in a file because
    // the signed addresses are stored in attachment records and must still verify after a restart.
    static std::string key;
    if (key.empty()) {
        auto path = std::filesystem::path(app.config.data_dir) / "attachment.key";
        std::ifstream in(path, std::ios::binary);
        std::string k((std::istreambuf_iterator<char>(in)), {});
        // A missing file reads as an empty string, so the first start and a file of the wrong
        // length both end here. The new key makes addresses signed under an earlier one stop
        // matching.
        if (k.size() != crypto_auth_KEYBYTES) {
            k.resize(crypto_auth_KEYBYTES);
            randombytes_buf(k.data(), k.size());
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(k.data(), static_cast<std::streamsize>(k.size()));
        }
        key = k;
    }
    auto text = std::to_string(id.value);
    unsigned char mac[crypto_auth_BYTES];
    // Only the id is hashed, not the file name, so the signature holds whatever name the address
    // shows.
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                reinterpret_cast<const unsigned char*>(key.data()));
    char hex[crypto_auth_BYTES * 2 + 1];
    // Takes the first 16 bytes of the hash, which gives 32 hex digits. The download handler checks
    // for exactly that length, so the two must change together.
    sodium_bin2hex(hex, sizeof hex, mac, 16);
    return std::string(hex);
}

// The name in the path is for display. The download handler finds the file by id and takes the
// name it sends from the stored record.
std::string attachment_url(App& app, Snowflake id, const std::string& filename) {
    return "/v1/attachments/" + std::to_string(id.value) + "/" + base::encode_path_segment(filename) +
           "?sig=" + attachment_signature(app, id);
}

// Reduces a name sent by a client to its last path part. "C:\docs\a.txt" becomes "a.txt", and
// "docs/" leaves nothing and becomes "file". Both kinds of slash count, whatever platform the
// server runs on.
std::string clean_filename(std::string name) {
    auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    // Runs before the test for empty and dot names, since dropping control characters can produce
    // one: a name made only of them ends up as "file".
    std::erase_if(name, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    if (name.empty() || name == "." || name == "..") name = "file";
    // The end of a long name is kept: it holds the extension.
    if (name.size() > 255) name = std::string(base::utf8_suffix(name, 255));
    return name;
}

// Takes the user whose reaction changed, who is not necessarily the caller: a moderator may have
// removed it. The whole channel audience is told, including that user.
void dispatch_reaction(App& app, const ChannelAccess& a, const model::Message& m, Snowflake user,
                       const model::EmojiRef& emoji, std::string_view event) {
    model::MessageReaction r{a.channel_id, m.id, guild_of(a), user, emoji, m.author_id};
    app.hub->dispatch(channel_audience(app, a.channel_id), event, json::to_text(r));
}

// The emoji as events and rows carry it, together with the text key under which reactions to it
// are grouped in the database.
struct EmojiKey {
    model::EmojiRef emoji;
    std::string key;
};

// The reaction routes that name an emoji all turn their path parameter into a key here, so a
// reaction added under one key is found again under the same key when listed or removed.
EmojiKey emoji_param(App& app, const std::string& text) {
    auto e = model::parse_reaction_emoji(text);
    if (!e) throw ReplyError{bad_request("emoji", "not a single emoji")};
    // Resolved before the key is made, so that the key and the event both describe the resolved
    // emoji and not the raw text of the request.
    auto resolved = resolve_custom_emoji(app, std::move(*e));
    return {resolved, model::reaction_emoji_key(resolved)};
}

// Builds the stored poll from the request, and throws a bad-request reply at the first value out
// of range. Answers are checked while they are added, but nothing is saved until post_message has
// the whole message.
model::Poll make_poll(App& app, const model::CreatePoll& p) {
    if (p.question.empty() || p.question.size() > 300 || !base::is_valid_utf8(p.question))
        throw ReplyError{bad_request("poll", "a question of 1 to 300 characters")};
    if (p.answers.empty() || p.answers.size() > 10) throw ReplyError{bad_request("poll", "1 to 10 answers")};
    // The upper bound is 24 × 14 = 336 hours.
    if (p.duration_hours < 1 || p.duration_hours > 24 * 14) throw ReplyError{bad_request("poll", "1 hour to 14 days")};
    model::Poll poll;
    poll.question = p.question;
    poll.allow_multiselect = p.allow_multiselect;
    // Widened to 64 bits before multiplying. A poll of 24 hours ends 24 × 3600 × 1000 = 86,400,000
    // ms after now.
    poll.expires_at = app.now_ms() + std::uint64_t{p.duration_hours} * 3600 * 1000;
    // Answer ids start at 1 and follow the order of the request, so ten answers get the ids 1 to
    // 10.
    std::uint8_t id = 1;
    for (const auto& a : p.answers) {
        if (a.text.empty() || a.text.size() > 55 || !base::is_valid_utf8(a.text))
            throw ReplyError{bad_request("poll", "answers of 1 to 55 characters")};
        poll.answers.push_back(model::PollAnswer{id++, a.text, a.emoji});
    }
    return poll;
}

// A GIF of the service's own catalogue is sent as the catalogue has it, so that every
// reader can show it; one of another provider is kept as chosen.
model::Gif make_gif(const model::SendGif& g) {
    if (g.provider.empty() || g.id.empty() || g.provider.size() > 32 || g.id.size() > 128)
        throw ReplyError{bad_request("gif", "unknown GIF")};
    // The order of the two lookups matters. A known id returns the catalogue's entry; an id that
    // the local provider lacks is refused on the next line and can't slip through as a GIF of
    // another provider.
    if (auto local = local_gif(g.provider, g.id)) return *local;
    if (local_gif_provider(g.provider)) throw ReplyError{bad_request("gif", "unknown GIF")};
    model::Gif gif;
    gif.provider = g.provider;
    gif.id = g.id;
    // Only the search text is at hand for a GIF from elsewhere, so it serves as the title, or an
    // empty string if none was sent.
    gif.title = g.query.value_or("");
    return gif;
}

}  // namespace

// Removes the attachments that match the condition (on `?1`), their records and
// their files: what is gone can no longer be downloaded.
void remove_attachments(App& app, std::string_view where, std::uint64_t value) {
    // The condition becomes part of the SQL text, so callers pass fixed strings and hand the
    // varying number over as `value`. The same condition runs twice, here and in the DELETE.
    auto st = app.db->prepare("SELECT id FROM attachments WHERE " + std::string(where));
    st.bind(1, value);
    // The ids are collected before the rows go, because afterwards nothing would say which files
    // belonged to them.
    std::vector<std::uint64_t> ids;
    while (st.step()) ids.push_back(st.u64(0));
    app.db->prepare("DELETE FROM attachments WHERE " + std::string(where)).bind(1, value).run();
    // With an error code, a file that is already gone or can't be removed raises no exception, and
    // the loop goes on to the next one.
    std::error_code ec;
    for (auto id : ids) std::filesystem::remove(std::filesystem::path(app.attachments_dir()) / std::to_string(id), ec);
}

// Uploads that no message took within their lifetime go. An id carries its
// creation time, so the ids below the cut-off are the old ones.
void purge_unused_uploads(App& app) {
    const auto now = app.now_ms();
    // The numbers are unsigned: without the comparison, a lifetime longer than the clock value
    // would wrap round to a huge cut-off and match every unused upload.
    const auto cutoff_ms = now > app.config.upload_lifetime_ms ? now - app.config.upload_lifetime_ms : 0;
    // Guards the next subtraction in the same way. At or before the epoch no id can be old enough,
    // so there is nothing to remove.
    if (cutoff_ms <= model::snowflake_epoch_ms) return;
    // The time sits above the low 22 bits of an id. A cut-off 1000 ms after the epoch gives 1000 ×
    // 4,194,304 = 4,194,304,000, and ids made in that millisecond or later are not below it.
    const std::uint64_t below = (cutoff_ms - model::snowflake_epoch_ms) << 22;
    // A message that takes an upload sets its message_id, which keeps it out of this clean-up
    // however old it gets.
    remove_attachments(app, "message_id IS NULL AND id < ?1", below);
}

// The people a text mentions ("<@id>"), each once in the order first named, among
// those who see the channel.
std::vector<Snowflake> mentioned_users(App& app, Snowflake channel, std::string_view content) {
    // For "<@7> <@9> <@7>" this becomes 7, 9. If 9 can't see the channel, the result is just 7.
    std::vector<Snowflake> named;
    for (auto at = content.find("<@"); at != std::string_view::npos; at = content.find("<@", at + 2)) {
        const auto end = content.find('>', at + 2);
        // Without a closing bracket from here on, no later mention can be complete either, so the
        // search ends.
        if (end == std::string_view::npos) break;
        const auto digits = content.substr(at + 2, end - at - 2);
        // The largest 64-bit number has 20 digits. Text that isn't a plain number is skipped, and
        // the search resumes just after this "<@", so a mention nested in the rejected text is
        // still found.
        if (digits.empty() || digits.size() > 20 ||
            !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            continue;
        const auto id = model::decimal_u64_from_str(digits);
        if (!id) continue;
        if (std::find(named.begin(), named.end(), Snowflake{*id}) == named.end()) named.push_back(Snowflake{*id});
    }
    // Most texts that name nobody end here, which spares them the audience lookup.
    if (named.empty()) return named;
    const auto audience = channel_audience(app, channel);
    std::erase_if(named,
                  [&](Snowflake id) { return std::find(audience.begin(), audience.end(), id) == audience.end(); });
    return named;
}

// A reply that pings the one it answers mentions them as their name in the text
// would (not its own author, and only someone who still sees the channel).
void add_reply_mention(App& app, model::Message& m) {
    // Needs both m.reply and m.mentions to be in place already. Editing rebuilds the mentions from
    // the text, so it has to call this again or the reply's ping would be lost.
    if (!m.reply || !m.reply->mention || !m.reply->author_id) return;
    const Snowflake to = *m.reply->author_id;
    // Someone already named in the text is not added twice.
    if (to == m.author_id || std::find(m.mentions.begin(), m.mentions.end(), to) != m.mentions.end()) return;
    const auto audience = channel_audience(app, m.channel_id);
    if (std::find(audience.begin(), audience.end(), to) == audience.end()) return;
    m.mentions.push_back(to);
}

// Checks the request, builds the message, writes it in one transaction and then announces it. The
// caller must have checked the right to send; only the right to attach files is checked in here.
model::Message post_message(App& app, const ChannelAccess& access, Snowflake author,
                            const model::CreateMessageRequest& body) {
    if (body.content.size() > max_content) throw ReplyError{bad_request("content", "too long")};
    if (!base::is_valid_utf8(body.content)) throw ReplyError{bad_request("content", "not UTF-8")};
    if (body.attachment_ids.size() > max_attachments) throw ReplyError{bad_request("attachmentIds", "too many")};
    // Text may be left out when an attachment, a poll or a GIF gives the message something to
    // show.
    if (body.content.empty() && body.attachment_ids.empty() && !body.poll && !body.gif)
        throw ReplyError{bad_request("content", "empty message")};
    if (body.poll && !body.attachment_ids.empty())
        throw ReplyError{bad_request("attachmentIds", "a poll message has no attachments")};
    if (body.nonce && body.nonce->size() > 64) throw ReplyError{bad_request("nonce", "too long")};
    // A repeated send (same author, channel and nonce) gets the stored message back.
    if (body.nonce) {
        // Comes before the attachments are checked, because the first send has already claimed
        // them: a repeat would otherwise be refused for unknown attachments. The early return also
        // means no second event.
        auto st = app.db->prepare("SELECT data FROM messages WHERE channel_id = ?1 AND author_id = ?2 AND nonce = ?3");
        st.bind(1, access.channel_id.value).bind(2, author.value).bind(3, *body.nonce);
        if (st.step()) {
            auto m = parse_stored<model::Message>(st.text(0));
            // The stored form has no nonce, author or reactions, so all three are put back to make
            // the reply complete for this reader.
            m.nonce = body.nonce;
            with_author(app, m);
            fill_reactions(app, m, author);
            return m;
        }
    }
    model::Message m;
    m.id = app.next_id();
    m.channel_id = access.channel_id;
    m.author_id = author;
    m.content = body.content;
    // Worked out at sending and stored with the message, so a later change in who sees the channel
    // doesn't alter it.
    m.mentions = mentioned_users(app, access.channel_id, m.content);
    m.plain = body.plain;
    m.components = body.components;
    if (body.poll) m.poll = make_poll(app, *body.poll);
    if (body.gif) m.gif = make_gif(*body.gif);
    if (!body.attachment_ids.empty()) require(access, Permission::ATTACH_FILES);
    for (auto id : body.attachment_ids) {
        // An upload can be used only by its uploader, in the channel it was uploaded to, and while
        // no message has it. Failing any of these gives the same reply as an id that doesn't
        // exist.
        auto st = app.db->prepare(
            "SELECT data FROM attachments WHERE id = ?1 AND channel_id = ?2 AND uploader_id = ?3 AND message_id IS "
            "NULL");
        st.bind(1, id.value).bind(2, access.channel_id.value).bind(3, author.value);
        if (!st.step()) throw ReplyError{bad_request("attachmentIds", "unknown attachment")};
        m.attachments.push_back(parse_stored<model::Attachment>(st.text(0)));
    }
    if (body.reply_to) {
        // Looked up within this channel, so a reply can't quote a message from another one.
        auto replied = load_message(app, access.channel_id, *body.reply_to);
        if (!replied) throw ReplyError{bad_request("replyTo", "unknown message")};
        model::MessageReply r;
        // The quote is a copy taken now. Editing the answered message later leaves the snippet,
        // attachment count and author kept here as they are.
        r.message_id = replied->id;
        r.author_id = replied->author_id;
        // the same quoted form the client makes of the message it answers
        std::optional<std::string_view> question;
        // A view into `replied`, which must therefore outlive the call that builds the snippet.
        if (replied->poll) question = replied->poll->question;
        r.snippet = model::server_core::reply_snippet(replied->content, question);
        r.attachment_count = static_cast<std::uint32_t>(replied->attachments.size());
        r.mention = body.mention_replied;
        r.plain = replied->plain;
        m.reply = std::move(r);
        add_reply_mention(app, m);
    }
    // The message, its attachments, the direct message pointer and the author's read position
    // belong together and are committed as one.
    Database::Transaction tx(*app.db);
    // The row starts with an empty object, which store_message fills in before the commit. The
    // nonce has its own column because the stored JSON drops it, and that column is what the
    // search for a repeated send uses.
    app.db->prepare("INSERT INTO messages(id, channel_id, author_id, nonce, data) VALUES(?1, ?2, ?3, ?4, '{}')")
        .bind(1, m.id.value)
        .bind(2, m.channel_id.value)
        .bind(3, author.value)
        .bind(4, body.nonce)
        .run();
    store_message(app, m);
    // Setting message_id claims the upload: it can't go into another message, and the purge no
    // longer counts it as unused.
    for (auto id : body.attachment_ids)
        app.db->prepare("UPDATE attachments SET message_id = ?2 WHERE id = ?1")
            .bind(1, id.value)
            .bind(2, m.id.value)
            .run();
    // Without a guild this is a direct message channel, which records its newest message in its
    // own row.
    if (!access.guild_id)
        app.db->prepare("UPDATE dm_channels SET last_message_id = ?2 WHERE id = ?1")
            .bind(1, m.channel_id.value)
            .bind(2, m.id.value)
            .run();
    // Sending counts as reading. The position is set without comparing, whereas the ack route
    // compares first; the id used here is the one just created.
    app.db
        ->prepare(
            "INSERT INTO read_states(user_id, channel_id, last_read_message_id) VALUES(?1, ?2, ?3) "
            "ON CONFLICT(user_id, channel_id) DO UPDATE SET last_read_message_id = excluded.last_read_message_id")
        .bind(1, author.value)
        .bind(2, m.channel_id.value)
        .bind(3, m.id.value)
        .run();
    tx.commit();
    // Set only now, on the in-memory message, so that the reply and the event carry the nonce the
    // client sent.
    m.nonce = body.nonce;
    with_author(app, m);
    // Sent after the commit, so a client that reacts to the event by asking for the message finds
    // it.
    app.hub->dispatch(channel_audience(app, access.channel_id), "messageCreate", json::to_text(m));
    return m;
}

void add_message_routes(Router& r) {
    r.add(
        "GET", "/v1/channels/{}/messages",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            require(access, Permission::READ_MESSAGE_HISTORY);
            // Tells an absent parameter, which gives no value, from one that isn't a number, which
            // ends the request with a bad-request reply naming it.
            auto number = [&](const char* name) -> std::optional<std::uint64_t> {
                auto v = c.req.query_param(name);
                if (!v) return std::nullopt;
                auto n = model::decimal_u64_from_str(*v);
                if (!n) throw ReplyError{bad_request(name, "not a number")};
                return n;
            };
            auto before = number("before"), after = number("after"), limit_q = number("limit");
            // No limit gives 50, a limit of 0 gives 1, and 500 gives 100.
            std::uint64_t limit = std::clamp<std::uint64_t>(limit_q.value_or(50), 1, 100);
            std::vector<model::Message> page;
            // The reader's own messages carry the nonce they were sent with, by which a
            // client settles a message whose send reply it never read.
            auto row = [&](Statement& st) {
                auto m = parse_stored<model::Message>(st.text(0));
                if (m.author_id == c.user_id && !st.is_null(1)) m.nonce = st.text(1);
                page.push_back(std::move(m));
            };
            // With `after` alone the page starts right behind that id and reads forward. With ids
            // 1 to 10, after=3 and limit=3 it holds 4, 5, 6.
            if (after && !before) {
                auto st = c.app.db->prepare(
                    "SELECT data, nonce FROM messages WHERE channel_id = ?1 AND id > ?2 ORDER BY id LIMIT ?3");
                st.bind(1, access.channel_id.value).bind(2, *after).bind(3, limit);
                while (st.step()) row(st);
            } else {
                // Takes the newest rows below `before`. With ids 1 to 10, before=8 and limit=3,
                // the query yields 7, 6, 5 and the reversal makes it 5, 6, 7. Ascending order with
                // the same limit would fetch the oldest rows instead. When both bounds are given,
                // `after` is the lower one.
                auto st = c.app.db->prepare(
                    "SELECT data, nonce FROM messages WHERE channel_id = ?1 AND id < ?2 AND id > ?3 ORDER BY id DESC "
                    "LIMIT ?4");
                st.bind(1, access.channel_id.value)
                    .bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(before.value_or(INT64_MAX), INT64_MAX)))
                    .bind(3, after.value_or(0))
                    .bind(4, limit);
                while (st.step()) row(st);
                std::reverse(page.begin(), page.end());  // oldest first
            }
            // Done once the rows are read, because authors and reactions are not part of the
            // stored message and the reactions depend on who is asking.
            for (auto& m : page) {
                with_author(c.app, m);
                fill_reactions(c.app, m, c.user_id);
            }
            return json_reply(list_messages_json(page));
        },
        true, BodyKind::none);

    r.add(
        "POST", "/v1/channels/{}/messages",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            require(access, Permission::SEND_MESSAGES);
            auto body = parse_body<model::CreateMessageRequest>(c.req);
            return json_reply(json::to_text(post_message(c.app, access, c.user_id, body)));
        },
        true, BodyKind::json, 32 * 1024);

    r.add("PATCH", "/v1/channels/{}/messages/{}", [](RouteCtx& c) {
        auto access = channel_access(c.app, c.id(0), c.user_id);
        auto m = require_message(c.app, access.channel_id, c.id(1));
        // Editing is for the author alone; MANAGE_MESSAGES allows removing a message but not
        // changing its words.
        if (m.author_id != c.user_id) return forbidden();
        auto body = parse_body<model::EditMessageRequest>(c.req);
        if (body.content.size() > max_content) return bad_request("content", "too long");
        if (!base::is_valid_utf8(body.content)) return bad_request("content", "not UTF-8");
        if (body.content.empty() && m.attachments.empty()) return bad_request("content", "empty message");
        m.content = body.content;
        // Replaces the old list, so a name taken out of the text is no longer mentioned; the
        // reply's ping is then added back.
        m.mentions = mentioned_users(c.app, access.channel_id, m.content);
        add_reply_mention(c.app, m);
        // Components and the plain flag change only if the request has them. Content is replaced
        // each time.
        if (body.components) m.components = *body.components;
        if (body.plain) m.plain = *body.plain;
        m.edited_at = c.app.now_ms();
        store_message(c.app, m);
        with_author(c.app, m);
        // Goes out before the reactions are filled in: those are worked out for the editor, while
        // the event goes to every reader of the channel.
        c.app.hub->dispatch(channel_audience(c.app, access.channel_id), "messageUpdate", json::to_text(m));
        fill_reactions(c.app, m, c.user_id);
        return json_reply(json::to_text(m));
    });

    r.add(
        "DELETE", "/v1/channels/{}/messages/{}",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            auto m = require_message(c.app, access.channel_id, c.id(1));
            if (m.author_id != c.user_id && !access.permissions.has(Permission::MANAGE_MESSAGES)) return forbidden();
            {
                // The removal and its audit entry share a transaction, so the log and the message
                // table agree.
                Database::Transaction tx(*c.app.db);
                c.app.db->prepare("DELETE FROM messages WHERE id = ?1").bind(1, m.id.value).run();
                remove_attachments(c.app, "message_id = ?1", m.id.value);
                // A moderator removing someone else's message answers for it in the log;
                // the author taking back their own is not moderation.
                if (access.guild_id && m.author_id != c.user_id) {
                    AuditRecord record{"message.delete",
                                       model::AuditGroup::messages,
                                       {audit_target(model::AuditTargetKind::message, m.id)},
                                       {},
                                       {}};
                    auto put = [&](const char* key, std::string json_text) {
                        record.options.emplace(key, model::JsonText{std::move(json_text)});
                    };
                    // Ids are written as JSON strings, as many JSON readers can't hold a 64-bit
                    // number exactly. The attachment count is small and stays a number.
                    put("channelId", json::to_text(std::to_string(access.channel_id.value)));
                    if (access.channel) put("channelName", json::to_text(access.channel->name));
                    put("authorId", json::to_text(std::to_string(m.author_id.value)));
                    put("attachments", std::to_string(m.attachments.size()));
                    write_audit(c.app, *access.guild_id, c.user_id, std::move(record));
                }
                tx.commit();
            }
            // The message is gone by now, so the event carries only the ids, taken from the copy
            // loaded at the start.
            c.app.hub->dispatch(channel_audience(c.app, access.channel_id), "messageDelete",
                                json::to_text(model::MessageDelete{m.id, access.channel_id}));
            return no_content();
        },
        true, BodyKind::none);

    r.add(
        "PUT", "/v1/channels/{}/messages/{}/reactions/{}/@me",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            require(access, Permission::ADD_REACTIONS);
            auto m = require_message(c.app, access.channel_id, c.id(1));
            auto e = emoji_param(c.app, c.params.at(2));
            // Reacting twice with the same emoji is not an error: the conflict leaves the first
            // row and its created_at alone, which also keeps the user's place in the list of
            // reactors.
            auto st = c.app.db->prepare(
                "INSERT INTO reactions(message_id, emoji_key, user_id, emoji, created_at) VALUES(?1, ?2, ?3, ?4, ?5) "
                "ON CONFLICT DO NOTHING");
            st.bind(1, m.id.value)
                .bind(2, e.key)
                .bind(3, c.user_id.value)
                .bind(4, json::to_text(model::raw_emoji_from_ref(e.emoji)))
                .bind(5, c.app.now_ms())
                .run();
            // The count belongs to the latest write, so it has to be read before any other
            // statement changes the database. Zero means the reaction was already there, and
            // nothing is announced.
            if (c.app.db->changes() > 0) dispatch_reaction(c.app, access, m, c.user_id, e.emoji, "messageReactionAdd");
            return no_content();
        },
        true, BodyKind::none);

    r.add(
        "DELETE", "/v1/channels/{}/messages/{}/reactions/{}/@me",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            auto m = require_message(c.app, access.channel_id, c.id(1));
            auto e = emoji_param(c.app, c.params.at(2));
            c.app.db->prepare("DELETE FROM reactions WHERE message_id = ?1 AND emoji_key = ?2 AND user_id = ?3")
                .bind(1, m.id.value)
                .bind(2, e.key)
                .bind(3, c.user_id.value)
                .run();
            // Removing a reaction that isn't there still succeeds for the caller, but sends no
            // event.
            if (c.app.db->changes() > 0)
                dispatch_reaction(c.app, access, m, c.user_id, e.emoji, "messageReactionRemove");
            return no_content();
        },
        true, BodyKind::none);

    // Another user's reaction, taken away by a moderator.
    r.add(
        "DELETE", "/v1/channels/{}/messages/{}/reactions/{}/{}",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            const Snowflake reactor = c.id(3);
            // Users may take back their own reaction by id without the permission.
            if (reactor != c.user_id) require(access, Permission::MANAGE_MESSAGES);
            auto m = require_message(c.app, access.channel_id, c.id(1));
            auto e = emoji_param(c.app, c.params.at(2));
            c.app.db->prepare("DELETE FROM reactions WHERE message_id = ?1 AND emoji_key = ?2 AND user_id = ?3")
                .bind(1, m.id.value)
                .bind(2, e.key)
                .bind(3, reactor.value)
                .run();
            // Here a missing reaction is reported as not found, whereas the @me route answers with
            // no content.
            if (c.app.db->changes() == 0) return not_found();
            dispatch_reaction(c.app, access, m, reactor, e.emoji, "messageReactionRemove");
            return no_content();
        },
        true, BodyKind::none);

    r.add(
        "GET", "/v1/channels/{}/messages/{}/reactions/{}",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            auto m = require_message(c.app, access.channel_id, c.id(1));
            auto e = emoji_param(c.app, c.params.at(2));
            // In the order of reacting; a page starts after the reactor named by `after`.
            std::optional<std::uint64_t> after;
            std::uint64_t limit = 100;
            if (auto a = c.req.query_param("after")) after = std::strtoull(a->c_str(), nullptr, 10);
            // Text that isn't a number parses as 0 and is raised to 1.
            if (auto l = c.req.query_param("limit"))
                limit = std::clamp<std::uint64_t>(std::strtoull(l->c_str(), nullptr, 10), 1, 100);
            // The rowid breaks ties between reactions made in the same millisecond, so pages
            // neither repeat nor skip anyone. If the user named by `after` has no such reaction,
            // the comparison is with NULL and the page is empty.
            auto st = c.app.db->prepare(
                "SELECT user_id FROM reactions WHERE message_id = ?1 AND emoji_key = ?2 AND (?3 IS NULL OR "
                "(created_at, rowid) > (SELECT created_at, rowid FROM reactions WHERE message_id = ?1 AND emoji_key = "
                "?2 AND user_id = ?3)) "
                "ORDER BY created_at, rowid LIMIT ?4");
            st.bind(1, m.id.value).bind(2, e.key).bind(3, after).bind(4, limit);
            std::string out;
            json::Writer w(out);
            w.begin_array();
            // The ids are gathered first, so the user lookups don't run in the middle of reading
            // this statement.
            std::vector<Snowflake> ids;
            while (st.step()) ids.push_back(Snowflake{st.u64(0)});
            // A reactor whose user can't be loaded is left out, so a page can hold fewer entries
            // than the limit.
            for (auto id : ids)
                if (auto u = load_user(c.app, id)) json::Codec<model::User>::write(w, *u);
            w.end_array();
            return json_reply(out);
        },
        true, BodyKind::none);

    r.add(
        "DELETE", "/v1/channels/{}/messages/{}/reactions/{}",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            require(access, Permission::MANAGE_MESSAGES);
            auto m = require_message(c.app, access.channel_id, c.id(1));
            auto e = emoji_param(c.app, c.params.at(2));
            c.app.db->prepare("DELETE FROM reactions WHERE message_id = ?1 AND emoji_key = ?2")
                .bind(1, m.id.value)
                .bind(2, e.key)
                .run();
            // One event stands for all users who had reacted with this emoji; there is no separate
            // event for each of them.
            model::MessageReactionRemoveEmoji out{access.channel_id, m.id, guild_of(access), e.emoji};
            c.app.hub->dispatch(channel_audience(c.app, access.channel_id), "messageReactionRemoveEmoji",
                                json::to_text(out));
            return no_content();
        },
        true, BodyKind::none);

    r.add(
        "DELETE", "/v1/channels/{}/messages/{}/reactions",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            require(access, Permission::MANAGE_MESSAGES);
            auto m = require_message(c.app, access.channel_id, c.id(1));
            c.app.db->prepare("DELETE FROM reactions WHERE message_id = ?1").bind(1, m.id.value).run();
            model::MessageReactionRemoveAll out{access.channel_id, m.id, guild_of(access)};
            c.app.hub->dispatch(channel_audience(c.app, access.channel_id), "messageReactionRemoveAll",
                                json::to_text(out));
            return no_content();
        },
        true, BodyKind::none);

    r.add(
        "POST", "/v1/channels/{}/messages/{}/ack",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            auto id = c.id(1);
            auto current = read_state(c.app, c.user_id, access.channel_id);
            // A read position only moves forward.
            if (!current.last_read_message_id || current.last_read_message_id->value < id.value) {
                c.app.db
                    ->prepare(
                        "INSERT INTO read_states(user_id, channel_id, last_read_message_id) VALUES(?1, ?2, ?3) "
                        "ON CONFLICT(user_id, channel_id) DO UPDATE SET last_read_message_id = "
                        "excluded.last_read_message_id")
                    .bind(1, c.user_id.value)
                    .bind(2, access.channel_id.value)
                    .bind(3, id.value)
                    .run();
            }
            // Read again so that the answer shows the position actually kept. With 50 stored,
            // acknowledging 40 writes nothing and still returns 50.
            auto rs = json::to_text(read_state(c.app, c.user_id, access.channel_id));
            // Sent to the reader alone, which lets their other connections follow the new
            // position.
            c.app.hub->dispatch({c.user_id}, "readStateUpdate", rs);
            return json_reply(rs);
        },
        true, BodyKind::none);

    r.add(
        "POST", "/v1/channels/{}/typing",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            require(access, Permission::SEND_MESSAGES);
            auto audience = channel_audience(c.app, access.channel_id);
            // The one who is typing doesn't need to be told.
            std::erase(audience, c.user_id);
            c.app.hub->dispatch(audience, "typingStart",
                                json::to_text(model::TypingStart{access.channel_id, c.user_id}));
            return no_content();
        },
        true, BodyKind::none);

    r.add(
        "POST", "/v1/channels/{}/attachments",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            require(access, Permission::ATTACH_FILES);
            model::Attachment a;
            a.id = c.app.next_id();
            // Decoded before cleaning, so that an encoded slash or control character is caught as
            // well.
            a.filename = clean_filename(percent_decode(c.req.filename_header));
            if (!c.req.content_type.empty()) a.content_type = c.req.content_type;
            a.size_bytes = c.req.body_size;
            if (auto p = c.req.query_param("placeholder")) a.placeholder = *p;
            if (auto d = c.req.query_param("voiceDurationMs")) {
                auto ms = model::decimal_u64_from_str(*d);
                // The length is kept in 32 bits, so a larger value is refused before the cast
                // could cut it short.
                if (!ms || *ms > UINT32_MAX) return bad_request("voiceDurationMs", "not a number");
                a.voice =
                    model::VoiceInfo{static_cast<std::uint32_t>(*ms), c.req.query_param("voiceWaveform").value_or("")};
            }
            // Old unused uploads are cleared as new ones arrive. This one isn't recorded yet, so
            // it can't be among them.
            purge_unused_uploads(c.app);
            a.url = attachment_url(c.app, a.id, a.filename);
            // Named by id alone. The user's file name never becomes part of a path on disk, and
            // two uploads of the same name don't collide.
            auto target = std::filesystem::path(c.app.attachments_dir()) / std::to_string(a.id.value);
            std::error_code ec;
            // Moves the received body into place without copying it. The record is written only
            // after this succeeds, so a failed move leaves no row that points to a missing file.
            std::filesystem::rename(c.req.body_file, target, ec);
            if (ec) return error_reply(500, model::ApiError::Internal{});
            c.app.db->prepare("INSERT INTO attachments(id, channel_id, uploader_id, data) VALUES(?1, ?2, ?3, ?4)")
                .bind(1, a.id.value)
                .bind(2, access.channel_id.value)
                .bind(3, c.user_id.value)
                .bind(4, json::to_text(a))
                .run();
            return json_reply(json::to_text(a));
        },
        true, BodyKind::upload, max_upload);

    // Serves both address forms, with and without a file name. The signature stands in for the
    // usual access check, so nothing here looks at the user or the channel.
    auto download = [](RouteCtx& c) {
        auto id = c.id(0);
        auto sig = c.req.query_param("sig");
        // The length is tested first because the comparison reads exactly 32 bytes from both
        // sides. It takes the same time wherever the first difference lies, so timing doesn't
        // reveal how much of a guess was right. A wrong signature looks just like an unknown id.
        if (!sig || sig->size() != 32 || sodium_memcmp(sig->data(), attachment_signature(c.app, id).data(), 32) != 0)
            return not_found();
        auto st = c.app.db->prepare("SELECT data FROM attachments WHERE id = ?1");
        st.bind(1, id.value);
        if (!st.step()) return not_found();
        auto a = parse_stored<model::Attachment>(st.text(0));
        Response res;
        res.file_path = (std::filesystem::path(c.app.attachments_dir()) / std::to_string(id.value)).string();
        // The record can outlast its file, so the file is checked before the reply promises it.
        if (!std::filesystem::exists(res.file_path)) return not_found();
        res.content_type = a.content_type.value_or("application/octet-stream");
        // Tells the browser to save the file, not show it. The encoded form of the name carries
        // letters beyond ASCII and keeps quotes or line breaks out of the header.
        res.headers.emplace_back("Content-Disposition",
                                 "attachment; filename*=UTF-8''" + base::encode_path_segment(a.filename));
        // Keeps the browser to the stated type, which came from the uploader, without guessing
        // another from the content.
        res.headers.emplace_back("X-Content-Type-Options", "nosniff");
        return res;
    };
    r.add("GET", "/v1/attachments/{}", download, false, BodyKind::none);
    r.add("GET", "/v1/attachments/{}/{}", download, false, BodyKind::none);
}

}  // namespace oru::chat
