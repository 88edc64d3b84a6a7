#pragma once
// A small layer of our own in place of Media Foundation, which Linux does not have: media
// types, samples, the transform with its codec properties and events, the activation
// objects an enumeration returns, and the platform entry points (COM, start-up, transform
// enumeration, the inbox decoder). The encoder and decoder are written against it exactly as
// they would be against the real thing; on Linux the platform offers no transform, and tests
// put in transforms of their own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oru/video_codecs/adapters.hpp"

namespace oru::video_codecs::mf {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT MF_E_NOTACCEPTING = static_cast<HRESULT>(0xC00D36B5);
inline constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = static_cast<HRESULT>(0xC00D3E80);
inline constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = static_cast<HRESULT>(0xC00D6D72);
inline constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = static_cast<HRESULT>(0xC00D6D61);
inline constexpr HRESULT MF_E_UNSUPPORTED_D3D_TYPE = static_cast<HRESULT>(0xC00D6D76);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = static_cast<HRESULT>(0xC00D36E6);
inline constexpr HRESULT MF_E_NO_MORE_TYPES = static_cast<HRESULT>(0xC00D36B9);

[[nodiscard]] inline bool failed(HRESULT result) { return result < 0; }

inline constexpr std::uint32_t kProvidesSamples = 0x100;
inline constexpr std::uint32_t kCanProvideSamples = 0x200;

enum class Subtype { none, h264, nv12 };

// A media type: the attributes the encoder and decoder use.
struct MediaType {
    bool video = false;
    Subtype subtype = Subtype::none;
    std::map<std::string, std::uint64_t> values;             // "avg_bitrate", "frame_size", "frame_rate", ...
    std::map<std::string, std::vector<std::uint8_t>> blobs;  // "sequence_header", "aperture"

    [[nodiscard]] std::optional<std::uint64_t> value(const std::string& key) const {
        auto found = values.find(key);
        return found == values.end() ? std::nullopt : std::optional(found->second);
    }
};

[[nodiscard]] inline std::uint64_t pack(std::uint32_t high, std::uint32_t low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// A Direct3D 11 texture, opaque to the codecs; the platform tells its size, copies it and
// maps it for reading.
using Texture = std::shared_ptr<void>;
struct TextureSize {
    int width = 0;
    int height = 0;
};
struct MappedTexture {
    const std::uint8_t* data = nullptr;
    int row_pitch = 0;
};

// A sample with one buffer. A two-dimensional buffer has a pitch; a plain one has none; a
// DXGI buffer (hardware decoding) holds its picture in one subresource of a texture instead.
struct Sample {
    std::int64_t time = 0;
    std::int64_t duration = 0;
    std::vector<std::uint8_t> bytes;
    std::int32_t pitch = 0;
    std::size_t alignment = 0;
    Texture texture;
    std::uint32_t subresource = 0;
};

struct OutputStreamInfo {
    std::uint32_t flags = 0;
    std::uint32_t size = 0;
    std::uint32_t alignment = 0;
};

enum class Message {
    notify_begin_streaming,
    notify_start_of_stream,
    notify_end_of_stream,
    command_flush,
    notify_end_streaming,
    set_d3d_manager,
};

enum class EventType : std::uint32_t { need_input = 601, have_output = 602, other = 0 };

// The codec properties (the codec API of a transform).
enum class CodecProperty {
    low_latency_mode,
    default_b_picture_count,
    gop_size,
    rate_control_mode,
    mean_bitrate,
    max_bitrate,
    buffer_size,
    min_qp,
    max_qp,
    quality_vs_speed,
    adaptive_mode,
    force_key_frame,
};

struct Variant {
    enum class Type { empty = 0, i4 = 3, boolean = 11, ui4 = 19, ui8 = 21 } type = Type::empty;
    std::uint64_t value = 0;
    [[nodiscard]] static Variant ui4(std::uint32_t v) { return {Type::ui4, v}; }
    [[nodiscard]] static Variant boolean(bool v) { return {Type::boolean, v ? 1U : 0U}; }
};

// A Direct3D device and the manager that shares it with a transform.
struct DeviceManager {
    GraphicsDevice device;
    std::uint32_t reset_token = 0;
};

class Transform {
public:
    virtual ~Transform() = default;

    // Attributes.
    [[nodiscard]] virtual bool async() const = 0;
    [[nodiscard]] virtual HRESULT unlock_async() = 0;
    [[nodiscard]] virtual bool has_codec_api() const = 0;
    [[nodiscard]] virtual bool has_event_generator() const = 0;

    [[nodiscard]] virtual HRESULT get_stream_ids(std::uint32_t* input, std::uint32_t* output) = 0;
    [[nodiscard]] virtual HRESULT set_output_type(std::uint32_t stream, const MediaType& type, bool test_only) = 0;
    [[nodiscard]] virtual HRESULT set_input_type(std::uint32_t stream, const MediaType& type) = 0;
    [[nodiscard]] virtual HRESULT get_input_available_type(std::uint32_t stream, std::uint32_t index,
                                                           MediaType* type) = 0;
    [[nodiscard]] virtual HRESULT get_output_available_type(std::uint32_t stream, std::uint32_t index,
                                                            MediaType* type) = 0;
    [[nodiscard]] virtual HRESULT get_output_current_type(std::uint32_t stream, MediaType* type) = 0;
    [[nodiscard]] virtual HRESULT get_output_stream_info(std::uint32_t stream, OutputStreamInfo* info) = 0;
    // `manager` only for set_d3d_manager (null clears it).
    virtual HRESULT process_message(Message message, std::shared_ptr<DeviceManager> manager = nullptr) = 0;
    [[nodiscard]] virtual HRESULT process_input(std::uint32_t stream, const Sample& sample) = 0;
    // `provided` is the caller's sample, or none when the transform provides its own; the
    // output lands in `output`.
    [[nodiscard]] virtual HRESULT process_output(std::uint32_t stream, Sample* provided,
                                                 std::optional<Sample>* output) = 0;
    // The event generator, asked without waiting.
    [[nodiscard]] virtual HRESULT get_event(EventType* type) = 0;

    // Codec API.
    [[nodiscard]] virtual HRESULT set_value(CodecProperty property, Variant value) = 0;
    [[nodiscard]] virtual HRESULT get_value(CodecProperty property, Variant* value) = 0;
    [[nodiscard]] virtual HRESULT is_supported(CodecProperty property) = 0;
    [[nodiscard]] virtual HRESULT is_modifiable(CodecProperty property) = 0;
};

// What an enumeration returns for one transform.
class Activate {
public:
    virtual ~Activate() = default;
    [[nodiscard]] virtual std::u16string friendly_name() const = 0;
    [[nodiscard]] virtual std::u16string vendor_id() const = 0;  // "VEN_10DE" and the like
    [[nodiscard]] virtual std::vector<std::uint8_t> adapter_luid() const = 0;
    [[nodiscard]] virtual HRESULT activate(std::shared_ptr<Transform>* transform) = 0;
    virtual void shutdown() = 0;
};

struct Platform {
    std::function<HRESULT()> co_initialize;  // on the calling thread
    std::function<void()> co_uninitialize;
    std::function<HRESULT()> startup;
    // The hardware H.264 encoder transforms, sorted.
    std::function<HRESULT(std::vector<std::shared_ptr<Activate>>* list)> enumerate_h264_encoders;
    // The inbox H.264 decoder transform.
    std::function<HRESULT(std::shared_ptr<Transform>* transform)> create_h264_decoder;
    // The system timer at 1 ms (0 on success) and back; opting out of power throttling.
    std::function<int()> time_begin_period;
    std::function<void()> time_end_period;
    std::function<bool()> power_throttling_opt_out;
    // Sharing a Direct3D device with a transform: the device's multithread protection
    // switched on (false when the device offers no such switch), a new device manager with
    // its reset token, and the device handed to the manager under that token.
    std::function<bool(const GraphicsDevice& device)> set_multithread_protected;
    std::function<HRESULT(std::uint32_t* reset_token, std::shared_ptr<DeviceManager>* manager)> create_device_manager;
    std::function<HRESULT(DeviceManager& manager, const GraphicsDevice& device, std::uint32_t reset_token)>
        reset_device;
    // Reading a decoded texture back: a CPU-readable NV12 staging texture of a size on the
    // device, a subresource copied into it, and its memory mapped for reading and unmapped.
    std::function<TextureSize(const Texture& texture)> texture_size;
    std::function<HRESULT(const GraphicsDevice& device, int width, int height, Texture* staging)>
        create_staging_texture;
    std::function<void(const Texture& staging, const Texture& source, std::uint32_t subresource)> copy_subresource;
    std::function<HRESULT(const Texture& staging, MappedTexture* mapped)> map_for_read;
    std::function<void(const Texture& staging)> unmap;
};

// Linux's: COM and start-up succeed, no transform exists, and the timer needs no raising.
[[nodiscard]] Platform linux_platform();
// Replaces the platform (tests) and forgets every once-per-process answer of the layer and
// of the encoders on it; an empty platform restores Linux's.
void set_platform(Platform platform);
[[nodiscard]] Platform platform();

}  // namespace oru::video_codecs::mf
