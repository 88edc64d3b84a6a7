#include "oru/base/thread_name.hpp"
#include "oru/desktop/notifier.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cctype>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "oru/base/atomic_file.hpp"
#include "oru/base/background_threads.hpp"
#include "oru/base/guard.hpp"
#include "oru/base/loop_bound.hpp"
#include "oru/base/log.hpp"
#include "oru/desktop/notify/localize.hpp"
#include "oru/desktop/tray/paint.hpp"
#include "notify/service_watch.hpp"

namespace oru::desktop {

struct Notifier::PendingPicture {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::filesystem::path> path;

    void answer(std::optional<std::filesystem::path> p) {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            path = std::move(p);
        }
        done_cv.notify_all();
    }
    std::optional<std::filesystem::path> wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        if (!done_cv.wait_until(lock, deadline, [&] { return done; })) return std::nullopt;
        return path;
    }
};

struct Notifier::Shown {
    NotifyNotification* notification;
    std::uint64_t serial;
    // The service's id for what is on screen now; a replacement may be given a new one.
    std::uint32_t id;
    // Replacements shown whose earlier closes may still be on their way (see `settle`).
    int unsettled = 0;
    // The library forgot the id on telling of a close of a replaced notification, and
    // the id is being put back; until then the worker puts it back before it uses it.
    bool id_put_back = false;
};

namespace {

auto notify_log() { return base::logger("oru_desktop::notifications"); }

constexpr const char* serial_key = "oru-serial";

// What a click needs: the notifier (weakly) and the link.
struct ActionData {
    std::weak_ptr<Notifier> notifier;
    std::function<void(std::optional<std::string>)> activated;
    std::optional<std::string> link;
};

// The service's id for the notification (0 before it was shown or once it closed).
std::uint32_t notification_id(NotifyNotification* note) {
    gint id = 0;
    g_object_get(note, "id", &id, nullptr);
    return static_cast<std::uint32_t>(id);
}

// Gives a notification back the id its replacement is on screen under, after the
// library forgot it on telling of a close that was of the replaced one. The library
// forgets only once its handlers have run, so it is done again on the main context,
// behind the close being told, for a close still being told when the worker saw it.
void put_id_back(NotifyNotification* note, std::uint32_t id) {
    if (notification_id(note) == 0) g_object_set(note, "id", static_cast<gint>(id), nullptr);
    struct Back {
        NotifyNotification* note;
        std::uint32_t id;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto* back = static_cast<Back*>(data);
            // Only while it is still forgotten: a newer answer has the last word.
            if (notification_id(back->note) == 0) g_object_set(back->note, "id", static_cast<gint>(back->id), nullptr);
            return G_SOURCE_REMOVE;
        },
        new Back{NOTIFY_NOTIFICATION(g_object_ref(note)), id},
        +[](gpointer data) {
            auto* back = static_cast<Back*>(data);
            g_object_unref(back->note);
            delete back;
        });
}

// At the worker's next use of the object, should the put-back not have run yet: the
// removal or the replacing show would otherwise go out for id 0, which leaves the
// notification on screen or shows a second one beside it.
void restore_id(NotifyNotification* note, std::uint32_t id, bool put_back_outstanding) {
    if (put_back_outstanding && id != 0 && notification_id(note) == 0)
        g_object_set(note, "id", static_cast<gint>(id), nullptr);
}

std::set<std::string> server_caps() {
    std::set<std::string> caps;
    GList* list = notify_get_server_caps();
    for (GList* l = list; l; l = l->next) caps.emplace(static_cast<const char*>(l->data));
    g_list_free_full(list, g_free);
    return caps;
}

// Copies the text with control characters (C0, DEL, C1) turned into one space each,
// and the five markup characters escaped when `markup`.
std::string spaced_text(std::string_view text, bool markup) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (markup) {
            switch (c) {
                case '"': out += "&quot;"; continue;
                case '&': out += "&amp;"; continue;
                case '\'': out += "&apos;"; continue;
                case '<': out += "&lt;"; continue;
                case '>': out += "&gt;"; continue;
                default: break;
            }
        }
        if (c < 0x20 || c == 0x7f) {
            out += ' ';
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += ' ';  // U+0080 to U+009F
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string escape_notification_markup(std::string_view text) { return spaced_text(text, true); }

std::string plain_notification_text(std::string_view text) { return spaced_text(text, false); }

std::string notification_group_key(std::string_view group) {
    constexpr std::size_t limit = 64;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < group.size(); ++i) {
        // A byte that does not continue a UTF-8 sequence begins the next character.
        if ((static_cast<unsigned char>(group[i]) & 0xc0) != 0x80 && characters++ == limit)
            return std::string(group.substr(0, i));
    }
    return std::string(group);
}

const std::string& notification_icon_png() {
    static const std::string png = [] {
        const auto logo = tray_logo();
        std::string out;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<guchar*>(logo.data()), GDK_COLORSPACE_RGB, TRUE, 8, 128,
                                                     128, 128 * 4, nullptr, nullptr);
        gchar* bytes = nullptr;
        gsize size = 0;
        if (pixbuf && gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", nullptr, nullptr))
            out.assign(bytes, size);
        g_free(bytes);
        if (pixbuf) g_object_unref(pixbuf);
        return out;
    }();
    return png;
}

std::optional<std::filesystem::path> notification_icon_folder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return std::filesystem::path(data) / "Oru";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".local" / "share" / "Oru";
    return std::nullopt;
}

std::optional<std::filesystem::path> write_notification_icon(const std::filesystem::path& folder) {
    const std::string& icon = notification_icon_png();
    if (icon.empty()) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        notify_log()->debug("registering the notification identity failed: {}", ec.message());
        return std::nullopt;
    }
    const auto path = folder / "notification-icon.png";
    if (auto held = base::read_file(path); held && *held == icon) return path;
    if (auto written = base::write_file_atomic(path, icon); !written) {
        notify_log()->debug("registering the notification identity failed: {}", written.error().message());
        return std::nullopt;
    }
    return path;
}

bool notifications_enabled(std::string_view desktop_entry) {
    // The desktop keeps a record per program, named by its desktop entry in lower
    // case with anything but letters and digits as "-".
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return true;
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications.application", TRUE);
    if (schema == nullptr) return true;
    std::string id;
    for (const char c : desktop_entry) {
        const auto u = static_cast<unsigned char>(c);
        id += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '-';
    }
    const std::string path = "/org/gnome/desktop/notifications/application/" + id + "/";
    bool enabled = true;
    if (g_settings_schema_has_key(schema, "enable")) {
        GSettings* settings = g_settings_new_full(schema, nullptr, path.c_str());
        enabled = g_settings_get_boolean(settings, "enable") != FALSE;
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return enabled;
}

Notifier::Notifier(NotifierHooks hooks) : hooks_(std::move(hooks)), releases_(std::make_shared<Releases>()) {}

std::shared_ptr<Notifier> Notifier::init(std::string app_name, NotifierHooks hooks) {
    std::shared_ptr<Notifier> n(new Notifier(std::move(hooks)));
    n->self_ = std::make_shared<std::weak_ptr<Notifier>>(n);
    if (n->hooks_.pictures) {
        // The one clean-up of the folder at start, off the caller's thread. The program
        // joins it before it ends (it stops walking when asked); should no thread start,
        // the folder is still pruned as each picture is kept.
        if (!base::start_background_thread(
                "oru-pic-prune", [pictures = n->hooks_.pictures](std::stop_token stop) { pictures->prune(stop); }))
            notify_log()->debug("pruning the notification pictures failed: no thread");
    }
    Notifier* self = n.get();
    n->worker_ = std::thread([self, app_name = std::move(app_name)] {
        oru::base::name_this_thread("oru-notify");
        if (self->hooks_.icon_folder) self->icon_ = write_notification_icon(*self->hooks_.icon_folder);
        if (!notify_is_initted()) notify_init(app_name.c_str());
        // Watched from the start, so that a service that goes or changes hands before
        // (or just as) the first notification is taken is seen going: begun later, the
        // watch would take a new service's owner for the one that gave out the ids.
        self->watch_closes(true);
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
    // What the main context has not dropped yet goes with the notifier, when the thread
    // that ends it may run that context (the main one in the program). Another thread
    // leaves it to the idle already queued: dropped here, an object could be freed while
    // the main context tells of a close.
    if (g_main_context_acquire(nullptr)) {
        releases_->drop_all();
        g_main_context_release(nullptr);
    }
}

void Notifier::push(Message message) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            queue_.push_back(std::move(message));
            message.outcome = nullptr;
        }
    }
    // A caller waiting for the outcome must not take the silence of a notifier
    // that has ended for a notification shown.
    if (message.outcome)
        base::guarded("oru_desktop::notifications", [&] { message.outcome("the notifier has ended"); });
    else
        ready_.notify_one();
}

Notifier::Outcome outcome_within(const boost::asio::any_io_executor& loop, std::chrono::milliseconds bound,
                                 Notifier::Outcome outcome) {
    namespace asio = boost::asio;
    // Told once, by the answer or by the bound, and only while `loop` lives: the bound
    // is the loop's own timer, and the outcome is let go of when the loop ends, so that
    // nothing answers into a program that has ended. The timer is owned by the loop's
    // side alone (its wait), so that an answer dropped after the loop has gone does not
    // take a timer of the dead loop down with it; the answer reaches it only while the
    // loop lives, to cancel it.
    struct Told {
        asio::any_io_executor loop;
        Notifier::Outcome outcome;
        std::weak_ptr<asio::steady_timer> bound;
    };
    auto told = std::make_shared<base::LoopBound<Told>>(loop, Told{loop, std::move(outcome), {}});
    asio::dispatch(loop, [told, loop, bound] {
        auto timer = std::make_shared<asio::steady_timer>(loop, bound);
        bool waiting = false;
        (void)told->with([&](Told& t) {
            waiting = static_cast<bool>(t.outcome);
            if (waiting) t.bound = timer;
        });
        if (!waiting) return;  // answered first, or the loop is ending
        timer->async_wait([told, timer, bound](boost::system::error_code ec) {
            if (ec) return;  // answered first
            (void)told->with([&](Told& t) {
                auto late = std::exchange(t.outcome, nullptr);
                if (!late) return;
                base::guarded("oru_desktop::notifications", [&] {
                    late("timed out: no answer from the notification service in " + std::to_string(bound.count()) +
                         " ms");
                });
            });
        });
    });
    return [told](std::optional<std::string> error) {
        (void)told->with([&](Told& t) {
            auto taken = std::exchange(t.outcome, nullptr);
            if (!taken) return;
            // The bound is let go of now rather than when it passes.
            if (auto timer = t.bound.lock()) asio::post(t.loop, [timer] { timer->cancel(); });
            base::guarded("oru_desktop::notifications", [&] { taken(std::move(error)); });
        });
    };
}

void Notifier::show(const client_core::DesktopNotification& n, Outcome outcome) {
    Message m;
    m.outcome = std::move(outcome);
    m.kind = Kind::show;
    m.group = notification_group_key(n.group);
    m.notification = localize_notification(n, hooks_.language ? hooks_.language() : current_ui_language());
    // Turned off by the user: still handed to the desktop (it decides what to show),
    // but no picture is downloaded for it.
    const bool enabled = hooks_.enabled ? hooks_.enabled() : notifications_enabled(hooks_.desktop_entry);
    if (!enabled && !turned_off_told_.exchange(true))
        notify_log()->info("Desktop notifications are turned off for Vell ({})", "enable=false");
    if (enabled && n.author_avatar && hooks_.pictures) {
        auto found = hooks_.pictures->lookup(*n.author_avatar);
        if (auto* f = std::get_if<PictureCache::Found>(&found)) {
            m.picture = f->path;
        } else if (std::holds_alternative<PictureCache::Fetch>(found) && hooks_.fetch) {
            auto pending = std::make_shared<PendingPicture>();
            m.pending = pending;
            m.deadline = std::chrono::steady_clock::now() + picture_wait;
            fetch_picture(*n.author_avatar, std::move(pending));
        }
    }
    push(std::move(m));
}

void Notifier::fetch_picture(std::string avatar_path, std::shared_ptr<PendingPicture> pending) {
    {
        std::lock_guard lock(pictures_mutex_);
        picture_jobs_.push_back({std::move(avatar_path), std::move(pending)});
        if (picture_busy_) return;
        picture_busy_ = true;
    }
    next_picture();
}

void Notifier::next_picture() {
    for (;;) {
        PictureJob job;
        {
            std::lock_guard lock(pictures_mutex_);
            if (picture_jobs_.empty()) {
                picture_busy_ = false;
                return;
            }
            job = std::move(picture_jobs_.front());
            picture_jobs_.pop_front();
        }
        // An earlier fetch may have kept this picture (or given up on it) meanwhile.
        auto found = hooks_.pictures->lookup(job.avatar_path);
        if (auto* f = std::get_if<PictureCache::Found>(&found)) {
            job.pending->answer(f->path);
            continue;
        }
        if (std::holds_alternative<PictureCache::None>(found)) {
            job.pending->answer(std::nullopt);
            continue;
        }
        // The next job starts once this one is drawn and kept, or has failed.
        hooks_.fetch(job.avatar_path, [weak = *self_, pending = job.pending, pictures = hooks_.pictures,
                                       path = job.avatar_path](std::optional<std::string> bytes) {
            // Decoding and writing block: never on the caller's (the runtime's) thread;
            // and the next fetch never starts inside this one's reply. The thread is the
            // program's own, joined before it ends: a picture under way is finished (its
            // size is bounded, and a half-written file is never left), but once the end
            // has begun no further fetch starts.
            const bool started = base::start_background_thread(
                "oru-pic-draw", [weak, pending, pictures, path, bytes = std::move(bytes)](std::stop_token stop) {
                    pending->answer(bytes ? pictures->keep(path, *bytes) : std::nullopt);
                    auto self = weak.lock();
                    if (!self) return;
                    if (stop.stop_requested())
                        self->drop_pictures();
                    else
                        self->next_picture();
                });
            if (started) return;
            // Without a thread, this and the waiting notifications go without their pictures.
            pending->answer(std::nullopt);
            if (auto self = weak.lock()) self->drop_pictures();
        });
        return;
    }
}

void Notifier::drop_pictures() {
    std::deque<PictureJob> dropped;
    {
        std::lock_guard lock(pictures_mutex_);
        dropped.swap(picture_jobs_);
        picture_busy_ = false;
    }
    for (auto& job : dropped) job.pending->answer(std::nullopt);
}

void Notifier::remove_group(std::string group) {
    Message m;
    m.kind = Kind::remove;
    m.group = notification_group_key(group);
    push(std::move(m));
}

void Notifier::flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

std::size_t Notifier::groups_shown() {
    flush();
    std::lock_guard lock(mutex_);
    return groups_;
}

std::optional<std::string> Notifier::show_now(Message& m, std::map<std::string, Shown>& shown) {
    std::optional<std::filesystem::path> picture = m.picture;
    if (m.pending) picture = m.pending->wait_until(m.deadline);

    const auto& n = m.notification;
    const auto caps = server_caps();
    const char* icon = icon_ && g_utf8_validate(icon_->c_str(), -1, nullptr) ? icon_->c_str() : nullptr;
    // Title and body are plain text to a service that reads no markup: only their control
    // characters are replaced, as in the escaped body (an escape sequence or a bell from a
    // message must not reach the desktop's notification text).
    const std::string title = plain_notification_text(n.title);
    const std::string body =
        caps.contains("body-markup") ? escape_notification_markup(n.body) : plain_notification_text(n.body);
    auto it = shown.find(m.group);
    const bool replacing = it != shown.end();
    NotifyNotification* note = nullptr;
    if (replacing) {
        note = it->second.notification;
        notify_notification_update(note, title.c_str(), body.c_str(), icon);
        notify_notification_clear_hints(note);
        notify_notification_clear_actions(note);
    } else {
        note = notify_notification_new(title.c_str(), body.c_str(), icon);
        const std::uint64_t serial = next_serial_++;
        g_object_set_data(G_OBJECT(note), serial_key, reinterpret_cast<gpointer>(static_cast<guintptr>(serial)));
        // A notification the service closed (dismissed, expired) leaves the group table.
        g_signal_connect_data(
            note, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer data) {
                base::guarded("oru_desktop::notifications", [&] {
                    auto self = static_cast<std::weak_ptr<Notifier>*>(data)->lock();
                    if (!self) return;
                    Message gone;
                    gone.kind = Kind::closed;
                    gone.serial = reinterpret_cast<guintptr>(g_object_get_data(G_OBJECT(closed), serial_key));
                    gone.id = notification_id(closed);
                    self->push(std::move(gone));
                });
            }),
            new std::weak_ptr<Notifier>(*self_),
            +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Notifier>*>(data); },
            static_cast<GConnectFlags>(0));
    }
    notify_notification_set_hint(note, "desktop-entry", g_variant_new_string(hooks_.desktop_entry.c_str()));
    // Always silent: the front end plays the sound the user chose.
    notify_notification_set_hint(note, "suppress-sound", g_variant_new_boolean(TRUE));
    // The hint is a D-Bus string: a path that is not UTF-8 cannot be one.
    if (picture && picture->is_absolute() && g_utf8_validate(picture->c_str(), -1, nullptr))
        notify_notification_set_hint(note, "image-path", g_variant_new_string(picture->c_str()));
    if (caps.contains("actions") && hooks_.activated) {
        notify_notification_add_action(
            note, "default", "Open",
            +[](NotifyNotification*, char*, gpointer data) {
                base::guarded("oru_desktop::notifications", [data] {
                    auto* d = static_cast<ActionData*>(data);
                    if (d->notifier.lock() && d->activated) d->activated(d->link);
                });
            },
            new ActionData{*self_, hooks_.activated, n.deep_link},
            +[](gpointer data) { delete static_cast<ActionData*>(data); });
    }
    if (replacing) restore_id(note, it->second.id, it->second.id_put_back);
    if (replacing && awaited_) {
        std::lock_guard lock(awaited_->mutex);
        awaited_->entry = it->second.serial;
        awaited_->call = 0;
        awaited_->settled = false;
        awaited_->replaces = notification_id(note);
        const char* app = notify_get_app_name();
        awaited_->app = app ? app : "";
    }
    GError* error = nullptr;
    const bool taken = notify_notification_show(note, &error);
    bool settled = false;
    if (replacing && awaited_) {
        std::lock_guard lock(awaited_->mutex);
        settled = std::exchange(awaited_->settled, false);
        awaited_->entry = 0;
        awaited_->call = 0;
    }
    if (taken) {
        if (replacing) {
            it->second.id = notification_id(note);
            it->second.id_put_back = false;
            ++it->second.unsettled;
            // Without the watch (or should its answer not have been seen), from here.
            if (!settled) settle(*self_, it->second.serial);
        } else {
            const auto serial = reinterpret_cast<guintptr>(g_object_get_data(G_OBJECT(note), serial_key));
            shown.emplace(m.group, Shown{note, serial, notification_id(note)});
        }
        return std::nullopt;
    }
    // A notification the user never sees is worth a warning; a failed removal
    // (below) only leaves one on screen a while longer.
    std::string why = error ? error->message : "unknown error";
    notify_log()->warn("toast failed: {}", why);
    g_clear_error(&error);
    if (replacing) shown.erase(it);
    release(note);
    return why;
}

void Notifier::run() {
    // The notification shown for each group, so that a newer one replaces it and
    // removal finds it.
    std::map<std::string, Shown> shown;
    for (;;) {
        Message m;
        {
            std::unique_lock lock(mutex_);
            groups_ = shown.size();
            ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
            if (queue_.empty()) break;
            m = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        switch (m.kind) {
            case Kind::remove:
                if (auto it = shown.find(m.group); it != shown.end()) {
                    restore_id(it->second.notification, it->second.id, it->second.id_put_back);
                    GError* error = nullptr;
                    if (!notify_notification_close(it->second.notification, &error)) {
                        notify_log()->debug("removing toasts failed: {}", error ? error->message : "unknown error");
                        g_clear_error(&error);
                    }
                    release(it->second.notification);
                    shown.erase(it);
                }
                break;
            case Kind::closed:
                // Matched by the id that was closed, not just the object: the service may
                // close a group's notification just as a newer one replaces it, and tell
                // of it once the newer one is on screen under an id of its own. Under the
                // same id (as the protocol has it for a replacement) only the order tells
                // them apart: a close told before the replacement settled is of the one
                // it replaced.
                for (auto it = shown.begin(); it != shown.end(); ++it) {
                    if (it->second.serial != m.serial) continue;
                    if (it->second.unsettled > 0) {
                        // The library forgets the object's id when it tells of a close. Told
                        // after the replacement's answer, that close took the id the
                        // replacement is on screen under: without it a click would find
                        // nothing and a removal would close nothing.
                        put_id_back(it->second.notification, it->second.id);
                        it->second.id_put_back = true;
                        break;
                    }
                    // No id: the library told of this close and forgot the id before the
                    // worker read it from the answer, so the close is of what it answered.
                    if (it->second.id != 0 && it->second.id != m.id) break;
                    release(it->second.notification);
                    shown.erase(it);
                    break;
                }
                break;
            case Kind::closed_on_bus:
                // For the closes the library does not tell: those after the one it tells
                // of an object, and that of a new notification handed on before the library
                // knew its id. By the same rule, a close told before a replacement settled
                // is of what it replaced.
                for (auto it = shown.begin(); it != shown.end(); ++it) {
                    if (it->second.id != m.id) continue;
                    if (it->second.unsettled > 0) break;
                    release(it->second.notification);
                    shown.erase(it);
                    break;
                }
                break;
            case Kind::service_changed:
                // Nothing is closed: the ids are no longer ours to close. The objects
                // let go of their clicks and ids, should the library keep them a while.
                for (auto& [group, s] : shown) {
                    notify_notification_clear_actions(s.notification);
                    g_object_set(s.notification, "id", 0, nullptr);
                    release(s.notification);
                }
                shown.clear();
                break;
            case Kind::settled:
                for (auto& [group, s] : shown)
                    if (s.serial == m.serial && s.unsettled > 0) --s.unsettled;
                break;
            case Kind::show: {
                auto failed = show_now(m, shown);
                if (!failed && closes_watch_ == 0) watch_closes(false);
                if (m.outcome) base::guarded("oru_desktop::notifications", [&] { m.outcome(std::move(failed)); });
                break;
            }
        }
        {
            std::lock_guard lock(mutex_);
            groups_ = shown.size();
            busy_ = false;
        }
        idle_.notify_all();
    }
    for (auto& [group, s] : shown) release(s.notification);
    unwatch_closes();
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    idle_.notify_all();
}

}  // namespace oru::desktop
