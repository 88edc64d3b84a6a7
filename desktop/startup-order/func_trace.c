// Built into the program with -finstrument-functions for make-order only: writes each
// function's address the first time it runs, in order, to ORU_TRACE_DIR/<pid>. The
// first record is this hook's own address, from which the load address follows.
// The bench starts the program with an environment of its own, hence a fixed folder.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#define SLOTS (1u << 22)
static uintptr_t seen[SLOTS];
static int out = -2;
static volatile int busy;

__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void* site) {
    (void)site;
    const uintptr_t address = (uintptr_t)fn;
    uint32_t slot = (uint32_t)((address * 0x9E3779B97F4A7C15ull) >> 40) & (SLOTS - 1);
    while (__sync_lock_test_and_set(&busy, 1)) {}
    for (; seen[slot] != address; slot = (slot + 1) & (SLOTS - 1)) {
        if (seen[slot] == 0) {
            seen[slot] = address;
            if (out == -2) {
                char path[512] = ORU_TRACE_DIR "/";
                char digits[16];
                int n = 0;
                for (unsigned pid = (unsigned)getpid(); pid || !n; pid /= 10) digits[n++] = (char)('0' + pid % 10);
                size_t at = strlen(path);
                while (n && at + 1 < sizeof path) path[at++] = digits[--n];
                path[at] = 0;
                out = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
                const uintptr_t self = (uintptr_t)&__cyg_profile_func_enter;
                if (out >= 0 && write(out, &self, sizeof self) < 0) out = -1;
            }
            if (out >= 0 && write(out, &address, sizeof address) < 0) out = -1;
            break;
        }
    }
    __sync_lock_release(&busy);
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void* fn, void* site) {
    (void)fn;
    (void)site;
}
