#pragma once
// The script the window runs in the page at its first frame and at its first message
// row: it sets the mark and answers the page's timings as one line (see below). The
// start-up bench runs the same script in its bare window, so both are timed alike.

#include <string_view>

namespace oru::desktop {

// The page's timings as one line: its time origin (the navigation's start in the web
// process, milliseconds since the epoch), then named points in milliseconds after it:
// the document's request and answer, the first paints the engine reports, the marks
// the page sets on its way, and each file fetched (start and end, by file name).
constexpr std::string_view page_timings_script =
    "var oruTimings = (end) => { const p = performance; performance.mark('oru:' + end); "
    "const out = ['origin=' + p.timeOrigin.toFixed(1)]; const put = (k, v) => { if (v > 0) out.push(k + '=' + "
    "v.toFixed(1)); }; const n = p.getEntriesByType('navigation')[0]; "
    "if (n) { put('request', n.requestStart); put('answer', n.responseStart); put('document', n.responseEnd); "
    "put('interactive', n.domInteractive); put('loaded', n.domContentLoadedEventEnd); } "
    "for (const e of p.getEntriesByType('paint')) put(e.name, e.startTime); "
    "for (const e of p.getEntriesByType('mark')) put(e.name, e.startTime); "
    "for (const e of p.getEntriesByType('resource')) { const f = e.name.replace(/^.*\\//, ''); "
    "put('file:' + f + ':start', e.startTime); put('file:' + f + ':end', e.responseEnd); } "
    "return out.join(' '); };";

}  // namespace oru::desktop
