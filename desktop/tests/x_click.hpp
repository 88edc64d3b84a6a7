#pragma once
// A click of the first button at a screen point, as a user's hand would make it
// (XTest); kept apart from the tests because Xlib's names clash with theirs.

// False when the display cannot be opened.
bool click_at(int x, int y);
