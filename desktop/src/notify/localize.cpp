/*
 * Rewrites a notification's finished Turkish text in the interface language. Nothing but the
 * rendered string is available, so the Turkish template is rendered again with marks in place of
 * its arguments, the text is matched against it to win the arguments back, and those go into the
 * same template in the target language. Names of deleted users are replaced first, in every
 * language, so the later matches already carry the label. A text that fits no template is left as
 * it stands.
 */
#include "oru/desktop/notify/localize.hpp"

#include <charconv>
#include <cstdint>

#include "oru/client_core/notifications.hpp"

namespace oru::desktop {
namespace {

namespace texts = client_core::notifications;
using Kind = model::NotificationKind;

// Private Use characters, three bytes each in UTF-8. They stand where an argument would, so the
// fixed text around them can be cut out of a rendered template.
constexpr std::string_view first_mark = "\xEE\x80\x80";   // U+E000
constexpr std::string_view second_mark = "\xEE\x80\x81";  // U+E001
// The index the text functions take for Turkish. Locale values are cast to the same index type in
// localize_notification, so the two numberings must agree.
constexpr std::uint8_t turkish = 0;
constexpr std::size_t test_text_entry = 24;
constexpr std::size_t deleted_user_entry = 25;

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "deleted:" followed by at least one digit and nothing else.
bool is_deleted_name(std::string_view s) {
    constexpr std::string_view prefix = "deleted:";
    return s.starts_with(prefix) && all_digits(s.substr(prefix.size()));
}

// Every "@deleted:" followed by digits becomes "@" and the label.
std::string replace_deleted_mentions(std::string_view text, std::string_view label) {
    constexpr std::string_view mention = "@deleted:";
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto found = text.find(mention, at);
        if (found == std::string_view::npos) break;
        std::size_t end = found + mention.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        out.append(text.substr(at, found - at));
        // No digit followed, so this is ordinary text and is copied unchanged: "@deleted:x" stays,
        // while "@deleted:12 hi" becomes "@", the label and " hi".
        if (end == found + mention.size()) {
            out.append(mention);
        } else {
            out += '@';
            out.append(label);
        }
        at = end;
    }
    out.append(text.substr(at));
    return out;
}

std::string turkish_reactions_template() {
    // Rendered with the count 2, whose first "2" then marks the second argument.
    std::string t = texts::reactions_notification_text(turkish, first_mark, "", 2);
    // If the rendered text held no "2", the template would lack its second mark and
    // match_two_placeholders would simply find nothing.
    if (const auto two = t.find('2'); two != std::string::npos) t.replace(two, 1, second_mark);
    return t;
}

// Reads a count with an optional leading plus: "+5" and "5" give 5. A lone "+", any other
// character, or a number beyond 64 bits gives nullopt.
std::optional<std::uint64_t> decimal_count(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Returns what stands in the mark's place. With the mark followed by " waved", the text "Ann
// waved" gives "Ann". The result is a copy, so callers may overwrite the text they matched.
std::optional<std::string> match_one_placeholder(std::string_view text, std::string_view tmpl) {
    const auto mark = tmpl.find(first_mark);
    if (mark == std::string_view::npos) return std::nullopt;
    const auto head = tmpl.substr(0, mark);
    const auto tail = tmpl.substr(mark + first_mark.size());
    // The length test keeps head and tail from sharing characters: with head "ab" and tail "ba",
    // the text "aba" passes both other tests but has no room for an argument, and the subtraction
    // below would wrap around.
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
        return std::nullopt;
    return std::string(text.substr(head.size(), text.size() - head.size() - tail.size()));
}

std::optional<std::pair<std::string, std::string>> match_two_placeholders(std::string_view text,
                                                                          std::string_view tmpl) {
    const auto first = tmpl.find(first_mark);
    const auto second = tmpl.find(second_mark);
    // The marks must come in order. A template that puts the second argument first is refused, not
    // matched with the values swapped.
    if (first == std::string_view::npos || second == std::string_view::npos || second < first) return std::nullopt;
    const auto head = tmpl.substr(0, first);
    const auto middle = tmpl.substr(first + first_mark.size(), second - first - first_mark.size());
    const auto tail = tmpl.substr(second + second_mark.size());
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
        return std::nullopt;
    const auto inner = text.substr(head.size(), text.size() - head.size() - tail.size());
    // The last occurrence splits, so a separator inside the first argument stays there: with
    // middle ": ", the inner text "a: b: c" gives "a: b" and "c". A second argument containing the
    // separator would be cut wrongly.
    const auto split = inner.rfind(middle);
    if (split == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(inner.substr(0, split)), std::string(inner.substr(split + middle.size()))};
}

client_core::DesktopNotification localize_notification(client_core::DesktopNotification n, Locale language) {
    const auto lang = static_cast<std::uint8_t>(language);
    const std::string_view label = shell_text(language, deleted_user_entry);

    // Deleted users, in every language.
    if (is_deleted_name(n.title)) n.title = std::string(label);
    {
        std::string_view body = n.body;
        std::optional<std::string> prefix;
        // The first ": " ends a possible sender name. In "deleted:7: hi" the colon before the 7
        // has no space after it, so the name tested is "deleted:7".
        if (const auto colon = body.find(": ");
            colon != std::string_view::npos && is_deleted_name(body.substr(0, colon))) {
            prefix = std::string(label);
            body.remove_prefix(colon + 2);
        }
        // Built as a string of its own, because body is a view into n.body, which the next line
        // overwrites.
        std::string processed = replace_deleted_mentions(body, label);
        n.body = prefix ? *prefix + ": " + processed : std::move(processed);
        // A friend request names its user without "@" or a sender prefix, so it needs its own
        // match. It is put back in Turkish on purpose: the friendRequest case below recognises
        // only the Turkish wording.
        const std::string request_template = texts::friend_request_notification_text(turkish, first_mark);
        if (auto name = match_one_placeholder(n.body, request_template); name && is_deleted_name(*name))
            n.body = texts::friend_request_notification_text(turkish, label);
    }
    // Turkish texts need no rewriting, but this must come after the deleted names, which are
    // replaced for Turkish too.
    if (language == Locale::tr) return n;

    // Texts still in Turkish, written again in the interface language.
    if (n.group == "test" && n.body == shell_text(Locale::tr, test_text_entry)) {
        n.body = std::string(shell_text(language, test_text_entry));
        return n;
    }
    switch (n.kind) {
        case Kind::friendRequest:
            if (n.title == texts::friend_request_title(turkish))
                n.title = std::string(texts::friend_request_title(lang));
            if (auto name = match_one_placeholder(n.body, texts::friend_request_notification_text(turkish, first_mark)))
                n.body = texts::friend_request_notification_text(lang, *name);
            break;
        case Kind::nudge:
            if (auto name = match_one_placeholder(n.body, texts::nudge_notification_text(turkish, first_mark)))
                n.body = texts::nudge_notification_text(lang, *name);
            break;
        // Tried from the most specific wording on: the fixed text, then a reaction with two
        // arguments, then the counted form. A count that can't be read leaves the Turkish body in
        // place.
        case Kind::reaction:
            if (n.body == texts::fixed_reaction_text(turkish)) {
                n.body = std::string(texts::fixed_reaction_text(lang));
            } else if (auto one = match_two_placeholders(
                           n.body, texts::reaction_notification_text(turkish, first_mark, second_mark))) {
                n.body = texts::reaction_notification_text(lang, one->first, one->second);
            } else if (auto many = match_two_placeholders(n.body, turkish_reactions_template())) {
                if (auto count = decimal_count(many->second))
                    n.body = texts::reactions_notification_text(lang, many->first, "", *count);
            }
            break;
        case Kind::message:
        case Kind::mention:
        case Kind::reply:
        case Kind::dm: {
            // Only the ending is translated; what precedes the last ": " and label is kept as it
            // came.
            const std::string attachment_end = std::string(": ") + std::string(texts::attachment_label(turkish));
            if (n.body == texts::new_message_text(turkish)) {
                n.body = std::string(texts::new_message_text(lang));
            } else if (n.body.ends_with(attachment_end)) {
                n.body = n.body.substr(0, n.body.size() - attachment_end.size()) + ": " +
                         std::string(texts::attachment_label(lang));
            }
            break;
        }
    }
    return n;
}

}  // namespace oru::desktop
