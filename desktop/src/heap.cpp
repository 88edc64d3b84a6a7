#include "oru/desktop/heap.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace oru::desktop {

void bound_heap_arenas() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, heap_arenas);
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

std::size_t heap_arena_count() {
#if defined(__GLIBC__)
    // malloc_info writes one <heap nr="..."> element per arena.
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) return 0;
    const bool written = malloc_info(0, out) == 0;
    std::fclose(out);
    std::size_t count = 0;
    if (written) {
        const std::string_view all(text, size);
        for (auto at = all.find("<heap nr="); at != std::string_view::npos; at = all.find("<heap nr=", at + 1)) ++count;
    }
    std::free(text);
    return count;
#else
    return 0;
#endif
}

}  // namespace oru::desktop
