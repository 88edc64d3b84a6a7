/*
 * Checks the embeds of a message against limits on length, characters and links, and reports the
 * first breach as a validation error that names its path. validate_embeds hands each embed to
 * check_embed, which uses a Checker bound to the embed's index to build paths such as
 * embeds[2].footer.text. The number of embeds and the character total across them are judged at
 * list level. Lengths are counted in Unicode scalars, not bytes.
 */
#include "oru/model/message/embeds.hpp"

#include <string>

#include "common/text_util.hpp"

namespace oru::model::server_core {

namespace {

// Refused in single-line text: C0 controls but tab, C1 controls, and the
// bidirectional marks that could disguise a text.
bool refused_single_line(char32_t c) {
    if (c == U'\t') return false;
    return text::is_c0_or_c1(c) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// The same test that message content goes through, so descriptions and field values follow its
// rule on control characters.
bool refused_multi_line(char32_t c) { return text::is_content_control(c); }

enum class Lines { single, multi };

struct Checker {
    std::size_t index = 0;

    std::string path(std::string_view value) const {
        return "embeds[" + std::to_string(index) + "]." + std::string(value);
    }

    [[nodiscard]] std::expected<void, ApiError> text(std::string_view value_name, std::string_view value,
                                                     std::size_t max, bool may_be_blank, Lines lines) const {
        // Length comes first, so an overlong text is reported as too long even when it also holds
        // control characters.
        if (text::scalar_count(value) > max) {
            return std::unexpected(
                field_validation_error(path(value_name), "at most " + std::to_string(max) + " characters"));
        }
        // An empty value counts as blank as well, since trimming leaves nothing of it.
        if (!may_be_blank && text::is_blank(value)) {
            return std::unexpected(field_validation_error(path(value_name), "must not be blank"));
        }
        const auto refused = lines == Lines::single ? refused_single_line : refused_multi_line;
        if (text::has_any(value, refused)) {
            return std::unexpected(field_validation_error(path(value_name), "control characters"));
        }
        return {};
    }

    [[nodiscard]] std::expected<void, ApiError> url(std::string_view value_name,
                                                    const std::optional<std::string>& value) const {
        // An absent URL passes, but a present empty string does not, because is_http_url needs a
        // scheme.
        if (value && !is_http_url(*value)) {
            return std::unexpected(field_validation_error(path(value_name), "not an http(s) URL"));
        }
        return {};
    }
};

// Characters that count toward the total shared by all embeds; URLs are left out. A title of 5
// scalars and one field with a name of 3 and a value of 10 give 18.
std::size_t counted_chars(const Embed& e) {
    std::size_t n = 0;
    if (e.title) n += text::scalar_count(*e.title);
    if (e.description) n += text::scalar_count(*e.description);
    if (e.author) n += text::scalar_count(e.author->name);
    for (const EmbedField& f : e.fields) n += text::scalar_count(f.name) + text::scalar_count(f.value);
    if (e.footer) n += text::scalar_count(e.footer->text);
    return n;
}

[[nodiscard]] std::expected<void, ApiError> check_embed(const Embed& e, std::size_t index) {
    const Checker c{index};
    // An embed with just a URL or a color is still empty, as neither is counted text or a picture.
    // A title that is present but "" adds 0 and does not help.
    if (counted_chars(e) == 0 && !e.image && !e.thumbnail) {
        return std::unexpected(field_validation_error("embeds[" + std::to_string(index) + "]", "an empty embed"));
    }
    if (e.title) {
        if (auto r = c.text("title", *e.title, 256, true, Lines::single); !r) return r;
    }
    if (e.description) {
        if (auto r = c.text("description", *e.description, 4096, true, Lines::multi); !r) return r;
    }
    if (auto r = c.url("url", e.url); !r) return r;
    if (e.color && *e.color > 0xFFFFFF) {
        return std::unexpected(field_validation_error(c.path("color"), "at most 0xFFFFFF"));
    }
    if (e.author) {
        if (auto r = c.text("author.name", e.author->name, 256, false, Lines::single); !r) return r;
        if (auto r = c.url("author.url", e.author->url); !r) return r;
        if (auto r = c.url("author.iconUrl", e.author->icon_url); !r) return r;
    }
    if (e.fields.size() > max_embed_fields) {
        return std::unexpected(
            field_validation_error(c.path("fields"), "at most " + std::to_string(max_embed_fields) + " fields"));
    }
    for (std::size_t i = 0; i < e.fields.size(); ++i) {
        // The position goes into the path so that an error points at one field, as in
        // embeds[0].fields[3].value.
        const std::string prefix = "fields[" + std::to_string(i) + "].";
        if (auto r = c.text(prefix + "name", e.fields[i].name, 256, false, Lines::single); !r) return r;
        if (auto r = c.text(prefix + "value", e.fields[i].value, 1024, false, Lines::multi); !r) return r;
    }
    if (e.image) {
        if (auto r = c.url("image.url", e.image->url); !r) return r;
    }
    if (e.thumbnail) {
        if (auto r = c.url("thumbnail.url", e.thumbnail->url); !r) return r;
    }
    if (e.footer) {
        if (auto r = c.text("footer.text", e.footer->text, 2048, false, Lines::single); !r) return r;
        if (auto r = c.url("footer.iconUrl", e.footer->icon_url); !r) return r;
    }
    return {};
}

}  // namespace

// Accepts absolute URLs with a lower-case http or https scheme and a non-empty host.
bool is_http_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    // The limit covers the whole URL, scheme included.
    if (text::scalar_count(url) > max_url_chars) return false;
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.front() == '@') return false;
    // A tab is refused here too: refused_single_line lets it through, but is_white_space catches
    // it.
    for (const char32_t ch : text::scalars(url)) {
        if (text::is_white_space(ch) || refused_single_line(ch)) return false;
    }
    return true;
}

[[nodiscard]] std::expected<void, ApiError> validate_embeds(std::span<const Embed> embeds) {
    if (embeds.size() > max_embeds) {
        return std::unexpected(field_validation_error("embeds", "at most " + std::to_string(max_embeds) + " embeds"));
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < embeds.size(); ++i) {
        // A fault inside an embed is reported ahead of the shared total, which is judged after the
        // loop. Several embeds can each keep their own limits and still be too long together.
        if (auto r = check_embed(embeds[i], i); !r) return r;
        total += counted_chars(embeds[i]);
    }
    if (total > max_embed_total_chars) {
        return std::unexpected(field_validation_error(
            "embeds", "at most " + std::to_string(max_embed_total_chars) + " characters in all embeds together"));
    }
    return {};
}

}  // namespace oru::model::server_core
