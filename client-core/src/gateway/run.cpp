// The gateway connection over a real websocket, the client core's side of the
// supervisor, the client description and the start hook.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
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
#include "oru/client_core/gateway/guild_fetch.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "frame_reader.hpp"
#include "oru/client_core/requests.hpp"
#include "oru/net/websocket.hpp"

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

auto log() {
    static auto logger = base::logger("client_core::gateway");
    return logger;
}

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

asio::awaitable<bool> send_text(Socket& socket, const std::string& text) {
    const auto ec = co_await socket.write(text);
    if (ec) {
        log()->debug("gateway: send failed: {}", ec.message());
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> close_socket(Socket& socket, std::uint16_t code, std::string reason) {
    asio::steady_timer limit(co_await asio::this_coro::executor, 2s);
    boost::system::error_code ec;
    (void)co_await (socket.close(code, reason) || limit.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
}

// ---- One attempt -------------------------------------------------------------------

struct AttemptContext {
    ClientPtr client;
    std::uint64_t generation = 0;
    std::string address;
    // The session's control channel, for the attempt that is running.
    base::ChannelReceiver<GatewayCommand>* control = nullptr;
};

asio::awaitable<std::optional<ConnectionEnd>> carry_out(AttemptContext& ctx, Connection& conn, Socket& socket,
                                                        Step step);

// ---- After a ready ---------------------------------------------------------------

// Fetches the snapshots still missing, installs the ready, applies what was buffered
// and reports the connection. The control channel is watched during the fetches: a
// stop (a sign-out, a new session) ends them at once and the attempt with them; a
// presence change is carried out once the ready is in.
asio::awaitable<std::optional<ConnectionEnd>> after_ready(AttemptContext& ctx, Connection& conn, Socket& socket,
                                                          PendingReady ready) {
    Client& client = *ctx.client;
    const auto generation = ctx.generation;
    std::vector<Control> held;
    auto missing = ready.missing_ids();
    if (!missing.empty()) {
        if (auto credentials = client.session_rest_handle_for(generation)) {
            bool stopped = false;
            auto& control = *ctx.control;
            auto watch = [&]() -> asio::awaitable<void> {
                for (;;) {
                    co_await control.ready();
                    for (auto c = control.try_receive(); c || c.error() != base::ChannelError::empty;
                         c = control.try_receive()) {
                        auto message = control_of(c);
                        if (message.stop) {
                            stopped = true;
                            co_return;
                        }
                        held.push_back(std::move(message));
                    }
                }
            };
            auto keep_going = [&client, generation] { return client.is_current_session(generation); };
            auto fetched = co_await (
                fetch_guild_snapshots(std::move(*credentials), std::move(missing), GuildFetchLimits{}, keep_going) ||
                watch());
            if (stopped) {
                co_await close_socket(socket, 1000, "client closing");
                co_return EndStop{};
            }
            if (auto* result = std::get_if<0>(&fetched))
                for (auto& [id, snapshot] : result->snapshots)
                    ready.snapshots.insert_or_assign(id, std::move(snapshot));
        }
    }
    auto relationships = std::move(ready.ready.relationships);
    // Blocked users live in the same list, told apart by their kind.
    for (auto& b : ready.ready.blocked) relationships.push_back(std::move(b));
    client.apply_ready(generation, std::move(ready.ready.user), ready.ready.status, std::move(ready.ready.dms),
                       std::move(relationships), std::move(ready.ready.read_states), ready.ordered_snapshots());
    for (auto& event : ready.buffered) apply_dispatch(client, generation, std::move(event));
    client.gateway_connected(generation, false);
    for (const auto& message : held)
        if (auto end = co_await carry_out(ctx, conn, socket, conn.on_control(message))) co_return end;
    co_return std::nullopt;
}

// Carries out a step; the end of the attempt when the step ends it.
asio::awaitable<std::optional<ConnectionEnd>> carry_out(AttemptContext& ctx, Connection& conn, Socket& socket,
                                                        Step step) {
    for (auto& action : step.actions) {
        if (auto* send = std::get_if<SendFrame>(&action)) {
            if (send->delay_before > Duration(0)) {
                asio::steady_timer wait(co_await asio::this_coro::executor, send->delay_before);
                co_await wait.async_wait(asio::use_awaitable);
            }
            if (!co_await send_text(socket, send->text)) {
                conn.send_failed(*send);
                co_return send->on_failure;
            }
        } else if (auto* close = std::get_if<CloseSocket>(&action)) {
            co_await close_socket(socket, close->code, close->reason);
        } else if (auto* apply = std::get_if<ApplyEvent>(&action)) {
            apply_dispatch(*ctx.client, ctx.generation, std::move(apply->event));
        } else if (auto* ready = std::get_if<CompleteReady>(&action)) {
            if (auto end = co_await after_ready(ctx, conn, socket, std::move(ready->ready))) co_return end;
        } else if (auto* latency = std::get_if<RecordLatency>(&action)) {
            ctx.client->record_gateway_latency(ctx.generation, latency->round_trip_ms);
        } else if (std::holds_alternative<RefreshRest>(action)) {
            ctx.client->refresh_http_client();
        } else if (std::holds_alternative<ReportResumed>(action)) {
            ctx.client->gateway_connected(ctx.generation, true);
        }
    }
    auto end = std::move(step.end);
    conn.reuse(std::move(step));
    co_return end;
}

Timings timings_of(const ClientConfig& config) {
    Timings t;
    t.ready_timeout = config.gateway_ready_timeout;
    t.check_timeout = config.gateway_check_timeout;
    t.snapshot_wait = config.ready_assembly_timeout;
    t.close_waits = {config.gateway_reset_wait, config.gateway_rate_limit_wait};
    return t;
}

asio::awaitable<ConnectionEnd> run_gateway_connection(AttemptContext& ctx, SessionState& state,
                                                      base::ChannelReceiver<GatewayCommand>& control,
                                                      const base::Clock& clock) {
    auto ex = co_await asio::this_coro::executor;
    ctx.control = &control;
    Connection conn(state, clock, timings_of(ctx.client->config()), uniform);
    conn.begin();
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
            log()->debug("gateway: connect timed out");
            co_return EndRetry{};
        }
        auto& opened = std::get<0>(got);
        if (!opened) {
            log()->debug("gateway: connect failed: {}", opened.error());
            co_return EndRetry{};
        }
        socket = std::move(*opened);
    }
    struct Shut {
        std::shared_ptr<Socket> s;
        ~Shut() { s->shut(); }
    } shut{socket};

    auto [frames_in, frames] = base::make_channel<Incoming>();
    auto credits =
        std::make_shared<base::Semaphore>(std::max<std::size_t>(ctx.client->config().gateway_frames_ahead, 1));
    (void)base::spawn_detached(ex, read_frames(socket, std::move(credits), std::move(frames_in)),
                               "client_core::gateway", "the frame reader");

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
        auto due = conn.next_deadline();
        timer.expires_after(due ? std::max(Duration(0), *due - clock.now()) : Duration(1h));
        auto got = co_await base::receive_first(control, frames, timer);
        Step step;
        if (got.index() == 2) continue;
        if (got.index() == 0) {
            step = conn.on_control(control_of(got.take_first()));
        } else {
            auto in = got.take_second();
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
    if (auto slash = word.find('/'); slash != std::string_view::npos && slash + 1 < word.size())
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
