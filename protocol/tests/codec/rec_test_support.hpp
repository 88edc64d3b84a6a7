#pragma once

// Helpers of the codec tests: read a document as a record from each of the three
// sources, and name what reading gave.

#include "oru/json/document.hpp"

#include <string>
#include <string_view>

namespace rec_test {

namespace json = oru::json;

enum class Source { text, value, content };
inline constexpr Source sources[] = {Source::text, Source::value, Source::content};

inline const char* source_name(Source s) {
    switch (s) {
        case Source::text: return "text";
        case Source::value: return "value";
        case Source::content: return "content";
    }
    return "?";
}

template <class T>
json::Result<T> read_from(Source s, std::string_view doc) {
    if (s == Source::text) return json::from_text<T>(doc);
    if (s == Source::value) {
        auto v = json::Value::parse(doc);
        if (!v) return std::unexpected(v.error());
        return json::from_value<T>(std::move(*v));
    }
    auto c = json::Content::parse(doc);
    if (!c) return std::unexpected(c.error());
    return json::from_content<T>(std::move(*c));
}

// The error's message (without a position), or "<read>" when the document read.
template <class T>
std::string message_of(Source s, std::string_view doc) {
    auto r = read_from<T>(s, doc);
    return r ? std::string("<read>") : r.error().message;
}

template <class T>
std::string message_of(std::string_view doc) {
    return message_of<T>(Source::text, doc);
}

// Read from text and written back by the default writer; "error: ..." when reading fails.
template <class T>
std::string round_trip(std::string_view doc, Source s = Source::text) {
    auto r = read_from<T>(s, doc);
    if (!r) return "error: " + r.error().message;
    return json::to_text(*r);
}

}  // namespace rec_test
