#pragma once

#include <cerrno>

// Shared support of the client-core tests: a client on its own runtime thread with a
// subscriber that waits for events with a bound (and counts what the end-to-end tests
// look at), a child process driven through pipes, and small helpers for raw HTTP.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "oru/base/select.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/credentials.hpp"
#if __has_include("fixture.hpp")
#include "fixture.hpp"
#endif

namespace oru::test {

namespace cc = oru::client_core;

// Runs `f` on the client's strand and waits for its result; at once when the caller
// is on the strand already (inside a coroutine the test runs there).
template <class F>
auto on_client_strand(const cc::Client& client, F f) {
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    const auto executor = client.executor();
    if (const auto* strand = executor.target<Strand>(); strand && strand->running_in_this_thread()) return f();
    return boost::asio::post(executor, boost::asio::use_future(std::move(f))).get();
}

struct ClientHarness {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner;
    std::filesystem::path data;
    std::shared_ptr<cc::MemoryCredentialStore> credentials = std::make_shared<cc::MemoryCredentialStore>();
    cc::ClientPtr client;
    std::optional<cc::EventReceiver> events;

    // What `next_event` has seen.
    std::uint64_t connected_events = 0;  // connection events reporting connected
    std::uint64_t snapshots = 0;         // snapshot events (a ready sends one, a resume none)
    std::uint64_t entitlements = 0;      // entitlements events
    std::vector<model::ClientError> errors;
    std::map<std::string, int> acks;  // nonce -> messageAck events
    std::vector<std::string> failed;  // nonces of messageFailed events

    explicit ClientHarness(std::function<void(cc::ClientConfig&)> adjust = {}, cc::ClientHooks hooks = {}) {
        char tmpl[] = "/tmp/oru-client-XXXXXX";
        data = ::mkdtemp(tmpl);
        auto config = cc::client_config_in("Oru", data, credentials);
        if (adjust) adjust(config);
        client = cc::Client::create(std::move(config), io.get_executor(), std::move(hooks)).value();
        events = client->subscribe_events();
        runner = std::thread([this] { io.run(); });
    }
    ~ClientHarness() {
        if (client) {
            // A held room's close may take its whole bound after the leave's own.
            boost::asio::co_spawn(client->executor(), client->shutdown(), boost::asio::use_future)
                .wait_for(std::chrono::seconds(15));
            // The handle's last copy goes on the client's strand, as its parts are
            // reached there only.
            on_client_strand(*client, [this] { client.reset(); });
        }
        work.reset();
        io.stop();
        runner.join();
        std::filesystem::remove_all(data);
    }

    // Runs a coroutine on the client's strand and waits for its result.
    template <class F>
    auto run(F f) {
        return boost::asio::co_spawn(client->executor(), f(client), boost::asio::use_future).get();
    }

    // Runs `f` on the client's strand and waits for its result: the test thread reaches
    // the client's parts through it, as every other thread does.
    template <class F>
    auto on_strand(F f) {
        return on_client_strand(*client, std::move(f));
    }

    // Waits until every stored-state write asked for so far is done.
    void flush_storage() {
        run([](cc::ClientPtr c) -> boost::asio::awaitable<int> {
            co_await c->flush_storage();
            co_return 0;
        });
    }

    // The next event of that kind within the bound, skipping others; none when the
    // bound passes first.
    std::optional<cc::ClientEvent> wait_for(cc::ClientEventKind kind,
                                            std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        auto* receiver = &*events;
        return boost::asio::co_spawn(
                   io,
                   [receiver, kind, bound]() -> boost::asio::awaitable<std::optional<cc::ClientEvent>> {
                       boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
                       for (;;) {
                           auto r = co_await base::receive_until(*receiver, timer);
                           if (r.index() != 0 || !r.first) co_return std::nullopt;
                           if (r.first->kind == kind) co_return std::move(*r.first);
                       }
                   },
                   boost::asio::use_future)
            .get();
    }

    // Begins a session on the client's strand.
    void sign_in(const std::string& server_url, const std::string& token, const model::User& user) {
        on_strand([&] { client->begin_session(server_url, token, user); });
    }

    // Waits for the next event of any kind and notes it; false when the bound passes first.
    bool next_event(std::chrono::milliseconds bound) {
        auto* receiver = &*events;
        auto got = boost::asio::co_spawn(
                       io,
                       [receiver, bound]() -> boost::asio::awaitable<std::optional<cc::ClientEvent>> {
                           boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
                           auto r = co_await base::receive_until(*receiver, timer);
                           if (r.index() != 0 || !r.first) co_return std::nullopt;
                           co_return std::move(*r.first);
                       },
                       boost::asio::use_future)
                       .get();
        if (!got) return false;
        using Kind = cc::ClientEventKind;
        switch (got->kind) {
            case Kind::connection:
                if (std::get<model::ConnectionStatus>(got->payload).state == model::GatewayConnectionState::connected)
                    ++connected_events;
                break;
            case Kind::snapshot: ++snapshots; break;
            case Kind::entitlements: ++entitlements; break;
            case Kind::error: errors.push_back(std::get<model::ClientError>(got->payload)); break;
            case Kind::messageAck: ++acks[std::get<cc::MessageAck>(got->payload).nonce]; break;
            case Kind::messageFailed: failed.push_back(std::get<cc::MessageFailed>(got->payload).nonce); break;
            default: break;
        }
        return true;
    }

    // Puts guild 100 with its one text channel 5, whose messages are cached, into the
    // store (on the client's strand).
    void put_one_channel_guild() {
        on_strand([&] {
            client->with_store([](cc::Store& s) {
                model::GuildSnapshot g;
                g.guild.id = model::Snowflake{100};
                model::Channel channel;
                channel.id = model::Snowflake{5};
                channel.guild_id = g.guild.id;
                g.channels.push_back(channel);
                s.put_guild(g);
                s.ensure_channel_cache(channel.id);
            });
        });
    }

    // Waits, event by event within the bound, until the condition holds.
    template <class F>
    bool until(F condition, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!condition()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0)) return false;
            (void)next_event(std::min(left, std::chrono::milliseconds(50)));
        }
        return true;
    }

    // Every event queued so far, in order.
    std::vector<cc::ClientEvent> drain() {
        std::vector<cc::ClientEvent> out;
        while (auto e = events->try_receive()) out.push_back(std::move(*e));
        return out;
    }
};

inline model::User test_user(std::uint64_t id, std::string name) {
    model::User u;
    u.id = model::Snowflake{id};
    u.username = std::move(name);
    return u;
}

// A child process with its standard input and output on pipes. At its end its input
// is closed; a program that ends on its own is waited for (10 s at most), then it is
// terminated.
class ChildProcess {
public:
    enum class End : std::uint8_t { wait_for_exit, terminate };

    explicit ChildProcess(std::vector<std::string> argv, End end = End::wait_for_exit) : end_(end) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~ChildProcess() {
        close_input();
        if (end_ == End::wait_for_exit) wait_exit();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (from_ >= 0) ::close(from_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ADD_FAILURE() << "write failed";
    }
    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }
    // Waits for the child to end on its own (at most 10 s), reading past its output.
    void wait_exit() {
        close_input();
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
            } else {
                pollfd p{from_, POLLIN, 0};
                ::poll(&p, 1, 10);
                char sink[4096];
                if (p.revents & POLLIN) (void)::read(from_, sink, sizeof sink);
            }
        }
    }
    // How the child ended, when it has ("exited with status 0", "killed by signal 9");
    // empty while it runs. A child that dies between two commands is otherwise seen only
    // as one that stopped answering.
    std::string how_ended() {
        if (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ended_ = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                             : "exited with status " + std::to_string(WEXITSTATUS(status));
            }
        }
        return ended_;
    }
    // The next output line that contains `needle`, within the bound; empty when none
    // comes. Lines passed over are kept in `seen`.
    std::string wait_for(const std::string& needle, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                seen.push_back(line);
                if (line.find(needle) != std::string::npos) return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{from_, POLLIN, 0};
            // A signal (a helper process ending, say) interrupts the wait, not the bound.
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return {};
            char chunk[4096];
            const auto n = ::read(from_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::vector<std::string> seen;

private:
    End end_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
    std::string ended_;
};

// The value of a string member `"key":"..."` after `from` in a JSON line; empty when
// there is none.
inline std::string string_member(const std::string& line, const std::string& key, std::size_t from = 0) {
    if (from == std::string::npos) return {};
    const std::string marker = "\"" + key + "\":\"";
    const auto p = line.find(marker, from);
    if (p == std::string::npos) return {};
    const auto start = p + marker.size();
    return line.substr(start, line.find('"', start) - start);
}

// A plain HTTP GET on a loopback server; the reply body.
inline std::string http_get(const std::string& host, const std::string& port, const std::string& target) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::ip::tcp::socket socket(io);
    boost::asio::connect(socket, resolver.resolve(host, port));
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
    const auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// The value of the first header of that name (given in lower case) in a request head,
// "<none>" when there is none.
inline std::string header_value(const std::string& head, std::string name) {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto p = lower.find("\r\n" + name + ":");
    if (p == std::string::npos) return "<none>";
    auto start = p + name.size() + 3;
    while (head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
}

#if __has_include("fixture.hpp")
// The stand-in chat service with a signed-up "alice" who owns one new guild, with its
// text channel and its voice channel "General". (Where the service's test fixture is
// part of the test.)
struct ServiceWithGuild {
    chat::testing::ServerProcess server;
    chat::testing::HttpClient http{server};
    chat::testing::Account alice = chat::testing::sign_up(http, "alice");
    std::string guild;
    std::string channel;
    std::string voice_channel;

    explicit ServiceWithGuild(const std::string& guild_name = "lab") {
        namespace ct = chat::testing;
        auto made = http.request("POST", "/v1/guilds", "{\"name\":\"" + guild_name + "\"}", alice.token);
        EXPECT_EQ(made.status, 200u) << made.body;
        if (made.status != 200) return;
        const auto snapshot = made.json();
        guild = ct::str(ct::at(snapshot, "guild"), "id");
        channel = ct::str(ct::at(snapshot, "channels").as_array().at(0), "id");
        for (const auto& c : ct::at(snapshot, "channels").as_array())
            if (ct::str(c, "name") == "General") voice_channel = ct::str(c, "id");
    }
    std::string base() const { return "http://" + server.host() + ":" + std::to_string(server.port()); }
    model::User alice_user() const { return test_user(std::stoull(alice.id), alice.username); }
};
#endif

}  // namespace oru::test
