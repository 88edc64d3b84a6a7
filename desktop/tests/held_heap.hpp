// A freed block whose pages the heap keeps: what a release of the heap's free pages
// has to give back.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "../page/anonymous_memory.hpp"

namespace oru::desktop::test {

using oru::desktop::page::anonymous_kib;

// Once a large block mapped on its own has been freed, glibc takes blocks up to its
// size from the arena, and their pages stay with the process when they are freed too
// (a large answer to the page made again, the start-up's copies).
class HeldFreedBlock {
public:
    static constexpr long shown_kib = 20 * 1024;  // what a release must give back to count

    HeldFreedBlock() {
        constexpr std::size_t size = std::size_t{24} << 20;
        void* first = std::malloc(size);
        std::memset(first, 1, size);
        std::free(first);
        start_ = anonymous_kib();
        void* again = std::malloc(size);
        std::memset(again, 1, size);
        // Keeps the freed block off the top of the arena, which is trimmed by itself.
        after_ = std::malloc(64);
        std::free(again);
        held_ = anonymous_kib();
    }
    ~HeldFreedBlock() { std::free(after_); }
    HeldFreedBlock(const HeldFreedBlock&) = delete;
    HeldFreedBlock& operator=(const HeldFreedBlock&) = delete;

    // Whether the freed block's pages stayed with the process (else the case shows nothing).
    bool kept() const { return held_ - start_ >= shown_kib; }
    bool given_back() const { return held_ - anonymous_kib() >= shown_kib; }
    long held() const { return held_; }

private:
    long start_ = 0;
    long held_ = 0;
    void* after_ = nullptr;
};

}  // namespace oru::desktop::test
