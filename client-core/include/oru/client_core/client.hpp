#pragma once

// The one client object of the process: a thin facade over its parts, each of which
// alone owns its state (parts/): the session, the store, the outbox, the read-state
// acknowledgements, the transfers, the account's documents, the local preferences and
// the voice side. Every part lives on the client's one strand (`executor()`): its tasks
// run there, and it is called there only, so the session, store, outbox, read-state
// and account parts take no locks. A caller on another thread (the idle watcher, the
// input hook) posts onto the strand first; the methods such callers use do so
// themselves. The last copy of the handle `create` returns goes on the strand, or
// after the runtime has stopped. Work that spans parts (signing in and out, a
// connection's follow-ups) is the facade's.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/base/async_mutex.hpp"
#include "oru/base/channel.hpp"
#include "oru/base/notify.hpp"
#include "oru/base/semaphore.hpp"
#include "oru/base/task.hpp"
#include "oru/base/watch.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/events.hpp"
#include "oru/client_core/http.hpp"
#include "oru/client_core/outbox.hpp"
#include "oru/client_core/parts/account_part.hpp"
#include "oru/client_core/parts/media_part.hpp"
#include "oru/client_core/parts/outbox_part.hpp"
#include "oru/client_core/parts/preferences_part.hpp"
#include "oru/client_core/parts/read_ack_part.hpp"
#include "oru/client_core/parts/session_part.hpp"
#include "oru/client_core/parts/store_part.hpp"
#include "oru/client_core/parts/transfers_part.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/client_core/storage_lane.hpp"
#include "oru/client_core/store.hpp"
#include "oru/client_core/transfers.hpp"
#include "oru/client_core/voice.hpp"
#include "oru/model/common/api_error.hpp"
#include "oru/model/account/notification_rules.hpp"
#include "oru/model/account/notification_settings.hpp"
#include "oru/model/account/preferences.hpp"

namespace oru::client_core {

class Client;
using ClientPtr = std::shared_ptr<Client>;

// What the gateway, voice and direct-call issues plug in. Each may be left empty.
struct AudioDevice {
    std::string id;
    std::string name;
    bool is_default = false;
    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};
struct AudioDevices {
    std::vector<AudioDevice> inputs;
    std::vector<AudioDevice> outputs;
};

struct ClientHooks {
    // Starts the gateway supervisor of a session.
    std::function<base::TaskHandle<void>(ClientPtr client, std::uint64_t generation, std::string gateway_url,
                                         std::string token, base::ChannelReceiver<GatewayCommand> commands)>
        start_gateway;
    std::function<boost::asio::awaitable<void>(ClientPtr client)> leave_voice_channel;
    // Starts the audio engine (levels, microphone test, voice).
    AudioEngineStarter start_audio_engine;
    // Plays an effect while no engine runs.
    EffectPlayer play_effect_once;
    // The voice session control and direct-call code.
    std::shared_ptr<VoiceBackend> voice_backend;
    // The voice part of the snapshot; the client fills the mute flags.
    std::function<model::VoiceStatus(ClientPtr client)> voice_status;
    // The machine's audio devices (the `Devices` backend).
    std::function<std::expected<AudioDevices, model::ClientError>()> list_audio_devices;
    // The REST layer's upload request.
    UploadFile upload_file;
    // Makes the client's direct-call driver when the client is made.
    DirectVoiceDriverFactory make_direct_voice_driver;
    // Makes the client's own peer-to-peer share driver when the client is made.
    std::function<std::shared_ptr<PeerConnectionDriver>(std::weak_ptr<Client> client)> make_p2p_driver;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    // Builds the HTTP client (its failure is the only failure) and loads the preferences.
    [[nodiscard]] static std::expected<ClientPtr, model::ClientError> create(ClientConfig config,
                                                                             boost::asio::any_io_executor executor,
                                                                             ClientHooks hooks = {});

    const ClientConfig& config() const { return config_; }
    boost::asio::any_io_executor executor() const { return executor_; }

    // Events.
    EventReceiver subscribe_events() { return events_.subscribe(); }
    void emit(ClientEvent event) { events_.emit(std::move(event)); }

    // The session.
    bool is_current_session(std::uint64_t generation) const;
    [[nodiscard]] std::expected<RestHandle, model::ClientError> session_rest_handle() const;
    std::optional<RestHandle> session_rest_handle_for(std::uint64_t generation) const;
    [[nodiscard]] std::expected<std::pair<RestHandle, base::WatchReceiver<bool>>, model::ClientError>
    session_upload_handle() const;
    std::shared_ptr<HttpClient> http_client() const;
    void refresh_http_client();
    std::optional<model::SessionInfo> session_info() const;
    std::optional<model::Snowflake> my_user_id() const;
    model::SessionInfo begin_session(const std::string& server_url, const std::string& token, const model::User& user);
    // Ends the signed-in session (if any) and begins the new one, after any session
    // change under way.
    boost::asio::awaitable<model::SessionInfo> complete_sign_in(std::string server_url, std::string token,
                                                                model::User user);
    // Begins a restored session, unless the session changed (a sign-in or a sign-out)
    // since `seen_changes` was read or a session is signed in: then nothing.
    boost::asio::awaitable<std::optional<model::SessionInfo>> restore_session(std::string server_url, std::string token,
                                                                              model::User user,
                                                                              std::uint64_t seen_changes);
    std::uint64_t session_changes() const { return session_.changes(); }
    void store_session(const std::string& server_url, const std::string& token, const model::User& user,
                       bool file_only);
    // Ends the session of `generation` (the signed-in one when none is given), after any
    // session change under way. With no session and no generation, `clear_stored`
    // still forgets the stored session.
    boost::asio::awaitable<void> sign_out(std::optional<std::uint64_t> generation, bool clear_stored, bool tell_server);
    void clear_stored_session();
    std::uint64_t generation_counter() const { return session_.generation_counter(); }
    // Removes a guild the user left or deleted and tells the front end, for the
    // current session only.
    void forget_guild(std::uint64_t generation, model::Snowflake guild_id);

    // Connection state.
    void set_connection_state(std::uint64_t generation, model::GatewayConnectionState state,
                              std::optional<std::uint32_t> ping_ms);
    void record_gateway_latency(std::uint64_t generation, std::uint32_t round_trip_ms);
    void gateway_connected(std::uint64_t generation, bool resumed);
    // The gateway refused the session: ends it (without telling the server) and reports the error.
    boost::asio::awaitable<void> on_gateway_session_ended(std::uint64_t generation, model::ClientError error);
    model::ConnectionStatus connection_status() const;

    // Server state.
    void apply_ready(std::uint64_t generation, model::User user, model::StatusSetting status,
                     std::vector<model::DmChannel> dms, std::vector<model::Relationship> relationships,
                     std::vector<model::ReadState> read_states, std::vector<model::GuildSnapshot> guilds);
    void apply_guild_snapshot(std::uint64_t generation, model::GuildSnapshot snapshot,
                              std::optional<std::uint64_t> tags_asked_at = std::nullopt);
    void emit_read_state_changes();
    void read_state_acknowledged(std::uint64_t generation, model::ReadState state);
    void ack_own_message(const model::Message& message);

    // The snapshot of everything the front end draws.
    model::ClientSnapshot snapshot();

    // Settings the service keeps, presence flags, small operations.
    void set_notification_settings(std::uint64_t generation, model::NotificationSettings settings);
    void set_personal_settings(std::uint64_t generation, model::Preferences settings);
    // The plan entitlements of the signed-in user of `generation`: stored and emitted
    // when they differ from the stored ones; dropped for another generation.
    void set_entitlements(std::uint64_t generation, model::MyEntitlements entitlements);
    std::optional<model::MyEntitlements> entitlements();
    void clear_personal_settings();
    // From any thread: applied on the strand.
    void set_idle(bool idle);
    bool is_idle() const { return account_.is_idle(); }
    [[nodiscard]] std::expected<void, model::ClientError> mark_read(model::Snowflake channel_id);
    [[nodiscard]] std::expected<std::string, model::ClientError> webhook_url(model::Snowflake webhook_id,
                                                                             std::string_view token) const;
    [[nodiscard]] std::expected<void, model::ClientError> set_own_status(model::StatusSetting status);

    // Pending verification.
    model::EmailVerification record_pending_verification(const std::string& server_url, model::EmailVerification reply);
    [[nodiscard]] std::expected<std::pair<std::string, std::string>, model::ClientError> pending_verification_ticket()
        const;
    void cancel_pending_verification();
    static model::ClientError password_reset_expired_error();

    // Pending password reset: replaced by each successful request, read and emptied by
    // the confirmation; nothing pending is no error for the clearing.
    void record_pending_password_reset(PendingPasswordReset pending);
    std::optional<PendingPasswordReset> pending_password_reset() const;
    void clear_pending_password_reset();

    // The outbox.
    [[nodiscard]] std::expected<std::string, model::ClientError> queue_message(model::Snowflake channel_id,
                                                                               MessageDraft draft);
    [[nodiscard]] std::expected<void, model::ClientError> retry_outbox_message(const std::string& nonce);
    [[nodiscard]] std::expected<void, model::ClientError> discard_outbox_message(const std::string& nonce);

    // Read-state acknowledgements waiting to be sent: at most one per channel, the
    // newest message queued for it.
    void queue_read_ack(model::Snowflake channel_id, model::Snowflake message_id);
    std::vector<std::pair<model::Snowflake, model::Snowflake>> take_pending_read_acks();
    void clear_pending_read_acks();
    // Sends what is pending now, within the deadline (logout and shutdown).
    using AckFlush = ReadAckFlush;
    boost::asio::awaitable<AckFlush> ack_read_state(std::uint64_t generation,
                                                    std::chrono::steady_clock::time_point deadline);

    // Uploads.
    boost::asio::awaitable<std::expected<model::Attachment, model::ClientError>> attachment_upload(
        UploadRequest request);
    boost::asio::awaitable<std::expected<model::Attachment, model::ClientError>> run_upload(UploadRequest request);
    boost::asio::awaitable<base::SemaphorePermit> upload_permit() { return transfers_.upload_permit(); }
    bool cancel_upload_by_id(const std::string& id) { return transfers_.cancel_upload(id); }

    // Attachment fetches.
    boost::asio::awaitable<std::expected<std::string, model::ClientError>> fetch_limited(std::string url,
                                                                                         Duration timeout,
                                                                                         std::uint64_t byte_limit,
                                                                                         std::string too_large);
    boost::asio::awaitable<std::expected<std::string, model::ClientError>> attachment_preview(std::string url,
                                                                                              std::uint64_t byte_limit);
    // Streams an attachment into a new file of the folder (never replacing one), at
    // most `byte_limit` bytes; the path written.
    boost::asio::awaitable<std::expected<std::filesystem::path, model::ClientError>> download_attachment(
        std::string url, std::filesystem::path folder, std::string offered_name,
        std::uint64_t byte_limit = default_download_limit);
    boost::asio::awaitable<std::optional<std::string>> refresh_attachment_url(RestHandle handle, std::string url);
    static constexpr std::uint64_t default_download_limit = std::uint64_t{4} << 30;

    // Local preferences.
    std::optional<PttBinding> ptt_binding() const;
    // A binding whose code is blank is no binding; the stored one keeps its blanks.
    void replace_ptt_binding(std::optional<PttBinding> binding);
    std::map<model::Snowflake, model::UserVolumes> user_volumes() const;
    // A volume that is not finite is 1.0, others are kept within 0.0 to 2.0; an entry
    // at 1.0 for both goes away. From any thread (a viewer window's wheel): stored at
    // once, the voice side told on the strand.
    void set_user_voice_volume(model::Snowflake user_id, float volume);
    void set_user_stream_volume(model::Snowflake user_id, float volume);
    AudioSettings audio_settings() const;
    // `Virtual` lists its one device; the devices of the machine come from the audio
    // code (asked on the audio device threads); any other backend has none.
    [[nodiscard]] boost::asio::awaitable<std::expected<AudioDevices, model::ClientError>> audio_device_lists() const;
    bool sound_enabled(model::SoundEffect effect);
    std::optional<model::User> former_guild_user(model::Snowflake guild_id, model::Snowflake user_id);
    bool is_transcription_available();
    // Whether a typing indicator for the channel may go out now; when it may, the
    // time is kept, so the next one waits for the full interval (sent or not).
    bool claim_typing_indicator(model::Snowflake channel_id);
    void set_viewing_channel(std::optional<model::Snowflake> channel_id);
    std::optional<model::Snowflake> viewing_channel();
    model::NotificationSettings notification_settings();
    model::Preferences personal_settings();
    Preferences preferences() const;
    void update_preferences(const std::function<void(Preferences&)>& change);
    // Writes every stored-state change asked for so far (the keyring entry, the session
    // and preferences files) and waits for them; shutdown ends with it.
    boost::asio::awaitable<void> flush_storage();
    // Reads the stored session, after every write asked for before.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<StoredSession>, ClientError>>
    load_stored_session();

    // Voice (voice.cpp).
    VoiceBackend& voice_backend();
    // Stored in the voice state and, when an engine runs, told to the engine; not saved.
    // From any thread: applied on the strand.
    void set_push_to_talk_pressed(bool pressed);
    // Stores the away flag; a change while streams are watched is reported again
    // (by the voice backend, in the background).
    void set_away_flag(bool away);
    bool away_flag();
    // The last step of shutdown: level stream and microphone test off, the level task
    // cancelled, the engine stopped unless voice still needs it.
    void stop_voice_runtime();
    // Releases the engine unless voice, the microphone test or the level stream needs it.
    void stop_audio_engine();
    // The running engine, started when none runs ("no audio engine with this audio
    // backend" for a backend without one). A start connects to the sound server and
    // opens the devices, each wait bounded by seconds: it runs on the audio device
    // threads, and the caller resumes on its own executor. A join whose grant forces
    // push-to-talk says so: an engine it starts gates that way from its first settings
    // (a running engine is the join's to change).
    [[nodiscard]] boost::asio::awaitable<std::expected<AudioEnginePtr, model::ClientError>> start_audio_engine(
        bool force_push_to_talk = false);
    AudioEnginePtr audio_engine();
    // Taken by every reopen of the running engine's devices (see `MediaPart::device_lock`).
    base::AsyncMutex& audio_device_lock() { return media_.device_lock(); }
    // Turns the `audioLevels` stream on (engine started, 50 ms task) or off.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, model::ClientError>> toggle_audio_levels(bool on);
    // Stores self mute or deafen (mute off clears deafen too), saves, applies the
    // effective state to the engine and emits `voice`.
    void apply_self_mute_deaf(SelfFlag kind, bool value);
    // Plays an effect of a set at the effects volume (a nudge at full volume): through
    // the running engine, else on its own; nothing at a volume of 0 or without an engine
    // of the program's own.
    void play_sound_effect(model::SoundEffect effect, std::uint8_t set);
    // The page's sounds: only when the user's sound switches allow, in the chosen set.
    void play_sound_if_enabled(model::SoundEffect effect);
    // Ends the user's direct share with a reason: `p2pShare`, then the driver.
    void stop_local_share(std::optional<model::P2pEndReason> reason);
    // Tells the front end (`p2pShare`), then the registered listener, the state of the
    // user's direct share. The listener is called with no lock held: it may publish
    // or register a listener itself.
    void publish_p2p_share(const DirectShareState& state);
    // Registers the one listener of the direct share's state (none: no listener).
    void set_p2p_share_listener(P2pShareListener listener);
    // The sending end of the media event channel, for the engine and the room.
    MediaEventSender media_event_sender();
    // Starts the one media event pump of this client (later calls do nothing).
    void start_media_event_pump();
    void handle_media_event(const MediaEvent& event);
    // Installs the client's own peer-connection driver (once) and makes it current.
    void install_own_p2p_driver(std::shared_ptr<PeerConnectionDriver> driver);
    void install_p2p_driver(std::shared_ptr<PeerConnectionDriver> driver);
    std::shared_ptr<PeerConnectionDriver> own_p2p_driver_if_installed();
    // Refuses ("end", "refused") a viewer's watch no driver can serve, from any thread:
    // the viewer's record goes and the signal is sent under the share's bound on
    // refusals; its result is not reported.
    void refuse_p2p_watch(Snowflake session_id);

    // Runs when the last copy of the handle that `create` returned goes: stops the
    // session's tasks (gateway, outbox sender, acknowledgements, uploads) at once,
    // waiting for nothing and keeping the stored session.
    void release_handle();
    // The voice part of that: counters advanced, tables emptied, room closed without
    // waiting, voice task cancelled, engine released.
    void release_voice();

    // Ends the session's work at exit: pending acknowledgements (2 s at most), sign-out
    // without telling the server and keeping the stored session, voice stopped.
    boost::asio::awaitable<void> shutdown();

    // The store, on the strand.
    template <class F>
    auto with_store(F&& f) {
        return store_.with(std::forward<F>(f));
    }
    // On the strand, just before a request whose answer brings users: handed to the
    // store with the answer, so a tag the gateway changed meanwhile stays.
    std::uint64_t tag_sequence() const { return store_.tag_sequence(); }

    // The reaction grouping record of desktop notifications.
    template <class F>
    auto with_recent_notifications(F&& f) {
        return account_.with_recent_notifications(std::forward<F>(f));
    }

    // Tests and the sender take turns with these.
    template <class F>
    auto with_outbox(F&& f) {
        return outbox_.with(std::forward<F>(f));
    }
    base::Notify& outbox_wake() { return outbox_.wake(); }

private:
    // Only `create` makes a client.
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    Client(Passkey, ClientConfig config, boost::asio::any_io_executor executor, ClientHooks hooks,
           std::shared_ptr<HttpClient> http, Preferences preferences);

private:
    // The voice owner's records: reached by the voice, direct-call and peer-to-peer code
    // of this library only, through `MediaAccess`.
    friend struct MediaAccess;
    // On the strand only (checked).
    VoiceMedia& media(std::source_location where = std::source_location::current()) { return media_.media(where); }

    std::shared_ptr<SignedInSession> current_session() const;
    // Runs `f` on the strand: at once when the caller is on it, else posted (the caller
    // never waits); nothing when the client has ended by then.
    void on_strand(std::function<void(Client&)> f);
    // The sign-out itself; the caller holds `session_change_`.
    boost::asio::awaitable<void> end_session(std::optional<std::uint64_t> generation, bool clear_stored,
                                             bool tell_server);
    void stop_replaced_session(SignedInSession& session);
    model::VoiceStatus voice_status();

    ClientConfig config_;
    boost::asio::any_io_executor executor_;
    ClientHooks hooks_;

    EventHub events_;
    SessionPart session_;
    StorePart store_;

    OutboxPart outbox_;
    ReadAckPart read_acks_;
    TransfersPart transfers_;
    AccountPart account_;
    MediaPart media_;

    // When a typing indicator last went out, per channel.
    std::unordered_map<model::Snowflake, std::chrono::steady_clock::time_point> typing_sent_;

    // Last, so that it ends first: its storage lane's end writes what is waiting, and a
    // failure still reaches the event hub.
    PreferencesPart preferences_;
};

// The task behind the `audioLevels` events: every 50 ms while levels are subscribed.
boost::asio::awaitable<void> audio_levels_task(std::weak_ptr<Client> client);
// Hands each media event to the client's voice code until the channel or the client ends.
boost::asio::awaitable<void> media_event_pump(std::weak_ptr<Client> client, base::ChannelReceiver<MediaEvent> events);

// The token that a request of the signed-in session begun now carries, none without a
// session; on the client's strand. Taken as the request begins, for the line about its
// failure (`server_text_for_log`): by the time that line is written a sign-out and a
// sign-in may have put another session's token in its place.
[[nodiscard]] std::optional<std::string> request_token(const Client& client);

// The gateway address of a server: ws(s)://host/v1/gateway.
[[nodiscard]] std::string gateway_url_for(std::string_view server_url);

}  // namespace oru::client_core
