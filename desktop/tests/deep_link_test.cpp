#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "oru/base/atomic_file.hpp"
#include "oru/desktop/deep_link.hpp"
#include "oru/desktop/scheme_handler.hpp"

namespace {

TEST(DeepLink, ArgumentsThatCount) {
    struct Case {
        std::string arg;
        bool link;
    };
    const Case cases[] = {
        {"vell://invite/abc", true},
        {"VELL://invite/abc", true},
        {"vell://", true},
        {"vell:/invite", false},
        {"vell:", false},
        {"https://vell.example", false},
        {"--autostart", false},
        {"vell://" + std::string(505, 'a'), true},   // 512 bytes
        {"vell://" + std::string(506, 'a'), false},  // 513 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(oru::desktop::is_deep_link_argument(c.arg), c.link) << c.arg.size();
}

TEST(DeepLink, KeepsOrderAndSkipsTheRest) {
    const std::vector<std::string> args = {"--autostart", "vell://a", "x", "Vell://b"};
    EXPECT_EQ(oru::desktop::deep_link_arguments(args), (std::vector<std::string>{"vell://a", "Vell://b"}));
}

TEST(SchemeHandler, BecomesTheDefaultOnlyWhereNoneIsChosen) {
    using oru::desktop::with_default_handler;
    EXPECT_EQ(with_default_handler(""), "[Default Applications]\nx-scheme-handler/vell=oru-vell-handler.desktop\n");
    EXPECT_EQ(with_default_handler("[Default Applications]\ntext/html=b.desktop"),
              "[Default Applications]\nx-scheme-handler/vell=oru-vell-handler.desktop\ntext/html=b.desktop\n");
    EXPECT_EQ(with_default_handler("[Added Associations]\nx=y\n"),
              "[Added Associations]\nx=y\n[Default Applications]\nx-scheme-handler/vell=oru-vell-handler.desktop\n");
    EXPECT_EQ(with_default_handler("[Default Applications]\nx-scheme-handler/vell=other.desktop\n"), std::nullopt);
    // A longer scheme that merely starts the same is not this one.
    EXPECT_NE(with_default_handler("[Default Applications]\nx-scheme-handler/vellum=a.desktop\n"), std::nullopt);
}

TEST(SchemeHandler, WritesTheEntryAndKeepsTheUsersOtherDefaults) {
    namespace fs = std::filesystem;
    const auto dir = fs::temp_directory_path() / ("oru-scheme-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "config");
    { std::ofstream(dir / "config" / "mimeapps.list") << "[Default Applications]\ntext/html=b.desktop\n"; }
    ASSERT_TRUE(
        oru::desktop::register_scheme_handler(dir / "apps", dir / "config" / "mimeapps.list", "/opt/my \"oru\"/oru"));
    const auto entry = *oru::base::read_file(dir / "apps" / "oru-vell-handler.desktop");
    EXPECT_NE(entry.find("Exec=\"/opt/my \\\"oru\\\"/oru\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/vell;\n"), std::string::npos);
    const auto list = *oru::base::read_file(dir / "config" / "mimeapps.list");
    EXPECT_NE(list.find("text/html=b.desktop"), std::string::npos);
    EXPECT_NE(list.find("x-scheme-handler/vell=oru-vell-handler.desktop"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
