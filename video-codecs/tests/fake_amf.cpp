/*
 * Stands in for the AMF runtime: a fake factory, context, surfaces and H.264 encoder component,
 * with x264 doing the real encoding in host memory. Calls run from the loader to init, the
 * factory, a context and a component; a submitted surface is encoded at once and its bytes wait in
 * a queue until QueryOutput hands them over as a buffer. The file-level `fake` object is shared by
 * all of these: tests set failures and delays in it, and the fakes write counters and seen
 * properties back. Encoder properties such as the frame rate have to be set before Init, which
 * reads them once, while a new target bitrate also reaches a running encoder.
 */
#include "fake_amf.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

namespace oru::video_codecs::testing {

namespace {

using namespace amf;

// Global because the loader lambda and the plain functions given to AmfLibrary carry no state of
// their own. It is declared before the classes since their inline methods use it.
FakeAmf fake;

// Keeps only the low char of each wide character, which is enough for ASCII property names and
// component ids. A null pointer gives an empty string.
std::string narrow(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
    return out;
}

// Reference counting as the runtime does it: the last Release deletes.
template <typename Base>
class Counted : public Base {
public:
    // Live objects are counted here and in the destructor, so a reference that is never released
    // shows up as a count that does not return to its start.
    Counted() { ++fake.live_objects; }
    // Virtual because Release deletes through this class; without it FakeComponent would not close
    // its x264 encoder.
    virtual ~Counted() { --fake.live_objects; }
    long Acquire() override { return ++refs_; }
    long Release() override {
        const long left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    AMF_RESULT QueryInterface(const AMFGuid&, void**) override { return 8; }  // AMF_NO_INTERFACE

private:
    // Starts at 1: whoever receives a newly created object already owns one reference and releases
    // it without a prior Acquire.
    long refs_ = 1;
};

// A property store; `on_set` sees every accepted value.
template <typename Base>
class Store : public Counted<Base> {
public:
    AMF_RESULT SetProperty(const wchar_t* name, AMFVariantStruct value) override {
        const std::string key = narrow(name);
        // Recorded before the refusal check, so property_order also lists names that were turned
        // down. Context and surface properties land in the same list as component ones.
        fake.property_order.push_back(key);
        // A refused name returns early: the earlier value, if there was one, stays in place and
        // on_set is not called.
        if (std::find(fake.refused_properties.begin(), fake.refused_properties.end(), key) !=
            fake.refused_properties.end()) {
            return AMF_INVALID_ARG;
        }
        // Stored before on_set runs, because the component's handler reads the new bitrate back
        // through number().
        values_[key] = value;
        on_set(key, value);
        return AMF_OK;
    }
    AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* value) const override {
        auto found = values_.find(narrow(name));
        if (found == values_.end()) return AMF_NOT_FOUND;
        *value = found->second;
        return AMF_OK;
    }
    bool unused_HasProperty(const wchar_t*) const override { return false; }
    std::size_t unused_GetPropertyCount() const override { return 0; }
    AMF_RESULT unused_GetPropertyAt(std::size_t, wchar_t*, std::size_t, AMFVariantStruct*) const override {
        return AMF_NOT_SUPPORTED;
    }
    AMF_RESULT unused_Clear() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_AddTo(AMFPropertyStorage*, bool, bool) const override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_CopyTo(AMFPropertyStorage*, bool) const override { return AMF_NOT_SUPPORTED; }
    void unused_AddObserver(void*) override {}
    void unused_RemoveObserver(void*) override {}

    // Falls back both when the key is absent and when its value does not convert to an integer.
    // The second case assigns the fallback again, so a failed conversion cannot leave something
    // else in `value`.
    std::int64_t number(const std::string& key, std::int64_t fallback) const {
        auto found = values_.find(key);
        std::int64_t value = fallback;
        if (found != values_.end() && !variant_to_int64(found->second, &value)) value = fallback;
        return value;
    }
    bool has(const std::string& key) const { return values_.contains(key); }

protected:
    // Does nothing by default; FakeComponent overrides it, so only component properties reach
    // fake.properties.
    virtual void on_set(const std::string&, const AMFVariantStruct&) {}
    std::map<std::string, AMFVariantStruct> values_;
};

template <typename Base>
class DataOf : public Store<Base> {
public:
    AMF_MEMORY_TYPE GetMemoryType() override { return AMF_MEMORY_HOST; }
    AMF_RESULT unused_Duplicate(AMF_MEMORY_TYPE, AMFData**) override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_Convert(AMF_MEMORY_TYPE) override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_Interop(AMF_MEMORY_TYPE) override { return AMF_NOT_SUPPORTED; }
    bool unused_IsReusable() override { return false; }
    // The timestamp is plain storage here. SubmitInput reads it from the surface, x264 carries it
    // through, and QueryOutput sets it on the buffer.
    void SetPts(std::int64_t pts) override { pts_ = pts; }
    std::int64_t GetPts() override { return pts_; }
    void SetDuration(std::int64_t duration) override { duration_ = duration; }
    std::int64_t GetDuration() override { return duration_; }

private:
    std::int64_t pts_ = 0;
    std::int64_t duration_ = 0;
};

class FakeBuffer final : public DataOf<AMFBuffer> {
public:
    explicit FakeBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    AMF_DATA_TYPE GetDataType() override { return AMF_DATA_BUFFER; }
    AMF_RESULT unused_SetSize(std::size_t) override { return AMF_NOT_SUPPORTED; }
    std::size_t GetSize() override { return bytes_.size(); }
    void* GetNative() override { return bytes_.data(); }
    // Answers only for the buffer interface; for another id `out` is left untouched. On success
    // the caller gets an extra reference and must release it as well as the one it already had.
    AMF_RESULT QueryInterface(const AMFGuid& id, void** out) override {
        if (!same_guid(id, kAmfBufferGuid)) return 8;
        Acquire();
        *out = static_cast<AMFBuffer*>(this);
        return AMF_OK;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// A plane inside a surface's memory; it lives as long as its surface.
class FakePlane final : public AMFPlane {
public:
    FakePlane(AMF_PLANE_TYPE type, std::uint8_t* data, int width, int height, int pitch)
        : type_(type), data_(data), width_(width), height_(height), pitch_(pitch) {}
    // Planes are members of their surface, so the count is fixed and Release never deletes. They
    // are also left out of live_objects.
    long Acquire() override { return 1; }
    long Release() override { return 1; }
    AMF_RESULT QueryInterface(const AMFGuid&, void**) override { return 8; }
    AMF_PLANE_TYPE GetType() override { return type_; }
    void* GetNative() override { return data_; }
    // The UV plane interleaves U and V, so one chroma sample takes 2 bytes. For a 1280x720 surface
    // it is 640x360 samples, or 1280 bytes of data per row.
    std::int32_t GetPixelSizeInBytes() override { return type_ == AMF_PLANE_UV ? 2 : 1; }
    std::int32_t GetOffsetX() override { return 0; }
    std::int32_t GetOffsetY() override { return 0; }
    std::int32_t GetWidth() override { return width_; }
    std::int32_t GetHeight() override { return height_; }
    std::int32_t GetHPitch() override { return pitch_; }
    std::int32_t GetVPitch() override { return height_; }

private:
    AMF_PLANE_TYPE type_;
    std::uint8_t* data_;
    int width_, height_, pitch_;
};

class FakeSurface final : public DataOf<AMFSurface> {
public:
    // Pitch is the width rounded up to a multiple of 64: 100 becomes 128, while 1280 stays 1280.
    // The memory holds the luma rows followed by half as many chroma rows, hence the factor 3/2,
    // and starts zeroed.
    FakeSurface(int width, int height)
        : width_(width),
          height_(height),
          pitch_((width + 63) / 64 * 64),  // wider than the picture, as real surfaces are
          memory_(static_cast<std::size_t>(pitch_) * height * 3 / 2, 0),
          y_(AMF_PLANE_Y, memory_.data(), width, height, pitch_),
          uv_(AMF_PLANE_UV, memory_.data() + static_cast<std::size_t>(pitch_) * height, width / 2, height / 2, pitch_) {
    }
    AMF_DATA_TYPE GetDataType() override { return AMF_DATA_SURFACE; }
    AMF_SURFACE_FORMAT GetFormat() override { return AMF_SURFACE_NV12; }
    std::size_t GetPlanesCount() override { return 2; }
    AMFPlane* GetPlaneAt(std::size_t index) override { return index == 0 ? &y_ : index == 1 ? &uv_ : nullptr; }
    AMFPlane* GetPlane(AMF_PLANE_TYPE type) override {
        return type == AMF_PLANE_Y ? &y_ : type == AMF_PLANE_UV ? &uv_ : nullptr;
    }

    int width_, height_, pitch_;
    // Has to stay declared before the planes: members are initialised in declaration order, and y_
    // and uv_ take pointers into this vector. Resizing it later would leave those pointers
    // dangling.
    std::vector<std::uint8_t> memory_;

private:
    FakePlane y_, uv_;
};

class FakeCaps final : public Store<AMFCaps> {
public:
    FakeCaps() {
        // Written straight into the map, so it neither appears in property_order nor can be
        // refused. With max_level unset, GetProperty answers AMF_NOT_FOUND.
        if (fake.max_level) values_["MaxLevel"] = *fake.max_level;
    }
};

class FakeComponent final : public Store<AMFComponent> {
public:
    ~FakeComponent() override { close(); }

    std::size_t unused_GetPropertiesInfoCount() const override { return 0; }
    AMF_RESULT unused_GetPropertyInfoAt(std::size_t, const void**) const override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_GetPropertyInfo(const wchar_t*, const void**) const override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_ValidateProperty(const wchar_t*, AMFVariantStruct, AMFVariantStruct*) const override {
        return AMF_NOT_SUPPORTED;
    }

    AMF_RESULT Init(AMF_SURFACE_FORMAT format, std::int32_t width, std::int32_t height) override {
        if (fake.init_component_result != AMF_OK) return fake.init_component_result;
        if (format != AMF_SURFACE_NV12 || width <= 0 || height <= 0) return AMF_INVALID_ARG;
        // The preset and tune fill the whole parameter struct, so this comes before the individual
        // settings. The zerolatency tune turns off lookahead and B-frames, which lets a submitted
        // picture come out of the same encode call.
        x264_param_default_preset(&param_, "ultrafast", "zerolatency");
        param_.i_log_level = X264_LOG_NONE;
        param_.i_width = width;
        param_.i_height = height;
        param_.i_csp = X264_CSP_NV12;
        param_.i_threads = 1;
        AMFVariantStruct rate{};
        param_.i_fps_num = 30;
        param_.i_fps_den = 1;
        // A missing FrameRate, or one stored with another variant type, keeps 30/1.
        if (GetProperty(L"FrameRate", &rate) == AMF_OK && rate.type == AMF_VARIANT_RATE) {
            param_.i_fps_num = rate.rateValue.num;
            param_.i_fps_den = rate.rateValue.den;
        }
        // No periodic keyframes, and the ultrafast preset has scene-cut detection off, so IDR
        // frames come from the start of the stream or from ForcePictureType.
        param_.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        // Puts SPS and PPS in front of each keyframe; strip_parameter_sets relies on finding them
        // there.
        param_.b_repeat_headers = 1;
        param_.b_annexb = 1;
        apply_rate();
        // Applied last because it restricts the settings already chosen to what the baseline
        // profile allows.
        x264_param_apply_profile(&param_, "baseline");
        encoder_ = x264_encoder_open(&param_);
        return encoder_ != nullptr ? AMF_OK : AMF_FAIL;
    }
    AMF_RESULT unused_ReInit(std::int32_t, std::int32_t) override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT Terminate() override {
        close();
        return AMF_OK;
    }
    AMF_RESULT unused_Drain() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_Flush() override { return AMF_NOT_SUPPORTED; }

    AMF_RESULT SubmitInput(AMFData* data) override {
        // Counts attempts, including those rejected below.
        ++fake.submits;
        if (encoder_ == nullptr) return 13;  // AMF_NOT_INITIALIZED
        // The planned refusals run one after the other. With input_full at 2 and fail_submits at
        // 1, two calls return AMF_INPUT_FULL, the third AMF_FAIL and the fourth encodes, leaving
        // submits at 4.
        if (fake.input_full > 0) {
            --fake.input_full;
            return AMF_INPUT_FULL;
        }
        if (fake.fail_submits > 0) {
            --fake.fail_submits;
            return AMF_FAIL;
        }
        // Null data and objects that are not a FakeSurface both end up as a null pointer here.
        auto* surface = dynamic_cast<FakeSurface*>(data);
        if (surface == nullptr) return AMF_INVALID_ARG;
        x264_picture_t in;
        x264_picture_t out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        in.img.plane[0] = surface->memory_.data();
        // Must match the offset used for uv_ in FakeSurface: chroma begins after pitch times
        // height bytes, not width times height.
        in.img.plane[1] = surface->memory_.data() + static_cast<std::size_t>(surface->pitch_) * surface->height_;
        in.img.i_stride[0] = in.img.i_stride[1] = surface->pitch_;
        in.i_pts = surface->GetPts();
        const bool idr = surface->number("ForcePictureType", 0) == 2;
        // One entry per picture that reaches the encoder; refused submits add none.
        fake.forced_idr.push_back(idr);
        in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
        if (size < 0) return AMF_FAIL;
        // The drop comes after encoding, so x264 has already moved on and later frames may refer
        // to a picture the caller was not given. The submit still reports success.
        if (fake.skip_next_frames > 0) {
            --fake.skip_next_frames;
            return AMF_OK;
        }
        if (size == 0) return AMF_OK;
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < count; ++i) {
            const int type = nals[i].i_type;
            // The first keyframe that is queued keeps its parameter sets, as keyframes_ is still 0
            // then; later ones lose them. A keyframe dropped by skip_next_frames is not counted.
            if (fake.strip_parameter_sets && keyframes_ > 0 && (type == NAL_SPS || type == NAL_PPS)) continue;
            // Copied because x264 owns the payload memory and may reuse it on the next encode
            // call.
            bytes.insert(bytes.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
        }
        if (out.b_keyframe) ++keyframes_;
        // Each output takes its own copy of repeat_before_output, so changing the setting affects
        // only pictures submitted afterwards.
        outputs_.push_back({std::move(bytes), out.i_pts, fake.repeat_before_output});
        return AMF_OK;
    }

    AMF_RESULT QueryOutput(AMFData** data) override {
        ++fake.queries;
        *data = nullptr;
        if (fake.fail_queries > 0) {
            --fake.fail_queries;
            return AMF_FAIL;
        }
        // While outputs are held, the front entry's repeats are not used up.
        if (fake.hold_outputs || outputs_.empty()) return AMF_REPEAT;
        // With repeats at 2, two queries return AMF_REPEAT and the third delivers the output.
        if (outputs_.front().repeats > 0) {
            --outputs_.front().repeats;
            return AMF_REPEAT;
        }
        // The caller receives the buffer's only reference and has to release it.
        auto* buffer = new FakeBuffer(std::move(outputs_.front().bytes));
        buffer->SetPts(outputs_.front().pts);
        outputs_.pop_front();
        *data = buffer;
        return AMF_OK;
    }

    AMFContext* unused_GetContext() override { return nullptr; }
    AMF_RESULT unused_SetOutputDataAllocatorCB(void*) override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT GetCaps(AMFCaps** caps) override {
        if (fake.caps_result != AMF_OK) return fake.caps_result;
        *caps = new FakeCaps;
        return AMF_OK;
    }

private:
    struct Output {
        std::vector<std::uint8_t> bytes;
        std::int64_t pts;
        int repeats;
    };

    void on_set(const std::string& key, const AMFVariantStruct& value) override {
        std::int64_t number = 0;
        // Sizes and rates do not convert to one integer, so they are packed with the first part in
        // the upper 32 bits: 1280x720 is stored as (1280 << 32) | 720, and 30/1 as (30 << 32) | 1.
        if (variant_to_int64(value, &number)) {
            fake.properties[key] = number;
        } else if (value.type == AMF_VARIANT_SIZE) {
            fake.properties[key] = (static_cast<std::int64_t>(value.sizeValue.width) << 32) | value.sizeValue.height;
        } else if (value.type == AMF_VARIANT_RATE) {
            fake.properties[key] = (static_cast<std::int64_t>(value.rateValue.num) << 32) | value.rateValue.den;
        }
        if (key == "TargetBitrate") {
            fake.target_bitrates.push_back(number);
            // Before Init there is no encoder to update, and Init calls apply_rate itself.
            // Afterwards the running encoder takes the new rate without starting a new stream.
            // VBVBufferSize alone does not trigger this, so a new buffer size has to be set before
            // the bitrate to take effect with it.
            if (encoder_ != nullptr) {
                apply_rate();
                x264_encoder_reconfig(encoder_, &param_);
            }
        }
    }

    // AMF gives bits and x264 takes kilobits, so 2500000 becomes 2500. The floor of 1 covers
    // values below 1000, which would divide to 0; a VBV size of 0 would switch the buffer limit
    // off in x264.
    void apply_rate() {
        param_.rc.i_rc_method = X264_RC_ABR;
        param_.rc.i_bitrate = static_cast<int>(std::max<std::int64_t>(number("TargetBitrate", 800000) / 1000, 1));
        param_.rc.i_vbv_max_bitrate = param_.rc.i_bitrate;
        param_.rc.i_vbv_buffer_size = static_cast<int>(std::max<std::int64_t>(number("VBVBufferSize", 0) / 1000, 1));
    }

    // Can run twice, from Terminate and then the destructor, because the pointer is cleared.
    // Outputs not yet fetched are dropped, so after Terminate a submit reports not initialized and
    // a query returns AMF_REPEAT.
    void close() {
        if (encoder_ != nullptr) x264_encoder_close(encoder_);
        encoder_ = nullptr;
        outputs_.clear();
    }

    x264_param_t param_{};
    x264_t* encoder_ = nullptr;
    std::deque<Output> outputs_;
    int keyframes_ = 0;
};

class FakeAmfContext final : public Store<AMFContext> {
public:
    AMF_RESULT Terminate() override { return AMF_OK; }
    AMF_RESULT unused_InitDX9(void*) override { return AMF_NOT_SUPPORTED; }
    void* unused_GetDX9Device(AMF_DX_VERSION) override { return nullptr; }
    AMF_RESULT unused_LockDX9() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_UnlockDX9() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT InitDX11(void* device, AMF_DX_VERSION version) override {
        // The device is only checked for null and not used otherwise, so a test needs no working
        // DirectX device.
        if (device == nullptr || version != AMF_DX11_0) return AMF_INVALID_ARG;
        return fake.dx11_result;
    }
    void* unused_GetDX11Device(AMF_DX_VERSION) override { return nullptr; }
    AMF_RESULT unused_LockDX11() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_UnlockDX11() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_InitOpenCL(void*) override { return AMF_NOT_SUPPORTED; }
    void* unused_GetOpenCLContext() override { return nullptr; }
    void* unused_GetOpenCLCommandQueue() override { return nullptr; }
    void* unused_GetOpenCLDeviceID() override { return nullptr; }
    AMF_RESULT unused_GetOpenCLComputeFactory(void**) override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_InitOpenCLEx(void*) override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_LockOpenCL() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_UnlockOpenCL() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_InitOpenGL(void*, void*, void*) override { return AMF_NOT_SUPPORTED; }
    void* unused_GetOpenGLContext() override { return nullptr; }
    void* unused_GetOpenGLDrawable() override { return nullptr; }
    AMF_RESULT unused_LockOpenGL() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_UnlockOpenGL() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_InitXV(void*) override { return AMF_NOT_SUPPORTED; }
    void* unused_GetXVDevice() override { return nullptr; }
    AMF_RESULT unused_LockXV() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_UnlockXV() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_InitGralloc(void*) override { return AMF_NOT_SUPPORTED; }
    void* unused_GetGrallocDevice() override { return nullptr; }
    AMF_RESULT unused_LockGralloc() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_UnlockGralloc() override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT unused_AllocBuffer(AMF_MEMORY_TYPE, std::size_t, AMFBuffer**) override { return AMF_NOT_SUPPORTED; }
    AMF_RESULT AllocSurface(AMF_MEMORY_TYPE type, AMF_SURFACE_FORMAT format, std::int32_t width, std::int32_t height,
                            AMFSurface** surface) override {
        // Checked before the arguments, so a planned failure is used up even by a call that would
        // be rejected anyway.
        if (fake.fail_allocs > 0) {
            --fake.fail_allocs;
            return 6;  // AMF_OUT_OF_MEMORY
        }
        if (type != AMF_MEMORY_HOST || format != AMF_SURFACE_NV12 || width <= 0 || height <= 0) return AMF_INVALID_ARG;
        *surface = new FakeSurface(width, height);
        return AMF_OK;
    }
};

class FakeFactory final : public AMFFactory {
public:
    AMF_RESULT CreateContext(AMFContext** context) override {
        ++fake.contexts_made;
        *context = new FakeAmfContext;
        return AMF_OK;
    }
    AMF_RESULT CreateComponent(AMFContext* context, const wchar_t* id, AMFComponent** component) override {
        // Accepts just this one encoder id; the context is checked for null but not kept by the
        // component.
        if (context == nullptr || narrow(id) != "AMFVideoEncoderVCE_AVC") return AMF_NOT_SUPPORTED;
        if (fake.component_result != AMF_OK) return fake.component_result;
        ++fake.components_made;
        // Cleared per component so both records describe the newest one, apart from what contexts
        // and surfaces add to property_order. target_bitrates is not cleared and runs on across
        // components.
        fake.properties.clear();
        fake.property_order.clear();
        *component = new FakeComponent;
        return AMF_OK;
    }
};

// A single static object that is not reference counted; init hands out its address and callers do
// not own it.
FakeFactory factory;

AMF_RESULT query_version(std::uint64_t* version) {
    *version = fake.version;
    return AMF_OK;
}

AMF_RESULT init(std::uint64_t version, AMFFactory** out) {
    // Stored before the planned failure, so a test can see the requested version even when init is
    // refused.
    fake.init_version_asked = version;
    if (fake.init_result != AMF_OK) return fake.init_result;
    *out = &factory;
    return AMF_OK;
}

}  // namespace

FakeAmf& install_fake_amf() {
    // Resets by assignment, so references from earlier calls stay valid and see the new state.
    // Objects still alive from before would lower the new live_objects count when released, so
    // release them first.
    fake = FakeAmf{};
    set_amf_loader([] {
        // Read when the loader runs, not at install time, so a test can change `exports` on the
        // returned reference beforehand. With it off, the loader still returns a library object,
        // but one without these two functions filled in.
        if (!fake.exports) return std::optional<AmfLibrary>(AmfLibrary{});
        return std::optional<AmfLibrary>(AmfLibrary{query_version, init});
    });
    return fake;
}

// Leaves `fake` as it is, so its counters can still be read through the reference from
// install_fake_amf.
void remove_fake_amf() { set_amf_loader(nullptr); }

}  // namespace oru::video_codecs::testing
