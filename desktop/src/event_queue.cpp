#include "oru/desktop/event_queue.hpp"

#include <algorithm>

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

// Until the runtime is in place (its module scripts may still be loading) the batch
// waits in window.__oruEarly, which the runtime reads when it starts. A document that
// is not the program's (the blank one before the first load, an error page) would
// keep it unread: there it fails, which the caller can tell. The value is the number
// 0, whatever the runtime returns: nothing of the page comes back to the shell.
// JSON.parse, unlike a script's object literal, makes a key "__proto__" an ordinary
// property.
const std::string& delivery_text() {
    static const std::string text =
        "const b = JSON.parse(batch); (window.__oruEvents || ((b) => { "
        "if (location.protocol !== \"" +
        std::string(app_scheme) +
        ":\") throw new Error(\"not the program's page\"); "
        "(window.__oruEarly = window.__oruEarly || []).push(b); }))(b); return 0;";
    return text;
}

void append_event(std::string& batch, std::string_view channel, std::string_view json) {
    batch += "[";
    json::Writer w(batch);
    w.string(channel);
    batch += ",";
    batch += json.empty() ? std::string_view("null") : json;
    batch += "]";
}

}  // namespace

const std::string_view batch_delivery = delivery_text();

std::string event_batch(std::string_view channel, std::string_view json) {
    std::string batch = "[";
    append_event(batch, channel, json);
    batch += "]";
    return batch;
}

std::vector<DrainStep> plan_drain(std::vector<QueueItem> items) {
    std::vector<DrainStep> steps;
    std::string batch;
    std::vector<std::string> channels;
    bool open = false;
    auto close = [&] {
        if (!open) return;
        batch += "]";
        steps.push_back(DrainStep{true, std::move(batch), std::move(channels), {}});
        batch.clear();
        channels.clear();
        open = false;
    };
    for (auto& item : items) {
        if (item.kind == QueueItem::Kind::answer) {
            close();
            steps.push_back(DrainStep{false, {}, {}, std::move(item)});
            continue;
        }
        batch += open ? "," : "[";
        open = true;
        append_event(batch, item.channel, item.json);
        if (std::find(channels.begin(), channels.end(), item.channel) == channels.end())
            channels.push_back(std::move(item.channel));
    }
    close();
    return steps;
}

}  // namespace oru::desktop
