#pragma once

// Text readers of values that are taken whole first (as buffered content) and then
// judged as a whole. Only for the codec sources.

#include "oru/json/codec.hpp"

namespace oru::codec::detail {

using json::JsonReader;

// The value at p taken whole as buffered content, then turned into `out` by
// `convert` (Content&& -> Result<T>); a fault of the conversion has no position of its
// own and is reported where the value ended.
template <class T, class F>
[[nodiscard]] const char* read_content_then(JsonReader& r, const char* p, T& out, F&& convert) {
    r.seek(p);
    auto c = json::Content::read(r);
    if (!c) return r.fail(std::move(c.error()));
    auto x = convert(std::move(*c));
    if (!x) return r.fail(r.here(), std::move(x.error().message));
    out = std::move(*x);
    return r.here();
}

// The object at p taken whole as a value tree (anything else: "invalid type: ...,
// expected {expected}"), then turned into `out` by `convert` (Value&& -> Result<T>);
// a fault of the conversion is reported where the object ended.
template <class T, class F>
[[nodiscard]] const char* read_object_tree_then(JsonReader& r, const char* p, T& out, std::string_view expected,
                                                F&& convert) {
    if (r.peek_at(p) != '{') return r.invalid_type_at(p, expected);
    r.seek(p);
    auto tree = json::Value::read(r);
    if (!tree) return r.fail(std::move(tree.error()));
    auto x = convert(std::move(*tree));
    if (!x) return r.fail(r.here(), std::move(x.error().message));
    out = std::move(*x);
    return r.here();
}

}  // namespace oru::codec::detail
