// The client object: construction, events, snapshot, settings, verification and the
// small operations behind the commands.

#include "oru/client_core/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "oru/base/log.hpp"
#include "oru/client_core/loaders.hpp"
#include "oru/client_core/session_support.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/model/common/time.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

std::string gateway_url_for(std::string_view server_url) {
    std::string out(server_url);
    while (!out.empty() && out.back() == '/') out.pop_back();
    if (out.starts_with("https://")) out = "wss://" + out.substr(8);
    else if (out.starts_with("http://")) out = "ws://" + out.substr(7);
    return out + "/v1/gateway?v=1";
}

void SignedInSession::send_gateway_command(GatewayCommand command) const {
    std::lock_guard lock(gateway_mutex);
    if (gateway_commands && !gateway_commands->is_closed()) (void)gateway_commands->send(command);
}

Client::Client(ClientConfig config, boost::asio::any_io_executor executor, ClientHooks hooks,
               std::shared_ptr<HttpClient> http, Preferences preferences)
    : config_(std::move(config)),
      executor_(std::move(executor)),
      hooks_(std::move(hooks)),
      http_(std::move(http)),
      store_(config_.store_limit),
      outbox_(config_.outbox_retry_base, config_.outbox_retry_max),
      preferences_(std::move(preferences)),
      voice_backend_(hooks_.voice_backend) {
    auto [sender, receiver] = base::make_channel<MediaEvent>();
    media_.media_event_sender.emplace(std::move(sender));
    media_.media_events.with([&](auto& slot) { slot.emplace(std::move(receiver)); });
}

std::expected<ClientPtr, m::ClientError> Client::create(ClientConfig config, boost::asio::any_io_executor executor,
                                                        ClientHooks hooks) {
    auto http = HttpClient::build(config, executor);
    if (!http) return std::unexpected(std::move(http.error()));
    Preferences preferences;
    if (config.storage) {
        auto loaded = config.storage->load_preferences_file();
        if (loaded) {
            preferences = std::move(*loaded);
        } else {
            base::logger("client_core::client")
                ->warn("preferences unavailable, using defaults: {}", m::client_error_text(loaded.error()));
        }
    }
    auto inner = std::make_shared<Client>(std::move(config), std::move(executor), std::move(hooks), std::move(*http),
                                          std::move(preferences));
    // The handle the caller gets shares the inner object but is counted apart from the
    // references of background tasks: when its last copy goes, the session's work is
    // stopped, so that the tasks end and release the client too.
    Client* raw = inner.get();
    return ClientPtr(raw, [inner = std::move(inner)](Client*) mutable {
        inner->release_handle();
        inner.reset();
    });
}

void Client::release_handle() {
    std::shared_ptr<SignedInSession> session;
    {
        std::unique_lock lock(session_mutex_);
        session = std::exchange(session_, nullptr);
        if (session) {
            // The gateway task is told to stop but not awaited; the server is not told,
            // the stored session and the outbox stay as they are, no event is emitted.
            session->send_gateway_command({GatewayCommand::Kind::Stop});
            session->stop.send(true);
        }
    }
    session.reset();
    release_voice();
}

std::shared_ptr<HttpClient> Client::http_client() const {
    std::shared_lock lock(http_mutex_);
    return http_;
}

void Client::refresh_http_client() {
    auto fresh = HttpClient::build(config_, executor_);
    if (!fresh) {
        base::logger("client_core::client")->warn("a fresh REST client failed: {}", m::client_error_text(fresh.error()));
        return;
    }
    {
        std::unique_lock lock(http_mutex_);
        http_ = *fresh;
    }
    std::shared_lock slot(session_mutex_);
    if (!session_) return;
    std::unique_lock creds(session_->credentials_mutex);
    session_->rest.http = *fresh;
}

m::ConnectionStatus Client::connection_status() const {
    std::lock_guard lock(connection_mutex_);
    return connection_;
}

void Client::set_connection_state(std::uint64_t generation, m::GatewayConnectionState state,
                                  std::optional<std::uint32_t> ping_ms) {
    if (!is_current_session(generation)) return;
    bool changed = false;
    m::ConnectionStatus now{state, ping_ms};
    {
        std::lock_guard lock(connection_mutex_);
        changed = !(connection_ == now);
        connection_ = now;
    }
    if (changed) emit(ClientEvent::connection(now));
}

void Client::record_gateway_latency(std::uint64_t generation, std::uint32_t round_trip_ms) {
    if (connection_status().state != m::GatewayConnectionState::connected) return;
    set_connection_state(generation, m::GatewayConnectionState::connected, round_trip_ms);
}

void Client::gateway_connected(std::uint64_t generation, bool /*resumed*/) {
    if (!is_current_session(generation)) return;
    set_connection_state(generation, m::GatewayConnectionState::connected, std::nullopt);
    {
        std::lock_guard lock(outbox_mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto& entry : outbox_.queue)
            if (!entry.in_flight) entry.due_at = now;
    }
    outbox_wake_.notify_one();
    // The user's server-owned documents, in the background; each drops its result when
    // the session has changed by the time it arrives.
    auto self = shared_from_this();
    asio::co_spawn(executor_, load_entitlements(self, generation), asio::detached);
    asio::co_spawn(executor_, fetch_notification_settings(self, generation), asio::detached);
    asio::co_spawn(executor_, fetch_personal_settings(self, generation), asio::detached);
    // The catch-up fetches belong to the direct-call code and start through its own
    // entry points.
}

model::VoiceStatus Client::voice_status() {
    m::VoiceStatus status;
    if (hooks_.voice_status) status = hooks_.voice_status(shared_from_this());
    const auto prefs = preferences();
    status.self_deaf = prefs.self_deaf;
    status.self_mute = prefs.self_mute || prefs.self_deaf;
    return status;
}

m::ClientSnapshot Client::snapshot() {
    m::ClientSnapshot snap;
    std::optional<std::string> server_url;
    {
        std::shared_lock lock(session_mutex_);
        if (session_) server_url = session_->server_url;
    }
    {
        std::lock_guard lock(store_mutex_);
        if (server_url && store_.me) snap.me = m::SessionInfo{*store_.me, *server_url};
        store_.fill_snapshot(snap);
    }
    {
        std::lock_guard lock(entitlements_mutex_);
        snap.entitlements = entitlements_;
    }
    snap.connection = connection_status();
    snap.voice = voice_status();
    return snap;
}

void Client::set_notification_settings(std::uint64_t generation, m::NotificationSettings settings) {
    if (!is_current_session(generation)) return;
    {
        std::lock_guard lock(notification_settings_mutex_);
        if (notification_settings_ == settings) return;
        notification_settings_ = settings;
    }
    emit({ClientEventKind::notificationSettings, std::move(settings)});
}

void Client::set_personal_settings(std::uint64_t generation, m::Preferences settings) {
    if (!is_current_session(generation)) return;
    {
        std::lock_guard lock(personal_settings_mutex_);
        if (personal_settings_ == settings) return;
        personal_settings_ = settings;
    }
    emit({ClientEventKind::personalSettings, std::move(settings)});
}

void Client::clear_personal_settings() {
    std::lock_guard lock(personal_settings_mutex_);
    personal_settings_ = m::Preferences{};
}

void Client::set_idle(bool idle) {
    if (idle_.exchange(idle) == idle) return;
    std::shared_lock lock(session_mutex_);
    if (session_) session_->send_gateway_command({GatewayCommand::Kind::Idle, m::StatusSetting::online, idle});
}

std::expected<void, m::ClientError> Client::mark_read(m::Snowflake channel_id) {
    if (auto handle = session_rest_handle(); !handle) return std::unexpected(std::move(handle.error()));
    std::optional<m::Snowflake> ack;
    {
        std::lock_guard lock(store_mutex_);
        ack = store_.mark_channel_read(channel_id);
    }
    emit_read_state_changes();
    if (ack) queue_read_ack(channel_id, *ack);
    return {};
}

std::expected<std::string, m::ClientError> Client::webhook_url(m::Snowflake webhook_id, std::string_view token) const {
    std::string base;
    {
        std::shared_lock lock(session_mutex_);
        if (!session_) return std::unexpected(m::ClientError::not_signed_in());
        base = session_->server_url;
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return fmt::format("{}/v1/webhooks/{}/{}", base, webhook_id.value, token);
}

std::expected<void, m::ClientError> Client::set_own_status(m::StatusSetting status) {
    auto session = current_session();
    if (!session) return std::unexpected(m::ClientError::not_signed_in());
    {
        std::lock_guard lock(store_mutex_);
        store_.status = status;
    }
    session->send_gateway_command({GatewayCommand::Kind::Status, status, false});
    emit(ClientEvent::gateway(m::make_event<m::EventKind::statusSettingUpdate>(status)));
    return {};
}

m::EmailVerification Client::record_pending_verification(const std::string& server_url, m::EmailVerification reply) {
    std::optional<PendingVerification> old;
    {
        std::lock_guard lock(verification_mutex_);
        old = std::exchange(pending_verification_, std::nullopt);
    }
    std::optional<std::string> ticket = reply.ticket;
    if (!ticket && old && old->server_url == server_url) ticket = old->ticket;
    if (ticket) {
        PendingVerification fresh{server_url, *ticket, reply.email, reply.expires_at, reply.resend_after_ms,
                                  reply.verified, std::chrono::steady_clock::now()};
        std::lock_guard lock(verification_mutex_);
        pending_verification_ = std::move(fresh);
    }
    reply.ticket.reset();
    return reply;
}

std::expected<std::pair<std::string, std::string>, m::ClientError> Client::pending_verification_ticket() const {
    std::lock_guard lock(verification_mutex_);
    if (!pending_verification_) return std::unexpected(field_error("ticket", "expired: sign in again"));
    return std::make_pair(pending_verification_->server_url, pending_verification_->ticket);
}

void Client::cancel_pending_verification() {
    std::lock_guard lock(verification_mutex_);
    pending_verification_.reset();
}

m::ClientError Client::password_reset_expired_error() { return field_error("ticket", "expired: ask for a new code"); }

void Client::record_pending_password_reset(PendingPasswordReset pending) {
    std::lock_guard lock(password_reset_mutex_);
    pending_password_reset_ = std::move(pending);
}

std::optional<PendingPasswordReset> Client::pending_password_reset() const {
    std::lock_guard lock(password_reset_mutex_);
    return pending_password_reset_;
}

void Client::clear_pending_password_reset() {
    std::lock_guard lock(password_reset_mutex_);
    pending_password_reset_.reset();
}

Preferences Client::preferences() const {
    std::lock_guard lock(preferences_mutex_);
    return preferences_;
}

void Client::update_preferences(const std::function<void(Preferences&)>& change) {
    Preferences copy;
    {
        std::lock_guard lock(preferences_mutex_);
        change(preferences_);
        copy = preferences_;
    }
    if (!config_.storage) return;
    if (auto saved = config_.storage->save_preferences_file(copy); !saved) {
        base::logger("client_core::voice")->warn("saving preferences failed: {}", m::client_error_text(saved.error()));
        emit(ClientEvent::error(saved.error()));
    }
}

}  // namespace oru::client_core

namespace oru::client_core {

namespace {

void store_volume(std::map<m::Snowflake, m::UserVolumes>& volumes, m::Snowflake user, float volume, bool stream) {
    if (!std::isfinite(volume)) volume = 1.0f;
    volume = std::clamp(volume, 0.0f, 2.0f);
    auto& entry = volumes[user];
    (stream ? entry.stream : entry.voice) = volume;
    if (entry.voice == 1.0f && entry.stream == 1.0f) volumes.erase(user);
}

}  // namespace

std::optional<PttBinding> Client::ptt_binding() const {
    std::lock_guard lock(preferences_mutex_);
    return preferences_.ptt_binding;
}

void Client::replace_ptt_binding(std::optional<PttBinding> binding) {
    if (binding && base::trim_whitespace(binding->code).empty()) binding.reset();
    update_preferences([&](Preferences& p) { p.ptt_binding = std::move(binding); });
}

std::map<m::Snowflake, m::UserVolumes> Client::user_volumes() const {
    std::lock_guard lock(preferences_mutex_);
    return preferences_.user_volumes;
}

void Client::set_user_voice_volume(m::Snowflake user_id, float volume) {
    update_preferences([&](Preferences& p) { store_volume(p.user_volumes, user_id, volume, false); });
}

void Client::set_user_stream_volume(m::Snowflake user_id, float volume) {
    update_preferences([&](Preferences& p) { store_volume(p.user_volumes, user_id, volume, true); });
}

AudioSettings Client::audio_settings() const {
    std::lock_guard lock(preferences_mutex_);
    return preferences_.audio;
}

std::expected<AudioDevices, m::ClientError> Client::audio_device_lists() const {
    switch (config_.audio_backend.kind) {
        case AudioBackend::Kind::Devices:
            if (hooks_.list_audio_devices) return hooks_.list_audio_devices();
            return AudioDevices{};
        case AudioBackend::Kind::Virtual: {
            const AudioDevice virtual_device{"virtual", "Virtual audio", true};
            return AudioDevices{{virtual_device}, {virtual_device}};
        }
        default: return AudioDevices{};
    }
}

bool Client::sound_enabled(m::SoundEffect effect) {
    std::lock_guard lock(personal_settings_mutex_);
    return client_core::sound_enabled(personal_settings_, effect);
}

std::optional<m::User> Client::former_guild_user(m::Snowflake guild_id, m::Snowflake user_id) {
    std::lock_guard lock(store_mutex_);
    return store_.guild_user(guild_id, user_id);
}

bool Client::is_transcription_available() {
    std::lock_guard lock(store_mutex_);
    return !store_.transcription_unavailable;
}

void Client::set_viewing_channel(std::optional<m::Snowflake> channel_id) {
    std::lock_guard lock(viewing_mutex_);
    viewing_channel_ = channel_id;
}

std::optional<m::Snowflake> Client::viewing_channel() {
    std::lock_guard lock(viewing_mutex_);
    return viewing_channel_;
}

m::NotificationSettings Client::notification_settings() {
    std::lock_guard lock(notification_settings_mutex_);
    return notification_settings_;
}

m::Preferences Client::personal_settings() {
    std::lock_guard lock(personal_settings_mutex_);
    return personal_settings_;
}

}  // namespace oru::client_core
