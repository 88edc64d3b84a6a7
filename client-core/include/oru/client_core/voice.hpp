#pragma once

// The voice side of the client: the state the voice, direct-call and peer-to-peer code
// keep in the client, and the small interfaces through which the client reaches the
// audio engine, the media room and the peer-connection engines. The client core holds
// the rules and the state; the media modules fill the interfaces.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/base/channel.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/gateway/events.hpp"
#include "oru/model/voice/audio.hpp"
#include "oru/model/voice/grants.hpp"
#include "oru/model/voice/direct.hpp"
#include "oru/model/voice/stats.hpp"

namespace oru::media_engine::audio {
class AudioEngine;
}

namespace oru::base {
class AsyncMutex;
class BlockingPool;
}  // namespace oru::base

namespace oru::client_core {

class Client;
using ClientPtr = std::shared_ptr<Client>;
using model::Snowflake;
class DirectVoiceDriver;
class MediaPart;

// The audio threads ("oru-audio-io"): the sound server's connect, the device opens and
// the device lists wait on the server (seconds, when it stops answering), so they run
// there, never on the runtime's thread.
[[nodiscard]] base::BlockingPool& audio_device_pool();

// Whether the caller runs on the strand `executor` is (false for an executor that is no
// strand).
[[nodiscard]] bool running_on_strand(const boost::asio::any_io_executor& executor);
// The voice owner's state is reached on the client's strand only: a caller elsewhere
// is a race on that state, so it is logged with the caller's place and the program
// ends. Cheap enough to run in every build.
void check_on_strand(const boost::asio::any_io_executor& executor,
                     std::source_location where = std::source_location::current());

// The running audio engine as the client steers it. Releasing the last reference
// stops the engine.
class AudioEngineControl {
public:
    virtual ~AudioEngineControl() = default;
    virtual void set_ptt_pressed(bool pressed) = 0;
    virtual void set_capture_muted(bool muted) = 0;
    virtual void set_output_muted(bool muted) = 0;
    // The latest meter reading (levels in dB, floor -100; speaking = the gate is open).
    virtual model::AudioLevels levels() const = 0;
    // Stops pushing processed capture frames into the room's microphone source.
    virtual void stop_capture_feed() = 0;
    // Mixes a cached effect (set 0-3, sound 0-12) into the output at the volume.
    virtual void queue_sound_effect(std::uint8_t set, std::uint8_t sound, float volume) = 0;
    // Processing from the settings; a forced push-to-talk gates with a 200 ms release
    // unless the user chose push-to-talk.
    virtual void set_processing(const model::AudioSettings& /*settings*/, bool /*force_push_to_talk*/) {}
    virtual void set_gains(float /*input_gain*/, float /*output_volume*/) {}
    virtual void set_mic_test(bool /*on*/) {}
    // Reopens a device (none = the default); the error's display text on failure.
    [[nodiscard]] virtual std::expected<void, std::string> reopen_input(std::optional<std::string> /*device*/) {
        return {};
    }
    [[nodiscard]] virtual std::expected<void, std::string> reopen_output(std::optional<std::string> /*device*/) {
        return {};
    }
    // The media engine's own engine behind this control, for the voice room; none for
    // engines of another kind.
    virtual media_engine::audio::AudioEngine* native_engine() { return nullptr; }
};
using AudioEnginePtr = std::shared_ptr<AudioEngineControl>;

// What the audio engine and the room tell the voice code, in order.
struct MediaSpeaking {
    bool speaking = false;
};
struct MediaDeviceError {
    bool input = true;
    std::string message;
};
struct MediaDeviceRecovered {
    bool input = true;
};
// What a voice room reports, tagged with the connection it belongs to.
namespace room_media {
struct Reconnecting {};
struct Reconnected {};
struct Disconnected {
    std::string reason;  // the disconnect reason's name, "SignalClose", ...
};
struct ParticipantLeft {
    std::string identity;
};
struct RemoteSpeaking {
    std::string identity;
    bool speaking = false;
};
struct StreamPublished {
    std::string identity;
};
struct StreamUnpublished {
    std::string identity;
};
// A participant's camera came into the room or left it.
struct CameraPublished {
    std::string identity;
};
struct CameraUnpublished {
    std::string identity;
};
struct Stats {
    model::VoiceStatsSample sample;
};
// Told all the same, and of no effect on the client: the room's own word on who is in
// it, who speaks and how well each is connected.
struct RoomConnected {
    std::string info;  // the room's name
};
struct ParticipantJoined {
    std::string identity;
    std::string name;
};
struct ActiveSpeakers {
    std::vector<std::string> identities;  // in the room's order
};
// The microphone or camera track of a participant muted or unmuted, the user's own
// included. Only our own track reported unmuted while the user's switches hold it muted
// or paused has an effect: it is muted again (a media server may unmute it at will).
struct MicrophoneMuted {
    std::string identity;
    bool muted = false;
};
struct CameraMuted {
    std::string identity;
    bool muted = false;
};
struct ConnectionQuality {
    std::string identity;
    std::uint8_t quality = 0;  // the room's value
};
}  // namespace room_media
using RoomMediaEvent = std::variant<
    room_media::Reconnecting, room_media::Reconnected, room_media::Disconnected, room_media::ParticipantLeft,
    room_media::RemoteSpeaking, room_media::StreamPublished, room_media::StreamUnpublished, room_media::CameraPublished,
    room_media::CameraUnpublished, room_media::Stats, room_media::RoomConnected, room_media::ParticipantJoined,
    room_media::ActiveSpeakers, room_media::MicrophoneMuted, room_media::ConnectionQuality, room_media::CameraMuted>;
struct MediaSessionEvent {
    std::uint64_t generation = 0;
    RoomMediaEvent event;
};

// What an external voice engine reports about the room it runs for this client.
namespace external_voice {
struct Connected {};
struct Reconnecting {};
struct Reconnected {};
struct Disconnected {
    std::string reason;
};
struct Speaking {
    std::string identity;
    bool speaking = false;
};
struct ParticipantLeft {
    std::string identity;
};
struct Stats {
    model::VoiceStatsSample sample;
};
struct StreamPublished {
    std::string identity;
};
struct StreamUnpublished {
    std::string identity;
};
}  // namespace external_voice
using ExternalVoiceEvent =
    std::variant<external_voice::Connected, external_voice::Reconnecting, external_voice::Reconnected,
                 external_voice::Disconnected, external_voice::Speaking, external_voice::ParticipantLeft,
                 external_voice::Stats, external_voice::StreamPublished, external_voice::StreamUnpublished>;
// An external engine's event for the room it was given `generation` as id for.
struct MediaExternalEvent {
    std::uint64_t generation = 0;
    ExternalVoiceEvent event;
};
using MediaEvent =
    std::variant<MediaSpeaking, MediaDeviceError, MediaDeviceRecovered, MediaSessionEvent, MediaExternalEvent>;
using MediaEventSender = base::ChannelSender<MediaEvent>;

// Starts an engine for the configured backend with the client's audio settings, gated
// by push-to-talk from its start when a voice grant forces it; its events go to the
// sender.
using AudioEngineStarter = std::function<std::expected<AudioEnginePtr, model::ClientError>(
    const ClientPtr& client, MediaEventSender events, bool force_push_to_talk)>;

// Plays one effect on its own output stream while no engine runs (on the named output
// device, or the default one); returns at once.
using EffectPlayer =
    std::function<void(std::uint8_t set, std::uint8_t sound, float volume, std::optional<std::string> output_device)>;

// The synthesizer's sound of an effect: its own number, except deafen and undeafen,
// which play the mute and unmute sounds.
[[nodiscard]] std::uint8_t sound_index(model::SoundEffect effect);
// The synthesizer's set of a stored sound set; an unknown set plays the first.
[[nodiscard]] std::uint8_t sound_set_number(model::SoundSet set);

// The connection of a voice room to the media server.
class RoomConnection {
public:
    virtual ~RoomConnection() = default;
    // Ends signalling and the peer connections; the error's text on failure.
    virtual boost::asio::awaitable<std::expected<void, std::string>> close() = 0;
    // Mutes or unmutes the published microphone track, when one is published.
    virtual void set_muted(bool /*muted*/) {}
    // A participant's (identity) voice or stream-audio gain, 0..2, kept for later tracks.
    virtual void set_user_volume(const std::string& /*identity*/, bool /*stream_audio*/, float /*gain*/) {}
    // 0 low latency, 1 balanced, 2 stable (80 ms playout delay).
    virtual void set_jitter_mode(std::uint8_t /*mode*/) {}
    enum class Microphone : std::uint8_t { unpublished, published, no_change };
    // Brings the microphone publication to `wanted`; with `resubscribe`, asks again for
    // every remote voice. Failures are logged.
    virtual boost::asio::awaitable<void> change_microphone(Microphone /*wanted*/, bool /*resubscribe*/) { co_return; }
};

// What a join hands an external engine to connect its room.
struct ExternalConnectParams {
    std::optional<Snowflake> connection_id;
    std::string url;
    std::string token;
    std::string room;
    std::string identity;
    std::vector<model::IceServer> ice_servers;
    Snowflake guild_id;
    Snowflake channel_id;
    std::uint32_t max_bitrate_kbps = 0;
    bool can_publish_microphone = false;
    bool can_publish_screen_share = false;
    bool can_subscribe = false;
    bool force_push_to_talk = false;
    // As the join request told the server.
    bool self_mute = false;
    bool self_deaf = false;
};

// A voice engine the client's host runs in place of the program's own audio and media
// room. Every call hands its values on and returns at once; the engine reports the
// connect's outcome and what happens later as `MediaExternalEvent`s, with the room id
// it was given, into the client's media-event queue (`Client::media_event_sender`).
class ExternalVoiceEngine {
public:
    virtual ~ExternalVoiceEngine() = default;
    virtual void connect(std::uint64_t room_id, ExternalConnectParams params) = 0;
    virtual void set_muted(std::uint64_t room_id, bool muted) = 0;
    virtual void set_deafened(std::uint64_t room_id, bool deafened) = 0;
    virtual void set_user_volume(std::uint64_t room_id, const std::string& identity, float gain) = 0;
    virtual void close(std::uint64_t room_id) = 0;
};

// A voice room: the media session (room connection, the engine feeding its microphone
// source, two background tasks), or a room an external engine runs under its id.
struct MediaVoiceRoom {
    std::shared_ptr<RoomConnection> room;
    AudioEnginePtr engine;
    std::vector<base::TaskHandle<void>> tasks;
};
struct ExternalVoiceRoom {
    std::shared_ptr<ExternalVoiceEngine> engine;
    std::uint64_t room_id = 0;
};
struct VoiceRoom {
    std::variant<MediaVoiceRoom, ExternalVoiceRoom> value;
};
using VoiceRoomHandle = std::shared_ptr<VoiceRoom>;

// Closes the room in every case; only the last holder also stops the capture feed,
// aborts the session's tasks and releases the session. Never reports a failure: a
// failed close is a warning.
boost::asio::awaitable<void> close_voice_room(VoiceRoomHandle room);

// The room's switches, by kind: an own room mutes its microphone track (deafening is
// the audio engine's there) and plays both volumes; an external room is told the mute,
// the deafen and the voice volume only.
void room_set_muted(const VoiceRoomHandle& room, bool muted);
void room_set_deafened(const VoiceRoomHandle& room, bool deafened);
void room_set_user_volume(const VoiceRoomHandle& room, const std::string& identity, bool stream_audio, float gain);
// The own room a screen share publishes into; an external room has none.
[[nodiscard]] std::expected<std::shared_ptr<RoomConnection>, model::ClientError> room_share_handle(
    const VoiceRoomHandle& room);

// A picture source the video side registers (a remote camera, a watched stream).
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Filled peer to peer rather than from the voice room.
    [[nodiscard]] virtual bool direct() const { return false; }
    // The text the connection statistics name the received video by; empty when unknown.
    [[nodiscard]] virtual std::string stream_key() const { return {}; }
};

class LocalShare;

// The voice part of the client, on its strand. Whether voice holds a channel or a
// room is the voice session's own state, asked through the backend.
struct VoicePart {
    // Runtime flags, all cleared at shutdown.
    bool mic_test = false;
    bool levels_subscribed = false;
    bool ptt_pressed = false;
    // The user is away from the computer: reported beside the watched streams.
    bool away = false;
    std::optional<base::TaskHandle<void>> levels_task;
    std::map<Snowflake, std::shared_ptr<FrameSource>> watched_streams;
    std::map<Snowflake, std::shared_ptr<FrameSource>> remote_cameras;
};

// A direct watch the service is being asked for: the picture prepared for it, and
// the sessions the sharer offered before the service answered. Those sessions were
// handed to the driver without being registered, so whatever ends the request must
// end them there too, or their later end would end a newer watch of the member.
// An offered session that failed meanwhile was reported failed to the service: the
// watch cannot run in it when the service's answer names it. The prepared picture
// counts as watched, so a watched list sent meanwhile named the member: a request
// that then fails sends the list again.
// The sharer's end or failure of a session this client had not heard of yet (its
// refusal comes with no offer at all) is noted with its reason the same way.
struct AskedDirectWatch {
    struct Ended {
        Snowflake session_id;
        model::P2pEndReason reason = model::P2pEndReason::other;
        bool failed = false;
    };
    std::weak_ptr<FrameSource> picture;
    std::vector<Snowflake> offered;
    std::vector<Snowflake> failed{};
    bool listed = false;
    std::vector<Ended> ended{};
};

// One peer-to-peer screen-share session.
struct ShareSession {
    Snowflake session_id;
    Snowflake guild_id;
    Snowflake channel_id;
    Snowflake sharer_id;
    Snowflake viewer_id;
    bool as_viewer = false;
    // Which record of the session id this is: the service may name an id again (a
    // re-watch, a repeated watch after a failure), and what was sent for the earlier
    // record must not end the later one.
    std::uint64_t generation = 0;
    friend bool operator==(const ShareSession&, const ShareSession&) = default;
};

// The user's own screen share sent directly to viewers.
using DirectShareState = model::DirectShareState;
// Told the state of the user's direct share each time it is published.
using P2pShareListener = std::function<void(const DirectShareState& state)>;

// Drives the peer connections of peer-to-peer screen shares; each call hands its
// values on and returns at once.
class PeerConnectionDriver {
public:
    virtual ~PeerConnectionDriver() = default;
    virtual void watch(const ShareSession& session, const std::vector<model::IceServer>& ice_servers) = 0;
    virtual void offer(const ShareSession& session, const std::string& sdp,
                       const std::vector<model::IceServer>& ice_servers) = 0;
    virtual void answer(Snowflake session_id, const std::string& sdp) = 0;
    virtual void candidate(Snowflake session_id, const std::string& candidate_json) = 0;
    virtual void end(Snowflake session_id, model::P2pEndReason reason, bool failed) = 0;
    // The user's own direct share changed (or ended with a reason).
    virtual void share_update(const std::optional<DirectShareState>& share,
                              std::optional<model::P2pEndReason> ended) = 0;
    // A watch of the member's direct share: the picture the driver fills, or none.
    // `with_sound`: the direct call's engine (when one exists) plays the stream's sound.
    [[nodiscard]] virtual std::shared_ptr<FrameSource> register_watch(Snowflake /*user_id*/, bool /*with_sound*/) {
        return nullptr;
    }
    // The member's playback gain for their direct shares.
    virtual void set_user_volume(Snowflake /*user_id*/, float /*gain*/) {}
    // The watch of that member now runs in this session.
    virtual void watching(Snowflake /*session_id*/, Snowflake /*user_id*/) {}
    // The local share whose picture a direct share sends (none: it ended).
    virtual void set_share_media(std::shared_ptr<LocalShare> /*share*/) {}
    // The watch of that session ended on the client's side: the driver no longer
    // counts the session as a watch, so a later end of it ends nothing. Nothing else
    // is ended or told.
    virtual void forget_watch_session(Snowflake /*session_id*/) {}
};

// A direct-call signal held until a direct call is joined.
struct PendingDirectSignal {
    model::DirectSignal signal;
    std::chrono::steady_clock::time_point received_at;
};
inline constexpr std::size_t pending_direct_signal_limit = 256;
// And the most text (session descriptions, candidates) they may carry together: a
// call's worth of offers and candidates is a few kilobytes a member, while a signal may
// be as long as a gateway message.
inline constexpr std::size_t pending_direct_signal_bytes = std::size_t{1} << 20;
inline constexpr std::chrono::seconds pending_direct_signal_age{10};
// Drops every entry whose age in whole seconds has reached 10, keeping the order.
void prune_pending_direct_signals(std::deque<PendingDirectSignal>& list, std::chrono::steady_clock::time_point now);

// The joined direct call.
struct DirectCall {
    Snowflake guild_id;
    Snowflake channel_id;
    DirectCallRecord record;
};

struct PathRejoin {
    Snowflake guild_id;
    Snowflake channel_id;
    std::chrono::steady_clock::time_point at;
};

// The most recent voice join: the channel it went for and when it began.
struct VoiceJoinAttempt {
    Snowflake guild_id;
    Snowflake channel_id;
    std::chrono::steady_clock::time_point started_at;
};

// What the voice session control and the direct-call code do for the client core.
// Every operation may be left as it is: the default does nothing.
class VoiceBackend {
public:
    virtual ~VoiceBackend() = default;
    // The voice part of the client the backend is installed in, told as the client is
    // made (and none as it goes); it stays valid until then.
    virtual void bind_owner(MediaPart* /*owner*/) {}
    // Every voice state the gateway brings: the user's own (moves, other devices, server
    // mute and deafen), and other members' for what the client watches of them.
    virtual void on_voice_state_update(const ClientPtr&, const model::VoiceState&) {}
    // A new gateway session's ready has filled the store: the backend looks at the own
    // voice state it holds (the service may have rebuilt it, as after its restart).
    virtual void on_ready_applied(const ClientPtr&) {}
    // A guild's snapshot came after the ready (the guild was not there yet) and is now in
    // the store, with its voice states.
    virtual void on_guild_snapshot_applied(const ClientPtr&, Snowflake /*guild_id*/) {}
    // Forgets the stream of that sharer that the client watches and tells the page.
    virtual void drop_watched_stream(const ClientPtr&, Snowflake /*sharer_id*/, bool /*flag*/) {}
    // Hands the voice states of the joined direct call to the direct-call engine.
    virtual void sync_direct_voice_members(const ClientPtr&) {}
    // Moves the voice connection to the same channel over its new path.
    virtual void rejoin_after_path_change(const ClientPtr&, Snowflake /*guild_id*/, Snowflake /*channel_id*/,
                                          model::VoicePath) {}
    // Stops the local share's capture once its direct state has ended.
    virtual void local_share_stopped(const ClientPtr&) {}
    // The user's switches changed (`mute` already holds the deafen): the backend hands
    // the engine what the microphone and speakers must do, once, and tells the server
    // while in a voice channel. The default knows no server mute and hands the engine
    // the switches as they are.
    virtual void self_mute_deaf_changed(const ClientPtr& client, bool mute, bool deaf);
    // Reports the watched streams and the away flag again while in a voice channel.
    virtual void sync_watched_streams(const ClientPtr&) {}
    // A voice room's event (the client drops nothing; the backend checks the generation).
    virtual void on_media_session_event(const ClientPtr&, const MediaSessionEvent&) {}
    // An external engine's event (the backend checks the generation).
    virtual void on_external_voice_event(const ClientPtr&, const MediaExternalEvent&) {}
    // The audio engine's gate opened or closed on the user's own voice; the default
    // only tells the page.
    virtual void on_local_speaking(const ClientPtr& client, bool speaking);
    // A stored per-user volume changed (already clamped): the room plays it from now on.
    virtual void user_volume_changed(const ClientPtr&, Snowflake /*user_id*/, bool /*stream*/, float /*volume*/) {}
    // Whether the session is in a voice channel or still holds a room: the audio engine
    // stays while it does.
    [[nodiscard]] virtual bool holds_voice() { return false; }
    // The session's voice room; none out of voice and in a direct call.
    [[nodiscard]] virtual VoiceRoomHandle voice_room() { return nullptr; }
    // The client's last handle went (on the strand, or once the runtime has stopped):
    // the session gives its room up to be closed.
    [[nodiscard]] virtual VoiceRoomHandle release_voice_room() { return nullptr; }
    // The lock a direct share's announce holds from its request until the share it made
    // is recorded; none where the backend starts no shares.
    [[nodiscard]] virtual base::AsyncMutex* share_announce_lock() { return nullptr; }
    // The signed-in session ends (sign-out, shutdown): voice operations still waiting
    // their turn end without running.
    virtual void end_voice_waits() {}
    // A session begins: voice operations wait their turn again.
    virtual void open_voice_waits() {}
};

// Self mute (0) or self deafen (1).
enum class SelfFlag : std::uint8_t { mute = 0, deaf = 1 };

// The peer-to-peer signal a client sends for a session: kind, then "data" and "reason"
// only when given.
[[nodiscard]] std::string p2p_signal_body(model::P2pSignalKind kind, const std::optional<std::string>& data,
                                          std::optional<model::P2pEndReason> reason);

}  // namespace oru::client_core
