#pragma once
// The bare WebKitGTK window the program is measured beside: the same engine, the
// same marks, a page of almost nothing.

namespace shell_startup {

// What the bare window shows: nothing, a text field that fills it (for idle and use),
// a line of text in its middle (for what reaches the screen, which a blank page
// never shows), or a field under a scrolled list that each Return adds its line to
// (kept to its newest 200 rows, 60 there from the start): the engine's own cost of a
// chat's list that grows while it is used.
enum class BarePage { empty, field, text, list };

// The bare window: an empty page, the same "two frames after load" mark; with
// `no_compositing`, drawn the way the program draws where there is no GPU.
// With `uri`, the page at that address instead: a page of one's own, to see what a
// part of the program's page (its styles and fonts, its code on sample data) costs
// the engine.
int run_bare(bool no_compositing, BarePage page = BarePage::empty, const char* uri = nullptr);

}  // namespace shell_startup
