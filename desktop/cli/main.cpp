// oru-cli: the command table of the desktop window, for scripts and tests. One JSON
// command per line on standard input, {"id": N, "command": NAME, "args": {...}}, or for
// a command that takes a raw body (an upload, an image) {"id": N, "command": NAME,
// "body_base64": BYTES, "headers": {"x-...": "..."}}; one JSON line per reply,
// {"id": N, "ok": VALUE}, {"id": N, "ok_base64": BYTES} for a command that answers
// bytes, or {"id": N, "error": ERROR_REPLY}, and one line per client event,
// {"event": NAME, "payload": VALUE}, as they happen. A command's events come before
// its reply.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtk/gtk.h>

#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <iostream>
#include <mutex>
#include <string>

#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/base/task.hpp"

#include "oru/desktop/audio_engine.hpp"
#include "oru/desktop/commands.hpp"
#include "oru/desktop/heap.hpp"
#include "oru/desktop/locale.hpp"
#include "oru/desktop/viewer/stream_window_host.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/base/log.hpp"
#include "oru/client_core/client.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/json/content.hpp"
#include "oru/json/writer.hpp"
#include "oru/web/commands.hpp"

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

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? base64_alphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// Standard base64 with its padding; none for anything else.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            const auto pos = base64_alphabet.find(c);
            if (pos == std::string_view::npos || pad > 0) return std::nullopt;
            v = (v << 6) | static_cast<std::uint32_t>(pos);
        }
        for (int k = 0; k < 3 - pad; ++k) out += static_cast<char>((v >> (16 - 8 * k)) & 0xFF);
    }
    return out;
}

// The raw-body form of a command line: the bytes and the headers (names in lower case).
[[nodiscard]] std::expected<oru::desktop::RawBody, std::string> raw_body(const json::Value& body64,
                                                                         const json::Value* headers) {
    if (!body64.is_string()) return std::unexpected(std::string("body_base64 is not a string"));
    auto bytes = base64_decode(body64.as_string());
    if (!bytes) return std::unexpected(std::string("body_base64 is not base64"));
    oru::desktop::RawBody raw{std::move(*bytes), {}};
    if (headers && !headers->is_null()) {
        if (!headers->is_object()) return std::unexpected(std::string("headers is not an object"));
        for (const auto& [name, value] : headers->as_object()) {
            if (!value.is_string()) return std::unexpected("header " + name + " is not a string");
            std::string lower = name;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            raw.headers.emplace_back(std::move(lower), value.as_string());
        }
    }
    return raw;
}

void write_id(json::Writer& w, const json::Value* id) {
    w.key("id");
    if (!id)
        w.null();
    else
        w.raw(id->to_text());
}

asio::awaitable<void> pump_events(Output& out, cc::EventReceiver& events) {
    for (;;) {
        auto e = co_await events.receive();
        if (!e) co_return;
        std::lock_guard lock(out.mutex);
        out.event(*e);
    }
}

// The line's arguments as written, for the command frame to see a key given twice
// (the value tree keeps only the last one); the last "args" counts, as in the tree.
std::optional<json::Content> written_args(std::string_view text) {
    auto line = json::Content::parse(text);
    if (!line || !line->is_map()) return std::nullopt;
    std::optional<json::Content> args;
    for (auto& e : line->as_map())
        if (e.key.text() == "args") args = std::move(e.value);
    if (args && !args->is_map()) return std::nullopt;
    return args;
}

asio::awaitable<void> handle(cc::ClientPtr client, std::shared_ptr<oru::desktop::Viewers> viewers, Output& out,
                             std::string text) {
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
    std::optional<std::expected<oru::desktop::RawBody, std::string>> raw;
    if (const json::Value* body64 = parsed->find("body_base64")) raw = raw_body(*body64, parsed->find("headers"));
    write_id(w, id);
    if (!command || !command->is_string()) {
        w.key("error");
        oru::codec::write_error_reply_json(w, oru::model::ClientError::protocol("no command name"));
    } else if (raw && !*raw) {
        w.key("error");
        oru::codec::write_error_reply_json(w, oru::model::ClientError::protocol(raw->error()));
    } else {
        // The same table as the window's, without the window's own objects.
        // (Named first: g++ 12 destroys temporaries handed to a coroutine twice.)
        oru::desktop::CommandContext context{client, nullptr, nullptr, viewers};
        oru::desktop::InvokeMessage call{command->as_string(), json::Value::object()};
        if (raw)
            call.payload = std::move(**raw);
        else if (auto written = args && args->is_object() ? written_args(text) : std::nullopt)
            oru::desktop::set_text_arguments(call, std::move(*written));
        else if (args)
            call.payload = *args;
        const auto* info = oru::web::find_command(command->as_string());
        const bool bytes_reply = info && info->reply == "bytes";
        auto result = co_await oru::desktop::run_command(std::move(context), std::move(call));
        if (result && bytes_reply) {
            w.key("ok_base64");
            w.string(base64_encode(*result));
        } else if (result) {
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

// The GTK main loop of the viewer windows, on its own thread until the program ends.
class ViewerLoop {
public:
    bool start() {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([&ready] {
            const bool ok = gtk_init_check(nullptr, nullptr) != 0;
            ready.set_value(ok);
            if (ok) gtk_main();
        });
        const bool ok = started.get();
        if (!ok) thread_.join();
        return ok;
    }
    ~ViewerLoop() {
        if (!thread_.joinable()) return;
        g_main_context_invoke(
            nullptr,
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
        thread_.join();
    }

private:
    std::thread thread_;
};

int usage() {
    std::fputs("usage: oru-cli [--data DIR] [--credentials memory|system] [--viewers]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the library threads of a call would each keep an arena of freed memory.
    oru::desktop::bound_heap_arenas();
    oru::base::init_logging();
    std::optional<std::string> data;
    bool memory = false;
    bool with_viewers = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--data" && i + 1 < argc)
            data = argv[++i];
        else if (arg == "--credentials" && i + 1 < argc) {
            const std::string kind = argv[++i];
            if (kind == "memory")
                memory = true;
            else if (kind != "system")
                return usage();
        } else if (arg == "--viewers")
            with_viewers = true;
        else
            return usage();
    }
    std::shared_ptr<cc::CredentialStore> credentials;
    if (memory)
        credentials = std::make_shared<cc::MemoryCredentialStore>();
    else
        credentials = cc::secret_service_credential_store();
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
    // The texts the client writes itself (its notifications) follow the user's
    // languages, as the window's do before its page says which one it shows; a test
    // host has no earlier version whose users kept the old default.
    const auto languages = oru::desktop::system_languages();
    config.locale = std::string(oru::desktop::locale_code(oru::desktop::detect_ui_locale(std::nullopt, languages)));

    // Before the runtime: the coroutines still waiting when it ends refer to these
    // until the runtime's end destroys them.
    Output out;
    std::optional<cc::EventReceiver> events;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    // The same voice stack as the window: the audio engine on PulseAudio's default
    // devices (the server chosen by PULSE_SERVER) and the WebRTC runtime.
    oru::media_bridge::install_webrtc_runtime();
    oru::media_bridge::install_capture();
    oru::media_bridge::install_video_conversions();
    // Stream viewer windows on the display, when asked for: GTK on a thread of its own.
    std::shared_ptr<oru::desktop::Viewers> viewers;
    std::optional<ViewerLoop> viewer_loop;
    if (with_viewers) {
        viewer_loop.emplace();
        if (!viewer_loop->start()) {
            std::fprintf(stderr, "no display for the viewer windows\n");
            return 1;
        }
        viewers = std::make_shared<oru::desktop::Viewers>();
        viewers->set_host(oru::desktop::make_gtk_stream_window_host(viewers));
    }
    cc::ClientHooks hooks;
    hooks.start_gateway = cc::gateway::start_gateway;
    oru::desktop::install_voice_stack(hooks);
    auto client = cc::Client::create(std::move(config), io.get_executor(), std::move(hooks));
    if (!client) {
        std::fprintf(stderr, "failed to create the Oru client: %s\n",
                     oru::model::client_error_text(client.error()).c_str());
        return 1;
    }
    events = (*client)->subscribe_events();
    out.events = &*events;
    std::thread runtime([&] { io.run(); });
    auto pump = oru::base::spawn_detached(io.get_executor(), pump_events(out, *events), "oru_cli", "the event pump");

    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Commands run one after another, as a script writes them, on the client's
        // strand as the window's do. A command that ends abnormally is logged; the next
        // one still runs.
        auto done = oru::base::spawn((*client)->executor(), handle(*client, viewers, out, text));
        auto ended = asio::co_spawn(io, done.join(), asio::use_future).get();
        if (!ended) oru::base::logger("oru_cli")->error("a command failed: {}", ended.error().message);
    }
    asio::co_spawn((*client)->executor(), (*client)->shutdown(), asio::use_future).wait_for(std::chrono::seconds(3));
    {
        std::lock_guard lock(out.mutex);
        while (auto e = events->try_receive()) out.event(*e);
    }
    work.reset();
    io.stop();
    runtime.join();
    if (viewers) viewers->set_host(nullptr);
    viewers.reset();
    oru::base::shutdown_logging();
    return 0;
}
