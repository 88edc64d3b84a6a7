#include <algorithm>
#include <map>
#include <optional>

#include "common_audio/resampler/include/push_resampler.h"
#include "objects.hpp"
#include "oru/video_codecs/encoder_backend.hpp"
#include "rtc_runtime.hpp"
#include "oru/webrtc_binding/handler_slot.hpp"
#include "rtc_base/logging.h"
#include "video_sink.hpp"

namespace oru::media_bridge {

namespace wb = webrtc_binding;

namespace {

// ---- Tracks -------------------------------------------------------------------------

// Hands the engine's blocks of one track to a sink, remixed and resampled first when
// the sink wants another format. Called on the engine's audio thread, one block at a
// time.
class AudioSinkAdapter final : public webrtc::AudioTrackSinkInterface {
public:
    explicit AudioSinkAdapter(std::shared_ptr<wb::AudioSink> sink) : sink_(std::move(sink)) {}
    void OnData(const void* data, int bits, int rate, size_t channels, size_t frames) override {
        // The engine's audio thread: whatever the sink throws stops here.
        gate_.deliver([&] {
            try {
                deliver(data, bits, rate, channels, frames);
            } catch (...) {
                wb::report_handler_exception(std::current_exception());
            }
        });
    }
    const wb::AudioSink* target() const { return sink_.get(); }
    // No block reaches the sink once this returns.
    void shut() { gate_.shut(); }

private:
    void deliver(const void* data, int bits, int rate, size_t channels, size_t frames) {
        if (bits != 16 || rate <= 0 || channels == 0) return;
        const auto* samples = static_cast<const std::int16_t*>(data);
        const auto want_rate =
            sink_->wanted_sample_rate() != 0 ? sink_->wanted_sample_rate() : static_cast<std::uint32_t>(rate);
        const auto want_channels =
            sink_->wanted_channels() != 0 ? sink_->wanted_channels() : static_cast<std::uint32_t>(channels);
        if (want_rate == static_cast<std::uint32_t>(rate) && want_channels == channels) {
            sink_->on_data(samples, want_rate, want_channels, static_cast<std::uint32_t>(frames));
            return;
        }
        convert(samples, rate, channels, frames, want_rate, want_channels);
    }

    void convert(const std::int16_t* samples, int rate, size_t channels, size_t frames, std::uint32_t want_rate,
                 std::uint32_t want_channels) {
        // Remix first: a mono sink gets the average of the channels, more channels get
        // the first ones, and missing ones repeat the last.
        remixed_.resize(frames * want_channels);
        for (size_t f = 0; f < frames; ++f) {
            const auto* in = samples + f * channels;
            auto* out = remixed_.data() + f * want_channels;
            if (want_channels == 1) {
                int sum = 0;
                for (size_t c = 0; c < channels; ++c) sum += in[c];
                out[0] = static_cast<std::int16_t>(sum / static_cast<int>(channels));
            } else {
                for (size_t c = 0; c < want_channels; ++c) out[c] = in[std::min(c, channels - 1)];
            }
        }
        if (want_rate == static_cast<std::uint32_t>(rate)) {
            sink_->on_data(remixed_.data(), want_rate, want_channels, static_cast<std::uint32_t>(frames));
            return;
        }
        if (resampler_.InitializeIfNeeded(rate, static_cast<int>(want_rate), want_channels) != 0) return;
        const size_t out_frames = frames * want_rate / static_cast<std::uint32_t>(rate);
        resampled_.resize(out_frames * want_channels);
        const int made = resampler_.Resample(remixed_.data(), remixed_.size(), resampled_.data(), resampled_.size());
        if (made <= 0) return;
        sink_->on_data(resampled_.data(), want_rate, want_channels,
                       static_cast<std::uint32_t>(static_cast<size_t>(made) / want_channels));
    }

    std::shared_ptr<wb::AudioSink> sink_;
    webrtc::PushResampler<std::int16_t> resampler_;
    std::vector<std::int16_t> remixed_;
    std::vector<std::int16_t> resampled_;
    SinkGate gate_;
};

// A track's on/off flag, volume and sinks are changed on the library's signalling
// thread (where its proxy sends them), but queued there rather than waited for: a
// caller such as the program's runtime thread goes on at once while a busy peer holds
// that thread. The bridge keeps the flag and volume it was last given, so enabled()
// answers at once too; queued changes keep their order.
class BridgeTrack final : public bridge::MediaStreamTrack {
public:
    BridgeTrack(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track)
        : runtime_(std::move(runtime)),
          track_(std::move(track)),
          audio_(track_->kind() == webrtc::MediaStreamTrackInterface::kAudioKind),
          video_(track_->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
        // What the library knows of the track (its flag, whether it is received audio,
        // its state) is read on the signalling thread, where it is asked directly: at
        // once when the handle is made there, otherwise queued first among this handle's
        // jobs, so each later job finds it read. Until then the handle answers the
        // library's defaults (on, live), or the flag it was given since.
        auto read = [flags = flags_, observer = observer_](webrtc::MediaStreamTrackInterface& track) {
            track.RegisterObserver(observer.get());
            const bool enabled = track.enabled();
            const auto state = static_cast<std::uint32_t>(track.state());
            auto* audio = track.kind() == webrtc::MediaStreamTrackInterface::kAudioKind
                              ? static_cast<webrtc::AudioTrackInterface*>(&track)
                              : nullptr;
            auto* source = audio != nullptr ? audio->GetSource() : nullptr;
            std::lock_guard lock(flags->mutex);
            if (!flags->given) flags->enabled = enabled;
            flags->received_audio = source != nullptr && source->remote();
            flags->state = state;
        };
        if (runtime_->signaling_thread()->IsCurrent())
            read(*track_);
        else
            on_signaling(std::move(read));
    }

    ~BridgeTrack() override {
        std::vector<std::unique_ptr<AudioSinkAdapter>> audio;
        std::vector<std::unique_ptr<VideoSinkAdapter>> video;
        {
            std::lock_guard lock(mutex_);
            audio = std::move(audio_sinks_);
            video = std::move(video_sinks_);
        }
        for (auto& a : audio) a->shut();
        for (auto& v : video) v->shut();
        // Let go of on the signalling thread too: the library's last release of its
        // track waits for that thread. The job holds the runtime until the track is gone
        // (a runtime let go of last on its own thread ends on another).
        runtime_->signaling_thread()->PostTask([runtime = runtime_, track = std::move(track_), audio = std::move(audio),
                                                video = std::move(video), observer = observer_]() mutable {
            for (auto& a : audio) static_cast<webrtc::AudioTrackInterface*>(track.get())->RemoveSink(a.get());
            for (auto& v : video) static_cast<webrtc::VideoTrackInterface*>(track.get())->RemoveSink(v.get());
            track->UnregisterObserver(observer.get());
            track = nullptr;
        });
    }

    std::string kind() const override { return track_->kind(); }
    std::string id() const override { return track_->id(); }
    bool enabled() const override {
        std::lock_guard lock(flags_->mutex);
        return flags_->enabled;
    }

    // A received audio track is turned off by its receiver's volume, as the library
    // itself does, but without the library's flag: each change of that flag makes the
    // receiver install its frame transform again, and the library stops the program
    // when one is installed already (every receiver of an encrypted room has one).
    // Which of the two applies is decided on the signalling thread, once the track
    // has been read there.
    bool set_enabled(bool enabled) override {
        bool changed = false;
        {
            std::lock_guard lock(flags_->mutex);
            changed = flags_->enabled != enabled;
            flags_->enabled = enabled;
            flags_->given = true;
        }
        on_signaling([flags = flags_, enabled](webrtc::MediaStreamTrackInterface& track) {
            bool received_audio = false;
            double volume = 0.0;
            {
                std::lock_guard lock(flags->mutex);
                received_audio = flags->received_audio;
                volume = flags->volume;
            }
            // Out of the lock: the library tells the track's observer of the change at once.
            if (received_audio)
                set_source_volume(track, enabled ? volume : 0.0);
            else
                track.set_enabled(enabled);
        });
        return changed;
    }
    // As the library last reported it, read on the signalling thread: asked of the
    // library from another thread, it would wait for that thread.
    std::uint32_t state() const override {
        std::lock_guard lock(flags_->mutex);
        return flags_->state;
    }

    void set_volume(double volume) override {
        if (!audio_) return;
        const double clamped = std::clamp(volume, 0.0, 10.0);
        {
            std::lock_guard lock(flags_->mutex);
            flags_->volume = clamped;
        }
        on_signaling([flags = flags_, clamped](webrtc::MediaStreamTrackInterface& track) {
            {
                std::lock_guard lock(flags->mutex);
                if (flags->received_audio && !flags->enabled) return;  // applied once it is on again
            }
            set_source_volume(track, clamped);
        });
    }

    void add_audio_sink(std::shared_ptr<wb::AudioSink> sink) override {
        if (!audio_ || !sink) return;
        std::lock_guard lock(mutex_);
        audio_sinks_.push_back(std::make_unique<AudioSinkAdapter>(std::move(sink)));
        on_signaling([adapter = audio_sinks_.back().get()](webrtc::MediaStreamTrackInterface& track) {
            static_cast<webrtc::AudioTrackInterface&>(track).AddSink(adapter);
        });
    }

    // The sink hears no more once this returns; the library lets go of it later, on
    // its thread, and the adapter lives until then.
    void remove_audio_sink(const wb::AudioSink* sink) override {
        if (!audio_) return;
        remove_sinks(audio_sinks_, sink, [](webrtc::MediaStreamTrackInterface& track, AudioSinkAdapter* adapter) {
            static_cast<webrtc::AudioTrackInterface&>(track).RemoveSink(adapter);
        });
    }

    void add_video_sink(std::shared_ptr<bridge::VideoSink> sink) override {
        if (!video_ || !sink) return;
        std::lock_guard lock(mutex_);
        video_sinks_.push_back(std::make_unique<VideoSinkAdapter>(std::move(sink)));
        on_signaling([adapter = video_sinks_.back().get()](webrtc::MediaStreamTrackInterface& track) {
            static_cast<webrtc::VideoTrackInterface&>(track).AddOrUpdateSink(adapter, rtc::VideoSinkWants());
        });
    }

    void remove_video_sink(const bridge::VideoSink* sink) override {
        if (!video_) return;
        remove_sinks(video_sinks_, sink, [](webrtc::MediaStreamTrackInterface& track, VideoSinkAdapter* adapter) {
            static_cast<webrtc::VideoTrackInterface&>(track).RemoveSink(adapter);
        });
    }

    const rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& engine() const { return track_; }

private:
    // The flag and volume last asked for, and what was read of the track on the
    // signalling thread; shared with the jobs queued there, which may run after this
    // handle is gone.
    struct Flags {
        std::mutex mutex;
        bool given = false;           // the flag was set through this handle
        bool enabled = true;          // the library's default until read
        bool received_audio = false;  // read once
        double volume = 1.0;
        std::uint32_t state = 0;  // live, the library's default, until read
    };

    // Reports the track's changes (its state: live or ended) into the flags; the library
    // calls it where the track changes, and the state is read on the signalling thread.
    class StateObserver final : public webrtc::ObserverInterface {
    public:
        StateObserver(std::shared_ptr<Flags> flags, rtc::Thread* signaling, webrtc::MediaStreamTrackInterface* track)
            : flags_(std::move(flags)), signaling_(signaling), track_(track) {}
        void OnChanged() override {
            auto read = [flags = flags_, track = rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>(track_)] {
                const auto state = static_cast<std::uint32_t>(track->state());
                std::lock_guard lock(flags->mutex);
                flags->state = state;
            };
            if (signaling_->IsCurrent())
                read();
            else
                signaling_->PostTask(std::move(read));
        }

    private:
        std::shared_ptr<Flags> flags_;
        rtc::Thread* signaling_;                    // lives while the handle or its last job does, as this does
        webrtc::MediaStreamTrackInterface* track_;  // registered with it while it lives
    };

    // Queued on the signalling thread, in the order asked. The job holds the engine's
    // track and the runtime, not this handle, which may be let go of meanwhile.
    template <typename F>
    void on_signaling(F job) const {
        runtime_->signaling_thread()->PostTask([runtime = runtime_, track = track_, job = std::move(job)]() mutable {
            job(*track);
            track = nullptr;
        });
    }

    // The adapters of `sink` are shut at once (it hears no more once this returns) and
    // handed to the signalling thread, where `remove` takes each off the track; each
    // lives until then.
    template <typename Adapter, typename Sink, typename Remove>
    void remove_sinks(std::vector<std::unique_ptr<Adapter>>& adapters, const Sink* sink, Remove remove) {
        std::lock_guard lock(mutex_);
        for (auto it = adapters.begin(); it != adapters.end();) {
            if ((*it)->target() != sink) {
                ++it;
                continue;
            }
            (*it)->shut();
            on_signaling([adapter = std::move(*it), remove](webrtc::MediaStreamTrackInterface& track) {
                remove(track, adapter.get());
            });
            it = adapters.erase(it);
        }
    }

    // The library's sources expect their volume on the signalling thread, where their
    // observers are added and removed.
    static void set_source_volume(webrtc::MediaStreamTrackInterface& track, double volume) {
        if (track.kind() != webrtc::MediaStreamTrackInterface::kAudioKind) return;
        if (auto* source = static_cast<webrtc::AudioTrackInterface&>(track).GetSource()) source->SetVolume(volume);
    }

    // Declared first, so the engine track is released while the threads still run.
    std::shared_ptr<RtcRuntime> runtime_;
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track_;
    const bool audio_, video_;
    std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
    std::shared_ptr<StateObserver> observer_ =
        std::make_shared<StateObserver>(flags_, runtime_->signaling_thread(), track_.get());
    std::mutex mutex_;
    std::vector<std::unique_ptr<AudioSinkAdapter>> audio_sinks_;
    std::vector<std::unique_ptr<VideoSinkAdapter>> video_sinks_;
};

class BridgeStream final : public bridge::MediaStream {
public:
    BridgeStream(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::MediaStreamInterface> stream)
        : runtime_(std::move(runtime)), stream_(std::move(stream)) {}
    std::string id() const override { return stream_->id(); }
    std::vector<std::shared_ptr<bridge::MediaStreamTrack>> audio_tracks() const override {
        std::vector<std::shared_ptr<bridge::MediaStreamTrack>> out;
        for (auto& t : stream_->GetAudioTracks()) out.push_back(runtime_->get_or_create_track(t));
        return out;
    }
    std::vector<std::shared_ptr<bridge::MediaStreamTrack>> video_tracks() const override {
        std::vector<std::shared_ptr<bridge::MediaStreamTrack>> out;
        for (auto& t : stream_->GetVideoTracks()) out.push_back(runtime_->get_or_create_track(t));
        return out;
    }

private:
    std::shared_ptr<RtcRuntime> runtime_;
    rtc::scoped_refptr<webrtc::MediaStreamInterface> stream_;
};

// ---- Parameters -----------------------------------------------------------------------

template <typename T>
std::optional<T> from_absl(const absl::optional<T>& v) {
    if (!v) return std::nullopt;
    return *v;
}

template <typename T>
absl::optional<T> to_absl(const std::optional<T>& v) {
    if (!v) return absl::nullopt;
    return *v;
}

std::vector<wb::RtcpFeedback> binding_feedback(const std::vector<webrtc::RtcpFeedback>& list) {
    std::vector<wb::RtcpFeedback> out;
    for (const auto& f : list) {
        wb::RtcpFeedback feedback{static_cast<std::int32_t>(f.type), std::nullopt};
        if (f.message_type) feedback.message_type = static_cast<std::int32_t>(*f.message_type);
        out.push_back(feedback);
    }
    return out;
}

std::vector<webrtc::RtcpFeedback> engine_feedback(const std::vector<wb::RtcpFeedback>& list) {
    std::vector<webrtc::RtcpFeedback> out;
    for (const auto& f : list) {
        webrtc::RtcpFeedback feedback;
        feedback.type = static_cast<webrtc::RtcpFeedbackType>(f.type);
        if (f.message_type) feedback.message_type = static_cast<webrtc::RtcpFeedbackMessageType>(*f.message_type);
        out.push_back(feedback);
    }
    return out;
}

}  // namespace

wb::RtpParameters binding_parameters(const webrtc::RtpParameters& p) {
    wb::RtpParameters out;
    out.transaction_id = p.transaction_id;
    out.mid = p.mid;
    for (const auto& c : p.codecs) {
        wb::RtpCodecParameters codec;
        codec.mime_type = c.mime_type();
        codec.name = c.name;
        codec.kind = static_cast<std::int32_t>(c.kind);
        codec.payload_type = static_cast<std::uint8_t>(c.payload_type);
        if (c.clock_rate) codec.clock_rate = static_cast<std::uint64_t>(static_cast<std::int64_t>(*c.clock_rate));
        if (c.num_channels) codec.channels = static_cast<std::uint16_t>(*c.num_channels);
        codec.rtcp_feedback = binding_feedback(c.rtcp_feedback);
        for (const auto& [k, v] : c.parameters) codec.parameters.emplace_back(k, v);
        out.codecs.push_back(std::move(codec));
    }
    for (const auto& e : p.header_extensions) out.header_extensions.push_back({e.uri, e.id, e.encrypt});
    for (const auto& e : p.encodings) {
        wb::RtpEncodingParameters enc;
        enc.ssrc = from_absl(e.ssrc);
        enc.priority = wb::priority_from_engine(static_cast<std::int32_t>(e.network_priority));
        if (e.max_bitrate_bps)
            enc.max_bitrate = static_cast<std::uint64_t>(static_cast<std::int64_t>(*e.max_bitrate_bps));
        enc.max_framerate = from_absl(e.max_framerate);
        enc.scale_resolution_down_by = from_absl(e.scale_resolution_down_by);
        enc.scalability_mode = from_absl(e.scalability_mode);
        enc.active = e.active;
        enc.rid = e.rid;
        enc.bitrate_priority = e.bitrate_priority;
        if (e.min_bitrate_bps)
            enc.min_bitrate = static_cast<std::uint64_t>(static_cast<std::int64_t>(*e.min_bitrate_bps));
        enc.num_temporal_layers = from_absl(e.num_temporal_layers);
        enc.adaptive_ptime = e.adaptive_ptime;
        out.encodings.push_back(std::move(enc));
    }
    out.rtcp = {from_absl(p.rtcp.ssrc), p.rtcp.cname, p.rtcp.reduced_size, p.rtcp.mux};
    if (p.degradation_preference) out.degradation_preference = static_cast<std::int32_t>(*p.degradation_preference);
    return out;
}

namespace {

// The library reads its texts as C strings in places: a text goes in up to its first NUL,
// so what it stores is what it will later read back.
std::string engine_text(const std::string& text) { return text.substr(0, text.find('\0')); }

std::optional<std::string> engine_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return engine_text(*text);
}

webrtc::RtpEncodingParameters engine_encoding(const wb::RtpEncodingParameters& e) {
    webrtc::RtpEncodingParameters out;
    out.ssrc = to_absl(e.ssrc);
    out.bitrate_priority = e.bitrate_priority;
    out.network_priority = static_cast<webrtc::Priority>(e.priority);
    if (e.max_bitrate) out.max_bitrate_bps = static_cast<int>(static_cast<std::uint32_t>(*e.max_bitrate));
    if (e.min_bitrate) out.min_bitrate_bps = static_cast<int>(static_cast<std::uint32_t>(*e.min_bitrate));
    out.max_framerate = to_absl(e.max_framerate);
    out.num_temporal_layers = to_absl(e.num_temporal_layers);
    out.scale_resolution_down_by = to_absl(e.scale_resolution_down_by);
    out.scalability_mode = to_absl(engine_text(e.scalability_mode));
    out.active = e.active;
    out.rid = engine_text(e.rid);
    out.adaptive_ptime = e.adaptive_ptime;
    return out;
}

}  // namespace

webrtc::RtpParameters engine_parameters(const wb::RtpParameters& p) {
    webrtc::RtpParameters out;
    out.transaction_id = engine_text(p.transaction_id);
    out.mid = engine_text(p.mid);
    for (const auto& c : p.codecs) {
        webrtc::RtpCodecParameters codec;
        codec.name = engine_text(c.name);
        codec.kind = static_cast<cricket::MediaType>(c.kind);
        codec.payload_type = c.payload_type;
        if (c.clock_rate) codec.clock_rate = static_cast<int>(static_cast<std::uint32_t>(*c.clock_rate));
        if (c.channels) codec.num_channels = *c.channels;
        codec.max_ptime = to_absl(c.max_ptime);
        codec.ptime = to_absl(c.ptime);
        codec.rtcp_feedback = engine_feedback(c.rtcp_feedback);
        // A key given twice keeps its first value.
        for (const auto& [k, v] : c.parameters) codec.parameters.try_emplace(k, v);
        out.codecs.push_back(std::move(codec));
    }
    for (const auto& e : p.header_extensions) out.header_extensions.emplace_back(engine_text(e.uri), e.id, e.encrypted);
    for (const auto& e : p.encodings) out.encodings.push_back(engine_encoding(e));
    out.rtcp.ssrc = to_absl(p.rtcp.ssrc);
    out.rtcp.cname = engine_text(p.rtcp.cname);
    out.rtcp.reduced_size = p.rtcp.reduced_size;
    out.rtcp.mux = p.rtcp.mux;
    if (p.degradation_preference)
        out.degradation_preference = static_cast<webrtc::DegradationPreference>(*p.degradation_preference);
    return out;
}

std::vector<webrtc::RtpCodecCapability> engine_codec_capabilities(const std::vector<wb::RtpCodecCapability>& codecs) {
    std::vector<webrtc::RtpCodecCapability> engine;
    for (const auto& c : codecs) {
        webrtc::RtpCodecCapability cap;
        if (c.kind) {
            // As the engine gave it: its kind, and the name it wrote after "<kind>/".
            cap.kind = static_cast<cricket::MediaType>(*c.kind);
            const auto slash = c.mime_type.find('/');
            cap.name = engine_text(slash == std::string::npos ? c.mime_type : c.mime_type.substr(slash + 1));
        } else {
            auto mime = wb::split_codec_mime_type(c.mime_type);
            cap.kind = mime.kind == wb::MediaType::Video ? cricket::MEDIA_TYPE_VIDEO : cricket::MEDIA_TYPE_AUDIO;
            cap.name = engine_text(mime.name);
        }
        if (c.clock_rate) cap.clock_rate = static_cast<int>(static_cast<std::uint32_t>(*c.clock_rate));
        // The preferred payload type stays the library's to choose: handed back, it can
        // collide with the numbers the library gives the other codecs of the section,
        // and the description then fails to apply.
        if (c.channels) cap.num_channels = *c.channels;
        cap.rtcp_feedback = engine_feedback(c.rtcp_feedback);
        // A key given twice keeps its first value.
        if (c.sdp_fmtp_line)
            for (auto& [k, v] : wb::fmtp_parameters_from(*c.sdp_fmtp_line)) cap.parameters.try_emplace(k, v);
        engine.push_back(std::move(cap));
    }
    return engine;
}

namespace {

// ---- Senders, receivers, transceivers ------------------------------------------------

class BridgeSender final : public bridge::RtpSender {
public:
    BridgeSender(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::RtpSenderInterface> sender)
        : runtime_(std::move(runtime)), sender_(std::move(sender)) {}
    std::shared_ptr<bridge::MediaStreamTrack> track() const override {
        return runtime_->get_or_create_track(sender_->track());
    }
    wb::RtpParameters parameters() const override { return binding_parameters(sender_->GetParameters()); }
    [[nodiscard]] std::expected<void, bridge::Failure> set_parameters(const wb::RtpParameters& parameters) override {
        auto result = sender_->SetParameters(engine_parameters(parameters));
        if (!result.ok()) return std::unexpected(failure_text(result));
        return {};
    }
    void set_video_encoder_backend(wb::VideoEncoderBackend backend) override {
        // Both sides number the backends alike; auto clears an earlier pin.
        video_codecs::set_video_encoder_backend(*sender_, static_cast<video_codecs::VideoEncoderBackend>(backend));
    }
    const rtc::scoped_refptr<webrtc::RtpSenderInterface>& engine() const { return sender_; }

private:
    std::shared_ptr<RtcRuntime> runtime_;
    rtc::scoped_refptr<webrtc::RtpSenderInterface> sender_;
};

class BridgeReceiver final : public bridge::RtpReceiver {
public:
    BridgeReceiver(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver)
        : runtime_(std::move(runtime)), receiver_(std::move(receiver)) {}
    std::shared_ptr<bridge::MediaStreamTrack> track() const override {
        return runtime_->get_or_create_track(receiver_->track());
    }
    wb::RtpParameters parameters() const override { return binding_parameters(receiver_->GetParameters()); }
    std::vector<std::shared_ptr<bridge::MediaStream>> streams() const override {
        std::vector<std::shared_ptr<bridge::MediaStream>> out;
        for (auto& s : receiver_->streams()) out.push_back(wrap_stream(runtime_, s));
        return out;
    }
    void set_jitter_buffer_minimum_delay(std::optional<double> seconds) override {
        receiver_->SetJitterBufferMinimumDelay(to_absl(seconds));
    }
    rtc::scoped_refptr<webrtc::RtpReceiverInterface> engine() const { return receiver_; }

private:
    std::shared_ptr<RtcRuntime> runtime_;
    rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver_;
};

class BridgeTransceiver final : public bridge::RtpTransceiver {
public:
    BridgeTransceiver(std::shared_ptr<RtcRuntime> runtime,
                      rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver)
        : runtime_(std::move(runtime)), transceiver_(std::move(transceiver)) {}
    std::uint32_t direction() const override { return static_cast<std::uint32_t>(transceiver_->direction()); }
    [[nodiscard]] std::expected<std::string, bridge::Failure> mid() const override {
        return transceiver_->mid().value_or(std::string());
    }
    std::shared_ptr<bridge::RtpSender> sender() const override { return wrap_sender(runtime_, transceiver_->sender()); }
    std::shared_ptr<bridge::RtpReceiver> receiver() const override {
        return wrap_receiver(runtime_, transceiver_->receiver());
    }
    [[nodiscard]] std::expected<void, bridge::Failure> set_codec_preferences(
        const std::vector<wb::RtpCodecCapability>& codecs) override {
        auto engine = engine_codec_capabilities(codecs);
        auto result = transceiver_->SetCodecPreferences(engine);
        if (!result.ok()) return std::unexpected(failure_text(result));
        return {};
    }
    void post_to_library(std::move_only_function<void()> job) override {
        runtime_->signaling_thread()->PostTask([job = std::move(job)]() mutable { job(); });
    }
    [[nodiscard]] std::expected<void, bridge::Failure> send_track(std::shared_ptr<bridge::MediaStreamTrack> track,
                                                                  const std::vector<std::string>& stream_ids) override {
        if (!track) return std::unexpected(bridge::Failure("no track to send"));
        auto sender = transceiver_->sender();
        if (!sender->SetTrack(engine_track(*track).get()))
            return std::unexpected(bridge::Failure("the transceiver does not take this track"));
        sender->SetStreams(stream_ids);
        using D = webrtc::RtpTransceiverDirection;
        const auto now = transceiver_->direction();
        const auto sending = now == D::kRecvOnly ? D::kSendRecv : now == D::kInactive ? D::kSendOnly : now;
        if (sending == now) return {};
        auto result = transceiver_->SetDirectionWithError(sending);
        if (!result.ok()) return std::unexpected(failure_text(result));
        return {};
    }
    [[nodiscard]] std::expected<void, bridge::Failure> stop() override {
        auto result = transceiver_->StopStandard();
        if (!result.ok()) return std::unexpected(failure_text(result));
        return {};
    }

private:
    std::shared_ptr<RtcRuntime> runtime_;
    rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver_;
};

}  // namespace

// A handle that has ended leaves its entry behind until a new handle is made, which
// clears the expired ones, so the list stays as small as the set of live handles.
std::shared_ptr<bridge::MediaStreamTrack> RtcRuntime::get_or_create_track(
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track) {
    if (!track) return nullptr;
    std::lock_guard lock(mutex_);
    for (const auto& weak : tracks_) {
        auto existing = weak.lock();
        if (existing && static_cast<const BridgeTrack&>(*existing).engine() == track) return existing;
    }
    std::erase_if(tracks_, [](const auto& weak) { return weak.expired(); });
    auto made = std::make_shared<BridgeTrack>(shared_from_this(), std::move(track));
    tracks_.push_back(made);
    return made;
}

rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> engine_track(const bridge::MediaStreamTrack& track) {
    return static_cast<const BridgeTrack&>(track).engine();
}

std::shared_ptr<bridge::MediaStream> wrap_stream(const std::shared_ptr<RtcRuntime>& runtime,
                                                 rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
    if (!stream) return nullptr;
    return std::make_shared<BridgeStream>(runtime, std::move(stream));
}

std::shared_ptr<bridge::RtpSender> wrap_sender(const std::shared_ptr<RtcRuntime>& runtime,
                                               rtc::scoped_refptr<webrtc::RtpSenderInterface> sender) {
    if (!sender) return nullptr;
    return std::make_shared<BridgeSender>(runtime, std::move(sender));
}

rtc::scoped_refptr<webrtc::RtpSenderInterface> engine_sender(const bridge::RtpSender& sender) {
    return static_cast<const BridgeSender&>(sender).engine();
}

std::shared_ptr<bridge::RtpReceiver> wrap_receiver(const std::shared_ptr<RtcRuntime>& runtime,
                                                   rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
    if (!receiver) return nullptr;
    return std::make_shared<BridgeReceiver>(runtime, std::move(receiver));
}

rtc::scoped_refptr<webrtc::RtpReceiverInterface> engine_receiver(const bridge::RtpReceiver& receiver) {
    return static_cast<const BridgeReceiver&>(receiver).engine();
}

std::shared_ptr<bridge::RtpTransceiver> wrap_transceiver(
    const std::shared_ptr<RtcRuntime>& runtime, rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
    if (!transceiver) return nullptr;
    return std::make_shared<BridgeTransceiver>(runtime, std::move(transceiver));
}

webrtc::RtpTransceiverInit engine_transceiver_init(const wb::RtpTransceiverInit& init) {
    webrtc::RtpTransceiverInit out;
    out.direction = static_cast<webrtc::RtpTransceiverDirection>(init.direction);
    out.stream_ids = init.stream_ids;
    for (const auto& e : init.send_encodings) out.send_encodings.push_back(engine_encoding(e));
    return out;
}

wb::RtpCapabilities binding_capabilities(const webrtc::RtpCapabilities& capabilities) {
    wb::RtpCapabilities out;
    for (const auto& c : capabilities.codecs) {
        wb::RtpCodecCapability cap;
        cap.mime_type = c.mime_type();
        if (c.clock_rate) cap.clock_rate = static_cast<std::uint64_t>(static_cast<std::int64_t>(*c.clock_rate));
        if (c.num_channels) cap.channels = static_cast<std::uint16_t>(*c.num_channels);
        if (!c.parameters.empty()) {
            std::vector<std::pair<std::string, std::string>> pairs(c.parameters.begin(), c.parameters.end());
            cap.sdp_fmtp_line = wb::fmtp_line_from(pairs);
        }
        cap.kind = static_cast<std::int32_t>(c.kind);
        cap.preferred_payload_type = from_absl(c.preferred_payload_type);
        cap.rtcp_feedback = binding_feedback(c.rtcp_feedback);
        out.codecs.push_back(std::move(cap));
    }
    for (const auto& h : capabilities.header_extensions)
        out.header_extensions.push_back({h.uri, wb::direction_from_engine(static_cast<std::uint32_t>(h.direction)),
                                         from_absl(h.preferred_id), h.preferred_encrypt});
    for (const auto mechanism : capabilities.fec) out.fec.push_back(static_cast<std::int32_t>(mechanism));
    return out;
}

}  // namespace oru::media_bridge
