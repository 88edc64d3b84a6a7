/*
 * Checks which source decides the UI language: a stored choice first, then the presence of a
 * session file, then the system's language list, and English last. The steps share one folder and
 * add files to it as they go, so each result depends on the files written before it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "oru/base/atomic_file.hpp"
#include "oru/desktop/locale.hpp"

namespace fs = std::filesystem;
using namespace oru::desktop;

namespace {

TEST(Locale, DetectionOrder) {
    const auto dir = fs::temp_directory_path() / ("oru-locale-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // "C" names no language and is passed over. "de_DE.UTF-8" counts by its part before the
    // underscore, and "fr" is never reached.
    const std::vector<std::string> german = {"C", "de_DE.UTF-8", "fr"};
    const std::vector<std::string> none = {"C", "POSIX", "_x", "pt-BR"};

    EXPECT_EQ(detect_ui_locale(std::nullopt, german), Locale::de);
    EXPECT_EQ(current_ui_language(), Locale::de);
    EXPECT_EQ(detect_ui_locale(std::nullopt, std::vector<std::string>{"FR-ca"}), Locale::fr);
    EXPECT_EQ(detect_ui_locale(std::nullopt, none), Locale::en);
    EXPECT_EQ(detect_ui_locale(dir, german), Locale::de);  // nothing stored

    { std::ofstream(dir / "session.json") << "{}"; }
    EXPECT_EQ(detect_ui_locale(dir, german), Locale::tr);  // a stored session
    { std::ofstream(dir / "ui-locale") << " es\n"; }
    EXPECT_EQ(detect_ui_locale(dir, german), Locale::es);  // the stored choice wins
    { std::ofstream(dir / "ui-locale") << "ES"; }
    // A stored text that isn't a code is skipped, and the session file decides again.
    EXPECT_EQ(detect_ui_locale(dir, german), Locale::tr);  // case counts: not a code

    // No folder is passed: the choice lands in the one given to detection earlier, so detection
    // has to run first.
    locale_store_choice(Locale::fr);
    EXPECT_EQ(*oru::base::read_file(dir / "ui-locale"), "fr");
    EXPECT_EQ(detect_ui_locale(dir, german), Locale::fr);
    fs::remove_all(dir);
}

}  // namespace
