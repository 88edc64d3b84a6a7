/*
 * Finds user mentions of the form <@digits> in a message and shortens a message to a one-line
 * reply snippet. Both jobs use mention_end to learn where a mention stops, one over bytes and the
 * other over scalars, which is why it is a template.
 */
#include "oru/model/message/mentions.hpp"

#include <algorithm>

#include "common/text_util.hpp"

namespace oru::model::server_core {

namespace {

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The end (one past ">") of a user mention starting at `i`, or 0 when none starts there.
template <class Seq>
std::size_t mention_end(const Seq& s, std::size_t i) {
    if (i + 3 >= s.size() || s[i] != '<' || s[i + 1] != '@') return 0;
    std::size_t j = i + 2;
    while (j < s.size() && is_digit(static_cast<char32_t>(s[j]))) ++j;
    if (j == i + 2 || j >= s.size() || s[j] != '>') return 0;
    return j + 1;
}

}  // namespace

std::vector<Snowflake> parse_user_mentions(std::string_view text) {
    std::vector<Snowflake> ids;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t end = mention_end(text, i);
        if (end == 0) continue;
        // For "<@42>" at i = 0 the end is 5, so two digits are read from position 2. Ids that do
        // not parse or were seen before are skipped, and the rest keep the order of their first
        // mention.
        const auto id = decimal_u64_from_str(text.substr(i + 2, end - i - 3));
        if (id && std::ranges::find(ids, Snowflake{*id}) == ids.end()) ids.push_back(Snowflake{*id});
        i = end - 1;
    }
    return ids;
}

std::string reply_snippet(std::string_view text, std::optional<std::string_view> poll_question) {
    std::string source;
    const auto scalars = text::scalars(text);
    const bool blank = std::ranges::all_of(scalars, [](char32_t c) { return text::is_white_space(c); });
    if (blank && poll_question) {
        // text becomes a view into source, so source has to live until the scalars are read below.
        source = "📊 " + std::string(*poll_question);
        text = source;
    }
    std::u32string collapsed;
    for (const char32_t c : text::scalars(text)) {
        if (text::is_white_space(c)) {
            if (collapsed.empty() || collapsed.back() != U' ') collapsed.push_back(U' ');
        } else {
            collapsed.push_back(c);
        }
    }
    std::size_t cut = collapsed.size();
    const bool shortened = collapsed.size() > reply_snippet_chars;
    if (shortened) {
        cut = reply_snippet_chars;
        for (std::size_t i = 0; i < cut; ++i) {
            const std::size_t end = mention_end(collapsed, i);
            if (end == 0) continue;
            // Cutting inside a mention would leave half of it, so the cut moves back to its "<".
            // With a limit of 100 and a mention from 97 to 103, the cut becomes 97.
            if (end > cut) {
                cut = i;
                break;
            }
            i = end - 1;
        }
        while (cut > 0 && collapsed[cut - 1] == U' ') --cut;
    }
    std::string out;
    for (std::size_t i = 0; i < cut; ++i) text::append_utf8(out, collapsed[i]);
    if (shortened) out += "…";
    return out;
}

}  // namespace oru::model::server_core
