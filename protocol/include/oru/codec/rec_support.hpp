#pragma once

// Value codecs of the guild-extras, settings and event records: text given as any
// scalar, JSON values carried as their text, objects of such values, and a writer
// helper for records that differ from their table's default writer.

#include <map>
#include <string>
#include <string_view>

#include "oru/codec/support.hpp"
#include "oru/json/codec.hpp"
#include "oru/json/document.hpp"
#include "oru/json/patch.hpp"
#include "oru/json/record.hpp"
#include "oru/model/rec_audit_log.hpp"
#include "oru/model/rec_patch.hpp"

namespace oru::codec {

// Text given as a JSON string, a boolean or a number, turned into its text ("42",
// "true", "1.5"); an array or an object fails with the untagged Stringish error.
struct StringishText {
    static json::Result<std::string> read(json::JsonReader& r);
    static json::Result<std::string> read(json::Value&& v);
    static json::Result<std::string> read(json::Content&& c);
    static void write(json::Writer& w, const std::string& v) { w.string(v); }
    static json::Value to_value(const std::string& v) { return json::Value::string(v); }
    static void debug(std::string& out, const std::string& v) { json::debug_quoted(out, v); }
};

// One JSON value of any shape, kept as its compact text with object keys in ascending
// byte order (a key repeated inside an object keeps its last value). Written back as
// that text.
struct JsonTextCodec {
    using T = model::JsonText;
    static json::Result<T> read(json::JsonReader& r);
    static json::Result<T> read(json::Value&& v);
    static json::Result<T> read(json::Content&& c);
    static void write(json::Writer& w, const T& v) { w.raw(v.text); }
    static json::Value to_value(const T& v);
    static void debug(std::string& out, const T& v) { out += v.text; }
};

// A JSON object of JSON values of any shape, held by key in ascending byte order; a
// key given twice keeps its last value. Anything but an object fails ("a map").
struct JsonObjectMap {
    using T = std::map<std::string, model::JsonText>;
    static constexpr std::string_view expected = "a map";
    ORU_JSON_CODEC_FUNCTIONS
};

}  // namespace oru::codec

template <>
struct oru::json::Codec<oru::model::JsonText> : oru::codec::JsonTextCodec {};

// The model's three-state edit field is a patch member of the record tables: absent
// reads as unchanged, null as cleared; written as nothing, null or the value. Tables
// with such members include this header.
namespace oru::json {
template <class T>
inline constexpr bool is_patch<model::PatchField<T>> = true;
namespace detail {
template <class T>
struct ValueTypeOf<model::PatchField<T>> {
    using type = T;
};
}  // namespace detail
}  // namespace oru::json
