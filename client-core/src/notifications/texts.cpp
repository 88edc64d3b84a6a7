// The texts of desktop notifications in the five interface languages, and the links
// a click on a notification opens.

#include <array>

#include <fmt/format.h>

#include "oru/base/utf8.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/client_core/notifications.hpp"

namespace oru::client_core::notifications {

namespace {

using Texts = std::array<std::string_view, 5>;

// Index 0 (Turkish) for anything outside 1 to 4.
std::size_t lang(std::uint8_t language) { return language >= 1 && language <= 4 ? language : 0; }

// Every table follows the index order of lang(): Turkish, English, German, French, Spanish. The
// strings are fmt patterns filled by position, so a translation has to take its arguments in the
// same order as the others.
constexpr Texts nudge_texts = {"{} seni uyandırıyor!", "{} is nudging you!", "{} stupst dich an!",
                               "{} te fait signe\u202f!", "¡{} te está dando un toque!"};
// The name comes first and the emoji second in all five languages, because both placeholders are
// filled by position.
constexpr Texts reaction_texts = {"{} mesajına {} ile tepki verdi", "{} reacted {} to your message",
                                  "{} hat mit {} auf deine Nachricht reagiert", "{} a réagi {} à ton message",
                                  "{} reaccionó con {} a tu mensaje"};
// One other reacting user; the Turkish text writes the count like the plural one.
constexpr Texts one_other_texts = {"{} ve {} kişi daha mesajına tepki verdi", "{} and 1 other reacted to your message",
                                   "{} und 1 weitere Person haben auf deine Nachricht reagiert",
                                   "{} et 1 autre personne ont réagi à ton message",
                                   "{} y 1 persona más reaccionaron a tu mensaje"};
constexpr Texts others_texts = {"{} ve {} kişi daha mesajına tepki verdi", "{} and {} others reacted to your message",
                                "{} und {} weitere Personen haben auf deine Nachricht reagiert",
                                "{} et {} autres personnes ont réagi à ton message",
                                "{} y {} personas más reaccionaron a tu mensaje"};
constexpr Texts friend_request_texts = {"{} sana arkadaşlık isteği gönderdi", "{} sent you a friend request",
                                        "{} hat dir eine Freundschaftsanfrage geschickt",
                                        "{} t’a envoyé une demande d’ami", "{} te ha enviado una solicitud de amistad"};
// These name neither the person nor the emoji, as they stand in when previews are switched off.
constexpr Texts fixed_reaction_texts = {"Mesajına yeni bir tepki geldi", "New reaction to your message",
                                        "Neue Reaktion auf deine Nachricht", "Nouvelle réaction à ton message",
                                        "Nueva reacción a tu mensaje"};
constexpr Texts new_message_texts = {"Yeni mesaj", "New message", "Neue Nachricht", "Nouveau message", "Nuevo mensaje"};
constexpr Texts attachment_texts = {"📎 Dosya", "📎 File", "📎 Datei", "📎 Fichier", "📎 Archivo"};
constexpr Texts friend_request_titles = {"Arkadaşlık isteği", "Friend request", "Freundschaftsanfrage", "Demande d’ami",
                                         "Solicitud de amistad"};
constexpr Texts test_texts = {"Bildirimler çalışıyor. Tıklayınca Vell açılır.",
                              "Notifications work. Click to open Vell.",
                              "Benachrichtigungen funktionieren. Klicke, um Vell zu öffnen.",
                              "Les notifications fonctionnent. Clique pour ouvrir Vell.",
                              "Las notificaciones funcionan. Haz clic para abrir Vell."};

// Marks, embeddings, overrides and isolates that change the writing direction. Left in a name,
// they could reorder the words of the sentence around it.
bool is_directional(char32_t c) {
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
// The C0 range, DEL and the C1 range, so tabs and line breaks count as well.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The pattern is picked at run time, so the compiler can't check it against the arguments: a
// malformed one, or one with more placeholders than arguments, throws fmt::format_error. The
// arguments are named references because make_format_args takes lvalues, and temporaries passed by
// a caller live until the call is over.
template <class... A>
std::string format(std::string_view pattern, const A&... args) {
    return fmt::vformat(pattern, fmt::make_format_args(args...));
}

}  // namespace

// Gives one line of valid UTF-8: runs of whitespace and control characters shrink to one space,
// and both ends are trimmed. "  Ada\n\n Lovelace " becomes "Ada Lovelace". Text made only of such
// characters gives an empty string.
std::string clean_notification_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto unit = base::decode_utf8_at(text, i);
        const auto bytes = text.substr(i, unit.length);
        i += unit.length;
        // Dropped before the whitespace test and without asking for a space, so a mark between two
        // letters doesn't split the word.
        if (unit.valid && is_directional(unit.scalar)) continue;
        if (unit.valid && (base::is_unicode_whitespace(unit.scalar) || is_control(unit.scalar))) {
            // The space is only remembered here and written before the next kept character. That
            // is why trailing whitespace leaves nothing behind, and the check on out does the same
            // for leading whitespace.
            if (!out.empty()) pending_space = true;
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        // Valid characters are copied byte for byte, while each undecodable unit turns into one
        // replacement character.
        if (unit.valid)
            out += bytes;
        else
            base::append_utf8(out, base::replacement_character);
    }
    return out;
}

// The parts are cleaned one by one, so a line break in either can't break the title. "Chess" and
// "openings" give "Chess · #openings".
std::string join_notification_title(std::string_view guild, std::string_view channel) {
    return fmt::format("{} · #{}", clean_notification_text(guild), clean_notification_text(channel));
}

// The name is passed as an argument and never as part of the pattern, so braces in it are printed
// as they are.
std::string friend_request_notification_text(std::uint8_t language, std::string_view name) {
    return format(friend_request_texts[lang(language)], clean_notification_text(name));
}

std::string nudge_notification_text(std::uint8_t language, std::string_view name) {
    return format(nudge_texts[lang(language)], clean_notification_text(name));
}

std::string reaction_notification_text(std::uint8_t language, std::string_view name, std::string_view emoji) {
    return format(reaction_texts[lang(language)], clean_notification_text(name), clean_notification_text(emoji));
}

// The count leaves out the named user. With 0 the text shows the emoji; from 1 up it gives the
// count and the emoji is not used. "Ada" with 3 others reads "Ada and 3 others reacted to your
// message" in English.
std::string reactions_notification_text(std::uint8_t language, std::string_view name, std::string_view emoji,
                                        std::uint64_t others) {
    if (others == 0) return reaction_notification_text(language, name, emoji);
    // Both tables get the name and the count. Patterns for one other person that have a single
    // placeholder ignore the count, as fmt allows unused arguments.
    const auto& table = others == 1 ? one_other_texts : others_texts;
    return format(table[lang(language)], clean_notification_text(name), others);
}

std::string reaction_notification_body(std::uint8_t language, bool previews, std::string_view name,
                                       std::string_view emoji, std::uint64_t others) {
    if (!previews) return std::string(fixed_reaction_text(language));
    return reactions_notification_text(language, name, emoji, others);
}

// Built from the message id alone, so all reactions to message 42 share the tag "reaction-42",
// whoever reacted.
std::string reaction_notification_tag(model::Snowflake message_id) {
    return fmt::format("reaction-{}", message_id.value);
}

// Only the author is cleaned here; the preview goes in as given, so the caller has to clean and
// shorten it first. Without a preview the author is left out too.
std::string message_notification_body(std::uint8_t language, std::string_view author,
                                      std::optional<std::string_view> preview) {
    if (!preview) return std::string(new_message_text(language));
    return fmt::format("{}: {}", clean_notification_text(author), *preview);
}

// The views returned by these five functions point at string literals, so they stay valid for the
// whole run.
std::string_view new_message_text(std::uint8_t language) { return new_message_texts[lang(language)]; }
std::string_view fixed_reaction_text(std::uint8_t language) { return fixed_reaction_texts[lang(language)]; }
std::string_view attachment_label(std::uint8_t language) { return attachment_texts[lang(language)]; }
std::string_view friend_request_title(std::uint8_t language) { return friend_request_titles[lang(language)]; }
std::string_view test_notification_text(std::uint8_t language) { return test_texts[lang(language)]; }

// The order of steps matters: mentions are replaced first, so the inserted names are cleaned too
// and count towards the length limit. The author is added last and doesn't count.
std::string notification_preview_text(bool previews, std::uint8_t language, std::string_view author,
                                      std::string_view source, std::size_t attachments,
                                      const std::map<model::Snowflake, std::string>& mention_names) {
    if (!previews) return std::string(new_message_text(language));
    // User mentions "<@digits>" with a known name become "@name".
    std::string named;
    named.reserve(source.size());
    for (std::size_t i = 0; i < source.size();) {
        // Comparing bytes is enough, since '<' and '@' never occur inside a multi-byte UTF-8
        // character.
        if (source.compare(i, 2, "<@") == 0) {
            std::size_t j = i + 2;
            std::uint64_t id = 0;
            bool overflow = false;
            while (j < source.size() && source[j] >= '0' && source[j] <= '9') {
                const std::uint64_t digit = static_cast<std::uint64_t>(source[j] - '0');
                // Tested before the multiplication. With id 1844674407370955161, a digit 5 still
                // fits in 64 bits and a 6 does not. Once the flag is set the wrapped id is never
                // looked up.
                if (id > (UINT64_MAX - digit) / 10) overflow = true;
                id = id * 10 + digit;
                ++j;
            }
            // Needs at least one digit and the closing bracket, so "<@>" and "<@12" stay as typed.
            // An unknown id also falls through, and its text is copied byte by byte below.
            if (j > i + 2 && !overflow && j < source.size() && source[j] == '>') {
                if (auto it = mention_names.find(model::Snowflake{id}); it != mention_names.end()) {
                    named += '@';
                    named += it->second;
                    i = j + 1;
                    continue;
                }
            }
        }
        named += source[i++];
    }
    std::string preview = clean_notification_text(named);
    // Reached also when the text held only whitespace or control characters. Attachments then give
    // their label as the preview; with none, the body is the plain new message text.
    if (preview.empty()) {
        if (attachments == 0) return message_notification_body(language, author, std::nullopt);
        preview = std::string(attachment_label(language));
    }
    // Length is counted in scalars, not bytes. Room is kept for the ellipsis: with a limit of 5,
    // "abcdefg" becomes "abcd…". Stepping through decoded characters keeps the cut from landing
    // inside one.
    if (base::count_scalars(preview) > preview_chars) {
        std::size_t offset = 0;
        for (std::size_t n = 0; n < preview_chars - 1; ++n) offset += base::decode_utf8_at(preview, offset).length;
        preview.resize(offset);
        preview += "…";
    }
    return message_notification_body(language, author, preview);
}

std::string fmt_deep_link(const DeepLink& link) {
    // std::visit needs an overload for every alternative of DeepLink, so a new kind of link
    // doesn't compile until it is handled here.
    struct V {
        std::string operator()(const ChannelLink& l) const {
            // Guild 1, channel 2 and message 3 give the path "channel/1/2?message=3" after the
            // scheme; without a message the query is left out.
            auto out = fmt::format("{}://channel/{}/{}", deep_link_scheme, l.guild_id.value, l.channel_id.value);
            if (l.message_id) out += fmt::format("?message={}", l.message_id->value);
            return out;
        }
        std::string operator()(const DirectLink& l) const {
            auto out = fmt::format("{}://dm/{}", deep_link_scheme, l.channel_id.value);
            if (l.message_id) out += fmt::format("?message={}", l.message_id->value);
            return out;
        }
        std::string operator()(const FriendRequestsLink&) const {
            return fmt::format("{}://friends/requests", deep_link_scheme);
        }
    };
    return std::visit(V{}, link);
}

}  // namespace oru::client_core::notifications
