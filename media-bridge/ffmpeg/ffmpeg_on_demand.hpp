#pragma once

#include <atomic>
#include <mutex>

namespace oru::media_bridge::ffmpeg {

// The FFmpeg libraries the stand-ins load, by the major versions built against.
extern const char* const codec_library;
extern const char* const util_library;

// A shared library opened on its first use, once, and never closed (the functions
// found in it may be held by threads until the process ends).
class OnDemandLibrary {
public:
    explicit OnDemandLibrary(const char* name);
    OnDemandLibrary(const OnDemandLibrary&) = delete;
    OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;

    // The named symbol, opening the library first if no call has; null when the
    // library cannot be opened (said once on standard error) or lacks the symbol.
    void* symbol(const char* name);
    // Whether an earlier call opened it.
    bool loaded() const;

private:
    const char* name_;
    std::once_flag opened_;
    std::atomic<void*> handle_ = nullptr;
};

}  // namespace oru::media_bridge::ffmpeg
