#pragma once
// Two monitors side by side on the virtual screen (RandR monitors), for as long as
// the object lives: the left one takes the screen's output, the right one is virtual.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

struct TwoMonitors {
    Display* d;
    Atom left, right;
    bool made = false;
    // Split at `split` pixels from the screen's left edge, each `height` tall.
    TwoMonitors(Display* display, int split, int width, int height)
        : d(display), left(XInternAtom(d, "ORU-LEFT", False)), right(XInternAtom(d, "ORU-RIGHT", False)) {
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XRRQueryExtension(d, &event, &error) || !XRRQueryVersion(d, &major, &minor) || major * 100 + minor < 105)
            return;
        XRRScreenResources* res = XRRGetScreenResources(d, DefaultRootWindow(d));
        if (!res) return;
        RROutput output = res->noutput > 0 ? res->outputs[0] : None;
        XRRFreeScreenResources(res);
        if (output == None) return;
        // (Its own monitor goes while the left one holds the output.)
        XRRMonitorInfo l{};
        l.name = left;
        l.x = 0, l.y = 0, l.width = split, l.height = height, l.mwidth = 100, l.mheight = 150;
        l.noutput = 1;
        l.outputs = &output;
        XRRSetMonitor(d, DefaultRootWindow(d), &l);
        XRRMonitorInfo r = l;
        r.name = right;
        r.x = split;
        r.width = width - split;
        r.noutput = 0;
        r.outputs = nullptr;
        XRRSetMonitor(d, DefaultRootWindow(d), &r);
        XSync(d, False);
        made = true;
    }
    ~TwoMonitors() {
        if (!made) return;
        XRRDeleteMonitor(d, DefaultRootWindow(d), left);
        XRRDeleteMonitor(d, DefaultRootWindow(d), right);
        XSync(d, False);
    }
    TwoMonitors(const TwoMonitors&) = delete;
    TwoMonitors& operator=(const TwoMonitors&) = delete;
};
