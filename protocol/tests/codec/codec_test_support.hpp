#pragma once

// Helpers of the codec tests: read a document as a record from each of the three
// sources, name what reading gave, and write records back.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "oru/json/content.hpp"
#include "oru/json/document.hpp"
#include "oru/json/value.hpp"

namespace codec_test {

namespace json = oru::json;

// The smallest user a reply may carry, which many replies' tests embed.
inline const std::string user = R"({"id":"7","username":"ada"})";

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
[[nodiscard]] json::Result<T> read_from(Source s, std::string_view doc) {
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

// The record read from the document; a failure to read fails the test.
template <class T>
T must_read(std::string_view doc, Source s = Source::text) {
    auto r = read_from<T>(s, doc);
    EXPECT_TRUE(r.has_value()) << source_name(s) << ": " << doc << ": " << (r ? "" : r.error().text());
    return r ? std::move(*r) : T{};
}

// The error's message (no position), or "<read>" when the document was read.
template <class T>
std::string message_of(Source s, std::string_view doc) {
    auto r = read_from<T>(s, doc);
    return r ? std::string("<read>") : r.error().message;
}

template <class T>
std::string message_of(std::string_view doc, Source s = Source::text) {
    return message_of<T>(s, doc);
}

struct ErrorCase {
    std::string doc;
    std::string message;
};

// Every document fails with its message.
template <class T>
void expect_errors(const std::vector<ErrorCase>& cases, Source s = Source::text) {
    for (const auto& c : cases) EXPECT_EQ(message_of<T>(c.doc, s), c.message) << c.doc;
}

// Written as compact text, read back, and equal to the original; gives the text.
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

// Read from the document and written back by the default writer; "error: ..." when
// reading fails.
template <class T>
std::string rewrite(std::string_view doc, Source s = Source::text) {
    auto r = read_from<T>(s, doc);
    if (!r) return "error: " + r.error().message;
    return json::to_text(*r);
}

// A document and what reading it gives: the record written back by the default writer,
// or "error: " and the message.
struct RewriteCase {
    std::string doc;
    std::string result;
};

// Every document gives its result from every source (a value tree keeps one pair per
// key, so cases about repeated keys list the sources they hold for).
template <class T>
void expect_rewrites(const std::vector<RewriteCase>& cases,
                     std::initializer_list<Source> from = {Source::text, Source::value, Source::content}) {
    for (const auto& c : cases) {
        for (const auto s : from) EXPECT_EQ(rewrite<T>(c.doc, s), c.result) << source_name(s) << ": " << c.doc;
    }
}

}  // namespace codec_test
