#pragma once

// The statistics enumerations matched by name: exactly, case included. An unknown
// name fails with "unknown variant `{}`, expected one of …" listing every name.

#include <string_view>

#include "oru/base/utf8.hpp"
#include "oru/json/enum.hpp"
#include "oru/wire/media.hpp"

namespace oru::codec {

// A name held as text.
template <oru::wire::WireEnum E>
[[nodiscard]] json::Result<E> enum_from_name(std::string_view name) {
    constexpr json::NameTable table = json::name_table<E>();
    if (const auto i = table.exact(name)) return static_cast<E>(*i);
    return json::fail(table.unknown(name));
}

// A name held as bytes: invalid UTF-8 is replaced so that the error can quote it.
template <oru::wire::WireEnum E>
[[nodiscard]] json::Result<E> enum_from_bytes(std::string_view bytes) {
    constexpr json::NameTable table = json::name_table<E>();
    if (const auto i = table.exact(bytes)) return static_cast<E>(*i);
    return json::fail(table.unknown(oru::base::utf8_lossy(bytes)));
}

// From buffered content: a string, or a map whose one key is the name and whose value
// is null or an empty map.
template <oru::wire::WireEnum E>
[[nodiscard]] json::Result<E> enum_from_buffered(json::Content&& content) {
    return json::Codec<E>::read(std::move(content));
}

}  // namespace oru::codec
