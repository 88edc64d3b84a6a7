#pragma once
// The one ordered queue between the runtime and a web view: client events and
// command answers go in as they happen; the main loop takes them all at once and
// turns each run of events into one batch, handed to the page in one call, so a
// command's events reach the page before its answer.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace oru::desktop {

struct QueueItem {
    enum class Kind : std::uint8_t { event, answer };
    Kind kind = Kind::event;
    std::string channel;  // event: "client://event", "deeplink://open", ...
    std::string json;     // event: payload; answer: the value or the error object
    std::uint64_t reply_id = 0;
    bool ok = true;  // answer: fulfilled (true) or rejected
};

class EventQueue {
public:
    // `wake` runs (on the pushing thread) when the queue turns non-empty; it
    // schedules one drain on the main loop.
    explicit EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

    void push_event(std::string channel, std::string payload_json);
    void push_answer(std::uint64_t reply_id, bool ok, std::string json);
    // Several items in one step: nothing else comes between them.
    void push_all(std::vector<QueueItem> items);
    std::vector<QueueItem> take_all();

private:
    void push_locked(QueueItem item, bool& woke);
    std::mutex mutex_;
    std::deque<QueueItem> items_;
    std::function<void()> wake_;
};

// One step of a drain: a batch that delivers a run of events, or one answer.
struct DrainStep {
    bool is_batch = false;
    std::string batch;  // [[channel, payload], ...] as JSON text
    // The batch's channels, each once, in the order they first come in it.
    std::vector<std::string> channels;
    QueueItem answer;
};

// The body of the one function every batch is handed to, as its argument `batch`
// (the batch's JSON text): it gives the events to the page's runtime, or keeps them
// in window.__oruEarly until the runtime is there, and its value is a number. The
// events travel as an argument, not inside a script's text: every distinct script
// is compiled and kept in the engine's cache of compiled scripts, so a script per
// batch left the web process holding hundreds of them, the payloads' text with them.
extern const std::string_view batch_delivery;

// One event as a batch of one.
[[nodiscard]] std::string event_batch(std::string_view channel, std::string_view json);

// The steps for the items in order: each run of consecutive events becomes one
// script call, answers stay where they are.
[[nodiscard]] std::vector<DrainStep> plan_drain(std::vector<QueueItem> items);

}  // namespace oru::desktop
