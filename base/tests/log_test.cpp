#include "oru/base/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Standard error sent to a file of the test's own, as the program's is to its log
// file; put back by `restore` or at the end, when the file goes too.
struct StderrInFile {
    std::filesystem::path path;
    int saved = -1;

    explicit StderrInFile(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".log")) {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (file < 0) return;
        std::fflush(stderr);
        saved = ::dup(STDERR_FILENO);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StderrInFile() {
        restore();
        std::filesystem::remove(path);
    }
    bool open() const { return saved >= 0; }
    std::string read() const {
        std::ifstream in(path);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    }
    void restore() {
        if (saved < 0) return;
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        saved = -1;
    }
};

TEST(LogLevel, NamesMapToLevelsAndUnknownFallsBackToInfo) {
    struct Case {
        const char* text;
        spdlog::level::level_enum level;
    };
    const Case cases[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
        {"", spdlog::level::info},       {"LOUD", spdlog::level::info},
    };
    for (const auto& c : cases) EXPECT_EQ(oru::base::parse_log_level(c.text), c.level) << c.text;
}

TEST(Logger, SameTargetGivesSameLogger) {
    auto a = oru::base::logger("client_core::gateway");
    auto b = oru::base::logger("client_core::gateway");
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->name(), "client_core::gateway");
}

TEST(LogFileLimit, AFloodOfLinesKeepsTheFileNearItsLimitAndTheLatestLines) {
    StderrInFile err("oru-log-limit");
    ASSERT_TRUE(err.open());
    constexpr std::uint64_t limit = 256 * 1024;
    oru::base::limit_log_file(limit);
    auto log = oru::base::logger("base::log_limit_test");
    const std::string filler(1000, 'f');
    for (int i = 0; i < 20000; ++i) log->warn("line {} {}", i, filler);
    log->warn("the last line");
    oru::base::limit_log_file(0);
    err.restore();

    const auto size = std::filesystem::file_size(err.path);
    const std::string text = err.read();
    // The limit, plus what is written between two looks at the size.
    EXPECT_LE(size, limit + 80 * 1024);
    EXPECT_NE(text.find("log file passed 262144 bytes: emptied, earlier lines dropped"), std::string::npos);
    EXPECT_NE(text.find("the last line"), std::string::npos);
}

// Lines that other writers (the toolkit) put on standard error straight, with no line
// of ours after them, are bounded too; our next line comes after the note.
// `restarted`: logging was shut down and started again after the limit was set, as a
// program that logs again after its end does; the limit still holds for other writers.
void expect_a_flood_of_other_writers_bound(bool restarted) {
    SCOPED_TRACE(restarted ? "after a restart of logging" : "as set");
    StderrInFile err("oru-log-others");
    ASSERT_TRUE(err.open());
    constexpr std::uint64_t limit = 64 * 1024;
    oru::base::limit_log_file(limit);
    if (restarted) {
        oru::base::shutdown_logging();
        oru::base::init_logging();
    }
    const std::string line = "(toolkit:1): CRITICAL **: " + std::string(1000, 'c') + "\n";
    bool all_written = true;
    for (int i = 0; i < 1024; ++i)
        all_written = all_written && ::write(STDERR_FILENO, line.data(), line.size()) == ssize_t(line.size());
    const std::string note = "log file passed 65536 bytes: emptied, earlier lines dropped";
    const auto read = [&] { return err.read(); };
    // Bounded once the file holds the note and no more than the limit. Read whole: a
    // read that the file's emptying cut short (the flood's last lines still past the
    // limit) would hold the earlier note and look bounded.
    const auto bounded = [&] {
        const auto text = read();
        struct stat st {};
        return ::fstat(STDERR_FILENO, &st) == 0 && std::uint64_t(st.st_size) == text.size() &&
               text.find(note) != std::string::npos && text.size() <= limit;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bounded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool was_bounded = bounded();
    oru::base::logger("base::log_limit_test")->warn("a line of ours after the flood");
    std::fflush(stderr);
    const auto text = read();
    oru::base::limit_log_file(0);
    err.restore();
    ASSERT_TRUE(all_written);
    ASSERT_TRUE(was_bounded) << "the file holds " << text.size() << " bytes of the flood, past " << limit;
    const auto ours = text.find("a line of ours after the flood");
    ASSERT_NE(ours, std::string::npos) << "our line after the flood was lost";
    EXPECT_GT(ours, text.find(note));
}

TEST(LogFileLimit, AFloodOfOtherWritersLinesIsBoundToo) {
    for (const bool restarted : {false, true}) expect_a_flood_of_other_writers_bound(restarted);
}

// A writer past our logger that writes at a steady rate (as the toolkit does in a
// storm of warnings) finds the file within about its limit after every write, not up
// to a quarter of a second of its lines past it.
TEST(LogFileLimit, AnOtherWriterFindsTheFileBoundRightAfterItsWrites) {
    StderrInFile err("oru-log-steady");
    ASSERT_TRUE(err.open());
    constexpr std::uint64_t limit = 64 * 1024;
    oru::base::limit_log_file(limit);
    const std::string line = "(toolkit:1): WARNING **: " + std::string(996, 'w') + "\n";
    // 1 KiB a millisecond for 1.5 s: a quarter of a second of it is 250 KiB.
    constexpr std::uint64_t per_ms = 1024;
    constexpr auto run_for = std::chrono::milliseconds(1500);
    std::uint64_t written = 0;
    std::uint64_t largest = 0;
    bool all_written = true;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < run_for) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Catches up after a late wake, a few lines at a time, so the rate holds.
        for (int burst = 0; written < std::uint64_t(elapsed.count()) * per_ms && burst < 16; ++burst) {
            all_written = all_written && ::write(STDERR_FILENO, line.data(), line.size()) == ssize_t(line.size());
            written += line.size();
            struct stat st {};
            if (::fstat(STDERR_FILENO, &st) == 0) largest = std::max<std::uint64_t>(largest, st.st_size);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    oru::base::limit_log_file(0);
    err.restore();
    ASSERT_TRUE(all_written);
    ASSERT_GT(written, 4 * limit) << "the writer did not get far enough past the limit to tell";
    // The limit and the note, plus what a busy machine lets through before the thread
    // wakes (about 100 ms of the writer's lines).
    EXPECT_LE(largest, limit + 96 * 1024) << "after " << written << " bytes written";
}

}  // namespace
