#pragma once

// The voice owner: the records of a call (voice flags and tables, the audio engine
// slot, the media event channel, the peer-to-peer and direct-call records, the voice
// session's state), plain fields reached on the client's strand only, and the voice
// backend. The client's voice operations steer the engine and the backend through it.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <utility>

#include "oru/base/async_mutex.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/camera.hpp"
#include "oru/client_core/voice.hpp"
#include "oru/client_core/voice_session.hpp"

namespace oru::client_core {

// A direct share announced (by the share generation its announce gave) whose stream
// the service's voice states of the user have not shown yet: the answer's `since`, when
// it has one, names the stream that does.
struct UncarriedDirectShare {
    std::uint64_t generation = 0;
    std::optional<std::uint64_t> since;
    // When the wait gives up: the next state without the share then ends it.
    std::chrono::steady_clock::time_point until{};
};

// A refusal of a watch of the own direct share waiting for its turn to be sent.
struct QueuedShareRefusal {
    Snowflake session_id;
    model::P2pEndReason reason = model::P2pEndReason::refused;
};

// A viewer of the own direct share taken while the share's announce was out, by its
// session and the generation of its record: a record replaced or ended meanwhile is
// not this one.
struct HeldShareWatch {
    Snowflake session_id;
    std::uint64_t generation = 0;
};
// The viewers taken while a new direct share's announce is out, in the order they
// came, and the channel the share is announced in.
struct HeldShareWatches {
    Snowflake guild_id, channel_id;
    std::vector<HeldShareWatch> watches;
};

// The voice owner's records, plain fields of the one part that owns them
// (`MediaPart`), reached through its strand-checked accessor by the code that keeps
// them only.
struct VoiceMedia {
    VoicePart voice;
    AudioEnginePtr engine;
    // The receiving end of the media events' channel, taken once.
    std::optional<base::ChannelReceiver<MediaEvent>> media_events;
    std::shared_ptr<PeerConnectionDriver> p2p_driver;
    std::shared_ptr<PeerConnectionDriver> own_p2p_driver;  // set once
    std::vector<model::IceServer> p2p_ice_servers;
    std::map<Snowflake, ShareSession> share_sessions;
    // The generation the last record stored in `share_sessions` was given.
    std::uint64_t share_session_generations = 0;
    // The sessions whose failure is being sent to the service, with the generation of
    // the record that failed (0: none was held): a further report of the same record
    // meanwhile is the same failure.
    std::map<Snowflake, std::uint64_t> share_failures_reported;
    // The watches of the own share whose refusal is being sent, with the share each
    // was sent under (`refusing_share`): one refusal a session, and a bounded number at
    // once for each share, however fast the service names watches.
    std::map<Snowflake, std::uint64_t> share_refusals_out;
    // The refusals past that bound, oldest first, each sent as a place frees while
    // its share lasts; bounded too. The share's end (or the sign-out) clears them.
    std::deque<QueuedShareRefusal> share_refusals_queued;
    // Which share the refusals are sent for: it moves when a share ends or another
    // begins, not when the same share is announced anew with another size (as the
    // share's generation does).
    std::uint64_t refusing_share = 0;
    // Present while a new direct share's announce is out: the viewers taken meanwhile.
    // The driver is given the share only once the service has answered, and refuses a
    // viewer it is handed before that.
    std::optional<HeldShareWatches> share_watches_held;
    // The direct watches waiting for the service's answer, by member.
    std::map<Snowflake, std::shared_ptr<AskedDirectWatch>> direct_watches_asked;
    // The registered viewer sessions whose sharer has not offered yet: each leaves
    // with its offer, or when its wait for one runs out. Each wait holds its own token,
    // so a timer ends only the watch it was started for.
    std::map<Snowflake, std::uint64_t> direct_watch_offers_awaited;
    std::uint64_t direct_watch_offer_waits = 0;
    std::optional<DirectCall> direct_call;
    std::deque<PendingDirectSignal> pending_direct_signals;
    std::optional<PathRejoin> path_rejoin;
    // Written as each join (a rejoin's attempts too) begins, kept when it fails and
    // cleared by a leave: a path change soon after a join follows the join.
    std::optional<VoiceJoinAttempt> voice_join_attempt;
    std::optional<DirectShareState> local_share;
    // Until the service's voice state shows the announced share, a state without it is
    // one sent before the service took the share up, not its end.
    std::optional<UncarriedDirectShare> share_not_yet_carried;
    std::shared_ptr<const P2pShareListener> p2p_share_listener;
    std::uint64_t share_generation = 0;
    // Direct calls: each join and leave advances the generation; the driver is set
    // when the client is made; the consent lives in memory only; the last drop from a
    // direct call's channel (cleared by each direct join).
    std::uint64_t direct_generation = 0;
    std::shared_ptr<DirectVoiceDriver> direct_driver;
    bool direct_voice_consent = false;
    std::optional<PathRejoin> last_direct_drop;
    // The service's word of the last direct call's leave: the end of the session it was
    // sent in (the shutdown's) gives it a bounded while before the logout and the exit.
    std::optional<base::TaskHandle<void>> direct_leave;
    // The voice session's own state (channel, connection, room, speaking, statistics).
    VoiceSessionState session;
    CameraRecords camera;
};

class MediaPart {
public:
    MediaPart(boost::asio::any_io_executor strand, std::shared_ptr<VoiceBackend> backend);
    // The backend may outlive the client: it is told the strand is gone.
    ~MediaPart();
    MediaPart(const MediaPart&) = delete;
    MediaPart& operator=(const MediaPart&) = delete;

    // The backend given, else one that does nothing.
    VoiceBackend& backend();

    AudioEnginePtr engine();
    // Held for the whole of an engine start, awaited: a second start waits for the
    // first's result instead of opening the devices again.
    base::AsyncMutex& engine_start_lock() { return engine_start_lock_; }
    // Held for each reopen of the engine's devices, whether a settings change or an
    // engine start's catch-up asks for it: reopens run one after another in the order
    // they were asked for, so the device stored last is the one left open.
    base::AsyncMutex& device_lock() { return device_lock_; }
    void install_engine(AudioEnginePtr fresh);
    // Whether voice, the microphone test or the level stream still needs the engine.
    bool engine_needed();
    AudioEnginePtr take_engine();
    void set_ptt_pressed(bool pressed);
    // False when no engine runs.
    bool queue_effect(std::uint8_t set, std::uint8_t sound, float volume);

    // From any thread.
    MediaEventSender event_sender() { return event_sender_; }
    // The receiving end, once.
    std::optional<base::ChannelReceiver<MediaEvent>> take_event_receiver();

    // At the release of the client's last handle (on the strand, or once the runtime has
    // stopped): tables emptied, the session's room handed back to be closed, the engine
    // taken.
    [[nodiscard]] VoiceRoomHandle release_voice();
    [[nodiscard]] AudioEnginePtr release_engine();

private:
    // The records are reached by the client holding the part and through `MediaAccess`,
    // which only the voice, direct-call and peer-to-peer code of this library sees.
    friend class Client;
    friend struct MediaAccess;

    // The voice owner's records, on the client's strand only: a caller elsewhere ends
    // the program, naming its place (see `check_on_strand`).
    VoiceMedia& media(std::source_location where = std::source_location::current()) {
        check_on_strand(strand_, where);
        return media_;
    }
    // Unchecked, for the two moments no other thread can reach the client: its making,
    // before its handle is shared, and the release of its last handle, which runs on
    // the strand or once the runtime has stopped.
    VoiceMedia& media_unshared() { return media_; }

    MediaPart(boost::asio::any_io_executor strand, std::shared_ptr<VoiceBackend> backend,
              std::pair<MediaEventSender, base::ChannelReceiver<MediaEvent>> events);

    // The client's strand, which every reach of the records is checked against.
    const boost::asio::any_io_executor strand_;
    MediaEventSender event_sender_;
    VoiceMedia media_;
    std::shared_ptr<VoiceBackend> backend_;
    base::AsyncMutex engine_start_lock_;
    base::AsyncMutex device_lock_;
};

}  // namespace oru::client_core
