/*
 * Finds the machine's display adapters, opens a device on the best one of a vendor, and gives the
 * encoders their clock, their short wait and the H.264 level they need. Enumeration and device
 * creation go through an AdapterSystem, and timing goes through an EncoderClock; both are
 * process-wide and replaceable. Each sits behind its own mutex and is copied out under the lock,
 * and the copy is called after the lock is released. A replacement therefore takes effect from the
 * next call and does not disturb one already running.
 */
#include "oru/video_codecs/adapters.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace oru::video_codecs {

namespace {

std::mutex system_mutex;
// Built on first use. The reference may be used only while system_mutex is held.
AdapterSystem& current_system() {
    static AdapterSystem system = linux_adapter_system();
    return system;
}

AdapterSystem snapshot() {
    std::lock_guard lock(system_mutex);
    return current_system();
}

// Base 0 lets one reader take both sysfs forms, "0x1002" as hexadecimal and "8192" as decimal. A
// missing or empty file reads as 0.
std::uint64_t read_number(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text)) return 0;
    return std::strtoull(text.c_str(), nullptr, 0);
}

// The CUDA driver, loaded at run time; a context per device asked for.
GraphicsDevice cuda_context(int ordinal, std::int32_t* status) {
    using Init = int (*)(unsigned);
    using DeviceGet = int (*)(int*, int);
    using CtxCreate = int (*)(void**, unsigned, int);
    using CtxDestroy = int (*)(void*);
    // Loaded at most once per process; a failed load is remembered too, so later calls fail at
    // once.
    static void* library = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        *status = kAdapterNotFound;
        return nullptr;
    }
    auto init = reinterpret_cast<Init>(dlsym(library, "cuInit"));
    auto device_get = reinterpret_cast<DeviceGet>(dlsym(library, "cuDeviceGet"));
    auto create = reinterpret_cast<CtxCreate>(dlsym(library, "cuCtxCreate_v2"));
    auto destroy = reinterpret_cast<CtxDestroy>(dlsym(library, "cuCtxDestroy_v2"));
    if (init == nullptr || device_get == nullptr || create == nullptr || destroy == nullptr) {
        *status = kAdapterNotFound;
        return nullptr;
    }
    int device = 0;
    void* context = nullptr;
    // The first CUDA call that fails ends the work, and its own code goes out through status.
    if (int code = init(0); code != 0) return *status = code, nullptr;
    if (int code = device_get(&device, ordinal); code != 0) return *status = code, nullptr;
    if (int code = create(&context, 0, device); code != 0) return *status = code, nullptr;
    *status = 0;
    // The deleter keeps cuCtxDestroy_v2 for later, which works because the library is never
    // unloaded.
    return GraphicsDevice(context, [destroy](void* made) { destroy(made); });
}

}  // namespace

AdapterSystem linux_adapter_system() {
    AdapterSystem system;
    system.enumerate = [] {
        std::vector<GraphicsAdapter> adapters;
        std::error_code error;
        std::vector<std::filesystem::path> devices;
        // With the error code, a directory that cannot be opened gives an empty list instead of an
        // exception.
        for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/pci/devices", error)) {
            devices.push_back(entry.path());
        }
        // Directory order is unspecified. Sorting by path keeps the "#n" choice and ties on memory
        // the same from run to run.
        std::sort(devices.begin(), devices.end());
        for (const auto& device : devices) {
            // The class number has three bytes with the base class on top: 0x030200 >> 16 is 0x03,
            // so 3D controllers pass as well as VGA ones.
            if ((read_number(device / "class") >> 16) != 0x03) continue;  // display controllers
            GraphicsAdapter adapter;
            adapter.vendor_id = static_cast<std::uint32_t>(read_number(device / "vendor"));
            // Stays 0 where the driver does not publish this file, and such adapters then tie in
            // the choice by memory.
            adapter.dedicated_memory = read_number(device / "mem_info_vram_total");
            adapter.description = "PCI " + device.filename().string();
            adapters.push_back(adapter);
        }
        return adapters;
    };
    system.create_device = [](const GraphicsAdapter& adapter, int vendor_index, bool,
                              std::int32_t* status) -> GraphicsDevice {
        if (adapter.vendor_id == 0x10DE) return cuda_context(vendor_index, status);
        // Other vendors' runtimes pick their own device on Linux: the token names the adapter.
        *status = 0;
        return std::make_shared<GraphicsAdapter>(adapter);
    };
    return system;
}

void set_adapter_system(AdapterSystem system) {
    std::lock_guard lock(system_mutex);
    // Only enumerate decides whether the system counts as set, so a replacement has to bring
    // create_device along with it.
    current_system() = system.enumerate ? std::move(system) : linux_adapter_system();
}

AdapterSystem current_adapter_system() { return snapshot(); }

bool has_dxgi_vendor(std::uint32_t vendor) {
    auto system = snapshot();
    for (const auto& adapter : system.enumerate()) {
        if (!adapter.software && adapter.vendor_id == vendor) return true;
    }
    return false;
}

// A variable such as "#1" takes the vendor's second adapter, and an index past the end fails
// without falling back. Any other value, or none, takes the adapter with the most memory: with 8,
// 24 and 24 GB the strict comparison keeps index 1.
std::int32_t pick_dxgi_adapter(std::uint32_t vendor, const char* variable, GraphicsDevice* device, std::string* name) {
    auto system = snapshot();
    long wanted = -1;
    if (variable != nullptr) {
        if (const char* value = std::getenv(variable); value != nullptr && value[0] == '#') {
            wanted = std::strtol(value + 1, nullptr, 10);
        }
    }
    const GraphicsAdapter* chosen = nullptr;
    int chosen_index = -1;
    int count = 0;
    // Has to live until the end of the function, since chosen points into it.
    const auto adapters = system.enumerate();
    for (const auto& adapter : adapters) {
        if (adapter.software || adapter.vendor_id != vendor) continue;
        if (wanted >= 0) {
            if (count == wanted) chosen = &adapter, chosen_index = count;
        } else if (chosen == nullptr || adapter.dedicated_memory > chosen->dedicated_memory) {
            chosen = &adapter;
            chosen_index = count;
        }
        ++count;
    }
    if (chosen == nullptr) return kAdapterNotFound;
    std::int32_t status = 0;
    GraphicsDevice made = system.create_device(*chosen, chosen_index, true, &status);
    if (!made) {
        made = system.create_device(*chosen, chosen_index, false, &status);
        // A null device with status 0 still becomes an error, because callers read 0 as success.
        if (!made) return status != 0 ? status : kAdapterNotFound;
    }
    if (device != nullptr) *device = std::move(made);
    if (name != nullptr) *name = chosen->description.substr(0, 127);
    return 0;
}

std::int32_t pick_amd_adapter(GraphicsDevice* device, std::string* name) {
    return pick_dxgi_adapter(0x1002, "ORU_AMF_ADAPTER", device, name);
}

std::int32_t pick_nvidia_adapter(GraphicsDevice* device, std::string* name) {
    return pick_dxgi_adapter(0x10DE, "ORU_NVENC_ADAPTER", device, name);
}

namespace {
std::mutex clock_mutex;
EncoderClock& current_clock() {
    static EncoderClock clock;
    return clock;
}
EncoderClock clock_snapshot() {
    std::lock_guard lock(clock_mutex);
    return current_clock();
}
}  // namespace

void set_encoder_clock(EncoderClock clock) {
    std::lock_guard lock(clock_mutex);
    current_clock() = std::move(clock);
}

std::int64_t monotonic_us() {
    // A clock without now_us falls through to the steady clock; the two functions are replaced
    // independently.
    if (auto clock = clock_snapshot(); clock.now_us) return clock.now_us();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void short_wait() {
    if (auto clock = clock_snapshot(); clock.short_wait) return clock.short_wait();
    // A high-resolution sleep of half a millisecond; the kernel's timer slack is small.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
}

int min_h264_level(int width, int height, int fps) {
    struct Row {
        int level;
        int max_fs;
        int max_mbps;
    };
    static constexpr Row kRows[] = {{31, 3600, 108000},  {32, 5120, 216000},  {40, 8192, 245760},  {42, 8704, 522240},
                                    {50, 22080, 589824}, {51, 36864, 983040}, {52, 36864, 2073600}};
    // Sizes round up to whole 16x16 macroblocks. 1920x1080 gives 120 * 68 = 8160, and at 60 fps
    // 489600 per second: level 40 has room for the frame but not the rate, so the answer is 42.
    const int macroblocks = ((width + 15) / 16) * ((height + 15) / 16);
    const long long rate = static_cast<long long>(macroblocks) * std::max(fps, 1);
    // Rows run from the lowest level up, so the first that fits is the smallest. Nothing below 31
    // is returned, and sizes beyond the table get 52.
    for (const auto& row : kRows) {
        if (macroblocks <= row.max_fs && rate <= row.max_mbps) return row.level;
    }
    return 52;
}

}  // namespace oru::video_codecs
