/*
 * Runs the autostart functions against real files in a temporary folder. A stored JSON choice with
 * two flags, enabled and hidden, decides whether a desktop entry exists and whether a launch by
 * that entry keeps the main window hidden. Syncing ties the parts together: it loads the choice,
 * falls back to enabled and visible when none can be read, stores that default, then writes or
 * removes the entry. The window decision reads the stored choice and the launch arguments, so it
 * still holds when the entry cannot be written.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oru/base/atomic_file.hpp"
#include "oru/desktop/autostart.hpp"

namespace fs = std::filesystem;
using namespace oru::desktop;

namespace {

// Every test in one process gets the same path, since the name varies only by process id. Clearing
// it on entry as well as on exit keeps leftovers from an aborted run out. The folder is not
// created here, so the code under test has to make the parent folders itself.
struct Folder {
    fs::path dir = fs::temp_directory_path() / ("oru-autostart-" + std::to_string(::getpid()));
    Folder() { fs::remove_all(dir); }
    ~Folder() { fs::remove_all(dir); }
    fs::path choice() const { return dir / "config" / "autostart.json"; }
    fs::path entry() const { return dir / "autostart" / "oru.desktop"; }
};

TEST(Autostart, ReadsChoices) {
    struct Case {
        const char* text;
        std::optional<AutostartChoice> choice;
    };
    // In object form "enabled" is required and must be a boolean, while a missing "hidden" reads
    // as false. In array form the positions are enabled, then hidden, and one or two items are
    // accepted: [false] gives {false, false}, but zero or three items give no choice. Whitespace
    // around the value is allowed, a second value after it is not.
    const Case cases[] = {
        {R"({"enabled":false,"hidden":true})", AutostartChoice{false, true}},
        {R"({"enabled":true})", AutostartChoice{true, false}},
        {R"([false])", AutostartChoice{false, false}},
        {R"([true,true])", AutostartChoice{true, true}},
        {R"({"hidden":true})", std::nullopt},
        {R"({"enabled":"yes"})", std::nullopt},
        {R"({"enabled":false,"hid)", std::nullopt},
        {R"([])", std::nullopt},
        {R"([true,false,true])", std::nullopt},
        {R"({"enabled":true,"enabled":true})", std::nullopt},  // a key twice
        {R"({"enabled":true} {})", std::nullopt},
        {" [true]\r\n", AutostartChoice{true, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_choice(c.text), c.choice) << c.text;
    // Both keys are written even when hidden is false, and later tests compare the file with this
    // exact text.
    EXPECT_EQ(write_choice({true, false}), R"({"enabled":true,"hidden":false})");
}

TEST(Autostart, FirstStartStoresOnAndRegisters) {
    Folder f;
    auto synced = sync_autostart(f.choice(), f.entry(), "/opt/oru/bin/oru");
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(*synced, (AutostartChoice{true, false}));
    EXPECT_EQ(*oru::base::read_file(f.choice()), R"({"enabled":true,"hidden":false})");
    auto entry = oru::base::read_file(f.entry());
    ASSERT_TRUE(entry);
    // The newline in the expected text proves that nothing follows the flag on the Exec line.
    EXPECT_NE(entry->find("Exec=\"/opt/oru/bin/oru\" --autostart\n"), std::string::npos) << *entry;
}

TEST(Autostart, StoredOffRemovesTheEntryEveryStart) {
    Folder f;
    ASSERT_TRUE(store_choice(f.choice(), {false, true}));
    // The entry has to exist first, or its absence after the sync would prove nothing.
    ASSERT_TRUE(apply_autostart_entry(f.entry(), true, "/x/oru"));
    ASSERT_TRUE(sync_autostart(f.choice(), f.entry(), "/x/oru"));
    EXPECT_FALSE(fs::exists(f.entry()));
    // Already absent: removing succeeds again.
    EXPECT_TRUE(sync_autostart(f.choice(), f.entry(), "/x/oru"));
}

TEST(Autostart, ADamagedOrPartialChoiceCountsAsNoneAndIsStoredAnew) {
    for (const char* text : {R"({"enabled":fal)", R"({"hidden":true})", ""}) {
        // A fresh folder for each text matters: an entry left by the previous round would satisfy
        // the last check.
        Folder f;
        fs::create_directories(f.choice().parent_path());
        { std::ofstream(f.choice()) << text; }
        EXPECT_FALSE(load_choice(f.choice()).present) << text;
        // A hidden start needs a stored choice that asks for it.
        const std::vector<std::string> args{"oru", "--autostart"};
        EXPECT_FALSE(keeps_main_window_hidden(f.choice(), args)) << text;
        auto synced = sync_autostart(f.choice(), f.entry(), "/x/oru");
        ASSERT_TRUE(synced) << text;
        EXPECT_EQ(*synced, (AutostartChoice{true, false})) << text;
        EXPECT_EQ(*oru::base::read_file(f.choice()), R"({"enabled":true,"hidden":false})") << text;
        EXPECT_TRUE(fs::exists(f.entry())) << text;
    }
}

TEST(Autostart, FailureToChangeTheEntryIsReported) {
    Folder f;
    fs::create_directories(f.dir);
    // The entry's folder is a file: nothing can be written there.
    { std::ofstream(f.dir / "autostart") << "x"; }
    auto applied = apply_autostart_entry(f.entry(), true, "/x/oru");
    EXPECT_FALSE(applied);
    // The choice lives under a different folder, which can be written, so this failure comes from
    // the entry.
    auto synced = sync_autostart(f.choice(), f.entry(), "/x/oru");
    EXPECT_FALSE(synced);
}

TEST(Autostart, ProgramPathIsQuotedForTheEntry) {
    // The space is covered by the surrounding quotes, while the dollar sign and the inner quote
    // each gain a backslash.
    const std::string e = autostart_entry("/home/a b/$HOME/o\"ru");
    EXPECT_NE(e.find(R"(Exec="/home/a b/\$HOME/o\"ru" --autostart)"), std::string::npos) << e;
}

TEST(Autostart, LaunchedByAutostart) {
    const std::vector<std::string> yes = {"/usr/bin/oru", "--autostart"};
    // The flag must match a whole argument, so a longer one that merely begins with it does not
    // count.
    const std::vector<std::string> no = {"/usr/bin/oru", "--autostart=1", "vell://x"};
    EXPECT_TRUE(launched_by_autostart(yes));
    EXPECT_FALSE(launched_by_autostart(no));
}

TEST(Autostart, AnAutostartLaunchWithTheHiddenChoiceStaysHidden) {
    Folder f;
    const std::vector<std::string> autostart = {"/usr/bin/oru", "--autostart"};
    const std::vector<std::string> by_hand = {"/usr/bin/oru"};
    EXPECT_FALSE(keeps_main_window_hidden(f.choice(), autostart));  // no stored choice
    // Storing the choice also creates the test folder, which the file written below needs.
    ASSERT_TRUE(store_choice(f.choice(), {true, true}));
    EXPECT_TRUE(keeps_main_window_hidden(f.choice(), autostart));
    EXPECT_FALSE(keeps_main_window_hidden(f.choice(), by_hand));
    // The entry cannot be written: the start still keeps the window hidden.
    { std::ofstream(f.dir / "autostart") << "x"; }
    EXPECT_FALSE(sync_autostart(f.choice(), f.entry(), "/x/oru"));
    EXPECT_TRUE(keeps_main_window_hidden(f.choice(), autostart));
    ASSERT_TRUE(store_choice(f.choice(), {true, false}));
    EXPECT_FALSE(keeps_main_window_hidden(f.choice(), autostart));
}

TEST(Autostart, AHiddenStartIsRevealedOnce) {
    // The first reveal finds the flag set, clears it and calls show; the second finds it cleared
    // and returns false without calling show, so the count stays at 1.
    std::atomic<bool> started_hidden{true};
    int shown = 0;
    auto show = [&] { ++shown; };
    EXPECT_TRUE(reveal_hidden_main_window(started_hidden, show));
    EXPECT_FALSE(started_hidden.load());
    EXPECT_FALSE(reveal_hidden_main_window(started_hidden, show));
    EXPECT_EQ(shown, 1);
}

}  // namespace
