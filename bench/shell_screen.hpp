// What the X screen shows of a process's window, and the keyboard focus: for
// timing what reaches the screen rather than what a process says it drew, and
// for keeping a window focused or not while its idle cost is measured. No X
// types here: X11's macros stay in shell_screen.cpp.
#pragma once

#include <memory>
#include <string>

namespace shell_screen {

// A part of a window, in fractions of its width and height.
struct Area {
    double left = 0, top = 0, right = 1, bottom = 1;
};

class Screen {
public:
    // The display named by DISPLAY, or null.
    static std::unique_ptr<Screen> open();
    virtual ~Screen() = default;

    // The mapped top-level window of the process (its _NET_WM_PID), largest first; 0 if none.
    virtual unsigned long window_of(int pid) = 0;
    // The number of distinct colours on a grid of points of the area as the
    // screen shows it now (capped at 64; 0 when it cannot be read): one colour is
    // a blank frame, text and pictures give many.
    virtual int colours(unsigned long window, Area area) = 0;
    // A digest of the area's pixels as the screen shows it now (0 when it cannot be
    // read): it changes whenever what the area shows changes.
    virtual unsigned long long digest(unsigned long window, Area area) = 0;
    // Gives the keyboard focus to the window, or (0) to a small window of our own
    // so that the program's window is unfocused.
    virtual void focus(unsigned long window) = 0;
    // Clicks the left button at a point of the window (fractions of its size),
    // raised first so that another window over it does not take the click.
    virtual void click(unsigned long window, double x, double y) = 0;
    // Turns the mouse wheel `clicks` notches (up when negative) at a point of the
    // window, raised first, a short pause after each notch as a hand would.
    virtual void scroll(unsigned long window, double x, double y, int clicks) = 0;
    // Presses Control with a key (by its X name: "k"), into the window with the focus.
    virtual void control(const char* key) = 0;
    // Types the text and presses Return, through the test extension, into the
    // window with the focus.
    virtual void type_line(const std::string& text) = 0;
    // Types the text, then presses the key named (by its X name: "BackSpace"), or
    // none when null, into the window with the focus: typing left unsent.
    virtual void type_text(const std::string& text, const char* key_after) = 0;
};

}  // namespace shell_screen
