/*
 * Seals outgoing media frames and opens incoming ones with keys from a KeyProvider, and does the
 * same for single data packets. On the sending side a wrapped encoder records capture times and
 * sets a context with the codec around its output callback; the frame transform reads that context
 * back when it encrypts. Transforms are put on a sender or receiver through install_on, and a
 * chain takes the place of a lone transform when a packet trailer has to run beside the cryptor.
 * install_e2ee hands the binding its entry points as lambdas that keep no state between calls.
 */
#include "e2ee.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "api/frame_transformer_interface.h"
#include "api/video_codecs/video_encoder.h"
#include "frame_callbacks.hpp"
#include "frame_crypto.hpp"
#include "objects.hpp"
#include "oru/webrtc_binding/frame_cryptor.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"
#include "packet_trailer_format.hpp"
#include "trailer_transformer.hpp"
#include "rtc_base/logging.h"

namespace oru::media_bridge {

namespace wb = webrtc_binding;

namespace {

// The capture time of each frame handed to an encoder, by the RTP timestamp the engine
// gave it: encoders do not all carry the capture time into their output.
class CaptureTimes {
public:
    // Keeps the 64 latest entries: with 64 stored, the next put drops the oldest first. The lock
    // lets Encode and the encoder's output callback run on different threads.
    void put(std::uint32_t rtp_timestamp, std::int64_t capture_time_ms) {
        std::lock_guard lock(mutex_);
        if (times_.size() >= 64) times_.pop_front();
        times_.emplace_back(rtp_timestamp, capture_time_ms);
    }
    // Searches from the newest entry back, so a repeated RTP timestamp yields its latest capture
    // time. A timestamp that was never put, or has been pushed out, gives 0, the same value that
    // stands for "no capture time" in an encoded image.
    std::int64_t find(std::uint32_t rtp_timestamp) const {
        std::lock_guard lock(mutex_);
        for (auto it = times_.rbegin(); it != times_.rend(); ++it)
            if (it->first == rtp_timestamp) return it->second;
        return 0;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<std::uint32_t, std::int64_t>> times_;
};

// Stands between an encoder and the engine's own callback, and gives whatever runs inside that
// callback the context of the image being delivered. The inner callback is borrowed, so it has to
// outlive this object; the times are shared with the encoder wrapper.
class ContextCallback final : public webrtc::EncodedImageCallback {
public:
    ContextCallback(webrtc::EncodedImageCallback* inner, std::shared_ptr<const CaptureTimes> times)
        : inner_(inner), times_(std::move(times)) {}
    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
        // The encoder's own capture time wins when it set one. With 0 in the image and an entry
        // (9000, 1234) in the table, an image stamped 9000 gets 1234.
        const auto capture = image.capture_time_ms_ != 0 ? image.capture_time_ms_ : times_->find(image.Timestamp());
        // The scope has to stay alive across the inner call, since encrypt asks for the context
        // through current_encoded() while the frame is on its way. Without codec info the codec is
        // generic, which encrypt treats as Codec::Other.
        const EncodedContextScope context({true, capture, info ? info->codecType : webrtc::kVideoCodecGeneric});
        return inner_->OnEncodedImage(image, info);
    }
    void OnDroppedFrame(DropReason reason) override { inner_->OnDroppedFrame(reason); }

private:
    webrtc::EncodedImageCallback* inner_;
    std::shared_ptr<const CaptureTimes> times_;
};

// Passes calls through to the real encoder and steps in at two points: Encode notes the frame's
// capture time, and callback registration puts a ContextCallback in between.
class ContextEncoder final : public webrtc::VideoEncoder {
public:
    explicit ContextEncoder(std::unique_ptr<webrtc::VideoEncoder> inner) : inner_(std::move(inner)) {}
    void SetFecControllerOverride(webrtc::FecControllerOverride* o) override { inner_->SetFecControllerOverride(o); }
    int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
        return inner_->InitEncode(codec, settings);
    }
    // The encoder receives a raw pointer, so callback_ owns the wrapper. A null callback is passed
    // on as null rather than wrapped, so the encoder sees that there is nobody to deliver to.
    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
        callback_ = callback ? std::make_unique<ContextCallback>(callback, times_) : nullptr;
        return inner_->RegisterEncodeCompleteCallback(callback_.get());
    }
    int32_t Release() override { return inner_->Release(); }
    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
        // Noted before the encoder runs, because an encoder may deliver its image from inside
        // Encode, and the lookup would then come too early. The RTP timestamp here is the key that
        // the encoded image carries back.
        times_->put(frame.timestamp(), frame.render_time_ms());
        return inner_->Encode(frame, types);
    }
    void SetRates(const RateControlParameters& parameters) override { inner_->SetRates(parameters); }
    void OnPacketLossRateUpdate(float rate) override { inner_->OnPacketLossRateUpdate(rate); }
    void OnRttUpdate(int64_t rtt_ms) override { inner_->OnRttUpdate(rtt_ms); }
    void OnLossNotification(const LossNotification& n) override { inner_->OnLossNotification(n); }
    EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }

private:
    std::unique_ptr<webrtc::VideoEncoder> inner_;
    // Shared with the callback wrapper, so registering a new callback keeps the times of frames
    // still being encoded.
    std::shared_ptr<CaptureTimes> times_ = std::make_shared<CaptureTimes>();
    std::unique_ptr<ContextCallback> callback_;
};

class ContextEncoderFactory final : public webrtc::VideoEncoderFactory {
public:
    explicit ContextEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> inner) : inner_(std::move(inner)) {}
    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return inner_->GetSupportedFormats(); }
    std::vector<webrtc::SdpVideoFormat> GetImplementations() const override { return inner_->GetImplementations(); }
    CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                   absl::optional<std::string> scalability_mode) const override {
        return inner_->QueryCodecSupport(format, scalability_mode);
    }
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
        auto encoder = inner_->CreateVideoEncoder(format);
        // Null has to stay null: a wrapper around nothing would look like a working encoder to the
        // engine and fail at its first call.
        if (!encoder) return nullptr;
        return std::make_unique<ContextEncoder>(std::move(encoder));
    }
    std::unique_ptr<EncoderSelectorInterface> GetEncoderSelector() const override {
        return inner_->GetEncoderSelector();
    }

private:
    std::unique_ptr<webrtc::VideoEncoderFactory> inner_;
};

void library_warning(const std::string& line) { RTC_LOG(LS_WARNING) << line; }

// What a handler keeps of its transform: the installed transform and where it sits.
struct TrailerAttachment {
    // Held as the interface, so the cryptor can chain it without knowing its type. It is null
    // until attach has built the transform, and set_packet_trailer_handler checks for that.
    rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer;
    // A receiver's: asked for its codecs when a frame of a new payload type arrives.
    std::shared_ptr<bridge::RtpReceiver> receiver;
};

// ---- The frame cryptor -----------------------------------------------------------------------

class FrameCryptorTransformer : public CallbackTransform {
public:
    // The direction and media kind are fixed here for the transform's life: send selects encrypt
    // or decrypt, and video decides whether encrypt looks at codec context and key frames.
    FrameCryptorTransformer(std::string participant, bool send, bool video, std::shared_ptr<wb::KeyProvider> keys)
        : participant_(std::move(participant)), send_(send), video_(video), keys_(std::move(keys)) {}

    void set_enabled(bool on) { enabled_.store(on); }
    // Null ends the reports. One that has already copied the old observer may still be finishing
    // when this returns.
    void set_observer(std::shared_ptr<wb::FrameCryptorObserver> observer) {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }

    // Either hands the frame to the engine's callback or drops it by letting it go out of scope.
    // Disabled transforms and empty frames pass the frame on unchanged; a failed encrypt or
    // decrypt drops it, so an enabled sender does not fall back to sending the clear bytes.
    void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
        auto callback = callback_for(frame->GetSsrc());
        if (!callback) {
            report(wb::FrameCryptionState::InternalError);
            return;
        }
        if (!enabled_.load()) {
            callback->OnTransformedFrame(std::move(frame));
            return;
        }
        auto data = frame->GetData();
        // This view borrows the frame's own buffer: encrypt and decrypt must be done reading it
        // before they call SetData, and must not touch it afterwards.
        const ByteView view(data.data(), data.size());
        if (view.empty()) {
            callback->OnTransformedFrame(std::move(frame));
            return;
        }
        if (send_ ? encrypt(*frame, view) : decrypt(*frame, view)) callback->OnTransformedFrame(std::move(frame));
    }

private:
    bool encrypt(webrtc::TransformableFrameInterface& frame, ByteView data) {
        const auto index = keys_->current_key_index(participant_);
        const auto material = keys_->key_for(participant_, index);
        // An index above kMaxKeyIndex is refused as a missing key even when the provider has
        // material for it, since the index travels with the frame and the receiver looks its key
        // up by it.
        if (!material || index > crypto::kMaxKeyIndex) {
            report(wb::FrameCryptionState::MissingKey);
            return false;
        }
        // Stays Other for audio, for a frame without encoder context and for codecs not named
        // below; layout_for then works from that.
        auto codec = crypto::Codec::Other;
        bool key_frame = false;
        if (video_) {
            const auto& context = current_encoded();
            if (context.set) {
                if (context.codec == webrtc::kVideoCodecVP8) codec = crypto::Codec::Vp8;
                if (context.codec == webrtc::kVideoCodecH264) codec = crypto::Codec::H264;
                if (context.codec == webrtc::kVideoCodecAV1) codec = crypto::Codec::Av1;
            }
            // The cast holds only for video frames, which is why it sits under video_: an audio
            // frame is not of this type.
            key_frame = static_cast<webrtc::TransformableVideoFrameInterface&>(frame).IsKeyFrame();
        }
        try {
            const auto key = cipher_key(*material);
            // The sealed bytes are complete before SetData runs, so an exception from deriving the
            // key, choosing the layout or sealing leaves the frame untouched, and it is then
            // dropped.
            frame.SetData(crypto::encrypt_frame(data, crypto::layout_for(codec, key_frame, data), key, index));
        } catch (const std::exception&) {
            report(wb::FrameCryptionState::EncryptionFailed);
            return false;
        }
        report(wb::FrameCryptionState::Ok);
        return true;
    }

    // Returns true when the frame should go on. The order is: server-made frames, the tail, the
    // key it names, that key as it stands, then its ratcheted successors.
    bool decrypt(webrtc::TransformableFrameInterface& frame, ByteView data) {
        // Frames the media server made itself end in its trailer and were never sealed.
        const auto sif = keys_->sif_trailer();
        // The test for an empty trailer is needed because an empty range equals anything, which
        // would let each frame through undecrypted. The size test keeps the subtraction inside the
        // frame: a 2-byte frame is not compared with a 3-byte trailer. No state is reported for
        // these frames.
        if (!sif.empty() && data.size() >= sif.size() && std::equal(sif.begin(), sif.end(), data.end() - sif.size()))
            return true;
        auto tail = crypto::read_tail(data);
        if (!tail) {
            report(wb::FrameCryptionState::DecryptionFailed);
            return false;
        }
        // The key is looked up by the index in the frame, not by the current index, so frames
        // sealed before and after a sender's key switch each find their own.
        auto material = keys_->key_for(participant_, tail->key_index);
        if (!material) {
            report(wb::FrameCryptionState::MissingKey);
            return false;
        }
        if (auto plain = crypto::decrypt_frame(data, *tail, cipher_key(*material))) {
            frame.SetData(*plain);
            report(wb::FrameCryptionState::Ok);
            return true;
        }
        // The sender may have ratcheted ahead: try the next steps within the window.
        const auto& options = keys_->options();
        // Each step ratchets the result of the one before. With a window of 2 the tries are
        // ratchet(m) and ratchet(ratchet(m)); with 0 the loop is skipped and the frame fails at
        // once.
        auto next = *material;
        for (std::uint32_t step = 0; step < options.ratchet_window_size; ++step) {
            next = crypto::ratchet(next, options.ratchet_salt);
            // On success the provider is given the new material along with the one the search
            // began from, so later frames can open at the first try. Its answer is ignored because
            // this frame is already open.
            if (auto plain = crypto::decrypt_frame(data, *tail, cipher_key(next))) {
                (void)keys_->replace_key(participant_, tail->key_index, *material, next);
                frame.SetData(*plain);
                report(wb::FrameCryptionState::KeyRatcheted);
                return true;
            }
        }
        report(wb::FrameCryptionState::DecryptionFailed);
        return false;
    }

    // Deriving costs a hash; frames of one key reuse the derived key.
    crypto::Bytes cipher_key(const crypto::Bytes& material) {
        // The cache has a single entry, so a ratchet search overwrites it: after a failed window
        // of 2 it holds the second step's key, and the next frame derives the original again. The
        // material is stored after the key, so a derivation that throws leaves the old pair
        // matching.
        std::lock_guard lock(mutex_);
        if (material != cached_material_) {
            cached_key_ = crypto::derive_key(material, keys_->options().ratchet_salt);
            cached_material_ = material;
        }
        return cached_key_;
    }

    // Reports only changes, as the state of the participant.
    void report(wb::FrameCryptionState state) {
        // The observer is copied under the lock and called after it is released; called inside, an
        // observer that came back through set_observer would deadlock on mutex_.
        std::shared_ptr<wb::FrameCryptorObserver> observer;
        {
            std::lock_guard lock(mutex_);
            // The run Ok, Ok, MissingKey, MissingKey, Ok makes three reports. The state is
            // remembered even without an observer, so one set later hears the next change, not the
            // present state.
            if (state == last_) return;
            last_ = state;
            observer = observer_;
        }
        if (observer) observer->on_frame_cryption_state_change(participant_, static_cast<std::int32_t>(state));
    }

    const std::string participant_;
    const bool send_;
    const bool video_;
    std::shared_ptr<wb::KeyProvider> keys_;
    // Off at first: frames pass through unchanged until set_enabled(true). Atomic because it is
    // read for each frame without taking mutex_.
    std::atomic<bool> enabled_{false};
    // Guards the observer, the last state and the cached key pair. It is not recursive, so
    // cipher_key and report must be called without it held.
    std::mutex mutex_;
    std::shared_ptr<wb::FrameCryptorObserver> observer_;
    wb::FrameCryptionState last_ = wb::FrameCryptionState::New;
    crypto::Bytes cached_material_, cached_key_;
};

}  // namespace

// Runs two transforms in a row: what the first hands on goes to the second, and what the
// second hands on goes to the library's callback.
class ChainedFrameTransformer final : public webrtc::FrameTransformerInterface,
                                      public webrtc::TransformedFrameCallback {
public:
    ChainedFrameTransformer(rtc::scoped_refptr<webrtc::FrameTransformerInterface> first,
                            rtc::scoped_refptr<webrtc::FrameTransformerInterface> second)
        : first_(std::move(first)), second_(std::move(second)) {}

    // One count serves both base classes, so a reference held as a transformer and one held as a
    // callback keep the same object alive.
    void AddRef() const override { count_.fetch_add(1, std::memory_order_relaxed); }
    rtc::RefCountReleaseStatus Release() const override {
        // fetch_sub returns the value before the subtraction, so 1 means this was the last
        // reference. The acquire-release order makes other threads' earlier writes visible before
        // the delete.
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
            return rtc::RefCountReleaseStatus::kDroppedLastRef;
        }
        return rtc::RefCountReleaseStatus::kOtherRefsRemained;
    }

    void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
        first_->Transform(std::move(frame));
    }
    // The first transform's output arrives here, because the chain registered itself as that
    // transform's callback.
    void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
        second_->Transform(std::move(frame));
    }
    // The second transform gets its callback before the first is connected, so no frame can reach
    // the second while it has nowhere to send it. The first is given a counted reference to this
    // chain, and while it keeps that, the two hold each other until unregistering.
    void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
        second_->RegisterTransformedFrameCallback(std::move(callback));
        first_->RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback>(this));
    }
    void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                              uint32_t ssrc) override {
        second_->RegisterTransformedFrameSinkCallback(std::move(callback), ssrc);
        first_->RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback>(this), ssrc);
    }
    // Unregisters in the reverse order of registering: the first stops feeding the chain before
    // the second loses its way out.
    void UnregisterTransformedFrameCallback() override {
        first_->UnregisterTransformedFrameCallback();
        second_->UnregisterTransformedFrameCallback();
    }
    void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
        first_->UnregisterTransformedFrameSinkCallback(ssrc);
        second_->UnregisterTransformedFrameSinkCallback(ssrc);
    }

private:
    // Private, so that Release alone can end the object.
    ~ChainedFrameTransformer() override {
        second_ = nullptr;
        first_ = nullptr;
    }
    rtc::scoped_refptr<webrtc::FrameTransformerInterface> first_;
    rtc::scoped_refptr<webrtc::FrameTransformerInterface> second_;
    // Starts at 0; the scoped_refptr in make_chain takes the first reference.
    mutable std::atomic<int> count_{0};
};

rtc::scoped_refptr<webrtc::FrameTransformerInterface> make_chain(
    rtc::scoped_refptr<webrtc::FrameTransformerInterface> first,
    rtc::scoped_refptr<webrtc::FrameTransformerInterface> second) {
    return rtc::scoped_refptr<webrtc::FrameTransformerInterface>(
        new ChainedFrameTransformer(std::move(first), std::move(second)));
}

namespace {

// Every algorithm-1 request is refused with this, on frames and data packets alike.
constexpr std::string_view kCbcRefused =
    "AES-CBC encryption is refused: it is unauthenticated, and peers speak only AES-GCM; use AES-GCM";

// A sender's transform sits between encoder and packetizer, a receiver's between depacketizer and
// decoder. The pointer inside the target is dereferenced unchecked, so callers go through
// target_set first. Installing again puts the new transform in place of the earlier one.
void install_on(const wb::PacketTrailerEngine::Target& target,
                const rtc::scoped_refptr<webrtc::FrameTransformerInterface>& transformer) {
    if (const auto* sender = std::get_if<std::shared_ptr<bridge::RtpSender>>(&target)) {
        engine_sender(**sender)->SetEncoderToPacketizerFrameTransformer(transformer);
    } else {
        engine_receiver(*std::get<std::shared_ptr<bridge::RtpReceiver>>(target))
            ->SetDepacketizerToDecoderFrameTransformer(transformer);
    }
}

bool target_set(const wb::PacketTrailerEngine::Target& target) {
    return std::visit([](const auto& p) { return p != nullptr; }, target);
}

class Cryptor final : public wb::FrameCryptorEngine::Cryptor {
public:
    Cryptor(wb::FrameCryptorEngine::Target target, rtc::scoped_refptr<FrameCryptorTransformer> transformer)
        : target_(std::move(target)), transformer_(std::move(transformer)) {}
    void set_enabled(bool enabled) override { transformer_->set_enabled(enabled); }
    // Replaces the lone transform on the target with a chain of the cryptor and the handler's
    // trailer transform. A null handler, or one not attached yet, leaves what is installed as it
    // is, so attach has to come first.
    void set_packet_trailer_handler(std::shared_ptr<wb::PacketTrailerHandler> handler) override {
        // The handler keeps its transform as a void pointer; the cast relies on attach having
        // stored a TrailerAttachment there.
        auto transform = handler ? std::static_pointer_cast<TrailerAttachment>(handler->transform()) : nullptr;
        if (!transform || !transform->transformer) return;
        const bool send = target_.index() == 0;
        rtc::scoped_refptr<webrtc::FrameTransformerInterface> mine(transformer_);
        // The two directions mirror each other. A sender encrypts first and the trailer transform
        // works on the sealed bytes; a receiver runs the trailer transform first, so that decrypt
        // finds the cryptor's own tail at the end of the data.
        auto chain = send ? make_chain(mine, transform->transformer) : make_chain(transform->transformer, mine);
        install_on(target_, chain);
    }
    // The sender or receiver may still hold the transform after this handle is gone, so the
    // observer is cut off here while frames go on being handled.
    ~Cryptor() override { transformer_->set_observer(nullptr); }

private:
    wb::FrameCryptorEngine::Target target_;
    rtc::scoped_refptr<FrameCryptorTransformer> transformer_;
};

// Needs a target that passed target_set. A target with no track counts as not audio, so its
// transform is made for video.
bool is_audio(const wb::FrameCryptorEngine::Target& target) {
    auto track = std::visit([](const auto& p) { return p->track(); }, target);
    return track && track->kind() == "audio";
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> data_key(wb::KeyProvider& keys,
                                                                             const std::string& participant,
                                                                             std::uint32_t index) {
    auto material = keys.key_for(participant, index);
    if (!material) return std::unexpected(fmt::format("no key for {} at index {}", participant, index));
    return crypto::derive_key(*material, keys.options().ratchet_salt);
}

}  // namespace

// Builds the same transform as the engine below but installs it nowhere, leaving that to the
// caller. It starts disabled; set_frame_cryptor_enabled turns it on.
rtc::scoped_refptr<webrtc::FrameTransformerInterface> make_frame_cryptor(
    std::string participant, bool send, bool video, std::shared_ptr<wb::KeyProvider> keys,
    std::shared_ptr<wb::FrameCryptorObserver> observer) {
    auto cryptor = rtc::make_ref_counted<FrameCryptorTransformer>(std::move(participant), send, video, std::move(keys));
    cryptor->set_observer(std::move(observer));
    return rtc::scoped_refptr<webrtc::FrameTransformerInterface>(cryptor);
}

// The cast is unchecked: pass what make_frame_cryptor returned, not a chain that contains it.
void set_frame_cryptor_enabled(webrtc::FrameTransformerInterface& cryptor, bool enabled) {
    static_cast<FrameCryptorTransformer&>(cryptor).set_enabled(enabled);
}

// Encoders have to come from this factory for encrypt to learn a frame's codec; without the
// context, video is laid out as Codec::Other.
std::unique_ptr<webrtc::VideoEncoderFactory> with_encoded_frame_context(
    std::unique_ptr<webrtc::VideoEncoderFactory> inner) {
    return std::make_unique<ContextEncoderFactory>(std::move(inner));
}

void install_e2ee() {
    set_trailer_warning_sink(library_warning);

    wb::PacketTrailerEngine trailer;
    trailer.attach = [](const std::shared_ptr<bridge::PeerConnectionFactory>&,
                        const wb::PacketTrailerEngine::Target& target,
                        const std::shared_ptr<wb::PacketTrailerHandler>& handler)
        -> std::expected<std::shared_ptr<void>, std::string> {
        if (!target_set(target)) return std::unexpected(std::string("no sender or receiver"));
        auto attachment = std::make_shared<TrailerAttachment>();
        PacketTrailerTransformer::ReceiveCodecs codecs;
        if (const auto* receiver = std::get_if<std::shared_ptr<bridge::RtpReceiver>>(&target)) {
            attachment->receiver = *receiver;
            // Weak: the attachment holds the transform, which must not hold it back.
            codecs = [weak = std::weak_ptr(attachment)] {
                // Once the attachment has gone there is no receiver to ask, and the answer is an
                // empty codec list.
                auto held = weak.lock();
                if (!held) return std::vector<webrtc::RtpCodecParameters>();
                return engine_receiver(*held->receiver)->GetParameters().codecs;
            };
        }
        // The handler is passed weakly too: it gives the attachment back through transform(), and
        // a strong pointer here would close a cycle. For a sender, codecs is left empty.
        auto transformer = rtc::make_ref_counted<PacketTrailerTransformer>(target.index() == 0, std::weak_ptr(handler),
                                                                           std::move(codecs));
        attachment->transformer = transformer;
        install_on(target, attachment->transformer);
        return attachment;
    };
    wb::install_packet_trailer_engine(std::move(trailer));

    wb::FrameCryptorEngine engine;
    engine.new_frame_cryptor = [](const std::shared_ptr<bridge::PeerConnectionFactory>&, const std::string& participant,
                                  wb::EncryptionAlgorithm algorithm, const wb::FrameCryptorEngine::Target& target,
                                  const std::shared_ptr<wb::KeyProvider>& keys,
                                  std::shared_ptr<wb::FrameCryptorObserver> observer)
        -> std::expected<std::shared_ptr<wb::FrameCryptorEngine::Cryptor>, std::string> {
        // CBC carries no authentication (a tampered frame would decode as garbage), and
        // every peer of this program speaks the AES-GCM frame format only.
        if (algorithm == wb::EncryptionAlgorithm::AesCbc) return std::unexpected(std::string(kCbcRefused));
        if (!target_set(target)) return std::unexpected(std::string("no sender or receiver"));
        auto transformer =
            rtc::make_ref_counted<FrameCryptorTransformer>(participant, target.index() == 0, !is_audio(target), keys);
        // Set before the transform is installed, so the first frame's state already has an
        // observer to go to.
        transformer->set_observer(std::move(observer));
        install_on(target, rtc::scoped_refptr<webrtc::FrameTransformerInterface>(transformer));
        return std::make_shared<Cryptor>(target, transformer);
    };
    engine.encrypt = [](wb::EncryptionAlgorithm algorithm, wb::KeyProvider& keys, const std::string& participant,
                        std::uint32_t index,
                        const std::vector<std::uint8_t>& data) -> std::expected<wb::EncryptedDataPacket, std::string> {
        if (algorithm == wb::EncryptionAlgorithm::AesCbc)
            return std::unexpected("Failed to encrypt data packet: " + std::string(kCbcRefused));
        // The packet carries its index in one byte, which the reader opens by: sealing
        // with the key of the whole index would label it with a key nobody opens it by.
        index &= 0xFFU;
        // An index of 258 becomes 2 here: key 2 is looked up, and the packet is labelled 2 as
        // well.
        auto key = data_key(keys, participant, index);
        if (!key) return std::unexpected("Failed to encrypt data packet: " + key.error());
        // Each packet gets a fresh random IV, because AES-GCM must not see the same IV twice under
        // one key. It travels in the packet, since the reader needs it to open the data.
        const auto iv = crypto::random_bytes(crypto::kIvSize);
        return wb::EncryptedDataPacket{crypto::seal(*key, iv, {}, data), iv, index};
    };
    engine.decrypt =
        [](wb::EncryptionAlgorithm algorithm, wb::KeyProvider& keys, const std::string& participant,
           const wb::EncryptedDataPacket& packet) -> std::expected<std::vector<std::uint8_t>, std::string> {
        if (algorithm == wb::EncryptionAlgorithm::AesCbc)
            return std::unexpected("Failed to decrypt data packet: " + std::string(kCbcRefused));
        if (packet.iv.size() != crypto::kIvSize)
            return std::unexpected(
                fmt::format("Failed to decrypt data packet: the IV is {} bytes, not 12", packet.iv.size()));
        // Peers carry the index in one byte: only its low 8 bits name the key.
        const std::uint32_t index = packet.key_index & 0xFFU;
        auto material = keys.key_for(participant, index);
        if (!material)
            return std::unexpected(
                fmt::format("Failed to decrypt data packet: no key for {} at index {}", participant, index));
        const auto& options = keys.options();
        auto next = *material;
        // Step 0 is the stored key itself, hence the inclusive bound: a window of 2 gives three
        // tries. The provider's key is replaced only when a later step opened the packet.
        for (std::uint32_t step = 0; step <= options.ratchet_window_size; ++step) {
            if (step > 0) next = crypto::ratchet(next, options.ratchet_salt);
            if (auto plain = crypto::open(crypto::derive_key(next, options.ratchet_salt), packet.iv, {}, packet.data)) {
                if (step > 0) (void)keys.replace_key(participant, index, *material, next);
                return *plain;
            }
        }
        return std::unexpected(std::string("Failed to decrypt data packet: the packet does not open with the key"));
    };
    engine.ratchet = [](std::span<const std::uint8_t> material,
                        std::span<const std::uint8_t> salt) -> std::expected<std::vector<std::uint8_t>, std::string> {
        return crypto::ratchet(material, salt);
    };
    wb::install_frame_cryptor_engine(std::move(engine));
}

}  // namespace oru::media_bridge
