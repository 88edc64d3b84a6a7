#pragma once
// An XEmbed system tray, as a panel without a status notifier host offers one: it owns
// the screen's tray selection, says so to every program, and docks each icon that asks
// in a socket of its own window at the screen's top left corner. Kept apart from the
// tests because Xlib's names clash with theirs.

#include <memory>

class XEmbedTray {
public:
    XEmbedTray();
    // The tray ends: its icons are undocked.
    ~XEmbedTray();
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    // Whether it owns the tray selection.
    [[nodiscard]] bool up() const;
    // The icons docked and still in the tray.
    [[nodiscard]] int docked() const;
    // A press and release of `button` on the first docked icon, as a hand makes them
    // (XTest); false without one.
    bool click(int button) const;
    // The centre of the first docked icon on the screen, when there is one.
    [[nodiscard]] bool icon_centre(int& x, int& y) const;
    // A press and release of `button` at a point of the screen; false without a display.
    static bool click_at(int x, int y, int button);

private:
    struct State;
    std::unique_ptr<State> state_;
};
