// Viewer windows opened by the stream commands, on the GTK main context.

#include "oru/desktop/viewer/stream_window_host.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <map>

#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/desktop/viewer/in_view.hpp"
#include "oru/desktop/viewer/viewer_windows.hpp"
#include "oru/media_engine/video/watched_video.hpp"

namespace oru::desktop {

namespace {

namespace mv = media_engine::video;

constexpr auto main_loop_limit = std::chrono::seconds(10);
constexpr guint source_check_ms = 200;

// What lives on the main context: the windows and the watch each one shows.
struct MainSide {
    explicit MainSide(std::shared_ptr<Viewers> registry) : windows(std::move(registry)) {}
    ViewerWindows windows;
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
};

class GtkStreamWindowHost final : public StreamWindowHost {
public:
    GtkStreamWindowHost(std::shared_ptr<Viewers> registry, GtkWidget* main_window)
        : registry_(std::move(registry)), main_(new GWeakRef{}, [](GWeakRef* ref) {
              g_weak_ref_clear(ref);
              delete ref;
          }) {
        g_weak_ref_init(main_.get(), main_window);
    }
    ~GtkStreamWindowHost() override {
        // The windows are GTK objects: they end on the main context.
        auto* side = side_.release();
        if (side != nullptr)
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    auto* s = static_cast<MainSide*>(data);
                    if (s->check != 0) g_source_remove(s->check);
                    delete s;
                    return G_SOURCE_REMOVE;
                },
                side, nullptr);
    }

    [[nodiscard]] std::expected<void, std::string> open(std::uint64_t user_id,
                                                        std::shared_ptr<client_core::FrameSource> source,
                                                        std::string title) override {
        std::shared_ptr<mv::VideoView> view;
        if (source) {
            view = mv::view_of(source.get());
            if (!view) return std::unexpected(std::string("viewer window: the stream has no picture"));
        }
        std::weak_ptr<client_core::FrameSource> weak = source;
        auto done =
            on_main([this, user_id, view, weak, title = std::move(title)]() -> std::expected<void, std::string> {
                auto& side = main_side();
                if (!view) {
                    if (!side.windows.is_open(user_id)) return std::unexpected(std::string("viewer window: not open"));
                    (void)side.windows.open(user_id, title, nullptr);
                    return {};
                }
                if (side.windows.open(user_id, title, view) == nullptr)
                    return std::unexpected(std::string("viewer window: the window could not be made"));
                side.sources[user_id] = weak;
                return {};
            });
        if (!done) return std::unexpected(done.error());
        return *done;
    }

    bool is_open(std::uint64_t user_id) override {
        auto open = on_main([this, user_id] { return main_side().windows.is_open(user_id); });
        return open && *open;
    }

    bool close(std::uint64_t user_id) override {
        auto closed = on_main([this, user_id] {
            auto& side = main_side();
            side.sources.erase(user_id);
            return side.windows.close(user_id);
        });
        return closed && *closed;
    }

    bool any_in_view() override {
        auto seen = on_main([this] { return main_side().windows.any_in_view(); });
        return seen && *seen;
    }

    bool main_in_view() override {
        auto seen = on_main([this] {
            auto* window = static_cast<GtkWidget*>(g_weak_ref_get(main_.get()));
            if (window == nullptr) return false;
            const bool in_view = gtk_window_in_view(window);
            g_object_unref(window);
            return in_view;
        });
        return seen && *seen;
    }

    bool show_camera(std::uint64_t user_id, std::optional<model::ViewerCamera> camera, CameraLookup lookup) override {
        CameraViewLookup views;
        if (lookup)
            views = [lookup = std::move(lookup)]() -> std::shared_ptr<mv::VideoView> {
                auto source = lookup();
                return mv::view_of(source.get());
            };
        auto shown = on_main([this, user_id, camera, views = std::move(views)]() mutable {
            return main_side().windows.show_camera(user_id, camera, std::move(views));
        });
        return shown && *shown;
    }

    void set_viewer_access(std::uint64_t user_id, ViewerAccess access) override {
        ViewerControls controls{std::move(access.volume), std::move(access.set_volume), std::move(access.closed)};
        (void)on_main([this, user_id, controls = std::move(controls)]() mutable {
            return main_side().windows.set_controls(user_id, std::move(controls));
        });
    }

private:
    MainSide& main_side() {
        if (!side_) {
            side_ = std::make_unique<MainSide>(registry_);
            side_->check = g_timeout_add(
                source_check_ms,
                [](gpointer data) -> gboolean {
                    static_cast<MainSide*>(data)->close_released();
                    return G_SOURCE_CONTINUE;
                },
                side_.get());
        }
        return *side_;
    }

    // Runs `f` on the main context and waits for its result; the text "viewer thread:
    // the window loop did not answer" when it does not run in time.
    template <class F, class R = std::invoke_result_t<F&>>
    [[nodiscard]] std::expected<R, std::string> on_main(F f) {
        if (g_main_context_is_owner(g_main_context_default())) return f();
        struct Call {
            F f;
            std::promise<R> promise;
        };
        auto* call = new Call{std::move(f), {}};
        auto result = call->promise.get_future();
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                c->promise.set_value(c->f());
                return G_SOURCE_REMOVE;
            },
            call, [](gpointer data) { delete static_cast<Call*>(data); });
        if (result.wait_for(main_loop_limit) != std::future_status::ready)
            return std::unexpected(std::string("viewer thread: the window loop did not answer"));
        return result.get();
    }

    std::shared_ptr<Viewers> registry_;
    std::unique_ptr<GWeakRef, void (*)(GWeakRef*)> main_;  // the main window, while it lives
    std::unique_ptr<MainSide> side_;                       // touched on the main context only
};

}  // namespace

std::shared_ptr<StreamWindowHost> make_gtk_stream_window_host(std::shared_ptr<Viewers> registry,
                                                              GtkWidget* main_window) {
    return std::make_shared<GtkStreamWindowHost>(std::move(registry), main_window);
}

}  // namespace oru::desktop
