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

void run_writing(const fs::path& dir, const std::string& text) {
    int fd = oru::desktop::rotate_log_files(dir);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LogFiles, ThreeRunsLeaveTheLastTwo) {
    const auto dir = fs::temp_directory_path() / ("oru-logs-" + std::to_string(::getpid())) / "Oru";
    fs::remove_all(dir.parent_path());
    run_writing(dir, "one\n");
    run_writing(dir, "two\n");
    run_writing(dir, "three\n");
    EXPECT_EQ(read(dir / "oru.log"), "three\n");
    EXPECT_EQ(read(dir / "oru.old.log"), "two\n");
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 2u);
    fs::remove_all(dir.parent_path());
}

TEST(LogFiles, FolderThatCannotBeMadeGivesNoFile) {
    EXPECT_EQ(oru::desktop::rotate_log_files("/proc/oru-cannot-exist/Oru"), -1);
}

// A run that logs into its file keeps it near its size limit while it runs, not only
// at the next start: past the limit the file is rotated as at start-up, so the lines
// that led up to it stay in the previous file and none is lost between the two.
TEST(LogFiles, ARunRotatesItsFileAtTheLimitWhileItRuns) {
    const auto state = fs::temp_directory_path() / ("oru-log-run-" + std::to_string(::getpid()));
    fs::remove_all(state);
    const char* old_state = std::getenv("XDG_STATE_HOME");
    const std::optional<std::string> saved_state = old_state ? std::optional<std::string>(old_state) : std::nullopt;
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    // Standard error is no terminal, as in a run started from the desktop.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ::dup2(null, STDERR_FILENO);
    ::close(null);

    oru::desktop::start_logging();
    auto log = oru::base::logger("desktop::log_files_test");
    const std::string filler(1000, 'f');
    const auto lines = oru::desktop::kLogFileMaxBytes / filler.size() + 4096;
    for (std::uint64_t i = 0; i < lines; ++i) log->warn("line {} {}", i, filler);
    log->warn("the last line");
    oru::base::limit_log_file(0);
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    if (saved_state)
        ::setenv("XDG_STATE_HOME", saved_state->c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");

    const auto folder = state / "Oru";
    std::error_code ec, old_ec;
    const auto size = fs::file_size(folder / "oru.log", ec);
    const auto old_size = fs::file_size(folder / "oru.old.log", old_ec);
    const auto text = read(folder / "oru.log");
    const auto old_text = read(folder / "oru.old.log");
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(folder)) ++files;
    fs::remove_all(state);
    ASSERT_FALSE(ec) << "no log file was written: " << ec.message();
    ASSERT_FALSE(old_ec) << "the full file was not kept: " << old_ec.message();
    EXPECT_EQ(files, 2u);
    // The limit, plus what is written between two looks at the size.
    EXPECT_LE(size, oru::desktop::kLogFileMaxBytes + 256 * 1024) << "the file grew past its limit while running";
    EXPECT_LE(old_size, oru::desktop::kLogFileMaxBytes + 256 * 1024);
    EXPECT_GE(old_size, oru::desktop::kLogFileMaxBytes) << "rotated before the limit";
    EXPECT_NE(text.find("earlier lines are in the previous file"), std::string::npos);
    EXPECT_NE(text.find("the last line"), std::string::npos);
    // The previous file's last line and the fresh file's first are consecutive.
    const auto number_after = [](const std::string& t, std::size_t at) {
        return std::stoull(t.substr(at + std::string_view(" line ").size()));
    };
    const auto last_old = old_text.rfind(" line ");
    const auto first_new = text.find(" line ");
    ASSERT_NE(last_old, std::string::npos);
    ASSERT_NE(first_new, std::string::npos);
    EXPECT_EQ(number_after(old_text, last_old) + 1, number_after(text, first_new));
    EXPECT_EQ(old_text.find(" line 0 "), old_text.find(" line ")) << "the previous file lost the run's first lines";
}

}  // namespace
