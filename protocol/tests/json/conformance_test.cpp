// Runs the public JSON parsing conformance suite through the text reader: each
// document whole (as a value tree and as buffered content) and as the value of a key
// that a record does not know, which the reader skips without building anything.

#include "oru/json/content.hpp"
#include "oru/json/reader.hpp"
#include "oru/json/value.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using oru::json::JsonReader;

// The suite lives in the shared folder beside the repository (CI has it; a clone of
// the repository alone does not). ORU_TESTDATA_DIR in the environment points elsewhere.
fs::path suite_dir() {
    const char* from_environment = std::getenv("ORU_TESTDATA_DIR");
    return fs::path(from_environment != nullptr && *from_environment != '\0' ? from_environment : ORU_TESTDATA_DIR) /
           "json-parsing";
}

#define ORU_SKIP_WITHOUT_SUITE()                                                                               \
    if (!fs::is_directory(suite_dir()))                                                                        \
    GTEST_SKIP() << "the JSON conformance suite is not at " << suite_dir().string()                            \
                 << " (it comes with the shared test data beside the repository; set ORU_TESTDATA_DIR to use " \
                    "another copy)"

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads {"unlisted": DOC} key by key, skipping the value, as a record reader does.
bool skipped_inside_unlisted_key(const std::string& doc) {
    const std::string text = "{\"unlisted\":" + doc + "\n}";
    JsonReader r(text);
    if (r.peek() != '{') return false;
    auto cursor = r.begin_object();
    if (!cursor) return false;
    for (;;) {
        auto key = cursor->next_key();
        if (!key) return false;
        if (!*key) break;
        if (!cursor->skip()) return false;
    }
    return r.finish().has_value();
}

struct Case {
    std::string name;
    std::string doc;
};

std::vector<Case> cases(char prefix) {
    std::vector<Case> out;
    for (const auto& entry : fs::directory_iterator(suite_dir())) {
        const auto name = entry.path().filename().string();
        if (name.size() > 2 && name[0] == prefix && name[1] == '_' && entry.path().extension() == ".json") {
            out.push_back({name, slurp(entry.path())});
        }
    }
    return out;
}

TEST(Conformance, SuiteIsPresent) {
    ORU_SKIP_WITHOUT_SUITE();
    EXPECT_GT(cases('y').size(), 50u);
    EXPECT_GT(cases('n').size(), 100u);
}

TEST(Conformance, ValidDocumentsAreAccepted) {
    ORU_SKIP_WITHOUT_SUITE();
    for (const auto& c : cases('y')) {
        auto value = oru::json::Value::parse(c.doc);
        EXPECT_TRUE(value.has_value()) << c.name << ": " << value.error().text();
        auto content = oru::json::Content::parse(c.doc);
        EXPECT_TRUE(content.has_value()) << c.name << ": " << content.error().text();
        EXPECT_TRUE(skipped_inside_unlisted_key(c.doc)) << c.name;
    }
}

TEST(Conformance, InvalidDocumentsAreRefused) {
    ORU_SKIP_WITHOUT_SUITE();
    for (const auto& c : cases('n')) {
        EXPECT_FALSE(oru::json::Value::parse(c.doc).has_value()) << c.name;
        EXPECT_FALSE(oru::json::Content::parse(c.doc).has_value()) << c.name;
        EXPECT_FALSE(skipped_inside_unlisted_key(c.doc)) << c.name;
    }
}

TEST(Conformance, ImplementationDefinedDocumentsEndEitherWay) {
    ORU_SKIP_WITHOUT_SUITE();
    // Accepting or refusing is both fine; each must come back with an answer.
    for (const auto& c : cases('i')) {
        const auto value = oru::json::Value::parse(c.doc);
        const auto content = oru::json::Content::parse(c.doc);
        EXPECT_EQ(value.has_value(), content.has_value()) << c.name;
        (void)skipped_inside_unlisted_key(c.doc);
    }
}

TEST(Conformance, DeepValueUnderUnlistedKeyIsSkippedWithoutRecursion) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(skipped_inside_unlisted_key(deep));
    const std::string deep_objects = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "{\"a\":";
        s += "1";
        s += std::string(100000, '}');
        return s;
    }();
    EXPECT_TRUE(skipped_inside_unlisted_key(deep_objects));
    // Parsed whole, the same depth runs into the nesting budget instead.
    const auto whole = oru::json::Value::parse(deep);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().message, "recursion limit exceeded");
}

}  // namespace
