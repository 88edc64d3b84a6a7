// The dispatcher on a running client: a body or an observer that throws must not
// leave the page waiting or end the events bridge.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "oru/client_core/client.hpp"
#include "oru/client_core/config.hpp"
#include "oru/desktop/dispatcher.hpp"
#include "oru/desktop/shell_commands.hpp"

namespace cc = oru::client_core;
namespace asio = boost::asio;
using namespace oru::desktop;
using namespace std::chrono_literals;

namespace {

struct Running : ::testing::Test {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::filesystem::path data;
    cc::ClientPtr client;
    std::mutex mutex;
    std::condition_variable pushed;
    std::vector<QueueItem> seen;
    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<Dispatcher> dispatcher;
    std::thread runtime;

    explicit Running(EventStart events = EventStart::at_once) {
        char tmpl[] = "/tmp/oru-dispatch-XXXXXX";
        data = ::mkdtemp(tmpl);
        client = cc::Client::create(cc::client_config_in("Oru", data, std::make_shared<cc::MemoryCredentialStore>()),
                                    io.get_executor(), {})
                     .value();
        queue = std::make_shared<EventQueue>([this] {
            // (Called under no lock of the queue's: take what is there.)
            auto items = queue->take_all();
            std::lock_guard lock(mutex);
            for (auto& i : items) seen.push_back(std::move(i));
            pushed.notify_all();
        });
        dispatcher = Dispatcher::start(CommandContext{client, nullptr, nullptr}, queue, events);
        runtime = std::thread([this] { io.run(); });
    }
    ~Running() override {
        dispatcher.reset();
        work.reset();
        io.stop();
        runtime.join();
        // The handle's last copy goes once the runtime has stopped: its end reaches the
        // client's parts, which the runtime's thread may be using until then.
        client.reset();
        std::filesystem::remove_all(data);
    }

    // Waits (bounded) until `count` items have reached the page.
    std::vector<QueueItem> wait_items(std::size_t count) {
        std::unique_lock lock(mutex);
        pushed.wait_for(lock, 10s, [&] { return seen.size() >= count; });
        return seen;
    }
};

TEST_F(Running, ABodyThatThrowsSettlesThePromiseWithAnError) {
    register_shell_command("get_update_status", [](const InvokeMessage&) -> std::expected<std::string, std::string> {
        throw std::runtime_error("no update state");
    });
    dispatcher->invoke("main", InvokeMessage{"get_update_status"}, 17);
    auto items = wait_items(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, QueueItem::Kind::answer);
    EXPECT_EQ(items[0].reply_id, 17u);
    EXPECT_FALSE(items[0].ok);
    EXPECT_EQ(items[0].json, R"("command get_update_status failed: no update state")");

    // The runtime is still there for the next call.
    register_shell_command("get_update_status",
                           [](const InvokeMessage&) -> std::expected<std::string, std::string> { return "1"; });
    dispatcher->invoke("main", InvokeMessage{"get_update_status"}, 18);
    items = wait_items(2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[1].ok);
    EXPECT_EQ(items[1].json, "1");
}

// A body whose work waits for another thread answers when that work is done, and
// the runtime answers other commands meanwhile; a reply dropped unanswered is null.
TEST_F(Running, ADeferredBodyAnswersLaterWithoutHoldingUpTheRuntime) {
    std::mutex held_mutex;
    std::vector<ShellReply> held;
    register_deferred_shell_command("set_fullscreen", [&](const InvokeMessage& call, ShellReply reply) {
        const auto* args = std::get_if<oru::json::Value>(&call.payload);
        const bool keep = args && args->find("enabled") != nullptr;
        std::lock_guard lock(held_mutex);
        if (keep) held.push_back(std::move(reply));  // otherwise dropped unanswered
    });
    register_shell_command("get_update_status",
                           [](const InvokeMessage&) -> std::expected<std::string, std::string> { return "2"; });
    dispatcher->invoke("main", InvokeMessage{"set_fullscreen", oru::json::Value::parse(R"({"enabled":true})").value()},
                       21);
    dispatcher->invoke("main", InvokeMessage{"set_fullscreen", oru::json::Value::parse(R"({"enabled":false})").value()},
                       22);
    dispatcher->invoke("main", InvokeMessage{"get_update_status"}, 23);
    auto items = wait_items(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].reply_id, 23u) << "the waiting bodies held up the runtime";
    dispatcher->invoke("main", InvokeMessage{"set_fullscreen"}, 24);
    items = wait_items(2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].reply_id, 24u);
    EXPECT_TRUE(items[1].ok);
    EXPECT_EQ(items[1].json, "null");

    std::vector<ShellReply> replies;
    {
        std::lock_guard lock(held_mutex);
        replies = std::move(held);
    }
    ASSERT_EQ(replies.size(), 2u);
    std::thread main_loop([&] {
        replies[1](std::unexpected(std::string(R"("refused")")));
        replies[0]("null");
        replies[0]("\"twice\"");  // a second answer goes nowhere
    });
    main_loop.join();
    items = wait_items(4);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2].reply_id, 22u);
    EXPECT_FALSE(items[2].ok);
    EXPECT_EQ(items[2].json, R"("refused")");
    EXPECT_EQ(items[3].reply_id, 21u);
    EXPECT_TRUE(items[3].ok);
    EXPECT_EQ(items[3].json, "null");
}

// What a command's body published reaches the page before the command's answer, a
// failed one too: the page decides on the answer by what it has already been told
// (a failed watch the event named already shows no second message).
TEST_F(Running, TheEventsABodyPublishedGoBeforeItsAnswer) {
    register_shell_command("get_update_status",
                           [this](const InvokeMessage&) -> std::expected<std::string, std::string> {
                               client->emit(cc::ClientEvent::error(oru::model::ClientError::not_signed_in()));
                               return std::unexpected(std::string(R"("refused")"));
                           });
    dispatcher->invoke("main", InvokeMessage{"get_update_status"}, 31);
    auto items = wait_items(2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, QueueItem::Kind::event);
    EXPECT_EQ(items[1].kind, QueueItem::Kind::answer);
    EXPECT_EQ(items[1].reply_id, 31u);
    EXPECT_FALSE(items[1].ok);
}

// The answer takes along what was published before it goes out, even after it was
// queued: the events bridge may not have had its turn yet.
TEST_F(Running, AnEventPublishedBeforeTheAnswerGoesOutGoesFirst) {
    boost::asio::post(io, [this] {
        dispatcher->invoke("main", InvokeMessage{"no_such_command"}, 41);
        client->emit(cc::ClientEvent::error(oru::model::ClientError::not_signed_in()));
    });
    auto items = wait_items(2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, QueueItem::Kind::event);
    EXPECT_EQ(items[1].kind, QueueItem::Kind::answer);
    EXPECT_EQ(items[1].reply_id, 41u);
}

TEST_F(Running, AnObserverThatThrowsDoesNotEndTheBridge) {
    int observed = 0;
    dispatcher->set_event_observer([&](const cc::ClientEvent&) {
        if (++observed == 1) throw std::runtime_error("tray gone");
    });
    client->emit(cc::ClientEvent::error(oru::model::ClientError::not_signed_in()));
    client->emit(cc::ClientEvent::error(oru::model::ClientError::not_signed_in()));
    auto items = wait_items(2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, QueueItem::Kind::event);  // the event the observer failed on still reaches the page
    EXPECT_EQ(items[1].kind, QueueItem::Kind::event);
    EXPECT_EQ(items[1].channel, "client://event");
    EXPECT_EQ(observed, 2);
}

TEST_F(Running, TheBridgeLetsGoOfItsObserverWhenTheDispatcherEnds) {
    // The observer reaches the window's surfaces (tray, overlay, notifier), which end
    // with the window: after the dispatcher, nothing may still hold or call it.
    auto surfaces = std::make_shared<int>(0);
    dispatcher->set_event_observer([surfaces](const cc::ClientEvent&) { ++*surfaces; });
    dispatcher.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (surfaces.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(surfaces.use_count(), 1);
}

struct Held : Running {
    Held() : Running(EventStart::with_observer) {}
};

oru::model::ReadState read_state(std::uint64_t channel) {
    oru::model::ReadState r;
    r.channel_id = oru::model::Snowflake(channel);
    return r;
}

// What the client publishes before the shell's surfaces listen (a restored session's
// read states while the program sets up) waits for them: each event has its side
// effects before it reaches the page, and an answer stays behind the events its
// command published.
TEST_F(Held, EventsBeforeTheObserverWaitForItAndKeepTheirOrder) {
    register_shell_command("get_update_status",
                           [this](const InvokeMessage&) -> std::expected<std::string, std::string> {
                               client->emit(cc::ClientEvent::read_state(read_state(3)));
                               return "7";
                           });
    client->emit(cc::ClientEvent::read_state(read_state(1)));
    client->emit(cc::ClientEvent::read_state(read_state(2)));
    dispatcher->invoke("main", InvokeMessage{"get_update_status"}, 51);
    // The command has run and answered on the runtime by the time this comes round
    // a few times; nothing reached the page meanwhile.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(seen.empty()) << seen.size() << " items reached the page before the surfaces listened";
    }
    // For each event the surfaces saw: its channel, and how much the page had then.
    std::vector<std::pair<std::uint64_t, std::size_t>> observed;
    dispatcher->set_event_observer([&](const cc::ClientEvent& e) {
        const auto* r = std::get_if<oru::model::ReadState>(&e.payload);
        std::lock_guard lock(mutex);
        observed.emplace_back(r ? r->channel_id.value : 0, seen.size());
    });
    client->emit(cc::ClientEvent::read_state(read_state(4)));
    auto items = wait_items(5);
    ASSERT_EQ(items.size(), 5u);
    std::vector<std::string> order;
    for (const auto& i : items)
        order.push_back(i.kind == QueueItem::Kind::answer ? "answer " + std::to_string(i.reply_id) : i.json);
    auto event = [](int channel) {
        return fmt::format(R"({{"type":"readState","data":{{"channelId":"{}"}}}})", channel);
    };
    EXPECT_EQ(order, (std::vector<std::string>{event(1), event(2), event(3), "answer 51", event(4)}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(observed.size(), 4u);
    for (std::size_t i = 0; i < observed.size(); ++i) EXPECT_EQ(observed[i].first, i + 1);
    // The last one came after the waiting ones were forwarded, and before itself.
    EXPECT_EQ(observed[3].second, 4u);
}

}  // namespace
