// libFuzzer target of the JSON readers: arbitrary bytes as a skipped value, a value
// tree, buffered content, a gateway frame and a few records from each source. Nothing
// may crash or hang, and what reads must hold together:
//   - the value tree and buffered content accept the same documents with the same
//     errors, and content turned into a tree equals the tree;
//   - a tree's compact text reads back as an equal tree, and writes the same text again;
//   - a record read from text reads the same from the tree and from the content.

#include "oru/codec/account/user.hpp"
#include "oru/codec/gateway/frames.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/document.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = oru::json;
namespace m = oru::model;

[[noreturn]] void broken(const char* what, std::string_view doc) {
    std::fprintf(stderr, "property broken: %s\ninput (%zu bytes): %.*s\n", what, doc.size(),
                 static_cast<int>(doc.size() > 2000 ? 2000 : doc.size()), doc.data());
    std::abort();
}

void check(bool ok, const char* what, std::string_view doc) {
    if (!ok) broken(what, doc);
}

// The record from every source: whatever the text gives, the tree and the content agree
// on success (errors may differ in wording and position between the sources).
template <class T>
void read_record(std::string_view doc, const json::Result<json::Value>& tree,
                 const json::Result<json::Content>& content) {
    const auto from_text = json::from_text<T>(doc);
    if (tree) {
        const auto from_tree = json::from_value<T>(*tree);
        if (from_text && from_tree) check(*from_text == *from_tree, "record from text equals record from tree", doc);
    }
    if (content) {
        const auto from_content = json::from_content<T>(json::Content::parse(doc).value());
        if (from_text && from_content) {
            check(*from_text == *from_content, "record from text equals record from content", doc);
        }
    }
    if (from_text) {
        // What the record writes reads back as the same record.
        const std::string text = json::to_text(*from_text);
        const auto again = json::from_text<T>(text);
        check(again.has_value(), "a written record reads back", text);
        check(*again == *from_text, "a written record reads back equal", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);

    {
        json::JsonReader r(doc);
        if (r.skip_value()) (void)r.finish();
    }

    const auto tree = json::Value::parse(doc);
    auto content = json::Content::parse(doc);
    check(tree.has_value() == content.has_value(), "tree and content accept the same documents", doc);
    if (!tree) {
        check(tree.error() == content.error(), "tree and content fail alike", doc);
    } else {
        check(std::move(*content).to_value() == *tree, "content as a tree equals the tree", doc);
        const std::string text = tree->to_text();
        const auto again = json::Value::parse(text);
        check(again.has_value(), "a tree's text reads back", doc);
        check(*again == *tree, "a tree's text reads back equal", doc);
        check(again->to_text() == text, "a tree's text is stable", doc);
        // Skipping accepts whatever the tree accepts.
        json::JsonReader r(doc);
        check(r.skip_value().has_value() && r.finish().has_value(), "what reads as a tree can be skipped", doc);
    }
    content = json::Content::parse(doc);

    (void)oru::codec::read_gateway_frame(doc);
    read_record<m::ReadState>(doc, tree, content);
    read_record<m::Message>(doc, tree, content);
    read_record<m::GuildSnapshot>(doc, tree, content);
    read_record<std::vector<m::Message>>(doc, tree, content);
    return 0;
}
