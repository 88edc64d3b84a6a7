/*
 * Turns the arguments of an invoked command into typed values, or into an error text that names
 * the command and the key. A typed getter passes its request and a reader to `required` or
 * `optional`; these look the key up in the JSON payload, run the reader on the value found and
 * wrap a failing reader's bare detail with `command_arg_error`. Readers know nothing of the
 * request, so `read_list` can reuse them for elements. `set_text_arguments` fills a message from
 * parsed text and sets aside arguments with repeated object keys, which `argument_as_written`
 * hands back. Enum name tables and percent decoding complete it.
 */
#include "oru/desktop/command_args.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "oru/base/utf8.hpp"
#include "oru/json/error.hpp"

namespace oru::desktop {

namespace {

// Shared by both refusals in `read_id_arg`, so a wrong type and a malformed string name the same
// expectation.
constexpr std::string_view id_expected = "an unsigned 64-bit integer as a decimal string";

// Returns a bare `std::unexpected`, not a full result, so one helper serves readers of every value
// type: it converts to whichever `std::expected<T, Detail>` the caller returns.
std::unexpected<Detail> type_error(const json::Value& v, std::string_view expected) {
    return std::unexpected(json::invalid_type(v.describe(), expected));
}

// Lookup errors already carry the command and key, so they pass through unchanged; a reader's
// error is a bare detail and is wrapped here once. The double dereference relies on
// `lookup_command_arg` never succeeding with a null pointer: a missing key is an error there.
template <class T, class Read>
[[nodiscard]] ArgResult<T> required(const CommandArgRequest& r, Read read) {
    auto v = lookup_command_arg(r);
    if (!v) return std::unexpected(std::move(v.error()));
    auto value = read(**v);
    if (!value) return std::unexpected(command_arg_error(r, value.error()));
    return std::move(*value);
}

// Like `required`, but a null pointer from the lookup means no value was given and yields an empty
// optional, which is a success. A value that is present but malformed still fails; it is not
// treated as absent.
template <class T, class Read>
[[nodiscard]] ArgResult<std::optional<T>> optional(const CommandArgRequest& r, Read read) {
    auto v = lookup_optional_command_arg(r);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::optional<T>();
    auto value = read(**v);
    if (!value) return std::unexpected(command_arg_error(r, value.error()));
    return std::optional<T>(std::move(*value));
}

// An unsigned whole number no larger than `max`, named `expected` in the detail.
[[nodiscard]] std::expected<std::uint64_t, Detail> read_unsigned(const json::Value& v, std::uint64_t max,
                                                                 std::string_view expected) {
    switch (v.kind()) {
        case json::Value::Kind::u64:
            if (v.as_u64() > max) return std::unexpected(json::invalid_value(v.describe(), expected));
            return v.as_u64();
        // An i64 is refused as a bad value rather than a bad type, since it is still an integer. A
        // floating-point number falls to the default case and is a type error, even when it is
        // whole, such as an f64 holding 3.0.
        case json::Value::Kind::i64: return std::unexpected(json::invalid_value(v.describe(), expected));
        default: return type_error(v, expected);
    }
}

// All or nothing: the first element its reader refuses ends the loop, and that element's detail
// becomes the error for the whole list, without its position. An empty array gives an empty
// vector, not an error.
template <class Elem, class Read>
[[nodiscard]] std::expected<std::vector<Elem>, Detail> read_list(const json::Value& v, Read read) {
    if (!v.is_array()) return type_error(v, "a sequence");
    std::vector<Elem> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
        auto one = read(e);
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
    }
    return out;
}

auto id_list = [](const json::Value& v) { return read_list<model::Snowflake>(v, read_id_arg); };
auto string_list = [](const json::Value& v) { return read_list<std::string>(v, read_string_arg); };

}  // namespace

// The first matching header wins when a name occurs twice. The result is a view into the stored
// value, so it must not outlive the headers or a change to them.
std::optional<std::string_view> RawBody::header(std::string_view name) const {
    // Header names are matched as HTTP matches them, whatever their case.
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   // `std::tolower` is undefined for negative values other than EOF, which a plain
                   // `char` above 127 can be, hence the casts.
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (const auto& [k, v] : headers)
        if (same(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::string command_arg_error(const CommandArgRequest& request, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", request.key, request.command, detail);
}

namespace {

// The value under the key (nullptr when missing, or when the payload is not an
// object); a raw body fails whether the argument is required or not.
[[nodiscard]] ArgResult<const json::Value*> find_arg(const CommandArgRequest& r) {
    // A JSON payload that is not an object does not fail here; it yields nullptr like a missing
    // key, and the two lookup functions decide what that means. The pointer borrows from the
    // message's payload.
    const auto* json = std::get_if<json::Value>(&r.message.payload);
    if (!json)
        return std::unexpected(command_arg_error(
            r, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", r.command,
                           r.key)));
    return json->is_object() ? json->find(r.key) : nullptr;
}

}  // namespace

namespace {

// Whether an object anywhere in the content has a key twice.
[[nodiscard]] bool repeats_a_key(const json::Content& c) {
    // Elements of a sequence are checked one by one, so the same key in two sibling objects is no
    // repeat; it has to occur twice within one object.
    if (c.is_sequence()) return std::ranges::any_of(c.as_sequence(), repeats_a_key);
    if (!c.is_map()) return false;
    const auto& entries = c.as_map();
    std::vector<std::string_view> keys;
    keys.reserve(entries.size());
    // Sorting views of the keys brings equal ones side by side, so one pass over neighbours finds
    // a repeat: b, a, b becomes a, b, b. The entries themselves keep their order.
    for (const auto& e : entries) keys.push_back(e.key.text());
    std::ranges::sort(keys);
    if (std::ranges::adjacent_find(keys) != keys.end()) return true;
    return std::ranges::any_of(entries, [](const json::ContentEntry& e) { return repeats_a_key(e.value); });
}

// A copy that owns its strings: content read from text borrows from it, and the
// call outlives the text.
[[nodiscard]] json::Content owned(const json::Content& c) {
    switch (c.kind()) {
        case json::Content::Kind::string: return json::Content::string(std::string(c.text()));
        case json::Content::Kind::sequence: {
            json::Content::Sequence items;
            items.reserve(c.as_sequence().size());
            for (const auto& item : c.as_sequence()) items.push_back(owned(item));
            return json::Content::sequence(std::move(items));
        }
        case json::Content::Kind::map: {
            json::Content::Map entries;
            entries.reserve(c.as_map().size());
            // Keys are copied through `owned` as well as values, since they are content too and
            // may borrow from the same text.
            for (const auto& e : c.as_map()) entries.push_back(json::ContentEntry{owned(e.key), owned(e.value)});
            return json::Content::map(std::move(entries));
        }
        // The remaining kinds are returned as a plain copy; strings, sequences and maps are the
        // ones rebuilt.
        default: return c;
    }
}

}  // namespace

// Replaces both the payload and `as_written`, clearing the latter first so nothing from earlier
// arguments lingers. Arguments that are not a map leave `as_written` empty. The conversion to a
// value has to come last because it consumes `args`, while the loop still reads keys and values
// out of it.
void set_text_arguments(InvokeMessage& call, json::Content args) {
    call.as_written.clear();
    if (args.is_map()) {
        for (const auto& e : args.as_map()) {
            const std::string_view key = e.key.text();
            // A later copy of the argument replaces the earlier one, repeats and all.
            std::erase_if(call.as_written, [&](const auto& w) { return w.first == key; });
            // Recorded only when something inside the value repeats a key. With x given first as
            // {"a":1,"a":2} and then as {"a":1}, the first copy is stored, the second erases it
            // and adds nothing, so x ends up without an entry.
            if (repeats_a_key(e.value)) call.as_written.emplace_back(std::string(key), owned(e.value));
        }
    }
    call.payload = std::move(args).to_value();
}

// A null result covers both an argument without repeated keys and one that was never given, so it
// does not show that the argument is missing. The pointer leads into the message's `as_written`
// and dies when `set_text_arguments` next clears that list.
const json::Content* argument_as_written(const CommandArgRequest& r) {
    for (const auto& [key, content] : r.message.as_written)
        if (key == r.key) return &content;
    return nullptr;
}

// Success guarantees a non-null pointer, which `required` depends on. An explicit JSON null counts
// as present and goes on to the reader, which usually refuses it as the wrong type.
[[nodiscard]] ArgResult<const json::Value*> lookup_command_arg(const CommandArgRequest& r) {
    auto v = find_arg(r);
    if (v && !*v)
        return std::unexpected(
            command_arg_error(r, fmt::format("command {} missing required key {}", r.command, r.key)));
    return v;
}

// Folds an explicit null into the same nullptr as a missing key, so callers cannot tell the two
// apart. A raw body still comes back as an error.
[[nodiscard]] ArgResult<const json::Value*> lookup_optional_command_arg(const CommandArgRequest& r) {
    auto v = find_arg(r);
    if (v && *v && (*v)->is_null()) return nullptr;
    return v;
}

[[nodiscard]] std::expected<std::string, Detail> read_string_arg(const json::Value& v) {
    if (!v.is_string()) return type_error(v, "a string");
    return v.as_string();
}

// Nothing is coerced: 0, 1 and the string "true" are type errors.
[[nodiscard]] std::expected<bool, Detail> read_bool_arg(const json::Value& v) {
    if (v.kind() != json::Value::Kind::boolean) return type_error(v, "a boolean");
    return v.as_bool();
}

[[nodiscard]] std::expected<std::uint32_t, Detail> read_u32_arg(const json::Value& v) {
    auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return std::unexpected(std::move(n.error()));
    // The cast loses nothing, because `read_unsigned` has already refused everything above the u32
    // maximum.
    return static_cast<std::uint32_t>(*n);
}

[[nodiscard]] std::expected<std::uint8_t, Detail> read_u8_arg(const json::Value& v) {
    auto n = read_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8");
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint8_t>(*n);
}

// Takes integers as well as fractions, so both 1 and 1.0 are accepted. The result is rounded to
// float precision: 16777217 becomes 16777216, because a float holds 24 significant bits.
[[nodiscard]] std::expected<float, Detail> read_f32_arg(const json::Value& v) {
    switch (v.kind()) {
        case json::Value::Kind::u64: return static_cast<float>(v.as_u64());
        case json::Value::Kind::i64: return static_cast<float>(v.as_i64());
        case json::Value::Kind::f64: return static_cast<float>(v.as_f64());
        default: return type_error(v, "f32");
    }
}

// Ids must be strings; a JSON number is a type error even when it would fit. One leading plus sign
// is allowed, so "+42" gives 42, while "", "+", "++1", "-1" and " 1" are refused. Leading zeros
// are accepted.
[[nodiscard]] std::expected<model::Snowflake, Detail> read_id_arg(const json::Value& v) {
    if (!v.is_string()) return type_error(v, id_expected);
    std::string_view s = v.as_string();
    auto refuse = [&] { return std::unexpected(json::invalid_value(v.describe(), id_expected)); };
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return refuse();
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return refuse();
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. The
        // largest id, 18446744073709551615, passes: at its last digit 5 the limit is
        // 1844674407370955161, exactly the value so far. With a last digit of 6 the limit drops by
        // one and the number is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return refuse();
        value = value * 10 + digit;
    }
    return model::Snowflake{value};
}

[[nodiscard]] ArgResult<std::string> command_arg_string(const CommandArgRequest& r) {
    return required<std::string>(r, read_string_arg);
}
[[nodiscard]] ArgResult<std::optional<std::string>> command_arg_optional_string(const CommandArgRequest& r) {
    return optional<std::string>(r, read_string_arg);
}
[[nodiscard]] ArgResult<bool> command_arg_bool(const CommandArgRequest& r) { return required<bool>(r, read_bool_arg); }
[[nodiscard]] ArgResult<std::optional<bool>> command_arg_optional_bool(const CommandArgRequest& r) {
    return optional<bool>(r, read_bool_arg);
}
[[nodiscard]] ArgResult<std::uint32_t> command_arg_u32(const CommandArgRequest& r) {
    return required<std::uint32_t>(r, read_u32_arg);
}
[[nodiscard]] ArgResult<std::optional<std::uint32_t>> command_arg_optional_u32(const CommandArgRequest& r) {
    return optional<std::uint32_t>(r, read_u32_arg);
}
[[nodiscard]] ArgResult<std::uint8_t> command_arg_poll_answer_id(const CommandArgRequest& r) {
    return required<std::uint8_t>(r, read_u8_arg);
}
[[nodiscard]] ArgResult<float> command_arg_f32(const CommandArgRequest& r) { return required<float>(r, read_f32_arg); }
[[nodiscard]] ArgResult<model::Snowflake> command_arg_id(const CommandArgRequest& r) {
    return required<model::Snowflake>(r, read_id_arg);
}
[[nodiscard]] ArgResult<std::optional<model::Snowflake>> command_arg_optional_id(const CommandArgRequest& r) {
    return optional<model::Snowflake>(r, read_id_arg);
}
// Optional despite its plain name: a missing or null list gives an empty optional, which differs
// from an empty array. `command_arg_recipient_ids` is the required form with the same element
// rules.
[[nodiscard]] ArgResult<std::optional<std::vector<model::Snowflake>>> command_arg_id_list(const CommandArgRequest& r) {
    return optional<std::vector<model::Snowflake>>(r, id_list);
}
[[nodiscard]] ArgResult<std::vector<model::Snowflake>> command_arg_recipient_ids(const CommandArgRequest& r) {
    return required<std::vector<model::Snowflake>>(r, id_list);
}
[[nodiscard]] ArgResult<std::optional<std::vector<std::string>>> command_arg_string_list(const CommandArgRequest& r) {
    return optional<std::vector<std::string>>(r, string_list);
}
[[nodiscard]] ArgResult<std::vector<std::string>> command_arg_download_paths(const CommandArgRequest& r) {
    return required<std::vector<std::string>>(r, string_list);
}
[[nodiscard]] ArgResult<std::vector<std::uint8_t>> command_arg_answer_ids(const CommandArgRequest& r) {
    return required<std::vector<std::uint8_t>>(
        r, [](const json::Value& v) { return read_list<std::uint8_t>(v, read_u8_arg); });
}
// Passes the value on without checking its shape, so whoever calls this has to validate it. Even
// an explicit null succeeds; a missing key or a raw body still fails.
[[nodiscard]] ArgResult<json::Value> command_arg_overlay_people(const CommandArgRequest& r) {
    return required<json::Value>(r, [](const json::Value& v) -> std::expected<json::Value, Detail> { return v; });
}

// Yields the position of the name in the table, not the name. A unit variant may be written as
// "idle" or as {"idle": null}; both go through `by_name`, so they accept the same names. An object
// with no member or several, or with a member that is not null, is refused.
[[nodiscard]] std::expected<std::size_t, Detail> read_enum_arg(const json::Value& v, const EnumNames& names) {
    auto by_name = [&](std::string_view name) -> std::expected<std::size_t, Detail> {
        for (std::size_t i = 0; i < names.names.size(); ++i)
            if (names.names[i] == name) return i;
        // An unmatched name maps to the last entry, so a table with `catch_all` set must be
        // non-empty and keep its fallback name at the end.
        if (names.catch_all) return names.names.size() - 1;
        return std::unexpected(json::unknown_variant(name, names.names.data(), names.names.size()));
    };
    if (v.is_string()) return by_name(v.as_string());
    if (v.is_object()) {
        const auto& members = v.as_object();
        if (members.size() != 1) return std::unexpected(json::invalid_value("map", "map with a single key"));
        const auto& [name, value] = *members.begin();
        if (!value.is_null()) return type_error(value, "unit");
        return by_name(name);
    }
    return type_error(v, "string or map");
}

[[nodiscard]] ArgResult<std::size_t> command_arg_enum(const CommandArgRequest& r, const EnumNames& names) {
    return required<std::size_t>(r, [&](const json::Value& v) { return read_enum_arg(v, names); });
}

[[nodiscard]] ArgResult<std::optional<std::size_t>> command_arg_optional_enum(const CommandArgRequest& r,
                                                                              const EnumNames& names) {
    return optional<std::size_t>(r, [&](const json::Value& v) { return read_enum_arg(v, names); });
}

namespace enum_names {
namespace {
// The order of these lists is part of their meaning: readers return an index, and callers such as
// the camera commands cast it straight to an enum. Inserting or moving a name therefore has to go
// hand in hand with the matching enum.
constexpr std::array<std::string_view, 5> locale_list = {"tr", "en", "de", "fr", "es"};
constexpr std::array<std::string_view, 4> status_setting_list = {"online", "idle", "doNotDisturb", "invisible"};
constexpr std::array<std::string_view, 5> plan_id_list = {"free", "standard", "pro", "community", "internal"};
constexpr std::array<std::string_view, 5> guild_access_list = {"inviteOnly", "closed", "public", "request", "unknown"};
constexpr std::array<std::string_view, 9> guild_category_list = {"gaming", "music",  "chat",  "education", "tech",
                                                                 "art",    "sports", "other", "unknown"};
constexpr std::array<std::string_view, 5> sound_set_list = {"klasik", "ahsap", "kristal", "sade", "unknown"};
constexpr std::array<std::string_view, 15> sound_effect_list = {
    "join",       "leave",     "userJoin",        "userLeave",    "mute",    "unmute", "message", "nudge",
    "shareStart", "shareStop", "shareViewerJoin", "notification", "mention", "deafen", "undeafen"};
constexpr std::array<std::string_view, 2> share_source_kind_list = {"screen", "window"};
constexpr std::array<std::string_view, 2> share_content_list = {"motion", "detail"};
constexpr std::array<std::string_view, 6> share_resolution_cap_list = {"auto",  "720p",  "1080p",
                                                                       "1440p", "2160p", "source"};
constexpr std::array<std::string_view, 3> share_audio_choice_list = {"none", "app", "system"};
constexpr std::array<std::string_view, 3> stream_mode_list = {"server", "p2p", "unknown"};
constexpr std::array<std::string_view, 3> camera_resolution_list = {"360p", "720p", "1080p"};
constexpr std::array<std::string_view, 3> camera_layer_list = {"low", "medium", "high"};
constexpr std::array<std::string_view, 11> report_reason_list = {"spam",          "harassment", "hate",     "sexual",
                                                                 "childSafety",   "violence",   "selfHarm", "illegal",
                                                                 "impersonation", "other",      "unknown"};
constexpr std::array<std::string_view, 4> report_status_list = {"open", "resolved", "dismissed", "unknown"};
constexpr std::array<std::string_view, 2> linked_id_provider_list = {"tessel", "unknown"};
}  // namespace

// The flag is `catch_all`. Tables with true end in "unknown", which absorbs any unlisted name;
// with false an unlisted name is an error, so a locale of "it" is refused while a sound set of
// "it" becomes "unknown".
const EnumNames locale{locale_list, false};
const EnumNames status_setting{status_setting_list, false};
const EnumNames plan_id{plan_id_list, false};
const EnumNames guild_access{guild_access_list, true};
const EnumNames guild_category{guild_category_list, true};
const EnumNames sound_set{sound_set_list, true};
const EnumNames sound_effect{sound_effect_list, false};
const EnumNames share_source_kind{share_source_kind_list, false};
const EnumNames share_content{share_content_list, false};
const EnumNames share_resolution_cap{share_resolution_cap_list, false};
const EnumNames share_audio_choice{share_audio_choice_list, false};
const EnumNames stream_mode{stream_mode_list, true};
const EnumNames camera_resolution{camera_resolution_list, false};
const EnumNames camera_layer{camera_layer_list, false};
const EnumNames report_reason{report_reason_list, true};
const EnumNames report_status{report_status_list, true};
const EnumNames linked_id_provider{linked_id_provider_list, true};
}  // namespace enum_names

namespace {

// Returns 0 to 15, or -1 for any other character, which `percent_decode` tests by sign.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes each "%" with two hexadecimal digits; a "%" without them fails the whole
// text when `strict`, and otherwise stays as it is.
std::optional<std::string> percent_decode(std::string_view value, bool strict) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The bounds test covers both digits, so `lo` can be read whenever `hi` is valid. A "%"
        // too close to the end, as in "100%" or "%4", gives -1 just as a non-hexadecimal digit
        // does.
        const int hi = value[i] == '%' && i + 2 < value.size() ? hex_digit(value[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_digit(value[i + 2]) : -1;
        if (value[i] == '%' && lo < 0 && strict) return std::nullopt;
        if (lo < 0) {
            out += value[i];
            continue;
        }
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step passes the "%". "%2F" adds 2 * 16 + 15 = 47, a
        // slash. Output is never decoded again, so "%2541" gives "%41".
        i += 2;
    }
    return out;
}

}  // namespace

std::optional<std::string> percent_decode_bytes(std::string_view value) { return percent_decode(value, true); }

// The dereference relies on `percent_decode` returning nullopt only when strict. "%%41" comes out
// as "%A": the first sign is kept and the second starts an escape.
std::string percent_decode_lenient(std::string_view value) { return *percent_decode(value, false); }

// UTF-8 is checked after decoding, because escapes can spell any byte: "%FF" is well-formed as an
// escape but decodes to a byte that never occurs in UTF-8.
std::optional<std::string> percent_decode_header(std::string_view value) {
    auto out = percent_decode_bytes(value);
    if (!out || !base::is_valid_utf8(*out)) return std::nullopt;
    return out;
}

}  // namespace oru::desktop
