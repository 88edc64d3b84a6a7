#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
