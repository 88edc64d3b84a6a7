#pragma once

// Reading and writing helpers shared by the REST record tests.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "oru/json/content.hpp"
#include "oru/json/document.hpp"
#include "oru/json/value.hpp"

namespace rest_test {

namespace json = oru::json;

enum class Source { text, value, content };
inline constexpr Source sources[] = {Source::text, Source::value, Source::content};

inline const char* source_name(Source s) {
    return s == Source::text ? "text" : s == Source::value ? "value" : "content";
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

template <class T>
T must_read(std::string_view doc, Source s = Source::text) {
    auto r = read_from<T>(s, doc);
    EXPECT_TRUE(r.has_value()) << source_name(s) << ": " << doc << ": " << (r ? "" : r.error().text());
    return r ? std::move(*r) : T{};
}

// The error's message (no position), or "<read>" when the document was read.
template <class T>
std::string message_of(std::string_view doc, Source s = Source::text) {
    auto r = read_from<T>(s, doc);
    return r ? std::string("<read>") : r.error().message;
}

struct ErrorCase {
    std::string doc;
    std::string message;
};

// Every document fails with its message from JSON text.
template <class T>
void expect_errors(const std::vector<ErrorCase>& cases, Source s = Source::text) {
    for (const auto& c : cases) EXPECT_EQ(message_of<T>(c.doc, s), c.message) << c.doc;
}

// Written as compact text, read back, and equal to the original.
template <class T>
std::string round_trip(const T& value) {
    const std::string text = json::to_text(value);
    auto back = json::from_text<T>(text);
    EXPECT_TRUE(back.has_value()) << text << ": " << (back ? "" : back.error().text());
    if (back) {
        EXPECT_EQ(*back, value) << text;
    }
    return text;
}

}  // namespace rest_test
