#pragma once
// Taking a command's arguments out of the page's invoke: each argument is looked up
// by its key and read as its type; the first one that cannot be read ends the
// command with a text naming the key, the command and what was wrong.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oru/json/content.hpp"
#include "oru/json/document.hpp"
#include "oru/json/error.hpp"
#include "oru/json/value.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/wire/enum_info.hpp"

namespace oru::desktop {

// A raw body (uploads, images) with the request's headers, names in lower case.
struct RawBody {
    // Mutable so that the one command that consumes the body can take it without a
    // copy (`take_bytes`), although command bodies see their call as const: an
    // upload would otherwise hold the file twice while it is sent.
    mutable std::string bytes;
    std::vector<std::pair<std::string, std::string>> headers;
    // The value of a header, nullopt when it is not there.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    // The bytes, moved out: the body is empty afterwards.
    [[nodiscard]] std::string take_bytes() const { return std::exchange(bytes, std::string()); }
};

// One call of the page: the command's name and its payload.
struct InvokeMessage {
    std::string command;
    std::variant<json::Value, RawBody> payload = json::Value::object();
    // The arguments whose JSON text repeats a key somewhere inside, as written
    // (document order, every repeat kept, strings owned): the value tree keeps only
    // the last of two equal keys, yet a record given a field twice must be refused
    // as its text reader refuses it. Only calls that arrive as text have them; an
    // object from the page cannot repeat a key.
    std::vector<std::pair<std::string, json::Content>> as_written;
};

struct CommandArgRequest {
    std::string_view command;
    std::string_view key;
    const InvokeMessage& message;
};

// A call's arguments parsed from JSON text (a map): the value tree with, for each
// argument that repeats a key inside, its content as written. An argument given
// twice keeps its last copy, as in the value tree.
void set_text_arguments(InvokeMessage& call, json::Content args);
// The argument as written when its text repeats a key, else nullptr.
[[nodiscard]] const json::Content* argument_as_written(const CommandArgRequest& request);

// An argument or the text the command fails with.
template <class T>
using ArgResult = std::expected<T, std::string>;

// "invalid args `{key}` for command `{command}`: {detail}".
[[nodiscard]] std::string command_arg_error(const CommandArgRequest& request, std::string_view detail);

// The value stored under the key, or the argument error (a raw body, a missing key).
[[nodiscard]] ArgResult<const json::Value*> lookup_command_arg(const CommandArgRequest& request);
// For an optional argument: nullptr when the key is missing or null; a raw body
// still fails.
[[nodiscard]] ArgResult<const json::Value*> lookup_optional_command_arg(const CommandArgRequest& request);

// Readers of one value: the value, or the detail text of the failure.
using Detail = std::string;
[[nodiscard]] std::expected<std::string, Detail> read_string_arg(const json::Value& v);
[[nodiscard]] std::expected<bool, Detail> read_bool_arg(const json::Value& v);
[[nodiscard]] std::expected<std::uint32_t, Detail> read_u32_arg(const json::Value& v);
[[nodiscard]] std::expected<std::uint8_t, Detail> read_u8_arg(const json::Value& v);
[[nodiscard]] std::expected<float, Detail> read_f32_arg(const json::Value& v);
// A decimal string: an optional plus sign, then digits, at most 2^64 - 1.
[[nodiscard]] std::expected<model::Snowflake, Detail> read_id_arg(const json::Value& v);

// The simple extractors.
[[nodiscard]] ArgResult<std::string> command_arg_string(const CommandArgRequest& r);
[[nodiscard]] ArgResult<std::optional<std::string>> command_arg_optional_string(const CommandArgRequest& r);
[[nodiscard]] ArgResult<bool> command_arg_bool(const CommandArgRequest& r);
[[nodiscard]] ArgResult<std::optional<bool>> command_arg_optional_bool(const CommandArgRequest& r);
[[nodiscard]] ArgResult<std::uint32_t> command_arg_u32(const CommandArgRequest& r);
[[nodiscard]] ArgResult<std::optional<std::uint32_t>> command_arg_optional_u32(const CommandArgRequest& r);
[[nodiscard]] ArgResult<std::uint8_t> command_arg_poll_answer_id(const CommandArgRequest& r);
[[nodiscard]] ArgResult<float> command_arg_f32(const CommandArgRequest& r);
[[nodiscard]] ArgResult<model::Snowflake> command_arg_id(const CommandArgRequest& r);
[[nodiscard]] ArgResult<std::optional<model::Snowflake>> command_arg_optional_id(const CommandArgRequest& r);
[[nodiscard]] ArgResult<std::optional<std::vector<model::Snowflake>>> command_arg_id_list(const CommandArgRequest& r);
[[nodiscard]] ArgResult<std::vector<model::Snowflake>> command_arg_recipient_ids(const CommandArgRequest& r);
[[nodiscard]] ArgResult<std::optional<std::vector<std::string>>> command_arg_string_list(const CommandArgRequest& r);
[[nodiscard]] ArgResult<std::vector<std::string>> command_arg_download_paths(const CommandArgRequest& r);
[[nodiscard]] ArgResult<std::vector<std::uint8_t>> command_arg_answer_ids(const CommandArgRequest& r);
[[nodiscard]] ArgResult<json::Value> command_arg_overlay_people(const CommandArgRequest& r);

// A closed set of names, in order; with a catch-all, a name not in the list reads
// as the last one ("unknown").
struct EnumNames {
    std::span<const std::string_view> names;
    bool catch_all = false;
};
// The position of the name in the list: a string, or an object with exactly one
// member whose value is null.
[[nodiscard]] std::expected<std::size_t, Detail> read_enum_arg(const json::Value& v, const EnumNames& names);
[[nodiscard]] ArgResult<std::size_t> command_arg_enum(const CommandArgRequest& r, const EnumNames& names);
[[nodiscard]] ArgResult<std::optional<std::size_t>> command_arg_optional_enum(const CommandArgRequest& r,
                                                                              const EnumNames& names);

// An enum argument of a type with wire names: its value by the names' order.
template <class E>
[[nodiscard]] ArgResult<E> command_arg_wire_enum(const CommandArgRequest& r) {
    using Info = wire::EnumInfo<E>;
    static_assert(!Info::catch_all || *Info::catch_all == Info::wire.size() - 1);
    auto v = command_arg_enum(r, EnumNames{Info::wire, Info::catch_all.has_value()});
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<E>(*v);
}

// The name lists the commands read.
namespace enum_names {
extern const EnumNames locale, status_setting, plan_id, guild_access, guild_category, sound_set, sound_effect,
    share_source_kind, share_content, share_resolution_cap, share_audio_choice, stream_mode, camera_resolution,
    camera_layer, report_reason, report_status, linked_id_provider;
}

// A record argument (an object read by key or an array by position) read with the
// record's own reader, which names "struct X" for any other kind of value.
// An argument whose text repeats a key is read from what was written, so that the
// record's reader sees both copies and refuses a field given twice (a repeated key of
// a map or an ignored member stays harmless); every other argument from its value.
template <class T>
[[nodiscard]] ArgResult<T> read_record_arg(const CommandArgRequest& r, const json::Value& v) {
    const json::Content* written = argument_as_written(r);
    auto read = written ? json::from_content<T>(*written) : json::from_value<T>(v);
    if (!read) return std::unexpected(command_arg_error(r, read.error().message));
    return std::move(*read);
}
template <class T>
[[nodiscard]] ArgResult<T> command_arg_record(const CommandArgRequest& r) {
    auto v = lookup_command_arg(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_record_arg<T>(r, **v);
}
template <class T>
[[nodiscard]] ArgResult<std::optional<T>> command_arg_optional_record(const CommandArgRequest& r) {
    auto v = lookup_optional_command_arg(r);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::optional<T>();
    auto read = read_record_arg<T>(r, **v);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<T>(std::move(*read));
}

// A header value percent-decoded: every "%" followed by two hexadecimal digits is
// that byte, everything else (a "+" included) stays as it is; nullopt when a "%"
// is not followed by two digits or the bytes are not UTF-8.
[[nodiscard]] std::optional<std::string> percent_decode_header(std::string_view value);
// The same decoding without the UTF-8 check: the bytes as they were encoded.
[[nodiscard]] std::optional<std::string> percent_decode_bytes(std::string_view value);
// The same, keeping a "%" that has no two hexadecimal digits after it as it is.
[[nodiscard]] std::string percent_decode_lenient(std::string_view value);

}  // namespace oru::desktop
