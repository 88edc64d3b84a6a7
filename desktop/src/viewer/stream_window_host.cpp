// Viewer windows opened by the stream commands, on the GTK main context.

#include "oru/desktop/viewer/stream_window_host.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/desktop/main_post.hpp"
#include "oru/desktop/viewer/in_view.hpp"
#include "oru/desktop/viewer/viewer_windows.hpp"
#include "oru/media_engine/video/watched_video.hpp"

namespace oru::desktop {

namespace {

namespace mv = media_engine::video;

constexpr guint source_check_ms = 200;

// What the main context last told of its windows. Callers on other threads answer
// from it and never wait long for the window loop, which may be busy (a modal
// dialog, a slow paint) for as long as it likes.
struct Known {
    std::mutex mutex;
    std::set<std::uint64_t> open;
    int pending = 0;  // opens and closes asked for that the main context has not run yet
    bool any_in_view = false;
    bool main_in_view = false;
    // The in-view answers are wanted: asked for within `answers_kept`. Set by an ask,
    // which then has the main context look and keep looking; cleared by that context
    // once no ask came for that long. Without asks, nothing asks the X server anything.
    std::chrono::milliseconds answers_kept{};
    bool wanted = false;
    std::chrono::steady_clock::time_point last_asked{};
    // The looks told so far, and one asked for by an ask that found the answers stale
    // (the first in a while): such asks wait for it until `look_wanted_by`.
    std::uint64_t looks = 0;
    bool look_pending = false;
    std::chrono::steady_clock::time_point look_wanted_by{};
    std::condition_variable looked;
};

// What lives on the main context: the windows and the watch each one shows.
struct MainSide {
    MainSide(std::shared_ptr<Viewers> registry, std::function<GtkWidget*()> make_window, std::shared_ptr<Known> known,
             GWeakRef* main)
        : windows(std::move(registry), std::move(make_window)), known(std::move(known)), main(main) {}
    // (on the main context, as everything of this side)
    ~MainSide() {
        if (check != 0) g_source_remove(check);
    }
    MainSide(const MainSide&) = delete;
    MainSide& operator=(const MainSide&) = delete;
    ViewerWindows windows;
    std::shared_ptr<Known> known;
    GWeakRef* main;  // the host's, which outlives this side
    std::map<std::uint64_t, std::weak_ptr<client_core::FrameSource>> sources;
    guint check = 0;

    // Windows whose watch has been released close.
    void close_released() {
        std::vector<std::uint64_t> gone;
        for (const auto& [user, source] : sources)
            if (source.expired() || !windows.is_open(user)) gone.push_back(user);
        for (auto user : gone) {
            sources.erase(user);
            (void)windows.close(user);
        }
    }

    // The windows as they are now, for the other threads; `ran_one` after one of the
    // asked for opens or closes. The list of open windows waits until every asked
    // for change has run: until then the asker's own view of it is the newer one.
    // The in-view answers are looked at where `look` (they ask the X server).
    void tell(bool ran_one = false, bool look = true) {
        std::set<std::uint64_t> open;
        for (const auto& [user, source] : sources)
            if (windows.is_open(user)) open.insert(user);
        bool viewers = false, main_seen = false;
        if (look) {
            viewers = windows.any_in_view();
            if (auto* window = static_cast<GtkWidget*>(g_weak_ref_get(main)); window != nullptr) {
                main_seen = gtk_window_in_view(window);
                g_object_unref(window);
            }
        }
        {
            std::lock_guard lock(known->mutex);
            if (ran_one) --known->pending;
            if (known->pending == 0) known->open = std::move(open);
            if (look) {
                known->any_in_view = viewers;
                known->main_in_view = main_seen;
                ++known->looks;
                known->look_pending = false;
            }
        }
        if (look) known->looked.notify_all();
    }

    // Whether the in-view answers are still wanted; no longer once none was asked for
    // in `answers_kept`.
    bool answers_wanted() {
        std::lock_guard lock(known->mutex);
        if (known->wanted && std::chrono::steady_clock::now() - known->last_asked > known->answers_kept)
            known->wanted = false;
        return known->wanted;
    }

    // The check runs while it has something to do: viewer windows (whose watch may
    // be released, and whose answers change as they show), or answers someone asks for.
    void keep_checking() {
        if (check != 0) return;
        check = g_timeout_add(
            source_check_ms,
            [](gpointer data) -> gboolean {
                auto* s = static_cast<MainSide*>(data);
                s->close_released();
                // An open viewer window's answer is kept as it shows, asked for or not:
                // the first ask after it opened finds it up to date.
                const bool wanted = s->answers_wanted() || !s->sources.empty();
                s->tell(false, wanted);
                if (wanted) return G_SOURCE_CONTINUE;
                s->check = 0;
                return G_SOURCE_REMOVE;
            },
            this);
    }
};

// The part the posted calls share: the host may end while some are still queued.
struct Core {
    Core(std::shared_ptr<Viewers> registry, GtkWidget* main_window, std::function<GtkWidget*()> make_window,
         std::chrono::milliseconds answers_kept)
        : registry(std::move(registry)), make_window(std::move(make_window)) {
        g_weak_ref_init(&main, main_window);
        known->answers_kept = answers_kept;
    }
    ~Core() { g_weak_ref_clear(&main); }

    std::shared_ptr<Viewers> registry;
    std::function<GtkWidget*()> make_window;
    GWeakRef main{};  // the main window, while it lives
    std::shared_ptr<Known> known = std::make_shared<Known>();
    std::unique_ptr<MainSide> side;  // made, touched and ended on the main context only

    MainSide& main_side() {
        if (!side) side = std::make_unique<MainSide>(registry, make_window, known, &main);
        return *side;
    }

    void end_side() { side.reset(); }
};

class GtkStreamWindowHost final : public StreamWindowHost {
public:
    GtkStreamWindowHost(std::shared_ptr<Viewers> registry, GtkWidget* main_window,
                        std::function<GtkWidget*()> make_window, std::chrono::milliseconds answers_kept)
        : core_(std::make_shared<Core>(std::move(registry), main_window, std::move(make_window), answers_kept)) {
        // The in-view answers are kept from the start: the main window's is asked for
        // before any viewer opens.
        post_on_main_loop([core = core_] { core->main_side().tell(); });
    }
    ~GtkStreamWindowHost() override {
        // The windows are GTK objects: they end on the main context.
        post_on_main_loop([core = core_] { core->end_side(); });
    }

    [[nodiscard]] std::expected<void, std::string> open(std::uint64_t user_id,
                                                        std::shared_ptr<client_core::FrameSource> source,
                                                        std::string title, ViewerAccess access,
                                                        Opened opened) override {
        std::shared_ptr<mv::VideoView> view;
        if (source) {
            view = mv::view_of(source.get());
            if (!view) return std::unexpected(std::string("viewer window: the stream has no picture"));
        } else if (!is_open(user_id)) {
            return std::unexpected(std::string("viewer window: not open"));
        }
        if (view) {
            // Known open from now on: a close or a camera that follows finds it.
            std::lock_guard lock(core_->known->mutex);
            core_->known->open.insert(user_id);
            ++core_->known->pending;
        }
        std::weak_ptr<client_core::FrameSource> weak = source;
        // A window the user closes is known closed before its watch ends: an open that
        // follows makes a new window instead of bringing a gone one forward. (Weak: the
        // window this lives in is the core's own.)
        auto user_closed = [weak_core = std::weak_ptr<Core>(core_), user_id, closed = std::move(access.closed)] {
            if (auto core = weak_core.lock(); core && core->side) {
                core->side->sources.erase(user_id);
                core->side->tell();
            }
            if (closed) closed();
        };
        ViewerControls controls{std::move(access.volume), std::move(access.set_volume), std::move(user_closed)};
        post_on_main_loop([core = core_, user_id, view, weak, title = std::move(title), controls = std::move(controls),
                           opened = std::move(opened)]() mutable {
            auto& side = core->main_side();
            auto tell_opener = [&](std::expected<void, std::string> result) {
                if (opened) opened(std::move(result));
            };
            if (!view) {
                // Brought forward, when it is still open.
                if (!side.windows.is_open(user_id))
                    return tell_opener(std::unexpected(std::string("viewer window: not open")));
                (void)side.windows.open(user_id, title, nullptr);
                return tell_opener({});
            }
            // A window already open only comes forward: it keeps the watch it shows.
            const bool was_open = side.windows.is_open(user_id);
            auto opened_window = side.windows.open(user_id, title, view, std::move(controls));
            const bool made = opened_window && *opened_window != nullptr;
            if (made && !was_open) side.sources[user_id] = weak;
            side.tell(true);
            if (made) side.keep_checking();
            if (made) return tell_opener({});
            // The opener lets go of the picture it handed over and tells the page.
            base::logger("desktop::viewer")->error("viewer window: the window for {} could not be made", user_id);
            tell_opener(std::unexpected(opened_window ? std::string("viewer window: the window could not be made")
                                                      : std::move(opened_window.error())));
        });
        return {};
    }

    bool is_open(std::uint64_t user_id) override {
        std::lock_guard lock(core_->known->mutex);
        return core_->known->open.contains(user_id);
    }

    bool close(std::uint64_t user_id) override {
        bool was_open = false;
        {
            std::lock_guard lock(core_->known->mutex);
            was_open = core_->known->open.erase(user_id) > 0;
            ++core_->known->pending;
        }
        post_on_main_loop([core = core_, user_id] {
            auto& side = core->main_side();
            side.sources.erase(user_id);
            (void)side.windows.close(user_id);
            side.tell(true);
        });
        return was_open;
    }

    bool any_in_view() override { return asked(&Known::any_in_view); }

    bool main_in_view() override { return asked(&Known::main_in_view); }

    bool show_camera(std::uint64_t user_id, std::optional<model::ViewerCamera> camera, CameraLookup lookup) override {
        CameraViewLookup views;
        if (lookup)
            views = [lookup = std::move(lookup)]() -> std::shared_ptr<mv::VideoView> {
                auto source = lookup();
                return mv::view_of(source.get());
            };
        post_on_main_loop([core = core_, user_id, camera, views = std::move(views)]() mutable {
            (void)core->main_side().windows.show_camera(user_id, camera, std::move(views));
        });
        return is_open(user_id);
    }

private:
    // An in-view answer. While asks come the main context looks every check and the
    // last told answer is fresh enough; the first ask after a while has it look now
    // and waits for that look, at most `stream_window_look_wait`, answering the last
    // told one only from a loop too busy to look in time. On the main context itself
    // the look runs inside the post, so nothing waits there.
    bool asked(bool Known::*answer) {
        auto& known = *core_->known;
        std::unique_lock lock(known.mutex);
        const auto now = std::chrono::steady_clock::now();
        known.last_asked = now;
        if (!std::exchange(known.wanted, true)) {
            known.look_pending = true;
            known.look_wanted_by = now + stream_window_look_wait;
        }
        if (!known.look_pending || now >= known.look_wanted_by) return known.*answer;
        const auto seen = known.looks;
        const auto until = known.look_wanted_by;
        lock.unlock();
        // Every ask that waits asks for the look itself: the one asked for before may
        // sit queued behind a main context this ask is on.
        post_on_main_loop([core = core_] {
            auto& side = core->main_side();
            side.tell();
            side.keep_checking();
        });
        lock.lock();
        (void)known.looked.wait_until(lock, until, [&] { return known.looks != seen; });
        return known.*answer;
    }

    std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<StreamWindowHost> make_gtk_stream_window_host(std::shared_ptr<Viewers> registry, GtkWidget* main_window,
                                                              std::function<GtkWidget*()> make_window,
                                                              std::chrono::milliseconds answers_kept) {
    return std::make_shared<GtkStreamWindowHost>(std::move(registry), main_window, std::move(make_window),
                                                 answers_kept);
}

}  // namespace oru::desktop
