#pragma once
// Desktop notifications through the desktop's notification service (libnotify). One
// worker thread shows and removes them strictly in the order asked; a notification
// replaces the earlier one of its group, and removal works by group (a channel id in
// decimal for message notifications). A notification shows the author's picture
// when it is ready within a short wait, opens its deep link when clicked (where the
// service offers actions), and is always silent: the front end plays the sound the
// user chose. Failures are logged; only a caller that asks for the outcome of one
// notification (the test notification) learns that it could not be shown.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "oru/client_core/events.hpp"
#include "oru/desktop/locale.hpp"
#include "oru/desktop/notify/pictures.hpp"

struct _GDBusConnection;

namespace oru::desktop {

// How long a notification waits for its author's picture.
inline constexpr std::chrono::milliseconds picture_wait{1500};

struct NotifierHooks {
    // The interface language at show time; the current one when unset.
    std::function<Locale()> language;
    // The kept pictures; none: notifications show no pictures.
    std::shared_ptr<PictureCache> pictures;
    // Downloads an avatar's bytes (bounded by its kind's limit) and calls `reply`
    // exactly once, from any thread: the bytes, or nothing.
    std::function<void(std::string avatar_path, std::function<void(std::optional<std::string>)> reply)> fetch;
    // A click on a notification (its default action), on the main loop's thread,
    // with its deep link when it has one.
    std::function<void(std::optional<std::string> deep_link)> activated;
    // The program's desktop entry, the notification's identity.
    std::string desktop_entry = "oru-vell-handler";
    // Where the program's icon is kept for the notification service; none: no icon.
    std::optional<std::filesystem::path> icon_folder;
    // Whether the desktop shows this program's notifications; unset: the desktop's
    // settings are asked (`notifications_enabled`).
    std::function<bool()> enabled;
};

// The program's icon as the notification service shows it: a 128 by 128 PNG.
[[nodiscard]] const std::string& notification_icon_png();
// Where the icon is kept: "Oru" in the user's data folder; none without one.
[[nodiscard]] std::optional<std::filesystem::path> notification_icon_folder();
// Puts "notification-icon.png" in `folder` (made when missing) unless it holds the
// icon already: its path, or none when it cannot be made.
[[nodiscard]] std::optional<std::filesystem::path> write_notification_icon(const std::filesystem::path& folder);
// False only when the desktop's settings say this program's notifications are
// turned off; a desktop that cannot be asked counts as showing them.
[[nodiscard]] bool notifications_enabled(std::string_view desktop_entry);

class Notifier {
public:
    // init_notifications: registers the program with the notification service
    // under `app_name` and starts the worker thread "oru-notify".
    static std::shared_ptr<Notifier> init(std::string app_name, NotifierHooks hooks = {});
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // What became of one notification, on the worker's thread: none when the service
    // took it, otherwise why it could not be shown.
    using Outcome = std::function<void(std::optional<std::string> error)>;
    // Never waits; the worker does the work. The texts are made ready for the
    // interface language here. `outcome`, when given, is called once the service has
    // answered, or at once, on the caller's thread, with an error when the notifier
    // has ended and shows nothing more.
    void show(const client_core::DesktopNotification& notification, Outcome outcome = {});
    void remove_group(std::string group);
    // Waits until the worker has handled everything queued before this call.
    void flush();
    // The number of groups whose notification is on screen.
    [[nodiscard]] std::size_t groups_shown();

    // A one-shot answer from a picture fetch.
    struct PendingPicture;

private:
    // `closed` is the library telling of an object's close; `closed_on_bus` is the
    // service's own signal, for the closes the library does not tell of;
    // `service_changed` is another program taking over (or leaving) the service's name.
    enum class Kind : std::uint8_t { show, remove, closed, closed_on_bus, settled, service_changed };
    struct Message {
        Kind kind = Kind::show;
        std::string group;
        client_core::DesktopNotification notification;
        std::optional<std::filesystem::path> picture;
        std::shared_ptr<PendingPicture> pending;
        std::chrono::steady_clock::time_point deadline{};
        std::uint64_t serial = 0;  // of a closed (or settled) notification
        std::uint32_t id = 0;      // the service's id of what was closed
        Outcome outcome;
    };
    struct Shown;
    explicit Notifier(NotifierHooks hooks);
    void run();
    void push(Message message);
    // Tells the worker, through the default main context, once every signal the service
    // sent before its answer to the replacement of `serial` has been handed on.
    static void settle(const std::weak_ptr<Notifier>& notifier, std::uint64_t serial);
    // The replacement whose answer is awaited, for the connection's own thread to settle.
    struct AwaitedAnswer;
    // None when the service took the notification, otherwise its error.
    [[nodiscard]] std::optional<std::string> show_now(Message& m, std::map<std::string, Shown>& shown);
    // Pictures are fetched and drawn one at a time; each is looked up again when its
    // turn comes, so a burst from one author downloads the picture once.
    void fetch_picture(std::string avatar_path, std::shared_ptr<PendingPicture> pending);
    void next_picture();
    // Ends the chain of picture jobs, each waiting notification without its picture.
    void drop_pictures();

    NotifierHooks hooks_;
    std::optional<std::filesystem::path> icon_;  // the worker's alone
    std::atomic<bool> turned_off_told_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::deque<Message> queue_;
    bool busy_ = false;
    bool closed_ = false;
    std::size_t groups_ = 0;
    std::shared_ptr<std::weak_ptr<Notifier>> self_;
    std::uint64_t next_serial_ = 1;  // the worker's alone
    // The worker's watch of the service's closes (see `watch_closes`).
    unsigned closes_watch_ = 0;
    ::_GDBusConnection* closes_bus_ = nullptr;  // the connection it is on
    std::shared_ptr<AwaitedAnswer> awaited_;    // set with the watch
    // The notifications the worker has let go of, until the main context drops them.
    struct Releases;
    std::shared_ptr<Releases> releases_;
    void release(void* notification);
    unsigned answers_filter_ = 0;
    unsigned owner_watch_ = 0;  // of the service's name, on the same connection
    // Begun as the worker starts; should the bus not be had then, once the service has
    // taken a notification.
    void watch_closes(bool at_start);
    void unwatch_closes();
    struct PictureJob {
        std::string avatar_path;
        std::shared_ptr<PendingPicture> pending;
    };
    std::mutex pictures_mutex_;
    std::deque<PictureJob> picture_jobs_;
    bool picture_busy_ = false;
    std::thread worker_;
};

// How long the test notification waits for the service's answer: a working service
// answers in milliseconds, one that never answers would hold it for D-Bus's own
// timeout (25 s, twice that with nothing answering at all).
inline constexpr std::chrono::milliseconds test_notification_wait{4000};

// `outcome` made to be called exactly once: with the notification's own outcome when
// it comes within `bound`, otherwise with "timed out: ..." once `bound` has passed;
// an answer after that is dropped. The bound is a timer of `loop` and its call comes
// on `loop`; when the loop ends first, `outcome` is let go of uncalled.
[[nodiscard]] Notifier::Outcome outcome_within(const boost::asio::any_io_executor& loop,
                                               std::chrono::milliseconds bound, Notifier::Outcome outcome);

// Text for a service that reads markup: the five markup characters escaped and
// control characters turned into spaces.
[[nodiscard]] std::string escape_notification_markup(std::string_view text);

// Plain text (a title, or a body for a service that reads no markup) with its control
// characters turned into spaces: a line feed or a tab in a name must not break the
// desktop's one-line title, and no escape sequence reaches the service.
[[nodiscard]] std::string plain_notification_text(std::string_view text);

// The key a group is replaced and removed by: its first 64 characters (never cut
// inside one), so that two groups alike that far stand for one notification.
[[nodiscard]] std::string notification_group_key(std::string_view group);

}  // namespace oru::desktop
