#pragma once
// What the X screen shows and on which visual a window lies, read through Xlib;
// kept apart from the tests because Xlib's names clash with theirs.

typedef struct _GdkWindow GdkWindow;
typedef struct _GdkPixbuf GdkPixbuf;

// Whether the window is on the root window's visual (the screen's default one).
bool on_the_root_visual(GdkWindow* window);

// What the screen shows in a rectangle, read as a screen grabber reads it (the
// root window's image), or nullptr.
GdkPixbuf* screen_picture(int x, int y, int width, int height);
