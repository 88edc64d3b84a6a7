"""The X screen as it shows, as one XWD dump (32 bits a pixel) on standard output.

xwd reads a screen with windows of several visuals window by window and puts the
parts together itself; under a window manager (its frames have the screen's visual,
the toolkit's windows another) that leaves out a window drawn by the GPU inside a
frame: the dump shows black where the screen shows the picture. One read of the
root window gives what the screen holds.
"""

import ctypes
import ctypes.util
import struct
import sys


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_char)),
        ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
        ("red_mask", ctypes.c_ulong),
        ("green_mask", ctypes.c_ulong),
        ("blue_mask", ctypes.c_ulong),
    ]


def main():
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XRootWindow.restype = ctypes.c_ulong
    x.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XGetImage.restype = ctypes.POINTER(XImage)
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    display = x.XOpenDisplay(None)
    if not display:
        sys.exit("no X display")
    screen = x.XDefaultScreen(display)
    width, height = x.XDisplayWidth(display, screen), x.XDisplayHeight(display, screen)
    z_pixmap = 2
    image = x.XGetImage(display, x.XRootWindow(display, screen), 0, 0, width, height, 0xFFFFFFFF, z_pixmap)
    if not image:
        sys.exit("the screen could not be read")
    i = image.contents
    if i.bits_per_pixel != 32:
        sys.exit(f"a screen of {i.bits_per_pixel} bits a pixel")
    name = b"root\0"
    header = struct.pack(
        ">25I",
        100 + len(name), 7, z_pixmap, i.depth, i.width, i.height, 0, i.byte_order, i.bitmap_unit,
        i.bitmap_bit_order, i.bitmap_pad, i.bits_per_pixel, i.bytes_per_line, 4, i.red_mask, i.green_mask,
        i.blue_mask, 8, 0, 0, i.width, i.height, 0, 0, 0)
    out = sys.stdout.buffer
    out.write(header + name)
    out.write(ctypes.string_at(i.data, i.bytes_per_line * i.height))
    out.flush()


main()
