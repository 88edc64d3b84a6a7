// Translations and voice-message transcripts, made by deterministic stand-ins: the
// translator marks the text with the language asked for, the transcriber names the
// voice message's length. A transcript is queued first and done a moment later,
// announced by the "attachmentTranscript" dispatch.

#include "gateway.hpp"
#include "store.hpp"

#include "oru/base/utf8.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/message/translation.hpp"
#include "oru/model/message/input_rules.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <map>

namespace oru::chat {

using model::Permission;
using model::Snowflake;

namespace {

// The consent route accepts this exact string and no other, and settings_of puts it in every
// settings reply, so a client can read there which version it has to send back.
constexpr std::string_view consent_version = "2026-11-09";
// Measured against std::string::size(), so the unit is bytes of source text: a character that
// takes three bytes in UTF-8 uses up three.
constexpr std::uint64_t daily_chars = 20000;
// How long the stand-in transcriber takes.
constexpr auto transcribe_time = std::chrono::milliseconds(150);

// A missing user row or a NULL column gives default settings. The three fields set after parsing
// overwrite whatever was stored, so a changed constant reaches every user at the next read without
// touching the table.
model::TranslationSettings settings_of(App& app, Snowflake user) {
    auto st = app.db->prepare("SELECT translation FROM users WHERE id = ?1");
    st.bind(1, user.value);
    model::TranslationSettings s;
    if (st.step() && !st.is_null(0)) s = parse_stored<model::TranslationSettings>(st.text(0));
    s.available = true;
    s.consent_version = std::string(consent_version);
    s.daily_chars = daily_chars;
    return s;
}

// Writes the whole settings object back, so callers start from settings_of and change only their
// own fields; a freshly built object would wipe the languages, the consent and the used count.
void save_settings(App& app, Snowflake user, const model::TranslationSettings& s) {
    app.db->prepare("UPDATE users SET translation = ?2 WHERE id = ?1")
        .bind(1, user.value)
        .bind(2, json::to_text(s))
        .run();
}

// Holds all the timer needs to build its event, so the message isn't loaded again when the
// transcript is done.
struct TranscriptJob {
    Snowflake channel;
    Snowflake message;
    std::uint32_t duration_ms = 0;
    bool done = false;
};
// Keyed by attachment id and held in memory only. An entry stays after its job is done, which lets
// later requests get the text at once; after a restart the first request queues the job anew.
std::map<std::uint64_t, TranscriptJob> transcripts;

std::string transcript_text(std::uint32_t duration_ms) {
    return fmt::format("A voice message of {:.1f} seconds.", duration_ms / 1000.0);
}

}  // namespace

void add_language_routes(Router& r) {
    r.add(
        "GET", "/v1/users/@me/translation",
        [](RouteCtx& c) { return json_reply(json::to_text(settings_of(c.app, c.user_id))); }, true, BodyKind::none);

    // Changes go to a local copy that is saved only after both fields pass, so a bad "auto" also
    // discards a good "languages". A field left out keeps its stored value.
    r.add("PATCH", "/v1/users/@me/translation", [](RouteCtx& c) {
        auto v = json::Value::parse(c.req.body);
        if (!v || !v->is_object()) return bad_request("body", "an object");
        auto s = settings_of(c.app, c.user_id);
        if (const auto* langs = v->find("languages")) {
            if (!langs->is_array() || langs->as_array().size() > 10)
                return bad_request("languages", "too many languages");
            // The list is replaced, not merged: an empty array clears it, and the order and any
            // duplicates are kept as sent.
            s.languages.clear();
            for (const auto& l : langs->as_array()) {
                if (!l.is_string() || !model::server_core::is_language_code(l.as_string()))
                    return bad_request("languages", "not a language code");
                s.languages.push_back(l.as_string());
            }
        }
        if (const auto* automatic = v->find("auto")) {
            if (automatic->kind() != json::Value::Kind::boolean) return bad_request("auto", "a boolean");
            s.auto_translate = automatic->as_bool();
        }
        save_settings(c.app, c.user_id, s);
        return json_reply(json::to_text(s));
    });

    r.add("PUT", "/v1/users/@me/translation-consent", [](RouteCtx& c) {
        auto v = json::Value::parse(c.req.body);
        // Unparsable JSON, a body that isn't an object and a missing field all end as a null
        // pointer here, so one check below answers them all.
        const auto* version = v && v->is_object() ? v->find("version") : nullptr;
        if (!version || !version->is_string() || version->as_string() != consent_version)
            return bad_request("version", "not the current terms");
        auto s = settings_of(c.app, c.user_id);
        s.consented = true;
        s.consented_at = c.app.now_ms();
        save_settings(c.app, c.user_id, s);
        return json_reply(json::to_text(s));
    });

    r.add(
        "DELETE", "/v1/users/@me/translation-consent",
        [](RouteCtx& c) {
            // The used count is left alone, so withdrawing consent and giving it again doesn't win
            // back any of the daily allowance.
            auto s = settings_of(c.app, c.user_id);
            s.consented = false;
            s.consented_at.reset();
            save_settings(c.app, c.user_id, s);
            return json_reply(json::to_text(s));
        },
        true, BodyKind::none);

    // Access to the channel and its history is settled before the message is looked up, and
    // consent before the body is parsed. Nothing is charged until every check has passed.
    r.add("POST", "/v1/channels/{}/messages/{}/translation", [](RouteCtx& c) {
        auto access = channel_access(c.app, c.id(0), c.user_id);
        require(access, Permission::READ_MESSAGE_HISTORY);
        auto message = load_message(c.app, access.channel_id, c.id(1));
        if (!message) return not_found();
        auto s = settings_of(c.app, c.user_id);
        if (!s.consented) return unknown_error(403, 40307, "translation consent required");
        auto v = json::Value::parse(c.req.body);
        const auto* lang = v && v->is_object() ? v->find("lang") : nullptr;
        if (!lang || !lang->is_string() || !model::server_core::is_language_code(lang->as_string()))
            return bad_request("lang", "not a language code");
        model::Translation t;
        t.lang = lang->as_string();
        t.provider = "stand-in";
        t.model = "marker-1";
        // The message text is the source unless "attachmentId" is a string; then the voice
        // message's transcript takes its place.
        std::string source = message->content;
        // Dereferencing v is fine at this point: a non-null lang has already proved that the body
        // parsed as an object.
        if (const auto* attachment = v->find("attachmentId"); attachment && attachment->is_string()) {
            // Text without leading digits gives 0, which must then match an attachment of this
            // message like any other id.
            const auto id = std::strtoull(attachment->as_string().c_str(), nullptr, 10);
            auto it = std::find_if(message->attachments.begin(), message->attachments.end(),
                                   [&](const auto& a) { return a.id.value == id; });
            if (it == message->attachments.end() || !it->voice)
                return bad_request("attachmentId", "not a voice message");
            source = transcript_text(it->voice->duration_ms);
            t.attachment_id = it->id;
        }
        // The limit itself can be reached: with 19990 used, 10 more bytes pass and 11 are refused.
        // A refused request leaves the count unchanged.
        if (s.used_today + source.size() > s.daily_chars)
            return error_reply(429, model::ApiError(model::ApiError::RateLimited{3600 * 1000}));
        // Only the source is charged, not the language mark added below. Saving before the reply
        // makes the next request see the new count.
        s.used_today += source.size();
        save_settings(c.app, c.user_id, s);
        t.source_lang = "en";
        // With "fr" and "Hello" the result is "[fr] Hello".
        t.text = "[" + t.lang + "] " + source;
        return json_reply(json::to_text(t));
    });

    // Three cases follow the checks: a finished job returns its text, an unknown one is created
    // with a timer, and a pending one gets the same "queued" reply without a second timer. Access
    // is checked on every request, even for a finished transcript.
    r.add(
        "POST", "/v1/channels/{}/messages/{}/attachments/{}/transcript",
        [](RouteCtx& c) {
            auto access = channel_access(c.app, c.id(0), c.user_id);
            require(access, Permission::READ_MESSAGE_HISTORY);
            auto message = load_message(c.app, access.channel_id, c.id(1));
            if (!message) return not_found();
            const Snowflake attachment = c.id(2);
            auto it = std::find_if(message->attachments.begin(), message->attachments.end(),
                                   [&](const auto& a) { return a.id == attachment; });
            if (it == message->attachments.end()) return not_found();
            if (!it->voice) return bad_request("attachmentId", "not a voice message");
            auto job = transcripts.find(attachment.value);
            if (job != transcripts.end() && job->second.done) {
                model::Transcript t{transcript_text(job->second.duration_ms), "en", job->second.duration_ms,
                                    "stand-in"};
                return json_reply(json::to_text(t));
            }
            if (job == transcripts.end()) {
                transcripts[attachment.value] =
                    TranscriptJob{access.channel_id, message->id, it->voice->duration_ms, false};
                // The handler holds a shared_ptr to its own timer. Without it the timer would be
                // destroyed when this block ends, which cancels the wait, and the job would never
                // be done.
                auto timer = std::make_shared<boost::asio::steady_timer>(c.app.io, transcribe_time);
                // The id is captured by value and the job looked up again later, so no iterator or
                // request object has to outlive this call. The app is captured by reference and
                // must still exist when the timer fires.
                timer->async_wait([timer, &app = c.app, id = attachment.value](boost::system::error_code ec) {
                    auto done = transcripts.find(id);
                    if (ec || done == transcripts.end()) return;
                    // Set before the dispatch, so a client that asks again on receiving the event
                    // already finds the finished text.
                    done->second.done = true;
                    model::AttachmentTranscript event{done->second.channel,
                                                      done->second.message,
                                                      Snowflake{id},
                                                      transcript_text(done->second.duration_ms),
                                                      "en",
                                                      done->second.duration_ms,
                                                      "stand-in",
                                                      false};
                    // The audience is worked out now, not when the job was queued, so it reflects
                    // the channel as it is at this moment.
                    app.hub->dispatch(channel_audience(app, done->second.channel), "attachmentTranscript",
                                      json::to_text(event));
                });
            }
            return json_reply(R"({"state":"queued"})");
        },
        true, BodyKind::none);
}

}  // namespace oru::chat
