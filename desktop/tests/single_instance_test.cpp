#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>

#include "oru/desktop/single_instance.hpp"

namespace fs = std::filesystem;
using namespace oru::desktop;

namespace {

fs::path fresh_dir(const std::string& name) {
    auto dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(SingleInstance, HandoverMessageRoundTrips) {
    const std::vector<std::string> args = {"/usr/bin/oru", "vell://invite/a b", "quote\"and\nnewline", ""};
    const std::string line = encode_handover(args);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the arguments hold
    EXPECT_EQ(decode_handover(line), args);
}

TEST(SingleInstance, MalformedHandoverIsRefused) {
    for (const char* bad : {"", "{}", "[1]", "[\"a\",", "\"a\""}) EXPECT_FALSE(decode_handover(bad)) << bad;
}

TEST(SingleInstance, KeyedPerDataFolder) {
    auto a = instance_key("/run/u", "/home/u/.config/Oru");
    auto b = instance_key("/run/u", "/home/u/.config/Oru/");
    auto c = instance_key("/run/u", "/tmp/other");
    EXPECT_EQ(a.socket_path, b.socket_path);
    EXPECT_NE(a.socket_path, c.socket_path);
    EXPECT_NE(a.lock_path, a.socket_path);
}

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
    const auto dir = fresh_dir("oru-instance");
    const auto key = instance_key(dir, dir / "data");
    auto first = become_primary(key);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first->has_value());

    auto second = become_primary(key);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());  // the lock is taken

    const std::vector<std::string> args = {"oru", "vell://x"};
    auto sent = std::async(std::launch::async, [&] { return hand_over(key, args, std::chrono::seconds(5)); });
    pollfd p{(*first)->listen_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ((*first)->accept_handover(), args);
    EXPECT_TRUE(sent.get());

    // Once the first ends, a new start becomes the first again.
    first->reset();
    auto again = become_primary(key);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->has_value());
    fs::remove_all(dir);
}

TEST(SingleInstance, HandoverWithNobodyListeningFailsWithinItsTime) {
    const auto dir = fresh_dir("oru-instance-none");
    const auto key = instance_key(dir, dir / "data");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(hand_over(key, {"oru"}, std::chrono::milliseconds(200)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    fs::remove_all(dir);
}

// A process that opens `file`, says so on a pipe, and keeps it open for `hold_ms`.
struct Holder {
    pid_t pid = -1;
    Holder(const fs::path& file, int hold_ms) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd < 0 || ::write(ready[1], "x", 1) != 1) ::_exit(1);
            const timespec hold{hold_ms / 1000, (hold_ms % 1000) * 1000000L};
            ::nanosleep(&hold, nullptr);
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        if (pid < 0 || ::read(ready[0], &byte, 1) != 1) pid = -1;
        ::close(ready[0]);
    }
    ~Holder() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST(WebStorageHandover, WaitsForTheLastRunsProcessesToLetGoOfTheFolder) {
    const auto dir = fresh_dir("oru-storage-release");
    fs::create_directories(dir / "data" / "storage");
    fs::create_directories(dir / "data-other");
    { std::ofstream(dir / "data" / "storage" / "local.db") << "x"; }
    { std::ofstream(dir / "data-other" / "file") << "x"; }
    using std::chrono::milliseconds;

    // Nobody holds it: no wait.
    auto free = wait_until_folder_released(dir / "data", milliseconds(2000));
    ASSERT_TRUE(free.has_value());
    EXPECT_LT(*free, milliseconds(500));

    // A folder whose name only begins like it is another folder.
    {
        Holder other(dir / "data-other" / "file", 5000);
        ASSERT_GT(other.pid, 0);
        EXPECT_FALSE(folder_held_by_others(dir / "data"));
        EXPECT_TRUE(folder_held_by_others(dir / "data-other"));
    }

    // Held for 400 ms: the wait ends when the holder does (an ended process that is
    // not reaped yet holds nothing).
    {
        Holder holder(dir / "data" / "storage" / "local.db", 400);
        ASSERT_GT(holder.pid, 0);
        EXPECT_TRUE(folder_held_by_others(dir / "data"));
        auto waited = wait_until_folder_released(dir / "data", milliseconds(10000));
        ASSERT_TRUE(waited.has_value());
        EXPECT_GE(*waited, milliseconds(200));
        EXPECT_LT(*waited, milliseconds(8000));
    }

    // Held past the bound: the start goes on after the bound, and says so.
    {
        Holder holder(dir / "data" / "storage" / "local.db", 20000);
        ASSERT_GT(holder.pid, 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(wait_until_folder_released(dir / "data", milliseconds(300)).has_value());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, milliseconds(300));
        EXPECT_LT(took, milliseconds(5000));
    }
    fs::remove_all(dir);
}

}  // namespace
