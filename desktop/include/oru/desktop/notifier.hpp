#pragma once
// Desktop notifications through the desktop's notification service (libnotify). One
// worker thread shows and removes them strictly in the order asked; a notification
// replaces the earlier one of its group, and removal works by group (a channel id in
// decimal for message notifications). Failures stay inside: they are logged, never
// shown to the user.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "oru/client_core/events.hpp"

namespace oru::desktop {

class Notifier {
public:
    // init_notifications: registers the program with the notification service
    // under `app_name` and starts the worker thread "oru-notify".
    static std::shared_ptr<Notifier> init(std::string app_name);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Never waits; the worker does the work.
    void show(const client_core::DesktopNotification& notification);
    void remove_group(std::string group);
    // Waits until the worker has handled everything queued before this call.
    void flush();

private:
    struct Message {
        bool remove = false;
        std::string group;
        std::string title;
        std::string body;
    };
    Notifier() = default;
    void run();
    void push(Message message);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::deque<Message> queue_;
    bool busy_ = false;
    bool closed_ = false;
    std::thread worker_;
};

}  // namespace oru::desktop
