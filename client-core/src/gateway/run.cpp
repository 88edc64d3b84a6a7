// The gateway connection over a real websocket, the client core's side of the
// supervisor, the client description and the start hook.

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "oru/base/log.hpp"
#include "oru/base/whitespace.hpp"
#include "oru/base/task.hpp"
#include "oru/base/random.hpp"
#include "oru/base/select.hpp"
#include "oru/base/semaphore.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/gateway/guild_fetch.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "frame_reader.hpp"
#include "oru/client_core/requests.hpp"
#include "oru/net/websocket.hpp"
#include "gateway_log.hpp"

namespace oru::client_core {

namespace gw = gateway;
namespace m = oru::model;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<void> Client::on_gateway_session_ended(std::uint64_t generation, m::ClientError error) {
    auto session = session_.current();
    if (!session || session->generation != generation) co_return;
    // The session's end must not wait for the task that reports it.
    session->gateway_task.reset();
    const auto* api = error.api();
    const bool unauthorized = api && api->is<m::ApiError::Unauthorized>();
    co_await sign_out(generation, unauthorized, false);
    emit(ClientEvent::error(std::move(error)));
}

namespace gateway {

namespace {

double uniform() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

bool is_header_text(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b != 0x7F) || b == '\t';
    });
}

// From the machine's power supplies: a system battery makes a laptop, none a
// desktop; an unreadable supply list gives none.
std::optional<m::DeviceForm> detect_device_form() {
    std::error_code ec;
    const std::filesystem::path root = "/sys/class/power_supply";
    if (!std::filesystem::is_directory(root, ec)) return std::nullopt;
    bool battery = false;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        std::ifstream type(entry.path() / "type");
        std::string t;
        std::getline(type, t);
        if (t != "Battery") continue;
        std::ifstream scope(entry.path() / "scope");
        std::string s;
        std::getline(scope, s);
        if (s == "Device") continue;  // a mouse or headset battery
        battery = true;
    }
    if (ec) return std::nullopt;
    return battery ? m::DeviceForm::laptop : m::DeviceForm::desktop;
}

std::optional<m::DeviceForm> device_form() {
    static const std::optional<m::DeviceForm> form = [] {
        auto f = detect_device_form();
        base::logger("client_core::gateway::device")
            ->info("device form: {}", f ? fmt::format("Some({})", wire::wire_name(*f)) : std::string("None"));
        return f;
    }();
    return form;
}

// ---- The websocket -------------------------------------------------------------

struct Address {
    bool tls = false;
    std::string host, port, target;
};

[[nodiscard]] std::expected<Address, std::string> parse_address(const std::string& address) {
    auto url = boost::urls::parse_uri(address);
    if (!url) return std::unexpected(url.error().message());
    Address out;
    const auto scheme = url->scheme();
    if (scheme == "wss" || scheme == "https")
        out.tls = true;
    else if (scheme != "ws" && scheme != "http")
        return std::unexpected("unsupported scheme " + std::string(scheme));
    out.host = url->host();
    if (out.host.empty()) return std::unexpected(std::string("empty host"));
    out.port = url->has_port() ? std::string(url->port()) : (out.tls ? "443" : "80");
    out.target = std::string(url->encoded_path().empty() ? "/" : url->encoded_path());
    if (url->has_query()) out.target += "?" + std::string(url->encoded_query());
    return out;
}

std::string open_failure_text(const net::WsFailure& failure) {
    using Stage = net::WsFailure::Stage;
    switch (failure.stage) {
        case Stage::NoTlsSettings: return "TLS: " + failure.text;
        case Stage::HostName: return "TLS: bad host name";
        case Stage::Upgrade:
            if (failure.declined && failure.status != 0) return gateway_http_error_text(failure.status, failure.text);
            return gateway_http_error_text(std::nullopt, failure.text);
        default: return failure.text;
    }
}

// Connects and upgrades; the failure's text on failure.
asio::awaitable<std::expected<std::shared_ptr<Socket>, std::string>> open_socket(const Address& a,
                                                                                 const ClientPtr& client) {
    net::WsSettings settings;
    const std::string& user_agent = client->config().user_agent;
    if (!user_agent.empty() && is_header_text(user_agent)) settings.headers.push_back({"User-Agent", user_agent});
    settings.read_message_max = client->config().gateway_message_max;
    settings.text = true;
    // While a write waits, no frame is read and no heartbeat goes out, so the heartbeat
    // cannot notice a server that stopped taking our bytes. A write that moves nothing
    // for as long as the server may take to answer the connect or the hello is a lost
    // connection; the heartbeat interval the server chooses (tens of seconds) would
    // notice it only later, and a suspension's check (5 s) is a second chance after a
    // pause of the whole machine, not a bound on a busy network.
    settings.write_stall_timeout = client->config().connect_timeout;
    // The roots REST trusts, when it has its own.
    if (a.tls && client->http_client())
        settings.tls = std::static_pointer_cast<asio::ssl::context>(client->http_client()->tls_settings());
    net::WsTarget target{.tls = a.tls,
                         .host = a.host,
                         .port = a.port,
                         .resource = a.target,
                         .host_header = a.tls ? a.host : a.host + ":" + a.port};
    auto opened =
        co_await net::open_websocket(co_await asio::this_coro::executor, std::move(target), std::move(settings));
    if (!opened) co_return std::unexpected(open_failure_text(opened.error()));
    co_return std::shared_ptr<Socket>(std::move(*opened));
}

// The send's failure, none when it went out.
asio::awaitable<boost::system::error_code> send_text(Socket& socket, const std::string& text) {
    const auto ec = co_await socket.write(text);
    if (ec) gateway_log()->debug("gateway: send failed: {}", ec.message());
    co_return ec;
}

// The closing handshake, for at most the websocket's close limit (or until `by`). It
// reads until the server's close frame, so a server that goes on sending never lets it
// end, and it does not stop when cancelled: at the bound the socket is shut, which ends
// it.
asio::awaitable<void> close_socket(Socket& socket, std::uint16_t code, std::string reason,
                                   std::optional<TimePoint> by = std::nullopt) {
    asio::steady_timer limit(co_await asio::this_coro::executor);
    if (by)
        limit.expires_at(*by);
    else
        limit.expires_after(net::websocket_close_limit);
    // A handler already due when the handshake ends runs after this returns: it finds
    // the handshake over and leaves the socket alone.
    auto closing = std::make_shared<bool>(true);
    limit.async_wait([&socket, closing](boost::system::error_code ec) {
        if (!ec && *closing) socket.shut();
    });
    (void)co_await socket.close(code, reason);
    *closing = false;
    limit.cancel();
}

// ---- One attempt -------------------------------------------------------------------

// What the snapshot fetches of one ready got, for the connection's loop.
struct FetchedSnapshots {
    std::uint64_t round = 0;
    GuildFetchResult result;
};

// The snapshot fetches of the attempt that is running. They run as a task of their
// own beside the connection's loop, which goes on reading frames, beating and taking
// control messages; the task hands its result over the channel. The attempt's end
// cancels it, and its result then goes nowhere.
struct SnapshotFetches {
    base::ChannelSender<FetchedSnapshots> results;
    std::optional<base::TaskHandle<void>> task;

    explicit SnapshotFetches(base::ChannelSender<FetchedSnapshots> sender) : results(std::move(sender)) {}
    SnapshotFetches(const SnapshotFetches&) = delete;
    SnapshotFetches& operator=(const SnapshotFetches&) = delete;
    ~SnapshotFetches() { stop(); }
    void stop() {
        if (task) task->cancel();
        task.reset();
    }
};

struct AttemptContext {
    ClientPtr client;
    std::uint64_t generation = 0;
    std::string address;
    // The control channel of the attempt that is running, watched while a send waits.
    base::ChannelReceiver<GatewayCommand>* control = nullptr;
    // Control messages taken while a send waited, in order, for the loop to handle.
    std::deque<Control> held;
    // The snapshot fetches of the attempt that is running.
    SnapshotFetches* fetches = nullptr;
    // What the frame reader of the attempt that is running has read ahead.
    base::ChannelReceiver<Incoming>* frames = nullptr;
};

// After a failed send, what the reader met first, when the server caused it: its close
// frame, or a frame the socket refused. The reader reads ahead of the loop, and either
// ends every write (the closing handshake that follows gives up a write waiting behind
// it, and a write the server no longer takes fails at its stall bound with the close
// already read). Had the loop read it before the send, it would have ended the attempt
// (a refused session ends the session rather than reconnect with the token it refused),
// so it is the attempt's end. Frames read before it go with the attempt; the next one
// resumes from the last one handled. The end of the stream or a failure of the socket
// is the failed send's own doing, which then stands. A failed send leaves the socket
// closing or broken, so the reader ends soon, within the close limit at the latest.
// The wait watches the control channel as the send did: a sign-out ends the attempt at
// once (the socket is shut with it), and other control messages are kept, in order,
// for whatever handles the controls next.
asio::awaitable<std::optional<ConnectionEnd>> server_end_behind_send(AttemptContext& ctx, Connection& conn) {
    if (!ctx.frames) co_return std::nullopt;
    asio::steady_timer bound(co_await asio::this_coro::executor, net::websocket_close_limit + 1s);
    for (;;) {
        std::optional<Incoming> in;
        if (ctx.control) {
            auto got = co_await base::receive_first(*ctx.control, *ctx.frames, bound);
            if (got.index() == 0) {
                Control taken = control_of(got.take_first());
                if (taken.stop) co_return EndStop{};
                ctx.held.push_back(std::move(taken));
                continue;
            }
            if (got.index() != 1 || !got.second) co_return std::nullopt;
            in = std::move(got.second);
        } else {
            auto got = co_await base::receive_until(*ctx.frames, bound);
            if (got.index() != 0 || !got.first) co_return std::nullopt;
            in = std::move(got.first);
        }
        switch (in->kind) {
            case Incoming::Kind::text: continue;
            case Incoming::Kind::closed: co_return conn.on_close(in->code, in->text).end;
            case Incoming::Kind::unreadable: co_return conn.on_unreadable_frame(in->text).end;
            case Incoming::Kind::end: co_return std::nullopt;
            // The failed send's end stands (a heartbeat's may be an immediate reconnect),
            // but the read's reason is the one worth the log: the socket's close limit
            // ends the read and the send waiting behind it together, the send with a bare
            // "Operation canceled".
            case Incoming::Kind::failure: (void)conn.on_read_failure(in->text); co_return std::nullopt;
        }
        co_return std::nullopt;
    }
}

asio::awaitable<std::optional<ConnectionEnd>> carry_out(AttemptContext& ctx, Connection& conn, Socket& socket,
                                                        Step step);

// How a watched send ended.
struct SendOutcome {
    boost::system::error_code failed;     // none when the frame went out (or was left unsent on a stop)
    std::optional<TimePoint> stopped_by;  // a stop came: the attempt is to be over by then
};

// Sends a frame, after its delay, while watching the control channel. A write the
// server does not take holds the attempt up to its stall bound, tens of seconds, and a
// sign-out must not wait that long nor leave the socket open meanwhile: a stop gives
// the frame the close limit to go out (one still waiting for its delay is dropped), and
// shuts the socket when it has not. Other control messages are kept, in order, for the
// loop to handle once the send is over.
asio::awaitable<SendOutcome> send_watching_control(AttemptContext& ctx, Socket& socket, const SendFrame& send) {
    const auto ex = co_await asio::this_coro::executor;
    SendOutcome out;
    bool over = false;
    asio::steady_timer delay(ex);
    asio::steady_timer wake(ex, asio::steady_timer::time_point::max());  // the send's end wakes the watch
    asio::steady_timer limit(ex);
    auto sending = [&]() -> asio::awaitable<void> {
        if (send.delay_before > Duration(0)) {
            delay.expires_after(send.delay_before);
            (void)co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (!out.stopped_by) out.failed = co_await send_text(socket, send.text);
        over = true;
        wake.cancel();
    };
    auto watching = [&]() -> asio::awaitable<void> {
        if (!ctx.control) co_return;
        auto& control = *ctx.control;
        while (!out.stopped_by) {
            if (over) co_return;
            (void)co_await (control.ready() || wake.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (over) co_return;
            for (auto c = control.try_receive(); c || c.error() != base::ChannelError::empty;
                 c = control.try_receive()) {
                Control taken = control_of(c);
                if (taken.stop) {
                    out.stopped_by = std::chrono::steady_clock::now() + net::websocket_close_limit;
                    break;
                }
                ctx.held.push_back(std::move(taken));
            }
        }
        delay.cancel();
        if (over) co_return;
        limit.expires_at(*out.stopped_by);
        (void)co_await (wake.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                        limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (!over) socket.shut();
    };
    co_await (sending() && watching());
    co_return out;
}

// ---- After a ready ---------------------------------------------------------------

// Starts fetching a ready's missing snapshots, replacing fetches still running for an
// earlier ready. Without a session there is nothing to fetch with: the ready completes
// with what it has.
asio::awaitable<std::optional<ConnectionEnd>> start_fetches(AttemptContext& ctx, Connection& conn, Socket& socket,
                                                            FetchSnapshots fetch) {
    auto& fetches = *ctx.fetches;
    fetches.stop();
    auto credentials = ctx.client->session_rest_handle_for(ctx.generation);
    if (!credentials) co_return co_await carry_out(ctx, conn, socket, conn.on_snapshots_fetched(fetch.round, {}));
    auto body = [](ClientPtr client, std::uint64_t generation, RestHandle handle, FetchSnapshots fetch,
                   base::ChannelSender<FetchedSnapshots> out) -> asio::awaitable<void> {
        auto keep_going = [client, generation] { return client->is_current_session(generation); };
        auto result = co_await fetch_guild_snapshots(std::move(handle), std::move(fetch.ids), GuildFetchLimits{},
                                                     std::move(keep_going));
        (void)out.send(FetchedSnapshots{fetch.round, std::move(result)});
    };
    fetches.task = base::spawn_detached(
        co_await asio::this_coro::executor,
        body(ctx.client, ctx.generation, std::move(*credentials), std::move(fetch), fetches.results),
        "client_core::gateway", "the guild snapshot fetches");
    co_return std::nullopt;
}

// Installs the ready, applies what was buffered while it waited and, when `report`
// is set, reports the connection (which starts the session's follow-up loads).
void install_ready(AttemptContext& ctx, PendingReady ready, bool report) {
    Client& client = *ctx.client;
    const auto generation = ctx.generation;
    auto relationships = std::move(ready.ready.relationships);
    // Blocked users live in the same list, told apart by their kind.
    for (auto& b : ready.ready.blocked) relationships.push_back(std::move(b));
    client.apply_ready(generation, std::move(ready.ready.user), ready.ready.status, std::move(ready.ready.dms),
                       std::move(relationships), std::move(ready.ready.read_states), ready.ordered_snapshots());
    run_ready_media_steps(client, generation);
    for (auto& event : ready.buffered) apply_dispatch(client, generation, std::move(event));
    if (report) client.gateway_connected(generation, false);
}

// Carries out a step; the end of the attempt when the step ends it.
asio::awaitable<std::optional<ConnectionEnd>> carry_out(AttemptContext& ctx, Connection& conn, Socket& socket,
                                                        Step step) {
    for (auto& action : step.actions) {
        if (auto* send = std::get_if<SendFrame>(&action)) {
            // A frame that could not be written (logged where it was made) is not sent.
            if (send->text.empty()) continue;
            const auto sent = co_await send_watching_control(ctx, socket, *send);
            if (sent.stopped_by) {
                // The rest of the step is for a session that is over. A frame that went
                // out leaves the socket fit for the closing handshake, in what is left of
                // the limit; a failed one has already ended it.
                auto stop = conn.on_control(Control{.stop = true});
                if (!sent.failed)
                    for (auto& then : stop.actions)
                        if (auto* close = std::get_if<CloseSocket>(&then))
                            co_await close_socket(socket, close->code, close->reason, sent.stopped_by);
                co_return std::move(stop.end);
            }
            if (sent.failed) {
                conn.send_failed(*send);
                if (auto end = co_await server_end_behind_send(ctx, conn)) co_return end;
                co_return send->on_failure;
            }
            conn.frame_sent(*send);
        } else if (auto* close = std::get_if<CloseSocket>(&action)) {
            co_await close_socket(socket, close->code, close->reason);
        } else if (auto* apply = std::get_if<ApplyEvent>(&action)) {
            apply_dispatch(*ctx.client, ctx.generation, std::move(apply->event));
        } else if (auto* fetch = std::get_if<FetchSnapshots>(&action)) {
            if (auto end = co_await start_fetches(ctx, conn, socket, std::move(*fetch))) co_return end;
        } else if (auto* ready = std::get_if<CompleteReady>(&action)) {
            install_ready(ctx, std::move(ready->ready), ready->report);
            conn.ready_installed();
        } else if (auto* latency = std::get_if<RecordLatency>(&action)) {
            ctx.client->record_gateway_latency(ctx.generation, latency->round_trip_ms);
        } else if (std::holds_alternative<RefreshRest>(action)) {
            ctx.client->refresh_http_client();
        } else if (std::holds_alternative<ReportResumed>(action)) {
            ctx.client->gateway_connected(ctx.generation, true);
        }
    }
    // Fetches for a ready the connection no longer waits for (a newer ready, an invalid
    // session) stop at once rather than run to their bound.
    if (ctx.fetches && !conn.fetching_ready()) ctx.fetches->stop();
    auto end = std::move(step.end);
    conn.reuse(std::move(step));
    co_return end;
}

// What the main loop's wait gave.
struct LoopInput {
    enum class Source { control, frame, fetched, timer };
    Source source = Source::timer;
    std::expected<GatewayCommand, base::ChannelError> control = std::unexpected(base::ChannelError::empty);
    std::expected<Incoming, base::ChannelError> frame = std::unexpected(base::ChannelError::empty);
    std::optional<FetchedSnapshots> fetched;
};

// The next control message, fetch result or frame, in that order of preference when
// more than one is there; the timer once its expiry has passed and none is. As in
// `base::receive_first`, only the waits race and a value is taken after them, so none
// is lost.
asio::awaitable<LoopInput> next_loop_input(base::ChannelReceiver<GatewayCommand>& control,
                                           base::ChannelReceiver<Incoming>& frames,
                                           base::ChannelReceiver<FetchedSnapshots>& fetched,
                                           asio::steady_timer& timer) {
    LoopInput out;
    for (;;) {
        if (auto c = control.try_receive(); c || c.error() != base::ChannelError::empty) {
            out.source = LoopInput::Source::control;
            out.control = std::move(c);
            co_return out;
        }
        // The attempt holds a sender of its own, so this channel never ends. A result
        // goes before frames, so that a busy gateway does not keep the ready waiting.
        if (auto r = fetched.try_receive()) {
            out.source = LoopInput::Source::fetched;
            out.fetched.emplace(std::move(*r));
            co_return out;
        }
        if (auto f = frames.try_receive(); f || f.error() != base::ChannelError::empty) {
            out.source = LoopInput::Source::frame;
            out.frame = std::move(f);
            co_return out;
        }
        if (timer.expiry() <= std::chrono::steady_clock::now()) co_return out;
        (void)co_await (control.ready() || frames.ready() || fetched.ready() ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
}

Timings timings_of(const ClientConfig& config) {
    Timings t;
    t.ready_timeout = config.gateway_ready_timeout;
    t.check_timeout = config.gateway_check_timeout;
    t.settle_time = config.gateway_settle_time;
    t.snapshot_wait = config.ready_assembly_timeout;
    t.close_waits = {config.gateway_reset_wait, config.gateway_rate_limit_wait};
    t.hold = {config.gateway_held_dispatches, config.gateway_held_bytes};
    return t;
}

asio::awaitable<ConnectionEnd> run_gateway_connection(AttemptContext& ctx, SessionState& state,
                                                      base::ChannelReceiver<GatewayCommand>& control,
                                                      const base::Clock& clock) {
    auto ex = co_await asio::this_coro::executor;
    Connection conn(state, clock, timings_of(ctx.client->config()), uniform);
    conn.begin();
    // What a send took from the control channel and the attempt did not handle stays
    // for the next attempt, as the wait between attempts keeps it.
    ctx.control = &control;
    struct KeepHeld {
        AttemptContext& ctx;
        Connection& conn;
        ~KeepHeld() {
            for (const auto& c : ctx.held) (void)conn.on_control_before_hello(c);
            ctx.held.clear();
            ctx.control = nullptr;
        }
    } keep_held{ctx, conn};
    auto address = parse_address(ctx.address);
    if (!address) co_return EndSessionEnded{m::ClientError::invalid_server_url(address.error())};

    const Duration connect_timeout = ctx.client->config().connect_timeout;
    asio::steady_timer timer(ex);

    // Connecting, watching the control channel. The watch takes a message only once it
    // is woken and handles it before its next wait, so the race with the opening cannot
    // lose one; a stop it took is kept in `stopped` whichever branch won.
    std::shared_ptr<Socket> socket;
    {
        auto opening = open_socket(*address, ctx.client);
        bool stopped = false;
        auto watch = [&]() -> asio::awaitable<void> {
            for (;;) {
                co_await control.ready();
                for (auto c = control.try_receive(); c || c.error() != base::ChannelError::empty;
                     c = control.try_receive()) {
                    if (conn.on_control_before_hello(control_of(c))) {
                        stopped = true;
                        co_return;
                    }
                }
            }
        };
        timer.expires_after(connect_timeout);
        auto got = co_await (std::move(opening) || timer.async_wait(asio::use_awaitable) || watch());
        if (stopped) co_return EndStop{};
        if (got.index() == 1) {
            gateway_log()->debug("gateway: connect timed out");
            co_return EndRetry{};
        }
        auto& opened = std::get<0>(got);
        if (!opened) {
            gateway_log()->debug("gateway: connect failed: {}", opened.error());
            co_return EndRetry{};
        }
        socket = std::move(*opened);
    }
    struct Shut {
        std::shared_ptr<Socket> s;
        ~Shut() { s->shut(); }
    } shut{socket};

    auto [fetched_in, fetched] = base::make_channel<FetchedSnapshots>();
    SnapshotFetches fetches(std::move(fetched_in));
    ctx.fetches = &fetches;
    struct Forget {
        AttemptContext& ctx;
        ~Forget() { ctx.fetches = nullptr; }
    } forget{ctx};

    auto [frames_in, frames] = base::make_channel<Incoming>();
    auto credits =
        std::make_shared<base::Semaphore>(std::max<std::size_t>(ctx.client->config().gateway_frames_ahead, 1));
    (void)base::spawn_detached(ex, read_frames(socket, std::move(credits), std::move(frames_in)),
                               "client_core::gateway", "the frame reader");
    ctx.frames = &frames;
    struct ForgetFrames {
        AttemptContext& ctx;
        ~ForgetFrames() { ctx.frames = nullptr; }
    } forget_frames{ctx};

    // Hello.
    timer.expires_after(connect_timeout);
    for (;;) {
        auto got = co_await base::receive_first(control, frames, timer);
        if (got.index() == 2) co_return EndRetry{};
        if (got.index() == 0) {
            if (auto end = conn.on_control_before_hello(control_of(got.take_first()))) co_return *end;
            continue;
        }
        auto in = got.take_second();
        if (!in) co_return EndRetry{};
        if (in->kind == Incoming::Kind::closed) co_return conn.on_close(in->code, in->text).end.value();
        if (in->kind == Incoming::Kind::end) co_return EndRetry{};
        if (in->kind == Incoming::Kind::failure) co_return conn.on_read_failure(in->text).end.value();
        if (in->kind == Incoming::Kind::unreadable) co_return conn.on_unreadable_frame(in->text).end.value();
        auto step = conn.on_first_text(in->text);
        if (!conn.in_main_loop() && !step.end) continue;
        if (auto end = co_await carry_out(ctx, conn, *socket, std::move(step))) co_return *end;
        break;
    }

    // The main loop.
    for (;;) {
        // Deadlines that have passed first, one at a time.
        for (;;) {
            auto due = conn.next_deadline();
            if (!due || *due > clock.now()) break;
            auto step = conn.on_timer();
            if (step.actions.empty() && !step.end) break;
            if (auto end = co_await carry_out(ctx, conn, *socket, std::move(step))) co_return *end;
        }
        // Control messages that came while a send waited go first: they came before
        // any still in the channel.
        if (!ctx.held.empty()) {
            const Control held = ctx.held.front();
            ctx.held.pop_front();
            if (auto end = co_await carry_out(ctx, conn, *socket, conn.on_control(held))) co_return *end;
            continue;
        }
        auto due = conn.next_deadline();
        timer.expires_after(due ? std::max(Duration(0), *due - clock.now()) : Duration(1h));
        auto got = co_await next_loop_input(control, frames, fetched, timer);
        Step step;
        if (got.source == LoopInput::Source::timer) continue;
        if (got.source == LoopInput::Source::control) {
            step = conn.on_control(control_of(got.control));
        } else if (got.source == LoopInput::Source::fetched) {
            step = conn.on_snapshots_fetched(got.fetched->round, std::move(got.fetched->result.snapshots));
        } else {
            auto& in = got.frame;
            if (!in) co_return EndRetry{};
            switch (in->kind) {
                case Incoming::Kind::text: step = conn.on_text(in->text); break;
                case Incoming::Kind::closed: step = conn.on_close(in->code, in->text); break;
                case Incoming::Kind::end: step = conn.on_stream_end(); break;
                case Incoming::Kind::failure: step = conn.on_read_failure(in->text); break;
                case Incoming::Kind::unreadable: step = conn.on_unreadable_frame(in->text); break;
            }
        }
        if (auto end = co_await carry_out(ctx, conn, *socket, std::move(step))) co_return *end;
    }
}

class ClientHost final : public SupervisorHost {
public:
    ClientHost(ClientPtr client, std::uint64_t generation, std::string address, const base::Clock& clock)
        : ctx_{std::move(client), generation, std::move(address)}, clock_(clock) {}

    bool is_current_session() override { return ctx_.client->is_current_session(ctx_.generation); }
    void set_connection_state(m::GatewayConnectionState state) override {
        ctx_.client->set_connection_state(ctx_.generation, state, std::nullopt);
    }
    asio::awaitable<ConnectionEnd> run_attempt(SessionState& state,
                                               base::ChannelReceiver<GatewayCommand>& control) override {
        co_return co_await run_gateway_connection(ctx_, state, control, clock_);
    }
    asio::awaitable<void> session_ended(m::ClientError error) override {
        co_await ctx_.client->on_gateway_session_ended(ctx_.generation, std::move(error));
    }

private:
    AttemptContext ctx_;
    const base::Clock& clock_;
};

}  // namespace

asio::awaitable<void> read_frames(std::shared_ptr<Socket> socket, std::shared_ptr<base::Semaphore> credits,
                                  base::ChannelSender<Incoming> out) {
    using End = net::WsReadEnd::Kind;
    for (;;) {
        auto credit = co_await credits->acquire();
        auto got = co_await socket->read();
        Incoming in;
        if (got) {
            if (!got->text) continue;  // binary messages are not ours
            in.text = std::string(got->data);
        } else {
            auto& end = got.error();
            switch (end.kind) {
                case End::Closed:
                    in.kind = Incoming::Kind::closed;
                    in.code = end.close_code;
                    in.text = std::move(end.close_reason);
                    break;
                case End::Eof: in.kind = Incoming::Kind::end; break;
                case End::Protocol:
                    in.kind = Incoming::Kind::unreadable;
                    in.text = std::move(end.text);
                    break;
                case End::TimedOut:
                case End::Aborted:
                case End::Other:
                    in.kind = Incoming::Kind::failure;
                    in.text = std::move(end.text);
                    break;
            }
        }
        in.credit = std::move(credit);
        const bool last = in.kind != Incoming::Kind::text;
        if (!out.send(std::move(in))) co_return;
        if (last) co_return;
    }
}

m::ClientInfo client_info_for(const ClientConfig& config) {
    m::ClientInfo info;
    info.os = m::Platform::linux;
    if (config.device_form <= static_cast<std::uint8_t>(m::DeviceForm::unknown))
        info.form = static_cast<m::DeviceForm>(config.device_form);
    else
        info.form = device_form();
    // The first word of the user agent (any Unicode white space ends it), after the
    // white space before it.
    const std::string_view ua = base::trim_whitespace_start(config.user_agent);
    std::size_t end = 0;
    while (end < ua.size() && base::trim_whitespace_start(ua.substr(end)).size() == ua.size() - end) ++end;
    const auto word = ua.substr(0, end);
    // "Name/" names an empty version, which is still a version.
    if (auto slash = word.find('/'); slash != std::string_view::npos)
        info.version = std::string(word.substr(slash + 1));
    info.locale = config.locale;
    return info;
}

base::TaskHandle<void> start_gateway(ClientPtr client, std::uint64_t generation, std::string gateway_url,
                                     std::string token, base::ChannelReceiver<GatewayCommand> commands) {
    auto body = [](ClientPtr client, std::uint64_t generation, std::string url, std::string token,
                   base::ChannelReceiver<GatewayCommand> commands) -> asio::awaitable<void> {
        const auto& config = client->config();
        SessionState state;
        state.token = std::move(token);
        state.client_info = client_info_for(config);
        state.backoff.base = config.gateway_reconnect_base;
        state.backoff.max = std::max(config.gateway_reconnect_max, config.gateway_reconnect_base);
        state.idle = client->is_idle();
        auto clock = base::system_clock();
        ClientHost host(client, generation, std::move(url), *clock);
        co_await supervise_gateway(host, state, commands, *clock, uniform);
    };
    auto executor = client->executor();
    return base::spawn(
        executor, body(std::move(client), generation, std::move(gateway_url), std::move(token), std::move(commands)));
}

}  // namespace gateway
}  // namespace oru::client_core
