#pragma once

// The peer-session engine that direct calls and direct shares are both built on: a
// session is one peer connection to one other member, named by an id (a call's pair
// id or a share's session id). Its parts: the command vocabulary both engines' tasks
// take, the one command task, the session's connection with its three observers,
// the remote candidates held until the session can take them (within bounds a peer
// cannot grow), the local and remote descriptions, the timers that come back as
// commands, and the engine made once on first use by a driver. Each engine keeps
// its own state and its own handlers; what the two share lives here only once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oru/base/channel.hpp"
#include "oru/base/log.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/base/task.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/model/voice/grants.hpp"
#include "oru/webrtc_binding/candidate_budget.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "oru/webrtc_binding/runtime.hpp"

namespace oru::media_engine::peer {

namespace asio = boost::asio;
namespace wb = oru::webrtc_binding;
using Clock = std::chrono::steady_clock;
using direct::CandidateInit;

// The commands every peer session takes; each engine adds its own beside them.
namespace cmd {
// The other end's offer: `peer` names the member (the sharer of a watched stream,
// the peer of a call's pair).
struct RemoteOffer {
    std::string peer;
    std::string sdp;
    std::vector<model::IceServer> ice_servers;
    std::uint64_t session = 0;
};
struct RemoteAnswer {
    std::string sdp;
    std::uint64_t session = 0;
};
// One `CandidateInit` as JSON, as it travels.
struct RemoteCandidate {
    std::string candidate;
    std::uint64_t session = 0;
};
struct EndSession {
    std::uint64_t session = 0;
};
struct ConnectionState {
    std::uint64_t session = 0;
    wb::PeerConnectionState state = wb::PeerConnectionState::New;
};
// The connection deadline of one attempt: an engine that numbers its attempts
// ignores the deadline of an older one.
struct ConnectTimeout {
    std::uint64_t session = 0;
    std::uint64_t generation = 0;
};
struct RemoteTrack {
    wb::TrackEvent event;
    std::uint64_t session = 0;
};
// Answered once every command sent before it was applied.
struct Flush {
    std::shared_ptr<base::OneshotSender<bool>> reply;
};
}  // namespace cmd

// What a peer can make an engine hold before a session takes candidates is bounded:
// the candidates per unknown session id, the unknown ids holding candidates, and a
// session's own queue before its remote description.
constexpr std::size_t early_candidate_limit = 64;
constexpr std::size_t early_session_limit = 64;
// An unknown id whose session has not come this long after its first candidate will
// not come (every session connects or fails well within it): its slot may go to a new
// id once all slots are taken, so ids that never open cannot hold them for good.
constexpr std::chrono::seconds early_session_lifetime{60};
constexpr std::size_t pending_candidate_limit = 256;
// And once it takes them: the library's work per candidate grows with those it was
// given (and blocks whoever calls it meanwhile), across ICE restarts too, so a peer's
// flood is cut at a call's worth per ICE generation, at the connection's budget over
// all generations, and at what one connection may take in its life.
constexpr std::size_t remote_candidate_limit = 64;

// A session's own side of the candidates.
struct SessionCandidates {
    std::vector<CandidateInit> pending;
    bool remote_description_set = false;
    wb::RemoteCandidateBudget budget{{.per_generation = remote_candidate_limit, .burst = remote_candidate_limit}};
    // The fingerprints of the last remote description the connection took: the peer's
    // offer with others comes from a fresh connection of its own.
    std::string remote_fingerprints;

    // Whether another ICE generation still finds a whole generation's room in what the
    // connection may take in its life; without it, a fresh connection replaces it.
    [[nodiscard]] bool room_for_restart() const {
        return wb::RemoteCandidateBudget::room_for_restart(budget.limits(), budget.taken());
    }
};

// Candidates of session ids that have no session yet. Used under the engine's lock.
class EarlyCandidates {
public:
    // Holds `candidate` for `session`, or drops it past the bounds.
    void hold(std::uint64_t session, CandidateInit candidate, Clock::time_point now = Clock::now());
    [[nodiscard]] std::vector<CandidateInit> take(std::uint64_t session);
    void erase(std::uint64_t session) { by_session_.erase(session); }
    void clear() { by_session_.clear(); }
    [[nodiscard]] std::size_t count(std::uint64_t session) const;

private:
    struct Held {
        Clock::time_point first;
        std::vector<CandidateInit> candidates;
    };
    std::unordered_map<std::uint64_t, Held> by_session_;
};

// Where an arriving candidate goes, under the engine's lock: held early (no session),
// queued (no remote description yet), dropped past a bound, or to be added now (true:
// the caller adds it to the session's connection once the lock is released).
[[nodiscard]] bool admit_candidate(EarlyCandidates& early, SessionCandidates* session, std::uint64_t id,
                                   CandidateInit& candidate, Clock::time_point now = Clock::now());
// Under the engine's lock, once the session's remote description `remote_sdp` is set:
// the candidates to add now, the early ones first, within what is left of the bound.
// New ICE credentials (an ICE restart) start a new generation, within the budget;
// `restart_asked`: the description answers this side's own restart, whose candidates
// find the budget full.
[[nodiscard]] std::vector<CandidateInit> release_candidates(EarlyCandidates& early, SessionCandidates& session,
                                                            std::uint64_t id, std::string_view remote_sdp,
                                                            Clock::time_point now = Clock::now(),
                                                            bool restart_asked = false);
// Under the engine's lock, before remote description `remote_sdp` goes to the session's
// connection: the description to give it, without the candidates it lists past the
// session's budget (their count logged). `restart_asked`: it answers this side's own
// restart, whose candidates find the budget full.
[[nodiscard]] std::string described_candidates(SessionCandidates& session, std::uint64_t id, std::string remote_sdp,
                                               Clock::time_point now = Clock::now(), bool restart_asked = false);
// Under the engine's lock, before a remote offer goes to the session's connection:
// whether it may, by the bound of the peer's ICE restarts (a refusal is logged).
[[nodiscard]] bool admit_remote_offer(SessionCandidates& session, std::uint64_t id, std::string_view remote_sdp,
                                      Clock::time_point now = Clock::now());
// The same for a remote offer from a fresh connection of the peer's (another
// certificate), which would replace the session's connection: it draws on the same
// bound as the peer's ICE restarts.
[[nodiscard]] bool admit_fresh_offer(SessionCandidates& session, std::uint64_t id,
                                     Clock::time_point now = Clock::now());
// Adds them one by one; a refused one does not stop the others.
asio::awaitable<void> add_candidates(wb::PeerConnection connection, std::uint64_t id,
                                     std::vector<CandidateInit> candidates);

// The first SSRC that the encodings name.
[[nodiscard]] std::optional<std::uint32_t> ssrc_of(const wb::RtpParameters& parameters);

// The session's connection with its three observers: local candidates go to
// `send_candidate` as JSON, state changes and remote tracks come back as commands.
// Made on the library's signalling thread: the caller's executor never waits for it.
[[nodiscard]] asio::awaitable<std::expected<wb::PeerConnection, std::string>> open_connection_with(
    wb::PeerConnectionFactory factory, wb::RtcConfiguration configuration,
    std::function<void(std::string)> send_candidate, std::function<void(wb::PeerConnectionState)> on_state,
    std::function<void(wb::TrackEvent)> on_track);
template <class Command, class Listener>
[[nodiscard]] asio::awaitable<std::expected<wb::PeerConnection, std::string>> open_connection(
    wb::PeerConnectionFactory factory, wb::RtcConfiguration configuration, std::shared_ptr<Listener> listener,
    base::ChannelSender<Command> commands, std::uint64_t session) {
    std::weak_ptr<Listener> weak = listener;
    // Made, then awaited: g++ 12 destroys a temporary argument of a coroutine twice when
    // the call sits in a co_await expression.
    std::function<void(std::string)> send_candidate = [weak, session](std::string candidate) {
        if (auto l = weak.lock()) l->send_candidate(session, std::move(candidate));
    };
    std::function<void(wb::PeerConnectionState)> on_state = [commands, session](wb::PeerConnectionState state) {
        (void)commands.send(Command{cmd::ConnectionState{session, state}});
    };
    std::function<void(wb::TrackEvent)> on_track = [commands, session](wb::TrackEvent event) {
        (void)commands.send(Command{cmd::RemoteTrack{std::move(event), session}});
    };
    auto opening = open_connection_with(std::move(factory), std::move(configuration), std::move(send_candidate),
                                        std::move(on_state), std::move(on_track));
    co_return co_await std::move(opening);
}
// Takes the observers off and closes the connection on the library's thread, where this
// copy is let go of too: nothing of it calls back, and the caller never waits.
void close_connection(wb::PeerConnection connection);

// Makes the local description (an offer with `offer`'s options, else an answer),
// rewritten by `rewrite`, and sets it; the SDP as set, or the error's text.
asio::awaitable<std::expected<std::string, std::string>> local_description(
    const wb::PeerConnection& connection, std::optional<wb::OfferOptions> offer,
    const std::function<std::string(std::string_view)>& rewrite);
// Sets the peer's description; one with more media sections than a connection takes
// never reaches the library, and the error says so.
asio::awaitable<std::expected<void, std::string>> remote_description(const wb::PeerConnection& connection,
                                                                     const std::string& sdp, wb::SdpType type);

// The SDP's lines, each with its own terminator.
[[nodiscard]] std::vector<std::string_view> sdp_lines(std::string_view sdp);
[[nodiscard]] std::string_view without_line_end(std::string_view line);
// An "a=fmtp:" line (without its terminator) with each of `parameters` ("key=value")
// appended whose key it does not name yet; keys are compared as written.
[[nodiscard]] std::string with_fmtp_parameters(std::string_view line, std::span<const std::string_view> parameters);
// Whether the line is the format line of one of the payload types.
[[nodiscard]] bool is_fmtp_of(std::string_view line, const std::vector<std::string>& payload_types);

template <class Command>
asio::awaitable<void> send_after(base::ChannelSender<Command> commands, std::chrono::milliseconds after,
                                 Command command) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::use_awaitable);
    (void)commands.send(std::move(command));
}
// Sends `command` after `after` on the engine's executor; a closed channel drops it.
template <class Command>
void send_later(const asio::any_io_executor& executor, base::ChannelSender<Command> commands,
                std::chrono::milliseconds after, Command command, const char* target, const char* what) {
    (void)base::spawn_detached(executor, send_after(std::move(commands), after, std::move(command)), target, what);
}

// Handlers as one callable, one per kind of command.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

inline asio::awaitable<void> nothing_to_wait() { co_return; }

// Applies one command with its handler: `handle(command)` for its kind, a coroutine
// or a plain function for work that never waits; a flush is answered here.
template <class Command, class Handle>
asio::awaitable<void> apply_with(Command command, Handle handle) {
    const auto start = [&handle](auto& c) -> asio::awaitable<void> {
        using Kind = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<Kind, cmd::Flush>) {
            (void)std::move(*c.reply).send(true);
            return nothing_to_wait();
        } else if constexpr (std::is_void_v<decltype(handle(std::move(c)))>) {
            handle(std::move(c));
            return nothing_to_wait();
        } else {
            return handle(std::move(c));
        }
    };
    auto applying = std::visit(start, command);
    co_await std::move(applying);
}

// The engine's one command task: the commands in order, each applied to the end
// before the next; it ends when the channel closes or the engine is gone.
template <class Engine, class Command>
asio::awaitable<void> command_loop(std::weak_ptr<Engine> weak, base::ChannelReceiver<Command> commands,
                                   asio::awaitable<void> (*apply)(Engine&, Command)) {
    for (;;) {
        auto next = co_await commands.receive();
        if (!next) co_return;
        auto engine = weak.lock();
        if (!engine) co_return;
        co_await apply(*engine, std::move(*next));
    }
}

// What both engines are: the executor their tasks run on, their timings, the
// library's factory, the listener that sends their signals out, the state behind
// the one lock, and the sending end of the command channel.
template <class Command, class Listener, class State, class Timings>
class SessionEngine {
public:
    SessionEngine(asio::any_io_executor executor_, wb::PeerConnectionFactory factory_,
                  std::shared_ptr<Listener> listener_, Timings timings_, base::ChannelSender<Command> commands_)
        : executor(std::move(executor_)),
          timings(timings_),
          factory(std::move(factory_)),
          listener(std::move(listener_)),
          state(std::make_shared<State>()),
          commands(std::move(commands_)) {}

    void send(Command command) { (void)commands.send(std::move(command)); }

    asio::any_io_executor executor;
    Timings timings;
    wb::PeerConnectionFactory factory;
    std::shared_ptr<Listener> listener;
    std::shared_ptr<State> state;
    base::ChannelSender<Command> commands;
};

// Makes an engine and spawns its command task on `executor`.
template <class Engine, class Command, class Listener, class Timings>
[[nodiscard]] std::shared_ptr<Engine> start_engine(asio::any_io_executor executor, wb::PeerConnectionFactory factory,
                                                   std::shared_ptr<Listener> listener, Timings timings,
                                                   asio::awaitable<void> (*apply)(Engine&, Command), const char* target,
                                                   const char* what) {
    auto [sender, receiver] = base::make_channel<Command>();
    auto engine =
        std::make_shared<Engine>(executor, std::move(factory), std::move(listener), timings, std::move(sender));
    (void)base::spawn_detached(executor, command_loop<Engine, Command>(engine, std::move(receiver), apply), target,
                               what);
    return engine;
}

// Completes when every command sent to the engine before it was applied.
template <class Engine>
asio::awaitable<void> flush(Engine& engine) {
    auto [sender, receiver] = base::make_oneshot<bool>();
    engine.send(cmd::Flush{std::make_shared<base::OneshotSender<bool>>(std::move(sender))});
    (void)co_await receiver.receive();
}

// A driver's engine: made once on first use on the process's WebRTC runtime; a
// runtime without a factory is reported once and leaves none. Concurrent first calls
// wait for the one that makes it.
template <class Engine>
class EngineSlot {
public:
    // Log lines go to `target`, named by `label`.
    EngineSlot(const char* target, const char* label) : target_(target), label_(label) {}

    // The engine, made by `make` (given the runtime's factory; none: not now) when
    // there is none yet.
    std::shared_ptr<Engine> get(const std::function<std::shared_ptr<Engine>(wb::PeerConnectionFactory)>& make) {
        std::lock_guard lock(mutex_);
        if (engine_ || failed_) return engine_;
        auto runtime = wb::Runtime::global();
        auto handle = runtime ? (*runtime)->peer_connection_factory() : nullptr;
        if (!handle) {
            failed_ = true;
            base::logger(target_)->warn("{}: no engine: {}", label_,
                                        runtime ? std::string("no peer-connection factory") : runtime.error());
            return nullptr;
        }
        engine_ = make(wb::PeerConnectionFactory(handle));
        if (engine_) runtime_ = *runtime;
        return engine_;
    }
    // The engine once made; this never makes one.
    std::shared_ptr<Engine> existing() {
        std::lock_guard lock(mutex_);
        return engine_;
    }

private:
    const char* target_;
    const char* label_;
    std::mutex mutex_;
    std::shared_ptr<wb::Runtime> runtime_;
    std::shared_ptr<Engine> engine_;
    bool failed_ = false;
};

}  // namespace oru::media_engine::peer
