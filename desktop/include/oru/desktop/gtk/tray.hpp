#pragma once
// The tray icon and its menu ("tray.show", "tray.mute", "tray.deafen", "tray.quit")
// through the desktop's status notifier (AppIndicator), and the close-to-tray
// setting. Main thread only, except where a function says otherwise.

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oru/desktop/bridge_effects.hpp"
#include "oru/desktop/locale.hpp"
#include "oru/desktop/tray/paint.hpp"
#include "oru/desktop/tray_look.hpp"

namespace oru::desktop {

// The user's own folder of the tray's painted icons: under $XDG_RUNTIME_DIR when
// set, else in the user's cache folder; never a shared temporary name.
[[nodiscard]] std::filesystem::path tray_icon_folder();

// The menu items' texts (show, mute, deafen, quit) in a language.
struct TrayTexts {
    std::string_view show, mute, deafen, quit;
};
[[nodiscard]] TrayTexts tray_texts(Locale locale);

class Tray {
public:
    struct Actions {
        std::function<void()> show_main_window;
        std::function<void()> request_shutdown;
        // The user checked or unchecked mute or deafen in the menu.
        std::function<void(bool)> mute;
        std::function<void(bool)> deafen;
        // The name of a channel the user joined, when it is known.
        TrayLookState::ChannelName channel_name;
        // The signed-in user, whose speaking the icon shows; asked on the thread that
        // reports the speaking (the client's runtime).
        std::function<std::optional<model::Snowflake>()> own_user_id;
        // Main thread: the icon was on screen and no longer is (the panel's host
        // went away), so nothing is left to bring a hidden window back.
        std::function<void()> icon_gone;
    };

    // build_tray: the icon (painted into `icon_folder`) and the menu. An error when
    // the icon or the menu cannot be made; a desktop without a status notifier host
    // is no error (the icon then simply does not show).
    //
    // A watcher on the bus is given `registration_wait` to answer the icon's
    // registration; the indicator library can leave that registration unanswered for
    // good (seen with a watcher that was on the bus before the tray), so past the wait
    // the tray says so once, offers its icon to an XEmbed tray and registers the icon
    // with the watcher again itself.
    static constexpr std::chrono::milliseconds default_registration_wait{3000};
    [[nodiscard]] static std::expected<std::shared_ptr<Tray>, std::string> build(
        Actions actions, Locale locale, const std::filesystem::path& icon_folder,
        std::chrono::milliseconds registration_wait = default_registration_wait);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // From any thread: the marks are set on the main loop, without running the
    // menu's handlers.
    void set_checks(TrayChecks checks);
    // The menu's texts and the tooltip in the language.
    void apply_locale(Locale locale);
    // The worker's messages: the user's voice record, a channel's new name, the
    // front end's attention counts, the main window's focus and scale.
    void voice_changed(model::VoiceStatus voice);
    void channel_renamed(model::Snowflake id, std::string name);
    void attention(model::Attention counts);
    void main_window_focused();
    // Someone's speaking flag: the user's own, while connected, shows on the icon
    // (held a moment after it stops).
    void speaking(model::Snowflake user_id, bool speaking);
    // The icons are drawn again for the scale (device pixels per logical pixel).
    void scale_changed(int scale);

    // Main thread: the main window's focus and scale changes reach the worker, and
    // while notifications wait the window's icon (what an X11 taskbar shows for it)
    // is the logo with their count badge ("9+" above nine); without any it has no
    // icon of its own again. The tray may outlive the window.
    void follow_main_window(GtkWindow* window);

    // The tooltip and the icon's name as last applied.
    [[nodiscard]] const std::string& tooltip() const { return tooltip_; }
    [[nodiscard]] const std::string& icon_name() const { return icon_name_; }

    // Closing the main window hides it while this is on (the default).
    [[nodiscard]] bool close_to_tray() const { return close_to_tray_.load(); }
    void set_close_to_tray(bool on) { close_to_tray_ = on; }
    // Main thread: whether the icon is on screen, shown by a status notifier host or
    // sitting in an XEmbed tray. A watcher that accepted the icon counts only while
    // it says a host is registered: a watcher left behind by a panel that ended
    // shows nothing.
    [[nodiscard]] bool icon_shown() const;
    // Main thread: closing the main window hides it only while close-to-tray is on
    // and the icon is there to bring it back; on a desktop without a tray a hidden
    // window would leave the program (and a call or a screen share) running unseen.
    [[nodiscard]] bool close_hides_window() const { return close_to_tray() && icon_shown(); }

    // Main thread: `unseen` runs once if, `within` from now, the icon is not on screen
    // (no tray of this desktop has shown it by then); not after the tray has ended.
    // Asked again, the newer wait replaces the older one.
    void when_unseen_after(std::chrono::milliseconds within, std::function<void()> unseen);

    // The menu item with this id, for tests.
    [[nodiscard]] GtkMenuItem* item(std::string_view id) const;
    // Main thread: the icon the tray offers XEmbed trays while no status notifier host
    // shows the indicator (null while none is wanted), for tests.
    [[nodiscard]] GtkStatusIcon* own_icon() const { return own_icon_; }

private:
    Tray() = default;
    static void on_activate(GtkMenuItem* item, gpointer self);
    void set_checks_now(TrayChecks checks);
    // Queues `change` for the main loop. Changes queued before the loop comes to them
    // run together there, then one pass applies the tooltip (when any of them changed
    // the look) and the icons.
    void on_main(std::function<bool(Tray&)> change);
    void run_queued_changes();
    void apply_tooltip();
    // Draws the icons when their look changed.
    void apply_icons();
    void apply_taskbar_badge();
    // Follows the status notifier watcher on the session bus: whether it says a
    // host is registered.
    void watch_status_notifier_host();
    void ask_host_registered();
    // Runs after anything that may change icon_shown(): tells icon_gone when the
    // icon was shown and no longer is.
    void icon_may_have_changed();
    // Where no status notifier host shows the indicator, the tray's own icon stands in
    // for it in an XEmbed tray, made when the indicator asks for a fallback or the
    // watcher says no host is registered, and dropped only once a host is known to
    // show the indicator.
    void follow_fallback();
    // Whether a host shows the indicator: the watcher took the indicator (the library
    // has been told so, or it answered the tray's own registration), and it says a host
    // is registered.
    [[nodiscard]] bool host_shows_indicator() const;
    // A watcher came on the bus: its answer to the icon's registration is awaited for
    // `registration_wait_`, then taken as lost (registration_overdue).
    void await_registration();
    void registration_overdue();
    // The watcher went: what was awaited of it, or made again with it, no longer holds.
    void forget_registration();
    void drop_own_icon();
    void redock_own_icon();
    static gboolean on_own_icon_press(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
    static gboolean on_own_icon_release(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
    GtkStatusIcon* own_icon_ = nullptr;

    Actions actions_;
    GObject* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* show_ = nullptr;
    GtkWidget* mute_ = nullptr;
    GtkWidget* deafen_ = nullptr;
    GtkWidget* quit_ = nullptr;
    bool updating_ = false;
    std::atomic<bool> close_to_tray_{true};
    std::shared_ptr<Tray*> alive_;
    // The changes posted from any thread and not run yet, and whether a call that
    // runs them is already on its way to the main loop.
    std::mutex changes_mutex_;
    std::vector<std::function<bool(Tray&)>> changes_;
    bool changes_posted_ = false;
    std::optional<TrayLookState> look_;
    std::string tooltip_;
    std::filesystem::path icon_folder_;
    std::string icon_name_;
    TrayPictureCache pictures_;
    std::optional<std::uint32_t> launcher_count_ = 0;
    // The badge last put on the main window's icon (shown count 1 to 10 and size;
    // 0 and 0 for none), and whether that is what the window shows.
    struct TaskbarBadge {
        bool applied = true;
        std::uint8_t shown = 0;
        std::uint32_t size = 0;
    } taskbar_badge_;
    std::map<std::pair<std::uint8_t, std::uint32_t>, std::vector<std::uint8_t>> taskbar_pictures_;
    GtkWindow* main_window_ = nullptr;  // a weak pointer: cleared when the window goes
    // What the watcher last said about a host: unknown until its first answer, so
    // that a close in that moment does not hide the window on a guess.
    enum class Host : std::uint8_t { unknown, registered, none };
    Host host_ = Host::unknown;
    // Whether the watcher answered the indicator's registration, as the library last
    // signalled. Its "connected" property is already true while the registration
    // waits for its answer: a watcher that never answers (a panel that hangs, or ends
    // before it answers) has not taken the indicator.
    bool indicator_registered_ = false;
    std::chrono::milliseconds registration_wait_ = default_registration_wait;
    guint registration_timer_ = 0;
    // Past the wait without an answer for the library (the XEmbed tray's icon is then
    // offered), and whether the watcher answered the tray's own registration since.
    bool registration_overdue_ = false;
    bool registered_again_ = false;
    GCancellable* register_again_ = nullptr;
    // The screen's XEmbed tray selection, whose owner going is the tray's end: the
    // icon it held is then undocked without a word of its own.
    GtkClipboard* xembed_tray_ = nullptr;
    gulong xembed_tray_watch_ = 0;
    void watch_xembed_tray();
    // Our icon may have left its tray without the selection changing hands: it is
    // checked (and made again when undocked) once the main loop is idle.
    static GdkFilterReturn on_window_reparented(GdkXEvent* xevent, GdkEvent* event, gpointer self);
    void recheck_own_icon_soon();
    bool watching_reparents_ = false;
    guint own_icon_recheck_ = 0;
    guint watcher_watch_ = 0;
    GDBusConnection* watcher_bus_ = nullptr;
    guint host_signal_ = 0;
    GCancellable* host_query_ = nullptr;
    bool icon_was_shown_ = false;
    guint unseen_timer_ = 0;
    std::function<void()> unseen_;
};

// A start that kept the main window hidden, where the tray icon is the only way back to
// it: when no tray shows the icon `within` from now, `show` reveals the window (as
// `reveal_hidden_main_window` does with `started_hidden`). Not when a shutdown has begun
// by then, nor when the window was revealed meanwhile: what the user did with it since
// stands. Once `window` has ended nothing of it is reached, `started_hidden` included;
// asked again, the newer wait replaces the older one.
void reveal_hidden_start_when_unseen(Tray& tray, std::chrono::milliseconds within, std::weak_ptr<const void> window,
                                     std::atomic<bool>& started_hidden, std::function<bool()> shutting_down,
                                     std::function<void()> show);

}  // namespace oru::desktop
