#pragma once
// The visual of the toolkit's pop-up windows (tooltips, menus, drag icons) on an X
// server without a compositor.
//
// Where GL is available the toolkit gives every window the visual it picked for GL,
// which on some servers (a virtual frame buffer, a software GL) is not the screen's
// default one. A pop-up is a child of the root window; on such a server one on that
// other visual is drawn (its own contents hold the text) but its drawing does not
// reach the screen where it lies over another window, so a tooltip shows as a black
// box; one that reaches past the window's edge paints. The server seems to redirect
// a child whose visual differs from its parent's to a pixmap of its own (seen, not
// traced in the server). Pop-ups on the root's own visual reach the screen, as
// everywhere.

namespace oru::desktop {

// From now on, pop-up windows made by the toolkit are realized on the root window's
// visual when the screen has no compositor and the toolkit's chosen visual is another
// one; a window given a visual of its own (an alpha one, say) keeps it. Call it after
// the toolkit is initialised and before the first window is shown; calls after the
// first do nothing. Answers whether the toolkit's windows are now watched (false
// off X11).
bool keep_popups_on_the_root_visual();

}  // namespace oru::desktop
