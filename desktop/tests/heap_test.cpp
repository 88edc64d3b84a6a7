#include "oru/desktop/heap.hpp"

#include "held_heap.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A sanitizer brings its own allocator: glibc's arenas are not the heap there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORU_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ORU_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__GLIBC__) && !defined(ORU_OWN_ALLOCATOR)
constexpr bool glibc_heap = true;
#else
constexpr bool glibc_heap = false;
#endif

constexpr int busy_threads = 16;

// Threads that are all alive at once, each allocating and freeing as a call's
// threads do (small and large blocks), so that each meets the others' arenas in use;
// then the process's arena count. None ends before all have done their work: a
// thread that ends hands its arena to the next one that starts, and on one or two
// cores the threads would otherwise run one after the other through a single arena.
std::size_t arenas_after_busy_threads() {
    std::barrier all_started(busy_threads);
    std::barrier all_done(busy_threads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < busy_threads; ++t)
        threads.emplace_back([&all_started, &all_done] {
            all_started.arrive_and_wait();
            for (int round = 0; round < 200; ++round) {
                std::vector<void*> blocks;
                for (std::size_t size = 16; size <= 64 * 1024; size *= 4) blocks.push_back(std::malloc(size));
                for (void* b : blocks) std::free(b);
            }
            all_done.arrive_and_wait();
        });
    threads.clear();
    return oru::desktop::heap_arena_count();
}

// Each case runs in a process of its own: arenas, once made, last as long as the process.
class HeapArenas : public ::testing::Test {
protected:
    void SetUp() override {
        if (!glibc_heap) GTEST_SKIP() << "the heap is not glibc's";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(HeapArenas, BoundedThreadsShareTheBound) {
    EXPECT_EXIT(
        {
            oru::desktop::bound_heap_arenas();
            const auto arenas = arenas_after_busy_threads();
            std::_Exit(arenas >= 1 && arenas <= oru::desktop::heap_arenas ? 0 : static_cast<int>(arenas));
        },
        ::testing::ExitedWithCode(0), "");
}

// Without the bound the same threads make many more arenas: the case above shows
// the bound, not a load too light to need a second arena.
TEST_F(HeapArenas, UnboundedThreadsMakeTheirOwn) {
    EXPECT_EXIT(
        {
            const auto arenas = arenas_after_busy_threads();
            std::_Exit(arenas > static_cast<std::size_t>(oru::desktop::heap_arenas) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The release gives back the pages a freed large block left with the process.
TEST_F(HeapArenas, AFreedLargeBlocksPagesGoBackOnRelease) {
    EXPECT_EXIT(
        {
            const oru::desktop::test::HeldFreedBlock block;
            // 2: the freed block's pages were not kept (the case shows nothing); 1: not given back
            if (!block.kept()) std::_Exit(2);
            oru::desktop::release_free_heap();
            std::_Exit(block.given_back() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
