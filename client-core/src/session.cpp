// The signed-in session: its slot and generation, beginning, signing in and out, the
// server state that reaches the store, and shutdown.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/json/document.hpp"
#include "oru/client_core/client.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

std::shared_ptr<SignedInSession> Client::current_session() const {
    std::shared_lock lock(session_mutex_);
    return session_;
}

bool Client::is_current_session(std::uint64_t generation) const {
    std::shared_lock lock(session_mutex_);
    return session_ && session_->generation == generation;
}

std::expected<RestHandle, m::ClientError> Client::session_rest_handle() const {
    std::shared_lock lock(session_mutex_);
    if (!session_) return std::unexpected(m::ClientError::not_signed_in());
    std::shared_lock creds(session_->credentials_mutex);
    return session_->rest;
}

std::optional<RestHandle> Client::session_rest_handle_for(std::uint64_t generation) const {
    std::shared_lock lock(session_mutex_);
    if (!session_ || session_->generation != generation) return std::nullopt;
    std::shared_lock creds(session_->credentials_mutex);
    return session_->rest;
}

std::expected<std::pair<RestHandle, base::WatchReceiver<bool>>, m::ClientError> Client::session_upload_handle() const {
    std::shared_lock lock(session_mutex_);
    if (!session_) return std::unexpected(m::ClientError::not_signed_in());
    std::shared_lock creds(session_->credentials_mutex);
    return std::make_pair(session_->rest, session_->stop.subscribe());
}

std::optional<m::SessionInfo> Client::session_info() const {
    std::string server_url;
    {
        std::shared_lock lock(session_mutex_);
        if (!session_) return std::nullopt;
        server_url = session_->server_url;
    }
    std::lock_guard lock(store_mutex_);
    if (!store_.me) return std::nullopt;
    return m::SessionInfo{*store_.me, std::move(server_url)};
}

std::optional<m::Snowflake> Client::my_user_id() const {
    std::lock_guard lock(store_mutex_);
    if (!store_.me) return std::nullopt;
    return store_.me->id;
}

m::SessionInfo Client::begin_session(const std::string& server_url, const std::string& token, const m::User& user) {
    const std::uint64_t generation = generation_.fetch_add(1) + 1;
    RestHandle rest{generation, server_url, token, http_client()};
    {
        std::lock_guard lock(store_mutex_);
        store_.clear();
        store_.me = user;
    }
    auto [commands, command_receiver] = base::make_channel<GatewayCommand>();
    auto session = std::make_shared<SignedInSession>();
    session->generation = generation;
    session->server_url = server_url;
    session->token = token;
    session->rest = std::move(rest);
    session->gateway_commands = std::move(commands);
    {
        std::unique_lock lock(session_mutex_);
        session_ = session;
    }
    set_connection_state(generation, m::GatewayConnectionState::connecting, std::nullopt);
    if (hooks_.start_gateway) {
        auto task = hooks_.start_gateway(shared_from_this(), generation, gateway_url_for(server_url), token,
                                         std::move(command_receiver));
        std::lock_guard lock(session->task_mutex);
        session->gateway_task = std::move(task);
    }
    auto self = shared_from_this();
    asio::co_spawn(executor_, self->ack_read_states(generation, session->stop.subscribe()), asio::detached);
    asio::co_spawn(executor_, self->run_outbox_sender(generation, session->stop.subscribe()), asio::detached);
    return m::SessionInfo{user, server_url};
}

asio::awaitable<m::SessionInfo> Client::complete_sign_in(std::string server_url, std::string token, m::User user) {
    if (current_session()) co_await sign_out(std::nullopt, false, true);
    store_session(server_url, token, user, false);
    co_return begin_session(server_url, token, user);
}

void Client::store_session(const std::string& server_url, const std::string& token, const m::User& user, bool file_only) {
    if (!config_.storage) return;
    StoredSession stored{server_url, token, user};
    auto result = file_only ? config_.storage->write_session_json(stored) : config_.storage->save_session_file(stored);
    if (!result) {
        base::logger("client_core::client")->warn("storing the session failed: {}", m::client_error_text(result.error()));
        emit(ClientEvent::error(result.error()));
    }
}

void Client::clear_stored_session() {
    if (!config_.storage) return;
    if (auto result = config_.storage->clear_session_file(); !result) {
        base::logger("client_core::client")
            ->warn("clearing the stored session failed: {}", m::client_error_text(result.error()));
        emit(ClientEvent::error(result.error()));
    }
}

asio::awaitable<void> Client::sign_out(std::optional<std::uint64_t> generation, bool clear_stored, bool tell_server) {
    std::shared_ptr<SignedInSession> session;
    {
        std::unique_lock lock(session_mutex_);
        if (!session_ || (generation && session_->generation != *generation)) co_return;
        session = std::exchange(session_, nullptr);
    }
    session->send_gateway_command({GatewayCommand::Kind::Stop});
    std::optional<base::TaskHandle<void>> task;
    {
        std::lock_guard lock(session->task_mutex);
        task = std::exchange(session->gateway_task, std::nullopt);
    }
    if (task) (void)co_await task->join_for(std::chrono::seconds(1));
    session->stop.send(true);
    if (hooks_.leave_voice_channel) co_await hooks_.leave_voice_channel(shared_from_this());
    RestHandle rest;
    {
        std::shared_lock lock(session->credentials_mutex);
        rest = session->rest;
    }
    if (tell_server) {
        auto reply = co_await rest_send(std::move(rest), "POST", "/v1/auth/logout");
        if (!reply)
            base::logger("client_core::client")
                ->info("server logout failed (the token expires on its own): {}", m::client_error_text(reply.error()));
    }
    std::deque<OutboxEntry> drained;
    {
        std::lock_guard lock(outbox_mutex_);
        drained = drain_outbox(outbox_);
    }
    for (auto& entry : drained) emit(ClientEvent::message_failed(std::move(entry.nonce), m::ClientError::signed_out()));
    {
        std::lock_guard lock(store_mutex_);
        store_.clear();
    }
    clear_personal_settings();
    clear_pending_read_acks();
    {
        std::lock_guard lock(typing_mutex_);
        typing_sent_.clear();
    }
    const m::ConnectionStatus offline{m::GatewayConnectionState::offline, std::nullopt};
    {
        std::lock_guard lock(connection_mutex_);
        connection_ = offline;
    }
    emit(ClientEvent::connection(offline));
    emit(ClientEvent::snapshot(snapshot()));
    if (clear_stored) clear_stored_session();
}

void Client::apply_ready(std::uint64_t generation, m::User user, m::StatusSetting status, std::vector<m::DmChannel> dms,
                         std::vector<m::Relationship> relationships, std::vector<m::ReadState> read_states,
                         std::vector<m::GuildSnapshot> guilds) {
    if (!is_current_session(generation)) return;
    base::logger("client_core::client")->info("session ready with {} guild(s)", guilds.size());
    bool user_changed = false;
    {
        std::lock_guard lock(store_mutex_);
        user_changed = !store_.me || !(*store_.me == user);
        store_.me = user;
        store_.status = status;
        store_.dms = std::move(dms);
        store_.replace_relationships(std::move(relationships));
        store_.replace_read_states(std::move(read_states));
        store_.replace_all_guilds(std::move(guilds));
        (void)store_.take_changed_read_states();
    }
    if (user_changed) {
        if (auto session = current_session()) store_session(session->server_url, session->token, user, true);
    }
    emit(ClientEvent::snapshot(snapshot()));
}

void Client::apply_guild_snapshot(std::uint64_t generation, m::GuildSnapshot snapshot_) {
    if (!is_current_session(generation)) return;
    {
        std::lock_guard lock(store_mutex_);
        store_.replace_guild(snapshot_);
    }
    emit(ClientEvent::guild(std::move(snapshot_)));
    emit_read_state_changes();
}

void Client::emit_read_state_changes() {
    std::vector<m::ReadState> changed;
    {
        std::lock_guard lock(store_mutex_);
        changed = store_.take_changed_read_states();
    }
    for (auto& state : changed) emit(ClientEvent::read_state(std::move(state)));
}

void Client::read_state_acknowledged(std::uint64_t generation, m::ReadState state) {
    if (!is_current_session(generation)) return;
    {
        std::lock_guard lock(store_mutex_);
        store_.upsert_read_state_if_known(std::move(state));
    }
    emit_read_state_changes();
}

void Client::ack_own_message(const m::Message& message) {
    if (!message.nonce) return;
    {
        std::lock_guard lock(store_mutex_);
        if (!store_.me || store_.me->id != message.author_id) return;
    }
    std::optional<OutboxEntry> entry;
    {
        std::lock_guard lock(outbox_mutex_);
        entry = take_outbox_entry(outbox_, *message.nonce);
    }
    if (entry) emit(ClientEvent::message_ack(*message.nonce, message));
}

asio::awaitable<void> Client::shutdown() {
    std::optional<std::uint64_t> generation;
    {
        std::shared_lock lock(session_mutex_);
        if (session_) generation = session_->generation;
    }
    if (generation) {
        using namespace asio::experimental::awaitable_operators;
        (void)co_await ack_read_state(*generation, std::chrono::steady_clock::now() + std::chrono::seconds(2));
        co_await sign_out(generation, false, false);
    } else if (hooks_.leave_voice_channel) {
        co_await hooks_.leave_voice_channel(shared_from_this());
    }
    stop_voice_runtime();
}

}  // namespace oru::client_core

namespace oru::client_core {

void Client::forget_guild(std::uint64_t generation, m::Snowflake guild_id) {
    if (!is_current_session(generation)) return;
    {
        std::lock_guard lock(store_mutex_);
        store_.remove_guild(guild_id);
    }
    emit(ClientEvent::gateway(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{guild_id})));
}

}  // namespace oru::client_core
