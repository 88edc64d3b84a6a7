/*
 * Compares a window's visual through GDK's own connection, and copies root window pixels over a
 * short-lived connection into a new pixbuf that the caller must unref.
 */
#include "x_screen.hpp"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

bool on_the_root_visual(GdkWindow* window) {
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return false;
    Screen* screen = gdk_x11_screen_get_xscreen(gdk_window_get_screen(window));
    return gdk_x11_visual_get_xvisual(gdk_window_get_visual(window))->visualid ==
           DefaultVisualOfScreen(screen)->visualid;
}

GdkPixbuf* screen_picture(int x, int y, int width, int height) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
    GdkPixbuf* picture = nullptr;
    if (image != nullptr) {
        picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
        guchar* out = gdk_pixbuf_get_pixels(picture);
        const int stride = gdk_pixbuf_get_rowstride(picture);
        // Rows are stepped by the rowstride, which can exceed width * 3 through padding.
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) {
                const unsigned long pixel = XGetPixel(image, column, row);
                guchar* c = out + row * stride + column * 3;
                // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: 0x336699
                // gives 0x33, 0x66, 0x99.
                c[0] = (pixel >> 16) & 0xff;
                c[1] = (pixel >> 8) & 0xff;
                c[2] = pixel & 0xff;
            }
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return picture;
}
