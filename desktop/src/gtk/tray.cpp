#include "oru/desktop/gtk/tray.hpp"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "oru/base/guard.hpp"
#include "oru/base/log.hpp"
#include "oru/desktop/autostart.hpp"
#include "oru/desktop/badge.hpp"
#include "oru/desktop/main_post.hpp"
#include "oru/desktop/private_folder.hpp"
#include "oru/desktop/tray/launcher.hpp"

namespace oru::desktop {

TrayTexts tray_texts(Locale locale) {
    switch (locale) {
        case Locale::tr: return {"Vell'yi aç", "Mikrofonu kapat", "Sesi kapat", "Vell'den çık"};
        case Locale::de: return {"Vell öffnen", "Mikro stummschalten", "Ton aus", "Vell beenden"};
        case Locale::fr: return {"Ouvrir Vell", "Couper le micro", "Couper le son", "Quitter Vell"};
        case Locale::es: return {"Abrir Vell", "Silenciar micro", "Desactivar sonido", "Salir de Vell"};
        case Locale::en: break;
    }
    return {"Open Vell", "Mute mic", "Turn sound off", "Quit Vell"};
}

namespace {

// Status notifier hosts show tray icons at 22 to 24 logical pixels: drawn at 32 per
// unit of scale, they stay sharp.
constexpr std::uint32_t icon_unit = 32;

int primary_scale() {
    if (GdkDisplay* display = gdk_display_get_default())
        if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display))
            return gdk_monitor_get_scale_factor(monitor);
    return 1;
}

std::uint32_t icon_size_for(int scale) { return icon_unit * static_cast<std::uint32_t>(std::clamp(scale, 1, 4)); }

GdkPixbuf* icon_pixbuf(TrayPictureCache& cache, const TrayIconLook& look) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(cache.tray_icon_for(look.key, look.size));
    auto* keep = new std::shared_ptr<std::vector<std::uint8_t>>(bytes);
    const int side = static_cast<int>(look.size);
    return gdk_pixbuf_new_from_data(
        bytes->data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4,
        +[](guchar*, gpointer p) { delete static_cast<std::shared_ptr<std::vector<std::uint8_t>>*>(p); }, keep);
}

// The icon as a PNG the indicator finds by name in `folder`.
[[nodiscard]] std::expected<void, std::string> write_icon(TrayPictureCache& cache, const std::filesystem::path& folder,
                                                          const TrayIconLook& look) {
    // The user's own folder: another user must not be able to plant icons there.
    if (auto made = private_folder(folder); !made) return std::unexpected(made.error());
    GdkPixbuf* pixbuf = icon_pixbuf(cache, look);
    GError* error = nullptr;
    const auto path = folder / (tray_icon_name(look) + ".png");
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error ? error->message : "the icon could not be written";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    return {};
}

// Where no status notifier host is on the bus, the indicator falls back to an icon
// of its own, which looks for the icon folder in the default icon theme's search
// path and appends it when missing. That lookup reads past the end of the list
// whenever the folder is not in it yet (a fault of the library, seen as a crash
// under AddressSanitizer and as a read of whatever follows the list elsewhere).
// With the folder already in the list it stops at the entry and reads nothing more.
void put_in_icon_search_path(const std::filesystem::path& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    const bool there = std::any_of(path, path + count, [&](const gchar* p) { return p && folder.native() == p; });
    g_strfreev(path);
    if (!there) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

// The indicator, whose own fallback (an icon of the toolkit's status icon, for a
// desktop without a status notifier host) is replaced by the tray's: the library's
// icon answers a left click with the menu and a middle click with a widget call that
// fails, where the tray wants the main window on a left click and nothing on a
// middle one. The library only asks for a fallback and, when a host comes, for its
// end; the tray makes, shows and drops its icon itself.
struct OruTrayIndicator {
    AppIndicator parent;
    // Whether the library currently wants a fallback icon.
    gboolean wants_fallback;
    // Called when that changes.
    void (*fallback_changed)(gpointer);
    gpointer fallback_changed_data;
};

struct OruTrayIndicatorClass {
    AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(OruTrayIndicator, oru_tray_indicator, APP_INDICATOR_TYPE)

void set_wants_fallback(OruTrayIndicator* self, gboolean wanted) {
    self->wants_fallback = wanted;
    if (self->fallback_changed) self->fallback_changed(self->fallback_changed_data);
}

// The library keeps no icon of ours: it has nothing of it to update, hide or free.
GtkStatusIcon* oru_tray_indicator_fallback(AppIndicator* indicator) {
    set_wants_fallback(reinterpret_cast<OruTrayIndicator*>(indicator), TRUE);
    return nullptr;
}

void oru_tray_indicator_unfallback(AppIndicator* indicator, GtkStatusIcon*) {
    set_wants_fallback(reinterpret_cast<OruTrayIndicator*>(indicator), FALSE);
}

void oru_tray_indicator_class_init(OruTrayIndicatorClass* klass) {
    klass->parent_class.fallback = oru_tray_indicator_fallback;
    klass->parent_class.unfallback = oru_tray_indicator_unfallback;
}

void oru_tray_indicator_init(OruTrayIndicator* self) {
    self->wants_fallback = FALSE;
    self->fallback_changed = nullptr;
    self->fallback_changed_data = nullptr;
}

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

// The same indicator app_indicator_new_with_path makes, of the type above.
AppIndicator* new_tray_indicator(const char* id, const char* icon_name, AppIndicatorCategory category,
                                 const char* icon_theme_path) {
    GEnumClass* categories = G_ENUM_CLASS(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
    const GEnumValue* value = g_enum_get_value(categories, category);
    gpointer made = value ? g_object_new(oru_tray_indicator_get_type(), "id", id, "category", value->value_nick,
                                         "icon-name", icon_name, "icon-theme-path", icon_theme_path, nullptr)
                          : nullptr;
    g_type_class_unref(categories);
    return made ? APP_INDICATOR(made) : nullptr;
}

}  // namespace

std::filesystem::path tray_icon_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return std::filesystem::path(runtime) / "oru-tray";
    if (auto cache = user_cache_folder("tray")) return *cache;
    // No folder of the user's own: a new one that only this process knows, made
    // private at once. A fixed name in the shared folder could be taken first by
    // someone else.
    std::string made = (std::filesystem::temp_directory_path() / "oru-tray-XXXXXX").string();
    if (!::mkdtemp(made.data())) return {};
    return made;
}

std::expected<std::shared_ptr<Tray>, std::string> Tray::build(Actions actions, Locale locale,
                                                              const std::filesystem::path& icon_folder,
                                                              std::chrono::milliseconds registration_wait) {
    TrayLookState look(locale);
    look.set_icon_size(icon_size_for(primary_scale()));
    std::shared_ptr<Tray> tray(new Tray());
    if (auto icon = write_icon(tray->pictures_, icon_folder, look.icons()); !icon) return std::unexpected(icon.error());
    tray->icon_folder_ = icon_folder;
    tray->icon_name_ = tray_icon_name(look.icons());
    tray->actions_ = std::move(actions);
    tray->alive_ = std::make_shared<Tray*>(tray.get());
    tray->registration_wait_ = registration_wait;
    const TrayTexts texts = tray_texts(locale);
    tray->show_ = gtk_menu_item_new_with_label(std::string(texts.show).c_str());
    tray->mute_ = gtk_check_menu_item_new_with_label(std::string(texts.mute).c_str());
    tray->deafen_ = gtk_check_menu_item_new_with_label(std::string(texts.deafen).c_str());
    tray->quit_ = gtk_menu_item_new_with_label(std::string(texts.quit).c_str());
    tray->menu_ = gtk_menu_new();
    if (!tray->show_ || !tray->mute_ || !tray->deafen_ || !tray->quit_ || !tray->menu_)
        return std::unexpected(std::string("the tray menu could not be made"));
    g_object_ref_sink(tray->menu_);
    GtkMenuShell* shell = GTK_MENU_SHELL(tray->menu_);
    gtk_menu_shell_append(shell, tray->show_);
    gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
    gtk_menu_shell_append(shell, tray->mute_);
    gtk_menu_shell_append(shell, tray->deafen_);
    gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
    gtk_menu_shell_append(shell, tray->quit_);
    const std::pair<GtkWidget*, const char*> ids[] = {{tray->show_, "tray.show"},
                                                      {tray->mute_, "tray.mute"},
                                                      {tray->deafen_, "tray.deafen"},
                                                      {tray->quit_, "tray.quit"}};
    for (const auto& [widget, id] : ids) {
        g_object_set_data_full(G_OBJECT(widget), "oru-id", g_strdup(id), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&Tray::on_activate), tray.get());
    }
    gtk_widget_show_all(tray->menu_);

    put_in_icon_search_path(icon_folder);
    AppIndicator* indicator =
        new_tray_indicator("oru", tray->icon_name_.c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS, icon_folder.c_str());
    if (!indicator) return std::unexpected(std::string("the tray icon could not be made"));
    tray->look_.emplace(std::move(look));
    tray->tooltip_ = tray_tooltip(tray->look_->look());
    tray->indicator_ = G_OBJECT(indicator);
    auto* ours = reinterpret_cast<OruTrayIndicator*>(indicator);
    ours->fallback_changed = +[](gpointer self) {
        base::guarded("oru_desktop::tray", [self] { static_cast<Tray*>(self)->follow_fallback(); });
    };
    ours->fallback_changed_data = tray.get();
    app_indicator_set_title(indicator, tray->tooltip_.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(tray->menu_));
    app_indicator_set_secondary_activate_target(indicator, tray->show_);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // (A fallback asked for before the hook was in place.)
    tray->follow_fallback();
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator* indicator, gboolean connected, gpointer self) {
                         base::guarded("oru_desktop::tray", [&] {
                             // A host shows the indicator now: the library would end a
                             // fallback icon of its own here, but asks nothing of one it
                             // does not hold. Without the host it asks for one again.
                             auto* tray = static_cast<Tray*>(self);
                             if (connected) {
                                 reinterpret_cast<OruTrayIndicator*>(indicator)->wants_fallback = FALSE;
                                 if (tray->registration_timer_) g_source_remove(tray->registration_timer_);
                                 tray->registration_timer_ = 0;
                             }
                             tray->indicator_registered_ = connected;
                             tray->follow_fallback();
                         });
                     }),
                     tray.get());
    tray->watch_status_notifier_host();
    tray->watch_xembed_tray();
    return tray;
}

void Tray::follow_fallback() {
    // The indicator is shown only by a host, and the library counts a watcher that has
    // none as a place for it: while the watcher says no host is registered (or none is
    // on the bus), our icon stays for an XEmbed tray. Once made, it stays until the
    // watcher has answered the indicator's registration and said a host is registered,
    // whichever comes last, so that no moment without an icon is told as its going.
    const bool wanted = indicator_ && !host_shows_indicator() &&
                        (reinterpret_cast<OruTrayIndicator*>(indicator_)->wants_fallback || host_ == Host::none ||
                         registration_overdue_ || own_icon_);
    if (wanted && !own_icon_) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GdkPixbuf* picture = icon_pixbuf(pictures_, look_->icons());
        own_icon_ = gtk_status_icon_new_from_pixbuf(picture);
        g_object_unref(picture);
        gtk_status_icon_set_tooltip_text(own_icon_, tooltip_.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_signal_connect(own_icon_, "button-press-event", G_CALLBACK(&Tray::on_own_icon_press), this);
        g_signal_connect(own_icon_, "button-release-event", G_CALLBACK(&Tray::on_own_icon_release), this);
        g_signal_connect_swapped(own_icon_, "notify::embedded", G_CALLBACK(+[](Tray* self) {
                                     base::guarded("oru_desktop::tray", [self] { self->icon_may_have_changed(); });
                                 }),
                                 this);
    } else if (!wanted && own_icon_) {
        drop_own_icon();
    }
    icon_may_have_changed();
}

// An icon whose tray ended stays out of the next one: the toolkit's icon does not
// dock again by itself once its tray has gone. A new icon docks in whichever tray
// holds the screen's selection, now or when one comes.
void Tray::redock_own_icon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool undocked = own_icon_ && !gtk_status_icon_is_embedded(own_icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!undocked) return;
    drop_own_icon();
    follow_fallback();
}

void Tray::drop_own_icon() {
    if (!own_icon_) return;
    if (menu_ && gtk_widget_get_visible(menu_)) gtk_menu_popdown(GTK_MENU(menu_));
    g_signal_handlers_disconnect_by_data(own_icon_, this);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(own_icon_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_clear_object(&own_icon_);
}

// The right button opens the menu on its press, as trays do; the left one acts on
// its release. Every press is ours, so that the status icon's own handling (its
// activate and popup-menu signals) never runs.
gboolean Tray::on_own_icon_press(GtkStatusIcon*, GdkEventButton* event, gpointer p) {
    base::guarded("oru_desktop::tray", [&] {
        auto* self = static_cast<Tray*>(p);
        if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_SECONDARY)
            gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(event));
    });
    return TRUE;
}

gboolean Tray::on_own_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer p) {
    base::guarded("oru_desktop::tray", [&] {
        auto* self = static_cast<Tray*>(p);
        if (event->button == GDK_BUTTON_PRIMARY && self->actions_.show_main_window) self->actions_.show_main_window();
    });
    return TRUE;
}

// Any window of ours put back on the root window may be our icon leaving its tray:
// a tray that ends hands its icons back that way, and when it had already lost the
// selection to another tray, the selection's owner does not change at its end. The
// check waits for the toolkit to have taken in the reparenting.
GdkFilterReturn Tray::on_window_reparented(GdkXEvent* xevent, GdkEvent*, gpointer p) {
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type != ReparentNotify || event->xreparent.parent != gdk_x11_get_default_root_xwindow())
        return GDK_FILTER_CONTINUE;
    base::guarded("oru_desktop::tray", [p] { static_cast<Tray*>(p)->recheck_own_icon_soon(); });
    return GDK_FILTER_CONTINUE;
}

void Tray::recheck_own_icon_soon() {
    if (!own_icon_ || own_icon_recheck_) return;
    own_icon_recheck_ = g_idle_add(
        +[](gpointer p) -> gboolean {
            base::guarded("oru_desktop::tray", [p] {
                auto* self = static_cast<Tray*>(p);
                self->own_icon_recheck_ = 0;
                self->icon_may_have_changed();
                self->redock_own_icon();
            });
            return G_SOURCE_REMOVE;
        },
        this);
}

void Tray::watch_xembed_tray() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    gdk_window_add_filter(nullptr, &Tray::on_window_reparented, this);
    watching_reparents_ = true;
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    xembed_tray_ = gtk_clipboard_get_for_display(display, gdk_atom_intern(selection.c_str(), FALSE));
    xembed_tray_watch_ = g_signal_connect_swapped(xembed_tray_, "owner-change", G_CALLBACK(+[](Tray* self, GdkEvent*) {
                                                      base::guarded("oru_desktop::tray", [self] {
                                                          self->icon_may_have_changed();
                                                          self->redock_own_icon();
                                                      });
                                                  }),
                                                  this);
}

void Tray::watch_status_notifier_host() {
    watcher_watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection* bus, const gchar*, const gchar* owner, gpointer p) {
            base::guarded("oru_desktop::tray", [&] {
                auto* self = static_cast<Tray*>(p);
                if (self->host_signal_) g_dbus_connection_signal_unsubscribe(self->watcher_bus_, self->host_signal_);
                g_set_object(&self->watcher_bus_, bus);
                // Any of the watcher's signals may follow a host coming or going
                // (StatusNotifierHostRegistered, ...Unregistered, a property change):
                // each one asks again rather than trusting what the signal means.
                self->host_signal_ = g_dbus_connection_signal_subscribe(
                    bus, owner, nullptr, nullptr, watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                    +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* member,
                        GVariant*, gpointer p) {
                        base::guarded("oru_desktop::tray", [&] {
                            const std::string_view signal(member);
                            if (std::string_view(interface) == "org.freedesktop.DBus.Properties" ||
                                signal == "StatusNotifierHostRegistered" || signal == "StatusNotifierHostUnregistered")
                                static_cast<Tray*>(p)->ask_host_registered();
                        });
                    },
                    self, nullptr);
                self->ask_host_registered();
                self->await_registration();
            });
        },
        +[](GDBusConnection*, const gchar*, gpointer p) {
            base::guarded("oru_desktop::tray", [&] {
                auto* self = static_cast<Tray*>(p);
                if (self->host_signal_) g_dbus_connection_signal_unsubscribe(self->watcher_bus_, self->host_signal_);
                self->host_signal_ = 0;
                if (self->host_query_) g_cancellable_cancel(self->host_query_);
                g_clear_object(&self->host_query_);
                self->host_ = Host::none;
                self->forget_registration();
                self->follow_fallback();
            });
        },
        this, nullptr);
}

void Tray::await_registration() {
    forget_registration();
    // (Armed even when the library already counts itself registered: that may still be
    // the word of a watcher that went. The wait's end looks again.)
    registration_timer_ = g_timeout_add(
        static_cast<guint>(registration_wait_.count()),
        +[](gpointer p) -> gboolean {
            base::guarded("oru_desktop::tray", [p] {
                auto* self = static_cast<Tray*>(p);
                self->registration_timer_ = 0;
                self->registration_overdue();
            });
            return G_SOURCE_REMOVE;
        },
        this);
}

void Tray::forget_registration() {
    if (registration_timer_) g_source_remove(registration_timer_);
    registration_timer_ = 0;
    if (register_again_) g_cancellable_cancel(register_again_);
    g_clear_object(&register_again_);
    registration_overdue_ = false;
    registered_again_ = false;
}

void Tray::registration_overdue() {
    if (indicator_registered_ || !watcher_bus_) return;
    base::logger("oru_desktop::tray")
        ->warn(
            "tray: the status notifier watcher did not answer the icon's registration within {} ms; "
            "registering it again",
            registration_wait_.count());
    registration_overdue_ = true;
    // Meanwhile an XEmbed tray, where there is one, shows the icon.
    follow_fallback();
    // The indicator's item, on the connection it was exported on (the process's session
    // bus, which the watcher is followed on too), named by its path as the library does.
    gchar* id = nullptr;
    g_object_get(indicator_, "id", &id, nullptr);
    const std::string item = std::string("/org/ayatana/NotificationItem/") + (id ? id : "");
    g_free(id);
    register_again_ = g_cancellable_new();
    g_dbus_connection_call(
        watcher_bus_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", item.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, register_again_,
        +[](GObject* bus, GAsyncResult* result, gpointer p) {
            base::guarded("oru_desktop::tray", [&] {
                std::unique_ptr<std::weak_ptr<Tray*>> tray(static_cast<std::weak_ptr<Tray*>*>(p));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
                if (reply) g_variant_unref(reply);
                const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                auto alive = tray->lock();
                if (!cancelled && alive) {
                    Tray& self = **alive;
                    g_clear_object(&self.register_again_);
                    if (error) {
                        base::logger("oru_desktop::tray")
                            ->warn("tray: registering the icon again failed: {}", error->message);
                    } else {
                        self.registered_again_ = true;
                        self.follow_fallback();
                    }
                }
                if (error) g_error_free(error);
            });
        },
        new std::weak_ptr<Tray*>(alive_));
}

void Tray::ask_host_registered() {
    if (!watcher_bus_) return;
    // Only the latest question counts: an older answer may predate a change.
    if (host_query_) g_cancellable_cancel(host_query_);
    g_clear_object(&host_query_);
    host_query_ = g_cancellable_new();
    g_dbus_connection_call(
        watcher_bus_, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, host_query_,
        +[](GObject* bus, GAsyncResult* result, gpointer p) {
            base::guarded("oru_desktop::tray", [&] {
                std::unique_ptr<std::weak_ptr<Tray*>> tray(static_cast<std::weak_ptr<Tray*>*>(p));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
                if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                    g_error_free(error);
                    return;
                }
                auto alive = tray->lock();
                if (!alive) {
                    if (error) g_error_free(error);
                    if (reply) g_variant_unref(reply);
                    return;
                }
                Tray& self = **alive;
                g_clear_object(&self.host_query_);
                if (reply) {
                    GVariant* value = nullptr;
                    g_variant_get(reply, "(v)", &value);
                    const bool registered =
                        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                    self.host_ = registered ? Host::registered : Host::none;
                    g_variant_unref(value);
                    g_variant_unref(reply);
                } else {
                    // A watcher that cannot say leaves the word to the library's own
                    // connection, as before this was asked at all.
                    oru::base::logger("oru_desktop::tray")
                        ->info("the status notifier watcher did not say whether a host shows icons: {}",
                               error ? error->message : "no answer");
                    self.host_ = Host::registered;
                }
                if (error) g_error_free(error);
                self.follow_fallback();
            });
        },
        new std::weak_ptr<Tray*>(alive_));
}

void Tray::icon_may_have_changed() {
    const bool shown = icon_shown();
    const bool gone = icon_was_shown_ && !shown;
    icon_was_shown_ = shown;
    if (gone && actions_.icon_gone) actions_.icon_gone();
}

void Tray::when_unseen_after(std::chrono::milliseconds within, std::function<void()> unseen) {
    if (unseen_timer_) g_source_remove(unseen_timer_);
    unseen_ = std::move(unseen);
    unseen_timer_ = g_timeout_add(
        static_cast<guint>(within.count()),
        +[](gpointer p) -> gboolean {
            base::guarded("oru_desktop::tray", [&] {
                auto* self = static_cast<Tray*>(p);
                self->unseen_timer_ = 0;
                auto unseen = std::exchange(self->unseen_, nullptr);
                if (!self->icon_shown() && unseen) unseen();
            });
            return G_SOURCE_REMOVE;
        },
        this);
}

void reveal_hidden_start_when_unseen(Tray& tray, std::chrono::milliseconds within, std::weak_ptr<const void> window,
                                     std::atomic<bool>& started_hidden, std::function<bool()> shutting_down,
                                     std::function<void()> show) {
    tray.when_unseen_after(within, [window = std::move(window), hidden = &started_hidden,
                                    shutting_down = std::move(shutting_down), show = std::move(show)] {
        const auto alive = window.lock();
        if (!alive) return;
        if (shutting_down && shutting_down()) return;
        (void)reveal_hidden_main_window(*hidden, show);
    });
}

Tray::~Tray() {
    if (unseen_timer_) g_source_remove(unseen_timer_);
    forget_registration();
    if (watching_reparents_) gdk_window_remove_filter(nullptr, &Tray::on_window_reparented, this);
    if (own_icon_recheck_) g_source_remove(own_icon_recheck_);
    drop_own_icon();
    if (xembed_tray_watch_) g_signal_handler_disconnect(xembed_tray_, xembed_tray_watch_);
    if (main_window_) {
        g_object_remove_weak_pointer(G_OBJECT(main_window_), reinterpret_cast<gpointer*>(&main_window_));
        g_signal_handlers_disconnect_by_data(main_window_, this);
    }
    if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
    if (host_signal_) g_dbus_connection_signal_unsubscribe(watcher_bus_, host_signal_);
    if (host_query_) g_cancellable_cancel(host_query_);
    g_clear_object(&host_query_);
    g_clear_object(&watcher_bus_);
    if (indicator_) {
        auto* ours = reinterpret_cast<OruTrayIndicator*>(indicator_);
        ours->fallback_changed = nullptr;
        g_signal_handlers_disconnect_by_data(indicator_, this);
        g_object_unref(indicator_);
    }
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
}

bool Tray::host_shows_indicator() const {
    if (!indicator_ || host_ != Host::registered) return false;
    // (The library may not count itself connected to a watcher that took the icon
    // only from the tray's own registration.)
    if (registered_again_) return true;
    if (!indicator_registered_) return false;
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    return connected;
}

bool Tray::icon_shown() const {
    if (host_shows_indicator()) return true;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return own_icon_ && gtk_status_icon_is_embedded(own_icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void Tray::on_activate(GtkMenuItem* item, gpointer p) {
    base::guarded("oru_desktop::tray", [&] {
        auto* self = static_cast<Tray*>(p);
        if (self->updating_) return;
        const std::string_view id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "oru-id"));
        if (id == "tray.show") {
            if (self->actions_.show_main_window) self->actions_.show_main_window();
        } else if (id == "tray.quit") {
            if (self->actions_.request_shutdown) self->actions_.request_shutdown();
        } else if (id == "tray.mute" || id == "tray.deafen") {
            // The click has already toggled the mark.
            const bool checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
            const auto& act = id == "tray.mute" ? self->actions_.mute : self->actions_.deafen;
            if (act) act(checked);
        }
    });
}

void Tray::set_checks_now(TrayChecks checks) {
    updating_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mute_), checks.mute);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(deafen_), checks.deafen);
    updating_ = false;
}

void Tray::set_checks(TrayChecks checks) {
    post_on_main_loop([tray = std::weak_ptr<Tray*>(alive_), checks] {
        base::guarded("oru_desktop::tray", [&] {
            if (auto t = tray.lock()) (*t)->set_checks_now(checks);
        });
    });
}

void Tray::on_main(std::function<bool(Tray&)> change) {
    {
        std::lock_guard lock(changes_mutex_);
        changes_.push_back(std::move(change));
        // A call already on its way takes this change with the others.
        if (std::exchange(changes_posted_, true)) return;
    }
    // Should the loop let go of the call without running it (its context ended), later
    // changes post a new one instead of waiting behind it for good.
    struct Run {
        std::weak_ptr<Tray*> tray;
        bool ran = false;
        explicit Run(std::weak_ptr<Tray*> t) : tray(std::move(t)) {}
        Run(Run&& other) noexcept : tray(std::move(other.tray)), ran(std::exchange(other.ran, true)) {}
        ~Run() {
            if (ran) return;
            if (auto t = tray.lock()) {
                std::lock_guard lock((*t)->changes_mutex_);
                (*t)->changes_posted_ = false;
            }
        }
        void operator()() {
            ran = true;
            base::guarded("oru_desktop::tray", [&] {
                if (auto t = tray.lock()) (*t)->run_queued_changes();
            });
        }
    };
    post_on_main_loop(Run(std::weak_ptr<Tray*>(alive_)));
}

void Tray::run_queued_changes() {
    std::vector<std::function<bool(Tray&)>> changes;
    {
        std::lock_guard lock(changes_mutex_);
        changes.swap(changes_);
        changes_posted_ = false;
    }
    bool look_changed = false;
    // One change that throws leaves the others and the apply pass to run.
    for (auto& change : changes)
        base::guarded("oru_desktop::tray", [&] {
            if (change(*this)) look_changed = true;
        });
    if (look_changed) apply_tooltip();
    apply_icons();
}

void Tray::apply_tooltip() {
    std::string text = tray_tooltip(look_->look());
    if (text == tooltip_) return;
    // The status notifier shows the indicator's title as its tooltip.
    app_indicator_set_title(APP_INDICATOR(indicator_), text.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (own_icon_) gtk_status_icon_set_tooltip_text(own_icon_, text.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    tooltip_ = std::move(text);
}

void Tray::apply_icons() {
    const TrayIconLook& look = look_->icons();
    // A dock shows what notifies as the count on the program's entry.
    if (const std::uint32_t count = notification_count(look_->look()); count != launcher_count_) {
        if (update_launcher_count(count)) launcher_count_ = count;
    }
    apply_taskbar_badge();
    std::string name = tray_icon_name(look);
    if (name == icon_name_) return;
    if (auto written = write_icon(pictures_, icon_folder_, look); !written) {
        base::logger("oru_desktop::tray")->debug("tray: setting the icon failed: {}", written.error());
        return;
    }
    app_indicator_set_icon_full(APP_INDICATOR(indicator_), name.c_str(), tooltip_.c_str());
    if (own_icon_) {
        GdkPixbuf* picture = icon_pixbuf(pictures_, look);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_from_pixbuf(own_icon_, picture);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(picture);
    }
    icon_name_ = std::move(name);
}

void Tray::apply_taskbar_badge() {
    const std::uint32_t n = notification_count(look_->look());
    const std::uint8_t shown = static_cast<std::uint8_t>(std::min<std::uint32_t>(n, 10));
    const std::uint32_t size = n > 0 ? look_->icons().size : 0;
    if (taskbar_badge_.applied && taskbar_badge_.shown == shown && taskbar_badge_.size == size) return;
    // No window yet (or no longer): a later pass puts the badge on.
    if (!main_window_) return;
    auto failed = [](std::string_view why) {
        base::logger("oru_desktop::tray")->debug("tray: setting the taskbar overlay failed: {}", why);
    };
    // Other displays show no window icons: the badge would be set and never seen.
    if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(main_window_))))
        return failed("the display shows no window icons");
    if (shown == 0) {
        gtk_window_set_icon(main_window_, nullptr);
    } else {
        auto at = taskbar_pictures_.find({shown, size});
        // (Ten counts at the few sizes the scales give: the cache stays small.)
        if (at == taskbar_pictures_.end())
            at = taskbar_pictures_.emplace(std::pair{shown, size}, paint_taskbar_icon(shown, size)).first;
        const int side = static_cast<int>(2 * size);
        GBytes* bytes = g_bytes_new(at->second.data(), at->second.size());
        GdkPixbuf* picture = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
        g_bytes_unref(bytes);
        if (!picture) return failed("the picture could not be made");
        gtk_window_set_icon(main_window_, picture);
        g_object_unref(picture);
    }
    taskbar_badge_ = {true, shown, size};
}

void Tray::apply_locale(Locale locale) {
    on_main([locale](Tray& t) {
        const TrayTexts texts = tray_texts(locale);
        gtk_menu_item_set_label(GTK_MENU_ITEM(t.show_), std::string(texts.show).c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(t.mute_), std::string(texts.mute).c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(t.deafen_), std::string(texts.deafen).c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(t.quit_), std::string(texts.quit).c_str());
        return t.look_->language_changed(locale);
    });
}

void Tray::voice_changed(model::VoiceStatus voice) {
    // The channel's name is looked up here, on the caller's thread (the client's
    // runtime), and handed over: the main loop never waits on the client's store.
    std::optional<std::string> name;
    if (voice.channel_id && actions_.channel_name) name = actions_.channel_name(*voice.channel_id);
    on_main([voice = std::move(voice), name = std::move(name)](Tray& t) {
        return t.look_->voice_changed(voice, [&name](model::Snowflake) { return name; });
    });
}

void Tray::channel_renamed(model::Snowflake id, std::string name) {
    on_main([id, name = std::move(name)](Tray& t) mutable { return t.look_->channel_renamed(id, std::move(name)); });
}

void Tray::attention(model::Attention counts) {
    on_main([counts](Tray& t) { return t.look_->attention_changed(counts); });
}

void Tray::main_window_focused() {
    // The launcher's count and the window's badge are set again while notifications
    // wait, as docks and taskbars may have dropped them.
    on_main([](Tray& t) {
        if (t.look_->main_window_focused()) {
            t.launcher_count_.reset();
            t.taskbar_badge_.applied = false;
        }
        return false;
    });
}

void Tray::speaking(model::Snowflake user_id, bool speaking) {
    // Whose voice it is is asked here, on the caller's thread (the client's runtime): the
    // client's state is reached there only.
    const auto own = actions_.own_user_id ? actions_.own_user_id() : std::nullopt;
    if (!own || *own != user_id) return;
    on_main([speaking](Tray& t) {
        if (auto hold = t.look_->speaking_changed(speaking)) {
            struct Hold {
                std::weak_ptr<Tray*> tray;
                std::uint64_t hold;
            };
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, static_cast<guint>(TrayLookState::speaking_hold.count()),
                +[](gpointer p) -> gboolean {
                    base::guarded("oru_desktop::tray", [p] {
                        auto* h = static_cast<Hold*>(p);
                        if (auto tray = h->tray.lock(); tray && (*tray)->look_->speaking_hold_over(h->hold))
                            (*tray)->apply_icons();
                    });
                    return G_SOURCE_REMOVE;
                },
                new Hold{t.alive_, *hold}, +[](gpointer p) { delete static_cast<Hold*>(p); });
        }
        return false;
    });
}

void Tray::scale_changed(int scale) {
    on_main([size = icon_size_for(scale)](Tray& t) {
        t.look_->set_icon_size(size);
        return false;
    });
}

void Tray::follow_main_window(GtkWindow* window) {
    if (main_window_ || !window) return;
    main_window_ = window;
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&main_window_));
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         base::guarded("oru_desktop::tray",
                                       [self] { static_cast<Tray*>(self)->main_window_focused(); });
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer self) {
                         base::guarded("oru_desktop::tray", [w, self] {
                             static_cast<Tray*>(self)->scale_changed(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
                         });
                     }),
                     this);
    scale_changed(gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

GtkMenuItem* Tray::item(std::string_view id) const {
    if (id == "tray.show") return GTK_MENU_ITEM(show_);
    if (id == "tray.mute") return GTK_MENU_ITEM(mute_);
    if (id == "tray.deafen") return GTK_MENU_ITEM(deafen_);
    if (id == "tray.quit") return GTK_MENU_ITEM(quit_);
    return nullptr;
}

}  // namespace oru::desktop
