/*
 * Turns the text of an enumeration value into its index in a NameTable, reading from a JsonReader,
 * a Value or a Content. read_name takes a plain string or an object with one member, whose key is
 * the name and whose value is empty; read_tag_name takes a string only. Lookups by find_name or
 * match fall back to the table's catch-all index, while exact does not. A name without a match
 * becomes an error that lists the known names. read_name_at is the pointer-based path, which
 * leaves input other than a string to the reader form.
 */
#include "oru/json/enum.hpp"

namespace oru::json {

namespace {

// The largest std::size_t, which no table index reaches, so it can share the return type with real
// indices.
constexpr std::size_t no_name = static_cast<std::size_t>(-1);

// The index of the name, else of the catch-all, else no_name. A plain index rather
// than an optional: this runs for every enumeration value read.
std::size_t find_name(const NameTable& t, std::string_view text) noexcept {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < t.count; ++i) {
        const std::string_view name = t.names[i];
        if (name.size() != n) continue;
        // Cheap tests come first: size, first byte, then all bytes. With n equal to 0 the
        // first-byte test must be skipped, since an empty view has no text[0]. If a name is listed
        // twice, the lower index wins.
        if (n == 0 || (name[0] == text[0] && detail::same_bytes(name.data(), text.data(), n))) return i;
    }
    return t.catch_all ? *t.catch_all : no_name;
}

}  // namespace

// Ignores catch_all, so a caller can tell a listed name from one that would only fall through to
// the catch-all.
std::optional<std::size_t> NameTable::exact(std::string_view text) const {
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i].size() == text.size() && detail::same_bytes(names[i].data(), text.data(), text.size())) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> NameTable::match(std::string_view text) const {
    const std::size_t i = find_name(*this, text);
    if (i == no_name) return std::nullopt;
    return i;
}

std::string NameTable::unknown(std::string_view text) const { return unknown_variant(text, names, count); }

namespace detail {

// Returns the position after the value, or null once the fault is stored in the reader. On the
// string path, out is written only when a name was found.
const char* read_name_at(JsonReader& r, const char* p, const NameTable& t, std::size_t& out) {
    if (r.peek_at(p) == '"') [[likely]] {
        std::string_view s;
        // s may view the scratch buffer, so it is looked up before another string is read.
        const char* q = r.string_at(p + 1, s);
        if (!q) [[unlikely]]
            return q;
        if (const std::size_t i = find_name(t, s); i != no_name) [[likely]] {
            out = i;
            return q;
        }
        return r.fail(q, t.unknown(s));
    }
    return read_by_cursor(r, p, out, [&](JsonReader& rr) { return read_name(rr, t); });
}

// Accepts `"name"` and `{"name":null}`, and leaves the reader just after the value. End of input
// is told apart from a wrong byte at each step, so each gets its own message.
[[nodiscard]] Result<std::size_t> read_name(JsonReader& r, const NameTable& t) {
    const int c = r.peek();
    if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (c == '"') {
        r.bump();
        auto s = r.parse_string_body();
        if (!s) return std::unexpected(s.error());
        if (const std::size_t i = find_name(t, *s); i != no_name) return i;
        return std::unexpected(r.error(t.unknown(*s)));
    }
    if (c != '{') return std::unexpected(r.peek_error("expected value"));
    // Counts the object against the nesting limit; the leave() after the closing brace gives the
    // level back.
    if (auto e = r.enter(); !e) return std::unexpected(e.error());
    r.bump();
    const int k = r.peek();
    if (k < 0) return std::unexpected(r.peek_error("EOF while parsing an object"));
    if (k == '}') return std::unexpected(r.peek_error("expected value"));
    if (k != '"') return std::unexpected(r.peek_error("key must be a string"));
    r.bump();
    auto key = r.parse_string_body();
    if (!key) return std::unexpected(key.error());
    // Looked up before the colon is read, so an unknown name is reported at the end of the key.
    const auto index = t.match(*key);
    if (!index) return std::unexpected(r.error(t.unknown(*key)));
    const int colon = r.peek();
    if (colon < 0) return std::unexpected(r.peek_error("EOF while parsing an object"));
    if (colon != ':') return std::unexpected(r.peek_error("expected `:`"));
    r.bump();
    const int v = r.peek();
    if (v < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (v == 'n') {
        if (auto n = r.consume_null(); !n) return std::unexpected(n.error());
    } else {
        return std::unexpected(r.invalid_type("unit"));
    }
    // A second member is refused here: in `{"a":null,"b":null}` the byte after the first null is a
    // comma, not the brace.
    const int close = r.peek();
    if (close < 0) return std::unexpected(r.peek_error("EOF while parsing an object"));
    if (close != '}') return std::unexpected(r.peek_error("expected value"));
    r.bump();
    r.leave();
    return *index;
}

// Applies the reader form's rules to a parsed tree. An object with no member or with several is an
// invalid value, checked before members[0] is touched.
[[nodiscard]] Result<std::size_t> read_name(Value&& v, const NameTable& t) {
    if (v.is_string()) {
        if (auto i = t.match(v.as_string())) return *i;
        return fail(t.unknown(v.as_string()));
    }
    if (v.is_object()) {
        auto& members = v.as_object();
        if (members.size() != 1) return fail(invalid_value(describe_map, "map with a single key"));
        const auto index = t.match(members[0].key);
        if (!index) return fail(t.unknown(members[0].key));
        if (!members[0].value.is_null()) return fail(invalid_type(members[0].value.describe(), "unit"));
        return *index;
    }
    return fail(invalid_type(v.describe(), "string or map"));
}

[[nodiscard]] Result<std::size_t> read_name(Content&& c, const NameTable& t) {
    if (c.is_string()) {
        if (auto i = t.match(c.text())) return *i;
        return fail(t.unknown(c.text()));
    }
    if (c.is_map()) {
        auto& entries = c.as_map();
        if (entries.size() != 1) return fail(invalid_value(describe_map, "map with a single key"));
        const auto index = t.match(entries[0].key.text());
        if (!index) return fail(t.unknown(entries[0].key.text()));
        const Content& content = entries[0].value;
        // An empty map passes as well as null, so `{"a":{}}` gives an index here, while the reader
        // and Value forms refuse it.
        const bool empty = content.is_unit() || (content.is_map() && content.as_map().empty());
        if (!empty) return fail(invalid_type(content.describe(), "unit"));
        return *index;
    }
    return fail(invalid_type(c.describe(), "string or map"));
}

// The object form is not accepted for a tag. End of input also fails this first test, and
// invalid_type then reports it as such.
[[nodiscard]] Result<std::size_t> read_tag_name(JsonReader& r, const NameTable& t) {
    if (r.peek() != '"') return std::unexpected(r.invalid_type("variant identifier"));
    r.bump();
    auto s = r.parse_string_body();
    if (!s) return std::unexpected(s.error());
    if (const std::size_t i = find_name(t, *s); i != no_name) return i;
    return std::unexpected(r.error(t.unknown(*s)));
}

[[nodiscard]] Result<std::size_t> read_tag_name(Value&& v, const NameTable& t) {
    if (!v.is_string()) return fail(invalid_type(v.describe(), "variant identifier"));
    if (auto i = t.match(v.as_string())) return *i;
    return fail(t.unknown(v.as_string()));
}

[[nodiscard]] Result<std::size_t> read_tag_name(Content&& c, const NameTable& t) {
    if (!c.is_string()) return fail(invalid_type(c.describe(), "variant identifier"));
    if (auto i = t.match(c.text())) return *i;
    return fail(t.unknown(c.text()));
}

// Appends the name in upper camel case: separators are dropped and the next letter is raised, so
// `read-only_file` becomes `ReadOnlyFile`.
void debug_variant(std::string& out, std::string_view wire) {
    bool upper = true;
    for (const char ch : wire) {
        if (ch == '-' || ch == '_') {
            upper = true;
            continue;
        }
        // Only ASCII a to z change. The flag is cleared by characters without a capital too, so
        // `2d` stays `2d`.
        out += upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
        upper = false;
    }
}

}  // namespace detail
}  // namespace oru::json
