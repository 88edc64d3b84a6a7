/*
 * Runs the log file rotation and the whole start of logging against temporary folders, then reads
 * back what is on disk. Each start moves the current file to the old name and opens a new one,
 * unless standard error is a terminal or no folder can be made. Several "runs" happen inside one
 * process, so the fixture swaps standard error and the environment before each start and restores
 * them at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "oru/base/log.hpp"
#include "oru/desktop/log_files.hpp"

namespace fs = std::filesystem;

namespace {

// Stands for one run of the program: rotate, write, close. The caller owns the returned
// descriptor. A failed ASSERT leaves this helper only, and the test goes on.
void run_writing(const fs::path& dir, const std::string& text) {
    int fd = oru::desktop::rotate_log_files(dir);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t files_in(const fs::path& dir) {
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++files;
    return files;
}

TEST(LogFiles, ThreeRunsLeaveTheLastTwo) {
    // Neither "Oru" nor "logs" exists yet, so the first rotation has to make both. The process id
    // keeps test processes running side by side apart.
    const auto dir = fs::temp_directory_path() / ("oru-logs-" + std::to_string(::getpid())) / "Oru" / "logs";
    fs::remove_all(dir.parent_path().parent_path());
    run_writing(dir, "one\n");
    run_writing(dir, "two\n");
    // The third rotation moves "two" over the old file that held "one", which is how the count
    // stays at two.
    run_writing(dir, "three\n");
    EXPECT_EQ(read(dir / "oru.log"), "three\n");
    EXPECT_EQ(read(dir / "oru.old.log"), "two\n");
    EXPECT_EQ(files_in(dir), 2u);
    fs::remove_all(dir.parent_path().parent_path());
}

TEST(LogFiles, FolderThatCannotBeMadeGivesNoFile) {
    // The kernel lets nobody create folders under /proc, not even root, so the failure doesn't
    // depend on who runs the test.
    EXPECT_EQ(oru::desktop::rotate_log_files("/proc/oru-cannot-exist/Oru/logs"), -1);
}

// A whole start of the program's logging: standard error replaced for the test (by a
// file, a pipe's stand-in, or a terminal) and the user's folders pointed at a fresh
// place; both are put back afterwards.
class StartLogging : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Only variables that are set get saved. TearDown unsets both first, so one that was
        // missing before is missing again afterwards.
        for (const char* name : {"XDG_STATE_HOME", "HOME"})
            if (const char* v = std::getenv(name)) saved_env_.emplace_back(name, v);
        ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
        // Buffered text is flushed before the descriptor changes, or it would come out in the
        // test's file.
        std::fflush(stderr);
        saved_stderr_ = ::dup(STDERR_FILENO);
        ASSERT_GE(saved_stderr_, 0);
    }
    void TearDown() override {
        // The size bound is process-wide and would outlast this test, so it is reset while
        // standard error is still the test's own.
        oru::base::limit_log_file(0);
        std::fflush(stderr);
        ::dup2(saved_stderr_, STDERR_FILENO);
        ::close(saved_stderr_);
        for (const char* name : {"XDG_STATE_HOME", "HOME"}) ::unsetenv(name);
        for (const auto& [name, value] : saved_env_) ::setenv(name.c_str(), value.c_str(), 1);
        // Stays -1 unless the test asked for a terminal.
        if (master_ >= 0) ::close(master_);
        fs::remove_all(root_);
    }

    // Standard error becomes this file, which is no terminal (a start from the desktop).
    void stderr_to(const fs::path& file) {
        // O_TRUNC empties the file on each call, so a second call with the same path starts
        // afresh. The close-on-exec flag isn't copied by dup2, so standard error itself stays
        // inheritable.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Standard error becomes a terminal (a start from a console).
    void stderr_to_terminal() {
        // The controlling side stays open in master_ until TearDown, since closing it would hang
        // up the terminal. grantpt and unlockpt must come before the other side is opened, and
        // O_NOCTTY keeps it from becoming the process's controlling terminal.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        const int terminal = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        ::dup2(terminal, STDERR_FILENO);
        ::close(terminal);
        ASSERT_TRUE(::isatty(STDERR_FILENO));
    }
    // One run: logging started, a line logged, standard error flushed.
    static void run_logging(const std::string& line) {
        oru::desktop::start_logging();
        oru::base::logger("desktop::log_files_test")->warn("{}", line);
        // Without the flush the line could still sit in the buffer when the test reads the file.
        std::fflush(stderr);
    }

    // These three are built in the order they are declared, each from the one before, so they must
    // not be reordered.
    const fs::path root_ = fs::temp_directory_path() / ("oru-start-logging-" + std::to_string(::getpid()));
    const fs::path state_ = root_ / "state";
    const fs::path logs_ = state_ / "Oru" / "logs";
    std::vector<std::pair<std::string, std::string>> saved_env_;
    int saved_stderr_ = -1;
    int master_ = -1;
};

TEST_F(StartLogging, AWindowedStartWritesUnderLogsAndTheRunBeforeIsKept) {
    stderr_to(root_ / "unused");
    run_logging("the first run");
    // The first start sent the lines to its log file. Pointing standard error at a plain file
    // again gives the second start what a new process would find.
    stderr_to(root_ / "unused");
    run_logging("the second run");
    EXPECT_NE(read(logs_ / "oru.log").find("the second run"), std::string::npos);
    EXPECT_EQ(read(logs_ / "oru.log").find("the first run"), std::string::npos);
    EXPECT_NE(read(logs_ / "oru.old.log").find("the first run"), std::string::npos);
    EXPECT_EQ(files_in(logs_), 2u);
    EXPECT_EQ(read(root_ / "unused"), "") << "a line went to standard error instead of the file";
}

// A run that floods its file past the bound empties its own file and goes on; the
// previous run's file stays as that run left it.
TEST_F(StartLogging, ARunPastTheBoundKeepsThePreviousRunsFileWhole) {
    stderr_to(root_ / "unused");
    run_logging("the previous run");
    // Read before the second start, which renames this file.
    const std::string previous = read(logs_ / "oru.log");
    stderr_to(root_ / "unused");
    oru::desktop::start_logging();
    auto log = oru::base::logger("desktop::log_files_test");
    const std::string filler(1000, 'f');
    // Enough 1000-byte fillers to reach the bound, plus 4096 more, which is about 4 MB past it.
    const auto lines = oru::desktop::kLogFileMaxBytes / filler.size() + 4096;
    for (std::uint64_t i = 0; i < lines; ++i) log->warn("line {} {}", i, filler);
    log->warn("the last line");
    std::fflush(stderr);

    const auto kept = read(logs_ / "oru.old.log");
    // Compared inside EXPECT_TRUE so that a failure prints sizes and not the whole contents.
    EXPECT_TRUE(kept == previous) << "the previous run's file holds " << kept.size() << " bytes, not its "
                                  << previous.size();
    EXPECT_EQ(files_in(logs_), 2u);
    const auto text = read(logs_ / "oru.log");
    // The bound, plus what is written between two looks at the size.
    EXPECT_LE(text.size(), oru::desktop::kLogFileMaxBytes + 256 * 1024) << "the file grew past its bound";
    // The notice shows that the file was really emptied, and the last line that logging went on
    // after it.
    EXPECT_NE(text.find("emptied, earlier lines dropped"), std::string::npos);
    EXPECT_NE(text.find("the last line"), std::string::npos);
}

TEST_F(StartLogging, ATerminalStartLeavesTheFilesUntouched) {
    // The files are made by hand, so a rotation would show as changed contents even if the count
    // stayed at two.
    fs::create_directories(logs_);
    std::ofstream(logs_ / "oru.log") << "this run's predecessor\n";
    std::ofstream(logs_ / "oru.old.log") << "the one before\n";
    stderr_to_terminal();
    run_logging("on the terminal");
    EXPECT_EQ(read(logs_ / "oru.log"), "this run's predecessor\n");
    EXPECT_EQ(read(logs_ / "oru.old.log"), "the one before\n");
    EXPECT_EQ(files_in(logs_), 2u);
}

// Without a place for the files the lines stay on standard error and the start goes on.
TEST_F(StartLogging, WithoutAPlaceForTheFilesTheLinesStayOnStandardError) {
    // An ordinary file used as the state folder: no folder can be created beneath it, whatever the
    // permissions.
    std::ofstream(root_ / "a-file") << "not a folder\n";
    const struct Case {
        const char* name;
        std::optional<fs::path> state_home;
        std::optional<fs::path> home;
    } cases[] = {
        {"a state folder that cannot be made", root_ / "a-file", std::nullopt},
        {"no state folder and no home", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unsetenv("XDG_STATE_HOME");
        ::unsetenv("HOME");
        if (c.state_home) ::setenv("XDG_STATE_HOME", c.state_home->c_str(), 1);
        if (c.home) ::setenv("HOME", c.home->c_str(), 1);
        const auto err = root_ / "stderr";
        // Emptied for each case, so the second can't pass on lines the first one left.
        stderr_to(err);
        run_logging(std::string("lines kept with ") + c.name);
        EXPECT_NE(read(err).find(std::string("lines kept with ") + c.name), std::string::npos) << read(err);
    }
    // Neither case points at state_, so a folder here would mean the start used a path remembered
    // from SetUp.
    EXPECT_FALSE(fs::exists(logs_));
}

}  // namespace
