#pragma once

// Whole documents: a value of T read from JSON text (nothing but whitespace may
// follow it), from a value tree or from buffered content; written as compact JSON
// text, as a value tree, or in its diagnostic form.

#include "oru/json/codec.hpp"

#include <string>
#include <string_view>

namespace oru::json {

template <class T, class C = Codec<T>>
[[nodiscard]] Result<T> from_text(std::string_view text) {
    JsonReader r(text);
    auto v = C::read(r);
    if (!v) return v;
    if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
    return v;
}

template <class T, class C = Codec<T>>
[[nodiscard]] Result<T> from_value(Value value) {
    return C::read(std::move(value));
}

template <class T, class C = Codec<T>>
[[nodiscard]] Result<T> from_content(Content content) {
    return C::read(std::move(content));
}

template <class T, class C = Codec<T>>
std::string to_text(const T& v) {
    std::string out;
    out.reserve(128);
    Writer w(out);
    C::write(w, v);
    return out;
}

template <class T, class C = Codec<T>>
Value to_value(const T& v) {
    return C::to_value(v);
}

template <class T, class C = Codec<T>>
std::string debug_text(const T& v) {
    std::string out;
    C::debug(out, v);
    return out;
}

}  // namespace oru::json
