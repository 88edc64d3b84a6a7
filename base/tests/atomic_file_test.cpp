/*
 * Checks atomic file replacement on a real file system: contents read back, the mode of a new
 * file, errors returned as values, and a reader racing several writers. Each test gets a fresh
 * directory that is removed afterwards, and listing it shows whether a temporary file stayed
 * behind.
 */
#include "oru/base/atomic_file.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using oru::base::read_file;
using oru::base::write_file_atomic;

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "oru-atomic-XXXXXX").string();
        // mkdtemp fills in the X's in place, so the string must be writable and then holds the
        // created path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error_code, a failed cleanup does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_)) found.push_back(entry.path().filename().string());
        return found;
    }
    fs::path dir_;
};

TEST_F(AtomicFile, WritesReplacesAndReadsBackLeavingNoTemporaryFile) {
    const auto target = dir_ / "session.json";
    ASSERT_TRUE(write_file_atomic(target, "first").has_value());
    EXPECT_EQ(read_file(target), "first");
    // The explicit length keeps the embedded zero byte; without it the string would end after "a".
    const std::string binary("a\0b\xff", 4);
    ASSERT_TRUE(write_file_atomic(target, binary).has_value());
    EXPECT_EQ(read_file(target), binary);
    ASSERT_TRUE(write_file_atomic(target, "").has_value());
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(names(), std::vector<std::string>{"session.json"});
}

TEST_F(AtomicFile, NewFileIsPrivateToItsOwner) {
    const auto target = dir_ / "preferences.json";
    ASSERT_TRUE(write_file_atomic(target, "{}").has_value());
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits, leaving read and write for the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AtomicFile, FailuresAreValuesWithTheSystemTextAndLeaveNothingBehind) {
    auto missing_folder = write_file_atomic(dir_ / "absent" / "file.json", "x");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing_folder.error().message(), "No such file or directory");

    fs::create_directory(dir_ / "folder");
    // The parent folder exists here, so the failure comes from the target itself.
    auto onto_folder = write_file_atomic(dir_ / "folder", "x");
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error(), std::errc::is_a_directory);
    EXPECT_EQ(names(), std::vector<std::string>{"folder"}) << "the temporary file was removed";

    auto unreadable = read_file(dir_ / "nothing.json");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(read_file(dir_ / "folder").error(), std::errc::is_a_directory);
}

TEST_F(AtomicFile, ConcurrentWritersAndAReaderOnlyEverSeeWholeContents) {
    constexpr int writers = 4;
    constexpr int writes = 15;
    const auto target = dir_ / "shared.json";
    auto content_of = [](int writer, int write) {
        // One repeated letter names the writer and the length names the write: writer 2, write 3
        // gives 20000 + 1994 + 3 = 21997 times 'c'. The step of 997 exceeds the 15 writes, so the
        // writers' length ranges never overlap.
        return std::string(20000 + writer * 997 + write, static_cast<char>('a' + writer));
    };
    // The file must exist before the reader starts, because a failed read counts as torn.
    ASSERT_TRUE(write_file_atomic(target, content_of(0, 0)).has_value());

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto seen = read_file(target);
            if (!seen || seen->empty()) {
                ++torn;
                continue;
            }
            const char c = seen->front();
            const int writer = c - 'a';
            // Mixed letters reveal a blend of two writers, a wrong length a cut file; for 'b' the
            // length must be 20997 to 21011.
            const bool whole = writer >= 0 && writer < writers && seen->find_first_not_of(c) == std::string::npos &&
                               seen->size() >= 20000u + writer * 997u && seen->size() < 20000u + writer * 997u + writes;
            if (!whole) ++torn;
        }
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < writes; ++i) {
                if (!write_file_atomic(target, content_of(w, i))) ++failures;
            }
        });
    }
    // Joining the writers before setting the flag keeps the reader checking until the last write.
    for (auto& t : threads) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(names(), std::vector<std::string>{"shared.json"});
}

}  // namespace
