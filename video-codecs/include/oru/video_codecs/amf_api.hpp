/*
 * Lets the program call an already built AMF runtime by matching its binary interface: the order
 * of virtual functions, the struct layouts and the enum values. AMFInit_Fn yields the factory,
 * which makes a context and then a component on that context. Surfaces allocated by the context go
 * into the component through SubmitInput, and results come back through QueryOutput as AMFData.
 * Settings travel as tagged AMFVariantStruct values through the property storage that contexts,
 * components and data share. The compiler cannot notice a mismatch with the runtime: a misplaced
 * function simply calls a different one at run time.
 */
#pragma once
// The few declarations of AMD's Advanced Media Framework that the AMF encoder uses, written
// by hand. The runtime is a C++ library: these are its published abstract classes, slot for
// slot, so every virtual function up to the last one we call must be declared in order,
// including those we never call (the `unused_` slots).

#include <cstddef>
#include <cstdint>

namespace oru::video_codecs::amf {

using AMF_RESULT = int;
inline constexpr AMF_RESULT AMF_OK = 0;
inline constexpr AMF_RESULT AMF_FAIL = 1;
inline constexpr AMF_RESULT AMF_INVALID_ARG = 4;
inline constexpr AMF_RESULT AMF_NOT_SUPPORTED = 10;
inline constexpr AMF_RESULT AMF_NOT_FOUND = 11;
// QueryOutput's answer when no output is ready yet: a reason to ask again later, not a failure.
inline constexpr AMF_RESULT AMF_REPEAT = 24;
// SubmitInput did not take the frame because the queue is full; output has to be drained before
// the same frame is submitted again.
inline constexpr AMF_RESULT AMF_INPUT_FULL = 25;
// The input was accepted, but the component wants more frames before it can produce output.
inline constexpr AMF_RESULT AMF_NEED_MORE_INPUT = 44;

// Packs four 16-bit fields, major highest, so packed versions compare correctly as plain integers.
// make_version(1, 2, 3, 4) gives 0x0001000200030004. Nothing is masked: a minor of 0x10000 or more
// would spill into the major field.
inline constexpr std::uint64_t make_version(std::uint64_t major, std::uint64_t minor, std::uint64_t release,
                                            std::uint64_t build) {
    return (major << 48) | (minor << 32) | (release << 16) | build;
}

// Says which union member of AMFVariantStruct holds the value. The fixed underlying type int sets
// the tag's size and lets it hold a number that has no name here.
enum AMF_VARIANT_TYPE : int {
    AMF_VARIANT_EMPTY = 0,
    AMF_VARIANT_BOOL = 1,
    AMF_VARIANT_INT64 = 2,
    AMF_VARIANT_DOUBLE = 3,
    AMF_VARIANT_RECT = 4,
    AMF_VARIANT_SIZE = 5,
    AMF_VARIANT_POINT = 6,
    AMF_VARIANT_RATE = 7,
    AMF_VARIANT_RATIO = 8,
    AMF_VARIANT_COLOR = 9,
    AMF_VARIANT_STRING = 10,
    AMF_VARIANT_WSTRING = 11,
    AMF_VARIANT_INTERFACE = 12,
    AMF_VARIANT_FLOAT = 13,
};

enum AMF_MEMORY_TYPE : int { AMF_MEMORY_UNKNOWN = 0, AMF_MEMORY_HOST = 1 };
enum AMF_SURFACE_FORMAT : int { AMF_SURFACE_UNKNOWN = 0, AMF_SURFACE_NV12 = 1 };
// NV12 has two planes: Y with one byte per pixel, and UV with interleaved pairs at half the width
// and height.
enum AMF_PLANE_TYPE : int { AMF_PLANE_UNKNOWN = 0, AMF_PLANE_PACKED = 1, AMF_PLANE_Y = 2, AMF_PLANE_UV = 3 };
enum AMF_DX_VERSION : int { AMF_DX9 = 90, AMF_DX9_EX = 91, AMF_DX11_0 = 110, AMF_DX11_1 = 111 };
enum AMF_DATA_TYPE : int { AMF_DATA_BUFFER = 0, AMF_DATA_SURFACE = 1 };

struct AMFSize {
    std::int32_t width;
    std::int32_t height;
};
struct AMFRate {
    std::uint32_t num;
    std::uint32_t den;
};
struct AMFRect {
    std::int32_t left, top, right, bottom;
};

class AMFInterface;

// SetProperty takes this by value, so its size and layout are part of the calling convention. With
// 8-byte pointers the union starts at offset 8 and its largest member, AMFRect, takes 16 bytes,
// which makes 24 in all. Only the member named by `type` may be read.
struct AMFVariantStruct {
    AMF_VARIANT_TYPE type;
    union {
        bool boolValue;
        std::int64_t int64Value;
        double doubleValue;
        char* stringValue;
        wchar_t* wstringValue;
        AMFInterface* pInterface;
        AMFRect rectValue;
        AMFSize sizeValue;
        AMFRate rateValue;
        float floatValue;
    };
};

struct AMFGuid {
    std::uint32_t data1;
    std::uint16_t data2, data3;
    std::uint8_t data41, data42, data43, data44, data45, data46, data47, data48;
};
// AMFBuffer's interface id.
inline constexpr AMFGuid kAmfBufferGuid = {0xb04b7248, 0xb6f0, 0x4321, 0xb6, 0x91, 0xba, 0xa4, 0x74, 0x0f, 0x9f, 0xcb};
// Compares field by field, so ids that differ only in data48 are different. QueryInterface is
// given such an id to say which interface is wanted.
[[nodiscard]] inline bool same_guid(const AMFGuid& a, const AMFGuid& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 && a.data41 == b.data41 &&
           a.data42 == b.data42 && a.data43 == b.data43 && a.data44 == b.data44 && a.data45 == b.data45 &&
           a.data46 == b.data46 && a.data47 == b.data47 && a.data48 == b.data48;
}

// Root of the counted objects, holding slots 0 to 2 of every derived table. A successful
// QueryInterface hands out a new reference, which the caller gives back with Release.
class AMFInterface {
public:
    virtual long Acquire() = 0;
    virtual long Release() = 0;
    virtual AMF_RESULT QueryInterface(const AMFGuid& id, void** out) = 0;

protected:
    // Protected, so `delete` through this pointer does not compile and Release stays the way to
    // let go. It must not become virtual: that would add table entries and shift every later slot.
    ~AMFInterface() = default;
};

// Adds slots 3 to 12. Each derived class continues the numbering, so inserting or removing one
// function here breaks the classes below it too.
class AMFPropertyStorage : public AMFInterface {
public:
    virtual AMF_RESULT SetProperty(const wchar_t* name, AMFVariantStruct value) = 0;
    virtual AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* value) const = 0;
    virtual bool unused_HasProperty(const wchar_t*) const = 0;
    virtual std::size_t unused_GetPropertyCount() const = 0;
    virtual AMF_RESULT unused_GetPropertyAt(std::size_t, wchar_t*, std::size_t, AMFVariantStruct*) const = 0;
    virtual AMF_RESULT unused_Clear() = 0;
    virtual AMF_RESULT unused_AddTo(AMFPropertyStorage*, bool, bool) const = 0;
    virtual AMF_RESULT unused_CopyTo(AMFPropertyStorage*, bool) const = 0;
    virtual void unused_AddObserver(void*) = 0;
    virtual void unused_RemoveObserver(void*) = 0;

protected:
    ~AMFPropertyStorage() = default;
};

// Kept as a class of its own because its four slots, 13 to 16, belong to components but not to
// AMFData or AMFContext, which continue straight from AMFPropertyStorage.
class AMFPropertyStorageEx : public AMFPropertyStorage {
public:
    virtual std::size_t unused_GetPropertiesInfoCount() const = 0;
    virtual AMF_RESULT unused_GetPropertyInfoAt(std::size_t, const void**) const = 0;
    virtual AMF_RESULT unused_GetPropertyInfo(const wchar_t*, const void**) const = 0;
    virtual AMF_RESULT unused_ValidateProperty(const wchar_t*, AMFVariantStruct, AMFVariantStruct*) const = 0;

protected:
    ~AMFPropertyStorageEx() = default;
};

class AMFData : public AMFPropertyStorage {
public:
    virtual AMF_MEMORY_TYPE GetMemoryType() = 0;
    virtual AMF_RESULT unused_Duplicate(AMF_MEMORY_TYPE, AMFData**) = 0;
    virtual AMF_RESULT unused_Convert(AMF_MEMORY_TYPE) = 0;
    virtual AMF_RESULT unused_Interop(AMF_MEMORY_TYPE) = 0;
    virtual AMF_DATA_TYPE GetDataType() = 0;
    virtual bool unused_IsReusable() = 0;
    // AMF counts time in units of 100 ns, so one second is 10,000,000.
    virtual void SetPts(std::int64_t pts) = 0;
    virtual std::int64_t GetPts() = 0;
    virtual void SetDuration(std::int64_t duration) = 0;
    virtual std::int64_t GetDuration() = 0;

protected:
    ~AMFData() = default;
};

class AMFBuffer : public AMFData {
public:
    virtual AMF_RESULT unused_SetSize(std::size_t) = 0;
    virtual std::size_t GetSize() = 0;
    // The address of the bytes themselves, of which GetSize says how many are valid. It stays
    // usable only while a reference to the buffer is held.
    virtual void* GetNative() = 0;

protected:
    ~AMFBuffer() = default;
};

class AMFPlane : public AMFInterface {
public:
    virtual AMF_PLANE_TYPE GetType() = 0;
    virtual void* GetNative() = 0;
    virtual std::int32_t GetPixelSizeInBytes() = 0;
    virtual std::int32_t GetOffsetX() = 0;
    virtual std::int32_t GetOffsetY() = 0;
    virtual std::int32_t GetWidth() = 0;
    virtual std::int32_t GetHeight() = 0;
    // Bytes from one row to the next, which may exceed width times pixel size because of padding.
    // With a pitch of 2048 and a 1920-pixel Y plane, row 1 starts at byte 2048, so planes are
    // copied row by row.
    virtual std::int32_t GetHPitch() = 0;
    virtual std::int32_t GetVPitch() = 0;

protected:
    ~AMFPlane() = default;
};

class AMFSurface : public AMFData {
public:
    virtual AMF_SURFACE_FORMAT GetFormat() = 0;
    virtual std::size_t GetPlanesCount() = 0;
    virtual AMFPlane* GetPlaneAt(std::size_t index) = 0;
    virtual AMFPlane* GetPlane(AMF_PLANE_TYPE type) = 0;

protected:
    ~AMFSurface() = default;
};

class AMFCaps : public AMFPropertyStorage {
protected:
    ~AMFCaps() = default;
};

class AMFContext;

class AMFComponent : public AMFPropertyStorageEx {
public:
    virtual AMF_RESULT Init(AMF_SURFACE_FORMAT format, std::int32_t width, std::int32_t height) = 0;
    virtual AMF_RESULT unused_ReInit(std::int32_t, std::int32_t) = 0;
    virtual AMF_RESULT Terminate() = 0;
    virtual AMF_RESULT unused_Drain() = 0;
    virtual AMF_RESULT unused_Flush() = 0;
    virtual AMF_RESULT SubmitInput(AMFData* data) = 0;
    // On success the caller owns a reference to the returned data. It arrives as the base type;
    // QueryInterface with kAmfBufferGuid gives the AMFBuffer view of an encoded unit, which is a
    // further reference to release.
    virtual AMF_RESULT QueryOutput(AMFData** data) = 0;
    virtual AMFContext* unused_GetContext() = 0;
    virtual AMF_RESULT unused_SetOutputDataAllocatorCB(void*) = 0;
    virtual AMF_RESULT GetCaps(AMFCaps** caps) = 0;

protected:
    ~AMFComponent() = default;
};

// AllocSurface sits in slot 44, the last one declared. The long run of graphics functions before
// it is there to keep that position right.
class AMFContext : public AMFPropertyStorage {
public:
    virtual AMF_RESULT Terminate() = 0;
    virtual AMF_RESULT unused_InitDX9(void*) = 0;
    virtual void* unused_GetDX9Device(AMF_DX_VERSION) = 0;
    virtual AMF_RESULT unused_LockDX9() = 0;
    virtual AMF_RESULT unused_UnlockDX9() = 0;
    virtual AMF_RESULT InitDX11(void* device, AMF_DX_VERSION version) = 0;
    virtual void* unused_GetDX11Device(AMF_DX_VERSION) = 0;
    virtual AMF_RESULT unused_LockDX11() = 0;
    virtual AMF_RESULT unused_UnlockDX11() = 0;
    virtual AMF_RESULT unused_InitOpenCL(void*) = 0;
    virtual void* unused_GetOpenCLContext() = 0;
    virtual void* unused_GetOpenCLCommandQueue() = 0;
    virtual void* unused_GetOpenCLDeviceID() = 0;
    virtual AMF_RESULT unused_GetOpenCLComputeFactory(void**) = 0;
    virtual AMF_RESULT unused_InitOpenCLEx(void*) = 0;
    virtual AMF_RESULT unused_LockOpenCL() = 0;
    virtual AMF_RESULT unused_UnlockOpenCL() = 0;
    virtual AMF_RESULT unused_InitOpenGL(void*, void*, void*) = 0;
    virtual void* unused_GetOpenGLContext() = 0;
    virtual void* unused_GetOpenGLDrawable() = 0;
    virtual AMF_RESULT unused_LockOpenGL() = 0;
    virtual AMF_RESULT unused_UnlockOpenGL() = 0;
    virtual AMF_RESULT unused_InitXV(void*) = 0;
    virtual void* unused_GetXVDevice() = 0;
    virtual AMF_RESULT unused_LockXV() = 0;
    virtual AMF_RESULT unused_UnlockXV() = 0;
    virtual AMF_RESULT unused_InitGralloc(void*) = 0;
    virtual void* unused_GetGrallocDevice() = 0;
    virtual AMF_RESULT unused_LockGralloc() = 0;
    virtual AMF_RESULT unused_UnlockGralloc() = 0;
    virtual AMF_RESULT unused_AllocBuffer(AMF_MEMORY_TYPE, std::size_t, AMFBuffer**) = 0;
    // Passes back a reference that the caller must release, even after the surface was submitted,
    // since a component takes its own.
    virtual AMF_RESULT AllocSurface(AMF_MEMORY_TYPE type, AMF_SURFACE_FORMAT format, std::int32_t width,
                                    std::int32_t height, AMFSurface** surface) = 0;

protected:
    ~AMFContext() = default;
};

// Not reference counted: the runtime owns it for the life of the process.
class AMFFactory {
public:
    virtual AMF_RESULT CreateContext(AMFContext** context) = 0;
    virtual AMF_RESULT CreateComponent(AMFContext* context, const wchar_t* id, AMFComponent** component) = 0;

protected:
    ~AMFFactory() = default;
};

// The two exports of the runtime library.
using AMFQueryVersion_Fn = AMF_RESULT (*)(std::uint64_t* version);
using AMFInit_Fn = AMF_RESULT (*)(std::uint64_t version, AMFFactory** factory);

// Variants of the values we set and read.
[[nodiscard]] inline AMFVariantStruct variant_int(std::int64_t value) {
    // Starts from a value-initialised struct, then sets the tag together with its matching member;
    // the runtime trusts the tag to choose what it reads.
    AMFVariantStruct v{};
    v.type = AMF_VARIANT_INT64;
    v.int64Value = value;
    return v;
}
[[nodiscard]] inline AMFVariantStruct variant_bool(bool value) {
    AMFVariantStruct v{};
    v.type = AMF_VARIANT_BOOL;
    v.boolValue = value;
    return v;
}
[[nodiscard]] inline AMFVariantStruct variant_size(std::int32_t width, std::int32_t height) {
    AMFVariantStruct v{};
    v.type = AMF_VARIANT_SIZE;
    // Width comes first, as in AMFSize; swapped arguments would still compile.
    v.sizeValue = {width, height};
    return v;
}
[[nodiscard]] inline AMFVariantStruct variant_rate(std::uint32_t num, std::uint32_t den) {
    AMFVariantStruct v{};
    v.type = AMF_VARIANT_RATE;
    // A fraction, num over den: {30, 1} is 30 per second and {30000, 1001} about 29.97. A den of
    // zero is passed on unchecked.
    v.rateValue = {num, den};
    return v;
}
// A variant as a 64-bit integer; nothing when it holds no number.
[[nodiscard]] bool variant_to_int64(const AMFVariantStruct& value, std::int64_t* out);
// Empties a variant (the runtime may have put an interface or a string in it).
void variant_clear(AMFVariantStruct* value);

}  // namespace oru::video_codecs::amf
