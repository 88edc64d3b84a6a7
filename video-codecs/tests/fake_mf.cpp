/*
 * Runs H.264 encoding and decoding in process behind the Media Foundation layer's interfaces, with
 * x264 as the encoder and WebRTC's software decoder as the decoder. The installed platform table
 * leads a caller from enumeration to activates, one per plan, and from there to transforms with an
 * encoder of their own. Types, properties and the device manager are set first; the
 * begin-streaming message then opens x264, and process_input() encodes at once and queues what
 * process_output() later hands over. Settings and counts share one global that is read at call
 * time, so a test can change the behaviour of a live transform.
 */
#include "fake_mf.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "api/video/i420_buffer.h"
#include "libyuv/convert_from.h"
#include "modules/video_coding/codecs/h264/include/h264.h"

extern "C" {
#include <x264.h>
}

namespace oru::video_codecs::testing {

namespace {

using namespace mf;

// The platform lambdas and the transforms reach this instance directly and hold no reference to
// it. A transform that outlives a new install_fake_mf() goes on counting into the freshly reset
// state.
FakeMf fake;

// The encoder transform. Encoding happens inside process_input(), so process_output() and
// get_event() merely empty queues. A synchronous plan is paced by return codes; an asynchronous
// one by events, where each need_input event fetched earns one credit and each input spends one.
class FakeTransform final : public Transform {
public:
    explicit FakeTransform(FakeMfTransformPlan plan) : plan_(std::move(plan)) {}
    ~FakeTransform() override { close(); }

    bool async() const override { return plan_.async; }
    HRESULT unlock_async() override {
        unlocked_ = true;
        return S_OK;
    }
    bool has_codec_api() const override { return plan_.codec_api; }
    bool has_event_generator() const override { return plan_.async; }

    HRESULT get_stream_ids(std::uint32_t*, std::uint32_t*) override { return E_NOTIMPL; }

    // The type is recorded before the checks, so refused and test-only attempts show up too. A
    // plan that needs Direct3D refuses types until set_d3d_manager has brought a manager, so that
    // message has to come first. The level is checked when the type carries one: with max_level
    // 52, level 51 passes and 60 is refused.
    HRESULT set_output_type(std::uint32_t, const MediaType& type, bool test_only) override {
        fake.output_types.push_back(type);
        if (plan_.needs_d3d && !manager_) return MF_E_UNSUPPORTED_D3D_TYPE;
        if (auto level = type.value("mpeg2_level")) {
            if (plan_.refuses_levels || static_cast<int>(*level) > plan_.max_level) return E_INVALIDARG;
        }
        if (type.subtype != Subtype::h264) return E_INVALIDARG;
        if (!test_only) output_type_ = type;
        return S_OK;
    }

    // frame_size is required because open() takes the encoder's dimensions from it. frame_rate may
    // be missing; open() then assumes 30/1.
    HRESULT set_input_type(std::uint32_t, const MediaType& type) override {
        if (type.subtype != Subtype::nv12 || !type.value("frame_size")) return E_INVALIDARG;
        fake.input_type = type;
        input_type_ = type;
        return S_OK;
    }

    // With NV12 on offer the list is index 0 without a subtype, index 1 NV12, then the end, so a
    // caller that takes the first entry unseen is refused by set_input_type(). The offered value
    // lets fake.input_type show that a listed type was used rather than one built by the caller.
    HRESULT get_input_available_type(std::uint32_t, std::uint32_t index, MediaType* type) override {
        if (!fake.offers_nv12_input) {
            if (index > 0) return MF_E_NO_MORE_TYPES;
            type->video = true;
            type->subtype = Subtype::h264;  // not usable as input: the encoder makes its own
            return S_OK;
        }
        if (index > 1) return MF_E_NO_MORE_TYPES;
        type->video = true;
        type->subtype = index == 0 ? Subtype::none : Subtype::nv12;
        type->values["offered"] = index;
        return S_OK;
    }

    HRESULT get_output_available_type(std::uint32_t, std::uint32_t index, MediaType* type) override {
        if (index > 0) return MF_E_NO_MORE_TYPES;
        *type = output_type_;
        return S_OK;
    }

    // Fails until a video output type has been set. The sequence header comes from headers_, which
    // open() fills, so it appears once streaming has begun.
    HRESULT get_output_current_type(std::uint32_t, MediaType* type) override {
        if (!output_type_.video) return E_FAIL;
        *type = output_type_;
        if (!headers_.empty()) type->blobs["sequence_header"] = headers_;
        return S_OK;
    }

    HRESULT get_output_stream_info(std::uint32_t, OutputStreamInfo* info) override {
        info->flags = plan_.async ? kProvidesSamples : 0;
        info->size = 0;
        info->alignment = 16;
        return S_OK;
    }

    // Begin-streaming has to come before start-of-stream: open() goes through close(), which
    // clears the event queue, so input requests queued earlier would be lost. With input_credits
    // at 2, start-of-stream queues two need_input events. End-streaming drops outputs that were
    // not fetched.
    HRESULT process_message(Message message, std::shared_ptr<DeviceManager> manager) override {
        fake.messages.push_back(message);
        if (message == Message::set_d3d_manager) {
            if (manager) ++fake.managers_given;
            manager_ = std::move(manager);
        } else if (message == Message::notify_begin_streaming) {
            return open();
        } else if (message == Message::notify_start_of_stream && plan_.async) {
            for (int i = 0; i < fake.input_credits; ++i) events_.push_back(EventType::need_input);
        } else if (message == Message::notify_end_streaming) {
            close();
        }
        return S_OK;
    }

    // Refusals come before the sample is counted or encoded, so the caller can send the same one
    // again.
    HRESULT process_input(std::uint32_t, const Sample& sample) override {
        if (encoder_ == nullptr) return E_FAIL;
        if (!plan_.async && fake.not_accepting > 0) {
            --fake.not_accepting;
            return MF_E_NOTACCEPTING;
        }
        if (plan_.async) {
            if (credits_ == 0) return MF_E_NOTACCEPTING;
            --credits_;
        }
        ++fake.inputs;
        x264_picture_t in;
        x264_picture_t out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        auto* bytes = const_cast<std::uint8_t*>(sample.bytes.data());
        in.img.plane[0] = bytes;
        // Interleaved chroma follows height_ rows of luma: pitch 1280 and height 720 put it at
        // byte 921600. The sample has to hold pitch * height_ * 3 / 2 bytes in this layout.
        in.img.plane[1] = bytes + static_cast<std::size_t>(sample.pitch) * height_;
        in.img.i_stride[0] = in.img.i_stride[1] = sample.pitch;
        in.i_pts = sample.time;
        fake.forced_keys.push_back(force_key_);
        in.i_type = force_key_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
        // A request covers one input; without the reset each later frame would be an IDR as well.
        force_key_ = false;
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_encode(encoder_, &nals, &count, &in, &out) < 0) return E_FAIL;
        // Queued ahead of the output event and for skipped frames too, so credits plus pending
        // requests stay constant while encoding succeeds. Without it the caller would run out of
        // credits.
        if (plan_.async) events_.push_back(EventType::need_input);
        if (fake.skip_next_frames > 0) {
            // x264 has already encoded this frame, so later frames may refer to a picture that was
            // not delivered.
            --fake.skip_next_frames;
            return S_OK;
        }
        // The payloads belong to x264 and last until its next call, so they are copied. Going NAL
        // by NAL allows parameter sets to be left out while the picture is kept.
        std::vector<std::uint8_t> unit;
        for (int i = 0; i < count; ++i) {
            if (fake.strip_parameter_sets && (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)) continue;
            unit.insert(unit.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
        }
        if (unit.empty()) return S_OK;
        if (fake.repeat_next_outputs > 0) {
            --fake.repeat_next_outputs;
            outputs_.push_back({unit, out.i_pts});
            if (plan_.async && !fake.hold_outputs) events_.push_back(EventType::have_output);
        }
        outputs_.push_back({std::move(unit), out.i_pts});
        // A held output is still queued; just its event is missing, so a caller waiting for
        // have_output does not learn of it.
        if (plan_.async && !fake.hold_outputs) events_.push_back(EventType::have_output);
        return S_OK;
    }

    // A stream change is reported before the queue is looked at and takes nothing from it, so a
    // waiting output is still there on the next call.
    HRESULT process_output(std::uint32_t, Sample* provided, std::optional<Sample>* output) override {
        if (fake.stream_changes > 0) {
            --fake.stream_changes;
            return MF_E_TRANSFORM_STREAM_CHANGE;
        }
        if (outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
        Sample sample;
        sample.bytes = std::move(outputs_.front().bytes);
        sample.time = outputs_.front().time;
        outputs_.pop_front();
        if (provided != nullptr) {
            provided->bytes = std::move(sample.bytes);
            provided->time = sample.time;
        } else {
            *output = std::move(sample);
        }
        return S_OK;
    }

    HRESULT get_event(EventType* type) override {
        if (events_.empty()) return MF_E_NO_EVENTS_AVAILABLE;
        *type = events_.front();
        events_.pop_front();
        if (*type == EventType::need_input) ++credits_;
        return S_OK;
    }

    // A refused set leaves no trace in the records. An accepted one goes to the shared values for
    // tests and to values_, which answers get_value() and is read by open(), so a bitrate set
    // before streaming still takes effect.
    HRESULT set_value(CodecProperty property, Variant value) override {
        if (fake.refused.contains(property) || (streaming_ && fake.refused_streaming.contains(property))) {
            return E_INVALIDARG;
        }
        fake.values[property] = value.value;
        fake.sets.emplace_back(property, value.value);
        values_[property] = value;
        if (property == CodecProperty::force_key_frame && value.value != 0) force_key_ = true;
        if (property == CodecProperty::mean_bitrate && encoder_ != nullptr) {
            // Bits per second become x264's kilobits: 1500000 gives 1500, and values below 1000
            // are raised to 1 to keep the rate positive.
            param_.rc.i_bitrate = static_cast<int>(std::max<std::uint64_t>(value.value / 1000, 1));
            param_.rc.i_vbv_max_bitrate = param_.rc.i_bitrate;
            x264_encoder_reconfig(encoder_, &param_);
        }
        return S_OK;
    }

    HRESULT get_value(CodecProperty property, Variant* value) override {
        auto found = values_.find(property);
        if (found == values_.end()) return E_NOTIMPL;
        *value = found->second;
        return S_OK;
    }
    // S_FALSE counts as success in COM, so a caller has to compare with S_OK instead of testing
    // for failure.
    HRESULT is_supported(CodecProperty property) override { return fake.refused.contains(property) ? S_FALSE : S_OK; }
    HRESULT is_modifiable(CodecProperty property) override {
        return fake.refused_streaming.contains(property) ? S_FALSE : S_OK;
    }

private:
    struct Output {
        std::vector<std::uint8_t> bytes;
        std::int64_t time;
    };

    HRESULT open() {
        close();
        const auto size = input_type_.value("frame_size").value_or(0);
        // Width sits in the upper 32 bits and height in the lower. A missing size reads as 0 and
        // is refused just below.
        width_ = static_cast<int>(size >> 32);
        height_ = static_cast<int>(size & 0xFFFFFFFF);
        if (width_ <= 0 || height_ <= 0) return E_FAIL;
        // The zerolatency tune turns off lookahead and B-frames, so a frame comes out of the same
        // encode call it went into; process_input() relies on that.
        x264_param_default_preset(&param_, "ultrafast", "zerolatency");
        param_.i_log_level = X264_LOG_NONE;
        param_.i_width = width_;
        param_.i_height = height_;
        param_.i_csp = X264_CSP_NV12;
        param_.i_threads = 1;
        const auto rate = input_type_.value("frame_rate").value_or(mf::pack(30, 1));
        param_.i_fps_num = static_cast<std::uint32_t>(rate >> 32);
        param_.i_fps_den = std::max<std::uint32_t>(static_cast<std::uint32_t>(rate & 0xFFFFFFFF), 1);
        // An unlimited interval keeps periodic keyframes out of the stream, so forced ones stand
        // out.
        param_.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        param_.b_repeat_headers = fake.strip_parameter_sets ? 0 : 1;
        param_.b_annexb = 1;
        param_.rc.i_rc_method = X264_RC_ABR;
        auto mean = values_.find(CodecProperty::mean_bitrate);
        param_.rc.i_bitrate =
            mean == values_.end() ? 800 : static_cast<int>(std::max<std::uint64_t>(mean->second.value / 1000, 1));
        param_.rc.i_vbv_max_bitrate = param_.rc.i_bitrate;
        param_.rc.i_vbv_buffer_size = param_.rc.i_bitrate;
        // The profile is applied last so that it can restrict what the preset and the settings
        // above switched on.
        x264_param_apply_profile(&param_, "baseline");
        encoder_ = x264_encoder_open(&param_);
        if (encoder_ == nullptr) return E_FAIL;
        x264_nal_t* nals = nullptr;
        int count = 0;
        headers_.clear();
        // Fetched right after opening, so the output type can offer SPS and PPS before the first
        // frame. Other units, such as SEI, are left out.
        if (x264_encoder_headers(encoder_, &nals, &count) > 0) {
            for (int i = 0; i < count; ++i) {
                if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
                    headers_.insert(headers_.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
                }
            }
        }
        streaming_ = true;
        force_key_ = false;
        return S_OK;
    }

    // May be called with nothing open, as open() does the first time. Types, properties and the
    // manager survive, so streaming can begin again with the same setup.
    void close() {
        if (encoder_ != nullptr) x264_encoder_close(encoder_);
        encoder_ = nullptr;
        outputs_.clear();
        events_.clear();
        streaming_ = false;
    }

    FakeMfTransformPlan plan_;
    bool unlocked_ = false;
    bool streaming_ = false;
    bool force_key_ = false;
    int credits_ = 0;
    std::shared_ptr<DeviceManager> manager_;
    MediaType output_type_;
    MediaType input_type_;
    std::map<CodecProperty, Variant> values_;
    std::vector<std::uint8_t> headers_;
    std::deque<Output> outputs_;
    std::deque<EventType> events_;
    x264_param_t param_{};
    x264_t* encoder_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

// Keeps a copy of its plan, so edits to fake.transforms count from the next enumeration on. Each
// successful activation makes a new transform; failed ones are not counted.
class FakeActivate final : public Activate {
public:
    explicit FakeActivate(FakeMfTransformPlan plan) : plan_(std::move(plan)) {}
    std::u16string friendly_name() const override { return plan_.name; }
    std::u16string vendor_id() const override { return plan_.vendor; }
    std::vector<std::uint8_t> adapter_luid() const override { return plan_.luid; }
    HRESULT activate(std::shared_ptr<Transform>* transform) override {
        if (plan_.activate_result != S_OK) return plan_.activate_result;
        ++fake.activations;
        *transform = std::make_shared<FakeTransform>(plan_);
        return S_OK;
    }
    void shutdown() override { ++fake.shutdowns; }

private:
    FakeMfTransformPlan plan_;
};

// The inbox decoder: the library's software H.264 decoder behind the transform's interface,
// with NV12 output padded to whole macroblocks.
// A texture of the fake: NV12 subresources of its size with one row pitch.
struct FakeTexture {
    int width = 0, height = 0, pitch = 0;
    std::vector<std::vector<std::uint8_t>> subresources;
};

// The decoder transform is its own callback: process_input() calls Decode(), which calls
// Decoded(), which queues the picture for process_output(). The size and pitch members describe
// the format last announced by a stream change, which can differ from that of the pictures still
// queued.
class FakeDecoderTransform final : public Transform, public webrtc::DecodedImageCallback {
public:
    FakeDecoderTransform() : decoder_(webrtc::H264Decoder::Create()) {
        webrtc::VideoDecoder::Settings settings;
        settings.set_codec_type(webrtc::kVideoCodecH264);
        settings.set_number_of_cores(1);
        decoder_->Configure(settings);
        decoder_->RegisterDecodeCompleteCallback(this);
    }
    ~FakeDecoderTransform() override { decoder_->Release(); }

    bool async() const override { return false; }
    HRESULT unlock_async() override { return S_OK; }
    bool has_codec_api() const override { return true; }
    bool has_event_generator() const override { return false; }
    HRESULT get_stream_ids(std::uint32_t*, std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT set_output_type(std::uint32_t, const MediaType& type, bool) override {
        if (type.subtype != Subtype::nv12) return E_INVALIDARG;
        return S_OK;
    }
    HRESULT set_input_type(std::uint32_t, const MediaType& type) override {
        return type.subtype == Subtype::h264 ? S_OK : E_INVALIDARG;
    }
    HRESULT get_input_available_type(std::uint32_t, std::uint32_t, MediaType*) override { return E_NOTIMPL; }
    HRESULT get_output_available_type(std::uint32_t, std::uint32_t index, MediaType* type) override {
        if (index > 1) return MF_E_NO_MORE_TYPES;
        type->video = true;
        type->subtype = index == 0 ? Subtype::h264 : Subtype::nv12;  // the first is not NV12
        return S_OK;
    }
    HRESULT get_output_current_type(std::uint32_t, MediaType* type) override {
        type->video = true;
        type->subtype = Subtype::nv12;
        type->values["frame_size"] =
            pack(static_cast<std::uint32_t>(padded_width_), static_cast<std::uint32_t>(padded_height_));
        // The aperture is given when padding was added: 1280x720 already fits whole macroblocks,
        // while 640x360 becomes 640x368. The blob is 16 bytes, two zero offsets followed by width
        // and height.
        if (width_ != padded_width_ || height_ != padded_height_) {
            const std::int32_t aperture[4] = {0, 0, width_, height_};
            type->blobs["aperture"].assign(reinterpret_cast<const std::uint8_t*>(aperture),
                                           reinterpret_cast<const std::uint8_t*>(aperture) + 16);
        }
        type->values["default_stride"] = static_cast<std::uint64_t>(pitch_);
        return S_OK;
    }
    HRESULT get_output_stream_info(std::uint32_t, OutputStreamInfo* info) override {
        info->flags = kProvidesSamples;
        return S_OK;
    }
    HRESULT process_message(Message message, std::shared_ptr<DeviceManager> manager) override {
        fake.messages.push_back(message);
        if (message == Message::set_d3d_manager) {
            if (manager) ++fake.managers_given;
            manager_ = std::move(manager);
        }
        return S_OK;
    }
    HRESULT process_input(std::uint32_t, const Sample& sample) override {
        if (fake.decoder_not_accepting > 0) {
            --fake.decoder_not_accepting;
            return MF_E_NOTACCEPTING;
        }
        ++fake.decoder_inputs;
        webrtc::EncodedImage image;
        image.SetEncodedData(webrtc::EncodedImageBuffer::Create(sample.bytes.data(), sample.bytes.size()));
        image.SetTimestamp(static_cast<std::uint32_t>(sample.time));  // carried back unchanged
        image._frameType = webrtc::VideoFrameType::kVideoFrameKey;
        // Set before Decode(), because Decoded() reads it during that call. The image's own
        // timestamp has 32 bits, so the full 64-bit time travels through this member.
        time_ = sample.time;
        decoder_->Decode(image, false, 0);
        return S_OK;
    }
    // A picture of a new size is announced first and stays queued; the next call delivers it. The
    // first picture takes this path too, as the size starts at 0. For 100x60 the padded size is
    // 112x64 and the pitch 128.
    HRESULT process_output(std::uint32_t, Sample*, std::optional<Sample>* output) override {
        if (outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
        if (outputs_.front().width != width_ || outputs_.front().height != height_) {
            width_ = outputs_.front().width;
            height_ = outputs_.front().height;
            padded_width_ = (width_ + 15) / 16 * 16;
            padded_height_ = (height_ + 15) / 16 * 16;
            pitch_ = (padded_width_ + 31) / 32 * 32;
            return MF_E_TRANSFORM_STREAM_CHANGE;
        }
        auto picture = std::move(outputs_.front());
        outputs_.pop_front();
        Sample sample;
        sample.time = picture.time;
        // Zero-filled, so the padding stays 0. At 100x60 this is 128 * 64 * 3 / 2 = 12288 bytes,
        // with chroma from byte 8192.
        sample.bytes.assign(static_cast<std::size_t>(pitch_) * padded_height_ * 3 / 2, 0);
        std::uint8_t* y = sample.bytes.data();
        std::uint8_t* uv = y + static_cast<std::size_t>(pitch_) * padded_height_;
        libyuv::I420ToNV12(picture.buffer->DataY(), picture.buffer->StrideY(), picture.buffer->DataU(),
                           picture.buffer->StrideU(), picture.buffer->DataV(), picture.buffer->StrideV(), y, pitch_, uv,
                           pitch_, width_, height_);
        if (fake.short_decoder_output) sample.bytes.resize(sample.bytes.size() / 2);
        if (manager_ && !fake.short_decoder_output) {
            auto texture = std::make_shared<FakeTexture>(FakeTexture{padded_width_, padded_height_, pitch_, {}});
            // Subresource 0 is filled with 255 and the picture goes into 1, so a reader that
            // ignores sample.subresource gets a wrong image. Braces evaluate left to right, so
            // size() is read before the bytes are moved away.
            texture->subresources = {std::vector<std::uint8_t>(sample.bytes.size(), 255), std::move(sample.bytes)};
            sample.bytes.clear();
            sample.texture = texture;
            sample.subresource = 1;
            ++fake.texture_outputs;
        }
        *output = std::move(sample);
        return S_OK;
    }
    HRESULT get_event(EventType*) override { return E_NOTIMPL; }
    HRESULT set_value(CodecProperty property, Variant value) override {
        fake.values[property] = value.value;
        return S_OK;
    }
    HRESULT get_value(CodecProperty, Variant*) override { return E_NOTIMPL; }
    HRESULT is_supported(CodecProperty) override { return S_OK; }
    HRESULT is_modifiable(CodecProperty) override { return S_OK; }

    int32_t Decoded(webrtc::VideoFrame& frame) override {
        auto buffer = frame.video_frame_buffer()->ToI420();
        outputs_.push_back({buffer, time_, buffer->width(), buffer->height()});
        return 0;
    }

private:
    struct Picture {
        rtc::scoped_refptr<webrtc::I420BufferInterface> buffer;
        std::int64_t time;
        int width, height;
    };
    std::unique_ptr<webrtc::VideoDecoder> decoder_;
    std::shared_ptr<DeviceManager> manager_;
    std::deque<Picture> outputs_;
    std::int64_t time_ = 0;
    int width_ = 0, height_ = 0, padded_width_ = 0, padded_height_ = 0, pitch_ = 0;
};

}  // namespace

// The reset comes first, so tests adjust the returned state after this call, not before. Entries
// that are not assigned here keep what linux_platform() put there.
FakeMf& install_fake_mf() {
    fake = FakeMf{};
    Platform platform = linux_platform();
    platform.co_initialize = [] {
        ++fake.co_inits;
        return fake.co_initialize;
    };
    platform.co_uninitialize = [] { ++fake.co_uninits; };
    platform.startup = [] { return fake.startup; };
    platform.enumerate_h264_encoders = [](std::vector<std::shared_ptr<Activate>>* list) {
        list->clear();
        for (const auto& plan : fake.transforms) list->push_back(std::make_shared<FakeActivate>(plan));
        return S_OK;
    };
    platform.create_h264_decoder = [](std::shared_ptr<Transform>* transform) -> HRESULT {
        if (!fake.has_decoder) return REGDB_E_CLASSNOTREG;
        *transform = std::make_shared<FakeDecoderTransform>();
        return S_OK;
    };
    platform.set_multithread_protected = [](const GraphicsDevice&) {
        ++fake.protected_devices;
        return true;
    };
    // The counter is raised before the token is computed, so each manager gets its own: 0x5151 for
    // the first, 0x5152 for the second. reset_device compares it and refuses the token of an
    // earlier manager.
    platform.create_device_manager = [](std::uint32_t* reset_token, std::shared_ptr<DeviceManager>* manager) {
        if (failed(fake.create_manager)) return fake.create_manager;
        ++fake.managers_made;
        *manager = std::make_shared<DeviceManager>();
        (*manager)->reset_token = *reset_token = fake.reset_token =
            0x5150 + static_cast<std::uint32_t>(fake.managers_made);
        return S_OK;
    };
    platform.reset_device = [](DeviceManager& manager, const GraphicsDevice& device, std::uint32_t reset_token) {
        if (failed(fake.reset_device)) return fake.reset_device;
        if (!device || reset_token != manager.reset_token) return E_INVALIDARG;
        manager.device = device;
        return S_OK;
    };
    platform.texture_size = [](const Texture& texture) {
        const auto& t = *static_cast<const FakeTexture*>(texture.get());
        return TextureSize{t.width, t.height};
    };
    platform.create_staging_texture = [](const GraphicsDevice& device, int width, int height, Texture* staging) {
        if (failed(fake.create_staging)) return fake.create_staging;
        if (!device) return E_INVALIDARG;
        ++fake.staging_made;
        // Width 112 gives 192 where the decoder uses 128, so reading the staging texture with the
        // decoder's pitch garbles the picture.
        const int pitch = (width + 63) / 64 * 64 + 64;  // unlike the decoder's
        *staging = std::make_shared<FakeTexture>(FakeTexture{
            width, height, pitch, {std::vector<std::uint8_t>(static_cast<std::size_t>(pitch) * height * 3 / 2)}});
        return S_OK;
    };
    platform.copy_subresource = [](const Texture& staging, const Texture& source, std::uint32_t subresource) {
        auto& to = *static_cast<FakeTexture*>(staging.get());
        const auto& from = *static_cast<const FakeTexture*>(source.get());
        const auto& bytes = from.subresources.at(subresource);
        // Rows are copied singly because the pitches differ. height * 3 / 2 rows cover luma and
        // chroma, which are equally wide in bytes in NV12; the chroma lands in its place when both
        // textures have the same height.
        for (int row = 0; row < from.height * 3 / 2 && row < to.height * 3 / 2; ++row)
            std::memcpy(to.subresources[0].data() + static_cast<std::size_t>(row) * to.pitch,
                        bytes.data() + static_cast<std::size_t>(row) * from.pitch,
                        static_cast<std::size_t>(std::min(from.width, to.width)));
    };
    platform.map_for_read = [](const Texture& staging, MappedTexture* mapped) {
        const auto& t = *static_cast<const FakeTexture*>(staging.get());
        ++fake.staging_maps;
        *mapped = {t.subresources[0].data(), t.pitch};
        return S_OK;
    };
    platform.unmap = [](const Texture&) { ++fake.staging_unmaps; };
    set_platform(platform);
    return fake;
}

// The fake's counts are left alone and can still be read afterwards.
void remove_fake_mf() { set_platform({}); }

}  // namespace oru::video_codecs::testing
