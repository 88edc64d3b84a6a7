#pragma once
// A click of the first button at a screen point, or a move of the pointer, as a
// user's hand would make them (XTest); kept apart from the tests because Xlib's
// names clash with theirs.

// False when the display cannot be opened.
bool click_at(int x, int y);

// Moves the pointer to a screen point, as a hand on the mouse would; false when the
// display cannot be opened.
bool move_pointer_to(int x, int y);
