/*
 * Keeps one process-wide table of Direct3D 11 calls behind a mutex. It starts as a stub table in
 * which creating and mapping textures answer E_NOTIMPL.
 */
#include "oru/video_codecs/d3d11_api.hpp"

#include <mutex>

namespace oru::video_codecs::d3d11 {

namespace {

struct LayerState {
    std::mutex mutex;
    Layer layer = linux_layer();
};

LayerState& layer_state() {
    static LayerState process;
    return process;
}

}  // namespace

Layer linux_layer() {
    Layer layer;
    layer.get_immediate_context = [](const GraphicsDevice&) { return DeviceContext(); };
    layer.create_texture_2d = [](const GraphicsDevice&, const Texture2DDesc&, Texture*) { return E_NOTIMPL; };
    layer.map = [](const DeviceContext&, const Texture&, std::uint32_t, MapType, MappedSubresource*) {
        return E_NOTIMPL;
    };
    layer.unmap = [](const DeviceContext&, const Texture&, std::uint32_t) {};
    layer.copy_resource = [](const DeviceContext&, const Texture&, const Texture&) {};
    return layer;
}

void set_layer(Layer layer) {
    auto& process = layer_state();
    std::lock_guard lock(process.mutex);
    // create_texture_2d marks a usable table: passing one without it restores the stubs.
    process.layer = layer.create_texture_2d ? std::move(layer) : linux_layer();
}

Layer layer() {
    auto& process = layer_state();
    std::lock_guard lock(process.mutex);
    // Returned by value, so callers run its functions outside the lock and keep their copy when
    // the table is replaced.
    return process.layer;
}

}  // namespace oru::video_codecs::d3d11
