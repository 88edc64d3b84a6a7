/*
 * Builds the video encoders, from hardware families through software fallbacks to the pass-through
 * for pre-encoded frames. VideoEncoderFactory wraps a simulcast adapter around InternalFactory,
 * which reads the backend parameter from the format and picks an entry or the software template.
 * Hardware encoders are chained so that a failing one hands over to the next, with software last
 * where it has the codec. Small wrapper encoders enforce size limits and keep pre-encoded frames
 * from real encoders. ORU_ENCODER, ORU_MF_ENCODER and ORU_HW_MIN_PIXELS steer the hardware choice.
 */
#include "oru/video_codecs/encoder_factory.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include "absl/strings/match.h"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/video_encoder_factory_template.h"
#include "api/video_codecs/video_encoder_factory_template_libvpx_vp8_adapter.h"
#include "api/video_codecs/video_encoder_factory_template_libvpx_vp9_adapter.h"
#include "api/video_codecs/video_encoder_factory_template_open_h264_adapter.h"
#include "api/video_codecs/video_encoder_software_fallback_wrapper.h"
#include "media/engine/simulcast_encoder_adapter.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "oru/video_codecs/av1_codec.hpp"
#include "oru/video_codecs/diagnostics.hpp"
#include "oru/video_codecs/encoded_frame_buffer.hpp"
#include "oru/video_codecs/library_build.hpp"
#include "rtc_base/logging.h"
#include "third_party/openh264/src/codec/api/svc/codec_api.h"

namespace oru::video_codecs {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()), absl::string_view(b.data(), b.size()));
}

// The kinds that a general request for hardware accepts; the pass-through is not one of them.
bool is_hardware_kind(VideoEncoderBackend backend) {
    return backend == VideoEncoderBackend::hardware || backend == VideoEncoderBackend::nvenc ||
           backend == VideoEncoderBackend::vaapi || backend == VideoEncoderBackend::videotoolbox;
}

// Forwards every operation to the encoder it owns.
class ForwardingEncoder : public webrtc::VideoEncoder {
public:
    // The inner encoder must not be null: the calls below use it unchecked. Subclasses override
    // just the operations they change.
    explicit ForwardingEncoder(std::unique_ptr<webrtc::VideoEncoder> inner) : inner_(std::move(inner)) {}

    void SetFecControllerOverride(webrtc::FecControllerOverride* fec) override {
        inner_->SetFecControllerOverride(fec);
    }
    int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
        return inner_->InitEncode(codec, settings);
    }
    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
        return inner_->RegisterEncodeCompleteCallback(callback);
    }
    int32_t Release() override { return inner_->Release(); }
    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
        return inner_->Encode(frame, types);
    }
    void SetRates(const RateControlParameters& parameters) override { inner_->SetRates(parameters); }
    void OnPacketLossRateUpdate(float rate) override { inner_->OnPacketLossRateUpdate(rate); }
    void OnRttUpdate(int64_t rtt_ms) override { inner_->OnRttUpdate(rtt_ms); }
    void OnLossNotification(const LossNotification& notification) override { inner_->OnLossNotification(notification); }
    EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }

protected:
    std::unique_ptr<webrtc::VideoEncoder> inner_;
};

// The shortest side the software H.264 encoder takes: it fails every frame of a picture
// with a shorter one (a thin shared window or panel), and no viewer gets a picture.
constexpr int kH264MinSide = 16;

// Each side is raised on its own: 300x9 becomes 300x16, and a side of 16 or more is unchanged.
int h264_side(int side) { return std::max(side, kH264MinSide); }

// Copies a plane into a larger one, repeating its last column and row into the rest.
void pad_plane(const std::uint8_t* from, int from_stride, int width, int height, std::uint8_t* to, int to_stride,
               int to_width, int to_height) {
    for (int row = 0; row < to_height; ++row) {
        // Rows past the end clamp to the last source row: with 5 rows padded to 8, rows 5 to 7 all
        // copy row 4. The source needs at least one row and one column, and the target must be no
        // narrower than the source.
        const std::uint8_t* source = from + static_cast<std::ptrdiff_t>(std::min(row, height - 1)) * from_stride;
        std::uint8_t* target = to + static_cast<std::ptrdiff_t>(row) * to_stride;
        std::memcpy(target, source, static_cast<std::size_t>(width));
        // Does nothing when the widths are equal, as when only the height is padded.
        std::fill(target + width, target + to_width, source[width - 1]);
    }
}

// A picture below the software H.264 encoder's minimum is encoded padded to it: its
// pixels stay at the top left and its last row and column are repeated into the padding,
// so a viewer sees the whole content, its edge drawn out, at the padded size.
class H264MinSizeEncoder final : public ForwardingEncoder {
public:
    using ForwardingEncoder::ForwardingEncoder;

    int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
        // A null codec is left for the inner encoder to answer, since there is nothing to pad.
        if (codec == nullptr) return inner_->InitEncode(codec, settings);
        // Works on a copy, so the caller's codec keeps the real picture size.
        webrtc::VideoCodec padded = *codec;
        padded.width = static_cast<std::uint16_t>(h264_side(codec->width));
        padded.height = static_cast<std::uint16_t>(h264_side(codec->height));
        if (padded.width != codec->width || padded.height != codec->height) {
            diagnostic(fmt::format("[oru] H.264 cannot carry {}x{}: it is sent as {}x{}, its edge repeated",
                                   codec->width, codec->height, padded.width, padded.height));
        }
        // Runs at least once, so the first stream entry is padded even when the stream count is 0.
        for (int i = 0; i < std::max<int>(1, codec->numberOfSimulcastStreams); ++i) {
            auto& stream = padded.simulcastStream[i];
            // An entry with both sides 0 is unset; padding it would turn it into a 16x16 stream.
            if (stream.width == 0 && stream.height == 0) continue;
            stream.width = static_cast<std::uint16_t>(h264_side(stream.width));
            stream.height = static_cast<std::uint16_t>(h264_side(stream.height));
        }
        return inner_->InitEncode(&padded, settings);
    }
    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
        // A picture that is large enough goes through untouched, without conversion to I420. The
        // frame's own size decides, with the same limit as InitEncode, so that frames and
        // configuration agree.
        if (frame.width() >= kH264MinSide && frame.height() >= kH264MinSide) return inner_->Encode(frame, types);
        auto source = frame.video_frame_buffer()->ToI420();
        if (!source) return WEBRTC_VIDEO_CODEC_ERROR;
        // A 300x9 frame gets a 300x16 luma plane, and its 150x5 chroma planes grow to 150x8.
        // Chroma sizes come from the two buffers because odd sides round up.
        const int width = h264_side(source->width()), height = h264_side(source->height());
        auto target = webrtc::I420Buffer::Create(width, height);
        pad_plane(source->DataY(), source->StrideY(), source->width(), source->height(), target->MutableDataY(),
                  target->StrideY(), width, height);
        pad_plane(source->DataU(), source->StrideU(), source->ChromaWidth(), source->ChromaHeight(),
                  target->MutableDataU(), target->StrideU(), target->ChromaWidth(), target->ChromaHeight());
        pad_plane(source->DataV(), source->StrideV(), source->ChromaWidth(), source->ChromaHeight(),
                  target->MutableDataV(), target->StrideV(), target->ChromaWidth(), target->ChromaHeight());
        // Copying the frame keeps its timestamps and other metadata; only the picture and the
        // update rectangle change.
        webrtc::VideoFrame padded = frame;
        padded.set_video_frame_buffer(target);
        // Its update rectangle named the unpadded picture: the whole padded one is new.
        padded.clear_update_rect();
        return inner_->Encode(padded, types);
    }
};

// The library's software H.264 adapter, its encoders padding thin pictures.
struct PaddedOpenH264EncoderTemplateAdapter : webrtc::OpenH264EncoderTemplateAdapter {
    static std::unique_ptr<webrtc::VideoEncoder> CreateEncoder(const webrtc::SdpVideoFormat& format) {
        auto encoder = webrtc::OpenH264EncoderTemplateAdapter::CreateEncoder(format);
        // A null result has to stay null, since the wrapper would call into it unchecked.
        return encoder ? std::make_unique<H264MinSizeEncoder>(std::move(encoder)) : nullptr;
    }
};

using SoftwareTemplate =
    webrtc::VideoEncoderFactoryTemplate<webrtc::LibvpxVp8EncoderTemplateAdapter, PaddedOpenH264EncoderTemplateAdapter,
                                        Av1EncoderTemplateAdapter, webrtc::LibvpxVp9EncoderTemplateAdapter>;

std::mutex min_pixels_mutex;
// Empty until the first read of the environment, and again after a reset. min_pixels_mutex guards
// it.
std::optional<std::int32_t> min_pixels_value;

// Frames below the hardware encoders' minimum go to the next encoder.
class OruMinSizeEncoder final : public ForwardingEncoder {
public:
    using ForwardingEncoder::ForwardingEncoder;

    int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
        if (codec != nullptr) {
            const std::int32_t pixels = static_cast<std::int32_t>(codec->width) * codec->height;
            // With the default limit of 518400, 640x360 (230400 pixels) is refused while 960x540
            // is accepted. The error makes the fallback wrapper around this encoder initialise the
            // next one in the chain; if there is none, the caller gets the error.
            if (pixels < hardware_min_pixels()) {
                diagnostic(fmt::format("[oru] {}x{} is below the hardware encoders' minimum; using the next encoder",
                                       codec->width, codec->height));
                return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
            }
        }
        return inner_->InitEncode(codec, settings);
    }
};

// Shared by the guards of the whole process, so the warning is logged once and not for every frame
// or stream.
std::atomic<bool> guard_warned{false};

// Keeps pre-encoded access units away from real encoders.
class EncodedFrameGuardEncoder final : public ForwardingEncoder {
public:
    using ForwardingEncoder::ForwardingEncoder;

    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
        if (as_encoded_buffer(frame.video_frame_buffer().get()) != nullptr) {
            if (!guard_warned.exchange(true)) {
                RTC_LOG(LS_WARNING) << "Dropping pre-encoded access unit sent to a non pass-through encoder; "
                                       "waiting for the sender to switch onto the pass-through backend";
            }
            // The dropped frame is answered with OK, so the caller sees no encoder failure while
            // the switch of backend is pending.
            return WEBRTC_VIDEO_CODEC_OK;
        }
        return inner_->Encode(frame, types);
    }
};

// The hardware families in their order, each encoder falling back to the next.
class OruWindowsEncoderFactory final : public webrtc::VideoEncoderFactory {
public:
    explicit OruWindowsEncoderFactory(std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> families)
        : families_(std::move(families)) {
        // Gathers the families' formats once, in family order and without exact duplicates.
        // Formats that differ in a parameter stay separate entries.
        for (const auto& family : families_) {
            for (const auto& format : family->GetSupportedFormats()) {
                bool present = false;
                for (const auto& known : formats_) present = present || known == format;
                if (!present) formats_.push_back(format);
            }
        }
    }

    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
    std::vector<webrtc::SdpVideoFormat> GetImplementations() const override { return formats_; }

    // Builds the chain from its end: software first, then the families in reverse, each new one
    // becoming the primary with the chain so far as its fallback. With families NVENC and MF the
    // result is NVENC, falling back to MF, falling back to software.
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
        std::unique_ptr<webrtc::VideoEncoder> chain;
        SoftwareTemplate software;
        // If software lacks the codec, the chain starts empty and the last family that makes an
        // encoder becomes its end. With neither, the result is null.
        if (auto matched = fuzzy_match_format(software.GetSupportedFormats(), format)) {
            chain = software.CreateVideoEncoder(*matched);
        }
        for (auto family = families_.rbegin(); family != families_.rend(); ++family) {
            bool offers = false;
            for (const auto& supported : (*family)->GetSupportedFormats()) {
                if (supported.IsSameCodec(format)) {
                    offers = true;
                    break;
                }
            }
            if (!offers) continue;
            auto encoder = (*family)->CreateVideoEncoder(format);
            // A family that lists the format but makes no encoder is left out, and the rest of the
            // chain stands.
            if (!encoder) continue;
            // The size check wraps each hardware encoder separately, so a small picture passes
            // down through all of them to the software encoder.
            auto wrapped = std::make_unique<OruMinSizeEncoder>(std::move(encoder));
            chain = chain
                        ? webrtc::CreateVideoEncoderSoftwareFallbackWrapper(std::move(chain), std::move(wrapped), false)
                        : std::move(wrapped);
        }
        return chain;
    }

private:
    std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> families_;
    std::vector<webrtc::SdpVideoFormat> formats_;
};

// Only logs: the variable has no influence on which encoder is chosen.
void report_preferred_hw_encoder() {
    const char* value = std::getenv("DERUVUR_PREFERRED_HW_ENCODER");
    if (value == nullptr) return;
    const std::string_view text(value);
    if (text == "nvenc" || text == "vaapi") {
        RTC_LOG(LS_WARNING) << "DERUVUR_PREFERRED_HW_ENCODER=" << text << " requested, but "
                            << (text == "nvenc" ? "NVENC" : "VAAPI")
                            << " support is not compiled in; falling back to other encoders.";
        return;
    }
    RTC_LOG(LS_WARNING) << "Ignoring invalid DERUVUR_PREFERRED_HW_ENCODER=\"" << text
                        << "\"; expected \"nvenc\" or \"vaapi\".";
}

}  // namespace

// Compares names without regard to case and treats H265 and HEVC as one codec, so "hevc" matches
// "H265".
bool codec_names_match(std::string_view a, std::string_view b) {
    if (a.size() == b.size() && equal_ignoring_case(a, b)) return true;
    auto hevc = [](std::string_view name) {
        return name.size() == 4 && (equal_ignoring_case(name, "H265") || equal_ignoring_case(name, "HEVC"));
    };
    return hevc(a) && hevc(b);
}

std::unique_ptr<webrtc::VideoEncoderFactory> make_software_encoder_factory() {
    return std::make_unique<SoftwareTemplate>();
}

// Two passes, so an exact match late in the list wins over an earlier one that is merely the same
// codec. The result is the list's own entry, whose parameters may differ from those requested.
std::optional<webrtc::SdpVideoFormat> fuzzy_match_format(const std::vector<webrtc::SdpVideoFormat>& list,
                                                         const webrtc::SdpVideoFormat& format) {
    for (const auto& candidate : list) {
        if (candidate == format) return candidate;
    }
    for (const auto& candidate : list) {
        if (candidate.IsSameCodec(format)) return candidate;
    }
    return std::nullopt;
}

// An empty variable counts as unset. An unknown value is logged and then treated as no choice,
// which leaves every family allowed.
EncoderChoice parse_encoder_choice() {
    const char* value = std::getenv("ORU_ENCODER");
    if (value == nullptr || *value == '\0') return EncoderChoice::none;
    const std::string_view text(value);
    if (equal_ignoring_case(text, "nvenc")) return EncoderChoice::nvenc;
    if (equal_ignoring_case(text, "amf")) return EncoderChoice::amf;
    if (equal_ignoring_case(text, "mf")) return EncoderChoice::mf;
    if (equal_ignoring_case(text, "software")) return EncoderChoice::software;
    RTC_LOG(LS_WARNING) << "Ignoring ORU_ENCODER=\"" << text << "\"; expected nvenc, amf, mf or software.";
    return EncoderChoice::none;
}

// The environment is read on the first call and the result kept, so later changes to the variable
// have no effect until reset_hardware_min_pixels.
std::int32_t hardware_min_pixels() {
    std::lock_guard lock(min_pixels_mutex);
    if (!min_pixels_value) {
        std::int32_t value = 960 * 540;
        if (const char* text = std::getenv("ORU_HW_MIN_PIXELS"); text != nullptr && *text != '\0') {
            const int parsed = std::atoi(text);
            // A negative number keeps the default. 0 removes the limit, as does text without a
            // leading number, which atoi turns into 0.
            if (parsed >= 0) value = parsed;
        }
        min_pixels_value = value;
    }
    return *min_pixels_value;
}

void reset_hardware_min_pixels() {
    std::lock_guard lock(min_pixels_mutex);
    min_pixels_value.reset();
}

// Decides which hardware families take part and in what order, and returns null when none remains.
// ORU_ENCODER restricts the list to one family; "software" matches none of the three, so it rules
// out all hardware.
std::unique_ptr<webrtc::VideoEncoderFactory> build_hardware_encoder_list(const HardwareFamilies& families) {
    const EncoderChoice choice = parse_encoder_choice();
    auto allowed = [&](EncoderChoice family) { return choice == EncoderChoice::none || choice == family; };
    // The order of the tests matters: a family that is not allowed is not probed, and an empty
    // probe function counts as unavailable instead of being called.
    const bool nvenc = allowed(EncoderChoice::nvenc) && families.nvenc.available && families.nvenc.available();
    const bool amf = allowed(EncoderChoice::amf) && families.amf.available && families.amf.available();
    const bool mf = allowed(EncoderChoice::mf) && families.mf.available && families.mf.available();
    const char* mf_encoder = std::getenv("ORU_MF_ENCODER");
    const bool mf_named = mf_encoder != nullptr && *mf_encoder != '\0';

    enum class Family { nvenc, amf, mf };
    std::vector<Family> order;
    // Naming a particular MF encoder is taken as a wish for MF, so it goes ahead of NVENC.
    if (mf && mf_named) {
        order = {Family::mf, Family::nvenc, Family::amf};
    } else if (nvenc) {
        order = {Family::nvenc, Family::mf, Family::amf};
    } else if (amf && (!mf || !families.has_vendor || !families.has_vendor(kVendorNvidia))) {
        order = {Family::amf, Family::mf};
    } else {
        order = {Family::mf, Family::amf};
    }

    std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> list;
    std::string names;
    // The order may name families that are unavailable; for those source stays null and they are
    // skipped.
    for (Family family : order) {
        const HardwareFamily* source = nullptr;
        const char* name = nullptr;
        switch (family) {
            case Family::nvenc:
                if (nvenc) source = &families.nvenc, name = "NVENC, ";
                break;
            case Family::amf:
                if (amf) source = &families.amf, name = "AMF, ";
                break;
            case Family::mf:
                if (mf) source = &families.mf, name = "MF, ";
                break;
        }
        if (source == nullptr) continue;
        // Only a family whose factory was really made is added to the list and named in the
        // diagnostic line.
        if (auto factory = source->make_factory()) {
            list.push_back(std::move(factory));
            names += name;
        }
    }
    // Each name brings its own separator, so NVENC and MF give "NVENC, MF, software", and an empty
    // list gives just "software".
    diagnostic(fmt::format("[oru] H.264 encoders: {}software{}", names,
                           choice == EncoderChoice::software ? " (ORU_ENCODER=software)" : ""));
    if (list.empty()) return nullptr;
    return std::make_unique<OruWindowsEncoderFactory>(std::move(list));
}

class VideoEncoderFactory::InternalFactory final : public webrtc::VideoEncoderFactory {
public:
    InternalFactory(const HardwareFamilies& families, std::unique_ptr<webrtc::VideoEncoderFactory> passthrough) {
        // Entries are searched in this order. The pass-through is skipped wherever a real encoder
        // is wanted, so its place in front does not make it a default.
        if (passthrough) entries_.push_back({VideoEncoderBackend::preencoded, std::move(passthrough)});
        if (auto hardware = build_hardware_encoder_list(families)) {
            entries_.push_back({VideoEncoderBackend::hardware, std::move(hardware)});
        }
        report_preferred_hw_encoder();
    }

    // Software formats come first, then hardware, then the pass-through's. Formats shared by
    // software and hardware are not merged.
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
        auto formats = software_.GetSupportedFormats();
        for (const auto& entry : entries_) {
            if (entry.backend == VideoEncoderBackend::preencoded) continue;
            for (auto& format : entry.factory->GetSupportedFormats()) formats.push_back(std::move(format));
        }
        // Marks where the real formats end. A pass-through format is listed only if a real encoder
        // before this mark serves the same codec name, and the formats added after it are checked
        // for repeats.
        const std::size_t real = formats.size();
        for (const auto& entry : entries_) {
            if (entry.backend != VideoEncoderBackend::preencoded) continue;
            for (const auto& format : entry.factory->GetSupportedFormats()) {
                bool served = false;
                for (std::size_t i = 0; i < real && !served; ++i)
                    served = codec_names_match(formats[i].name, format.name);
                bool added = false;
                for (std::size_t i = real; i < formats.size() && !added; ++i) added = formats[i] == format;
                if (served && !added) formats.push_back(format);
            }
        }
        return formats;
    }

    std::vector<webrtc::SdpVideoFormat> GetImplementations() const override {
        std::vector<webrtc::SdpVideoFormat> formats;
        for (const auto& entry : entries_) {
            if (entry.backend == VideoEncoderBackend::preencoded) continue;
            const bool also_hardware = entry.backend == VideoEncoderBackend::nvenc ||
                                       entry.backend == VideoEncoderBackend::vaapi ||
                                       entry.backend == VideoEncoderBackend::videotoolbox;
            for (const auto& format : entry.factory->GetImplementations()) {
                // Tags each format with its backend, so that a caller can pass it back to
                // CreateVideoEncoder and get that implementation.
                formats.push_back(with_encoder_backend(format, entry.backend));
                if (also_hardware) formats.push_back(with_encoder_backend(format, VideoEncoderBackend::hardware));
            }
        }
        for (const auto& format : software_.GetSupportedFormats()) {
            formats.push_back(with_encoder_backend(format, VideoEncoderBackend::software));
        }
        return formats;
    }

    CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                   absl::optional<std::string> mode) const override {
        // The backend parameter is read first and then removed, because the encoder factories
        // compare formats without it.
        const auto backend = parse_encoder_backend(format);
        const auto plain = without_encoder_backend(format);
        if (backend == VideoEncoderBackend::software) {
            if (auto matched = fuzzy_match_format(software_.GetSupportedFormats(), plain)) {
                auto answer = software_.QueryCodecSupport(*matched, mode);
                if (answer.is_supported) return answer;
            }
        } else if (backend) {
            for (const auto& entry : entries_) {
                if (!accepts(*backend, entry.backend)) continue;
                for (const auto& supported : entry.factory->GetSupportedFormats()) {
                    // Both flags are set for an entry's match: supported and power efficient. The
                    // scalability mode is not consulted here; only the software template looks at
                    // it.
                    if (qualifies(entry.backend, supported, plain)) return {true, true};
                }
            }
        }
        // Reached without a backend, or when the named one did not match: software answers first,
        // and hardware is asked only if software says no.
        CodecSupport answer{false, false};
        auto matched = fuzzy_match_format(software_.GetSupportedFormats(), plain);
        if (matched) answer = software_.QueryCodecSupport(*matched, mode);
        if (!answer.is_supported) {
            for (const auto& entry : entries_) {
                if (entry.backend == VideoEncoderBackend::preencoded) continue;
                for (const auto& supported : entry.factory->GetSupportedFormats()) {
                    if (supported.IsSameCodec(plain)) return {true, true};
                }
            }
        }
        return answer;
    }

    // Tries the named backend first, then falls back to the automatic choice of hardware before
    // software. The formats handed on have the backend parameter removed.
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
        const auto backend = parse_encoder_backend(format);
        const auto plain = without_encoder_backend(format);
        if (backend == VideoEncoderBackend::software) {
            if (auto matched = fuzzy_match_format(software_.GetSupportedFormats(), plain)) {
                if (auto encoder = software_.CreateVideoEncoder(*matched)) return encoder;
            }
            warn_unavailable(*backend, plain);
        } else if (backend) {
            for (const auto& entry : entries_) {
                if (!accepts(*backend, entry.backend)) continue;
                for (const auto& supported : entry.factory->GetSupportedFormats()) {
                    if (!qualifies(entry.backend, supported, plain)) continue;
                    // An entry that makes no encoder does not end the search; the next matching
                    // format or entry is tried.
                    if (auto encoder = entry.factory->CreateVideoEncoder(plain)) return encoder;
                }
            }
            // The one backend without a fallback: its frames are already encoded, and a real
            // encoder has no use for them.
            if (*backend == VideoEncoderBackend::preencoded) {
                RTC_LOG(LS_ERROR) << "Pre-encoded pass-through encoder is unavailable for " << plain.name
                                  << "; refusing to fall back to a real encoder.";
                return nullptr;
            }
            warn_unavailable(*backend, plain);
        }
        // The automatic choice. A hardware match returns a chain that already contains the
        // software fallback where software has the codec, so software is used directly only when
        // hardware does not list the codec.
        for (const auto& entry : entries_) {
            if (entry.backend == VideoEncoderBackend::preencoded) continue;
            for (const auto& supported : entry.factory->GetSupportedFormats()) {
                if (supported.IsSameCodec(plain)) return entry.factory->CreateVideoEncoder(plain);
            }
        }
        if (auto matched = fuzzy_match_format(software_.GetSupportedFormats(), plain)) {
            return software_.CreateVideoEncoder(*matched);
        }
        RTC_LOG(LS_ERROR) << "No VideoEncoder found for " << plain.name;
        return nullptr;
    }

private:
    struct Entry {
        VideoEncoderBackend backend;
        std::unique_ptr<webrtc::VideoEncoderFactory> factory;
    };

    static bool accepts(VideoEncoderBackend wanted, VideoEncoderBackend entry) {
        // Works in one direction: a request for hardware accepts an nvenc entry, but a request for
        // nvenc does not accept an entry registered as plain hardware.
        return entry == wanted || (wanted == VideoEncoderBackend::hardware && is_hardware_kind(entry));
    }

    static bool qualifies(VideoEncoderBackend entry, const webrtc::SdpVideoFormat& supported,
                          const webrtc::SdpVideoFormat& wanted) {
        // For the pass-through the codec name is enough, so profile and other parameters do not
        // matter. Real encoders must match by IsSameCodec.
        if (entry == VideoEncoderBackend::preencoded) return codec_names_match(wanted.name, supported.name);
        return supported.IsSameCodec(wanted);
    }

    static void warn_unavailable(VideoEncoderBackend backend, const webrtc::SdpVideoFormat& format) {
        RTC_LOG(LS_WARNING) << "Requested video encoder backend " << encoder_backend_name(backend)
                            << " is unavailable for " << format.name << "; falling back to another compatible encoder.";
    }

    std::vector<Entry> entries_;
    mutable SoftwareTemplate software_;
};

VideoEncoderFactory::VideoEncoderFactory(const HardwareFamilies& families,
                                         std::unique_ptr<webrtc::VideoEncoderFactory> passthrough)
    : internal_(std::make_unique<InternalFactory>(families, std::move(passthrough))) {}

VideoEncoderFactory::~VideoEncoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::GetSupportedFormats() const {
    return internal_->GetSupportedFormats();
}

std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::GetImplementations() const {
    return internal_->GetImplementations();
}

webrtc::VideoEncoderFactory::CodecSupport VideoEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> scalability_mode) const {
    return internal_->QueryCodecSupport(format, scalability_mode);
}

// The format keeps its backend parameter on the way into the adapter, which passes it to
// InternalFactory for each encoder it creates. The adapter holds a plain pointer to internal_, so
// this factory must outlive the encoders it returns.
std::unique_ptr<webrtc::VideoEncoder> VideoEncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& format) {
    if (!format.IsCodecInList(internal_->GetSupportedFormats())) return nullptr;
    auto adapter = std::make_unique<webrtc::SimulcastEncoderAdapter>(internal_.get(), nullptr, format);
    // The pass-through is returned without the guard, which would drop the very frames it exists
    // to carry.
    if (parse_encoder_backend(format) == VideoEncoderBackend::preencoded) return adapter;
    return std::make_unique<EncodedFrameGuardEncoder>(std::move(adapter));
}

}  // namespace oru::video_codecs

// Every software H.264 encoder the library makes comes through here (the link
// redirects its calls): left alone, the encoder writes its routine warnings ("Change
// QP Range", the input frame rate) to the standard error stream, which is the user's
// log file. Only its errors are kept, and they go to the log as the library's own
// error lines.
extern "C" int __real_WelsCreateSVCEncoder(ISVCEncoder** encoder);
extern "C" int __wrap_WelsCreateSVCEncoder(ISVCEncoder** encoder) {
    const int made = __real_WelsCreateSVCEncoder(encoder);
    // A failed creation is returned unchanged, as there is no encoder to set options on.
    if (made != 0 || encoder == nullptr || *encoder == nullptr) return made;
    int level = WELS_LOG_ERROR;
    (*encoder)->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
    WelsTraceCallback trace = [](void*, int level, const char* text) {
        // Lower levels are more severe, so this keeps errors and discards warnings and finer
        // detail even if the encoder reports them.
        if (level <= WELS_LOG_ERROR && text != nullptr) RTC_LOG(LS_ERROR) << text;
    };
    (*encoder)->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &trace);
    return made;
}
