#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace oru::media_bridge::ffmpeg {

// The FFmpeg libraries the stand-ins load, by the major versions built against.
extern const char* const codec_library;
extern const char* const util_library;

// Opens the shared library `name`; null when it cannot, with the reason in `why`.
using Opener = void* (*)(const char* name, std::string& why);
// dlopen.
void* open_library(const char* name, std::string& why);

struct Functions;

// FFmpeg's two libraries and every function the stand-ins forward to, loaded together
// on the first use: either all of them are there or none is used. Loaded once, by
// whichever thread asks first (the others wait for its answer); a failure is said in
// one line of the program's log naming the library. Never closed: the functions found
// may be held by threads until the process ends.
class Libraries {
public:
    explicit Libraries(Opener open = open_library);
    ~Libraries();
    Libraries(const Libraries&) = delete;
    Libraries& operator=(const Libraries&) = delete;

    // Whether FFmpeg could be loaded with every function; loads it on the first call.
    bool available();
    // The functions; null when FFmpeg is not available. Loads it on the first call.
    const Functions* functions();
    // Opens the libraries with `open` instead, when nothing has loaded them yet; false
    // (and nothing changed) when they were already loaded or tried.
    bool open_with(Opener open);

private:
    void load();

    std::mutex mutex_;
    Opener open_;
    std::atomic<bool> tried_ = false;
    std::unique_ptr<Functions> functions_;
};

// The process's FFmpeg, the one the stand-ins call into.
Libraries& process_libraries();

// Whether H.264 can be decoded through FFmpeg in this process (loads it on the first call).
inline bool available() { return process_libraries().available(); }

}  // namespace oru::media_bridge::ffmpeg
