// Saved files: only those this run saved are acted on, and programs are not opened.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../src/commands/downloads.hpp"
#include "../src/commands/modules.hpp"
#include "../src/commands/status_colors.hpp"

namespace {

namespace fs = std::filesystem;
using oru::desktop::commands::check_downloaded_path;
using oru::desktop::commands::is_risky_file_name;
using oru::desktop::commands::mark_downloaded_file;

// The last extension decides, in whatever case: "archive.exe.zip" passes while "notes.txt.lnk"
// does not. Dots and spaces at the end must not hide it, so "tool.exe." counts like "tool.exe",
// and a ":zone" suffix makes even a .txt name risky.
TEST(Downloads, RiskyNames) {
    const std::pair<const char*, bool> cases[] = {
        {"setup.EXE", true}, {"tool.exe.", true},      {"tool.exe   ", true},      {"report.pdf", false},
        {"README", false},   {"notes.txt:zone", true}, {"archive.exe.zip", false}, {"notes.txt.lnk", true},
        {"run.Sh", true},    {"photo.jpeg", false},    {"app.AppImage", true},     {".bashrc", false},
    };
    for (const auto& [name, risky] : cases) EXPECT_EQ(is_risky_file_name(name), risky) << name;
}

TEST(Downloads, OnlyFilesSavedInThisRunThatStillExist) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/oru-downloads-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const auto saved = dir / "a.txt", other = dir / "b.txt";
    // Each stream is a temporary that closes at the end of its statement, so both files are on
    // disk before the first check.
    std::ofstream(saved) << "x";
    std::ofstream(other) << "y";
    // The file exists but is not marked yet: being on disk is not enough.
    EXPECT_EQ(check_downloaded_path(saved.string()).error(), "not a file Oru downloaded");
    mark_downloaded_file(saved);
    ASSERT_TRUE(check_downloaded_path(saved.string()).has_value());
    // The same file named another way is the same file.
    EXPECT_TRUE(check_downloaded_path((dir / "." / "a.txt").string()).has_value());
    EXPECT_EQ(check_downloaded_path(other.string()).error(), "not a file Oru downloaded");
    fs::remove(saved);
    // The mark outlives the file. A deleted download gets its own message, not the one for a file
    // that was never saved.
    EXPECT_EQ(check_downloaded_path(saved.string()).error(), "the file is gone");
    fs::remove_all(dir);
}

}  // namespace

namespace {

TEST(Links, OnlyWebLinksOpenInTheirNormalForm) {
    using oru::desktop::commands::web_link;
    // Spaces around the text are dropped and those inside become %20; scheme and host come out in
    // lower case, and an empty path becomes "/".
    const std::pair<const char*, const char*> opened[] = {
        {"  https://example.org/a b?q=1 2  ", "https://example.org/a%20b?q=1%202"},
        {"HTTP://Example.ORG", "http://example.org/"},
    };
    for (const auto& [text, want] : opened) {
        auto link = web_link(text);
        ASSERT_TRUE(link.has_value()) << text;
        EXPECT_EQ(*link, want);
    }
    // Two kinds of refusal: text with no scheme is not a link at all, while a link with a scheme
    // other than http or https is named as such, with or without "//" after the colon.
    const std::pair<const char*, const char*> refused[] = {
        {"", "not a link"},
        {" \t ", "not a link"},
        {"example.org", "not a link"},
        {"mailto:a@example.org", "only web links open"},
        {"file:///etc/passwd", "only web links open"},
        {"vell://channel/1/2", "only web links open"},
        {"javascript:alert(1)", "only web links open"},
        {"ftp://example.org/x", "only web links open"},
    };
    for (const auto& [text, why] : refused) {
        auto link = web_link(text);
        // Must end the test on failure, since error() may only be read when there is no value.
        ASSERT_FALSE(link.has_value()) << text;
        EXPECT_NE(link.error().json.find(why), std::string::npos) << text << ": " << link.error().json;
    }
}

}  // namespace

namespace {

using oru::desktop::commands::check_status_colors;
using Warnings = std::vector<oru::desktop::commands::StatusColorWarning>;
using oru::model::StatusColors;

// A warning {i, {}} means colour i stands out too little from the background; {i, j} means colours
// i and j are too alike, with i < j. The indexes follow the field order of StatusColors.
TEST(StatusColors, ContrastAndClosePairs) {
    const StatusColors none;
    const StatusColors klasik{"#23a55a", "#f0b232", "#f23f43", "#80848e"};
    const StatusColors close{"#23a55a", "#2aa55a", std::nullopt, std::nullopt};
    const StatusColors reds{"#ff0000", "#ff0000", "#ff0000", "#ff0000"};
    const StatusColors grey149{std::nullopt, std::nullopt, std::nullopt, "#959595"};
    const StatusColors grey148{std::nullopt, std::nullopt, std::nullopt, "#949494"};
    const StatusColors near_default_idle{std::nullopt, std::nullopt, std::nullopt, "#F0B232"};
    const StatusColors named{"red", std::nullopt, std::nullopt, std::nullopt};
    // The rows hold references, so the colour sets are named locals that outlive the table.
    const struct {
        const StatusColors& colors;
        const char* background;
        Warnings want;
    } cases[] = {
        {none, "#ffffff", {{0, {}}, {1, {}}, {2, {}}, {3, {}}}},
        {none, "#0B0E1A", {}},
        {none, "#000000", {}},
        {klasik, "#ffffff", {{1, {}}}},
        {close, "#0B0E1A", {{0, 1}}},
        {reds, "#000000", {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}},
        {near_default_idle, "white", {{1, 3}}},
        {named, "#0B0E1A", {}},
    };
    // Vectors compare in order, so the sequence of warnings counts too. Unset colours are still
    // judged, by their defaults: `none` warns four times on white, and near_default_idle clashes
    // with the unset colour 1. A background of "white" brings no contrast warnings, only that
    // pair.
    for (const auto& c : cases) EXPECT_EQ(check_status_colors(c.colors, c.background), c.want) << c.background;
    // The contrast threshold falls between these two greys.
    auto low = check_status_colors(grey149, "#ffffff");
    // Looks for the grey's entry alone, because the three unset colours add their own warnings on
    // white. By the WCAG formula #959595 has a contrast of about 2.99 to white and #949494 about
    // 3.03, on either side of 3.
    EXPECT_NE(std::find(low.begin(), low.end(), oru::desktop::commands::StatusColorWarning{3, {}}), low.end());
    auto fine = check_status_colors(grey148, "#ffffff");
    EXPECT_EQ(std::find(fine.begin(), fine.end(), oru::desktop::commands::StatusColorWarning{3, {}}), fine.end());
}

}  // namespace
