#include "rtc_runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "rtc_base/checks.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"

namespace oru::media_bridge {

namespace {

// The engine's TLS support is process-wide: set up by the first runtime, cleaned up by
// the last. The lock and its condition are never destroyed: the last runtime may end on
// a thread of its own while the program's statics are taken down after the exit wait.
std::mutex& g_live_mutex = *new std::mutex;
std::condition_variable& g_live_changed = *new std::condition_variable;
int g_live = 0;

// Work handed to the engine's threads without waiting for it (a close, the end of a
// connection) may still be running when the program returns from main: the runtime
// it holds then ends meanwhile. The program's end waits for the last runtime to go, a
// short while at most, so none of it runs while the program's own objects are taken
// down.
constexpr auto kExitWait = std::chrono::seconds(3);

std::atomic<bool> g_ending{false};

void wait_for_runtimes_at_exit() {
    g_ending = true;
    std::unique_lock lock(g_live_mutex);
    g_live_changed.wait_for(lock, kExitWait, [] { return g_live == 0; });
}

}  // namespace

std::shared_ptr<RtcRuntime> RtcRuntime::create() {
    return std::shared_ptr<RtcRuntime>(new RtcRuntime, [](RtcRuntime* runtime) {
        if (runtime->on_own_thread())
            std::thread([runtime] { delete runtime; }).detach();
        else
            delete runtime;
    });
}

RtcRuntime::RtcRuntime() {
    RTC_LOG(LS_VERBOSE) << "RtcRuntime()";
    {
        std::lock_guard lock(g_live_mutex);
        if (g_live == 0) RTC_CHECK(rtc::InitializeSSL()) << "Failed to InitializeSSL()";
        ++g_live;
        static const bool waits_at_exit = std::atexit(wait_for_runtimes_at_exit) == 0;
        (void)waits_at_exit;
    }
    network_ = rtc::Thread::CreateWithSocketServer();
    network_->SetName("network_thread", nullptr);
    network_->Start();
    worker_ = rtc::Thread::Create();
    worker_->SetName("worker_thread", nullptr);
    worker_->Start();
    signaling_ = rtc::Thread::Create();
    signaling_->SetName("signaling_thread", nullptr);
    signaling_->Start();
}

RtcRuntime::~RtcRuntime() {
    RTC_LOG(LS_VERBOSE) << "~RtcRuntime()";
    worker_->Stop();
    signaling_->Stop();
    network_->Stop();
    tracks_.clear();
    signaling_.reset();
    worker_.reset();
    network_.reset();
    // Counted out only once nothing of it runs any more: the program's end waits for it.
    {
        std::lock_guard lock(g_live_mutex);
        if (--g_live == 0) RTC_CHECK(rtc::CleanupSSL()) << "Failed to CleanupSSL()";
    }
    g_live_changed.notify_all();
}

bool RtcRuntime::on_own_thread() const {
    return network_->IsCurrent() || worker_->IsCurrent() || signaling_->IsCurrent();
}

bool RtcRuntime::program_ending() { return g_ending.load(); }

int RtcRuntime::live_count() {
    std::lock_guard lock(g_live_mutex);
    return g_live;
}

}  // namespace oru::media_bridge
