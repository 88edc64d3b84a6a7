#pragma once
// Graphics adapters for the hardware encoders: whether a vendor's adapter exists, and a
// device on the chosen one. Linux lists the PCI display controllers; an NVIDIA device is a
// CUDA context (the NVENC runtime's device on Linux).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace oru::video_codecs {

inline constexpr std::int32_t kAdapterNotFound = static_cast<std::int32_t>(0x887A0002);

struct GraphicsAdapter {
    std::uint32_t vendor_id = 0;
    std::uint64_t dedicated_memory = 0;
    bool software = false;
    std::string description;
    std::uint64_t luid = 0;  // the adapter's locally unique id, 0 when unknown
};

// An opaque device on one adapter; its deleter frees it.
using GraphicsDevice = std::shared_ptr<void>;

struct AdapterSystem {
    std::function<std::vector<GraphicsAdapter>()> enumerate;
    // The device on `adapter`, which is the `vendor_index`-th adapter of its vendor; a
    // non-zero status on failure.
    std::function<GraphicsDevice(const GraphicsAdapter& adapter, int vendor_index, bool video_support,
                                 std::int32_t* status)>
        create_device;
};

[[nodiscard]] AdapterSystem linux_adapter_system();
// Replaces the adapters seen (tests); an empty system restores the machine's.
void set_adapter_system(AdapterSystem system);
[[nodiscard]] AdapterSystem current_adapter_system();

[[nodiscard]] bool has_dxgi_vendor(std::uint32_t vendor);
// 0 and a device (and the adapter's name, at most 127 bytes) on success.
[[nodiscard]] std::int32_t pick_dxgi_adapter(std::uint32_t vendor, const char* variable, GraphicsDevice* device,
                                             std::string* name);
[[nodiscard]] std::int32_t pick_amd_adapter(GraphicsDevice* device, std::string* name);
[[nodiscard]] std::int32_t pick_nvidia_adapter(GraphicsDevice* device, std::string* name);

// Microseconds of a monotonic clock.
[[nodiscard]] std::int64_t monotonic_us();
// A wait of about half a millisecond, for encoders that poll their runtime.
void short_wait();

// The clock of the hardware encoders; tests put a manual one in. Empty members restore
// the machine's.
struct EncoderClock {
    std::function<std::int64_t()> now_us;
    std::function<void()> short_wait;
};
void set_encoder_clock(EncoderClock clock);
// The smallest H.264 level (31 = 3.1) that carries the frame size at the frame rate.
[[nodiscard]] int min_h264_level(int width, int height, int fps);

}  // namespace oru::video_codecs
