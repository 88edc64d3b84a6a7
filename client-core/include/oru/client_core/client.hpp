#pragma once

// The one client object of the process: configuration, the shared HTTP client, the
// signed-in session with its generation number, the in-memory store, the event hub,
// the outbox and the small per-user records. Every part has its own lock; no lock is
// held across an await, and the session slot and the store lock are never held
// together.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "oru/base/channel.hpp"
#include "oru/base/notify.hpp"
#include "oru/base/semaphore.hpp"
#include "oru/base/task.hpp"
#include "oru/base/watch.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/events.hpp"
#include "oru/client_core/http.hpp"
#include "oru/client_core/outbox.hpp"
#include "oru/client_core/rest.hpp"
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

// A message for the session's gateway task.
struct GatewayCommand {
    enum class Kind : std::uint8_t { Stop, Status, Idle };
    Kind kind = Kind::Stop;
    model::StatusSetting status = model::StatusSetting::online;
    bool idle = false;
};

struct SignedInSession {
    std::uint64_t generation = 0;
    std::string server_url;
    std::string token;  // secret
    base::WatchSender<bool> stop{false};
    mutable std::shared_mutex credentials_mutex;
    RestHandle rest;  // the session's REST handle (its generation included)
    mutable std::mutex gateway_mutex;
    std::optional<base::ChannelSender<GatewayCommand>> gateway_commands;
    mutable std::mutex task_mutex;
    std::optional<base::TaskHandle<void>> gateway_task;

    // Sends when the channel is still open; a closed channel sends nothing.
    void send_gateway_command(GatewayCommand command) const;
};

struct PendingVerification {
    std::string server_url;
    std::string ticket;  // secret
    std::string email;
    std::uint64_t expires_at = 0;
    std::uint64_t resend_after_ms = 0;
    bool verified = false;
    std::chrono::steady_clock::time_point created_at;
};

// A password reset waiting for its code: in memory only.
struct PendingPasswordReset {
    std::string server_url;
    std::string ticket;  // secret
    std::string login;
    std::uint64_t expires_at = 0;
    std::uint64_t resend_after_ms = 0;
    std::chrono::steady_clock::time_point stored_at;
};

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
};

class Client : public std::enable_shared_from_this<Client> {
public:
    // Builds the HTTP client (its failure is the only failure) and loads the preferences.
    static std::expected<ClientPtr, model::ClientError> create(ClientConfig config,
                                                               boost::asio::any_io_executor executor,
                                                               ClientHooks hooks = {});

    const ClientConfig& config() const { return config_; }
    boost::asio::any_io_executor executor() const { return executor_; }

    // Events.
    EventReceiver subscribe_events() { return events_.subscribe(); }
    void emit(ClientEvent event) { events_.emit(std::move(event)); }

    // The session.
    bool is_current_session(std::uint64_t generation) const;
    std::expected<RestHandle, model::ClientError> session_rest_handle() const;
    std::optional<RestHandle> session_rest_handle_for(std::uint64_t generation) const;
    std::expected<std::pair<RestHandle, base::WatchReceiver<bool>>, model::ClientError> session_upload_handle() const;
    std::shared_ptr<HttpClient> http_client() const;
    void refresh_http_client();
    std::optional<model::SessionInfo> session_info() const;
    std::optional<model::Snowflake> my_user_id() const;
    model::SessionInfo begin_session(const std::string& server_url, const std::string& token, const model::User& user);
    boost::asio::awaitable<model::SessionInfo> complete_sign_in(std::string server_url, std::string token, model::User user);
    void store_session(const std::string& server_url, const std::string& token, const model::User& user, bool file_only);
    boost::asio::awaitable<void> sign_out(std::optional<std::uint64_t> generation, bool clear_stored, bool tell_server);
    void clear_stored_session();
    std::uint64_t generation_counter() const { return generation_.load(); }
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
    void apply_guild_snapshot(std::uint64_t generation, model::GuildSnapshot snapshot);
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
    void set_idle(bool idle);
    bool is_idle() const { return idle_.load(); }
    std::expected<void, model::ClientError> mark_read(model::Snowflake channel_id);
    std::expected<std::string, model::ClientError> webhook_url(model::Snowflake webhook_id, std::string_view token) const;
    std::expected<void, model::ClientError> set_own_status(model::StatusSetting status);

    // Pending verification.
    model::EmailVerification record_pending_verification(const std::string& server_url, model::EmailVerification reply);
    std::expected<std::pair<std::string, std::string>, model::ClientError> pending_verification_ticket() const;
    void cancel_pending_verification();
    static model::ClientError password_reset_expired_error();

    // Pending password reset: replaced by each successful request, read and emptied by
    // the confirmation; nothing pending is no error for the clearing.
    void record_pending_password_reset(PendingPasswordReset pending);
    std::optional<PendingPasswordReset> pending_password_reset() const;
    void clear_pending_password_reset();

    // The outbox.
    std::expected<std::string, model::ClientError> queue_message(model::Snowflake channel_id, MessageDraft draft);
    std::expected<void, model::ClientError> retry_outbox_message(const std::string& nonce);
    std::expected<void, model::ClientError> discard_outbox_message(const std::string& nonce);

    // Read-state acknowledgements waiting to be sent: at most one per channel, the
    // newest message queued for it.
    void queue_read_ack(model::Snowflake channel_id, model::Snowflake message_id);
    std::vector<std::pair<model::Snowflake, model::Snowflake>> take_pending_read_acks();
    void clear_pending_read_acks();
    // Sends what is pending now, within the deadline (logout and shutdown).
    struct AckFlush {
        enum class Kind : std::uint8_t { Finished, RetryLater, TimedOut };
        Kind kind = Kind::Finished;
        Duration wait{};  // with RetryLater
    };
    boost::asio::awaitable<AckFlush> ack_read_state(std::uint64_t generation,
                                                    std::chrono::steady_clock::time_point deadline);

    // Uploads.
    boost::asio::awaitable<std::expected<model::Attachment, model::ClientError>> attachment_upload(UploadRequest request);
    boost::asio::awaitable<std::expected<model::Attachment, model::ClientError>> run_upload(UploadRequest request);
    boost::asio::awaitable<base::SemaphorePermit> upload_permit() { return upload_slots_.acquire(); }
    bool cancel_upload_by_id(const std::string& id) { return !id.empty() && uploads_.cancel(id); }

    // Attachment fetches.
    boost::asio::awaitable<std::expected<std::string, model::ClientError>> fetch_limited(
        std::string url, Duration timeout, std::uint64_t byte_limit, std::string too_large);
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
    // at 1.0 for both goes away.
    void set_user_voice_volume(model::Snowflake user_id, float volume);
    void set_user_stream_volume(model::Snowflake user_id, float volume);
    AudioSettings audio_settings() const;
    // `Virtual` lists its one device; the devices of the machine come from the audio
    // code; any other backend has none.
    std::expected<AudioDevices, model::ClientError> audio_device_lists() const;
    bool sound_enabled(model::SoundEffect effect);
    std::optional<model::User> former_guild_user(model::Snowflake guild_id, model::Snowflake user_id);
    bool is_transcription_available();
    void set_viewing_channel(std::optional<model::Snowflake> channel_id);
    std::optional<model::Snowflake> viewing_channel();
    model::NotificationSettings notification_settings();
    model::Preferences personal_settings();
    Preferences preferences() const;
    void update_preferences(const std::function<void(Preferences&)>& change);

    // Voice (voice.cpp). The media records, each under its own mutex.
    VoiceMedia& media() { return media_; }
    VoiceBackend& voice_backend();
    // Stored in the voice state and, when an engine runs, told to the engine; not saved.
    void set_push_to_talk_pressed(bool pressed);
    // The last step of shutdown: level stream and microphone test off, the level task
    // cancelled, the engine stopped unless voice still needs it.
    void stop_voice_runtime();
    // Releases the engine unless voice, the microphone test or the level stream needs it.
    void stop_audio_engine();
    // The running engine, started when none runs ("no audio engine with this audio
    // backend" for a backend without one).
    std::expected<AudioEnginePtr, model::ClientError> start_audio_engine();
    AudioEnginePtr audio_engine();
    // Turns the `audioLevels` stream on (engine started, 50 ms task) or off.
    std::expected<void, model::ClientError> toggle_audio_levels(bool on);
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
    // The sending end of the media event channel, for the engine and the room.
    MediaEventSender media_event_sender();
    // Starts the one media event pump of this client (later calls do nothing).
    void start_media_event_pump();
    void handle_media_event(const MediaEvent& event);
    // Installs the client's own peer-connection driver (once) and makes it current.
    void install_own_p2p_driver(std::shared_ptr<PeerConnectionDriver> driver);
    void install_p2p_driver(std::shared_ptr<PeerConnectionDriver> driver);
    std::shared_ptr<PeerConnectionDriver> own_p2p_driver_if_installed();
    // Sends the "end, refused" signal of a watch no driver can serve; not reported.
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

    // Under the store lock.
    template <class F>
    auto with_store(F&& f) {
        std::lock_guard lock(store_mutex_);
        return f(store_);
    }

    // The reaction grouping record of desktop notifications, under its own lock.
    template <class F>
    auto with_recent_notifications(F&& f) {
        std::lock_guard lock(recent_notifications_mutex_);
        return f(recent_notifications_);
    }

    // Tests and the sender take turns with these.
    template <class F>
    auto with_outbox(F&& f) {
        std::lock_guard lock(outbox_mutex_);
        return f(outbox_);
    }
    base::Notify& outbox_wake() { return outbox_wake_; }

    Client(ClientConfig config, boost::asio::any_io_executor executor, ClientHooks hooks,
           std::shared_ptr<HttpClient> http, Preferences preferences);

private:
    boost::asio::awaitable<void> run_outbox_sender(std::uint64_t generation, base::WatchReceiver<bool> stop);
    boost::asio::awaitable<void> send_outbox_entry(std::uint64_t generation, OutboxEntry entry);
    boost::asio::awaitable<void> ack_read_states(std::uint64_t generation, base::WatchReceiver<bool> stop);
    // One batch in order; the wait before the next try when a passing failure put the
    // rest back.
    boost::asio::awaitable<std::optional<Duration>> send_read_acks(
        const RestHandle& handle, const std::vector<std::pair<model::Snowflake, model::Snowflake>>& batch);
    std::shared_ptr<SignedInSession> current_session() const;
    model::VoiceStatus voice_status();

    ClientConfig config_;
    boost::asio::any_io_executor executor_;
    ClientHooks hooks_;

    mutable std::shared_mutex http_mutex_;
    std::shared_ptr<HttpClient> http_;

    EventHub events_;

    mutable std::mutex store_mutex_;
    Store store_;

    mutable std::mutex connection_mutex_;
    model::ConnectionStatus connection_;

    mutable std::shared_mutex session_mutex_;
    std::shared_ptr<SignedInSession> session_;
    std::atomic<std::uint64_t> generation_{0};

    std::mutex outbox_mutex_;
    Outbox outbox_;
    base::Notify outbox_wake_;

    mutable std::mutex preferences_mutex_;
    Preferences preferences_;

    std::mutex typing_mutex_;
    std::unordered_map<model::Snowflake, std::chrono::steady_clock::time_point> typing_sent_;

    std::mutex acks_mutex_;
    std::map<model::Snowflake, model::Snowflake> read_state_acks_;
    base::Notify acks_wake_;

    base::Semaphore upload_slots_{3};
    UploadRegistry uploads_;

    mutable std::mutex verification_mutex_;
    std::optional<PendingVerification> pending_verification_;
    mutable std::mutex password_reset_mutex_;
    std::optional<PendingPasswordReset> pending_password_reset_;

    std::mutex notification_settings_mutex_;
    model::NotificationSettings notification_settings_;
    std::mutex personal_settings_mutex_;
    model::Preferences personal_settings_;
    std::mutex entitlements_mutex_;
    std::optional<model::MyEntitlements> entitlements_;
    std::mutex viewing_mutex_;
    std::optional<model::Snowflake> viewing_channel_;
    std::atomic<bool> idle_{false};
    std::mutex recent_notifications_mutex_;
    model::RecentNotifications recent_notifications_;
    VoiceMedia media_;
    std::shared_ptr<VoiceBackend> voice_backend_;
};

// The task behind the `audioLevels` events: every 50 ms while levels are subscribed.
boost::asio::awaitable<void> audio_levels_task(std::weak_ptr<Client> client);
// Hands each media event to the client's voice code until the channel or the client ends.
boost::asio::awaitable<void> media_event_pump(std::weak_ptr<Client> client, base::ChannelReceiver<MediaEvent> events);

// The gateway address of a server: ws(s)://host/v1/gateway.
[[nodiscard]] std::string gateway_url_for(std::string_view server_url);

}  // namespace oru::client_core
