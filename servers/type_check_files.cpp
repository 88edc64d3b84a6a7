// The sanitizer build's type check at a full file table (see below), for both stand-in
// servers: only in that build.

#ifdef ORU_TYPE_CHECK_NEEDS_FILES
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

// UBSan's type check (vptr), on meeting a type it has not checked before, reads the
// object's vtable through a pipe it opens; with no descriptor left it cannot, and
// reports the type as wrong, which ends the program. Tests fill the servers' file
// tables on purpose (their accept loops at the descriptor limit). So the program
// keeps two descriptors of its own for the check, taken first and so low in the
// table: the check's entry into the runtime goes through here, gives them back for
// the moment of the check and takes them again after. The check itself, and what it
// reports, is the runtime's as before.
namespace {
class CheckFiles {
public:
    CheckFiles() { take(); }
    void give_back() {
        for (int& end : ends_) {
            if (end >= 0) ::close(end);
            end = -1;
        }
    }
    void take() {
        if (::pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
    }
    std::mutex lock;

private:
    int ends_[2] = {-1, -1};
};

CheckFiles& check_files() {
    static CheckFiles files;
    return files;
}
// Taken before anything else the program opens.
[[maybe_unused]] const bool check_files_taken = (check_files(), true);
}  // namespace

extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, std::uintptr_t pointer, std::uintptr_t hash) {
    using Check = void (*)(void*, std::uintptr_t, std::uintptr_t);
    static const auto check =
        reinterpret_cast<Check>(::dlsym(RTLD_NEXT, "__ubsan_handle_dynamic_type_cache_miss_abort"));
    auto& files = check_files();
    std::lock_guard hold(files.lock);
    files.give_back();
    check(data, pointer, hash);
    files.take();
}
#endif
