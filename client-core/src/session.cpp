// The signed-in session: its slot and generation, beginning, signing in and out, the
// server state that reaches the store, and shutdown.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "oru/base/log.hpp"
#include "oru/base/task.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/json/document.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/client_core/p2p.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;

namespace {

// Runs a part's session task while holding the client: the session's stop signal ends it.
asio::awaitable<void> holding(ClientPtr client, asio::awaitable<void> task) {
    co_await std::move(task);
    client.reset();
}

}  // namespace

std::shared_ptr<SignedInSession> Client::current_session() const { return session_.current(); }

bool Client::is_current_session(std::uint64_t generation) const { return session_.is_current(generation); }

std::expected<RestHandle, m::ClientError> Client::session_rest_handle() const { return session_.rest_handle(); }

std::optional<std::string> request_token(const Client& client) {
    auto handle = client.session_rest_handle();
    if (!handle) return std::nullopt;
    return std::move(handle->token);
}

std::optional<RestHandle> Client::session_rest_handle_for(std::uint64_t generation) const {
    return session_.rest_handle_for(generation);
}

std::expected<std::pair<RestHandle, base::WatchReceiver<bool>>, m::ClientError> Client::session_upload_handle() const {
    return session_.upload_handle();
}

std::optional<m::SessionInfo> Client::session_info() const {
    auto server_url = session_.server_url();
    if (!server_url) return std::nullopt;
    return store_.with([&](const Store& store) -> std::optional<m::SessionInfo> {
        if (!store.me) return std::nullopt;
        return m::SessionInfo{*store.me, std::move(*server_url)};
    });
}

std::optional<m::Snowflake> Client::my_user_id() const { return store_.my_user_id(); }

m::SessionInfo Client::begin_session(const std::string& server_url, const std::string& token, const m::User& user) {
    const std::uint64_t generation = session_.next_generation();
    RestHandle rest{generation, server_url, token, http_client()};
    store_.with([&](Store& store) {
        store.clear();
        store.me = user;
    });
    auto [commands, command_receiver] = base::make_channel<GatewayCommand>();
    auto session = std::make_shared<SignedInSession>();
    session->generation = generation;
    session->server_url = server_url;
    session->token = token;
    session->rest = std::move(rest);
    session->gateway_commands = std::move(commands);
    auto replaced = session_.install(session);
    if (replaced) stop_replaced_session(*replaced);
    // Voice operations of this session wait their turn again.
    voice_backend().open_voice_waits();
    set_connection_state(generation, m::GatewayConnectionState::connecting, std::nullopt);
    if (hooks_.start_gateway) {
        auto task = hooks_.start_gateway(shared_from_this(), generation, gateway_url_for(server_url), token,
                                         std::move(command_receiver));
        session->gateway_task = std::move(task);
    }
    auto acks = read_acks_.run(generation, session->stop.subscribe());
    (void)base::spawn_detached(executor_, holding(shared_from_this(), std::move(acks)), "client_core::read_states",
                               "acknowledging read states");
    auto sender = outbox_.run_sender(generation, session->stop.subscribe());
    (void)base::spawn_detached(executor_, holding(shared_from_this(), std::move(sender)), "client_core::outbox",
                               "the outbox sender");
    return m::SessionInfo{user, server_url};
}

// A session replaced without a sign-out: its tasks are told to stop (nothing waits
// for them) and the messages it had not sent fail, so that none goes out under the
// new session's account.
void Client::stop_replaced_session(SignedInSession& session) {
    session.send_gateway_command({GatewayCommand::Kind::Stop});
    session.stop.send(true);
    outbox_.fail_all_signed_out();
}

asio::awaitable<m::SessionInfo> Client::complete_sign_in(std::string server_url, std::string token, m::User user) {
    auto change = co_await session_.change_turn().lock();
    if (current_session()) co_await end_session(std::nullopt, false, true);
    store_session(server_url, token, user, false);
    co_return begin_session(server_url, token, user);
}

asio::awaitable<std::optional<m::SessionInfo>> Client::restore_session(std::string server_url, std::string token,
                                                                       m::User user, std::uint64_t seen_changes) {
    auto change = co_await session_.change_turn().lock();
    if (session_.changes() != seen_changes || current_session()) co_return std::nullopt;
    co_return begin_session(server_url, token, user);
}

void Client::store_session(const std::string& server_url, const std::string& token, const m::User& user,
                           bool file_only) {
    // The keyring may wait on an unlock prompt: written off the runtime thread.
    preferences_.lane().save_session(StoredSession{server_url, token, user}, file_only);
}

void Client::clear_stored_session() { preferences_.lane().clear_session(); }

asio::awaitable<void> Client::sign_out(std::optional<std::uint64_t> generation, bool clear_stored, bool tell_server) {
    // One session change at a time: a sign-in waits until this sign-out is done.
    auto change = co_await session_.change_turn().lock();
    co_await end_session(generation, clear_stored, tell_server);
}

asio::awaitable<void> Client::end_session(std::optional<std::uint64_t> generation, bool clear_stored,
                                          bool tell_server) {
    auto session = session_.take(generation);
    if (!session) {
        // Signing out with no session still forgets a stored one (a restore that failed).
        if (!generation && clear_stored) clear_stored_session();
        co_return;
    }
    // The share's refusals still waiting were the ended session's to send: a refusal
    // that finishes while the session is taken apart starts none of them, even once a
    // session begun meanwhile would carry them in its name.
    end_share_refusals(*this);
    session_.count_change();
    // The service keeps a direct share listed until its lease lapses unless told: the
    // one this session announced (a companion share between renewals, or one whose
    // renewal the stop below cuts short) is withdrawn while its token still holds,
    // beside the gateway's stop and the leave. With the session taken, no renewal
    // sends anything after it.
    const auto withdraw_bound = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::optional<base::TaskHandle<void>> withdrawal;
    if (const auto& share = media().local_share)
        withdrawal.emplace(base::spawn_detached(executor(), withdraw_ended_share(session->rest, share->channel_id),
                                                "client_core::client", "withdrawing the ended session's direct share"));
    // Likewise the direct call this session joined: the service would keep the user in
    // its direct room, and the other members trying to reach them, until the lease
    // lapses. The leave below finds the session gone and tells the service nothing.
    std::optional<base::TaskHandle<void>> call_leave;
    if (auto leaving = leave_ended_sessions_direct_call(*this, session->rest))
        call_leave.emplace(base::spawn_detached(executor(), std::move(*leaving), "client_core::client",
                                                "leaving the ended session's direct call"));
    // Joins, switches and shares still waiting their turn belong to the session that
    // ends: they end unrun rather than run into the next one, or wait on with the
    // client in their hands; the leave below then takes its turn. They end before the
    // gateway's stop, so that a session begun meanwhile (without waiting its turn)
    // keeps the turns of its own operations, which wait again from its start.
    voice_backend().end_voice_waits();
    session->send_gateway_command({GatewayCommand::Kind::Stop});
    auto task = std::exchange(session->gateway_task, std::nullopt);
    if (task) (void)co_await task->join_for(std::chrono::seconds(1));
    session->stop.send(true);
    if (hooks_.leave_voice_channel) co_await hooks_.leave_voice_channel(shared_from_this());
    // The own direct share was announced in this session's name; the leave keeps a
    // companion share, which outlives a voice session but not the sign-in: its renewal
    // must not go on under whoever signs in next.
    stop_local_share(m::P2pEndReason::left);
    // A direct call that no voice leave reached (one joined apart from a voice session)
    // ends with the session like the rest: its pairs and media close here, and the
    // service heard of it above, in the ended session's name.
    if (const auto& call = media().direct_call; call && call->record.session_generation == session->rest.generation)
        leave_direct_voice(shared_from_this());
    // A call left while the session still held (the shutdown's leave runs before its
    // sign-out) told the service on its own: it gets the same while before the logout.
    std::optional<base::TaskHandle<void>> left_call = std::exchange(media().direct_leave, std::nullopt);
    // Bounded, so that a service that does not answer holds the sign-out no more than
    // that; a withdrawal or leave still out then is given up before the logout.
    for (auto* told : {&withdrawal, &call_leave, &left_call}) {
        if (!*told) continue;
        const auto left =
            std::max(withdraw_bound - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
        if (!co_await (*told)->join_for(left)) (*told)->cancel();
    }
    RestHandle rest = session->rest;
    if (tell_server) {
        const auto token = rest.token;
        auto reply = co_await rest_send(std::move(rest), "POST", "/v1/auth/logout");
        if (!reply)
            base::logger("client_core::client")
                ->info("server logout failed (the token expires on its own): {}",
                       server_error_for_log(reply.error(), token));
    }
    // A session begun meanwhile (without waiting its turn) owns the state from here on:
    // nothing of it is cleared.
    if (current_session()) co_return;
    outbox_.fail_all_signed_out();
    store_.with([](Store& store) { store.clear(); });
    account_.clear_documents();
    clear_pending_read_acks();
    session_.set_offline();
    emit(ClientEvent::connection(session_.connection()));
    emit(ClientEvent::snapshot(snapshot()));
    if (clear_stored) clear_stored_session();
}

void Client::apply_ready(std::uint64_t generation, m::User user, m::StatusSetting status, std::vector<m::DmChannel> dms,
                         std::vector<m::Relationship> relationships, std::vector<m::ReadState> read_states,
                         std::vector<m::GuildSnapshot> guilds) {
    if (!is_current_session(generation)) return;
    base::logger("client_core::client")->info("session ready with {} guild(s)", guilds.size());
    const bool user_changed = store_.with([&](Store& store) {
        const bool changed = !store.me || !(*store.me == user);
        store.me = user;
        store.status = status;
        store.dms = std::move(dms);
        store.replace_relationships(std::move(relationships));
        store.replace_read_states(std::move(read_states));
        store.replace_all_guilds(std::move(guilds));
        (void)store.take_changed_read_states();
        return changed;
    });
    if (user_changed) {
        if (auto session = current_session()) store_session(session->server_url, session->token, user, true);
    }
    emit(ClientEvent::snapshot(snapshot()));
}

void Client::apply_guild_snapshot(std::uint64_t generation, m::GuildSnapshot snapshot_,
                                  std::optional<std::uint64_t> tags_asked_at) {
    if (!is_current_session(generation)) return;
    store_.with([&](Store& store) { store.replace_guild(snapshot_, tags_asked_at); });
    const auto guild_id = snapshot_.guild.id;
    emit(ClientEvent::guild(std::move(snapshot_)));
    emit_read_state_changes();
    voice_backend().on_guild_snapshot_applied(shared_from_this(), guild_id);
}

void Client::emit_read_state_changes() {
    auto changed = store_.take_changed_read_states();
    for (auto& state : changed) emit(ClientEvent::read_state(std::move(state)));
}

void Client::read_state_acknowledged(std::uint64_t generation, m::ReadState state) {
    read_acks_.acknowledged(generation, std::move(state));
}

void Client::ack_own_message(const m::Message& message) { outbox_.ack_own_message(message); }

namespace {
// What a room still held at shutdown may take to close before the shutdown goes on.
constexpr std::chrono::milliseconds held_room_close_limit{5000};
}  // namespace

asio::awaitable<void> Client::shutdown() {
    // The shutdown outlives a caller that stops waiting for it (a held room's close may
    // take its whole bound): the client stays until it has ended.
    const auto self = shared_from_this();
    voice_backend().end_voice_waits();
    const auto generation = session_.current_generation();
    if (generation) {
        using namespace asio::experimental::awaitable_operators;
        // The voice channel is left at once, beside the read states' last acks: the
        // caller gives the whole shutdown 3 s, and a leave queued behind 2 s of acks
        // could be cut off with the room's close, leaving the user listed in the
        // channel until the server's departure timeout.
        auto acks = ack_read_state(*generation, std::chrono::steady_clock::now() + std::chrono::seconds(2));
        if (hooks_.leave_voice_channel)
            (void)co_await (std::move(acks) && hooks_.leave_voice_channel(self));
        else
            (void)co_await std::move(acks);
        co_await sign_out(generation, false, false);
    } else if (hooks_.leave_voice_channel) {
        co_await hooks_.leave_voice_channel(self);
    }
    // A room no leave has closed (none ran, or its close outlasted the leave's bound)
    // closes here, while the runtime still runs: a close left to the release of the
    // last handle may be spawned on a runtime that has already ended, and never run.
    if (auto room = voice_backend().release_voice_room()) {
        auto closing = base::spawn(executor_, close_voice_room(std::move(room)));
        auto closed = co_await closing.join_for(held_room_close_limit);
        if (!closed && closed.error().kind == base::TaskError::Kind::timed_out)
            base::logger("client_core::voice")
                ->warn("closing voice room: {}", "the room did not close in time; going on");
    }
    // What came to wait while the client shut down waits no longer: the runtime ends.
    voice_backend().end_voice_waits();
    stop_voice_runtime();
    co_await flush_storage();
}

}  // namespace oru::client_core

namespace oru::client_core {

void Client::forget_guild(std::uint64_t generation, m::Snowflake guild_id) {
    if (!is_current_session(generation)) return;
    store_.with([&](Store& store) { store.remove_guild(guild_id); });
    emit(ClientEvent::gateway(m::make_event<m::EventKind::guildDelete>(m::GuildDelete{guild_id})));
}

}  // namespace oru::client_core
