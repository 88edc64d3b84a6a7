// A voice room over the room client: connect with voice options, publish the
// microphone from the audio engine, turn room events into the client's media events,
// detect remote speech, apply per-user playout gains and sample the statistics.

#include "oru/media_engine/voice/voice_room.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/all_together.hpp"
#include "oru/base/async_mutex.hpp"
#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/loop_bound.hpp"
#include "oru/base/task.hpp"
#include "oru/media_engine/audio/engine.hpp"
#include "oru/media_engine/audio/voice_error.hpp"
#include "oru/media_engine/voice/rtc_stats_summary.hpp"
#include "oru/media_engine/voice/stats_reader.hpp"
#include "oru/media_engine/voice/share_viewers.hpp"
#include "oru/media_engine/voice/voice_subscriptions.hpp"
#include "oru/room/rtc_engine/sdp_munging.hpp"
#include "oru/webrtc_binding/ice_servers.hpp"
#include "oru/webrtc_binding/runtime.hpp"

namespace oru::media_engine::voice {

namespace asio = boost::asio;
namespace cc = oru::client_core;
namespace rr = oru::room::room;
namespace wb = oru::webrtc_binding;
namespace rs = oru::model::rtc_stats;
using namespace std::chrono_literals;

namespace {

auto log() { return base::logger("media_engine::voice"); }

constexpr float speaking_threshold_db = -50.0F;
constexpr std::uint32_t speaking_hold_ms = 300;

// Read under the room's lock: the room's task may describe the publication anew meanwhile.
rr::TrackSource source_of(const rr::Room& room, const rr::RemotePublication& publication) {
    return room.publication_description(publication).source;
}
bool is_audio(const rr::Room& room, const rr::RemotePublication& publication) {
    return room.publication_description(publication).kind == rr::TrackKind::Audio;
}
// A publication of either side: the server's description, else (a local track the
// server has not described yet) what it was published as.
rr::TrackSource publication_source(const rr::TrackPublication& publication) {
    return std::visit(
        [](const auto& p) {
            const auto source = p.state->description.source;
            return source == rr::TrackSource::Unknown ? p.state->options.source : source;
        },
        publication);
}
// A publication of either side is video: a local one by its own track, whose kind the
// server's description may not hold yet.
bool is_video(const rr::Room& room, const rr::TrackPublication& publication) {
    if (const auto* local = std::get_if<rr::LocalPublication>(&publication)) {
        const auto track = room.local_publication_track(*local);
        return track && track->state->kind == rr::TrackKind::Video;
    }
    return room.publication_description(std::get<rr::RemotePublication>(publication)).kind == rr::TrackKind::Video;
}
const std::string& identity_of(const rr::Participant& participant) {
    return std::visit([](const auto& p) -> const std::string& { return p.state->identity; }, participant);
}
cc::room_media::ParticipantJoined joined(const rr::RemoteParticipant& participant) {
    return {participant.state->identity, participant.state->name};
}

// The remote voices to ask for: (publication sid, member identity).
using VoiceList = std::vector<std::pair<std::string, std::string>>;

// A participant's audio publication as the room holds it now. The room's task changes
// publications on its own thread, so everything here is read under the room's lock.
struct RemoteAudio {
    std::string sid;
    rr::TrackSource source;
    std::optional<rr::RemoteTrack> track;
};
std::vector<RemoteAudio> remote_audio(const rr::Room& room, const rr::RemoteParticipant& participant) {
    std::vector<RemoteAudio> audio;
    for (const auto& [sid, publication] : room.remote_participant_publications(participant)) {
        const auto description = room.publication_description(publication);
        if (description.kind != rr::TrackKind::Audio) continue;
        audio.push_back({sid, description.source, room.remote_publication_track(publication)});
    }
    return audio;
}

// Watches one remote microphone; the sink runs on the library's audio thread. The
// library may go on feeding it after the room's loop has ended (a room left unclosed),
// and a send wakes what waits for the room's events on that loop: the sender is held
// only while the loop lives.
class SpeakingSink final : public wb::AudioSink {
public:
    SpeakingSink(std::string identity, std::uint64_t generation, const asio::any_io_executor& loop,
                 cc::MediaEventSender events)
        : identity_(std::move(identity)), generation_(generation), events_(loop, std::move(events)) {}
    void on_data(const std::int16_t* samples, std::uint32_t rate, std::uint32_t channels,
                 std::uint32_t frames) override {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        auto changed = detector_.feed(samples, static_cast<std::size_t>(frames) * channels, rate, frames);
        if (changed) send(*changed);
    }
    // Ends the detector; a voice that was speaking is reported quiet. False when the
    // client no longer takes the room's events (found now or by an earlier report).
    bool stop(bool report) {
        std::lock_guard lock(mutex_);
        if (!stopped_ && report) send(false);
        stopped_ = true;
        return !refused_;
    }

private:
    // A closed channel or an ended loop stops the detector.
    void send(bool speaking) {
        bool sent = false;
        const bool alive = events_.with([&](const cc::MediaEventSender& events) {
            sent =
                !!events.send(cc::MediaSessionEvent{generation_, cc::room_media::RemoteSpeaking{identity_, speaking}});
        });
        if (!alive || !sent) stopped_ = refused_ = true;
    }
    std::mutex mutex_;
    std::string identity_;
    std::uint64_t generation_;
    base::LoopBound<cc::MediaEventSender> events_;
    SpeakingDetector detector_;
    bool stopped_ = false;
    bool refused_ = false;
};

struct SpeakingTask {
    std::shared_ptr<SpeakingSink> sink;
    wb::MediaStreamTrack track;
};

std::optional<std::uint32_t> ssrc_of(const wb::RtpReceiver& receiver) {
    for (const auto& encoding : receiver.parameters().encodings)
        if (encoding.ssrc) return encoding.ssrc;
    return std::nullopt;
}

// Runs `f(receiver)` with the receiver of a remote track on the room's peer connections
// (none when it has none there). The receivers are looked for on the library's thread,
// after what was handed to it before: asked from here, each would wait for that thread
// while a busy peer holds it. Without a session `f` runs here at once.
template <typename F>
void with_receiver(const rr::Room& room, wb::MediaStreamTrack track, F f) {
    auto session = room.engine() ? room.engine()->session() : nullptr;
    std::vector<wb::PeerConnection> connections;
    if (session)
        for (const auto* transport : {session->subscriber.get(), session->publisher.get()})
            if (transport) connections.push_back(transport->peer_connection());
    if (connections.empty()) {
        f(std::optional<wb::RtpReceiver>{}, track);
        return;
    }
    auto first = connections.front();
    first.post_in_library([connections = std::move(connections), track = std::move(track),
                           f = std::move(f)](const wb::PeerConnection&) mutable {
        const auto id = track.id();
        for (const auto& connection : connections)
            for (auto& receiver : connection.receivers()) {
                auto t = receiver.track();
                if (t && t->id() == id) {
                    f(std::optional<wb::RtpReceiver>(std::move(receiver)), track);
                    return;
                }
            }
        f(std::optional<wb::RtpReceiver>{}, track);
    });
}

// One request for a remote voice; a room that is gone answers as closed.
asio::awaitable<std::expected<void, rr::RoomError>> ask_for_voice(std::weak_ptr<rr::Room> weak, std::string sid) {
    auto room = weak.lock();
    if (!room) co_return std::unexpected(rr::RoomError{rr::room_error::AlreadyClosed{}});
    co_return co_await room->set_subscribed(std::move(sid), true);
}

// Whether the room receives the track of the remote publication `sid` now.
bool voice_is_received(const std::weak_ptr<rr::Room>& weak, const std::string& sid) {
    auto room = weak.lock();
    if (!room) return false;
    for (const auto& participant : room->remote_participants())
        for (const auto& audio : remote_audio(*room, participant))
            if (audio.sid == sid) return audio.track.has_value();
    return false;
}

}  // namespace

float SpeakingDetector::level_db(const std::int16_t* samples, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = samples[i] / 32768.0;
        sum += x * x;
    }
    const double mean = sum / static_cast<double>(count == 0 ? 1 : count);
    return static_cast<float>(20.0 * std::log10(std::max(std::sqrt(mean), 1e-9)));
}

std::optional<bool> SpeakingDetector::feed(const std::int16_t* samples, std::size_t count, std::uint32_t sample_rate,
                                           std::uint32_t frames_per_channel) {
    const std::uint32_t rate = sample_rate == 0 ? 1 : sample_rate;
    const auto frame_ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(frames_per_channel) * 1000 / rate);
    if (level_db(samples, count) > speaking_threshold_db) {
        quiet_ms_ = 0;
        if (!speaking_) {
            speaking_ = true;
            return true;
        }
        return std::nullopt;
    }
    if (!speaking_) return std::nullopt;
    quiet_ms_ += frame_ms;
    if (quiet_ms_ >= speaking_hold_ms) {
        speaking_ = false;
        return false;
    }
    return std::nullopt;
}

rr::RoomConnectOptions voice_room_options(const cc::VoiceRoomParams& params) {
    rr::RoomConnectOptions options;
    options.auto_subscribe = false;
    // Bounded where the grant's list comes in: the room's first connection is made from
    // it before the media server answers.
    options.rtc_config = grant_rtc_configuration(params.ice_servers, params.jitter_mode, "media_engine::voice",
                                                 "voice: the grant lists");
    return options;
}

wb::RtcConfiguration grant_rtc_configuration(const std::vector<model::IceServer>& ice_servers, std::uint8_t jitter_mode,
                                             std::string_view logger, std::string_view what, std::size_t most_servers) {
    wb::RtcConfiguration config;
    std::vector<wb::IceServer> listed;
    for (const auto& server : ice_servers)
        listed.push_back(wb::IceServer{server.urls, server.username.value_or(""), server.credential.value_or("")});
    // A server the library cannot take would refuse the whole configuration: it is left
    // out before the bound, so it takes no good server's place.
    auto readable = wb::readable_ice_servers(std::move(listed));
    if (readable.left_out > 0)
        ORU_LOG_LIMITED(base::logger(logger), spdlog::level::warn,
                        "{} {} ICE servers the library cannot take, the first at place {}: they are not used", what,
                        readable.left_out, readable.first_left_out);
    auto bounded = wb::bounded_ice_servers(std::move(readable.servers), most_servers);
    if (bounded.cut()) ORU_LOG_LIMITED(base::logger(logger), spdlog::level::warn, "{}", bounded.cut_text(what));
    config.ice_servers = std::move(bounded.servers);
    config.audio_jitter_buffer_max_packets = jitter_mode == 0 ? 50 : 200;
    config.audio_jitter_buffer_min_delay_ms = jitter_mode == 2 ? 80 : 0;
    config.audio_jitter_buffer_fast_accelerate = false;
    return config;
}

std::pair<std::uint64_t, bool> voice_bitrate(std::uint8_t profile, bool limit_on, std::uint32_t limit_kbps) {
    const std::uint8_t p = std::min<std::uint8_t>(profile, 2);
    std::uint64_t bitrate = 64000 + 32000ULL * p;
    if (limit_on && limit_kbps > 0) {
        static constexpr std::uint64_t table[] = {128000, 128000, 256000};
        bitrate = std::min<std::uint64_t>(table[p], std::uint64_t{limit_kbps} * 1000);
    }
    return {bitrate, p == 2};
}

namespace {

// The own room behind the client's voice room handle.
class VoiceRoomConnection final : public cc::RoomConnection, public std::enable_shared_from_this<VoiceRoomConnection> {
public:
    struct Mic {
        std::shared_ptr<wb::NativeAudioSource> source;
        rr::LocalTrack track;
        rr::LocalPublication publication;
    };
    struct Shared {
        std::mutex mutex;
        std::map<std::pair<std::string, bool>, float> volumes;
        std::uint8_t jitter_mode = 1;
    };

    VoiceRoomConnection(asio::any_io_executor executor, std::shared_ptr<rr::Room> room,
                        wb::PeerConnectionFactory factory, cc::AudioEnginePtr engine,
                        std::pair<std::uint64_t, bool> bitrate, std::uint8_t jitter_mode, SubscribeBackoff asking)
        : executor_(std::move(executor)),
          room_(std::move(room)),
          factory_(std::move(factory)),
          engine_(std::move(engine)),
          bitrate_(bitrate),
          shared_(std::make_shared<Shared>()),
          voices_(std::make_shared<VoiceSubscriptions>(
              executor_,
              [weak = std::weak_ptr<rr::Room>(room_)](std::string sid) { return ask_for_voice(weak, std::move(sid)); },
              [weak = std::weak_ptr<rr::Room>(room_)](const std::string& sid) { return voice_is_received(weak, sid); },
              asking)) {
        shared_->jitter_mode = jitter_mode;
    }

    const std::shared_ptr<rr::Room>& room() const { return room_; }
    const std::shared_ptr<Shared>& shared() const { return shared_; }
    // The remote voices asked for, and asked for again after a failure that may pass.
    const std::shared_ptr<VoiceSubscriptions>& voices() const { return voices_; }

    // The peer-to-peer engine whose sessions the statistics read beside the room's.
    void set_share_viewers(std::shared_ptr<ShareViewerSource> viewers) {
        std::shared_ptr<ShareViewerSource> previous;
        {
            std::lock_guard lock(viewers_mutex_);
            previous = std::exchange(viewers_, std::move(viewers));
        }
    }
    std::shared_ptr<ShareViewerSource> share_viewers() {
        std::lock_guard lock(viewers_mutex_);
        return viewers_;
    }
    const wb::PeerConnectionFactory& factory() const { return factory_; }

    // The room's own answer, so that a close that fails (a second close answers
    // "already closed") is seen by the caller, which logs it.
    asio::awaitable<std::expected<void, std::string>> close() override {
        closing_ = true;
        voices_->stop();
        auto closed = co_await room_->close();
        if (!closed) co_return std::unexpected(closed.error().text());
        co_return std::expected<void, std::string>{};
    }

    // The microphone's own track is muted, not a publication found by its id: a
    // restart publishes the track again under a new id, and the track's mute follows
    // it to whatever publication it has now, which tells the server and the room.
    // The mute told is kept: a room with no audio engine has nothing else to give a
    // track published after it.
    void set_muted(bool muted) override {
        std::optional<rr::LocalTrack> track;
        {
            std::lock_guard lock(mic_mutex_);
            told_muted_ = muted;
            if (mic_) track = mic_->track;
        }
        if (!track) return;
        asio::post(executor_, [track = std::move(*track), muted] { track.set_muted(muted); });
    }

    void set_user_volume(const std::string& identity, bool stream_audio, float gain) override {
        gain = std::isfinite(gain) ? std::clamp(gain, 0.0F, 2.0F) : 1.0F;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->volumes[{identity, stream_audio}] = gain;
        }
        auto participant = room_->remote_participant_by_identity(identity);
        if (!participant) return;
        for (const auto& audio : remote_audio(*room_, *participant))
            if (audio.track && (audio.source == rr::TrackSource::ScreenShareAudio) == stream_audio)
                apply_receive_gain(*room_, audio.track->rtc_track, gain);
    }

    void set_jitter_mode(std::uint8_t mode) override {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->jitter_mode = mode;
        }
        for (const auto& participant : room_->remote_participants())
            for (const auto& audio : remote_audio(*room_, participant))
                if (audio.track) apply_jitter(*room_, audio.track->rtc_track, mode);
    }

    asio::awaitable<void> change_microphone(Microphone wanted, bool resubscribe) override {
        // The change runs on its own while the session may close and let go of the room:
        // it keeps the room until it ends, and once the room is closing it does nothing
        // more (the engine's capture may belong to the next room by then).
        auto self = shared_from_this();
        if (wanted != Microphone::no_change) {
            auto guard = co_await op_lock_.lock();
            if (closing_) co_return;
            const bool published = microphone_published();
            std::optional<std::string> error;
            if (wanted == Microphone::published && !published) {
                auto mic = co_await publish_microphone();
                if (mic)
                    set_microphone(std::move(*mic));
                else
                    error = mic.error();
            } else if (wanted == Microphone::unpublished && published) {
                std::optional<rr::LocalTrack> track;
                {
                    std::lock_guard lock(mic_mutex_);
                    if (mic_) track = mic_->track;
                    mic_.reset();
                }
                if (auto* native = engine_ ? engine_->native_engine() : nullptr)
                    audio::send_engine_capture_target(*native, nullptr);
                // Under the id the track has now: a restart publishes it again under a new one.
                if (auto publication = track ? room_->local_publication_of(*track) : std::nullopt) {
                    auto removed = co_await room_->unpublish_track(publication->state->sid);
                    if (!removed) error = fmt::format("voice error: unpublish microphone: {}", removed.error().text());
                }
            }
            // A change the room's close ended is no failure: the user left the room it was for.
            if (error && !closing_)
                base::logger("client_core::voice")->warn("voice: changing the microphone failed: {}", *error);
        }
        if (resubscribe && !closing_) {
            for (const auto& participant : room_->remote_participants())
                for (const auto& audio : remote_audio(*room_, participant))
                    if (audio.source != rr::TrackSource::ScreenShareAudio)
                        voices_->subscribe(audio.sid, participant.state->identity);
        }
    }

    bool microphone_published() {
        std::lock_guard lock(mic_mutex_);
        return mic_.has_value();
    }

    // The 48 kHz mono source and "microphone" track, published (muted when the engine's
    // capture is muted) and fed from the engine.
    asio::awaitable<std::expected<Mic, std::string>> publish_microphone() {
        auto source = wb::NativeAudioSource::create({}, 48000, 1, 0);
        // Made on the library's thread: a busy peer holding it holds only this publish.
        auto making = rr::create_local_audio_track_in_library("microphone", factory_, source);
        auto made = co_await std::move(making);
        if (!made) co_return std::unexpected(fmt::format("voice error: publish microphone: {}", made.error().text()));
        auto track = std::move(*made);
        rr::PublishOptions options;
        options.source = rr::TrackSource::Microphone;
        options.audio_max_bitrate = bitrate_.first;
        options.stereo = bitrate_.second;
        auto* native = engine_ ? engine_->native_engine() : nullptr;
        if (capture_muted().value_or(false)) track.set_muted(true);
        auto published = co_await room_->publish_track(track, options);
        if (!published)
            co_return std::unexpected(fmt::format("voice error: publish microphone: {}", published.error().text()));
        // A room closed meanwhile has had its capture link taken down: pointing the
        // engine at this source again would feed a dead room, or take the next room's.
        if (closing_) co_return std::unexpected(std::string("voice error: publish microphone: the room closed"));
        if (native) audio::send_engine_capture_target(*native, source);
        co_return Mic{std::move(source), std::move(track), std::move(*published)};
    }

    // Fills the slot, then gives the track the capture's mute: a mute or an unmute made
    // while the publish ran found no track to change (the slot was empty), and one made
    // from now on finds this one. The mute is given where every later one is, behind
    // them in order, and read only once its turn came: read before, a switch made in
    // between would be overtaken by the older value.
    void set_microphone(Mic mic) {
        auto track = mic.track;
        {
            std::lock_guard lock(mic_mutex_);
            mic_ = std::move(mic);
        }
        asio::post(executor_, [weak = weak_from_this(), track = std::move(track)] {
            auto self = weak.lock();
            if (!self) return;
            if (auto muted = self->capture_muted()) track.set_muted(*muted);
        });
    }

    // The audio engine's capture mute; without an engine, the last mute the session
    // told; none when neither is known.
    std::optional<bool> capture_muted() {
        if (auto* native = engine_ ? engine_->native_engine() : nullptr) return audio::is_capture_muted(*native);
        std::lock_guard lock(mic_mutex_);
        return told_muted_;
    }

    static void apply_receive_gain(const rr::Room& room, const wb::MediaStreamTrack& track, float gain) {
        with_receiver(room, track,
                      [gain](const std::optional<wb::RtpReceiver>& receiver, const wb::MediaStreamTrack& on_library) {
                          auto ssrc = receiver ? ssrc_of(*receiver) : std::nullopt;
                          if (ssrc) {
                              wb::set_ssrc_playout_gain(*ssrc, gain);
                              return;
                          }
                          log()->debug("voice: no SSRC for {}, receive gain instead", on_library.id());
                          on_library.set_volume(std::min(gain, 1.0F));
                      });
    }
    static void apply_jitter(const rr::Room& room, const wb::MediaStreamTrack& track, std::uint8_t mode) {
        with_receiver(room, track, [mode](const std::optional<wb::RtpReceiver>& receiver, const wb::MediaStreamTrack&) {
            if (receiver)
                receiver->set_jitter_buffer_minimum_delay(mode == 2 ? std::optional<double>(0.08) : std::nullopt);
        });
    }

private:
    asio::any_io_executor executor_;
    std::shared_ptr<rr::Room> room_;
    wb::PeerConnectionFactory factory_;
    cc::AudioEnginePtr engine_;
    std::pair<std::uint64_t, bool> bitrate_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<VoiceSubscriptions> voices_;
    std::mutex mic_mutex_;
    std::optional<Mic> mic_;
    std::optional<bool> told_muted_;  // under mic_mutex_
    base::AsyncMutex op_lock_;
    std::atomic<bool> closing_{false};
    std::mutex viewers_mutex_;
    std::shared_ptr<ShareViewerSource> viewers_;
};

// The native id of the share's video track published in the room, if one is.
std::optional<std::string> local_screen_share_track_id(rr::Room& room) {
    // The room's own tasks publish and unpublish beside this read: its copy and the
    // track each publication carries are taken under the room's lock.
    for (const auto& [sid, publication] : room.local_participant_publications()) {
        const auto track = room.local_publication_track(publication);
        if (publication.state->options.source == rr::TrackSource::ScreenShare && track &&
            track->state->kind == rr::TrackKind::Video)
            return track->state->rtc_track.id();
    }
    return std::nullopt;
}

// Whether the client still takes the room's events: a closed queue ends the room's loop.
[[nodiscard]] bool send(cc::MediaEventSender& events, std::uint64_t generation, cc::RoomMediaEvent event) {
    return !!events.send(cc::MediaSessionEvent{generation, std::move(event)});
}

void handle_track_published(rr::Room& room, const rr::RemotePublication& publication, const std::string& identity,
                            cc::MediaEventSender& events, std::uint64_t generation, VoiceList& to_subscribe) {
    const auto description = room.publication_description(publication);
    const bool audio = description.kind == rr::TrackKind::Audio;
    switch (description.source) {
        case rr::TrackSource::Camera:
            if (audio) return;
            (void)send(events, generation, cc::room_media::CameraPublished{identity});
            // A camera paused before we came is announced muted, with no mute of its own
            // to follow.
            if (room.publication_is_muted(publication))
                (void)send(events, generation, cc::room_media::CameraMuted{identity, true});
            return;
        case rr::TrackSource::ScreenShare:
            (void)send(events, generation, cc::room_media::StreamPublished{identity});
            return;
        case rr::TrackSource::ScreenShareAudio: return;
        default:
            if (audio) to_subscribe.emplace_back(publication.state->sid, identity);
            return;
    }
}

// The room's events in order, until the room or the client is gone (or the task is
// cancelled by the teardown).
asio::awaitable<void> voice_room_event_loop(std::weak_ptr<VoiceRoomConnection> weak,
                                            base::ChannelReceiver<rr::RoomEvent> events_in, cc::MediaEventSender events,
                                            std::uint64_t generation) {
    const auto loop = co_await asio::this_coro::executor;
    std::map<std::string, SpeakingTask> speaking;
    // False when the voice's quiet report found the client's queue closed.
    auto stop_speaking = [&](const std::string& identity, bool report) {
        auto it = speaking.find(identity);
        if (it == speaking.end()) return true;
        it->second.track.remove_audio_sink(it->second.sink.get());
        const bool taken = it->second.sink->stop(report);
        speaking.erase(it);
        return taken;
    };
    struct EndGuard {
        std::map<std::string, SpeakingTask>& tasks;
        ~EndGuard() {
            for (auto& [id, task] : tasks) {
                task.track.remove_audio_sink(task.sink.get());
                task.sink->stop(false);
            }
        }
    } end{speaking};
    // The voices still asked for end with the loop: after the room's end or the
    // teardown nothing asks the server again.
    std::shared_ptr<VoiceSubscriptions> voices;
    if (auto connection = weak.lock()) voices = connection->voices();
    if (!voices) co_return;
    struct VoicesGuard {
        std::shared_ptr<VoiceSubscriptions> voices;
        ~VoicesGuard() {
            if (voices) voices->stop();
        }
    } voices_end{voices};
    for (;;) {
        auto next = co_await events_in.receive();
        if (!next) co_return;
        auto connection = weak.lock();
        if (!connection) co_return;
        log()->debug("voice room: {}", rr::room_event_name(*next));
        voices->follow(*next);
        auto& room = *connection->room();
        VoiceList to_subscribe;
        bool alive = true;
        std::visit(
            [&](auto& event) {
                using E = std::decay_t<decltype(event)>;
                if constexpr (std::is_same_v<E, rr::ev::ParticipantConnected>) {
                    alive = send(events, generation, joined(event.participant));
                } else if constexpr (std::is_same_v<E, rr::ev::TrackMuted> || std::is_same_v<E, rr::ev::TrackUnmuted>) {
                    // Of a microphone and a camera alike, ours included: a media server
                    // may unmute our own track, which the client then mutes again.
                    constexpr bool muted = std::is_same_v<E, rr::ev::TrackMuted>;
                    const auto& identity = identity_of(event.participant);
                    const auto source = publication_source(event.publication);
                    if (source == rr::TrackSource::Microphone)
                        alive = send(events, generation, cc::room_media::MicrophoneMuted{identity, muted});
                    else if (source == rr::TrackSource::Camera && is_video(room, event.publication))
                        alive = send(events, generation, cc::room_media::CameraMuted{identity, muted});
                } else if constexpr (std::is_same_v<E, rr::ev::ActiveSpeakersChanged>) {
                    cc::room_media::ActiveSpeakers speakers;
                    for (const auto& speaker : event.speakers) speakers.identities.push_back(identity_of(speaker));
                    alive = send(events, generation, std::move(speakers));
                } else if constexpr (std::is_same_v<E, rr::ev::ConnectionQualityChanged>) {
                    alive = send(events, generation,
                                 cc::room_media::ConnectionQuality{identity_of(event.participant),
                                                                   static_cast<std::uint8_t>(event.quality)});
                } else if constexpr (std::is_same_v<E, rr::ev::ParticipantDisconnected>) {
                    const auto& identity = event.participant.state->identity;
                    alive = stop_speaking(identity, true) &&
                            send(events, generation, cc::room_media::ParticipantLeft{identity});
                } else if constexpr (std::is_same_v<E, rr::ev::TrackSubscribed>) {
                    if (!is_audio(room, event.publication)) return;
                    const auto& identity = event.participant.state->identity;
                    const bool stream = source_of(room, event.publication) == rr::TrackSource::ScreenShareAudio;
                    float gain = 1.0F;
                    std::uint8_t mode = 1;
                    {
                        std::lock_guard lock(connection->shared()->mutex);
                        auto it = connection->shared()->volumes.find({identity, stream});
                        if (it != connection->shared()->volumes.end()) gain = it->second;
                        mode = connection->shared()->jitter_mode;
                    }
                    VoiceRoomConnection::apply_receive_gain(room, event.track.rtc_track, gain);
                    VoiceRoomConnection::apply_jitter(room, event.track.rtc_track, mode);
                    if (source_of(room, event.publication) == rr::TrackSource::Microphone) {
                        alive = stop_speaking(identity, true);
                        if (!alive) return;
                        auto sink = std::make_shared<SpeakingSink>(identity, generation, loop, events);
                        event.track.rtc_track.add_audio_sink(sink);
                        speaking.emplace(identity, SpeakingTask{sink, event.track.rtc_track});
                    }
                } else if constexpr (std::is_same_v<E, rr::ev::TrackUnsubscribed>) {
                    if (!is_audio(room, event.publication)) return;
                    with_receiver(room, event.track.rtc_track,
                                  [](const std::optional<wb::RtpReceiver>& receiver, const wb::MediaStreamTrack&) {
                                      if (auto ssrc = receiver ? ssrc_of(*receiver) : std::nullopt)
                                          wb::clear_ssrc_playout_gain(*ssrc);
                                  });
                    if (source_of(room, event.publication) == rr::TrackSource::Microphone)
                        alive = stop_speaking(event.participant.state->identity, true);
                } else if constexpr (std::is_same_v<E, rr::ev::TrackPublished>) {
                    handle_track_published(room, event.publication, event.participant.state->identity, events,
                                           generation, to_subscribe);
                } else if constexpr (std::is_same_v<E, rr::ev::TrackUnpublished>) {
                    if (auto told = unpublished_media_event(room, event))
                        alive = send(events, generation, std::move(*told));
                } else if constexpr (std::is_same_v<E, rr::ev::Disconnected>) {
                    alive = send(events, generation,
                                 cc::room_media::Disconnected{std::string(room::proto::value_name(event.reason))});
                } else if constexpr (std::is_same_v<E, rr::ev::Reconnecting>) {
                    alive = send(events, generation, cc::room_media::Reconnecting{});
                } else if constexpr (std::is_same_v<E, rr::ev::Reconnected>) {
                    // After a full restart the server holds a new session for us, and this
                    // room subscribes by hand: every voice it no longer receives is asked
                    // for again (one still received is left as it is).
                    for (const auto& participant : room.remote_participants())
                        for (const auto& audio : remote_audio(room, participant))
                            if (audio.source != rr::TrackSource::ScreenShareAudio && !audio.track)
                                to_subscribe.emplace_back(audio.sid, participant.state->identity);
                    alive = send(events, generation, cc::room_media::Reconnected{});
                }
            },
            *next);
        // Subscribing waits on the signalling connection (queued while it reconnects):
        // it runs beside the loop, so the room's next events are never held up by it.
        for (auto& [sid, identity] : to_subscribe) voices->subscribe(std::move(sid), std::move(identity));
        if (!alive) co_return;
    }
}

}  // namespace

std::set<std::string> received_video_tracks(const rr::Room& room) {
    std::set<std::string> out;
    for (const auto& participant : room.remote_participants())
        for (const auto& [sid, publication] : room.remote_participant_publications(participant))
            if (auto track = room.remote_publication_track(publication);
                track && track->rtc_track.kind() == wb::MediaType::Video &&
                track->rtc_track.state() != wb::TrackState::Ended)
                out.insert(track->rtc_track.id());
    return out;
}

namespace {

float seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<float>(to - from).count();
}

}  // namespace

RoomStatsSummarizer::RoomStatsSummarizer(std::chrono::steady_clock::time_point start)
    : together_{{}, start}, publisher_{{}, start}, subscriber_{{}, start} {}

MediaStats RoomStatsSummarizer::summarize(const Read& publisher, const Read* subscriber, float extra_latency_ms,
                                          const std::vector<std::string>& share_tracks) {
    auto now = publisher.taken;
    std::vector<ConnectionStats> connections{
        {publisher.records, publisher_.counters, seconds_between(publisher_.taken, publisher.taken)}};
    if (subscriber) {
        connections.push_back(
            {subscriber->records, subscriber_.counters, seconds_between(subscriber_.taken, subscriber->taken)});
        now = std::max(now, subscriber->taken);
    }
    auto sample = summarize_connections(connections, together_.counters, seconds_between(together_.taken, now),
                                        extra_latency_ms, share_tracks, false);
    together_.taken = now;
    publisher_.taken = publisher.taken;
    if (subscriber) subscriber_.taken = subscriber->taken;
    return sample;
}

namespace {

// A report the library gives and the reader refuses would otherwise leave the page
// without voice statistics and the log without a word; a refused report tends to be
// refused again every second, so the line is written once per interval, by each
// connection for itself.
void warn_sample_skipped(base::LogLimiter& warnings, std::string_view connection, const wb::RtcError& error) {
    base::log_limited(warnings, *log(), spdlog::level::warn, "voice: statistics sample skipped, the {} report: {}",
                      connection, base::peer_text(error.text(), 256));
}

// One statistics sample a second until the room or the client is gone.
asio::awaitable<void> voice_media_task(std::weak_ptr<VoiceRoomConnection> weak, cc::AudioEnginePtr engine,
                                       cc::MediaEventSender events, std::uint64_t generation) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    RoomStatsSummarizer room_stats(std::chrono::steady_clock::now());
    base::LogLimiter publisher_warnings;
    base::LogLimiter subscriber_warnings;
    ShareViewerHistories viewer_histories;
    std::optional<AudioConcealment> concealment;
    auto next = std::chrono::steady_clock::now();
    auto fired = next;
    for (bool first = true;; first = false) {
        if (!first) next = next_statistics_tick(next, fired, std::chrono::steady_clock::now());
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        fired = std::chrono::steady_clock::now();
        std::shared_ptr<rr::Room> room;
        std::shared_ptr<ShareViewerSource> viewers;
        if (auto connection = weak.lock()) {
            room = connection->room();
            viewers = connection->share_viewers();
        }
        if (!room) co_return;
        auto session = room->engine() ? room->engine()->session() : nullptr;
        if (!session || !session->publisher) continue;
        // The direct share's viewers are read with the room's own connections, all at
        // once: a connection slow to answer holds up none of the others' figures.
        std::vector<ShareViewerConnection> connections;
        if (viewers) connections = viewers->viewer_connections();
        std::vector<asio::awaitable<TimedStatsRead>> room_reads;
        room_reads.push_back(read_timed(session->publisher->peer_connection()));
        if (session->subscriber) room_reads.push_back(read_timed(session->subscriber->peer_connection()));
        using namespace asio::experimental::awaitable_operators;
        auto reading =
            base::all_together(std::move(room_reads)) && read_share_viewers(viewer_histories, std::move(connections));
        auto [room_read, viewer_read] = co_await std::move(reading);
        auto& published = room_read[0];
        if (!published.stats) {
            warn_sample_skipped(publisher_warnings, "publisher", published.stats.error());
            continue;
        }
        // The room's counters are as of the end of each connection's read, not as of the
        // tick: a read that answers slowly must not have its own delay left out of the
        // time it grew over.
        RoomStatsSummarizer::Read publisher{std::move(*published.stats), published.taken};
        std::optional<RoomStatsSummarizer::Read> subscriber;
        if (room_read.size() > 1) {
            auto& subscribed = room_read[1];
            if (!subscribed.stats) {
                warn_sample_skipped(subscriber_warnings, "subscriber", subscribed.stats.error());
                continue;
            }
            subscriber.emplace(std::move(*subscribed.stats), subscribed.taken);
        }
        // Only the video the room still receives: a stopped track's receiver lingers.
        const auto received = received_video_tracks(*room);
        drop_unreceived_video(publisher.records, received);
        if (subscriber) drop_unreceived_video(subscriber->records, received);
        std::vector<std::string> share_tracks;
        if (auto id = local_screen_share_track_id(*room)) share_tracks.push_back(std::move(*id));
        float delay = 0;
        if (auto* native = engine ? engine->native_engine() : nullptr) delay = audio::engine_stream_delay_ms(*native);
        auto sample = room_stats.summarize(publisher, subscriber ? &*subscriber : nullptr, delay, share_tracks);
        auto concealed = audio_concealment(publisher.records);
        if (subscriber) concealed += audio_concealment(subscriber->records);
        if (concealment) log_concealment(concealment_growth(concealed, *concealment));
        concealment = concealed;
        // The viewers' video and candidate pairs join the sample; a share in the room
        // counts before a direct one.
        const bool direct = viewers && share_tracks.empty() && viewers->has_share();
        add_share_viewer_reads(sample, viewer_histories, std::move(viewer_read), delay, direct,
                               [](base::LogLimiter& warnings, std::uint64_t peer, const wb::RtcError& error) {
                                   warn_sample_skipped(warnings, fmt::format("viewer {}", peer), error);
                               });
        if (!events.send(cc::MediaSessionEvent{generation, cc::room_media::Stats{std::move(sample)}})) co_return;
    }
}

}  // namespace

asio::awaitable<std::expected<cc::VoiceRoomHandle, std::string>> voice_room_connect(cc::VoiceRoomParams params,
                                                                                    wb::PeerConnectionFactory factory,
                                                                                    SubscribeBackoff asking) {
    auto executor = co_await asio::this_coro::executor;
    auto options = voice_room_options(params);
    // Voice goes out in 10 ms packets: every audio section of every description the
    // engine makes from now on says so.
    room::rtc_engine::set_audio_ptime_ms(voice_packet_time_ms);
    auto connected = co_await rr::Room::connect(params.url, params.token, std::move(options), factory);
    if (!connected) co_return std::unexpected(audio::VoiceError::connection(connected.error().text()).text());
    auto [room, room_events] = std::move(*connected);
    const auto bitrate = voice_bitrate(params.audio_profile, params.bitrate_limit_on, params.max_bitrate_kbps);
    auto connection = std::make_shared<VoiceRoomConnection>(executor, room, factory, params.engine, bitrate,
                                                            params.jitter_mode, asking);
    if (params.can_publish_microphone) {
        auto mic = co_await connection->publish_microphone();
        if (!mic) {
            co_await room->close();
            co_return std::unexpected(mic.error());
        }
        connection->set_microphone(std::move(*mic));
    }
    auto events = *params.events;
    // A client gone already is found by the loop's first send.
    (void)send(events, params.generation, cc::room_media::RoomConnected{room->room_name()});
    VoiceList to_subscribe;
    for (const auto& participant : room->remote_participants()) {
        (void)send(events, params.generation, joined(participant));
        for (const auto& [sid, publication] : room->remote_participant_publications(participant))
            handle_track_published(*room, publication, participant.state->identity, events, params.generation,
                                   to_subscribe);
    }
    for (auto& [sid, identity] : to_subscribe) connection->voices()->subscribe(std::move(sid), std::move(identity));

    cc::MediaVoiceRoom media;
    media.room = connection;
    media.engine = params.engine;
    media.tasks.push_back(
        base::spawn(executor, voice_media_task(connection, params.engine, events, params.generation)));
    media.tasks.push_back(
        base::spawn(executor, voice_room_event_loop(connection, std::move(room_events), events, params.generation)));
    co_return std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{std::move(media)});
}

bool set_stream_audio_output(const cc::VoiceRoomHandle& handle, std::shared_ptr<ShareViewerSource> viewers) {
    auto connection = std::dynamic_pointer_cast<VoiceRoomConnection>(cc::room_connection(handle));
    if (!connection) return false;
    connection->set_share_viewers(std::move(viewers));
    return true;
}

std::optional<cc::RoomMediaEvent> unpublished_media_event(const rr::Room& room, const rr::ev::TrackUnpublished& event) {
    const auto source = source_of(room, event.publication);
    const bool camera = source == rr::TrackSource::Camera && !is_audio(room, event.publication);
    if (source != rr::TrackSource::ScreenShare && !camera) return std::nullopt;
    // A camera or share started again may reach the room in one update with the old
    // one's end, the new one announced first: that end must not take its tile away.
    for (const auto& [sid, publication] : room.remote_participant_publications(event.participant)) {
        if (publication == event.publication || sid == event.publication.state->sid) continue;
        const auto description = room.publication_description(publication);
        if (description.source == source && description.kind != rr::TrackKind::Audio) return std::nullopt;
    }
    const auto& identity = event.participant.state->identity;
    if (camera) return cc::RoomMediaEvent{cc::room_media::CameraUnpublished{identity}};
    return cc::RoomMediaEvent{cc::room_media::StreamUnpublished{identity}};
}

std::shared_ptr<rr::Room> engine_voice_room(const cc::VoiceRoomHandle& handle) {
    auto* connection = dynamic_cast<VoiceRoomConnection*>(cc::room_connection(handle).get());
    return connection ? connection->room() : nullptr;
}

cc::VoiceRoomConnector runtime_voice_room_connector() {
    return [](cc::VoiceRoomParams params) -> asio::awaitable<std::expected<cc::VoiceRoomHandle, std::string>> {
        auto runtime = wb::Runtime::global();
        if (!runtime) co_return std::unexpected(fmt::format("voice error: {}", runtime.error()));
        auto handle = (*runtime)->peer_connection_factory();
        if (!handle) co_return std::unexpected(std::string("voice error: no peer-connection factory"));
        co_return co_await voice_room_connect(std::move(params), wb::PeerConnectionFactory(handle));
    };
}

std::vector<std::string> voice_room_asking(const cc::VoiceRoomHandle& handle) {
    auto connection = std::dynamic_pointer_cast<VoiceRoomConnection>(cc::room_connection(handle));
    if (!connection) return {};
    return connection->voices()->asking();
}

std::optional<VoiceRoomParts> voice_room_parts(const cc::VoiceRoomHandle& handle) {
    auto connection = std::dynamic_pointer_cast<VoiceRoomConnection>(cc::room_connection(handle));
    if (!connection) return std::nullopt;
    return VoiceRoomParts{connection->room(), connection->factory()};
}

}  // namespace oru::media_engine::voice
