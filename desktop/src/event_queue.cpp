#include "oru/desktop/event_queue.hpp"

#include "oru/desktop/navigation.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop {

void EventQueue::push_locked(QueueItem item, bool& woke) {
    if (items_.empty()) woke = true;
    items_.push_back(std::move(item));
}

void EventQueue::push_event(std::string channel, std::string payload_json) {
    push_all({QueueItem{QueueItem::Kind::event, std::move(channel), std::move(payload_json), 0, true}});
}

void EventQueue::push_answer(std::uint64_t reply_id, bool ok, std::string json) {
    push_all({QueueItem{QueueItem::Kind::answer, {}, std::move(json), reply_id, ok}});
}

void EventQueue::push_all(std::vector<QueueItem> items) {
    if (items.empty()) return;
    bool woke = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& item : items) push_locked(std::move(item), woke);
    }
    if (woke && wake_) wake_();
}

std::vector<QueueItem> EventQueue::take_all() {
    std::lock_guard lock(mutex_);
    std::vector<QueueItem> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
}

namespace {

// The start of a script that hands a page's runtime a batch of [channel, payload]
// pairs. Until the runtime is in place (its module scripts may still be loading) the
// batch waits in window.__oruEarly, which the runtime reads when it starts. A document
// that is not the program's (the blank one before the first load, an error page)
// would keep it unread: there it fails, which the caller can tell.
const std::string& batch_start() {
    static const std::string start = "(window.__oruEvents || ((b) => { if (location.protocol !== \"" +
                                     std::string(app_scheme) +
                                     ":\") throw new Error(\"not the program's page\"); "
                                     "(window.__oruEarly = window.__oruEarly || []).push(b); }))([";
    return start;
}

// The script's value is a number: the engine answers a value it does not hand over
// (undefined, what the runtime returns) as a failure.
constexpr std::string_view batch_end = "]);0";

void append_event(std::string& script, std::string_view channel, std::string_view json) {
    script += "[";
    json::Writer w(script);
    w.string(channel);
    script += ",";
    script += json.empty() ? std::string_view("null") : json;
    script += "]";
}

}  // namespace

std::string event_batch(std::string_view channel, std::string_view json) {
    std::string script = batch_start();
    append_event(script, channel, json);
    script += batch_end;
    return script;
}

std::vector<DrainStep> plan_drain(std::vector<QueueItem> items) {
    std::vector<DrainStep> steps;
    std::string script;
    bool open = false;
    auto close = [&] {
        if (!open) return;
        script += batch_end;
        steps.push_back(DrainStep{true, std::move(script), {}});
        script.clear();
        open = false;
    };
    for (auto& item : items) {
        if (item.kind == QueueItem::Kind::answer) {
            close();
            steps.push_back(DrainStep{false, {}, std::move(item)});
            continue;
        }
        script += open ? "," : batch_start();
        open = true;
        append_event(script, item.channel, item.json);
    }
    close();
    return steps;
}

}  // namespace oru::desktop
