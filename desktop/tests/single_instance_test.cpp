/*
 * Checks how one running instance per data folder is kept and how a later start passes its
 * arguments on. become_primary either yields the listening instance or reports the lock as taken,
 * and hand_over then sends the arguments to the holder of the same key. The tests that touch the
 * disk work in their own temporary folder.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "oru/desktop/single_instance.hpp"

namespace fs = std::filesystem;
using namespace oru::desktop;

namespace {

// The process id keeps parallel test runs apart; remove_all clears what an earlier run with the
// same id may have left.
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
    // In turn: empty input, an object, an array holding a non-string, a cut-off array and a bare
    // string.
    for (const char* bad : {"", "{}", "[1]", "[\"a\",", "\"a\""}) EXPECT_FALSE(decode_handover(bad)) << bad;
}

TEST(SingleInstance, KeyedPerDataFolder) {
    auto a = instance_key("/run/u", "/home/u/.config/Oru");
    // The trailing slash must not matter, or one folder could get two instances.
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
    // Two layers: the outer result holds a value because nothing failed, and the empty inner one
    // means another holder has the lock.
    EXPECT_FALSE(second->has_value());  // the lock is taken

    const std::vector<std::string> args = {"oru", "vell://x"};
    // Runs on its own thread so this one can poll and accept meanwhile. If an ASSERT leaves early,
    // the future's destructor waits for the thread, which keeps `key` and `args` valid for its
    // references.
    auto sent = std::async(std::launch::async, [&] { return hand_over(key, args, std::chrono::seconds(5)); });
    pollfd p{(*first)->listen_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ((*first)->accept_handover(), args);
    EXPECT_TRUE(sent.get());

    // Once the first ends, a new start becomes the first again.
    first->reset();
    // The reset emptied only the inner value, and destroying it must release the lock for this
    // call to succeed.
    auto again = become_primary(key);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->has_value());
    fs::remove_all(dir);
}

TEST(SingleInstance, HandoverWithNobodyListeningFailsWithinItsTime) {
    const auto dir = fresh_dir("oru-instance-none");
    const auto key = instance_key(dir, dir / "data");
    const auto start = std::chrono::steady_clock::now();
    // No primary was ever made for this key, so the result must be false; the 2s bound leaves
    // slack over the 200ms allowed.
    EXPECT_FALSE(hand_over(key, {"oru"}, std::chrono::milliseconds(200)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    fs::remove_all(dir);
}

}  // namespace
