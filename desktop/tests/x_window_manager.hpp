#pragma once
// A window as the window manager holds it, read and moved through Xlib; kept apart
// from the tests because Xlib's names clash with theirs.

// Whether a window manager runs that moves windows when a pager or a hand asks it.
bool window_manager_moves_windows();

// Whether the window manager has taken the window over (it has given it its state).
bool managed_by_window_manager(unsigned long window);

// Asks the window manager to move the window so that its own top-left corner (not its
// frame's) lands on the screen point, as a drag by hand does; false when the display
// cannot be opened.
bool move_as_a_hand_would(unsigned long window, int x, int y);

// Two monitors side by side on the screen, split `split` pixels from its left edge,
// for as long as the object lives; `made` is false where the X server lists none.
class SideBySideMonitors {
public:
    explicit SideBySideMonitors(int split);
    ~SideBySideMonitors();
    SideBySideMonitors(const SideBySideMonitors&) = delete;
    SideBySideMonitors& operator=(const SideBySideMonitors&) = delete;
    [[nodiscard]] bool made() const;

private:
    void* display_ = nullptr;
    void* monitors_ = nullptr;
};
