/*
 * Serves the gateway's WebSocket connections and the sessions that outlive them. A connection
 * reads frames in its run loop, while one coroutine writes its queue and another watches its
 * heartbeats; identify creates a session in the hub and resume attaches an existing one. The hub
 * numbers events per session, keeps them for replay and hands them to the connection, if there is
 * one. It also counts live connections per user and tells others when the shown presence changes.
 * Connections own their session, while sessions point back weakly, so a lost connection leaves its
 * session resumable. Nothing here locks: the code relies on running on one thread, with other work
 * getting in only at a co_await.
 */
#include "gateway.hpp"

#include "oru/base/task.hpp"
#include "app.hpp"
#include "gateway_conn.hpp"
#include "store.hpp"

#include "oru/base/log.hpp"
#include "oru/codec/gateway/frames.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/json/writer.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/model/common/api_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace oru::chat {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
// Errors come back as the first element of a tuple instead of being thrown, so each await must
// look at its error code or ignore it on purpose.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Close codes this service uses; the client reads them as its connection rules say.
constexpr std::uint16_t close_not_authenticated = 4003;  // a frame before identify: identify afresh
constexpr std::uint16_t close_auth_failed = 4004;        // bad token: the session ends
constexpr std::uint16_t close_session_timeout = 4009;    // no heartbeat in time: reconnect

// One client's socket. Its coroutines each hold a shared pointer to it, so it lives until the last
// of them returns, even after drop. Other code only queues frames or sets flags; writer does the
// sending.
class GatewayConnection : public std::enable_shared_from_this<GatewayConnection> {
public:
    GatewayConnection(App& app, beast::tcp_stream stream)
        : app_(app), ws_(std::move(stream)), signal_(ws_.get_executor()), watchdog_(ws_.get_executor()) {
        // The timer never runs out by itself: it serves as a wake-up call, and cancelling it makes
        // writer look at the queue and flags again.
        signal_.expires_at(asio::steady_timer::time_point::max());
    }

    // `counted`: the frame counts towards how far the client is behind. Frames
    // replayed on a resume do not: they are bounded by the session's own buffer.
    void send(std::string frame, bool counted = true) {
        if (dead_) return;
        // A client that reads slower than it is sent to would hold ever more memory
        // here: past the limit its connection goes, and it resumes from the session.
        if (counted && queued_bytes_ + frame.size() > app_.config.send_queue_limit) {
            base::logger("chat_server::gateway")->warn("gateway: dropping a connection {} bytes behind", queued_bytes_);
            app_.hub->count_dropped_behind();
            drop();
            return;
        }
        if (counted) queued_bytes_ += frame.size();
        out_.push_back({std::move(frame), counted});
        signal_.cancel();
    }
    // Only notes the code and reason and wakes writer, which sends what is already queued first.
    // The first call wins; later ones change nothing. A WebSocket close frame has room for 123
    // bytes of reason.
    void close(std::uint16_t code, std::string reason) {
        if (closing_ || dead_) return;
        closing_ = true;
        close_reason_.code = code;
        close_reason_.reason = reason;
        signal_.cancel();
    }
    // The hub ended this connection's session: the client connects again and, not
    // finding the session, identifies afresh.
    void end_session() { close(close_session_timeout, "session ended"); }
    // Ends the connection without a close frame, as a lost network would.
    void drop() {
        if (dead_) return;
        dead_ = true;
        // Errors are ignored because the socket may be gone already. Closing it makes the pending
        // read fail, which leads run to finish, where the session and the hub are tidied up.
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
        signal_.cancel();
        watchdog_.cancel();
    }
    std::shared_ptr<GatewaySession> session;

    asio::awaitable<void> run(beast::http::request<beast::http::empty_body> req) {
        // Keeps the object alive while this coroutine is suspended, whatever the caller does with
        // its own pointer.
        auto self = shared_from_this();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // Clients send small frames (identify, resume, heartbeats, presence).
        ws_.read_message_max(64 * 1024);
        auto [ec] = co_await ws_.async_accept(req, tuple_awaitable);
        if (ec) co_return;
        ws_.text(true);
        app_.hub->attach(self);
        // Set before the watch starts, so the client's time counts from the handshake and not from
        // the clock's zero point.
        last_heartbeat_ = std::chrono::steady_clock::now();
        // Queued before writer exists; writer finds it in the queue on its first look, so hello is
        // the first frame out.
        send(fmt_hello());
        (void)base::spawn_detached(ws_.get_executor(), writer(self), "chat_server::gateway", "a connection's writer");
        (void)base::spawn_detached(ws_.get_executor(), watch_heartbeats(self), "chat_server::gateway",
                                   "a connection's heartbeat watch");
        beast::flat_buffer buffer;
        while (!dead_) {
            auto [rec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
            // A close by the peer, a lost network and our own drop all end here as a read error.
            if (rec) break;
            std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            // A failure in one frame must not escape the coroutine: it costs this client its
            // connection, and finish still runs.
            try {
                handle(text);
            } catch (const DbError& e) {
                base::logger("chat_server::gateway")->error("gateway: database failure: {}", e.message);
                close(4000, "internal error");
            } catch (const ReplyError&) {
                close(4000, "internal error");
            } catch (const std::exception& e) {
                base::logger("chat_server::gateway")->error("gateway: frame failed: {}", e.what());
                close(4000, "internal error");
            }
        }
        finish();
    }

private:
    // Runs once, after the read loop. It takes the connection out of the presence count, stops the
    // other two coroutines and detaches the session.
    void finish() {
        if (counted_ && session) {
            // Cleared before the call, so this connection is taken off its user's count only once.
            counted_ = false;
            try {
                // Announcing the change may query the database and throw; that is swallowed so
                // that the detaching below still happens.
                app_.hub->session_went_away(session->user_id);
            } catch (const std::exception&) {}
        }
        dead_ = true;
        signal_.cancel();
        watchdog_.cancel();
        if (session) {
            auto current = session->connection.lock();
            // Another connection may hold the session by now; only its current holder may mark it
            // detached.
            if (current.get() == this) {
                // Reset here and not left to the destructor: writer or the watch may keep this
                // object alive a little longer, and the hub takes an expired pointer to mean
                // nobody is connected. The time noted next starts the ten minutes in which the
                // session can be resumed.
                session->connection.reset();
                session->detached_at = std::chrono::steady_clock::now();
            }
        }
        app_.hub->detach(this);
    }

    std::string fmt_hello() const {
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("op");
        w.string("hello");
        w.key("d");
        w.begin_object();
        w.key("heartbeatIntervalMs");
        w.u64(app_.config.heartbeat_interval_ms);
        w.end_object();
        w.end_object();
        return out;
    }

    // A frame with only an op. The name is inserted without escaping, so it must be plain text.
    static std::string bare(std::string_view op) { return std::string("{\"op\":\"") + std::string(op) + "\"}"; }

    static std::string invalid_session(bool resumable) {
        return std::string("{\"op\":\"invalidSession\",\"d\":{\"resumable\":") + (resumable ? "true" : "false") + "}}";
    }

    // The only coroutine that writes messages, because Beast allows one write at a time on a
    // stream. The self parameter keeps the connection alive for as long as this runs.
    asio::awaitable<void> writer([[maybe_unused]] std::shared_ptr<GatewayConnection> self) {
        for (;;) {
            // The conditions are checked again after each wake-up, since the timer says only that
            // something changed. No signal is lost between check and wait, as nothing else runs
            // until the co_await.
            while (out_.empty() && !closing_ && !dead_) {
                co_await signal_.async_wait(tuple_awaitable);
            }
            if (dead_) co_return;
            if (!out_.empty()) {
                // Moved into a local because the write only refers to the bytes, and they must
                // stay put until it completes.
                auto [frame, counted] = std::move(out_.front());
                out_.pop_front();
                auto [ec, n] = co_await ws_.async_write(asio::buffer(frame), tuple_awaitable);
                // Bytes count until they are written, so a frame stuck in the socket still weighs
                // on the limit. The min keeps the unsigned total from wrapping below zero.
                if (counted) queued_bytes_ -= std::min(queued_bytes_, frame.size());
                if (ec) {
                    dead_ = true;
                    co_return;
                }
                continue;
            }
            // Reached only with an empty queue, so the frames queued before the close arrive ahead
            // of it.
            co_await ws_.async_close(close_reason_, tuple_awaitable);
            co_return;
        }
    }

    // A client that stops beating for two intervals is gone; its session stays
    // resumable.
    asio::awaitable<void> watch_heartbeats([[maybe_unused]] std::shared_ptr<GatewayConnection> self) {
        auto interval = std::chrono::milliseconds(app_.config.heartbeat_interval_ms);
        while (!dead_) {
            watchdog_.expires_after(interval);
            co_await watchdog_.async_wait(tuple_awaitable);
            if (dead_) co_return;
            // With the default 41,250 ms the allowance is 83.5 s, looked at once per interval. A
            // client that never beats passes the checks at 41.25 s and 82.5 s and is closed at the
            // one at 123.75 s.
            if (std::chrono::steady_clock::now() - last_heartbeat_ > 2 * interval + 1s) {
                close(close_session_timeout, "session timed out");
                co_return;
            }
        }
    }

    // Returns the token's user, or closes the connection with the error body as the reason. The
    // hash goes to the caller because identify stores it in the session, where revoke_token looks
    // for it.
    std::optional<model::Snowflake> check_token(std::string_view token, std::string& hash) {
        auto user = app_.user_for_token(token, &hash);
        if (!user) {
            auto body = json::to_text(model::api_error_to_body(model::ApiError::Unauthorized{}));
            close(close_auth_failed, body);
        }
        return user;
    }

    // Dispatches one client frame. Undecodable frames and other ops are ignored, not punished;
    // heartbeats are answered even before identify.
    void handle(std::string_view text) {
        auto frame = codec::read_gateway_frame(text);
        if (!frame) {
            base::logger("chat_server::gateway")
                ->debug("gateway: ignoring undecodable frame: {}", frame.error().text());
            return;
        }
        switch (frame->op) {
            case codec::GatewayOp::heartbeat:
                last_heartbeat_ = std::chrono::steady_clock::now();
                if (!app_.control.withhold_heartbeat_acks) send(bare("heartbeatAck"));
                return;
            case codec::GatewayOp::identify: {
                // A connection takes one session; a second identify or resume is ignored.
                if (session) return;
                const auto* d = std::get_if<json::Value>(&frame->payload);
                const json::Value* token = d && d->is_object() ? d->find("token") : nullptr;
                std::string hash;
                auto user = check_token(token && token->is_string() ? std::string_view(token->as_string()) : "", hash);
                if (!user) return;
                identify(*user, hash);
                return;
            }
            case codec::GatewayOp::resume: {
                if (session) return;
                // std::get throws when the payload is not a Resume; run catches that and closes
                // the connection.
                const auto& r = std::get<model::Resume>(frame->payload);
                std::string hash;
                auto user = check_token(r.token.value, hash);
                if (!user) return;
                resume(*user, r);
                return;
            }
            case codec::GatewayOp::updatePresence: {
                if (!session) {
                    close(close_not_authenticated, "not identified");
                    return;
                }
                const auto* d = std::get_if<json::Value>(&frame->payload);
                if (!d || !d->is_object()) return;
                // Fields that are missing, of the wrong type or an unknown status stay unset, and
                // set_presence leaves those parts as they were.
                std::optional<bool> idle;
                std::optional<std::string> status;
                if (const auto* i = d->find("idle"); i && i->kind() == json::Value::Kind::boolean) idle = i->as_bool();
                if (const auto* st = d->find("status"); st && st->is_string()) {
                    const auto& v = st->as_string();
                    if (v == "online" || v == "idle" || v == "doNotDisturb" || v == "invisible") status = v;
                }
                app_.hub->set_presence(session->user_id, idle, status);
                return;
            }
            default: return;
        }
    }

    // Creates the session and sends the account's starting state as one ready frame, then a
    // snapshot of each guild.
    void identify(model::Snowflake user_id, const std::string& hash) {
        auto user = load_user(app_, user_id);
        if (!user) {
            close(close_auth_failed, json::to_text(model::api_error_to_body(model::ApiError::Unauthorized{})));
            return;
        }
        session = app_.hub->create_session(user_id, hash);
        // Must be set before the dispatches below, which reach this client only through the
        // session's connection.
        session->connection = weak_from_this();
        auto guilds = guilds_of(app_, user_id);
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("op");
        w.string("ready");
        w.key("d");
        w.begin_object();
        w.key("sessionId");
        w.string(session->id);
        w.key("user");
        json::Codec<model::User>::write(w, *user);
        w.key("guilds");
        w.begin_array();
        for (const auto& g : guilds) json::Codec<model::Guild>::write(w, g);
        w.end_array();
        w.key("status");
        w.string("online");
        w.key("dms");
        w.begin_array();
        for (const auto& dm : dms_of(app_, user_id)) json::Codec<model::DmChannel>::write(w, dm);
        w.end_array();
        w.key("relationships");
        w.begin_array();
        for (const auto& r : relationships_of(app_, user_id, false)) json::Codec<model::Relationship>::write(w, r);
        w.end_array();
        auto blocked = relationships_of(app_, user_id, true);
        if (!blocked.empty()) {
            w.key("blocked");
            w.begin_array();
            for (const auto& r : blocked) json::Codec<model::Relationship>::write(w, r);
            w.end_array();
        }
        auto states = read_states_of(app_, user_id);
        if (!states.empty()) {
            w.key("readStates");
            w.begin_array();
            for (const auto& s : states) json::Codec<model::ReadState>::write(w, s);
            w.end_array();
        }
        w.end_object();
        w.end_object();
        // Sent directly, so ready takes no sequence number and is not kept for replay; the
        // guildCreate events after it are numbered and can be resumed.
        send(std::move(out));
        // The ready names the guilds; their snapshots follow as guildCreate dispatches.
        for (const auto& g : guilds)
            app_.hub->dispatch_to(*session, "guildCreate", json::to_text(guild_snapshot(app_, g.id, user_id)));
        counted_ = true;
        app_.hub->session_went_live(user_id);
    }

    // Attaches this connection to an existing session and replays what the client missed. When
    // that is impossible the socket stays open without a session, so the client can identify on
    // it.
    void resume(model::Snowflake user_id, const model::Resume& r) {
        auto s = app_.hub->find_session(r.session_id);
        bool ok = s && s->user_id == user_id && r.last_seq <= s->seq;
        if (ok && r.last_seq < s->seq) {
            // The buffer must reach back to the first missed event. With events 6 to 10 kept, a
            // client that saw 5 needs 6 and can resume; one that saw 4 needs 5 and cannot. A
            // client that saw 10 needs nothing, so an empty buffer does not matter to it.
            ok = !s->buffer.empty() && s->buffer.front().first <= r.last_seq + 1;
        }
        if (!ok) {
            send(invalid_session(false));
            return;
        }
        if (auto old = s->connection.lock(); old && old.get() != this) {
            // The old connection gives up the session before it is dropped, so its finish neither
            // marks the session detached nor lowers the user's count a second time.
            old->session.reset();
            if (old->counted_) {
                old->counted_ = false;
                app_.hub->session_went_away(user_id);
            }
            old->drop();
        }
        session = s;
        session->connection = weak_from_this();
        // Nothing suspends between here and the end, so no new event can slip in among the
        // replayed ones, and resumed follows the last of them.
        for (const auto& [seq, frame] : s->buffer)
            if (seq > r.last_seq) send(frame, false);
        send(bare("resumed"));
        counted_ = true;
        app_.hub->session_went_live(user_id);
    }

    App& app_;
    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer signal_;
    asio::steady_timer watchdog_;
    std::deque<std::pair<std::string, bool>> out_;  // frames, and whether they count
    std::size_t queued_bytes_ = 0;                  // counted frames in `out_` and being written
    // A close frame is due once the queue is empty.
    bool closing_ = false;
    // Nothing more is sent; each coroutine ends when it sees this.
    bool dead_ = false;
    websocket::close_reason close_reason_;
    std::chrono::steady_clock::time_point last_heartbeat_;

public:
    bool counted_ = false;  // this connection counts towards its user's presence
};

asio::awaitable<void> serve_gateway(App& app, beast::tcp_stream stream,
                                    beast::http::request<beast::http::empty_body> req) {
    auto conn = std::make_shared<GatewayConnection>(app, std::move(stream));
    co_await conn->run(std::move(req));
}

// ---- The hub ----------------------------------------------------------------------

GatewayHub::~GatewayHub() = default;

namespace {
// Builds the text by hand: d must already be JSON, and event goes in unescaped.
std::string dispatch_frame(std::uint64_t seq, std::string_view event, std::string_view d) {
    std::string out;
    out.reserve(64 + d.size());
    out += "{\"op\":\"dispatch\",\"d\":{\"seq\":";
    out += std::to_string(seq);
    out += ",\"event\":{\"t\":\"";
    out += event;
    out += "\",\"d\":";
    out += d;
    out += "}}}";
    return out;
}
}  // namespace

// Numbers the event, keeps it for resuming and passes it to the connection if there is one. If
// send drops a slow client, the kept copy lets it resume.
void GatewayHub::dispatch_to(GatewaySession& s, std::string_view event, std::string_view d) {
    auto frame = dispatch_frame(++s.seq, event, d);
    // A forgotten session has left the hub's byte total; buffering for it again would add bytes
    // that nobody takes off. Its connection still gets the frame until it closes.
    if (!s.ended) {
        s.buffer.emplace_back(s.seq, frame);
        s.buffer_bytes += frame.size();
        resume_bytes_ += frame.size();
        while (s.buffer.size() > app_.config.resume_buffer) {
            s.buffer_bytes -= s.buffer.front().second.size();
            resume_bytes_ -= s.buffer.front().second.size();
            s.buffer.pop_front();
        }
    }
    if (auto c = s.connection.lock()) c->send(std::move(frame));
    // Comes last because it may forget sessions, this one included. The caller must hold a shared
    // pointer to the session across the call.
    if (resume_bytes_ > app_.config.resume_memory) shrink_resume_memory();
}

void GatewayHub::dispatch(const std::vector<model::Snowflake>& users, std::string_view event, std::string_view d) {
    expire_detached();
    // Targets are collected first, since dispatch_to can erase sessions and would upset a loop
    // over the map. Going by session also means a user listed twice gets the event once.
    std::vector<std::shared_ptr<GatewaySession>> targets;
    for (auto& [id, s] : sessions_)
        if (std::find(users.begin(), users.end(), s->user_id) != users.end()) targets.push_back(s);
    for (auto& s : targets) dispatch_to(*s, event, d);
}

void GatewayHub::dispatch_to_sign_in(model::Snowflake user, std::string_view token_hash, std::string_view event,
                                     std::string_view d) {
    expire_detached();
    std::vector<std::shared_ptr<GatewaySession>> targets;
    for (auto& [id, s] : sessions_)
        if (s->user_id == user && s->token_hash == token_hash) targets.push_back(s);
    for (auto& s : targets) dispatch_to(*s, event, d);
}

// The one way out of the map: it takes the session's bytes off the total, so resume_bytes_ stays
// the sum of all buffers. A connection may still hold the session object, hence the ended mark.
// Returns the next iterator for loops that erase.
GatewayHub::SessionMap::iterator GatewayHub::forget(SessionMap::iterator it) {
    auto& s = *it->second;
    resume_bytes_ -= s.buffer_bytes;
    s.buffer.clear();
    s.buffer_bytes = 0;
    s.ended = true;
    return sessions_.erase(it);
}

// Sessions whose connection has been gone for ten minutes can no longer be resumed.
void GatewayHub::expire_detached() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const auto& s = *it->second;
        // A session that was just created has no connection and no detach time yet; the zero time
        // keeps it from passing for one long gone.
        if (s.connection.expired() && s.detached_at != std::chrono::steady_clock::time_point{} &&
            now - s.detached_at > 10min)
            it = forget(it);
        else
            ++it;
    }
}

// Over the memory for resuming, sessions nobody is connected to go first, the
// longest gone first; then the oldest frames of the largest buffers (those
// sessions can still resume from a later point, or identify afresh).
void GatewayHub::shrink_resume_memory() {
    const auto cap = app_.config.resume_memory;
    while (resume_bytes_ > cap) {
        auto victim = sessions_.end();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            // Connected sessions are spared in this round. A detached one with an empty buffer
            // frees nothing, and the loop simply moves on to the next.
            if (!it->second->connection.expired()) continue;
            if (victim == sessions_.end() || it->second->detached_at < victim->second->detached_at) victim = it;
        }
        if (victim == sessions_.end()) break;
        forget(victim);
    }
    while (resume_bytes_ > cap) {
        // Chosen afresh after each removed frame, so the cutting moves on once another buffer is
        // the larger. Removing from the front keeps the rest consecutive, which resume relies on.
        GatewaySession* largest = nullptr;
        for (auto& [id, s] : sessions_)
            if (!largest || s->buffer_bytes > largest->buffer_bytes) largest = s.get();
        if (!largest || largest->buffer.empty()) break;
        largest->buffer_bytes -= largest->buffer.front().second.size();
        resume_bytes_ -= largest->buffer.front().second.size();
        largest->buffer.pop_front();
    }
}

// A user past their number of sessions loses the one they used least recently:
// one nobody is connected to if there is one, else the oldest connected one, whose
// client is told to connect again (and then identifies afresh).
void GatewayHub::make_room_for_session(model::Snowflake user) {
    for (;;) {
        std::size_t count = 0;
        auto detached = sessions_.end(), oldest = sessions_.end();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            const auto& s = *it->second;
            if (s.user_id != user) continue;
            ++count;
            if (s.connection.expired()) {
                if (detached == sessions_.end() || s.detached_at < detached->second->detached_at) detached = it;
            } else if (oldest == sessions_.end() || s.created_at < oldest->second->created_at) {
                oldest = it;
            }
        }
        // Leaves room for one more: with a limit of 10, a user holding 10 loses one and a user
        // holding 9 loses none. A limit of 0 works as 1, so past this line there is at least one
        // session to pick.
        if (count < std::max<std::size_t>(1, app_.config.sessions_per_user)) return;
        auto victim = detached != sessions_.end() ? detached : oldest;
        // Only queues a close, so the iterator stays valid for forget.
        if (auto c = victim->second->connection.lock()) c->end_session();
        forget(victim);
    }
}

// The new session has no connection; the caller sets it before anything is dispatched.
std::shared_ptr<GatewaySession> GatewayHub::create_session(model::Snowflake user, std::string token_hash) {
    expire_detached();
    make_room_for_session(user);
    auto s = std::make_shared<GatewaySession>();
    s->id = random_token(16);
    s->user_id = user;
    s->token_hash = std::move(token_hash);
    s->created_at = std::chrono::steady_clock::now();
    sessions_[s->id] = s;
    return s;
}

GatewayStats GatewayHub::stats() const {
    GatewayStats out;
    out.sessions = sessions_.size();
    out.connections = live_.size();
    out.resume_bytes = resume_bytes_;
    out.dropped_behind = dropped_behind_;
    return out;
}

std::shared_ptr<GatewaySession> GatewayHub::find_session(std::string_view id) {
    auto it = sessions_.find(std::string(id));
    return it == sessions_.end() ? nullptr : it->second;
}

std::vector<model::Snowflake> people_who_see(App& app, model::Snowflake user);

// What others see. No live connection or invisible gives offline; doNotDisturb outranks idleness,
// so an idle user who chose it still shows doNotDisturb. Idle shows whether it was chosen or
// reported by the client.
std::string_view GatewayHub::shown_status(model::Snowflake user) const {
    auto it = presence_.find(user);
    if (it == presence_.end() || it->second.live <= 0 || it->second.status == "invisible") return "offline";
    if (it->second.status == "doNotDisturb") return "doNotDisturb";
    if (it->second.idle || it->second.status == "idle") return "idle";
    return "online";
}

std::uint64_t GatewayHub::presence_version(model::Snowflake user) const {
    auto it = presence_.find(user);
    return it == presence_.end() ? 0 : it->second.version;
}

// Callers take the shown status before their change and pass it in. An invisible user going idle
// is offline both times, so nothing is sent.
void GatewayHub::publish_presence(model::Snowflake user, std::string_view before) {
    auto now = shown_status(user);
    if (now == before) return;
    // Raised before the JSON is built, so the update carries the new number. The clock is shared
    // by all users, so a user's later change has a higher version than the earlier ones.
    presence_[user].version = ++presence_clock_;
    // Others learn of it; the user's own client knows what it chose.
    auto audience = people_who_see(app_, user);
    std::erase(audience, user);
    dispatch(audience, "presenceUpdate", presence_json(user));
}

std::string GatewayHub::presence_json(model::Snowflake user) const {
    return "{\"userId\":\"" + std::to_string(user.value) + "\",\"status\":\"" + std::string(shown_status(user)) +
           "\",\"version\":" + std::to_string(presence_version(user)) + "}";
}

void GatewayHub::introduce_presence(model::Snowflake user, std::vector<model::Snowflake> audience) {
    // Offline, and so invisible, users are not introduced. The version is not raised, since this
    // only repeats the current state to new people.
    if (shown_status(user) == "offline") return;
    std::erase(audience, user);
    dispatch(audience, "presenceUpdate", presence_json(user));
}

// Counts connections, not users: a second device takes live from 1 to 2, the shown status stays
// the same and nobody is told.
void GatewayHub::session_went_live(model::Snowflake user) {
    std::string before(shown_status(user));
    presence_[user].live += 1;
    publish_presence(user, before);
}

void GatewayHub::session_went_away(model::Snowflake user) {
    std::string before(shown_status(user));
    auto& p = presence_[user];
    if (p.live > 0) p.live -= 1;
    // Idleness ends with the last connection, while the chosen status is kept for the next one.
    if (p.live == 0) p.idle = false;
    publish_presence(user, before);
}

void GatewayHub::set_presence(model::Snowflake user, std::optional<bool> idle, std::optional<std::string> status) {
    std::string before(shown_status(user));
    auto& p = presence_[user];
    if (idle) p.idle = *idle;
    if (status) p.status = *status;
    publish_presence(user, before);
}

void GatewayHub::drop_all() {
    // Loops over a copy, so a connection detaching meanwhile cannot disturb it.
    auto live = live_;
    for (auto& [p, w] : live)
        if (auto c = w.lock()) c->drop();
}

void GatewayHub::close_all(std::uint16_t code, std::string reason) {
    auto live = live_;
    for (auto& [p, w] : live)
        if (auto c = w.lock()) c->close(code, reason);
}

// Ends each session opened with this token, connected or not. Forgetting them as well as closing
// means they cannot be resumed.
void GatewayHub::revoke_token(std::string_view token_hash) {
    auto body = json::to_text(model::api_error_to_body(model::ApiError::Unauthorized{}));
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second->token_hash == token_hash) {
            if (auto c = it->second->connection.lock()) c->close(close_auth_failed, body);
            it = forget(it);
        } else {
            ++it;
        }
    }
}

}  // namespace oru::chat
