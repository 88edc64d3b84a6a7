// oru-cli: the command table of the desktop window, for scripts and tests. One JSON
// command per line on
// standard input, {"id": N, "command": NAME, "args": {...}}; one JSON line per reply,
// {"id": N, "ok": VALUE} or {"id": N, "error": ERROR_REPLY}, and one line per client
// event, {"event": NAME, "payload": VALUE}, as they happen. A command's events come
// before its reply.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "oru/client_core/gateway/supervisor.hpp"

#include "oru/desktop/commands.hpp"
#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/json/writer.hpp"

namespace asio = boost::asio;
namespace cc = oru::client_core;
namespace json = oru::json;

namespace {

struct Output {
    std::mutex mutex;
    cc::EventReceiver* events = nullptr;

    void line(const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void event(const cc::ClientEvent& e) {
        auto data = cc::client_event_data_json(e);
        if (!data) {
            oru::base::logger("client_core::cli")->warn("event not written: {}", data.error().message);
            return;
        }
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("event");
        w.string(cc::client_event_name(e.kind));
        w.key("payload");
        w.raw(*data);
        w.end_object();
        line(out);
    }

    // The events queued so far, then the reply.
    void reply(const std::string& text) {
        std::lock_guard lock(mutex);
        while (auto e = events->try_receive()) event(*e);
        line(text);
    }
};

void write_id(json::Writer& w, const json::Value* id) {
    w.key("id");
    if (!id) w.null();
    else w.raw(id->to_text());
}

asio::awaitable<void> pump_events(Output& out, cc::EventReceiver& events) {
    for (;;) {
        auto e = co_await events.receive();
        if (!e) co_return;
        std::lock_guard lock(out.mutex);
        out.event(*e);
    }
}

asio::awaitable<void> handle(cc::ClientPtr client, Output& out, std::string text) {
    auto parsed = json::Value::parse(text);
    std::string reply;
    json::Writer w(reply);
    w.begin_object();
    if (!parsed || !parsed->is_object()) {
        write_id(w, nullptr);
        w.key("error");
        oru::codec::write_error_reply_json(w, oru::model::ClientError::protocol("a command is a JSON object"));
        w.end_object();
        out.reply(reply);
        co_return;
    }
    const json::Value* id = parsed->find("id");
    const json::Value* command = parsed->find("command");
    const json::Value* args = parsed->find("args");
    write_id(w, id);
    if (!command || !command->is_string()) {
        w.key("error");
        oru::codec::write_error_reply_json(w, oru::model::ClientError::protocol("no command name"));
    } else {
        json::Value arguments = json::Value::object();
        if (args) arguments = *args;
        // The same table as the window's, without the window's own objects.
        // (Named first: g++ 12 destroys temporaries handed to a coroutine twice.)
        oru::desktop::CommandContext context{client, nullptr, nullptr};
        oru::desktop::InvokeMessage call{command->as_string(), std::move(arguments)};
        auto result = co_await oru::desktop::run_command(std::move(context), std::move(call));
        if (result) {
            w.key("ok");
            w.raw(*result);
        } else {
            w.key("error");
            w.raw(result.error().json);
        }
    }
    w.end_object();
    out.reply(reply);
}

int usage() {
    std::fputs("usage: oru-cli [--data DIR] [--credentials memory|system]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    oru::base::init_logging();
    std::optional<std::string> data;
    bool memory = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--data" && i + 1 < argc) data = argv[++i];
        else if (arg == "--credentials" && i + 1 < argc) {
            const std::string kind = argv[++i];
            if (kind == "memory") memory = true;
            else if (kind != "system") return usage();
        } else return usage();
    }
    std::shared_ptr<cc::CredentialStore> credentials;
    if (memory) credentials = std::make_shared<cc::MemoryCredentialStore>();
    else credentials = cc::secret_service_credential_store();
    cc::ClientConfig config;
    if (data) {
        config = cc::client_config_in("Oru", *data, credentials);
    } else {
        auto made = cc::client_config_new("Oru", credentials);
        if (!made) {
            std::fprintf(stderr, "no config directory for Oru\n");
            return 1;
        }
        config = std::move(*made);
    }

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    cc::ClientHooks hooks;
    hooks.start_gateway = cc::gateway::start_gateway;
    auto client = cc::Client::create(std::move(config), io.get_executor(), std::move(hooks));
    if (!client) {
        std::fprintf(stderr, "failed to create the Oru client: %s\n", oru::model::client_error_text(client.error()).c_str());
        return 1;
    }
    auto events = (*client)->subscribe_events();
    Output out;
    out.events = &events;
    std::thread runtime([&] { io.run(); });
    asio::co_spawn(io, pump_events(out, events), asio::detached);

    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Commands run one after another, as a script writes them.
        asio::co_spawn(io, handle(*client, out, text), asio::use_future).get();
    }
    asio::co_spawn(io, (*client)->shutdown(), asio::use_future).wait_for(std::chrono::seconds(3));
    {
        std::lock_guard lock(out.mutex);
        while (auto e = events.try_receive()) out.event(*e);
    }
    work.reset();
    io.stop();
    runtime.join();
    return 0;
}
