#pragma once
// The command dispatcher: every command of the front end's manifest, checked
// against the calling window's allow-list, run on the runtime, its answer put in
// the web view's queue after the client events it caused.

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oru/base/task.hpp"
#include "oru/client_core/client_ptr.hpp"
#include "oru/client_core/events.hpp"
#include "oru/desktop/commands.hpp"
#include "oru/desktop/event_queue.hpp"
#include "oru/json/value.hpp"

namespace oru::desktop {

// The rejection (a JSON value as text) for a command that the page of `window`
// may not run here: not in the manifest, not allowed for that window, or not
// built. nullopt when it may run.
[[nodiscard]] std::optional<std::string> refuse_command(std::string_view window, std::string_view command);

// The JSON form of a client event on "client://event": {"type": NAME, "data": DATA}.
[[nodiscard]] std::optional<std::string> client_event_payload(const client_core::ClientEvent& event);

// When the events a dispatcher takes in start to reach the page: at once, or once
// the shell's own surfaces listen (the first `set_event_observer`), so that what the
// client publishes while the program is still setting up (a restored session's
// unread counts, a notification) has its side effects too. Until then the events,
// and the answers that must follow them, wait in order.
enum class EventStart { at_once, with_observer };

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
    // Forwards every client event into `queue` until the client's hub closes. The
    // client's executor must be single-threaded (one runtime thread), which keeps
    // the forwarding and the answers in one order.
    static std::shared_ptr<Dispatcher> start(CommandContext context, std::shared_ptr<EventQueue> queue,
                                             EventStart events = EventStart::at_once);

    // Runs the call as the page of `window` made it; its answer goes into the queue
    // under `reply_id`, after every event published before the command finished.
    void invoke(std::string window, InvokeMessage call, std::uint64_t reply_id);

    const client_core::ClientPtr& client() const { return client_; }
    // What every command runs with.
    const CommandContext& context() const { return context_; }

    // Runs for every client event, in order, before the event goes to the page (the
    // shell's own surfaces: tray, overlay, notifications). From any thread. The first
    // call starts the forwarding of a dispatcher that waited for it.
    using EventObserver = std::function<void(const client_core::ClientEvent&)>;
    void set_event_observer(EventObserver observer);

    ~Dispatcher();

private:
    Dispatcher(CommandContext context, std::shared_ptr<EventQueue> queue);
    void start_pump();
    // The command's body: the shell's own, or the command table's.
    boost::asio::awaitable<CommandResult> run(InvokeMessage call);
    void answer(std::uint64_t reply_id, bool ok, std::string json);
    std::vector<QueueItem> drain_events();

    CommandContext context_;
    client_core::ClientPtr client_;
    std::shared_ptr<EventQueue> queue_;
    std::shared_ptr<client_core::EventReceiver> events_;
    struct Observer {
        std::mutex mutex;
        EventObserver observe;
        void operator()(const client_core::ClientEvent& e) {
            std::lock_guard lock(mutex);
            if (observe) observe(e);
        }
    };
    std::shared_ptr<Observer> observer_ = std::make_shared<Observer>();
    // What waits for the forwarding to start, in order (on the runtime thread): the
    // events an answer took along, and the answer; the pump sends them first.
    struct Held {
        bool holding = false;
        std::vector<std::variant<client_core::ClientEvent, QueueItem>> items;
    };
    std::shared_ptr<Held> held_ = std::make_shared<Held>();
    // Forwards client events to the page; it ends with the dispatcher.
    std::mutex pump_mutex_;
    std::optional<base::TaskHandle<void>> pump_;
};

}  // namespace oru::desktop
