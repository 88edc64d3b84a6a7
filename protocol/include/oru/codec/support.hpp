#pragma once

// Codecs of the model's own value types: identifiers and permission sets (decimal
// strings), boxed optional members, the untagged text value Stringish, emoji
// references and the plan limits document.

#include "oru/json/codec.hpp"
#include "oru/json/enum.hpp"
#include "oru/model/box.hpp"
#include "oru/model/ids.hpp"
#include "oru/model/limits.hpp"
#include "oru/model/permissions.hpp"
#include "oru/model/stringish.hpp"
#include "oru/model/tags.hpp"

template <class T>
struct oru::json::OptionalTraits<oru::model::OptionalBox<T>> {
    static constexpr bool is_optional = true;
    using value_type = T;
    static bool has(const model::OptionalBox<T>& m) { return m.has_value(); }
    static const T& get(const model::OptionalBox<T>& m) { return *m; }
    static void set(model::OptionalBox<T>& m, T&& v) { m = std::move(v); }
    static void reset(model::OptionalBox<T>& m) { m.reset(); }
};

template <>
struct oru::json::Codec<oru::model::Snowflake> {
    using T = model::Snowflake;
    static Result<T> read(JsonReader& r) { return map_result(DecimalU64::read(r), make); }
    static Result<T> read(Value&& v) { return map_result(DecimalU64::read(std::move(v)), make); }
    static Result<T> read(Content&& c) { return map_result(DecimalU64::read(std::move(c)), make); }
    static void write(Writer& w, const T& v) { w.decimal_string(v.value); }
    static Value to_value(const T& v) { return DecimalU64::to_value(v.value); }
    static void debug(std::string& out, const T& v) { out += model::debug_string(v); }

private:
    static T make(std::uint64_t v) { return T{v}; }
};

template <>
struct oru::json::Codec<oru::model::Permissions> {
    using T = model::Permissions;
    static Result<T> read(JsonReader& r) { return map_result(DecimalU64::read(r), make); }
    static Result<T> read(Value&& v) { return map_result(DecimalU64::read(std::move(v)), make); }
    static Result<T> read(Content&& c) { return map_result(DecimalU64::read(std::move(c)), make); }
    static void write(Writer& w, const T& v) { w.decimal_string(v.bits); }
    static Value to_value(const T& v) { return DecimalU64::to_value(v.bits); }
    static void debug(std::string& out, const T& v) { out += model::debug_string(v); }

private:
    static T make(std::uint64_t v) { return T{v}; }
};

// Text given as a JSON string, a boolean or a number, tried in that order: string,
// boolean, unsigned, signed, float. Anything else: "data did not match any variant
// of untagged enum Stringish".
template <>
struct oru::json::Codec<oru::model::Stringish> {
    using T = model::Stringish;
    ORU_JSON_CODEC_FUNCTIONS
};

// An emoji reference in its wire form {"id": decimal string or null, "name": text}:
// with an id a custom emoji, without one a Unicode emoji.
template <>
struct oru::json::Codec<oru::model::EmojiRef> {
    using T = model::EmojiRef;
    ORU_JSON_CODEC_FUNCTIONS
};

// The plan limits document: an object of limit names (snake case) and their values.
template <>
struct oru::json::Codec<oru::model::LimitsDocument> {
    using T = model::LimitsDocument;
    ORU_JSON_CODEC_FUNCTIONS
};
