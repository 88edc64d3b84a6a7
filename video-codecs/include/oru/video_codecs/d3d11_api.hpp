#pragma once
// The few Direct3D 11 calls the NVENC encoder's texture input makes, as a layer of our own:
// Linux has no Direct3D, so its layer has no immediate context and refuses every texture,
// and tests put in a layer of their own. The encoder is written against it exactly as it
// would be against the real device and context.

#include <cstdint>
#include <functional>
#include <memory>

#include "oru/video_codecs/adapters.hpp"

namespace oru::video_codecs::d3d11 {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);

inline constexpr std::uint32_t kFormatNv12 = 103;  // DXGI_FORMAT_NV12
inline constexpr std::uint32_t kBindRenderTarget = 0x20;
inline constexpr std::uint32_t kCpuAccessWrite = 0x10000;

enum class Usage : std::uint32_t { default_usage = 0, immutable = 1, dynamic = 2, staging = 3 };
enum class MapType : std::uint32_t { read = 1, write = 2, read_write = 3 };

struct Texture2DDesc {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t mip_levels = 0;
    std::uint32_t array_size = 0;
    std::uint32_t format = 0;
    std::uint32_t sample_count = 0;
    Usage usage = Usage::default_usage;
    std::uint32_t bind_flags = 0;
    std::uint32_t cpu_access_flags = 0;
};

// The device's immediate context and its textures, opaque to the encoder; each is released
// with its last reference.
using DeviceContext = std::shared_ptr<void>;
using Texture = std::shared_ptr<void>;

struct MappedSubresource {
    void* data = nullptr;
    std::uint32_t row_pitch = 0;
};

struct Layer {
    std::function<DeviceContext(const GraphicsDevice& device)> get_immediate_context;
    std::function<HRESULT(const GraphicsDevice& device, const Texture2DDesc& desc, Texture* texture)> create_texture_2d;
    std::function<HRESULT(const DeviceContext& context, const Texture& texture, std::uint32_t subresource, MapType type,
                          MappedSubresource* mapped)>
        map;
    std::function<void(const DeviceContext& context, const Texture& texture, std::uint32_t subresource)> unmap;
    std::function<void(const DeviceContext& context, const Texture& destination, const Texture& source)> copy_resource;
};

// Linux's: no context, and every texture and map refused with E_NOTIMPL.
[[nodiscard]] Layer linux_layer();
// Replaces the layer (tests); an empty layer restores Linux's.
void set_layer(Layer layer);
[[nodiscard]] Layer layer();

}  // namespace oru::video_codecs::d3d11
