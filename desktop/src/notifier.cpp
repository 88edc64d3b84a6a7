#include "oru/desktop/notifier.hpp"

#include <libnotify/notify.h>
#include <pthread.h>

#include <map>

#include "oru/base/log.hpp"

namespace oru::desktop {

std::shared_ptr<Notifier> Notifier::init(std::string app_name) {
    std::shared_ptr<Notifier> n(new Notifier());
    Notifier* self = n.get();
    n->worker_ = std::thread([self, app_name = std::move(app_name)] {
        pthread_setname_np(pthread_self(), "oru-notify");
        if (!notify_is_initted()) notify_init(app_name.c_str());
        self->run();
    });
    return n;
}

Notifier::~Notifier() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void Notifier::push(Message message) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back(std::move(message));
    }
    ready_.notify_one();
}

void Notifier::show(const client_core::DesktopNotification& n) {
    push({false, n.group, n.title, n.body});
}

void Notifier::remove_group(std::string group) { push({true, std::move(group), {}, {}}); }

void Notifier::flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void Notifier::run() {
    auto log = base::logger("oru_desktop::notifications");
    // The notification shown for each group, so that a newer one replaces it and
    // removal finds it.
    std::map<std::string, NotifyNotification*> shown;
    for (;;) {
        Message m;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
            if (queue_.empty()) break;
            m = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        GError* error = nullptr;
        if (m.remove) {
            if (auto it = shown.find(m.group); it != shown.end()) {
                if (!notify_notification_close(it->second, &error)) {
                    log->warn("removing toasts failed: {}", error ? error->message : "unknown error");
                    g_clear_error(&error);
                }
                g_object_unref(it->second);
                shown.erase(it);
            }
        } else {
            auto it = shown.find(m.group);
            const bool replacing = it != shown.end();
            NotifyNotification* n = replacing ? it->second
                                              : notify_notification_new(m.title.c_str(), m.body.c_str(), nullptr);
            if (replacing) notify_notification_update(n, m.title.c_str(), m.body.c_str(), nullptr);
            if (notify_notification_show(n, &error)) {
                if (!replacing) shown.emplace(m.group, n);
            } else {
                log->debug("showing a notification failed: {}", error ? error->message : "unknown error");
                g_clear_error(&error);
                if (!replacing) g_object_unref(n);
            }
        }
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        idle_.notify_all();
    }
    for (auto& [group, n] : shown) g_object_unref(n);
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    idle_.notify_all();
}

}  // namespace oru::desktop
