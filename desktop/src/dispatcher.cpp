#include "oru/desktop/dispatcher.hpp"

#include <array>
#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "oru/base/guard.hpp"
#include "oru/base/log.hpp"
#include "oru/base/oneshot.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/client.hpp"
#include "oru/desktop/shell_commands.hpp"
#include "oru/codec/common/api_error.hpp"
#include "oru/json/writer.hpp"
#include "oru/web/commands.hpp"

namespace oru::desktop {

namespace asio = boost::asio;
namespace cc = client_core;

namespace {

std::string json_string(std::string_view text) {
    std::string out;
    json::Writer w(out);
    w.string(text);
    return out;
}

// What the page's promise is rejected with when a command's body ended abnormally.
std::string command_failure(std::string_view command, const base::TaskError& why) {
    if (why.kind == base::TaskError::Kind::cancelled)
        return json_string(fmt::format("command {} was cancelled", command));
    return json_string(fmt::format("command {} failed: {}", command, why.message));
}

}  // namespace

std::optional<std::string> refuse_command(std::string_view window, std::string_view command) {
    const web::CommandInfo* info = web::find_command(command);
    // A rejection that is a text saying the command was not found tells the page
    // that the feature is not available.
    if (!info) return json_string(fmt::format("command {} not found", command));
    if (!web::command_allowed(window, command))
        return json_string(fmt::format("command {} is not allowed in the {} window", command, window));
    // A raw-body command sent its arguments as JSON reaches its body, which answers
    // that it expected a raw body.
    if (!command_built(command) && !find_shell_command(command) && !find_deferred_shell_command(command))
        return json_string(fmt::format("command {} not found in this build", command));
    return std::nullopt;
}

std::optional<std::string> client_event_payload(const cc::ClientEvent& event) {
    auto data = cc::client_event_data_json(event);
    if (!data) {
        base::logger("oru_desktop::events")->warn("forwarding a client event failed: {}", data.error().message);
        return std::nullopt;
    }
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(cc::client_event_name(event.kind));
    w.key("data");
    w.raw(*data);
    w.end_object();
    return out;
}

Dispatcher::Dispatcher(CommandContext context, std::shared_ptr<EventQueue> queue)
    : context_(std::move(context)),
      client_(context_.client),
      queue_(std::move(queue)),
      events_(std::make_shared<cc::EventReceiver>(client_->subscribe_events())) {}

std::shared_ptr<Dispatcher> Dispatcher::start(CommandContext context, std::shared_ptr<EventQueue> queue,
                                              EventStart events) {
    std::shared_ptr<Dispatcher> d(new Dispatcher(std::move(context), std::move(queue)));
    // (Before any answer can be made: nothing runs on the dispatcher yet.)
    d->held_->holding = events == EventStart::with_observer;
    if (!d->held_->holding) d->start_pump();
    return d;
}

void Dispatcher::start_pump() {
    std::lock_guard lock(pump_mutex_);
    if (pump_) return;
    pump_ = base::spawn_detached(
        client_->executor(),
        [](auto events, auto q, auto observer, auto held) -> asio::awaitable<void> {
            // On the runtime thread, as every answer: what waited goes first, with the
            // surfaces now listening, and nothing comes between.
            held->holding = false;
            std::vector<QueueItem> waited;
            for (auto& item : std::exchange(held->items, {})) {
                if (auto* e = std::get_if<cc::ClientEvent>(&item)) {
                    base::guarded("oru_desktop::events", [&] { (*observer)(*e); });
                    base::guarded("oru_desktop::events", [&] {
                        if (auto payload = client_event_payload(*e))
                            waited.push_back(
                                QueueItem{QueueItem::Kind::event, "client://event", std::move(*payload), 0, true});
                    });
                } else {
                    waited.push_back(std::move(std::get<QueueItem>(item)));
                }
            }
            if (!waited.empty()) q->push_all(std::move(waited));
            for (;;) {
                auto e = co_await events->receive();
                if (!e) co_return;
                // One event that cannot be handled must not end the bridge, and a
                // surface that fails on it does not keep it from the page.
                base::guarded("oru_desktop::events", [&] { (*observer)(*e); });
                base::guarded("oru_desktop::events", [&] {
                    if (auto payload = client_event_payload(*e)) q->push_event("client://event", std::move(*payload));
                });
            }
        }(events_, queue_, observer_, held_),
        "oru_desktop::events", "the events bridge");
}

Dispatcher::~Dispatcher() {
    std::lock_guard lock(pump_mutex_);
    if (pump_) pump_->cancel();
}

std::vector<QueueItem> Dispatcher::drain_events() {
    std::vector<QueueItem> items;
    while (auto e = events_->try_receive()) {
        base::guarded("oru_desktop::events", [&] { (*observer_)(*e); });
        base::guarded("oru_desktop::events", [&] {
            if (auto payload = client_event_payload(*e))
                items.push_back(QueueItem{QueueItem::Kind::event, "client://event", std::move(*payload), 0, true});
        });
    }
    return items;
}

void Dispatcher::set_event_observer(EventObserver observer) {
    {
        std::lock_guard lock(observer_->mutex);
        observer_->observe = std::move(observer);
    }
    start_pump();
}

void Dispatcher::answer(std::uint64_t reply_id, bool ok, std::string json) {
    // On the runtime thread: the events already published go first, in one step
    // with the answer.
    if (held_->holding) {
        // Not seen by the surfaces yet: they wait with the answer behind them.
        while (auto e = events_->try_receive()) held_->items.emplace_back(std::move(*e));
        held_->items.emplace_back(QueueItem{QueueItem::Kind::answer, {}, std::move(json), reply_id, ok});
        return;
    }
    auto items = drain_events();
    items.push_back(QueueItem{QueueItem::Kind::answer, {}, std::move(json), reply_id, ok});
    queue_->push_all(std::move(items));
}

void Dispatcher::invoke(std::string window, InvokeMessage call, std::uint64_t reply_id) {
    auto self = shared_from_this();
    auto refuse = [&](std::string refused) {
        // Says which feature the page reached for and did not get.
        base::logger("oru_desktop::commands")->debug("{} refused: {}", call.command, refused);
        asio::post(client_->executor(),
                   [self, reply_id, r = std::move(refused)]() mutable { self->answer(reply_id, false, std::move(r)); });
    };
    if (auto refused = refuse_command(window, call.command)) return refuse(std::move(*refused));
    // The call goes over whole: a raw body (an upload) is moved, never copied. The
    // body runs as a task of its own, so that a throw settles the page's promise
    // with an error instead of leaving it waiting for ever.
    (void)base::spawn_detached(
        client_->executor(),
        [](std::shared_ptr<Dispatcher> self, InvokeMessage call, std::uint64_t reply_id) -> asio::awaitable<void> {
            const std::string name = call.command;
            auto executor = co_await asio::this_coro::executor;
            auto body = self->run(std::move(call));
            auto task = base::spawn(executor, std::move(body));
            auto joined = task.join();
            auto done = co_await std::move(joined);
            if (!done) {
                const auto& why = done.error();
                base::logger("oru_desktop::commands")->error("{} failed: {}", name, why.message);
                self->answer(reply_id, false, command_failure(name, why));
            } else if (*done) {
                self->answer(reply_id, true, std::move(**done));
            } else {
                self->answer(reply_id, false, std::move(done->error().json));
            }
        }(self, std::move(call), reply_id),
        "oru_desktop::commands", "answering a command");
}

asio::awaitable<CommandResult> Dispatcher::run(InvokeMessage call) {
    if (auto body = find_shell_command(call.command)) {
        // Its arguments are read like any other command's (a raw body fails on the
        // first one it names).
        auto result = (*body)(call);
        if (!result) co_return std::unexpected(Rejection{std::move(result.error())});
        co_return std::move(*result);
    }
    if (auto body = find_deferred_shell_command(call.command)) {
        using Reply = std::expected<std::string, std::string>;
        auto [sender, receiver] = base::make_oneshot<Reply>();
        // The sender lives only in the reply: a body that drops the reply unanswered
        // drops the sender with it, and the wait below ends.
        struct Held {
            std::mutex mutex;
            std::optional<base::OneshotSender<Reply>> sender;
        };
        auto held = std::make_shared<Held>();
        held->sender.emplace(std::move(sender));
        (*body)(call, ShellReply([held = std::move(held)](Reply answer) {
                    std::lock_guard lock(held->mutex);
                    if (held->sender) (void)std::move(*held->sender).send(std::move(answer));
                    held->sender.reset();
                }));
        auto answered = co_await receiver.receive();
        if (!answered) co_return std::string("null");
        if (!*answered) co_return std::unexpected(Rejection{std::move(answered->error())});
        co_return std::move(**answered);
    }
    auto command = run_command(context_, std::move(call));
    co_return co_await std::move(command);
}

}  // namespace oru::desktop
