// The client object: construction, events, snapshot, settings, verification and the
// small operations behind the commands.

#include "oru/client_core/client.hpp"
#include "oru/base/percent_encoding.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "oru/base/log.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/loaders.hpp"
#include "oru/client_core/session_support.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/model/common/time.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

// Trailing slashes go first, so that the path added at the end does not follow a doubled slash.
// The two offsets are the prefix lengths: 8 for the https prefix, 7 for the http one. Text with
// neither prefix keeps its scheme as it is, and only the path is added.
std::string gateway_url_for(std::string_view server_url) {
    std::string out(server_url);
    while (!out.empty() && out.back() == '/') out.pop_back();
    if (out.starts_with("https://"))
        out = "wss://" + out.substr(8);
    else if (out.starts_with("http://"))
        out = "ws://" + out.substr(7);
    return out + "/v1/gateway?v=1";
}

// Members are initialised in the order the class declares them, not in the order of this list. The
// header must therefore keep config_, executor_, hooks_, session_, store_ and events_ ahead of the
// parts built from them. The last argument hands errors of the preferences part on to the client's
// listeners as error events.
Client::Client(Passkey, ClientConfig config, boost::asio::any_io_executor executor, ClientHooks hooks,
               std::shared_ptr<HttpClient> http, Preferences preferences)
    : config_(std::move(config)),
      // One strand for every part: the parts call each other synchronously (the outbox
      // reads the session and fills the store, a gateway event touches the session, the
      // store and the acknowledgements), and one strand keeps those calls plain calls
      // instead of a hop per part on the hot path. Every task the client or its callers
      // spawn on `executor()` runs on it, one at a time, however many threads run the
      // runtime.
      executor_(asio::make_strand(std::move(executor))),
      hooks_(std::move(hooks)),
      session_(std::move(http)),
      store_(config_.store_limit),
      outbox_(config_, executor_, session_, store_, events_),
      read_acks_(config_, executor_, session_, store_, events_),
      transfers_(config_, executor_, session_, store_, events_, hooks_.upload_file),
      media_(executor_, hooks_.voice_backend),
      preferences_(std::move(preferences), config_.storage, executor_,
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(config_.preferences_save_delay),
                   [this](const m::ClientError& error) { emit(ClientEvent::error(error)); }) {}

// Only a failure to build the HTTP client makes this return an error. Preferences that cannot be
// loaded are logged and replaced by defaults, and a configuration without storage starts from the
// defaults as well.
std::expected<ClientPtr, m::ClientError> Client::create(ClientConfig config, boost::asio::any_io_executor executor,
                                                        ClientHooks hooks) {
    // Built while `config` is still whole: the configuration is moved into the client further
    // down.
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
    // The object has to be owned by a shared pointer before the driver factories run, because they
    // are given a weak pointer to it. That is why they are called here and not in the constructor.
    auto inner = std::make_shared<Client>(Passkey{}, std::move(config), std::move(executor), std::move(hooks),
                                          std::move(*http), std::move(preferences));
    // The handle the caller gets shares the inner object but is counted apart from the
    // references of background tasks: when its last copy goes, the session's work is
    // stopped, so that the tasks end and release the client too.
    Client* raw = inner.get();
    // The client is not shared yet: its records are set off the strand.
    auto& media = raw->media_.media_unshared();
    // The client's own direct-call driver, made once with the client; it holds the
    // client weakly.
    if (raw->hooks_.make_direct_voice_driver)
        media.direct_driver = raw->hooks_.make_direct_voice_driver(std::weak_ptr<Client>(inner));
    // Likewise its own peer-to-peer share driver, installed as the current one.
    if (raw->hooks_.make_p2p_driver) {
        // A factory may return null; then neither record is set and the client goes on without a
        // share driver of its own.
        if (auto driver = raw->hooks_.make_p2p_driver(std::weak_ptr<Client>(inner))) {
            // The copy comes before the move. The other way round, the client's own driver record
            // would be left empty.
            media.own_p2p_driver = driver;
            media.p2p_driver = std::move(driver);
        }
    }
    // This pointer has a count of its own, and its deleter owns `inner`. Since `inner` already
    // owned the object, shared_from_this() and weak_from_this() keep yielding pointers of the
    // inner count, so a task holding `self` does not keep the caller's handle alive. The lambda is
    // mutable because it resets its captured pointer, and it does so last, as that may destroy the
    // client.
    return ClientPtr(raw, [inner = std::move(inner)](Client*) mutable {
        inner->release_handle();
        inner.reset();
    });
}

// Runs from the deleter that create() attaches, when the caller's last copy goes. Background tasks
// may still hold the object at that point, so it must stay usable after this returns. Voice is
// released whether or not there was a session to take.
void Client::release_handle() {
    if (auto session = session_.take(std::nullopt)) {
        // The gateway task is told to stop but not awaited; the server is not told,
        // the stored session and the outbox stay as they are, no event is emitted.
        session->send_gateway_command({GatewayCommand::Kind::Stop});
        session->stop.send(true);
    }
    release_voice();
}

std::shared_ptr<HttpClient> Client::http_client() const { return session_.http(); }

// The replacement is built completely before the swap, so a failed build leaves the present HTTP
// client in use and costs no more than a warning.
void Client::refresh_http_client() {
    auto fresh = HttpClient::build(config_, executor_);
    if (!fresh) {
        base::logger("client_core::client")
            ->warn("a fresh REST client failed: {}", m::client_error_text(fresh.error()));
        return;
    }
    session_.replace_http(std::move(*fresh));
}

m::ConnectionStatus Client::connection_status() const { return session_.connection(); }

// State and ping are written together as one status, so a caller that passes no ping clears the
// earlier one. The event goes out only when the session part reports that it took the status for
// this generation.
void Client::set_connection_state(std::uint64_t generation, m::GatewayConnectionState state,
                                  std::optional<std::uint32_t> ping_ms) {
    const m::ConnectionStatus now{state, ping_ms};
    if (session_.set_connection(generation, now)) emit(ClientEvent::connection(now));
}

// A measurement can arrive after the connection has dropped. Because the call below writes the
// state along with the ping, letting such a measurement through would show a lost connection as
// connected again.
void Client::record_gateway_latency(std::uint64_t generation, std::uint32_t round_trip_ms) {
    if (connection_status().state != m::GatewayConnectionState::connected) return;
    set_connection_state(generation, m::GatewayConnectionState::connected, round_trip_ms);
}

void Client::gateway_connected(std::uint64_t generation, bool resumed) {
    // A report from a session that has been replaced must stop here: the outbox call below is not
    // given the generation and could not tell the difference itself.
    if (!is_current_session(generation)) return;
    // No round trip has been measured on this connection yet, so the ping is empty until
    // record_gateway_latency() supplies one.
    set_connection_state(generation, m::GatewayConnectionState::connected, std::nullopt);
    // A fresh identify does not replay what was missed: echoes still awaited will not
    // come, and the channels' history settles those messages.
    outbox_.reconnected(resumed);
    // Follow-ups in the background; each drops its result when the session has changed
    // by the time it arrives. A resume replays what was missed and leaves the settings
    // documents as they were; a fresh identify catches up and reloads them.
    auto self = shared_from_this();
    if (!resumed) {
        (void)base::spawn_detached(executor_, catch_up_channels(self, generation), "client_core::client",
                                   "catching up the cached channels");
        (void)base::spawn_detached(executor_, fetch_notification_settings(self, generation), "client_core::client",
                                   "fetching the notification settings");
        (void)base::spawn_detached(executor_, fetch_personal_settings(self, generation), "client_core::client",
                                   "fetching the personal settings");
    }
    (void)base::spawn_detached(executor_, load_entitlements(self, generation), "client_core::client",
                               "loading the entitlements");
}

// The hook supplies the state of the voice side, or the default status stands when there is no
// hook. The two self flags are then overwritten from the preferences, which have the last word on
// them.
model::VoiceStatus Client::voice_status() {
    m::VoiceStatus status;
    if (hooks_.voice_status) status = hooks_.voice_status(shared_from_this());
    const auto prefs = preferences();
    status.self_deaf = prefs.self_deaf;
    // Being deaf implies being mute. With self_mute false and self_deaf true in the preferences,
    // the status reports both as true, while the stored mute choice stays false and shows again
    // once the user is no longer deaf.
    status.self_mute = prefs.self_mute || prefs.self_deaf;
    return status;
}

// Everything from the store is read inside one with() call, so the user and the rest of the
// store's data match each other. Entitlements, connection and voice are read afterwards, one by
// one, and may be slightly newer.
m::ClientSnapshot Client::snapshot() {
    m::ClientSnapshot snap;
    const auto server_url = session_.server_url();
    store_.with([&](Store& store) {
        // The session info needs both halves: the address from the session and the user from the
        // store. While either is lacking, `me` stays empty.
        if (server_url && store.me) snap.me = m::SessionInfo{*store.me, *server_url};
        store.fill_snapshot(snap);
    });
    snap.entitlements = account_.entitlements();
    snap.connection = connection_status();
    snap.voice = voice_status();
    return snap;
}

// The generation check drops a reply that was asked for under an earlier session. The account part
// stores the document before the event goes out, so a listener that calls notification_settings()
// in response finds the new one. When the setter returns false, there is no event.
void Client::set_notification_settings(std::uint64_t generation, m::NotificationSettings settings) {
    if (!is_current_session(generation)) return;
    if (!account_.set_notification_settings(settings)) return;
    emit({ClientEventKind::notificationSettings, std::move(settings)});
}

// Follows the same order as set_notification_settings(): check the session, store, then announce.
void Client::set_personal_settings(std::uint64_t generation, m::Preferences settings) {
    if (!is_current_session(generation)) return;
    if (!account_.set_personal_settings(settings)) return;
    emit({ClientEventKind::personalSettings, std::move(settings)});
}

void Client::clear_personal_settings() { account_.clear_personal_settings(); }

void Client::set_idle(bool idle) {
    // The idle watcher calls from a thread of its own.
    on_strand([idle](Client& self) {
        // The exchange stores the new value and returns the one before it, so a repeated report
        // ends here. Two reports of idle in a row send one command, and the next report of
        // activity sends another.
        if (self.account_.exchange_idle(idle) == idle) return;
        // For this kind of command the last field carries the message. The status in the middle
        // merely fills its place; set_own_status() uses the same struct with a real status and a
        // false idle flag.
        self.session_.send_gateway_command({GatewayCommand::Kind::Idle, m::StatusSetting::online, idle});
    });
}

// The queued call holds the client weakly, so it does not prolong the client's life, and `f` is
// skipped when the client has gone by then. dispatch() may run `f` before returning if the caller
// is already on the strand, and otherwise queues it, so callers must cope with both. What `f`
// captures has to outlive this call.
void Client::on_strand(std::function<void(Client&)> f) {
    asio::dispatch(executor_, [weak = weak_from_this(), f = std::move(f)] {
        if (auto self = weak.lock()) f(*self);
    });
}

// The store is updated first and listeners are told next; the acknowledgement to the server is
// queued last and is not awaited. A success therefore means that the channel is marked locally,
// not that the server has heard of it.
std::expected<void, m::ClientError> Client::mark_read(m::Snowflake channel_id) {
    // The handle itself is not used; asking for it is the test for being signed in. Without a
    // session the read state stays untouched.
    if (auto handle = session_rest_handle(); !handle) return std::unexpected(std::move(handle.error()));
    const auto ack = store_.with([&](Store& store) { return store.mark_channel_read(channel_id); });
    emit_read_state_changes();
    // An empty result from the store means that there is no message to acknowledge.
    if (ack) queue_read_ack(channel_id, *ack);
    return {};
}

// The session is needed for its server address alone. Neither the webhook id nor the token is
// checked against anything, and no request is made.
std::expected<std::string, m::ClientError> Client::webhook_url(m::Snowflake webhook_id, std::string_view token) const {
    auto server_url = session_.server_url();
    if (!server_url) return std::unexpected(m::ClientError::not_signed_in());
    std::string base = std::move(*server_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A token holding "/", "?" or "#" would otherwise name another path.
    return fmt::format("{}/v1/webhooks/{}/{}", base, webhook_id.value, base::encode_path_segment(token));
}

// The change takes effect locally without waiting for an answer from the server. Listeners get it
// as a gateway event built here, so they can treat it just like one that came over the connection.
std::expected<void, m::ClientError> Client::set_own_status(m::StatusSetting status) {
    auto session = current_session();
    if (!session) return std::unexpected(m::ClientError::not_signed_in());
    // The store holds the new status before the event below goes out, so a listener that looks
    // there does not find the old one.
    store_.with([&](Store& store) { store.status = status; });
    session->send_gateway_command({GatewayCommand::Kind::Status, status, false});
    emit(ClientEvent::gateway(m::make_event<m::EventKind::statusSettingUpdate>(status)));
    return {};
}

// Keeps the ticket on the client's side and returns the reply without it. The ticket is the
// reply's own or, failing that, the one held for the same server. Suppose the first reply brings a
// ticket and a later one for that server brings none: the first ticket is kept with the new
// details. If the later reply is for another server, nothing stays pending.
m::EmailVerification Client::record_pending_verification(const std::string& server_url, m::EmailVerification reply) {
    // Takes the old record out and clears the place in one step, so a reply that leads to no
    // ticket does not leave an outdated record behind.
    const auto old = account_.replace_verification(std::nullopt);
    std::optional<std::string> ticket = reply.ticket;
    if (!ticket && old && old->server_url == server_url) ticket = old->ticket;
    if (ticket) {
        // The moment of recording comes from the steady clock, so changes to the system time do
        // not distort intervals measured from it.
        PendingVerification fresh{server_url,
                                  *ticket,
                                  reply.email,
                                  reply.expires_at,
                                  reply.resend_after_ms,
                                  reply.verified,
                                  std::chrono::steady_clock::now()};
        (void)account_.replace_verification(std::move(fresh));
    }
    // The caller gets the details to show but not the ticket, which is read back through
    // pending_verification_ticket().
    reply.ticket.reset();
    return reply;
}

// Reading does not use up the record: it stays until it is replaced or cancelled, so a second
// attempt gets the same ticket. The server address comes along because the ticket belongs to that
// server.
std::expected<std::pair<std::string, std::string>, m::ClientError> Client::pending_verification_ticket() const {
    auto pending = account_.verification();
    if (!pending) return std::unexpected(field_error("ticket", "expired: sign in again"));
    return std::make_pair(std::move(pending->server_url), std::move(pending->ticket));
}

void Client::cancel_pending_verification() { (void)account_.replace_verification(std::nullopt); }

m::ClientError Client::password_reset_expired_error() { return field_error("ticket", "expired: ask for a new code"); }

void Client::record_pending_password_reset(PendingPasswordReset pending) {
    account_.set_password_reset(std::move(pending));
}

std::optional<PendingPasswordReset> Client::pending_password_reset() const { return account_.password_reset(); }

void Client::clear_pending_password_reset() { account_.set_password_reset(std::nullopt); }

// Returns the preferences whole. Accessors that need a single field, such as ptt_binding(), go
// through read() and copy just that field.
Preferences Client::preferences() const { return preferences_.get(); }

// Takes a function instead of a finished value, so that a change applies to the preferences as
// they are at that moment. Fetching a copy, editing it and writing it back could undo a change
// made in between.
void Client::update_preferences(const std::function<void(Preferences&)>& change) { preferences_.update(change); }

asio::awaitable<void> Client::flush_storage() { co_await preferences_.lane().flush(); }

// The session is read through the same lane that flush_storage() waits for.
asio::awaitable<std::expected<std::optional<StoredSession>, m::ClientError>> Client::load_stored_session() {
    auto load = preferences_.lane().load_session();
    co_return co_await std::move(load);
}

// The outbox.

std::expected<std::string, m::ClientError> Client::queue_message(m::Snowflake channel_id, MessageDraft draft) {
    return outbox_.queue(channel_id, std::move(draft));
}

// Messages are addressed by their nonce here and in discard_outbox_message(), not by a message id.
std::expected<void, m::ClientError> Client::retry_outbox_message(const std::string& nonce) {
    return outbox_.retry(nonce);
}

std::expected<void, m::ClientError> Client::discard_outbox_message(const std::string& nonce) {
    return outbox_.discard(nonce);
}

// Read-state acknowledgements.

void Client::queue_read_ack(m::Snowflake channel_id, m::Snowflake message_id) {
    read_acks_.queue(channel_id, message_id);
}

std::vector<std::pair<m::Snowflake, m::Snowflake>> Client::take_pending_read_acks() { return read_acks_.take(); }

void Client::clear_pending_read_acks() { read_acks_.clear(); }

asio::awaitable<Client::AckFlush> Client::ack_read_state(std::uint64_t generation,
                                                         std::chrono::steady_clock::time_point deadline) {
    // The flush works on a member of the client, so `self` keeps the client alive while the
    // coroutine is suspended. A coroutine of this kind does not run its body until it is awaited
    // or spawned, so `self` is taken only then, and the caller has to keep the client alive up to
    // that moment.
    auto self = shared_from_this();
    auto flush = read_acks_.flush(generation, deadline);
    co_return co_await std::move(flush);
}

// Transfers. Each holds the client until it ends.

asio::awaitable<std::expected<m::Attachment, m::ClientError>> Client::attachment_upload(UploadRequest request) {
    // The request is taken by value, so the coroutine's frame owns it across suspensions; a
    // reference could outlive the caller's object.
    auto self = shared_from_this();
    auto upload = transfers_.attachment_upload(std::move(request));
    co_return co_await std::move(upload);
}

asio::awaitable<std::expected<m::Attachment, m::ClientError>> Client::run_upload(UploadRequest request) {
    auto self = shared_from_this();
    auto upload = transfers_.run_upload(std::move(request));
    co_return co_await std::move(upload);
}

asio::awaitable<std::expected<std::string, m::ClientError>> Client::fetch_limited(std::string url, Duration timeout,
                                                                                  std::uint64_t byte_limit,
                                                                                  std::string too_large) {
    // The caller sets the limits: the time allowed, the size allowed, and the text to report for a
    // body that is too large.
    auto self = shared_from_this();
    auto fetch = transfers_.fetch_limited(std::move(url), timeout, byte_limit, std::move(too_large));
    co_return co_await std::move(fetch);
}

asio::awaitable<std::expected<std::string, m::ClientError>> Client::attachment_preview(std::string url,
                                                                                       std::uint64_t byte_limit) {
    auto self = shared_from_this();
    auto fetch = transfers_.attachment_preview(std::move(url), byte_limit);
    co_return co_await std::move(fetch);
}

asio::awaitable<std::expected<std::filesystem::path, m::ClientError>> Client::download_attachment(
    std::string url, std::filesystem::path folder, std::string offered_name, std::uint64_t byte_limit) {
    auto self = shared_from_this();
    auto download =
        transfers_.download_attachment(std::move(url), std::move(folder), std::move(offered_name), byte_limit);
    co_return co_await std::move(download);
}

// The caller passes its own handle, so the request is made for the session the caller was working
// with, even if another has begun since.
asio::awaitable<std::optional<std::string>> Client::refresh_attachment_url(RestHandle handle, std::string url) {
    auto self = shared_from_this();
    auto refresh = transfers_.refresh_attachment_url(std::move(handle), std::move(url));
    co_return co_await std::move(refresh);
}

}  // namespace oru::client_core

namespace oru::client_core {

namespace {

// Stores one volume in the range 0 to 2 and keeps the map free of users who are at the default for
// both. A value of 3.5 is stored as 2, and -1 as 0.
void store_volume(std::map<m::Snowflake, m::UserVolumes>& volumes, m::Snowflake user, float volume, bool stream) {
    // This has to come before the clamp, which would let a NaN through. An infinite value becomes
    // 1 too, not the upper limit of 2.
    if (!std::isfinite(volume)) volume = 1.0f;
    volume = std::clamp(volume, 0.0f, 2.0f);
    auto& entry = volumes[user];
    (stream ? entry.stream : entry.voice) = volume;
    // The comparison can be exact because 1 is representable and is stored unchanged. The erase
    // ends the life of `entry`, so it must remain the last use of it.
    if (entry.voice == 1.0f && entry.stream == 1.0f) volumes.erase(user);
}

}  // namespace

std::optional<PttBinding> Client::ptt_binding() const {
    return preferences_.read([](const Preferences& p) { return p.ptt_binding; });
}

void Client::replace_ptt_binding(std::optional<PttBinding> binding) {
    // A binding whose code is blank counts as no binding, so the preferences do not hold one that
    // names no key.
    if (binding && base::trim_whitespace(binding->code).empty()) binding.reset();
    update_preferences([&](Preferences& p) { p.ptt_binding = std::move(binding); });
}

std::map<m::Snowflake, m::UserVolumes> Client::user_volumes() const {
    return preferences_.read([](const Preferences& p) { return p.user_volumes; });
}

namespace {

// Stores one of a user's two volumes (voice or stream); the value kept, which the
// preferences may have clamped or dropped back to the default.
float store_user_volume(Client& client, m::Snowflake user_id, float volume, bool stream) {
    float stored = 1.0F;
    // The lambda writes to the local `stored`, which works because the change has run by the time
    // update_preferences() returns.
    client.update_preferences([&](Preferences& p) {
        store_volume(p.user_volumes, user_id, volume, stream);
        // The entry is looked up again because store_volume() may just have erased it. Asking for
        // a voice volume of 2.7 yields 2; asking for 1 while the stream volume is also 1 removes
        // the entry and yields 1.
        auto it = p.user_volumes.find(user_id);
        stored = it == p.user_volumes.end() ? 1.0F : (stream ? it->second.stream : it->second.voice);
    });
    return stored;
}

}  // namespace

// The preference is changed at once on the calling thread, and the voice side follows on the
// strand. It is handed the value that was kept, not the one asked for, so what is heard and what
// is saved agree.
void Client::set_user_voice_volume(m::Snowflake user_id, float volume) {
    const float stored = store_user_volume(*this, user_id, volume, false);
    // The voice side (the room's tracks, the direct call) lives on the strand.
    on_strand([user_id, stored](Client& self) {
        self.voice_backend().user_volume_changed(self.shared_from_this(), user_id, false, stored);
    });
}

void Client::set_user_stream_volume(m::Snowflake user_id, float volume) {
    // The last argument selects the stream volume; the user's voice volume keeps its value.
    const float stored = store_user_volume(*this, user_id, volume, true);
    on_strand([user_id, stored](Client& self) {
        self.voice_backend().user_volume_changed(self.shared_from_this(), user_id, true, stored);
    });
}

AudioSettings Client::audio_settings() const {
    return preferences_.read([](const Preferences& p) { return p.audio; });
}

bool Client::sound_enabled(m::SoundEffect effect) { return account_.sound_set_if_enabled(effect).has_value(); }

// Answers from the store alone and makes no request, so a user the store does not know gives an
// empty result.
std::optional<m::User> Client::former_guild_user(m::Snowflake guild_id, m::Snowflake user_id) {
    return store_.with([&](const Store& store) { return store.guild_user(guild_id, user_id); });
}

// Returns true when the caller may send a typing notice now, and counts that notice as sent. With
// an interval of 8 seconds, claims at 0, 5 and 9 seconds give true, false and true.
bool Client::claim_typing_indicator(m::Snowflake channel_id) {
    const auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = typing_sent_.try_emplace(channel_id, now);
    if (!fresh) {
        // A refused claim leaves the recorded time alone. If it moved the time forward, somebody
        // typing without pause would send one notice and then no more.
        if (now - it->second < config_.typing_interval) return false;
        it->second = now;
    }
    return true;
}

// Transcription counts as available until the store has been told otherwise.
bool Client::is_transcription_available() {
    return store_.with([](const Store& store) { return !store.transcription_unavailable; });
}

void Client::set_viewing_channel(std::optional<m::Snowflake> channel_id) { account_.set_viewing_channel(channel_id); }

std::optional<m::Snowflake> Client::viewing_channel() { return account_.viewing_channel(); }

m::NotificationSettings Client::notification_settings() { return account_.notification_settings(); }

m::Preferences Client::personal_settings() { return account_.personal_settings(); }

}  // namespace oru::client_core
