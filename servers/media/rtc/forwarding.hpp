#pragma once

// How a published track reaches a subscriber. Video goes on undecoded: the publisher's
// encoded frames are relayed, as they came (a trailer in them goes along), into the
// subscriber's own source, whose sender sends them without encoding them again; the
// server encodes nothing, and decodes nothing while no subscriber needs a form of the
// picture made here. Only where a subscriber asks for a smaller picture than the
// one published is video decoded and encoded again at the size asked, from one shared
// source. Video whose publisher sends a packet trailer is relayed the same way, the
// trailer inside each frame as it came. Where it is encoded again (for a subscriber
// that gets it scaled, or for every subscriber in the reference), the trailer is read
// as the frames are decoded (by the relay where it holds the receiver's frames) and
// written again, on a source of that subscriber's own. Encrypted video cannot be
// decoded here and is always relayed. Audio
// goes on undecoded too: the publisher's frames, as they came (sealed ones stay
// sealed), go out on each subscriber's sender from a source of its own that the relay
// keeps in time with them. Decoding audio once and encoding it again for each
// subscriber from one shared source is kept as the reference the forwarding is
// measured against.

#include "media_peer.hpp"

#include "oru/media_bridge/audio_relay.hpp"
#include "oru/media_bridge/encoded_relay.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oru::media_server {

namespace wb = webrtc_binding;

// Remote audio of a published track, decoded, handed to the local source that every
// subscriber's connection encodes again.
struct AudioForward final : wb::AudioSink {
    explicit AudioForward(std::shared_ptr<wb::NativeAudioSource> to) : source(std::move(to)) {}
    void on_data(const std::int16_t* samples, std::uint32_t sample_rate, std::uint32_t channels,
                 std::uint32_t frames) override {
        source->capture_frame(samples, static_cast<std::size_t>(frames) * channels, sample_rate, channels, frames,
                              nullptr, nullptr);
    }
    std::shared_ptr<wb::NativeAudioSource> source;
};

// Remote video of a published track, decoded, handed to the local sources that the
// subscribers' connections encode again: the shared one, and the own source of each
// subscriber that gets the packet trailer. With the trailer reader (the receiver's, or
// the relay's where it holds the receiver's frames), each frame carries on what its
// trailer said.
struct VideoForward final : wb::bridge::VideoSink {
    explicit VideoForward(std::shared_ptr<wb::bridge::VideoTrackSource> to) : source(std::move(to)) {}
    void on_frame(const wb::VideoFrame& frame) override {
        if (frame.buffer) {
            width = static_cast<std::uint32_t>(frame.buffer->width());
            height = static_cast<std::uint32_t>(frame.buffer->height());
        }
        std::shared_ptr<wb::PacketTrailerHandler> read;
        std::vector<std::shared_ptr<wb::bridge::VideoTrackSource>> to;
        {
            std::lock_guard lock(mutex);
            read = trailer;
            to = trailer_sources;
        }
        source->on_captured_frame(frame);
        if (to.empty()) return;
        wb::VideoFrame out = frame;
        if (read) {
            if (auto metadata = read->lookup_frame_metadata(frame.rtp_timestamp)) {
                wb::FrameMetadata m;
                if (metadata->user_timestamp != 0) m.user_timestamp = metadata->user_timestamp;
                if (metadata->frame_id != 0) m.frame_id = metadata->frame_id;
                if (!metadata->user_data.empty()) m.user_data = metadata->user_data;
                out.frame_metadata = std::move(m);
            }
        }
        for (const auto& s : to) s->on_captured_frame(out);
    }
    void add_trailer_source(std::shared_ptr<wb::bridge::VideoTrackSource> s) {
        std::lock_guard lock(mutex);
        trailer_sources.push_back(std::move(s));
    }
    void remove_trailer_source(const wb::bridge::VideoTrackSource* s) {
        std::lock_guard lock(mutex);
        std::erase_if(trailer_sources, [&](const auto& x) { return x.get() == s; });
    }
    std::shared_ptr<wb::bridge::VideoTrackSource> source;
    std::atomic<std::uint32_t> width = 0, height = 0;  // of the last picture that arrived
    std::mutex mutex;
    std::shared_ptr<wb::PacketTrailerHandler> trailer;  // the publisher's receiver's, once one is forwarded
    std::vector<std::shared_ptr<wb::bridge::VideoTrackSource>> trailer_sources;
};

// A published track's media as the server holds it: the track received from the
// publisher and the local track that re-sends it to subscribers.
struct MediaSource {
    MediaSource(wb::MediaStreamTrack remote_track, wb::MediaStreamTrack local_track)
        : remote(std::move(remote_track)), local(std::move(local_track)) {}
    ~MediaSource() {
        if (audio) remote.remove_audio_sink(audio.get());
        if (video) remote.remove_video_sink(video.get());
    }
    wb::MediaStreamTrack remote;
    wb::MediaStreamTrack local;
    std::optional<wb::RtpReceiver> receiver;  // the publisher's, which the media arrives on
    // Encrypted video: its frames as they came, once one subscriber gets them so.
    std::shared_ptr<media_bridge::EncodedFrameRelay> relay;
    // Audio: its frames as they came, once one subscriber gets them so.
    std::shared_ptr<media_bridge::EncodedAudioRelay> audio_relay;
    // The codecs of the publisher's payload types, from its last offer, and the video
    // codec it sends (the first its offer lists).
    std::map<std::uint8_t, std::string> payload_codecs;
    std::string video_codec;
    std::shared_ptr<AudioForward> audio;
    std::shared_ptr<VideoForward> video;
    std::string publisher_sid;
    // Video passed on undecoded is decoded only while a subscriber gets it in a form made
    // here (scaled, its trailer written again): how many do.
    // Audio is decoded by the playout that mixes every remote track at once: it hears of
    // each change.
    int decoded_for = 0;
    std::function<void(int)> on_audio_decoded;
    void decoded_use(int change) {
        decoded_for += change;
        if (relay) relay->set_decoding(decoded_for > 0);
        if (audio && on_audio_decoded) on_audio_decoded(change);
    }
    // The size of the pictures that arrive: of the last key frame passed on, or of the
    // last picture decoded; zeros before the first.
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> arriving_size() const {
        if (relay)
            if (const auto [w, h] = relay->size(); w > 0 && h > 0)
                return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
        if (!video) return {0, 0};
        return {video->width, video->height};
    }
};

// The media of a track a publisher sent: decoded into the local source whose track
// every subscriber gets in the plain form.
[[nodiscard]] std::shared_ptr<MediaSource> receive_published_track(wb::PeerConnectionFactory& factory,
                                                                   const wb::TrackEvent& event);

// A published track forwarded to one subscriber.
struct ForwardedTrack {
    std::shared_ptr<MediaSource> media;
    std::optional<wb::RtpSender> sender;  // none until the track is on the connection
    // A video track whose publisher sends a packet trailer: this subscriber gets the
    // trailer again, from a source of its own (a source keeps one sender's handler).
    // Encrypted video goes on undecoded, also from a source of its own.
    Forwarding how;
    bool relayed = false;  // the publisher's frames go on undecoded
    std::shared_ptr<wb::bridge::VideoTrackSource> own_source;
    std::optional<wb::MediaStreamTrack> own_track;
    // Audio passed on undecoded: the subscriber's own source (the relay keeps it in
    // time with the publisher's frames) and its feed.
    std::shared_ptr<wb::NativeAudioSource> own_audio_source;
    std::unique_ptr<media_bridge::RelayedAudioSender> audio_feed;
    bool decodes = false;  // counted in the media's decoded_for
    ~ForwardedTrack() {
        if (media && decodes) media->decoded_use(-1);
        if (!own_source || !media) return;
        if (media->video) media->video->remove_trailer_source(own_source.get());
        if (media->relay) media->relay->remove_source(own_source.get());
    }
    ForwardedTrack(std::shared_ptr<MediaSource> m, std::optional<wb::RtpSender> s, Forwarding h)
        : media(std::move(m)), sender(std::move(s)), how(h) {}
    ForwardedTrack(ForwardedTrack&&) = default;
    // What a track counts and adds to its media is given back once, by its destructor.
    ForwardedTrack& operator=(ForwardedTrack&&) = delete;
};

// What is decoded and encoded again for each subscriber instead of passed on: the
// references the forwarding is measured against.
struct Reencode {
    bool video = false;  // every plain video track
    bool audio = false;  // every audio track
};

// Puts on a published video track, as it arrives, what will take its frames before
// they are decoded: the trailer reader, or the relay that passes them on undecoded. A
// publisher whose layers are told apart by their rids names no stream of its own, and
// the library gives such a stream a frame transform only when it is set before the
// first packet: set later, when a subscriber comes, it would never see a frame.
void take_publisher_frames(wb::PeerConnectionFactory& factory, std::string_view who, MediaSource& media,
                           const Forwarding& how, Reencode reencode);

// Whether the forwarded video track goes on undecoded with that scale asked by the
// subscriber.
[[nodiscard]] bool relays(const ForwardedTrack& f, std::optional<double> scale, Reencode reencode);

// Puts the forwarded track on the subscriber's connection in its form, scaled down by
// `scale` where the subscriber's settings asked for it: in the media section of `into`
// when given, else in one the connection picks. `who` names the subscriber in log
// lines. A track that cannot be added is logged and keeps no sender.
void attach_forwarded(wb::PeerConnection& pc, wb::PeerConnectionFactory& factory, std::string_view who,
                      const std::string& track_sid, ForwardedTrack& f, std::optional<double> scale, Reencode reencode,
                      const std::optional<wb::RtpTransceiver>& into = std::nullopt);

// The subscriber's own encoding of a forwarded video track, scaled down as its settings
// asked: the stand-in's way of sending the layer a subscriber wants.
void scale_forwarded_sender(std::string_view who, const std::string& track_sid, const wb::RtpSender& sender,
                            double scale);

// The codec names of an offer's payload types, from its "a=rtpmap:<pt> <name>/<rate>" lines.
[[nodiscard]] std::map<std::uint8_t, std::string> payload_codecs(const std::string& sdp);

// The codec an offer's first video section that sends lists first (its sender's
// choice), or none.
[[nodiscard]] std::string first_video_codec(const std::string& sdp);

// The mids of the sections whose Opus format says "stereo=1".
[[nodiscard]] std::set<std::string> stereo_opus_mids(const std::string& sdp);

// The mids of the sections that send one of the tracks named ("a=msid:<stream> <track>").
[[nodiscard]] std::set<std::string> mids_sending(const std::string& sdp, const std::set<std::string>& track_ids);

// `sdp` with "stereo=1" on the Opus format of each section named in `mids` (a format
// line that says "stereo=" already is left as it is; one that is missing is added).
[[nodiscard]] std::string with_stereo_opus(const std::string& sdp, const std::set<std::string>& mids);

// `sdp` with, in each section named, the formats of the codec given (by mid) listed
// first, those that fragment large frames ("packetization-mode=1") before the others;
// every other line stays as it is.
[[nodiscard]] std::string with_codec_first(const std::string& sdp, const std::map<std::string, std::string>& by_mid);

// A media section of an offer that sends its track in layers told apart by rid.
struct SimulcastSend {
    std::string mid;
    std::string track_id;           // of its "a=msid:<stream> <track>" line
    std::vector<std::string> rids;  // in the order its "a=simulcast:send" line lists them
    friend bool operator==(const SimulcastSend&, const SimulcastSend&) = default;
};

// The sections of `offer` that send in layers.
[[nodiscard]] std::vector<SimulcastSend> simulcast_sends(const std::string& offer);

// `answer` receiving the layers of each section named: "a=rid:<rid> recv" for each and
// "a=simulcast:recv" listing them in the offer's order, every one but the layer taken
// (the value) paused. A section of the answer that is not there is left out.
[[nodiscard]] std::string with_simulcast_receive(const std::string& answer, const std::vector<SimulcastSend>& sends,
                                                 const std::map<std::string, std::string>& taken_by_mid);

}  // namespace oru::media_server
